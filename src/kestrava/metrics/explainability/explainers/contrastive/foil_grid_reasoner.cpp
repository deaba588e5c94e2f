// Contrastive explanations (pertinent positives and negatives) of structured
// records of a classification model.
#include "kv/explain_error.hpp"
#include "kv/toolkit.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace py = pybind11;
// Explains each record of a batch by the feature values that hold its predicted class and by the
// changes that would flip it. initialize must run first: it checks the training statistics and
// keeps them in cem_stats. explain_data then stores the scoring function, prepares the rows and
// passes each one to explain_row, which wraps it in a Transaction and a CemModel, runs the
// searches and gathers their answers in one cem_resp dictionary. The searches see just the
// features that may change; the fixed ones are put back before scoring and before reporting.
// Scoring also fills a label map that turns class indexes into predictions.
KV_MODULE_GLOBALS;

namespace {

const char* const kModuleName = "kestrava.metrics.explainability.explainers.contrastive.foil_grid_reasoner";
const char* const kSearchFailed = "The single feature counterfactual search failed: {0}";
// These names serve twice: as the keys that must be present and non-null in the training
// statistics, and as the list of statistics requested from the configuration. A name added here
// becomes required of every caller that supplies statistics.
const char* const kMandatory[] = {"base_values", "stds", "maxs", "mins", "categorical_counts"};

py::list mandatory_keys() {
  py::list keys;
  for (const char* k : kMandatory) keys.append(py::str(k));
  return keys;
}

// A new list of an iterable's elements.
py::list as_list(py::handle v) {
  PyObject* l = PySequence_List(v.ptr());
  if (!l) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(l);
}

// frame[name] = value, through isetitem/insert: a frame method called from
// native code looks like a chained assignment to pandas' reference check.
void set_column(py::handle frame, py::handle name, py::handle value) {
  py::object columns = frame.attr("columns");
  int has = PySequence_Contains(columns.ptr(), name.ptr());
  if (has < 0) throw py::error_already_set();
  // A new column goes in at position len(columns), so it lands at the end and the positions of the
  // existing columns do not shift.
  if (!has) {
    frame.attr("insert")(py::len(columns), name, value);
    return;
  }
  // pandas returns a plain integer for a unique column name, but a slice or a mask when the name
  // occurs more than once. isetitem gets the integer case, and the other results fall back to
  // ordinary assignment by name.
  py::object loc = columns.attr("get_loc")(name);
  if (PyLong_Check(loc.ptr()))
    frame.attr("isetitem")(loc, value);
  else
    frame[name] = value;
}

// ---------------------------------------------------------------- parameters

py::object flag_getter(py::object self, const char* name) { return self.attr(name); }

// None is stored as true, and any other value is reduced to its truth value. An option left out of
// the parameters therefore counts as switched on, while an explicit False or 0 switches it off.
void flag_setter(py::object self, const char* name, py::object value) {
  py::setattr(self, name, py::bool_(value.is_none() ? true : kv::truthy(value)));
}

// All three conditions must hold: structured input, the contrastive metric among the requested
// types, and a problem type other than regression. Enum members are compared by identity, so a
// plain string with the same text would not match.
py::object is_supported(py::object self) {
  py::object config = self.attr("config");
  if (!config.attr("input_data_type").is(G("InputDataType").attr("STRUCTURED"))) return py::bool_(false);
  int has = PySequence_Contains(config.attr("metric_types").ptr(),
                                G("ExplainabilityMetricType").attr("CONTRASTIVE").ptr());
  if (has < 0) throw py::error_already_set();
  if (!has) return py::bool_(false);
  return py::bool_(!config.attr("problem_type").is(G("ProblemType").attr("REGRESSION")));
}

// Missing or empty contrastive parameters become an empty dictionary, so both lookups give None,
// which the property setters turn into true. With no parameters at all, the single-feature search
// is thus enabled and tried first. The statistics are validated here once, so bad ones raise
// before any record is explained.
void initialize(py::object self) {
  py::object parameters = self.attr("config").attr("parameters").attr("get")("contrastive");
  if (!kv::truthy(parameters)) parameters = py::dict();
  self.attr("single_feature_pn_default") = parameters.attr("get")("single_feature_pn_default");
  self.attr("enable_single_feature_pn") = parameters.attr("get")("enable_single_feature_pn");
  self.attr("cem_stats") = self.attr("_FoilGridReasoner__validate_and_get_stats")();
}

// ---------------------------------------------------------- training statistics

py::object validate_and_get_stats(py::object self) {
  py::object config = self.attr("config");
  py::list mandatory = mandatory_keys();
  py::object training_stats = config.attr("training_stats");
  py::list provided(training_stats.attr("keys")());
  py::list missing;
  for (py::handle key : mandatory)
    if (!provided.contains(key)) missing.append(key);
  if (!missing.empty())
    kv::raise(G("ValueError"), kv::format("The training statistics does not have the mandatory attributes. Missing "
                                          "attributes are {0}. Provided attributes: {1}",
                                          missing, provided));
  for (py::handle key : mandatory)
    if (training_stats.attr("get")(key).is_none())
      kv::raise(G("ValueError"), kv::format("The value of attribute {1} in training stats is invalid.", py::none(), key));

  py::object stats = config.attr("get_stats")(mandatory);
  py::object base = stats[py::str("base_values")];
  py::object stds = stats[py::str("stds")];
  py::object mins = stats[py::str("mins")];
  py::object maxs = stats[py::str("maxs")];
  size_t n = py::len(base);
  py::object np = G("np");
  // The object type lets numbers and text stand side by side in one array. A numeric or string
  // array would force the base values of numeric and categorical features into one common type.
  py::object base_values = np.attr("empty")(n, py::arg("dtype") = "object");
  py::list std_list, min_list, max_list;
  for (size_t i = 0; i < n; ++i) {
    py::int_ pos(i);
    base_values[pos] = base.attr("get")(pos);
    py::object s = stds.attr("get")(pos);
    py::object lo = mins.attr("get")(pos);
    py::object hi = maxs.attr("get")(pos);
    // A position with no deviation, or no minimum, gets 0, and one with no maximum gets 1. A
    // feature without any of these statistics therefore has deviation 0 and the range 0 to 1. The
    // maximum is tested for None rather than for truth because a column such as -5 to 0 has a real
    // maximum of 0, which must not turn into 1.
    std_list.append(kv::truthy(s) ? s : py::object(py::int_(0)));
    min_list.append(kv::truthy(lo) ? lo : py::object(py::int_(0)));
    max_list.append(hi.is_none() ? py::object(py::int_(1)) : hi);  // a true maximum of 0 stays 0
  }
  py::dict cem_stats;
  cem_stats["base_values"] = base_values;
  cem_stats["stds"] = np.attr("array")(std_list, py::arg("dtype") = "float64");
  // The bounds are shaped as one row by n columns, unlike the flat base values and deviations.
  // Transaction relies on this when it deletes fixed features along axis 1.
  cem_stats["mins"] = np.attr("array")(py::make_tuple(min_list), py::arg("dtype") = "float64")
                          .attr("reshape")(1, (py::ssize_t)n);
  cem_stats["maxs"] = np.attr("array")(py::make_tuple(max_list), py::arg("dtype") = "float64")
                          .attr("reshape")(1, (py::ssize_t)n);
  py::object counts =
      self.attr("_FoilGridReasoner__get_categorical_counts")(stats[py::str("categorical_counts")]);
  cem_stats["categorical_counts"] = counts;

  py::object features = config.attr("features");
  // At least one category of each column must occur more than once: counts of {a: 1, b: 1} are
  // refused, {a: 2, b: 1} pass. The test runs after key conversion because merging can raise a
  // count. For an integer column, {"1": 1, "01": 1} becomes {1: 2} and is accepted.
  for (auto item : counts.attr("items")()) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    py::object largest = G("max")(entry[1].attr("values")());
    if (largest.equal(py::int_(1)))
      kv::raise(G("ValueError"), kv::format("Categorical column {0} contains all unique values. Contrastive "
                                            "Explanation can not be computed.",
                                            features[entry[0]]));
  }
  return cem_stats;
}

