// Custom quality metric "tailored_hit_rate" (accuracy): the fixed value 0.95386.
#include "kv/fixed_quality.hpp"

namespace py = pybind11;
KV_MODULE_GLOBALS;

PYBIND11_MODULE(tailored_hit_rate, m) {
  G.bind(m);
  kv::import_fixed_quality_names(G);

  kv::build_fixed_quality_metric(
      G, {"TailoredHitRateEvaluator", "tailored_hit_rate", "Tailored Hit Rate evaluated", 0.95386});
}
