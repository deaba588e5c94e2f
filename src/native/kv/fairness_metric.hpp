// Configuration reading, input checks and class shape shared by the fairness
// metric modules.
#pragma once

#include "kv/metric_guard.hpp"
#include "kv/spark_pass.hpp"

#include <string>
#include <utility>

namespace kv {

// Texts in which the fairness metrics differ.
struct FairnessTexts {
  const char* started;           // INFO line before the evaluation
  const char* finished;          // INFO line after it
  const char* protected_label;   // how the empty-value error names the protected attributes
  const char* features_missing;  // error when no features are configured
};

// `df` without the rows that hold a null in any `subset` column (or NaN, in a
// floating-point column): the rows df.na.drop(subset=subset) keeps. Written as
// one conjunction of not-null tests, which Spark drops for the columns whose
// type admits no null, whereas na.drop's count of non-null values reads every
// `subset` column of every row. Each name is the top-level column of exactly
// that name; a name that is no column of `df` is left to na.drop.
// The module must have imported pyspark's functions module as `F`.
inline py::object complete_rows(const Globals& g, py::handle df, py::handle subset) {
  py::object frame = py::reinterpret_borrow<py::object>(df);
  py::dict types;
  for (py::handle field : frame.attr("schema").attr("fields"))
    types[field.attr("name")] = field.attr("dataType").attr("typeName")();
  py::object test;
  for (py::handle name : subset) {
    if (!PyUnicode_Check(name.ptr()) || !types.contains(name)) {
      test = py::object();
      break;
    }
    py::str c(quoted_name(name));  // the functions take the quoted name: no Column object to make
    py::object present = g("F").attr("isnotnull")(c);
    std::string type = str(types[name]);
    if (type == "double" || type == "float")
      present = present.attr("__and__")(g("F").attr("isnan")(c).attr("__invert__")());
    test = test ? test.attr("__and__")(present) : present;
  }
  if (!test) return frame.attr("na").attr("drop")(py::arg("subset") = subset);
  return frame.attr("filter")(test);
}

// One evaluation: the logger, the FairnessMetricUtils helpers, the frame and
// the settings read from the configuration (already checked as far as every
// fairness metric checks them).
struct FairnessRun {
  const Globals* globals;
  py::object logger;
  py::object utils;
  py::object data_frame;
  py::object problem_type;
  py::object label_column;
  py::object features;  // self._get_features_to_evaluate(metrics_configuration)
  py::object label_favorable;
  py::object protected_attributes;  // the raw protected_attributes list

  bool has_column(py::handle name) const { return truthy(utils.attr("has_column")(data_frame, name)); }

