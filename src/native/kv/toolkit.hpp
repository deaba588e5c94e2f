// Native class toolkit shared by every extension module of the package.
//
// It writes real Python classes from C++ (chosen bases and metaclass, methods,
// class/static methods, properties, abstract and name-mangled private methods),
// checks declared argument and result kinds the way the package promises, and
// resolves outside names through the module's globals at call time.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Module globals
// ---------------------------------------------------------------------------

// Handle on a module's globals. Outside names are bound into the module dict
// when the module loads and looked up there on every call, so callers and
// tests can replace them (monkeypatching works as for a source module).
class Globals {
 public:
  Globals() = default;

  // Binds the module whose globals are used. Call first in the module init.
  void bind(py::module_ m);

  // `import mod` / `import mod as alias`
  py::object import_module(const char* mod, const char* alias = nullptr) const;
  // `from mod import name [as alias]`
  py::object import_from(const char* mod, const char* name, const char* alias = nullptr) const;

  // Current value of a global (falls back to builtins); NameError when absent.
  py::object operator()(const char* name) const;
  py::object get(const char* name) const { return (*this)(name); }
  // Sets a module global.
  void set(const char* name, py::handle value) const;

  py::module_ module() const { return py::reinterpret_borrow<py::module_>(mod_); }
  py::dict dict() const { return py::reinterpret_borrow<py::dict>(dict_); }
  std::string module_name() const;

 private:
  py::handle mod_;   // borrowed: the module lives in sys.modules for the process
  py::handle dict_;
};

// Helper for the per-module globals instance: `KV_MODULE_GLOBALS;` at file
// scope defines `G`, a handle on this module's globals.
#define KV_MODULE_GLOBALS static ::kv::Globals G

// ---------------------------------------------------------------------------
// Classes
// ---------------------------------------------------------------------------

// Builds one Python class from C++. Callables take `self` (or `cls` for class
// methods) as an explicit first py::object parameter; pybind11 py::arg extras
// name the rest and hold their defaults.
class ClassBuilder {
 public:
  ClassBuilder(const Globals& g, const char* name, py::tuple bases = py::tuple(),
               py::object metaclass = py::none());

  ClassBuilder& doc(const char* text);
  ClassBuilder& attr(const char* name, py::handle value);

  template <typename F, typename... Extra>
  ClassBuilder& def(const char* name, F&& f, const Extra&... extra) {
    std::string key = mangle(name);
    py::cpp_function fn(std::forward<F>(f), py::name(display(key).c_str()), extra...);
    put_method(key, fn);
    return *this;
  }

  template <typename F, typename... Extra>
  ClassBuilder& def_classmethod(const char* name, F&& f, const Extra&... extra) {
    std::string key = mangle(name);
    py::cpp_function fn(std::forward<F>(f), py::name(display(key).c_str()), extra...);
    put(key, wrap_builtin("classmethod", fn));
    return *this;
  }

  template <typename F, typename... Extra>
  ClassBuilder& def_static(const char* name, F&& f, const Extra&... extra) {
    std::string key = mangle(name);
    py::cpp_function fn(std::forward<F>(f), py::name(display(key).c_str()), extra...);
    put(key, wrap_builtin("staticmethod", fn));
    return *this;
  }

  // Abstract instance method: ABCMeta lists it in __abstractmethods__; the body
  // (if any) still runs when a subclass calls it explicitly.
  template <typename F, typename... Extra>
  ClassBuilder& def_abstract(const char* name, F&& f, const Extra&... extra) {
    std::string key = mangle(name);
    py::cpp_function fn(std::forward<F>(f), py::name(display(key).c_str()), extra...);
    put_abstract(key, fn);
    return *this;
  }

  template <typename Get>
  ClassBuilder& def_property(const char* name, Get&& getter) {
    py::cpp_function g(std::forward<Get>(getter), py::name(name));
    put(name, builtin("property")(g));
    return *this;
  }

  template <typename Get, typename Set>
  ClassBuilder& def_property(const char* name, Get&& getter, Set&& setter) {
    py::cpp_function g(std::forward<Get>(getter), py::name(name));
    py::cpp_function s(std::forward<Set>(setter), py::name(name));
    put(name, builtin("property")(g, s));
    return *this;
  }

  // Creates the class, binds it as a module global and returns it.
  py::object finish();

  // `__x` inside class `C` becomes `_C__x` (Python's private-name rule).
  std::string mangle(const char* name) const;
  // Name the native callable carries: "Class.method" (also keeps pybind11
  // from treating a plain `__init__` as one of its own constructors).
  std::string display(const std::string& key) const { return name_ + "." + key; }

 private:
  static py::object builtin(const char* name);
  static py::object wrap_builtin(const char* name, py::handle fn);
  void put(const std::string& key, py::handle value);
  void put_method(const std::string& key, py::handle fn);
  void put_abstract(const std::string& key, py::handle fn);

  const Globals& g_;
  std::string name_;
  py::tuple bases_;
  py::object metaclass_;
  py::dict ns_;
};

