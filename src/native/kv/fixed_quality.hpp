// Custom quality metric that returns one fixed value whatever it is given.
#pragma once

#include "kv/toolkit.hpp"

namespace kv {

struct FixedQualitySpec {
  const char* class_name;
  const char* type;         // metric name, the class attribute TYPE
  const char* logger_name;  // the defining module's path
  const char* message;      // INFO line of every evaluate
  double value;
};

// Defines the class on `CustomQualityMetric`, registers it under `Metric`
// with `service_provider` and binds the registered class under its name.
// The module must have imported those three names and `MetricLogger`.
inline py::object build_fixed_quality_metric(const Globals& g, const FixedQualitySpec& spec, py::dict empty_map,
                                             py::list empty_list) {
  const Globals* gp = &g;
  py::object cls =
      ClassBuilder(g, spec.class_name, py::make_tuple(g("CustomQualityMetric")))
          .doc("Custom quality metric with a fixed value.")
          .attr("TYPE", py::str(spec.type))
          .def(
              "get_metric_type",
              [](py::object self) { return check_result(self.attr("TYPE"), Kind::Text); }, py::arg("self"))
          .def(
              "evaluate",
              [gp, spec](py::object self, py::object spark, py::object configuration, py::object data_frame,
                         py::object evaluation_request, py::object sources, py::kwargs kwargs) {
                arg_map(configuration, "configuration");
                arg_map(evaluation_request, "evaluation_request");
                arg_list(sources, "sources");
                py::object logger = (*gp)("MetricLogger")(spec.logger_name);
                logger.attr("log_info")(spec.message);
                py::dict result;
                result[self.attr("get_metric_type")()] = py::float_(spec.value);
                return result;
              },
              py::arg("self"), py::arg("spark"), py::arg("configuration"), py::arg("data_frame") = py::none(),
              py::arg("evaluation_request") = empty_map, py::arg("sources") = empty_list)
          .finish();
  py::object registered = g("service_provider")(g("Metric"))(cls);
  g.set(spec.class_name, registered);
  return registered;
}

}  // namespace kv
