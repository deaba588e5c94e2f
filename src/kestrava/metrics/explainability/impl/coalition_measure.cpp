// SHAP metric plug-in: explains a whole frame on the driver, or in job mode
// hands the partitions to the explanation engine on the executors while a
// Spark accumulator merges every chunk's global explanation.
#include "kv/explain_metric.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace py = pybind11;
// Runs SHAP explanations in one of two modes and merges partial global results. On the driver, the
// frame is brought into pandas and one explainer handles it whole. In job mode, background data
// and model files are shipped through Spark, an engine is mapped over the partitions, and the
// result holds a lazy frame of explanations beside an accumulator. The accumulator starts with a
// zero count and empty lists, and its merge function combines entries by record count or by
// maximum, so both sides must agree on the dictionary's keys and on the shape of the entries.
KV_MODULE_GLOBALS;

namespace {

const char* const kModuleName = "kestrava.metrics.explainability.impl.coalition_measure";

// ---------------------------------------------------------------------------
// Merge of aggregated SHAP entries

// A rectangular nest of numbers (features, or classes x features), flattened.
struct Grid {
  std::vector<Py_ssize_t> shape;
  std::vector<double> values;
  std::vector<PyObject*> items;  // borrowed from the entry, for integer maxima
  // Stays -1 until the first number is met; from then on numbers must sit at this same depth.
  int leaf_depth = -1;
  bool all_int = true;
};

// Texts and byte strings are Python sequences as well, but count as leaves here. Descending into a
// text would not end, because each character is itself a text of length one.
bool is_nest(PyObject* o) {
  if (PyList_Check(o) || PyTuple_Check(o)) return true;
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) return false;
  // array-library arrays: sequences with a length (their scalars have none)
  return PySequence_Check(o) && PyObject_HasAttrString(o, "__len__");
}

[[noreturn]] void ragged(const std::string& method) {
  kv::raise_value_error("The '" + method + "' entries to merge are not rectangular lists of numbers");
}

// Walks the nest depth first; the first branch fixes the shape and later ones must match it. For
// [[1, 2], [3]] the outer list gives shape {2}, the first inner list makes it {2, 2}, and the
// second fails because its length 1 differs from 2.
void flatten(PyObject* o, size_t depth, Grid& g, const std::string& method) {
  if (is_nest(o)) {
    py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(o, "entry is not a sequence"));
    if (!seq) throw py::error_already_set();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    // Catches a list where a number is expected. In [1, [2]] the 1 sets leaf_depth to 1, so the
    // list [2], also at depth 1, is rejected instead of adding a dimension.
    if (g.leaf_depth >= 0 && depth >= static_cast<size_t>(g.leaf_depth)) ragged(method);
    if (depth < g.shape.size()) {
      if (g.shape[depth] != n) ragged(method);
    } else {
      g.shape.push_back(n);
    }
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) flatten(items[i], depth + 1, g, method);
    return;
  }
  if (g.leaf_depth < 0) {
    // The first number must lie below all dimensions opened so far. In [[], 1] the empty list has
    // already made the shape {2, 0}, so the 1 at depth 1 does not fit.
    if (depth != g.shape.size()) ragged(method);
    g.leaf_depth = static_cast<int>(depth);
  } else if (depth != static_cast<size_t>(g.leaf_depth)) {
    ragged(method);
  }
  double v = kv::to_double(o);
  g.values.push_back(v);
  g.items.push_back(o);
  // The exact check leaves out bool and other int subclasses as well as array-library scalars, so
  // a single one of them makes the merged maxima floats.
  if (!PyLong_CheckExact(o)) g.all_int = false;
}

Grid to_grid(py::handle entry, const std::string& method) {
  Grid g;
  flatten(entry.ptr(), 0, g, method);
  return g;
}

// nested lists of `shape` filled from `next()` in row-major order
template <typename Next>
py::list build(const std::vector<Py_ssize_t>& shape, size_t depth, Next& next) {
  py::list out(shape[depth]);
  for (Py_ssize_t i = 0; i < shape[depth]; ++i) {
    py::object v = depth + 1 == shape.size() ? next() : py::object(build(shape, depth + 1, next));
    // PyList_SET_ITEM takes over the reference, hence the release; the slots of the new list are
    // still empty, so nothing is overwritten.
    PyList_SET_ITEM(out.ptr(), i, v.release().ptr());
  }
  return out;
}

