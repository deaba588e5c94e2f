// Service locator: classes register under a base type when their module loads,
// and lookups hand out one new object of each registered class, in
// registration order.
#include "kv/toolkit.hpp"

namespace py = pybind11;
KV_MODULE_GLOBALS;

PYBIND11_MODULE(lookup, m) {
  G.bind(m);

  kv::ClassBuilder(G, "ServiceLookup")
      .doc("Registry of provider classes keyed by the base type they serve.")
      .def("__init__", [](py::object self) { self.attr("_providers") = py::dict(); }, py::arg("self"))
      .def(
          "register",
          [](py::object self, py::object base, py::object provider) {
            // PyObject_IsSubclass also accepts a tuple of classes as its second argument, so this
            // check is what limits the key to a single class.
            if (!PyType_Check(base.ptr())) kv::raise_type_error("service base must be a class");
            if (!PyType_Check(provider.ptr()))
              kv::raise_type_error(kv::format("provider for {} must be a class, got {}",
                                              base.attr("__qualname__"), kv::repr(provider)));
            // A class counts as a subclass of itself, so a base can be registered as its own
            // provider. The result is 1, 0, or -1 with a Python exception already set, which must
            // be passed on rather than read as a yes.
            int sub = PyObject_IsSubclass(provider.ptr(), base.ptr());
            if (sub < 0) throw py::error_already_set();
            if (sub == 0)
              kv::raise_type_error(kv::format("{} is not a subclass of {}", provider.attr("__qualname__"),
                                              base.attr("__qualname__")));
            py::dict providers = self.attr("_providers");
            // The new list is stored only on the first registration for this base; later calls get
            // the stored list back, so the append below changes the registry itself.
            py::object classes = providers.attr("setdefault")(base, py::list());
            // one entry per class, first registration's place kept
            if (!kv::truthy(classes.attr("__contains__")(provider))) classes.attr("append")(provider);
            // Handing the class back lets the decorator form leave the decorated name bound to it.
            return provider;
          },
          py::arg("self"), py::arg("base"), py::arg("provider"))
      .def(
          "lookup_all",
          [](py::object self, py::object base) {
            py::list out;
            py::dict providers = self.attr("_providers");
            // The match is on the exact key: a class registered under a derived base is not found
            // through that base's parent.
            py::object classes = providers.attr("get")(base);
            if (classes.is_none()) return out;
            // Each class is called without arguments; if one constructor raises, the whole lookup
            // fails and no partial list is returned.
            for (py::handle cls : classes) out.append(cls());
            return out;
          },
          py::arg("self"), py::arg("base"))
      .finish();

  // Needs the finished class above, since it creates an instance.
  G.set("global_lookup", G("ServiceLookup")());

  m.def(
      "service_provider",
      [](py::object base) {
        // The capture holds its own reference to base, keeping it alive until the decorator is
        // applied.
        return py::cpp_function(
            [base](py::object provider) { return G("global_lookup").attr("register")(base, provider); },
            py::name("register_provider"), py::arg("provider"));
      },
      py::arg("base"),
      "Class decorator registering the decorated class under `base` with the global lookup.");
}
