// Contract of the fairness transformers and the factory that builds one by name.
#include "kv/toolkit.hpp"

namespace py = pybind11;
// Defines the transformer base class, whose operations raise NotImplementedError until a subclass
// overrides them, and a factory that creates subclasses by name. The factory passes the base class
// to get_all_classes, which imports the package's modules and returns the concrete subclasses it
// finds. That scan runs when create is called rather than at import, so this module is already
// complete when transformer modules import the base from it.
KV_MODULE_GLOBALS;

namespace {

[[noreturn]] void not_supported(const char* operation) {
  // The Python error must be set before the throw, because error_already_set picks up the pending
  // error.
  PyErr_SetString(PyExc_NotImplementedError,
                  (std::string("'") + operation + "' is not supported for this class. ").c_str());
  throw py::error_already_set();
}

}  // namespace

PYBIND11_MODULE(transformer, m) {
  G.bind(m);
  G.import_from("abc", "ABC");
  G.import_from("abc", "abstractmethod");
  G.import_from("pyspark.sql", "SparkSession");
  G.import_from("pyspark.sql", "DataFrame");
  G.import_from("kestrava.metrics.fairness.transformers.utils", "get_all_classes");

  // The constructor is the only abstract member, so a subclass must define it but may leave out
  // operations it does not support.
  kv::ClassBuilder(G, "ZevTransformer", py::make_tuple(G("ABC")))
      .doc("Base class of fairness transformers: processes that take a Spark data frame and give a "
           "new, modified one (pre-, in- or post-processing).")
      .def_abstract("__init__", [](py::object self, py::kwargs kwargs) {}, py::arg("self"))
      .def(
          "fit",
          [](py::object self, py::object spark, py::object data_frame, py::object columns, py::kwargs kwargs) {
            // The argument check comes first, so a columns value of the wrong kind is reported as
            // such rather than as an unsupported operation.
            kv::arg_map(columns, "columns");
            not_supported("fit");
          },
          py::arg("self"), py::arg("spark"), py::arg("data_frame"), py::arg("columns") = py::none())
      .def(
          "predict",
          [](py::object self, py::object spark, py::object data_frame, py::object columns, py::kwargs kwargs) {
            kv::arg_map(columns, "columns");
            not_supported("predict");
          },
          py::arg("self"), py::arg("spark"), py::arg("data_frame"), py::arg("columns") = py::none())
      .def(
          "predict_proba",
          [](py::object self, py::object spark, py::object data_frame, py::object columns, py::kwargs kwargs) {
            kv::arg_map(columns, "columns");
            not_supported("predict_proba");
          },
          py::arg("self"), py::arg("spark"), py::arg("data_frame"), py::arg("columns") = py::none())
      .def(
          "score",
          [](py::object self, py::object spark, py::object df, py::object columns, py::kwargs kwargs) {
            kv::arg_map(columns, "columns");
            // Unlike the other operations, score has no default for columns, so callers must pass
            // it.
            not_supported("score");
          },
          py::arg("self"), py::arg("spark"), py::arg("df"), py::arg("columns"))
      .finish();

  kv::ClassBuilder(G, "TransformerFactory")
      .doc("Builds transformers by class name.")
      .def_classmethod(
          "create",
          [](py::object cls, py::object transformer, py::args args, py::kwargs kwargs) {
            kv::arg_text(transformer, "transformer");
            // The map's keys are lower-cased, which makes the lookup ignore case:
            // "ZevFairScoreTransformer" is found as "zevfairscoretransformer".
            py::object name = transformer.attr("lower")();
            py::object classes = G("get_all_classes")(G("ZevTransformer"));
            // On a dict this tests the keys. A return of -1 means a Python error is already
            // pending and must be passed on, not taken as absent.
            int found = PySequence_Contains(classes.ptr(), name.ptr());
            if (found < 0) throw py::error_already_set();
            if (found == 0) {
              PyErr_SetObject(PyExc_NotImplementedError,
                              kv::format("Could not find implementation of Transformer {}", name).ptr());
              throw py::error_already_set();
            }
            // The remaining positional and keyword arguments go to the constructor unchanged, so
            // they have to fit the chosen class.
            return classes[name](*args, **kwargs);
          },
          py::arg("cls"), py::arg("transformer"))
      .finish();
}
