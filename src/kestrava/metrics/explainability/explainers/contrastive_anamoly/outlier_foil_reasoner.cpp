// Contrastive anomaly explainer: attributes each record's deviation from the
// regression model's prediction to its features by likelihood compensation,
// completing missing cells from supplied statistics first.
//
// Missing cells: X (selected columns by records) is standardised per column,
// Z = (X - mean) / std, completed by the imputation routine from the loadings
// w and means mu, and restored as Z * std + mean. Scores of one-hot columns
// fold per run of same-prefix names: a run's one-hot columns whose |score|
// equals the run's largest |score| become 1, the others are left out. A record
// whose shift is not finite, or whose fit found no step that lowers its
// objective or moves its prediction, gets an entry {"error_msg": ...} in its
// place. The scales set the fit's unit per feature: NaN, infinite or negative
// ones are refused before the model sees a record.
#include "kv/dense.hpp"

namespace py = pybind11;
namespace kd = kv::dense;
// Builds a Python class that explains how single records of a regression model deviate from their
// labels, one score per feature. Construction checks the parameters and puts statistics and scales
// on the object. A batch then goes through explain_data, which converts the input, notes which
// cells are missing, fills them, scores the records one at a time and formats each result as a
// dict. The steps share state through attributes of the object: the scoring function and the
// missing-cell mask are replaced on each batch call, and explain_row reads the scoring function,
// so it must be set before a row is explained.
KV_MODULE_GLOBALS;

