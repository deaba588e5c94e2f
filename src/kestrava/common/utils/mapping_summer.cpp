// Merge of nested count maps and its Spark accumulator parameter.
#include "kv/toolkit.hpp"

namespace py = pybind11;
// Merges one nested map into a copy of another and offers that merge to Spark as an accumulator
// parameter. merge copies the left map and walks the right one, merge_entry settles a single key,
// and the two call each other for nested maps. The kind of the left value decides the outcome: a
// map is merged, a number is added to, and anything else is replaced. Nested values the right map
// does not touch are shared with the left map, not copied.
KV_MODULE_GLOBALS;

namespace {

using Ref = py::object;
inline Ref steal(PyObject* p) {
  // A null pointer means the C call has set a Python error, which is turned into a C++ exception
  // here; otherwise the new reference is taken over without raising its count.
  if (!p) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}
inline Ref borrow(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }

// numpy.issubdtype(type(v), numpy.number), with the plain kinds answered directly
bool is_number(PyObject* v) {
  PyTypeObject* t = Py_TYPE(v);
  if (t == &PyLong_Type || t == &PyFloat_Type || t == &PyComplex_Type) return true;
  // Exact type comparison keeps bool apart from int, so an existing True is replaced by the right
  // value, not added to.
  if (t == &PyBool_Type || t == &PyUnicode_Type || v == Py_None || t == &PyList_Type ||
      t == &PyTuple_Type || t == &PyBytes_Type)
    return false;
  py::object np = G("np");
  return kv::truthy(np.attr("issubdtype")(borrow(reinterpret_cast<PyObject*>(t)), np.attr("number")));
}

// dict1[k] + dict2[k], the first operand from dict1
Ref add(PyObject* a, PyObject* b) {
  if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b))
    return steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(a) + PyFloat_AS_DOUBLE(b)));
  return steal(PyNumber_Add(a, b));
}

Ref merge(PyObject* d1, PyObject* d2);

// One entry of dict2 merged into new_dict.
void merge_entry(PyObject* d1, PyObject* out, PyObject* key, PyObject* v2) {
  // Stays null when the left map lacks the key, and the right value is then taken as it is.
  Ref v1;
  if (PyDict_CheckExact(d1)) {
    // `out` is a fresh copy of d1 that differs only at keys already merged,
    // so it answers for d1 and its table is the one written next
    PyObject* found = PyDict_GetItemWithError(out, key);
    if (found) v1 = borrow(found);
    else if (PyErr_Occurred()) throw py::error_already_set();
  } else {
    int has = PySequence_Contains(d1, key);
    if (has < 0) throw py::error_already_set();
    if (has) v1 = steal(PyObject_GetItem(d1, key));
  }
  Ref value;
  // Merging {"a": 4, "b": {"x": 3}, "c": 5} into {"a": 1, "b": {"x": 2}} gives {"a": 5, "b": {"x":
  // 5}, "c": 5}. A map on the left needs a map on the right: a plain number there fails when its
  // items are asked for.
  if (v1 && PyDict_Check(v1.ptr())) value = merge(v1.ptr(), v2);
  else if (v1 && is_number(v1.ptr())) value = add(v1.ptr(), v2);
  else value = borrow(v2);
  int rc = PyDict_CheckExact(out) ? PyDict_SetItem(out, key, value.ptr())
                                  : PyObject_SetItem(out, key, value.ptr());
  if (rc != 0) throw py::error_already_set();
}

Ref merge(PyObject* d1, PyObject* d2) {
  kv::RecursionGuard guard(" while merging nested maps");
  Ref out = PyDict_CheckExact(d1) ? steal(PyDict_Copy(d1)) : borrow(d1).attr("copy")();
  if (PyDict_CheckExact(d2)) {
    Py_ssize_t pos = 0, size = PyDict_GET_SIZE(d2);
    PyObject *k, *v;
    while (PyDict_Next(d2, &pos, &k, &v)) {
      Ref key = borrow(k), value = borrow(v);  // held: additions may run Python code
      merge_entry(d1, out.ptr(), k, v);
      // An addition can run Python code that alters d2, and PyDict_Next must not go on over a
      // resized table. The error matches the one Python's own iteration raises.
      if (PyDict_GET_SIZE(d2) != size) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        throw py::error_already_set();
      }
    }
  } else {
    Ref items = borrow(d2).attr("items")();
    for (py::handle pair : items) {
      Ref key = borrow(pair.ptr())[py::int_(0)];
      Ref value = steal(PyObject_GetItem(d2, key.ptr()));
      merge_entry(d1, out.ptr(), key.ptr(), value.ptr());
    }
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(mapping_summer, m) {
  G.bind(m);
  G.import_module("numpy", "np");
  G.import_from("pyspark.accumulators", "AccumulatorParam");
  py::dict empty_map;

  m.def("merge_two_dicts", [](py::object dict1, py::object dict2) { return merge(dict1.ptr(), dict2.ptr()); },
        py::arg("dict1"), py::arg("dict2"));

  // zero ignores its argument and returns a fresh dict, so no two accumulations share a starting
  // map. addInPlace returns a new map and leaves dict1 as it was, so the caller has to use the
  // result.
  kv::ClassBuilder(G, "DictParam", py::make_tuple(G("AccumulatorParam")))
      .def("zero", [](py::object self, py::object value) { return py::dict(); },
           py::arg("self"), py::arg("value") = empty_map)
      .def("addInPlace",
           [](py::object self, py::object dict1, py::object dict2) {
             return G("merge_two_dicts")(dict1, dict2);
           },
           py::arg("self"), py::arg("dict1"), py::arg("dict2"))
      .finish();
}
