// Abstract base of every metric plug-in.
#include "kv/toolkit.hpp"

namespace py = pybind11;
// Defines an abstract Python class in which compute_metrics is the checked way into a plug-in's
// own evaluate. It checks the arguments, calls the override through self and checks that the
// result is a map. Calling an override directly skips those steps unless it performs them itself.
KV_MODULE_GLOBALS;

PYBIND11_MODULE(metric, m) {
  G.bind(m);
  G.import_from("abc", "ABCMeta");
  G.import_module("pandas", "pd");
  G.import_from("pyspark.sql", "SparkSession");
  G.import_from("pyspark.sql", "DataFrame");

  // defaults shared by every call, one pair per operation
  py::dict evaluate_request;
  py::list evaluate_sources;
  py::dict compute_request;
  py::list compute_sources;

  kv::ClassBuilder(G, "Metric", py::tuple(), G("ABCMeta"))
      .doc("Base class of metric plug-ins.")
      .def_abstract("get_measure_family_type", [](py::object self) { return py::none(); }, py::arg("self"))
      .def_abstract("get_metric_type", [](py::object self) { return py::none(); }, py::arg("self"))
      .def_abstract(
          "evaluate",
          [](py::object self, py::object spark, py::object configuration, py::object data_frame,
             py::object evaluation_request, py::object sources, py::kwargs kwargs) {
            // An override replaces this body, so these checks run only when it calls up to it;
            // compute_metrics repeats them for that reason.
            kv::check_metric_args(configuration, evaluation_request, sources);
            return py::none();
          },
          py::arg("self"), py::arg("spark"), py::arg("configuration"), py::arg("data_frame") = py::none(),
          py::arg("evaluation_request") = evaluate_request, py::arg("sources") = evaluate_sources)
      .def(
          "compute_metrics",
          [](py::object self, py::object spark, py::object configuration, py::object data_frame,
             py::object evaluation_request, py::object sources, py::kwargs kwargs) {
            kv::check_metric_args(configuration, evaluation_request, sources);
            // The lookup on self reaches the subclass's method. Request and sources are always
            // passed on, so defaults declared by the override for them never apply on this path.
            py::object result =
                self.attr("evaluate")(spark, configuration, data_frame, evaluation_request, sources, **kwargs);
            return kv::check_result(result, kv::Kind::Map);
          },
          py::arg("self"), py::arg("spark"), py::arg("configuration"), py::arg("data_frame") = py::none(),
          py::arg("evaluation_request") = compute_request, py::arg("sources") = compute_sources)
      .finish();
}
