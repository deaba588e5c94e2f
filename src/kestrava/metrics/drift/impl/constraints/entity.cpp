// Data constraints of the drift check: a set of per-column constraints read
// from JSON text.
//
// Format: {"columns": [{"name": <column>, "range": {"min": <number>, "max": <number>},
//                       "allowed_values": [<text|number|bool>, ...], "not_null": <bool>}, ...]}
// "name" is required; the other keys are optional, "min"/"max" each optional.
#include "kv/toolkit.hpp"

#include <cmath>
#include <set>
#include <string>

namespace py = pybind11;
// Turns JSON text into a checked list of column rules in one fixed shape, so that a reader can
// index each key without testing for it. from_json decodes the text, checks the outer object and
// hands the entries in order to normalise, which in turn uses bound for the two range ends. The
// first breach of the format raises a ValueError through bad, naming the place. The columns
// attribute is replaced only after the last entry has passed, so a failed load leaves the earlier
// list untouched.
KV_MODULE_GLOBALS;

namespace {

// Being noreturn, it serves as a guard: the code after a call may rely on the tested condition.
[[noreturn]] void bad(const std::string& where, const std::string& what) {
  kv::raise_value_error("Invalid data constraints: " + where + ": " + what);
}

bool is_number(py::handle v) {
  // bool is a number for Python but never a bound here
  return (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) && !PyBool_Check(v.ptr());
}

// An int bound stays an int, so integer columns compare with it exactly.
py::object bound(py::handle range, const char* key, const std::string& where) {
  // Borrowing does no type check, so the caller must have made sure that range is a dict.
  py::dict r = py::reinterpret_borrow<py::dict>(range);
  // A missing key and an explicit null both mean an open end.
  if (!r.contains(key)) return py::none();
  py::object v = r[key];
  if (v.is_none()) return py::none();
  if (!is_number(v)) bad(where, std::string("'") + key + "' must be a number");
  double d = kv::to_double(v);
  // Python's json.loads accepts NaN and Infinity as numbers, so finiteness needs its own test.
  if (!std::isfinite(d)) bad(where, std::string("'") + key + "' must be finite");
  if (PyLong_Check(v.ptr())) return py::int_(v);
  return py::float_(d);
}

// Checks one column entry and returns its normalised form:
// {"name": str, "range": {"min": int|float|None, "max": int|float|None} | None,
//  "allowed_values": list | None, "not_null": bool}
py::dict normalise(py::handle entry, size_t index, std::set<std::string>& seen) {
  // Errors found early can name the entry only by position; once the name is known to be valid it
  // is added to the text.
  std::string where = "columns[" + std::to_string(index) + "]";
  if (!PyDict_Check(entry.ptr())) bad(where, "must be an object");
  py::dict e = py::reinterpret_borrow<py::dict>(entry);
  for (auto item : e) {
    // Rejecting unknown keys turns a misspelt constraint into an error instead of silently
    // dropping it.
    std::string key = kv::str(item.first);
    if (key != "name" && key != "range" && key != "allowed_values" && key != "not_null")
      bad(where, "unknown key '" + key + "'");
  }
  if (!e.contains("name") || !kv::is_text(e["name"])) bad(where, "'name' must be a text");
  py::str name = e["name"];
  std::string cname = name;
  if (cname.empty()) bad(where, "'name' must not be empty");
  // insert reports false in second when the name is already there; seen is shared by the entries
  // of one load.
  if (!seen.insert(cname).second) bad(where, "column '" + cname + "' is constrained twice");
  where += " ('" + cname + "')";

  py::dict out;
  out["name"] = name;

  py::object range = py::none();
  if (e.contains("range") && !e["range"].is_none()) {
    py::object r = e["range"];
    if (!PyDict_Check(r.ptr())) bad(where, "'range' must be an object");
    for (auto item : py::reinterpret_borrow<py::dict>(r)) {
      std::string key = kv::str(item.first);
      if (key != "min" && key != "max") bad(where, "unknown range key '" + key + "'");
    }
    py::object lo = bound(r, "min", where), hi = bound(r, "max", where);
    // Both {} and {"min": null} end here, so a range that is not None has at least one real bound.
    if (lo.is_none() && hi.is_none()) bad(where, "'range' needs 'min' or 'max'");
    if (!lo.is_none() && !hi.is_none()) {
      // Compared as doubles, a min of 9007199254740993 would round to a max of 9007199254740992.0
      // and pass; Python's comparison sees that it is greater.
      int greater = PyObject_RichCompareBool(lo.ptr(), hi.ptr(), Py_GT);  // exact for ints and floats
      if (greater < 0) throw py::error_already_set();
      if (greater) bad(where, "'min' is greater than 'max'");
    }
    py::dict nr;
    // Both keys are written even when one end is open, with None standing for it.
    nr["min"] = lo;
    nr["max"] = hi;
    range = nr;
  }
  out["range"] = range;

  py::object allowed = py::none();
  if (e.contains("allowed_values") && !e["allowed_values"].is_none()) {
    py::object a = e["allowed_values"];
    if (!PyList_Check(a.ptr())) bad(where, "'allowed_values' must be a list");
    py::list values;
    // An empty list stays a list and does not become None, so the constraint is on and permits no
    // value.
    for (auto v : py::reinterpret_borrow<py::list>(a)) {
      bool ok = kv::is_text(v) || PyBool_Check(v.ptr()) || is_number(v);
      if (ok && PyFloat_Check(v.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(v.ptr()))) ok = false;
      if (!ok) bad(where, "'allowed_values' may hold only texts, finite numbers and booleans");
      values.append(v);
    }
    allowed = values;
  }
  out["allowed_values"] = allowed;

  bool not_null = false;
  if (e.contains("not_null") && !e["not_null"].is_none()) {
    py::object nn = e["not_null"];
    if (!PyBool_Check(nn.ptr())) bad(where, "'not_null' must be a boolean");
    // Python has a single True object, so identity decides once the type is known to be bool.
    not_null = nn.ptr() == Py_True;
  }
  out["not_null"] = py::bool_(not_null);
  return out;
}

}  // namespace

