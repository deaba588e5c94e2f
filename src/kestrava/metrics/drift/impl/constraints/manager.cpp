// Counts data-constraint violations of a pandas payload, column by column,
// with native scans over the column buffers, and adds the counts to a
// nested-map accumulator as {<constraint>: {<column>: <count>}}. Integer
// values are compared with the bounds and allowed values exactly, float
// values as doubles.
#include "kv/toolkit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace py = pybind11;
// Counts how many rows of each constrained column break its range, allowed values or not-null
// rule. check_violations filters the entries, turns each into a Rule with read_rule, and
// column_counts picks a scan by dtype: floats, integers, Python objects, category codes or
// datetimes. The scans add to a shared Counts; integer scans first narrow the rule to an IntView,
// while object and category scans work through per-value flag bits. The accumulator receives one
// add after the last column, so an exception on the way adds nothing.
KV_MODULE_GLOBALS;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Integer bounds and allowed values live in 128 bits, clamped to +/-2^100:
// past every 64-bit column value, so the clamp never changes a comparison.
using i128 = __int128;
constexpr i128 kHuge = static_cast<i128>(1) << 100;
// A power of two is exact as a double, so clamp_int can compare with it without rounding.
constexpr double kHugeD = 1267650600228229401496703205376.0;  // 2^100

// One rule held in several forms, because each scan compares in its own domain: doubles, 128-bit
// integers or Python objects. read_rule fills it and the scans only read it. Loops that run
// without the GIL must stay off the py:: members.
struct Rule {
  py::str name;
  bool has_range = false;
  double lo = -kInf, hi = kInf;      // bounds as doubles (float columns)
  py::object lo_obj, hi_obj;         // bounds as given, None when open
  i128 lo_int = -kHuge, hi_int = kHuge;  // integer bounds: ceil(min), floor(max)
  bool has_allowed = false;
  py::object allowed_set;           // frozenset of the allowed values (object columns)
  std::vector<double> allowed_num;  // sorted numeric allowed values (float columns)
  // integral allowed values as a dense table over [dense_lo, dense_lo + size)
  bool dense = false;
  double dense_lo = 0;
  std::vector<unsigned char> dense_table;
  std::vector<double> fractional;  // sorted non-integral allowed values
  std::vector<i128> allowed_int;   // sorted integral allowed values (integer columns)
  bool not_null = false;
};

// Totals that the scans add to. Some scans fill nulls even when the rule has no not_null;
// check_violations reports a total only if the rule asks for it.
struct Counts {
  int64_t range = 0, allowed = 0, nulls = 0;
};

