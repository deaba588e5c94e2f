// Enumerations shared by the metric groups, metrics and explainers.
#include "kv/enums.hpp"

namespace py = pybind11;
// Creates the string-valued enumerations in this module from pairs of member name and value. Enum
// is imported into the module globals before the first one is built. The values are the strings to
// use when a member is looked up by value.
KV_MODULE_GLOBALS;

PYBIND11_MODULE(constants, m) {
  G.bind(m);
  G.import_from("enum", "Enum");

  kv::make_enum(G, "MeasureFamilyType", {{"FAIRNESS", "fairness"}, {"EXPLAINABILITY", "explainability"}});
  kv::make_enum(G, "FairnessMetricType", {{"SPD", "statistical_parity_difference"},
                                   {"SED", "smoothed_empirical_differential_fairness"}});
  kv::make_enum(G, "ExplainabilityMetricType", {{"SHAP", "shap"},
                                         {"LIME", "lime"},
                                         {"PROTODASH", "protodash"},
                                         {"CONTRASTIVE", "contrastive"},
                                         {"CONTRASTIVE_ANAMOLY", "contrastive_anamoly"}});
  // Names and values differ in wording here: TEXT holds "unstructured_text", so a lookup by value
  // needs the longer string, not "text".
  kv::make_enum(G, "InputDataType", {{"STRUCTURED", "structured"},
                              {"TEXT", "unstructured_text"},
                              {"IMAGE", "unstructured_image"}});
  kv::make_enum(G, "ProblemType", {{"BINARY", "binary"}, {"MULTICLASS", "multiclass"}, {"REGRESSION", "regression"}});
}
