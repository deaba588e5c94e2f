// Label and column helpers shared by the fairness metrics.
#include "kv/toolkit.hpp"

namespace py = pybind11;
KV_MODULE_GLOBALS;

PYBIND11_MODULE(equity_tools, m) {
  G.bind(m);
  G.import_module("pyspark.sql.functions", "F");

  kv::ClassBuilder(G, "FairnessMetricUtils")
      .doc("Stateless helpers of the fairness metrics.")
      .def_static(
          "process_favorable",
          [](py::object df, py::object label, py::object favorable) {
            // label -> 1 for a favourable value, 0 otherwise, moved to the last column
            py::object F = G("F");
            const char* flag = "_fixed_favorable";
            df = df.attr("withColumn")(flag, F.attr("lit")(0));
            for (py::handle value : favorable) {
              py::object hit = F.attr("col")(label).attr("__eq__")(value);
              df = df.attr("withColumn")(flag, F.attr("when")(hit, 1).attr("otherwise")(F.attr("col")(flag)));
            }
            return df.attr("drop")(label).attr("withColumnRenamed")(flag, label);
          },
          py::arg("df"), py::arg("label"), py::arg("favorable"))
      .def_static(
          "has_column",
          [](py::object df, py::object column) {
            int found = PySequence_Contains(df.attr("columns").ptr(), column.ptr());
            if (found < 0) throw py::error_already_set();
            return found == 1;
          },
          py::arg("df"), py::arg("column"))
      .finish();
}