// A Python int as i128; `clamped` when it lies beyond +/-2^100.
i128 int_value(PyObject* o, bool* clamped = nullptr) {
  // For an int outside the long long range the call returns -1 and puts the sign in overflow
  // without raising, so -1 with an error set means a genuine failure.
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (clamped) *clamped = false;
  if (!overflow) return x;
  // Saved now because the second conversion below overwrites overflow.
  const int sign = overflow;
  // beyond int64: o = high * 2^64 + low, high = o >> 64 (floor), low = o mod 2^64
  py::object shift = py::int_(64);
  // Python's shift rounds down, so the parts also fit for negatives: -2^63 - 1 gives high = -1 and
  // low = 2^63 - 1, and -2^64 + 2^63 - 1 is the value again.
  py::object high = py::reinterpret_steal<py::object>(PyNumber_Rshift(o, shift.ptr()));
  if (!high) throw py::error_already_set();
  long long h = PyLong_AsLongLongAndOverflow(high.ptr(), &overflow);
  if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
  // The high part counts units of 2^64, so 2^36 of them make 2^100, the clamp limit.
  if (overflow || h >= (1LL << 36) || h < -(1LL << 36)) {
    if (clamped) *clamped = true;
    return sign > 0 ? kHuge : -kHuge;
  }
  // The mask variant returns the low 64 bits of an int of any size instead of raising on overflow.
  unsigned long long low = PyLong_AsUnsignedLongLongMask(o);
  if (low == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<i128>(h) * (static_cast<i128>(1) << 64) + static_cast<i128>(low);
}

i128 clamp_int(double integral) {
  // The limits are tested before the cast, since casting a double too large for the integer type
  // is undefined.
  if (integral >= kHugeD) return kHuge;
  if (integral <= -kHugeD) return -kHuge;
  return static_cast<i128>(integral);
}

// The smallest (lower bound) or largest (upper bound) integer inside a bound.
i128 inner_int(py::handle bound, bool lower) {
  // For integers, v >= 2.5 is the same as v >= 3, and v <= 2.5 the same as v <= 2. A range of 2.2
  // to 2.8 becomes lo 3 and hi 2, which puts every integer outside, as it should.
  if (PyLong_Check(bound.ptr())) return int_value(bound.ptr());
  double d = bound.cast<double>();
  return clamp_int(lower ? std::ceil(d) : std::floor(d));
}

// Expects an entry in the normalised form, with its keys present and None for what is not set.
// Open ends keep the infinite or clamped defaults, so the scans need no test for a missing bound.
Rule read_rule(py::handle entry) {
  Rule r;
  py::dict e = py::reinterpret_borrow<py::dict>(entry);
  r.name = py::str(e["name"]);
  r.lo_obj = r.hi_obj = py::none();
  py::object range = e["range"];
  if (!range.is_none()) {
    r.has_range = true;
    r.lo_obj = range["min"];
    r.hi_obj = range["max"];
    if (!r.lo_obj.is_none()) {
      r.lo = r.lo_obj.cast<double>();
      r.lo_int = inner_int(r.lo_obj, true);
    }
    if (!r.hi_obj.is_none()) {
      r.hi = r.hi_obj.cast<double>();
      r.hi_int = inner_int(r.hi_obj, false);
    }
  }
  py::object allowed = e["allowed_values"];
  if (!allowed.is_none()) {
    r.has_allowed = true;
    // Membership here follows Python equality, so 1, 1.0 and True are the same allowed value.
    // Texts live only in this set, as they cannot match a numeric column.
    r.allowed_set = kv::builtins("frozenset")(allowed);
    for (auto v : allowed) {
      PyObject* o = v.ptr();
      if (PyUnicode_Check(o)) continue;
      if (PyLong_Check(o)) {  // int or bool
        // A clamped value lies outside both 64-bit types, so int_view drops it later.
        r.allowed_int.push_back(int_value(o));
        double d = PyLong_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) {  // beyond every double: equals no float
          PyErr_Clear();
          continue;
        }
        r.allowed_num.push_back(d);
      } else {
        double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        r.allowed_num.push_back(d);
        // A whole float such as 3.0 also permits the integer 3; 2.5 can match no integer and stays
        // with the doubles.
        if (std::trunc(d) == d) r.allowed_int.push_back(clamp_int(d));
      }
    }
    std::sort(r.allowed_num.begin(), r.allowed_num.end());
    std::sort(r.allowed_int.begin(), r.allowed_int.end());
    r.allowed_int.erase(std::unique(r.allowed_int.begin(), r.allowed_int.end()), r.allowed_int.end());
    std::vector<double> integral;
    // allowed_num is sorted already, so both halves come out sorted, and front and back below are
    // the smallest and largest.
    for (double v : r.allowed_num) (std::trunc(v) == v ? integral : r.fractional).push_back(v);
    // The limit keeps the table to at most 65536 bytes. Allowed values 10, 12.5 and 13 give
    // dense_lo 10, the table 1, 0, 0, 1, and fractional holding 12.5.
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

template <class V>
inline bool in_sorted(const std::vector<V>& a, V v) {
  // Short lists are compared in full without an early exit; longer ones use binary search, which
  // relies on the vector being sorted.
  if (a.size() <= 8) {
    bool hit = false;
    for (V x : a) hit |= (x == v);
    return hit;
  }
  return std::binary_search(a.begin(), a.end(), v);
}

// float values against the allowed numbers as doubles
inline bool is_allowed(const Rule& r, double v) {
  if (!r.dense) return in_sorted(r.allowed_num, v);
  // The table covers whole numbers only, so a value with a fraction is looked up in its own list.
  if (std::trunc(v) != v) return in_sorted(r.fractional, v);
  // Expects no NaN. With dense_lo 10, a value of 12 gives slot 2; infinities fail the inside test
  // before the cast to an index.
  double d = v - r.dense_lo;
  bool inside = (d >= 0) & (d < static_cast<double>(r.dense_table.size()));
  // Slot 0 stands in for values outside, so the read stays within the table, and inside then
  // cancels its result.
  size_t k = inside ? static_cast<size_t>(d) : 0;  // branch-free lookup
  return inside & (r.dense_table[k] != 0);
}

// Contig may be true only when the stride equals sizeof(T). The other branch copies bytes, so it
// takes any stride and alignment.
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
void scan_floats(const char* base, ssize_t n, ssize_t stride, const Rule& r, Counts& c) {
  // float32 values are widened before comparing: 0.1 stored as float32 reads as about 0.1000000015
  // and so lies above a max of 0.1.
  const double lo = r.lo, hi = r.hi;
  if (r.has_range || r.not_null) {
    int64_t out = 0, nulls = 0;
    if (r.has_range) {
      // NaN compares false both ways, so nulls never count as out of range
      for (ssize_t i = 0; i < n; ++i) {
        double v = static_cast<double>(load<T, Contig>(base, i, stride));
        // An open end is an infinity, which no value passes, not even another infinity.
        out += (v < lo) | (v > hi);
        nulls += (v != v);
      }
    } else {
      for (ssize_t i = 0; i < n; ++i) {
        T v = load<T, Contig>(base, i, stride);
        nulls += (v != v);
      }
    }
    c.range += out;
    c.nulls += nulls;
  }
  if (r.has_allowed) {
    int64_t bad = 0;
    for (ssize_t i = 0; i < n; ++i) {
      double v = static_cast<double>(load<T, Contig>(base, i, stride));
      // Nulls belong to the not_null count, so they are no breach of the allowed values.
      if (v != v) continue;
      bad += !is_allowed(r, v);
    }
    c.allowed += bad;
  }
}

// A rule seen from integer values held as D (int64_t, or uint64_t for uint64
// columns): bounds clamped to D and the allowed values that D can hold.
template <class D>
struct IntView {
  D lo, hi;  // v < lo or v > hi: out of range
  bool dense = false;
  uint64_t dense_lo = 0;  // as uint64: v - dense_lo wraps past the table
  std::vector<unsigned char> table;
  std::vector<D> allowed;  // sorted
};

template <class D>
IntView<D> int_view(const Rule& r) {
  constexpr i128 dmin = std::numeric_limits<D>::min(), dmax = std::numeric_limits<D>::max();
  IntView<D> w;
  // Happens, for example, with a max of -5 on a uint64 column. Clamping alone would turn that
  // bound into 0 and let zeros pass.
  if (r.lo_int > dmax || r.hi_int < dmin) {  // every value out: v < dmax or v > dmin holds for all
    w.lo = static_cast<D>(dmax);
    w.hi = static_cast<D>(dmin);
  } else {
    // The clamp also settles open ends: the default of -2^100 becomes the smallest D, and no value
    // lies below it.
    w.lo = static_cast<D>(std::max(r.lo_int, dmin));
    w.hi = static_cast<D>(std::min(r.hi_int, dmax));
  }
  // A value that D cannot hold can equal no column value, such as -1 for uint64. If none is left,
  // the list is empty and each non-null row counts as not allowed.
  for (i128 a : r.allowed_int)
    if (a >= dmin && a <= dmax) w.allowed.push_back(static_cast<D>(a));
  if (!w.allowed.empty()) {
    // Subtracted in 128 bits, because the distance between two int64 values can exceed int64.
    i128 span = static_cast<i128>(w.allowed.back()) - static_cast<i128>(w.allowed.front());
    if (span < 65536) {
      w.dense = true;
      w.dense_lo = static_cast<uint64_t>(w.allowed.front());
      w.table.assign(static_cast<size_t>(span) + 1, 0);
      for (D a : w.allowed) w.table[static_cast<size_t>(static_cast<uint64_t>(a) - w.dense_lo)] = 1;
    }
  }
  return w;
}

// Integer values; with Masked, mask[i] != 0 marks a null (nullable columns).
template <class T, class D, bool Contig, bool Masked>
void scan_integers(const char* base, ssize_t n, ssize_t stride, const unsigned char* mask, const Rule& r,
                   const IntView<D>& w, Counts& c) {
  // T widens to D without changing the value; D is unsigned only for uint64, so negative numbers
  // keep their sign.
  auto value = [&](ssize_t i) { return static_cast<D>(load<T, Contig>(base, i, stride)); };
  auto valid = [&](ssize_t i) -> bool {
    // Without Masked the pointer may be null and is not read.
    if constexpr (Masked) return mask[i] == 0;
    return true;
  };
  if (r.has_range) {
    const D lo = w.lo, hi = w.hi;
    int64_t out = 0;
    for (ssize_t i = 0; i < n; ++i) {
      D v = value(i);
      // The filler under a null is compared too, but valid cancels it: with a min of 1, the 0 in a
      // null row is below the bound and still adds nothing.
      out += valid(i) & ((v < lo) | (v > hi));
    }
    c.range += out;
  }
  if (r.has_allowed) {
    int64_t bad = 0;
    if (w.dense) {
      const uint64_t size = w.table.size(), first = w.dense_lo;
      const unsigned char* table = w.table.data();
      for (ssize_t i = 0; i < n; ++i) {
        // One unsigned test covers both ends: with first = 5, a value of 3 wraps to 2^64 - 2, far
        // past the table, while 7 gives slot 2.
        uint64_t k = static_cast<uint64_t>(value(i)) - first;
        bool inside = k < size;
        bad += valid(i) & !(inside & (table[inside ? k : 0] != 0));  // branch-free lookup
      }
    } else {
      for (ssize_t i = 0; i < n; ++i) bad += valid(i) && !in_sorted(w.allowed, value(i));
    }
    c.allowed += bad;
  }
  if constexpr (Masked) {
    // Only masked columns can hold nulls here, so plain integer columns leave the null count at
    // zero.
    if (r.not_null) {
      int64_t nulls = 0;
      for (ssize_t i = 0; i < n; ++i) nulls += mask[i] != 0;
      c.nulls += nulls;
    }
  }
}

template <class T>
void numeric_counts(const py::array& arr, const Rule& r, Counts& c, const unsigned char* mask = nullptr) {
  // Reads the buffer through raw pointers, so arr has to be one-dimensional with elements of
  // exactly type T, and mask, when given, needs one byte per row.
  const char* base = static_cast<const char*>(arr.data());
  ssize_t n = arr.shape(0), stride = arr.strides(0);
  const bool contig = stride == static_cast<ssize_t>(sizeof(T));
  if constexpr (std::is_floating_point_v<T>) {
    // The GIL can be released because the scans touch only the array buffer and plain C++ fields,
    // and the caller's arr keeps the buffer alive.
    py::gil_scoped_release nogil;
    if (contig)
      scan_floats<T, true>(base, n, stride, r, c);
    else
      scan_floats<T, false>(base, n, stride, r, c);
  } else {
    using D = std::conditional_t<std::is_same_v<T, uint64_t>, uint64_t, int64_t>;
    // Built once per column, so the row loop compares in D instead of 128 bits.
    const IntView<D> w = int_view<D>(r);
    py::gil_scoped_release nogil;
    if (mask) {
      if (contig)
        scan_integers<T, D, true, true>(base, n, stride, mask, r, w, c);
      else
        scan_integers<T, D, false, true>(base, n, stride, mask, r, w, c);
    } else if (contig) {
      scan_integers<T, D, true, false>(base, n, stride, mask, r, w, c);
    } else {
      scan_integers<T, D, false, false>(base, n, stride, mask, r, w, c);
    }
  }
}

// `mask` (nulls of a nullable integer column) goes with integer arrays only
void dispatch_numeric(const py::array& arr, const Rule& r, Counts& c, const unsigned char* mask = nullptr) {
  // Element type and width must match the buffer exactly, as the scan reinterprets its bytes. A
  // combination not listed falls through to the conversion at the end.
  char kind = arr.dtype().kind();
  ssize_t size = arr.itemsize();
  if (kind == 'f') {
    if (size == 8) return numeric_counts<double>(arr, r, c);
    if (size == 4) return numeric_counts<float>(arr, r, c);
  } else if (kind == 'i') {
    if (size == 8) return numeric_counts<int64_t>(arr, r, c, mask);
    if (size == 4) return numeric_counts<int32_t>(arr, r, c, mask);
    if (size == 2) return numeric_counts<int16_t>(arr, r, c, mask);
    if (size == 1) return numeric_counts<int8_t>(arr, r, c, mask);
  } else if (kind == 'u' || kind == 'b') {
    if (size == 8) return numeric_counts<uint64_t>(arr, r, c, mask);
    if (size == 4) return numeric_counts<uint32_t>(arr, r, c, mask);
    if (size == 2) return numeric_counts<uint16_t>(arr, r, c, mask);
    if (size == 1) return numeric_counts<uint8_t>(arr, r, c, mask);
  }
  // other widths (float16, long double): go through float64
  py::array_t<double, py::array::forcecast> d(arr);
  numeric_counts<double>(d, r, c);
}

// Nullable integer columns (Int64, UInt64, int64[pyarrow], ...): the values
// with nulls as 0, and the null mask beside them.
void nullable_integer_counts(py::object series, py::object dtype, const Rule& r, Counts& c) {
  // The filler 0 lets the column keep its integer dtype; going through floats would round values
  // above 2^53. Only the mask tells a filler from a real 0.
  py::array values = series.attr("to_numpy")(py::arg("dtype") = dtype.attr("numpy_dtype"), py::arg("na_value") = 0);
  // The scan indexes the mask as mask[i], so c_style asks for contiguous bytes. The array must
  // outlive the dispatch below.
  py::array_t<bool, py::array::c_style | py::array::forcecast> mask(series.attr("isna")().attr("to_numpy")());
  dispatch_numeric(values, r, c, reinterpret_cast<const unsigned char*>(mask.data()));
}

// ---------------------------------------------------------------------------
// Object buffers

struct Missing {
  // Both pointers are borrowed and compared by identity.
  PyObject* na;   // pandas.NA
  PyObject* nat;  // pandas.NaT
};

// Identity is needed because NA == NA yields NA and NaT == NaT is false. NaN of a type that does
// not derive from Python's float, such as numpy.float32, is not recognised here but by as_double.
inline bool is_null(PyObject* o, const Missing& m) {
  return o == Py_None || o == m.na || o == m.nat ||
         (PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o)));
}