// A new map of `count_map` with every key converted by `convert`; counts of
// keys that convert to the same value are added up. None when a key fails
// with a value error (other failures propagate).
py::object convert_keys(py::handle count_map, const std::function<py::object(py::handle)>& convert) {
  py::dict out;
  try {
    for (auto item : py::reinterpret_borrow<py::object>(count_map).attr("items")()) {
      py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
      py::object key = convert(entry[0]);
      int seen = PyDict_Contains(out.ptr(), key.ptr());
      if (seen < 0) throw py::error_already_set();
      out[key] = seen ? py::object(out[key]) + py::object(entry[1]) : py::object(entry[1]);
    }
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError)) return py::none();
    throw;
  }
  return out;
}

// int(key), except that a key other than text whose integer differs from it
// (a fraction of any numeric kind) is a value error rather than being
// truncated.
py::object integral_key(py::handle key) {
  if (PyFloat_Check(key.ptr()) || py::isinstance(key, G("np").attr("floating"))) {
    double v = kv::to_double(key);
    // Infinity has to be caught before int() sees it, since Python raises an overflow error for
    // it, which is not a value error. The caller would then keep the map unconverted instead of
    // going on to the float attempt.
    if (!std::isfinite(v) || v != std::trunc(v)) kv::raise_value_error("not an integral category");
  }
  py::object value = G("int")(key);
  bool text = PyUnicode_Check(key.ptr()) || PyBytes_Check(key.ptr()) || PyByteArray_Check(key.ptr());
  // Text is exempt because the integer 3 does not equal the string "3", though the conversion lost
  // nothing. For other kinds the comparison finds dropped fractions that the float test above does
  // not cover, such as a Decimal of 2.5, which int() would cut to 2.
  if (!text && !value.equal(key)) kv::raise_value_error("not an integral category");
  return value;
}

// Keys as truth values, when every key reads "true" or "false" in any letter
// case; None otherwise.
py::object truth_keys(py::handle count_map) {
  py::dict out;
  for (auto item : py::reinterpret_borrow<py::object>(count_map).attr("items")()) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    std::string text = kv::str(kv::pystr(entry[0]).attr("lower")());
    if (text != "true" && text != "false") return py::none();
    py::bool_ key(text == "true");
    out[key] = out.contains(key) ? py::object(out[key]) + py::object(entry[1]) : py::object(entry[1]);
  }
  return out;
}

