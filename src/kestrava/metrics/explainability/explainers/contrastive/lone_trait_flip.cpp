// Single-feature counterfactual search for classification records.
//
// Candidates change one feature of the record at a time, in the caller's
// feature order: the other known categories of a categorical feature, or an
// evenly spaced grid of INTERVALS values over a numeric feature's bounds,
// nearest to the record first. All candidates are scored in one batch; the
// counterfactual is the first whose prediction differs from the record's and
// that is not the record itself. A numeric change is then narrowed level by
// level with a grid between the last value that kept the prediction and the
// first that changed it, until the ends are one unit (integers) or
// 10^-DECIMALS apart, or MAX_RECURSION levels deep; the result carries the
// model's prediction and top probability for the point it reports.
#include "kv/dense.hpp"
#include "kv/toolkit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

namespace py = pybind11;
KV_MODULE_GLOBALS;

namespace {

using kv::dense::number;

long setting(py::handle self, const char* name) { return kv::to_int(self.attr(name)).cast<long>(); }

bool is_int_kind(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

// Evenly spaced values over [lb, ub] (both included), as integers when the
// record's value is an integer, else rounded floats; ascending, no duplicates.
struct Grid {
  bool integer = false;
  std::vector<double> values;

  py::array array() const {
    if (integer) {
      py::array_t<std::int64_t> a((py::ssize_t)values.size());
      for (size_t i = 0; i < values.size(); ++i) a.mutable_data()[i] = (std::int64_t)values[i];
      return a;
    }
    py::array_t<double> a((py::ssize_t)values.size());
    std::copy(values.begin(), values.end(), a.mutable_data());
    return a;
  }

  py::object item(size_t i) const {
    return integer ? py::object(py::int_((std::int64_t)values[i])) : py::object(py::float_(values[i]));
  }

  // The grid sorted by distance from x (stable, so the lower of two equally
  // distant values comes first).
  Grid nearest_first(double x) const {
    std::vector<size_t> order(values.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return std::fabs(values[a] - x) < std::fabs(values[b] - x); });
    Grid out;
    out.integer = integer;
    for (size_t i : order) out.values.push_back(values[i]);
    return out;
  }
};

Grid grid_rule(py::handle self, double lb, double ub, py::handle x) {
  long intervals = setting(self, "INTERVALS");
  long decimals = setting(self, "DECIMALS");
  Grid g;
  g.integer = is_int_kind(x);
  if (g.integer && !(std::isfinite(lb) && std::isfinite(ub)))
    kv::raise_value_error("The bounds of an integer feature must be finite numbers");
  double step = intervals > 1 ? (ub - lb) / (double)(intervals - 1) : 0.0;
  double factor = std::pow(10.0, (double)decimals);
  for (long i = 0; i < intervals; ++i) {
    double v = (intervals > 1 && i == intervals - 1) ? ub : (double)i * step + lb;
    if (g.integer)
      v = std::trunc(v);
    else
      v = std::nearbyint(v * factor) / factor;  // half to even, as NumPy rounds
    g.values.push_back(v);
  }
  std::sort(g.values.begin(), g.values.end());
  g.values.erase(std::unique(g.values.begin(), g.values.end()), g.values.end());
  return g;
}

// Rows that are copies of the record with one column replaced.
py::object table(py::handle self, py::handle input_data, py::handle feature, py::handle column, size_t rows) {
  py::list data;
  for (size_t i = 0; i < rows; ++i) data.append(input_data);
  py::object frame = G("pd").attr("DataFrame")(data, py::arg("columns") = self.attr("feature_columns"));
  frame[feature] = column;
  return frame;
}

bool is_missing(py::handle v) {
  if (v.is_none()) return true;
  if (!PyFloat_Check(v.ptr()) && !py::isinstance(v, G("np").attr("floating"))) return false;
  return std::isnan(kv::to_double(v));
}

// Equal values, two missing values included.
bool same_value(py::handle a, py::handle b) {
  int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq || (is_missing(a) && is_missing(b));
}

// First position at which a candidate row differs from the record; -1 when
// it is the record itself.
long changed_position(py::handle row, const py::list& input_data) {
  py::list values = py::reinterpret_borrow<py::object>(row).attr("tolist")();
  for (size_t i = 0; i < py::len(input_data); ++i)
    if (!same_value(values[i], input_data[i])) return (long)i;
  return -1;
}

// The first candidate, in row order, that changes the prediction and is not
// the record itself (a record whose prediction the model does not repeat is
// no counterfactual of itself).
struct Change {
  long row = -1;       // position in the candidate table
  long feature = -1;   // position of the changed feature
};

Change first_change(py::handle rows, py::handle predictions, py::handle prediction, const py::list& input_data) {
  long i = 0;
  for (py::handle p : predictions) {
    int ne = PyObject_RichCompareBool(p.ptr(), prediction.ptr(), Py_NE);
    if (ne < 0) throw py::error_already_set();
    if (ne) {
      long feature = changed_position(rows[py::int_(i)], input_data);
      if (feature >= 0) return {i, feature};
    }
    ++i;
  }
  return {};
}

py::object row_list(py::handle values, long index) { return values[py::int_(index)].attr("tolist")(); }

// A point the model answered for: the row, its prediction and the largest of
// its class probabilities.
struct Answer {
  py::object point, outcome, probability;
};

Answer answer(py::handle rows, py::handle response, long index) {
  py::int_ at(index);
  return {row_list(rows, index), response[py::int_(1)][at], G("max")(response[py::int_(0)][at])};
}

void init(py::object self, py::object model, py::object base_values, py::object categorical_counts,
          py::object standard_devs, py::object lower_bounds, py::object upper_bounds) {
  py::setattr(self, "model", model);
  py::object config = model.attr("transaction").attr("config");
  py::setattr(self, "feature_columns", config.attr("features"));
  py::setattr(self, "categorical_columns", config.attr("categorical_features"));
  py::setattr(self, "base_values", base_values);
  py::setattr(self, "categorical_counts", categorical_counts);
  py::setattr(self, "standard_devs", standard_devs);
  py::setattr(self, "upper_bounds", upper_bounds);
  py::setattr(self, "lower_bounds", lower_bounds);
}

py::object cat_perturbs(py::object self, py::object input_data, py::object feature) {
  py::object idx = self.attr("feature_columns").attr("index")(feature);
  py::object current = input_data[idx];
  py::list categories;
  for (py::handle key : self.attr("categorical_counts")[idx]) {
    int ne = PyObject_RichCompareBool(key.ptr(), current.ptr(), Py_NE);
    if (ne < 0) throw py::error_already_set();
    if (ne) categories.append(key);
  }
  return table(self, input_data, feature, categories, py::len(categories));
}

py::object num_perturbs(py::object self, py::object input_data, py::object feature, py::object num_feature_perturbs) {
  py::object feature_index = self.attr("feature_columns").attr("index")(feature);
  double lb = number(self.attr("lower_bounds")[py::int_(0)][feature_index]);
  double ub = number(self.attr("upper_bounds")[py::int_(0)][feature_index]);
  py::object x = input_data[feature_index];
  Grid grid = grid_rule(self, lb, ub, x);
  num_feature_perturbs[feature_index] = grid.array();
  Grid ordered = grid.nearest_first(number(x));
  return table(self, input_data, feature, ordered.array(), ordered.values.size());
}

// One refinement level over [lb, ub]; the next level's answer, this level's
// changing point when the interval is narrow enough or the depth limit is
// reached, or nothing when no candidate changes the prediction.
std::optional<Answer> refine(py::object self, const py::list& input_data, py::object index, py::object prediction,
                             py::object lb, py::object ub, long recursion) {
  py::object feature_name = self.attr("feature_columns")[index];
  py::object x = input_data[index];
  Grid values = grid_rule(self, number(lb), number(ub), x).nearest_first(number(x));
  py::object frame = table(self, input_data, feature_name, values.array(), values.values.size());
  py::object points = frame.attr("values");
  py::object response = self.attr("model").attr("predict")(points);
  long cf_index = first_change(points, response[py::int_(1)], prediction, input_data).row;
  if (cf_index < 0) return std::nullopt;

  double value = values.values[cf_index];
  double x_rounded = number(kv::round(x, py::int_(setting(self, "DECIMALS"))));
  if (value < x_rounded) {
    lb = values.item(cf_index);
    if (cf_index >= 1) ub = values.item(cf_index - 1);
  } else {
    if (cf_index >= 1) lb = values.item(cf_index - 1);
    ub = values.item(cf_index);
  }
  long depth = recursion + 1;
  if (depth > setting(self, "MAX_RECURSION")) {
    G("print")("Exiting optimization as max recursion limit reached.");
    return answer(points, response, cf_index);
  }
  double lo = number(lb), hi = number(ub);
  bool narrow = values.integer
                    ? !(std::fabs(hi - lo) > 1.0)
                    : std::fabs(hi - lo) <= std::pow(10.0, -(double)setting(self, "DECIMALS")) + 1e-5 * std::fabs(lo);
  if (narrow) return answer(points, response, cf_index);
  return refine(self, input_data, index, prediction, lb, ub, depth);
}

py::object optimized_num_cf(py::object self, py::object input_data, py::object index, py::object prediction,
                            py::object lb, py::object ub, py::object recursion) {
  std::optional<Answer> found =
      refine(self, py::list(input_data), index, prediction, lb, ub, kv::to_int(recursion).cast<long>());
  return found ? found->point : py::none();
}

py::object explain(py::object self, py::object data, py::object prediction, py::object explanation_features) {
  PyObject* copy = PySequence_List(data.ptr());
  if (!copy) throw py::error_already_set();
  py::list input_data = py::reinterpret_steal<py::list>(copy);
  py::dict num_feature_perturbs;
  py::object categorical_columns = self.attr("categorical_columns");
  py::list tables;
  for (py::handle feature : explanation_features) {
    int categorical = PySequence_Contains(categorical_columns.ptr(), feature.ptr());
    if (categorical < 0) throw py::error_already_set();
    py::object t = categorical ? self.attr("_LoneTraitFlip__get_cat_feature_perturbs")(
                                     py::arg("input_data") = input_data, py::arg("feature") = feature)
                               : self.attr("_LoneTraitFlip__get_num_feature_perturbs")(
                                     py::arg("input_data") = input_data, py::arg("feature") = feature,
                                     py::arg("num_feature_perturbs") = num_feature_perturbs);
    if (py::len(t) > 0) tables.append(t);
  }
  if (tables.empty()) return py::dict();
  py::object perturbs = G("pd").attr("concat")(tables, py::arg("ignore_index") = true);
  py::object values = perturbs.attr("values");
  py::object response = self.attr("model").attr("predict")(values);
  Change change = first_change(values, response[py::int_(1)], prediction, input_data);
  if (change.row < 0) return py::dict();

  Answer cf = answer(values, response, change.row);
  long changed = change.feature;
  py::int_ changed_index(changed);
  int categorical = PySequence_Contains(self.attr("categorical_counts").ptr(), changed_index.ptr());
  if (categorical < 0) throw py::error_already_set();
  if (!categorical) {
    py::list grid = num_feature_perturbs[changed_index].attr("tolist")();
    py::object changed_feature = cf.point[changed_index];
    long index = kv::to_int(grid.attr("index")(changed_feature)).cast<long>();
    py::object x_rounded = kv::round(input_data[changed], self.attr("DECIMALS"));
    double xr = number(x_rounded);
    long last = (long)py::len(grid) - 1;
    py::object lb, ub;
    if (number(changed_feature) < xr) {
      lb = grid[index];
      ub = index == last || !(number(grid[index + 1]) < xr) ? x_rounded : py::object(grid[index + 1]);
    } else {
      lb = index == 0 || !(number(grid[index - 1]) > xr) ? x_rounded : py::object(grid[index - 1]);
      ub = grid[index];
    }
    // the refined point reports the model's answer for itself
    std::optional<Answer> refined = refine(self, input_data, changed_index, prediction, lb, ub, 0);
    if (refined && kv::truthy(refined->point)) cf = *refined;
  }
  py::list fi;
  for (size_t i = 0; i < py::len(input_data); ++i) fi.append(py::int_(0));
  fi[(size_t)changed] = py::float_(1.0);
  py::dict out;
  out["counterfactual"] = cf.point;
  out["feature_importance"] = fi;
  out["outcome"] = cf.outcome;
  out["probability"] = cf.probability;
  return out;
}

}  // namespace

