// Base class of the explainers.
#include "kv/toolkit.hpp"

namespace py = pybind11;
// Defines the contract that explainers fulfil: subclasses supply is_supported, initialize and
// explain_data, and callers use explain to run the last two in order. explain does not consult
// is_supported, so the caller has to ask first.
KV_MODULE_GLOBALS;

PYBIND11_MODULE(root_reasoner, m) {
  G.bind(m);
  G.import_from("abc", "ABCMeta");

  // ABCMeta as metaclass is what makes Python refuse to instantiate a class that still has
  // abstract methods.
  kv::ClassBuilder(G, "BaseExplainer", py::tuple(), G("ABCMeta"))
      .doc("Base class of explainers: keeps the explanation configuration as `config`.")
      .def("__init__", [](py::object self, py::object explain_config) { self.attr("config") = explain_config; },
           py::arg("self"), py::arg("explain_config"))
      .def_abstract("is_supported", [](py::object self) { return py::none(); }, py::arg("self"))
      .def_abstract("initialize", [](py::object self) { return py::none(); }, py::arg("self"))
      .def_abstract(
          "explain_data", [](py::object self, py::object data, py::kwargs kwargs) { return py::none(); },
          py::arg("self"), py::arg("data"))
      .def(
          "explain",
          [](py::object self, py::object data, py::kwargs kwargs) {
            // Runs on every explain call, so an implementation of initialize must tolerate being
            // repeated on the same object.
            self.attr("initialize")();
            return self.attr("explain_data")(data, **kwargs);
          },
          py::arg("self"), py::arg("data"))
      .finish();
}
