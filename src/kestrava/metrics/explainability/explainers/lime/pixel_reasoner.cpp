// LIME explainer for images: decodes each record's image, segments it, has
// LIME score perturbed copies through the caller's scoring function and
// returns the input image and two outcome images as base64 PNG text.
//
// Per record: the image payload (HDF5 bytes, read by image_payload.hpp, or an
// array value) becomes a height x width x 3 image; quickshift, tried with
// kernels 4..1 until it yields more segments than features_count, or slic
// cuts it into segments; LIME scores perturbed copies, with segments hidden,
// in batches of 100 through the caller's scoring function (the batch in the
// record's own channel layout) and fits a weight per segment for the labels
// of the record's largest probability; the response reports every segment's
// weight and draws the supporting and the opposing segments.
//
// An explanation peaks at about 640 bytes a pixel (segmentation and LIME's
// batches of 100 perturbed copies), so an image of more pixels than
// max_image_pixels (default 2048 x 2048) is refused for its record; an array
// payload is checked right after it is made into an array, an HDF5 payload
// from what it declares.
#include "image_payload.hpp"
#include "kv/explain_error.hpp"
#include "kv/toolkit.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace py = pybind11;
KV_MODULE_GLOBALS;

namespace {

const char* const kErrorTemplate = "There was an error while computing the explanation. {0}";
const char* const kShapeMessage =
    "Input image data is not in heightxwidthx1 or heightxwidthx3 format. Please enter a valid input";

// Default of max_image_pixels: 2048 x 2048.
constexpr long long kDefaultMaxPixels = 2048LL * 2048LL;

py::object cfg(py::handle self, const char* name) { return self.attr("config").attr(name); }

py::object row_get(py::handle row, py::handle key) { return row.attr("get")(key); }

py::object method(py::handle self, const char* name) {
  return self.attr((std::string("_PixelReasoner__") + name).c_str());
}

// Count setter: a truthy value becomes abs(int(value)), anything else the default.
void set_count(py::object self, const char* slot, py::object value, long fallback) {
  if (kv::truthy(value)) {
    PyObject* a = PyNumber_Absolute(kv::to_int(value).ptr());
    if (!a) throw py::error_already_set();
    py::setattr(self, slot, py::reinterpret_steal<py::object>(a));
  } else {
    py::setattr(self, slot, py::int_(fallback));
  }
}

// max_image_pixels: unset gives the default; otherwise a whole number of at
// least 1 (a text spelling one too), anything else is refused.
void set_pixel_limit(py::object self, py::object value) {
  if (value.is_none()) {
    py::setattr(self, "_max_image_pixels", py::int_(kDefaultMaxPixels));
    return;
  }
  py::object limit;
  if (!PyBool_Check(value.ptr())) {
    try {
      limit = kv::to_int(value);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError)) throw;
      limit = py::object();
    }
  }
  bool whole = limit && (PyUnicode_Check(value.ptr()) || kv::compare(limit, value, Py_EQ));
  if (!whole || kv::compare(limit, py::int_(1), Py_LT))
    kv::raise_value_error(kv::str(kv::format(
        "Setting 'max_image_pixels' of the LIME image explainer must be a whole number of at least 1, got {!r}",
        value)));
  py::setattr(self, "_max_image_pixels", limit);
}

// The limit in force: the default until the setting has been read.
py::object pixel_limit(py::handle self) {
  return py::getattr(self, "_max_image_pixels", py::int_(kDefaultMaxPixels));
}

// Text of an image whose height x width (its first two extents) exceeds the
// limit, else empty; shapes of fewer than two axes are left to the shape check.
std::string too_many_pixels(py::handle self, py::handle shape) {
  if (shape.is_none() || py::len(shape) < 2) return {};
  py::object height = shape[py::int_(0)], width = shape[py::int_(1)];
  py::object pixels = height * width;
  py::object limit = pixel_limit(self);
  if (!kv::compare(pixels, limit, Py_GT)) return {};
  return kv::str(kv::format("{} x {} = {} pixels; at most {} pixels are explained (setting max_image_pixels)",
                            height, width, pixels, limit));
}

