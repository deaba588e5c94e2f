// Pieces the kernel and tree SHAP explainers share: their imports, the class
// with its constructor and applicability test, settings lookup, the
// aggregation-method setting, the accumulation hook, the per-class layout of
// multi-output SHAP values and the formatted response.
//
// Each explainer module calls import_explainer_names first.
#pragma once

#include "kv/toolkit.hpp"

#include <string>
#include <utility>

namespace kv::coalition {

// Binds the names the explainers look up (shap, np, logging, the constants,
// BaseExplainer, ExplainConfig, CoalitionReport) and quiets the shap logger.
inline void import_explainer_names(const Globals& G) {
  G.import_module("shap");
  G.import_module("numpy", "np");
  G.import_module("logging");
  G.import_from("kestrava.common.utils.constants", "ProblemType");
  G.import_from("kestrava.common.utils.constants", "InputDataType");
  G.import_from("kestrava.common.utils.constants", "ExplainabilityMetricType");
  G.import_from("kestrava.metrics.explainability.entity.constants", "ShapAggregationMethod");
  G.import_from("kestrava.metrics.explainability.root_reasoner", "BaseExplainer");
  G.import_from("kestrava.metrics.explainability.rationale_settings", "ExplainConfig");
  G.import_from("kestrava.metrics.explainability.explainers.shap.coalition_report", "CoalitionReport");
  G("logging").attr("getLogger")("shap").attr("setLevel")(G("logging").attr("WARNING"));
}

// The "shap" entry of config.parameters; a missing or empty entry is an empty map.
inline py::object shap_settings(const Globals& G, py::handle config) {
  py::object settings =
      config.attr("parameters").attr("get")(G("ExplainabilityMetricType").attr("SHAP").attr("value"));
  if (!truthy(settings)) return py::dict();
  return settings;
}

// Structured input (by identity) and SHAP among the metric types.
inline bool is_supported(const Globals& G, py::handle self) {
  py::object config = self.attr("config");
  if (!config.attr("input_data_type").is(G("InputDataType").attr("STRUCTURED"))) return false;
  int found = PySequence_Contains(config.attr("metric_types").ptr(),
                                  G("ExplainabilityMetricType").attr("SHAP").ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

// Setter of `aggregation_methods`: values to members, empty means MEAN_ABS.
inline void set_aggregation_methods(const Globals& G, py::handle self, py::handle value) {
  py::object cls = G("ShapAggregationMethod");
  if (!truthy(value)) {
    py::list fallback;
    fallback.append(cls.attr("MEAN_ABS"));
    py::setattr(self, "_aggregation_methods", fallback);
    return;
  }
  py::list supported;
  for (py::handle member : cls) supported.append(member.attr("value"));
  bool valid = true;
  for (py::handle entry : value) {
    if (!supported.contains(entry)) {
      valid = false;
      break;
    }
  }
  if (!valid)
    raise(builtins("ValueError"),
          format("The metric types {0} are invalid. Valid types are {1}", value, supported));
  py::list members;
  for (py::handle entry : value) members.append(cls(entry));
  py::setattr(self, "_aggregation_methods", members);
}

// Value behind a property.
inline py::object backing(py::object self, const char* name) { return self.attr(name); }

inline py::object data_to_accumulate(py::handle response) {
  return response.attr("get")("global_explanation");
}

// Current shap releases return the values of a multi-output model as one
// rows x features x outputs array; the formatter takes one rows x features
// array per class. A single-output result of a classification problem becomes
// one class. A one-element expected value of a single-output model becomes
// that element.
inline std::pair<py::object, py::object> per_class_layout(const Globals& G, py::handle config,
                                                          py::object values, py::object expected) {
  py::object np = G("np");
  py::object ndarray = np.attr("ndarray");
  auto single = [&](py::object ev) -> py::object {
    if (py::isinstance(ev, ndarray) && to_int(ev.attr("size")).cast<long long>() == 1)
      return np.attr("ravel")(ev)[py::int_(0)];
    return ev;
  };
  bool regression = config.attr("problem_type").is(G("ProblemType").attr("REGRESSION"));
  if (!py::isinstance(values, ndarray)) return {values, expected};
  long long ndim = values.attr("ndim").cast<long long>();
  if (regression) {
    if (ndim == 2) expected = single(expected);
    return {values, expected};
  }
  if (ndim == 3) {
    long long outputs = py::tuple(values.attr("shape"))[2].cast<long long>();
    py::list per_class;
    py::object take = np.attr("take");
    for (long long k = 0; k < outputs; ++k)
      per_class.append(take(values, py::int_(k), py::arg("axis") = 2));
    return {per_class, expected};
  }
  if (ndim == 2) {
    py::list one;
    one.append(values);
    py::object ev = single(expected);
    py::list evs;
    if (py::isinstance(ev, ndarray) && ev.attr("ndim").cast<long long>() >= 1) {
      for (py::handle e : ev) evs.append(e);
    } else {
      evs.append(ev);
    }
    return {one, evs};
  }
  return {values, expected};
}

// The formatted response (CoalitionReport.get_response) for the rows `data`
// and the explainer's SHAP values and expected value under `config`.
inline py::object response(const Globals& G, py::handle self, py::handle config, py::handle data,
                           py::object values, py::object expected) {
  auto [shap_values, base_values] = per_class_layout(G, config, std::move(values), std::move(expected));
  py::object report = G("CoalitionReport")(
      py::arg("data_rows") = data, py::arg("shap_values") = shap_values, py::arg("base_values") = base_values,
      py::arg("config") = config, py::arg("algorithm") = self.attr("algorithm"),
      py::arg("aggregation_methods") = self.attr("aggregation_methods"),
      py::arg("class_names") = self.attr("class_names"));
  return report.attr("get_response")();
}

// The explainer class `name` on BaseExplainer with the shared constructor,
// applicability test, aggregation-method property and accumulation hook;
// the caller adds the rest and finishes it.
inline ClassBuilder explainer_class(const Globals& G, const char* name, const char* doc) {
  const Globals* gp = &G;
  std::string cls = name;
  ClassBuilder builder(G, name, py::make_tuple(G("BaseExplainer")));
  builder.doc(doc)
      .def(
          "__init__",
          [gp, cls](py::object self, py::object explain_config) {
            super((*gp)(cls.c_str()), self).attr("__init__")(explain_config);
          },
          py::arg("self"), py::arg("explain_config"))
      .def("is_supported", [gp](py::object self) { return is_supported(*gp, self); }, py::arg("self"))
      .def_property(
          "aggregation_methods", [](py::object self) { return backing(self, "_aggregation_methods"); },
          [gp](py::object self, py::object v) { set_aggregation_methods(*gp, self, v); })
      .def("get_data_to_accumulate", [](py::object self, py::object response) { return data_to_accumulate(response); },
           py::arg("self"), py::arg("response"));
  return builder;
}

}  // namespace kv::coalition
