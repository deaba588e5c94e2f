// Evaluation job: reads the training table, runs the configured metric groups
// in job mode, stores the explanation rows, reports its status and writes the
// result as a JSON dataset.
#include "kv/spark_job.hpp"
#include "kv/table_store.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace py = pybind11;
KV_MODULE_GLOBALS;

namespace {

const std::string kStartBanner = kv::job::banner("Measure Run Task", "Start");
const std::string kEndBanner = kv::job::banner("Measure Run Task", "End");
const int kDefaultSampleSize = 1000;

using kv::job::log;
using kv::as_python;

py::object shap_name() { return G("ExplainabilityMetricType").attr("SHAP").attr("value"); }

// configuration["configuration"]["explainability"]["metrics_configuration"][<shap>]
py::object shap_settings(py::handle configuration) {
  py::object group = configuration.attr("get")("configuration").attr("get")("explainability");
  if (!kv::truthy(group)) group = py::dict();
  py::object settings = group.attr("get")("metrics_configuration").attr("get")(shap_name());
  if (!kv::truthy(settings)) settings = py::dict();
  return settings;
}

// The summary's sample size as the explanation step will read it, or None
// when the configuration holds no SHAP settings that step could read.
py::object planned_sample_size(py::handle configuration) {
  py::object metric_configuration = configuration["configuration"];
  if (!kv::is_map(metric_configuration)) return py::none();
  py::object group = metric_configuration.attr("get")("explainability");
  if (!kv::is_map(group)) return py::none();
  py::object metrics = group.attr("get")("metrics_configuration");
  if (!kv::is_map(metrics)) return py::none();
  py::object settings = metrics.attr("get")(shap_name());
  if (!kv::is_map(settings)) return py::none();
  return settings.attr("get")("result_sample_size", kDefaultSampleSize);
}

bool described(py::handle table) { return kv::truthy(table.attr("db")) && kv::truthy(table.attr("table")); }

py::object explain_table(py::handle configuration) {
  return G("DataTable")(py::arg("tables") = configuration["tables"], py::arg("table_type") = "explain");
}

py::object output_path(py::handle self) {
  return self.attr("arguments").attr("get")("output_file_path") + py::str("/output.json");
}

py::object spark_context(py::handle self) { return self.attr("spark").attr("sparkContext"); }

std::string output_what(py::handle path) { return "The output " + kv::str(kv::repr(path)); }

// The output path, and the folders that settling its folder made.
struct Output {
  py::object path;
  std::vector<py::object> made;
};

// Checks, before anything is evaluated or stored, the arguments that the run
// reads after the evaluation (the explanation table, the summary's sample
// size, the output path), with the errors their later use would raise, and
// settles that the output folder, as Spark reads the path, is a folder or
// can be made (made then). What stopped runs left beside the output is then
// settled (see kv::settle_spark_output).
Output check_late_arguments(py::handle self, py::handle configuration) {
  if (described(explain_table(configuration))) {
    py::object sample_size = planned_sample_size(configuration);
    if (!sample_size.is_none()) kv::store::checked_count(sample_size);
  }
  py::object path = output_path(self);
  std::string what = "The output folder of output_file_path " +
                     kv::str(kv::repr(self.attr("arguments").attr("get")("output_file_path")));
  Output output{path, kv::make_spark_parent(spark_context(self), path, what)};
  kv::settle_spark_output(spark_context(self), path, output_what(path));
  return output;
}

// After a run that wrote no output: the folders it made for the output
// removed, each while it is empty.
void remove_made_output_folders(py::handle self, const Output& output) {
  if (!output.made.empty()) kv::remove_empty_spark_folders(spark_context(self), output.made);
}

py::object shap_global(py::handle entry) { return entry.attr("get")("global_explanation").attr("value"); }

// Table case: each entry's frame of explanation rows goes to the explanation
// table; the SHAP summary holds the accumulated global explanation and a
// sample read back from the store.
py::dict store_and_summarise(py::handle self, py::handle explainability, py::handle configuration,
                             py::handle table) {
  py::dict summary;
  py::object shap = shap_name();
  py::object source = G("DataSource")(py::arg("data_source") = configuration["storage"],
                                      py::arg("jdbc_conn_props") = configuration["jdbc_connection_properties"]);
  py::object store = py::none();
  for (py::handle item : explainability.attr("items")()) {
    py::object key = item[py::int_(0)];
    py::object entry = item[py::int_(1)];
    py::object explanations = entry.attr("get")("explanations");
    if (kv::truthy(explanations) && py::isinstance(explanations, G("DataFrame"))) {
      store = G("ExplanationsStore")(py::arg("spark") = self.attr("spark"), py::arg("data_source") = source,
                                     py::arg("data_table") = table);
      store.attr("store_explanations")(explanations);
    }
    if (key.equal(shap)) {
      py::object sample_size = shap_settings(configuration).attr("get")("result_sample_size", kDefaultSampleSize);
      py::dict shap_summary;
      shap_summary["global_explanation"] = shap_global(entry);
      shap_summary["explanations"] = store.attr("get_explanations")(py::arg("count") = sample_size);
      summary[key] = shap_summary;
    }
  }
  return summary;
}

// No table: the SHAP rows are computed once so that the accumulator fills;
// the summary holds the global explanation alone.
py::dict compute_and_summarise(py::handle explainability) {
  py::dict summary;
  py::object shap = shap_name();
  for (py::handle item : explainability.attr("items")()) {
    py::object key = item[py::int_(0)];
    py::object entry = item[py::int_(1)];
    if (key.equal(shap)) {
      // Runs the rows once without keeping them. Unlike count(), whose partial
      // counts put the explanation in a map stage that Spark runs again for the
      // partitions lost with an executor (their chunks then added twice), a
      // write explains in the job's result tasks, whose accumulator updates
      // Spark applies once per partition.
      entry.attr("get")("explanations").attr("write").attr("format")("noop").attr("mode")("overwrite").attr("save")();
      py::dict shap_summary;
      shap_summary["global_explanation"] = shap_global(entry);
      summary[key] = shap_summary;
    }
  }
  return summary;
}

void store_update_explanations(py::object self, py::object metrics_result, py::object configuration) {
  py::object explainability = metrics_result.attr("get")("metrics_result").attr("get")("explainability");
  if (!kv::truthy(explainability)) return;
  py::object table = explain_table(configuration);
  py::dict summary = described(table) ? store_and_summarise(self, explainability, configuration, table)
                                      : compute_and_summarise(explainability);
  metrics_result["metrics_result"]["explainability"] = summary;
}

// What JSON could not hold while the result was turned into text.
struct LeftOut {
  bool any = false;
  std::string first_type;
};

// The result as JSON text, keys in name order. A value that JSON cannot hold
// (the SHAP frame and accumulator a failed explanation step leaves) is
// written as null and noted in `left_out`.
py::object result_as_json(py::handle result, const std::shared_ptr<LeftOut>& left_out) {
  py::cpp_function as_null([left_out](py::handle value) {
    if (!left_out->any) left_out->first_type = kv::str(py::type::of(value).attr("__name__"));
    left_out->any = true;
    return py::none();
  });
  return G("json").attr("dumps")(result, py::arg("sort_keys") = true, py::arg("default") = as_null);
}

// Writes the result (see result_as_json) beside the output and moves it
// into place, so that the earlier output stays whole until the new one is;
// `written` tells that it was. A result that had to leave values out ends the
// run after the write: with the caught failure that left them, or else with
// the JSON encoder's type error.
void write_result(py::handle self, py::handle result, py::handle path,
                  const std::optional<py::error_already_set>& failure, bool& written) {
  auto left_out = std::make_shared<LeftOut>();
  py::object text = result_as_json(result, left_out);
  kv::replace_spark_output(
      spark_context(self), path,
      [&](py::handle fresh) { self.attr("_MeasureRunTask__save_metric_data")(text, fresh); }, output_what(path));
  written = true;
  if (!left_out->any) return;
  if (failure) throw *failure;  // with the traceback it was caught with
  kv::raise_type_error("Object of type " + left_out->first_type + " is not JSON serializable");
}

// What a run has reported of its failures so far.
struct Reported {
  std::optional<py::error_already_set> caught;  // the guarded block's failure
  bool failed = false;                          // FAILED saved
};

// A run that ends with `error`: the status FAILED, unless saved already, and
// the error as the exception trace (after the guarded block's failure, when
// there was one), unless it is that failure. Failures to save are dropped,
// so the run still ends with its own error.
void report_end(py::handle self, const Reported& reported, py::error_already_set& error) {
  try {
    if (!reported.failed) self.attr("save_status")("FAILED");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  if (reported.caught && reported.caught->value().is(error.value())) return;
  try {
    kv::job::record_failure(self, error.value(), reported.caught ? py::handle(reported.caught->value()) : py::handle());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

void run(py::object self, Reported& reported) {
  log(self, "Start Executing Metric Evaluator Job for computing metrics");
  self.attr("save_status")("STARTED");
  py::object arguments = self.attr("arguments");
  py::object metric_configuration = kv::job::metric_configuration(arguments);
  log(self, kStartBanner);

  py::dict configuration;
  configuration["configuration"] = metric_configuration;
  py::object tables = G("get")(arguments, "tables");
  configuration["storage"] = G("get")(arguments, "storage");
  configuration["jdbc_connection_properties"] = self.attr("jdbc_connection_properties");
  configuration["tables"] = tables;

  py::object data = self.attr("_MeasureRunTask__get_data")(tables, metric_configuration);
  Output output = check_late_arguments(self, configuration);

  bool written = false;
  try {
    py::object result = py::none();
    try {
      as_python([&] {
        py::object manager = G("MetricManager")();
        result = manager.attr("evaluate")(self.attr("spark"), configuration, data,
                                          py::arg("metric_aggregator") = py::none(), py::arg("is_job") = true,
                                          py::arg("data_file_path") = arguments.attr("get")("data_file_path"));
        self.attr("_MeasureRunTask__store_update_explanations")(result, configuration);
        log(self, "Finished Executing Metric Evaluator Job for computing metrics.");
      });
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      kv::Handling handling(e);
      reported.caught = e;
      self.attr("save_status")("FAILED");
      reported.failed = true;
      kv::job::record_failure(self, e.value());
    }

    log(self, kv::format("Saving metrics output data to file {}", output.path));
    write_result(self, result, output.path, reported.caught, written);
  } catch (...) {
    if (!written) remove_made_output_folders(self, output);
    throw;
  }
  self.attr("save_status")("FINISHED");
  log(self, kEndBanner);
}

// Every run that ends with a failure, wherever it happens, ends with the
// status FAILED and its error as the exception trace.
py::object run_job(py::object self) {
  Reported reported;
  try {
    as_python([&] { run(self, reported); });
  } catch (py::error_already_set& e) {
    kv::Handling handling(e);
    report_end(self, reported, e);
    throw;
  }
  return py::none();
}

py::object get_data(py::object self, py::object tables, py::object metric_configuration) {
  py::object training =
      kv::job::training_table(G, self, tables, "Found Training data connection info for computing metrics");
  py::object prediction = G("get")(metric_configuration, "prediction", py::none());
  py::list columns_to_filter;
  if (kv::truthy(prediction)) columns_to_filter.append(prediction);
  return kv::job::read_training(G, self, training, metric_configuration, columns_to_filter,
                                "_MeasureRunTask__get_num_partitions", /*bounds=*/false);
}

py::object get_num_partitions(py::object self, py::object training_table) {
  return kv::job::num_partitions(self, training_table);
}

// The JSON text as the one line of the dataset's one part file, written as
// text so that Spark's schema inference never rewrites it.
void save_metric_data(py::object self, py::object json_data, py::object path) {
  py::list rows;
  rows.append(py::make_tuple(json_data));
  self.attr("spark")
      .attr("createDataFrame")(rows, "value string")
      .attr("coalesce")(1)
      .attr("write")
      .attr("mode")("overwrite")
      .attr("text")(path);
}

}  // namespace

PYBIND11_MODULE(measure_run_task, m) {
  G.bind(m);
  G.import_from("pyspark.sql", "DataFrame");
  G.import_from("kestrava.common.utils.constants", "ExplainabilityMetricType");
  G.import_from("kestrava.common.entity.config", "DataSource");
  G.import_from("kestrava.common.entity.config", "DataTable");
  G.import_from("kestrava.core.measure_hub", "MetricManager");
  G.import_from("kestrava.metrics.explainability.rationale_vault", "ExplanationsStore");
  G.import_from("telvarin.joblib.jobs.pruv_spark_job", "PruvBaseJob");
  G.import_from("telvarin.joblib.store_access", "DbUtils");
  G.import_from("telvarin.joblib.argument_tools", "get");
  G.import_module("json");

  kv::ClassBuilder(G, "MeasureRunTask", py::make_tuple(G("PruvBaseJob")))
      .doc("Spark job that evaluates the configured metric groups on the training table and writes the "
           "result to <output_file_path>/output.json.")
      .def("run_job", &run_job, py::arg("self"))
      .def("__get_data", &get_data, py::arg("self"), py::arg("tables"), py::arg("metric_configuration"))
      .def("__get_num_partitions", &get_num_partitions, py::arg("self"), py::arg("training_table"))
      .def("__store_update_explanations", &store_update_explanations, py::arg("self"), py::arg("metrics_result"),
           py::arg("configuration"))
      .def("__save_metric_data", &save_metric_data, py::arg("self"), py::arg("json_data"), py::arg("path"))
      .finish();
}
