// Statistical parity difference of the favourable outcome between each
// protected attribute's reference group and the other records.
#include "kv/fairness_metric.hpp"

#include <string>

namespace py = pybind11;
// Scores each requested attribute by comparing its reference group with the rest of the records.
// Called back by kv::evaluate_fairness, the lambda in evaluate first maps every protected
// attribute to its reference group, then checks the requested features against that map, and
// raises before any computation if something is wrong. For each feature, _process_data then
// replaces the attribute by a group flag, the library computes the difference from the flagged
// frame, and the result is appended to spd_values as a one-entry map.
KV_MODULE_GLOBALS;

namespace {

const kv::FairnessTexts kTexts{
    "Statistical parity difference evaluation started",
    "Statistical parity differential fairness evaluation finished",
    "protected_attributes_body",
    "Features for computing metrics is missing in configuration",
};

py::str text(const std::string& s) { return py::str(s); }
std::string printed(py::handle v) { return kv::str(v); }

py::object get_features_to_evaluate(py::object self, py::object metrics_to_evaluate) {
  return kv::fairness_features(self, metrics_to_evaluate, kv::FeatureLookup::Subscript);
}

// maj is the whole reference group, a list whose elements are tested one by one by the lambda. In
// [[18, 25], 40] the first element is a range and the second a single value.
py::object process_data(py::object df, py::object attribute, py::object maj) {
  // 1 for a member of the reference group (a value, or a [low, high] range), 0 otherwise
  return kv::flag_frame(G, df, attribute, "_fixed_majorities", maj, [](py::handle c, py::handle element) {
    if (PyList_Check(element.ptr())) {
      // A nested list is read as a range, so it must have exactly two elements; [18, 25, 30]
      // raises.
      if (py::len(element) != 2) kv::raise(py::handle(PyExc_Exception), "attribution in wrong type.");
      py::object bounds = py::reinterpret_borrow<py::object>(element);
      // Spark's between includes both ends, so the range [18, 25] counts 18 and 25 as members.
      return c.attr("between")(bounds[py::int_(0)], bounds[py::int_(1)]);
    }
    // On a Spark column __eq__ builds a column expression that is evaluated per row, not a Python
    // bool.
    return c.attr("__eq__")(element);
  });
}

py::object evaluate(py::object self, py::object spark, py::object configuration, py::object data_frame,
                    py::object evaluation_request, py::object sources, py::kwargs kwargs) {
  return kv::evaluate_fairness(G, kTexts, self, spark, configuration, data_frame, evaluation_request, sources,
                               [&](const kv::FairnessRun& run, py::list& spd_values) {
    py::object err = py::none();
    py::dict protected_attributes;
    py::list features_to_evaluate;
    for (py::handle entry : run.protected_attributes) {
      std::string p = printed(entry);
      py::object feature = entry.attr("get")("feature");
      py::object group = entry.attr("get")("reference_group");
      // The order of the tests matters: None and wrong types are ruled out before len and the
      // column lookup use the values. Only an entry that passes all of them reaches the map, and
      // the loop stops at the first one that fails. If a feature is listed twice, the later
      // reference group replaces the earlier.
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
      else if (!run.has_column(feature))
        err = text("feature in protected attribute " + p + " is not exist in dataframe");
      else
        protected_attributes[feature] = group;
      if (kv::truthy(err)) break;
    }
    for (py::handle element : run.features) {
      // Features arrive as combinations, but this metric handles one attribute at a time: ["sex"]
      // is unpacked to "sex", while ["sex", "age"] is refused.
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
    if (kv::truthy(err)) kv::fairness_value_error(err);

    run.logger.attr("log_debug")(kv::format("parsed protected_attributes: {}", protected_attributes));
    run.logger.attr("log_debug")(kv::format("parsed features_to_evaluate: {}", features_to_evaluate));

    // Takes the columns of all protected attributes, not just the requested ones, so the one frame
    // prepared here serves every pass of the loop below.
    py::list useful_columns(protected_attributes.attr("keys")());
    useful_columns.append(run.label_column);
    py::object df = run.favourable_frame(useful_columns);
    py::int_ label_favorable_new(1);

    for (py::handle spd_feature : features_to_evaluate) {
      py::object majorities = protected_attributes[spd_feature];
      // Starts from the shared df each time, so the flags of one feature do not carry over into
      // the next pass. The call goes through self, which lets a subclass replace the static
      // method.
      py::object processed_df = self.attr("_process_data")(df, spd_feature, majorities);
      py::dict unprivileged, privileged;
      // The groups are named by the flag that _process_data wrote: "1" is the reference group and
      // "0" everyone else. They are given as texts, and each group is a list holding one map from
      // column to value.
      unprivileged[spd_feature] = py::str("0");
      privileged[spd_feature] = py::str("1");
      py::list unprivileged_group, privileged_group, names;
      unprivileged_group.append(unprivileged);
      privileged_group.append(privileged);
      names.append(spd_feature);
      // NaN is passed as the fallback value and the last lambda words the failure message for this
      // feature.
      py::object spd_value = kv::value_or(
          run.logger, G("np").attr("nan"),
          [&] {
            return G("spd_metric").attr("statistical_parity_difference")(
                processed_df, names, run.label_column, label_favorable_new, unprivileged_group, privileged_group,
                py::arg("sample_weights_name") = py::none());
          },
          [&](py::str why) {
            return kv::format("Compute Statistical parity differential fairness for {} failed since {}", spd_feature,
                              why);
          });
      // perfect parity (0) is a result too; only a missing value is left out
      if (!spd_value.is_none()) {
        // NaN converts to float too, so it gets an entry of its own. PyNumber_Float returns a new
        // reference, or null with the Python error set, which is rethrown.
        PyObject* as_float = PyNumber_Float(spd_value.ptr());
        if (!as_float) throw py::error_already_set();
        py::dict element;
        element[spd_feature] = py::reinterpret_steal<py::object>(as_float);
        spd_values.append(element);
      }
      run.logger.attr("log_info")(
          kv::format("Statistical parity differential fairness for {} is {}", spd_feature, spd_value));
    }
  });
}

}  // namespace

PYBIND11_MODULE(equal_rate_measure, m) {
  G.bind(m);
  kv::import_fairness_metric_names(G);
  G.import_module("solvane.fairness.metrics.metrics", "spd_metric");

  // These two objects become the default arguments of evaluate and live as long as the class, so
  // calls that omit them see the same dict and list.
  py::dict empty_request;
  py::list empty_sources;

  py::object cls =
      kv::fairness_metric_class(G, "StatisticalParityEvaluator",
                                "Statistical parity difference of the favourable outcome for each protected "
                                "attribute.",
                                "SPD", &evaluate, empty_request, empty_sources)
          .def_static("_process_data", &process_data, py::arg("df"), py::arg("attribute"), py::arg("maj"))
          .def("_get_features_to_evaluate", &get_features_to_evaluate, py::arg("self"),
               py::arg("metrics_to_evaluate"))
          .finish();
  // service_provider(Metric) yields a decorator, applied here by hand to the finished class; its
  // return value replaces the plain class under the module's name.
  G.set("StatisticalParityEvaluator", G("service_provider")(G("Metric"))(cls));
}