// super(cls, self)
py::object super(py::handle cls, py::handle self);

// ---------------------------------------------------------------------------
// Declared kinds
// ---------------------------------------------------------------------------

enum class Kind { Map, List, Text };

// Parameter declared as map/list/text: exactly that built-in kind or None,
// else TypeError "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)".
void check_arg(py::handle value, const char* name, Kind kind);
inline py::handle arg_map(py::handle v, const char* name) { check_arg(v, name, Kind::Map); return v; }
inline py::handle arg_list(py::handle v, const char* name) { check_arg(v, name, Kind::List); return v; }
inline py::handle arg_text(py::handle v, const char* name) { check_arg(v, name, Kind::Text); return v; }

// Declared kinds of a metric's evaluate/compute_metrics parameters.
inline void check_metric_args(py::handle configuration, py::handle evaluation_request, py::handle sources) {
  check_arg(configuration, "configuration", Kind::Map);
  check_arg(evaluation_request, "evaluation_request", Kind::Map);
  check_arg(sources, "sources", Kind::List);
}

// Result declared as map/list/text: that kind or None, else
// TypeError "Expected %.16s, got %.200s".
py::object check_result(py::object value, Kind kind);

// Exact kind tests (derived kinds are not the kind).
inline bool is_map(py::handle v) { return PyDict_CheckExact(v.ptr()); }
inline bool is_list(py::handle v) { return PyList_CheckExact(v.ptr()); }
inline bool is_text(py::handle v) { return PyUnicode_CheckExact(v.ptr()); }

// ---------------------------------------------------------------------------
// Python semantics through the CPython API
// ---------------------------------------------------------------------------

bool truthy(py::handle v);                 // truth test
bool compare(py::handle a, py::handle b, int op);  // a <op> b (Py_EQ, Py_LT, ...) read with the truth test
bool is_one_number(py::handle v);          // a number that holds no sequence (plain, NumPy, 0-d array)
std::string str(py::handle v);             // str(v) as UTF-8
py::str pystr(py::handle v);               // str(v)
py::str repr(py::handle v);                // repr(v)
py::int_ to_int(py::handle v);             // int(v)
double to_double(py::handle v);            // PyFloat_AsDouble(v), errors thrown
py::object round(py::handle v, py::handle ndigits = py::none());  // builtins.round
const char* type_name(py::handle v);       // type(v).__name__ (tp_name)
py::object builtins(const char* name);     // builtins.<name>

// "template".format(args...)
template <typename... Args>
py::str format(const char* templ, Args&&... args) {
  return py::str(templ).attr("format")(std::forward<Args>(args)...);
}

// Raises the named exception class (any Python callable) with args.
template <typename... Args>
[[noreturn]] void raise(py::handle exc_type, Args&&... args) {
  py::object e = py::reinterpret_borrow<py::object>(exc_type)(std::forward<Args>(args)...);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.ptr())), e.ptr());
  throw py::error_already_set();
}
[[noreturn]] void raise_type_error(const std::string& msg);
[[noreturn]] void raise_value_error(const std::string& msg);
// A classifier's probability cell holds one probability per class: a cell of
// one number is refused with a ValueError naming the column.
void check_probabilities_per_class(py::handle column, py::handle cell);
// Raises a plain `Exception(msg)`.
[[noreturn]] inline void raise_plain(const char* msg) { raise(builtins("Exception"), msg); }

// Runs `f`, turning pybind11's own C++ exceptions into the Python errors they
// stand for (other C++ exceptions become RuntimeError), so that one handler
// sees every failure as a Python error.
template <typename F>
void as_python(F&& f) {
  try {
    f();
  } catch (py::error_already_set&) {
    throw;
  } catch (py::builtin_exception& e) {
    e.set_error();
    throw py::error_already_set();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    throw py::error_already_set();
  }
}

// `a, b, ... = value` for N names, with the runtime's unpacking errors.
template <std::size_t N>
std::array<py::object, N> unpack(py::handle value) {
  PyObject* it = PyObject_GetIter(value.ptr());
  if (!it) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::array<py::object, N> parts;
  for (std::size_t i = 0; i < N; ++i) {
    PyObject* item = PyIter_Next(iter.ptr());
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", N, i);
      throw py::error_already_set();
    }
    parts[i] = py::reinterpret_steal<py::object>(item);
  }
  PyObject* extra = PyIter_Next(iter.ptr());
  if (extra) {
    Py_DECREF(extra);
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", N);
    throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return parts;
}

// ---------------------------------------------------------------------------
// Exceptions being handled
// ---------------------------------------------------------------------------

// While alive, the given exception is what sys.exc_info() reports, so log
// records and errors created in a C++ handler see it (as in an except block).
class Handling {
 public:
  explicit Handling(py::error_already_set& err);
  explicit Handling(py::handle exc);
  ~Handling();
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;
  py::object exception() const { return exc_; }

 private:
  py::object exc_;
  PyObject* previous_;  // owned reference (may be null)
};

