// Reads LIME feature texts: category assignments, plain names and relational
// expressions over discretised numeric features; normalises feature weights.
#include "kv/toolkit.hpp"

namespace py = pybind11;
// G holds the names that the module body binds at import; the functions below look them up by
// string when they are called.
KV_MODULE_GLOBALS;

namespace {

py::object field(py::handle obj, const char* name) { return obj.attr("get")(name); }

// An absent operator (None) matches no text, so all flags for a missing left side come out false.
bool is_op(py::handle op, const char* text) { return !op.is_none() && op.equal(py::str(text)); }

[[noreturn]] void invalid_operator(py::handle op) {
  kv::raise_plain(std::string(kv::format("An invalid operator was found in the feature importance expression for {0}",
                                         op)).c_str());
}

// The left pair is None when the text has no "number operator" prefix. The name is stripped
// because SkipTo captures everything up to the operator, blanks included. Operands stay the
// strings that the grammar produced.
void relational_init(py::object self, py::object parse_result) {
  py::object get = parse_result.attr("get");
  py::setattr(self, "left_operand", get("left_operand"));
  py::setattr(self, "left_operator", get("left_operator"));
  py::setattr(self, "feature_name", get("feature_name").attr("strip")());
  py::setattr(self, "right_operator", get("right_operator"));
  py::setattr(self, "right_operand", get("right_operand"));
}

// Turns the comparison into bounds: "0.5 < age <= 2" gives min "0.5" exclusive and max "2"
// inclusive, while "age > 3" gives only min "3" exclusive. An open side gets no attribute at all,
// so readers must test for its presence.
py::tuple translate(py::object self) {
  py::object range = G("Object")();
  py::object left_op = self.attr("left_operator");
  py::object right_op = self.attr("right_operator");
  bool left_lt = is_op(left_op, "<"), left_lte = is_op(left_op, "<=");
  bool right_lt = is_op(right_op, "<"), right_lte = is_op(right_op, "<=");
  bool right_gt = is_op(right_op, ">"), right_gte = is_op(right_op, ">=");
  // The grammar takes any run of <, > and = as an operator, so "==" parses and is rejected only
  // here. The left side may be absent but otherwise must be < or <=; the right side is mandatory.
  if (!left_op.is_none() && !left_lt && !left_lte) invalid_operator(left_op);
  if (!right_lt && !right_lte && !right_gt && !right_gte) invalid_operator(right_op);
  if (left_lt || left_lte) {
    py::setattr(range, "min", self.attr("left_operand"));
    py::setattr(range, "min_inclusive", py::bool_(left_lte));
  }
  if (right_gt || right_gte) {
    py::setattr(range, "min", self.attr("right_operand"));
    py::setattr(range, "min_inclusive", py::bool_(right_gte));
  }
  if (right_lt || right_lte) {
    py::setattr(range, "max", self.attr("right_operand"));
    py::setattr(range, "max_inclusive", py::bool_(right_lte));
  }
  return py::make_tuple(self.attr("feature_name"), range);
}

py::str relational_str(py::object self) {
  py::dict form;
  for (const char* name : {"left_operand", "left_operator", "feature_name", "right_operand", "right_operator"})
    form[name] = self.attr(name);
  return kv::pystr(form);
}

// The two grammars, built afresh for one parse.
std::pair<py::object, py::object> grammar() {
  py::object Word = G("Word"), Combine = G("Combine"), Optional = G("Optional"), SkipTo = G("SkipTo");
  py::object nums = G("nums");
  auto named = [](py::object element, const char* name) { return element.attr("set_results_name")(name); };
  // Combine joins adjacent pieces into one string: "1.5e-3" matches as "1", "." and "5e-3".
  py::object number = Combine(Word(nums + py::str("+-")) + Optional(py::str(".") + Word(nums + py::str("eE+-"))));
  py::object op = Word("<>=");
  // set_results_name returns a copy, so the same op and number elements can carry different names
  // on each side.
  py::object tail = named(SkipTo(op), "feature_name") + named(op, "right_operator") + named(number, "right_operand");
  py::object expr1 = Optional(named(number, "left_operand") + named(op, "left_operator")) + tail;
  // Needed when the name itself looks like a number: in "5 <= 3.00", expr1 takes "5 <=" as its
  // left side and then finds no further operator, while this form reads feature "5" with right
  // operand "3.00".
  py::object expr2 = named(SkipTo(op), "feature_name") + named(op, "right_operator") + named(number, "right_operand");
  return {expr1, expr2};
}

py::object parse_feature_expr(py::object cls, py::object value) {
  kv::arg_text(value, "value");
  auto [expr1, expr2] = grammar();
  for (py::object expr : {expr1, expr2}) {
    try {
      return G("RelationalExpr")(expr.attr("parse_string")(value));
    } catch (py::error_already_set& e) {
      // Only a grammar mismatch leads to the next attempt; any other error passes through
      // unchanged. A mismatch on expr1 is swallowed, and one on expr2 ends in the raised message.
      if (!e.matches(G("ParseException"))) throw;
      if (expr.is(expr2)) {
        kv::Handling h(e);
        kv::raise_plain(std::string(kv::format("An error occurred while computing feature importance for {0}", value)).c_str());
      }
    }
  }
  return py::none();  // not reached
}

// Expects a [text, weight] list. The categorical flag is tested first and so wins over
// discretize_continuous. Name and weight are set on each path, feature_value only for categories
// and feature_range only for discretised numbers.
py::object get_feature_object(py::object cls, py::object weighted_feature, py::object is_categorical,
                              py::object discretize_continuous) {
  kv::arg_list(weighted_feature, "weighted_feature");
  py::object feature = G("Object")();
  py::setattr(feature, "weight", weighted_feature[py::int_(1)]);
  py::object text = weighted_feature[py::int_(0)];
  if (kv::truthy(is_categorical)) {
    // "color=red" becomes name "color" and value "red"; a text without "=" raises an IndexError
    // when the value is read.
    py::object parts = kv::pystr(text).attr("split")("=");
    py::setattr(feature, "feature_name", parts[py::int_(0)].attr("strip")());
    py::setattr(feature, "feature_value", parts[py::int_(1)]);
  } else if (!kv::truthy(discretize_continuous)) {
    py::setattr(feature, "feature_name", text.attr("strip")());
  } else {
    py::tuple named_range = cls.attr("parse_feature_expr")(text).attr("translate")();
    py::setattr(feature, "feature_name", named_range[0]);
    py::setattr(feature, "feature_range", named_range[1]);
  }
  return feature;
}

// Scales weights so that their absolute values add up to 1, keeping signs and input order: 3 and
// -1 give a factor of 1/4, hence 0.75 and -0.25.
py::list normalize_feature_weights(py::object cls, py::object weighted_features) {
  kv::arg_list(weighted_features, "weighted_features");
  py::list features, weights;
  PyObject* it = PyObject_GetIter(weighted_features.ptr());
  if (!it) throw py::error_already_set();
  py::object iter = py::reinterpret_steal<py::object>(it);
  while (PyObject* raw = PyIter_Next(iter.ptr())) {
    py::object item = py::reinterpret_steal<py::object>(raw);
    features.append(item[py::int_(0)]);
    weights.append(item[py::int_(1)]);
  }
  // PyIter_Next returns null both at the end and on failure; without this check an iteration error
  // would pass for a shorter list.
  if (PyErr_Occurred()) throw py::error_already_set();
  py::list out;
  // Leaves before the division, since the sum over no weights is 0.
  if (features.empty()) return out;
  py::object np = G("np");
  py::object factor = py::int_(1) / np.attr("sum")(np.attr("absolute")(weights));
  for (size_t i = 0; i < features.size(); ++i) out.append(py::make_tuple(features[i], py::object(weights[i]) * factor));
  return out;
}

}  // namespace

