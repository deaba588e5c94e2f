// Counts data-constraint violations of a pandas payload, column by column,
// with native scans over the column buffers, and adds the counts to a
// nested-map accumulator as {<constraint>: {<column>: <count>}}.
#include "kv/toolkit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

namespace py = pybind11;
KV_MODULE_GLOBALS;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Rule {
  py::str name;
  bool has_range = false;
  double lo = -kInf, hi = kInf;
  bool has_allowed = false;
  py::object allowed_set;           // frozenset of the allowed values (object columns)
  std::vector<double> allowed_num;  // sorted numeric allowed values (numeric columns)
  // integral allowed values as a dense table over [dense_lo, dense_lo + size)
  bool dense = false;
  double dense_lo = 0;
  std::vector<unsigned char> dense_table;
  std::vector<double> fractional;  // sorted non-integral allowed values
  bool not_null = false;
};

struct Counts {
  int64_t range = 0, allowed = 0, nulls = 0;
};

Rule read_rule(py::handle entry) {
  Rule r;
  py::dict e = py::reinterpret_borrow<py::dict>(entry);
  r.name = py::str(e["name"]);
  py::object range = e["range"];
  if (!range.is_none()) {
    r.has_range = true;
    py::object lo = range["min"], hi = range["max"];
    if (!lo.is_none()) r.lo = lo.cast<double>();
    if (!hi.is_none()) r.hi = hi.cast<double>();
  }
  py::object allowed = e["allowed_values"];
  if (!allowed.is_none()) {
    r.has_allowed = true;
    r.allowed_set = kv::builtins("frozenset")(allowed);
    for (auto v : allowed) {
      if (PyUnicode_Check(v.ptr())) continue;
      r.allowed_num.push_back(PyFloat_AsDouble(v.ptr()));
    }
    std::sort(r.allowed_num.begin(), r.allowed_num.end());
    std::vector<double> integral;
    for (double v : r.allowed_num) (std::trunc(v) == v ? integral : r.fractional).push_back(v);
    if (!integral.empty() && integral.back() - integral.front() < 65536.0) {
      r.dense = true;
      r.dense_lo = integral.front();
      r.dense_table.assign(static_cast<size_t>(integral.back() - integral.front()) + 1, 0);
      for (double v : integral) r.dense_table[static_cast<size_t>(v - r.dense_lo)] = 1;
    }
  }
  r.not_null = kv::truthy(e["not_null"]);
  return r;
}

// ---------------------------------------------------------------------------
// Numeric buffers

inline bool in_sorted(const std::vector<double>& a, double v) {
  if (a.size() <= 8) {
    bool hit = false;
    for (double x : a) hit |= (x == v);
    return hit;
  }
  return std::binary_search(a.begin(), a.end(), v);
}

template <bool Integral>
inline bool is_allowed(const Rule& r, double v) {
  if (!r.dense) return in_sorted(r.allowed_num, v);
  if (!Integral && std::trunc(v) != v) return in_sorted(r.fractional, v);
  double d = v - r.dense_lo;
  bool inside = (d >= 0) & (d < static_cast<double>(r.dense_table.size()));
  size_t k = inside ? static_cast<size_t>(d) : 0;  // branch-free lookup
  return inside & (r.dense_table[k] != 0);
}

template <class T, bool Contig>
inline T load(const char* base, ssize_t i, ssize_t stride) {
  if constexpr (Contig) {
    return reinterpret_cast<const T*>(base)[i];
  } else {
    T v;
    std::memcpy(&v, base + i * stride, sizeof(T));
    return v;
  }
}

template <class T, bool Contig>
void scan_numeric(const char* base, ssize_t n, ssize_t stride, const Rule& r, Counts& c) {
  constexpr bool floating = std::is_floating_point_v<T>;
  const double lo = r.lo, hi = r.hi;
  if (r.has_range || (floating && r.not_null)) {
    int64_t out = 0, nulls = 0;
    if (r.has_range) {
      // NaN compares false both ways, so nulls never count as out of range
      for (ssize_t i = 0; i < n; ++i) {
        double v = static_cast<double>(load<T, Contig>(base, i, stride));
        out += (v < lo) | (v > hi);
        if constexpr (floating) nulls += (v != v);
      }
    } else if constexpr (floating) {
      for (ssize_t i = 0; i < n; ++i) {
        T v = load<T, Contig>(base, i, stride);
        nulls += (v != v);
      }
    }
    c.range += out;
    c.nulls += nulls;
  }
  if constexpr (!floating) {
    if (r.has_allowed && r.dense) {
      // integer values against the dense table of allowed integers
      const int64_t lo_int = static_cast<int64_t>(r.dense_lo);
      const uint64_t size = r.dense_table.size();
      const unsigned char* table = r.dense_table.data();
      int64_t bad = 0;
      for (ssize_t i = 0; i < n; ++i) {
        T v = load<T, Contig>(base, i, stride);
        bool big = std::is_unsigned_v<T> && static_cast<uint64_t>(v) > static_cast<uint64_t>(INT64_MAX);
        uint64_t k = static_cast<uint64_t>(static_cast<int64_t>(v) - lo_int);
        bool inside = !big & (k < size);
        bad += !(inside & (table[inside ? k : 0] != 0));
      }
      c.allowed += bad;
      return;
    }
  }
  if (r.has_allowed) {
    int64_t bad = 0;
    for (ssize_t i = 0; i < n; ++i) {
      double v = static_cast<double>(load<T, Contig>(base, i, stride));
      if constexpr (floating) {
        if (v != v) continue;
      }
      bad += !is_allowed<!floating>(r, v);
    }
    c.allowed += bad;
  }
}

