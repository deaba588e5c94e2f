// Base class of the models that the contrastive optimiser explains.
#include "kv/toolkit.hpp"

namespace py = pybind11;
// Defines an abstract Python base class whose metaclass is ABCMeta, so a subclass can be
// instantiated only once it overrides `predict`; a call that still reaches the base method raises
// NotImplementedError.
KV_MODULE_GLOBALS;

PYBIND11_MODULE(root_predictor, m) {
  G.bind(m);
  G.import_from("abc", "ABCMeta");

  kv::ClassBuilder(G, "BaseModel", py::tuple(), G("ABCMeta"))
      .doc("Base class of a model explained by the contrastive optimiser: `predict(data)` takes a "
           "two-dimensional array of points and returns the pair (class probabilities per point, "
           "predictions per point).")
      .def_abstract(
          "predict", [](py::object self, py::object data) -> py::object { kv::raise(G("NotImplementedError")); },
          py::arg("self"), py::arg("data"))
      .finish();
}
