// Table reader of the job library: reads an embedded (Spark-managed) or a
// PostgreSQL (JDBC) table into a Spark data frame.
#include "kv/table_store.hpp"

namespace py = pybind11;
namespace st = kv::store;
// Checks the caller's arguments, reads the table and then narrows the frame in a fixed order:
// column selection, null filter, presence checks, timestamp conversion. Each step works on the
// frame the previous one left, so columns dropped by the selection are gone for the later steps.
// Column names from the caller are first matched to the frame's own spelling and then quoted
// before Spark sees them.
KV_MODULE_GLOBALS;

namespace {

// The frame's name for `name`: the same name, else the one name that differs
// only in case; ValueError when the table has no such column.
std::string column_of(py::handle df, const std::string& name, const char* role, const st::TableRef& ref) {
  std::vector<std::string> columns = df.attr("columns").cast<std::vector<std::string>>();
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string found;
  int folded = 0;
  for (const auto& c : columns) {
    // An exact match wins at once, even after a match by case was counted. With columns "ID" and
    // "id", asking for "id" gives "id", whereas "Id" matches both, leaves the count at 2 and
    // raises.
    if (c == name) return c;
    if (lower(c) == lower(name)) {
      found = c;
      ++folded;
    }
  }
  if (folded == 1) return found;
  kv::raise_value_error("Column '" + name + "' (" + role + ") is not in table " + st::display(ref));
}

// The explicit check is needed because pybind's conversion to std::string accepts bytes as well as
// str.
std::string text_of(py::handle v, const char* what) {
  if (!PyUnicode_Check(v.ptr()))
    kv::raise_type_error(std::string(what) + " must name columns by text, got " + kv::type_name(v));
  return v.cast<std::string>();
}

// Quoted because Spark's col() reads a plain dot as a struct access: a.b would mean field b of
// column a.
py::object col(const std::string& name) {
  return py::module_::import("pyspark.sql.functions").attr("col")(st::spark_quote(name));
}

// Returns 0 for None. As a given count has to be at least 1, 0 can only mean that the caller named
// none.
long partition_count(py::handle n) {
  if (n.is_none()) return 0;
  std::optional<long long> count = st::exact_int(n);
  if (!count || *count < 1 || *count > st::kSparkMaxInt)
    kv::raise_value_error("num_partitions must be a whole number from 1 to " + std::to_string(st::kSparkMaxInt) +
                          ", got " + kv::str(kv::repr(n)));
  return static_cast<long>(*count);
}

}  // namespace

PYBIND11_MODULE(store_access, m) {
  G.bind(m);

  kv::ClassBuilder(G, "DbUtils")
      .doc("Reads tables of the job's storage into Spark data frames.")
      .def_static(
          "get_table_as_dataframe",
          [](py::object spark, py::object location_type, py::object db, py::object table, py::object schema_name,
             py::object connection_properties, py::object columns_to_map, py::object columns_to_filter,
             py::object probability_column, py::object num_partitions, py::object partition_column,
             py::object lower_bound, py::object upper_bound, py::object record_timestamp_column) {
            // These checks run ahead of the read, so a wrongly typed argument fails before any
            // table is touched.
            kv::arg_list(columns_to_map, "columns_to_map");
            kv::arg_list(columns_to_filter, "columns_to_filter");
            kv::arg_text(probability_column, "probability_column");
            kv::arg_text(record_timestamp_column, "record_timestamp_column");
            st::TableRef ref = st::table_ref(location_type, db, schema_name, table, connection_properties);
            long n = partition_count(num_partitions);
            std::string split_on = st::checked_name(partition_column, "partition column");

            py::object df = st::read_table(spark, ref, n, split_on, lower_bound, upper_bound);

            // None and an empty list both keep all columns. Otherwise the result has the listed
            // columns in the list's order, under the table's spelling. Columns named for the
            // filter, the probability or the timestamp must be among them: mapping just "a" while
            // filtering on "b" raises the error for a missing column.
            if (!columns_to_map.is_none() && py::len(columns_to_map) > 0) {
              py::list kept;
              for (py::handle c : columns_to_map)
                kept.append(col(column_of(df, text_of(c, "columns_to_map"), "columns_to_map", ref)));
              df = df.attr("select")(*kept);
            }
            if (!columns_to_filter.is_none()) {
              for (py::handle c : columns_to_filter) {
                std::string name = column_of(df, text_of(c, "columns_to_filter"), "columns_to_filter", ref);
                // The filters add up, so a row stays only if it has a value in every listed
                // column.
                df = df.attr("filter")(col(name).attr("isNotNull")());
              }
            }
            // Called for its error alone: the name found is not used and the frame stays
            // unchanged. An empty text skips the check, as None does.
            if (kv::truthy(probability_column))
              column_of(df, probability_column.cast<std::string>(), "probability column", ref);
            if (kv::truthy(record_timestamp_column)) {
              std::string name =
                  column_of(df, record_timestamp_column.cast<std::string>(), "record timestamp column", ref);
              // Indexing the schema by text gives the field, whose type decides whether a
              // conversion is needed; the matched spelling is used for the lookup.
              py::object field = df.attr("schema")[py::str(name)];
              // Columns of other types are left as they are. For text, withColumn under the
              // existing name replaces the column in its position. The conversion follows the null
              // filter, so a null it yields for text it cannot parse (with Spark's ANSI mode off)
              // remains in the frame even if this column was listed in columns_to_filter.
              if (kv::type_name(field.attr("dataType")) == std::string("StringType"))
                df = df.attr("withColumn")(
                    name, py::module_::import("pyspark.sql.functions").attr("to_timestamp")(col(name)));
            }
            return df;
          },
          py::arg("spark"), py::arg("location_type"), py::arg("db"), py::arg("table"),
          py::arg("schema_name") = py::none(), py::arg("connection_properties") = py::none(),
          py::arg("columns_to_map") = py::none(), py::arg("columns_to_filter") = py::none(),
          py::arg("probability_column") = py::none(), py::arg("num_partitions") = py::none(),
          py::arg("partition_column") = py::none(), py::arg("lower_bound") = py::none(),
          py::arg("upper_bound") = py::none(), py::arg("record_timestamp_column") = py::none(),
          "Data frame of the table `db`.`table` (embedded) or \"schema_name\".\"table\" in database `db` "
          "(\"jdbc\", with `connection_properties`). `num_partitions` partitions, split on `partition_column` "
          "when named (JDBC strides between `lower_bound` and `upper_bound`, by default the column's minimum "
          "and maximum); only the columns of `columns_to_map` when it names any; rows with a null in a column "
          "of `columns_to_filter` left out; `probability_column` and `record_timestamp_column` must exist, "
          "and a text timestamp column is read as a timestamp.")
      .finish();
}
