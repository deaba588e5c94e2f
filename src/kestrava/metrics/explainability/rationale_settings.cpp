// Explanation configuration handed to the explainers.
#include "kv/toolkit.hpp"

namespace py = pybind11;
// Defines ExplainConfig, which holds explanation settings and answers questions derived from them.
// It is filled either directly through the constructor or by load, which picks settings out of a
// nested configuration map and calls that same constructor. Values for the enumeration-backed
// attributes pass through property setters that convert them, so load can hand over raw values.
// numeric_features, features_indexes and get_stats are computed from the current attributes at
// each access, so they follow later changes to the features or statistics.
KV_MODULE_GLOBALS;

namespace {

// Attributes set by the constructor, in order (the three enumeration-backed
// ones go through their properties).
const char* const kAttributes[] = {
    "input_data_type", "problem_type",      "features",         "categorical_features",
    "training_stats",  "metric_types",      "label_column",     "prediction_column",
    "probability_column", "record_id_column", "meta_fields",   "training_data",
    "parameters",      "features_schema",
};

// None stays None, so an unset data type or problem type remains distinguishable from a chosen
// one. Since this runs in the property setters, later assignments are converted just like
// constructor arguments.
py::object to_member(const char* enum_name, py::handle value) {
  if (value.is_none()) return py::none();
  return G(enum_name)(value);  // a member is its own lookup; a value finds its member
}

// None becomes an empty list, so after construction metric_types can be iterated without a None
// check. Each entry may be a member or a value of the enumeration.
py::list to_metric_types(py::handle values) {
  py::list out;
  if (values.is_none()) return out;
  py::object cls = G("ExplainabilityMetricType");
  for (py::handle v : values) out.append(cls(v));
  return out;
}

// A column-list setting: absent gives a new empty list, a list or tuple a copy.
py::list column_list(py::handle map, const char* key) {
  py::object v = map.attr("get")(key);
  if (v.is_none()) return py::list();
  if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr()))
    kv::raise_type_error(kv::format("Setting '{}' must be a list of column names, got {}", key,
                                    kv::type_name(v)));
  // The copy separates the settings from the caller's list: appending to one afterwards does not
  // change the other. The type check above also keeps out a plain text, which would otherwise be
  // split into its characters, "age" giving "a", "g", "e". PySequence_List returns a new
  // reference, hence the steal.
  PyObject* copy = PySequence_List(v.ptr());
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(copy);
}

// Any falsy value, such as None or an empty list, counts as an absent section and gives a new
// empty map; a non-empty value that is not a dict raises a type error. load can therefore descend
// through missing levels without checking each one.
py::object section_map(py::handle map, py::handle key) {
  py::object v = map.attr("get")(key);
  if (!kv::truthy(v)) return py::dict();
  if (!PyDict_Check(v.ptr()))
    kv::raise_type_error(kv::format("Setting '{}' must be a map, got {}", key, kv::type_name(v)));
  return v;
}

// The second key is consulted when the first is missing or None; an empty text under the first key
// is still taken.
py::object first_present(py::handle map, const char* key, const char* fallback) {
  py::object v = map.attr("get")(key);
  return v.is_none() ? map.attr("get")(fallback) : v;
}

// Position of a feature in a per-feature statistics map key: a feature name,
// an integer position or the text of one (JSON keys are texts); none otherwise.
py::object feature_position(py::handle key, py::dict indexes) {
  // Names go first, so a feature whose name consists of digits is found by name: with features
  // ["age", "3"] the key "3" gives position 1, not 3. If no feature has that name, "3" gives
  // position 3. Positions are not checked against the number of features.
  if (indexes.contains(key)) return indexes[key];
  // bool is a subclass of int in Python, so without the second test True would pass as position 1.
  if (PyLong_Check(key.ptr()) && !PyBool_Check(key.ptr())) return py::reinterpret_borrow<py::object>(key);
  if (PyUnicode_Check(key.ptr()) && kv::truthy(key.attr("isdigit")())) return kv::to_int(key);
  return py::none();
}

}  // namespace

