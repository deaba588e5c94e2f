// Real enum.Enum classes made from C++ through the functional API.
#pragma once

#include "kv/toolkit.hpp"

#include <initializer_list>
#include <utility>

namespace kv {

using EnumMembers = std::initializer_list<std::pair<const char*, const char*>>;

// Enum(name, [(member, value), ...]) with the module's name and qualname, so
// members pickle by reference; bound as a module global and returned.
// The module must have imported `Enum` into its globals.
inline py::object make_enum(const Globals& g, const char* name, EnumMembers members) {
  py::list items;
  for (const auto& [member, value] : members) items.append(py::make_tuple(member, value));
  py::object cls = g("Enum")(name, items, py::arg("module") = g("__name__"), py::arg("qualname") = name);
  g.set(name, cls);
  return cls;
}

}  // namespace kv
