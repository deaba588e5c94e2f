// Prototype explainer: explains records of a structured classifier by the
// weighted training records of their predicted class that the ProtoDash
// selection finds most representative, with per-feature similarity weights.
//
// Pool: the encoded training records whose label equals the first record's
// predicted label (with missing values dropped, only complete ones; filled, a
// record's gap takes the mean or first mode of its column among the records
// explained together, else the value that fills the training column). Shares:
// the solver's weights rounded to prototype_count decimals (at most 308),
// divided by their sum (a zero sum is an error). Feature weight of prototype
// i, feature j: exp(-|x_j - z_ij| / (std_j(z) + 1e-10)), x the first input record.
#include "kv/toolkit.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
KV_MODULE_GLOBALS;

namespace {

const char* const kModuleName = "kestrava.metrics.explainability.explainers.protodash.exemplar_reasoner";
const char* const kUnsupported = "Exemplar reasoner support is available only for structured classification type";
const char* const kNoTrainingData = "Training data cannot be empty";
const char* const kEmptyInput =
    "input_df after dropping NaN is empty , please retry by updating NaNs with valid values";
const char* const kNoPrototype = "No prototype was chosen from the training records of the predicted label";
const char* const kZeroWeights = "The prototype weights sum to {} after rounding to {} decimal places (prototype_count)";

// Most decimals NumPy's around can round a double to: it scales by 10**decimals,
// and 10**309 overflows, which makes every rounded weight NaN.
constexpr int kMaxDecimals = 308;

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

[[noreturn]] void raise_attribute_error(py::handle msg) { kv::raise(py::handle(PyExc_AttributeError), msg); }

bool contains(py::handle collection, py::handle item) {
  int found = PySequence_Contains(collection.ptr(), item.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

py::object logger() { return G("logger"); }

// A new list of the items (py::list(x) would share x when it is a list).
py::list new_list(py::handle items) {
  PyObject* copy = PySequence_List(items.ptr());
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(copy);
}

py::object private_method(py::handle self, const char* name) {
  return self.attr((std::string("_ExemplarReasoner__") + name).c_str());
}

// Sum of n values `stride` apart, in the pairwise order of NumPy's add.reduce
// (so that the spread below is bit for bit numpy.std of the column).
double pairwise_sum(const double* a, Py_ssize_t n, Py_ssize_t stride) {
  if (n < 8) {
    double res = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) res += a[i * stride];
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j * stride];
    Py_ssize_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (int j = 0; j < 8; ++j) r[j] += a[(i + j) * stride];
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i * stride];
    return res;
  }
  Py_ssize_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2, stride) + pairwise_sum(a + n2 * stride, n - n2, stride);
}

// Population standard deviation of a strided column, as numpy.std computes it.
double column_std(const double* a, Py_ssize_t n, Py_ssize_t stride) {
  const double mean = pairwise_sum(a, n, stride) / static_cast<double>(n);
  std::vector<double> sq(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    double d = a[i * stride] - mean;
    sq[i] = d * d;
  }
  return std::sqrt(pairwise_sum(sq.data(), n, 1) / static_cast<double>(n));
}

// Exponents of the feature weights: -|x_j - Z_ij| / (std_j(Z) + 1e-10), with x
// the first row of `input`.
py::object weight_exponents(py::handle prototypes, py::handle input) {
  Array z = py::reinterpret_borrow<Array>(G("np").attr("ascontiguousarray")(prototypes, py::arg("dtype") = "float64"));
  Array x = py::reinterpret_borrow<Array>(G("np").attr("ascontiguousarray")(input, py::arg("dtype") = "float64"));
  if (z.ndim() != 2 || x.ndim() != 2) kv::raise_value_error("prototype and input values must be two-dimensional");
  const Py_ssize_t k = z.shape(0), n = z.shape(1);
  if (n > 0 && (x.shape(0) < 1 || x.shape(1) < n))
    kv::raise(py::handle(PyExc_IndexError), "the input values hold fewer columns than the prototypes' features");
  Array out({k, n});
  const double* zd = z.data();
  const double* xd = x.data();
  double* od = out.mutable_data();
  for (Py_ssize_t j = 0; j < n; ++j) {
    const double spread = column_std(zd + j, k, n) + 1e-10;
    for (Py_ssize_t i = 0; i < k; ++i) od[i * n + j] = (-1.0 * std::fabs(xd[j] - zd[i * n + j])) / spread;
  }
  return std::move(out);
}

