// ProtoDash metric plug-in: explains the records of a frame by prototypes of
// the caller's training data; a failed run becomes an "error_msg" entry.
#include "kv/toolkit.hpp"

namespace py = pybind11;
KV_MODULE_GLOBALS;

namespace {

const char* const kModuleName = "kestrava.metrics.explainability.impl.exemplar_measure";

py::object evaluate(py::object self, py::object spark, py::object configuration, py::object data_frame,
                    py::object evaluation_request, py::object sources, py::kwargs kwargs) {
  kv::arg_map(configuration, "configuration");
  kv::arg_map(evaluation_request, "evaluation_request");
  kv::arg_list(sources, "sources");
  py::object logger = G("MetricLogger")(kModuleName);
  logger.attr("log_info")("Evaluating exemplar reasoner");
  py::object response;
  try {
    kv::as_python([&] {
      py::object config = G("ExplainConfig").attr("load")(configuration);
      config.attr("training_data") = kwargs.attr("get")("training_data");
      py::list metric_types;
      metric_types.append(G("ExplainabilityMetricType").attr("PROTODASH").attr("value"));
      config.attr("metric_types") = metric_types;
      py::object explainer = G("ExemplarReasoner")(py::arg("explain_config") = config);
      response = explainer.attr("explain")(data_frame);
    });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    kv::Handling h(e);
    kv::print_exc();
    py::str message = kv::format("Unable to run exemplar reasoner.Reason:{}", e.value());
    logger.attr("log_warning")(message);
    py::dict entry;
    entry["error_msg"] = message;
    response = entry;
  }
  py::dict result;
  result[self.attr("get_metric_type")()] = response;
  return kv::check_result(result, kv::Kind::Map);
}

}  // namespace

PYBIND11_MODULE(exemplar_measure, m) {
  G.bind(m);
  G.import_from("pyspark.sql", "SparkSession");
  G.import_from("tessaly.lookup", "service_provider");
  G.import_from("kestrava.common.utils.measure_journal", "MetricLogger");
  G.import_from("kestrava.core.metric", "Metric");
  G.import_from("kestrava.common.utils.constants", "ExplainabilityMetricType");
  G.import_from("kestrava.common.utils.constants", "MeasureFamilyType");
  G.import_from("kestrava.metrics.explainability.explainers.protodash.exemplar_reasoner", "ExemplarReasoner");
  G.import_from("kestrava.metrics.explainability.rationale_settings", "ExplainConfig");
  G.import_from("kestrava.metrics.explainability.entity.constants", "ExplanationType");

  G.set("logger", G("MetricLogger")(kModuleName));

  py::dict evaluate_request;
  py::list evaluate_sources;

  py::object register_metric = G("service_provider")(G("Metric"));
  py::object measure =
      kv::ClassBuilder(G, "ExemplarMeasure", py::make_tuple(G("Metric")))
          .doc("Prototype (ProtoDash) explanations of the records of a data frame from the caller's training data.")
          .def("get_measure_family_type",
               [](py::object self) { return G("MeasureFamilyType").attr("EXPLAINABILITY").attr("value"); },
               py::arg("self"))
          .def("get_metric_type",
               [](py::object self) {
                 return kv::check_result(G("ExplainabilityMetricType").attr("PROTODASH").attr("value"), kv::Kind::Text);
               },
               py::arg("self"))
          .def("get_explanation_type",
               [](py::object self) {
                 return kv::check_result(G("ExplanationType").attr("LOCAL").attr("value"), kv::Kind::Text);
               },
               py::arg("self"))
          .def("evaluate", &evaluate, py::arg("self"), py::arg("spark"), py::arg("configuration"),
               py::arg("data_frame"), py::arg("evaluation_request") = evaluate_request,
               py::arg("sources") = evaluate_sources)
          .finish();
  G.set("ExemplarMeasure", register_metric(measure));
}
