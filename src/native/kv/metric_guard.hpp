// Failure handling shared by the fairness metrics.
#pragma once

#include "kv/toolkit.hpp"

#include <utility>

namespace kv {

// Runs `body()`. An attribute or value error is logged (log_error with its
// text) and raised again unchanged; any other ordinary error is logged the
// same way and replaced by a plain error carrying only its text. Errors that
// are not ordinary errors pass untouched.
template <typename Body>
py::object guarded_evaluation(py::handle logger, Body&& body) {
  try {
    try {
      return body();
    } catch (py::builtin_exception& e) {
      e.set_error();
      throw py::error_already_set();
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    Handling h(e);
    py::str text = pystr(e.value());
    logger.attr("log_error")(text);
    if (e.matches(PyExc_AttributeError) || e.matches(PyExc_ValueError)) throw;
    raise(py::handle(PyExc_Exception), text);
  }
}

// Runs `call()`; when it fails with an ordinary error, logs
// `message(error text)` at ERROR level and returns `fallback` instead.
template <typename Call, typename Message>
py::object value_or(py::handle logger, py::handle fallback, Call&& call, Message&& message) {
  try {
    return call();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    Handling h(e);
    logger.attr("log_error")(message(pystr(e.value())));
    return py::reinterpret_borrow<py::object>(fallback);
  }
}

}  // namespace kv