// ------------------------------------------------------------- set-up

void init(py::object self, py::object explain_config) {
  G("BaseExplainer").attr("__init__")(self, explain_config);
  py::setattr(self, "is3d", py::bool_(false));
  py::setattr(self, "possible_predictions", py::none());
  py::setattr(self, "label_map", py::none());
}

bool is_supported(py::object self) {
  if (!cfg(self, "input_data_type").is(G("InputDataType").attr("IMAGE"))) return false;
  int found = PySequence_Contains(cfg(self, "metric_types").ptr(), G("ExplainabilityMetricType").attr("LIME").ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

void initialize(py::object self) {
  py::object features = cfg(self, "features");
  if (py::len(features) != 1)
    kv::raise_value_error("There are more than one feature column. Please provide only one feature column.");
  py::setattr(self, "feature", features[py::int_(0)]);
  py::object params = cfg(self, "parameters").attr("get")("lime");
  if (!kv::truthy(params)) params = py::dict();
  py::object get = params.attr("get");
  py::setattr(self, "features_count", get("features_count"));
  py::setattr(self, "perturbations_count", get("perturbations_count"));
  py::setattr(self, "feature_selection", get("feature_selection"));
  py::setattr(self, "image_segment_algo", get("image_segment_algo"));
  py::setattr(self, "max_image_pixels", get("max_image_pixels"));
}

// The shape check: whether an image of this shape is explained, height x
// width x 1 or height x width x 3 (None, an HDF5 dataset without a
// dataspace, is neither); a shape of three axes also records whether the
// image has three channels.
bool check_shape(py::handle self, py::handle shape) {
  if (shape.is_none() || py::len(shape) != 3) return false;
  py::object channels = shape[py::int_(2)];
  py::setattr(self, "is3d", py::bool_(kv::compare(channels, py::int_(3), Py_EQ)));
  return kv::compare(channels, py::int_(1), Py_EQ) || kv::compare(channels, py::int_(3), Py_EQ);
}

bool is_valid_scoring_input(py::object self, py::object test_data_point) {
  return check_shape(self, test_data_point.attr("shape"));
}

py::object prepare_data(py::object self, py::object data) {
  py::list extra;
  extra.append(cfg(self, "prediction_column"));
  extra.append(cfg(self, "probability_column"));
  PyObject* joined = PyNumber_Add(cfg(self, "features").ptr(), extra.ptr());  // list + list; a tuple fails
  if (!joined) throw py::error_already_set();
  py::object columns = py::reinterpret_steal<py::object>(joined);
  py::object meta = cfg(self, "meta_fields");
  if (kv::truthy(meta)) columns.attr("extend")(meta);
  return data[columns];
}

// ------------------------------------------------------------- pipeline

py::object explain_data(py::object self, py::object data, py::object scoring_fn) {
  py::list explanations;
  py::setattr(self, "scoring_fn", scoring_fn);
  py::object prepared = method(self, "prepare_data")(py::arg("data") = data);
  py::object explain_row = method(self, "explain_row");
  for (py::handle record : prepared.attr("to_dict")(py::arg("orient") = "records")) explanations.append(explain_row(record));
  return explanations;
}

py::object error_entity(py::handle failure) {
  return G("LimeExplanation")(py::arg("error") = kv::explanation_error(G, kErrorTemplate, failure, "LIME"));
}

py::object explain_row(py::object self, py::object data_row) {
  py::object entity;
  try {
    kv::as_python([&] {
      py::setattr(self, "meta_values", method(self, "get_meta_values")(py::arg("data_row") = data_row));
      py::object image =
          method(self, "get_input_image")(py::arg("test_instance") = data_row[self.attr("feature")]);
      py::object segmentation_fn = method(self, "get_segmentation_fn")(image);
      py::object labels = method(self, "get_labels")(data_row);
      // LIME cannot select features with no mode at all; "auto" is its own default
      py::object selection = self.attr("feature_selection");
      if (selection.is_none()) selection = py::str("auto");
      py::object explainer = G("lime_image").attr("LimeImageExplainer")(
          py::arg("verbose") = false, py::arg("random_state") = 8, py::arg("feature_selection") = selection);
      py::object explanation = explainer.attr("explain_instance")(
          py::arg("image") = image, py::arg("classifier_fn") = method(self, "scoring_fn"),
          py::arg("labels") = labels, py::arg("hide_color") = 0, py::arg("batch_size") = 100,
          py::arg("segmentation_fn") = segmentation_fn, py::arg("num_samples") = self.attr("perturbations_count"));
      auto [input_features, predictions] = kv::unpack<2>(self.attr("convert_from_db_format")(data_row, explanation));
      entity = G("ImageExplainResponse")(py::arg("input_features") = input_features,
                                         py::arg("predictions") = predictions);
    });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    entity = error_entity(e.value());
  }
  return G("ImageExplainResponseSchema")().attr("dump")(entity);
}

py::object get_meta_values(py::object self, py::object data_row) {
  py::object meta = cfg(self, "meta_fields");
  if (!kv::truthy(meta)) return py::none();
  py::list values;
  for (py::handle field : meta) values.append(data_row[field]);
  py::list rows;
  rows.append(values);
  return G("pd").attr("DataFrame")(rows, py::arg("columns") = meta);
}

// ------------------------------------------------------------- image payload

// bytes, bytearray and memoryview payloads are HDF5 files (a Spark binary
// column reaches pandas as bytearray)
bool is_bytes_like(py::handle v) {
  return PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()) || PyMemoryView_Check(v.ptr());
}

py::object get_input_image(py::object self, py::object test_instance) {
  py::object np = G("np");
  py::object decoded;
  if (is_bytes_like(test_instance)) {
    decoded = method(self, "decode_image_array")(test_instance);  // its size checked before reading
  } else {
    decoded = np.attr("array")(test_instance);
    std::string why = too_many_pixels(self, decoded.attr("shape"));
    if (!why.empty()) kv::raise_value_error("The image is refused: it has " + why);
  }
  if (kv::compare(np.attr("nanmin")(decoded), np.attr("nanmax")(decoded), Py_EQ))
    kv::raise_plain("The input image is not valid. Please enter a valid input image");
  if (!kv::truthy(self.attr("is_valid_scoring_input")(decoded)))
    kv::raise_plain(kShapeMessage);
  // only the channel axis of a grey image is dropped: an image one pixel high
  // or wide keeps its height and width
  bool colour = kv::compare(decoded.attr("shape")[py::int_(2)], py::int_(3), Py_EQ);
  // gray2rgb appends a channel axis to any input in current scikit-image, so
  // an image that already has three channels is passed over
  py::object widened = colour ? decoded : G("gray2rgb")(np.attr("squeeze")(decoded, py::arg("axis") = 2));
  return np.attr("array")(widened);
}

// The bytes of an HDF5 file: the array of its dataset "data", held to the
// pixel limit and the shape check from what it declares.
py::object decode_image_array(py::object self, py::object encoded_image) {
  image_payload::ImageRules rules{[&](py::handle shape) { return too_many_pixels(self, shape); },
                                  [&](py::handle shape) { return check_shape(self, shape); }, kShapeMessage};
  return image_payload::read(encoded_image, rules);
}

// ------------------------------------------------------------- segmentation

py::object quickshift(int kernel_size) {
  py::object fn = G("SegmentationAlgorithm")("quickshift", py::arg("kernel_size") = kernel_size,
                                             py::arg("max_dist") = 200, py::arg("ratio") = 0.2,
                                             py::arg("random_seed") = 7);
  // the wrapper keeps only keywords the scikit-image function takes; where
  // quickshift seeds through `rng` the seed is handed over under that name
  py::object params = fn.attr("target_params");
  py::object target = fn.attr("target_fn");
  if (!params.contains("random_seed") && kv::truthy(G("has_arg")(target, "rng"))) params["rng"] = 7;
  return fn;
}

Py_ssize_t segment_count(py::handle segments) { return py::len(G("np").attr("unique")(segments)); }

py::object get_segmentation_fn(py::object self, py::object image) {
  py::object features_count = self.attr("features_count");
  py::object num_segments = kv::compare(features_count, py::int_(200), Py_GT) ? py::int_(200) : features_count;
  Py_ssize_t wanted = kv::to_int(num_segments).cast<Py_ssize_t>();
  py::object algo = self.attr("image_segment_algo");
  py::object chosen = py::none();
  py::object segments = py::none();
  if (kv::compare(algo, py::str("quickshift"), Py_EQ) || algo.is_none()) {
    for (int kernel_size : {4, 3, 2, 1}) {
      chosen = quickshift(kernel_size);
      segments = chosen(image);
      if (segment_count(segments) > wanted) return chosen;
    }
  }
  if ((kv::compare(algo, py::str("slic"), Py_EQ) || algo.is_none()) && (segments.is_none() || segment_count(segments) < wanted)) {
    py::object n_segments = num_segments;
    if (kv::compare(features_count, G("FEATURES_COUNT"), Py_EQ)) {
      py::object largest = kv::builtins("max")(image.attr("shape"));
      if (kv::compare(largest, py::int_(100), Py_GT)) largest = py::int_(100);
      n_segments = kv::to_int(largest * py::float_(0.7));
    }
    // current scikit-image numbers slic segments from 1, LIME expects ids 0..n-1
    chosen = G("SegmentationAlgorithm")("slic", py::arg("n_segments") = n_segments, py::arg("start_label") = 0);
  }
  if (chosen.is_none())
    kv::raise_value_error(kv::format("Image segmentation algorithm {!r} is not supported; use 'quickshift' or 'slic'",
                                     algo));
  return chosen;
}

// ------------------------------------------------------------- scoring adapter

py::object scoring_fn(py::object self, py::object data) {
  py::object np = G("np");
  // squeeze axes of length one, but keep the batch axis and each image's
  // height, width and channels (images one pixel high or wide included)
  py::object batch = np.attr("asarray")(data);
  py::tuple shape = batch.attr("shape");
  py::list axes;
  for (size_t i = 1; i + 3 < shape.size(); ++i)
    if (kv::compare(shape[i], py::int_(1), Py_EQ)) axes.append(py::int_(i));
  py::object test_data = np.attr("squeeze")(batch, py::arg("axis") = py::tuple(axes));
  if (kv::compare(self.attr("is3d"), py::bool_(false), Py_EQ)) {
    py::object channel = test_data[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                  py::slice(py::none(), py::none(), py::none()),
                                                  py::slice(py::none(), py::none(), py::none()), 1)];
    test_data = np.attr("expand_dims")(channel, -1);
  }
  auto [predictions, probabilities] = kv::unpack<2>(self.attr("scoring_fn")(test_data, self.attr("meta_values")));
  if (!predictions.is_none()) predictions = np.attr("asarray")(predictions);
  probabilities = np.attr("asarray")(probabilities);
  if (predictions.is_none()) {
    py::list indices;
    for (py::handle row : probabilities) indices.append(np.attr("argmax")(row));
    predictions = np.attr("asarray")(indices);
  }
  py::setattr(self, "possible_predictions", np.attr("unique")(predictions).attr("tolist")());
  method(self, "set_label_map")(predictions, probabilities);
  return probabilities;
}