// A count map copied into a new map (anything else is kept as it is).
py::object copy_counts(py::handle count_map) {
  if (!PyDict_Check(count_map.ptr())) return py::reinterpret_borrow<py::object>(count_map);
  return py::reinterpret_borrow<py::object>(count_map).attr("copy")();
}

// A new counts map with new count maps: the statistics handed in are never
// changed.
py::dict copy_all_counts(py::handle counts) {
  py::dict out;
  for (auto item : py::reinterpret_borrow<py::object>(counts).attr("items")()) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    out[entry[0]] = copy_counts(entry[1]);
  }
  return out;
}

// Gives the category keys of non-text columns the type that the column's values have in a batch.
// If the key stayed "1", a batch value of 1 would not be found in the map, and row preparation
// would add it as a new category with count 1. Columns whose schema type is missing or a string
// type keep their keys.
py::object get_categorical_counts(py::object self, py::object categorical_counts) {
  if (!kv::truthy(categorical_counts)) return py::dict();
  py::dict counts = copy_all_counts(categorical_counts);
  py::object config = self.attr("config");
  py::object schema = config.attr("features_schema");
  py::object features = config.attr("features");
  for (py::handle name : config.attr("categorical_features")) {
    py::object kind = schema.attr("get")(name);
    if (!kv::truthy(kind) || kind.equal(py::str("string")) || kind.equal(py::str("str"))) continue;
    py::object position = features.attr("index")(name);
    py::object count_map = counts.attr("get")(position);
    py::object converted;
    try {
      // The attempts run from the strictest to the loosest. {"1": 3, "2": 4} becomes integers at
      // once; {"1.5": 2, "2": 1} fails as integers and becomes {1.5: 2, 2.0: 1}; {"True": 5,
      // "false": 2} fails as both and ends as truth values. If no attempt fits, the map is kept.
      // An error other than a value error, such as the type error int() gives for a None key, ends
      // the attempts at once.
      converted = convert_keys(count_map, integral_key);
    } catch (py::error_already_set&) {
      counts[position] = count_map;  // not convertible at all: left as it was
      continue;
    }
    if (converted.is_none()) converted = convert_keys(count_map, [](py::handle k) { return G("float")(k); });
    if (converted.is_none()) converted = truth_keys(count_map);
    counts[position] = converted.is_none() ? count_map : converted;
  }
  return counts;
}

// ---------------------------------------------------------------- rows

py::object prepare_data(py::object self, py::object data) {
  py::object config = self.attr("config");
  py::object cem_stats = self.attr("cem_stats");
  // Selecting by this list also drops the columns nothing here reads, and pandas raises a key
  // error if a listed one is absent. The controllable_features column is optional, so it is
  // requested just when the batch has it.
  py::list columns = as_list(config.attr("features"));
  columns.append(config.attr("prediction_column"));
  columns.append(config.attr("probability_column"));
  py::object meta_fields = config.attr("meta_fields");
  if (kv::truthy(meta_fields))
    for (py::handle f : meta_fields) columns.append(f);
  int has_controllable = PySequence_Contains(data.attr("columns").ptr(), py::str("controllable_features").ptr());
  if (has_controllable < 0) throw py::error_already_set();
  if (has_controllable) columns.append(py::str("controllable_features"));
  // The copy keeps the filled-in values below out of the caller's frame.
  py::object df = data[columns].attr("copy")();

  py::object indexes = config.attr("features_indexes");
  py::object base_values = cem_stats[py::str("base_values")];
  for (py::handle name : config.attr("numeric_features")) {
    py::object fill = base_values[indexes[name]];
    py::object column = df[name];
    py::object missing = column.attr("isna")();
    // A column is rewritten just when it has gaps and a base value exists to fill them. With a
    // base value of 40, the column 35, NaN, 50 becomes 35, 40, 50; without one, the NaN stays.
    if (fill.is_none() || !kv::truthy(missing.attr("any")())) continue;
    set_column(df, name, column.attr("where")(missing.attr("__invert__")(), fill));
  }

  // Unseen categories of the batch go into a copy of the counts for this call;
  // a missing value is no category.
  py::dict call_stats = cem_stats.attr("copy")();
  // The copy of the statistics dictionary above is shallow, so the count maps need copies of their
  // own. Otherwise the additions below would write into the validated statistics that are put back
  // later.
  py::object shared_counts = cem_stats.attr("get")("categorical_counts");
  py::dict counts = kv::truthy(shared_counts) ? copy_all_counts(shared_counts) : py::dict();
  call_stats["categorical_counts"] = counts;
  py::object isna = G("pd").attr("isna");
  for (py::handle name : config.attr("categorical_features")) {
    py::object count_map = counts[indexes[name]];
    for (py::handle value : df[name].attr("unique")().attr("tolist")()) {
      if (value.is_none() || kv::truthy(isna(value))) continue;
      int known = PySequence_Contains(count_map.ptr(), value.ptr());
      if (known < 0) throw py::error_already_set();
      // A count of 1 marks the category as the rarest possible: with {red: 5} and a batch holding
      // blue, the map becomes {red: 5, blue: 1}. This is done for the whole batch first, so each
      // record sees the categories of all the others.
      if (!known) count_map[value] = py::int_(1);
    }
  }
  py::setattr(self, "cem_stats", call_stats);
  return df;
}

