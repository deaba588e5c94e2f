// Pieces the kernel and tree SHAP explainers share: settings lookup, the
// applicability test, the aggregation-method setting, the accumulation hook
// and the per-class layout of multi-output SHAP values.
//
// Each explainer module imports into its globals: np, ExplainabilityMetricType,
// InputDataType, ProblemType and ShapAggregationMethod.
#pragma once

#include "kv/toolkit.hpp"

namespace kv::coalition {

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

}  // namespace kv::coalition