void set_label_map(py::object self, py::object predictions, py::object probabilities) {
  py::dict label_map;
  py::setattr(self, "label_map", label_map);
  if (predictions.is_none() || py::len(probabilities) != py::len(predictions)) return;
  py::object zip = kv::builtins("zip")(probabilities, predictions);
  for (py::handle pair : zip) {
    py::object row = pair[py::int_(0)];
    py::object prediction = pair[py::int_(1)];
    py::object max_prob = kv::builtins("max")(row);
    py::object count = G("Counter")(row)[max_prob];
    if (kv::compare(count, py::int_(1), Py_EQ)) label_map[prediction] = row.attr("tolist")().attr("index")(max_prob);
  }
}

// ------------------------------------------------------------- labels

// The record's probabilities; a JSON text cell is read as the list it holds.
py::object probability_cell(py::object self, py::object data_row) {
  py::object column = cfg(self, "probability_column");
  py::object probabilities = row_get(data_row, column);
  if (PyUnicode_Check(probabilities.ptr())) probabilities = G("json").attr("loads")(probabilities);
  kv::check_probabilities_per_class(column, probabilities);
  return probabilities;
}

py::object get_labels(py::object self, py::object data_row) {
  py::object np = G("np");
  py::object probabilities = probability_cell(self, data_row);
  py::object largest = kv::builtins("max")(probabilities);
  PyObject* hits_ptr = PyObject_RichCompare(np.attr("asarray")(probabilities).ptr(), largest.ptr(), Py_EQ);
  if (!hits_ptr) throw py::error_already_set();
  py::object hits = py::reinterpret_steal<py::object>(hits_ptr);
  return np.attr("argwhere")(hits).attr("flatten")().attr("tolist")();
}

