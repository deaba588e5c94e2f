// Transformer utilities: the classes of the transformers package and the
// transformer definition of a configuration.
#include "kv/toolkit.hpp"
#include "kv/tree_walk.hpp"

namespace py = pybind11;
// Finds transformer classes by scanning the package directory, and reads the transformer section
// of a configuration. The scan turns file paths into module names, imports each module and filters
// its attributes down to concrete subclasses of the given base. The base comes in as an argument,
// so this module does not need to import the one defining it, which itself imports from here. The
// configuration reader is independent of the scan and yields None for unusable entries.
KV_MODULE_GLOBALS;

namespace {

py::object entry_of_kind(py::handle map, const char* key, bool (*is_kind)(py::handle)) {
  // A missing key gives None, which fails both kind tests and so ends as None like a value of the
  // wrong kind.
  py::object v = map.attr("get")(key);
  return is_kind(v) ? v : py::none();
}

bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }
bool is_map(py::handle v) { return PyDict_Check(v.ptr()); }

bool defined_in(py::handle cls, py::handle mod) {
  // Tells a class defined in the module from one merely imported into it, whose __module__ names
  // another module.
  return py::getattr(cls, "__module__", py::none()).equal(mod.attr("__name__"));
}

}  // namespace

PYBIND11_MODULE(utils, m) {
  G.bind(m);
  G.import_module("os");
  G.import_module("importlib");

  m.def(
      "get_all_classes",
      [](py::object base) {
        // load every module below the transformers package, then collect the
        // concrete subclasses of `base` that those modules define
        py::object path = G("os").attr("path");
        std::string dir = path.attr("abspath")(path.attr("dirname")(G("__file__"))).cast<std::string>();
        // Cutting at the last dot leaves the parent package, so "a.b.utils" becomes "a.b".
        std::string package = py::str(G("__name__")).cast<std::string>();
        package = package.substr(0, package.rfind('.'));
        std::vector<std::string> names;
        kv::walk_tree(
            dir,
            [&](const std::string& d, const std::vector<std::string>& files) {
              // The +1 skips the path separator: for a directory dir + "/postprocessing" this
              // gives "postprocessing/", and for dir itself an empty string.
              std::string rel_dir = d.size() > dir.size() ? d.substr(dir.size() + 1) + "/" : "";
              for (const auto& f : files)
                if (kv::ends_with(f, ".so") || (kv::ends_with(f, ".py") && f != "__init__.py"))
                  names.push_back(kv::module_name(package, rel_dir + f));
            },
            /*sorted=*/true);
        py::dict classes;
        for (const auto& name : names) {
          // An import error leaves the function, so one module that fails to load stops the whole
          // scan.
          py::object mod = G("importlib").attr("import_module")(name);
          for (auto item : py::reinterpret_borrow<py::dict>(mod.attr("__dict__"))) {
            py::handle v = item.second;
            // The type test must come first, since PyObject_IsSubclass raises an error for a value
            // that is not a class.
            if (!PyType_Check(v.ptr()) || v.is(base)) continue;
            int sub = PyObject_IsSubclass(v.ptr(), base.ptr());
            if (sub < 0) throw py::error_already_set();
            if (!sub || !defined_in(v, mod)) continue;
            // Classes without abstract methods may lack this attribute, hence the empty default; a
            // non-empty set marks a class that cannot be instantiated.
            if (kv::truthy(py::getattr(v, "__abstractmethods__", py::tuple()))) continue;
            py::object key = py::str(v.attr("__name__")).attr("lower")();
            // The first class wins when names differ only in case or repeat across modules; the
            // sorted walk keeps that choice stable.
            if (!classes.contains(key)) classes[key] = v;
          }
        }
        return classes;
      },
      py::arg("base"),
      "Map of lower-cased class name to class for the concrete subclasses of `base` defined below the "
      "transformers package.");

  m.def(
      "get_transfomer_definition",
      [](py::object configuration) -> py::tuple {
        if (!configuration.is_none() && !is_map(configuration))  // derived maps accepted
          kv::raise_type_error(kv::format("Argument 'configuration' has incorrect type (expected dict, got {})",
                                          kv::type_name(configuration)));
        py::object definition = configuration.is_none() ? py::none() : configuration.attr("get")("transformer");
        if (!is_map(definition)) return py::make_tuple(py::none(), py::none(), py::none());
        // Each entry is judged separately: {"name": "x", "parameters": [1]} gives ("x", None,
        // None).
        return py::make_tuple(entry_of_kind(definition, "name", is_text),
                              entry_of_kind(definition, "parameters", is_map),
                              entry_of_kind(definition, "columns", is_map));
      },
      py::arg("configuration"),
      "(name, parameters, columns) of configuration[\"transformer\"]; None where an entry is missing or of "
      "the wrong kind.");
}
