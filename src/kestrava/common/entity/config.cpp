// Descriptions of the job's tables and of its storage.
#include "kv/table_store.hpp"

namespace py = pybind11;
namespace st = kv::store;
// Turns two job arguments into objects with plain attributes. DataTable picks one entry out of a
// list of table maps, and DataSource reads the storage map. Both constructors check the shape of
// their input first and leave the rules for names, locations and connection properties to the
// table store helpers. Neither constructor here opens a table or a connection itself.
KV_MODULE_GLOBALS;

namespace {

// Each string serves both as the key read from the description and as the name of the attribute
// set on the instance, so an entry added here takes effect in both places.
const char* const kTableKeys[] = {"db", "schema", "table", "partition_column", "num_partitions",
                                  "lower_bound", "upper_bound"};

}  // namespace

PYBIND11_MODULE(config, m) {
  G.bind(m);

  kv::ClassBuilder(G, "DataTable")
      .doc("The table of one type (\"training\", \"explain\", ...) described in the \"tables\" job argument, "
           "a list of maps with \"type\", \"db\", \"schema\", \"table\", \"partition_column\", "
           "\"num_partitions\", \"lower_bound\" and \"upper_bound\". Every attribute is None when no table "
           "of the type is described.")
      .def(
          "__init__",
          [](py::object self, py::object tables, py::object table_type) {
            kv::arg_list(tables, "tables");
            kv::arg_text(table_type, "table_type");
            py::object entry = py::none();
            if (!tables.is_none()) {
              // The loop keeps going after a match, so that an item that is not a map raises even
              // when it stands behind the wanted entry.
              for (py::handle item : tables) {
                if (!PyDict_Check(item.ptr()))
                  kv::raise_type_error(std::string("Each table description must be a map, got ") +
                                       kv::type_name(item));
                // The first match wins. With types "explain", "training", "training" and
                // table_type "training", the second item is kept and the third is passed over
                // because entry is no longer None.
                if (entry.is_none() && item.attr("get")("type").equal(table_type))
                  entry = py::reinterpret_borrow<py::object>(item);
              }
            }
            self.attr("table_type") = table_type;
            // get() supplies None for a key the description leaves out, so a partial description
            // still yields every attribute.
            for (const char* key : kTableKeys)
              self.attr(key) = entry.is_none() ? py::object(py::none()) : entry.attr("get")(key);
            // The results of these calls are dropped, so they matter only for the error they may
            // raise; the attributes keep the values as given. Without a matching entry there is
            // nothing to check and construction succeeds with None throughout.
            if (!entry.is_none()) {
              st::checked_name(self.attr("db"), "database");
              st::checked_name(self.attr("schema"), "schema");
              st::checked_name(self.attr("table"), "table");
              st::checked_name(self.attr("partition_column"), "partition column");
            }
          },
          py::arg("self"), py::arg("tables") = py::none(), py::arg("table_type") = py::none())
      .def(
          "__repr__",
          [](py::object self) {
            return kv::format("DataTable(table_type={!r}, db={!r}, schema={!r}, table={!r})",
                              self.attr("table_type"), self.attr("db"), self.attr("schema"), self.attr("table"));
          },
          py::arg("self"))
      .finish();

  kv::ClassBuilder(G, "DataSource")
      .doc("The job's storage: a \"storage\" map with \"type\" (\"embedded\", the default, or \"jdbc\") and, "
           "for JDBC, \"connection\" ({\"url\", \"user\", \"password_env\"}), with the connection "
           "properties derived from it unless given.")
      .def(
          "__init__",
          [](py::object self, py::object data_source, py::object jdbc_conn_props) {
            kv::arg_map(data_source, "data_source");
            self.attr("data_source") = data_source;
            self.attr("location_type") = st::location_name(st::storage_location(data_source));
            // Only None triggers the derivation. Properties passed by the caller, even an empty
            // map, are stored as they are.
            self.attr("jdbc_conn_props") =
                jdbc_conn_props.is_none() ? st::connection_properties(data_source) : jdbc_conn_props;
          },
          py::arg("self"), py::arg("data_source") = py::none(), py::arg("jdbc_conn_props") = py::none())
      .def(
          "__repr__",
          [](py::object self) {
            // the connection properties hold no password; show the location only
            return kv::format("DataSource(location_type={!r})", self.attr("location_type"));
          },
          py::arg("self"))
      .finish();
}
