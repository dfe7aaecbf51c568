// zizuvovu.api._container: the command line's strict view of model files.
//
// Knows the layout of every container version: reads a header and checks
// the declared sizes against what the file really holds, reading only the
// header and the configuration blob of a regular file; streams blobs from
// file to file in bounded memory with the GIL released; writes containers
// from files without holding them in memory; and creates outputs that have
// no name until all of them are complete.

#include "args.hpp"
#include "container.hpp"
#include "copy.hpp"
#include "destination.hpp"
#include "module.hpp"
#include "populate.hpp"
#include "pyops.hpp"
#include "raced.hpp"
#include "sysio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

using zuvo::Ref;
namespace ct = zuvo::container;

// ---- I/O: the file layer ----

namespace io {

using namespace zuvo::io;

inline bool fail(int err, PyObject* name) { return raise_errno(err, name); }

}  // namespace io

// ---- module state ----

#define CONTAINER_NAMES(X)                            \
  X(s_version, "version")                             \
  X(s_header_size, "header_size")                     \
  X(s_file_size, "file_size")                         \
  X(s_blobs, "blobs")                                 \
  X(s_config, "config")                               \
  X(s_damage, "damage")                               \
  X(s_name, "name")                                   \
  X(s_offset, "offset")                               \
  X(s_size, "size")                                   \
  X(s_present, "present")                             \
  X(s_export_data, "export_data")                     \
  X(s_config_data, "config_data")                     \
  X(s_custom_op_config_data, "custom_op_config_data") \
  X(s_custom_op_data, "custom_op_data")
#define CONTAINER_OBJECTS(X) X(output_type)

ZUVO_MODULE_STATE(CONTAINER_NAMES, CONTAINER_OBJECTS)

// The dict keys of the four blobs, in container order.
PyObject* State::*const kBlobNames[4] = {&State::s_export_data, &State::s_config_data,
                                         &State::s_custom_op_config_data, &State::s_custom_op_data};

constexpr double kTickSeconds = 0.1;

const char* const kBlobText[4] = {"export blob", "configuration blob",
                                  "custom-operator configuration blob", "custom-operator blob"};
const char* const kFieldText[4] = {nullptr, "configuration size field",
                                   "custom-operator configuration size field",
                                   "custom-operator size field"};

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Calls progress(done, total) at most every kTickSeconds, and once at the
// end; total 0 means unknown. `done` is how far into the file the work has
// come, so that no byte is counted twice. A None callback does nothing.
class Progress {
 public:
  Progress(PyObject* cb, uint64_t total)
      : cb_(cb == Py_None ? nullptr : cb), total_(total), last_(now()) {}
  bool operator()(uint64_t done) {
    if (cb_ == nullptr) return true;
    double t = now();
    if (t - last_ < kTickSeconds) return true;
    last_ = t;
    return report(done);
  }
  bool finish(uint64_t done) { return cb_ == nullptr || report(done); }

 private:
  bool report(uint64_t done) {
    if (total_ != 0 && done > total_) total_ = done;  // an input longer than it said
    Ref d(PyLong_FromUnsignedLongLong(done));
    Ref t(PyLong_FromUnsignedLongLong(total_));
    if (!d || !t) return false;
    PyObject* args[2] = {d.get(), t.get()};
    Ref r(PyObject_Vectorcall(cb_, args, 2, nullptr));
    return bool(r);
  }
  PyObject* cb_;
  uint64_t total_;
  double last_;
};

// ---- reading a container ----

// OSError for a file that did not hold still while it was read.
bool fail_changed(PyObject* name, const char* how) {
  Ref exc(PyObject_CallFunction(PyExc_OSError, "isO", EIO, how, name));
  if (exc) PyErr_SetObject(PyExc_OSError, exc.get());
  return false;
}

// What a file holds, as far as it could be read, and the first way in which
// its declared sizes fail to account for it.
struct Layout {
  bool is_container = false;
  bool have_version = false;
  uint64_t version = 0;
  size_t header_size = 0;
  uint64_t file_size = 0;
  bool file_size_known = false;
  int nblobs = 0;
  struct Item {
    uint64_t offset, declared, present;
  } blobs[4];
  std::string config;  // as read from a stream
  Ref config_bytes;    // or straight from a regular file
  bool config_whole = false;
  std::string damage;
};

std::string fmt_size(uint64_t n) {
  char b[64];
  std::snprintf(b, sizeof b, "%llu byte%s", static_cast<unsigned long long>(n), n == 1 ? "" : "s");
  return b;
}

void set_cut(Layout* L, const char* what, uint64_t declared, uint64_t present) {
  L->damage = std::string("the ") + what + " is cut short (" + fmt_size(declared) + " declared, " +
              std::to_string(present) + " present)";
}