// Labels LIME explained: the explanation's own `available_labels()` where it
// has one; image explanations lack it, so their top labels (or, without
// those, the keys of `local_exp`) stand in, as for LIME's other explanations.
py::object available_labels(py::object explanation) {
  if (py::hasattr(explanation, "available_labels")) return explanation.attr("available_labels")();
  py::object top = py::getattr(explanation, "top_labels", py::none());
  if (kv::truthy(top)) return py::list(top);
  return py::list(explanation.attr("local_exp").attr("keys")());
}

py::object get_label(py::object self, py::object data_row, py::object explanation) {
  py::list labels = method(self, "get_labels")(data_row);
  if (labels.size() == 1) return labels[0];
  py::object prediction = row_get(data_row, cfg(self, "prediction_column"));
  py::object label_map = self.attr("label_map");
  if (!label_map.is_none() && label_map.contains(prediction)) return label_map[prediction];
  return available_labels(explanation)[py::int_(0)];
}

py::object get_others_label(py::object self, py::object data_row) {
  py::object prediction = row_get(data_row, cfg(self, "prediction_column"));
  py::object others = py::str("Others");
  py::object possible = self.attr("possible_predictions");
  if (cfg(self, "problem_type").is(G("ProblemType").attr("BINARY")) && !possible.is_none() &&
      possible.contains(prediction)) {
    for (py::handle entry : possible)
      if (!kv::compare(entry, prediction, Py_EQ)) return py::reinterpret_borrow<py::object>(entry);
  }
  return others;
}

