// Group evaluator of the fairness metrics: runs every configured fairness
// metric on the scored records and gathers their entries.
#include "kv/toolkit.hpp"

namespace py = pybind11;
// Builds the fairness result map for one evaluation request. The evaluate function turns pandas
// input into a Spark frame, asks discover_metrics for the evaluators of its family type, runs them
// in turn and keeps what each reports under its own name. The sources list is computed first and
// goes both to the metrics and into the final map. The names that evaluate looks up through G are
// bound in the module init.
KV_MODULE_GLOBALS;

namespace {

py::object evaluate(py::object self, py::object spark, py::object configuration, py::object data_frame,
                    py::object evaluation_request, py::kwargs kwargs) {
  kv::arg_map(configuration, "configuration");
  kv::arg_map(evaluation_request, "evaluation_request");
  py::object logger = self.attr("logger");
  // Python's private-name mangling does not apply to a string given to attr(), so the mangled form
  // is spelled out and has to follow the class name. The call precedes the conversion below, so it
  // sees the frame as the caller passed it.
  py::object sources = self.attr("_FairnessMetricsEvaluator__compute_sources")(data_frame);

  if (py::isinstance(data_frame, G("pd").attr("DataFrame"))) {
    logger.attr("log_info")("DataFrame is pandas dataframe, convert it to spark dataframe.");
    data_frame = spark.attr("createDataFrame")(data_frame);
  }

  py::object metric_evaluators = G("discover_metrics")(configuration, self.attr("get_measure_family_type")());
  py::dict metric_results;
  logger.attr("log_info")(
      kv::format("Fairness Metric - Evaluating individual fairness metrics. Evaluators {}", metric_evaluators));
  for (py::handle metric : metric_evaluators) {
    py::object name = metric.attr("get_metric_type")();
    logger.attr("log_info")(kv::format("Evaluating Fairness Metric '{}'", name));
    py::object result =
        metric.attr("compute_metrics")(spark, configuration, data_frame, evaluation_request, sources, **kwargs);
    // a metric without a result (null) is treated like an empty one
    if (result.is_none() || py::len(result) == 0) continue;
    // Takes just the entry under the metric's own name: for name "a", a result {"a": 1, "b": 2}
    // adds a: 1 and drops b. If two evaluators share a name, the later result replaces the earlier
    // one.
    metric_results[name] = result[name];
  }
  return kv::check_result(self.attr("_FairnessMetricsEvaluator__transform_metric_results")(metric_results, sources),
                          kv::Kind::Map);
}

}  // namespace

PYBIND11_MODULE(equity_measures_judge, m) {
  G.bind(m);
  G.import_module("pandas", "pd");
  G.import_from("kestrava.common.utils.module_scout", "discover_metrics");
  G.import_from("kestrava.common.utils.measure_journal", "MetricLogger");
  G.import_from("kestrava.core.measure_family", "MeasureFamily");
  G.import_from("kestrava.common.utils.constants", "MeasureFamilyType");
  G.import_from("tessaly.lookup", "service_provider");
  G.import_from("pyspark.sql", "SparkSession");
  G.import_from("pyspark.sql", "DataFrame");

  // Created once at import as the default request, so a metric that receives it should treat it as
  // read-only.
  py::dict empty_request;
  py::list empty_sources;

  py::object cls =
      kv::ClassBuilder(G, "FairnessMetricsEvaluator", py::make_tuple(G("MeasureFamily")))
          .doc("Evaluator of the fairness metric group.")
          .def("__init__", [](py::object self) { self.attr("logger") = G("MetricLogger")(G.module_name()); },
               py::arg("self"))
          .def("get_measure_family_type",
               [](py::object self) {
                 return kv::check_result(G("MeasureFamilyType").attr("FAIRNESS").attr("value"), kv::Kind::Text);
               },
               py::arg("self"))
          .def("evaluate", &evaluate, py::arg("self"), py::arg("spark"), py::arg("configuration"),
               py::arg("data_frame") = py::none(), py::arg("evaluation_request") = empty_request)
          .def("__compute_sources", [](py::object self, py::object production_df) { return py::list(); },
               py::arg("self"), py::arg("production_df"))
          .def(
              "__transform_metric_results",
              [](py::object self, py::object metric_results, py::object sources) {
                kv::arg_map(metric_results, "metric_results");
                kv::arg_list(sources, "sources");
                // Changes the given map in place and returns that same object. The key is present
                // even when no metric gave a result, and it replaces a metric entry of the same
                // name.
                metric_results[py::str("sources")] = sources;
                return kv::check_result(metric_results, kv::Kind::Map);
              },
              py::arg("self"), py::arg("metric_results"), py::arg("sources") = empty_sources)
          .finish();
  // Works like a class decorator: the module name refers to whatever service_provider returns for
  // the class.
  G.set("FairnessMetricsEvaluator", G("service_provider")(G("MeasureFamily"))(cls));
}