// Builds a frame of one row with the meta fields as columns, or None when none are configured. The
// same row goes to the scoring function with each call for this record, however many perturbed
// points are being scored.
py::object get_meta_values(py::object self, py::object data_row) {
  py::object meta_fields = self.attr("config").attr("meta_fields");
  if (!kv::truthy(meta_fields)) return py::none();
  py::list names = as_list(meta_fields);
  py::list row;
  for (py::handle f : names) row.append(data_row[f]);
  py::list rows;
  rows.append(row);
  return G("pd").attr("DataFrame")(rows, py::arg("columns") = names);
}

// The record's values of the controllable features, as an object array.
py::object test_point(py::handle data_row, py::handle names) {
  py::object point = G("np").attr("empty")(py::len(names), py::arg("dtype") = "O");
  size_t i = 0;
  for (py::handle name : names) point[py::int_(i++)] = data_row[name];
  return point;
}

// Row preparation hands this call's statistics to the records through
// `cem_stats`; the validated statistics are put back when the call ends.
py::object explain_data(py::object self, py::object data, py::object scoring_fn) {
  py::list result;
  py::setattr(self, "scoring_fn", scoring_fn);
  // This must be read before the rows are prepared, because preparation overwrites the attribute.
  // Both ways out restore it, and an exception is passed on afterwards.
  py::object validated = self.attr("cem_stats");
  try {
    py::object df = self.attr("_FoilGridReasoner__prepare_data")(py::arg("data") = data);
    for (py::handle record : df.attr("to_dict")(py::arg("orient") = "records"))
      result.append(self.attr("explain_row")(record));
  } catch (...) {
    py::setattr(self, "cem_stats", validated);
    throw;
  }
  py::setattr(self, "cem_stats", validated);
  return result;
}

// A failure in one record becomes an explanation that carries an error, so the rest of the batch
// still gets its results. Interrupts and interpreter exits do not derive from Exception and go
// through. The scoring function and the statistics are read from self, so explain_data has to have
// set them up first.
py::object explain_row(py::object self, py::object data_row) {
  py::object explanation;
  try {
    kv::as_python([&] {
      py::object config = self.attr("config");
      py::object meta_values = self.attr("_FoilGridReasoner__get_meta_values")(py::arg("data_row") = data_row);
      py::object transaction = G("Transaction")(py::arg("config") = config, py::arg("cem_stats") = self.attr("cem_stats"),
                                                py::arg("data_row") = data_row);
      py::object cem_model = G("CemModel")(py::arg("transaction") = transaction,
                                           py::arg("scoring_fn") = self.attr("scoring_fn"),
                                           py::arg("meta_values") = meta_values);
      py::object cem = G("Cem")(py::arg("model") = cem_model, py::arg("base_value") = transaction.attr("base_values"),
                                py::arg("categorical_counts") = transaction.attr("categorical_counts"),
                                py::arg("sd") = transaction.attr("stds"), py::arg("lb") = transaction.attr("lb"),
                                py::arg("ub") = transaction.attr("ub"),
                                py::arg("data_size") = transaction.attr("data_size"), py::arg("debug") = false);
      py::dict cem_resp;
      // The order matters for reading the response: the positive search also leaves the closest
      // point of a different class in cem_resp, which get_cem_exp falls back on when the negative
      // searches yield nothing.
      self.attr("_FoilGridReasoner__compute_pp")(py::arg("cem") = cem, py::arg("cem_resp") = cem_resp);
      self.attr("_FoilGridReasoner__compute_pn")(py::arg("cem") = cem, py::arg("cem_resp") = cem_resp);
      explanation = self.attr("_FoilGridReasoner__get_cem_exp")(cem_resp);
    });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    kv::Handling h(e);
    explanation = G("ContrastiveExplanation")(py::arg("error") = kv::explanation_error(
        G, "There was an error while computing the contrasive explanation. {0}", e.value(), "CONTRASTIVE"));
  }
  return G("ContrastiveExplanationSchema")().attr("dump")(explanation);
}

// ------------------------------------------------- pertinent positive / negative

py::object label(py::handle cem, py::object index) {
  if (index.is_none()) return py::none();
  return cem.attr("model").attr("label_map").attr("get")(index);
}

