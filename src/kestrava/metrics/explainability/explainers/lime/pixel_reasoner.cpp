// LIME explainer for images: decodes each record's image, segments it, has
// LIME score perturbed copies through the caller's scoring function and
// returns the input image and two outcome images as base64 PNG text.
//
// An image payload given as bytes is an HDF5 file whose dataset "data" holds
// the image. The file is only ever read from itself: every link on the way to
// "data" is looked at before it is followed (external links, and soft links
// that lead to one, are refused), a dataset whose values lie in other files
// (external raw storage, virtual datasets) is refused, and so is one whose
// element type is not a fixed-size number or that names a filter HDF5 does not
// have built in (HDF5 would look for it in the host's plug-in folders); the
// declared size is checked against kMaxElements / kMaxBytes, its height x
// width against the setting max_image_pixels, the extent of a chunked
// dataset's chunks (HDF5 decompresses a chunk whole, and a chunk may be far
// larger than the data) the same way, and the declared shape by the same
// shape check that a decoded image passes, before anything is read. Then,
// for a deflate pipeline (with shuffle and Fletcher32 only), each stored
// chunk's stream is inflated in small pieces and counted, and a stream that
// inflates past its chunk is refused before HDF5 inflates it whole.
//
// An explanation peaks at about 640 bytes a pixel (segmentation and LIME's
// batches of 100 perturbed copies), so an image of more pixels than
// max_image_pixels (default 2048 x 2048) is refused for its record; an array
// payload is checked right after it is made into an array.
#include "kv/explain_error.hpp"
#include "kv/toolkit.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
KV_MODULE_GLOBALS;

namespace {

const char* const kErrorTemplate = "There was an error while computing the explanation. {0}";
const char* const kOneNumber =
    "The probability column {0!r} holds the single number {1}; it needs one probability per class, such as "
    "[0.1, 0.9].";
const char* const kShapeMessage =
    "Input image data is not in heightxwidthx1 or heightxwidthx3 format. Please enter a valid input";

// Largest "data" read from a payload: 8192 x 8192 x 4 elements, and as many
// bytes as that many 8-byte numbers take (2 GiB).
constexpr long long kMaxElements = 8192LL * 8192LL * 4LL;
constexpr long long kMaxBytes = kMaxElements * 8LL;
// Default of max_image_pixels: 2048 x 2048.
constexpr long long kDefaultMaxPixels = 2048LL * 2048LL;
// Soft links followed on the way to "data" (HDF5's own default limit).
constexpr int kMaxSoftLinks = 16;
// Filters HDF5 has built in (deflate, shuffle, Fletcher32, szip, n-bit,
// scale-offset) and LZF, which h5py registers itself.
constexpr long kBuiltInFilters[] = {1, 2, 3, 4, 5, 6, 32000};

py::object cfg(py::handle self, const char* name) { return self.attr("config").attr(name); }

py::object row_get(py::handle row, py::handle key) { return row.attr("get")(key); }

py::object method(py::handle self, const char* name) {
  return self.attr((std::string("_PixelReasoner__") + name).c_str());
}

bool eq(py::handle a, py::handle b) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
  if (!r) throw py::error_already_set();
  return kv::truthy(py::reinterpret_steal<py::object>(r));
}

bool cmp(py::handle a, py::handle b, int op) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (!r) throw py::error_already_set();
  return kv::truthy(py::reinterpret_steal<py::object>(r));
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
  bool whole = limit && (PyUnicode_Check(value.ptr()) || eq(limit, value));
  if (!whole || cmp(limit, py::int_(1), Py_LT))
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
  if (!cmp(pixels, limit, Py_GT)) return {};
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
  py::setattr(self, "is3d", py::bool_(eq(channels, py::int_(3))));
  return eq(channels, py::int_(1)) || eq(channels, py::int_(3));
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
  if (eq(np.attr("nanmin")(decoded), np.attr("nanmax")(decoded)))
    kv::raise_plain("The input image is not valid. Please enter a valid input image");
  if (!kv::truthy(self.attr("is_valid_scoring_input")(decoded)))
    kv::raise_plain(kShapeMessage);
  // only the channel axis of a grey image is dropped: an image one pixel high
  // or wide keeps its height and width
  bool colour = eq(decoded.attr("shape")[py::int_(2)], py::int_(3));
  // gray2rgb appends a channel axis to any input in current scikit-image, so
  // an image that already has three channels is passed over
  py::object widened = colour ? decoded : G("gray2rgb")(np.attr("squeeze")(decoded, py::arg("axis") = 2));
  return np.attr("array")(widened);
}

