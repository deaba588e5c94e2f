// Custom quality group evaluator: runs the configured custom quality metrics
// and files each one's entry under its name. Not registered with the service
// locator.
#include "kv/group_family.hpp"

namespace py = pybind11;
KV_MODULE_GLOBALS;

namespace {

// the entry under the metric's own name; a result without it fails
void merge_own_entry(py::dict metric_results, py::handle metric, py::handle result) {
  py::object name = metric.attr("get_metric_type")();
  metric_results[name] = result[name];
}

}  // namespace

PYBIND11_MODULE(tailored_grade_judge, m) {
  G.bind(m);
  G.import_module("pandas", "pd");
  G.import_from("pyspark.sql", "SparkSession");
  G.import_from("pyspark.sql", "DataFrame");
  G.import_from("tessaly.lookup", "service_provider");
  G.import_from("kestrava.common.utils.module_scout", "discover_metrics");
  G.import_from("kestrava.common.utils.measure_journal", "MetricLogger");
  G.import_from("kestrava.core.measure_family", "MeasureFamily");
  py::dict empty_map;
  py::list empty_list;

  kv::build_group_family(G,
                         {"CustomQualityMetricEvaluator", "custom_quality_metric",
                          "kestrava.metrics.custom_quality_metric.impl.tailored_grade_judge",
                          "Custom Quality Metric - Initializing",
                          "Custom Quality Metric - Evaluating individual tailored grade measures", &merge_own_entry},
                         empty_map, empty_list);
}
