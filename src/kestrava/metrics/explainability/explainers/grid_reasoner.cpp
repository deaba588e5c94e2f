// LIME explainer for tabular records: perturbs each record around the
// training statistics with the LIME library's tabular explainer and fits a
// local surrogate over the caller's scoring function.
#include "kv/toolkit.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
// A configured explainer passes through initialize, which checks the settings and stores
// per-feature statistics on self, and then explain_data, which turns records into numbers, builds
// one LIME explainer and asks it about each record. LIME calls back into scoring, which turns its
// numeric matrix into a frame of original values for the caller's function. The three share state
// only through attributes of the Python object, so initialize must come before explain_data, and
// scoring works only once explain_data has set scoring_fn and categories. Numeric features and
// categorical ones are keyed by their position in config.features throughout.
KV_MODULE_GLOBALS;

namespace {

const char* const kNoStats =
    "The LIME tabular explainer needs training statistics: \"base_values\" and \"stds\" of the numeric features "
    "and \"categorical_counts\" of the categorical ones.";

py::object cfg(py::handle self) { return self.attr("config"); }

[[noreturn]] void raise_value(py::handle msg) { kv::raise(kv::builtins("ValueError"), msg); }

// Follows Python's float(), so integers, NumPy scalars and numeric text such as "2.5" are
// accepted. PyNumber_Float returns a new reference, hence the steal; a failed conversion passes on
// Python's own exception.
py::float_ to_float(py::handle v) {
  PyObject* f = PyNumber_Float(v.ptr());
  if (!f) throw py::error_already_set();
  return py::reinterpret_steal<py::float_>(f);
}

// A positive whole-number setting of the "lime" parameter map.
py::int_ count_setting(py::handle settings, const char* key, long fallback) {
  py::object v = settings.attr("get")(key);
  // An absent key and an explicit None both give the fallback.
  if (v.is_none()) return py::int_(fallback);
  py::int_ n = kv::to_int(v);
  // Python's bool is a subclass of int, so True would otherwise pass as 1. Zero and negative
  // counts are refused here too.
  if (PyBool_Check(v.ptr()) || n.cast<long long>() < 1)
    raise_value(kv::format("Setting '{}' of the LIME tabular explainer must be a positive whole number, got {!r}",
                           key, v));
  return n;
}

// The per-position map of one statistic (an empty map when absent).
py::dict stat_map(py::handle stats, const char* key) {
  py::object v = stats.attr("get")(key);
  // A missing map is no error yet: stat_of complains only when a feature needs it, so purely
  // categorical data can do without "base_values" and "stds".
  if (v.is_none()) return py::dict();
  if (!PyDict_Check(v.ptr()))
    raise_value(kv::format("Training statistic \"{}\" must be a map, got {}", key, kv::type_name(v)));
  return py::reinterpret_borrow<py::dict>(v);
}

py::object stat_of(py::dict values, const char* key, py::handle position, py::handle feature) {
  // Keys must equal the integer position: 0 matches, the text "0" does not. A stored None counts
  // as missing, and the error names the feature rather than its position.
  if (!values.contains(position) || values[position].is_none())
    raise_value(kv::format("The training statistics have no \"{}\" for feature '{}'.", key, feature));
  return values[position];
}

bool is_supported(py::object self) {
  py::object config = cfg(self);
  // The enum member is compared by identity, so an equal-looking string does not qualify.
  if (!config.attr("input_data_type").is(G("InputDataType").attr("STRUCTURED"))) return false;
  int found = PySequence_Contains(config.attr("metric_types").ptr(), G("ExplainabilityMetricType").attr("LIME").ptr());
  // PySequence_Contains returns -1 with a Python error set, which must be raised and not read as
  // "found".
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

// Settings and the background statistics of every feature.
void initialize(py::object self) {
  py::object config = cfg(self);
  py::object features = config.attr("features");
  if (features.is_none() || py::len(features) == 0)
    raise_value(py::str("The LIME tabular explainer needs at least one feature column."));
  py::object settings = config.attr("parameters").attr("get")(G("ExplainabilityMetricType").attr("LIME").attr("value"));
  if (!kv::truthy(settings)) settings = py::dict();
  py::setattr(self, "features_count", count_setting(settings, "features_count", py::cast<long>(G("FEATURES_COUNT"))));
  py::setattr(self, "perturbations_count", count_setting(settings, "perturbations_count", 5000));

  py::object training_stats = config.attr("training_stats");
  // This only checks that statistics were supplied; the numbers themselves are read through
  // get_stats below.
  if (!PyDict_Check(training_stats.ptr()) || !kv::truthy(training_stats)) raise_value(py::str(kNoStats));
  py::list keys;
  for (const char* k : {"base_values", "stds", "categorical_counts"}) keys.append(k);
  py::object stats = config.attr("get_stats")(keys);
  py::dict means = stat_map(stats, "base_values"), stds = stat_map(stats, "stds");
  py::dict counts = stat_map(stats, "categorical_counts");

  py::object categorical = config.attr("categorical_features");
  py::list cats = categorical.is_none() ? py::list() : py::list(categorical);
  py::dict numeric_stats, category_counts;
  Py_ssize_t i = 0;
  for (py::handle feature : features) {
    // The position counts every feature, categorical or not, because it is both the key of the
    // statistics and the column index in LIME's matrix.
    py::int_ pos(i++);
    if (cats.contains(feature)) {
      py::object c = stat_of(counts, "categorical_counts", pos, feature);
      if (!PyDict_Check(c.ptr()) || py::len(c) == 0)
        raise_value(kv::format("The training statistics have no \"categorical_counts\" for feature '{}'.", feature));
      double total = 0;
      py::dict copy;
      for (auto item : py::reinterpret_borrow<py::dict>(c)) {
        py::float_ n = to_float(item.second);
        if (n.cast<double>() < 0)
          raise_value(kv::format("Category counts of feature '{}' must not be negative.", feature));
        total += n.cast<double>();
        // The copy keeps the order of the source map, and explain_data numbers the categories in
        // that order.
        copy[item.first] = n;
      }
      // LIME divides the counts by their sum to get probabilities, so at least one must be above
      // zero. Counts 3 and 1 become 0.75 and 0.25.
      if (total <= 0) raise_value(kv::format("Category counts of feature '{}' must not all be zero.", feature));
      category_counts[pos] = copy;
    } else {
      numeric_stats[pos] = py::make_tuple(to_float(stat_of(means, "base_values", pos, feature)),
                                          to_float(stat_of(stds, "stds", pos, feature)));
    }
  }
  py::setattr(self, "numeric_stats", numeric_stats);
  py::setattr(self, "category_counts", category_counts);
}

// Perturbed numeric matrix -> frame of the feature columns, categories decoded.
py::object scoring(py::object self, py::object matrix) {
  // Column j of the matrix belongs to features[j]; explain_data encodes its rows in the same
  // order.
  py::object config = cfg(self);
  py::list features(config.attr("features"));
  py::dict categories = self.attr("categories");
  using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
  // ensure clears the Python error and returns an empty handle when conversion fails, so the test
  // below reports both a failed conversion and a wrong number of dimensions.
  Array values = Array::ensure(matrix);
  if (!values || values.ndim() != 2) kv::raise_type_error("expected a two-dimensional numeric matrix");
  auto v = values.unchecked<2>();
  const py::ssize_t rows = v.shape(0);
  py::dict columns;
  for (py::ssize_t j = 0; j < static_cast<py::ssize_t>(features.size()); ++j) {
    py::int_ pos(j);
    if (categories.contains(pos)) {
      py::list names = categories[pos];
      const py::ssize_t k = static_cast<py::ssize_t>(names.size());
      py::list column(rows);
      for (py::ssize_t r = 0; r < rows; ++r) {
        // LIME hands category codes back as doubles, so 2.0 becomes index 2. The range check must
        // precede the lookup in names.
        py::ssize_t code = static_cast<py::ssize_t>(v(r, j));
        if (code < 0 || code >= k) kv::raise_value_error("category code out of range");
        column[r] = names[code];
      }
      columns[features[j]] = column;
    } else {
      columns[features[j]] = G("np").attr("take")(values, j, py::arg("axis") = 1);
    }
  }
  py::object frame = G("pd").attr("DataFrame")(columns, py::arg("columns") = features);
  // The caller's function must return a pair, predictions first and probabilities second.
  // Regression passes on the predictions, other problem types the probabilities.
  auto [predictions, probabilities] = kv::unpack<2>(self.attr("scoring_fn")(frame));
  bool regression = config.attr("problem_type").is(G("ProblemType").attr("REGRESSION"));
  return G("np").attr("asarray")(regression ? predictions : probabilities, py::arg("dtype") = "float64");
}

py::object at(py::list records, Py_ssize_t r, py::handle feature) {
  return py::object(records[r]).attr("__getitem__")(feature);
}

py::list plain_floats(py::handle values) {
  // Flattening lets a scalar and an array both come back as a list of Python floats, so taking
  // element 0 works for either.
  return G("np").attr("asarray")(values, py::arg("dtype") = "float64").attr("ravel")().attr("tolist")();
}

py::object explain_data(py::object self, py::object data, py::object scoring_fn) {
  py::object config = cfg(self);
  py::list features(config.attr("features"));
  // Stored on self because LIME calls scoring with the matrix alone. Each explain_data call
  // replaces this and categories.
  py::setattr(self, "scoring_fn", scoring_fn);
  // Selecting by the feature list drops other columns and puts the rest in configured order, which
  // the position keys rely on.
  py::object frame = data[features];
  py::list records = frame.attr("to_dict")(py::arg("orient") = "records");
  const Py_ssize_t n = static_cast<Py_ssize_t>(records.size());
  const Py_ssize_t width = static_cast<Py_ssize_t>(features.size());
  py::dict numeric_stats = self.attr("numeric_stats");
  py::dict category_counts = self.attr("category_counts");

  // Categories: those of the training counts, then values seen only here
  // (with the count 0, so perturbations never draw them).
  py::dict categories, codes, frequencies;
  for (auto item : category_counts) {
    py::list names, freq;
    py::dict code;
    for (auto c : py::reinterpret_borrow<py::dict>(item.second)) {
      // The code is the current length of names, so codes run from 0 without gaps and names[code]
      // reverses them. Training counts red 3 and blue 1 with a record holding green give red 0,
      // blue 1, green 2 and frequencies 3, 1, 0.
      code[c.first] = py::int_(names.size());
      names.append(c.first);
      freq.append(c.second);
    }
    py::object feature = features[item.first.cast<Py_ssize_t>()];
    for (py::handle record : records) {
      py::object value = record.attr("__getitem__")(feature);
      // A value seen only in the records still needs a code, since LIME scores the record itself
      // along with its perturbations and scoring must decode it. Lookup uses Python equality, so
      // 1.0 shares the code of a training key 1 and is decoded as 1.
      if (!code.contains(value)) {
        code[value] = py::int_(names.size());
        names.append(value);
        freq.append(py::float_(0.0));
      }
    }
    categories[item.first] = names;
    codes[item.first] = code;
    frequencies[item.first] = freq;
  }
  py::setattr(self, "categories", categories);

  // Records as numbers, and a two-row background whose columns have the
  // training means and (population) standard deviations.
  std::vector<double> encoded(static_cast<size_t>(n * width)), background(static_cast<size_t>(2 * width), 0.0);
  py::list categorical_positions;
  py::dict feature_values;
  for (Py_ssize_t j = 0; j < width; ++j) {
    py::int_ pos(j);
    py::object feature = features[j];
    if (codes.contains(pos)) {
      categorical_positions.append(pos);
      py::dict code = codes[pos];
      for (Py_ssize_t r = 0; r < n; ++r) encoded[r * width + j] = py::object(code[at(records, r, feature)]).cast<double>();
      py::list ids;
      Py_ssize_t k = static_cast<Py_ssize_t>(py::len(py::object(categories[pos])));
      for (Py_ssize_t c = 0; c < k; ++c) ids.append(py::int_(c));
      feature_values[pos] = ids;
    } else {
      auto [mean, sd] = kv::unpack<2>(py::object(numeric_stats[pos]));
      double m = mean.cast<double>(), s = sd.cast<double>();
      // Two points at m - s and m + s have mean m and population deviation s. Mean 10 and
      // deviation 2 give 8 and 12, from which LIME's scaler recovers 10 and 2.
      background[j] = m - s;
      background[width + j] = m + s;
      for (Py_ssize_t r = 0; r < n; ++r) encoded[r * width + j] = to_float(at(records, r, feature)).cast<double>();
    }
  }
  // Without a base object pybind11 copies the buffer, so the arrays do not depend on the vectors'
  // lifetime.
  py::array_t<double> rows({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(width)}, encoded.data());
  py::array_t<double> base({py::ssize_t(2), static_cast<py::ssize_t>(width)}, background.data());
  // The library checks that every key is present and reads only the
  // categorical values and frequencies when nothing is discretised.
  py::dict data_stats;
  for (const char* k : {"means", "mins", "maxs", "stds"}) data_stats[k] = py::dict();
  data_stats["feature_values"] = feature_values;
  data_stats["feature_frequencies"] = frequencies;

  bool regression = config.attr("problem_type").is(G("ProblemType").attr("REGRESSION"));
  // One explainer serves all records, and its seeded generator advances from one to the next.
  // Repeating a call with the same records in the same order repeats the draws, while a record's
  // own draws depend on its place in the list.
  py::object explainer = G("lime_tabular").attr("LimeTabularExplainer")(
      base, py::arg("mode") = regression ? "regression" : "classification", py::arg("feature_names") = features,
      py::arg("categorical_features") = categorical_positions, py::arg("discretize_continuous") = false,
      py::arg("random_state") = 13, py::arg("training_data_stats") = data_stats);

  // Python's name mangling turns a private method __scoring_fn of this class into this name; a
  // lookup by string from C++ has to spell it out.
  py::object classify = self.attr("_LimeTabularExplainer__scoring_fn");
  py::list out;
  for (Py_ssize_t r = 0; r < n; ++r) {
    py::object row = rows[py::int_(r)];
    // Classification explains only the class with the highest predicted probability for the
    // record.
    py::object exp = explainer.attr("explain_instance")(
        row, classify, py::arg("top_labels") = regression ? py::object(py::none()) : py::object(py::int_(1)),
        py::arg("num_features") = self.attr("features_count"),
        py::arg("num_samples") = self.attr("perturbations_count"));
    // In regression LIME files the weights under label 1 with their true sign and under label 0
    // with the sign reversed, so 1 is the one to read.
    py::object label = regression ? py::object(py::int_(1)) : py::object(exp.attr("top_labels")[py::int_(0)]);
    py::list weights;
    // Pairs hold a feature position and its weight, strongest absolute weight first, at most
    // features_count of them.
    for (py::handle pair : exp.attr("local_exp")[label]) {
      auto [index, weight] = kv::unpack<2>(pair);
      py::object feature = features[py::cast<Py_ssize_t>(index)];
      py::dict w;
      w["feature"] = feature;
      // The value comes from the original record, so a category appears as itself and not as its
      // code.
      w["value"] = at(records, r, feature);
      w["weight"] = to_float(weight);
      weights.append(w);
    }
    py::dict entry;
    if (regression) {
      entry["predicted_value"] = to_float(exp.attr("predicted_value"));
    } else {
      entry["class_index"] = kv::to_int(label);
      entry["probabilities"] = plain_floats(exp.attr("predict_proba"));
    }
    entry["intercept"] = to_float(exp.attr("intercept")[label]);
    entry["local_prediction"] = plain_floats(exp.attr("local_pred"))[0];
    entry["score"] = to_float(exp.attr("score"));
    entry["feature_weights"] = weights;
    out.append(entry);
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(grid_reasoner, m) {
  G.bind(m);
  G.import_module("numpy", "np");
  G.import_module("pandas", "pd");
  G.import_from("lime", "lime_tabular");
  G.import_from("kestrava.common.utils.constants", "InputDataType");
  G.import_from("kestrava.common.utils.constants", "ProblemType");
  G.import_from("kestrava.common.utils.constants", "ExplainabilityMetricType");
  G.import_from("kestrava.metrics.explainability.root_reasoner", "BaseExplainer");
  G.import_from("kestrava.metrics.explainability.rationale_settings", "ExplainConfig");
  G.import_from("kestrava.metrics.explainability.entity.constants", "FEATURES_COUNT");

  // The base class is looked up in G here, so the imports above must run first.
  kv::ClassBuilder(G, "LimeTabularExplainer", py::make_tuple(G("BaseExplainer")))
      .doc("LIME explainer for tabular records, perturbing around the training statistics.")
      .def("is_supported", &is_supported, py::arg("self"))
      .def("initialize", &initialize, py::arg("self"))
      .def("explain_data", &explain_data, py::arg("self"), py::arg("data"), py::arg("scoring_fn"))
      .def("__scoring_fn", &scoring, py::arg("self"), py::arg("matrix"))
      .finish();
}
