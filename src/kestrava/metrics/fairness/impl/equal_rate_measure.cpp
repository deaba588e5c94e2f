// Statistical parity difference of the favourable outcome between each
// protected attribute's reference group and the other records.
#include "kv/metric_guard.hpp"

#include <string>

namespace py = pybind11;
KV_MODULE_GLOBALS;

namespace {

py::str text(const std::string& s) { return py::str(s); }
std::string printed(py::handle v) { return kv::str(v); }

[[noreturn]] void value_error(py::handle msg) { kv::raise(py::handle(PyExc_ValueError), msg); }

py::object get_features_to_evaluate(py::object self, py::object metrics_to_evaluate) {
  py::object result = py::list();
  if (!metrics_to_evaluate.is_none() && py::len(metrics_to_evaluate) != 0) {
    py::object params = metrics_to_evaluate[self.attr("get_metric_type")()];
    int has = PySequence_Contains(params.ptr(), py::str("features").ptr());
    if (has < 0) throw py::error_already_set();
    if (has) result = params[py::str("features")];
  }
  return result;
}

py::object process_data(py::object df, py::object attribute, py::object maj) {
  py::object F = G("F");
  const char* flag = "_fixed_majorities";
  df = df.attr("withColumn")(flag, F.attr("lit")(0));
  for (py::handle element : maj) {
    py::object hit;
    if (PyList_Check(element.ptr())) {
      if (py::len(element) != 2) kv::raise(py::handle(PyExc_Exception), "attribution in wrong type.");
      py::object bounds = py::reinterpret_borrow<py::object>(element);
      hit = F.attr("col")(attribute).attr("between")(bounds[py::int_(0)], bounds[py::int_(1)]);
    } else {
      hit = F.attr("col")(attribute).attr("__eq__")(element);
    }
    df = df.attr("withColumn")(flag, F.attr("when")(hit, 1).attr("otherwise")(F.attr("col")(flag)));
  }
  return df.attr("drop")(attribute).attr("withColumnRenamed")(flag, attribute);
}

py::object evaluate(py::object self, py::object spark, py::object configuration, py::object data_frame,
                    py::object evaluation_request, py::object sources, py::kwargs kwargs) {
  kv::arg_map(configuration, "configuration");
  kv::arg_map(evaluation_request, "evaluation_request");
  kv::arg_list(sources, "sources");
  py::object logger = G("MetricLogger")(G.module_name());
  logger.attr("log_info")("Statistical parity difference evaluation started");
  py::list spd_values;

  kv::guarded_evaluation(logger, [&]() -> py::object {
    py::object utils = G("FairnessMetricUtils");
    auto has_column = [&](py::handle df, py::handle name) { return kv::truthy(utils.attr("has_column")(df, name)); };

    py::object err = py::none();
    if (spark.is_none() || configuration.is_none() || data_frame.is_none())
      err = text("Parameters invalid: spark, configuration or dataframe is None.");
    else if (py::len(configuration) == 0)
      err = text("Parameters configuration is empty.");
    else if (!py::isinstance(data_frame, G("DataFrame")))
      err = text("Parameters invalid: dataframe is not a spark dataframe.");
    if (kv::truthy(err)) value_error(err);

    py::object body = configuration.attr("get")("configuration");
    py::object problem_type = body.attr("get")("problem_type");
    py::object label_column = body.attr("get")("label_column");
    py::object fairness = body.attr("get")(self.attr("get_measure_family_type")());
    py::object metrics_to_evaluate = fairness.attr("get")("metrics_configuration");
    py::object features = self.attr("_get_features_to_evaluate")(metrics_to_evaluate);
    py::object label_favorable = fairness.attr("get")("favourable_label");
    py::object protected_body = fairness.attr("get")("protected_attributes");
    py::dict protected_attributes;
    py::list features_to_evaluate;

    if (problem_type.is_none() || label_column.is_none() || label_favorable.is_none() || protected_body.is_none()) {
      err = text("Configuration has empty value: problem_type: " + printed(problem_type) + "; label_column: " +
                 printed(label_column) + "; label_favorable: " + printed(label_favorable) +
                 "; protected_attributes_body: " + printed(protected_body));
    } else if (!has_column(data_frame, label_column)) {
      err = kv::format("the input dataframe does not has label_column: {}", label_column);
    } else if (!PyList_CheckExact(protected_body.ptr())) {
      err = text("Protected attributes should be a list");
    } else if (py::len(features) == 0) {
      err = text("Features for computing metrics is missing in configuration");
    } else {
      for (py::handle entry : protected_body) {
        std::string p = printed(entry);
        py::object feature = entry.attr("get")("feature");
        py::object group = entry.attr("get")("reference_group");
        if (feature.is_none())
          err = text("feature in protected attribute " + p + " is None.");
        else if (!PyUnicode_Check(feature.ptr()))
          err = text("feature in protected attribute " + p + " is not a string.");
        else if (group.is_none())
          err = text("reference_group in protected attribute " + p + " is None.");
        else if (!PyList_Check(group.ptr()))
          err = text("reference_group in protected attribute " + p + " is not a list.");
        else if (py::len(group) == 0)
          err = text("reference_group in protected attribute " + p + " is empty.");
        else if (!has_column(data_frame, feature))
          err = text("feature in protected attribute " + p + " is not exist in dataframe");
        else
          protected_attributes[feature] = group;
        if (kv::truthy(err)) break;
      }
      for (py::handle element : features) {
        if (py::len(element) > 1) {
          err = text("Feature combination is not supported for SPD");
        } else {
          py::object first = py::reinterpret_borrow<py::object>(element)[py::int_(0)];
          if (!protected_attributes.contains(first))
            err = text("Feature " + printed(first) + " is not in protected_attributes " +
                       printed(protected_attributes.attr("keys")()));
          else
            features_to_evaluate.append(first);
        }
        if (kv::truthy(err)) break;
      }
    }
    if (kv::truthy(err)) value_error(err);

    logger.attr("log_debug")(kv::format("parsed protected_attributes: {}", protected_attributes));
    logger.attr("log_debug")(kv::format("parsed features_to_evaluate: {}", features_to_evaluate));

    py::list useful_columns(protected_attributes.attr("keys")());
    useful_columns.append(label_column);
    py::object kept = data_frame.attr("na").attr("drop")(py::arg("subset") = useful_columns);
    py::object df = utils.attr("process_favorable")(kept, label_column, label_favorable);
    py::int_ label_favorable_new(1);

    for (py::handle spd_feature : features_to_evaluate) {
      py::object majorities = protected_attributes[spd_feature];
      py::object processed_df = self.attr("_process_data")(df, spd_feature, majorities);
      py::dict unprivileged, privileged;
      unprivileged[spd_feature] = py::str("0");
      privileged[spd_feature] = py::str("1");
      py::list unprivileged_group, privileged_group, names;
      unprivileged_group.append(unprivileged);
      privileged_group.append(privileged);
      names.append(spd_feature);
      py::object spd_value = kv::value_or(
          logger, G("np").attr("nan"),
          [&] {
            return G("spd_metric").attr("statistical_parity_difference")(
                processed_df, names, label_column, label_favorable_new, unprivileged_group, privileged_group,
                py::arg("sample_weights_name") = py::none());
          },
          [&](py::str why) {
            return kv::format("Compute Statistical parity differential fairness for {} failed since {}", spd_feature,
                              why);
          });
      // perfect parity (0) is a result too; only a missing value is left out
      if (!spd_value.is_none()) {
        PyObject* as_float = PyNumber_Float(spd_value.ptr());
        if (!as_float) throw py::error_already_set();
        py::dict element;
        element[spd_feature] = py::reinterpret_steal<py::object>(as_float);
        spd_values.append(element);
      }
      logger.attr("log_info")(kv::format("Statistical parity differential fairness for {} is {}", spd_feature, spd_value));
    }
    return py::none();
  });

  logger.attr("log_info")("Statistical parity differential fairness evaluation finished");
  py::dict result;
  result[self.attr("get_metric_type")()] = spd_values;
  return kv::check_result(result, kv::Kind::Map);
}

}  // namespace