[[noreturn]] void refuse(const std::string& why) {
  kv::raise_value_error("The image payload is refused: its dataset \"data\" " + why);
}

py::bytes absolute(const std::vector<std::string>& components) {
  std::string path;
  for (const std::string& c : components) path += "/" + c;
  return py::bytes(path.empty() ? std::string("/") : path);
}

// The dataset "data" of an open payload file, reached through hard links and
// soft links inside the file only. Each link is inspected (H5Lget_info does
// not follow it) before it is taken, so an external link is never opened.
py::object payload_dataset(py::object store) {
  py::object h5py = G("h5py");
  py::object h5l = h5py.attr("h5l");
  py::object hard = h5l.attr("TYPE_HARD"), soft = h5l.attr("TYPE_SOFT"), external = h5l.attr("TYPE_EXTERNAL");
  std::deque<std::string> pending{"data"};
  std::vector<std::string> resolved;  // hard-link components from the root
  int soft_links = 0;
  while (!pending.empty()) {
    std::string name = pending.front();
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    py::object group = store[absolute(resolved)];
    if (!py::isinstance(group, h5py.attr("Group"))) refuse("lies below an object that is not a group");
    py::object links = group.attr("id").attr("links");
    py::bytes key(name);
    if (!kv::truthy(links.attr("exists")(key))) {
      group[key];  // h5py's own "not found" error
      refuse("is not found");
    }
    py::object type = links.attr("get_info")(key).attr("type");
    if (eq(type, hard)) {
      resolved.push_back(name);
    } else if (eq(type, soft)) {
      if (++soft_links > kMaxSoftLinks)
        refuse("is reached through more than " + std::to_string(kMaxSoftLinks) + " soft links");
      std::string target = py::bytes(links.attr("get_val")(key));
      if (!target.empty() && target[0] == '/') resolved.clear();
      std::vector<std::string> parts;
      size_t from = 0;
      for (size_t at; (at = target.find('/', from)) != std::string::npos; from = at + 1)
        parts.push_back(target.substr(from, at - from));
      parts.push_back(target.substr(from));
      pending.insert(pending.begin(), parts.begin(), parts.end());
    } else if (eq(type, external)) {
      refuse("is, or is reached through, an external link to another file");
    } else {
      refuse("is reached through a link of a user-defined kind");
    }
  }
  py::object dataset = store[absolute(resolved)];
  if (!py::isinstance(dataset, h5py.attr("Dataset"))) refuse("is not a dataset");
  return dataset;
}

// Booleans, integers (enumerations read as their integer codes) and floats:
// each element takes exactly its item size.
bool fixed_size_number(py::handle dtype) {
  std::string kind = kv::str(dtype.attr("kind"));
  return (kind == "b" || kind == "i" || kind == "u" || kind == "f") && dtype.attr("fields").is_none() &&
         dtype.attr("subdtype").is_none();
}

// One filter of a dataset's pipeline: its id and its parameters (cd_values).
struct Filter {
  long id;
  py::object values;
};

// The filter pipeline in write order (HDF5 reads through it in reverse).
std::vector<Filter> filter_pipeline(py::object dataset) {
  py::object plist = dataset.attr("id").attr("get_create_plist")();
  long count = kv::to_int(plist.attr("get_nfilters")()).cast<long>();
  std::vector<Filter> pipeline;
  for (long i = 0; i < count; ++i) {
    py::object filter = plist.attr("get_filter")(i);
    pipeline.push_back({kv::to_int(filter[py::int_(0)]).cast<long>(), filter[py::int_(2)]});
  }
  return pipeline;
}

// Refuses a filter that is not built in before HDF5 would search for it.
void check_filters(const std::vector<Filter>& pipeline) {
  for (const Filter& filter : pipeline)
    if (std::find(std::begin(kBuiltInFilters), std::end(kBuiltInFilters), filter.id) == std::end(kBuiltInFilters))
      refuse("is stored through filter " + std::to_string(filter.id) +
             ", which is neither built into HDF5 nor LZF");
}

