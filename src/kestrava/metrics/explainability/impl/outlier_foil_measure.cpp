// Contrastive-anomaly metric plug-in: likelihood-compensation attributions of
// every record of a frame, filed under the metric's name.
#include "kv/explain_metric.hpp"

namespace py = pybind11;
// Adapts one explainer to the metric interface. At import the module loads the explainer class
// into G, builds the metric class around evaluate and registers it. At call time evaluate checks
// the arguments, loads the configuration, builds a new explainer and wraps what that returns, so
// no explainer is kept here between calls.
KV_MODULE_GLOBALS;

namespace {

const char* const kModuleName = "kestrava.metrics.explainability.impl.outlier_foil_measure";

py::object evaluate(py::object self, py::object spark, py::object configuration, py::object data_frame,
                    py::object evaluation_request, py::object sources, py::kwargs kwargs) {
  kv::check_metric_args(configuration, evaluation_request, sources);
  G("MetricLogger")(kModuleName).attr("log_info")("Evaluating Outlier Foil reasoner");
  // The same type name is given to explain_metric_class below, so the two strings must change
  // together, spelling included.
  py::object config = kv::load_explain_config(G, configuration, kv::explain_metric_type(G, "CONTRASTIVE_ANAMOLY"));
  py::object explainer = G("ContrastiveAnomalyExplainer")(py::arg("explain_config") = config);
  // A call without scoring_fn passes None on to explain, because get does not raise for a missing
  // key.
  py::object explanations =
      explainer.attr("explain")(py::arg("data") = data_frame, py::arg("scoring_fn") = kwargs.attr("get")("scoring_fn"));
  return kv::metric_result(self, explanations);
}

}  // namespace

PYBIND11_MODULE(outlier_foil_measure, m) {
  G.bind(m);
  kv::import_explain_metric_names(G);
  G.import_from("kestrava.metrics.explainability.explainers.contrastive_anamoly.outlier_foil_reasoner",
                "ContrastiveAnomalyExplainer");

  py::dict evaluate_request;
  py::list evaluate_sources;

  py::object register_metric = G("service_provider")(G("Metric"));
  py::object measure =
      kv::explain_metric_class(G, "ContrastiveAnamoly",
                               "Contrastive anomaly (likelihood-compensation) attributions of the records of a data "
                               "frame.",
                               "CONTRASTIVE_ANAMOLY")
          .def("evaluate", &evaluate, py::arg("self"), py::arg("spark"), py::arg("configuration"),
               py::arg("data_frame"), py::arg("evaluation_request") = evaluate_request,
               py::arg("sources") = evaluate_sources)
          .finish();
  // Registration works like a class decorator: the module exports whatever register_metric returns
  // for the finished class.
  G.set("ContrastiveAnamoly", register_metric(measure));
}