template <class T>
void numeric_counts(const py::array& arr, const Rule& r, Counts& c) {
  const char* base = static_cast<const char*>(arr.data());
  ssize_t n = arr.shape(0), stride = arr.strides(0);
  py::gil_scoped_release nogil;
  if (stride == static_cast<ssize_t>(sizeof(T)))
    scan_numeric<T, true>(base, n, stride, r, c);
  else
    scan_numeric<T, false>(base, n, stride, r, c);
}

void dispatch_numeric(const py::array& arr, const Rule& r, Counts& c) {
  char kind = arr.dtype().kind();
  ssize_t size = arr.itemsize();
  if (kind == 'f') {
    if (size == 8) return numeric_counts<double>(arr, r, c);
    if (size == 4) return numeric_counts<float>(arr, r, c);
  } else if (kind == 'i') {
    if (size == 8) return numeric_counts<int64_t>(arr, r, c);
    if (size == 4) return numeric_counts<int32_t>(arr, r, c);
    if (size == 2) return numeric_counts<int16_t>(arr, r, c);
    if (size == 1) return numeric_counts<int8_t>(arr, r, c);
  } else if (kind == 'u' || kind == 'b') {
    if (size == 8) return numeric_counts<uint64_t>(arr, r, c);
    if (size == 4) return numeric_counts<uint32_t>(arr, r, c);
    if (size == 2) return numeric_counts<uint16_t>(arr, r, c);
    if (size == 1) return numeric_counts<uint8_t>(arr, r, c);
  }
  // other widths (float16, long double): go through float64
  py::array_t<double, py::array::forcecast> d(arr);
  numeric_counts<double>(d, r, c);
}

// ---------------------------------------------------------------------------
// Object buffers

struct Missing {
  PyObject* na;   // pandas.NA
  PyObject* nat;  // pandas.NaT
};

inline bool is_null(PyObject* o, const Missing& m) {
  return o == Py_None || o == m.na || o == m.nat ||
         (PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o)));
}

// Numeric value of a non-null object: 1 = number, 0 = not a number, -1 = NaN
int as_double(PyObject* o, double* d) {
  if (PyFloat_Check(o)) {
    *d = PyFloat_AS_DOUBLE(o);
  } else if (PyLong_Check(o)) {
    *d = PyLong_AsDouble(o);
    if (*d == -1.0 && PyErr_Occurred()) {  // beyond double: overflows to +/- infinity
      PyErr_Clear();
      py::int_ zero(0);
      int neg = PyObject_RichCompareBool(o, zero.ptr(), Py_LT);
      if (neg < 0) throw py::error_already_set();
      *d = neg ? -kInf : kInf;
    }
  } else if (PyUnicode_Check(o) || PyBytes_Check(o) || !PyNumber_Check(o)) {
    return 0;
  } else {
    PyObject* f = PyNumber_Float(o);
    if (!f) {
      PyErr_Clear();
      return 0;
    }
    *d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
  }
  return std::isnan(*d) ? -1 : 1;
}

// Flags of one non-null value: bit 0 out of range, bit 1 not allowed, bit 2 null
inline unsigned value_flags(PyObject* o, const Rule& r) {
  unsigned f = 0;
  if (r.has_range) {
    double d;
    int k = as_double(o, &d);
    if (k < 0) return 4u;  // NaN-valued object: a null
    if (k == 0 || d < r.lo || d > r.hi) f |= 1u;
  }
  if (r.has_allowed) {
    int hit = PySet_Contains(r.allowed_set.ptr(), o);
    if (hit < 0) {  // unhashable: never an allowed value
      PyErr_Clear();
      hit = 0;
    }
    if (!hit) f |= 2u;
  }
  return f;
}

