// Training-data entity of the explainers.
#include "kv/toolkit.hpp"

namespace py = pybind11;
KV_MODULE_GLOBALS;

PYBIND11_MODULE(fit_sample, m) {
  G.bind(m);
  kv::ClassBuilder(G, "TrainingData").doc("Training data of an explanation.").finish();
}