// Refuses an extent (the declared shape, or the shape of a chunk) whose
// elements or bytes exceed the caps or whose height x width exceeds the pixel
// limit; `lead` says which extent the message is about. None (no dataspace)
// holds no elements.
void check_extent(py::handle self, py::handle shape, py::handle itemsize, const std::string& lead) {
  py::object elements = py::int_(shape.is_none() ? 0 : 1);
  if (!shape.is_none())
    for (py::handle extent : shape) elements = elements * py::reinterpret_borrow<py::object>(extent);
  py::object bytes = elements * itemsize;
  if (cmp(elements, py::int_(kMaxElements), Py_GT) || cmp(bytes, py::int_(kMaxBytes), Py_GT))
    refuse(lead + kv::str(kv::format("{} elements ({} bytes); at most {} elements and {} bytes are read", elements,
                                     bytes, py::int_(kMaxElements), py::int_(kMaxBytes))));
  std::string why = too_many_pixels(self, shape);
  if (!why.empty()) refuse(lead + why);
}

// "A x B x C" of an extent.
std::string extents_text(py::handle shape) {
  std::string text;
  for (py::handle extent : shape) text += (text.empty() ? "" : " x ") + kv::str(extent);
  return text;
}

// Refuses a dataset whose values lie outside the file, whose declared size or
// chunk size exceeds the caps or the pixel limit, whose elements are not
// fixed-size numbers, that needs a filter from outside or whose shape the
// shape check refuses; nothing of its values has been read yet.
void check_declared(py::handle self, py::object dataset, const std::vector<Filter>& pipeline) {
  if (kv::truthy(dataset.attr("is_virtual"))) refuse("is a virtual dataset, whose values lie in other files");
  if (!dataset.attr("external").is_none()) refuse("keeps its values in external raw files");
  py::object shape = dataset.attr("shape");
  py::object dtype = dataset.attr("dtype");
  check_extent(self, shape, dtype.attr("itemsize"), "declares ");
  // None unless the layout is chunked
  py::object chunks = dataset.attr("chunks");
  if (!chunks.is_none())
    check_extent(self, chunks, dtype.attr("itemsize"),
                 "is stored in chunks of " + extents_text(chunks) + ", which HDF5 decompresses whole; a chunk holds ");
  if (!fixed_size_number(dtype))
    refuse(kv::str(kv::format("has the element type {}; only booleans, integers and floats of fixed size are read",
                              dtype)));
  check_filters(pipeline);
  if (!check_shape(self, shape)) kv::raise_plain(kShapeMessage);
}

// ------------------------------------------------------------- deflate streams
//
// HDF5's deflate filter inflates a chunk's stream until the stream ends,
// growing its buffer as it goes, however far past the chunk that reaches. So
// before a chunked dataset stored through deflate is read, the chunk index is
// gone over and each stored chunk's streams are inflated here, as the chunk is
// visited, in pieces that are thrown away, and counted. A deflate may give
// back no more than it was given on write: the chunk's elements x itemsize,
// grown by what each filter applied before it can make of that
// (`most_written`). The chunk's filters are undone in read order down to the
// first deflate of the write order; shuffle, Fletcher32 and deflate are undone
// here, and a scale-offset, n-bit, szip or LZF filter on that way (one applied
// after a deflate, which h5py's own options never write) ends the check of
// the chunk, since its format is not decoded here. A stream that zlib fails
// on, or that is cut short, within kOvershootTried bytes past its size is left
// to HDF5, which fails on it.

constexpr long kDeflate = 1, kShuffle = 2, kFletcher32 = 3, kSzip = 4, kNbit = 5, kScaleOffset = 6, kLzf = 32000;
// Largest piece of inflated output held at a time.
constexpr long long kInflatePiece = 1LL << 18;
// How far past its size a stream is inflated to learn whether zlib fails on it.
constexpr long long kOvershootTried = 1LL << 20;

// The most bytes a filter writes for n bytes given to it: zlib's
// compressBound for deflate (HDF5's compress2), a 4-byte checksum for
// Fletcher32, a 4-byte size for szip, scale-offset's 21-byte header and one
// spare byte, LZF's control byte per 32 literals; shuffle and n-bit write at
// most what they are given.
long long most_written(long id, long long n) {
  switch (id) {
    case kDeflate: return n + (n >> 12) + (n >> 14) + (n >> 25) + 13;
    case kFletcher32: return n + 4;
    case kSzip: return n + 4;
    case kScaleOffset: return n + 22;
    case kLzf: return n + (n + 31) / 32;
    default: return n;
  }
}

