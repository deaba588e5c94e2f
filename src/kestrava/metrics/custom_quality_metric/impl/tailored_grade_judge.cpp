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
  kv::import_group_family_names(G);

  kv::build_group_family(G,
                         {"CustomQualityMetricEvaluator", "custom_quality_metric",
                          "Custom Quality Metric - Initializing",
                          "Custom Quality Metric - Evaluating individual tailored grade measures", &merge_own_entry});
}
