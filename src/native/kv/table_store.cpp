/*
 * Turns job arguments into a checked table reference, then reads or appends that table through
 * Spark. table_ref and connection_properties validate names and connection settings first, so the
 * later steps can quote and join them without testing them again. Reads and appends then part by
 * location: embedded tables go through Spark's catalog, JDBC tables through an option map built
 * for each call. The password is carried as the name of an environment variable until jdbc_options
 * looks it up. An append that creates an embedded table also tidies up the folder when the write
 * fails.
 */
#include "kv/table_store.hpp"

#include <algorithm>
#include <cctype>
#include <climits>

namespace kv::store {

namespace {

// Its length is also the offset at which check_url and url_for_database start looking for the end
// of the host.
const std::string kPgPrefix = "jdbc:postgresql://";

// PG_PASS1 passes, 1PG and PG-PASS do not. The casts to unsigned char are needed because the
// cctype functions are undefined for negative char values.
bool is_env_name(const std::string& name) {
  if (name.empty()) return false;
  if (!(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Optional text entry of a map: "" when missing or None; TypeError for other kinds.
std::string text_entry(py::handle map, const char* key, const char* where) {
  py::object v = map.attr("get")(key);
  if (v.is_none()) return "";
  if (!PyUnicode_Check(v.ptr()))
    raise_type_error(std::string(where) + " \"" + key + "\" must be a text, got " + type_name(v));
  return v.cast<std::string>();
}

// The host is what lies between the prefix and the first slash or question mark, port included: in
// db:5432/sales?ssl=true it is db:5432. The messages do not repeat the URL, which could hold a
// password.
void check_url(const std::string& url) {
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  if (url.rfind(kPgPrefix, 0) != 0)
    raise_value_error("storage connection \"url\" must be a PostgreSQL JDBC URL (jdbc:postgresql://host:port/)");
  size_t host_end = url.find_first_of("/?", kPgPrefix.size());
  std::string host = url.substr(kPgPrefix.size(), host_end == std::string::npos ? std::string::npos
                                                                                 : host_end - kPgPrefix.size());
  // An @ here means user details written in front of the host, so it is refused like an empty
  // host.
  if (host.empty() || host.find('@') != std::string::npos)
    raise_value_error("storage connection \"url\" must name a host (jdbc:postgresql://host:port/)");
  size_t q = url.find('?');
  if (q != std::string::npos) {
    // Lower case lets the test below catch Password= as well as password=.
    std::string params = lower(url.substr(q + 1));
    size_t pos = 0;
    // Walks the items between ampersands: ssl=true&password=x gives ssl=true, then password=x,
    // which is refused. After a trailing ampersand pos equals the size, the item is empty and the
    // break ends the loop.
    while (pos <= params.size()) {
      size_t amp = params.find('&', pos);
      std::string item = params.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      if (item.rfind("password", 0) == 0)
        raise_value_error(
            "storage connection \"url\" must not hold a password: name an environment variable in "
            "\"password_env\" instead");
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
  }
}

// The URL with its database path set to `db` (query parameters kept).
std::string url_for_database(const std::string& url, const std::string& db) {
  // For the database sales, db:5432/old?ssl=true becomes db:5432/sales?ssl=true. When the URL ends
  // at the host, host_end is npos, substr keeps the whole text and /sales is added.
  size_t host_end = url.find_first_of("/?", kPgPrefix.size());
  std::string base = url.substr(0, host_end);
  std::string params;
  size_t q = url.find('?');
  if (q != std::string::npos) params = url.substr(q);
  return base + "/" + db + params;
}

// Expects a JDBC reference from table_ref, whose props are known to be a map with a URL. The
// environment is read on each call, so the password is not stored in the reference and a value
// changed in os.environ counts from the next call on.
py::dict jdbc_options(const TableRef& ref) {
  py::dict opts;
  opts["url"] = url_for_database(ref.props["url"].cast<std::string>(), ref.db);
  py::object driver = ref.props.attr("get")("driver");
  opts["driver"] = truthy(driver) ? driver : py::str(kPgDriver);
  py::object user = ref.props.attr("get")("user");
  if (truthy(user)) opts["user"] = user;
  py::object env_name = ref.props.attr("get")("password_env");
  if (truthy(env_name)) {
    py::object value = py::module_::import("os").attr("environ").attr("get")(env_name);
    // Stops here rather than letting Spark try to log in without the password that was asked for.
    // A variable set to an empty text is not None and is passed on.
    if (value.is_none())
      raise_value_error("environment variable " + str(env_name) + " (storage \"password_env\") is not set");
    opts["password"] = value;
  }
  return opts;
}

// A JDBC name leaves the database out because url_for_database has already put it into the URL.
std::string qualified(const TableRef& ref) {
  if (ref.loc == Location::Embedded) return spark_quote(ref.db) + "." + spark_quote(ref.table);
  return pg_quote(ref.schema) + "." + pg_quote(ref.table);
}

py::object functions() { return py::module_::import("pyspark.sql.functions"); }

bool table_exists(py::handle spark, const TableRef& ref) {
  return spark.attr("catalog").attr("tableExists")(qualified(ref)).cast<bool>();
}

// The catalog's default folder of an embedded table, when no file or folder
// stands there yet: the folder a first write of the table makes. None when
// something stands there or the folder cannot be told.
py::object folder_to_be_made(py::handle spark, const TableRef& ref) {
  // An ordinary exception in here ends as None, so append_frame still writes and only goes without
  // the cleanup. KeyboardInterrupt does not match Exception and passes through.
  try {
    py::object jvm = spark.attr("_jvm");
    // TableIdentifier takes the bare names, not the quoted ones, and its database is a Scala
    // Option, hence the Some.
    py::object ident = jvm.attr("org").attr("apache").attr("spark").attr("sql").attr("catalyst").attr(
        "TableIdentifier")(ref.table, jvm.attr("scala").attr("Some")(ref.db));
    py::object catalog = spark.attr("_jsparkSession").attr("sessionState")().attr("catalog")();
    py::object folder = catalog.attr("defaultTablePath")(ident);
    if (!spark_path_exists(spark.attr("sparkContext"), folder)) return folder;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return py::none();
}

// True when Spark refused the write because something stood at the table's
// folder: a folder someone else made after it was looked at.
bool refused_for_existing_folder(py::handle error) {
  // An error without getCondition, or with no condition set, counts as some other failure, and the
  // cleanup goes on to its remaining checks.
  if (!py::hasattr(error, "getCondition")) return false;
  py::object condition = error.attr("getCondition")();
  return !condition.is_none() && str(condition) == "LOCATION_ALREADY_EXISTS";
}

// After a failed first write: the folder that write made, removed while it
// is empty (Spark's abort removes what the write itself put there) and the
// catalog does not list the table. A file that another writer put there
// keeps it. Its own failures are dropped: the write's error is the one that
// counts.
void remove_made_table_folder(py::handle spark, const TableRef& ref, py::handle folder, py::handle error) {
  try {
    // A table that the catalog lists by now keeps its folder even while that is empty, since
    // another writer may have created it in the meantime.
    if (refused_for_existing_folder(error) || table_exists(spark, ref)) return;
    remove_spark_folder_if_empty(spark.attr("sparkContext"), folder);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

}  // namespace

// The size is in bytes; as bytes above 127 are refused, a name that passes has as many characters
// as bytes.
bool is_identifier(const std::string& name) {
  if (name.empty() || name.size() > 63) return false;
  unsigned char first = static_cast<unsigned char>(name[0]);
  if (!(std::isalpha(first) || first == '_')) return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    // The loop covers the first character again, so a high byte that isalpha accepts under some
    // locale is still refused.
    if (u > 127 || !(std::isalnum(u) || u == '_')) return false;
  }
  return true;
}

// An empty result is left for the caller to judge: table_ref refuses it for a database or table
// but replaces it for a JDBC schema.
std::string checked_name(py::handle value, const char* what) {
  if (value.is_none()) return "";
  if (!PyUnicode_Check(value.ptr()))
    raise_type_error(std::string("The ") + what + " name must be a text, got " + type_name(value));
  std::string name = value.cast<std::string>();
  if (name.empty()) return name;
  if (!is_identifier(name))
    raise_value_error(std::string("Invalid ") + what + " name " + kv::str(kv::repr(value)) +
                      ": use 1 to 63 letters, digits and underscores, not starting with a digit");
  return name;
}

// Doubling an inner backtick stops it from closing the identifier early. read_table relies on this
// for partition_column, which does not go through checked_name.
std::string spark_quote(const std::string& name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

// Quoting also keeps the case, since PostgreSQL folds unquoted names to lower case: Orders would
// otherwise be looked up as orders.
std::string pg_quote(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The comparison is exact, so "JDBC" is refused. A value that is not a text falls through to the
// same ValueError.
Location location_of(py::handle location_type) {
  if (location_type.is_none()) return Location::Embedded;
  if (PyUnicode_Check(location_type.ptr())) {
    std::string t = location_type.cast<std::string>();
    if (t == kEmbedded) return Location::Embedded;
    if (t == kJdbc) return Location::Jdbc;
  }
  raise_value_error("Unknown storage location type " + kv::str(kv::repr(location_type)) + " (expected \"" + kEmbedded +
                    "\" or \"" + kJdbc + "\")");
}

const char* location_name(Location loc) { return loc == Location::Jdbc ? kJdbc : kEmbedded; }

// A map without "type" means embedded storage too: get returns None, which location_of reads that
// way.
Location storage_location(py::handle storage) {
  if (storage.is_none()) return Location::Embedded;
  if (!PyDict_Check(storage.ptr())) raise_type_error(std::string("storage must be a map, got ") + type_name(storage));
  return location_of(storage.attr("get")("type"));
}

// Copies only the entries it knows, so others in the connection map are dropped, and the driver is
// the fixed one whatever the map names. The result fits the props argument of table_ref.
py::object connection_properties(py::handle storage) {
  if (storage_location(storage) == Location::Embedded) return py::none();
  py::object conn = storage.attr("get")("connection");
  // A missing connection arrives as None and fails this same test.
  if (!PyDict_Check(conn.ptr())) raise_value_error("JDBC storage needs a \"connection\" map");
  // The key alone is enough to refuse the map, even when its value is None or empty.
  if (conn.attr("__contains__")("password").cast<bool>())
    raise_value_error(
        "storage connection must not hold a password: name an environment variable in \"password_env\" "
        "instead");
  std::string url = text_entry(conn, "url", "storage connection");
  check_url(url);
  std::string user = text_entry(conn, "user", "storage connection");
  std::string env_name = text_entry(conn, "password_env", "storage connection");
  // The message leaves the value out, as it could be a password typed into the wrong entry.
  if (!env_name.empty() && !is_env_name(env_name))
    raise_value_error("storage connection \"password_env\" must name an environment variable");
  py::dict props;
  props["url"] = url;
  // None stands for "not given", and jdbc_options then leaves the option out. Both arms are
  // wrapped in py::object because the conditional needs one common type.
  props["user"] = user.empty() ? py::object(py::none()) : py::object(py::str(user));
  props["password_env"] = env_name.empty() ? py::object(py::none()) : py::object(py::str(env_name));
  props["driver"] = kPgDriver;
  return props;
}

TableRef table_ref(py::handle location_type, py::handle db, py::handle schema, py::handle table,
                   py::handle props) {
  TableRef ref;
  ref.loc = location_of(location_type);
  ref.db = checked_name(db, "database");
  ref.table = checked_name(table, "table");
  // Checked for embedded tables as well, although it is cleared for them below: an invalid schema
  // name is reported, a valid one ignored.
  ref.schema = checked_name(schema, "schema");
  if (ref.db.empty() || ref.table.empty()) raise_value_error("The database and the table must both be named");
  if (ref.loc == Location::Jdbc) {
    if (ref.schema.empty()) ref.schema = "public";
    // The map test comes first so that get is not called on None.
    if (!PyDict_Check(props.ptr()) || !truthy(props.attr("get")("url")))
      raise_value_error("A JDBC table needs connection properties with a \"url\"");
    // The props come from the caller, so the URL is checked here whether or not
    // connection_properties built them.
    check_url(props.attr("get")("url").cast<std::string>());
    // Shares the caller's map instead of copying it, so a later change to the map shows in this
    // reference.
    ref.props = py::reinterpret_borrow<py::object>(props);
  } else {
    ref.schema.clear();
  }
  return ref;
}

std::string display(const TableRef& ref) {
  if (ref.loc == Location::Embedded) return ref.db + "." + ref.table;
  return ref.db + "." + ref.schema + "." + ref.table;
}

py::object read_table(py::handle spark, const TableRef& ref, long num_partitions,
                      const std::string& partition_column, py::handle lower_bound, py::handle upper_bound,
                      bool prefer_timestamp_ntz) {
  py::object F = functions();
  py::object df;
  // Set once the frame is hash-split on a column; the plain repartition at the end would undo that
  // split.
  bool split_done = false;
  if (ref.loc == Location::Embedded) {
    df = spark.attr("table")(qualified(ref));
    if (num_partitions >= 1 && !partition_column.empty()) {
      df = df.attr("repartition")(num_partitions, F.attr("col")(spark_quote(partition_column)));
      split_done = true;
    }
  } else {
    py::dict opts = jdbc_options(ref);
    opts["dbtable"] = qualified(ref);
    if (prefer_timestamp_ntz) opts["preferTimestampNTZ"] = "true";
    py::object reader = spark.attr("read").attr("format")("jdbc").attr("options")(**opts);
    if (num_partitions >= 1 && !partition_column.empty()) {
      py::object lower = py::reinterpret_borrow<py::object>(lower_bound);
      py::object upper = py::reinterpret_borrow<py::object>(upper_bound);
      // One missing bound is enough to query both, but a bound that was given is kept. The query
      // is a Spark job of its own, and the push-down option lets the database compute the
      // aggregates where it can.
      if (lower.is_none() || upper.is_none()) {
        py::object col = F.attr("col")(spark_quote(partition_column));
        py::object row = reader.attr("option")("pushDownAggregate", "true")
                             .attr("load")()
                             .attr("agg")(F.attr("min")(col), F.attr("max")(col))
                             .attr("first")();
        if (lower.is_none()) lower = row[py::int_(0)];
        if (upper.is_none()) upper = row[py::int_(1)];
      }
      // Both are still None when the table is empty or the column holds only nulls. The load then
      // runs unsplit, and the repartition at the end provides the requested count.
      if (!lower.is_none() && !upper.is_none()) {
        // The bounds set the stride and do not filter: 0 to 100 in 4 partitions gives steps of 25,
        // with the first and last ranges open, so rows outside the bounds are read too.
        reader = reader.attr("option")("partitionColumn", partition_column)
                     .attr("option")("lowerBound", pystr(lower))
                     .attr("option")("upperBound", pystr(upper))
                     .attr("option")("numPartitions", py::str(std::to_string(num_partitions)));
      }
    }
    df = reader.attr("load")();
  }
  // Spark makes fewer partitions than asked when the bounds lie closer together than the count: 1
  // to 3 with 8 partitions gives 2. The count is therefore tested, not assumed.
  if (num_partitions >= 1 && !split_done &&
      df.attr("rdd").attr("getNumPartitions")().cast<long>() != num_partitions)
    df = df.attr("repartition")(num_partitions);
  return df;
}

void append_frame(py::handle spark, py::handle frame, const TableRef& ref) {
  if (ref.loc == Location::Embedded) {
    spark.attr("sql")("CREATE DATABASE IF NOT EXISTS " + spark_quote(ref.db));
    // Must be looked up before the write; afterwards a folder made by the failed write could not
    // be told from one that stood there already. For an existing table it is None, which turns the
    // cleanup off.
    py::object new_folder = table_exists(spark, ref) ? py::none() : folder_to_be_made(spark, ref);
    try {
      frame.attr("write").attr("mode")("append").attr("saveAsTable")(qualified(ref));
    } catch (py::error_already_set& e) {
      if (!new_folder.is_none()) remove_made_table_folder(spark, ref, new_folder, e.value());
      // Passes on the write's own error, which the cleanup cannot replace with an ordinary
      // exception of its own.
      throw;
    }
    return;
  }
  py::dict opts = jdbc_options(ref);
  opts["dbtable"] = qualified(ref);
  frame.attr("write").attr("format")("jdbc").attr("options")(**opts).attr("mode")("append").attr("save")();
}

std::optional<long long> exact_int(py::handle value) {
  if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
  int overflow = 0;
  // Out-of-range values are reported through overflow without a Python exception, so there is
  // nothing to clear.
  const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow > 0) return LLONG_MAX;
  if (overflow < 0) return LLONG_MIN;
  return n;
}

// A count of 3000000000 is cut to 2147483647. A negative number too large for long long is held at
// LLONG_MIN and so still fails the test for being below 0.
long long checked_count(py::handle count) {
  std::optional<long long> n = exact_int(count);
  if (!n || *n < 0) raise_value_error("count must be a whole number of at least 0, got " + kv::str(kv::repr(count)));
  return std::min(*n, kSparkMaxInt);
}

}  // namespace kv::store