// What each filter applied to a chunk may give back on read: the most bytes
// it was given on write, for a chunk of chunk_bytes; `applied` lists the
// filters the chunk went through, in write order.
std::vector<long long> most_given(const std::vector<Filter>& pipeline, const std::vector<size_t>& applied,
                                  long long chunk_bytes) {
  std::vector<long long> given;
  long long size = chunk_bytes;
  for (size_t k : applied) {
    given.push_back(size);
    size = most_written(pipeline[k].id, size);
  }
  return given;
}

// What undoing a filter came to: the bytes it was given, counted (a deflate
// stream's up to limit + 1 bytes and held only when kept).
struct Undone {
  long long size = 0;
  py::object data;
};

// Inflates a zlib stream as HDF5's deflate filter does (whatever follows the
// stream's end is ignored) in pieces of at most kInflatePiece bytes, until it
// ends or more than cap bytes have come out; keeps the output if asked. Empty
// when zlib fails on the stream or the input ends before the stream does (so
// does HDF5's filter).
std::optional<Undone> inflate_bounded(py::object stream, long long cap, bool keep) {
  Undone result;
  py::list pieces;
  py::object inflater = G("zlib").attr("decompressobj")();
  py::object decompress = inflater.attr("decompress");
  py::object input = stream;
  try {
    while (result.size <= cap) {
      Py_ssize_t left = py::len(input);
      py::object piece = decompress(input, std::min(kInflatePiece, cap - result.size + 1));
      Py_ssize_t made = py::len(piece);
      result.size += made;
      if (keep) pieces.append(piece);
      if (kv::truthy(inflater.attr("eof"))) break;
      input = inflater.attr("unconsumed_tail");
      if (made == 0 && py::len(input) >= left) return std::nullopt;  // the input ends before the stream
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(G("zlib").attr("error"))) throw;
    return std::nullopt;
  }
  if (keep) result.data = py::bytes("").attr("join")(pieces);
  return result;
}

// HDF5's shuffle undone: byte j of element i was moved to j x count + i;
// bytes past the last whole element stay where they are.
py::object unshuffle(py::object data, long long size) {
  long long length = static_cast<long long>(py::len(data));
  long long count = size > 0 ? length / size : 0;
  if (size <= 1 || count <= 1) return data;
  py::object np = G("np");
  py::object bytes = np.attr("frombuffer")(data, np.attr("uint8"));
  py::object planes = bytes[py::slice(0, count * size, 1)].attr("reshape")(size, count);
  return planes.attr("T").attr("tobytes")() + bytes[py::slice(count * size, length, 1)].attr("tobytes")();
}

// Undoes one filter on what it wrote: a deflate stream is inflated up to
// limit + kOvershootTried bytes, its output kept if asked. Empty when HDF5
// fails on the bytes, or when the filter is not undone here.
std::optional<Undone> undo_filter(const Filter& filter, py::object data, long long limit, bool keep) {
  if (filter.id == kDeflate) return inflate_bounded(data, limit + kOvershootTried, keep);
  Py_ssize_t length = py::len(data);
  if (filter.id == kFletcher32) {
    if (length < 4) return std::nullopt;
    return Undone{length - 4, data[py::slice(0, length - 4, 1)]};
  }
  if (filter.id == kShuffle) {
    if (py::len(filter.values) != 1) return std::nullopt;
    return Undone{length, unshuffle(data, kv::to_int(filter.values[py::int_(0)]).cast<long long>())};
  }
  return std::nullopt;
}

// Bit k of a chunk's filter mask: filter k was skipped for the chunk.
bool skipped(long long mask, size_t k) { return k < 32 && ((mask >> k) & 1); }

// One dataset's chunk layout, as the stream check needs it.
struct ChunkLayout {
  std::vector<Filter> pipeline;
  long long chunk_bytes;
  std::string chunks_text;
  py::object read_chunk;  // the dataset's read_direct_chunk
};

