// Names, class shape and configuration shared by the explainability metric
// plug-in modules.
#pragma once

#include "kv/toolkit.hpp"

namespace kv {

// Binds the names the helpers below look up.
inline void import_explain_metric_names(const Globals& g) {
  g.import_from("pyspark.sql", "SparkSession");
  g.import_from("tessaly.lookup", "service_provider");
  g.import_from("kestrava.common.utils.measure_journal", "MetricLogger");
  g.import_from("kestrava.core.metric", "Metric");
  g.import_from("kestrava.common.utils.constants", "ExplainabilityMetricType");
  g.import_from("kestrava.common.utils.constants", "MeasureFamilyType");
  g.import_from("kestrava.metrics.explainability.rationale_settings", "ExplainConfig");
}

// ExplainabilityMetricType.<member>.value
inline py::object explain_metric_type(const Globals& g, const char* member) {
  return g("ExplainabilityMetricType").attr(member).attr("value");
}

// The class of an explainability metric on `Metric`: its family
// (EXPLAINABILITY) and its type (ExplainabilityMetricType.<type_member>);
// the caller adds evaluate and the rest and finishes it.
inline ClassBuilder explain_metric_class(const Globals& g, const char* name, const char* doc,
                                         const char* type_member) {
  const Globals* gp = &g;
  ClassBuilder b(g, name, py::make_tuple(g("Metric")));
  b.doc(doc)
      .def("get_measure_family_type",
           [gp](py::object self) { return (*gp)("MeasureFamilyType").attr("EXPLAINABILITY").attr("value"); },
           py::arg("self"))
      .def("get_metric_type",
           [gp, type_member](py::object self) {
             return check_result(explain_metric_type(*gp, type_member), Kind::Text);
           },
           py::arg("self"));
  return b;
}

// ExplainConfig.load(configuration), asked for `metric_type` alone.
inline py::object load_explain_config(const Globals& g, py::handle configuration, py::handle metric_type) {
  py::object config = g("ExplainConfig").attr("load")(configuration);
  py::list metric_types;
  metric_types.append(metric_type);
  config.attr("metric_types") = metric_types;
  return config;
}

// {self.get_metric_type(): value}, checked as a map.
inline py::object metric_result(py::handle self, py::handle value) {
  py::dict result;
  result[self.attr("get_metric_type")()] = value;
  return check_result(result, Kind::Map);
}

}  // namespace kv
