// Drift group evaluator: runs the configured drift metrics and merges their
// result maps at the top level. Not registered with the service locator.
#include "kv/group_family.hpp"

namespace py = pybind11;
KV_MODULE_GLOBALS;

namespace {

// the whole result map, whatever its keys; later keys replace earlier ones
void merge_whole(py::dict metric_results, py::handle metric, py::handle result) {
  (void)metric;
  metric_results.attr("update")(result);
}

}  // namespace

PYBIND11_MODULE(shift_measures_judge, m) {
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
                         {"DriftEvaluator", "drift", "kestrava.metrics.drift.impl.shift_measures_judge",
                          "Drift Measure Family - Initializing", "Drift Metric - Evaluating individual drift metrics",
                          &merge_whole},
                         empty_map, empty_list);
}
