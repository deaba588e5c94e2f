// Spark helpers for SHAP work on data frames: user-defined functions for
// log-odds, vector values and integer division, and frame builders.
#include "kv/toolkit.hpp"

namespace py = pybind11;
KV_MODULE_GLOBALS;

namespace {

py::object logit_fn(py::object v) {
  py::object one = py::int_(1);
  return G("np").attr("log")(v / (one - v));
}

// Row function of udf_logit: the logarithm is undefined at 0 and 1, which
// gives null as Spark's own log does.
py::object logit_value(py::object v) {
  if (!v.is_none() && (v.equal(py::int_(0)) || v.equal(py::int_(1)))) return py::none();
  return logit_fn(v).attr("tolist")();
}

py::object vector_values(py::object v) { return v.attr("toArray")().attr("tolist")(); }

py::object int_quotient(py::object val, py::object n) { return kv::to_int(val / n); }

// (row, index) -> [*row, index]
py::list append_index(py::object pair) {
  py::list values(pair[py::int_(0)]);
  values.append(pair[py::int_(1)]);
  return values;
}

py::object create_df_with_single_column(py::object spark, py::object col_name, py::object datatype, py::object data,
                                        py::object cast_fn) {
  py::list fields;
  fields.append(G("StructField")(col_name, datatype, true));
  py::object schema = G("StructType")(fields);
  py::list rows;
  for (py::handle element : data) {
    py::list row;
    row.append(cast_fn(element.attr("item")()));
    rows.append(row);
  }
  return spark.attr("createDataFrame")(rows, schema);
}

py::object add_index_col(py::object spark, py::object df) {
  int has = PySequence_Contains(df.attr("columns").ptr(), py::str("row_num").ptr());
  if (has < 0) throw py::error_already_set();
  if (has == 1) kv::raise(kv::builtins("ValueError"), "The data frame already has a column 'row_num'");
  py::object numbered = df.attr("withColumn")("row_num", G("lit")(1));
  py::object schema = numbered.attr("schema");
  py::object rdd = numbered.attr("drop")("row_num").attr("rdd");
  py::object rows = rdd.attr("zipWithIndex")().attr("map")(G("_append_index"));
  return spark.attr("createDataFrame")(rows, schema);
}

}  // namespace

PYBIND11_MODULE(cluster_frame_tools, m) {
  G.bind(m);
  G.import_module("numpy", "np");
  G.import_from("pyspark.sql.functions", "udf");
  G.import_from("pyspark.sql.functions", "lit");
  for (const char* type : {"DoubleType", "LongType", "FloatType", "ArrayType", "StructType", "StructField"})
    G.import_from("pyspark.sql.types", type);

  // Row functions behind the user-defined functions; executors find them by name.
  m.def("_logit_value", &logit_value, py::arg("v"));
  m.def("_vector_values", &vector_values, py::arg("v"));
  m.def("_int_quotient", &int_quotient, py::arg("val"), py::arg("N"));
  m.def("_append_index", &append_index, py::arg("pair"));

  {
    // native functions carry no type hints to infer an eval type from; the
    // warning pyspark gives for that says nothing here
    py::object warnings = py::module_::import("warnings");
    py::object quiet = warnings.attr("catch_warnings")();
    quiet.attr("__enter__")();
    try {
      warnings.attr("filterwarnings")("ignore", py::arg("message") = "Cannot infer the eval type from type hints",
                                      py::arg("category") = kv::builtins("UserWarning"));
      G.set("udf_logit", G("udf")(G("DoubleType")())(m.attr("_logit_value")));
      G.set("udf_identity", G("udf")(G("ArrayType")(G("DoubleType")()))(m.attr("_vector_values")));
      G.set("divide", G("udf")(G("LongType")())(m.attr("_int_quotient")));
      G.set("to_array", G("udf")(G("ArrayType")(G("FloatType")()))(m.attr("_vector_values")));
    } catch (...) {
      quiet.attr("__exit__")(py::none(), py::none(), py::none());
      throw;
    }
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
  }

  m.def("logit_fn", &logit_fn, py::arg("v"));
  m.def("identity_fn", [](py::object v) { return v; }, py::arg("v"));
  m.def("create_df_with_single_column", &create_df_with_single_column, py::arg("spark"), py::arg("col_name"),
        py::arg("datatype"), py::arg("data"), py::arg("cast_fn"));
  m.def("add_index_col", &add_index_col, py::arg("spark"), py::arg("df"));
}
