// Explanations store: writes explanation rows into the explanation table of
// the job's storage and reads stored explanations back as plain maps.
#include "kv/table_store.hpp"

namespace py = pybind11;
namespace st = kv::store;
// Appends explanation rows to one storage table and reads the newest back. The ExplanationsStore
// constructor keeps the Spark session and the two descriptions of the storage, from which table_of
// builds the table reference anew for each read or write, so both directions address the same
// table. Writing passes the frame on as it is, while reading decodes the explanation column;
// whoever builds the frame must therefore do the encoding that decode_explanation undoes.
KV_MODULE_GLOBALS;

namespace {

st::TableRef table_of(py::handle self) {
  py::object source = self.attr("data_source");
  py::object table = self.attr("data_table");
  return st::table_ref(source.attr("location_type"), table.attr("db"), table.attr("schema"), table.attr("table"),
                       source.attr("jdbc_conn_props"));
}

// Undoes three layers: base64, then UTF-8, then JSON. The stored bytes e30= become the text {} and
// then an empty map. A null column stays None, but a value that breaks any of the layers raises
// and ends the whole read.
py::object decode_explanation(py::handle value) {
  if (value.is_none()) return py::none();
  py::object text = G("base64").attr("b64decode")(value).attr("decode")("utf-8");
  return G("json").attr("loads")(text);
}

// The `count` latest stored explanations (by "created_at"), each row a map
// with "explanation" decoded and date-times as ISO texts.
py::list get_explanations(py::object self, py::object count) {
  long long n = st::checked_count(count);
  py::list out;
  // A count of zero is answered without touching Spark or the table.
  if (n == 0) return out;
  py::object df = st::read_table(self.attr("spark"), table_of(self), 0, "", py::none(), py::none(),
                                 /*prefer_timestamp_ntz=*/true);
  // Sorting has to come before limit, or the rows kept would be arbitrary ones. The result runs
  // from newest to oldest, and collect brings at most n rows to the driver.
  py::object rows =
      df.attr("orderBy")(G("F").attr("col")("created_at").attr("desc")()).attr("limit")(n).attr("collect")();
  py::object datetime_type = G("datetime").attr("datetime");
  for (py::handle row : rows) {
    py::dict item;
    py::dict fields = row.attr("asDict")();
    for (auto field : fields) {
      std::string key = field.first.cast<std::string>();
      py::object value = py::reinterpret_borrow<py::object>(field.second);
      if (key == "explanation") {
        value = decode_explanation(value);
      } else if (py::isinstance(value, datetime_type)) {
        // %f prints six digits, so 120 microseconds after 07:08:09 ends in "07:08:09.000120Z". The
        // Z is a fixed letter of the format; strftime converts no time zone.
        value = value.attr("strftime")("%Y-%m-%dT%H:%M:%S.%fZ");
      }
      item[field.first] = value;
    }
    out.append(item);
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(rationale_vault, m) {
  G.bind(m);
  G.import_module("base64");
  G.import_module("json");
  G.import_module("datetime");
  G.import_module("pyspark.sql.functions", "F");
  G.import_from("pyspark.sql.types", "StructType");
  G.import_from("pyspark.sql.types", "StructField");
  G.import_from("pyspark.sql.types", "TimestampNTZType");
  G.import_from("pyspark.sql.types", "BinaryType");
  G.import_from("pyspark.sql.types", "StringType");

  kv::ClassBuilder(G, "ExplanationsStore")
      .doc("Explanation rows (\"created_at\", \"explanation\", \"explanation_type\" and optionally "
           "\"record_id\") in the explanation table of the job's storage.")
      .def(
          "__init__",
          [](py::object self, py::object spark, py::object data_source, py::object data_table) {
            // Rejects None and empty names when the store is created instead of at the first read
            // or write. The schema name is not checked.
            if (!kv::truthy(data_table.attr("db")) || !kv::truthy(data_table.attr("table")))
              kv::raise_value_error("The explanation table needs a database and a table");
            self.attr("spark") = spark;
            self.attr("data_source") = data_source;
            self.attr("data_table") = data_table;
          },
          py::arg("self"), py::arg("spark"), py::arg("data_source"), py::arg("data_table"))
      .def_static(
          "get_explanations_schema",
          [](py::object include_record_id) {
            py::list fields;
            fields.append(G("StructField")("created_at", G("TimestampNTZType")(), true));
            fields.append(G("StructField")("explanation", G("BinaryType")(), true));
            fields.append(G("StructField")("explanation_type", G("StringType")(), true));
            // The column is added at the end, so the order of the first three stays the same with
            // or without it.
            if (kv::truthy(include_record_id)) fields.append(G("StructField")("record_id", G("StringType")(), true));
            return G("StructType")(fields);
          },
          py::arg("include_record_id") = false)
      .def(
          "store_explanations",
          [](py::object self, py::object frame) {
            st::append_frame(self.attr("spark"), frame, table_of(self));
          },
          py::arg("self"), py::arg("frame"))
      .def("get_explanations", &get_explanations, py::arg("self"), py::arg("count"))
      .finish();
}
