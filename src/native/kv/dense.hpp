// Dense float64 views over NumPy buffers for the numeric kernels of the
// contrastive anomaly modules: conversion with NumPy's own errors, flat
// per-row series with single-value broadcasting, and new result arrays.
#pragma once

#include "kv/toolkit.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace kv::dense {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// C-contiguous float64 form of `v` (no copy when it already is one); NumPy's
// conversion error when it cannot be read as numbers.
inline Array as_array(py::handle v) { return Array(py::reinterpret_borrow<py::object>(v)); }

// New C-contiguous float64 arrays.
inline Array empty(py::ssize_t n) { return Array(std::vector<py::ssize_t>{n}); }
inline Array empty(py::ssize_t rows, py::ssize_t cols) { return Array(std::vector<py::ssize_t>{rows, cols}); }

// A flat run of values read per row: one value per row, or one value that
// serves every row.
class Series {
 public:
  Series() = default;
  // `what` names the value in the error raised when its size fits neither form.
  Series(py::handle v, py::ssize_t rows, const char* what) : arr_(as_array(v)) {
    const py::ssize_t n = arr_.size();
    if (n != rows && n != 1)
      raise_value_error(std::string(what) + " holds " + std::to_string(n) + " values, expected " +
                        std::to_string(rows) + " or 1");
    data_ = arr_.data();
    step_ = n == 1 ? 0 : 1;
  }
  double operator[](py::ssize_t i) const { return data_[i * step_]; }

 private:
  Array arr_;
  const double* data_ = nullptr;
  py::ssize_t step_ = 0;
};

// Values as a flat float64 array of exactly `n` entries.
inline Array exact(py::handle v, py::ssize_t n, const char* what) {
  Array a = as_array(v);
  if (a.size() != n)
    raise_value_error(std::string(what) + " holds " + std::to_string(a.size()) + " values, expected " +
                      std::to_string(n));
  return a;
}

// A number (int, bool or float, derived kinds included) as a double.
inline double number(py::handle v) { return to_double(v); }

// Plain number in the sense of the argument checks: int (bool included) or float.
inline bool is_number(py::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

// NumPy kinds read as real numbers: bool, signed and unsigned integers, floats.
inline bool is_real_kind(char kind) { return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f'; }

// Refuses the first of n values that is not finite or is below 0, with the
// ValueError "templ".format(value).
inline void check_finite_at_least_zero(const double* v, py::ssize_t n, const char* templ) {
  for (py::ssize_t i = 0; i < n; ++i)
    if (!(std::isfinite(v[i]) && v[i] >= 0)) raise_value_error(str(format(templ, py::float_(v[i]))));
}

// An array of a real kind, read as float64, checked as above; arrays of
// other kinds pass as they are.
inline void check_real_at_least_zero(const py::array& values, const char* templ) {
  if (!is_real_kind(values.dtype().kind())) return;
  Array read = as_array(values);
  check_finite_at_least_zero(read.data(), read.size(), templ);
}

// Real number of any kind and width, read as one float64: a plain number, a
// NumPy integer, floating or bool scalar (a bool as Python's bool is read; not
// its timedelta, which NumPy counts among its integers), a decimal.Decimal, or
// any other numbers.Real.
inline bool is_real_value(py::handle v) {
  if (is_number(v)) return true;
  if (py::isinstance(v, py::module_::import("decimal").attr("Decimal"))) return true;
  if (py::isinstance(v, py::module_::import("numpy").attr("generic"))) {
    return is_real_kind(py::reinterpret_borrow<py::object>(v).attr("dtype").attr("kind").cast<std::string>()[0]);
  }
  return py::isinstance(v, py::module_::import("numbers").attr("Real"));
}

}  // namespace kv::dense
