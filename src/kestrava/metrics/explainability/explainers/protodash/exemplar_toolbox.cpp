// Data helpers of the prototype explainer: pandas conversion, per-column label
// encoding and decoding, missing-value fills and the output form of a frame.
// Every helper that changes a frame changes the frame it is given.
#include "kv/enums.hpp"

#include <optional>

namespace py = pybind11;
// Turns the categorical columns of a pandas frame into integer codes and back, fills missing
// cells, and shapes the result for the caller. Encoding returns a map of fitted encoders keyed by
// column name; that same map has to be handed to the later transform and decode calls, since the
// codes mean nothing without it. Both fill functions take their values from one shared rule, so
// the reported values and the applied ones agree for the same frame. The only state kept between
// calls is what the caller holds: the frame and the map.
KV_MODULE_GLOBALS;

namespace {

bool contains(py::handle collection, py::handle item) {
  int found = PySequence_Contains(collection.ptr(), item.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

py::object convert_to_pandas(py::object df) {
  if (py::isinstance(df, G("pd").attr("DataFrame"))) return df;
  return df.attr("toPandas")();
}

py::object get_encoded_df(py::object cat_cols, py::object df) {
  // A lookup of an unknown column name creates a fresh encoder and stores it under that name, so
  // the loop below fills the map just by indexing it.
  py::object di = G("defaultdict")(G("LabelEncoder"));
  if (!kv::truthy(cat_cols) || py::len(cat_cols) == 0) return py::make_tuple(df, di);
  for (py::handle name : cat_cols) {
    py::object encoder = di[name];  // adds the encoder before the column is read
    // Codes follow the sorted distinct values: a column b, a, b becomes 1, 0, 1.
    df[name] = encoder.attr("fit_transform")(df[name]);
  }
  return py::make_tuple(df, di);
}

py::object get_tranformed_df(py::object df, py::object di, py::object cat_cols) {
  kv::arg_list(cat_cols, "cat_cols");
  if (!kv::truthy(cat_cols)) return df;
  for (py::handle name : cat_cols) {
    // The encoder must have been fitted on this column before; with a map from get_encoded_df, a
    // name that was not encoded there yields a new, unfitted encoder and transform raises.
    py::object encoder = di[name];
    df[name] = encoder.attr("transform")(df[name]);
  }
  return df;
}

py::object get_decoded_df(py::object df, py::object di, py::object cat_cols) {
  kv::arg_list(cat_cols, "cat_cols");
  for (py::handle name : py::iter(cat_cols)) {
    py::list columns(df.attr("columns"));
    // Listed columns that the frame lacks are skipped, so a frame holding only part of the encoded
    // columns can be decoded.
    if (!columns.contains(name)) continue;
    py::object encoder = di[name];
    // The decoder uses the codes as indices, so they are cast to whole numbers first: 1.0 selects
    // the second class.
    df[name] = encoder.attr("inverse_transform")(df[name].attr("astype")("int"));
  }
  return df;
}

// The value that fills a column's missing cells: a categorical column its first
// mode (none when it holds no value), another feature column its mean; a column
// in neither list is not filled.
std::optional<py::object> fill_value(py::handle df, py::handle name, py::handle feature_columns,
                                     py::handle categorical_columns) {
  // Tested first, so a column named in both lists is filled by mode and not by mean.
  if (contains(categorical_columns, name)) {
    // Pandas leaves missing cells out and sorts tied modes: 2, 1, 2, 1 gives the modes 1 and 2,
    // and 1 is used.
    py::object modes = df[name].attr("mode")();
    if (py::len(modes) == 0) return std::nullopt;
    return py::object(modes.attr("iloc")[py::int_(0)]);
  }
  // Missing cells do not count towards the mean: 1, missing, 3 gives 2.0.
  if (contains(feature_columns, name)) return py::object(df[name].attr("mean")());
  return std::nullopt;
}

// The fill value of every column that has one, keyed by column name.
py::object get_fill_values(py::object df, py::object feature_columns, py::object categorical_columns) {
  py::dict values;
  for (py::handle name : py::list(df.attr("columns")))
    if (auto value = fill_value(df, name, feature_columns, categorical_columns)) values[name] = *value;
  return values;
}

// A column without any value keeps its missing values.
py::object replace_nans(py::object df, py::object feature_columns, py::object categorical_columns) {
  // The first sum counts missing cells per column, the second adds those counts up; a total of
  // zero returns the frame before any mode or mean is computed.
  py::object missing = df.attr("isna")().attr("sum")().attr("sum")();
  if (!(missing > py::int_(0))) return df;
  py::list columns(df.attr("columns"));
  for (py::handle name : columns)
    if (auto value = fill_value(df, name, feature_columns, categorical_columns))
      df[name] = df[name].attr("fillna")(*value);
  return df;
}

py::object transform_protdash_output(py::object df, py::object response_type) {
  py::object dataframe = G("ProtodashResponseType").attr("DATAFRAME").attr("value");
  // Compares by equality with the member's value, so the plain text "dataframe" selects the frame;
  // None, the default, does not match and gives the dictionary. The comparison returns an owned
  // reference, which is taken over below.
  PyObject* same = PyObject_RichCompare(response_type.ptr(), dataframe.ptr(), Py_EQ);
  if (!same) throw py::error_already_set();
  if (kv::truthy(py::reinterpret_steal<py::object>(same)))
    return df;
  py::dict out;
  out["fields"] = py::list(df.attr("columns"));
  out["values"] = df.attr("values");
  return out;
}

}  // namespace

PYBIND11_MODULE(exemplar_toolbox, m) {
  G.bind(m);
  G.import_from("enum", "Enum");
  G.import_from("sklearn.preprocessing", "LabelEncoder");
  G.import_from("collections", "defaultdict");
  G.import_module("numpy", "np");
  G.import_module("pandas", "pd");

  py::object response_type = kv::make_enum(G, "ProtodashResponseType", {{"DATAFRAME", "dataframe"}, {"ARRAY", "array"}});
  response_type.attr("__doc__") = py::str("Supported explanation types");

  m.def("convert_to_pandas", &convert_to_pandas, py::arg("df"), py::pos_only(),
        "The frame itself when it is a pandas frame, else its toPandas().");
  m.def("get_encoded_df", &get_encoded_df, py::arg("cat_cols"), py::arg("df"),
        "Label-encodes the listed columns in place; returns (frame, encoder map).");
  m.def("get_tranformed_df", &get_tranformed_df, py::arg("df"), py::arg("di"), py::arg("cat_cols"),
        "Encodes the listed columns in place with the fitted encoders of the map.");
  m.def("get_decoded_df", &get_decoded_df, py::arg("df"), py::arg("di"), py::arg("cat_cols"),
        "Turns the codes of the listed columns back into their values, in place.");
  m.def("replace_nans", &replace_nans, py::arg("df"), py::arg("feature_columns"), py::arg("categorical_columns"),
        "Fills missing values in place: categorical columns by mode, feature columns by mean.");
  m.def("get_fill_values", &get_fill_values, py::arg("df"), py::arg("feature_columns"),
        py::arg("categorical_columns"), "The values replace_nans fills each column with, keyed by column name.");
  m.def("transform_protdash_output", &transform_protdash_output, py::arg("df"), py::arg("response_type") = py::none(),
        "The frame for \"dataframe\", else {\"fields\": its columns, \"values\": its values}.");
}
