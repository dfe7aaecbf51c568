// System calls that a signal can interrupt, on one convention, CPython's
// _Py_read and _Py_write: retry() runs one call with the GIL released
// around it alone and errno saved inside that block, and retries EINTR once
// the signal handlers have run (PyErr_CheckSignals); transfer() moves bytes
// in calls of at most kChunk through retry(), checking the handlers between
// them and counting what moved, so that Ctrl-C stops a transfer of any
// size, or one stalled on a pipe, within a chunk's time. Every loop over
// reads, writes and copies in the package is built on these two.
//
// Every function is called with the GIL held. On failure a function returns
// false with a Python exception set: OSError naming `name` (no file name
// when `name` is null), or whatever a signal handler raised.
#pragma once

#include "populate.hpp"
#include "pyref.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace zuvo::io {

// The most one system call transfers. Copying 4 MiB through the page cache
// takes a few milliseconds, so signals are seen far sooner than a person
// notices, while the per-call cost stays below a thousandth of the copy.
constexpr size_t kChunk = size_t(4) << 20;

// A descriptor closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(-1); }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Sets OSError from `err`, naming `name` when it is not null; returns false.
static inline bool raise_errno(int err, PyObject* name) {
  errno = err;
  if (name != nullptr)
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
  else
    PyErr_SetFromErrno(PyExc_OSError);
  return false;
}

// Runs `f` (a system call returning -1 and errno on failure) with the GIL
// released, again after each EINTR once the signal handlers have run.
// Returns false only when a handler raised; otherwise *result and *err hold
// the call's outcome.
template <typename T, typename F>
static inline bool retry(F&& f, T* result, int* err) {
  for (;;) {
    T r;
    int e;
    Py_BEGIN_ALLOW_THREADS
      r = f();
      e = errno;
    Py_END_ALLOW_THREADS
    if (r != static_cast<T>(-1) || e != EINTR) {
      *result = r;
      *err = r == static_cast<T>(-1) ? e : 0;
      return true;
    }
    if (PyErr_CheckSignals() < 0) return false;
  }
}