// Rows of a two-dimensional float array whose last column equals `value`.
py::object rows_with_last(py::handle values, double value) {
  Array a = py::reinterpret_borrow<Array>(G("np").attr("ascontiguousarray")(values, py::arg("dtype") = "float64"));
  if (a.ndim() != 2) kv::raise_value_error("the reference values must be two-dimensional");
  const Py_ssize_t rows = a.shape(0), cols = a.shape(1);
  if (cols == 0) kv::raise(py::handle(PyExc_IndexError), "the reference values have no columns");
  const double* src = a.data();
  std::vector<Py_ssize_t> keep;
  for (Py_ssize_t r = 0; r < rows; ++r)
    if (src[r * cols + cols - 1] == value) keep.push_back(r);
  Array out({static_cast<Py_ssize_t>(keep.size()), cols});
  double* dst = out.mutable_data();
  for (size_t i = 0; i < keep.size(); ++i)
    std::copy(src + keep[i] * cols, src + (keep[i] + 1) * cols, dst + i * cols);
  return std::move(out);
}

// ---------------------------------------------------------------------------
// Set-up

bool is_supported(py::object self) {
  py::object config = self.attr("config");
  if (!config.attr("input_data_type").is(G("InputDataType").attr("STRUCTURED"))) return false;
  if (config.attr("problem_type").is(G("ProblemType").attr("REGRESSION"))) return false;
  return contains(config.attr("metric_types"), G("ExplainabilityMetricType").attr("PROTODASH"));
}

void validate(py::object self) {
  py::object config = self.attr("config");
  if (config.attr("training_data").is_none()) raise_attribute_error(py::str(kNoTrainingData));
  py::list missing;
  if (config.attr("label_column").is_none()) missing.append("label_column");
  if (config.attr("prediction_column").is_none()) missing.append("prediction_column");
  py::object features = config.attr("features");
  if (features.is_none() || py::len(features) == 0) missing.append("feature_columns");
  if (py::len(missing) > 0) raise_attribute_error(kv::format("Missing inputs .Details :{}", missing));
}

void initialize(py::object self) {
  if (!kv::truthy(self.attr("is_supported")())) kv::raise_plain(kUnsupported);
  self.attr("validate")();
  py::object config = self.attr("config");
  py::object parameters = config.attr("parameters");
  if (!kv::truthy(parameters)) parameters = py::dict();
  py::object inputs = parameters.attr("get")(G("ExplainabilityMetricType").attr("PROTODASH").attr("value"));
  self.attr("protodash_inputs") = kv::truthy(inputs) ? inputs : py::dict();
  py::object training = G("convert_to_pandas")(config.attr("training_data"));
  self.attr("training_data") = training;
  if (!training.is_none() && training.attr("shape")[py::int_(0)].cast<py::object>().equal(py::int_(0)))
    raise_attribute_error(py::str(kNoTrainingData));
  self.attr("class_labels") = py::list(training[config.attr("label_column")].attr("unique")());
  private_method(self, "get_protodash_inputs")();
  private_method(self, "preprocess")();
}

void get_protodash_inputs(py::object self) {
  py::object get = self.attr("protodash_inputs").attr("get");
  py::object row_wise = get("explain_row_wise");
  self.attr("explain_row_wise") = row_wise.is_none() ? py::object(py::bool_(true)) : row_wise;
  py::object count = get("prototype_count");
  self.attr("prototype_count") = kv::truthy(count) ? count : py::object(py::int_(5));
  py::object drop_na = get("drop_na");
  self.attr("drop_na") = drop_na.is_none() ? py::object(py::bool_(true)) : drop_na;
}

// ---------------------------------------------------------------------------
// Data preparation

// Names of the columns of `frame[columns]` that are of object dtype.
py::list object_columns(py::handle frame, py::handle columns) {
  return py::list(frame[columns].attr("select_dtypes")(py::arg("include") = "object").attr("columns"));
}

// Fills the feature gaps left in `frame` (in place) with the values that filled
// the training frame's gaps. A column without gaps in training takes the value
// its fill would use, taken from the training values when first needed and kept.
void fill_from_training(py::object self, py::object frame) {
  py::object config = self.attr("config");
  py::object features = config.attr("features");
  py::object values = self.attr("training_fill_values");
  py::list columns(frame.attr("columns"));
  for (py::handle name : features) {
    if (!columns.contains(name)) continue;
    py::object column = frame[name];
    if (!kv::truthy(column.attr("isna")().attr("any")())) continue;
    if (!contains(values, name)) {
      py::list one;
      one.append(name);
      values.attr("update")(
          G("get_fill_values")(self.attr("training_data")[one], features, self.attr("categorical_columns")));
    }
    if (contains(values, name)) frame[name] = column.attr("fillna")(values[name]);
  }
}

