// Kernel SHAP explainer over the caller's scoring function.
#include "kv/coalition_common.hpp"

namespace py = pybind11;
namespace co = kv::coalition;
KV_MODULE_GLOBALS;

namespace {

py::object backing(py::object self, const char* name) { return self.attr(name); }

void initialize(py::object self) {
  py::object config = self.attr("config");
  py::object settings = co::shap_settings(G, config);
  py::object get = settings.attr("get");
  py::setattr(self, "algorithm", get("algorithm"));
  py::setattr(self, "aggregation_methods", get("aggregation_methods"));
  py::setattr(self, "class_names", get("class_names"));
  py::setattr(self, "training_data", config.attr("training_data"));
  py::setattr(self, "link", get("link"));
  py::setattr(self, "nsamples", get("nsamples"));
  py::setattr(self, "l1_reg", get("l1_reg"));
  py::setattr(self, "silent", get("silent", true));
}

void set_link(py::object self, py::object value) {
  bool known = kv::truthy(value) && (value.equal(py::str("identity")) || value.equal(py::str("logit")));
  py::setattr(self, "_link", known ? value : py::str("identity"));
}

// Background data: a frame is reduced to the feature columns, and sampled
// down to 100 rows when larger.
void set_training_data(py::object self, py::object value) {
  if (!value.is_none() && py::isinstance(value, G("pd").attr("DataFrame"))) {
    py::object features = self.attr("config").attr("features");
    py::object frame = py::len(value) > 100 ? G("shap").attr("sample")(value, 100) : value;
    py::setattr(self, "_training_data", frame[features]);
    return;
  }
  py::setattr(self, "_training_data", value);
}

py::object explain_data(py::object self, py::object data, py::object scoring_fn) {
  py::object config = self.attr("config");
  py::object features = self.attr("_CoalitionSampler__prepare_data")(py::arg("data") = data);
  py::setattr(self, "scoring_fn", scoring_fn);
  G("np").attr("random").attr("seed")(13);
  py::object explainer = G("shap").attr("KernelExplainer")(
      py::arg("model") = self.attr("_CoalitionSampler__scoring_fn"), py::arg("data") = self.attr("training_data"),
      py::arg("link") = self.attr("link"));
  py::object values = explainer.attr("shap_values")(py::arg("X") = features, py::arg("nsamples") = self.attr("nsamples"),
                                                    py::arg("l1_reg") = self.attr("l1_reg"),
                                                    py::arg("silent") = self.attr("silent"));
  auto [shap_values, base_values] = co::per_class_layout(G, config, values, explainer.attr("expected_value"));
  py::object report = G("CoalitionReport")(
      py::arg("data_rows") = data, py::arg("shap_values") = shap_values, py::arg("base_values") = base_values,
      py::arg("config") = config, py::arg("algorithm") = self.attr("algorithm"),
      py::arg("aggregation_methods") = self.attr("aggregation_methods"),
      py::arg("class_names") = self.attr("class_names"));
  return report.attr("get_response")();
}

// The model function the kernel explainer calls with a numeric matrix.
py::object scoring(py::object self, py::object data) {
  py::object config = self.attr("config");
  py::object frame = G("pd").attr("DataFrame")(data, py::arg("columns") = config.attr("features"));
  auto [predictions, probabilities] = kv::unpack<2>(self.attr("scoring_fn")(frame));
  bool regression = config.attr("problem_type").is(G("ProblemType").attr("REGRESSION"));
  return G("np").attr("asarray")(regression ? predictions : probabilities);
}

}  // namespace

PYBIND11_MODULE(coalition_sampler, m) {
  G.bind(m);
  G.import_module("shap");
  G.import_module("pandas", "pd");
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

  kv::ClassBuilder(G, "CoalitionSampler", py::make_tuple(G("BaseExplainer")))
      .doc("Class to compute coalition report using Kernel explainer.")
      .def(
          "__init__",
          [](py::object self, py::object explain_config) {
            kv::super(G("CoalitionSampler"), self).attr("__init__")(explain_config);
          },
          py::arg("self"), py::arg("explain_config"))
      .def("is_supported", [](py::object self) { return co::is_supported(G, self); }, py::arg("self"))
      .def("initialize", &initialize, py::arg("self"))
      .def_property("link", [](py::object self) { return backing(self, "_link"); }, &set_link)
      .def_property(
          "nsamples", [](py::object self) { return backing(self, "_nsamples"); },
          [](py::object self, py::object v) { py::setattr(self, "_nsamples", kv::truthy(v) ? v : py::str("auto")); })
      .def_property(
          "l1_reg", [](py::object self) { return backing(self, "_l1_reg"); },
          [](py::object self, py::object v) { py::setattr(self, "_l1_reg", kv::truthy(v) ? v : py::str("auto")); })
      .def_property("training_data", [](py::object self) { return backing(self, "_training_data"); }, &set_training_data)
      .def_property(
          "aggregation_methods", [](py::object self) { return backing(self, "_aggregation_methods"); },
          [](py::object self, py::object v) { co::set_aggregation_methods(G, self, v); })
      .def("explain_data", &explain_data, py::arg("self"), py::arg("data"), py::arg("scoring_fn"))
      .def("get_data_to_accumulate", [](py::object self, py::object response) { return co::data_to_accumulate(response); },
           py::arg("self"), py::arg("response"))
      .def("__prepare_data", [](py::object self, py::object data) { return data[self.attr("config").attr("features")]; },
           py::arg("self"), py::arg("data"))
      .def("__scoring_fn", &scoring, py::arg("self"), py::arg("data"))
      .finish();
}
