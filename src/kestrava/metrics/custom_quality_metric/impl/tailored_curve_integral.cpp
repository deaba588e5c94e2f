// Custom quality metric "tailored_curve_integral" (area under the ROC curve): the fixed value 0.96496.
#include "kv/fixed_quality.hpp"

namespace py = pybind11;
KV_MODULE_GLOBALS;

PYBIND11_MODULE(tailored_curve_integral, m) {
  G.bind(m);
  kv::import_fixed_quality_names(G);

  kv::build_fixed_quality_metric(
      G, {"TailoredCurveIntegralEvaluator", "tailored_curve_integral", "Tailored Curve Integral evaluated", 0.96496});
}
