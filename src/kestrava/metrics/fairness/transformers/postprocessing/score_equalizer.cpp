// Fair score post-processing transformer: the toolkit's fair score
// transformation behind the transformer contract, with the columns named by
// role in a column map. Column names are taken literally: dots and backticks
// are part of the name.
#include "kv/fairness_metric.hpp"

namespace py = pybind11;
// Adapts a wrapped FairScoreTransformer to the ZevTransformer operations. Each operation turns the
// column map into an ordered list of names, checks them against the frame's schema, drops rows
// with a null in those columns and passes the rest to the wrapped object. That object is created
// in the constructor and shared by all operations, so predictions go to the same instance that fit
// was called on. Fitting also sets Spark's checkpoint directory and removes the folder created
// there once the fit has succeeded.
KV_MODULE_GLOBALS;

namespace {

// Both messages are Python format templates: the braces are filled through str.format, not by C++
// code.
const char* kColumnsError = "\nColumns definition for [{}] is required.\n";
const char* kDataError = "\nColumn {} not found in DataFrame.\n";
const char* kDefaultCheckpointDir = "/tmp/sparkCheckpoints";

[[noreturn]] void arguments_error(py::handle msg) { kv::raise(G("ArgumentsError"), msg); }

py::object validate_dataframe_schema(py::object data_frame, py::object fields) {
  // Holds top-level names only, and the comparison is exact, including case. A field "a.b" matches
  // a column literally called "a.b", not field b inside a struct a.
  py::list names = data_frame.attr("schema").attr("fieldNames")();
  for (py::handle field : fields)
    if (!names.contains(field)) arguments_error(G("DATA_ERROR").attr("format")(field));
  return kv::complete_rows(G, data_frame, fields);
}

// Column names of the roles, all read before any is checked.
py::list role_names(py::handle columns, std::initializer_list<const char*> roles, const char* listed) {
  // Keeps the order of roles, because callers pick names by position: 0 is probabilities, 1 is
  // protected and, for score, 2 is label.
  py::list names;
  for (const char* role : roles) names.append(columns.attr("get")(role));
  // The error lists the whole set of required roles rather than the absent one. In fit,
  // {"probabilities": "p"} gives ["p", None] and the message names "probabilities, protected".
  for (py::handle n : names)
    if (n.is_none()) arguments_error(G("COLUMNS_ERROR").attr("format")(listed));
  return names;
}

py::object checked_frame(py::object df, const py::list& names) {
  // Looks the function up by its Python name, so the module init has to register it under exactly
  // this name.
  return G("validate_dataframe_schema")(df, names);
}

// Removes the folder that Spark made for this context inside the checkpoint
// directory, through the file system of that path; failures are ignored.
void remove_checkpoint_folder(py::object sc, py::object folder) {
  // No checkpoint folder was reported, so there is nothing to delete.
  if (folder.is_none()) return;
  try {
    kv::delete_spark_path(sc, folder);
  } catch (py::error_already_set& e) {
    // Swallows ordinary exceptions only; KeyboardInterrupt and SystemExit do not derive from
    // Exception and still propagate.
    if (!e.matches(PyExc_Exception)) throw;
  }
}

py::object fit(py::object self, py::object spark, py::object df, py::object columns, py::object checkpoint_dir) {
  kv::arg_map(columns, "columns");
  kv::arg_text(checkpoint_dir, "checkpoint_dir");
  // An empty string counts as not given, the same as None.
  py::object dir = checkpoint_dir.is_none() || !kv::truthy(checkpoint_dir) ? py::str(kDefaultCheckpointDir)
                                                                           : checkpoint_dir;
  py::object sc = spark.attr("sparkContext");
  sc.attr("setCheckpointDir")(dir);
  // Read back after setting, because Spark creates a uniquely named subfolder under dir and
  // reports that one. Deleting dir itself could remove data that belongs to other contexts.
  py::object created = sc.attr("getCheckpointDir")();

  py::list names = role_names(columns, {"probabilities", "protected"}, "probabilities, protected");
  py::object frame = checked_frame(df, names);
  self.attr("score_equalizer").attr("fit")(frame, names[0], names[1]);
  // Has to follow the fit, which may still read checkpointed data from this folder.
  remove_checkpoint_folder(sc, created);
  return self;
}

py::object predict_proba(py::object self, py::object spark, py::object df, py::object columns, py::object keep_cols) {
  kv::arg_map(columns, "columns");
  kv::arg_list(keep_cols, "keep_cols");
  py::list names = role_names(columns, {"probabilities", "protected"}, "probabilities, protected");
  // The result can have fewer rows than df, since rows with a null score or group are dropped. The
  // keep_cols columns are not in names, so they are neither checked here nor cause rows to be
  // dropped.
  py::object frame = checked_frame(df, names);
  return self.attr("score_equalizer").attr("predict_proba")(frame, names[0], names[1], keep_cols);
}

py::object predict(py::object self, py::object spark, py::object df, py::object columns, py::object keep_cols,
                   py::object cutoff) {
  // Converted before the other arguments are checked, so an unusable cutoff is reported first. An
  // integer 1 reaches the wrapped transformer as 1.0.
  py::float_ cut(kv::to_double(cutoff));
  kv::arg_map(columns, "columns");
  kv::arg_list(keep_cols, "keep_cols");
  py::list names = role_names(columns, {"probabilities", "protected"}, "probabilities, protected");
  py::object frame = checked_frame(df, names);
  return self.attr("score_equalizer").attr("predict")(frame, names[0], names[1], keep_cols, cut);
}

py::object score(py::object self, py::object spark, py::object df, py::object columns, py::object cutoff) {
  py::float_ cut(kv::to_double(cutoff));
  kv::arg_map(columns, "columns");
  // The label takes part in the null filter too. Of 10 rows, with one null score and two other
  // rows without a label, predict works on 9 and score on 7.
  py::list names =
      role_names(columns, {"probabilities", "protected", "label"}, "probabilities, protected, label");
  py::object frame = checked_frame(df, names);
  return self.attr("score_equalizer").attr("score")(frame, names[0], names[1], names[2], cut);
}

}  // namespace