// A source of container bytes: a regular file read with pread at known
// offsets, or a stream read once from its current offset.
struct Source {
  int fd;
  PyObject* name;
  bool seekable;
  uint64_t base = 0;  // seekable only: the descriptor's offset, where the container begins
  uint64_t size;      // seekable only: from base to the file's end
  uint64_t pos = 0;   // from base

  // Reads up to n bytes at pos into dst.
  bool read(char* dst, size_t n, size_t* got) {
    bool ok = seekable ? io::pread_full(fd, dst, n, static_cast<off_t>(base + pos), got, name)
                       : io::read_full(fd, dst, n, got, name);
    pos += *got;
    return ok;
  }

  // Passes over n bytes (a blob), copying them to sink_fd when it is >= 0 and
  // keeping them in *keep when it is given. *present: how many there were.
  template <typename Tick>
  bool pass(uint64_t n, int sink_fd, PyObject* sink_name, std::string* keep, uint64_t* present,
            Tick&& tick) {
    *present = 0;
    if (seekable) {
      uint64_t left = size > pos ? size - pos : 0;
      if (n > left) n = left;
    }
    off_t off = static_cast<off_t>(base + pos);
    off_t* at = seekable ? &off : nullptr;
    bool ok;
    if (keep == nullptr && sink_fd >= 0) {
      ok = io::copy_fd(fd, at, sink_fd, n, present, name, sink_name, tick);
    } else if (keep == nullptr && seekable) {  // nothing to do with the bytes: skip them
      *present = n;
      ok = true;
    } else {
      io::WriteBehind behind(sink_fd);
      uint64_t so_far = 0;
      ok = io::read_chunks(fd, at, n, present, name, [&](const char* data, size_t got) {
        if (keep != nullptr) {
          try {
            keep->append(data, got);
          } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
          }
        }
        if (sink_fd >= 0) {
          if (!io::write_all(sink_fd, data, got, sink_name)) return false;
          behind.advance();
        }
        so_far += got;
        return tick(so_far);
      });
    }
    pos += *present;
    return ok;
  }
};

// Reads the layout of the container in `src`. Blob i is copied to sinks[i]
// when that is >= 0: as it passes for a stream, after every check passed for
// a regular file. The configuration blob is kept when it is whole and its
// declared size is at most config_limit; otherwise none of it is held.
bool read_layout(Source& src, const int* sinks, PyObject* const* sink_names, PyObject* progress,
                 uint64_t config_limit, Layout* L) {
  char head[ct::kHeaderV2];
  size_t got;
  if (!src.read(head, ct::kHeaderV1, &got)) return false;
  ct::Header h = ct::decode_header(head, got);
  if (!h.magic) return true;  // not a container
  L->is_container = true;
  L->have_version = h.have_version;
  L->version = h.version;
  bool ops = ct::has_ops(h.version);
  L->header_size = ct::header_size(ops);
  // The header's size is known once its version is: read the rest of it.
  size_t want = got < ct::kHeaderV1 ? ct::kHeaderV1 : L->header_size;
  if (want > got && got == ct::kHeaderV1) {
    size_t more;
    if (!src.read(head + got, want - got, &more)) return false;
    got += more;
  }
  if (got < want) {
    L->damage = "the header is cut short (" + fmt_size(want) + " declared, " + std::to_string(got) +
                " present)";
    L->file_size = got;
    L->file_size_known = true;
    return true;
  }
  // A regular file is checked first, reading only the header and the
  // configuration blob, and reports progress in the copy that follows; a
  // stream reports it as it passes.
  Progress prog(progress, src.seekable ? src.size : 0);
  bool stream_copy = !src.seekable;
  int nb = ct::blob_count(ops);
  uint64_t declared = h.export_size;
  for (int i = 0; i < nb; ++i) {
    if (i > 0) {
      char field[ct::kField];
      size_t fgot;
      if (!src.read(field, ct::kField, &fgot)) return false;
      if (fgot < ct::kField) {
        set_cut(L, kFieldText[i], ct::kField, fgot);
        break;
      }
      declared = ct::decode_size(field, i);
    }
    Layout::Item& it = L->blobs[i];
    it.offset = src.pos;
    it.declared = declared;
    int sink = stream_copy && sinks != nullptr ? sinks[i] : -1;
    std::string* keep = i == 1 && declared <= config_limit ? &L->config : nullptr;
    if (i == 1 && src.seekable) {
      uint64_t left = src.size > src.pos ? src.size - src.pos : 0;
      if (declared > left) keep = nullptr;  // cut short: not worth reading
    }
    auto tick = [&](uint64_t done) { return src.seekable || prog(it.offset + done); };
    if (keep != nullptr && src.seekable) {
      // Its size is known and present: read it into its result at once.
      auto n = static_cast<Py_ssize_t>(declared);
      L->config_bytes.reset(PyBytes_FromStringAndSize(nullptr, n));
      if (!L->config_bytes) return false;
      char* to = PyBytes_AS_STRING(L->config_bytes.get());
      zuvo::populate(to, static_cast<size_t>(n));
      size_t read;
      if (!src.read(to, static_cast<size_t>(n), &read)) return false;
      it.present = read;
      if (read < declared) L->config_bytes.reset();
    } else if (!src.pass(declared, sink, sink != -1 ? sink_names[i] : nullptr, keep, &it.present,
                         tick)) {
      return false;
    }
    L->nblobs = i + 1;
    if (it.present < declared) {
      set_cut(L, kBlobText[i], declared, it.present);
      break;
    }
    if (keep != nullptr) L->config_whole = true;
  }
  if (src.seekable) {
    L->file_size = src.size;
  } else {
    // The rest of the stream, counted.
    uint64_t end = src.pos, n;
    if (!src.pass(UINT64_MAX, -1, nullptr, nullptr, &n, [](uint64_t) { return true; }))
      return false;
    L->file_size = src.pos;
    src.pos = end;
  }
  L->file_size_known = true;
  if (L->damage.empty() && src.pos < L->file_size) {
    uint64_t extra = L->file_size - src.pos;
    L->damage = fmt_size(extra) + " after the last blob (the declared sizes account for " +
                std::to_string(src.pos) + " of " + fmt_size(L->file_size) + ")";
  }
  if (L->damage.empty() && src.seekable && sinks != nullptr) {
    for (int i = 0; i < L->nblobs; ++i) {
      if (sinks[i] < 0) continue;
      off_t off = static_cast<off_t>(src.base + L->blobs[i].offset);
      uint64_t copied;
      auto tick = [&](uint64_t done) { return prog(L->blobs[i].offset + done); };
      if (!io::copy_fd(src.fd, &off, sinks[i], L->blobs[i].present, &copied, src.name,
                       sink_names[i], tick))
        return false;
      if (copied < L->blobs[i].present)
        return fail_changed(src.name, "the file shrank while it was read");
    }
  }
  return prog.finish(L->file_size);
}

