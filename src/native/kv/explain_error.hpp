// The error entity of an explanation that could not be computed.
#pragma once

#include "kv/toolkit.hpp"

namespace kv {

// Error with code "TORVE1001E", the message `templ` formatted with
// str(failure), the target ("field", ExplainabilityMetricType.<type_member>
// value) and str(failure) as its one value. The module binds Error,
// ErrorTarget and ExplainabilityMetricType among its globals.
inline py::object explanation_error(const Globals& g, const char* templ, py::handle failure,
                                    const char* type_member) {
  py::str text = pystr(failure);
  py::list vals;
  vals.append(text);
  py::object target = g("ErrorTarget")("field", g("ExplainabilityMetricType").attr(type_member).attr("value"));
  return g("Error")(py::arg("code") = "TORVE1001E", py::arg("message") = format(templ, text),
                    py::arg("target") = target, py::arg("vals") = vals);
}

}  // namespace kv
