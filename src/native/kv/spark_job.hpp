// Pieces the Spark jobs share: their log lines and banners, the metric
// configuration argument, failure records, and finding the training table
// and how many partitions to read it in.
//
// Each job module imports `DataTable`, `DbUtils` and the getter `get` into
// its globals.
#pragma once

#include "kv/toolkit.hpp"

#include <string>

namespace kv::job {

inline void log(py::handle self, py::handle text) { self.attr("logger").attr("info")(text); }
inline void log(py::handle self, const std::string& text) { log(self, py::str(text)); }

// "####...# <title> - <edge> ####...#"
inline std::string banner(const char* title, const char* edge) {
  return std::string(23, '#') + " " + title + " - " + edge + " " + std::string(40, '#');
}

// The job's "metric_configuration" argument; fails when it is missing or empty.
inline py::object metric_configuration(py::handle arguments) {
  py::object configuration = arguments.attr("get")("metric_configuration");
  if (!truthy(configuration))
    raise_plain("The metric configuration for computing metrics is missing in the argument");
  return configuration;
}

// The text a failure is recorded with: an error's own text; for an
// interrupt or an exit request, which often carry none, the kind's name
// first ("KeyboardInterrupt", "SystemExit: 3").
inline py::str failure_text(py::handle error) {
  if (PyObject_IsInstance(error.ptr(), PyExc_Exception) == 1) return pystr(error);
  py::str text = pystr(error);
  py::str kind(type_name(error));
  return py::len(text) == 0 ? kind : py::str("{}: {}").format(kind, text);
}

// Logs the error being handled and saves its text as the job's exception
// trace; a failure recorded before it (`cause`) stays first in the trace.
inline void record_failure(py::handle self, py::handle error, py::handle cause = py::handle()) {
  py::str text = failure_text(error);
  log(self, format("Exception {} ", text));
  self.attr("save_exception_trace")(cause ? py::str("{}\nThen: {}").format(failure_text(cause), text) : text);
}

// The "training" table of the job's tables; fails without a database and
// table, else logs that it was found (`found_message`) and where it is.
inline py::object training_table(const Globals& G, py::handle self, py::handle tables, const char* found_message) {
  py::object training = G("DataTable")(py::arg("tables") = tables, py::arg("table_type") = "training");
  if (!truthy(training.attr("db")) || !truthy(training.attr("table")))
    raise_plain("The database and/or table for reading training data is missing.");
  log(self, found_message);
  log(self, format("DB {} - Table.schema {}.{}", training.attr("db"), training.attr("schema"), training.attr("table")));
  return training;
}

// The training table's rows through the job library's table reader, the
// keywords computed in the order they are passed. `columns_to_filter` lists
// the columns whose null rows are left out; `num_partitions_method` names the
// job's partition-count method; `bounds` passes the table's JDBC bounds.
inline py::object read_training(const Globals& G, py::handle self, py::handle training,
                                py::handle metric_configuration, py::list columns_to_filter,
                                const char* num_partitions_method, bool bounds) {
  py::dict keywords;
  keywords["schema_name"] = training.attr("schema");
  keywords["connection_properties"] = self.attr("jdbc_connection_properties");
  keywords["columns_to_map"] = py::list();
  keywords["columns_to_filter"] = columns_to_filter;
  keywords["probability_column"] = G("get")(metric_configuration, "probability", py::none());
  keywords["num_partitions"] = self.attr(num_partitions_method)(training);
  keywords["partition_column"] = training.attr("partition_column");
  if (bounds) {
    keywords["lower_bound"] = training.attr("lower_bound");
    keywords["upper_bound"] = training.attr("upper_bound");
  }
  keywords["record_timestamp_column"] = G("get")(metric_configuration, "record_timestamp_column", py::none());
  return G("DbUtils").attr("get_table_as_dataframe")(self.attr("spark"), self.attr("location_type"),
                                                     training.attr("db"), training.attr("table"), **keywords);
}

// The table's own partition count, else max executors x executor cores of the
// job's Spark settings, else 1.
inline py::object num_partitions(py::handle self, py::handle training_table) {
  py::object count = training_table.attr("num_partitions");
  if (truthy(count)) return to_int(count);
  py::object settings = self.attr("arguments").attr("get")("spark_settings");
  if (truthy(settings))
    return to_int(to_int(settings.attr("get")("max_num_executors")) * to_int(settings.attr("get")("executor_cores")));
  return py::int_(1);
}

}  // namespace kv::job