Ref layout_dict(State* st, const Layout& L) {
  Ref d(PyDict_New());
  if (!d) return d;
  auto set = [&](PyObject* key, PyObject* value) {
    Ref v(value);
    return v && PyDict_SetItem(d.get(), key, v.get()) == 0;
  };
  auto opt_u64 = [](bool have, uint64_t v) {
    return have ? PyLong_FromUnsignedLongLong(v) : Py_NewRef(Py_None);
  };
  auto config = [&]() -> PyObject* {
    if (!L.config_whole) return Py_NewRef(Py_None);
    if (L.config_bytes) return Py_NewRef(L.config_bytes.get());
    return PyBytes_FromStringAndSize(L.config.data(), static_cast<Py_ssize_t>(L.config.size()));
  };
  Ref blobs(PyList_New(0));
  if (!blobs) return Ref();
  for (int i = 0; i < L.nblobs; ++i) {
    Ref b(PyDict_New());
    if (!b) return Ref();
    Ref off(PyLong_FromUnsignedLongLong(L.blobs[i].offset));
    Ref dec(PyLong_FromUnsignedLongLong(L.blobs[i].declared));
    Ref pre(PyLong_FromUnsignedLongLong(L.blobs[i].present));
    if (!off || !dec || !pre || PyDict_SetItem(b.get(), st->s_name, st->*kBlobNames[i]) < 0 ||
        PyDict_SetItem(b.get(), st->s_offset, off.get()) < 0 ||
        PyDict_SetItem(b.get(), st->s_size, dec.get()) < 0 ||
        PyDict_SetItem(b.get(), st->s_present, pre.get()) < 0 ||
        PyList_Append(blobs.get(), b.get()) < 0)
      return Ref();
  }
  if (!set(st->s_version, opt_u64(L.have_version, L.version)) ||
      !set(st->s_header_size, opt_u64(L.have_version, L.header_size)) ||
      !set(st->s_file_size, opt_u64(L.file_size_known, L.file_size)) ||
      PyDict_SetItem(d.get(), st->s_blobs, blobs.get()) < 0 || !set(st->s_config, config()) ||
      !set(st->s_damage,
           L.damage.empty() ? Py_NewRef(Py_None) : PyUnicode_FromString(L.damage.c_str())))
    return Ref();
  return d;
}

bool as_fd(PyObject* o, int* fd) {
  long v = PyLong_AsLong(o);
  if (v == -1 && PyErr_Occurred()) return false;
  if (v < -1 || v > INT32_MAX) {
    PyErr_SetString(PyExc_ValueError, "file descriptor out of range");
    return false;
  }
  *fd = static_cast<int>(v);
  return true;
}

