// Abstract base of every metric-group evaluator.
#include "kv/toolkit.hpp"

namespace py = pybind11;
// Defines an abstract Python class, with ABCMeta as its metaclass, for metric groups that supply a
// type key and an evaluation. MetricManager calls both methods by name on each discovered group
// and files the evaluation under the key.
KV_MODULE_GLOBALS;

PYBIND11_MODULE(measure_family, m) {
  G.bind(m);
  G.import_from("abc", "ABCMeta");
  G.import_module("pandas", "pd");
  G.import_from("pyspark.sql", "SparkSession");
  G.import_from("pyspark.sql", "DataFrame");

  py::dict evaluate_request;  // shared default

  kv::ClassBuilder(G, "MeasureFamily", py::tuple(), G("ABCMeta"))
      .doc("Base class of metric-group evaluators.")
      .def_abstract("get_measure_family_type", [](py::object self) { return py::none(); }, py::arg("self"))
      .def_abstract(
          "evaluate",
          [](py::object self, py::object spark, py::object configuration, py::object data_frame,
             py::object evaluation_request, py::kwargs kwargs) {
            // An override that calls up to this body gets its two maps checked and None back, not
            // a result.
            kv::arg_map(configuration, "configuration");
            kv::arg_map(evaluation_request, "evaluation_request");
            return py::none();
          },
          py::arg("self"), py::arg("spark"), py::arg("configuration"), py::arg("data_frame") = py::none(),
          py::arg("evaluation_request") = evaluate_request)
      .finish();
}