PYBIND11_MODULE(trait_expression_reader, m) {
  G.bind(m);
  G.import_module("numpy", "np");
  // Names that grammar() and the ParseException check fetch through G must be listed here.
  for (const char* name : {"Word", "Combine", "Optional", "nums", "ParseException", "SkipTo"})
    G.import_from("pyparsing", name);

  kv::ClassBuilder(G, "Object").doc("Open record: fields are added by assignment.").finish();

  // translate compares against its own literals, so changing these four constants does not alter
  // which operators it accepts.
  kv::ClassBuilder(G, "RelationalExpr")
      .doc("One parsed relational expression over a feature: [number operator] name operator number.")
      .attr("LT", py::str("<"))
      .attr("LTE", py::str("<="))
      .attr("GT", py::str(">"))
      .attr("GTE", py::str(">="))
      .def("__init__", &relational_init, py::arg("self"), py::arg("parse_result"))
      .def("translate", &translate, py::arg("self"))
      .def("__str__", &relational_str, py::arg("self"))
      .finish();

  // get_feature_object reaches parse_feature_expr through cls, so the registered name must stay in
  // step with that lookup, and a subclass can override the parsing.
  kv::ClassBuilder(G, "TraitExpressionReader")
      .doc("Turns LIME weighted features into feature objects and normalises their weights.")
      .def_classmethod("get_feature_object", &get_feature_object, py::arg("cls"), py::arg("weighted_feature"),
                       py::arg("is_categorical"), py::arg("discretize_continuous"))
      .def_classmethod("parse_feature_expr", &parse_feature_expr, py::arg("cls"), py::arg("value"))
      .def_classmethod("normalize_feature_weights", &normalize_feature_weights, py::arg("cls"),
                       py::arg("weighted_features"))
      .finish();
}
