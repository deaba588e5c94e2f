// Pieces the Spark jobs share: their log lines and banners, the metric
// configuration argument, failure records, and finding the training table
// and how many partitions to read it in.
//
// Each job module imports `DataTable` into its globals.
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

// Logs the error being handled and saves its text as the job's exception trace.
inline void record_failure(py::handle self, py::handle error) {
  log(self, format("Exception {} ", error));
  self.attr("save_exception_trace")(pystr(error));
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
