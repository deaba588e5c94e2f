// Contrastive-anomaly metric plug-in: likelihood-compensation attributions of
// every record of a frame, filed under the metric's name.
#include "kv/toolkit.hpp"

namespace py = pybind11;
KV_MODULE_GLOBALS;

namespace {

const char* const kModuleName = "kestrava.metrics.explainability.impl.outlier_foil_measure";

py::object metric_value() { return G("ExplainabilityMetricType").attr("CONTRASTIVE_ANAMOLY").attr("value"); }

}  // namespace

PYBIND11_MODULE(outlier_foil_measure, m) {
  G.bind(m);
  G.import_from("pyspark.sql", "SparkSession");
  G.import_from("tessaly.lookup", "service_provider");
  G.import_from("kestrava.common.utils.measure_journal", "MetricLogger");
  G.import_from("kestrava.core.metric", "Metric");
  G.import_from("kestrava.common.utils.constants", "ExplainabilityMetricType");
  G.import_from("kestrava.common.utils.constants", "MeasureFamilyType");
  G.import_from("kestrava.metrics.explainability.explainers.contrastive_anamoly.outlier_foil_reasoner",
                "ContrastiveAnomalyExplainer");
  G.import_from("kestrava.metrics.explainability.rationale_settings", "ExplainConfig");

  py::dict evaluate_request;
  py::list evaluate_sources;

  py::object register_metric = G("service_provider")(G("Metric"));
  py::object measure =
      kv::ClassBuilder(G, "ContrastiveAnamoly", py::make_tuple(G("Metric")))
          .doc("Contrastive anomaly (likelihood-compensation) attributions of the records of a data frame.")
          .def("get_measure_family_type",
               [](py::object self) { return G("MeasureFamilyType").attr("EXPLAINABILITY").attr("value"); },
               py::arg("self"))
          .def("get_metric_type", [](py::object self) { return kv::check_result(metric_value(), kv::Kind::Text); },
               py::arg("self"))
          .def(
              "evaluate",
              [](py::object self, py::object spark, py::object configuration, py::object data_frame,
                 py::object evaluation_request, py::object sources, py::kwargs kwargs) {
                kv::arg_map(configuration, "configuration");
                kv::arg_map(evaluation_request, "evaluation_request");
                kv::arg_list(sources, "sources");
                G("MetricLogger")(kModuleName).attr("log_info")("Evaluating Outlier Foil reasoner");
                py::object config = G("ExplainConfig").attr("load")(configuration);
                py::list metric_types;
                metric_types.append(metric_value());
                config.attr("metric_types") = metric_types;
                py::object explainer = G("ContrastiveAnomalyExplainer")(py::arg("explain_config") = config);
                py::object explanations = explainer.attr("explain")(
                    py::arg("data") = data_frame, py::arg("scoring_fn") = kwargs.attr("get")("scoring_fn"));
                py::dict result;
                result[self.attr("get_metric_type")()] = explanations;
                return kv::check_result(result, kv::Kind::Map);
              },
              py::arg("self"), py::arg("spark"), py::arg("configuration"), py::arg("data_frame"),
              py::arg("evaluation_request") = evaluate_request, py::arg("sources") = evaluate_sources)
          .finish();
  G.set("ContrastiveAnamoly", register_metric(measure));
}