// A new frame in either case: the caller's frame is never filled. A gap takes
// the mean (first mode) of its column among the records to explain and, where
// none of them has a value there (always so for a single record), the value
// that filled the training frame.
py::object adjust_na(py::object self, py::object input_df) {
  if (kv::truthy(self.attr("drop_na")))
    return input_df.attr("dropna")(py::arg("axis") = kv::truthy(self.attr("explain_row_wise")) ? 1 : 0);
  py::object config = self.attr("config");
  py::list feature_columns = new_list(config.attr("features"));
  feature_columns.append(config.attr("prediction_column"));
  py::list categorical = object_columns(input_df, feature_columns);
  py::object filled = G("replace_nans")(input_df.attr("copy")(), feature_columns, categorical);
  fill_from_training(self, filled);
  return filled;
}

// Label-encodes the categorical columns of `frame` (in place) with encoders
// fitted on the values present: a missing cell is no category and stays
// missing (NaN), so that the selection's dropna keeps its record out of every
// pool. Returns the encoder map.
py::object encode_present(py::list categorical, py::object frame) {
  py::object encoders = kv::unpack<2>(G("get_encoded_df")(py::list(), frame))[1];  // a new, empty map
  py::object np = G("np");
  for (py::handle name : categorical) {
    py::object column = frame[name];
    py::object present = column.attr("notna")();
    py::object codes = G("pd").attr("Series")(np.attr("nan"), py::arg("index") = frame.attr("index"),
                                              py::arg("dtype") = "float64");
    codes.attr("loc")[present] = encoders[name].attr("fit_transform")(column[present]);
    frame[name] = codes;
  }
  return encoders;
}

void preprocess(py::object self) {
  py::object config = self.attr("config");
  py::object features = config.attr("features");
  py::object label = config.attr("label_column");
  py::object training = self.attr("training_data");
  py::list categorical = object_columns(training, features);
  if (!categorical.contains(label) && kv::str(training[label].attr("dtype")) == "object") categorical.append(label);
  self.attr("categorical_columns") = categorical;
  py::list protodash_columns = new_list(features);
  protodash_columns.append(label);
  const bool drop_na = kv::truthy(self.attr("drop_na"));
  // filled on a copy: the training frame stays the caller's as it was; the
  // values that fill its gaps are kept for the gaps of the records to explain
  py::object fill_values = py::dict();
  if (!drop_na) {
    py::object gaps = training.attr("columns")[training.attr("isna")().attr("any")()];
    fill_values = G("get_fill_values")(training[gaps], features, categorical);
    self.attr("training_data") = G("replace_nans")(training.attr("copy")(), features, categorical);
  }
  self.attr("training_fill_values") = fill_values;
  py::object restricted = self.attr("training_data")[protodash_columns].attr("copy")();
  py::object encoded = restricted, encoders;
  if (drop_na && kv::truthy(restricted[categorical].attr("isna")().attr("to_numpy")().attr("any")()))
    encoders = encode_present(categorical, restricted);
  else {
    auto parts = kv::unpack<2>(G("get_encoded_df")(categorical, restricted));
    encoded = parts[0];
    encoders = parts[1];
  }
  self.attr("training_df_encoded") = encoded;
  self.attr("training_data_di") = encoders;
}

py::object get_details_for_input_df(py::object self, py::object input_df) {
  py::object configured = self.attr("config").attr("features");
  py::list features;
  for (py::handle name : input_df.attr("columns"))
    if (contains(configured, name)) features.append(name);
  py::list categorical;
  for (py::handle name : self.attr("categorical_columns"))
    if (features.contains(name)) categorical.append(name);
  return py::make_tuple(features, categorical);
}

// ---------------------------------------------------------------------------
// Explanation flow