// A call made where no signal handler may run (the commit's point of no
// return, without the GIL): EINTR, which only a signal of another kind can
// give there, is retried at once.
template <typename F>
static inline auto restarted(F&& f) -> decltype(f()) {
  decltype(f()) r;
  do {
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

// openat() that a signal can interrupt (a FIFO's open waits for its other end).
static inline bool open_at(int dirfd, const char* path, int flags, mode_t mode, int* out,
                           PyObject* name) {
  int fd, err;
  if (!retry([&] { return ::openat(dirfd, path, flags | O_CLOEXEC, mode); }, &fd, &err))
    return false;
  if (fd < 0) return raise_errno(err, name);
  *out = fd;
  return true;
}

// The transfer primitive: moves up to n bytes by `call(at, want)`, one
// system call that moves at most `want` bytes from position `at` of the
// transfer and returns the count (or -1 with errno), made through retry()
// in pieces of at most kChunk, with the signal handlers run after each.
// *done counts what moved, on failure too. A call that moves nothing ends
// the transfer: the end of the input, or, with `stuck_is_error` (a write),
// EIO, never a loop on a call that makes no progress.
template <typename Call>
static inline bool transfer(size_t n, size_t* done, PyObject* name, bool stuck_is_error,
                            Call&& call) {
  *done = 0;
  while (*done < n) {
    size_t want = n - *done < kChunk ? n - *done : kChunk;
    size_t at = *done;
    ssize_t r;
    int err;
    if (!retry([&] { return call(at, want); }, &r, &err)) return false;
    if (r < 0) return raise_errno(err, name);
    if (r == 0) return !stuck_is_error || raise_errno(EIO, name);
    *done += static_cast<size_t>(r);
    if (PyErr_CheckSignals() < 0) return false;
  }
  return true;
}

static inline bool write_all(int fd, const char* data, size_t n, PyObject* name) {
  size_t done;
  return transfer(n, &done, name, true,
                  [&](size_t at, size_t want) { return ::write(fd, data + at, want); });
}

// Reads up to n bytes (stops early only at end of file); *got = bytes read.
static inline bool read_full(int fd, char* buf, size_t n, size_t* got, PyObject* name) {
  return transfer(n, got, name, false,
                  [&](size_t at, size_t want) { return ::read(fd, buf + at, want); });
}

// read_full() at an offset, with pread; the file offset does not move.
static inline bool pread_full(int fd, char* buf, size_t n, off_t off, size_t* got, PyObject* name) {
  return transfer(n, got, name, false, [&](size_t at, size_t want) {
    return ::pread(fd, buf + at, want, off + static_cast<off_t>(at));
  });
}

// Writes all n bytes at offset off, as pread_full reads them.
static inline bool pwrite_all(int fd, const char* data, size_t n, off_t off, PyObject* name) {
  size_t done;
  return transfer(n, &done, name, true, [&](size_t at, size_t want) {
    return ::pwrite(fd, data + at, want, off + static_cast<off_t>(at));
  });
}

// The in-memory form of transfer(): copies n bytes into `to`, a new result
// not yet written to. A copy of kPopulateMin bytes or more goes in pieces
// that end on kChunk boundaries of memory (page boundaries too), each
// populated and copied with the GIL released, the signal handlers run
// between them: Ctrl-C stops a copy of any size within a piece's time.
// False only when a handler raised. The source must not change meanwhile
// (bytes, or a buffer whose export is held).
static inline bool fill(char* to, const char* from, size_t n) {
  if (n < kPopulateMin) {
    if (n > 0) std::memcpy(to, from, n);
    return true;
  }
  auto base = reinterpret_cast<uintptr_t>(to);
  size_t at = 0;
  while (at < n) {
    size_t end = static_cast<size_t>((base + at + kChunk) / kChunk * kChunk - base);
    if (end > n) end = n;
    Py_BEGIN_ALLOW_THREADS
      populate_unlocked(to + at, end - at);
      std::memcpy(to + at, from + at, end - at);
    Py_END_ALLOW_THREADS
    at = end;
    if (at < n && PyErr_CheckSignals() < 0) return false;
  }
  return true;
}

// Whether a file of the file system of `fd` is of the kernel's own making
// (proc, sysfs and their kin): its st_size is 0 or a page, whatever it
// holds, and its links lead where the kernel says.
namespace fs_magic {
constexpr unsigned long kProc = 0x9fa0;
constexpr unsigned long kPseudo[] = {
    kProc,       // proc
    0x62656572,  // sysfs
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x73636673,  // securityfs
    0x27e0eb,    // cgroup
    0x63677270,  // cgroup2
    0x62656570,  // configfs
    0xde5e81e4,  // efivarfs
    0x6165676c,  // pstore
    0xcafe4a11,  // bpf
};
}  // namespace fs_magic

// Whether `fd` is on proc.
static inline bool on_proc(int fd) {
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == fs_magic::kProc;
}

// Whether a regular file's st_size is its length: not so on the kernel's
// own file systems.
static inline bool size_is_length(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  for (unsigned long magic : fs_magic::kPseudo)
    if (static_cast<unsigned long>(fs.f_type) == magic) return false;
  return true;
}

// Raw memory that grows as a stream is read; freed on every path.
class Growing {
 public:
  Growing() = default;
  Growing(const Growing&) = delete;
  Growing& operator=(const Growing&) = delete;
  ~Growing() { PyMem_Free(p_); }
  // Room for at least `min_free` more bytes; MemoryError when there is none.
  bool reserve(size_t min_free) {
    if (cap_ - len_ >= min_free) return true;
    size_t limit = static_cast<size_t>(PY_SSIZE_T_MAX);
    if (len_ > limit - min_free) {
      PyErr_NoMemory();
      return false;
    }
    size_t cap = cap_ > limit / 2 ? limit : cap_ * 2;
    if (cap < len_ + min_free) cap = len_ + min_free;
    char* p = static_cast<char*>(PyMem_Realloc(p_, cap));
    if (p == nullptr) {
      PyErr_NoMemory();
      return false;
    }
    p_ = p;
    cap_ = cap;
    return true;
  }
  char* end() { return p_ + len_; }
  size_t room() const { return cap_ - len_; }
  void grow(size_t n) { len_ += n; }
  const char* data() const { return p_; }
  size_t size() const { return len_; }

 private:
  char* p_ = nullptr;
  size_t len_ = 0, cap_ = 0;
};

// The content of the open file `fd` (fstat gave `sb`) from its offset to
// its end, or its first `most` bytes, as a new bytes object: the size a
// regular file reports is read straight into it, and whatever follows is
// read on to the end of the file.
static inline PyObject* read_to_end(int fd, const struct stat& sb, PyObject* name,
                                    size_t most = PY_SSIZE_T_MAX) {
  size_t claimed = S_ISREG(sb.st_mode) && sb.st_size > 0 ? static_cast<size_t>(sb.st_size) : 0;
  size_t size = claimed < most ? claimed : most;
  Ref out(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (!out) return nullptr;
  // Populated a step ahead of the read rather than all at once: a size that
  // overstates what the file holds then costs no more memory than a step.
  constexpr size_t kStep = size_t(16) << 20;
  char* buf = PyBytes_AS_STRING(out.get());
  size_t got = 0;
  while (got < size) {
    size_t want = size - got < kStep ? size - got : kStep;
    zuvo::populate(buf + got, want);
    size_t n = 0;
    bool ok = read_full(fd, buf + got, want, &n, name);
    got += n;
    if (!ok) return nullptr;
    if (n < want) break;
  }
  if (got < size) return PyBytes_FromStringAndSize(buf, static_cast<Py_ssize_t>(got));
  // The file may be longer than it said (it grew, or it is not a regular
  // file): read on until end of file, `most`, or until memory runs out.
  Growing more;
  while (size + more.size() < most) {
    size_t left = most - size - more.size();
    if (!more.reserve(left < 65536 ? left : 65536)) return nullptr;
    size_t room = more.room() < left ? more.room() : left, n = 0;
    if (!read_full(fd, more.end(), room, &n, name)) return nullptr;
    more.grow(n);
    if (n < room) break;
  }
  if (more.size() == 0) return out.release();
  Ref whole(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size + more.size())));
  if (!whole) return nullptr;
  char* to = PyBytes_AS_STRING(whole.get());
  if (!fill(to, buf, size) || !fill(to + size, more.data(), more.size())) return nullptr;
  return whole.release();
}

// fsync(); a descriptor that cannot be synchronised at all (a pipe, a socket,
// a terminal: EINVAL or EROFS) is taken as done.
static inline bool fsync_fd(int fd, PyObject* name) {
  int r, err;
  if (!retry([&] { return ::fsync(fd); }, &r, &err)) return false;
  if (r == 0 || err == EINVAL || err == EROFS) return true;
  return raise_errno(err, name);
}

// Opens a directory for openat()/renameat() and fsync(). A directory that
// may be searched but not read still serves (O_PATH); fsync_dir then skips it.
static inline bool open_dir(int at, const char* path, int* out, PyObject* name) {
  int fd, err;
  if (!retry([&] { return ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }, &fd, &err))
    return false;
  if (fd < 0 && err == EACCES) {
    if (!retry([&] { return ::openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC); }, &fd, &err))
      return false;
  }
  if (fd < 0) return raise_errno(err, name);
  *out = fd;
  return true;
}

// Makes a directory's entries (a rename into it) durable.
static inline bool fsync_dir(int dirfd, PyObject* name) {
  int fl = ::fcntl(dirfd, F_GETFL);
  if (fl != -1 && (fl & O_PATH) != 0) return true;  // cannot be synced; nothing better to do
  return fsync_fd(dirfd, name);
}

}  // namespace zuvo::io
