// Kernel SHAP explainer over the caller's scoring function.
#include "kv/coalition_common.hpp"

namespace py = pybind11;
namespace co = kv::coalition;
KV_MODULE_GLOBALS;

namespace {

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
  return co::response(G, self, config, data, values, explainer.attr("expected_value"));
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
  co::import_explainer_names(G);
  G.import_module("pandas", "pd");

  co::explainer_class(G, "CoalitionSampler", "Class to compute coalition report using Kernel explainer.")
      .def("initialize", &initialize, py::arg("self"))
      .def_property("link", [](py::object self) { return co::backing(self, "_link"); }, &set_link)
      .def_property(
          "nsamples", [](py::object self) { return co::backing(self, "_nsamples"); },
          [](py::object self, py::object v) { py::setattr(self, "_nsamples", kv::truthy(v) ? v : py::str("auto")); })
      .def_property(
          "l1_reg", [](py::object self) { return co::backing(self, "_l1_reg"); },
          [](py::object self, py::object v) { py::setattr(self, "_l1_reg", kv::truthy(v) ? v : py::str("auto")); })
      .def_property("training_data", [](py::object self) { return co::backing(self, "_training_data"); }, &set_training_data)
      .def("explain_data", &explain_data, py::arg("self"), py::arg("data"), py::arg("scoring_fn"))
      .def("__prepare_data", [](py::object self, py::object data) { return data[self.attr("config").attr("features")]; },
           py::arg("self"), py::arg("data"))
      .def("__scoring_fn", &scoring, py::arg("self"), py::arg("data"))
      .finish();
}
