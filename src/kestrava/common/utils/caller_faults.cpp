// Client error classes: a message, an optional reason, a DEBUG record per error.
#include "kv/toolkit.hpp"

namespace py = pybind11;
// Defines an exception that stores its message and reason and logs itself while it is being
// constructed, with two subclasses that are also ValueErrors. One helper joins message and reason
// for both the log record and str(). The log adds the reason when another exception is being
// handled, while str() adds it when a reason was given.
KV_MODULE_GLOBALS;

namespace {

// Both parts go through their string form, so the reason may be an exception object. "Bad input"
// and "no id" give "Bad input", a line break, then "Reason: no id".
py::str with_reason(py::handle msg, py::handle reason) {
  std::string text = kv::str(msg);
  text += "\nReason: ";
  text += kv::str(reason);
  return py::str(text);
}

}  // namespace

PYBIND11_MODULE(caller_faults, m) {
  G.bind(m);
  G.import_from("kestrava.common.utils.measure_journal", "MetricLogger");
  G.import_module("sys");

  kv::ClassBuilder(G, "ClientError", py::make_tuple(G("Exception")))
      .def("__init__",
           [](py::object self, py::object error_msg, py::object reason) {
             self.attr("error_msg") = error_msg;
             self.attr("reason") = reason;
             self.attr("logger") = G("MetricLogger")(G.module_name());
             py::object stored = self.attr("error_msg");
             // The type slot of exc_info is None when no exception is being handled, and then the
             // message is logged alone.
             py::tuple info = G("sys").attr("exc_info")();
             py::str text = info[0].is_none() ? kv::pystr(stored)
                                              : with_reason(stored, self.attr("reason"));
             self.attr("logger").attr("log_debug")(text);
           },
           py::arg("self"), py::arg("error_msg"), py::arg("reason") = py::none())
      .def("__str__",
           [](py::object self) -> py::str {
             py::object reason = self.attr("reason");
             if (reason.is_none()) return kv::pystr(self.attr("error_msg"));
             return with_reason(self.attr("error_msg"), reason);
           },
           py::arg("self"))
      .finish();

  // Takes the message as msg, while the parent calls it error_msg, so it is passed on by position.
  auto sub_init = [](py::object self, py::object msg, py::object reason) {
    G("ClientError").attr("__init__")(self, msg, reason);
  };
  // With ValueError as second base, handlers for ValueError catch these too, while ClientError
  // comes first in method lookup.
  for (const char* name : {"AuthorizationError", "ArgumentsError"}) {
    kv::ClassBuilder(G, name, py::make_tuple(G("ClientError"), G("ValueError")))
        .def("__init__", sub_init, py::arg("self"), py::arg("msg"), py::arg("reason") = py::none())
        .finish();
  }
}