PYBIND11_MODULE(rationale_settings, m) {
  G.bind(m);
  G.import_from("kestrava.common.utils.constants", "ExplainabilityMetricType");
  G.import_from("kestrava.common.utils.constants", "InputDataType");
  G.import_from("kestrava.common.utils.constants", "ProblemType");
  G.import_from("kestrava.common.utils.constants", "MeasureFamilyType");

  kv::ClassBuilder(G, "ExplainConfig")
      .doc("Explanation settings: columns, enumeration-typed kinds of data, problem and metric, "
           "per-explainer parameters, training data and training statistics.")
      .def(
          "__init__",
          [](py::object self, py::object input_data_type, py::object problem_type, py::object features,
             py::object categorical_features, py::object training_stats, py::object metric_types,
             py::object label_column, py::object prediction_column, py::object probability_column,
             py::object record_id_column, py::object meta_fields, py::object training_data,
             py::object parameters, py::object features_schema) {
            // Must stay in step with kAttributes, since the loop below pairs the two arrays by
            // index: entry 2 of each is features, entry 5 metric_types. A setting added to one
            // array has to be added at the same place in the other. The None defaults of
            // parameters and features_schema become a new dict per instance, so two configurations
            // never share a default map.
            py::object values[] = {input_data_type,  problem_type,       features,         categorical_features,
                                   training_stats,   metric_types,       label_column,     prediction_column,
                                   probability_column, record_id_column, meta_fields,      training_data,
                                   parameters.is_none() ? py::dict() : parameters,
                                   features_schema.is_none() ? py::dict() : features_schema};
            for (size_t i = 0; i < std::size(kAttributes); ++i) py::setattr(self, kAttributes[i], values[i]);
          },
          py::arg("self"), py::arg("input_data_type") = py::none(), py::arg("problem_type") = py::none(),
          py::arg("features") = py::none(), py::arg("categorical_features") = py::none(),
          py::arg("training_stats") = py::none(), py::arg("metric_types") = py::none(),
          py::arg("label_column") = py::none(), py::arg("prediction_column") = py::none(),
          py::arg("probability_column") = py::none(), py::arg("record_id_column") = py::none(),
          py::arg("meta_fields") = py::none(), py::arg("training_data") = py::none(),
          py::arg("parameters") = py::none(), py::arg("features_schema") = py::none())
      .def_classmethod(
          "load",
          [](py::object cls, py::object configuration) {
            kv::arg_map(configuration, "configuration");
            py::object outer = configuration.is_none() ? py::dict() : configuration;
            py::object inner = section_map(outer, py::str("configuration"));
            py::object group = section_map(inner, G("MeasureFamilyType").attr("EXPLAINABILITY").attr("value"));
            py::object parameters = section_map(group, py::str("metrics_configuration"));
            // metric types: the configured explainability metrics that name one
            py::list metric_types;
            // Only keys of the parameters map that equal a value of the enumeration become metric
            // types. If the values were "a" and "b" and the map had the keys "a" and "c",
            // metric_types would be ["a"], while the entry for "c" would still be kept in
            // parameters. The filter is needed because the metric_types setter looks every entry
            // up in the enumeration.
            py::list known;
            for (py::handle member : G("ExplainabilityMetricType")) known.append(member.attr("value"));
            for (py::handle name : parameters)
              if (known.contains(name)) metric_types.append(name);
            // The default applies to load alone: constructing ExplainConfig directly without a
            // data type leaves it None.
            py::object input_data_type = inner.attr("get")("input_data_type");
            if (input_data_type.is_none()) input_data_type = G("InputDataType").attr("STRUCTURED");
            // only these settings are taken: nothing else of the map (connection
            // properties, storage, tables) is kept
            return cls(py::arg("input_data_type") = input_data_type,
                       py::arg("problem_type") = inner.attr("get")("problem_type"),
                       py::arg("features") = column_list(inner, "feature_columns"),
                       py::arg("categorical_features") = column_list(inner, "categorical_columns"),
                       py::arg("training_stats") = group.attr("get")("training_statistics"),
                       py::arg("metric_types") = metric_types,
                       py::arg("label_column") = inner.attr("get")("label_column"),
                       py::arg("prediction_column") = first_present(inner, "prediction", "prediction_column"),
                       py::arg("probability_column") = first_present(inner, "probability", "probability_column"),
                       py::arg("record_id_column") = inner.attr("get")("record_id_column"),
                       py::arg("meta_fields") = column_list(inner, "meta_columns"),
                       py::arg("parameters") = parameters,
                       py::arg("features_schema") = py::dict(section_map(inner, py::str("features_schema"))));
          },
          py::arg("cls"), py::arg("configuration"))
      .def_property(
          "input_data_type", [](py::object self) { return self.attr("__dict__").attr("get")("_input_data_type"); },
          [](py::object self, py::object v) { self.attr("__dict__")["_input_data_type"] = to_member("InputDataType", v); })
      .def_property(
          "problem_type", [](py::object self) { return self.attr("__dict__").attr("get")("_problem_type"); },
          [](py::object self, py::object v) { self.attr("__dict__")["_problem_type"] = to_member("ProblemType", v); })
      .def_property(
          "metric_types", [](py::object self) { return self.attr("__dict__").attr("get")("_metric_types"); },
          [](py::object self, py::object v) { self.attr("__dict__")["_metric_types"] = to_metric_types(v); })
      .def_property("numeric_features",
                    [](py::object self) {
                      // features that are not categorical, in feature order
                      py::list out;
                      // Before features is set there is nothing to sort out, so the result is an
                      // empty list. A None categorical_features means that every feature counts as
                      // numeric.
                      py::object features = self.attr("features");
                      if (features.is_none()) return out;
                      py::object categorical = self.attr("categorical_features");
                      py::list cats = categorical.is_none() ? py::list() : py::list(categorical);
                      for (py::handle f : features)
                        if (!cats.contains(f)) out.append(f);
                      return out;
                    })
      .def_property("features_indexes",
                    [](py::object self) {
                      // feature name -> position in `features`
                      py::dict out;
                      py::object features = self.attr("features");
                      if (features.is_none()) return out;
                      Py_ssize_t i = 0;
                      // Positions start at 0, so features ["age", "income"] give {"age": 0,
                      // "income": 1}. A name that occurs twice keeps its last position.
                      for (py::handle f : features) out[f] = py::int_(i++);
                      return out;
                    })
      .def(
          "get_stats",
          [](py::object self, py::object keys) {
            // per-feature statistics keyed by feature position
            py::object stats = self.attr("training_stats");
            if (stats.is_none()) stats = py::dict();
            py::dict indexes = self.attr("features_indexes");
            py::dict out;
            // Turning the map into a list yields its keys, so without keys every statistic is
            // returned.
            py::object wanted = keys.is_none() ? py::list(stats) : keys;
            for (py::handle key : wanted) {
              py::object value = stats.attr("get")(key);
              // A statistic that is not a map, such as a single number or list, has no feature
              // keys to translate and is passed on unchanged. A requested key that the statistics
              // lack takes this path too and maps to None.
              if (!PyDict_Check(value.ptr())) {
                out[key] = value;
                continue;
              }
              py::dict by_position;
              for (auto item : py::reinterpret_borrow<py::dict>(value)) {
                // Entries whose key is neither a feature name nor a position are dropped. With
                // features ["age", "income"], {"income": 5, "0": 2, "other": 9} becomes {1: 5, 0:
                // 2}. If a name and a number lead to the same position, the later entry wins.
                py::object pos = feature_position(item.first, indexes);
                if (!pos.is_none()) by_position[pos] = item.second;
              }
              out[key] = by_position;
            }
            return out;
          },
          py::arg("self"), py::arg("keys") = py::none())
      .finish();
}
