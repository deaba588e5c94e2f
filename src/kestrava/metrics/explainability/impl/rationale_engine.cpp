// Explanation engine: explains the records of one partition chunk by chunk on
// an executor and turns each record's local explanation into a stored row.
//
// Spark reuses its Python workers and runs a full gc.collect() in each after
// every task. Once the explainer's libraries are loaded (shap, scikit-learn,
// SciPy, pandas: some 200,000 long-lived objects) that scan costs more per task
// than small partitions take to explain. So the first partition a worker
// explains inside a Spark task collects once and freezes what survives
// (gc.freeze): later scans see only what tasks allocate. That freeze also pins
// the running task's own objects, so it is the worker's only one: freezing
// again for later tasks would pin each of them, garbage included.
//
// The JVM writes a task's command and then its rows to the Python worker over
// loopback TCP with Nagle's algorithm on: the rows wait for the worker to
// acknowledge the command, and Linux delays that acknowledgement by up to
// 40 ms. So before a chunk is read inside a Spark task, the worker's connection
// with the JVM (the one pyspark's worker loop reads its tasks from, with or
// without Spark's Python daemon) is asked to acknowledge what it holds at once
// (TCP_QUICKACK); no other socket of the process is touched. Unix-socket
// workers and other systems skip this.
//
// glibc's malloc starts by mapping every block of 128 KiB or more afresh and
// raises that threshold (up to 32 MiB, trimming the heap above twice it) only
// as mapped blocks are freed. Kernel SHAP's model calls allocate and free
// arrays of several MiB a few times per record, and the heap top keeps being
// trimmed and grown again: over a thousand page faults per record, a fifth of
// the worker's time on the benchmark's perceptron. So the first chunk a worker
// explains inside a Spark task sets both thresholds to that ceiling
// (32 MiB / 64 MiB), unless the caller set glibc's malloc thresholds through
// the environment. Nothing changes outside a Spark task or without glibc.
//
// KESTRAVA_KEEP_WORKER_DEFAULTS, set to any non-empty value in the worker's
// environment, turns all three settings off.
#include "kv/toolkit.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#ifdef __linux__
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;
KV_MODULE_GLOBALS;

namespace {

constexpr long kDefaultChunkSize = 10000;

// ---------------------------------------------------------------------------
// JSON text exactly as json.dumps writes it with its default settings
// (ensure_ascii, ", " and ": " separators, NaN/Infinity as bare words).
// Anything it does not handle natively (other value kinds, dict or list
// subclasses, cycles, very deep nesting) is left to the json module itself.
class JsonText {
 public:
  // true when the whole value was written natively
  bool encode(PyObject* o) {
    out_.clear();
    active_.clear();
    return value(o, 0);
  }
  const std::string& text() const { return out_; }

 private:
  static constexpr int kMaxDepth = 200;

  bool value(PyObject* o, int depth) {
    if (o == Py_None) {
      out_ += "null";
    } else if (o == Py_True) {
      out_ += "true";
    } else if (o == Py_False) {
      out_ += "false";
    } else if (PyUnicode_Check(o)) {
      return string(o);
    } else if (PyLong_Check(o)) {
      return integer(o);
    } else if (PyFloat_Check(o)) {
      floating(PyFloat_AS_DOUBLE(o));
    } else if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
      return array(o, depth);
    } else if (PyDict_CheckExact(o)) {
      return object(o, depth);
    } else {
      return false;
    }
    return true;
  }

  bool enter(PyObject* container, int depth) {
    if (depth >= kMaxDepth) return false;
    for (PyObject* p : active_)
      if (p == container) return false;  // circular: the json module raises its error
    active_.push_back(container);
    return true;
  }

