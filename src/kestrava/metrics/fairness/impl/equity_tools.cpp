// Label and column helpers shared by the fairness metrics.
#include "kv/fairness_metric.hpp"

namespace py = pybind11;
KV_MODULE_GLOBALS;

namespace {

// label -> 1 for a favourable value, 0 otherwise, moved to the last column
py::object process_favorable(py::object df, py::object label, py::object favorable) {
  return kv::flag_frame(G, df, label, "_fixed_favorable", favorable,
                        [](py::handle c, py::handle value) { return c.attr("__eq__")(value); });
}

bool has_column(py::object df, py::object column) {
  int found = PySequence_Contains(df.attr("columns").ptr(), column.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

}  // namespace

PYBIND11_MODULE(equity_tools, m) {
  G.bind(m);
  G.import_module("pyspark.sql.functions", "F");

  kv::ClassBuilder(G, "FairnessMetricUtils")
      .doc("Stateless helpers of the fairness metrics.")
      .def_static("process_favorable", &process_favorable, py::arg("df"), py::arg("label"), py::arg("favorable"))
      .def_static("has_column", &has_column, py::arg("df"), py::arg("column"))
      .finish();
}
