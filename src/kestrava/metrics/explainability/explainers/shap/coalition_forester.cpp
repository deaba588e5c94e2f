// Tree SHAP explainer over the caller's tree model.
#include "kv/coalition_common.hpp"

namespace py = pybind11;
namespace co = kv::coalition;
KV_MODULE_GLOBALS;

namespace {

py::object backing(py::object self, const char* name) { return self.attr(name); }

void initialize(py::object self) {
  py::object settings = co::shap_settings(G, self.attr("config"));
  py::object get = settings.attr("get");
  for (const char* name : {"algorithm", "aggregation_methods", "class_names", "model_output", "feature_perturbation",
                           "tree_limit", "approximate", "check_additivity"})
    py::setattr(self, name, get(name));
}

// Categorical feature columns become pandas categories in the caller's frame.
py::tuple prepare_data(py::object self, py::object data) {
  py::object config = self.attr("config");
  py::object categorical = config.attr("categorical_features");
  data[categorical] = data[categorical].attr("astype")("category");
  py::object features = data[config.attr("features")];
  py::object prediction = config.attr("prediction_column");
  py::object target = kv::truthy(prediction) ? py::object(data[prediction]) : py::object(py::none());
  return py::make_tuple(features, target);
}

py::object explain_data(py::object self, py::object data, py::object model) {
  py::object config = self.attr("config");
  py::tuple prepared = self.attr("_CoalitionForester__prepare_data")(py::arg("data") = data);
  G("np").attr("random").attr("seed")(13);
  py::object explainer = G("shap").attr("TreeExplainer")(py::arg("model") = model,
                                                         py::arg("feature_perturbation") = self.attr("feature_perturbation"),
                                                         py::arg("model_output") = self.attr("model_output"));
  py::object values = explainer.attr("shap_values")(
      py::arg("X") = prepared[0], py::arg("y") = prepared[1], py::arg("tree_limit") = self.attr("tree_limit"),
      py::arg("approximate") = self.attr("approximate"), py::arg("check_additivity") = self.attr("check_additivity"));
  auto [shap_values, base_values] = co::per_class_layout(G, config, values, explainer.attr("expected_value"));
  py::object report = G("CoalitionReport")(
      py::arg("data_rows") = data, py::arg("shap_values") = shap_values, py::arg("base_values") = base_values,
      py::arg("config") = config, py::arg("algorithm") = self.attr("algorithm"),
      py::arg("aggregation_methods") = self.attr("aggregation_methods"),
      py::arg("class_names") = self.attr("class_names"));
  return report.attr("get_response")();
}

}  // namespace

PYBIND11_MODULE(coalition_forester, m) {
  G.bind(m);
  G.import_module("shap");
  G.import_module("numpy", "np");
  G.import_module("logging");
  G.import_from("kestrava.common.utils.constants", "ProblemType");
  G.import_from("kestrava.common.utils.constants", "InputDataType");
  G.import_from("kestrava.common.utils.constants", "ExplainabilityMetricType");
  G.import_from("kestrava.metrics.explainability.entity.constants", "ShapAggregationMethod");
  G.import_from("kestrava.metrics.explainability.root_reasoner", "BaseExplainer");
  G.import_from("kestrava.metrics.explainability.rationale_settings", "ExplainConfig");
  G.import_from("kestrava.metrics.explainability.explainers.shap.coalition_report", "CoalitionReport");
  G("logging").attr("getLogger")("shap").attr("setLevel")(G("logging").attr("WARNING"));

  kv::ClassBuilder(G, "CoalitionForester", py::make_tuple(G("BaseExplainer")))
      .doc("Class to compute coalition report using Tree explainer.")
      .def(
          "__init__",
          [](py::object self, py::object explain_config) {
            kv::super(G("CoalitionForester"), self).attr("__init__")(explain_config);
          },
          py::arg("self"), py::arg("explain_config"))
      .def("is_supported", [](py::object self) { return co::is_supported(G, self); }, py::arg("self"))
      .def("initialize", &initialize, py::arg("self"))
      .def_property(
          "model_output", [](py::object self) { return backing(self, "_model_output"); },
          [](py::object self, py::object v) { py::setattr(self, "_model_output", kv::truthy(v) ? v : py::str("raw")); })
      .def_property(
          "feature_perturbation", [](py::object self) { return backing(self, "_feature_perturbation"); },
          [](py::object self, py::object v) {
            py::setattr(self, "_feature_perturbation", kv::truthy(v) ? v : py::str("interventional"));
          })
      .def_property(
          "approximate", [](py::object self) { return backing(self, "_approximate"); },
          [](py::object self, py::object v) { py::setattr(self, "_approximate", py::bool_(!v.is_none() && kv::truthy(v))); })
      .def_property(
          "check_additivity", [](py::object self) { return backing(self, "_check_additivity"); },
          [](py::object self, py::object v) { py::setattr(self, "_check_additivity", py::bool_(v.is_none() || kv::truthy(v))); })
      .def_property(
          "aggregation_methods", [](py::object self) { return backing(self, "_aggregation_methods"); },
          [](py::object self, py::object v) { co::set_aggregation_methods(G, self, v); })
      .def("explain_data", &explain_data, py::arg("self"), py::arg("data"), py::arg("model"))
      .def("get_data_to_accumulate", [](py::object self, py::object response) { return co::data_to_accumulate(response); },
           py::arg("self"), py::arg("response"))
      .def("__prepare_data", &prepare_data, py::arg("self"), py::arg("data"))
      .finish();
}