PYBIND11_MODULE(lone_trait_flip, m) {
  py::options options;
  options.disable_function_signatures();
  G.bind(m);
  G.import_module("pandas", "pd");
  G.import_module("numpy", "np");
  G.import_from("kestrava.metrics.explainability.explainers.root_predictor", "BaseModel");

  kv::ClassBuilder(G, "LoneTraitFlip")
      .doc("Class for finding the single feature counterfactual for classification tabular data.\n\n"
           "Single feature counterfactual is determined by changing the feature values in the input data point "
           "one at a time and find the feature value for which the prediction changes.\n\n"
           "Arguments:\n"
           "    model: ML model for which explanations need to be generated.\n"
           "    base_values: List of base values for each feature.\n"
           "    categorical_counts: Dict of counts for each category in all categorical features.\n"
           "    standard_devs: List of standard deviations for each feature.\n"
           "    lower_bounds: List of lower bound values for each feature.\n"
           "    upper_bounds: List of Upper bound values for each feature.")
      .attr("INTERVALS", py::int_(10))
      .attr("DECIMALS", py::int_(3))
      .attr("MAX_RECURSION", py::int_(15))
      .def("__init__", &init, py::arg("self"), py::arg("model"), py::arg("base_values"),
           py::arg("categorical_counts"), py::arg("standard_devs"), py::arg("lower_bounds"),
           py::arg("upper_bounds"))
      .def("explain", &explain,
           "Get the counterfactual for the given data and explanation_features.\n\n"
           "Search for the counterfactual in the order of features in explanation_features which are sorted by "
           "their weight in lime explantion.\n\n"
           "Arguments:\n"
           "    data: The input data point\n"
           "    prediction: The prediction of input data point\n"
           "    explanation_features: Features which should be changed while determining counterfactual",
           py::arg("self"), py::arg("data"), py::arg("prediction"), py::arg("explanation_features"))
      .def("__get_cat_feature_perturbs", &cat_perturbs, py::arg("self"), py::arg("input_data"), py::arg("feature"))
      .def("__get_num_feature_perturbs", &num_perturbs, py::arg("self"), py::arg("input_data"), py::arg("feature"),
           py::arg("num_feature_perturbs"))
      .def("__get_optimized_num_cf", &optimized_num_cf, py::arg("self"), py::arg("input_data"), py::arg("index"),
           py::arg("prediction"), py::arg("lb"), py::arg("ub"), py::arg("recursion"))
      .finish();
}