ZUVO_SIGNATURE(kScanSig, "scan", 2, "fd", "name", "sinks", "progress", "config_limit");

// scan(fd, name, sinks=None, progress=None, config_limit=None) -> dict, or
// None when the file is not a model container.
PyObject* scan(PyObject* module, PyObject* fd, PyObject* name, PyObject* sinks_arg,
               PyObject* progress, PyObject* limit_arg) noexcept {
  try {
    State* st = state_of(module);
    Source src{};
    if (!as_fd(fd, &src.fd)) return nullptr;
    uint64_t config_limit = UINT64_MAX;
    if (limit_arg != nullptr && limit_arg != Py_None) {
      config_limit = PyLong_AsUnsignedLongLong(limit_arg);
      if (config_limit == UINT64_MAX && PyErr_Occurred()) return nullptr;
    }
    src.name = name;
    struct stat sb;
    if (::fstat(src.fd, &sb) != 0)
      return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, src.name), nullptr;
    if (S_ISDIR(sb.st_mode)) {
      errno = EISDIR;
      return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, src.name);
    }
    // A file whose size is not its length is read as a stream, to its end;
    // a regular file from the descriptor's offset, as a stream would be.
    off_t at = S_ISREG(sb.st_mode) && io::size_is_length(src.fd) ? ::lseek(src.fd, 0, SEEK_CUR)
                                                                 : off_t(-1);
    src.seekable = at >= 0;
    src.base = src.seekable ? static_cast<uint64_t>(at) : 0;
    src.size = src.seekable && sb.st_size > at ? static_cast<uint64_t>(sb.st_size - at) : 0;
    int sinks[4] = {-1, -1, -1, -1};
    PyObject* sink_names[4] = {nullptr, nullptr, nullptr, nullptr};
    Ref sink_seq;
    bool have_sinks = sinks_arg != nullptr && sinks_arg != Py_None;
    if (have_sinks) {
      // A tuple of its own: the names are borrowed from it while the
      // progress callback, which may change the caller's list, runs.
      sink_seq.reset(PySequence_Tuple(sinks_arg));
      if (!sink_seq && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_SetString(PyExc_TypeError, "sinks must be a sequence of (fd, name) pairs or None");
        return nullptr;
      }
      if (!sink_seq) return nullptr;
      Py_ssize_t n = PySequence_Fast_GET_SIZE(sink_seq.get());
      for (Py_ssize_t i = 0; i < n && i < 4; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(sink_seq.get(), i);
        if (item == Py_None) continue;
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
          PyErr_SetString(PyExc_TypeError, "sinks must be a sequence of (fd, name) pairs or None");
          return nullptr;
        }
        if (!as_fd(PyTuple_GET_ITEM(item, 0), &sinks[i])) return nullptr;
        sink_names[i] = PyTuple_GET_ITEM(item, 1);
      }
    }
    Layout L;
    if (!read_layout(src, have_sinks ? sinks : nullptr, sink_names, progress ? progress : Py_None,
                     config_limit, &L))
      return nullptr;
    if (!L.is_container) Py_RETURN_NONE;
    // Read with pread, the descriptor is left past what was looked at, as a
    // stream's read leaves it: a shared one (standard input) goes on there.
    if (src.seekable && L.file_size_known)
      (void)::lseek(src.fd, static_cast<off_t>(src.base + L.file_size), SEEK_SET);
    return layout_dict(st, L).release();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// ---- writing a container ----

// A blob to write: bytes-like, or read from a file descriptor.
struct Piece {
  zuvo::Buffer bytes;
  int fd = -1;  // >= 0: read from this file
  PyObject* name = nullptr;
  bool positioned = false;  // a regular file, read with pread from `start`
  off_t start = 0;          // the descriptor's offset when it was taken
  bool sized = true;        // its length is known before it is read
  uint64_t size = 0;        // that length; once written, the length written
};

