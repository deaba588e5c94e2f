// Data-drift metric: checks the collected records against the caller's data
// constraints and returns the violation counts that the constraints manager
// adds to a nested-map accumulator.
#include "kv/toolkit.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace py = pybind11;
// Registers a metric class whose evaluate method collects a Spark frame to pandas, hands it to the
// constraints manager together with a fresh accumulator, and returns the accumulator's value as a
// checked map. Collection runs through collect_payload: rounded_longs looks for signs of lost
// precision, and exact_longs repairs the affected columns after a second toPandas call. The
// helpers fetch Python names through the module-wide G, so the init function at the bottom has to
// fill it before evaluate can run.
KV_MODULE_GLOBALS;

namespace {

// A collected long column as text cells (None for nulls) back to integers:
// int64, or nullable Int64 when a null is present.
py::object exact_longs(py::object column) {
  py::array cells = column.attr("to_numpy")(py::arg("dtype") = kv::builtins("object"));
  // The step between cells comes from the array's own stride, since a column may be a view into a
  // wider block whose cells are not adjacent.
  const ssize_t n = cells.shape(0), stride = cells.strides(0);
  const char* base = static_cast<const char*>(cells.data());
  py::array_t<int64_t> values(n);
  py::array_t<bool> mask(n);
  int64_t* v = values.mutable_data();
  bool* null = mask.mutable_data();
  bool any_null = false;
  for (ssize_t i = 0; i < n; ++i) {
    PyObject* o;
    // The pointer is borrowed: no reference is taken, and cells keeps the objects alive for the
    // whole loop.
    std::memcpy(&o, base + i * stride, sizeof(o));
    // Whatever is not a str counts as null, so NaN is masked just like None.
    null[i] = !PyUnicode_Check(o);
    v[i] = 0;
    if (null[i]) {
      any_null = true;
      continue;
    }
    Py_ssize_t len;
    const char* text = PyUnicode_AsUTF8AndSize(o, &len);
    if (!text) throw py::error_already_set();
    // Parsing goes straight to int64 without passing through a double, so "9007199254740993" keeps
    // its last digit. The end check rejects partly numeric text: "12.0" stops at the dot and
    // raises.
    auto [end, ec] = std::from_chars(text, text + len, v[i]);
    if (ec != std::errc() || end != text + len)
      kv::raise_value_error("Unexpected long value '" + std::string(text, static_cast<size_t>(len)) + "'");
  }
  if (!any_null) return std::move(values);
  // The zeros written into null slots are placeholders; the mask is what marks those rows as
  // missing.
  return G("pd").attr("arrays").attr("IntegerArray")(values, mask);
}

// Whether a collected column is float64 holding a value of magnitude 2^53 or
// more: a long column that held a null, whose values may have been rounded.
bool rounded_longs(py::object column) {
  py::object dtype = column.attr("dtype");
  // Extension dtypes such as nullable Int64 are not numpy dtypes, so they leave here before kind
  // and itemsize are looked at.
  if (!py::isinstance(dtype, G("np").attr("dtype")) || py::str(dtype.attr("kind")).cast<std::string>() != "f" ||
      dtype.attr("itemsize").cast<int>() != 8)
    return false;
  py::array_t<double, py::array::forcecast> values(column.attr("to_numpy")());
  auto v = values.unchecked<1>();
  // The limit itself has to count: 9007199254740993 is stored as 9007199254740992.0, so a value of
  // exactly 2^53 may already be a rounded one.
  for (ssize_t i = 0; i < v.shape(0); ++i)
    if (std::fabs(v(i)) >= 9007199254740992.0) return true;  // 2^53; NaN compares false
  return false;
}

// data_frame.toPandas(). Spark turns a long column holding a null into
// float64, which rounds values beyond 2^53: when that may have happened, the
// frame is collected again with its nullable long columns as text, and those
// are rebuilt exactly.
py::object collect_payload(py::object data_frame) {
  // Any object offering toPandas is accepted. None, the default of evaluate's data_frame, ends in
  // this error.
  if (!py::hasattr(data_frame, "toPandas")) {
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(data_frame.ptr()));
    kv::raise(PyExc_AttributeError, "data_frame must be a Spark DataFrame (it is collected with toPandas()), got " +
                                        kv::str(type.attr("__module__")) + "." + kv::str(type.attr("__qualname__")));
  }
  py::object payload = data_frame.attr("toPandas")();
  // The repair needs Spark's schema and column functions, so other frame types are returned as
  // first collected.
  if (!py::isinstance(data_frame, G("DataFrame"))) return payload;
  py::list fields = data_frame.attr("schema").attr("fields");
  py::object iloc = payload.attr("iloc");
  // Columns are taken by position because a lookup by name returns several columns when names
  // repeat. The lambda holds iloc by reference and follows later assignments to it.
  auto column_at = [&](size_t i) {
    return iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
  };
  std::vector<bool> is_long;
  bool rounded = false;
  for (auto f : fields) {
    // A long column declared non-nullable cannot hold a null and so is not turned into float64; it
    // needs no check.
    bool l = py::isinstance(f.attr("dataType"), G("LongType")) && kv::truthy(f.attr("nullable"));
    is_long.push_back(l);
    // Scanning stops after the first hit, but the loop goes on because the second collection needs
    // is_long for every field.
    rounded = rounded || (l && rounded_longs(column_at(is_long.size() - 1)));
  }
  if (!rounded) return payload;