// ------------------------------------------------------------- response

py::object convert_from_db_format(py::object self, py::object data_row, py::object explanation) {
  py::object label = method(self, "get_label")(data_row, explanation);
  py::setattr(self, "input_image_array", explanation.attr("image").attr("tolist")());
  py::setattr(self, "feature_matrix", explanation.attr("segments").attr("tolist")());

  py::object local_exp = explanation.attr("local_exp");
  bool found = false;
  for (auto item : local_exp.attr("items")()) {
    py::object index = item[py::int_(0)];
    if (!kv::compare(index, label, Py_EQ)) continue;
    py::list pairs;
    for (py::handle pair : item[py::int_(1)]) {
      auto [segment, weight] = kv::unpack<2>(pair);
      pairs.append(py::make_tuple(kv::pystr(segment), weight));
    }
    py::setattr(self, "label", kv::pystr(index));
    py::setattr(self, "total_features", pairs);
    found = true;
    break;
  }
  if (!found) kv::raise(kv::builtins("IndexError"), "list index out of range");

  py::list feature_weights;
  py::list weights;
  for (py::handle pair : self.attr("total_features")) {
    auto [segment, weight] = kv::unpack<2>(pair);
    feature_weights.append(py::make_tuple(kv::to_int(segment), weight));
    weights.append(weight);
  }
  py::setattr(self, "feature_weights", feature_weights);
  if (!kv::truthy(G("np").attr("any")(weights)))
    kv::raise_plain("Unable to generate an explanation as the feature weights are all zeros");

  auto [positive, negative] = kv::unpack<2>(self.attr("_split_features")());
  py::object positive_image = self.attr("_get_outcome_image")(py::arg("features") = positive);
  py::object negative_image = self.attr("_get_outcome_image")(py::arg("features") = negative);
  py::object input_image = self.attr("_convert_to_base64")(self.attr("input_image_array"));

  size_t used_positive = py::len(positive), used_negative = py::len(negative);
  py::dict input;
  input["full_image"] = input_image;
  input["total_features"] = py::int_(feature_weights.size());
  input["used_features"] = py::int_(used_positive + used_negative);
  py::list input_features;
  input_features.append(input);

  py::object probability = kv::builtins("max")(probability_cell(self, data_row));
  py::object others_label = method(self, "get_others_label")(data_row);
  py::object value = row_get(data_row, cfg(self, "prediction_column"));
  if (value.is_none()) value = py::str("positive");

  size_t total_positive = 0, total_negative = 0;
  for (py::handle w : weights) {
    if (kv::compare(w, py::int_(0), Py_GE)) ++total_positive;
    if (kv::compare(w, py::int_(0), Py_LT)) ++total_negative;
  }
  auto prediction = [](py::object p, py::object v, py::object image, size_t total, size_t used) {
    py::dict shown;
    shown["full_image"] = image;
    shown["total_features"] = py::int_(total);
    shown["used_features"] = py::int_(used);
    py::list explanation_list;
    explanation_list.append(shown);
    py::dict out;
    out["probability"] = p;
    out["value"] = v;
    out["explanation"] = explanation_list;
    return out;
  };
  py::list predictions;
  predictions.append(prediction(probability, value, positive_image, total_positive, used_positive));
  predictions.append(prediction(py::int_(1) - probability, others_label, negative_image, total_negative, used_negative));
  return py::make_tuple(input_features, predictions);
}

