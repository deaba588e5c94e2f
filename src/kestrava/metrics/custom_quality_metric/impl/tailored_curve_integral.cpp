// Custom quality metric "tailored_curve_integral" (area under the ROC curve): the fixed value 0.96496.
#include "kv/fixed_quality.hpp"

namespace py = pybind11;
KV_MODULE_GLOBALS;

PYBIND11_MODULE(tailored_curve_integral, m) {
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
      G, {"TailoredCurveIntegralEvaluator", "tailored_curve_integral", "kestrava.metrics.custom_quality_metric.impl.tailored_curve_integral",
          "Tailored Curve Integral evaluated", 0.96496},
      empty_map, empty_list);
}