PYBIND11_MODULE(entity, m) {
  G.bind(m);
  G.import_module("json");

  kv::ClassBuilder(G, "DataConstraintSet")
      .doc("Per-column data constraints (numeric range, allowed values, not null) read from JSON text.")
      .def("__init__", [](py::object self) { self.attr("columns") = py::list(); }, py::arg("self"))
      .def(
          "from_json",
          [](py::object self, py::object constraints) {
            // These are the three input types json.loads takes; testing here gives other types an
            // error in this module's own words.
            PyObject* c = constraints.ptr();
            if (!(PyUnicode_Check(c) || PyBytes_Check(c) || PyByteArray_Check(c)))
              kv::raise_type_error(std::string("Data constraints must be JSON text, got ") +
                                   kv::type_name(constraints));
            py::object doc;
            try {
              doc = G("json").attr("loads")(constraints);
            } catch (py::error_already_set& e) {
              // Syntax errors and undecodable bytes both raise subclasses of ValueError; other
              // exceptions, such as a recursion error, pass through unchanged.
              if (!e.matches(PyExc_ValueError)) throw;
              kv::Handling h(e);
              bad("not valid JSON", kv::str(e.value()));
            }
            if (!PyDict_Check(doc.ptr())) bad("document", "must be an object");
            py::dict d = py::reinterpret_borrow<py::dict>(doc);
            for (auto item : d)
              if (kv::str(item.first) != "columns") bad("document", "unknown key '" + kv::str(item.first) + "'");
            // The key is required, but an empty list is accepted and yields a set without
            // constraints.
            if (!d.contains("columns") || !PyList_Check(d["columns"].ptr()))
              bad("document", "'columns' must be a list");
            py::list columns;
            std::set<std::string> seen;
            size_t i = 0;
            for (auto entry : py::reinterpret_borrow<py::list>(d["columns"])) columns.append(normalise(entry, i++, seen));
            self.attr("columns") = columns;
          },
          py::arg("self"), py::arg("constraints"))
      .finish();
}
