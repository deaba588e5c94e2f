// Data-drift metric: checks the collected records against the caller's data
// constraints and returns the violation counts that the constraints manager
// adds to a nested-map accumulator.
#include "kv/toolkit.hpp"

namespace py = pybind11;
KV_MODULE_GLOBALS;

PYBIND11_MODULE(record_shift_measure, m) {
  G.bind(m);
  G.import_module("pandas", "pd");
  G.import_from("pyspark.sql", "SparkSession");
  G.import_from("pyspark.sql", "DataFrame");
  G.import_from("tessaly.lookup", "service_provider");
  G.import_from("kestrava.common.utils.host_helpers", "get");
  G.import_from("kestrava.common.utils.settings_access", "get_feature_columns");
  G.import_from("kestrava.common.utils.settings_access", "get_record_id_column");
  G.import_from("kestrava.common.utils.settings_access", "get_record_timestamp_column");
  G.import_from("kestrava.common.utils.mapping_summer", "DictParam");
  G.import_from("kestrava.common.utils.measure_journal", "MetricLogger");
  G.import_from("kestrava.core.metric", "Metric");
  G.import_from("kestrava.metrics.drift.impl.constraints.entity", "DataConstraintSet");
  G.import_from("kestrava.metrics.drift.impl.constraints.manager", "DataConstraintMgr");
  py::dict empty_map;
  py::list empty_list;

  py::object cls =
      kv::ClassBuilder(G, "DataDriftEvaluator", py::make_tuple(G("Metric")))
          .doc("Data-drift metric: counts data-constraint violations of the scored records.")
          .def("get_measure_family_type", [](py::object self) { return py::str("drift"); }, py::arg("self"))
          .def("get_metric_type", [](py::object self) { return py::str("data_drift"); }, py::arg("self"))
          .def(
              "evaluate",
              [](py::object self, py::object spark, py::object configuration, py::object data_frame,
                 py::object evaluation_request, py::object sources, py::kwargs kwargs) {
                kv::check_metric_args(configuration, evaluation_request, sources);
                py::object logger = G("MetricLogger")(G.module_name());
                if (!kwargs.contains("data_drift_constraints"))
                  kv::raise(PyExc_Exception, "data_drift_constraints not found in kwargs");
                py::object constraints = G("DataConstraintSet")();
                constraints.attr("from_json")(kwargs["data_drift_constraints"]);
                py::object feature_columns = G("get_feature_columns")(py::arg("configuration") = configuration);
                py::object record_id_column = G("get_record_id_column")(py::arg("configuration") = configuration);
                py::object record_timestamp_column =
                    G("get_record_timestamp_column")(py::arg("configuration") = configuration);
                py::object counter = spark.attr("sparkContext").attr("accumulator")(py::dict(), G("DictParam")());
                py::object check = G("DataConstraintMgr").attr("check_violations");
                py::object payload = data_frame.attr("toPandas")();
                check(constraints, py::arg("payload_df") = payload, py::arg("violations_counter") = counter,
                      py::arg("feature_columns") = feature_columns, py::arg("record_id_column") = record_id_column,
                      py::arg("record_timestamp_column") = record_timestamp_column);
                logger.attr("log_info")(kv::format("Data Drift evaluated: {}", counter.attr("value")));
                return kv::check_result(counter.attr("value"), kv::Kind::Map);
              },
              py::arg("self"), py::arg("spark"), py::arg("configuration"), py::arg("data_frame") = py::none(),
              py::arg("evaluation_request") = empty_map, py::arg("sources") = empty_list)
          .finish();
  G.set("DataDriftEvaluator", G("service_provider")(G("Metric"))(cls));
}
