// Perturbation placeholder: accepts its one argument and does nothing.
#include "kv/toolkit.hpp"

namespace py = pybind11;
KV_MODULE_GLOBALS;

PYBIND11_MODULE(jitter_tools, m) {
  G.bind(m);
  m.def("perturb_data", [](py::object self) { return py::none(); }, py::arg("self"));
}