PYBIND11_MODULE(score_equalizer, m) {
  G.bind(m);
  G.import_from("pyspark.sql", "SparkSession");
  G.import_from("pyspark.sql", "DataFrame");
  G.import_module("pyspark.sql.functions", "F");
  G.import_from("solvane.fairness.algorithms.parity_calibrator", "FairScoreTransformer");
  G.import_from("kestrava.common.utils.caller_faults", "ArgumentsError");
  G.import_from("kestrava.metrics.fairness.transformers.transformer", "ZevTransformer");

  // Published as module attributes because the checks above fetch the templates by these names
  // through G.
  m.attr("COLUMNS_ERROR") = py::str(kColumnsError);
  m.attr("DATA_ERROR") = py::str(kDataError);

  m.def("validate_dataframe_schema", &validate_dataframe_schema, py::arg("data_frame"), py::arg("fields"),
        "The frame without rows holding a null in `fields`, after checking that every field is a top-level "
        "column.");

  py::list predict_proba_keep;  // shared defaults, one per operation
  py::list predict_keep;

  // Defining a constructor here replaces the abstract one of the base; without it the class could
  // not be instantiated and the transformer lookup would skip it as abstract.
  kv::ClassBuilder(G, "ZevFairScoreTransformer", py::make_tuple(G("ZevTransformer")))
      .doc("Fair score post-processing transformer: transforms probability scores so that the mean score "
           "disparity (\"MSP\") or the mean equalized odds disparity (\"MEO\") between protected groups stays "
           "within epsilon.")
      .def(
          "__init__",
          [](py::object self, py::object epsilon, py::object criteria, py::object a_probabilistic,
             py::object iter_max) {
            self.attr("score_equalizer") = G("FairScoreTransformer")(
                epsilon, criteria, py::arg("Aprobabilistic") = a_probabilistic, py::arg("iterMax") = iter_max);
          },
          py::arg("self"), py::arg("epsilon"), py::arg("criteria"), py::arg("Aprobabilistic") = false,
          py::arg("iterMax") = 1000.0)
      .def("fit", &fit, py::arg("self"), py::arg("spark"), py::arg("df"), py::arg("columns"),
           py::arg("checkpoint_dir") = py::none())
      .def("predict", &predict, py::arg("self"), py::arg("spark"), py::arg("df"), py::arg("columns"),
           py::arg("keep_cols") = predict_keep, py::arg("cutoff") = 0.5)
      .def("predict_proba", &predict_proba, py::arg("self"), py::arg("spark"), py::arg("df"), py::arg("columns"),
           py::arg("keep_cols") = predict_proba_keep)
      .def("score", &score, py::arg("self"), py::arg("spark"), py::arg("df"), py::arg("columns"),
           py::arg("cutoff") = 0.5)
      .finish();
}