  bool array(PyObject* o, int depth) {
    Py_ssize_t n = PyList_CheckExact(o) ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
    if (n == 0) {
      out_ += "[]";
      return true;
    }
    if (!enter(o, depth)) return false;
    out_.push_back('[');
    PyObject** items = PyList_CheckExact(o) ? reinterpret_cast<PyListObject*>(o)->ob_item
                                            : reinterpret_cast<PyTupleObject*>(o)->ob_item;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i) out_ += ", ";
      if (!value(items[i], depth + 1)) return false;
    }
    out_.push_back(']');
    active_.pop_back();
    return true;
  }

  bool object(PyObject* o, int depth) {
    if (PyDict_GET_SIZE(o) == 0) {
      out_ += "{}";
      return true;
    }
    if (!enter(o, depth)) return false;
    out_.push_back('{');
    Py_ssize_t pos = 0;
    PyObject *key, *val;
    bool first = true;
    while (PyDict_Next(o, &pos, &key, &val)) {
      if (!first) out_ += ", ";
      first = false;
      if (!dict_key(key)) return false;
      out_ += ": ";
      if (!value(val, depth + 1)) return false;
    }
    out_.push_back('}');
    active_.pop_back();
    return true;
  }

  // keys: texts, floats, booleans, null and integers, each written as a text
  bool dict_key(PyObject* key) {
    if (PyUnicode_Check(key)) return string(key);
    out_.push_back('"');
    if (PyFloat_Check(key)) {
      floating(PyFloat_AS_DOUBLE(key));
    } else if (key == Py_True) {
      out_ += "true";
    } else if (key == Py_False) {
      out_ += "false";
    } else if (key == Py_None) {
      out_ += "null";
    } else if (PyLong_Check(key)) {
      if (!integer(key)) return false;
    } else {
      return false;
    }
    out_.push_back('"');
    return true;
  }

  bool string(PyObject* s) {
    if (PyUnicode_READY(s) < 0) {
      PyErr_Clear();
      return false;
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    out_.push_back('"');
    if (PyUnicode_IS_ASCII(s)) {
      const char* p = reinterpret_cast<const char*>(PyUnicode_DATA(s));
      Py_ssize_t run = 0;  // start of the pending unescaped run
      for (Py_ssize_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c >= 0x20 && c <= 0x7e && c != '\\' && c != '"') continue;
        out_.append(p + run, static_cast<size_t>(i - run));
        escape(c);
        run = i + 1;
      }
      out_.append(p + run, static_cast<size_t>(n - run));
    } else {
      const int kind = PyUnicode_KIND(s);
      const void* data = PyUnicode_DATA(s);
      for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0x20 && c <= 0x7e && c != '\\' && c != '"')
          out_.push_back(static_cast<char>(c));
        else
          escape(c);
      }
    }
    out_.push_back('"');
    return true;
  }

  void hex4(unsigned v) {
    static const char digits[] = "0123456789abcdef";
    char b[6] = {'\\', 'u', digits[(v >> 12) & 0xf], digits[(v >> 8) & 0xf], digits[(v >> 4) & 0xf],
                 digits[v & 0xf]};
    out_.append(b, 6);
  }

  void escape(Py_UCS4 c) {
    switch (c) {
      case '\\': out_ += "\\\\"; return;
      case '"': out_ += "\\\""; return;
      case '\b': out_ += "\\b"; return;
      case '\f': out_ += "\\f"; return;
      case '\n': out_ += "\\n"; return;
      case '\r': out_ += "\\r"; return;
      case '\t': out_ += "\\t"; return;
      default: break;
    }
    if (c >= 0x10000) {
      Py_UCS4 v = c - 0x10000;
      hex4(0xd800 | ((v >> 10) & 0x3ff));
      hex4(0xdc00 | (v & 0x3ff));
    } else {
      hex4(static_cast<unsigned>(c));
    }
  }

  bool integer(PyObject* o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    if (overflow) {
      // int.__repr__, as the json module writes every int kind
      PyObject* r = PyLong_Type.tp_repr(o);
      if (!r) {
        PyErr_Clear();
        return false;
      }
      Py_ssize_t len = 0;
      const char* u = PyUnicode_AsUTF8AndSize(r, &len);
      if (u) out_.append(u, static_cast<size_t>(len));
      Py_DECREF(r);
      if (!u) {
        PyErr_Clear();
        return false;
      }
      return true;
    }
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
    return true;
  }

  // float.__repr__: the shortest digits that read back to the same double,
  // positional for decimal exponents -4..15 (with ".0" for whole values),
  // otherwise d.ddde[+-]XX.
  void floating(double d) {
    if (std::isnan(d)) {
      out_ += "NaN";
      return;
    }
    if (std::isinf(d)) {
      out_ += d > 0 ? "Infinity" : "-Infinity";
      return;
    }
    if (d == 0.0) {
      out_ += std::signbit(d) ? "-0.0" : "0.0";
      return;
    }
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const char* p = buf;
    const char* end = res.ptr;
    if (*p == '-') {
      out_.push_back('-');
      ++p;
    }
    char digits[24];
    int nd = 0;
    while (p < end && *p != 'e') {
      if (*p != '.') digits[nd++] = *p;
      ++p;
    }
    int exp10 = 0;
    ++p;  // 'e'
    bool neg = *p == '-';
    ++p;
    std::from_chars(p, end, exp10);
    if (neg) exp10 = -exp10;
    const int decpt = exp10 + 1;  // value = 0.DIGITS x 10^decpt
    if (decpt <= -4 || decpt > 16) {
      out_.push_back(digits[0]);
      if (nd > 1) {
        out_.push_back('.');
        out_.append(digits + 1, static_cast<size_t>(nd - 1));
      }
      out_.push_back('e');
      int e = decpt - 1;
      out_.push_back(e < 0 ? '-' : '+');
      if (e < 0) e = -e;
      if (e < 10) out_.push_back('0');
      char eb[8];
      auto er = std::to_chars(eb, eb + sizeof eb, e);
      out_.append(eb, er.ptr);
    } else if (decpt <= 0) {
      out_ += "0.";
      out_.append(static_cast<size_t>(-decpt), '0');
      out_.append(digits, static_cast<size_t>(nd));
    } else if (decpt >= nd) {
      out_.append(digits, static_cast<size_t>(nd));
      out_.append(static_cast<size_t>(decpt - nd), '0');
      out_ += ".0";
    } else {
      out_.append(digits, static_cast<size_t>(decpt));
      out_.push_back('.');
      out_.append(digits + decpt, static_cast<size_t>(nd - decpt));
    }
  }

  std::string out_;
  std::vector<PyObject*> active_;
};