py::object split_features(py::object self, py::object heuristic, py::object min_weight) {
  py::list positive, negative;
  for (py::handle pair : self.attr("feature_weights")) {
    auto [segment, weight] = kv::unpack<2>(pair);
    (kv::compare(weight, py::int_(0), Py_GE) ? positive : negative).append(py::make_tuple(segment, weight));
  }
  py::object kinds = G("ImageHeuristic");
  Py_ssize_t cut = -1;
  if (heuristic.is(kinds.attr("TOP_5_POSITIVE_TOP_5_NEGATIVE"))) {
    cut = 5;
  } else if (heuristic.is(kinds.attr("TOP_5_POSITIVE_TOP_5_NEGATIVE_THRESHOLD"))) {
    py::object threshold = G("math").attr("ceil")(py::float_(0.2) * py::int_(positive.size() + negative.size()));
    cut = std::min<Py_ssize_t>(threshold.cast<Py_ssize_t>(), 5);
  }
  if (cut < 0) return py::make_tuple(positive, negative);
  return py::make_tuple(positive[py::slice(0, cut, 1)], negative[py::slice(0, cut, 1)]);
}

// ------------------------------------------------------------- images

py::object get_outcome_image(py::object self, py::object features) {
  py::object np = G("np");
  py::object image = self.attr("input_image_array");
  py::object outcome = np.attr("zeros")(np.attr("shape")(image));
  py::list ids;
  for (py::handle pair : features) {
    auto [segment, weight] = kv::unpack<2>(pair);
    ids.append(segment);
  }
  if (!ids.empty()) {
    py::object mask = np.attr("isin")(np.attr("asarray")(self.attr("feature_matrix")), ids);
    outcome[mask] = np.attr("asarray")(image)[mask];
  }
  return self.attr("_convert_to_base64")(outcome);
}

