// Column settings read from the top level of a configuration map.
#include "kv/toolkit.hpp"

namespace py = pybind11;
// Gives Python callers one getter per column setting, each of which binds a key, a default and an
// expected type to the shared read(). The default is built inside the getter, so a caller that
// changes a returned default list does not affect later calls.
KV_MODULE_GLOBALS;

namespace {

py::object read(py::object configuration, const char* key, py::object dflt, bool list) {
  kv::arg_map(configuration, "configuration");
  py::object value = G("get")(configuration, key, dflt);
  // None passes as it is, so callers must expect it even from the list getters. The type test is
  // exact: tuples and subclasses of list or str are refused. For example, feature_columns =
  // ("age",) raises TypeError "Expected list, got tuple".
  if (value.is_none() || (list ? PyList_CheckExact(value.ptr()) : PyUnicode_CheckExact(value.ptr())))
    return value;
  PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", list ? "list" : "unicode",
               Py_TYPE(value.ptr())->tp_name);
  throw py::error_already_set();
}

}  // namespace

PYBIND11_MODULE(settings_access, m) {
  G.bind(m);
  G.import_from("kestrava.common.utils.host_helpers", "get");

  m.def("get_feature_columns",
        [](py::object c) { return read(c, "feature_columns", py::list(), true); },
        py::arg("configuration"));
  m.def("get_categorical_columns",
        [](py::object c) { return read(c, "categorical_columns", py::list(), true); },
        py::arg("configuration"));
  m.def("get_label_column",
        [](py::object c) { return read(c, "label_column", py::str(""), false); },
        py::arg("configuration"));
  m.def("get_prediction_column",
        [](py::object c) { return read(c, "prediction_field", py::str(""), false); },
        py::arg("configuration"));
  m.def("get_record_id_column",
        [](py::object c) { return read(c, "record_id_column", py::str("scoring_id"), false); },
        py::arg("configuration"));
  m.def("get_record_timestamp_column",
        [](py::object c) { return read(c, "record_timestamp_column", py::str("scoring_timestamp"), false); },
        py::arg("configuration"));
}
