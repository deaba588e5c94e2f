// LIME metric: explains the records of a Spark frame with the first LIME
// explainer (tabular, text, image) that supports the configuration. Defined
// for direct callers; the class is not registered with the service locator.
#include "kv/explain_metric.hpp"

namespace py = pybind11;
// Turns one metric request into LIME explanations. evaluate checks its arguments, gathers the
// settings of the inner "configuration" map into an ExplainConfig and has get_explainer pick an
// explainer for it. The Spark frame is then collected to pandas and handed to that explainer,
// whose result kv::metric_result wraps for the caller. The functions find Python classes by name
// through G, so the module body has to import those names before a call can work.
KV_MODULE_GLOBALS;

namespace {

const char* const kModuleName = "kestrava.metrics.explainability.impl.surrogate_measure";

// Falls back on None alone, so an empty text under key still wins. With {"prediction": "p",
// "prediction_column": "q"} the result is "p"; with neither key set it is None.
py::object first_present(py::handle map, const char* key, const char* fallback) {
  py::object v = map.attr("get")(key);
  return v.is_none() ? map.attr("get")(fallback) : v;
}

// All three candidates are built first, then asked in order.
py::object get_explainer(py::object self, py::object config) {
  // Every constructor runs even when the first candidate is going to win, so an exception from one
  // of them ends the selection. The array order is the priority when several support the
  // configuration.
  py::object candidates[] = {G("LimeTabularExplainer")(config), G("TokenReasoner")(config),
                             G("PixelReasoner")(config)};
  for (py::object& explainer : candidates)
    if (kv::truthy(explainer.attr("is_supported")())) return explainer;
  return py::none();
}

py::object evaluate(py::object self, py::object spark, py::object configuration, py::object data_frame,
                    py::object evaluation_request, py::object sources, py::kwargs kwargs) {
  kv::check_metric_args(configuration, evaluation_request, sources);
  G("MetricLogger")(kModuleName).attr("log_info")("Evaluating lime");
  py::object inner = configuration.attr("get")("configuration");
  if (!kv::truthy(inner)) inner = py::dict();
  py::object get = inner.attr("get");
  py::object input_data_type = get("input_data_type");
  py::object problem_type = get("problem_type");
  py::object features = get("feature_columns");
  py::object categorical_features = get("categorical_columns");
  // Subscripted rather than fetched with get, because the training statistics are mandatory: a
  // missing level raises KeyError here, also for the empty dict put in for an absent inner
  // configuration.
  py::object training_stats = inner[py::str("explainability")][py::str("training_statistics")];
  py::list metric_types;
  metric_types.append(kv::explain_metric_type(G, "LIME"));
  // The text and image explainers read the prediction and probability
  // columns of every record: without them each of their calls fails.
  py::object prediction_column = first_present(inner, "prediction", "prediction_column");
  py::object probability_column = first_present(inner, "probability", "probability_column");
  py::object config = G("ExplainConfig")(
      py::arg("input_data_type") = input_data_type, py::arg("problem_type") = problem_type,
      py::arg("features") = features, py::arg("categorical_features") = categorical_features,
      py::arg("training_stats") = training_stats, py::arg("metric_types") = metric_types,
      py::arg("prediction_column") = prediction_column, py::arg("probability_column") = probability_column);
  py::object explainer = self.attr("_SurrogateMeasure__get_explainer")(config);
  // Checked before toPandas, so an unsupported data type is reported without pulling the whole
  // frame into driver memory.
  if (explainer.is_none())
    kv::raise(kv::builtins("AttributeError"),
              kv::format("No LIME explainer supports input data type {!r}", config.attr("input_data_type")));
  py::object explain = explainer.attr("explain");
  py::object data = data_frame.attr("toPandas")();
  py::object explanations = explain(py::arg("data") = data, py::arg("scoring_fn") = kwargs.attr("get")("scoring_fn"));
  return kv::metric_result(self, explanations);
}

}  // namespace

PYBIND11_MODULE(surrogate_measure, m) {
  G.bind(m);
  kv::import_explain_metric_names(G);
  G.import_from("kestrava.metrics.explainability.explainers.grid_reasoner", "LimeTabularExplainer");
  G.import_from("kestrava.metrics.explainability.explainers.lime.token_reasoner", "TokenReasoner");
  G.import_from("kestrava.metrics.explainability.explainers.lime.pixel_reasoner", "PixelReasoner");

  // Both defaults are created once, when the module loads, and are shared by the calls that omit
  // them; evaluate must not modify them.
  py::dict evaluate_request;
  py::list evaluate_sources;

  kv::explain_metric_class(G, "SurrogateMeasure",
                           "LIME explanations of the records of a Spark data frame (tabular, text or image data).",
                           "LIME")
      .def("evaluate", &evaluate, py::arg("self"), py::arg("spark"), py::arg("configuration"), py::arg("data_frame"),
           py::arg("evaluation_request") = evaluate_request, py::arg("sources") = evaluate_sources)
      .def("__get_explainer", &get_explainer, py::arg("self"), py::arg("config"))
      .finish();
}