PYBIND11_MODULE(equal_rate_measure, m) {
  G.bind(m);
  G.import_from("kestrava.common.utils.measure_journal", "MetricLogger");
  G.import_from("kestrava.common.utils.constants", "MeasureFamilyType");
  G.import_from("kestrava.common.utils.constants", "FairnessMetricType");
  G.import_from("kestrava.core.metric", "Metric");
  G.import_from("pyspark.sql", "SparkSession");
  G.import_from("pyspark.sql", "DataFrame");
  G.import_from("tessaly.lookup", "service_provider");
  G.import_module("solvane.fairness.metrics.metrics", "spd_metric");
  G.import_module("pyspark.sql.functions", "F");
  G.import_from("kestrava.metrics.fairness.impl.equity_tools", "FairnessMetricUtils");
  G.import_module("numpy", "np");

  py::dict empty_request;
  py::list empty_sources;

  py::object cls =
      kv::ClassBuilder(G, "StatisticalParityEvaluator", py::make_tuple(G("Metric")))
          .doc("Statistical parity difference of the favourable outcome for each protected attribute.")
          .def("get_measure_family_type",
               [](py::object self) { return G("MeasureFamilyType").attr("FAIRNESS").attr("value"); }, py::arg("self"))
          .def("get_metric_type",
               [](py::object self) {
                 return kv::check_result(G("FairnessMetricType").attr("SPD").attr("value"), kv::Kind::Text);
               },
               py::arg("self"))
          .def("evaluate", &evaluate, py::arg("self"), py::arg("spark"), py::arg("configuration"),
               py::arg("data_frame"), py::arg("evaluation_request") = empty_request,
               py::arg("sources") = empty_sources)
          .def_static("_process_data", &process_data, py::arg("df"), py::arg("attribute"), py::arg("maj"))
          .def("_get_features_to_evaluate", &get_features_to_evaluate, py::arg("self"),
               py::arg("metrics_to_evaluate"))
          .finish();
  G.set("StatisticalParityEvaluator", G("service_provider")(G("Metric"))(cls));
}
