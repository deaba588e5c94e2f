// In-process entry point: runs the configured metric groups and fits the
// configured fairness transformer.
#include "kv/toolkit.hpp"

namespace py = pybind11;
// Offers two independent operations on one stateless Python class. Evaluation discovers the groups
// that the configuration asks for, runs them one after another on the same data and gathers their
// results in a single map. Fitting resolves a transformer definition from the nested
// configuration, builds the transformer through a factory and returns what its fit returns.
KV_MODULE_GLOBALS;

PYBIND11_MODULE(measure_hub, m) {
  G.bind(m);
  G.import_module("pandas", "pd");
  G.import_module("typing");
  G.import_from("pyspark", "Accumulator");
  G.import_from("pyspark.sql", "SparkSession");
  G.import_from("pyspark.sql", "DataFrame");
  G.import_from("kestrava.common.utils.caller_faults", "AuthorizationError");
  G.import_from("kestrava.common.utils.caller_faults", "ArgumentsError");
  G.import_from("kestrava.common.utils.module_scout", "discover_group_metrics");
  G.import_from("kestrava.common.utils.measure_journal", "MetricLogger");
  G.import_from("kestrava.metrics.fairness.transformers.transformer", "TransformerFactory");
  G.import_from("kestrava.metrics.fairness.transformers.utils", "get_transfomer_definition");

  py::dict evaluation_request_default;  // shared, never written

  kv::ClassBuilder(G, "MetricManager")
      .doc("Runs the configured metric groups over a data frame and fits the configured transformer.")
      .def("__init__", [](py::object self) {}, py::arg("self"))
      .def(
          "evaluate",
          [](py::object self, py::object spark, py::object configuration, py::object data_frame,
             py::object evaluation_request, py::object metric_aggregator, py::kwargs kwargs) {
            kv::arg_map(configuration, "configuration");
            kv::arg_map(evaluation_request, "evaluation_request");
            py::object logger = G("MetricLogger")(G("__name__"));
            py::object groups = G("discover_group_metrics")(configuration);
            logger.attr("log_info")(kv::format("Discovered groups : {}", groups));
            py::dict results;
            // A group that raises ends the whole evaluation, so the aggregator never receives
            // partial results. The extra keywords reach every group unchanged; the job passes
            // is_job and data_file_path this way.
            for (py::handle group : groups) {
              py::object result = group.attr("evaluate")(spark, configuration, data_frame, evaluation_request,
                                                         **kwargs);
              // The group's type is the key, so when two groups report the same type the later
              // result replaces the earlier one.
              results[group.attr("get_measure_family_type")()] = result;
            }
            py::dict out;
            out["metrics_result"] = results;
            // This is Python's != and not an identity test, so an aggregator that defines its own
            // comparison decides the outcome. The aggregator gets the same wrapped map that the
            // caller gets.
            if (metric_aggregator.not_equal(py::none())) metric_aggregator.attr("add")(out);
            return kv::check_result(out, kv::Kind::Map);
          },
          py::arg("self"), py::arg("spark"), py::arg("configuration"), py::arg("data_frame") = py::none(),
          py::arg("evaluation_request") = evaluation_request_default,
          py::arg("metric_aggregator") = py::none())
      .def(
          "fit_transformer",
          [](py::object self, py::object spark, py::object configuration, py::object data_frame,
             py::kwargs kwargs) {
            kv::arg_map(configuration, "configuration");
            // A pandas frame becomes a Spark frame here; anything else, including the default
            // None, goes to fit unchanged.
            if (py::isinstance(data_frame, G("pd").attr("DataFrame")))
              data_frame = spark.attr("createDataFrame")(data_frame);
            // The settings sit one level down, under the key "configuration". A caller that passes
            // the inner map directly ends in the error below, unless that map has such a key
            // itself.
            py::object inner = configuration.attr("get")("configuration");
            if (inner.is_none() || !PyDict_Check(inner.ptr()))
              kv::raise(G("ArgumentsError"), "There is no valid configuration found");
            auto [name, parameters, columns] = kv::unpack<3>(G("get_transfomer_definition")(inner));
            // Only None counts as missing: empty parameters or an empty column list pass this
            // test.
            if (name.is_none() || parameters.is_none() || columns.is_none())
              kv::raise(G("ArgumentsError"), "There is no valid transformer definition found");
            // The ** expansion below needs a dict, so other forms are converted first: [("a", 1)]
            // becomes {"a": 1} and reaches the factory as a=1.
            py::dict params = PyDict_Check(parameters.ptr()) ? py::dict(parameters)
                                                              : py::dict(kv::builtins("dict")(parameters));
            py::object transformer = G("TransformerFactory").attr("create")(name, **params);
            return transformer.attr("fit")(spark, data_frame, columns, **kwargs);
          },
          py::arg("self"), py::arg("spark"), py::arg("configuration"), py::arg("data_frame") = py::none())
      .finish();
}