// Runs the positive search over the changeable features, then widens its answers to full rows.
// get_cem_exp pairs values with feature names by position, so a row without the fixed features
// would put values under the wrong names.
void compute_pp(py::object self, py::object cem, py::object cem_resp) {
  py::object transaction = cem.attr("model").attr("transaction");
  py::object data_row = transaction.attr("data_row");
  py::object data_point = test_point(data_row, transaction.attr("controllable_features"));
  py::object pp_resp = cem.attr("explain")(py::arg("test_data") = data_point, py::arg("mode") = "pp");
  py::object get = pp_resp.attr("get");
  py::object pp = as_list(get("pp"));
  py::object pp_fi = as_list(get("pp-feature-importance"));
  py::object closest = get("closest-point-to-pp-with-different-class");
  py::object closest_pn = kv::truthy(closest) ? py::object(as_list(closest)) : py::none();
  py::object closest_fi_raw = get("feature-imp-closest-point");
  py::object closest_pn_fi = closest_fi_raw.is_none() ? py::none() : py::object(as_list(closest_fi_raw));
  // The positions refer to the full row, so inserting works when they come in ascending order.
  // With features a, b, c, d and a and c fixed, [B, D] becomes [A, B, D] after the insert at 0 and
  // [A, B, C, D] after the insert at 2. Fixed features get importance 0.0, as they had no part in
  // the search.
  for (auto item : transaction.attr("const_features_indexes_dict").attr("items")()) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    py::object value = data_row[entry[0]];
    // An empty answer stays empty. Without this test the fixed values alone would look like a
    // result that was found.
    if (kv::truthy(pp)) {
      pp.attr("insert")(entry[1], value);
      pp_fi.attr("insert")(entry[1], 0.0);
    }
    if (kv::truthy(closest_pn)) {
      closest_pn.attr("insert")(entry[1], value);
      closest_pn_fi.attr("insert")(entry[1], 0.0);
    }
  }
  cem_resp["pp"] = pp;
  cem_resp["pp-feature-importance"] = pp_fi;
  cem_resp["closest-point-to-pp-with-different-class"] = closest_pn;
  cem_resp["feature-imp-closest-point"] = closest_pn_fi;
  cem_resp["different-class"] = label(cem, get("different-class"));
  cem_resp["different-class-probability"] = get("different-class-probability");
}

// Does nothing if an earlier source has already stored a negative. Otherwise it sets all four
// entries together, so values, importances, class and probability come from the same search. As
// with the positive, fixed features are inserted by full-row position, and just when something was
// found.
void compute_cem_pn(py::object self, py::object cem, py::object cem_resp) {
  if (kv::truthy(cem_resp.attr("get")("pn"))) return;
  py::object transaction = cem.attr("model").attr("transaction");
  py::object data_row = transaction.attr("data_row");
  py::object data_point = test_point(data_row, transaction.attr("controllable_features"));
  py::object pn_resp = cem.attr("explain")(py::arg("test_data") = data_point, py::arg("mode") = "pn");
  py::object get = pn_resp.attr("get");
  py::object raw_pn = get("pn");
  py::object pn = kv::truthy(raw_pn) ? py::object(as_list(raw_pn)) : py::none();
  py::object raw_fi = get("pn-feature-importance");
  py::object pn_fi = raw_fi.is_none() ? py::none() : py::object(as_list(raw_fi));
  if (kv::truthy(pn)) {
    for (auto item : transaction.attr("const_features_indexes_dict").attr("items")()) {
      py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
      pn.attr("insert")(entry[1], data_row[entry[0]]);
      pn_fi.attr("insert")(entry[1], 0.0);
    }
  }
  cem_resp["pn"] = pn;
  cem_resp["pn-feature-importance"] = pn_fi;
  cem_resp["pn-class"] = label(cem, get("pn-class"));
  cem_resp["pn-probability"] = get("pn-probability");
}

// Both sources are called in turn, and the choice of order is the whole policy: each returns at
// once when cem_resp already holds a negative, so the second acts as a fallback for the first.
void compute_pn(py::object self, py::object cem, py::object cem_resp) {
  py::object single = self.attr("_FoilGridReasoner__compute_single_feature_pn");
  py::object optimiser = self.attr("_FoilGridReasoner__compute_cem_pn");
  bool single_first = kv::truthy(self.attr("single_feature_pn_default"));
  (single_first ? single : optimiser)(py::arg("cem") = cem, py::arg("cem_resp") = cem_resp);
  (single_first ? optimiser : single)(py::arg("cem") = cem, py::arg("cem_resp") = cem_resp);
}

// The search over a view in which every feature may change; it may fail.
py::object single_feature_search(py::object self, py::object cem) {
  py::object config = self.attr("config");
  py::object features = config.attr("features");
  py::object record = cem.attr("model").attr("transaction").attr("data_row");
  // The override goes into a copy because the record still belongs to the main transaction.
  // Listing all features as controllable leaves none fixed, so the counterfactual spans the full
  // row and needs no values inserted afterwards.
  py::object row = record.attr("copy")();
  row["controllable_features"] = features;
  py::object transaction =
      G("Transaction")(py::arg("config") = config, py::arg("cem_stats") = self.attr("cem_stats"), py::arg("data_row") = row);
  py::object cem_model = G("CemModel")(py::arg("transaction") = transaction, py::arg("scoring_fn") = self.attr("scoring_fn"),
                                       py::arg("meta_values") = cem.attr("model").attr("meta_values"));
  py::object cf = G("LoneTraitFlip")(
      py::arg("model") = cem_model, py::arg("base_values") = transaction.attr("base_values"),
      py::arg("categorical_counts") = transaction.attr("categorical_counts"),
      py::arg("standard_devs") = transaction.attr("stds"), py::arg("lower_bounds") = transaction.attr("lb"),
      py::arg("upper_bounds") = transaction.attr("ub"));
  py::object data_point = test_point(row, features);
  // The record's own list of controllable features is not lost: it is passed as
  // explanation_features, apart from the data point. Without such a list, all features are passed.
  py::object listed = record.attr("get")("controllable_features");
  py::object explanation_features = kv::truthy(listed) ? listed : features;
  return cf.attr("explain")(py::arg("data") = data_point, py::arg("explanation_features") = explanation_features,
                            py::arg("prediction") = row[config.attr("prediction_column")]);
}