// A blob is bytes-like, or an (fd, name) pair of any readable file, read from
// the descriptor's offset to its end: a regular file with pread, from the
// offset it had when it was taken, anything else (a pipe, a device) as it
// comes. The output itself (`out`) is refused: read to its end while
// it grows, it would never end.
bool take_piece(PyObject* o, const struct stat& out, Piece* p) {
  if (PyTuple_Check(o) && PyTuple_GET_SIZE(o) == 2) {
    if (!as_fd(PyTuple_GET_ITEM(o, 0), &p->fd)) return false;
    p->name = PyTuple_GET_ITEM(o, 1);
    struct stat sb;
    if (::fstat(p->fd, &sb) != 0) return io::fail(errno, p->name);
    if (S_ISDIR(sb.st_mode)) return io::fail(EISDIR, p->name);
    if (S_ISREG(sb.st_mode) && sb.st_dev == out.st_dev && sb.st_ino == out.st_ino) {
      PyErr_Format(PyExc_ValueError, "%S: the file is the output itself", p->name);
      return false;
    }
    if (S_ISREG(sb.st_mode)) {
      p->start = ::lseek(p->fd, 0, SEEK_CUR);
      if (p->start < 0) return io::fail(errno, p->name);
      p->positioned = true;
    }
    p->sized = p->positioned && io::size_is_length(p->fd);
    p->size = p->sized && sb.st_size > p->start ? static_cast<uint64_t>(sb.st_size - p->start) : 0;
    return true;
  }
  if (!p->bytes.acquire(o)) return false;
  p->size = static_cast<uint64_t>(p->bytes.size());
  return true;
}

// Whether the regular file of p holds anything past the blob: at start + size,
// where its length ended when it was taken.
bool grew(const Piece& p, bool* more) {
  char c;
  size_t got;
  if (!io::pread_full(p.fd, &c, 1, p.start + static_cast<off_t>(p.size), &got, p.name))
    return false;
  *more = got != 0;
  return true;
}

// Writes blob p to out. With `to_end` a file is read to its end and p.size
// becomes what was read; otherwise exactly p.size bytes are its content, and
// a file that holds more or fewer is an error.
template <typename Tick>
bool write_piece(int out, PyObject* out_name, Piece& p, bool to_end, Tick&& tick) {
  if (p.fd < 0) return io::write_all(out, p.bytes.data(), static_cast<size_t>(p.size), out_name);
  off_t off = p.start;
  uint64_t copied;
  if (!io::copy_fd(p.fd, p.positioned ? &off : nullptr, out, to_end ? UINT64_MAX : p.size, &copied,
                   p.name, out_name, tick))
    return false;
  if (to_end) p.size = copied;
  if (!to_end) {
    if (copied < p.size) return fail_changed(p.name, "the file shrank while it was read");
    bool more;
    if (!grew(p, &more)) return false;
    if (more) return fail_changed(p.name, "the file grew while it was read");
  }
  // Read with pread, the descriptor is left past the blob, as a read leaves it.
  if (p.positioned) (void)::lseek(p.fd, p.start + static_cast<off_t>(p.size), SEEK_SET);
  return true;
}

ZUVO_SIGNATURE(kPackSig, "pack", 4, "fd", "name", "version", "blobs", "progress");