// How a picture's samples come from the explained image's values:
// (value - offset) x factor, rounded and held to 0..255, NaN drawn black.
struct SampleScale {
  double offset = 0, factor = 1;
};

// The conversion the explained image's values take: whole numbers within
// 0..255 stay as they are, floats within [0, 1] (and booleans) are scaled by
// 255, and any other range is stretched from its smallest to its largest
// value onto 0..255.
SampleScale sample_scale(py::object reference) {
  py::object np = G("np");
  py::object values = np.attr("asarray")(reference);
  std::string kind = kv::str(values.attr("dtype").attr("kind"));
  if (kind == "b") return {0, 255};
  py::object floats = np.attr("asarray")(values, np.attr("float64"));
  double low = np.attr("nanmin")(floats).cast<double>(), high = np.attr("nanmax")(floats).cast<double>();
  if (kind == "f" && low >= 0 && high <= 1) return {0, 255};
  bool whole = kind != "f" || kv::truthy(np.attr("all")(np.attr("logical_or")(
                                  np.attr("equal")(floats, np.attr("floor")(floats)), np.attr("isnan")(floats))));
  if (whole && low >= 0 && high <= 255) return {0, 1};
  if (!std::isfinite(low) || !std::isfinite(high))
    kv::raise_value_error("The image cannot be drawn: its values are not all finite");
  return {low, high > low ? 255.0 / (high - low) : 0.0};
}

py::object picture_samples(py::object image, const SampleScale& scale) {
  py::object np = G("np");
  py::object floats = np.attr("asarray")(image, np.attr("float64"));
  py::object scaled = (floats - py::float_(scale.offset)) * py::float_(scale.factor) + py::float_(0.499999999);
  py::object held = np.attr("clip")(np.attr("nan_to_num")(scaled, py::arg("nan") = 0.0), 0, 255);
  return held.attr("astype")(np.attr("uint8"));
}

py::object convert_to_base64(py::object self, py::object image_array) {
  py::object np = G("np");
  py::object array = np.attr("asarray")(image_array);
  py::tuple shape = array.attr("shape");
  bool grey = shape.size() == 2 || (shape.size() > 0 && kv::compare(shape[shape.size() - 1], py::int_(1), Py_EQ));
  py::object samples = array;  // 16-bit grey samples are written as they are
  if (!grey || !kv::compare(array.attr("dtype"), np.attr("uint16"), Py_EQ)) {
    // the explained image's conversion serves all three pictures
    py::object reference = py::getattr(self, "input_image_array", py::none());
    samples = picture_samples(array, sample_scale(reference.is_none() ? array : reference));
  }
  py::object imageio = G("imageio");
  py::object png = imageio.attr("imwrite")(imageio.attr("RETURN_BYTES"), samples, "png");
  return G("base64").attr("b64encode")(png).attr("decode")("ascii");
}

}  // namespace

