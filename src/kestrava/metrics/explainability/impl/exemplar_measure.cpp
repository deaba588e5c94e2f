// ProtoDash metric plug-in: explains the records of a frame by prototypes of
// the caller's training data; a failed run becomes an "error_msg" entry.
#include "kv/explain_metric.hpp"

namespace py = pybind11;
// Runs a ProtoDash explainer over a data frame and returns its response under the metric's result.
// The caller's training data is placed on the loaded configuration before the explainer is built
// from it. Failures while loading the configuration or explaining are logged and turned into the
// response, so callers must look for an error entry instead of relying on an exception.
KV_MODULE_GLOBALS;

namespace {

const char* const kModuleName = "kestrava.metrics.explainability.impl.exemplar_measure";

py::object evaluate(py::object self, py::object spark, py::object configuration, py::object data_frame,
                    py::object evaluation_request, py::object sources, py::kwargs kwargs) {
  // Stands outside the try block, so an error raised by this check reaches the caller as an
  // exception rather than as an error entry.
  kv::check_metric_args(configuration, evaluation_request, sources);
  py::object logger = G("MetricLogger")(kModuleName);
  logger.attr("log_info")("Evaluating exemplar reasoner");
  py::object response;
  try {
    kv::as_python([&] {
      py::object config = kv::load_explain_config(G, configuration, kv::explain_metric_type(G, "PROTODASH"));
      config.attr("training_data") = kwargs.attr("get")("training_data");
      py::object explainer = G("ExemplarReasoner")(py::arg("explain_config") = config);
      response = explainer.attr("explain")(data_frame);
    });
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through and can
    // still stop the process.
    if (!e.matches(PyExc_Exception)) throw;
    kv::Handling h(e);
    kv::print_exc();
    py::str message = kv::format("Unable to run exemplar reasoner.Reason:{}", e.value());
    logger.attr("log_warning")(message);
    py::dict entry;
    entry["error_msg"] = message;
    response = entry;
  }
  // Both outcomes end here: response holds either the explainer's answer or the error entry.
  return kv::metric_result(self, response);
}

}  // namespace

PYBIND11_MODULE(exemplar_measure, m) {
  G.bind(m);
  kv::import_explain_metric_names(G);
  G.import_from("kestrava.metrics.explainability.explainers.protodash.exemplar_reasoner", "ExemplarReasoner");
  G.import_from("kestrava.metrics.explainability.entity.constants", "ExplanationType");

  G.set("logger", G("MetricLogger")(kModuleName));

  py::dict evaluate_request;
  py::list evaluate_sources;

  py::object register_metric = G("service_provider")(G("Metric"));
  py::object measure =
      kv::explain_metric_class(
          G, "ExemplarMeasure",
          "Prototype (ProtoDash) explanations of the records of a data frame from the caller's training data.",
          "PROTODASH")
          .def("get_explanation_type",
               [](py::object self) {
                 return kv::check_result(G("ExplanationType").attr("LOCAL").attr("value"), kv::Kind::Text);
               },
               py::arg("self"))
          .def("evaluate", &evaluate, py::arg("self"), py::arg("spark"), py::arg("configuration"),
               py::arg("data_frame"), py::arg("evaluation_request") = evaluate_request,
               py::arg("sources") = evaluate_sources)
          .finish();
  // Exported under the class name is the value returned by the registration call, so importers get
  // that object.
  G.set("ExemplarMeasure", register_metric(measure));
}
