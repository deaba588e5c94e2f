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
  kv::import_group_family_names(G);

  kv::build_group_family(G,
                         {"DriftEvaluator", "drift", "Drift Measure Family - Initializing",
                          "Drift Metric - Evaluating individual drift metrics", &merge_whole});
}
