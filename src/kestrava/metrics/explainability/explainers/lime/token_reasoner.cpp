// LIME text explainer: settings, stop-word removal, perturbation scoring through
// the caller's function, and the two-prediction response with word positions.
//
// Stop words are removed from the words LIME explains, cut the way LIME cuts
// them (its indexed string with `split_expression`); what stays is joined as
// it stands, each run of whitespace made one space. Every character of that
// text keeps its offset in the record's text, so the positions found in it
// are mapped back to the record's own text: a span [b, e) becomes
// [origin(b), origin(e - 1) + 1), which for an n-gram runs across the words
// removed between its first word and its last.
//
// LIME's weights are a ridge fit on the scorer's probabilities. A scorer
// whose output never changes leaves only rounding in that fit: ~1e-31 of the
// probabilities' scale for an exact constant, about half an ulp per ulp for
// an output that jitters in its last bits. So weights within 1e-14 (~45 ulps)
// of the largest probability the scorer gave the text count as zero; a word
// moves even a logistic model saturated at a logit of 30 by ~4e-14.
//
// The explained class is the record's most probable column. The label map
// (prediction -> column of the single maximum, learnt from the scored texts)
// is used only where no other prediction shares the column, and a column it
// gives another prediction is never reported under the record's prediction.
#include "kv/explain_error.hpp"
#include "kv/toolkit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;
// Explains text classifier predictions with LIME. An explain call stores the caller's scoring
// function and the stop-word set on the reasoner, then handles records one by one: strip stop
// words, perturb and fit through an n-gram variant of LIME's explainer, build a response, and map
// its positions back to the record's text. While LIME runs, the scoring wrapper writes the label
// map and the possible predictions to the reasoner, and the response reads both, so it must be
// built after the fit. `initialize` has to run before any record is explained, since it creates
// that shared state and reads the settings.
KV_MODULE_GLOBALS;