// Numeric value of a non-null object: 1 = number, 0 = not a number, -1 = NaN
int as_double(PyObject* o, double* d) {
  // d is written only when the result is not 0, so callers must look at the result first.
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
    // An object that fails to convert counts as not a number, and its error is cleared so that it
    // does not surface in a later call.
    if (!f) {
      PyErr_Clear();
      return 0;
    }
    *d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
  }
  return std::isnan(*d) ? -1 : 1;
}

bool py_less(PyObject* a, PyObject* b) {
  int lt = PyObject_RichCompareBool(a, b, Py_LT);
  if (lt < 0) throw py::error_already_set();
  return lt != 0;
}

// Integer objects (int, bool, numpy integers) against the bounds, exactly:
// 1 = out of range, 0 = inside, -1 = not an integer object.
int int_out_of_range(PyObject* o, const Rule& r) {
  // Owns the converted int, so o stays valid until the function returns.
  py::object index;
  if (!PyLong_Check(o)) {
    // Floats return to the caller, which compares them as doubles; an object without __index__
    // cannot be read as an exact integer.
    if (PyFloat_Check(o) || !PyIndex_Check(o)) return -1;
    index = py::reinterpret_steal<py::object>(PyNumber_Index(o));
    if (!index) {  // numpy.bool and the like: not usable as an integer
      PyErr_Clear();
      return -1;
    }
    o = index.ptr();
  }
  bool clamped;
  // After clamping the size is lost: 2^101 and a max of 2^102 would both be 2^100. The objects
  // themselves are compared in that case.
  i128 v = int_value(o, &clamped);
  if (!clamped) return v < r.lo_int || v > r.hi_int;
  // beyond 2^100: Python's own comparison, exact against ints and floats
  return (!r.lo_obj.is_none() && py_less(o, r.lo_obj.ptr())) || (!r.hi_obj.is_none() && py_less(r.hi_obj.ptr(), o));
}

