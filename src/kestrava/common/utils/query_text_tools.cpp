// SQL filter expressions over one column. Column names are written as quoted
// identifiers, values as escaped literals, operators only from fixed sets.
#include "kv/toolkit.hpp"

#include <cctype>

namespace py = pybind11;
// Builds filter text by turning each value or range into one term and joining the terms with "and"
// or "or". Operators are checked before any text is put together, then the column is quoted once
// and reused in every term. Categorical values become string literals, while range bounds are
// written bare and must therefore pass a strict number check. concat_query combines two finished
// expressions. Nothing here runs a query.
KV_MODULE_GLOBALS;

namespace {

py::str replace(py::handle text, const char* from, const char* to) {
  return text.attr("replace")(from, to);
}

// Joins through Python's str.join, so every part has to be a string already; another type raises
// TypeError.
py::str concat(std::initializer_list<py::handle> parts) {
  py::list items;
  for (py::handle p : parts) items.append(p);
  return py::str("").attr("join")(items);
}

// `name` with back-quotes doubled; None reads "None"
py::str identifier(py::handle col_name) {
  // Doubling keeps a back-quote inside the name from ending the identifier: a`b becomes `a``b`.
  return concat({py::str("`"), replace(kv::pystr(col_name), "`", "``"), py::str("`")});
}

// 'text' with backslashes and single quotes escaped
py::str literal(py::handle value) {
  // Backslashes have to be doubled first; the other way round, the backslash added before a quote
  // would be doubled too and the quote would end the literal. O'Neil becomes 'O\'Neil', and the
  // number 5 becomes '5'.
  py::str text = replace(replace(kv::pystr(value), "\\", "\\\\"), "'", "\\'");
  return concat({py::str("'"), text, py::str("'")});
}

void check_comparison(py::handle op) {
  static const char* allowed[] = {"=", "==", "!=", "<>", "<", "<=", ">", ">=", "<=>"};
  // The match is exact, so surrounding blanks are refused. A value that is not a string, None
  // included, falls through to the same error.
  if (PyUnicode_Check(op.ptr())) {
    std::string s = kv::str(op);
    for (const char* a : allowed)
      if (s == a) return;
  }
  PyErr_Format(PyExc_ValueError, "Unsupported comparison operator: %R", op.ptr());
  throw py::error_already_set();
}

void check_concat(py::handle word) {
  if (PyUnicode_Check(word.ptr())) {
    std::string s = kv::str(word);
    // Only this copy is lowered for the comparison; the query keeps the caller's spelling, such as
    // "OR". The cast is needed because tolower is undefined for negative char values.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (s == "and" || s == "or") return;
  }
  PyErr_Format(PyExc_ValueError, "Unsupported concatenation operator: %R", word.ptr());
  throw py::error_already_set();
}

// plain decimal or exponent form of a finite number
bool numeric_text(const std::string& s) {
  // The index moves over sign, digits, fraction and exponent in turn. For "-1.5e+10" it passes
  // "-", "1", ".5" and "e+10" and ends at the length, 8. "nan" and "inf" fail at the first digit
  // test.
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') ++i;
  size_t digits = i;
  while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  // Each digit run must be non-empty, so ".5", "1." and "1e" are refused.
  if (i == digits) return false;
  if (i < n && s[i] == '.') {
    size_t frac = ++i;
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == frac) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = i;
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == exp) return false;
  }
  // Leftover characters mean a refusal: "1/2" stops at index 1 of 3.
  return i == n;
}

// A range bound: an integer or real number, written in its text form.
py::str bound(py::handle value) {
  PyObject* p = value.ptr();
  // bool is a subclass of int in Python and has to be ruled out first, or True would pass as a
  // number. The numbers.Real test admits other real types, and it is reached only when the value
  // is neither an int nor a float.
  bool number = !PyBool_Check(p) && (PyLong_Check(p) || PyFloat_Check(p) ||
                                     py::isinstance(value, py::module_::import("numbers").attr("Real")));
  if (!number) {
    PyErr_Format(PyExc_TypeError, "Range bound must be a number, got %.200s", Py_TYPE(p)->tp_name);
    throw py::error_already_set();
  }
  py::str text = kv::pystr(value);
  // Being a real number is not enough, since the text goes into the query unquoted. A float nan is
  // refused here, and so is a Fraction, whose text is "1/2".
  if (!numeric_text(kv::str(text))) {
    PyErr_Format(PyExc_ValueError, "Range bound must be a finite number, got %R", p);
    throw py::error_already_set();
  }
  return text;
}

