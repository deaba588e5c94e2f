// Evaluation job: reads the training table, runs the configured metric groups
// in job mode, stores the explanation rows, reports its status and writes the
// result as a JSON dataset.
#include "kv/spark_job.hpp"

namespace py = pybind11;
KV_MODULE_GLOBALS;

namespace {

const std::string kStartBanner = kv::job::banner("Measure Run Task", "Start");
const std::string kEndBanner = kv::job::banner("Measure Run Task", "End");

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
      .def(
          "run_job",
          [](py::object self) {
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

            py::object result = py::none();
            try {
              as_python([&] {
                py::object manager = G("MetricManager")();
                result = manager.attr("evaluate")(self.attr("spark"), configuration, data,
                                                  py::arg("metric_aggregator") = py::none(),
                                                  py::arg("is_job") = true,
                                                  py::arg("data_file_path") = arguments.attr("get")("data_file_path"));
                self.attr("_MeasureRunTask__store_update_explanations")(result, configuration);
                log(self, "Finished Executing Metric Evaluator Job for computing metrics.");
              });
            } catch (py::error_already_set& e) {
              if (!e.matches(PyExc_Exception)) throw;
              kv::Handling handling(e);
              py::object error = e.value();
              self.attr("save_status")("FAILED");
              kv::job::record_failure(self, error);
            }

            py::object path = arguments.attr("get")("output_file_path") + py::str("/output.json");
            log(self, kv::format("Saving metrics output data to file {}", path));
            self.attr("_MeasureRunTask__save_metric_data")(G("json").attr("dumps")(result), path);
            self.attr("save_status")("FINISHED");
            log(self, kEndBanner);
            return py::none();
          },
          py::arg("self"))
      .def(
          "__get_data",
          [](py::object self, py::object tables, py::object metric_configuration) {
            py::object training =
                kv::job::training_table(G, self, tables, "Found Training data connection info for computing metrics");
            py::object prediction = G("get")(metric_configuration, "prediction", py::none());

            py::object schema_name = training.attr("schema");
            py::object connection_properties = self.attr("jdbc_connection_properties");
            py::list columns_to_map;
            py::list columns_to_filter;
            if (kv::truthy(prediction)) columns_to_filter.append(prediction);
            py::object probability_column = G("get")(metric_configuration, "probability", py::none());
            py::object num_partitions = self.attr("_MeasureRunTask__get_num_partitions")(training);
            py::object partition_column = training.attr("partition_column");
            py::object record_timestamp_column = G("get")(metric_configuration, "record_timestamp_column", py::none());

            return G("DbUtils").attr("get_table_as_dataframe")(
                self.attr("spark"), self.attr("location_type"), training.attr("db"), training.attr("table"),
                py::arg("schema_name") = schema_name, py::arg("connection_properties") = connection_properties,
                py::arg("columns_to_map") = columns_to_map, py::arg("columns_to_filter") = columns_to_filter,
                py::arg("probability_column") = probability_column, py::arg("num_partitions") = num_partitions,
                py::arg("partition_column") = partition_column,
                py::arg("record_timestamp_column") = record_timestamp_column);
          },
          py::arg("self"), py::arg("tables"), py::arg("metric_configuration"))
      .def(
          "__get_num_partitions",
          [](py::object self, py::object training_table) { return kv::job::num_partitions(self, training_table); },
          py::arg("self"), py::arg("training_table"))
      .def(
          "__store_update_explanations",
          [](py::object self, py::object metrics_result, py::object configuration) {
            py::object explainability = metrics_result.attr("get")("metrics_result").attr("get")("explainability");
            py::dict summary;
            if (!kv::truthy(explainability)) return;
            py::object shap = shap_name();
            py::object explain_table =
                G("DataTable")(py::arg("tables") = configuration["tables"], py::arg("table_type") = "explain");

            if (kv::truthy(explain_table.attr("db")) && kv::truthy(explain_table.attr("table"))) {
              py::object source = G("DataSource")(py::arg("data_source") = configuration["storage"],
                                                  py::arg("jdbc_conn_props") = configuration["jdbc_connection_properties"]);
              py::object store = py::none();
              for (py::handle item : explainability.attr("items")()) {
                py::object key = item[py::int_(0)];
                py::object entry = item[py::int_(1)];
                py::object explanations = entry.attr("get")("explanations");
                if (kv::truthy(explanations) && py::isinstance(explanations, G("DataFrame"))) {
                  store = G("ExplanationsStore")(py::arg("spark") = self.attr("spark"),
                                                 py::arg("data_source") = source,
                                                 py::arg("data_table") = explain_table);
                  store.attr("store_explanations")(explanations);
                }
                if (key.equal(shap)) {
                  py::object sample_size = shap_settings(configuration).attr("get")("result_sample_size", 1000);
                  py::dict shap_summary;
                  shap_summary["global_explanation"] = entry.attr("get")("global_explanation").attr("value");
                  shap_summary["explanations"] = store.attr("get_explanations")(py::arg("count") = sample_size);
                  summary[key] = shap_summary;
                }
              }
            } else {
              for (py::handle item : explainability.attr("items")()) {
                py::object key = item[py::int_(0)];
                py::object entry = item[py::int_(1)];
                if (key.equal(shap)) {
                  // Runs the rows once without keeping them. Unlike count(), whose partial
                  // counts put the explanation in a map stage that Spark runs again for the
                  // partitions lost with an executor (their chunks then added twice), a
                  // write explains in the job's result tasks, whose accumulator updates
                  // Spark applies once per partition.
                  entry.attr("get")("explanations").attr("write").attr("format")("noop").attr("mode")("overwrite").attr(
                      "save")();
                  py::dict shap_summary;
                  shap_summary["global_explanation"] = entry.attr("get")("global_explanation").attr("value");
                  summary[key] = shap_summary;
                }
              }
            }
            metrics_result["metrics_result"]["explainability"] = summary;
          },
          py::arg("self"), py::arg("metrics_result"), py::arg("configuration"))
      .def(
          "__save_metric_data",
          [](py::object self, py::object json_data, py::object path) {
            py::object spark = self.attr("spark");
            py::list texts;
            texts.append(json_data);
            py::object rdd = self.attr("sc").attr("parallelize")(texts);
            py::object frame = spark.attr("read").attr("json")(rdd, py::arg("multiLine") = true);
            if (py::len(frame.attr("columns")) == 0) {
              // Spark writes no JSON dataset without columns (the text null, or
              // maps that hold nothing but empty maps): keep the text itself as
              // the one line of the part file
              py::list rows;
              rows.append(py::make_tuple(json_data));
              spark.attr("createDataFrame")(rows, "value string")
                  .attr("coalesce")(1)
                  .attr("write")
                  .attr("mode")("overwrite")
                  .attr("text")(path);
              return;
            }
            frame.attr("coalesce")(1).attr("write").attr("json")(path, py::arg("mode") = "overwrite");
          },
          py::arg("self"), py::arg("json_data"), py::arg("path"))
      .finish();
}