// Undoes a stored chunk's filters in read order and refuses the payload when
// a deflate stream inflates past what it may give back there.
void check_chunk_stream(const ChunkLayout& layout, py::handle offset) {
  py::object stored;
  try {
    stored = layout.read_chunk(offset);
  } catch (py::error_already_set& e) {
    // no storage (HDF5 reads fill values) or bytes HDF5 cannot read either
    if (!e.matches(PyExc_Exception)) throw;
    return;
  }
  auto [mask_object, data] = kv::unpack<2>(stored);
  long long mask = kv::to_int(mask_object).cast<long long>();
  std::vector<size_t> applied;
  for (size_t k = 0; k < layout.pipeline.size(); ++k)
    if (!skipped(mask, k)) applied.push_back(k);
  auto first = std::find_if(applied.begin(), applied.end(),
                            [&](size_t k) { return layout.pipeline[k].id == kDeflate; });
  if (first == applied.end()) return;
  std::vector<long long> given = most_given(layout.pipeline, applied, layout.chunk_bytes);
  for (size_t at = applied.size(); at-- > static_cast<size_t>(first - applied.begin());) {
    const Filter& filter = layout.pipeline[applied[at]];
    bool last = applied.begin() + at == first;
    std::optional<Undone> undone = undo_filter(filter, data, given[at], !last);
    if (!undone) return;
    if (filter.id == kDeflate && undone->size > given[at]) {
      std::string past = last ? "the chunk's " + std::to_string(given[at]) + " bytes"
                              : std::to_string(given[at]) + " bytes, the most deflate makes of the chunk's " +
                                    std::to_string(layout.chunk_bytes) + " bytes";
      refuse("is stored in chunks of " + layout.chunks_text + ", whose deflate streams HDF5 inflates whole; the "
             "stream of the chunk at offset " + kv::str(offset) + " inflates past " + past);
    }
    if (last) return;
    data = undone->data;
  }
}

// Checks the deflate streams of a chunked dataset stored through deflate,
// each chunk as the chunk index is gone over, holding none; a chunk wholly
// outside the dataset's extent is not read and is passed over.
void check_deflate_streams(py::object dataset, const std::vector<Filter>& pipeline) {
  py::object chunks = dataset.attr("chunks");
  bool deflate = std::any_of(pipeline.begin(), pipeline.end(), [](const Filter& f) { return f.id == kDeflate; });
  if (chunks.is_none() || !deflate) return;
  long long chunk_bytes = kv::to_int(dataset.attr("dtype").attr("itemsize")).cast<long long>();
  for (py::handle extent : chunks) chunk_bytes *= kv::to_int(extent).cast<long long>();
  ChunkLayout layout{pipeline, chunk_bytes, extents_text(chunks), dataset.attr("id").attr("read_direct_chunk")};
  py::tuple shape = dataset.attr("shape");
  std::exception_ptr failure;  // a failure of the check itself, not of the index
  py::cpp_function visit([&](py::object info) -> py::object {
    try {
      py::tuple offset = info.attr("chunk_offset");
      for (size_t axis = 0; axis < offset.size() && axis < shape.size(); ++axis)
        if (cmp(offset[axis], shape[axis], Py_GE)) return py::none();
      check_chunk_stream(layout, offset);
      return py::none();
    } catch (...) {
      failure = std::current_exception();
      return py::bool_(true);  // stops the walk
    }
  });
  try {
    dataset.attr("id").attr("chunk_iter")(visit);
  } catch (py::error_already_set& e) {
    if (failure || !e.matches(PyExc_Exception)) throw;
    refuse("has a chunk index that cannot be gone over (" + kv::str(e.value()) +
           "), so what its chunks inflate to cannot be checked");
  }
  if (failure) std::rethrow_exception(failure);
}

