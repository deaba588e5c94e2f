// Nested-map lookup and clean-ups of configuration values.
#include "kv/toolkit.hpp"

namespace py = pybind11;
// Handles nested configuration values in three ways that differ in what they do to their input.
// The lookup only reads and returns the stored object itself, the null clean-up deletes keys in
// place, and the type conversion builds new containers. The two recursive walks enter a recursion
// guard at each container level and share its message text.
KV_MODULE_GLOBALS;

namespace {

constexpr const char* kDepth = " while walking nested values";

py::object get(py::object obj, py::object path, py::object dflt) {
  kv::arg_map(obj, "obj");
  // "a.b" becomes the steps "a" and "b". Any other iterable is used as given, so a key that itself
  // contains a dot can be reached by passing a list.
  if (PyUnicode_Check(path.ptr())) path = path.attr("split")(".");
  if (obj.is_none()) kv::raise_type_error("argument after ** must be a mapping, not NoneType");

  py::iterator it = py::iter(path);
  if (it == py::iterator::sentinel()) {
    // empty path: a shallow copy of the whole map
    return py::reinterpret_steal<py::object>(PyDict_Copy(obj.ptr()));
  }
  // the copy is read-only below, so the map itself stands in for it
  py::object current = obj;
  for (; it != py::iterator::sentinel(); ++it) {
    py::handle key = *it;
    // The test runs before a step, not after the last one. For {"a": None}, the path "a.b" gives
    // the default, but the path "a" gives the stored None.
    if (!kv::truthy(current)) return dflt;
    if (PyDict_CheckExact(current.ptr())) {
      PyObject* v = PyDict_GetItemWithError(current.ptr(), key.ptr());
      if (!v) {
        // A null result means either an absent key or a failed lookup, such as an unhashable key;
        // only the pending error tells them apart.
        if (PyErr_Occurred()) throw py::error_already_set();
        return dflt;
      }
      current = py::reinterpret_borrow<py::object>(v);
    } else {
      py::object keys = current.attr("keys")();
      int found = PySequence_Contains(keys.ptr(), key.ptr());
      if (found < 0) throw py::error_already_set();
      if (!found) return dflt;
      current = current.attr("get")(key);
    }
  }
  return current;
}

void cleanup_null_values(py::handle json_obj) {
  kv::RecursionGuard guard(kDepth);
  // The keys are copied into a list first, because deleting from a map while iterating over it is
  // an error in Python.
  py::list keys(json_obj.attr("keys")());
  for (py::handle key : keys) {
    py::object value = json_obj[key];
    if (value.is_none()) {
      if (PyObject_DelItem(json_obj.ptr(), key.ptr()) != 0) throw py::error_already_set();
    } else if (PyDict_CheckExact(value.ptr())) {
      // Only exact dicts are entered; lists are left alone. A map that loses all its keys stays,
      // so {"a": {"b": None}} ends as {"a": {}}.
      cleanup_null_values(value);
    }
  }
}

py::object python_types(py::handle obj) {
  PyObject* p = obj.ptr();
  // common leaves first
  if (p == Py_None || PyUnicode_CheckExact(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) ||
      PyBool_Check(p))
    return py::reinterpret_borrow<py::object>(obj);

  kv::RecursionGuard guard(kDepth);
  py::object np = G("np");
  py::object ndarray = np.attr("ndarray");
  if (PyList_Check(p) || py::isinstance(obj, ndarray)) {
    if (Py_TYPE(p) == reinterpret_cast<PyTypeObject*>(ndarray.ptr())) {
      // numeric arrays of one or more axes: tolist() gives item() of every scalar
      py::object dtype = obj.attr("dtype");
      // Signed, unsigned, floating and complex kinds can be converted in one call. Other arrays,
      // such as those holding objects, go item by item below because their elements may need
      // converting themselves.
      std::string kind = py::str(dtype.attr("kind"));
      if (kind.size() == 1 && std::string("iufc").find(kind[0]) != std::string::npos &&
          py::int_(obj.attr("ndim")).cast<long>() >= 1)
        return obj.attr("tolist")();
    }
    py::list out;
    for (py::handle item : obj) out.append(python_types(item));
    return std::move(out);
  }
  if (PyDict_Check(p)) {
    py::dict out;
    if (PyDict_CheckExact(p)) {
      PyObject *k, *v;
      Py_ssize_t pos = 0;
      while (PyDict_Next(p, &pos, &k, &v)) {
        // PyDict_Next only lends its references, so both are held while the recursive call may run
        // Python code.
        py::object key = py::reinterpret_borrow<py::object>(k);
        py::object value = py::reinterpret_borrow<py::object>(v);
        out[key] = python_types(value);
      }
    } else {
      for (py::handle pair : obj.attr("items")()) {
        py::object kvp = py::reinterpret_borrow<py::object>(pair);
        out[kvp[py::int_(0)]] = python_types(kvp[py::int_(1)]);
      }
    }
    return std::move(out);
  }
  // numpy's float64 derives from Python's float but fails the exact type test above, so it arrives
  // here and is unwrapped. Objects of other kinds, tuples included, are returned unchanged.
  if (py::isinstance(obj, np.attr("number"))) return obj.attr("item")();
  return py::reinterpret_borrow<py::object>(obj);
}

}  // namespace

PYBIND11_MODULE(host_helpers, m) {
  G.bind(m);
  G.import_module("numpy", "np");

  m.def("get", &get, py::arg("obj"), py::arg("path"), py::arg("default") = py::none());
  m.def("cleanup_null_values",
        [](py::object json_obj) {
          cleanup_null_values(json_obj);
          return py::none();
        },
        py::arg("json_obj"));
  m.def("get_python_types", [](py::object obj) { return python_types(obj); }, py::arg("obj"));
}
