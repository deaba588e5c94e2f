// Kernel SHAP explainer over the caller's scoring function.
#include "kv/coalition_common.hpp"

namespace py = pybind11;
namespace co = kv::coalition;
// Explains rows with SHAP's KernelExplainer through a Python class built here. Settings pass
// through property setters that replace empty or unknown values with defaults and reduce the
// background data. An explanation run stores the caller's scoring function on the instance, and
// the kernel explainer then calls back into the instance's model function, which labels the
// numeric matrix with the feature names, scores it and returns one array. The scoring function
// travels only through that instance attribute, so it has to be set before the explainer is built.
KV_MODULE_GLOBALS;

namespace {

// Assignments go through Python attribute setting, so link, nsamples, l1_reg and training_data
// reach the property setters bound at the end of the module and get their defaults there. The
// training_data setter reads config.features, so config must already be on the instance.
void initialize(py::object self) {
  py::object config = self.attr("config");
  py::object settings = co::shap_settings(G, config);
  py::object get = settings.attr("get");
  py::setattr(self, "algorithm", get("algorithm"));
  py::setattr(self, "aggregation_methods", get("aggregation_methods"));
  py::setattr(self, "class_names", get("class_names"));
  py::setattr(self, "training_data", config.attr("training_data"));
  py::setattr(self, "link", get("link"));
  py::setattr(self, "nsamples", get("nsamples"));
  py::setattr(self, "l1_reg", get("l1_reg"));
  py::setattr(self, "silent", get("silent", true));
}

// Matching is exact and a mismatch raises nothing: "logit" is kept, while None, "" or "Logit"
// become "identity".
void set_link(py::object self, py::object value) {
  bool known = kv::truthy(value) && (value.equal(py::str("identity")) || value.equal(py::str("logit")));
  py::setattr(self, "_link", known ? value : py::str("identity"));
}

// Background data: a frame is reduced to the feature columns, and sampled
// down to 100 rows when larger.
void set_training_data(py::object self, py::object value) {
  if (!value.is_none() && py::isinstance(value, G("pd").attr("DataFrame"))) {
    py::object features = self.attr("config").attr("features");
    // A frame of 250 rows is cut to 100, one of exactly 100 is kept whole. Kernel SHAP evaluates
    // its coalitions against the background rows, so their number drives the cost of a run.
    py::object frame = py::len(value) > 100 ? G("shap").attr("sample")(value, 100) : value;
    py::setattr(self, "_training_data", frame[features]);
    return;
  }
  // None and non-frame data are stored unchanged, without column selection, so an array must
  // already hold its columns in the order of config.features.
  py::setattr(self, "_training_data", value);
}

py::object explain_data(py::object self, py::object data, py::object scoring_fn) {
  py::object config = self.attr("config");
  py::object features = self.attr("_CoalitionSampler__prepare_data")(py::arg("data") = data);
  // Must come before the explainer is built: KernelExplainer runs the model on the background data
  // in its constructor, and the model function reads this attribute.
  py::setattr(self, "scoring_fn", scoring_fn);
  // Kernel SHAP samples coalitions from numpy's global random state, so reseeding on each call
  // lets repeated runs draw the same ones. It also resets that state for other numpy users in the
  // process.
  G("np").attr("random").attr("seed")(13);
  // shap's kernel explainer fails on no rows; no record, nothing to explain
  if (py::len(features) == 0) return co::response(G, self, config, data, py::list(), py::none());
  py::object explainer = G("shap").attr("KernelExplainer")(
      py::arg("model") = self.attr("_CoalitionSampler__scoring_fn"), py::arg("data") = self.attr("training_data"),
      py::arg("link") = self.attr("link"));
  py::object values = explainer.attr("shap_values")(py::arg("X") = features, py::arg("nsamples") = self.attr("nsamples"),
                                                    py::arg("l1_reg") = self.attr("l1_reg"),
                                                    py::arg("silent") = self.attr("silent"));
  return co::response(G, self, config, data, values, explainer.attr("expected_value"));
}

// Interned once and kept for the life of the process: the model function runs
// once or twice per explained row, and building these names on each call cost
// a measurable share of it.
PyObject* interned(const char* text) {
  PyObject* name = PyUnicode_InternFromString(text);
  if (!name) throw py::error_already_set();
  return name;
}

// Takes ownership of a new reference from the C API; a borrowed one would be released once too
// often. Null means a Python error is pending, which becomes a C++ exception.
py::object checked(PyObject* result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::object get_attr(py::handle obj, PyObject* name) { return checked(PyObject_GetAttr(obj.ptr(), name)); }

// `predictions, probabilities = scored`; an unpacking error of the same kind
// tells what the scoring function must return, the runtime's text after it.
std::array<py::object, 2> scored_pair(py::handle scored) {
  try {
    return kv::unpack<2>(scored);
  } catch (py::error_already_set& err) {
    // Subclasses match too and are reported as the plain base kind; errors of other kinds pass
    // through unchanged.
    PyObject* kind = err.matches(PyExc_ValueError) ? PyExc_ValueError
                     : err.matches(PyExc_TypeError) ? PyExc_TypeError
                                                    : nullptr;
    if (!kind) throw;
    std::string text = "scoring_fn must return (predictions, probabilities): " + kv::str(err.value());
    py::raise_from(err, kind, text.c_str());
    throw py::error_already_set();
  }
}

// The model function the kernel explainer calls with a numeric matrix:
// `self.scoring_fn(pd.DataFrame(data, columns=config.features))`, then the
// predictions (regression) or the probabilities as an array.
py::object scoring(py::object self, py::object data) {
  static PyObject* const k_config = interned("config");
  static PyObject* const k_features = interned("features");
  static PyObject* const k_data_frame = interned("DataFrame");
  static PyObject* const k_scoring_fn = interned("scoring_fn");
  static PyObject* const k_problem_type = interned("problem_type");
  static PyObject* const k_regression = interned("REGRESSION");
  static PyObject* const k_asarray = interned("asarray");
  static PyObject* const k_columns = PyTuple_Pack(1, interned("columns"));
  if (!k_columns) throw py::error_already_set();

  py::object config = get_attr(self, k_config);
  py::object columns = get_attr(config, k_features);
  py::object data_frame = get_attr(G("pd"), k_data_frame);
  PyObject* frame_args[] = {data.ptr(), columns.ptr()};
  // The count of 1 covers only the positional matrix; k_columns names the value after it. The
  // matrix carries no column names, so this is where the scoring function gets them back.
  py::object frame = checked(PyObject_Vectorcall(data_frame.ptr(), frame_args, 1, k_columns));
  py::object scored = checked(PyObject_CallOneArg(get_attr(self, k_scoring_fn).ptr(), frame.ptr()));
  auto [predictions, probabilities] = scored_pair(scored);
  bool regression = get_attr(config, k_problem_type).is(get_attr(G("ProblemType"), k_regression));
  py::object asarray = get_attr(G("np"), k_asarray);
  return checked(PyObject_CallOneArg(asarray.ptr(), (regression ? predictions : probabilities).ptr()));
}

}  // namespace

PYBIND11_MODULE(coalition_sampler, m) {
  G.bind(m);
  co::import_explainer_names(G);
  G.import_module("pandas", "pd");

  // The double-underscore methods are looked up as _CoalitionSampler__..., the form Python gives
  // private names, so the class name and those strings must change together. A falsy nsamples or
  // l1_reg, such as None or 0, becomes "auto".
  co::explainer_class(G, "CoalitionSampler", "Class to compute coalition report using Kernel explainer.")
      .def("initialize", &initialize, py::arg("self"))
      .def_property("link", [](py::object self) { return co::backing(self, "_link"); }, &set_link)
      .def_property(
          "nsamples", [](py::object self) { return co::backing(self, "_nsamples"); },
          [](py::object self, py::object v) { py::setattr(self, "_nsamples", kv::truthy(v) ? v : py::str("auto")); })
      .def_property(
          "l1_reg", [](py::object self) { return co::backing(self, "_l1_reg"); },
          [](py::object self, py::object v) { py::setattr(self, "_l1_reg", kv::truthy(v) ? v : py::str("auto")); })
      .def_property("training_data", [](py::object self) { return co::backing(self, "_training_data"); }, &set_training_data)
      .def("explain_data", &explain_data, py::arg("self"), py::arg("data"), py::arg("scoring_fn"))
      .def("__prepare_data", [](py::object self, py::object data) { return data[self.attr("config").attr("features")]; },
           py::arg("self"), py::arg("data"))
      .def("__scoring_fn", &scoring, py::arg("self"), py::arg("data"))
      .finish();
}