py::object decode_image_array(py::object self, py::object encoded_image) {
  py::object directory = G("mkdtemp")();
  py::object path = kv::pystr(directory) + py::str("/image_payload_") + kv::pystr(G("uuid").attr("uuid4")()) +
                    py::str(".hdf5");
  py::object result;
  std::exception_ptr failure;
  try {
    kv::as_python([&] {
      py::object file = G("open")(path, "wb");
      try {
        file.attr("write")(encoded_image);
      } catch (...) {
        try { file.attr("close")(); } catch (py::error_already_set&) {}
        throw;
      }
      file.attr("close")();
      py::object store = G("h5py").attr("File")(path, "r");
      try {
        py::object dataset = payload_dataset(store);
        std::vector<Filter> pipeline = filter_pipeline(dataset);
        check_declared(self, dataset, pipeline);
        check_deflate_streams(dataset, pipeline);
        result = dataset[py::tuple()];
      } catch (...) {
        try { store.attr("close")(); } catch (py::error_already_set&) {}
        throw;
      }
      store.attr("close")();
    });
  } catch (...) {
    failure = std::current_exception();
  }
  // the file and its folder go, whatever happened; failing to remove them is
  // not reported
  try { G("os").attr("remove")(path); } catch (py::error_already_set&) {}
  try { G("os").attr("rmdir")(directory); } catch (py::error_already_set&) {}
  if (failure) std::rethrow_exception(failure);
  return result;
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
  py::object num_segments = cmp(features_count, py::int_(200), Py_GT) ? py::int_(200) : features_count;
  Py_ssize_t wanted = kv::to_int(num_segments).cast<Py_ssize_t>();
  py::object algo = self.attr("image_segment_algo");
  py::object chosen = py::none();
  py::object segments = py::none();
  if (eq(algo, py::str("quickshift")) || algo.is_none()) {
    for (int kernel_size : {4, 3, 2, 1}) {
      chosen = quickshift(kernel_size);
      segments = chosen(image);
      if (segment_count(segments) > wanted) return chosen;
    }
  }
  if ((eq(algo, py::str("slic")) || algo.is_none()) && (segments.is_none() || segment_count(segments) < wanted)) {
    py::object n_segments = num_segments;
    if (eq(features_count, G("FEATURES_COUNT"))) {
      py::object largest = kv::builtins("max")(image.attr("shape"));
      if (cmp(largest, py::int_(100), Py_GT)) largest = py::int_(100);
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
    if (eq(shape[i], py::int_(1))) axes.append(py::int_(i));
  py::object test_data = np.attr("squeeze")(batch, py::arg("axis") = py::tuple(axes));
  if (eq(self.attr("is3d"), py::bool_(false))) {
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
    if (eq(count, py::int_(1))) label_map[prediction] = row.attr("tolist")().attr("index")(max_prob);
  }
}

// ------------------------------------------------------------- labels

// A number that holds no sequence (a plain or NumPy number, a 0-d array).
bool is_one_number(py::handle cell) {
  if (!PyNumber_Check(cell.ptr())) return false;
  PyObject* it = PyObject_GetIter(cell.ptr());
  if (it) {
    Py_DECREF(it);
    return false;
  }
  PyErr_Clear();
  return true;
}

// The record's probabilities; a JSON text cell is read as the list it holds.
py::object probability_cell(py::object self, py::object data_row) {
  py::object column = cfg(self, "probability_column");
  py::object probabilities = row_get(data_row, column);
  if (PyUnicode_Check(probabilities.ptr())) probabilities = G("json").attr("loads")(probabilities);
  if (is_one_number(probabilities)) kv::raise_value_error(kv::str(kv::format(kOneNumber, column, probabilities)));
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
      if (!eq(entry, prediction)) return py::reinterpret_borrow<py::object>(entry);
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
    if (!eq(index, label)) continue;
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
    if (cmp(w, py::int_(0), Py_GE)) ++total_positive;
    if (cmp(w, py::int_(0), Py_LT)) ++total_negative;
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
    (cmp(weight, py::int_(0), Py_GE) ? positive : negative).append(py::make_tuple(segment, weight));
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
  bool grey = shape.size() == 2 || (shape.size() > 0 && eq(shape[shape.size() - 1], py::int_(1)));
  py::object samples = array;  // 16-bit grey samples are written as they are
  if (!grey || !eq(array.attr("dtype"), np.attr("uint16"))) {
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
  G.import_module("uuid");
  G.import_module("os");
  G.import_module("math");
  G.import_module("json");
  G.import_module("zlib");
  G.import_from("tempfile", "mkdtemp");
  G.import_from("collections", "Counter");
  G.import_from("skimage.color", "gray2rgb");
  G.import_from("lime", "lime_image");
  G.import_from("lime.wrappers.scikit_image", "SegmentationAlgorithm");
  G.import_from("lime.utils.generic_utils", "has_arg");
  G.import_module("h5py");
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