  // positional names first, so that duplicate column names stay apart
  py::list names = data_frame.attr("columns");
  py::list slots, columns;
  for (size_t i = 0; i < is_long.size(); ++i) slots.append(py::str("_kv_" + std::to_string(i)));
  py::object F = G("F");
  for (size_t i = 0; i < is_long.size(); ++i) {
    py::object col = F.attr("col")(slots[i]);
    if (is_long[i]) col = col.attr("cast")("string");
    columns.append(col.attr("alias")(names[i]));
  }
  // The second result replaces the first entirely. Mixing columns of the two would rely on Spark
  // returning rows in the same order twice.
  payload = data_frame.attr("toDF")(*slots).attr("select")(*columns).attr("toPandas")();
  // column_at must now read the new frame; without this line exact_longs would receive the old
  // float64 columns.
  iloc = payload.attr("iloc");
  for (size_t i = 0; i < is_long.size(); ++i)
    if (is_long[i]) payload.attr("isetitem")(i, exact_longs(column_at(i)));
  return payload;
}

py::object evaluate(py::object self, py::object spark, py::object configuration, py::object data_frame,
                    py::object evaluation_request, py::object sources, py::kwargs kwargs) {
  (void)self;
  kv::check_metric_args(configuration, evaluation_request, sources);
  py::object logger = G("MetricLogger")(G.module_name());
  if (!kwargs.contains("data_drift_constraints"))
    kv::raise(PyExc_Exception, "data_drift_constraints not found in kwargs");
  py::object constraints = G("DataConstraintSet")();
  constraints.attr("from_json")(kwargs["data_drift_constraints"]);
  py::object feature_columns = G("get_feature_columns")(py::arg("configuration") = configuration);
  py::object record_id_column = G("get_record_id_column")(py::arg("configuration") = configuration);
  py::object record_timestamp_column = G("get_record_timestamp_column")(py::arg("configuration") = configuration);
  // Each call starts from an empty map, so counts do not carry over between evaluations. DictParam
  // defines how partial maps are added.
  py::object counter = spark.attr("sparkContext").attr("accumulator")(py::dict(), G("DictParam")());
  py::object check = G("DataConstraintMgr").attr("check_violations");
  py::object payload = collect_payload(data_frame);
  check(constraints, py::arg("payload_df") = payload, py::arg("violations_counter") = counter,
        py::arg("feature_columns") = feature_columns, py::arg("record_id_column") = record_id_column,
        py::arg("record_timestamp_column") = record_timestamp_column);
  // The value is read after check has returned, since the counts arrive through the accumulator
  // and not as a return value.
  logger.attr("log_info")(kv::format("Data Drift evaluated: {}", counter.attr("value")));
  return kv::check_result(counter.attr("value"), kv::Kind::Map);
}

}  // namespace

PYBIND11_MODULE(record_shift_measure, m) {
  G.bind(m);
  G.import_module("numpy", "np");
  G.import_module("pandas", "pd");
  G.import_from("pyspark.sql", "SparkSession");
  G.import_from("pyspark.sql", "DataFrame");
  G.import_from("pyspark.sql", "functions", "F");
  G.import_from("pyspark.sql.types", "LongType");
  G.import_from("tessaly.lookup", "service_provider");
  G.import_from("kestrava.common.utils.host_helpers", "get");
  G.import_from("kestrava.common.utils.settings_access", "get_feature_columns");
  G.import_from("kestrava.common.utils.settings_access", "get_record_id_column");
  G.import_from("kestrava.common.utils.settings_access", "get_record_timestamp_column");
  G.import_from("kestrava.common.utils.mapping_summer", "DictParam");
  G.import_from("kestrava.common.utils.measure_journal", "MetricLogger");
  G.import_from("kestrava.core.metric", "Metric");
  G.import_from("kestrava.metrics.drift.impl.constraints.entity", "DataConstraintSet");
  G.import_from("kestrava.metrics.drift.impl.constraints.manager", "DataConstraintMgr");
  // These two objects are created once and shared by all calls that omit the arguments, like
  // mutable defaults in Python, so evaluate must not modify them.
  py::dict empty_map;
  py::list empty_list;

  py::object cls =
      kv::ClassBuilder(G, "DataDriftEvaluator", py::make_tuple(G("Metric")))
          .doc("Data-drift metric: counts data-constraint violations of the scored records.")
          .def("get_measure_family_type", [](py::object self) { return py::str("drift"); }, py::arg("self"))
          .def("get_metric_type", [](py::object self) { return py::str("data_drift"); }, py::arg("self"))
          .def("evaluate", &evaluate, py::arg("self"), py::arg("spark"), py::arg("configuration"),
               py::arg("data_frame") = py::none(), py::arg("evaluation_request") = empty_map,
               py::arg("sources") = empty_list)
          .finish();
  // This applies a Python decorator by hand: the module exposes what service_provider(Metric)
  // returns for the class.
  G.set("DataDriftEvaluator", G("service_provider")(G("Metric"))(cls));
}