// Combines two entries of one aggregation method position by position. Both are flattened, checked
// for equal shape and rebuilt as nested lists, so tuples or arrays come back as lists. The counts
// are used only for means.
py::object merge_entries(py::handle e1, py::handle e2, const std::string& method, bool mean, py::handle count1,
                         py::handle count2, py::handle total) {
  Grid a = to_grid(e1, method);
  Grid b = to_grid(e2, method);
  // The merge below walks both flat arrays with the one index k, so differing shapes would pair
  // unrelated numbers or read past the end.
  if (a.shape != b.shape) kv::raise_value_error("The '" + method + "' entries to merge differ in shape");
  size_t k = 0;
  if (mean) {
    const double c1 = kv::to_double(count1);
    const double c2 = kv::to_double(count2);
    const double n = kv::to_double(total);
    auto next = [&]() -> py::object {
      // Weights each mean by its records: 0.2 over 10 records and 0.5 over 30 give (2 + 15) / 40 =
      // 0.425, where a plain average would give 0.35.
      double v = (a.values[k] * c1 + b.values[k] * c2) / n;
      ++k;
      return py::float_(v);
    };
    return build(a.shape, 0, next);
  }
  // Integer maxima are compared as Python objects and the winning object is returned, so large
  // integers keep their exact value and type. Doubles would round integers beyond 2^53.
  const bool ints = a.all_int && b.all_int;
  auto next = [&]() -> py::object {
    py::object v;
    if (ints) {
      int gt = PyObject_RichCompareBool(b.items[k], a.items[k], Py_GT);
      if (gt < 0) throw py::error_already_set();
      v = py::reinterpret_borrow<py::object>(gt ? b.items[k] : a.items[k]);
    } else {
      double x = a.values[k], y = b.values[k];
      // NaN from either side is carried into the result. Without the test on y, y > x would be
      // false for a NaN in y and x would be taken silently.
      v = py::float_(std::isnan(x) ? x : std::isnan(y) ? y : (y > x ? y : x));
    }
    ++k;
    return v;
  };
  return build(a.shape, 0, next);
}

