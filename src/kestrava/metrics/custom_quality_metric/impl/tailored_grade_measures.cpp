// Base of the custom quality metrics: fixes their group name. Not a plug-in.
#include "kv/toolkit.hpp"

namespace py = pybind11;
KV_MODULE_GLOBALS;

PYBIND11_MODULE(tailored_grade_measures, m) {
  G.bind(m);
  G.import_from("kestrava.core.metric", "Metric");

  kv::ClassBuilder(G, "CustomQualityMetric", py::make_tuple(G("Metric")))
      .doc("Base class of the custom quality metrics.")
      .def(
          "get_measure_family_type", [](py::object self) { return py::str("custom_quality_metric"); },
          py::arg("self"))
      .finish();
}