PYBIND11_MODULE(pixel_reasoner, m) {
  G.bind(m);
  G.import_module("numpy", "np");
  G.import_module("pandas", "pd");
  G.import_module("base64");
  G.import_module("math");
  G.import_module("json");
  image_payload::bind(m);  // uuid, os, zlib, mkdtemp and h5py
  G.import_from("collections", "Counter");
  G.import_from("skimage.color", "gray2rgb");
  G.import_from("lime", "lime_image");
  G.import_from("lime.wrappers.scikit_image", "SegmentationAlgorithm");
  G.import_from("lime.utils.generic_utils", "has_arg");
  G.import_module("imageio");
  G.import_from("kestrava.common.utils.constants", "InputDataType");
  G.import_from("kestrava.common.utils.constants", "ProblemType");
  G.import_from("kestrava.common.utils.constants", "ExplainabilityMetricType");
  G.import_from("kestrava.metrics.explainability.root_reasoner", "BaseExplainer");
  G.import_from("kestrava.metrics.explainability.rationale_settings", "ExplainConfig");
  G.import_from("kestrava.metrics.explainability.entity.constants", "FEATURES_COUNT");
  G.import_from("kestrava.metrics.explainability.entity.constants", "ImageHeuristic");
  G.import_from("kestrava.metrics.explainability.rationale_reply", "ImageExplainResponse");
  G.import_from("kestrava.metrics.explainability.rationale_reply", "ImageExplainResponseSchema");
  G.import_from("kestrava.metrics.explainability.rationale_reply", "LimeExplanation");
  G.import_from("kestrava.metrics.explainability.rationale_reply", "Error");
  G.import_from("kestrava.metrics.explainability.rationale_reply", "ErrorTarget");
  py::list no_features;

  kv::ClassBuilder(G, "PixelReasoner", py::make_tuple(G("BaseExplainer")))
      .doc("LIME explainer for image classifications.")
      .def("__init__", &init, py::arg("self"), py::arg("explain_config"))
      .def("is_supported", &is_supported, py::arg("self"))
      .def("initialize", &initialize, py::arg("self"))
      .def_property(
          "features_count", [](py::object self) { return self.attr("_features_count"); },
          [](py::object self, py::object v) { set_count(self, "_features_count", v, 10); })
      .def_property(
          "perturbations_count", [](py::object self) { return self.attr("_perturbations_count"); },
          [](py::object self, py::object v) { set_count(self, "_perturbations_count", v, 1000); })
      .def_property(
          "max_image_pixels", [](py::object self) { return self.attr("_max_image_pixels"); }, &set_pixel_limit)
      .def("explain_data", &explain_data, py::arg("self"), py::arg("data"), py::arg("scoring_fn"))
      .def("__scoring_fn", &scoring_fn, py::arg("self"), py::arg("data"))
      .def("__set_label_map", &set_label_map, py::arg("self"), py::arg("predictions"), py::arg("probabilities"))
      .def("__prepare_data", &prepare_data, py::arg("self"), py::arg("data"))
      .def("__explain_row", &explain_row, py::arg("self"), py::arg("data_row"))
      .def("__get_input_image", &get_input_image, py::arg("self"), py::arg("test_instance"))
      .def("convert_from_db_format", &convert_from_db_format, py::arg("self"), py::arg("data_row"),
           py::arg("explanation"))
      .def("__get_meta_values", &get_meta_values, py::arg("self"), py::arg("data_row"))
      .def("__get_labels", &get_labels, py::arg("self"), py::arg("data_row"))
      .def("__get_segmentation_fn", &get_segmentation_fn, py::arg("self"), py::arg("image"))
      .def("__decode_image_array", &decode_image_array, py::arg("self"), py::arg("encoded_image"))
      .def("is_valid_scoring_input", &is_valid_scoring_input, py::arg("self"), py::arg("test_data_point"))
      .def("_split_features", &split_features, py::arg("self"),
           py::arg("heuristic") = G("ImageHeuristic").attr("DEFAULT"), py::arg("min_weight") = 0.0)
      .def("_get_outcome_image", &get_outcome_image, py::arg("self"), py::arg("features") = no_features)
      .def("_convert_to_base64", &convert_to_base64, py::arg("self"), py::arg("image_array"))
      .def("__get_others_label", &get_others_label, py::arg("self"), py::arg("data_row"))
      .def("__get_label", &get_label, py::arg("self"), py::arg("data_row"), py::arg("explanation"))
      .finish();
}