// A failed search is no pertinent negative from this source: logged, and the
// record goes on.
void compute_single_feature_pn(py::object self, py::object cem, py::object cem_resp) {
  if (kv::truthy(cem_resp.attr("get")("pn"))) return;
  if (!kv::truthy(self.attr("enable_single_feature_pn"))) return;
  py::object resp;
  try {
    kv::as_python([&] { resp = single_feature_search(self, cem); });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    G("logger").attr("log_warning")(kv::format(kSearchFailed, kv::pystr(e.value())));
    // The empty dictionary makes the four lookups below give None, so a failed search and one
    // without a result look the same to the next source and to get_cem_exp.
    resp = py::dict();
  }
  py::object get = resp.attr("get");
  // The class is stored as the search returned it, without the label lookup that the other
  // negative search needs for its class index.
  cem_resp["pn"] = get("counterfactual");
  cem_resp["pn-feature-importance"] = get("feature_importance");
  cem_resp["pn-class"] = get("outcome");
  cem_resp["pn-probability"] = get("probability");
}

// Reports the positive and one negative. A negative from either search wins; failing that, the
// closest point of a different class found by the positive search is used and flagged as such.
// With neither, the feature list is empty and the flag, prediction and probability are None.
py::object get_cem_exp(py::object self, py::object cem_resp) {
  py::object features = self.attr("config").attr("features");
  py::object feature_cls = G("ExplanationFeature");
  auto entities = [&](py::handle values, py::handle importances, bool strip) {
    py::list out;
    size_t n = py::len(values);
    for (size_t i = 0; i < n; ++i) {
      py::int_ at(i);
      py::object name = features[at];
      out.append(feature_cls(py::arg("feature_name") = strip ? name.attr("strip")() : name,
                             py::arg("feature_value") = values[at], py::arg("importance") = importances[at]));
    }
    return out;
  };
  py::object get = cem_resp.attr("get");
  py::list pp = entities(get("pp"), get("pp-feature-importance"), true);
  py::list pn;
  py::object is_closest = py::none(), prediction = py::none(), probability = py::none();
  py::object cem_pn = get("pn");
  if (kv::truthy(cem_pn)) {
    pn = entities(cem_pn, get("pn-feature-importance"), true);
    is_closest = py::bool_(false);
    prediction = get("pn-class");
    probability = get("pn-probability");
  } else {
    py::object closest = get("closest-point-to-pp-with-different-class");
    if (kv::truthy(closest)) {
      pn = entities(closest, get("feature-imp-closest-point"), false);
      is_closest = py::bool_(true);
      prediction = get("different-class");
      probability = get("different-class-probability");
    }
  }
  return G("ContrastiveExplanation")(
      py::arg("pertinent_positive") = G("PertinentPositive")(pp),
      py::arg("pertinent_negative") = G("PertinentNegative")(py::arg("features") = pn, py::arg("prediction") = prediction,
                                                             py::arg("probability") = probability,
                                                             py::arg("is_pn_closest_point_to_pp") = is_closest));
}

// ---------------------------------------------------------------- per-row view

void transaction_init(py::object self, py::object config, py::object cem_stats, py::object data_row) {
  py::object np = G("np");
  py::object controllable = data_row.attr("get")("controllable_features");
  if (!kv::truthy(controllable)) controllable = config.attr("features");
  py::dict constant;
  std::vector<long> positions;
  for (auto item : config.attr("features_indexes").attr("items")()) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    int has = PySequence_Contains(controllable.ptr(), entry[0].ptr());
    if (has < 0) throw py::error_already_set();
    if (!has) {
      constant[entry[0]] = entry[1];
      positions.push_back(kv::to_int(entry[1]).cast<long>());
    }
  }
  std::sort(positions.begin(), positions.end());
  py::array_t<long> drop((py::ssize_t)positions.size());
  std::copy(positions.begin(), positions.end(), drop.mutable_data());
  py::object del = np.attr("delete");
  py::object features = config.attr("features");
  py::object controllable_features = del(np.attr("array")(py::list(features)), drop);
  // Keeps the full-row positions of the fixed features, which the search results need to be
  // widened again and which predict uses to restore the columns.
  py::setattr(self, "const_features_indexes_dict", constant);
  py::setattr(self, "base_values", del(cem_stats[py::str("base_values")], drop));
  py::setattr(self, "stds", del(cem_stats[py::str("stds")], drop));
  py::setattr(self, "lb", del(cem_stats[py::str("mins")], drop, py::arg("axis") = 1));
  py::setattr(self, "ub", del(cem_stats[py::str("maxs")], drop, py::arg("axis") = 1));
  py::setattr(self, "controllable_features", controllable_features);
  py::object counts;
  if (!positions.empty()) {
    // Count maps are keyed by feature position, and removing features shifts those positions. With
    // a, b, c where b and c are categorical and a is fixed, the maps under 1 and 2 move to 0 and
    // 1. Counting i for numeric features too keeps the keys in line with the reduced arrays. When
    // nothing is fixed, the shared map already fits and is used directly.
    py::dict own;
    py::object all_counts = cem_stats[py::str("categorical_counts")];
    py::object numeric = config.attr("numeric_features");
    py::object indexes = config.attr("features_indexes");
    size_t i = 0;
    for (py::handle name : controllable_features) {
      int is_numeric = PySequence_Contains(numeric.ptr(), name.ptr());
      if (is_numeric < 0) throw py::error_already_set();
      if (!is_numeric) own[py::int_(i)] = all_counts[indexes[name]];
      ++i;
    }
    counts = own;
  } else {
    counts = cem_stats[py::str("categorical_counts")];
  }
  py::setattr(self, "categorical_counts", counts);
  py::setattr(self, "data_size", py::int_(py::len(controllable_features)));
  py::setattr(self, "config", config);
  py::setattr(self, "data_row", data_row);
}