void object_counts(const py::array& arr, const Rule& r, const Missing& m, Counts& c) {
  const char* base = static_cast<const char*>(arr.data());
  ssize_t n = arr.shape(0), stride = arr.strides(0);
  // Repeated values are often one shared object (deduplicated strings, small
  // ints, None): a direct-mapped cache keyed by identity skips the checks.
  constexpr size_t kSlots = 4096;
  std::vector<PyObject*> keys(kSlots, nullptr);
  std::vector<unsigned char> flags(kSlots, 0);
  int64_t per[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // rows by flag combination
  for (ssize_t i = 0; i < n; ++i) {
    PyObject* o;
    std::memcpy(&o, base + i * stride, sizeof(o));
    size_t slot = (reinterpret_cast<uintptr_t>(o) >> 4) & (kSlots - 1);
    unsigned f;
    if (keys[slot] == o) {
      f = flags[slot];
    } else {
      f = is_null(o, m) ? 4u : value_flags(o, r);
      keys[slot] = o;
      flags[slot] = static_cast<unsigned char>(f);
    }
    ++per[f];
  }
  for (unsigned f = 0; f < 8; ++f) {
    if (f & 1u) c.range += per[f];
    if (f & 2u) c.allowed += per[f];
    if (f & 4u) c.nulls += per[f];
  }
}

// Categorical columns: flags per category, then a count over the codes.
template <class Code>
void code_counts(const py::array& codes, const std::vector<unsigned char>& cat_flags, Counts& c) {
  const char* base = static_cast<const char*>(codes.data());
  ssize_t n = codes.shape(0), stride = codes.strides(0);
  py::gil_scoped_release nogil;
  std::vector<int64_t> per(cat_flags.size(), 0);
  int64_t nulls = 0;
  for (ssize_t i = 0; i < n; ++i) {
    Code k;
    std::memcpy(&k, base + i * stride, sizeof(k));
    if (k < 0) {
      ++nulls;
    } else {
      ++per[static_cast<size_t>(k)];
    }
  }
  c.nulls += nulls;
  for (size_t k = 0; k < per.size(); ++k) {
    unsigned f = cat_flags[k];
    c.range += (f & 1u) ? per[k] : 0;
    c.allowed += (f & 2u) ? per[k] : 0;
    c.nulls += (f & 4u) ? per[k] : 0;
  }
}

void categorical_counts(py::object series, const Rule& r, const Missing& m, Counts& c) {
  py::object cat = series.attr("cat");
  py::array cats = cat.attr("categories").attr("to_numpy")(py::arg("dtype") = kv::builtins("object"));
  std::vector<unsigned char> cat_flags(static_cast<size_t>(cats.shape(0)), 0);
  const char* cbase = static_cast<const char*>(cats.data());
  for (ssize_t k = 0; k < cats.shape(0); ++k) {
    PyObject* o;
    std::memcpy(&o, cbase + k * cats.strides(0), sizeof(o));
    cat_flags[static_cast<size_t>(k)] = static_cast<unsigned char>(is_null(o, m) ? 4u : value_flags(o, r));
  }
  py::array codes = cat.attr("codes").attr("to_numpy")();
  switch (codes.itemsize()) {
    case 1: return code_counts<int8_t>(codes, cat_flags, c);
    case 2: return code_counts<int16_t>(codes, cat_flags, c);
    case 4: return code_counts<int32_t>(codes, cat_flags, c);
    default: return code_counts<int64_t>(codes, cat_flags, c);
  }
}

void datetime_counts(const py::array& arr, Counts& c) {
  // datetime64 / timedelta64: NaT is the smallest int64
  py::array v = arr.attr("view")("int64");
  const char* base = static_cast<const char*>(v.data());
  ssize_t n = v.shape(0), stride = v.strides(0);
  py::gil_scoped_release nogil;
  int64_t nulls = 0;
  for (ssize_t i = 0; i < n; ++i) {
    int64_t x;
    std::memcpy(&x, base + i * stride, sizeof(x));
    nulls += (x == std::numeric_limits<int64_t>::min());
  }
  c.nulls += nulls;
}

[[noreturn]] void unsupported(const Rule& r, py::handle dtype) {
  kv::raise_value_error("Column '" + std::string(r.name) + "' of type " + kv::str(dtype) +
                        " supports only the 'not_null' constraint");
}

Counts column_counts(py::object payload, const Rule& r, const Missing& m) {
  Counts c;
  py::object series = payload[r.name];
  if (!py::isinstance(series, G("pd").attr("Series")))
    kv::raise_value_error("Column '" + std::string(r.name) + "' appears more than once in the payload");
  py::object dtype = series.attr("dtype");
  py::object types = G("pdtypes");
  const bool values = r.has_range || r.has_allowed;
  if (py::isinstance(dtype, G("np").attr("dtype"))) {
    char kind = py::str(dtype.attr("kind")).cast<std::string>()[0];
    py::array arr = series.attr("to_numpy")();
    if (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b') {
      dispatch_numeric(arr, r, c);
    } else if (kind == 'M' || kind == 'm') {
      if (values) unsupported(r, dtype);
      datetime_counts(arr, c);
    } else if (kind == 'O') {
      object_counts(arr, r, m, c);
    } else {
      object_counts(arr.attr("astype")(kv::builtins("object")), r, m, c);
    }
  } else if (py::isinstance(dtype, G("pd").attr("CategoricalDtype"))) {
    categorical_counts(series, r, m, c);
  } else if (kv::truthy(types.attr("is_bool_dtype")(dtype)) || kv::truthy(types.attr("is_numeric_dtype")(dtype))) {
    py::array arr = series.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = G("np").attr("nan"));
    dispatch_numeric(arr, r, c);
  } else {
    if (values && (kv::truthy(types.attr("is_datetime64_any_dtype")(dtype)) ||
                   kv::truthy(types.attr("is_timedelta64_dtype")(dtype))))
      unsupported(r, dtype);
    py::array arr = series.attr("to_numpy")(py::arg("dtype") = kv::builtins("object"), py::arg("na_value") = py::none());
    object_counts(arr, r, m, c);
  }
  return c;
}

