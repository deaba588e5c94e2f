// Smoothed empirical differential fairness of the favourable outcome over the
// groups that each configured combination of protected attributes forms,
// reported as exp(-epsilon).
#include "kv/fairness_metric.hpp"

namespace py = pybind11;
// Computes one fairness score per configured combination of protected attributes.
// kv::evaluate_fairness receives the request and calls back the lambda in evaluate, which first
// validates all combinations, then prepares one frame shared by them, and finally appends a
// single-entry map per combination to sed_values. The module body puts the finished class through
// the service_provider decorator and stores the result under the class's name.
KV_MODULE_GLOBALS;

namespace {

const kv::FairnessTexts kTexts{
    "Smoothed empirical differential fairness evaluation started.",
    "Smoothed empirical differential fairness evaluation finished.",
    "protected_attributes",
    "Features for computing metrics is missing in configuration ",
};

py::object get_features_to_evaluate(py::object self, py::object metrics_to_evaluate) {
  return kv::fairness_features(self, metrics_to_evaluate, kv::FeatureLookup::Get);
}

py::object evaluate(py::object self, py::object spark, py::object configuration, py::object data_frame,
                    py::object evaluation_request, py::object sources, py::kwargs kwargs) {
  return kv::evaluate_fairness(G, kTexts, self, spark, configuration, data_frame, evaluation_request, sources,
                               [&](const kv::FairnessRun& run, py::list& sed_values) {
    py::object err = py::none();
    py::list protected_attributes_list;
    for (py::handle entry : run.protected_attributes)
      protected_attributes_list.append(py::object(entry[py::str("feature")]));
    for (py::handle combination : run.features) {
      // The inner break leaves just this loop over names; the test of err after it ends the outer
      // loop, so the first bad attribute is the one reported. Validating everything up front means
      // that no score is computed for a partly wrong request.
      for (py::handle name : combination) {
        if (!protected_attributes_list.contains(name)) {
          err = kv::format("Attribute {} in not in available protected attribute list", name);
          break;
        }
        if (!run.has_column(name)) {
          err = kv::format("the input dataframe does not has attribute: {}", name);
          break;
        }
      }
      if (kv::truthy(err)) break;
    }
    if (kv::truthy(err)) kv::fairness_value_error(err);

    // Added after the validation on purpose: earlier, the label column would have passed as a
    // protected attribute. The frame needs it alongside the attributes.
    protected_attributes_list.append(run.label_column);
    py::object df = run.favourable_frame(protected_attributes_list);
    py::int_ label_favorable_new(1);

    for (py::handle sed_features : run.features) {
      py::object sed_value = kv::value_or(
          run.logger, G("np").attr("nan"),
          [&] {
            // The label argument 1 has to match the way favourable_frame codes the favourable
            // outcome.
            py::object epsilon = G("sed_metric").attr("smoothed_empirical_differential_fairness")(
                df, sed_features, run.label_column, label_favorable_new, py::arg("concentration") = py::float_(1.0));
            // exp(-epsilon) turns an epsilon of 0, meaning no difference between groups, into 1.0,
            // and larger ones into values nearer 0: 0.693 gives about 0.5. PyNumber_Negative
            // returns a new reference or null with a Python error set, hence the check and the
            // steal.
            PyObject* negated = PyNumber_Negative(epsilon.ptr());
            if (!negated) throw py::error_already_set();
            return G("np").attr("exp")(py::reinterpret_steal<py::object>(negated));
          },
          [&](py::str why) {
            return kv::format("Compute smoothed empirical differential fairness for {} failed since {}", sed_features,
                              why);
          });
      run.logger.attr("log_info")(
          kv::format("Smoothed empirical differential fairness for {} is {}", sed_features, sed_value));
      PyObject* as_float = PyNumber_Float(sed_value.ptr());
      if (!as_float) throw py::error_already_set();
      py::dict element;
      // The key joins the names with commas, so ["sex", "age"] is reported as "sex,age". A NaN
      // score converts to float as well and gets its entry like any other.
      element[py::str(",").attr("join")(sed_features)] = py::reinterpret_steal<py::object>(as_float);
      sed_values.append(element);
    }
    // Each completed pass of the loop appends an entry, so this warning means that there were no
    // combinations to evaluate.
    if (py::len(sed_values) == 0)
      run.logger.attr("log_warning")("No valid smoothed empirical differential fairness found.");
  });
}

}  // namespace

PYBIND11_MODULE(damped_observed_measure, m) {
  G.bind(m);
  kv::import_fairness_metric_names(G);
  G.import_module("solvane.fairness.metrics.metrics", "sed_metric");

  py::dict empty_request;
  py::list empty_sources;

  py::object cls =
      kv::fairness_metric_class(G, "SmoothedEmpiricalEvaluator",
                                "Smoothed empirical differential fairness, as exp(-epsilon), for each combination of "
                                "protected attributes.",
                                "SED", &evaluate, empty_request, empty_sources)
          .def("_get_features_to_evaluate", &get_features_to_evaluate, py::arg("self"),
               py::arg("metrics_to_evaluate"))
          .finish();
  G.set("SmoothedEmpiricalEvaluator", G("service_provider")(G("Metric"))(cls));
}