// Takes one level of Python's recursion limit while alive, for C++ code that
// recurses over nested values (RecursionError "maximum recursion depth
// exceeded<where>" past the limit).
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// True when the pending error matches the Python exception class.
bool matches(py::error_already_set& err, py::handle exc_type);

// Prints the traceback of the exception being handled on stderr.
void print_exc();

// ---------------------------------------------------------------------------
// Paths as Spark reads them
// ---------------------------------------------------------------------------
// `path` is a text (with or without a scheme), a java.net.URI or a Hadoop
// Path, resolved with the Hadoop file system that the Spark context `sc`
// gives it (relative paths against that file system's working folder).

// Deletes `path`, folders recursively; a missing path is no error.
void delete_spark_path(py::handle sc, py::handle path);

// True when a file or a folder stands at `path`.
bool spark_path_exists(py::handle sc, py::handle path);

// True when Hadoop reads the text as naming a scheme (a ':' before the first
// '/'): "file:/x" and "hdfs://nn/x" do, "out/x" and "./a:b" do not.
bool names_scheme(const std::string& path);

// The local file that `path` names when Spark reads it on the local file
// system ("file:///data/out" -> "/data/out"); std::nullopt when Spark reads
// it on another file system. A path Hadoop cannot read raises ValueError
// "<what> is not a path Spark can read: <reason>".
std::optional<std::string> spark_local_file(py::handle sc, py::handle path, const std::string& what);

// Settles that the folder holding `path` can be written: found to be a
// folder, or made with its missing parents. Returns the folders made,
// outermost first (empty when the folder was there). A file at the folder or
// above it, a path Hadoop cannot read or a refusal of the file system raises
// ValueError "<what> cannot be made: <reason>".
std::vector<py::object> make_spark_parent(py::handle sc, py::handle path, const std::string& what);

// Removes the folder at `path` only while it is empty, with a delete that is
// not recursive, so a file that lands in it meanwhile is never removed
// (locally one rmdir, which the operating system refuses for a folder that
// holds anything). True when it was removed; false when nothing, a file or
// a folder that holds anything stands there. Failures of the file system
// raise (elsewhere than locally, also the refusal of a folder filled between
// the look and the delete).
bool remove_spark_folder_if_empty(py::handle sc, py::handle path);

// Removes the folders, innermost first, each only while it is an empty
// folder; the first that is not stops the removal. Failures are dropped.
void remove_empty_spark_folders(py::handle sc, const std::vector<py::object>& folders);

// ---------------------------------------------------------------------------
// Replacing an output
// ---------------------------------------------------------------------------
// A job replaces its output so that a run that fails or is stopped at any
// point leaves the earlier output or the new one, whole: the new one is
// written beside it under a name of its own and then moved into place. The
// names a run uses beside an output <name> are
//   ".<name>.kestrava-new-<token>"  the new output while it is written,
//   ".<name>.kestrava-old-<token>"  the earlier one while it is switched out,
// <token> being 32 lowercase hexadecimal digits drawn for each run.

inline constexpr const char* kNewOutput = "new";
inline constexpr const char* kOldOutput = "old";

// A token for one run's names.
std::string new_output_token();

// ".<name>.kestrava-<role>-<token>"
py::str output_sibling(py::handle name, const char* role, const std::string& token);

// True when `entry` is a name output_sibling(name, role, <some token>) gives.
bool is_output_sibling(py::handle entry, py::handle name, const char* role);

// Settles what stopped runs left beside the output at `path` (as Spark reads
// it), before a run writes it: when nothing stands at `path`, the earlier
// output that a run stopped while switching left beside it is moved back
// (the newest, when there are several); then the other names of the job's
// own pattern beside it (new outputs that were being written, earlier ones
// switched out after the new one was in place) are deleted. Nothing else in
// the folder is looked at. A refusal of the file system raises OSError
// "<what>: <reason>".
void settle_spark_output(py::handle sc, py::handle path, const std::string& what);

// Replaces the output at `path` (as Spark reads it) by the one `write` makes
// at the path it is handed, a new name beside it: once written, the earlier
// output is renamed aside, the new one renamed into place and the earlier
// one deleted (a rename onto a folder would move it inside, so the place is
// emptied first). A failed or refused step deletes the new output and puts
// the earlier one back, and raises (OSError "<what>: <reason>" for a
// refusal). A run stopped between the renames leaves the earlier output
// aside, which settle_spark_output moves back. A failure to delete the
// earlier output once the new one is in place is dropped: the next
// settle_spark_output deletes it.
void replace_spark_output(py::handle sc, py::handle path, const std::function<void(py::handle)>& write,
                          const std::string& what);

// ---------------------------------------------------------------------------
// Shared defaults
// ---------------------------------------------------------------------------
// An empty map or list default is made once in the module init (py::dict() /
// py::list()) and handed to py::arg(...) = value; pybind11 keeps that one
// object and passes it to every call, as a `={}` default in a source module.

}  // namespace kv