// ---------------------------------------------------------------- model wrapper

void cem_model_init(py::object self, py::object transaction, py::object scoring_fn, py::object meta_values) {
  py::setattr(self, "transaction", transaction);
  // Each model starts with an empty map, so labels learned for one record or by one search are not
  // used for another.
  py::setattr(self, "label_map", py::dict());
  py::setattr(self, "total_scoring_time", py::int_(0));
  py::setattr(self, "scoring_calls", py::int_(0));
  py::setattr(self, "meta_values", meta_values);
  py::setattr(self, "scoring_fn", scoring_fn);
}

// Matches part of the lowercased type name, so "int64" and "BIGINT" both count. A missing type
// does not, and the column then keeps its values unchanged.
bool type_is_integer(py::handle kind) {
  if (!kv::truthy(kind)) return false;
  std::string text = kv::str(py::reinterpret_borrow<py::object>(kind).attr("lower")());
  return text.find("int") != std::string::npos || text.find("integer") != std::string::npos ||
         text.find("long") != std::string::npos;
}

// Scores points that hold just the changeable features by rebuilding the full frame the scoring
// function expects. The scoring function returns predictions first and probabilities second; this
// method returns them the other way round.
py::object cem_model_predict(py::object self, py::object data) {
  py::object transaction = self.attr("transaction");
  py::object config = transaction.attr("config");
  py::object controllable = transaction.attr("controllable_features");
  py::object frame = G("pd").attr("DataFrame")(data, py::arg("columns") = controllable);
  py::object schema = config.attr("features_schema");
  for (py::handle name : config.attr("numeric_features")) {
    int has = PySequence_Contains(controllable.ptr(), name.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has || !type_is_integer(schema.attr("get")(name))) continue;
    // A perturbed value of an integer feature may be fractional, and the cast cuts it toward zero:
    // 3.7 is scored as 3.
    set_column(frame, name, frame[name].attr("astype")(G("int")));
  }
  size_t n = py::len(frame);
  py::object data_row = transaction.attr("data_row");
  // Each fixed feature repeats the record's value on all n rows. These columns are appended at the
  // end, so selecting by the configured feature list before scoring is what restores the column
  // order.
  for (py::handle name : transaction.attr("const_features_indexes_dict")) {
    py::list column;
    py::object value = data_row[name];
    for (size_t i = 0; i < n; ++i) column.append(value);
    set_column(frame, name, column);
  }
  py::object result = self.attr("scoring_fn")(frame[config.attr("features")], self.attr("meta_values"));
  auto [predictions, probabilities] = kv::unpack<2>(result);
  py::object np = G("np");
  if (!predictions.is_none()) predictions = np.attr("asarray")(predictions);
  probabilities = np.attr("asarray")(probabilities);
  // This has to happen during scoring, because the searches answer with class indexes and the
  // lookup by label depends on the pairs collected here.
  self.attr("_CemModel__update_label_map")(predictions, probabilities);
  return py::make_tuple(probabilities, predictions);
}

// Learns which probability column belongs to which prediction. From the vectors [0.2, 0.8] and
// [0.5, 0.5] with predictions "yes" and "no", it records {1: "yes"}; the tie does not show which
// column "no" belongs to, so it is skipped. Nothing is learned without predictions or when the two
// lengths differ.
void update_label_map(py::object self, py::object predictions, py::object probabilities) {
  if (predictions.is_none()) return;
  if (py::len(probabilities) != py::len(predictions)) return;
  py::object label_map = self.attr("label_map");
  py::iterator preds = py::iter(predictions);
  for (py::handle vector : probabilities) {
    // The reference is taken before the iterator moves on, since advancing replaces the value it
    // holds. Advancing ahead of the skip for empty vectors keeps predictions and vectors paired.
    py::object prediction = py::reinterpret_borrow<py::object>(*preds);
    ++preds;
    if (vector.is_none() || py::len(vector) == 0) continue;
    py::object largest = G("max")(vector);
    long index = -1, ties = 0, i = 0;
    for (py::handle p : vector) {
      if (py::reinterpret_borrow<py::object>(p).equal(largest)) {
        if (ties++ == 0) index = i;
      }
      ++i;
    }
    if (ties == 1) label_map[py::int_(index)] = prediction;
  }
}

}  // namespace

