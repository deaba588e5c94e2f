// Parameter getter of the job library.
#include "kv/toolkit.hpp"

namespace py = pybind11;
// Looks a key up by testing membership before reading it, so a stored None comes back as None and
// the default stands in just for an absent key or map.
KV_MODULE_GLOBALS;

PYBIND11_MODULE(argument_tools, m) {
  G.bind(m);

  m.def(
      "get",
      [](py::object params, py::object key, py::object default_value) -> py::object {
        if (params.is_none()) return default_value;
        if (!kv::truthy(params.attr("__contains__")(key))) return default_value;
        return params[key];
      },
      py::arg("params"), py::arg("key"), py::arg("default") = py::none(),
      "The value stored under `key` in the map `params`, or `default` when there is none (or no map).");
}
