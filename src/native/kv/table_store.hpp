// Table access shared by the table reader and the explanations store: the two
// location types (embedded Spark-managed tables, PostgreSQL through Spark's
// JDBC source), checked and quoted names, and connection properties that hold
// no secret (the password is read from the environment when Spark needs it).
#pragma once

#include "kv/toolkit.hpp"

#include <optional>
#include <string>

namespace kv::store {

namespace py = pybind11;

enum class Location { Embedded, Jdbc };

inline constexpr const char* kEmbedded = "embedded";
inline constexpr const char* kJdbc = "jdbc";
inline constexpr const char* kPgDriver = "org.postgresql.Driver";

// True for 1 to 63 ASCII letters, digits and underscores not starting with a digit.
bool is_identifier(const std::string& name);

// A name from job arguments: "" for None or an empty text; a valid name as
// is; anything else raises ValueError naming `what` ("database", "table", ...).
std::string checked_name(py::handle value, const char* what);

std::string spark_quote(const std::string& name);  // `name`
std::string pg_quote(const std::string& name);     // "name"

// None or "embedded" -> Embedded, "jdbc" -> Jdbc; anything else raises ValueError.
Location location_of(py::handle location_type);
const char* location_name(Location loc);

// Location type named by a storage description (a map with "type"; None
// means embedded storage).
Location storage_location(py::handle storage);

// Connection properties of a storage description: None for embedded storage,
// else a new map {"url", "user", "password_env", "driver"} built from its
// "connection" map. A password given in clear is refused.
py::object connection_properties(py::handle storage);

struct TableRef {
  Location loc = Location::Embedded;
  std::string db;
  std::string schema;  // JDBC only; "public" when none is named
  std::string table;
  py::object props;    // connection properties (JDBC)
};

// Checks the names and the connection properties of one table.
TableRef table_ref(py::handle location_type, py::handle db, py::handle schema, py::handle table,
                   py::handle props);

// "db.table" (embedded) or "db.schema.table" (JDBC), for messages.
std::string display(const TableRef& ref);

// Reads the table. num_partitions < 1 leaves Spark's own partitioning; else
// the frame has that many partitions, split on `partition_column` when one
// is named (JDBC: strides between the bounds, which default to the column's
// minimum and maximum; embedded: hash-split on the column).
py::object read_table(py::handle spark, const TableRef& ref, long num_partitions = 0,
                      const std::string& partition_column = "", py::handle lower_bound = py::none(),
                      py::handle upper_bound = py::none(), bool prefer_timestamp_ntz = false);

// Appends the frame's rows to the table (created when missing) in one Spark
// action on the frame. When that action fails on a table it was to create,
// the table folder that it made in the warehouse is removed (a folder that
// stood there before is kept).
void append_frame(py::handle spark, py::handle frame, const TableRef& ref);

// The largest count Spark takes (a JVM Int): rows of a limit, partitions of
// a frame; more rows than a driver can collect.
inline constexpr long long kSparkMaxInt = 2147483647;

// `value` when it is exactly an int (not a bool or another subclass), held
// at LLONG_MIN / LLONG_MAX beyond long long's range; else std::nullopt.
std::optional<long long> exact_int(py::handle value);

// A number of rows to read back: a whole number (not a bool) of at least 0,
// else ValueError; counts above kSparkMaxInt read as kSparkMaxInt (all rows).
long long checked_count(py::handle count);

}  // namespace kv::store
