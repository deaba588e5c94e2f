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

// `name` as a backtick-quoted identifier: the top-level column of exactly
// that name (dots are not field paths, backticks are doubled).
inline std::string quoted_name(py::handle name) {
  std::string quoted = "`";
  for (char c : str(name)) {
    quoted += c;
    if (c == '`') quoted += '`';
  }
  return quoted + '`';
}

// Reference to a top-level column by its exact name: unbound, so no parser
// setting reads it as a pattern, and no SQL text. The module must have
// imported pyspark's functions module as `F`.
inline py::object top_column(const Globals& g, py::handle name) {
  return g("F").attr("col")(quoted_name(name));
}

// Aggregated value as a double; null (an empty sum) counts as 0.
inline double agg_double(const py::dict& row, const char* key) {
  py::object v = row[py::str(key)];
  return v.is_none() ? 0.0 : to_double(v);
}

}  // namespace kv
