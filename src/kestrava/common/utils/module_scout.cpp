// Plug-in discovery: loads every module lying directly in an "impl" directory
// of the package tree, then asks the service locator for the registered
// metrics and group evaluators that the configuration names.
#include "kv/toolkit.hpp"
#include "kv/tree_walk.hpp"

namespace py = pybind11;
// Imports plug-in modules and then filters what the service locator returns. Both discovery
// functions load the plug-ins before asking the locator, so that anything registered during import
// can be found. One returns the matching metrics of a single group, the other at most one group
// evaluator for each configured group. A plug-in that fails to import makes the whole discovery
// fail.
KV_MODULE_GLOBALS;

namespace {

// The package directory: three levels above this module's file.
std::string package_root() {
  // For a module file in /app/kestrava/common/utils, the three dirname calls give utils, then
  // common, then /app/kestrava. abspath then resolves a relative path against the working
  // directory.
  py::object path = G("os").attr("path");
  py::object dirname = path.attr("dirname");
  return path.attr("abspath")(dirname(dirname(dirname(G("__file__"))))).cast<std::string>();
}

std::vector<std::string> plugin_files(const std::string& root) {
  std::vector<std::string> matched;
  kv::walk_tree(root, [&](const std::string& dir, const std::vector<std::string>& files) {
    auto slash = dir.rfind('/');
    // Compares only the last path component, so /app/core/impl qualifies while
    // /app/core/impl/extra and /app/core/impl2 do not. Without a slash the whole string is
    // compared.
    if (dir.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "impl") != 0) return;
    // Within a directory, shared libraries are listed ahead of Python sources, and the modules are
    // later imported in this order.
    for (const auto& f : files)
      if (kv::ends_with(f, ".so")) matched.push_back(dir + "/" + f);
    for (const auto& f : files)
      if (kv::ends_with(f, ".py") && f != "__init__.py") matched.push_back(dir + "/" + f);
  });
  return matched;
}

void load_modules() {
  try {
    std::string root = package_root();
    std::vector<std::string> names;
    // The extra one drops the slash after the root: with root /app/kestrava, the path
    // /app/kestrava/core/impl/x.py is cut to core/impl/x.py before it is turned into a module
    // name. All names are collected before the first import.
    for (const auto& path : plugin_files(root)) names.push_back(kv::module_name("kestrava", path.substr(root.size() + 1)));
    for (const auto& name : names) {
      // Python returns a module that is already loaded from sys.modules, so repeated discovery
      // calls do not run its body again.
      PyObject* mod = PyImport_ImportModule(name.c_str());
      if (!mod) throw py::error_already_set();
      // The import returns a new reference that is not needed here; sys.modules normally keeps the
      // module alive.
      Py_DECREF(mod);
    }
  } catch (py::error_already_set& e) {
    // Ordinary errors are printed and then rethrown, so the caller still sees them. Others, such
    // as KeyboardInterrupt, are passed on without printing. The inner scope ends the handling
    // state before the rethrow.
    if (e.matches(PyExc_Exception)) {
      kv::Handling h(e);
      kv::print_exc();
    }
    throw;
  }
}

}  // namespace

PYBIND11_MODULE(module_scout, m) {
  G.bind(m);
  G.import_module("fnmatch");
  G.import_module("os");
  G.import_from("tessaly.lookup", "global_lookup");
  G.import_from("kestrava.core.metric", "Metric");
  G.import_from("kestrava.core.measure_family", "MeasureFamily");

  m.def(
      "discover_metrics",
      [](py::object configuration, py::object group_name) {
        kv::arg_map(configuration, "configuration");
        kv::arg_text(group_name, "group_name");
        G("load_modules")();
        py::object evaluators = G("global_lookup").attr("lookup_all")(G("Metric"));
        // Plain indexing, so a missing "configuration" member or an unknown group raises KeyError.
        py::object group = configuration[py::str("configuration")][group_name];
        // Only the keys count here; the settings stored under them are not looked at.
        py::list wanted(group.attr("get")("metrics_configuration").attr("keys")());
        py::list found;
        for (py::handle ev : evaluators) {
          if (!kv::compare(ev.attr("get_measure_family_type")(), group_name, Py_EQ)) continue;
          py::object name = ev.attr("get_metric_type")();
          // Several evaluators with the same metric type are all kept, unlike the group search
          // below, which stops at the first.
          if (wanted.contains(name)) found.append(ev);
        }
        return found;
      },
      py::arg("configuration"), py::arg("group_name"),
      "The registered metrics of `group_name` that its \"metrics_configuration\" names, in the locator's order.");

  m.def(
      "discover_group_metrics",
      [](py::object configuration) {
        kv::arg_map(configuration, "configuration");
        G("load_modules")();
        py::object evaluators = G("global_lookup").attr("lookup_all")(G("MeasureFamily"));
        py::object groups = configuration[py::str("configuration")];
        py::list found;
        // Iterating over a map yields its keys, here the group names. Having them in the outer
        // loop gives the result the configuration's order; a group without an evaluator adds
        // nothing, so the result can be shorter than the configuration.
        for (py::handle key : groups) {
          for (py::handle ev : evaluators) {
            if (kv::compare(ev.attr("get_measure_family_type")(), key, Py_EQ)) {
              found.append(ev);
              break;
            }
          }
        }
        return found;
      },
      py::arg("configuration"),
      "For each group name of configuration[\"configuration\"], in order, the first registered group evaluator "
      "of that name.");

  m.def(
      "load_modules", []() { load_modules(); },
      "Imports every module file lying directly in an \"impl\" directory below the package root.");
}
