// Group evaluator that runs the discovered metrics of one group and wraps
// their gathered results as {<group>: {"metrics": ..., "sources": [...]}}.
// Used by the drift and custom quality groups; they differ in their log
// lines and in how a metric's result is taken into the gathered map. The
// logger is named after the defining module.
#pragma once

#include "kv/toolkit.hpp"

namespace kv {

struct GroupFamilySpec {
  const char* class_name;
  const char* group_name;
  const char* init_message;   // INFO line written by the constructor
  const char* group_message;  // INFO line written before the first metric runs
  // Takes one metric's result (a map; a null result arrives as an empty map)
  // into `metric_results`.
  void (*merge)(py::dict metric_results, py::handle metric, py::handle result);
};

// Binds the names the group module looks up.
inline void import_group_family_names(const Globals& g) {
  g.import_module("pandas", "pd");
  g.import_from("pyspark.sql", "SparkSession");
  g.import_from("pyspark.sql", "DataFrame");
  g.import_from("tessaly.lookup", "service_provider");
  g.import_from("kestrava.common.utils.module_scout", "discover_metrics");
  g.import_from("kestrava.common.utils.measure_journal", "MetricLogger");
  g.import_from("kestrava.core.measure_family", "MeasureFamily");
}

// Defines the class in the module of `g` (which must have imported the names
// of import_group_family_names) and returns it; the class is not registered
// with the service locator. Call once, in the module init: the empty
// defaults made here are shared by every call.
inline py::object build_group_family(const Globals& g, const GroupFamilySpec& spec) {
  const Globals* gp = &g;
  py::dict empty_map;
  py::list empty_list;
  std::string cls = spec.class_name;
  std::string compute_sources = "_" + cls + "__compute_sources";
  std::string transform = "_" + cls + "__transform_metric_results";

  return ClassBuilder(g, spec.class_name, py::make_tuple(g("MeasureFamily")))
      .doc("Group evaluator: runs the group's configured metrics and gathers their results.")
      .def(
          "__init__",
          [gp, spec](py::object self) {
            self.attr("logger") = (*gp)("MetricLogger")(gp->module_name());
            self.attr("logger").attr("log_info")(spec.init_message);
          },
          py::arg("self"))
      .def(
          "get_measure_family_type", [spec](py::object self) { return py::str(spec.group_name); },
          py::arg("self"))
      .def(
          "evaluate",
          [gp, spec, compute_sources, transform](py::object self, py::object spark, py::object configuration,
                                                 py::object data_frame, py::object evaluation_request,
                                                 py::kwargs kwargs) {
            arg_map(configuration, "configuration");
            arg_map(evaluation_request, "evaluation_request");
            py::object sources = self.attr(compute_sources.c_str())(data_frame);
            py::object metric_evaluators =
                (*gp)("discover_metrics")(configuration, self.attr("get_measure_family_type")());
            py::dict metric_results;
            self.attr("logger").attr("log_info")(spec.group_message);
            for (py::handle metric : metric_evaluators) {
              py::object result = metric.attr("compute_metrics")(spark, configuration, data_frame,
                                                                 evaluation_request, sources, **kwargs);
              // a null result counts as an empty one
              spec.merge(metric_results, metric, result.is_none() ? py::dict() : result);
            }
            return check_result(self.attr(transform.c_str())(metric_results, sources), Kind::Map);
          },
          py::arg("self"), py::arg("spark"), py::arg("configuration"), py::arg("data_frame") = py::none(),
          py::arg("evaluation_request") = empty_map)
      .def(
          "__compute_sources", [](py::object self, py::object production_df) { return py::list(); },
          py::arg("self"), py::arg("production_df"))
      .def(
          "__transform_metric_results",
          [](py::object self, py::object metric_results, py::object sources) {
            arg_map(metric_results, "metric_results");
            arg_list(sources, "sources");
            py::dict inner;
            inner["metrics"] = metric_results;
            inner["sources"] = sources;
            py::dict result;
            result[self.attr("get_measure_family_type")()] = inner;
            return result;
          },
          py::arg("self"), py::arg("metric_results"), py::arg("sources") = empty_list)
      .finish();
}

}  // namespace kv