PYBIND11_MODULE(foil_grid_reasoner, m) {
  py::options options;
  options.disable_function_signatures();
  G.bind(m);
  // Names used through G must be bound before they are needed: the logger is built from
  // MetricLogger during loading, and the two base classes are looked up when the classes below are
  // built.
  G.import_module("numpy", "np");
  G.import_module("pandas", "pd");
  G.import_from("collections", "Counter");
  G.import_from("kestrava.metrics.explainability.explainers.root_predictor", "BaseModel");
  G.import_from("kestrava.metrics.explainability.explainers.contrastive.cem", "Cem");
  G.import_from("kestrava.metrics.explainability.explainers.contrastive.lone_trait_flip", "LoneTraitFlip");
  G.import_from("kestrava.metrics.explainability.rationale_settings", "ExplainConfig");
  G.import_from("kestrava.common.utils.constants", "ProblemType");
  G.import_from("kestrava.common.utils.constants", "InputDataType");
  G.import_from("kestrava.common.utils.constants", "ExplainabilityMetricType");
  G.import_from("kestrava.metrics.explainability.root_reasoner", "BaseExplainer");
  G.import_from("kestrava.common.utils.measure_journal", "MetricLogger");
  G.set("logger", G("MetricLogger")(kModuleName));
  for (const char* name : {"ContrastiveExplanation", "ContrastiveExplanationSchema", "Error", "ExplanationFeature",
                           "ErrorTarget", "PertinentPositive", "PertinentNegative"})
    G.import_from("kestrava.metrics.explainability.rationale_reply", name);

  // Builds a Python property over an underscored attribute. The lambdas capture the name as a
  // string of their own, so they do not depend on the pointer passed in.
  auto property = [](const char* name, const char* attr, const char* get_doc, const char* set_doc) {
    std::string key(attr);
    py::cpp_function getter([key](py::object self) { return flag_getter(self, key.c_str()); }, py::name(name),
                            py::doc(get_doc), py::arg("self"));
    py::cpp_function setter([key](py::object self, py::object value) { flag_setter(self, key.c_str(), value); },
                            py::name(name), py::doc(set_doc), py::arg("self"), py::arg("value"));
    return kv::builtins("property")(getter, setter);
  };

  // The methods with two leading underscores are called elsewhere as _FoilGridReasoner__name, in
  // the form of Python's private names. Renaming the class therefore means changing those strings
  // too, and the same goes for CemModel and its label map method.
  kv::ClassBuilder(G, "FoilGridReasoner", py::make_tuple(G("BaseExplainer")))
      .doc("Class to compute contrastive explanation for structured data.")
      .def(
          "__init__",
          [](py::object self, py::object explain_config) {
            kv::super(G("FoilGridReasoner"), self).attr("__init__")(explain_config);
          },
          py::arg("self"), py::arg("explain_config"))
      .attr("single_feature_pn_default",
            property("single_feature_pn_default", "_single_feature_pn_default", "Getter for single_feature_pn_default",
                     "Setter for single_feature_pn_default"))
      .attr("enable_single_feature_pn",
            property("enable_single_feature_pn", "_enable_single_feature_pn", "Getter for enable_single_feature_pn",
                     "Setter for enable_single_feature_pn"))
      .def("is_supported", &is_supported, "Determine if the explainer is supported based on the configuration",
           py::arg("self"))
      .def("initialize", &initialize, "Initialize and validate the instance attributes", py::arg("self"))
      .def("__validate_and_get_stats", &validate_and_get_stats, py::arg("self"))
      .def("__get_categorical_counts", &get_categorical_counts, py::arg("self"), py::arg("categorical_counts"))
      .def("explain_data", &explain_data, py::arg("self"), py::arg("data"), py::arg("scoring_fn"))
      .def("explain_row", &explain_row, py::arg("self"), py::arg("data_row"))
      .def("__prepare_data", &prepare_data, py::arg("self"), py::arg("data"))
      .def("__get_meta_values", &get_meta_values, py::arg("self"), py::arg("data_row"))
      .def("__compute_pp", &compute_pp, py::arg("self"), py::arg("cem"), py::arg("cem_resp"))
      .def("__compute_pn", &compute_pn, py::arg("self"), py::arg("cem"), py::arg("cem_resp"))
      .def("__compute_cem_pn", &compute_cem_pn, py::arg("self"), py::arg("cem"), py::arg("cem_resp"))
      .def("__compute_single_feature_pn", &compute_single_feature_pn, py::arg("self"), py::arg("cem"),
           py::arg("cem_resp"))
      .def("__get_cem_exp", &get_cem_exp, "Parse the CEM output and convert to required format", py::arg("self"),
           py::arg("cem_resp"))
      .finish();

  kv::ClassBuilder(G, "Transaction")
      .def("__init__", &transaction_init, py::arg("self"), py::arg("config"), py::arg("cem_stats"),
           py::arg("data_row"))
      .finish();

  kv::ClassBuilder(G, "CemModel", py::make_tuple(G("BaseModel")))
      .doc("Model class to be passed to CEM. Used for predicting perturb data points")
      .def("__init__", &cem_model_init, py::arg("self"), py::arg("transaction"), py::arg("scoring_fn"),
           py::arg("meta_values") = py::none())
      .def("predict", &cem_model_predict, py::arg("self"), py::arg("data"))
      .def("__update_label_map", &update_label_map,
           "Create label map with key value pairs of max probability index and prediction if max probability is "
           "unique",
           py::arg("self"), py::arg("predictions"), py::arg("probabilities"))
      .finish();
}
