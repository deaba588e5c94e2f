// Base class of the Spark jobs that the job library runs.
#include "kv/table_store.hpp"

namespace py = pybind11;
namespace st = kv::store;
// Gives a job class its arguments, session, logger and storage settings at creation, and a place
// to record how the run goes. A job calls save_status as it moves on and save_exception_trace when
// it catches a failure; the runner reads the recorded values once run_job has returned or raised.
// A subclass with its own __init__ therefore has to call this one first.
KV_MODULE_GLOBALS;

PYBIND11_MODULE(pruv_spark_job, m) {
  G.bind(m);
  G.import_module("logging");
  G.import_from("pyspark.sql", "SparkSession");
  G.import_from("telvarin.joblib.argument_tools", "get");

  kv::ClassBuilder(G, "PruvBaseJob")
      .doc("Base of a Spark job: created with a map of job arguments (and optionally the Spark session); "
           "the job framework calls run_job(). The job reports its progress through save_status and "
           "save_exception_trace; status_history, status and exception_trace keep what it reported.")
      .def(
          "__init__",
          [](py::object self, py::object arguments, py::object spark) {
            kv::arg_map(arguments, "arguments");
            if (arguments.is_none()) arguments = py::dict();
            self.attr("arguments") = arguments;
            if (spark.is_none()) spark = G("SparkSession").attr("builder").attr("getOrCreate")();
            self.attr("spark") = spark;
            self.attr("sc") = spark.attr("sparkContext");

            // Taken from the object's actual type, so a subclass logs under its own module and
            // name; instances of one class share the logger.
            py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
            py::object logger = G("logging").attr("getLogger")(
                kv::format("{}.{}", cls.attr("__module__"), cls.attr("__qualname__")));
            // Level 0 means unset: the logger would follow its ancestors, and under the root's
            // usual WARNING the info lines would be lost. A level set earlier is kept.
            if (logger.attr("level").cast<int>() == 0) logger.attr("setLevel")(G("logging").attr("INFO"));
            self.attr("logger") = logger;

            py::object storage = G("get")(arguments, "storage", py::none());
            self.attr("location_type") = st::location_name(st::storage_location(storage));
            self.attr("jdbc_connection_properties") = st::connection_properties(storage);

            self.attr("status") = py::none();
            self.attr("status_history") = py::list();
            self.attr("exception_trace") = py::none();
          },
          py::arg("self"), py::arg("arguments"), py::arg("spark") = py::none())
      .def(
          "save_status",
          [](py::object self, py::object status) {
            kv::arg_text(status, "status");
            // Outside the initial None, status equals the last entry of status_history as long as
            // jobs report through this method.
            self.attr("status") = status;
            self.attr("status_history").attr("append")(status);
          },
          py::arg("self"), py::arg("status"))
      .def(
          "save_exception_trace",
          [](py::object self, py::object trace) {
            kv::arg_text(trace, "trace");
            self.attr("exception_trace") = trace;
          },
          py::arg("self"), py::arg("trace"))
      .def(
          "run_job",
          [](py::object self) -> py::object {
            PyErr_SetString(PyExc_NotImplementedError, "run_job is implemented by each job class");
            // Throws the Python error set just above; returning instead would hand Python a result
            // with an error pending.
            throw py::error_already_set();
          },
          py::arg("self"))
      .finish();
}