// pack(fd, name, version, blobs, progress=None) -> bytes written. blobs: the
// export and configuration blobs, and from version 2 the two custom-operator
// blobs; the bytes are those of ZUVOModel.create_zuvo_model.
//
// A regular file's blob is exactly what the file held past its offset when it
// was taken: a file that shrinks or grows while it is read is an error. A blob whose
// length is known only at its end (a pipe, a file of /proc) is read to that
// end; an output that can seek (a regular file) takes it in one pass, its
// size written over a placeholder afterwards. An output that cannot (a pipe)
// must get each size before its blob, so there every blob's length must be
// known up front.
PyObject* pack(PyObject*, PyObject* fd, PyObject* name, PyObject* version_obj, PyObject* blobs,
               PyObject* progress) noexcept {
  try {
    int out;
    if (!as_fd(fd, &out)) return nullptr;
    unsigned long long version = PyLong_AsUnsignedLongLong(version_obj);
    if (version == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
      PyErr_Clear();
      PyErr_SetString(PyExc_ValueError, "the version lies outside 0 to 2**64-1");
      return nullptr;
    }
    bool ops = ct::has_ops(version);
    int nb = ct::blob_count(ops);
    // A tuple of its own: the blobs' names are borrowed from it while the
    // progress callback, which may change the caller's list, runs.
    Ref seq(PySequence_Tuple(blobs));
    if (!seq) {
      if (PyErr_ExceptionMatches(PyExc_TypeError))
        PyErr_SetString(PyExc_TypeError, "blobs must be a sequence");
      return nullptr;
    }
    if (PySequence_Fast_GET_SIZE(seq.get()) != nb) {
      // The one statement of the rule that the command line shows.
      PyErr_Format(PyExc_ValueError,
                   ops ? "version %llu carries the two custom-operator blobs, as every version "
                         "from 2 up does"
                       : "version %llu carries no custom-operator blobs: only versions from 2 "
                         "up do",
                   version);
      return nullptr;
    }
    struct stat sb;
    if (::fstat(out, &sb) != 0) return io::fail(errno, name), nullptr;
    int fl = ::fcntl(out, F_GETFL);
    off_t start = S_ISREG(sb.st_mode) && fl != -1 && (fl & O_APPEND) == 0
                      ? ::lseek(out, 0, SEEK_CUR)
                      : off_t(-1);
    bool seekable = start >= 0;
    Piece pieces[ct::kMaxBlobs];
    uint64_t total = ct::framing_size(ops);
    bool all_sized = true;
    for (int i = 0; i < nb; ++i) {
      Piece& p = pieces[i];
      if (!take_piece(PySequence_Fast_GET_ITEM(seq.get(), i), sb, &p)) return nullptr;
      if (!p.sized && !seekable) {
        PyErr_Format(PyExc_ValueError,
                     "%S: not a regular file, so its length is known only once it is read to "
                     "its end, too late for %S, which cannot seek back to write it",
                     p.name, name);
        return nullptr;
      }
      all_sized = all_sized && p.sized;
      total += p.size;
    }
    Progress prog(progress ? progress : Py_None, all_sized ? total : 0);
    uint64_t written = 0;
    auto tick = [&](uint64_t d) { return prog(written + d); };
    char head[ct::kHeaderV2];
    size_t head_size = ct::encode_header(head, ct::kMagic, version, pieces[0].size, ops);
    if (!io::write_all(out, head, head_size, name)) return nullptr;
    written = head_size;
    uint64_t field_at[ct::kMaxBlobs] = {ct::kExportAt};  // where each size field is
    for (int i = 0; i < nb; ++i) {
      Piece& p = pieces[i];
      if (i > 0) {
        char field[ct::kField];
        ct::encode_size(field, i, p.size);
        if (!io::write_all(out, field, ct::kField, name)) return nullptr;
        field_at[i] = written;
        written += ct::kField;
      }
      uint64_t placeholder = p.size;
      if (!write_piece(out, name, p, !p.sized, tick)) return nullptr;
      written += p.size;
      if (p.size != placeholder) {  // a file not of the length it reported, or of none
        char field[ct::kField];
        ct::encode_size(field, i, p.size);
        if (!io::pwrite_all(out, field, ct::kField, start + static_cast<off_t>(field_at[i]), name))
          return nullptr;
      }
    }
    if (!prog.finish(written)) return nullptr;
    return PyLong_FromUnsignedLongLong(written);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// ---- outputs that appear only when complete ----

struct Output {
  PyObject_HEAD zuvo::io::NewFile* file;
  int dirfd;             // its own descriptor of the caller's directory
  int direct;            // or a device or FIFO written in place
  PyObject* final_name;  // str
  PyObject* name;        // shown in messages
};

const char* const kOutputParams[] = {"dirfd", "final_name", "name", "named"};
const zuvo::Signature kOutputSig = {"Output", kOutputParams, 4, 3};

// The directory part of the name shown for an output ("." for none).
bool name_dir(PyObject* name, std::string* out) {
  if (!PyUnicode_Check(name)) return true;
  PyObject* raw = nullptr;
  if (!PyUnicode_FSConverter(name, &raw)) return false;
  Ref fs(raw);
  std::string dir = io::detail::dirname_of(PyBytes_AS_STRING(fs.get()));
  if (!dir.empty()) *out = dir;
  return true;
}

PyObject* output_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* given[4];
  PyObject* a[4];
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  Py_ssize_t nkw = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
  if (nargs + nkw > 4) {
    PyErr_SetString(PyExc_TypeError, "Output() takes at most 4 arguments");
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) given[i] = PyTuple_GET_ITEM(args, i);
  Ref kwnames(nkw > 0 ? PyTuple_New(nkw) : nullptr);
  if (nkw > 0 && !kwnames) return nullptr;
  PyObject *key, *value;
  for (Py_ssize_t pos = 0, k = 0; nkw > 0 && PyDict_Next(kwargs, &pos, &key, &value); ++k) {
    PyTuple_SET_ITEM(kwnames.get(), k, Py_NewRef(key));
    given[nargs + k] = value;
  }
  if (!zuvo::bind_args(kOutputSig, given, nargs, kwnames.get(), a)) return nullptr;
  int dirfd;
  if (!as_fd(a[0], &dirfd)) return nullptr;
  int named = a[3] != nullptr ? PyObject_IsTrue(a[3]) : 0;
  if (named < 0) return nullptr;
  if (!PyUnicode_Check(a[1])) {
    PyErr_SetString(PyExc_TypeError, "final_name must be a str");
    return nullptr;
  }
  PyObject* raw = nullptr;
  if (!PyUnicode_FSConverter(a[1], &raw)) return nullptr;
  Ref fs(raw);
  const char* final_name = PyBytes_AS_STRING(fs.get());
  if (std::strchr(final_name, '/') != nullptr || final_name[0] == '\0') {
    PyErr_SetString(PyExc_ValueError, "final_name must be a plain file name");
    return nullptr;
  }
  Ref self(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  Output* o = reinterpret_cast<Output*>(self.get());
  o->dirfd = o->direct = -1;
  o->final_name = Py_NewRef(a[1]);
  o->name = Py_NewRef(a[2]);
  o->file = new (std::nothrow) zuvo::io::NewFile();
  if (o->file == nullptr) return PyErr_NoMemory();
  int done = io::until_settled([&] {
    // The file outlives the caller's descriptor, which may be closed first:
    // the destination holds a descriptor of its own.
    io::Destination d;
    int found = io::find_destination(dirfd, ".", final_name, named != 0, &d, o->name);
    if (found <= 0) return found;
    if (d.dir_path == "." && !name_dir(o->name, &d.dir_path)) return -1;
    if (d.in_place.get() >= 0) {
      o->direct = d.in_place.release();
      return 1;
    }
    if (o->dirfd >= 0) ::close(o->dirfd);
    o->dirfd = d.dir.release();
    return io::create_at(o->file, o->dirfd, d, o->name);
  });
  if (done == 0) io::fail(EAGAIN, o->name);  // replaced by others at every attempt
  return done == 1 ? self.release() : nullptr;
}

void output_dealloc(PyObject* self) {
  Output* o = reinterpret_cast<Output*>(self);
  delete o->file;  // removes an uncommitted temporary
  if (o->dirfd >= 0) ::close(o->dirfd);
  if (o->direct >= 0) ::close(o->direct);
  Py_XDECREF(o->final_name);
  Py_XDECREF(o->name);
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* output_fd(PyObject* self, void*) {
  Output* o = reinterpret_cast<Output*>(self);
  return PyLong_FromLong(o->direct >= 0 ? o->direct : o->file ? o->file->fd() : -1);
}

PyObject* output_discard(PyObject* self, PyObject*) {
  Output* o = reinterpret_cast<Output*>(self);
  if (o->file) o->file->discard();
  if (o->direct >= 0) ::close(o->direct);
  o->direct = -1;
  Py_RETURN_NONE;
}

ZUVO_SIGNATURE(kCommitSig, "commit", 2, "outputs", "dir_name");

// commit(outputs, dir_name): gives every output its final name, all of them
// or none (see zuvo::io::commit). Returns None, or the number of a signal
// (SIGINT, SIGTERM, SIGHUP) that came once the outputs had begun to take
// their names and was held until all had: it is taken, and the caller says
// what is true. After a commit that went through, the three signals stay
// blocked in this thread: the caller unblocks them.
PyObject* commit(PyObject* module, PyObject* outputs, PyObject* dir_name) noexcept {
  try {
    State* st = state_of(module);
    // A tuple of its own: a signal handler may run during the commit.
    Ref seq(PySequence_Tuple(outputs));
    if (!seq) {
      if (PyErr_ExceptionMatches(PyExc_TypeError))
        PyErr_SetString(PyExc_TypeError, "outputs must be a sequence");
      return nullptr;
    }
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    std::vector<zuvo::io::NewFile*> files;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
      if (!PyObject_TypeCheck(item, reinterpret_cast<PyTypeObject*>(st->output_type))) {
        PyErr_SetString(PyExc_TypeError, "outputs must be Output objects");
        return nullptr;
      }
      Output* o = reinterpret_cast<Output*>(item);
      if (o->direct >= 0) continue;  // written in place
      if (o->file == nullptr) return io::fail(EBADF, o->name), nullptr;
      for (zuvo::io::NewFile* f : files)
        if (f == o->file) {
          PyErr_SetString(PyExc_ValueError, "an output is given twice");
          return nullptr;
        }
      files.push_back(o->file);
    }
    int held = 0;
    if (!io::commit(files.data(), files.size(), dir_name, &held)) return nullptr;
    if (held != 0) return PyLong_FromLong(held);
    Py_RETURN_NONE;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

ZUVO_SIGNATURE(kReadSig, "read", 2, "fd", "name", "most");

// read(fd, name, most=None) -> bytes: fd from its offset to its end, or its
// first `most` bytes.
PyObject* read_fd(PyObject*, PyObject* fd_arg, PyObject* name, PyObject* most_arg) noexcept {
  int fd;
  if (!as_fd(fd_arg, &fd)) return nullptr;
  size_t most = PY_SSIZE_T_MAX;
  if (most_arg != nullptr && most_arg != Py_None) {
    Py_ssize_t v = PyLong_AsSsize_t(most_arg);
    if (v == -1 && PyErr_Occurred()) return nullptr;
    if (v < 0) {
      PyErr_SetString(PyExc_ValueError, "most must not be negative");
      return nullptr;
    }
    most = static_cast<size_t>(v);
  }
  struct stat sb;
  if (::fstat(fd, &sb) != 0) return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
  return io::read_to_end(fd, sb, name, most);
}

ZUVO_SIGNATURE(kCopySig, "copy", 4, "in_fd", "out_fd", "in_name", "out_name", "progress");

// copy(in_fd, out_fd, in_name, out_name, progress=None) -> bytes copied, from
// in_fd's offset to its end.
PyObject* copy(PyObject*, PyObject* in_fd_arg, PyObject* out_fd_arg, PyObject* in_name,
               PyObject* out_name, PyObject* progress) noexcept {
  try {
    int in_fd, out_fd;
    if (!as_fd(in_fd_arg, &in_fd) || !as_fd(out_fd_arg, &out_fd)) return nullptr;
    Progress prog(progress ? progress : Py_None, 0);
    uint64_t copied;
    if (!io::copy_fd(in_fd, nullptr, out_fd, UINT64_MAX, &copied, in_name, out_name,
                     [&](uint64_t d) { return prog(d); }))
      return nullptr;
    return PyLong_FromUnsignedLongLong(copied);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// ---- tables and module exec ----

PyMethodDef module_methods[] = {
    ZUVO_FUNCTION("scan", kScanSig, scan,
                  "scan(fd, name, sinks=None, progress=None, config_limit=None)\n--\n\n"
                  "The layout of the container read from fd (a dict), or None when it is not\n"
                  "a model container, read from fd's offset. A regular file is read with pread:\n"
                  "the header and the configuration blob only. sinks: per blob an (fd, name) pair "
                  "to copy it to,\n"
                  "or None; nothing is copied from a regular file that is damaged. The\n"
                  "configuration blob is returned only when its declared size is at most\n"
                  "config_limit (None: any size)."),
    ZUVO_FUNCTION("pack", kPackSig, pack,
                  "pack(fd, name, version, blobs, progress=None)\n--\n\n"
                  "Write a container to fd; each blob is bytes-like or an (fd, name) pair of\n"
                  "a readable file, read from its offset to its end and left there. When fd\n"
                  "cannot seek, every blob must be bytes or a regular file of known length.\n"
                  "Returns the number of bytes written."),
    ZUVO_FUNCTION("commit", kCommitSig, commit,
                  "commit(outputs, dir_name)\n--\n\nGive every Output its final name, all "
                  "together. Returns None, or\n"
                  "the number of a signal held from the first rename on and taken.\n"
                  "After it, SIGINT, SIGTERM and SIGHUP stay blocked for the caller."),
    ZUVO_FUNCTION("read", kReadSig, read_fd,
                  "read(fd, name, most=None)\n--\n\n"
                  "The content of fd from its offset to its end, or its first most bytes, as\n"
                  "bytes. A regular file's reported size is read straight into the result."),
    ZUVO_FUNCTION(
        "copy", kCopySig, copy,
        "copy(in_fd, out_fd, in_name, out_name, progress=None)\n--\n\nCopy in_fd to its end into "
        "out_fd."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef output_getset[] = {
    {"fd", output_fd, nullptr, "the file descriptor to write to", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef output_methods[] = {
    {"discard", output_discard, METH_NOARGS, "discard($self)\n--\n\nClose and remove the file."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot output_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(output_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(output_dealloc)},
    {Py_tp_getset, output_getset},
    {Py_tp_methods, output_methods},
    {Py_tp_doc,
     const_cast<char*>("Output(dirfd, final_name, name, named=False)\n--\n\n"
                       "A new file in the directory dirfd that takes the name final_name only\n"
                       "when commit() succeeds; dropped uncommitted, it leaves nothing behind.\n"
                       "named: the user gave this name, so a device, FIFO or link of the user\n"
                       "or of root found there is written through (a device or FIFO in place)\n"
                       "instead of replaced.")},
    {0, nullptr},
};

PyType_Spec output_spec = {"zizuvovu.api._container.Output", sizeof(Output), 0, Py_TPFLAGS_DEFAULT,
                           output_slots};

int module_exec(PyObject* module) noexcept {
  State* st = state_of(module);
  // The functions first, as m_methods would add them.
  if (PyModule_AddFunctions(module, module_methods) < 0 || intern_names(module) < 0 ||
      (st->output_type = PyType_FromSpec(&output_spec)) == nullptr)
    return -1;
  Ref magic(PyLong_FromUnsignedLongLong(ct::kMagic));
  if (!magic || PyModule_AddObjectRef(module, "MAGIC", magic.get()) < 0 ||
      PyModule_AddObjectRef(module, "Output", st->output_type) < 0)
    return -1;
  return 0;
}

}  // namespace

ZUVO_MODULE(_container, "zizuvovu.api._container",
            "Strict reading, streaming copies and all-or-nothing outputs for the command line.",
            module_exec)