// RFC 4648 Base64 (standard alphabet, padded, no line breaks) into a new bytearray.
py::object base64_bytearray(const char* src, size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t m = 4 * ((n + 2) / 3);
  PyObject* ba = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(m));
  if (!ba) throw py::error_already_set();
  char* o = PyByteArray_AS_STRING(ba);
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = (s[i] << 16) | (s[i + 1] << 8) | s[i + 2];
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  if (i < n) {
    unsigned v = s[i] << 16;
    if (i + 1 < n) v |= s[i + 1] << 8;
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = i + 1 < n ? alphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return py::reinterpret_steal<py::object>(ba);
}

py::object encode_explanation(py::handle explanation) {
  static JsonText json;  // reused buffer; callers hold the GIL
  if (json.encode(explanation.ptr())) return base64_bytearray(json.text().data(), json.text().size());
  if (PyErr_Occurred()) PyErr_Clear();
  py::object text = G("json").attr("dumps")(explanation);
  Py_ssize_t len = 0;
  const char* u = PyUnicode_AsUTF8AndSize(text.ptr(), &len);
  if (!u) throw py::error_already_set();
  return base64_bytearray(u, static_cast<size_t>(len));
}

// Set to any non-empty value in the worker's environment: no worker setting
// below is changed.
bool worker_defaults_kept() {
  const char* value = std::getenv("KESTRAVA_KEEP_WORKER_DEFAULTS");
  return value && *value;
}

// Once per process, inside a Spark task (the caller checks): collect, then
// move the survivors (the loaded modules, and the running task's objects with
// them) out of the collector's view.
void freeze_worker_heap() {
  static bool frozen = false;
  if (frozen) return;
  frozen = true;
  if (PyGC_Collect() < 0 && PyErr_Occurred()) throw py::error_already_set();
  G("gc").attr("freeze")();
}

// Once per process, inside a Spark task (the caller checks).
void settle_allocator() {
#if defined(__GLIBC__)
  static bool settled = false;
  if (settled) return;
  settled = true;
  for (const char* name : {"MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_", "MALLOC_TOP_PAD_", "MALLOC_MMAP_MAX_"})
    if (std::getenv(name)) return;
  if (const char* tunables = std::getenv("GLIBC_TUNABLES")) {
    for (const char* name : {"glibc.malloc.mmap_threshold", "glibc.malloc.trim_threshold", "glibc.malloc.top_pad",
                             "glibc.malloc.mmap_max"})
      if (std::strstr(tunables, name)) return;
  }
  constexpr int kMmapThreshold = 32 << 20;  // glibc's DEFAULT_MMAP_THRESHOLD_MAX on 64-bit
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, 2 * kMmapThreshold);
#endif
}