namespace {

const char* const kExplainError = "There was an error while computing the explanation. {0}";
const char* const kNoInsight =
    "Local explanation could not be generated. An attempt to learn the model behavior around the transaction did "
    "not provide any meaningful insights.";
const char* const kNotText = "The text column {0!r} holds {1} ({2}), not a text.";
const char* const kNotMostProbable =
    "The predictions do not follow the most probable class: the record is predicted '{0}', but its most "
    "probable class, probability column {1}, is the most probable one of texts predicted '{2}'.";
// Weights within this share of the largest probability are rounding.
constexpr double kZeroWeight = 1e-14;
const char* const kCorpusMissing =
    "NLTK's English stop-word corpus could not be loaded. Install it with `python -m nltk.downloader stopwords` "
    "(or point NLTK_DATA at a folder holding corpora/stopwords), or give the text explainer its own list under "
    "\"stop_words\".";

py::object cfg(py::handle self) { return self.attr("config"); }

// frame[name] = value. pandas takes a frame whose reference count is as low as
// a native caller's for a temporary in a chained assignment and warns; a
// second reference held across the call gives the count a Python local has.
void set_column(py::handle frame, py::handle name, py::handle value) {
  py::object held = py::reinterpret_borrow<py::object>(frame);
  // PyObject_SetItem reports failure by returning -1 with the Python error already set, so the
  // throw carries pandas' own exception on to the caller.
  if (PyObject_SetItem(held.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Being `[[noreturn]]`, it lets functions such as `record_text` end on a raise without a return
// value.
[[noreturn]] void raise_value(py::handle msg) { kv::raise(kv::builtins("ValueError"), msg); }

// ---------------------------------------------------------------------------
// N-gram features for LIME: an indexed string whose features are runs of n
// consecutive words, and a LIME text explainer that builds it.

// Word-token positions (indices into as_list) in text order, from the base
// indexed string's own positions.
std::vector<Py_ssize_t> word_tokens(py::handle indexed, bool bow) {
  std::vector<Py_ssize_t> out;
  py::object positions = indexed.attr("positions");
  if (bow) {
    // In bag mode `positions` holds one list per distinct word, so flattening it groups indices by
    // word. For "a b a" the pieces are a, space, b, space, a and the positions [[0, 4], [2]]; they
    // flatten to 0, 4, 2 and the sort restores text order 0, 2, 4. The windows built from this
    // result need that order, because they treat neighbours in the vector as neighbours in the
    // text.
    for (py::handle occurrences : positions)
      for (py::handle i : occurrences) out.push_back(py::cast<Py_ssize_t>(i));
    std::sort(out.begin(), out.end());
  } else {
    // By position there is one index per word occurrence, already in text order, so no sort is
    // needed.
    for (py::handle i : positions) out.push_back(py::cast<Py_ssize_t>(i));
  }
  return out;
}

using IndexArray = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

// Lets LIME's own initializer cut the text, then replaces its one-word features with runs of
// `ngram` words by overwriting `inverse_vocab` and `positions`. It also stores which word tokens
// each feature covers, which `ngram_inverse_removing` needs to take a whole run out of the text.
void ngram_string_init(py::object self, py::object raw_string, py::object split_expression, py::object bow,
                       py::object mask_string, py::object ngram) {
  kv::super(G("_NgramIndexedString"), self)
      .attr("__init__")(raw_string, py::arg("split_expression") = split_expression, py::arg("bow") = bow,
                        py::arg("mask_string") = mask_string);
  // LIME's offsets of a one-token text are floats (NumPy's cumsum of nothing);
  // they name characters, so they are whole numbers.
  py::setattr(self, "string_start", G("np").attr("asarray")(self.attr("string_start"), py::arg("dtype") = "int64"));
  // Read back from the object the base initializer has just filled, so this code and LIME's
  // inherited methods follow the same mode.
  const bool as_bag = kv::truthy(self.attr("bow"));
  const Py_ssize_t n = py::cast<Py_ssize_t>(kv::to_int(ngram));
  py::list tokens = self.attr("as_list");
  std::vector<Py_ssize_t> words = word_tokens(self, as_bag);
  const Py_ssize_t w = static_cast<Py_ssize_t>(words.size());

  // features: (first word position, covered word positions)
  std::vector<std::vector<Py_ssize_t>> cover;
  py::list inverse_vocab;
  py::list bag_positions;
  std::vector<int64_t> firsts;
  // For single words the vocabulary and positions stay as LIME made them, and only the cover is
  // added. In bag mode a feature covers each occurrence of its word; by position it covers exactly
  // one.
  if (n == 1) {
    // the base's features as they are; each covers its own occurrences
    inverse_vocab = self.attr("inverse_vocab");
    py::object positions = self.attr("positions");
    for (py::handle p : positions) {
      std::vector<Py_ssize_t> c;
      if (as_bag)
        for (py::handle i : p) c.push_back(py::cast<Py_ssize_t>(i));
      else
        c.push_back(py::cast<Py_ssize_t>(p));
      cover.push_back(std::move(c));
    }
  } else {
    py::dict vocab;
    // There are w - n + 1 windows: 5 words with n = 2 give 4. A text shorter than n still gets one
    // window over all its words (w = 1, n = 3 gives one window of span 1), and a text without
    // words gets none.
    Py_ssize_t windows = w == 0 ? 0 : std::max<Py_ssize_t>(1, w - n + 1);
    Py_ssize_t span = std::min(n, w);
    for (Py_ssize_t j = 0; j < windows; ++j) {
      Py_ssize_t first = words[j], last = words[j + span - 1];
      // The slice runs from the first word token to the last, both included, so the separators in
      // between become part of the feature's text. With word tokens 0, 2, 4 and n = 2, window j =
      // 1 joins tokens 2 to 4.
      py::str text = py::str("").attr("join")(tokens[py::slice(first, last + 1, 1)]);
      std::vector<Py_ssize_t> covered(words.begin() + j, words.begin() + j + span);
      if (as_bag) {
        // In bag mode runs with the same text share one feature. The id is the vocabulary's size
        // before the append, so `inverse_vocab`, `bag_positions` and `cover` must grow together to
        // stay indexed by the same id.
        if (!vocab.contains(text)) {
          vocab[text] = py::int_(inverse_vocab.size());
          inverse_vocab.append(text);
          bag_positions.append(py::list());
          cover.emplace_back();
        }
        Py_ssize_t id = py::cast<Py_ssize_t>(vocab[text]);
        // Only the first token of the run is recorded as its position, because LIME looks up the
        // character offset of that token to say where the feature starts.
        bag_positions[id].cast<py::list>().append(py::int_(first));
        // Overlapping runs can list a word twice: "a a a" with n = 2 gives one feature covering 0,
        // 2, 2, 4. That does no harm, since removal only clears a flag per token.
        cover[id].insert(cover[id].end(), covered.begin(), covered.end());
      } else {
        inverse_vocab.append(text);
        firsts.push_back(first);
        cover.push_back(std::move(covered));
      }
    }
    // LIME counts features, names them and finds their offsets through these two attributes, so
    // replacing them is what makes the inherited methods work on runs.
    py::setattr(self, "inverse_vocab", inverse_vocab);
    if (as_bag)
      py::setattr(self, "positions", bag_positions);
    else
      py::setattr(self, "positions", G("np").attr("array")(py::cast(firsts), py::arg("dtype") = "int64"));
  }
  // covered word positions, flat, with per-feature offsets
  std::vector<int64_t> flat, offsets{0};
  // Packs the uneven cover lists into one array plus boundaries. Covers {0, 2} and {2, 4} become
  // flat 0, 2, 2, 4 with offsets 0, 2, 4, and feature `id` owns the entries from offsets[id] up
  // to, not including, offsets[id + 1]. The leading 0 makes the offsets one longer than the number
  // of features.
  for (const auto& c : cover) {
    flat.insert(flat.end(), c.begin(), c.end());
    offsets.push_back(static_cast<int64_t>(flat.size()));
  }
  py::setattr(self, "ngram", py::int_(n));
  // Built from a bare pointer, the array takes its own copy of the data, so it outlives the local
  // vectors.
  py::setattr(self, "_cover", IndexArray(static_cast<py::ssize_t>(flat.size()), flat.data()));
  py::setattr(self, "_cover_offsets", IndexArray(static_cast<py::ssize_t>(offsets.size()), offsets.data()));
}

// The text without the given features: their words removed (bag of words)
// or masked one by one (by position).
py::str ngram_inverse_removing(py::object self, py::object words_to_remove) {
  py::list tokens = self.attr("as_list");
  IndexArray cover = py::object(self.attr("_cover"));
  IndexArray offsets = py::object(self.attr("_cover_offsets"));
  // `ravel` turns a single id into a one-element array, so both one id and a list of ids are
  // accepted.
  IndexArray ids = IndexArray::ensure(G("np").attr("asarray")(words_to_remove, py::arg("dtype") = "int64").attr("ravel")());
  if (!ids) kv::raise_type_error("feature ids must be whole numbers");
  // The offsets array has one entry more than there are features.
  const Py_ssize_t features = static_cast<Py_ssize_t>(offsets.size()) - 1;
  const Py_ssize_t count = static_cast<Py_ssize_t>(tokens.size());
  // One flag per token, separators included. Only word tokens appear in a cover, so separators
  // keep their flag and stay in the text.
  std::vector<char> keep(static_cast<size_t>(count), 1);
  auto c = cover.unchecked<1>();
  auto o = offsets.unchecked<1>();
  auto r = ids.unchecked<1>();
  for (py::ssize_t k = 0; k < r.shape(0); ++k) {
    int64_t id = r(k);
    // Negative ids count from the end as in NumPy: with 4 features, -1 means feature 3. The range
    // check comes after this shift, while the error message shows the id as it was passed.
    if (id < 0) id += features;
    if (id < 0 || id >= features) {
      PyErr_Format(PyExc_IndexError, "index %lld is out of bounds for %zd features", static_cast<long long>(r(k)),
                   features);
      throw py::error_already_set();
    }
    // Clearing a flag twice has no further effect, so repeated ids and overlapping runs need no
    // special care.
    for (int64_t t = o(id); t < o(id + 1); ++t) keep[static_cast<size_t>(c(t))] = 0;
  }
  const bool as_bag = kv::truthy(self.attr("bow"));
  py::object mask = self.attr("mask_string");
  py::list parts;
  for (Py_ssize_t i = 0; i < count; ++i) {
    // In bag mode a removed word leaves nothing behind but its separators: "a b c" without b
    // becomes "a  c", with two spaces. By position the mask takes the place of each removed word,
    // so the number of words and their order stay the same.
    if (keep[static_cast<size_t>(i)])
      parts.append(tokens[i]);
    else if (!as_bag)
      parts.append(mask);
  }
  // PyUnicode_Join returns a new reference, which the steal below takes over without raising the
  // count.
  PyObject* joined = PyUnicode_Join(py::str("").ptr(), parts.ptr());
  if (!joined) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(joined);
}

// `ngram` is checked before LIME's initializer runs, so a value below 1 fails early. The remaining
// keyword arguments go to LIME unchanged.
void ngram_explainer_init(py::object self, py::object ngram, py::kwargs kwargs) {
  py::int_ n = kv::to_int(ngram);
  if (py::cast<long long>(n) < 1) raise_value(kv::format("ngram must be a whole number of at least 1, got {}", ngram));
  kv::super(G("_NgramTextExplainer"), self).attr("__init__")(**kwargs);
  py::setattr(self, "ngram", n);
}

// LIME's explain_instance with the n-gram indexed string in place of its own.
py::object ngram_explain_instance(py::object self, py::object text_instance, py::object classifier_fn,
                                  py::object labels, py::object top_labels, py::object num_features,
                                  py::object num_samples, py::object distance_metric, py::object model_regressor) {
  py::object lt = G("lime_text");
  py::object indexed;
  // At character level LIME's own indexed string is used and `ngram` plays no part.
  if (kv::truthy(self.attr("char_level")))
    indexed = lt.attr("IndexedCharacters")(text_instance, py::arg("bow") = self.attr("bow"),
                                           py::arg("mask_string") = self.attr("mask_string"));
  else
    indexed = G("_NgramIndexedString")(text_instance, py::arg("split_expression") = self.attr("split_expression"),
                                       py::arg("bow") = self.attr("bow"),
                                       py::arg("mask_string") = self.attr("mask_string"),
                                       py::arg("ngram") = self.attr("ngram"));
  py::object mapper = lt.attr("TextDomainMapper")(indexed);
  // LIME's private method is reached by its mangled name, so this line depends on the name inside
  // the installed library. The rows it returns start with the text as given, followed by its
  // perturbations; `yss[0]` is therefore the scorer's output for the unperturbed text.
  auto [data, yss, distances] = kv::unpack<3>(self.attr("_LimeTextExplainer__data_labels_distances")(
      indexed, classifier_fn, num_samples, py::arg("distance_metric") = distance_metric));
  // Without given names the classes are called "0", "1" and so on, one per probability column.
  // They are stored on the explainer, so a later call on the same object reuses them.
  if (self.attr("class_names").is_none()) {
    py::list names;
    Py_ssize_t k = py::cast<Py_ssize_t>(yss[py::int_(0)].attr("shape")[py::int_(0)]);
    for (Py_ssize_t i = 0; i < k; ++i) names.append(py::str(std::to_string(i)));
    py::setattr(self, "class_names", names);
  }
  py::object exp = G("lime_explanation").attr("Explanation")(py::arg("domain_mapper") = mapper,
                                                             py::arg("class_names") = self.attr("class_names"),
                                                             py::arg("random_state") = self.attr("random_state"));
  // `probability_scale` reads this attribute later to decide which weights are only rounding.
  py::setattr(exp, "predict_proba", yss[py::int_(0)]);
  // `argsort` is ascending, so the last `top_labels` entries are the most probable classes. For
  // probabilities 0.2, 0.5, 0.3 and two labels, the order is 0, 2, 1, the tail is 2, 1, and the
  // reversed copy stored as `top_labels` is 1, 2. This replaces the `labels` argument.
  if (kv::truthy(top_labels)) {
    py::object order = G("np").attr("argsort")(yss[py::int_(0)]);
    PyObject* tail = PySlice_New(kv::to_int(-top_labels).ptr(), nullptr, nullptr);
    if (!tail) throw py::error_already_set();
    labels = order[py::reinterpret_steal<py::object>(tail)];
    py::list top(labels);
    top.attr("reverse")();
    py::setattr(exp, "top_labels", top);
  }
  py::object base = self.attr("base");
  // One ridge fit per label over the same perturbations. Intercepts and weights are kept by label,
  // but `score` and `local_pred` are single attributes, so with several labels they describe the
  // last fit.
  for (py::handle label : labels) {
    auto [intercept, local, score, local_pred] = kv::unpack<4>(base.attr("explain_instance_with_data")(
        data, yss, distances, label, num_features, py::arg("model_regressor") = model_regressor,
        py::arg("feature_selection") = self.attr("feature_selection")));
    exp.attr("intercept")[label] = intercept;
    exp.attr("local_exp")[label] = local;
    py::setattr(exp, "score", score);
    py::setattr(exp, "local_pred", local_pred);
  }
  return exp;
}

// ---------------------------------------------------------------------------
// TokenReasoner: settings

py::object setting(py::object self, const char* name) { return self.attr(name); }

// Turns an optional setting into a count: None and 0 give the fallback, and a negative number
// loses its sign, so -20 becomes 20.
py::object count_or(py::handle v, long fallback) {
  if (!kv::truthy(v)) return py::int_(fallback);
  PyObject* a = PyNumber_Absolute(kv::to_int(v).ptr());
  if (!a) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(a);
}

void reasoner_init(py::object self, py::object explain_config) {
  G("BaseExplainer").attr("__init__")(self, explain_config);
}

void set_bag_of_words(py::object self, py::object v) {
  // None means the setting was left out and gives true, so only an explicit false value turns bag
  // of words off.
  py::setattr(self, "_bag_of_words", py::bool_(v.is_none() || kv::truthy(v)));
}

void set_exclude_stopwords(py::object self, py::object v) {
  // Here a missing setting counts as false, the opposite default to bag of words.
  py::setattr(self, "_exclude_stopwords", py::bool_(kv::truthy(v)));
}

void set_ngrams(py::object self, py::object v) {
  // The value is kept as given. `explain_row` takes only its first entry, so it must be something
  // that can be indexed, and that entry must be at least 1 for the explainer to accept it.
  if (kv::truthy(v)) {
    py::setattr(self, "_ngrams", v);
    return;
  }
  py::list one;
  one.append(1);
  py::setattr(self, "_ngrams", one);
}

void set_split_expression(py::object self, py::object v) {
  // A callable is kept as it is, and `get_tokens` treats any value that is not a string as one to
  // call.
  py::setattr(self, "_split_expression", kv::truthy(v) ? v : py::str("\\W+"));
}

// Checks the value against the enum's values and stores the enum member; `explain_row` takes the
// plain value out again for LIME. None selects "auto", while any other unknown value raises a
// ValueError naming the accepted ones.
void set_feature_selection(py::object self, py::object value) {
  py::object v = value.is_none() ? py::str("auto") : value;
  py::object kinds = G("LimeFeatureSelection");
  py::list accepted;
  for (py::handle member : kinds) accepted.append(member.attr("value"));
  if (!accepted.contains(v))
    raise_value(kv::format("The feature selection value {0} is invalid. Valid types are {1}", v, accepted));
  py::setattr(self, "_feature_selection", kinds(v));
}

// Settings in the order they are read: key, setter (null: plain attribute).
void apply_settings(py::object self, py::object params) {
  // Assigning by name goes through the property setters registered on the class, which supply the
  // defaults: a missing key arrives as None. `stop_words` has no property, so it is stored
  // untouched and may be None.
  for (const char* key : {"features_count", "perturbations_count", "bag_of_words", "stop_words", "exclude_stopwords",
                          "ngrams", "feature_selection", "kernel_width", "split_expression"})
    py::setattr(self, key, params.attr("get")(key));
}

bool is_supported(py::object self) {
  py::object config = cfg(self);
  // The input type is compared by identity, so the configuration must hold the enum member itself;
  // a string with the same text is not supported.
  if (!config.attr("input_data_type").is(G("InputDataType").attr("TEXT"))) return false;
  // The call returns -1 when a comparison raises, which must not be mistaken for "not found".
  int found = PySequence_Contains(config.attr("metric_types").ptr(), G("ExplainabilityMetricType").attr("LIME").ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

// Starts with an empty label map and no possible predictions. The map then grows over all records
// explained afterwards, so calling this again also forgets what earlier scoring taught it.
void initialize(py::object self) {
  py::setattr(self, "possible_predictions", py::list());
  py::setattr(self, "label_map", py::dict());
  py::object config = cfg(self);
  py::object features = config.attr("features");
  // Exactly one feature column is accepted; None, an empty list and two or more columns all end in
  // this ValueError.
  if (features.is_none() || py::len(features) != 1)
    raise_value(py::str("There are more than one feature column. Please provide only one feature column."));
  py::setattr(self, "feature", features[py::int_(0)]);
  py::object params = config.attr("parameters").attr("get")("lime");
  // Without LIME parameters an empty dictionary is used, so each setter receives None and falls
  // back to its default.
  if (!kv::truthy(params)) params = py::dict();
  apply_settings(self, params);
}

// ---------------------------------------------------------------------------
// TokenReasoner: explaining records

py::object english_stop_words() {
  try {
    // NLTK loads the corpus on first use, so a missing corpus shows up here as a LookupError and
    // not when the module is imported.
    return G("stopwords").attr("words")("english");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_LookupError)) throw;
    kv::Handling h(e);
    py::object err = kv::builtins("LookupError")(kCorpusMissing);
    // PyException_SetCause takes over the reference it is given, hence the extra `inc_ref`. NLTK's
    // original error stays visible as the cause of the new one.
    PyException_SetCause(err.ptr(), e.value().inc_ref().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw py::error_already_set();
  }
}

// Both settings are needed. When words are explained by position the text is left whole, even if
// stop words are to be excluded.
bool removes_stop_words(py::object self) {
  return kv::truthy(setting(self, "bag_of_words")) && kv::truthy(setting(self, "exclude_stopwords"));
}

// The stop words of one call: the own list, else NLTK's English one.
py::object stop_word_set(py::object self) {
  // An empty list counts as no list of its own and falls back to NLTK's.
  py::object own = self.attr("stop_words");
  return py::set(kv::truthy(own) ? own : english_stop_words());
}

// A record's text as it is explained once its stop words are removed, and
// the offset in the record's text of each of its characters.
struct StrippedText {
  py::str text;
  // One entry per character of `text`, strictly increasing. `to_record_positions` relies on equal
  // lengths when it checks its bounds.
  std::vector<int64_t> origin;
};

// The words are LIME's (its indexed string cut with `split_expression`), each
// dropped when its lower-case form is a stop word; the pieces kept stand as
// they are, each run of whitespace made one space, none at either end.
StrippedText strip_stop_words(py::handle text, py::handle stop, py::handle split_expression) {
  // `bow` is false here whatever the reasoner's setting, because positions must be one flat list
  // of word tokens for the flags below.
  py::object indexed = G("lime_text").attr("IndexedString")(text, py::arg("split_expression") = split_expression,
                                                            py::arg("bow") = false);
  py::list pieces = indexed.attr("as_list");
  std::vector<char> is_word(pieces.size(), 0);
  for (py::handle i : indexed.attr("positions")) is_word[py::cast<size_t>(i)] = 1;
  static PyObject* lower = PyUnicode_InternFromString("lower");
  std::vector<Py_UCS4> out;
  StrippedText result;
  int64_t at = 0, space = -1;  // offset of the piece; of a pending run of whitespace
  for (size_t i = 0; i < pieces.size(); ++i) {
    PyObject* piece = pieces[i].ptr();
    // The length and data macros that follow are valid only for string objects, so the type must
    // be checked first.
    if (!PyUnicode_Check(piece))
      kv::raise_type_error(std::string("a token is a ") + kv::type_name(piece) + ", not a text");
    const Py_ssize_t n = PyUnicode_GET_LENGTH(piece);
    bool drop = false;
    if (is_word[i]) {
      // Only the piece is lowered, not the stop words. An entry written "The" in the caller's list
      // therefore matches nothing, while "the" removes "The", "the" and "THE".
      PyObject* low = PyObject_CallMethodNoArgs(piece, lower);
      if (!low) throw py::error_already_set();
      int hit = PySet_Contains(stop.ptr(), low);
      Py_DECREF(low);
      if (hit < 0) throw py::error_already_set();
      drop = hit == 1;
    }
    if (!drop) {
      const int kind = PyUnicode_KIND(piece);
      const void* data = PyUnicode_DATA(piece);
      for (Py_ssize_t j = 0; j < n; ++j) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, j);
        if (Py_UNICODE_ISSPACE(ch)) {
          // Remembers where a run of whitespace begins without writing it yet. Nothing is
          // remembered while the output is empty, so there is no leading space, and a run still
          // pending at the end is never written. Whitespace on both sides of a dropped word merges
          // into one run, because the first offset is kept: "a the b" gives "a b" with offsets 0,
          // 1, 6.
          if (!out.empty() && space < 0) space = at + j;
          continue;
        }
        // The pending space is written only once a visible character follows. For "The cat  sat"
        // without "the", the output is "cat sat" with offsets 4, 5, 6, 7, 9, 10, 11, where the
        // double space is held by its first character, 7.
        if (space >= 0) {
          out.push_back(' ');
          result.origin.push_back(space);
          space = -1;
        }
        out.push_back(ch);
        result.origin.push_back(at + j);
      }
    }
    // Dropped pieces advance the offset as well; otherwise the positions after a removed word
    // would point too far left.
    at += n;
  }
  // The buffer is always four bytes per character, and Python picks the narrowest storage for the
  // result. When all words are stop words and nothing else is left, the text is empty.
  PyObject* joined = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
  if (!joined) throw py::error_already_set();
  result.text = py::reinterpret_steal<py::str>(joined);
  return result;
}

// Module-level view of the removal: the text and its characters' offsets.
py::tuple without_stop_words(py::object text, py::object stop_words, py::object split_expression) {
  StrippedText stripped = strip_stop_words(text, py::set(stop_words), split_expression);
  return py::make_tuple(stripped.text, py::cast(stripped.origin));
}

// The explained features' positions, spans of the stripped text, as spans of
// the record's text: from the first character's offset to just past the last's.
void to_record_positions(py::handle features, const std::vector<int64_t>& origin, Py_ssize_t text_length) {
  const int64_t n = static_cast<int64_t>(origin.size());
  for (py::handle feature : features) {
    py::list mapped;
    for (py::handle position : feature.attr("positions")) {
      auto [b, e] = kv::unpack<2>(position);
      int64_t begin = py::cast<int64_t>(kv::to_int(b)), end = py::cast<int64_t>(kv::to_int(e));
      // `end` may equal `n`, since spans exclude their end. Anything beyond would read past the
      // offsets, so it raises an IndexError instead.
      if (begin < 0 || end < begin || end > n)
        kv::raise(kv::builtins("IndexError"), kv::format("position [{0}, {1}] lies outside the explained text", b, e));
      // With "The cat  sat" stripped to "cat sat", the span [4, 7) of "sat" begins at origin[4] =
      // 9. A span that begins at the very end of the stripped text has no character to look up and
      // maps to the end of the record's text.
      int64_t first = begin < n ? origin[static_cast<size_t>(begin)] : static_cast<int64_t>(text_length);
      py::list span;
      span.append(py::int_(first));
      // Looks up the last character and adds one, instead of looking up `end`, which may be past
      // the last offset or belong to text after a removed word. "sat" ends at origin[6] + 1 = 12.
      // An empty span stays empty.
      span.append(py::int_(end > begin ? origin[static_cast<size_t>(end - 1)] + 1 : first));
      mapped.append(span);
    }
    py::setattr(feature, "positions", mapped);
  }
}

// The record's text cell, which must be a text.
py::object record_text(py::handle feature, py::handle cell) {
  if (PyUnicode_Check(cell.ptr())) return py::reinterpret_borrow<py::object>(cell);
  std::string shown = kv::str(kv::repr(cell));
  if (shown.size() > 80) shown = shown.substr(0, 77) + "...";
  raise_value(kv::format(kNotText, feature, shown, kv::type_name(cell)));
}

// Narrows the frame to the columns the row functions read: feature, prediction, probability and
// any meta fields. A configured column that the data lacks fails here for the whole call, not
// record by record.
py::object prepare_data(py::object self, py::object data) {
  py::object config = cfg(self);
  py::list columns;
  for (py::handle f : config.attr("features")) columns.append(f);
  columns.append(config.attr("prediction_column"));
  columns.append(config.attr("probability_column"));
  py::object meta = config.attr("meta_fields");
  if (kv::truthy(meta))
    for (py::handle f : meta) columns.append(f);
  return data[columns];
}

// The stop-word set is built once per call; each record's stop words are
// removed when it is explained, so a cell that is not a text fails alone.
py::list explain_data(py::object self, py::object data, py::object scoring_fn) {
  py::list results;
  // Kept on the object because LIME calls its classifier function with the texts alone; the
  // wrapper `scoring_fn` finds the caller's function here.
  py::setattr(self, "scoring_fn", scoring_fn);
  py::object prepared = self.attr("_TokenReasoner__prepare_data")(py::arg("data") = data);
  // None tells `explain_row` to leave the text as it is. The set is built outside the per-record
  // error handling, so a missing corpus ends the call instead of being reported once per record.
  py::setattr(self, "stop_word_set", removes_stop_words(self) ? stop_word_set(self) : py::none());
  // Each row becomes a dictionary from column name to value, and the results keep the order of the
  // rows.
  for (py::handle record : prepared.attr("to_dict")(py::arg("orient") = "records"))
    results.append(self.attr("_TokenReasoner__explain_row")(record));
  return results;
}

// Builds a one-row frame of the record's meta fields, or None when there are none. The caller's
// scoring function receives it next to the texts perturbed from that record.
py::object get_meta_values(py::object self, py::object data_row) {
  py::object meta = cfg(self).attr("meta_fields");
  if (!kv::truthy(meta)) return py::none();
  py::list values;
  for (py::handle f : meta) values.append(data_row[f]);
  if (values.empty()) return py::none();
  py::list rows;
  rows.append(values);
  return G("pd").attr("DataFrame")(rows, py::arg("columns") = meta);
}

// Collects every column that reaches the highest probability, so ties give several labels: 0.4,
// 0.4, 0.2 gives 0 and 1. LIME then fits each of them, and `get_label` chooses which one is
// reported.
py::list get_labels(py::object self, py::object data_row) {
  py::object column = cfg(self).attr("probability_column");
  py::object cell = data_row.attr("get")(column);
  // Runs before `max`, so a missing or unsuitable cell, which `get` returns as None when the
  // column is absent, meets the check first.
  kv::check_probabilities_per_class(column, cell);
  py::object top = kv::builtins("max")(cell);
  py::list labels;
  Py_ssize_t i = 0;
  for (py::handle v : cell) {
    if (kv::compare(v, top, Py_EQ)) labels.append(py::int_(i));
    ++i;
  }
  return labels;
}

// Explains one record and turns a failure into an explanation that carries the error, so one bad
// record does not stop the others.
py::object explain_row(py::object self, py::object data_row) {
  py::object config = cfg(self);
  py::object explanation;
  try {
    kv::as_python([&] {
      // Must be set before LIME runs, because the scoring wrapper passes these values to the
      // caller's function with each batch.
      py::setattr(self, "meta_values", self.attr("_TokenReasoner__get_meta_values")(py::arg("data_row") = data_row));
      // `source` stays the record's full text; its length is needed once the positions are mapped
      // back.
      py::object source = record_text(self.attr("feature"), data_row[self.attr("feature")]);
      py::object text = source;
      py::object stop = self.attr("stop_word_set");
      StrippedText stripped;
      if (!stop.is_none()) {
        stripped = strip_stop_words(text, stop, setting(self, "split_expression"));
        text = stripped.text;
      }
      py::object labels = self.attr("_TokenReasoner__get_labels")(data_row);
      // The fixed random state makes LIME draw the same perturbations for the same text and
      // settings, so explanations can be repeated as long as the scorer is deterministic.
      py::object explainer = G("_NgramTextExplainer")(
          py::arg("random_state") = 7, py::arg("split_expression") = setting(self, "split_expression"),
          py::arg("bow") = setting(self, "bag_of_words"), py::arg("ngram") = py::object(setting(self, "ngrams")[py::int_(0)]),
          py::arg("feature_selection") = setting(self, "feature_selection").attr("value"),
          py::arg("kernel_width") = setting(self, "kernel_width"));
      // During this call LIME scores the perturbed texts through the wrapper, which fills
      // `label_map` and `possible_predictions`. The response below reads both, so the two steps
      // cannot change places.
      py::object lime_exp = explainer.attr("explain_instance")(
          py::arg("text_instance") = text, py::arg("classifier_fn") = self.attr("_TokenReasoner__scoring_fn"),
          py::arg("num_features") = setting(self, "features_count"), py::arg("labels") = labels,
          py::arg("num_samples") = setting(self, "perturbations_count"));
      // The response gets the text LIME saw, not the record's, so the positions it finds refer to
      // the stripped text until they are mapped below.
      py::object response = G("LimeTextResponse")(
          py::arg("input_text") = text, py::arg("split_expression") = setting(self, "split_expression"),
          py::arg("problem_type") = config.attr("problem_type"), py::arg("lime_explanation") = lime_exp,
          py::arg("possible_predictions") = self.attr("possible_predictions"),
          py::arg("label_map") = self.attr("label_map"),
          py::arg("prediction") = data_row[config.attr("prediction_column")],
          py::arg("probability") = data_row[config.attr("probability_column")], py::arg("labels") = labels,
          py::arg("bow") = setting(self, "bag_of_words"));
      py::object predictions = response.attr("predictions");
      // Only the first prediction is mapped, as the opposing one has no features. Without
      // stop-word removal the two texts are the same and no mapping is needed.
      if (!stop.is_none())
        to_record_positions(predictions[py::int_(0)].attr("explanation_features"), stripped.origin, py::len(source));
      explanation = G("LimeExplanation")(py::arg("predictions") = predictions);
    });
  } catch (py::error_already_set& e) {
    // Only ordinary exceptions become an error explanation; KeyboardInterrupt and SystemExit are
    // passed on, so a run can still be stopped.
    if (!e.matches(PyExc_Exception)) throw;
    kv::Handling h(e);
    explanation = G("LimeExplanation")(py::arg("error") = kv::explanation_error(G, kExplainError, e.value(), "LIME"));
  }
  // Success and failure both leave through the schema. This line is outside the try block, so an
  // error while dumping reaches the caller.
  return G("LimeExplanationSchema")().attr("dump")(explanation);
}

// Argmax of each probability entry (first position on ties).
py::object argmax_rows(py::handle probabilities) {
  py::list out;
  py::object argmax = G("np").attr("argmax");
  for (py::handle row : probabilities) out.append(argmax(row));
  return G("np").attr("array")(out);
}

// The classifier function LIME calls: takes a list of texts and returns one row of probabilities
// per text, in the same order. It scores each distinct text once, then spreads the results over
// the repeats. On the way it updates the predictions and the label map that the response will use.
py::object scoring_fn(py::object self, py::object data) {
  py::object config = cfg(self);
  py::object feature = self.attr("feature");
  py::object pd = G("pd");
  py::object text_frame = pd.attr("DataFrame")(data, py::arg("columns") = config.attr("features"));
  // each distinct text once, in order of first appearance
  py::dict seen;
  py::list distinct;
  // Removing words often yields the same text more than once. For "a b", "a", "a b" the caller's
  // function sees two texts, and the merge below turns the two results back into three rows.
  for (py::handle t : text_frame[feature].attr("tolist")()) {
    if (seen.contains(t)) continue;
    seen[t] = py::none();
    distinct.append(t);
  }
  py::dict columns;
  columns[feature] = distinct;
  py::object batch = pd.attr("DataFrame")(columns);
  // The caller's function must return a pair, predictions first and then probabilities, with one
  // entry for each text in the batch. Predictions may be None.
  auto [predictions, probabilities] = kv::unpack<2>(self.attr("scoring_fn")(batch, self.attr("meta_values")));
  // Listing the probabilities puts a whole row in each cell, since a two-dimensional array cannot
  // be stored as one column.
  set_column(batch, py::str("probability"), py::list(probabilities));
  // Without predictions the most probable column's index stands in for the class.
  if (predictions.is_none()) predictions = argmax_rows(probabilities);
  set_column(batch, py::str("prediction"), predictions);
  // A left join keeps the order and number of the texts LIME sent, which it needs to match rows to
  // its perturbations. Because the batch holds each text once, no row is multiplied.
  py::object merged = pd.attr("merge")(text_frame, batch, py::arg("how") = "left", py::arg("on") = feature);
  py::object merged_predictions = merged["prediction"];
  py::object matrix = G("np").attr("array")(merged["probability"].attr("tolist")());
  // Replaced on each scoring call, unlike the label map, so it describes the texts of the latest
  // call only; the values come out distinct and sorted.
  py::setattr(self, "possible_predictions", G("np").attr("unique")(merged_predictions));
  self.attr("_TokenReasoner__set_label_map")(merged_predictions, matrix);
  return matrix;
}

// Learns which probability column belongs to which prediction, one scored text at a time. Later
// rows overwrite earlier ones, so a prediction seen with different top columns keeps the last.
// Missing predictions or unequal lengths leave the map as it was.
void set_label_map(py::object self, py::object predictions, py::object probabilities) {
  if (predictions.is_none() || py::len(probabilities) != py::len(predictions)) return;
  py::object label_map = self.attr("label_map");
  py::list preds(predictions);
  py::object np = G("np");
  bool dense = py::isinstance(probabilities, np.attr("ndarray")) &&
               py::cast<int>(probabilities.attr("ndim")) == 2 &&
               py::str(probabilities.attr("dtype").attr("kind")).equal(py::str("f"));
  // A two-dimensional float array is scanned natively; ragged lists, integer matrices and other
  // shapes take the slower Python route below with the same rule.
  if (dense) {
    auto m = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(probabilities);
    if (!m) throw py::error_already_set();
    auto a = m.unchecked<2>();
    for (py::ssize_t r = 0; r < a.shape(0); ++r) {
      if (a.shape(1) == 0) continue;
      double top = a(r, 0);
      for (py::ssize_t c = 1; c < a.shape(1); ++c)
        if (a(r, c) > top) top = a(r, c);
      py::ssize_t count = 0, at = -1;
      // Finds the first column holding the maximum and counts how many share it. The row 0.2, 0.8
      // maps its prediction to column 1, while 0.5, 0.5 counts two and teaches nothing. If the
      // first value is NaN nothing equals it, the count stays 0 and the row is skipped.
      for (py::ssize_t c = 0; c < a.shape(1); ++c)
        if (a(r, c) == top && count++ == 0) at = c;
      if (count == 1) label_map[py::object(preds[static_cast<size_t>(r)])] = py::int_(at);
    }
    return;
  }
  py::object counter = G("Counter");
  py::object max = kv::builtins("max");
  size_t r = 0;
  for (py::handle row : probabilities) {
    // The counter moves on before any `continue`, so skipped rows do not shift the pairing of rows
    // and predictions.
    py::object pred = preds[r++];
    if (row.is_none() || py::len(row) == 0) continue;
    py::object top = max(row);
    // The maximum must occur exactly once, as in the native scan, or the row says nothing certain
    // about the column.
    if (py::cast<Py_ssize_t>(counter(row)[top]) != 1) continue;
    label_map[pred] = py::list(py::reinterpret_borrow<py::object>(row)).attr("index")(top);
  }
}

// ---------------------------------------------------------------------------
// LimeTextResponse

const char* const kResponseArgs[] = {"input_text", "split_expression", "problem_type", "lime_explanation",
                                     "possible_predictions", "label_map", "prediction", "probability",
                                     "labels", "bow"};

// Builds the mangled form of a private method, so "__get_label" becomes
// "_LimeTextResponse__get_label". The prefix must follow the class name registered below.
py::object response_call(py::object self, const char* name) { return self.attr(("_LimeTextResponse" + std::string(name)).c_str()); }

void response_init(py::object self, py::object input_text, py::object split_expression, py::object problem_type,
                   py::object lime_explanation, py::object possible_predictions, py::object label_map,
                   py::object prediction, py::object probability, py::object labels, py::object bow) {
  // The values must stand in the same order as `kResponseArgs`, because the loop pairs them by
  // index.
  py::object values[] = {input_text, split_expression, problem_type, lime_explanation, possible_predictions,
                         label_map, prediction, probability, labels, bow};
  for (size_t i = 0; i < std::size(kResponseArgs); ++i) py::setattr(self, kResponseArgs[i], values[i]);
  // The predictions are worked out during construction and read the attributes set above, so this
  // must stay last. A failure here surfaces as an error from the constructor.
  py::setattr(self, "predictions", response_call(self, "__get_predictions")());
}

// Picks the class, fetches its weighted words, rejects them if they are all zero, then attaches
// positions. The weight check comes before the token search, so an explanation without insight
// stops early.
py::list get_predictions(py::object self) {
  py::object label = response_call(self, "__get_label")();
  py::object weighted = self.attr("lime_explanation").attr("as_list")(py::arg("label") = label);
  response_call(self, "__validate_feature_weights")(weighted);
  py::object tokens = response_call(self, "__get_tokens")(label);
  py::object features = response_call(self, "__get_explanation_from_weighted_features")(weighted, tokens);
  py::object probability = self.attr("probability");
  py::object p = py::none();
  // The record's probability is its largest one, rounded to two places; with no probabilities both
  // predictions carry None.
  if (!probability.is_none() && py::len(probability) > 0) p = kv::round(kv::builtins("max")(probability), py::int_(2));
  py::object first = G("Prediction")(py::arg("value") = self.attr("prediction"),
                                     py::arg("explanation_features") = features, py::arg("probability") = p);
  py::object others = response_call(self, "__get_others_label")();
  // The opposing prediction gets what remains of the rounded value, so the two add up to 1: 0.8734
  // gives 0.87 and 0.13. The second rounding removes the noise of the floating-point subtraction.
  // With more than two classes this is the share of all others together.
  py::object q = p.is_none() ? py::none() : kv::round(py::int_(1) - p, py::int_(2));
  py::object second = G("Prediction")(py::arg("value") = others, py::arg("explanation_features") = py::none(),
                                      py::arg("probability") = q);
  py::list out;
  out.append(first);
  out.append(second);
  return out;
}

// The other predictions that the label map sends to `column` besides
// `prediction`'s own entry; none when `prediction` is not in the map (its
// columns were never learnt, as for a scorer without predictions) or cannot
// be looked up.
py::list rivals_on_column(py::handle label_map, py::handle prediction, py::handle column) {
  py::list rivals;
  // An unhashable prediction cannot be a dictionary key. The error Python sets for it is cleared,
  // because leaving it pending would disturb later calls.
  if (PyObject_Hash(prediction.ptr()) == -1) {
    PyErr_Clear();
    return rivals;
  }
  py::dict map = py::reinterpret_borrow<py::dict>(label_map);
  if (!map.contains(prediction)) return rivals;
  // With the map yes: 1, no: 0, maybe: 1, the prediction "yes" and column 1 give the single rival
  // "maybe".
  for (auto [key, value] : map)
    if (kv::compare(key, prediction, Py_NE) && !value.is_none() && kv::compare(value, column, Py_EQ)) rivals.append(key);
  return rivals;
}

// A map entry that another prediction shares says nothing of the prediction's
// column; the column chosen must be held by no other prediction, else the
// reported class would carry another class's probability and words.
py::object get_label(py::object self) {
  py::object labels = self.attr("labels");
  py::object label_map = self.attr("label_map");
  py::object prediction = self.attr("prediction");
  py::object label;
  // A single most probable column is taken directly. With ties the label map decides if no rival
  // shares its column; otherwise the first label LIME explained is used.
  if (py::len(labels) == 1) {
    label = labels[py::int_(0)];
  } else {
    py::object mapped = label_map.attr("get")(prediction);
    if (!mapped.is_none() && py::len(rivals_on_column(label_map, prediction, mapped)) == 0) label = mapped;
    else label = self.attr("lime_explanation").attr("available_labels")()[py::int_(0)];
  }
  // Applied however the label was chosen. If the record is predicted "no", its top column is 1 and
  // the map holds yes: 1 and no: 0, then "yes" is a rival and the explanation fails with a message
  // instead of showing the words of another class.
  py::list rivals = rivals_on_column(label_map, prediction, label);
  if (!rivals.empty()) kv::raise_plain(std::string(kv::format(kNotMostProbable, prediction, label, rivals[0])).c_str());
  return label;
}

// The largest absolute probability the scorer gave the explained text; 0
// when the explanation does not hold them.
double probability_scale(py::handle lime_explanation) {
  py::object given = py::getattr(lime_explanation, "predict_proba", py::none());
  if (given.is_none()) return 0.0;
  auto p = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(given);
  if (!p) {
    PyErr_Clear();
    return 0.0;
  }
  double scale = 0.0;
  const double* v = p.data();
  // NaN and infinite values are passed over, since they would make the tolerance useless for every
  // weight.
  for (py::ssize_t i = 0; i < p.size(); ++i)
    if (std::isfinite(v[i])) scale = std::max(scale, std::abs(v[i]));
  return scale;
}

// Returns at the first weight that is more than rounding and raises only when there is none, which
// includes an empty list. With a largest probability of 0.9 the tolerance is 9e-15, so a weight of
// 3e-17 is passed over and one of 0.002 ends the search.
void validate_feature_weights(py::object self, py::object weighted_feature_list) {
  const double tolerance = kZeroWeight * probability_scale(self.attr("lime_explanation"));
  for (py::handle item : weighted_feature_list) {
    py::object weight = py::reinterpret_borrow<py::object>(item)[py::int_(1)];
    if (weight.equal(py::int_(0))) continue;
    // Without a known scale the tolerance is 0, and only weights that are exactly zero are passed
    // over.
    if (tolerance > 0 && PyNumber_Check(weight.ptr())) {
      double w = PyFloat_AsDouble(weight.ptr());
      // -1.0 is also a valid weight, so it means failure only when an error is pending. A weight
      // that cannot be converted counts as present.
      if (w == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return;
      }
      if (std::abs(w) <= tolerance) continue;
    }
    return;
  }
  kv::raise_plain(kNoInsight);
}

// A callable split expression gives LIME its tokens as texts, and their
// positions are LIME's; one that gives token maps has them used as they are.
bool holds_token_maps(py::handle tokens) {
  if (!PyList_Check(tokens.ptr()) && !PyTuple_Check(tokens.ptr())) return false;
  // An empty sequence passes as token maps, which leaves the features without positions.
  for (py::handle t : tokens)
    if (!PyDict_Check(t.ptr())) return false;
  return true;
}

py::object get_tokens(py::object self, py::object label) {
  py::object split = self.attr("split_expression");
  // A split expression that is not a string is called on the text. For a pattern, bag mode
  // searches the text for each word, because a feature stands for all occurrences; by position
  // LIME's own offsets are used.
  if (!PyUnicode_Check(split.ptr())) {
    py::object tokens = split(self.attr("input_text"));
    if (holds_token_maps(tokens)) return tokens;
    return response_call(self, "__get_tokens_from_lime")(label);
  }
  if (kv::truthy(self.attr("bow"))) return response_call(self, "__get_tokens_from_input")(label);
  return response_call(self, "__get_tokens_from_lime")(label);
}

// The map that `get_explanation_from_weighted_features` reads; `end_index` lies just past the last
// character.
py::dict token(py::handle begin, py::handle text, py::handle end) {
  py::dict t;
  t["begin_index"] = begin;
  t["text"] = text;
  t["end_index"] = end;
  return t;
}

py::list get_tokens_from_input(py::object self, py::object label) {
  py::object text = self.attr("input_text");
  py::object finditer = G("finditer"), escape = G("escape");
  py::str boundary("\\b");
  py::list tokens;
  for (py::handle item : self.attr("lime_explanation").attr("as_list")(py::arg("label") = label)) {
    py::object word = py::reinterpret_borrow<py::object>(item)[py::int_(0)];
    // Escaped because a feature may hold characters with a meaning in patterns, such as the
    // punctuation between the words of an n-gram.
    py::object escaped = escape(word);
    bool found = false;
    // Word boundaries keep "art" from matching inside "part".
    for (py::handle m : finditer(boundary + escaped + boundary, text)) {
      tokens.append(token(m.attr("start")(), word, m.attr("end")()));
      found = true;
    }
    if (found) continue;
    // A word that begins or ends with a symbol may have no boundary there: "c++" before a space
    // never matches the bounded pattern. Only when that search finds nothing is the plain text
    // searched.
    for (py::handle m : finditer(escaped, text)) tokens.append(token(m.attr("start")(), word, m.attr("end")()));
  }
  return tokens;
}

// Word ids are mapped back to words and offsets the way LIME split the text:
// through the explanation's own domain mapper, or, for an explanation without
// one, an indexed string cut with the response's split expression.
py::list get_tokens_from_lime(py::object self, py::object label) {
  py::object lt = G("lime_text");
  py::object explanation = self.attr("lime_explanation");
  // Pairs of feature id and weight for the chosen label; the mapper turns the ids into words.
  py::object pairs = explanation.attr("local_exp").attr("get")(label);
  py::object mapper = py::getattr(explanation, "domain_mapper", py::none());
  if (mapper.is_none())
    mapper = lt.attr("TextDomainMapper")(lt.attr("IndexedString")(
        py::arg("raw_string") = self.attr("input_text"), py::arg("split_expression") = self.attr("split_expression"),
        py::arg("bow") = false));
  py::object entries = mapper.attr("map_exp_ids")(pairs, py::arg("positions") = true);
  py::list tokens;
  for (py::handle entry : entries) {
    // With positions requested, LIME returns names such as "word_4-10": the text, an underscore,
    // then the start offsets joined by hyphens. Words may contain underscores themselves, so only
    // the last part is taken as offsets and the others are joined again: "a_b_4-10" gives "a_b".
    py::list parts = py::reinterpret_borrow<py::object>(entry)[py::int_(0)].attr("split")("_");
    py::object offsets = parts[py::int_(-1)];
    py::str word = py::str("_").attr("join")(parts[py::slice(0, static_cast<py::ssize_t>(parts.size()) - 1, 1)]);
    // An n-gram's text includes its separators, so start plus length reaches the end of the whole
    // run.
    py::int_ length(py::len(word));
    for (py::handle o : offsets.attr("split")("-")) {
      py::object begin = kv::to_int(o);
      tokens.append(token(begin, word, begin + length));
    }
  }
  return tokens;
}

py::list get_explanation_from_weighted_features(py::object self, py::object weighted_feature_list, py::object tokens) {
  py::object normalised = G("TraitExpressionReader").attr("normalize_feature_weights")(weighted_feature_list);
  py::list features;
  for (py::handle pair : normalised) {
    auto [word, weight] = kv::unpack<2>(pair);
    py::list positions;
    // Tokens are matched by text alone, so a feature receives the positions of every token with
    // its exact text; one that matches none keeps an empty list.
    for (py::handle t : tokens) {
      py::object tok = py::reinterpret_borrow<py::object>(t);
      if (!py::object(tok[py::str("text")]).equal(word)) continue;
      py::list position;
      position.append(tok[py::str("begin_index")]);
      position.append(tok[py::str("end_index")]);
      positions.append(position);
    }
    features.append(G("ExplanationFeature")(py::arg("feature_value") = word, py::arg("weight") = weight,
                                            py::arg("positions") = positions));
  }
  return features;
}

// Names the opposing prediction. A binary problem takes the first value the scorer gave that
// differs from the record's; if it only ever gave the record's own, or the problem is not binary,
// the name is "Others".
py::object get_others_label(py::object self) {
  if (!self.attr("problem_type").is(G("ProblemType").attr("BINARY"))) return py::str("Others");
  py::object prediction = self.attr("prediction");
  for (py::handle p : self.attr("possible_predictions"))
    if (kv::compare(p, prediction, Py_NE)) return py::reinterpret_borrow<py::object>(p);
  return py::str("Others");
}

}  // namespace

PYBIND11_MODULE(token_reasoner, m) {
  // Binding and imports come first, because the class builders below already look up their base
  // classes in `G`, and the functions above find their Python names there when called.
  G.bind(m);
  G.import_from("collections", "Counter");
  G.import_from("re", "finditer");
  G.import_from("re", "escape");
  G.import_module("numpy", "np");
  G.import_module("pandas", "pd");
  G.import_from("lime", "lime_text");
  G.import_from("lime", "explanation", "lime_explanation");
  // The import brings in only NLTK's lazy loader, so the module loads without the corpus;
  // `english_stop_words` handles its absence.
  G.import_from("nltk.corpus", "stopwords");
  G.import_from("kestrava.metrics.explainability.rationale_settings", "ExplainConfig");
  for (const char* name : {"InputDataType", "ExplainabilityMetricType", "ProblemType"})
    G.import_from("kestrava.common.utils.constants", name);
  G.import_from("kestrava.metrics.explainability.entity.constants", "LimeFeatureSelection");
  for (const char* name : {"ExplanationFeature", "Prediction", "LimeExplanation", "LimeExplanationSchema", "Error",
                           "ErrorTarget"})
    G.import_from("kestrava.metrics.explainability.rationale_reply", name);
  G.import_from("kestrava.metrics.explainability.root_reasoner", "BaseExplainer");
  G.import_from("kestrava.metrics.explainability.explainers.lime.trait_expression_reader", "TraitExpressionReader");

  m.def("_without_stop_words", &without_stop_words, py::arg("text"), py::arg("stop_words"),
        py::arg("split_expression") = py::str("\\W+"),
        "The text without its stop words, as the text explainer explains it, and the offset in `text` of each of "
        "its characters.");

  // `ngram_string_init` looks this class up in `G` by name to call LIME's initializer, so the two
  // names must stay the same.
  kv::ClassBuilder(G, "_NgramIndexedString", py::make_tuple(G("lime_text").attr("IndexedString")))
      .doc("LIME indexed string whose features are runs of `ngram` consecutive words (the words of one feature "
           "and the separators between them, as they stand in the text); 1 gives LIME's own features.")
      .def("__init__", &ngram_string_init, py::arg("self"), py::arg("raw_string"),
           py::arg("split_expression") = py::str("\\W+"), py::arg("bow") = true, py::arg("mask_string") = py::none(),
           py::arg("ngram") = 1)
      .def("inverse_removing", &ngram_inverse_removing, py::arg("self"), py::arg("words_to_remove"))
      .finish();

  // The defaults of `explain_instance` match LIME's own, so with `ngram` at 1 it can be called the
  // same way.
  kv::ClassBuilder(G, "_NgramTextExplainer", py::make_tuple(G("lime_text").attr("LimeTextExplainer")))
      .doc("LIME text explainer that also takes `ngram`, the number of consecutive words in one feature.")
      .def("__init__", &ngram_explainer_init, py::arg("self"), py::arg("ngram") = 1)
      .def("explain_instance", &ngram_explain_instance, py::arg("self"), py::arg("text_instance"),
           py::arg("classifier_fn"), py::arg("labels") = py::make_tuple(1), py::arg("top_labels") = py::none(),
           py::arg("num_features") = 10, py::arg("num_samples") = 5000, py::arg("distance_metric") = "cosine",
           py::arg("model_regressor") = py::none())
      .finish();

  // Makes setters for whole-number settings. With `absolute`, None or 0 gives the fallback and -15
  // becomes 15; without it, as for the kernel width, the sign is kept. The lambda holds only the
  // pointer to the attribute name, so callers must pass string literals, which live as long as the
  // program.
  auto int_setting = [](const char* attr, long fallback, bool absolute) {
    return [attr, fallback, absolute](py::object self, py::object v) {
      py::object value = !kv::truthy(v) ? py::object(py::int_(fallback))
                         : absolute     ? count_or(v, fallback)
                                        : py::object(kv::to_int(v));
      py::setattr(self, attr, value);
    };
  };
  auto getter = [](const char* attr) { return [attr](py::object self) { return self.attr(attr); }; };

  // Other functions here call the private methods as `_TokenReasoner__name`, so renaming the class
  // means changing those strings too. The property setters are what `apply_settings` triggers.
  kv::ClassBuilder(G, "TokenReasoner", py::make_tuple(G("BaseExplainer")))
      .doc("Explains the predictions of a text classifier with LIME, token by token.")
      .def("__init__", &reasoner_init, py::arg("self"), py::arg("explain_config"))
      .def("is_supported", &is_supported, py::arg("self"))
      .def("initialize", &initialize, py::arg("self"))
      .def_property("features_count", getter("_features_count"), int_setting("_features_count", 10, true))
      .def_property("perturbations_count", getter("_perturbations_count"),
                    int_setting("_perturbations_count", 5000, true))
      .def_property("bag_of_words", getter("_bag_of_words"), &set_bag_of_words)
      .def_property("exclude_stopwords", getter("_exclude_stopwords"), &set_exclude_stopwords)
      .def_property("ngrams", getter("_ngrams"), &set_ngrams)
      .def_property("feature_selection", getter("_feature_selection"), &set_feature_selection)
      .def_property("kernel_width", getter("_kernel_width"), int_setting("_kernel_width", 25, false))
      .def_property("split_expression", getter("_split_expression"), &set_split_expression)
      .def("explain_data", &explain_data, py::arg("self"), py::arg("data"), py::arg("scoring_fn"))
      .def("__prepare_data", &prepare_data, py::arg("self"), py::arg("data"))
      .def("__explain_row", &explain_row, py::arg("self"), py::arg("data_row"))
      .def("__get_meta_values", &get_meta_values, py::arg("self"), py::arg("data_row"))
      .def("__get_labels", &get_labels, py::arg("self"), py::arg("data_row"))
      .def("__scoring_fn", &scoring_fn, py::arg("self"), py::arg("data"))
      .def("__set_label_map", &set_label_map, py::arg("self"), py::arg("predictions"), py::arg("probabilities"))
      .finish();

  // The argument names and their order follow `response_init`, and the private names are the ones
  // `response_call` looks up.
  kv::ClassBuilder b(G, "LimeTextResponse");
  b.doc("The two predictions of a text explanation: the record's own, with its weighted words and their positions, "
        "and the opposing one.")
      .def("__init__", &response_init, py::arg("self"), py::arg("input_text"), py::arg("split_expression"), py::arg("problem_type"),
           py::arg("lime_explanation"), py::arg("possible_predictions"), py::arg("label_map"), py::arg("prediction"),
           py::arg("probability"), py::arg("labels"), py::arg("bow"))
      .def("__get_predictions", &get_predictions, py::arg("self"))
      .def("__get_label", &get_label, py::arg("self"))
      .def("__validate_feature_weights", &validate_feature_weights, py::arg("self"), py::arg("weighted_feature_list"))
      .def("__get_tokens", &get_tokens, py::arg("self"), py::arg("label"))
      .def("__get_tokens_from_input", &get_tokens_from_input, py::arg("self"), py::arg("label"))
      .def("__get_tokens_from_lime", &get_tokens_from_lime, py::arg("self"), py::arg("label"))
      .def("__get_explanation_from_weighted_features", &get_explanation_from_weighted_features, py::arg("self"),
           py::arg("weighted_feature_list"), py::arg("tokens"))
      .def("__get_others_label", &get_others_label, py::arg("self"))
      .finish();
}
