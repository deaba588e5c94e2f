// Group fairness measures of binary outcomes on Spark data frames. Each call
// runs one aggregation query over the frame; only per-group counts come back
// to the driver, where the measure is computed.
#include "kv/spark_pass.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace py = pybind11;
KV_MODULE_GLOBALS;

namespace {

// True where the label equals the favourable value (null labels are not).
py::object favourable(py::handle label_name, py::handle favorable_label) {
  py::object F = G("F");
  return F.attr("coalesce")(kv::top_column(G, label_name).attr("__eq__")(F.attr("lit")(favorable_label)),
                            F.attr("lit")(false));
}

// Row condition of a group description: a list of {attribute: value} maps,
// the records matching every pair of any one map; null means every record.
py::object group_condition(py::handle group, const py::list& names, const char* role) {
  py::object F = G("F");
  if (group.is_none()) return F.attr("lit")(true);
  if (!PyList_Check(group.ptr()))
    kv::raise_type_error(std::string("The ") + role + " group must be a list of maps, got " + kv::type_name(group));
  py::object any = py::none();
  for (py::handle conj : group) {
    if (!PyDict_Check(conj.ptr()))
      kv::raise_type_error(std::string("The ") + role + " group must be a list of maps, got an element of type " +
                           kv::type_name(conj));
    py::object all = F.attr("lit")(true);
    for (auto item : py::reinterpret_borrow<py::dict>(conj)) {
      if (!names.contains(item.first))
        kv::raise_value_error(kv::str(kv::format("Attribute {!r} of the {} group is not a protected attribute {}",
                                                 item.first, role, names)));
      all = all.attr("__and__")(kv::top_column(G, item.first).attr("__eq__")(F.attr("lit")(item.second)));
    }
    any = any.is_none() ? all : any.attr("__or__")(all);
  }
  if (any.is_none()) kv::raise_value_error(std::string("The ") + role + " group description is empty.");
  return F.attr("coalesce")(any, F.attr("lit")(false));
}

py::list name_list(py::handle protected_attributes) {
  if (!PyList_Check(protected_attributes.ptr()) && !PyTuple_Check(protected_attributes.ptr()))
    kv::raise_type_error(std::string("protected_attributes must be a list of column names, got ") +
                         kv::type_name(protected_attributes));
  py::list names;
  for (py::handle n : protected_attributes) {
    if (!PyUnicode_Check(n.ptr()))
      kv::raise_type_error(std::string("protected attribute names must be texts, got ") + kv::type_name(n));
    names.append(n);
  }
  return names;
}

// P(favourable | unprivileged) - P(favourable | privileged), optionally
// weighting each record by a column of sample weights.
double statistical_parity_difference(py::object df, py::object protected_attributes, py::object label_name,
                                     py::object favorable_label, py::object unprivileged_group,
                                     py::object privileged_group, py::object sample_weights_name) {
  py::object F = G("F");
  py::list names = name_list(protected_attributes);
  py::object weight = sample_weights_name.is_none()
                          ? F.attr("lit")(1)
                          : kv::top_column(G, sample_weights_name).attr("cast")("double");
  py::object narrow = df.attr("select")(
      group_condition(unprivileged_group, names, "unprivileged").attr("alias")("u"),
      group_condition(privileged_group, names, "privileged").attr("alias")("p"),
      favourable(label_name, favorable_label).attr("alias")("f"), weight.attr("alias")("w"));
  auto weighted = [&](py::object cond) {
    return F.attr("sum")(F.attr("when")(cond, F.attr("col")("w")).attr("otherwise")(0));
  };
  py::object u = F.attr("col")("u"), p = F.attr("col")("p"), f = F.attr("col")("f");
  py::list aggs;
  aggs.append(weighted(u).attr("alias")("n_u"));
  aggs.append(weighted(u.attr("__and__")(f)).attr("alias")("f_u"));
  aggs.append(weighted(p).attr("alias")("n_p"));
  aggs.append(weighted(p.attr("__and__")(f)).attr("alias")("f_p"));
  py::dict row = kv::observe_once(G, narrow, aggs);

  double n_u = kv::agg_double(row, "n_u"), n_p = kv::agg_double(row, "n_p");
  if (!(n_u > 0)) kv::raise_value_error("Statistical parity difference is undefined: the unprivileged group has no records.");
  if (!(n_p > 0)) kv::raise_value_error("Statistical parity difference is undefined: the privileged group has no records.");
  return kv::agg_double(row, "f_u") / n_u - kv::agg_double(row, "f_p") / n_p;
}

// Largest log-ratio between the Dirichlet-smoothed outcome rates of any two
// groups: max over groups i, j and outcomes y of |log P(y|i) - log P(y|j)|,
// P(1|g) = (favourable_g + c/2) / (records_g + c) for concentration c.
double epsilon_of_rates(const std::vector<double>& rates) {
  if (rates.size() < 2) return 0.0;
  double lo = rates[0], hi = rates[0];
  for (double p : rates) {
    lo = std::min(lo, p);
    hi = std::max(hi, p);
  }
  if (hi == lo) return 0.0;
  double pos = std::log(hi) - std::log(lo);
  double neg = std::log1p(-lo) - std::log1p(-hi);
  return std::max(pos, neg);
}

double smoothed_empirical_differential_fairness(py::object df, py::object protected_attributes,
                                                py::object label_name, py::object favorable_label,
                                                py::object concentration) {
  double c = kv::to_double(concentration);
  if (!(c >= 0.0)) kv::raise_value_error("Concentration parameter must be non-negative.");
  py::object F = G("F");
  py::list names = name_list(protected_attributes);
  py::list keys;
  for (py::handle n : names) keys.append(kv::top_column(G, n));
  py::object fav = F.attr("when")(favourable(label_name, favorable_label), 1).attr("otherwise")(0);
  py::list rows = df.attr("groupBy")(*keys)
                      .attr("agg")(F.attr("count")(F.attr("lit")(1)).attr("alias")("_records"),
                                   F.attr("sum")(fav).attr("alias")("_favourable"))
                      .attr("collect")();
  const size_t at = py::len(names);
  std::vector<double> rates;
  for (py::handle row : rows) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(row);
    double n = kv::to_double(t[at]);
    py::object pos_obj = t[at + 1];
    double pos = pos_obj.is_none() ? 0.0 : kv::to_double(pos_obj);
    if (n <= 0) continue;
    rates.push_back((pos + c / 2.0) / (n + c));
  }
  if (rates.empty()) kv::raise_value_error("Smoothed empirical differential fairness is undefined: there are no records.");
  return epsilon_of_rates(rates);
}

}  // namespace

PYBIND11_MODULE(metrics, m) {
  G.bind(m);
  G.import_module("pyspark.sql.functions", "F");
  G.import_from("pyspark.sql", "Observation");

  m.def("statistical_parity_difference", &statistical_parity_difference, py::arg("df"),
        py::arg("protected_attributes"), py::arg("label_name"), py::arg("favorable_label"),
        py::arg("unprivileged_group"), py::arg("privileged_group"), py::arg("sample_weights_name") = py::none(),
        "Rate of the favourable outcome in the unprivileged group minus that in the privileged group.");
  m.def("smoothed_empirical_differential_fairness", &smoothed_empirical_differential_fairness, py::arg("df"),
        py::arg("protected_attributes"), py::arg("label_name"), py::arg("favorable_label"),
        py::arg("concentration") = 1.0,
        "Smoothed empirical differential fairness epsilon of the outcome over the groups that the "
        "protected attributes form.");
}