#ifdef __linux__
bool text_is(py::handle text, const char* ascii) {
  return PyUnicode_Check(text.ptr()) && PyUnicode_CompareWithASCIIString(text.ptr(), ascii) == 0;
}

// `code` is pyspark's worker loop, main(infile, outfile) of pyspark/worker.py:
// imported as pyspark.worker by the daemon's workers, run as __main__ by a
// worker started without the daemon (spark.python.use.daemon=false).
bool worker_loop(py::handle code, py::handle globals) {
  if (!text_is(code.attr("co_name"), "main")) return false;
  if (text_is(globals.attr("get")("__name__"), "pyspark.worker")) return true;
  py::object file = code.attr("co_filename");
  if (!PyUnicode_Check(file.ptr())) return false;
  Py_ssize_t len = 0;
  const char* path = PyUnicode_AsUTF8AndSize(file.ptr(), &len);
  if (!path) {
    PyErr_Clear();
    return false;
  }
  const std::string_view p(path, static_cast<size_t>(len));
  return p == "pyspark/worker.py" || p.ends_with("/pyspark/worker.py");
}

bool tcp_socket(int fd) {
  int domain = 0, type = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || (domain != AF_INET && domain != AF_INET6))
    return false;
  len = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

// `fd` is connected to `port` at a loopback address.
bool loopback_peer_at(int fd, int port) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  if (peer.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
    return ntohs(a->sin_port) == port && (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
    if (ntohs(a->sin6_port) != port) return false;
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) return a->sin6_addr.s6_addr[12] == 127;  // ::ffff:127.x.y.z
    return IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
  }
  return false;
}

// A worker started without the daemon reads its tasks from the JVM
// connection's socket.makefile("rwb"), a buffered pair that shows no
// descriptor. Its socket is the process's TCP connection to the JVM's worker
// port (PYTHON_WORKER_FACTORY_PORT, which pyspark connects to when no
// PYTHON_WORKER_FACTORY_SOCK_PATH is set): found among the process's
// descriptors once, and checked again at each later use.
int connection_to_worker_port() {
  if (std::getenv("PYTHON_WORKER_FACTORY_SOCK_PATH")) return -1;
  const char* text = std::getenv("PYTHON_WORKER_FACTORY_PORT");
  if (!text) return -1;
  int port = 0;
  auto [end, ec] = std::from_chars(text, text + std::strlen(text), port);
  if (ec != std::errc() || *end != '\0' || port <= 0 || port > 65535) return -1;
  static int found = -1;
  if (found >= 0 && tcp_socket(found) && loopback_peer_at(found, port)) return found;
  found = -1;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    int fd = -1;
    const char* name = entry->d_name;
    auto [last, err] = std::from_chars(name, name + std::strlen(name), fd);
    if (err != std::errc() || *last != '\0' || fd == own) continue;
    if (tcp_socket(fd) && loopback_peer_at(fd, port)) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}
#endif

// The descriptor of the worker's TCP connection with the JVM: the stream
// that pyspark's worker loop reads the task from, found among the calling
// frames; -1 when this thread is not inside it, the stream is no TCP socket,
// or the system is not Linux.
int jvm_connection() {
#ifdef __linux__
  PyFrameObject* current = PyEval_GetFrame();  // borrowed
  if (!current) return -1;
  py::object frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(current));
  while (!frame.is_none()) {
    if (worker_loop(frame.attr("f_code"), frame.attr("f_globals"))) {
      py::object infile = frame.attr("f_locals").attr("get")("infile");
      if (infile.is_none()) return -1;
      int fd = PyObject_AsFileDescriptor(infile.ptr());  // a file of the daemon's worker
      if (fd < 0) {
        PyErr_Clear();
        return connection_to_worker_port();
      }
      return tcp_socket(fd) ? fd : -1;
    }
    frame = frame.attr("f_back");
  }
#endif
  return -1;
}

// TCP_QUICKACK on the worker's connection with the JVM (`fd`, from
// jvm_connection): a delayed acknowledgement is sent now, and the next few
// segments are acknowledged as they arrive.
void acknowledge_task_input(int fd) {
#ifdef __linux__
  if (fd < 0) return;
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
}