py::object explain_data(py::object self, py::object data) {
  py::list entries;
  py::object config = self.attr("config");
  py::object frame = G("convert_to_pandas")(data);
  py::list columns = new_list(config.attr("features"));
  py::object prediction = config.attr("prediction_column");
  columns.append(prediction);
  frame = frame[columns];
  if (kv::truthy(self.attr("explain_row_wise"))) {
    py::list names(frame.attr("columns"));
    py::object from_records = G("pd").attr("DataFrame").attr("from_records");
    Py_ssize_t position = 0;
    for (py::handle row : frame.attr("values")) {
      py::list records;
      records.append(row);
      py::object one = from_records(records, py::arg("columns") = names);
      entries.append(self.attr("explain_row")(one, py::int_(position)));
      ++position;
    }
    return entries;
  }
  py::object labels = self.attr("class_labels");
  for (py::handle label : frame[prediction].attr("unique")()) {
    if (!contains(labels, label)) continue;
    py::object mask = frame[prediction].attr("__eq__")(label);
    py::object rows = frame[mask].attr("copy")();
    entries.append(self.attr("explain_row")(rows));
  }
  return entries;
}

py::object explain_row(py::object self, py::object data_row, py::object index) {
  try {
    py::object result;
    kv::as_python([&] { result = self.attr("evaluate_protodash")(data_row); });
    return result;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    kv::Handling h(e);
    kv::print_exc();
    py::str message = kv::format("Unable to get prototype for index:{}.Reason:{}", index, e.value());
    logger().attr("log_warning")(message);
    py::dict entry;
    entry["error_msg"] = message;
    return entry;
  }
}

py::object evaluate_protodash(py::object self, py::object input_df) {
  logger().attr("log_info")("Prototype detection started ....");
  py::object frame = private_method(self, "adjust_na")(input_df);
  if (frame.is_none() || frame.attr("shape")[py::int_(0)].cast<py::object>().equal(py::int_(0))) kv::raise_plain(kEmptyInput);
  py::object inputs = self.attr("protodash_inputs");
  py::object response_type = inputs.attr("get")("response_type");
  if (!kv::truthy(response_type)) response_type = G("ProtodashResponseType").attr("ARRAY").attr("value");
  py::object config = self.attr("config");
  py::object prediction = config.attr("prediction_column");
  py::object label = config.attr("label_column");
  auto [features, categorical] = kv::unpack<2>(private_method(self, "get_details_for_input_df")(frame));
  // the prediction column takes the label's name in the adjusted frame, which
  // is always a new one (without pandas' copy warning for frames made by dropna)
  py::list names;
  for (py::handle name : frame.attr("columns")) names.append(name.equal(prediction) ? label : py::reinterpret_borrow<py::object>(name));
  frame.attr("columns") = names;
  py::list protodash_columns = new_list(features);
  protodash_columns.append(label);
  if (contains(self.attr("categorical_columns"), label)) categorical.attr("append")(label);

  py::object encoded_input =
      G("get_tranformed_df")(frame[protodash_columns].attr("copy")(), self.attr("training_data_di"), categorical);
  py::object input_np = encoded_input.attr("astype")("double").attr("values");

  py::object reference = self.attr("training_df_encoded")[protodash_columns].attr("copy")();
  if (kv::truthy(self.attr("drop_na"))) reference = reference.attr("dropna")(py::arg("axis") = 0);
  Array input_values = py::reinterpret_borrow<Array>(G("np").attr("ascontiguousarray")(input_np));
  if (input_values.ndim() != 2 || input_values.shape(1) == 0)
    kv::raise_value_error("the encoded input holds no columns");
  const double target = input_values.data()[input_values.shape(1) - 1];
  py::object reference_np = rows_with_last(reference.attr("astype")("double").attr("values"), target);

  auto [weights, indexes, set_values] = kv::unpack<3>(
      G("HeuristicSetSelection")(input_np, reference_np, py::arg("m") = self.attr("prototype_count")));
  (void)set_values;
  if (py::len(indexes) == 0) kv::raise_plain(kNoPrototype);
  py::object prototype_cols =
      G("pd").attr("DataFrame").attr("from_records")(reference_np[indexes], py::arg("columns") = protodash_columns);
  py::object np = G("np");
  py::object decimals = self.attr("prototype_count");
  if (decimals > py::int_(kMaxDecimals)) decimals = py::int_(kMaxDecimals);
  py::object rounded = np.attr("around")(weights, decimals);
  py::object total = np.attr("sum")(rounded);
  // shares of a zero (or undefined) total would all be NaN
  const double sum = kv::to_double(total);
  if (sum == 0.0 || !std::isfinite(sum))
    kv::raise(kv::builtins("Exception"), kv::format(kZeroWeights, total, decimals));
  prototype_cols[py::str("Weights")] = rounded / total;
  py::object sorted = prototype_cols.attr("sort_values")("Weights", py::arg("ascending") = false);
  return private_method(self, "format_explanation")(sorted, input_np, label, categorical, protodash_columns);
}