namespace {

const char* const kModuleName = "kestrava.metrics.explainability.explainers.contrastive_anamoly.outlier_foil_reasoner";
// Also the class part of the mangled names such as _ContrastiveAnomalyExplainer__prepare_data,
// which are spelled out in full below; a rename has to change those strings too.
const char* const kSelf = "ContrastiveAnomalyExplainer";
// The placeholders take the record's position in the batch first, then the reason.
const char* const kUnable = "Unable to get the likelihood-compensation scores for index:{}.Reason:{}";
const char* const kNotFinite = "the shift is not finite: {}";
const char* const kBadScale =
    "x_scales must be a finite number of at least 0 for every feature (the standard deviation of the feature "
    "over the test inputs), got {}";

// Identical objects count as equal without a call to their comparison, so a NaN object equals
// itself here. A comparison that raises is passed on as the Python exception rather than read as
// true.
bool equal(py::handle a, py::handle b) {
  int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq == 1;
}

bool contains(py::handle container, py::handle item) {
  int found = PySequence_Contains(container.ptr(), item.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

[[noreturn]] void attribute_error(py::handle msg) { kv::raise(kv::builtins("AttributeError"), msg); }

// The parameters are keyed by the metric's value, not by the enum member. Absent or empty
// parameters become an empty dict, so the later get calls work and validate can report what is
// missing.
py::object parameters_of(py::handle config) {
  py::object params = config.attr("parameters").attr("get")(
      G("ExplainabilityMetricType").attr("CONTRASTIVE_ANAMOLY").attr("value"));
  if (!kv::truthy(params)) return py::dict();
  return params;
}

void init(py::object self, py::object explain_config) {
  // initialize reads self.config, so the base constructor has to run first. It is called as an
  // attribute, so a subclass's own version is used.
  kv::super(G(kSelf), self).attr("__init__")(explain_config);
  self.attr("initialize")();
}

bool is_supported(py::object self) {
  py::object config = self.attr("config");
  // The enum members are compared by identity, so a plain string with the same text in the
  // configuration does not match.
  return config.attr("input_data_type").is(G("InputDataType").attr("STRUCTURED")) &&
         config.attr("problem_type").is(G("ProblemType").attr("REGRESSION")) &&
         contains(config.attr("metric_types"), G("ExplainabilityMetricType").attr("CONTRASTIVE_ANAMOLY"));
}

void validate(py::object self, py::object parameters) {
  py::object config = self.attr("config");
  // Absent columns are collected before raising, so one error names them all. An empty feature
  // list counts as absent, like None.
  py::list missing;
  if (config.attr("label_column").is_none()) missing.append("label_column");
  if (config.attr("prediction_column").is_none()) missing.append("prediction_column");
  py::object features = config.attr("features");
  if (features.is_none() || !kv::truthy(features)) missing.append("feature_columns");
  if (kv::truthy(missing)) attribute_error(kv::format("Missing inputs .Details :{}", missing));
  // Just None is refused, so a value of 0 passes this check; the same holds for x_scales below,
  // where initialize turns zeros into 1.
  if (parameters.attr("get")("sigma_yf").is_none())
    attribute_error(py::str(
        "sigma_yf is a mandatory parameter for LC to give accurate results. It can be computed as "
        "(y_test - model.predict(X_test)).std())"));
  if (parameters.attr("get")("x_scales").is_none())
    attribute_error(py::str(
        "x_scales is a mandatory parameter for LC to give accurate results. It can be computed as "
        "X_test.std(axis=0))"));
}

void initialize(py::object self) {
  py::object params = parameters_of(self.attr("config"));
  self.attr("validate")(params);
  py::object np = G("np");
  // Cleared first, so that a repeated initialize without lc_stats does not keep the statistics of
  // the previous one.
  self.attr("std") = py::none();
  self.attr("mu") = py::none();
  self.attr("w") = py::none();
  self.attr("mean") = py::none();
  py::object stats = params.attr("get")("lc_stats");
  self.attr("lc_stats") = stats;
  if (kv::truthy(stats)) {
    py::object get = stats.attr("get");
    self.attr("std") = get("std");
    self.attr("w") = np.attr("array")(get("w"));
    self.attr("mu") = np.attr("array")(get("mu"));
    self.attr("mean") = get("mean");  // a mean of 0 is a mean
  }
  self.attr("sigma_yf") = params.attr("get")("sigma_yf");
  self.attr("ohe_columns") = params.attr("get")("one_hot_encoded_columns");
  // np.array makes a copy, so the replacement of zeros below does not write into the caller's
  // parameters.
  py::object scales = np.attr("array")(params.attr("get")("x_scales"));
  // one number serves every feature
  if (py::int_(scales.attr("ndim")).cast<long>() == 0)
    scales = np.attr("repeat")(scales, py::len(self.attr("config").attr("features")));
  // A feature that does not vary has scale 0, and 1 takes its place: [0, 2.5] becomes [1, 2.5].
  // NaN and negative scales do not equal 0, so they stay as they are and are refused by
  // check_scales.
  py::object zeros = py::reinterpret_steal<py::object>(PyObject_RichCompare(scales.ptr(), py::int_(0).ptr(), Py_EQ));
  if (!zeros) throw py::error_already_set();
  scales[zeros] = py::int_(1);
  self.attr("x_scales") = scales;
}

// Entry of a record without scores, with a warning record.
py::dict failed_record(size_t index, py::handle reason) {
  // The index is the record's position in the batch, not its label in the data frame's index.
  py::str message = kv::format(kUnable, py::int_(index), reason);
  G("logger").attr("log_warning")(message);
  py::dict entry;
  entry["error_msg"] = message;
  return entry;
}

py::object explain_data(py::object self, py::object data, py::object scoring_fn) {
  py::list result;
  // Stored before the loop because explain_row passes it on to the fit.
  self.attr("predict_proba") = scoring_fn;
  py::object frame = self.attr("convert_to_pandas")(data);
  // Taken before the cells are filled; a mask of the prepared data would no longer show which
  // values were missing.
  self.attr("mask_array") = frame.attr("isna")();
  py::object prepared = self.attr("_ContrastiveAnomalyExplainer__prepare_data")(py::arg("data_rows") = frame);
  py::list records = prepared.attr("to_dict")("records");
  py::list masks = self.attr("mask_array").attr("to_dict")("records");
  py::object format = self.attr("_ContrastiveAnomalyExplainer__format_explanation");
  // Records and masks are paired by position, so the preparation must keep the row order.
  const size_t n = std::min(py::len(records), py::len(masks));
  for (size_t i = 0; i < n; ++i) {
    py::object scores;
    try {
      scores = self.attr("explain_row")(records[i]);
    } catch (py::error_already_set& e) {
      // Just this error is turned into an entry for its record; other exceptions end the whole
      // batch. The entry keeps results aligned with the input records.
      if (!e.matches(G("lc").attr("NoDescentError"))) throw;
      result.append(failed_record(i, kv::pystr(e.value())));
      continue;
    }
    // A single NaN or infinite score fails the whole record, not just the feature it belongs to.
    if (kv::truthy(G("np").attr("isfinite")(scores).attr("all")()))
      result.append(format(scores, masks[i]));
    else
      result.append(failed_record(i, kv::format(kNotFinite, scores)));
  }
  return result;
}

// A flat list of per-column statistics as a column (one value per selected
// column), so that it broadcasts down the columns of the transposed data and
// not across its records; other forms are used as given.
py::object per_column(py::object stat) {
  if (stat.is_none()) return stat;
  py::object values = G("np").attr("asarray")(stat);
  // With 3 columns and 5 records the data is 3 by 5: a flat list of 3 becomes 3 by 1 and fits. A
  // single number has no dimensions and passes unchanged, as it broadcasts to every cell.
  if (py::int_(values.attr("ndim")).cast<long>() != 1) return stat;
  return values.attr("reshape")(-1, 1);
}

py::object prepare_data(py::object self, py::object data_rows) {
  py::object config = self.attr("config");
  py::list columns;
  // The names go into a new list, so that appending the label does not change the configuration's
  // own feature list.
  for (py::handle f : config.attr("features")) columns.append(f);
  columns.append(config.attr("label_column"));
  py::object selection = data_rows[columns];
  // The label is checked and filled along with the features. Without missing cells the selection
  // goes on unchanged, and lc_stats is not needed.
  if (!kv::truthy(selection.attr("isna")().attr("to_numpy")().attr("any")())) return selection;

  G("logger").attr("log_info")("Input data frame contains NaNs. Replacing the NaN values for computation.");
  if (self.attr("lc_stats").is_none())
    attribute_error(py::str(
        "lc_stats is a mandatory parameter when the input data contains NaNs. Please provide lc_stats in "
        "parameters and retry."));
  py::object np = G("np");
  py::object mean = per_column(self.attr("mean"));
  py::object std = per_column(self.attr("std"));
  // one row per selected column, one column per record
  py::object values = selection.attr("to_numpy")(py::arg("dtype") = np.attr("float64")).attr("T");
  // NaN passes through this arithmetic, so the gaps are still marked for the imputation. With mean
  // 10 and std 2, a cell of 14 becomes 2, and a filled value of 0.5 is restored below as 11.
  py::object standardised = (values - mean) / std;
  py::object filled = G("bpca").attr("impute_transfer")(standardised, self.attr("w"), py::arg("mu") = self.attr("mu"));
  py::object completed = filled[py::int_(0)];
  py::object restored = completed * std + mean;
  // Transposed back to one row per record. The new frame is numbered from 0, which does no harm as
  // records are matched by position.
  return G("pd").attr("DataFrame")(restored.attr("T"), py::arg("columns") = columns);
}

// Scales of a real kind, read as float64, must be finite and at least 0.
void check_scales(py::handle scales) { kd::check_real_at_least_zero(G("np").attr("asarray")(scales), kBadScale); }

py::object explain_row(py::object self, py::object data_row) {
  py::object config = self.attr("config");
  // Checked on each row because x_scales is an ordinary attribute that may be replaced after
  // initialize, and explain_row can be called by itself.
  check_scales(self.attr("x_scales"));
  py::list values;
  // Values follow the configured feature order, which format_explanation relies on to turn score
  // positions back into names.
  for (py::handle f : config.attr("features")) values.append(data_row[f]);
  py::list rows;
  rows.append(values);
  py::object xtest = G("np").attr("array")(rows);
  py::object ytest = data_row[config.attr("label_column")];
  py::object run = G("lc").attr("lc")(py::arg("Xtest") = xtest, py::arg("ytest") = ytest,
                                      py::arg("predict_proba") = self.attr("predict_proba"),
                                      py::arg("X_scales") = self.attr("x_scales"),
                                      py::arg("sigma_yf") = self.attr("sigma_yf"));
  // The fit receives a table of one row, so the first result belongs to this record.
  return run[py::int_(0)];
}

py::object format_explanation(py::object self, py::object explanation, py::object mask_row) {
  py::dict out;
  py::object features = self.attr("config").attr("features");
  py::int_ zero(0);
  Py_ssize_t i = 0;
  for (py::handle score : explanation) {
    // The position advances before a zero score is skipped, so later scores keep their names:
    // scores [0, 0.4] for features a and b give {b: 0.4}.
    const Py_ssize_t at = i++;
    if (equal(score, zero)) continue;
    py::object name = features[py::int_(at)];
    // A nonzero score that rests on a filled value is reported as NaN, which names the feature
    // without giving its score. A missing feature with score 0 is dropped like the others.
    if (kv::truthy(mask_row[name]))
      out[name] = G("np").attr("nan");
    else
      out[name] = score;
  }
  if (kv::truthy(self.attr("ohe_columns")))
    return self.attr("_ContrastiveAnomalyExplainer__format_ohe_explanation")(out);
  return std::move(out);
}

// The key is the text before the first underscore: color_red gives color, and a name without an
// underscore is its own key.
py::object grouping_func(py::object self, py::object k) { return k.attr("split")("_")[py::int_(0)]; }

py::object format_ohe_explanation(py::object self, py::object lc_exp) {
  py::dict out;
  py::object ohe = self.attr("ohe_columns");
  py::list keys(lc_exp);
  py::list items(lc_exp.attr("items")());
  // groupby joins just neighbouring equal keys, so the columns of one category must stand next to
  // each other in the feature order to form one run.
  py::object runs = G("groupby")(keys, py::arg("key") = self.attr("grouping_func"));
  for (py::handle group : runs) {
    // The group is drained into a list at once, because it shares its iterator with groupby and is
    // lost when the loop moves on. A group has at least one key, so run[0] exists.
    py::list run(py::tuple(py::reinterpret_borrow<py::object>(group))[1]);
    // largest absolute score of the run; a later one wins only when strictly greater
    py::object peak = py::reinterpret_steal<py::object>(PyNumber_Absolute(py::object(lc_exp[run[0]]).ptr()));
    if (!peak) throw py::error_already_set();
    for (size_t j = 1; j < py::len(run); ++j) {
      py::object v = py::reinterpret_steal<py::object>(PyNumber_Absolute(py::object(lc_exp[run[j]]).ptr()));
      if (!v) throw py::error_already_set();
      if (v > peak) peak = v;
    }
    py::object negated = py::reinterpret_steal<py::object>(PyNumber_Negative(peak.ptr()));
    if (!negated) throw py::error_already_set();
    // only the run's own one-hot columns can take its peak
    for (py::handle key : run) {
      py::object score = lc_exp[key];
      // For color_red 0.2 and color_blue -0.5 the peak is 0.5, so color_blue matches the negated
      // peak and becomes 1, while color_red is left out. Ties all become 1. The peak covers the
      // whole run, so a larger score of a column that is not one-hot leaves the run without a 1.
      if ((equal(score, peak) || equal(score, negated)) && contains(ohe, key)) out[key] = py::int_(1);
    }
  }
  // The remaining features keep their scores and follow the one-hot entries in the result.
  for (py::handle item : items) {
    py::tuple kv_pair = py::reinterpret_borrow<py::tuple>(item);
    if (!contains(ohe, kv_pair[0])) out[kv_pair[0]] = kv_pair[1];
  }
  return std::move(out);
}

py::object convert_to_pandas(py::object self, py::object df) {
  // A pandas frame is returned as it is, not copied; other input must offer toPandas, as Spark
  // data frames do.
  if (py::isinstance(df, G("pd").attr("DataFrame"))) return df;
  return df.attr("toPandas")();
}

}  // namespace

PYBIND11_MODULE(outlier_foil_reasoner, m) {
  G.bind(m);
  G.import_module("numpy", "np");
  G.import_module("pandas", "pd");
  G.import_from("itertools", "groupby");
  G.import_from("operator", "itemgetter");
  // The module is bound as lc and holds a function of the same name, hence the doubled lookup in
  // explain_row.
  G.import_from("kestrava.metrics.explainability.explainers.contrastive_anamoly", "probe_core", "lc");
  G.import_from("kestrava.metrics.explainability.explainers.contrastive_anamoly", "probe_aids", "util");
  G.import_from("kestrava.metrics.explainability.root_reasoner", "BaseExplainer");
  G.import_from("kestrava.metrics.explainability.rationale_settings", "ExplainConfig");
  G.import_from("kestrava.metrics.explainability.fit_sample", "TrainingData");
  G.import_from("kestrava.common.utils.constants", "ProblemType");
  G.import_from("kestrava.common.utils.constants", "InputDataType");
  G.import_from("kestrava.common.utils.constants", "ExplainabilityMetricType");
  G.import_from("kestrava.metrics.explainability", "component_fill", "bpca");
  G.import_from("kestrava.common.utils.measure_journal", "MetricLogger");
  // Needs the MetricLogger import above; the functions look the logger up by this name when they
  // run.
  G.set("logger", G("MetricLogger")(kModuleName));

  // method documentation texts without generated signature lines
  py::options options;
  options.disable_function_signatures();
  // BaseExplainer is looked up here, so the class must be built after the imports.
  kv::ClassBuilder(G, kSelf, py::make_tuple(G("BaseExplainer")))
      .doc("Contrastive Anomaly Explainer")
      .def("__init__", &init, py::arg("self"), py::arg("explain_config"))
      .def("is_supported", &is_supported, py::arg("self"))
      .def("validate", &validate, py::arg("self"), py::arg("parameters"))
      .def("initialize", &initialize, py::doc("Optionally, set parameters for the explainer."), py::arg("self"))
      .def("explain_data", &explain_data, py::arg("self"), py::arg("data"), py::arg("scoring_fn"))
      .def("__prepare_data", &prepare_data,
           py::doc("Below pre processing steps are done.\nUpdate the NaN/Unknown values using the bpca util method"),
           py::arg("self"), py::arg("data_rows"))
      .def("explain_row", &explain_row, py::doc("Explain one or more input instances."), py::arg("self"),
           py::arg("data_row"))
      .def("__format_explanation", &format_explanation,
           py::doc("formats the explanation as a dict of {feature_name: feature_weight}\n"
                   "returns a dict of explanations with non zero feature weights"),
           py::arg("self"), py::arg("explanation"), py::arg("mask_row"))
      .def("grouping_func", &grouping_func, py::arg("self"), py::arg("k"))
      .def("__format_ohe_explanation", &format_ohe_explanation,
           py::doc("Obtain the max value per categorical column and set the explanation for that category as 1"),
           py::arg("self"), py::arg("lc_exp"))
      .def("convert_to_pandas", &convert_to_pandas, py::arg("self"), py::arg("df"))
      .finish();
}