// ---------------------------------------------------------------------------
// One pass over one partition: records are read a chunk at a time, each chunk
// is explained (and its global explanation accumulated) before its first row
// is handed out.
class PartitionRun {
 public:
  PartitionRun(py::object engine, py::object data) : engine_(std::move(engine)), data_(std::move(data)) {}

  // next explanation row, or `sentinel` when the partition is done
  py::object next(py::handle sentinel) {
    while (pos_ >= static_cast<Py_ssize_t>(explanations_.size())) {
      if (done_) {
        release();
        return py::reinterpret_borrow<py::object>(sentinel);
      }
      load_chunk();
    }
    const Py_ssize_t i = pos_++;
    py::dict row;
    PyObject* record = records_[static_cast<size_t>(i)].ptr();
    const Py_ssize_t ncols = static_cast<Py_ssize_t>(columns_.size());
    const bool tuple = PyTuple_Check(record) && PyTuple_GET_SIZE(record) >= ncols;
    for (Py_ssize_t j = 0; j < ncols; ++j) {
      PyObject* v = tuple ? Py_NewRef(PyTuple_GET_ITEM(record, j)) : PySequence_GetItem(record, j);
      if (!v) throw py::error_already_set();
      int rc = PyDict_SetItem(row.ptr(), columns_[static_cast<size_t>(j)].ptr(), v);
      Py_DECREF(v);
      if (rc != 0) throw py::error_already_set();
    }
    if (PyDict_SetItemString(row.ptr(), "explanation", explanations_[static_cast<size_t>(i)].ptr()) != 0)
      throw py::error_already_set();
    return engine_.attr("get_response_row")(row);
  }

 private:
  void load_chunk() {
    records_.clear();
    explanations_.clear();
    pos_ = 0;
    if (!iter_) {
      tune_worker_ = !G("TaskContext").attr("get")().is_none() && !worker_defaults_kept();
      if (tune_worker_) {
        jvm_fd_ = jvm_connection();
        freeze_worker_heap();
        settle_allocator();
      }
      PyObject* it = PyObject_GetIter(data_.ptr());
      if (!it) throw py::error_already_set();
      iter_ = py::reinterpret_steal<py::object>(it);
    }
    if (tune_worker_) acknowledge_task_input(jvm_fd_);
    py::object size = engine_.attr("data_chunk_size");
    Py_ssize_t limit = -1;  // whole partition
    if (!size.is_none()) {
      PyObject* idx = PyNumber_Index(size.ptr());
      if (!idx) throw py::error_already_set();
      limit = PyLong_AsSsize_t(idx);
      Py_DECREF(idx);
      if (limit == -1 && PyErr_Occurred()) throw py::error_already_set();
      if (limit <= 0)
        kv::raise_value_error("data_chunk_size must be a positive number of records, got " +
                              std::to_string(limit));
    }
    py::list chunk;
    while (limit < 0 || PyList_GET_SIZE(chunk.ptr()) < limit) {
      PyObject* item = PyIter_Next(iter_.ptr());
      if (!item) {
        if (PyErr_Occurred()) throw py::error_already_set();
        done_ = true;
        break;
      }
      py::object rec = py::reinterpret_steal<py::object>(item);
      chunk.append(rec);
    }
    if (PyList_GET_SIZE(chunk.ptr()) == 0) return;

    py::object columns = engine_.attr("columns");
    py::object frame = G("pd").attr("DataFrame")(chunk, py::arg("columns") = columns);
    py::object explainer = engine_.attr("explainer");
    py::dict call_kwargs;
    call_kwargs["data"] = frame;
    py::object extra = engine_.attr("kwargs");
    if (!extra.is_none()) {
      py::dict extra_map(extra);
      for (auto item : extra_map) {
        if (PyUnicode_Check(item.first.ptr()) && PyUnicode_CompareWithASCIIString(item.first.ptr(), "data") == 0)
          kv::raise_type_error("explain() got multiple values for keyword argument 'data'");
        call_kwargs[item.first] = item.second;
      }
    }
    py::object response = explainer.attr("explain")(**call_kwargs);
    frame["explanation"] = response["explanations"];
    py::list explanations = frame["explanation"].attr("tolist")();

    py::object accumulator = engine_.attr("accumulator");
    if (kv::truthy(accumulator)) accumulator.attr("add")(explainer.attr("get_data_to_accumulate")(response));

    columns_.clear();
    for (py::handle c : columns) columns_.push_back(py::reinterpret_borrow<py::object>(c));
    for (py::handle r : chunk) records_.push_back(py::reinterpret_borrow<py::object>(r));
    for (py::handle e : explanations) explanations_.push_back(py::reinterpret_borrow<py::object>(e));
  }