py::object format_explanation(py::object self, py::object prototype_cols, py::object input_df_np,
                              py::object prediction_column, py::object categorical_columns,
                              py::object protodash_columns) {
  py::object np = G("np");
  py::object prototypes = prototype_cols.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                                      py::slice(py::none(), py::int_(-2), py::none()))];
  py::object exponents = weight_exponents(prototypes.attr("values"), input_df_np);
  py::object weights = np.attr("exp")(exponents);
  if (contains(protodash_columns, prediction_column)) protodash_columns.attr("remove")(prediction_column);
  py::object feature_weights = G("pd").attr("DataFrame").attr("from_records")(
      np.attr("around")(weights.attr("astype")("double"), 2), py::arg("columns") = protodash_columns);

  py::object to_decode = categorical_columns.attr("copy")();
  py::object decoded = prototype_cols.attr("copy")();
  py::object part = G("get_decoded_df")(decoded[to_decode].attr("copy")(), self.attr("training_data_di"), to_decode);
  for (py::handle name : to_decode) decoded[name] = part[name];

  py::dict explanation;
  explanation["prototypes"] = G("transform_protdash_output")(decoded);
  explanation["feature_weights"] = G("transform_protdash_output")(feature_weights);
  logger().attr("log_info")("Prototype detection completed ....");
  return explanation;
}

}  // namespace

PYBIND11_MODULE(exemplar_reasoner, m) {
  G.bind(m);
  G.import_from("kestrava.common.utils.constants", "ExplainabilityMetricType");
  G.import_from("kestrava.common.utils.constants", "InputDataType");
  G.import_from("kestrava.common.utils.constants", "ProblemType");
  G.import_from("kestrava.common.utils.measure_journal", "MetricLogger");
  G.import_from("kestrava.metrics.explainability.rationale_settings", "ExplainConfig");
  G.import_from("kestrava.metrics.explainability.root_reasoner", "BaseExplainer");
  G.import_from("kestrava.metrics.explainability.explainers.exemplar_solver", "HeuristicSetSelection");
  const char* toolbox = "kestrava.metrics.explainability.explainers.protodash.exemplar_toolbox";
  for (const char* name : {"ProtodashResponseType", "convert_to_pandas", "get_decoded_df", "get_encoded_df",
                           "get_fill_values", "get_tranformed_df", "replace_nans", "transform_protdash_output"})
    G.import_from(toolbox, name);
  G.import_module("pandas", "pd");
  G.import_module("numpy", "np");

  G.set("logger", G("MetricLogger")(kModuleName));

  kv::ClassBuilder(G, "ExemplarReasoner", py::make_tuple(G("BaseExplainer")))
      .doc("Explains structured classification records by weighted prototypes of the training data (ProtoDash).")
      .def(
          "__init__",
          [](py::object self, py::object explain_config) {
            kv::super(G("ExemplarReasoner"), self).attr("__init__")(explain_config);
            self.attr("initialize")();
          },
          py::arg("self"), py::arg("explain_config"))
      .def("is_supported", &is_supported, py::arg("self"))
      .def("validate", &validate, py::arg("self"))
      .def("initialize", &initialize, py::arg("self"))
      .def("__get_protodash_inputs", &get_protodash_inputs, py::arg("self"))
      .def("__adjust_na", &adjust_na, py::arg("self"), py::arg("input_df"))
      .def("explain_data", &explain_data, py::arg("self"), py::arg("data"))
      .def("explain_row", &explain_row, py::arg("self"), py::arg("data_row"), py::arg("index") = py::none())
      .def("__preprocess", &preprocess, py::arg("self"))
      .def("__get_details_for_input_df", &get_details_for_input_df, py::arg("self"), py::arg("input_df"))
      .def("evaluate_protodash", &evaluate_protodash, py::arg("self"), py::arg("input_df"))
      .def("__format_explanation", &format_explanation, py::arg("self"), py::arg("prototype_cols"),
           py::arg("input_df_np"), py::arg("prediction_column"), py::arg("categorical_columns"),
           py::arg("protodash_columns"))
      .finish();
}
