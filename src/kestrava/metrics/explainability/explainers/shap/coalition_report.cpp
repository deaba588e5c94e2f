// Formats the SHAP values of one batch into local explanations, the batch's
// global explanation and the record ids; converts a stored result back into
// SHAP explanation objects.
#include "kv/toolkit.hpp"

#include <cmath>
#include <cstring>
#include <vector>

namespace py = pybind11;
// Turns the arrays of a SHAP run into a response of plain Python values, and turns such a response
// back into shap Explanation objects. For the response, the constructor stores the batch, then one
// pass builds a dictionary per record and a second aggregates the values over the records.
// Classification values arrive with classes first and are transposed to records first for the
// per-record pass; regression values have no class axis. The record pass reads float64 buffers
// directly for speed and falls back to NumPy's own conversion for other layouts. The way back
// reverses the transposition, giving one explanation per class.
KV_MODULE_GLOBALS;

namespace {

// NumPy numbers (and numeric arrays) become plain values so a response is
// JSON-encodable; anything else is kept as it is.
class Plain {
 public:
  // The NumPy classes are looked up once per instance, because the conversion runs for many single
  // cells.
  Plain() : number_(G("np").attr("number")), bool_(G("np").attr("bool_")), ndarray_(G("np").attr("ndarray")) {}

  // The exact type checks matter: numpy.float64 is a subclass of Python's float, so a looser check
  // would let it through unconverted.
  static bool is_plain(PyObject* p) {
    return PyFloat_CheckExact(p) || PyLong_CheckExact(p) || PyUnicode_CheckExact(p) || p == Py_None ||
           PyBool_Check(p);
  }

  py::object operator()(py::handle v) const {
    PyObject* p = v.ptr();
    if (is_plain(p)) return py::reinterpret_borrow<py::object>(v);
    // NumPy's boolean type does not derive from numpy.number and needs its own test.
    if (isinstance(p, number_) || isinstance(p, bool_)) return v.attr("item")();
    if (isinstance(p, ndarray_)) {
      // Only boolean, integer, unsigned, float and complex arrays become lists; text and object
      // arrays are returned unchanged.
      std::string kind = py::str(v.attr("dtype").attr("kind"));
      if (kind.size() == 1 && std::strchr("biufc", kind[0])) return v.attr("tolist")();
    }
    return py::reinterpret_borrow<py::object>(v);
  }

