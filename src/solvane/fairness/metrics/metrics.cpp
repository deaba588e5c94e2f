// Group fairness measures of binary outcomes on Spark data frames. Each call
// runs one group-by over the frame, keyed by the group memberships (and the
// favourable outcome); only the per-group counts come back to the driver,
// where the measure is computed.
#include "kv/fairness_metric.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace py = pybind11;
KV_MODULE_GLOBALS;

namespace {

// A value to compare a column with: plain texts, numbers and truth values go
// to Spark as they are (as lit() would send them, one round trip fewer),
// anything else through lit().
py::object literal(py::handle value) {
  if (PyUnicode_CheckExact(value.ptr()) || PyLong_CheckExact(value.ptr()) || PyFloat_CheckExact(value.ptr()) ||
      PyBool_Check(value.ptr()))
    return py::reinterpret_borrow<py::object>(value);
  return G("F").attr("lit")(value);
}

// The frame's top-level columns by exact name, each made once per call.
class FrameColumns {
 public:
  py::object operator()(py::handle name) {
    if (seen_.contains(name)) return seen_[name];
    py::object c = kv::top_column(G, name);
    seen_[name] = c;
    return c;
  }

 private:
  py::dict seen_;
};

// True where the label equals the favourable value; null where the label is
// null, which no count below takes for true.
py::object favourable(FrameColumns& cols, py::handle label_name, py::handle favorable_label) {
  return cols(label_name).attr("__eq__")(literal(favorable_label));
}

// Row condition of a group description: a list of {attribute: value} maps,
// the records matching every pair of any one map; null means every record.
// Where a compared value is null the condition is null, counted as no match.
py::object group_condition(FrameColumns& cols, py::handle group, const py::list& names, const char* role) {
  if (group.is_none()) return G("F").attr("lit")(true);
  if (!PyList_Check(group.ptr()))
    kv::raise_type_error(std::string("The ") + role + " group must be a list of maps, got " + kv::type_name(group));
  py::object any = py::none();
  for (py::handle conj : group) {
    if (!PyDict_Check(conj.ptr()))
      kv::raise_type_error(std::string("The ") + role + " group must be a list of maps, got an element of type " +
                           kv::type_name(conj));
    py::object all = py::none();
    for (auto item : py::reinterpret_borrow<py::dict>(conj)) {
      if (!names.contains(item.first))
        kv::raise_value_error(kv::str(kv::format("Attribute {!r} of the {} group is not a protected attribute {}",
                                                 item.first, role, names)));
      py::object pair = cols(item.first).attr("__eq__")(literal(item.second));
      all = all.is_none() ? pair : all.attr("__and__")(pair);
    }
    if (all.is_none()) all = G("F").attr("lit")(true);
    any = any.is_none() ? all : any.attr("__or__")(all);
  }
  if (any.is_none()) kv::raise_value_error(std::string("The ") + role + " group description is empty.");
  return any;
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
// weighting each record by a column of sample weights. The frame is grouped
// by (unprivileged, privileged, favourable); a record counts where the key is
// true.
double statistical_parity_difference(py::object df, py::object protected_attributes, py::object label_name,
                                     py::object favorable_label, py::object unprivileged_group,
                                     py::object privileged_group, py::object sample_weights_name) {
  py::object F = G("F");
  py::list names = name_list(protected_attributes);
  FrameColumns cols;
  py::object grouped = df.attr("groupBy")(group_condition(cols, unprivileged_group, names, "unprivileged"),
                                          group_condition(cols, privileged_group, names, "privileged"),
                                          favourable(cols, label_name, favorable_label));
  py::object totals = sample_weights_name.is_none()
                          ? grouped.attr("count")()
                          : grouped.attr("agg")(F.attr("sum")(cols(sample_weights_name).attr("cast")("double")));
  double n_u = 0, f_u = 0, n_p = 0, f_p = 0;
  for (py::handle row : totals.attr("collect")()) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(row);
    py::object total = t[3];
    double n = total.is_none() ? 0.0 : kv::to_double(total);
    bool fav = t[2].ptr() == Py_True;
    if (t[0].ptr() == Py_True) {
      n_u += n;
      if (fav) f_u += n;
    }
    if (t[1].ptr() == Py_True) {
      n_p += n;
      if (fav) f_p += n;
    }
  }
  if (!(n_u > 0)) kv::raise_value_error("Statistical parity difference is undefined: the unprivileged group has no records.");
  if (!(n_p > 0)) kv::raise_value_error("Statistical parity difference is undefined: the privileged group has no records.");
  return f_u / n_u - f_p / n_p;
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
  FrameColumns cols;
  py::list keys;  // quoted names: groupBy reads each as the column of exactly that name
  for (py::handle n : names) keys.append(py::str(kv::quoted_name(n)));
  py::list rows = df.attr("groupBy")(*keys)
                      .attr("agg")(F.attr("count")(F.attr("lit")(1)),
                                   F.attr("count_if")(favourable(cols, label_name, favorable_label)))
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
