// Spark helpers shared by the fairness modules.
#pragma once

#include "kv/toolkit.hpp"

#include <string>

namespace kv {

// Aggregates a frame into one row in a single scan: the aggregate columns
// (each aliased) are observed while a no-op write reads the frame, so the work
// is one Spark job and only the aggregated values reach the driver.
// The module must have imported `Observation` (pyspark.sql) into its globals.
inline py::dict observe_once(const Globals& g, py::handle df, const py::list& aggs) {
  py::object obs = g("Observation")();
  py::object observed = py::reinterpret_borrow<py::object>(df).attr("observe")(obs, *aggs);
  observed.attr("write").attr("format")("noop").attr("mode")("overwrite").attr("save")();
  return obs.attr("get");
}

// Reference to a top-level column by its exact name (dots and backticks in the
// name are not read as field paths). The module must have imported pyspark's
// functions module as `F`.
inline py::object top_column(const Globals& g, py::handle name) {
  std::string n = str(name);
  std::string quoted = "`";
  for (char c : n) {
    quoted += c;
    if (c == '`') quoted += '`';
  }
  quoted += '`';
  return g("F").attr("col")(quoted);
}

// `df` with `column` replaced by a 0/1 flag, moved to the last column: 1 where
// the condition `hit(F, item)` of any item holds, built up in the temporary
// column `flag`.
// The module must have imported pyspark's functions module as `F`.
template <typename Hit>
py::object flag_column(const Globals& g, py::object df, py::handle column, const char* flag, py::handle items,
                       Hit&& hit) {
  py::object F = g("F");
  df = df.attr("withColumn")(flag, F.attr("lit")(0));
  for (py::handle item : items) {
    py::object cond = hit(F, item);
    df = df.attr("withColumn")(flag, F.attr("when")(cond, 1).attr("otherwise")(F.attr("col")(flag)));
  }
  return df.attr("drop")(column).attr("withColumnRenamed")(flag, column);
}

// Aggregated value as a double; null (an empty sum) counts as 0.
inline double agg_double(const py::dict& row, const char* key) {
  py::object v = row[py::str(key)];
  return v.is_none() ? 0.0 : to_double(v);
}

}  // namespace kv
