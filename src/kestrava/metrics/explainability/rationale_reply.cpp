// Explanation response entities (LIME image and text, contrastive) and the
// schemas that serialise them into plain maps.
//
// An entity keeps the fields it was given as instance attributes; fields not
// given read as None through the class. `dump` emits the given fields, in the
// entity's field order, with nested entities, tuples and NumPy values turned
// into plain maps, lists and numbers.
#include "kv/toolkit.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
// Builds a family of Python classes from a table of field names and converts their instances to
// plain data. The module body first creates _Entity, then one subclass per entity_defs row, then
// the schema classes. Construction and repr are inherited from _Entity and driven by the
// _entity_fields tuple of the instance's class. On dump, a schema checks the type of the object,
// and entity_map and plain then call each other down through nested values. Whether a field counts
// as given depends on its presence in the instance's __dict__, not on its value.
KV_MODULE_GLOBALS;

namespace {

struct EntityDef {
  const char* name;
  const char* doc;
  std::vector<const char*> fields;
};

const std::vector<EntityDef>& entity_defs() {
  // The order of the names in each row is a contract: it fixes which positional argument fills
  // which field, and the order in repr and in the dumped map. Insert a field in the middle and
  // existing positional calls change meaning.
  static const std::vector<EntityDef> defs = {
      {"ErrorTarget", "What an explanation error concerns: a kind (such as \"field\") and a name.",
       {"type", "name"}},
      {"Error", "An explanation error: code, message, target and the values of the message.",
       {"code", "message", "target", "vals"}},
      {"ExplanationFeature", "One feature of an explanation.",
       {"feature_name", "feature_value", "weight", "importance", "positions"}},
      {"Prediction", "One prediction of a LIME explanation with its explanation features.",
       {"value", "explanation_features", "probability"}},
      {"LimeExplanation", "A LIME explanation: its predictions, or an error.", {"predictions", "error"}},
      {"ImageExplainResponse", "A LIME image explanation: the input image features and two predictions.",
       {"input_features", "predictions"}},
      {"PertinentPositive", "The pertinent positive of a contrastive explanation.", {"features"}},
      {"PertinentNegative", "The pertinent negative of a contrastive explanation.",
       {"features", "prediction", "probability", "is_pn_closest_point_to_pp"}},
      {"ContrastiveExplanation", "A contrastive explanation: pertinent positive and negative, or an error.",
       {"pertinent_positive", "pertinent_negative", "error"}},
  };
  return defs;
}

py::tuple field_names(py::handle self) {
  return py::type::of(self).attr("_entity_fields");
}

// Binds the call's arguments to the entity's fields the way a keyword-or-
// positional signature with None defaults would, and keeps those given.
void entity_init(py::object self, py::args args, py::kwargs kwargs) {
  py::tuple fields = field_names(self);
  std::string cls = py::str(py::type::of(self).attr("__name__"));
  size_t n = fields.size();
  // The message counts self, as Python's own does: an entity with three fields that gets four
  // values reports "from 1 to 4 positional arguments but 5 were given".
  if (args.size() > n)
    kv::raise_type_error(cls + ".__init__() takes from 1 to " + std::to_string(n + 1) +
                         " positional arguments but " + std::to_string(args.size() + 1) + " were given");
  py::dict given;
  for (size_t i = 0; i < args.size(); ++i) given[fields[i]] = args[i];
  for (auto item : kwargs) {
    bool known = false;
    for (py::handle f : fields) known = known || f.equal(item.first);
    if (!known)
      kv::raise_type_error(cls + ".__init__() got an unexpected keyword argument '" + kv::str(item.first) + "'");
    // Positional arguments are already in given, so Prediction(0.7, value=0.2) is caught here
    // instead of silently replacing 0.7.
    if (given.contains(item.first))
      kv::raise_type_error(cls + ".__init__() got multiple values for argument '" + kv::str(item.first) + "'");
    given[item.first] = item.second;
  }
  // Attributes are set after all checks have passed, so a rejected call leaves no field behind. A
  // field passed explicitly as None is stored too, and is therefore dumped as None, unlike one
  // that was left out.
  for (py::handle f : fields)
    if (given.contains(f)) py::setattr(self, f, given[f]);
}

py::str entity_repr(py::object self) {
  py::dict own = self.attr("__dict__");
  std::string out = py::str(py::type::of(self).attr("__name__"));
  out += "(";
  bool first = true;
  for (py::handle f : field_names(self)) {
    // Looks in the instance's own __dict__, since getattr would also find the class-level None of
    // a field that was not given. Error(code="x") prints as Error(code='x').
    if (!own.contains(f)) continue;
    if (!first) out += ", ";
    first = false;
    out += kv::str(f) + "=" + std::string(kv::repr(own[f]));
  }
  return py::str(out + ")");
}

py::object plain(py::handle value);

py::dict entity_map(py::handle entity) {
  py::dict own = entity.attr("__dict__");
  py::dict out;
  for (py::handle f : field_names(entity))
    if (own.contains(f)) out[f] = plain(own[f]);
  return out;
}

// Recurses through entities, lists, tuples and map values; map keys are kept unchanged. A value of
// another type is returned as the same object, not a copy.
py::object plain(py::handle value) {
  if (py::isinstance(value, G("_Entity"))) return entity_map(value);
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    py::list out;
    for (py::handle v : value) out.append(plain(v));
    return out;
  }
  if (PyDict_Check(value.ptr())) {
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(value)) out[item.first] = plain(item.second);
    return out;
  }
  py::object np = G("np");
  // The output of tolist goes through plain again, because an object array can hold entities or
  // maps that still need converting.
  if (py::isinstance(value, np.attr("ndarray"))) return plain(value.attr("tolist")());
  // NumPy scalars become Python numbers through item(); np.float64 needs this too, although it is
  // already a subclass of float.
  if (py::isinstance(value, np.attr("generic"))) return value.attr("item")();
  return py::reinterpret_borrow<py::object>(value);
}