  // The frame without rows missing any `subset` column, its label turned into
  // 1 for the favourable outcome and 0 otherwise.
  py::object favourable_frame(py::handle subset) const {
    return utils.attr("process_favorable")(complete_rows(*globals, data_frame, subset), label_column,
                                           label_favorable);
  }
};

[[noreturn]] inline void fairness_value_error(py::handle msg) { raise(py::handle(PyExc_ValueError), msg); }

// Whether no two of `names` are the same to Spark's case-insensitive
// resolution, so that each, quoted, names exactly one column.
inline bool distinct_names(py::handle names) {
  py::set seen;
  for (py::handle n : names) {
    py::object key = n.attr("lower")();
    if (seen.contains(key)) return false;
    seen.add(key);
  }
  return true;
}

// `df` with `column` replaced by a 0/1 flag, moved to the last column: 1 where
// `hit(c, item)` holds for any item, c being the frame's `column`, else 0
// (coalesce(when(hit_1, 1), ..., when(hit_n, 1), 0)). The flag is placed by a
// single projection (every other column, then the flag): each extra frame
// costs the driver a plan analysis, and each column method a round trip more
// than a function. Where `column` is not exactly one of the frame's names,
// the frame already has a column named `flag`, or two of its names differ in
// case only, the flag is built up under that name, the column dropped and the
// flag renamed, which places it where that column stood and, for a name that
// is no column, resolves `column` as Spark does.
// The module must have imported pyspark's functions module as `F`.
template <typename Hit>
py::object flag_frame(const Globals& g, py::object df, py::handle column, const char* flag, py::handle items,
                      Hit&& hit) {
  py::object F = g("F");
  py::str name(column);
  py::object columns = df.attr("columns");
  int has_flag = PySequence_Contains(columns.ptr(), py::str(flag).ptr());
  int has_column = has_flag < 0 ? 0 : PySequence_Contains(columns.ptr(), name.ptr());
  if (has_flag < 0 || has_column < 0) throw py::error_already_set();
  py::object c;  // looked up at the first item: without items a frame lacking `column` is no error
  py::list parts;
  for (py::handle item : items) {
    if (!c) c = has_column ? top_column(g, name) : df[name];
    parts.append(F.attr("when")(hit(c, item), 1));
  }
  parts.append(F.attr("lit")(0));
  py::object value = F.attr("coalesce")(*parts);
  if (has_flag || !has_column || !distinct_names(columns))
    return df.attr("withColumn")(flag, value).attr("drop")(name).attr("withColumnRenamed")(flag, name);
  py::list kept;  // quoted names: select reads each as the column of exactly that name
  for (py::handle other : columns)
    if (!other.equal(name)) kept.append(py::str(quoted_name(other)));
  kept.append(value.attr("alias")(name));
  return df.attr("select")(*kept);
}

// How `_get_features_to_evaluate` looks up its entries.
enum class FeatureLookup {
  Get,        // .get(): an absent metric type fails in the containment test
  Subscript,  // []: an absent metric type is a KeyError
};

// metrics_to_evaluate[<metric type>]["features"], or [] when nothing is
// configured or the metric's entry has no features.
inline py::object fairness_features(py::handle self, py::handle metrics_to_evaluate, FeatureLookup lookup) {
  py::object result = py::list();
  if (!metrics_to_evaluate.is_none() && py::len(metrics_to_evaluate) != 0) {
    py::object type = self.attr("get_metric_type")();
    py::object params = lookup == FeatureLookup::Get ? metrics_to_evaluate.attr("get")(type)
                                                     : py::object(metrics_to_evaluate[type]);
    int has = PySequence_Contains(params.ptr(), py::str("features").ptr());
    if (has < 0) throw py::error_already_set();
    if (has)
      result = lookup == FeatureLookup::Get ? params.attr("get")("features") : py::object(params[py::str("features")]);
  }
  return result;
}

// Binds the names evaluate_fairness and fairness_metric_class look up.
inline void import_fairness_metric_names(const Globals& g) {
  g.import_from("kestrava.common.utils.measure_journal", "MetricLogger");
  g.import_from("kestrava.core.metric", "Metric");
  g.import_from("kestrava.common.utils.constants", "MeasureFamilyType");
  g.import_from("kestrava.common.utils.constants", "FairnessMetricType");
  g.import_from("tessaly.lookup", "service_provider");
  g.import_from("pyspark.sql", "SparkSession");
  g.import_from("pyspark.sql", "DataFrame");
  g.import_from("kestrava.metrics.fairness.impl.equity_tools", "FairnessMetricUtils");
  g.import_module("numpy", "np");
  g.import_module("pyspark.sql.functions", "F");
}

// evaluate() of a fairness metric. Checks the declared argument kinds, logs
// `texts.started`, then (inside guarded_evaluation) checks the inputs and the
// settings every fairness metric needs, raising ValueError on the first fault,
// and runs `body(const FairnessRun&, py::list& values)`. Logs `texts.finished`
// and returns {metric type: values}.
// The module must have imported those names (import_fairness_metric_names).
template <typename Body>
py::object evaluate_fairness(const Globals& g, const FairnessTexts& texts, py::handle self, py::handle spark,
                             py::handle configuration, py::handle data_frame, py::handle evaluation_request,
                             py::handle sources, Body&& body) {
  check_metric_args(configuration, evaluation_request, sources);
  py::object logger = g("MetricLogger")(g.module_name());
  logger.attr("log_info")(texts.started);
  py::list values;

  guarded_evaluation(logger, [&]() -> py::object {
    FairnessRun run;
    run.globals = &g;
    run.logger = logger;
    run.utils = g("FairnessMetricUtils");
    run.data_frame = py::reinterpret_borrow<py::object>(data_frame);

    py::object err = py::none();
    if (spark.is_none() || configuration.is_none() || data_frame.is_none())
      err = py::str("Parameters invalid: spark, configuration or dataframe is None.");
    else if (py::len(configuration) == 0)
      err = py::str("Parameters configuration is empty.");
    else if (!py::isinstance(data_frame, g("DataFrame")))
      err = py::str("Parameters invalid: dataframe is not a spark dataframe.");
    if (truthy(err)) fairness_value_error(err);

    py::object conf = py::reinterpret_borrow<py::object>(configuration).attr("get")("configuration");
    run.problem_type = conf.attr("get")("problem_type");
    run.label_column = conf.attr("get")("label_column");
    py::object fairness = conf.attr("get")(self.attr("get_measure_family_type")());
    py::object metrics_to_evaluate = fairness.attr("get")("metrics_configuration");
    run.features = self.attr("_get_features_to_evaluate")(metrics_to_evaluate);
    run.label_favorable = fairness.attr("get")("favourable_label");
    run.protected_attributes = fairness.attr("get")("protected_attributes");

    if (run.problem_type.is_none() || run.label_column.is_none() || run.label_favorable.is_none() ||
        run.protected_attributes.is_none()) {
      err = py::str("Configuration has empty value: problem_type: " + str(run.problem_type) +
                    "; label_column: " + str(run.label_column) + "; label_favorable: " + str(run.label_favorable) +
                    "; " + texts.protected_label + ": " + str(run.protected_attributes));
    } else if (!run.has_column(run.label_column)) {
      err = format("the input dataframe does not has label_column: {}", run.label_column);
    } else if (!PyList_CheckExact(run.protected_attributes.ptr())) {
      err = py::str("Protected attributes should be a list");
    } else if (py::len(run.features) == 0) {
      err = py::str(texts.features_missing);
    }
    if (truthy(err)) fairness_value_error(err);

    body(static_cast<const FairnessRun&>(run), values);
    return py::none();
  });

  logger.attr("log_info")(texts.finished);
  py::dict result;
  result[self.attr("get_metric_type")()] = values;
  return check_result(result, Kind::Map);
}

// The class of a fairness metric on `Metric`: its family (FAIRNESS), its type
// (FairnessMetricType.<type_member>.value) and `evaluate` with its empty
// defaults; the caller adds the rest and finishes it. The module must have
// imported those names (import_fairness_metric_names).
template <typename Evaluate>
ClassBuilder fairness_metric_class(const Globals& g, const char* name, const char* doc, const char* type_member,
                                   Evaluate&& evaluate, py::handle empty_request, py::handle empty_sources) {
  const Globals* gp = &g;
  ClassBuilder b(g, name, py::make_tuple(g("Metric")));
  b.doc(doc)
      .def("get_measure_family_type",
           [gp](py::object self) { return (*gp)("MeasureFamilyType").attr("FAIRNESS").attr("value"); },
           py::arg("self"))
      .def("get_metric_type",
           [gp, type_member](py::object self) {
             return check_result((*gp)("FairnessMetricType").attr(type_member).attr("value"), Kind::Text);
           },
           py::arg("self"))
      .def("evaluate", std::forward<Evaluate>(evaluate), py::arg("self"), py::arg("spark"), py::arg("configuration"),
           py::arg("data_frame"), py::arg("evaluation_request") = empty_request,
           py::arg("sources") = empty_sources);
  return b;
}

}  // namespace kv