// Flags of one non-null value: bit 0 out of range, bit 1 not allowed, bit 2 null
inline unsigned value_flags(PyObject* o, const Rule& r) {
  unsigned f = 0;
  if (r.has_range) {
    int out = int_out_of_range(o, r);
    // Not an integer, so the value is compared as a double, or fails as something that is no
    // number.
    if (out < 0) {
      double d;
      int k = as_double(o, &d);
      if (k < 0) return 4u;  // NaN-valued object: a null
      // A text under a range rule has k == 0 and counts as out of range; testing k first keeps the
      // unset d from being read.
      out = k == 0 || d < r.lo || d > r.hi;
    }
    if (out) f |= 1u;
  }
  if (r.has_allowed) {
    // The lookup goes by hash and equality, so True or 1.0 in a row matches an allowed 1.
    int hit = PySet_Contains(r.allowed_set.ptr(), o);
    if (hit < 0) {  // unhashable: never an allowed value
      PyErr_Clear();
      hit = 0;
    }
    if (!hit) f |= 2u;
  }
  return f;
}

// Judges each row as a Python object and so keeps the GIL throughout.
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
    // Object addresses are aligned, so their lowest bits say little and are dropped. Address
    // 0x10040 becomes 0x1004, and its low 12 bits give slot 4.
    size_t slot = (reinterpret_cast<uintptr_t>(o) >> 4) & (kSlots - 1);
    unsigned f;
    // The array keeps its objects referenced, so an address cannot pass to another object during
    // the scan. On a collision the newer object takes the slot and the older one is simply judged
    // again.
    if (keys[slot] == o) {
      f = flags[slot];
    } else {
      f = is_null(o, m) ? 4u : value_flags(o, r);
      keys[slot] = o;
      flags[slot] = static_cast<unsigned char>(f);
    }
    ++per[f];
  }
  // A row may break two rules: one with flags 3 adds to both range and allowed.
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
    // pandas marks a missing value in a categorical column with the code -1.
    if (k < 0) {
      ++nulls;
    } else {
      // Codes are positions in the categories, so k stays below the size of cat_flags, which has
      // one entry per category.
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
  // Each category is judged once, however many rows use it. With categories a and b and only a
  // allowed, the flags are 0 and 2, and the codes 0, 1, 1, -1 give two values not allowed and one
  // null.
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
  // pandas stores codes in a signed integer whose width depends on the number of categories, and
  // code_counts reads raw bytes, so the type must match the item size.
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

// Routes one column to a scan. The order of the dtype tests matters, since an integer extension
// dtype also passes the numeric test further down.
Counts column_counts(py::object payload, const Rule& r, const Missing& m) {
  Counts c;
  py::object series = payload[r.name];
  // With a repeated label, indexing a DataFrame returns another DataFrame instead of a Series.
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
      // Other numpy kinds, such as fixed-width strings, become Python objects and are judged one
      // by one.
      object_counts(arr.attr("astype")(kv::builtins("object")), r, m, c);
    }
  } else if (py::isinstance(dtype, G("pd").attr("CategoricalDtype"))) {
    categorical_counts(series, r, m, c);
  } else if (kv::truthy(types.attr("is_integer_dtype")(dtype)) && py::hasattr(dtype, "numpy_dtype")) {
    nullable_integer_counts(series, dtype, r, c);
  } else if (kv::truthy(types.attr("is_bool_dtype")(dtype)) || kv::truthy(types.attr("is_numeric_dtype")(dtype))) {
    // Nulls turn into NaN, which the float scan already counts as null.
    py::array arr = series.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = G("np").attr("nan"));
    dispatch_numeric(arr, r, c);
  } else {
    // Time-zone-aware datetimes have an extension dtype and arrive here; value rules on them are
    // refused as for the numpy kinds, while not_null goes on to the object scan.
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
  // An empty list means the same as None: no selection by feature.
  bool all_columns = feature_columns.is_none() || py::len(feature_columns) == 0;
  if (!all_columns)
    for (auto f : feature_columns) features.insert(kv::str(f));
  // Names are compared as text. An explicit feature list decides alone, so it can include the id
  // or timestamp column.
  auto checked = [&](const std::string& name) {
    if (!all_columns) return features.count(name) > 0;
    return !(!record_id_column.is_none() && name == kv::str(record_id_column)) &&
           !(!record_timestamp_column.is_none() && name == kv::str(record_timestamp_column));
  };

  // The pointers outlive these temporaries because the pandas module itself holds both singletons.
  Missing m{G("pd").attr("NA").ptr(), G("pd").attr("NaT").ptr()};
  py::object columns = payload_df.attr("columns");
  py::dict range, allowed, not_null;
  for (auto entry : constraint_set.attr("columns")) {
    Rule r = read_rule(entry);
    std::string name = r.name;
    // Skipped before the payload is consulted, so a constraint on a column that is not checked may
    // name one the payload lacks.
    if (!checked(name)) continue;
    if (!(r.has_range || r.has_allowed || r.not_null)) continue;
    if (!columns.contains(r.name))
      kv::raise_value_error("Column '" + name + "' of the data constraints is not in the payload");
    Counts c = column_counts(payload_df, r, m);
    // Written even when the count is 0, so a column that was checked without violations still
    // appears. Values 5, null and 200 under a range of 0 to 120 with not_null give 1 for range and
    // 1 for not_null.
    if (r.has_range) range[r.name] = py::int_(c.range);
    if (r.has_allowed) allowed[r.name] = py::int_(c.allowed);
    if (r.not_null) not_null[r.name] = py::int_(c.nulls);
  }
  py::dict violations;
  if (py::len(range)) violations["range"] = range;
  if (py::len(allowed)) violations["allowed_values"] = allowed;
  if (py::len(not_null)) violations["not_null"] = not_null;
  // Called even with an empty dict, when no constraint applied.
  violations_counter.attr("add")(violations);
  return py::none();
}

}  // namespace

// Fills G with the modules and the DataConstraintSet class that check_violations looks up at call
// time, so these imports must succeed before the class is usable.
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
