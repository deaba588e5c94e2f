// Tree SHAP explainer over the caller's tree model.
#include "kv/coalition_common.hpp"

namespace py = pybind11;
namespace co = kv::coalition;
// Computes SHAP values for a batch with shap's TreeExplainer and passes them, with the base value,
// to the shared response builder. Settings are copied from the configuration onto the instance
// first, and property setters put defaults in place of unset ones, so `initialize` has to run
// before `explain_data` reads them. The data then passes through a shallow copy with categorical
// columns converted, and is split into features and target for the explainer.
KV_MODULE_GLOBALS;

namespace {

// Assigns each setting through the Python attribute, so names that are defined as properties below
// go through their setters and pick up the defaults there.
void initialize(py::object self) {
  py::object settings = co::shap_settings(G, self.attr("config"));
  py::object get = settings.attr("get");
  for (const char* name : {"algorithm", "aggregation_methods", "class_names", "model_output", "feature_perturbation",
                           "tree_limit", "approximate", "check_additivity"})
    py::setattr(self, name, get(name));
}

// The rows to explain: the caller's frame with its categorical feature columns
// as pandas categories. The conversion goes into a shallow copy whose other
// columns share the caller's data; the caller's frame stays as it was.
py::object categorical_rows(py::handle config, py::handle data) {
  py::object categorical = config.attr("categorical_features");
  py::object rows = data.attr("copy")(py::arg("deep") = false);
  // Assigning whole columns replaces them in the copy instead of writing into the storage shared
  // with the caller.
  rows[categorical] = rows[categorical].attr("astype")("category");
  return rows;
}

// The feature columns in the configured order and the prediction column as
// target (null without one).
py::tuple features_and_target(py::handle config, py::handle rows) {
  py::object features = rows[config.attr("features")];
  py::object prediction = config.attr("prediction_column");
  py::object target = kv::truthy(prediction) ? py::object(rows[prediction]) : py::object(py::none());
  return py::make_tuple(features, target);
}

// Gives only the feature and target pair. `explain_data` calls the two helpers itself because it
// also needs the converted rows for the response.
py::tuple prepare_data(py::object self, py::object data) {
  py::object config = self.attr("config");
  return features_and_target(config, categorical_rows(config, data));
}

py::object explain_data(py::object self, py::object data, py::object model) {
  py::object config = self.attr("config");
  py::object rows = categorical_rows(config, data);
  py::tuple prepared = features_and_target(config, rows);
  // Reseeds NumPy's global generator on each call, so repeated calls start from the same random
  // state; other code in the process that draws from that generator is affected too.
  G("np").attr("random").attr("seed")(13);
  py::object explainer = G("shap").attr("TreeExplainer")(py::arg("model") = model,
                                                         py::arg("feature_perturbation") = self.attr("feature_perturbation"),
                                                         py::arg("model_output") = self.attr("model_output"));
  // The target is the model's own prediction column, or None when the configuration names none.
  py::object values = explainer.attr("shap_values")(
      py::arg("X") = prepared[0], py::arg("y") = prepared[1], py::arg("tree_limit") = self.attr("tree_limit"),
      py::arg("approximate") = self.attr("approximate"), py::arg("check_additivity") = self.attr("check_additivity"));
  return co::response(G, self, config, rows, values, explainer.attr("expected_value"));
}

}  // namespace

PYBIND11_MODULE(coalition_forester, m) {
  G.bind(m);
  co::import_explainer_names(G);

  // The setters decide what an unset value means. For the two switches the defaults differ: None
  // turns `approximate` off but `check_additivity` on, so additivity checking stops only when a
  // false value is given explicitly.
  co::explainer_class(G, "CoalitionForester", "Class to compute coalition report using Tree explainer.")
      .def("initialize", &initialize, py::arg("self"))
      .def_property(
          "model_output", [](py::object self) { return co::backing(self, "_model_output"); },
          [](py::object self, py::object v) { py::setattr(self, "_model_output", kv::truthy(v) ? v : py::str("raw")); })
      .def_property(
          "feature_perturbation", [](py::object self) { return co::backing(self, "_feature_perturbation"); },
          [](py::object self, py::object v) {
            // Any false value, such as None or an empty text, selects the default here.
            py::setattr(self, "_feature_perturbation", kv::truthy(v) ? v : py::str("interventional"));
          })
      .def_property(
          "approximate", [](py::object self) { return co::backing(self, "_approximate"); },
          [](py::object self, py::object v) { py::setattr(self, "_approximate", py::bool_(!v.is_none() && kv::truthy(v))); })
      .def_property(
          "check_additivity", [](py::object self) { return co::backing(self, "_check_additivity"); },
          [](py::object self, py::object v) { py::setattr(self, "_check_additivity", py::bool_(v.is_none() || kv::truthy(v))); })
      .def("explain_data", &explain_data, py::arg("self"), py::arg("data"), py::arg("model"))
      .def("__prepare_data", &prepare_data, py::arg("self"), py::arg("data"))
      .finish();
}