py::object check_violations(py::object cls, py::object constraint_set, py::object payload_df,
                            py::object violations_counter, py::object feature_columns,
                            py::object record_id_column, py::object record_timestamp_column) {
  (void)cls;
  kv::arg_list(feature_columns, "feature_columns");
  kv::arg_text(record_id_column, "record_id_column");
  kv::arg_text(record_timestamp_column, "record_timestamp_column");
  if (!py::isinstance(constraint_set, G("DataConstraintSet")))
    kv::raise_type_error(std::string("Expected DataConstraintSet, got ") + kv::type_name(constraint_set));
  if (!py::isinstance(payload_df, G("pd").attr("DataFrame")))
    kv::raise_type_error(std::string("payload_df must be a pandas DataFrame, got ") + kv::type_name(payload_df));

  // Checked columns: the feature columns when given, else every column but
  // the record-id and record-timestamp columns.
  std::unordered_set<std::string> features;
  bool all_columns = feature_columns.is_none() || py::len(feature_columns) == 0;
  if (!all_columns)
    for (auto f : feature_columns) features.insert(kv::str(f));
  auto checked = [&](const std::string& name) {
    if (!all_columns) return features.count(name) > 0;
    return !(!record_id_column.is_none() && name == kv::str(record_id_column)) &&
           !(!record_timestamp_column.is_none() && name == kv::str(record_timestamp_column));
  };

  Missing m{G("pd").attr("NA").ptr(), G("pd").attr("NaT").ptr()};
  py::object columns = payload_df.attr("columns");
  py::dict range, allowed, not_null;
  for (auto entry : constraint_set.attr("columns")) {
    Rule r = read_rule(entry);
    std::string name = r.name;
    if (!checked(name)) continue;
    if (!(r.has_range || r.has_allowed || r.not_null)) continue;
    if (!columns.contains(r.name))
      kv::raise_value_error("Column '" + name + "' of the data constraints is not in the payload");
    Counts c = column_counts(payload_df, r, m);
    if (r.has_range) range[r.name] = py::int_(c.range);
    if (r.has_allowed) allowed[r.name] = py::int_(c.allowed);
    if (r.not_null) not_null[r.name] = py::int_(c.nulls);
  }
  py::dict violations;
  if (py::len(range)) violations["range"] = range;
  if (py::len(allowed)) violations["allowed_values"] = allowed;
  if (py::len(not_null)) violations["not_null"] = not_null;
  violations_counter.attr("add")(violations);
  return py::none();
}

}  // namespace

PYBIND11_MODULE(manager, m) {
  G.bind(m);
  G.import_module("numpy", "np");
  G.import_module("pandas", "pd");
  G.import_from("pandas.api", "types", "pdtypes");
  G.import_from("kestrava.metrics.drift.impl.constraints.entity", "DataConstraintSet");

  kv::ClassBuilder(G, "DataConstraintMgr")
      .doc("Counts the data-constraint violations of a payload into a nested-map accumulator.")
      .def_classmethod("check_violations", &check_violations, py::arg("cls"), py::arg("constraint_set"),
                       py::arg("payload_df"), py::arg("violations_counter"), py::arg("feature_columns") = py::none(),
                       py::arg("record_id_column") = py::none(), py::arg("record_timestamp_column") = py::none())
      .finish();
}
