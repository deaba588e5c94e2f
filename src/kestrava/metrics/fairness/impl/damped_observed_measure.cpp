// Smoothed empirical differential fairness of the favourable outcome over the
// groups that each configured combination of protected attributes forms,
// reported as exp(-epsilon).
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
  if (!metrics_to_evaluate.is_none() && py::len(metrics_to_evaluate) > 0) {
    py::object params = metrics_to_evaluate.attr("get")(self.attr("get_metric_type")());
    int has = PySequence_Contains(params.ptr(), py::str("features").ptr());
    if (has < 0) throw py::error_already_set();
    if (has) result = params.attr("get")("features");
  }
  return result;
}

py::object evaluate(py::object self, py::object spark, py::object configuration, py::object data_frame,
                    py::object evaluation_request, py::object sources, py::kwargs kwargs) {
  kv::arg_map(configuration, "configuration");
  kv::arg_map(evaluation_request, "evaluation_request");
  kv::arg_list(sources, "sources");
  py::object logger = G("MetricLogger")(G.module_name());
  logger.attr("log_info")("Smoothed empirical differential fairness evaluation started.");
  py::list sed_values;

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
    py::object features_to_evaluate = self.attr("_get_features_to_evaluate")(metrics_to_evaluate);
    py::object label_favorable = fairness.attr("get")("favourable_label");
    py::object features_list = fairness.attr("get")("protected_attributes");
    py::list protected_attributes_list;

    if (problem_type.is_none() || label_column.is_none() || label_favorable.is_none() || features_list.is_none()) {
      err = text("Configuration has empty value: problem_type: " + printed(problem_type) + "; label_column: " +
                 printed(label_column) + "; label_favorable: " + printed(label_favorable) +
                 "; protected_attributes: " + printed(features_list));
    } else if (!has_column(data_frame, label_column)) {
      err = kv::format("the input dataframe does not has label_column: {}", label_column);
    } else if (!PyList_CheckExact(features_list.ptr())) {
      err = text("Protected attributes should be a list");
    } else if (py::len(features_to_evaluate) == 0) {
      err = text("Features for computing metrics is missing in configuration ");
    } else {
      for (py::handle entry : features_list)
        protected_attributes_list.append(py::object(entry[py::str("feature")]));
      for (py::handle combination : features_to_evaluate) {
        for (py::handle name : combination) {
          if (!protected_attributes_list.contains(name)) {
            err = kv::format("Attribute {} in not in available protected attribute list", name);
            break;
          }
          if (!has_column(data_frame, name)) {
            err = kv::format("the input dataframe does not has attribute: {}", name);
            break;
          }
        }
        if (kv::truthy(err)) break;
      }
    }
    if (kv::truthy(err)) value_error(err);

    protected_attributes_list.append(label_column);
    py::object kept = data_frame.attr("na").attr("drop")(py::arg("subset") = protected_attributes_list);
    py::object df = utils.attr("process_favorable")(kept, label_column, label_favorable);
    py::int_ label_favorable_new(1);

    for (py::handle sed_features : features_to_evaluate) {
      py::object sed_value = kv::value_or(
          logger, G("np").attr("nan"),
          [&] {
            py::object epsilon = G("sed_metric").attr("smoothed_empirical_differential_fairness")(
                df, sed_features, label_column, label_favorable_new, py::arg("concentration") = py::float_(1.0));
            PyObject* negated = PyNumber_Negative(epsilon.ptr());
            if (!negated) throw py::error_already_set();
            return G("np").attr("exp")(py::reinterpret_steal<py::object>(negated));
          },
          [&](py::str why) {
            return kv::format("Compute smoothed empirical differential fairness for {} failed since {}", sed_features,
                              why);
          });
      logger.attr("log_info")(kv::format("Smoothed empirical differential fairness for {} is {}", sed_features, sed_value));
      PyObject* as_float = PyNumber_Float(sed_value.ptr());
      if (!as_float) throw py::error_already_set();
      py::dict element;
      element[py::str(",").attr("join")(sed_features)] = py::reinterpret_steal<py::object>(as_float);
      sed_values.append(element);
    }
    if (py::len(sed_values) == 0) logger.attr("log_warning")("No valid smoothed empirical differential fairness found.");
    return py::none();
  });

  logger.attr("log_info")("Smoothed empirical differential fairness evaluation finished.");
  py::dict result;
  result[self.attr("get_metric_type")()] = sed_values;
  return kv::check_result(result, kv::Kind::Map);
}

}  // namespace

PYBIND11_MODULE(damped_observed_measure, m) {
  G.bind(m);
  G.import_from("kestrava.common.utils.measure_journal", "MetricLogger");
  G.import_from("kestrava.core.metric", "Metric");
  G.import_from("kestrava.common.utils.constants", "MeasureFamilyType");
  G.import_from("kestrava.common.utils.constants", "FairnessMetricType");
  G.import_module("solvane.fairness.metrics.metrics", "sed_metric");
  G.import_from("tessaly.lookup", "service_provider");
  G.import_from("pyspark.sql", "SparkSession");
  G.import_from("pyspark.sql", "DataFrame");
  G.import_from("kestrava.metrics.fairness.impl.equity_tools", "FairnessMetricUtils");
  G.import_module("numpy", "np");

  py::dict empty_request;
  py::list empty_sources;

  py::object cls =
      kv::ClassBuilder(G, "SmoothedEmpiricalEvaluator", py::make_tuple(G("Metric")))
          .doc("Smoothed empirical differential fairness, as exp(-epsilon), for each combination of protected "
               "attributes.")
          .def("get_measure_family_type",
               [](py::object self) { return G("MeasureFamilyType").attr("FAIRNESS").attr("value"); }, py::arg("self"))
          .def("get_metric_type",
               [](py::object self) {
                 return kv::check_result(G("FairnessMetricType").attr("SED").attr("value"), kv::Kind::Text);
               },
               py::arg("self"))
          .def("evaluate", &evaluate, py::arg("self"), py::arg("spark"), py::arg("configuration"),
               py::arg("data_frame"), py::arg("evaluation_request") = empty_request,
               py::arg("sources") = empty_sources)
          .def("_get_features_to_evaluate", &get_features_to_evaluate, py::arg("self"),
               py::arg("metrics_to_evaluate"))
          .finish();
  G.set("SmoothedEmpiricalEvaluator", G("service_provider")(G("Metric"))(cls));
}
