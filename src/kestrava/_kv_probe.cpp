// Small module exercising the native class toolkit; used by the toolkit tests.
#include "kv/toolkit.hpp"

namespace py = pybind11;
// Exposes two small Python classes and a set of thin functions, most of which drive one toolkit
// call so that its effect can be seen from Python. Base is built first because Concrete looks it
// up in the module globals as its parent. The take_ functions run an argument check and hand the
// same object back when it passes.
KV_MODULE_GLOBALS;

namespace {

// Calls run by attribute lookup, so an override is honoured: a Concrete instance contributes
// "concrete-run" after the colon.
py::object describe(py::object self) {
  return py::str("{}:{}").attr("format")(kv::type_name(self), self.attr("run")());
}

// Reads the instance's own __dict__ with a default, so a flag that was never set comes back as
// False instead of raising AttributeError.
py::object get_flag(py::object self) { return self.attr("__dict__").attr("get")("_flag", false); }

void set_flag(py::object self, py::object value) { self.attr("__dict__")["_flag"] = value; }

// sys.exc_info() while the toolkit handles the error that `fn` raised.
py::object handled_exc_info(py::object fn) {
  try {
    fn();
  } catch (py::error_already_set& e) {
    // h has to be in scope while exc_info runs; the return value is built before h is destroyed.
    kv::Handling h(e);
    return G("__import__")("sys").attr("exc_info")();
  }
  return py::none();
}

// The local file Spark reads `path` as, or None on another file system.
py::object spark_local_file(py::object sc, py::object path) {
  std::optional<std::string> local = kv::spark_local_file(sc, path, "The path");
  return local ? py::object(py::str(*local)) : py::object(py::none());
}

bool remove_spark_folder_if_empty(py::object sc, py::object path) { return kv::remove_spark_folder_if_empty(sc, path); }

}  // namespace

PYBIND11_MODULE(_kv_probe, m) {
  G.bind(m);
  G.import_from("abc", "ABCMeta");
  G.import_module("json");
  // One dict made at import is the default of default_map, so calls without an argument all return
  // that same object.
  py::dict empty_map;

  // call_secret reads _Base__secret, the form Python's private-name mangling gives __secret inside
  // a class body, so the builder has to store the method under that name.
  kv::ClassBuilder(G, "Base", py::tuple(), G("ABCMeta"))
      .doc("Abstract probe base.")
      .def_abstract("run", [](py::object self) { return py::str("base-run"); })
      .def("describe", &describe)
      .def("__secret", [](py::object self) { return py::str("secret"); })
      .def("call_secret", [](py::object self) { return self.attr("_Base__secret")(); })
      .def_classmethod("make", [](py::object cls) { return cls(); })
      .def_static("twice", [](py::object x) { return x * py::int_(2); })
      .def_property("flag", &get_flag, &set_flag)
      .attr("LEVEL", py::int_(3))
      .finish();

  // value defaults to None, which lets the inherited make create an instance with a bare cls().
  kv::ClassBuilder(G, "Concrete", py::make_tuple(G("Base")))
      .def("run", [](py::object self) { return py::str("concrete-run"); })
      .def("__init__", [](py::object self, py::object value) { self.attr("value") = value; },
           py::arg("self"), py::arg("value") = py::none())
      .finish();

  m.def("take_map", [](py::object d) { kv::arg_map(d, "d"); return d; }, py::arg("d"));
  m.def("take_list", [](py::object d) { kv::arg_list(d, "values"); return d; }, py::arg("values"));
  m.def("take_text", [](py::object d) { kv::arg_text(d, "name"); return d; }, py::arg("name"));
  m.def("result_map", [](py::object v) { return kv::check_result(v, kv::Kind::Map); });
  m.def("default_map", [](py::object d) { return d; }, py::arg("d") = empty_map);
  m.def("dumps_global", [](py::object v) { return G("json").attr("dumps")(v); });
  m.def("handled_exc_info", &handled_exc_info);
  m.def("truthy", [](py::object v) { return kv::truthy(v); });
  m.def("spark_local_file", &spark_local_file, py::arg("sc"), py::arg("path"));
  m.def("remove_spark_folder_if_empty", &remove_spark_folder_if_empty, py::arg("sc"), py::arg("path"));
}