// Merges into a shallow copy of dict1 and returns it, leaving both arguments unchanged; Spark
// takes the returned value as the new accumulator value. Both dictionaries need a total_records
// count. Keys found only in dict2 are carried over just when they belong to a known aggregation
// method.
py::object add_in_place(py::object self, py::object dict1, py::object dict2) {
  py::object result = dict1.attr("copy")();
  py::object count1 = dict1.attr("get")("total_records");
  py::object count2 = dict2.attr("get")("total_records");
  PyObject* sum = PyNumber_Add(count1.ptr(), count2.ptr());
  if (!sum) throw py::error_already_set();
  py::object total = py::reinterpret_steal<py::object>(sum);
  result[py::str("total_records")] = total;

  py::object methods = G("ShapAggregationMethod");
  py::object mean_abs = methods.attr("MEAN_ABS").attr("value");
  py::object mean_sq = methods.attr("MEAN_SQ").attr("value");
  py::object max_abs = methods.attr("MAX_ABS").attr("value");
  for (py::handle value : methods.attr("values")()) {
    py::object e1 = dict1.attr("get")(value, py::list());
    py::object e2 = dict2.attr("get")(value, py::list());
    const bool empty1 = py::len(e1) == 0;
    const bool empty2 = py::len(e2) == 0;
    // An empty list means that side has no data yet, as in the accumulator's starting value. The
    // other side's entry is then taken as it stands, since an empty list has no shape to merge
    // with. When both are empty, the copy keeps whatever dict1 had.
    if (!empty1 && empty2) {
      result[value] = e1;
    } else if (empty1 && !empty2) {
      result[value] = e2;
    } else if (!empty1 && !empty2) {
      const std::string name = kv::str(value);
      if (value.equal(mean_abs) || value.equal(mean_sq))
        result[value] = merge_entries(e1, e2, name, true, count1, count2, total);
      else if (value.equal(max_abs))
        result[value] = merge_entries(e1, e2, name, false, count1, count2, total);
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Job-mode files

// A setting that names a file of the data folder must be a plain file name.
void check_file_name(const char* key, py::handle name) {
  bool ok = kv::is_text(name);
  if (ok) {
    std::string s = kv::str(name);
    ok = s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\\') == std::string::npos &&
         s.find('\0') == std::string::npos;
  }
  if (!ok)
    kv::raise_value_error(std::string("The shap setting '") + key +
                          "' must be the plain name of a file in the data folder, got " + kv::str(kv::repr(name)));
}

py::str data_path(py::handle folder, py::handle name) { return kv::format("{0}/{1}", folder, name); }

}  // namespace

PYBIND11_MODULE(coalition_measure, m) {
  G.bind(m);
  G.import_module("pandas", "pd");
  G.import_module("numpy", "np");
  kv::import_explain_metric_names(G);
  G.import_from("pyspark", "SparkFiles");
  G.import_from("pyspark.accumulators", "AccumulatorParam");
  G.import_from("kestrava.metrics.explainability.impl.rationale_engine", "RationaleEngine");
  G.import_from("kestrava.metrics.explainability.explainers.shap.coalition_sampler", "CoalitionSampler");
  G.import_from("kestrava.metrics.explainability.explainers.shap.coalition_forester", "CoalitionForester");
  G.import_from("kestrava.metrics.explainability.rationale_vault", "ExplanationsStore");
  G.import_from("kestrava.metrics.explainability.entity.constants", "ShapAlgorithm");
  G.import_from("kestrava.metrics.explainability.entity.constants", "ShapAggregationMethod");

  G.set("logger", G("MetricLogger")(kModuleName));

  // These default arguments are created once and shared by the calls that omit them, as Python
  // defaults are, so a function receiving one must not change it.
  py::dict evaluate_request;
  py::list evaluate_sources;
  py::dict zero_default;

  py::object register_metric = G("service_provider")(G("Metric"));
  py::object measure =
      kv::explain_metric_class(
          G, "CoalitionMeasure",
          "SHAP explanations of the records of a data frame, on the driver or, in job mode, on the executors.", "SHAP")
          .def(
              "evaluate",
              [](py::object self, py::object spark, py::object configuration, py::object data_frame,
                 py::object evaluation_request, py::object sources, py::kwargs kwargs) {
                kv::check_metric_args(configuration, evaluation_request, sources);
                G("logger").attr("log_info")("Evaluating coalition measure");

                py::object config = G("ExplainConfig").attr("load")(configuration);
                // Overwrites the configured metric types, so the configuration handed on names
                // this metric alone.
                py::list metric_types;
                metric_types.append(self.attr("get_metric_type")());
                config.attr("metric_types") = metric_types;
                py::object shap_params = config.attr("parameters").attr("get")(
                    G("ExplainabilityMetricType").attr("SHAP").attr("value"));
                // Validates the algorithm before either mode starts, so a wrong value fails before
                // files are shipped or data is collected.
                py::object shap_algo = self.attr("_CoalitionMeasure__get_shap_algo")(shap_params);

                py::dict result;
                if (kv::truthy(kwargs.attr("get")("is_job"))) {
                  py::object pair = self.attr("_CoalitionMeasure__get_training_data_and_model")(
                      py::arg("spark") = spark, py::arg("parameters") = shap_params,
                      py::arg("data_file_path") = kwargs.attr("get")("data_file_path"));
                  py::tuple unpacked = py::tuple(pair);
                  if (unpacked.size() != 2)
                    kv::raise_value_error("expected a pair of training data and model object");
                  py::object engine = self.attr("_CoalitionMeasure__get_compute_explanation")(
                      py::arg("spark") = spark, py::arg("shap_algo") = shap_algo, py::arg("config") = config,
                      py::arg("df_columns") = data_frame.attr("columns"), py::arg("training_data") = unpacked[0],
                      py::arg("model") = unpacked[1]);
                  // mapPartitions is lazy: nothing is explained until an action runs on the
                  // resulting frame. Spark pickles the bound compute method, so the engine and
                  // what it holds must be picklable.
                  py::object rows = data_frame.attr("rdd").attr("mapPartitions")(engine.attr("compute"));
                  // the same test as the engine's: a set, non-empty name adds "record_id"
                  py::object schema = G("ExplanationsStore").attr("get_explanations_schema")(
                      py::arg("include_record_id") = kv::truthy(config.attr("record_id_column")));
                  py::object explanations = spark.attr("createDataFrame")(rows, schema);
                  py::dict entry;
                  entry["explanations"] = explanations;
                  // This is the accumulator itself, not its value. It holds merged results only
                  // after an action has evaluated the explanations frame, and only the driver can
                  // read it.
                  entry["global_explanation"] = engine.attr("accumulator");
                  result[self.attr("get_metric_type")()] = entry;
                } else {
                  // Set before the explainer is created, because explainers take their background
                  // data from the configuration.
                  config.attr("training_data") = kwargs.attr("get")("training_data");
                  py::object data = data_frame;
                  // toPandas collects every row into the driver's memory.
                  if (!py::isinstance(data_frame, G("pd").attr("DataFrame"))) data = data_frame.attr("toPandas")();
                  py::object response = self.attr("_CoalitionMeasure__get_explanations_response")(
                      py::arg("shap_algo") = shap_algo, py::arg("config") = config, py::arg("data") = data,
                      py::arg("kwargs") = kwargs);
                  result[self.attr("get_metric_type")()] = response;
                }
                return kv::check_result(result, kv::Kind::Map);
              },
              py::arg("self"), py::arg("spark"), py::arg("configuration"), py::arg("data_frame"),
              py::arg("evaluation_request") = evaluate_request, py::arg("sources") = evaluate_sources)
          .def(
              "__get_explanations_response",
              [](py::object self, py::object shap_algo, py::object config, py::object data, py::object kwargs) {
                // Each algorithm takes its own input from the keyword arguments: the kernel
                // explainer a scoring_fn, the tree explainer the model object. An algorithm that
                // is neither gives None.
                py::object algorithms = G("ShapAlgorithm");
                if (shap_algo.is(algorithms.attr("KERNEL"))) {
                  py::object explainer = G("CoalitionSampler")(py::arg("explain_config") = config);
                  return explainer.attr("explain")(py::arg("data") = data,
                                                   py::arg("scoring_fn") = kwargs.attr("get")("scoring_fn"));
                }
                if (shap_algo.is(algorithms.attr("TREE"))) {
                  py::object explainer = G("CoalitionForester")(py::arg("explain_config") = config);
                  return explainer.attr("explain")(py::arg("data") = data,
                                                   py::arg("model") = kwargs.attr("get")("model"));
                }
                return py::object(py::none());
              },
              py::arg("self"), py::arg("shap_algo"), py::arg("config"), py::arg("data"), py::arg("kwargs"))
          .def(
              "__get_compute_explanation",
              [](py::object self, py::object spark, py::object shap_algo, py::object config, py::object df_columns,
                 py::object training_data, py::object model) {
                config.attr("training_data") = training_data;
                py::object params =
                    config.attr("parameters").attr("get")(G("ExplainabilityMetricType").attr("SHAP").attr("value"));
                if (!kv::truthy(params)) params = py::dict();
                py::object methods = params.attr("get")("aggregation_methods");
                // With no methods configured, only the mean of absolute values is aggregated.
                if (!kv::truthy(methods)) {
                  py::list fallback;
                  fallback.append(G("ShapAggregationMethod").attr("MEAN_ABS").attr("value"));
                  methods = fallback;
                }
                py::object chunk_size = params.attr("get")("data_chunk_size");

                // Seeds the accumulator in the form its merge expects: for one method,
                // {"total_records": 0, method: []}. The empty list makes the first chunk's entry
                // be adopted unchanged, and the zero count adds nothing to the total.
                py::dict initial;
                initial["total_records"] = py::int_(0);
                for (py::handle method : methods) {
                  if (!PyUnicode_Check(method.ptr()))
                    kv::raise_type_error(
                        kv::format("Aggregation method values must be texts, got {}", kv::repr(method)));
                  // A method listed twice gets one entry.
                  if (!initial.contains(method)) initial[method] = py::list();
                }
                py::object accumulator =
                    spark.attr("sparkContext").attr("accumulator")(initial, G("CoalitionMeasureAccumulator")());

                py::object algorithms = G("ShapAlgorithm");
                if (shap_algo.is(algorithms.attr("KERNEL"))) {
                  py::object explainer = G("CoalitionSampler")(py::arg("explain_config") = config);
                  // Only the kernel engine gets a chunk size. The scoring function is read from
                  // the loaded model object here on the driver and travels to the executors with
                  // the engine.
                  return G("RationaleEngine")(py::arg("config") = config, py::arg("explainer") = explainer,
                                              py::arg("columns") = df_columns, py::arg("accumulator") = accumulator,
                                              py::arg("data_chunk_size") = chunk_size,
                                              py::arg("scoring_fn") = model.attr("scoring_fn"));
                }
                if (shap_algo.is(algorithms.attr("TREE"))) {
                  py::object explainer = G("CoalitionForester")(py::arg("explain_config") = config);
                  return G("RationaleEngine")(py::arg("config") = config, py::arg("explainer") = explainer,
                                              py::arg("columns") = df_columns, py::arg("accumulator") = accumulator,
                                              py::arg("model") = model.attr("model"));
                }
                return py::object(py::none());
              },
              py::arg("self"), py::arg("spark"), py::arg("shap_algo"), py::arg("config"), py::arg("df_columns"),
              py::arg("training_data"), py::arg("model"))
          .def(
              "__get_training_data_and_model",
              [](py::object self, py::object spark, py::object parameters, py::object data_file_path) {
                py::object training_data = py::none();
                py::object model = py::none();
                py::object background = parameters.attr("get")("background_samples");
                py::object model_class = parameters.attr("get")("model_class");
                py::object model_file = parameters.attr("get")("model_file");
                const bool with_background = kv::truthy(background);
                // A model needs both the class file and the model file; with only one of them set,
                // the returned model stays None.
                const bool with_model = kv::truthy(model_class) && kv::truthy(model_file);
                // names are checked before anything is shipped
                if (with_background) check_file_name("background_samples", background);
                if (with_model) {
                  check_file_name("model_class", model_class);
                  check_file_name("model_file", model_file);
                }
                py::object context = spark.attr("sparkContext");
                if (with_background) {
                  // addFile must come first: SparkFiles.get only builds the local path from the
                  // plain name, and the file is there only once it has been added.
                  context.attr("addFile")(data_path(data_file_path, background));
                  py::object handle = G("open")(G("SparkFiles").attr("get")(background));
                  try {
                    training_data = G("pd").attr("read_csv")(handle);
                  } catch (py::error_already_set& e) {
                    // The file is closed on the failing path as well, and the reading error is
                    // then rethrown to the caller.
                    kv::Handling h(e);
                    handle.attr("close")();
                    throw;
                  }
                  handle.attr("close")();
                }
                if (with_model) {
                  // Puts the module on the import path of the driver and of later tasks, so it
                  // must precede the import below. Executors need it too, to unpickle objects of
                  // the model's class.
                  context.attr("addPyFile")(data_path(data_file_path, model_class));
                  context.attr("addFile")(data_path(data_file_path, model_file));
                  std::string module_name = kv::str(model_class);
                  // "scorer.py" becomes "scorer"; a name without that ending is used as it is.
                  if (module_name.size() > 3 && module_name.compare(module_name.size() - 3, 3, ".py") == 0)
                    module_name.resize(module_name.size() - 3);
                  py::list fromlist;
                  fromlist.append("Model");
                  // A non-empty fromlist makes __import__ return the module named last in a dotted
                  // name; without it the top-level package would come back.
                  py::object module = G("__import__")(py::str(module_name), py::arg("fromlist") = fromlist);
                  model = module.attr("Model")(G("SparkFiles").attr("get")(model_file));
                }
                return py::make_tuple(training_data, model);
              },
              py::arg("self"), py::arg("spark"), py::arg("parameters"), py::arg("data_file_path"))
          .def(
              "__get_shap_algo",
              [](py::object self, py::object shap_params) {
                py::object value = shap_params.attr("get")("algorithm");
                // The valid values are gathered from the enum itself, so a new member is accepted
                // and listed in the message without a change here. A missing setting arrives as
                // None and is rejected unless a member has that value.
                py::list valid;
                for (py::handle member : G("ShapAlgorithm")) valid.append(member.attr("value"));
                if (!valid.contains(value))
                  kv::raise(kv::builtins("ValueError"),
                            kv::format("The shap algorithm value {0} is invalid. Valid values are {1}", value, valid));
                return G("ShapAlgorithm")(value);
              },
              py::arg("self"), py::arg("shap_params"))
          .finish();
  // The name is bound to what the registration call returns, not to the class directly.
  G.set("CoalitionMeasure", register_metric(measure));

  // Defined after the measure class, which works because the measure looks the name up only when
  // it creates an accumulator. zero returns the given value itself rather than a copy, which
  // relies on addInPlace leaving its arguments unchanged.
  kv::ClassBuilder(G, "CoalitionMeasureAccumulator", py::make_tuple(G("AccumulatorParam")))
      .doc("Accumulator parameter merging SHAP global explanations by record count and aggregation method.")
      .def("zero", [](py::object self, py::object value) { return value; }, py::arg("self"),
           py::arg("value") = zero_default)
      .def("addInPlace", &add_in_place, py::arg("self"), py::arg("dict1"), py::arg("dict2"))
      .finish();
}