  void release() {
    records_.clear();
    explanations_.clear();
    iter_ = py::object();
    data_ = py::none();
  }

  py::object engine_;
  py::object data_;
  py::object iter_;
  std::vector<py::object> columns_;
  std::vector<py::object> records_;
  std::vector<py::object> explanations_;
  Py_ssize_t pos_ = 0;
  bool done_ = false;
  bool tune_worker_ = false;  // inside a Spark task, worker settings not kept at their defaults
  int jvm_fd_ = -1;           // the worker's TCP connection with the JVM, when found
};

py::object compute_partition(py::object self, py::object data) {
  // iter(step, sentinel): a lazy iterator; nothing is read before the first row
  auto run = std::make_shared<PartitionRun>(self, data);
  py::object sentinel = kv::builtins("object")();
  py::cpp_function step([run, sentinel]() { return run->next(sentinel); }, py::name("next_explanation_row"));
  return kv::builtins("iter")(step, sentinel);
}

}  // namespace

PYBIND11_MODULE(rationale_engine, m) {
  G.bind(m);
  G.import_module("gc");
  G.import_module("json");
  G.import_module("pandas", "pd");
  G.import_from("pyspark", "TaskContext");
  G.import_from("pyspark.sql", "Row");
  G.import_from("kestrava.common.utils.clock_tools", "ClockTools");

  m.attr("DEFAULT_CHUNK_SIZE") = py::int_(kDefaultChunkSize);

  // Module-level so that the bound `compute` the engine hands to Spark pickles
  // by reference.
  m.def("_compute_partition", &compute_partition, py::arg("self"), py::arg("data"));
  PyObject* compute = PyInstanceMethod_New(m.attr("_compute_partition").ptr());
  if (!compute) throw py::error_already_set();

  kv::ClassBuilder(G, "RationaleEngine")
      .doc("Explains the records of a partition chunk by chunk and yields one explanation row per record.")
      .def(
          "__init__",
          [](py::object self, py::object config, py::object explainer, py::object columns, py::object accumulator,
             py::object data_chunk_size, py::kwargs kwargs) {
            self.attr("config") = config;
            self.attr("explainer") = explainer;
            self.attr("columns") = columns;
            self.attr("accumulator") = accumulator;
            self.attr("data_chunk_size") = data_chunk_size;
            self.attr("kwargs") = py::dict(kwargs);
          },
          py::arg("self"), py::arg("config"), py::arg("explainer"), py::arg("columns"), py::arg("accumulator"),
          py::arg("data_chunk_size") = py::int_(kDefaultChunkSize))
      .attr("compute", py::reinterpret_steal<py::object>(compute))
      .def(
          "get_response_row",
          [](py::object self, py::object row) {
            py::object created_at = G("ClockTools").attr("get_current_datetime")();
            py::object explanation = self.attr("_RationaleEngine__encode_explanation")(row["explanation"]);
            py::object config = self.attr("config");
            py::object explanation_type = config.attr("metric_types")[py::int_(0)].attr("value");
            py::object record_id_column = config.attr("record_id_column");
            py::dict fields;
            fields["created_at"] = created_at;
            fields["explanation"] = explanation;
            fields["explanation_type"] = explanation_type;
            if (kv::truthy(record_id_column)) {
              // the stored record-id column is text: ids of other kinds (integers
              // from the chunk frame) are written as their text, null stays null
              py::object record_id = row[record_id_column];
              fields["record_id"] = (record_id.is_none() || kv::is_text(record_id)) ? record_id : kv::pystr(record_id);
            }
            return G("Row")(**fields);
          },
          py::arg("self"), py::arg("row"))
      .def(
          "__encode_explanation",
          [](py::object self, py::object explanation) { return encode_explanation(explanation); },
          py::arg("self"), py::arg("explanation"))
      .finish();
}
