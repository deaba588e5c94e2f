// Small module exercising the native class toolkit; used by the toolkit tests.
#include "kv/toolkit.hpp"

namespace py = pybind11;
KV_MODULE_GLOBALS;

PYBIND11_MODULE(_kv_probe, m) {
  G.bind(m);
  G.import_from("abc", "ABCMeta");
  G.import_module("json");
  py::dict empty_map;

  kv::ClassBuilder(G, "Base", py::tuple(), G("ABCMeta"))
      .doc("Abstract probe base.")
      .def_abstract("run", [](py::object self) { return py::str("base-run"); })
      .def("describe", [](py::object self) {
        return py::str("{}:{}").attr("format")(kv::type_name(self), self.attr("run")());
      })
      .def("__secret", [](py::object self) { return py::str("secret"); })
      .def("call_secret", [](py::object self) { return self.attr("_Base__secret")(); })
      .def_classmethod("make", [](py::object cls) { return cls(); })
      .def_static("twice", [](py::object x) { return x * py::int_(2); })
      .def_property("flag", [](py::object self) { return self.attr("__dict__").attr("get")("_flag", false); },
                    [](py::object self, py::object v) { self.attr("__dict__")["_flag"] = v; })
      .attr("LEVEL", py::int_(3))
      .finish();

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
  m.def("handled_exc_info", [](py::object fn) {
    try {
      fn();
    } catch (py::error_already_set& e) {
      kv::Handling h(e);
      return G("__import__")("sys").attr("exc_info")();
    }
    return py::object(py::none());
  });
  m.def("truthy", [](py::object v) { return kv::truthy(v); });
}