 private:
  static bool isinstance(PyObject* p, const py::object& cls) {
    int r = PyObject_IsInstance(p, cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }
  py::object number_, bool_, ndarray_;
};

bool contains(py::handle container, py::handle key) {
  int r = PySequence_Contains(container.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A native float64 array (any strides).
bool is_f64(py::handle a) {
  if (!py::isinstance<py::array>(a)) return false;
  py::array arr = py::reinterpret_borrow<py::array>(a);
  return arr.dtype().num() == py::dtype::of<double>().num() && arr.dtype().byteorder() != '>';
}

inline double at(const char* base, const py::ssize_t* strides, std::initializer_list<py::ssize_t> idx) {
  const char* p = base;
  size_t k = 0;
  for (py::ssize_t i : idx) p += i * strides[k++];
  double v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Per-column values of the data frame as row iteration sees them: a row taken
// by position holds the frame's common dtype, so numbers are cast to it.
class RowValues {
 public:
  // Needs at least one row, since the common dtype is read from the first one. An integer column
  // beside a float column gives a float64 row, so the integer 3 is reported as 3.0.
  RowValues(py::object frame, py::ssize_t rows) : frame_(std::move(frame)), rows_(rows) {
    py::object dtype = frame_.attr("iloc")[py::int_(0)].attr("dtype");
    dtype_ = dtype;
    // A pandas extension dtype is not a numpy.dtype and takes the other branch, where columns are
    // cast to it later. An object row sets neither flag, so each column keeps its own values.
    if (py::isinstance(dtype, G("np").attr("dtype"))) {
      std::string kind = py::str(dtype.attr("kind"));
      numeric_ = kind.size() == 1 && std::strchr("biufc", kind[0]) != nullptr;
      extension_ = false;
    } else {
      numeric_ = false;
      extension_ = true;
    }
  }

  // One list of plain values per row over the given columns.
  py::list rows_over(py::handle columns, const Plain& plain) const {
    // With a numeric common dtype the whole block converts in one call, and the results need no
    // further cell-by-cell conversion.
    if (numeric_) {
      py::object sub = frame_[columns];
      return sub.attr("to_numpy")(py::arg("dtype") = dtype_).attr("tolist")();
    }
    std::vector<py::list> cols;
    // Columns are extracted once each and then regrouped into rows, which avoids building a pandas
    // row object per record.
    for (py::handle c : columns) cols.push_back(column(c));  // a missing column raises KeyError
    const py::ssize_t width = static_cast<py::ssize_t>(cols.size());
    py::list out(rows_);
    for (py::ssize_t i = 0; i < rows_; ++i) {
      PyObject* row = PyList_New(width);
      if (!row) throw py::error_already_set();
      // The outer list takes ownership of the row before it is filled, so an exception from a cell
      // conversion frees it along with the list.
      PyList_SET_ITEM(out.ptr(), i, row);
      for (py::ssize_t j = 0; j < width; ++j)
        PyList_SET_ITEM(row, j, plain(PyList_GET_ITEM(cols[j].ptr(), i)).release().ptr());
    }
    return out;
  }

  // The plain values of one column, in row order.
  py::list column_values(py::handle name, const Plain& plain) const {
    if (numeric_) {
      py::object col = frame_[name];
      return col.attr("to_numpy")(py::arg("dtype") = dtype_).attr("tolist")();
    }
    py::list values = column(name);
    for (py::ssize_t i = 0; i < rows_; ++i) {
      PyObject* item = PyList_GET_ITEM(values.ptr(), i);
      // Replaces the cell in place; the list takes over the new reference and drops the old one.
      if (!Plain::is_plain(item)) PyList_SetItem(values.ptr(), i, plain(item).release().ptr());
    }
    return values;
  }

 private:
  py::list column(py::handle name) const {
    py::object col = frame_[name];
    if (extension_) col = col.attr("astype")(dtype_);
    return col.attr("tolist")();
  }

  py::object frame_;
  py::ssize_t rows_;
  py::object dtype_;
  bool numeric_ = false;
  bool extension_ = false;
};

// Row i's SHAP values: one list per feature (2-D) or per class (3-D).
class RowShap {
 public:
  // The direct path applies to float64 arrays of two or three dimensions. The base pointer refers
  // to memory owned by the array, so the array must stay a member for as long as rows are read.
  explicit RowShap(py::object per_row) : arr_(std::move(per_row)) {
    if (is_f64(arr_)) {
      py::array a = py::reinterpret_borrow<py::array>(arr_);
      ndim_ = a.ndim();
      if (ndim_ == 2 || ndim_ == 3) {
        fast_ = true;
        base_ = static_cast<const char*>(a.data());
        for (py::ssize_t k = 0; k < ndim_; ++k) {
          shape_[k] = a.shape(k);
          strides_[k] = a.strides(k);
        }
      }
    }
    // Other dtypes or dimensions are converted to nested lists once, and rows are then picked from
    // those.
    if (!fast_) listed_ = arr_.attr("tolist")();
  }

  // Raises the array library's index error for the first missing row.
  void require_rows(py::ssize_t rows) const {
    if (rows == 0) return;
    // A zero-dimensional array converts to a single number instead of a list and counts as having
    // no rows.
    py::ssize_t have = fast_ ? shape_[0] : (PyList_Check(listed_.ptr()) ? py::len(listed_) : 0);
    if (have < rows) py::object missing = arr_[py::int_(have)];
  }

  py::object row(py::ssize_t i) const {
    if (!fast_) return listed_.attr("__getitem__")(i);
    if (ndim_ == 2) return floats(base_ + i * strides_[0], shape_[1], strides_[1]);
    // The axes are record, class, feature. Values of shape (2, 5, 3) transposed to (5, 2, 3) have
    // byte strides 24, 120 and 8, so record 1 of class 1 starts at byte 24 + 120 = 144. Using the
    // strides makes the transposed view readable without a copy.
    py::list classes(shape_[1]);
    for (py::ssize_t c = 0; c < shape_[1]; ++c)
      classes[c] = floats(base_ + i * strides_[0] + c * strides_[1], shape_[2], strides_[2]);
    return classes;
  }

 private:
  // Reads n doubles that lie `stride` bytes apart; copying the bytes makes no demand on their
  // alignment.
  static py::list floats(const char* p, py::ssize_t n, py::ssize_t stride) {
    PyObject* out = PyList_New(n);
    if (!out) throw py::error_already_set();
    for (py::ssize_t j = 0; j < n; ++j) {
      double v;
      std::memcpy(&v, p + j * stride, sizeof v);
      PyObject* f = PyFloat_FromDouble(v);
      if (!f) {
        // Releasing the half-filled list also releases the numbers already stored in it.
        Py_DECREF(out);
        throw py::error_already_set();
      }
      PyList_SET_ITEM(out, j, f);
    }
    return py::reinterpret_steal<py::list>(out);
  }

  py::object arr_;
  py::object listed_;
  bool fast_ = false;
  py::ssize_t ndim_ = 0;
  const char* base_ = nullptr;
  py::ssize_t shape_[3] = {0, 0, 0};
  py::ssize_t strides_[3] = {0, 0, 0};
};

// Pauses the cyclic garbage collector for a scope when it is enabled.
class GcPause {
 public:
  // PyGC_Disable returns 1 when the collector was running. Remembering this keeps a collector that
  // the caller had switched off from being switched on at the end of the scope, which is also
  // reached through exceptions.
  GcPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

// The dictionary takes its own references to key and value, so the caller keeps its own; the list
// macros used nearby take the caller's reference over instead.
void put(PyObject* d, const py::object& key, py::handle value) {
  if (PyDict_SetItem(d, key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// Builds one dictionary per record, in row order, plus the list of record ids. Columns are
// converted to lists up front, so the loop only picks items by position.
py::tuple local_explanations(py::object self) {
  py::object config = self.attr("config");
  py::object features = config.attr("features");
  // Compares by identity with the enum member; anything else takes the per-class path.
  bool regression = config.attr("problem_type").is(G("ProblemType").attr("REGRESSION"));
  py::object data_rows = self.attr("data_rows");
  py::ssize_t rows = py::len(data_rows);
  py::list record_ids;
  py::list explanations(rows);
  if (rows == 0) return py::make_tuple(record_ids, explanations);  // whatever the values' layout

  py::object shap_values = self.attr("shap_values");
  // Moves records to the front: 2 classes, 5 records and 3 features go from (2, 5, 3) to (5, 2,
  // 3).
  py::object per_row =
      regression ? shap_values : G("np").attr("transpose")(shap_values, py::make_tuple(1, 0, 2));
  py::object base_values = self.attr("base_values");
  // The explanations hold no reference cycles: keep the collector from
  // scanning them over and over while they are built.
  GcPause pause;

  Plain plain;
  RowValues values(data_rows, rows);
  py::object columns = data_rows.attr("columns");
  // Gives None both when the configuration names no such column and when the frame lacks it; the
  // matching key or id list is then left out.
  auto optional_column = [&](const char* attr) -> py::object {
    py::object name = config.attr(attr);
    if (kv::truthy(name) && contains(columns, name)) return values.column_values(name, plain);
    return py::none();
  };

  py::list feature_rows = values.rows_over(features, plain);
  py::object predictions = optional_column("prediction_column");
  py::object probabilities = optional_column("probability_column");
  RowShap shap_rows(per_row);
  // Must come before the loop, which reads each record's values without a bounds check.
  shap_rows.require_rows(rows);
  py::object ids = optional_column("record_id_column");

  // Each class's base value is converted once and then shared by the records.
  std::vector<py::object> class_bases;
  if (!regression)
    for (py::handle b : base_values) class_bases.push_back(plain(b));

  py::object k_type = py::str("explanation_type"), k_algorithm = py::str("algorithm"),
             k_names = py::str("feature_names"), k_values = py::str("feature_values"),
             k_base = py::str("base_values"), k_prediction = py::str("prediction"),
             k_probability = py::str("probability"), k_shap = py::str("shap_values");
  py::object explanation_type = G("ExplainabilityMetricType").attr("SHAP").attr("value");
  py::object algorithm = self.attr("algorithm");

  // Null for classification. The reference is released here and taken over by the next line, which
  // keeps the object alive while the loop uses the raw pointer.
  PyObject* const regression_base = regression ? plain(base_values).release().ptr() : nullptr;
  py::object regression_base_ref = py::reinterpret_steal<py::object>(regression_base);
  // A plain number is immutable, so one object can serve every record. A base value that converts
  // to a list is converted anew for each record, so that changing one record's list leaves the
  // others alone. The regression test comes first because the pointer is null otherwise.
  const bool shared_base = regression && Plain::is_plain(regression_base);
  for (py::ssize_t i = 0; i < rows; ++i) {
    // Sized for the eight keys a record can have when both prediction and probability are present.
    PyObject* d = _PyDict_NewPresized(8);
    if (!d) throw py::error_already_set();
    // The list owns the dictionary from here on, so a later exception frees it; `d` is only
    // borrowed afterwards.
    PyList_SET_ITEM(explanations.ptr(), i, d);
    put(d, k_type, explanation_type);
    put(d, k_algorithm, algorithm);
    put(d, k_names, features);
    put(d, k_values, PyList_GET_ITEM(feature_rows.ptr(), i));
    if (regression) {
      put(d, k_base, shared_base ? py::reinterpret_borrow<py::object>(regression_base) : plain(base_values));
    } else {
      const py::ssize_t classes = static_cast<py::ssize_t>(class_bases.size());
      // Each record gets its own list, though the numbers inside are shared. Every stored item
      // needs an extra reference because the list takes one over.
      PyObject* bases = PyList_New(classes);
      if (!bases) throw py::error_already_set();
      for (py::ssize_t c = 0; c < classes; ++c) PyList_SET_ITEM(bases, c, class_bases[c].inc_ref().ptr());
      py::object owned = py::reinterpret_steal<py::object>(bases);
      put(d, k_base, owned);
    }
    // A column that is absent leaves the key out, whereas an empty cell in a present column is
    // still stored under its key.
    if (!predictions.is_none()) put(d, k_prediction, PyList_GET_ITEM(predictions.ptr(), i));
    if (!probabilities.is_none()) put(d, k_probability, PyList_GET_ITEM(probabilities.ptr(), i));
    put(d, k_shap, shap_rows.row(i));
    if (!ids.is_none() && PyList_Append(record_ids.ptr(), PyList_GET_ITEM(ids.ptr(), i)) != 0)
      throw py::error_already_set();
  }
  return py::make_tuple(record_ids, explanations);
}

enum class Method { MeanAbs, MaxAbs, MeanSq };

// numpy.mean(numpy.abs(a), axis=0) and its siblings. Over a C-ordered float64
// matrix with several columns NumPy sums row after row, which the loop below
// repeats exactly; every other case is left to NumPy.
py::object aggregate(py::handle a, Method method) {
  if (is_f64(a)) {
    py::array arr = py::reinterpret_borrow<py::array>(a);
    // Row-major order allows stepping by `cols` doubles per row, and the first row must exist to
    // start the accumulator. A single column is left out because NumPy adds contiguous values
    // pairwise, which can differ from a running sum in the last digits.
    if (arr.ndim() == 2 && (arr.flags() & py::array::c_style) && arr.shape(0) > 0 && arr.shape(1) > 1) {
      const py::ssize_t rows = arr.shape(0), cols = arr.shape(1);
      const double* p = static_cast<const double*>(arr.data());
      std::vector<double> acc(cols);
      // The first row starts the accumulator, so the loop after it begins at row 1. For a column
      // holding 1 and -3 the results are (1 + 3) / 2 = 2 for the mean of absolutes, 3 for the
      // maximum and (1 + 9) / 2 = 5 for the mean of squares.
      for (py::ssize_t j = 0; j < cols; ++j) {
        double v = std::fabs(p[j]);
        acc[j] = method == Method::MeanSq ? p[j] * p[j] : v;
      }
      for (py::ssize_t i = 1; i < rows; ++i) {
        const double* r = p + i * cols;
        switch (method) {
          case Method::MeanAbs:
            for (py::ssize_t j = 0; j < cols; ++j) acc[j] += std::fabs(r[j]);
            break;
          case Method::MeanSq:
            for (py::ssize_t j = 0; j < cols; ++j) acc[j] += r[j] * r[j];
            break;
          case Method::MaxAbs:
            for (py::ssize_t j = 0; j < cols; ++j) {
              double v = std::fabs(r[j]);
              // A NaN already held is kept, and a new NaN fails the comparison and is taken over,
              // so one NaN makes the column's result NaN, as numpy.max does.
              acc[j] = (acc[j] >= v || std::isnan(acc[j])) ? acc[j] : v;
            }
            break;
        }
      }
      py::list out(cols);
      for (py::ssize_t j = 0; j < cols; ++j)
        out[j] = py::float_(method == Method::MaxAbs ? acc[j] : acc[j] / static_cast<double>(rows));
      return out;
    }
  }
  py::object np = G("np");
  py::object r;
  switch (method) {
    case Method::MeanAbs: r = np.attr("mean")(np.attr("abs")(a), py::arg("axis") = 0); break;
    case Method::MaxAbs: r = np.attr("max")(np.attr("abs")(a), py::arg("axis") = 0); break;
    case Method::MeanSq: r = np.attr("mean")(np.attr("square")(a), py::arg("axis") = 0); break;
  }
  return r.attr("tolist")();
}

// Aggregates over the records: regression gives one number per feature, classification a list of
// such lists, one per class. It uses the stored values with classes first, without the
// transposition of the per-record pass.
py::dict global_explanation(py::object self) {
  py::object config = self.attr("config");
  py::dict out;
  out["feature_names"] = config.attr("features");
  out["class_names"] = self.attr("class_names");
  const py::ssize_t rows = py::len(self.attr("data_rows"));
  out["total_records"] = py::int_(rows);
  bool regression = config.attr("problem_type").is(G("ProblemType").attr("REGRESSION"));
  py::object shap_values = self.attr("shap_values");
  py::object members = G("ShapAggregationMethod");
  py::object mean_abs = members.attr("MEAN_ABS"), max_abs = members.attr("MAX_ABS"),
             mean_sq = members.attr("MEAN_SQ");
  for (py::handle m : self.attr("aggregation_methods")) {
    Method method;
    // Methods are matched by identity with the enum members, so a text equal to a member's value
    // raises. The check precedes the test for an empty batch and therefore applies there too.
    if (m.is(mean_abs)) method = Method::MeanAbs;
    else if (m.is(max_abs)) method = Method::MaxAbs;
    else if (m.is(mean_sq)) method = Method::MeanSq;
    else kv::raise(kv::builtins("ValueError"), kv::format("Unsupported aggregation method {!r}", m));
    py::object value;
    // Avoids averaging over nothing, which NumPy would answer with NaN. `coalition_report` skips
    // such empty entries when it reads the result back.
    if (rows == 0) {
      value = py::list();  // no record aggregated: empty, as in a fresh accumulator
    } else if (regression) {
      value = aggregate(shap_values, method);
    } else {
      py::list per_class;
      // Iterating the array walks its first axis, which holds the classes.
      for (py::handle class_values : shap_values) per_class.append(aggregate(class_values, method));
      value = per_class;
    }
    out[m.attr("value")] = value;
  }
  return out;
}

// The stored feature values as one array. NumPy's common dtype serves values
// of one kind (numbers alone, texts alone); where texts mix with other values
// it would turn every value into text, so an object array keeps each value as
// stored, as shap's own Explanation holds a frame of mixed columns.
py::object feature_data(py::handle feature_values) {
  py::object np = G("np");
  py::object data = np.attr("asarray")(feature_values);
  std::string kind = py::str(data.attr("dtype").attr("kind"));
  // For a row holding 1 and "a" NumPy picks a text dtype and would store "1", so text results need
  // a closer look; other kinds are returned directly.
  if (kind != "U" && kind != "S") return data;
  py::object held = np.attr("array")(feature_values, py::arg("dtype") = np.attr("object_"));
  const bool text = kind == "U";
  // One value that is not of the text type is enough to choose the object array.
  for (py::handle v : held.attr("ravel")().attr("tolist")())
    if (!(text ? PyUnicode_Check(v.ptr()) : PyBytes_Check(v.ptr()))) return held;
  return data;
}

// Reads back the dictionary that `get_response` produces. The local part is a list with one
// explanation per class, or a single one for regression; the global part is keyed by aggregation
// method.
py::dict coalition_report(py::object metrics_result) {
  py::object np = G("np");
  py::object asarray = np.attr("asarray");
  py::object explanation = G("Explanation");
  py::list local;
  py::object explanations = metrics_result.attr("get")("explanations");
  if (kv::truthy(explanations)) {
    // The names come from the first record and are applied to all of them, so the records must
    // share one feature order.
    py::object feature_names = explanations[py::int_(0)].attr("get")("feature_names");
    py::list shap_values, base_values, feature_values;
    for (py::handle e : explanations) {
      shap_values.append(e.attr("get")("shap_values"));
      base_values.append(e.attr("get")("base_values"));
      feature_values.append(e.attr("get")("feature_values"));
    }
    py::object values = asarray(shap_values);
    py::object bases = asarray(base_values);
    // Three dimensions mean record, class, feature. Classes are moved to the front so each
    // explanation holds a record by feature matrix.
    if (values.attr("ndim").cast<long long>() == 3) {
      py::object per_class = np.attr("transpose")(values, py::make_tuple(1, 0, 2));
      py::ssize_t classes = py::len(per_class);
      // An empty slice, the equivalent of `:` in Python; paired with a class index it selects that
      // class's base value for every record.
      py::object every = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
      for (py::ssize_t i = 0; i < classes; ++i) {
        local.append(explanation(py::arg("values") = per_class[py::int_(i)],
                                 py::arg("base_values") = bases[py::make_tuple(every, py::int_(i))],
                                 py::arg("data") = feature_data(feature_values),
                                 py::arg("feature_names") = feature_names));
      }
    } else {
      local.append(explanation(py::arg("values") = values, py::arg("base_values") = bases,
                               py::arg("data") = feature_data(feature_values), py::arg("feature_names") = feature_names));
    }
  }

  py::dict global;
  py::object stored = metrics_result.attr("get")("global_explanation");
  for (py::handle method : G("ShapAggregationMethod").attr("values")()) {
    py::object entry = stored.attr("get")(method);
    // Methods that were not requested, or that had no records to aggregate, get no entry.
    if (entry.is_none() || py::len(entry) == 0) continue;
    py::object values;
    // A flat entry comes from regression: two numbers become an array of shape (1, 2).
    if (np.attr("ndim")(entry).cast<long long>() == 1) {
      // one number per feature: a single row over the features
      py::list row;
      row.append(entry);
      values = asarray(row);
    } else {
      py::list per_class;
      // For classification each class's numbers become their own single-row array, and the
      // explanation receives the list of them.
      for (py::handle element : entry) {
        py::list one;
        one.append(element);
        per_class.append(asarray(one));
      }
      values = per_class;
    }
    global[method] = explanation(py::arg("values") = values,
                                 py::arg("feature_names") = stored.attr("get")("feature_names"));
  }
  // Stored beside the method keys, so code that walks this dictionary meets one entry that is not
  // an explanation.
  global["class_names"] = stored.attr("get")("class_names");

  py::dict out;
  py::object kinds = G("ExplanationType");
  out[kinds.attr("LOCAL").attr("value")] = local;
  out[kinds.attr("GLOBAL").attr("value")] = global;
  return out;
}

}  // namespace

PYBIND11_MODULE(coalition_report, m) {
  G.bind(m);
  G.import_module("numpy", "np");
  G.import_from("shap", "Explanation");
  G.import_from("kestrava.common.utils.constants", "ProblemType");
  G.import_from("kestrava.common.utils.constants", "ExplainabilityMetricType");
  G.import_from("kestrava.metrics.explainability.entity.constants", "ShapAggregationMethod");
  G.import_from("kestrava.metrics.explainability.entity.constants", "ExplanationType");

  kv::ClassBuilder(G, "CoalitionReport")
      .doc("Formats the SHAP values of one batch into the SHAP explainer response.")
      .def(
          "__init__",
          [](py::object self, py::object data_rows, py::object shap_values, py::object base_values,
             py::object config, py::object algorithm, py::object aggregation_methods, py::object class_names) {
            self.attr("data_rows") = data_rows;
            // Copies the values into one array, so a list of per-class matrices becomes a single
            // array with classes on the first axis, which both passes rely on.
            self.attr("shap_values") = G("np").attr("array")(shap_values);
            self.attr("base_values") = base_values;
            self.attr("config") = config;
            self.attr("algorithm") = algorithm;
            self.attr("aggregation_methods") = aggregation_methods;
            self.attr("class_names") = class_names;
          },
          py::arg("self"), py::arg("data_rows"), py::arg("shap_values"), py::arg("base_values"), py::arg("config"),
          py::arg("algorithm"), py::arg("aggregation_methods"), py::arg("class_names"))
      .def(
          "get_response",
          [](py::object self) {
            // The private methods are looked up under their mangled names, because an attribute
            // lookup from C++ does not apply Python's name mangling.
            py::tuple local = self.attr("_CoalitionReport__get_local_explanations")();
            py::object global = self.attr("_CoalitionReport__get_global_explanation")();
            py::object record_ids = local[0];
            py::dict response;
            response["explanations"] = local[1];
            response["global_explanation"] = global;
            // The key is present only when ids were collected, so a missing id column or an empty
            // batch leaves it out.
            if (py::len(record_ids) != 0) response["record_ids"] = record_ids;
            return response;
          },
          py::arg("self"))
      .def("__get_local_explanations", &local_explanations, py::arg("self"))
      .def("__get_global_explanation", &global_explanation, py::arg("self"))
      .def_classmethod(
          "get_coalition_report", [](py::object cls, py::object metrics_result) { return coalition_report(metrics_result); },
          py::arg("cls"), py::arg("metrics_result"))
      .finish();
}