py::str join_terms(const py::list& terms, py::handle word) {
  // The separator carries a blank on each side. One term is returned without a separator, and no
  // terms give an empty string.
  return concat({py::str(" "), py::reinterpret_borrow<py::object>(word), py::str(" ")}).attr("join")(terms);
}

}  // namespace

PYBIND11_MODULE(query_text_tools, m) {
  G.bind(m);

  kv::ClassBuilder(G, "QueryTextTools")
      .def_classmethod(
          "get_cat_filter_query",
          [](py::object cls, py::object col_name, py::object op, py::object values, py::object word) {
            kv::arg_text(col_name, "col_name");
            kv::arg_text(op, "operator");
            kv::arg_list(values, "values");
            kv::arg_text(word, "concat_operator");
            check_comparison(op);
            check_concat(word);
            // For column city, operator "=" and values Rome and Oslo, the result is `city` =
            // 'Rome' or `city` = 'Oslo'.
            py::str column = identifier(col_name);
            py::list terms;
            for (py::handle value : py::iter(values))
              terms.append(concat({column, py::str(" "), op, py::str(" "), literal(value)}));
            return join_terms(terms, word);
          },
          py::arg("cls"), py::arg("col_name"), py::arg("operator"), py::arg("values"),
          py::arg("concat_operator") = "or")
      .def_classmethod(
          "get_num_filter_query",
          [](py::object cls, py::object col_name, py::object ranges, py::object include, py::object word) {
            kv::arg_text(col_name, "col_name");
            kv::arg_list(ranges, "ranges");
            kv::arg_text(word, "concat_operator");
            check_concat(word);
            py::str column = identifier(col_name);
            py::list terms;
            // The range [1, 5] on age gives (`age` >= 1 and `age` <= 5) when include is true, and
            // (`age` < 1 or `age` > 5) otherwise. The bounds belong to the range in the first form
            // and stay outside the result in the second.
            for (py::handle r : py::iter(ranges)) {
              py::object range = py::reinterpret_borrow<py::object>(r);
              py::str lower = bound(range[py::int_(0)]);
              py::str upper = bound(range[py::int_(1)]);
              // The parentheses keep each range together once terms are joined, because "and"
              // binds tighter than "or" in SQL.
              if (kv::truthy(include))
                terms.append(concat({py::str("("), column, py::str(" >= "), lower, py::str(" and "), column,
                                     py::str(" <= "), upper, py::str(")")}));
              else
                terms.append(concat({py::str("("), column, py::str(" < "), lower, py::str(" or "), column,
                                     py::str(" > "), upper, py::str(")")}));
            }
            return join_terms(terms, word);
          },
          py::arg("cls"), py::arg("col_name"), py::arg("ranges"), py::arg("include") = true,
          py::arg("concat_operator") = "or")
      .def_classmethod(
          "concat_query",
          [](py::object cls, py::object query1, py::object op, py::object query2) {
            kv::arg_text(query1, "query1");
            kv::arg_text(op, "operator");
            kv::arg_text(query2, "query2");
            // Only the joining word is checked against a fixed set. Both queries are inserted
            // unchanged, so they must already be complete expressions.
            check_concat(op);
            // Each side gets its own parentheses so that its inner operators keep their grouping:
            // "a or b" joined by "and" to "c" reads (a or b) and (c).
            return kv::format("{} {} {}", kv::format("({})", query1), op, kv::format("({})", query2));
          },
          py::arg("cls"), py::arg("query1"), py::arg("operator"), py::arg("query2"))
      .finish();
}
