// Reading a bounded image out of the bytes of an HDF5 file, for the LIME
// image explainer.
//
// The payload is the whole file; its dataset "data" holds the image. The
// bytes are written to a file in a new private temporary folder, read, and
// the file and the folder are removed, also after a failure. The file is only
// ever read from itself: every link on the way to "data" is looked at before
// it is followed (external links, and soft links that lead to one, are
// refused), a dataset whose values lie in other files (external raw storage,
// virtual datasets) is refused, and so is one whose element type is not a
// fixed-size number or that names a filter HDF5 does not have built in (HDF5
// would look for it in the host's plug-in folders). The declared size is held
// to kMaxElements / kMaxBytes and, through the explainer's rules, its height x
// width to the pixel limit; the extent of a chunked dataset's chunks (HDF5
// decompresses a chunk whole, and a chunk may be far larger than the data)
// the same way, and the declared shape to the explainer's shape check, before
// anything is read. Then each stored chunk's deflate streams are inflated in
// small pieces and counted, and a stream that inflates past what it was given
// on write is refused before HDF5 inflates it whole.
#include "image_payload.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
KV_MODULE_GLOBALS;

namespace image_payload {
namespace {

// Largest "data" read from a payload: 8192 x 8192 x 4 elements, and as many
// bytes as that many 8-byte numbers take (2 GiB).
constexpr long long kMaxElements = 8192LL * 8192LL * 4LL;
constexpr long long kMaxBytes = kMaxElements * 8LL;
// Soft links followed on the way to "data" (HDF5's own default limit).
constexpr int kMaxSoftLinks = 16;
// Filters HDF5 has built in (deflate, shuffle, Fletcher32, szip, n-bit,
// scale-offset) and LZF, which h5py registers itself.
constexpr long kBuiltInFilters[] = {1, 2, 3, 4, 5, 6, 32000};

// ------------------------------------------------------------- links and declaration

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
    if (kv::compare(type, hard, Py_EQ)) {
      resolved.push_back(name);
    } else if (kv::compare(type, soft, Py_EQ)) {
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
    } else if (kv::compare(type, external, Py_EQ)) {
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
void check_extent(const ImageRules& rules, py::handle shape, py::handle itemsize, const std::string& lead) {
  py::object elements = py::int_(shape.is_none() ? 0 : 1);
  if (!shape.is_none())
    for (py::handle extent : shape) elements = elements * py::reinterpret_borrow<py::object>(extent);
  py::object bytes = elements * itemsize;
  if (kv::compare(elements, py::int_(kMaxElements), Py_GT) || kv::compare(bytes, py::int_(kMaxBytes), Py_GT))
    refuse(lead + kv::str(kv::format("{} elements ({} bytes); at most {} elements and {} bytes are read", elements,
                                     bytes, py::int_(kMaxElements), py::int_(kMaxBytes))));
  std::string why = rules.too_many_pixels(shape);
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
void check_declared(const ImageRules& rules, py::object dataset, const std::vector<Filter>& pipeline) {
  if (kv::truthy(dataset.attr("is_virtual"))) refuse("is a virtual dataset, whose values lie in other files");
  if (!dataset.attr("external").is_none()) refuse("keeps its values in external raw files");
  py::object shape = dataset.attr("shape");
  py::object dtype = dataset.attr("dtype");
  check_extent(rules, shape, dtype.attr("itemsize"), "declares ");
  // None unless the layout is chunked
  py::object chunks = dataset.attr("chunks");
  if (!chunks.is_none())
    check_extent(rules, chunks, dtype.attr("itemsize"),
                 "is stored in chunks of " + extents_text(chunks) + ", which HDF5 decompresses whole; a chunk holds ");
  if (!fixed_size_number(dtype))
    refuse(kv::str(kv::format("has the element type {}; only booleans, integers and floats of fixed size are read",
                              dtype)));
  check_filters(pipeline);
  if (!rules.shape_ok(shape)) kv::raise_plain(rules.shape_message);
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
    case kShuffle:
    case kNbit:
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

// What undoing a filter came to: the bytes it was given and their count (a
// deflate stream's output is counted up to its cap + 1 bytes and held only
// when kept).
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
        if (kv::compare(offset[axis], shape[axis], Py_GE)) return py::none();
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

}  // namespace

py::object read(py::object encoded_image, const ImageRules& rules) {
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
        check_declared(rules, dataset, pipeline);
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

void bind(py::module_ m) {
  G.bind(m);
  G.import_module("numpy", "np");
  G.import_module("uuid");
  G.import_module("os");
  G.import_module("zlib");
  G.import_from("tempfile", "mkdtemp");
  G.import_module("h5py");
}

}  // namespace image_payload
