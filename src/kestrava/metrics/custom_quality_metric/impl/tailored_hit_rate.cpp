// Custom quality metric "tailored_hit_rate" (accuracy): the fixed value 0.95386.
#include "kv/fixed_quality.hpp"

namespace py = pybind11;
KV_MODULE_GLOBALS;

PYBIND11_MODULE(tailored_hit_rate, m) {
  G.bind(m);
  G.import_module("pandas", "pd");
  G.import_from("pyspark.sql", "SparkSession");
  G.import_from("pyspark.sql", "DataFrame");
  G.import_from("tessaly.lookup", "service_provider");
  G.import_from("kestrava.common.utils.measure_journal", "MetricLogger");
  G.import_from("kestrava.core.metric", "Metric");
  G.import_from("kestrava.metrics.custom_quality_metric.impl.tailored_grade_measures", "CustomQualityMetric");
  py::dict empty_map;
  py::list empty_list;

  kv::build_fixed_quality_metric(
      G, {"TailoredHitRateEvaluator", "tailored_hit_rate", "kestrava.metrics.custom_quality_metric.impl.tailored_hit_rate",
          "Tailored Hit Rate evaluated", 0.95386},
      empty_map, empty_list);
}
