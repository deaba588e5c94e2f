// Group evaluator of the explainability metrics: runs every registered
// explainability metric the configuration names and files each one's entry.
#include "kv/toolkit.hpp"

namespace py = pybind11;
// Fans one evaluate call out to the metrics that discover_metrics returns and merges their results
// into one dict keyed by metric type. The metrics run one after another on the same session,
// configuration and frame. Nothing is caught here, so an exception from one metric ends the call
// and the entries gathered so far are not returned.
KV_MODULE_GLOBALS;

PYBIND11_MODULE(rationale_measures_judge, m) {
  G.bind(m);
  G.import_from("pyspark.sql", "SparkSession");
  G.import_from("tessaly.lookup", "service_provider");
  G.import_from("kestrava.core.measure_family", "MeasureFamily");
  G.import_from("kestrava.common.utils.module_scout", "discover_metrics");
  G.import_from("kestrava.common.utils.measure_journal", "MetricLogger");
  G.import_from("kestrava.common.utils.constants", "MeasureFamilyType");

  G.set("logger", G("MetricLogger")("kestrava.metrics.explainability.impl.rationale_measures_judge"));

  py::dict evaluate_request;

  py::object register_group = G("service_provider")(G("MeasureFamily"));
  py::object judge =
      kv::ClassBuilder(G, "RationaleMeasuresJudge", py::make_tuple(G("MeasureFamily")))
          .doc("Runs the configured explainability metrics and gathers their entries by metric name.")
          .def("get_measure_family_type",
               [](py::object self) { return G("MeasureFamilyType").attr("EXPLAINABILITY").attr("value"); },
               py::arg("self"))
          .def(
              "evaluate",
              [](py::object self, py::object spark, py::object configuration, py::object data_frame,
                 py::object evaluation_request, py::kwargs kwargs) {
                // The family type is read through self, so a subclass that overrides
                // get_measure_family_type changes which metrics are looked up.
                py::object metrics = G("discover_metrics")(configuration, self.attr("get_measure_family_type")());
                py::dict result;
                py::object logger = G("logger");
                logger.attr("log_info")("Evaluating explainability metrics..");
                for (py::handle metric : metrics) {
                  logger.attr("log_info")(kv::format("Evaluating Explainer: '{}'...", metric.attr("get_metric_type")()));
                  // The copy is shallow: a metric gets its own set of keywords, but the values are
                  // the same objects for all metrics.
                  py::dict call_kwargs(kwargs.attr("copy")());
                  py::object metric_result =
                      metric.attr("compute_metrics")(spark, configuration, data_frame, evaluation_request, **call_kwargs);
                  // Only the entry under the metric's own type is kept: {"A": x, "B": y} from a
                  // metric of type "A" adds just x. If two metrics share a type, the later entry
                  // replaces the earlier.
                  py::object entry = metric_result[metric.attr("get_metric_type")()];
                  result[metric.attr("get_metric_type")()] = entry;
                }
                return result;
              },
              py::arg("self"), py::arg("spark"), py::arg("configuration"), py::arg("data_frame"),
              py::arg("evaluation_request") = evaluate_request)
          .finish();
  G.set("RationaleMeasuresJudge", register_group(judge));
}
