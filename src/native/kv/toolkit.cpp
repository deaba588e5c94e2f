/*
 * Supplies native modules with Python behaviour: module globals and imports, class building,
 * conversions and comparisons, and the state of a handled exception, with Python errors thrown as
 * error_already_set. The second half works on paths through the Hadoop file system that Spark's
 * own configuration selects. There replace_spark_output writes an output under a sibling name
 * carrying a random token and then renames it into place. settle_spark_output restores or removes
 * the siblings that a stopped run left, so it belongs before the next write to the same path.
 */
#include "kv/toolkit.hpp"

#include <unistd.h>

namespace kv {

// ---------------------------------------------------------------------------
// Globals

void Globals::bind(py::module_ m) {
  // Has to run before the other methods, which work on these two. The dictionary is the module's
  // own, so names set from here are visible to Python code and the reverse.
  mod_ = m.ptr();
  dict_ = PyModule_GetDict(m.ptr());  // borrowed
}

std::string Globals::module_name() const {
  return py::str(py::reinterpret_borrow<py::object>(mod_).attr("__name__"));
}

// Returns the module named in full, but what gets bound differs: a.b.c with alias x binds a.b.c as
// x, without an alias it binds a.
py::object Globals::import_module(const char* mod, const char* alias) const {
  py::object m = py::module_::import(mod);
  if (alias) {
    set(alias, m);
  } else {
    // `import a.b.c` binds the top-level package `a`
    std::string full(mod);
    auto dot = full.find('.');
    if (dot == std::string::npos) {
      set(mod, m);
    } else {
      std::string top = full.substr(0, dot);
      set(top.c_str(), py::module_::import(top.c_str()));
    }
  }
  return m;
}

// An attribute of the module wins over a submodule of the same name, as in Python. When neither
// exists, the error of the submodule import reaches the caller.
py::object Globals::import_from(const char* mod, const char* name, const char* alias) const {
  py::object m = py::module_::import(mod);
  py::object value;
  if (py::hasattr(m, name)) {
    value = m.attr(name);
  } else {
    // `from pkg import submodule`
    std::string full = std::string(mod) + "." + name;
    value = py::module_::import(full.c_str());
  }
  set(alias ? alias : name, value);
  return value;
}

// Searches the module's globals before the builtins, as Python does for a global name. The search
// is made on each call, so rebinding a name in the module changes what native code gets from then
// on.
py::object Globals::operator()(const char* name) const {
  PyObject* v = PyDict_GetItemString(dict_.ptr(), name);  // borrowed
  if (v) return py::reinterpret_borrow<py::object>(v);
  PyObject* b = PyEval_GetBuiltins();  // borrowed
  if (b) {
    v = PyDict_GetItemString(b, name);
    if (v) return py::reinterpret_borrow<py::object>(v);
  }
  PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  throw py::error_already_set();
}

void Globals::set(const char* name, py::handle value) const {
  if (PyDict_SetItemString(dict_.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// ClassBuilder

ClassBuilder::ClassBuilder(const Globals& g, const char* name, py::tuple bases,
                           py::object metaclass)
    : g_(g), name_(name), bases_(std::move(bases)), metaclass_(std::move(metaclass)) {
  // A class statement fills in these two by itself. Here the metaclass is called directly, and
  // without the entry type would take the module name from whichever Python frame is running.
  ns_["__module__"] = py::str(g_.module_name());
  ns_["__qualname__"] = py::str(name_);
}

ClassBuilder& ClassBuilder::doc(const char* text) {
  ns_["__doc__"] = py::str(text);
  return *this;
}

// Mangles the name itself, while put, put_method and put_abstract store the key exactly as given.
ClassBuilder& ClassBuilder::attr(const char* name, py::handle value) {
  put(mangle(name), value);
  return *this;
}

// Follows Python's rule for private names: in a class _Store, __key becomes _Store__key, while
// __init__ and _key stay as they are.
std::string ClassBuilder::mangle(const char* name) const {
  std::string n(name);
  if (n.size() > 2 && n[0] == '_' && n[1] == '_' &&
      !(n.size() >= 4 && n[n.size() - 1] == '_' && n[n.size() - 2] == '_') &&
      n.find('.') == std::string::npos) {
    std::string cls = name_;
    size_t i = 0;
    while (i < cls.size() && cls[i] == '_') ++i;
    if (i == cls.size()) return n;  // class name of underscores only
    return "_" + cls.substr(i) + n;
  }
  return n;
}

py::object ClassBuilder::builtin(const char* name) {
  return py::module_::import("builtins").attr(name);
}

// Does what decorator syntax does with a builtin that takes one callable, such as staticmethod or
// property.
py::object ClassBuilder::wrap_builtin(const char* name, py::handle fn) {
  return builtin(name)(fn);
}

void ClassBuilder::put(const std::string& key, py::handle value) {
  ns_[py::str(key)] = value;
}

void ClassBuilder::put_method(const std::string& key, py::handle fn) {
  // instancemethod binds any callable like a function does: obj.m -> bound method
  PyObject* m = PyInstanceMethod_New(fn.ptr());
  if (!m) throw py::error_already_set();
  // PyInstanceMethod_New returns a new reference, which steal takes over; borrowing would leak it.
  put(key, py::reinterpret_steal<py::object>(m));
}

void ClassBuilder::put_abstract(const std::string& key, py::handle fn) {
  // instancemethod forwards attribute reads to what it wraps; a partial carries
  // the __isabstractmethod__ flag that ABCMeta looks for (also when inherited,
  // since class-level access yields the partial itself).
  py::object partial = py::module_::import("functools").attr("partial")(fn);
  // A partial accepts new attributes, which a builtin function object does not.
  partial.attr("__isabstractmethod__") = py::bool_(true);
  // A partial has no __name__ of its own, so code that reads the method's name would fail without
  // this.
  partial.attr("__name__") = py::str(key);
  PyObject* m = PyInstanceMethod_New(partial.ptr());
  if (!m) throw py::error_already_set();
  put(key, py::reinterpret_steal<py::object>(m));
}

py::object ClassBuilder::finish() {
  // With no metaclass given, the type of the first base is used: a first base made by ABCMeta
  // gives a class made by ABCMeta, which put_abstract needs for its flag to have an effect.
  py::object meta = metaclass_;
  if (meta.is_none()) {
    meta = bases_.empty() ? builtin("type")
                          : py::reinterpret_borrow<py::object>(
                                reinterpret_cast<PyObject*>(Py_TYPE(bases_[0].ptr())));
  }
  py::object cls = meta(py::str(name_), bases_, ns_);
  // The name is bound only after the metaclass call has succeeded, so a failed build leaves the
  // module's globals as they were.
  g_.set(name_.c_str(), cls);
  return cls;
}

// The form with two arguments is needed because a bare super() takes them from a Python frame,
// which native code does not have.
py::object super(py::handle cls, py::handle self) {
  return py::module_::import("builtins").attr("super")(cls, self);
}

// ---------------------------------------------------------------------------
// Declared kinds

static const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Map: return "dict";
    case Kind::List: return "list";
    case Kind::Text: return "str";
  }
  return "object";
}

static bool is_kind(py::handle v, Kind k) {
  switch (k) {
    case Kind::Map: return is_map(v);
    case Kind::List: return is_list(v);
    case Kind::Text: return is_text(v);
  }
  return false;
}

// None passes for each kind, so a caller that cannot work with None has to test for it.
void check_arg(py::handle value, const char* name, Kind kind) {
  if (value.is_none() || is_kind(value, kind)) return;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               name, kind_name(kind), Py_TYPE(value.ptr())->tp_name);
  throw py::error_already_set();
}

// Lets None through like check_arg and hands the value back unchanged, so it can wrap a return
// expression.
py::object check_result(py::object value, Kind kind) {
  if (value.is_none() || is_kind(value, kind)) return value;
  PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", kind_name(kind),
               Py_TYPE(value.ptr())->tp_name);
  throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// Python semantics

bool truthy(py::handle v) {
  int r = PyObject_IsTrue(v.ptr());
  // A negative result means that the object's own truth test raised, as a NumPy array of several
  // elements does.
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// op is one of Python's Py_LT to Py_GE codes. A rich comparison may return something other than a
// bool, so the result goes through truthy, which can raise in turn.
bool compare(py::handle a, py::handle b, int op) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (!r) throw py::error_already_set();
  return truthy(py::reinterpret_steal<py::object>(r));
}

bool is_one_number(py::handle v) {
  if (!PyNumber_Check(v.ptr())) return false;
  PyObject* it = PyObject_GetIter(v.ptr());
  if (it) {
    Py_DECREF(it);
    return false;
  }
  // The failed GetIter left an error set; left pending, it would surface in some later, unrelated
  // call.
  PyErr_Clear();
  return true;
}

// A list, an array or None returns quietly; a lone number such as 0.7 raises.
void check_probabilities_per_class(py::handle column, py::handle cell) {
  if (!is_one_number(cell)) return;
  raise(builtins("ValueError"),
        format("The probability column {0!r} holds the single number {1}; it needs one probability per class, "
               "such as [0.1, 0.9].",
               column, cell));
}

py::str pystr(py::handle v) {
  PyObject* s = PyObject_Str(v.ptr());
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

std::string str(py::handle v) { return std::string(pystr(v)); }

py::str repr(py::handle v) {
  PyObject* s = PyObject_Repr(v.ptr());
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// Behaves like int(): 2.9 gives 2, -2.9 gives -2, and the text "12" is parsed to 12.
py::int_ to_int(py::handle v) {
  PyObject* i = PyNumber_Long(v.ptr());
  if (!i) throw py::error_already_set();
  return py::reinterpret_steal<py::int_>(i);
}

double to_double(py::handle v) {
  double d = PyFloat_AsDouble(v.ptr());
  // -1.0 is both a possible value and the error mark, so only a pending exception shows a failure.
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

py::object round(py::handle v, py::handle ndigits) {
  py::object r = builtins("round");
  return ndigits.is_none() ? r(v) : r(v, ndigits);
}

const char* type_name(py::handle v) { return Py_TYPE(v.ptr())->tp_name; }

// Reads the builtins of the running frame first and imports the module only when the name is not
// found there.
py::object builtins(const char* name) {
  PyObject* b = PyEval_GetBuiltins();
  PyObject* v = b ? PyDict_GetItemString(b, name) : nullptr;
  if (v) return py::reinterpret_borrow<py::object>(v);
  return py::module_::import("builtins").attr(name);
}

void raise_type_error(const std::string& msg) {
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  throw py::error_already_set();
}

void raise_value_error(const std::string& msg) {
  PyErr_SetString(PyExc_ValueError, msg.c_str());
  throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// Exceptions being handled

Handling::Handling(py::error_already_set& err) : Handling(err.value()) {
  // the pending error keeps its traceback apart; attach it as `except` would
  PyObject* tb = PyException_GetTraceback(exc_.ptr());  // new reference
  // Set only when the exception has no traceback yet, so one that is already attached is kept.
  if (tb == nullptr && err.trace()) PyException_SetTraceback(exc_.ptr(), err.trace().ptr());
  Py_XDECREF(tb);
}

Handling::Handling(py::handle exc) : exc_(py::reinterpret_borrow<py::object>(exc)) {
  previous_ = PyErr_GetHandledException();  // new reference or null
  PyErr_SetHandledException(exc_.ptr());
}

// Objects of this kind must end in the reverse order of their creation, which plain scopes ensure.
// A null previous_ means nothing was being handled, and setting it clears the state.
Handling::~Handling() {
  PyErr_SetHandledException(previous_);
  Py_XDECREF(previous_);
}

bool matches(py::error_already_set& err, py::handle exc_type) { return err.matches(exc_type); }

// Prints the exception being handled, so native code needs a live Handling around the call.
void print_exc() { py::module_::import("traceback").attr("print_exc")(); }

// ---------------------------------------------------------------------------
// Paths as Spark reads them

namespace {

struct SparkPath {
  py::object path;  // org.apache.hadoop.fs.Path
  py::object fs;    // its FileSystem
};

// A class of Hadoop's org.apache.hadoop.fs package.
py::object hadoop_fs_class(py::handle sc, const char* name) {
  return sc.attr("_jvm").attr("org").attr("apache").attr("hadoop").attr("fs").attr(name);
}

// Takes a text or a Java object; the text test has to come first because a Python str has no
// getClass.
py::object hadoop_path(py::handle sc, py::handle path) {
  if (!PyUnicode_Check(path.ptr()) && str(path.attr("getClass")().attr("getName")()) == "org.apache.hadoop.fs.Path")
    return py::reinterpret_borrow<py::object>(path);
  return hadoop_fs_class(sc, "Path")(path);
}

// The path's own scheme picks the file system; a path without one gets the default from Spark's
// Hadoop configuration.
SparkPath spark_path(py::handle sc, py::handle path) {
  py::object p = hadoop_path(sc, path);
  return {p, p.attr("getFileSystem")(sc.attr("_jsc").attr("hadoopConfiguration")())};
}

// Why a call on the JVM failed: the Java exception as text
// ("java.io.IOException: ..."), else the error's own text.
std::string jvm_reason(py::handle error) {
  // The text of a Py4J error also carries the Java stack trace, which toString leaves out.
  if (py::hasattr(error, "java_exception")) return str(error.attr("java_exception").attr("toString")());
  return str(error);
}

bool exists(const SparkPath& p) { return p.fs.attr("exists")(p.path).cast<bool>(); }

// getFileStatus throws for a missing path, so callers first make sure that something is there.
bool is_folder(const SparkPath& p) {
  return p.fs.attr("getFileStatus")(p.path).attr("isDirectory")().cast<bool>();
}

}  // namespace

// Recursive. The returned flag is not looked at, so a path that does not exist is no error.
void delete_spark_path(py::handle sc, py::handle path) {
  SparkPath p = spark_path(sc, path);
  p.fs.attr("delete")(p.path, true);
}

bool spark_path_exists(py::handle sc, py::handle path) {
  return exists(spark_path(sc, path));
}

// A colon counts only ahead of the first slash: file:/x names a scheme, /data/a:b does not.
// Without a slash find returns npos, which is larger than any position, so a:b counts too.
bool names_scheme(const std::string& path) {
  size_t colon = path.find(':');
  return colon != std::string::npos && colon < path.find('/');
}

// Gives the plain local path, or nullopt when the path lies on another file system. A scheme
// written in the path is judged first; a path without one has to be qualified to learn the
// default.
std::optional<std::string> spark_local_file(py::handle sc, py::handle path, const std::string& what) {
  py::object uri;
  try {
    py::object given = hadoop_path(sc, path);
    py::object scheme = given.attr("toUri")().attr("getScheme")();
    if (!scheme.is_none() && str(scheme) != "file") return std::nullopt;  // another file system, not asked
    SparkPath p = spark_path(sc, given);
    uri = p.fs.attr("makeQualified")(p.path).attr("toUri")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    Handling handling(e);
    raise_value_error(what + " is not a path Spark can read: " + jvm_reason(e.value()));
  }
  if (str(uri.attr("getScheme")()) != "file") return std::nullopt;
  return str(uri.attr("getPath")());
}

// Makes the missing folders above path and returns them outermost first, the order
// remove_empty_spark_folders expects. For /a/b/c/out where only /a exists, the walk collects
// /a/b/c and /a/b, and the result is /a/b, /a/b/c.
std::vector<py::object> make_spark_parent(py::handle sc, py::handle path, const std::string& what) {
  std::vector<py::object> made;  // innermost first while walking up
  // Kept until the try block is over; raised inside, the refusal would be caught by the handler
  // below and wrapped a second time.
  std::string refusal;
  try {
    SparkPath target = spark_path(sc, path);
    SparkPath folder{target.fs.attr("makeQualified")(target.path).attr("getParent")(), target.fs};
    SparkPath above = folder;
    // Ends at the nearest ancestor that exists, or above the root, where getParent returns null
    // and Python sees None.
    while (!above.path.is_none() && !exists(above)) {
      made.push_back(above.path);
      above.path = above.path.attr("getParent")();
    }
    // A file in the way is reported before mkdirs is tried. After mkdirs the folder is looked at
    // as well, so success does not rest on the returned flag alone.
    if (!above.path.is_none() && !is_folder(above)) {
      refusal = str(above.path.attr("toString")()) + " is a file";
    } else if (!made.empty() && !(folder.fs.attr("mkdirs")(folder.path).cast<bool>() && is_folder(folder))) {
      refusal = "the file system did not make " + str(folder.path.attr("toString")());
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    Handling handling(e);
    raise_value_error(what + " cannot be made: " + jvm_reason(e.value()));
  }
  if (!refusal.empty()) raise_value_error(what + " cannot be made: " + refusal);
  return {made.rbegin(), made.rend()};
}

bool remove_spark_folder_if_empty(py::handle sc, py::handle path) {
  // rmdir removes a folder only while it is empty and does so in one step, so a file that arrives
  // at the same moment is not lost. A missing folder gives false.
  if (std::optional<std::string> local = spark_local_file(sc, path, "The folder"))
    return ::rmdir(local->c_str()) == 0;
  SparkPath p = spark_path(sc, path);
  // A delete that is not recursive refuses a folder filled after the look.
  if (!exists(p) || !is_folder(p)) return false;
  if (py::len(p.fs.attr("listStatus")(p.path)) != 0) return false;
  return p.fs.attr("delete")(p.path, false).cast<bool>();
}

void remove_empty_spark_folders(py::handle sc, const std::vector<py::object>& folders) {
  try {
    // Goes innermost first, because a folder becomes empty only once its child is gone. The first
    // one that stays ends the walk, as the folders above it are then not empty.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
      // a folder that is gone already does not stop the removal
      if (!remove_spark_folder_if_empty(sc, *it) && spark_path_exists(sc, *it)) return;
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

// ---------------------------------------------------------------------------
// Replacing an output

namespace {

// The output's place as the file system qualifies it, its folder and its name.
struct OutputPlace {
  SparkPath target;
  py::object folder;
  py::str name;
};

// Qualifying turns a relative path into an absolute one, so getParent has a real folder to return.
// For a root the folder is None.
OutputPlace output_place(py::handle sc, py::handle path) {
  SparkPath p = spark_path(sc, path);
  py::object qualified = p.fs.attr("makeQualified")(p.path);
  return {{qualified, p.fs}, qualified.attr("getParent")(), qualified.attr("getName")()};
}

// Staying in the output's own folder keeps the later renames within one file system.
py::object beside(py::handle sc, const OutputPlace& place, const char* role, const std::string& token) {
  return hadoop_fs_class(sc, "Path")(place.folder, output_sibling(place.name, role, token));
}

std::string shown(py::handle hadoop_path) { return str(hadoop_path.attr("toString")()); }

[[noreturn]] void refuse(const std::string& what, const std::string& reason) {
  raise(builtins("OSError"), what + ": " + reason);
}

// Hadoop reports some failed renames by returning false and others by throwing, so callers have to
// deal with both.
bool rename(const OutputPlace& place, py::handle from, py::handle to) {
  return place.target.fs.attr("rename")(from, to).cast<bool>();
}

// Deletes what a run wrote under its own name; its failures are dropped.
void delete_quietly(const OutputPlace& place, py::handle path) {
  try {
    place.target.fs.attr("delete")(path, true);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

// Hadoop's glob characters in a name, escaped for a GlobFilter.
std::string glob_escaped(const std::string& name) {
  // A star in the output's name would otherwise also match the names of other outputs.
  std::string out;
  for (char c : name) {
    if (std::string("\\{}[]*?").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// The hex form is 32 lower-case digits, the shape that is_output_sibling tests for.
std::string new_output_token() {
  return str(py::module_::import("uuid").attr("uuid4")().attr("hex"));
}

// The leading dot makes Spark pass over the entry when it reads the folder above, so a
// half-written output is not picked up as data. An empty token gives the bare prefix that
// is_output_sibling compares with.
py::str output_sibling(py::handle name, const char* role, const std::string& token) {
  return py::str("{}{}{}").format(".", name, py::str(std::string(".kestrava-") + role + "-" + token));
}

bool is_output_sibling(py::handle entry, py::handle name, const char* role) {
  if (!PyUnicode_Check(entry.ptr())) return false;
  py::str prefix = output_sibling(name, role, "");
  if (!truthy(entry.attr("startswith")(prefix))) return false;
  py::object rest = entry[builtins("slice")(py::len(prefix), py::none())];
  // The ASCII test goes before the cast to std::string: it rules out text that cannot be encoded
  // and makes 32 characters equal 32 bytes.
  if (py::len(rest) != 32 || !truthy(rest.attr("isascii")())) return false;
  for (char c : rest.cast<std::string>())
    if (!(('0' <= c && c <= '9') || ('a' <= c && c <= 'f'))) return false;
  return true;
}

// Repairs what a run leaves when it stops inside replace_spark_output: with the target missing,
// the newest earlier output is moved back, and the other siblings are deleted. It must not run
// while another run is writing the same output, whose siblings match as well.
void settle_spark_output(py::handle sc, py::handle path, const std::string& what) {
  OutputPlace place = output_place(sc, path);
  SparkPath folder{place.folder, place.target.fs};
  // Without the folder there can be no leftovers, and listing it would throw.
  if (place.folder.is_none() || !exists(folder) || !is_folder(folder)) return;
  // only the names that start as the job's own do, listed by the file system
  py::object filter = hadoop_fs_class(sc, "GlobFilter")("." + glob_escaped(str(place.name)) + ".kestrava-*");
  std::vector<py::object> left, aside;
  for (py::handle status : place.target.fs.attr("listStatus")(place.folder, filter)) {
    py::object entry = status.attr("getPath")();
    py::object entry_name = entry.attr("getName")();
    if (is_output_sibling(entry_name, place.name, kNewOutput)) left.push_back(py::reinterpret_borrow<py::object>(status));
    if (is_output_sibling(entry_name, place.name, kOldOutput)) aside.push_back(py::reinterpret_borrow<py::object>(status));
  }
  // A target that exists needs no repair, so the outputs set aside are then deleted with the rest.
  if (!aside.empty() && !exists(place.target)) {
    auto newest = aside.begin();
    // With modification times 10, 30 and 20 the second entry is moved back and the others are
    // deleted. On equal times the first one listed stays.
    for (auto it = aside.begin(); it != aside.end(); ++it)
      if (it->attr("getModificationTime")().cast<long long>() > newest->attr("getModificationTime")().cast<long long>())
        newest = it;
    py::object earlier = newest->attr("getPath")();
    if (!rename(place, earlier, place.target.path))
      refuse(what, "the earlier output that a stopped run left at " + shown(earlier) + " could not be moved back");
    // Already moved back, so it must not reach the deletions below.
    aside.erase(newest);
  }
  left.insert(left.end(), aside.begin(), aside.end());
  for (const py::object& status : left) {
    py::object entry = status.attr("getPath")();
    // A false result counts as a failure only while the entry is still there; it may have been
    // gone already.
    if (!place.target.fs.attr("delete")(entry, true).cast<bool>() && exists({entry, place.target.fs}))
      refuse(what, shown(entry) + ", left by a stopped run, could not be removed");
  }
}

// write receives the new path as text and has to put the whole output there; the target is not
// touched until it returns. Then the earlier output is moved aside, the new one moved in and the
// earlier one deleted. Between the two renames no target exists, the gap that settle_spark_output
// repairs.
void replace_spark_output(py::handle sc, py::handle path, const std::function<void(py::handle)>& write,
                          const std::string& what) {
  OutputPlace place = output_place(sc, path);
  std::string token = new_output_token();
  py::object fresh = beside(sc, place, kNewOutput, token);
  py::object earlier = beside(sc, place, kOldOutput, token);
  try {
    write(py::str(shown(fresh)));
  } catch (...) {
    // This handler catches everything, C++ exceptions and KeyboardInterrupt included, so a failed
    // write does not leave its partial output behind unless the deletion fails too.
    delete_quietly(place, fresh);
    throw;
  }
  // Tells the handler below whether there is an earlier output to bring back; it stays false when
  // there was none or when it could not be moved.
  bool moved_aside = false;
  try {
    // The target has to be out of the way first, because Hadoop's rename onto an existing folder
    // can move the source into that folder instead of replacing it.
    if (exists(place.target)) {
      if (!rename(place, place.target.path, earlier))
        refuse(what, "the earlier output could not be moved aside to " + shown(earlier));
      moved_aside = true;
    }
    if (!rename(place, fresh, place.target.path))
      refuse(what, "the new output could not be moved into place from " + shown(fresh));
  } catch (py::error_already_set& e) {
    // On KeyboardInterrupt the siblings stay where they are, for settle_spark_output to sort out.
    if (!e.matches(PyExc_Exception)) throw;
    Handling handling(e);
    delete_quietly(place, fresh);
    bool back = !moved_aside;
    try {
      // Moves the earlier output back only while the target is free. If nothing was moved aside,
      // back is already true and no rename is tried.
      back = back || (!exists(place.target) && rename(place, earlier, place.target.path));
    } catch (py::error_already_set& again) {
      if (!again.matches(PyExc_Exception)) throw;
    }
    if (!back)
      refuse(what, "the new output could not be put in place (" + str(e.value()) + "), and the earlier output "
                   "stays at " + shown(earlier) + ", which the next run moves back");
    // The earlier state is in place again, so the caller gets the original error.
    throw;
  }
  // The earlier output goes only now that the new one is in place. If its deletion fails, the next
  // settle_spark_output removes it.
  if (moved_aside) delete_quietly(place, earlier);
}

}  // namespace kv
