// Current time and text forms of date-times.
#include "kv/toolkit.hpp"

namespace py = pybind11;
// Provides class methods that read the clock and format date-times, with no instance state. The
// formatters convert no time zones, so a caller has to pass a UTC value for the Z suffix to be
// true.
KV_MODULE_GLOBALS;

PYBIND11_MODULE(clock_tools, m) {
  G.bind(m);
  G.import_from("time", "time");
  G.import_from("datetime", "datetime");

  // The clock gives seconds as a float; scaling comes before rounding, so 1.2346 seconds becomes
  // 1235.
  kv::ClassBuilder(G, "ClockTools")
      .attr("date_format", py::str("%Y-%m-%dT%H:%M:%S.%fZ"))
      .def_classmethod("current_milli_time",
                       [](py::object cls) { return kv::round(G("time")() * py::int_(1000)); },
                       py::arg("cls"))
      .def_classmethod("get_current_datetime",
                       [](py::object cls) { return G("datetime").attr("utcnow")(); }, py::arg("cls"))
      .def_classmethod("get_datetime_iso_format",
                       [](py::object cls, py::object date) {
                         // The pattern is read from cls, so a subclass can replace date_format.
                         return date.attr("strftime")(cls.attr("date_format"));
                       },
                       py::arg("cls"), py::arg("date"))
      .def_classmethod("get_datetime_db_format",
                       [](py::object cls, py::object date) {
                         return date.attr("strftime")("%Y-%m-%d %H:%M:%S.%f");
                       },
                       py::arg("cls"), py::arg("date"))
      .finish();
}
