// Custom quality metric that returns one fixed value whatever it is given.
#pragma once

#include "kv/toolkit.hpp"

namespace kv {

struct FixedQualitySpec {
  const char* class_name;
  const char* type;     // metric name, the class attribute TYPE
  const char* message;  // INFO line of every evaluate, logged under the module's name
  double value;
};

// Binds the names the metric module looks up.
inline void import_fixed_quality_names(const Globals& g) {
  g.import_module("pandas", "pd");
  g.import_from("pyspark.sql", "SparkSession");
  g.import_from("pyspark.sql", "DataFrame");
  g.import_from("tessaly.lookup", "service_provider");
  g.import_from("kestrava.common.utils.measure_journal", "MetricLogger");
  g.import_from("kestrava.core.metric", "Metric");
  g.import_from("kestrava.metrics.custom_quality_metric.impl.tailored_grade_measures", "CustomQualityMetric");
}

// Defines the class on `CustomQualityMetric`, registers it under `Metric`
// with `service_provider` and binds the registered class under its name.
// The module must have imported those names (import_fixed_quality_names).
// Call once, in the module init: the empty defaults made here are shared by
// every call.
inline py::object build_fixed_quality_metric(const Globals& g, const FixedQualitySpec& spec) {
  const Globals* gp = &g;
  py::dict empty_map;
  py::list empty_list;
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
                check_metric_args(configuration, evaluation_request, sources);
                py::object logger = (*gp)("MetricLogger")(gp->module_name());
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
