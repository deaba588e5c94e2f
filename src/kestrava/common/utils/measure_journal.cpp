// JSON logging facade: every call becomes one record, one line of JSON.
#include "kv/toolkit.hpp"

namespace py = pybind11;
// Wraps Python's logging so that messages are written as JSON text. Each log method has
// get_json_format build a record, serialises it and passes the text to the underlying logger,
// which get_logger sets up during construction. log_error takes its own path because it adds the
// traceback before serialising. A message or attribute that json cannot serialise raises before
// anything is logged.
KV_MODULE_GLOBALS;

namespace {

// Record map: fixed members, extra attributes in their order, then the message.
py::object json_format(py::handle level, py::handle msg, py::handle attrs) {
  // Order decides which value survives a name clash. An extra attribute called "loglevel"
  // overwrites the fixed member, but one called "message_details" is itself overwritten, because
  // the message is stored last.
  py::dict record;
  record["appname"] = py::str("quillfen");
  record["loglevel"] = level;
  py::object time = G("time");
  // asctime over localtime gives the host's local time, with no zone in the text.
  record["timestamp"] = time.attr("asctime")(time.attr("localtime")());
  if (kv::truthy(attrs)) {
    if (PyDict_CheckExact(attrs.ptr())) {
      PyObject *k, *v;
      Py_ssize_t pos = 0;
      while (PyDict_Next(attrs.ptr(), &pos, &k, &v)) {
        // PyDict_SetItem takes its own references, so the borrowed key and value can be passed
        // straight on.
        if (PyDict_SetItem(record.ptr(), k, v) != 0) throw py::error_already_set();
      }
    } else {
      for (py::handle pair : attrs.attr("items")()) {
        auto [key, value] = kv::unpack<2>(pair);  // `for k, v in attrs.items()`
        record[key] = value;
      }
    }
  }
  record["message_details"] = msg;
  return std::move(record);
}

// Builds, serialises and writes one record at the logger method `method`.
py::object write(py::object self, const char* level, const char* method, py::object msg,
                 py::object attrs) {
  py::object record = self.attr("get_json_format")(level, msg, attrs);
  py::object text = G("json").attr("dumps")(record);
  self.attr("logger").attr(method)(text);
  return py::none();
}

}  // namespace

PYBIND11_MODULE(measure_journal, m) {
  G.bind(m);
  G.import_module("json");
  G.import_module("logging");
  G.import_module("os");
  G.import_module("sys");
  G.import_module("time");
  G.import_module("traceback");

  // Read once at import and used as the default of logger_level.
  py::object debug_level = G("logging").attr("DEBUG");

  kv::ClassBuilder(G, "MetricLogger")
      .doc("Common logger class for logging messages in json format.")
      .def("__init__",
           [](py::object self, py::object name) { self.attr("logger") = self.attr("get_logger")(name); },
           py::arg("self"), py::arg("name"))
      .def("get_logger",
           [](py::object self, py::object logger_name, py::object logger_level) -> py::object {
             // Remains None if set-up fails before getLogger returns. If only setLevel fails, the
             // logger already obtained is still returned.
             py::object logger = py::none();
             try {
               py::object logging = G("logging");
               // basicConfig does nothing when the root logger already has handlers. Its INFO
               // level applies to the root logger only: records of the named logger are filtered
               // by that logger's own level, set below, and reach the root handlers without a
               // check of the root's level. The bare message format adds nothing around the JSON.
               logging.attr("basicConfig")(py::arg("format") = "%(message)s",
                                           py::arg("level") = logging.attr("INFO"));
               py::object name = logger_name.is_none() ? py::str("__quillfen__") : logger_name;
               // logging returns the same object for the same name, so the level set next applies
               // to every holder of that logger.
               logger = logging.attr("getLogger")(name);
               logger.attr("setLevel")(logger_level);
             } catch (py::error_already_set& e) {
               // set-up failures are ignored; anything beyond an ordinary error goes on
               if (!e.matches(PyExc_Exception)) throw;
             }
             return logger;
           },
           py::arg("self"), py::arg("loggerName") = py::none(), py::arg("logger_level") = debug_level)
      .def("log_verbose",
           [](py::object self, py::object msg, py::object attrs) -> py::object {
             // The variable is read on each call, so it can be switched while the process runs.
             // Any non-empty text turns verbose output on, "0" included.
             py::object flag = G("os").attr("environ").attr("get")("VERBOSE_LOGGING", false);
             if (!kv::truthy(flag)) return py::none();
             // Python's logging has no verbose method, so the record goes out at info level and
             // only its loglevel member says VERBOSE.
             return write(self, "VERBOSE", "info", msg, attrs);
           },
           py::arg("self"), py::arg("msg"), py::arg("additional_attributes") = py::none())
      .def("log_info",
           [](py::object self, py::object msg, py::object attrs) {
             return write(self, "INFO", "info", msg, attrs);
           },
           py::arg("self"), py::arg("msg"), py::arg("additional_attributes") = py::none())
      .def("log_error",
           [](py::object self, py::object err_msg, py::object attrs) {
             py::object record = self.attr("get_json_format")("ERROR", err_msg, attrs);
             // Meant to be called while an exception is being handled. Otherwise the three slots
             // are None and the formatted text is just "NoneType: None".
             py::tuple info = G("sys").attr("exc_info")();
             py::object lines = G("traceback").attr("format_exception")(info[0], info[1], info[2]);
             // The traceback's pieces are joined into one string. json.dumps escapes the line
             // breaks in it, so the record still takes a single line.
             record[py::str("exception")] = py::str("").attr("join")(lines);
             py::object text = G("json").attr("dumps")(record);
             self.attr("logger").attr("error")(text);
             return py::none();
           },
           py::arg("self"), py::arg("err_msg"), py::arg("additional_attributes") = py::none())
      .def("log_warning",
           [](py::object self, py::object msg, py::object attrs) {
             return write(self, "WARNING", "warning", msg, attrs);
           },
           py::arg("self"), py::arg("msg"), py::arg("additional_attributes") = py::none())
      .def("log_debug",
           [](py::object self, py::object msg, py::object attrs) {
             return write(self, "DEBUG", "debug", msg, attrs);
           },
           py::arg("self"), py::arg("msg"), py::arg("additional_attributes") = py::none())
      .def("log_critical",
           [](py::object self, py::object msg, py::object attrs) {
             return write(self, "CRITICAL", "critical", msg, attrs);
           },
           py::arg("self"), py::arg("msg"), py::arg("additional_attributes") = py::none())
      .def("get_json_format",
           [](py::object self, py::object level, py::object msg, py::object attrs) {
             // The log methods reach this through self, so a subclass that overrides it changes
             // the shape of their records.
             return json_format(level, msg, attrs);
           },
           py::arg("self"), py::arg("level"), py::arg("msg"), py::arg("additional_attributes") = py::none())
      .finish();
}
