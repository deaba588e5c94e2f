// Enumerations and constants of the explainers.
#include "kv/enums.hpp"

namespace py = pybind11;
// Builds the explainers' string-valued enumerations with kv::make_enum when the module loads, and
// adds a values() helper to the SHAP aggregation one.
KV_MODULE_GLOBALS;

PYBIND11_MODULE(constants, m) {
  G.bind(m);
  G.import_from("enum", "Enum");

  py::object shap_aggregation = kv::make_enum(
      G, "ShapAggregationMethod", {{"MEAN_ABS", "mean_abs"}, {"MAX_ABS", "max_abs"}, {"MEAN_SQ", "mean_sq"}});
  // values(): the values of all members, in declared order
  py::cpp_function values(
      [](py::object cls) {
        py::list out;
        // Iterating an Enum class yields its members in definition order and skips aliases, so a
        // repeated value would be listed once.
        for (py::handle member : cls) out.append(member.attr("value"));
        return out;
      },
      py::name("values"), py::arg("cls"));
  // The function is attached after the enum exists, so it does not become a member. The
  // classmethod wrapper passes the enum class as cls: ShapAggregationMethod.values() gives
  // ["mean_abs", "max_abs", "mean_sq"].
  py::setattr(shap_aggregation, "values", kv::builtins("classmethod")(values));

  kv::make_enum(G, "ExplanationType", {{"LOCAL", "local"}, {"GLOBAL", "global"}});
  kv::make_enum(G, "ShapAlgorithm", {{"KERNEL", "kernel"}, {"TREE", "tree"}});
  kv::make_enum(G, "LimeFeatureSelection", {{"FORWARD_SELECTION", "forward_selection"},
                                     {"HIGHEST_WEIGHTS", "highest_weights"},
                                     {"LASSO_PATH", "lasso_path"},
                                     {"NONE", "none"},
                                     {"AUTO", "auto"}});
  kv::make_enum(G, "ImageHeuristic", {{"DEFAULT", "default"},
                               {"TOP_5_POSITIVE_TOP_5_NEGATIVE", "top_5_positive_top_5_negative"},
                               {"TOP_5_POSITIVE_TOP_5_NEGATIVE_THRESHOLD",
                                "top_5_positive_top_5_negative_threshold"}});

  // default number of features an explanation reports
  m.attr("FEATURES_COUNT") = py::int_(10);
}