// dump(entity): the serialised map of an entity the schema accepts.
py::object schema_dump(py::object self, py::object entity) {
  // _accepts holds class names, resolved in G at each dump. isinstance takes the tuple of classes,
  // so subclasses of an accepted entity pass as well.
  py::tuple accepts = py::tuple(self.attr("_accepts"));
  py::list kinds;
  for (py::handle name : accepts) kinds.append(G(py::str(name).cast<std::string>().c_str()));
  if (!py::isinstance(entity, py::tuple(kinds)))
    kv::raise_type_error(kv::format("{} cannot dump an object of type {}", py::type::of(self).attr("__name__"),
                                    kv::type_name(entity)));
  return entity_map(entity);
}

void schema_class(const char* name, const char* doc, std::vector<const char*> accepts) {
  py::tuple kinds(accepts.size());
  for (size_t i = 0; i < accepts.size(); ++i) kinds[i] = py::str(accepts[i]);
  kv::ClassBuilder(G, name)
      .doc(doc)
      .attr("_accepts", kinds)
      .def("dump", &schema_dump, py::arg("self"), py::arg("obj"))
      .finish();
}

}  // namespace

PYBIND11_MODULE(rationale_reply, m) {
  G.bind(m);
  G.import_module("numpy", "np");

  // Must exist before the loop below, which names it as the base class, and before plain runs,
  // which tests against it. Each subclass overrides the empty _entity_fields with its own names.
  kv::ClassBuilder(G, "_Entity")
      .doc("Base of the response entities.")
      .attr("_entity_fields", py::tuple())
      .def("__init__", &entity_init, py::arg("self"))
      .def("__repr__", &entity_repr, py::arg("self"))
      .finish();

  for (const EntityDef& def : entity_defs()) {
    py::tuple fields(def.fields.size());
    for (size_t i = 0; i < def.fields.size(); ++i) fields[i] = py::str(def.fields[i]);
    kv::ClassBuilder b(G, def.name, py::make_tuple(G("_Entity")));
    b.doc(def.doc).attr("_entity_fields", fields);
    // The None on the class makes a field that was not given readable without an AttributeError,
    // while staying out of the instance's __dict__, so repr and dump skip it.
    for (const char* f : def.fields) b.attr(f, py::none());
    b.finish();
  }

  schema_class("LimeExplanationSchema", "Serialises a LimeExplanation into a map.", {"LimeExplanation"});
  schema_class("ImageExplainResponseSchema",
               "Serialises an ImageExplainResponse, or a LimeExplanation that carries an error, into a map.",
               {"ImageExplainResponse", "LimeExplanation"});
  schema_class("ContrastiveExplanationSchema", "Serialises a ContrastiveExplanation into a map.",
               {"ContrastiveExplanation"});
}
