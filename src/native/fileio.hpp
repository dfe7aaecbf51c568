// File mechanics shared by the native modules: whole reads and writes that a
// signal can interrupt, copies between descriptors, durable flushes, and a
// temporary file that replaces its destination in one step.
//
// Every function is called with the GIL held. The GIL is released around each
// system call only, and the signal handlers run (PyErr_CheckSignals) after
// every EINTR, after every partial transfer and between chunks, so Ctrl-C
// stops a transfer of any size, or one stalled on a pipe, within a chunk's
// time. On failure a function returns false with a Python exception set:
// OSError naming `name` (no file name when `name` is null), or whatever a
// signal handler raised.
#pragma once

#include "pyref.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A C library older than glibc 2.19 (the manylinux2014 wheels are built
// against 2.17) lacks O_TMPFILE, which the kernel has had since 3.11: its
// value on these architectures. A kernel without it answers EISDIR, and a
// named temporary is used.
#if !defined(O_TMPFILE) && (defined(__x86_64__) || defined(__aarch64__))
#define O_TMPFILE (020000000 | O_DIRECTORY)
#endif

namespace zuvo::io {

// The most one system call transfers. Copying 4 MiB through the page cache
// takes a few milliseconds, so signals are seen far sooner than a person
// notices, while the per-call cost stays below a thousandth of the copy.
constexpr size_t kChunk = size_t(4) << 20;

// Chunks of a TempFile whose write-back may be under way at once.
constexpr size_t kWindow = 4;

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

static inline bool write_all(int fd, const char* data, size_t n, PyObject* name) {
  while (n > 0) {
    size_t want = n < kChunk ? n : kChunk;
    ssize_t r;
    Py_BEGIN_ALLOW_THREADS
      r = ::write(fd, data, want);
    Py_END_ALLOW_THREADS
    if (r < 0) {
      if (errno != EINTR) return raise_errno(errno, name);
    } else if (r == 0) {
      return raise_errno(EIO, name);  // write() makes no progress: never loop on it
    } else {
      data += r;
      n -= static_cast<size_t>(r);
    }
    if (PyErr_CheckSignals() < 0) return false;
  }
  return true;
}

// Reads up to n bytes (stops early only at end of file); *got = bytes read.
static inline bool read_full(int fd, char* buf, size_t n, size_t* got, PyObject* name) {
  size_t done = 0;
  *got = 0;
  while (done < n) {
    size_t want = n - done < kChunk ? n - done : kChunk;
    ssize_t r;
    Py_BEGIN_ALLOW_THREADS
      r = ::read(fd, buf + done, want);
    Py_END_ALLOW_THREADS
    if (r < 0) {
      if (errno != EINTR) {
        *got = done;
        return raise_errno(errno, name);
      }
    } else if (r == 0) {
      break;
    } else {
      done += static_cast<size_t>(r);
    }
    if (PyErr_CheckSignals() < 0) {
      *got = done;
      return false;
    }
  }
  *got = done;
  return true;
}

namespace detail {

// The chunked read/write leg of copy_fd, through a buffer of its own.
static inline bool copy_rw(int in_fd, off_t* in_off, int out_fd, uint64_t n, uint64_t* copied,
                           PyObject* in_name, PyObject* out_name) {
  constexpr size_t kBuf = size_t(1) << 20;
  char* buf = static_cast<char*>(PyMem_Malloc(kBuf));
  if (buf == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  bool ok = true;
  while (*copied < n) {
    size_t want = n - *copied < kBuf ? static_cast<size_t>(n - *copied) : kBuf;
    ssize_t r;
    Py_BEGIN_ALLOW_THREADS
      r = in_off != nullptr ? ::pread(in_fd, buf, want, *in_off) : ::read(in_fd, buf, want);
    Py_END_ALLOW_THREADS
    if (r < 0) {
      if (errno != EINTR) {
        ok = raise_errno(errno, in_name);
        break;
      }
    } else if (r == 0) {
      break;
    } else {
      if (!write_all(out_fd, buf, static_cast<size_t>(r), out_name)) {
        ok = false;
        break;
      }
      if (in_off != nullptr) *in_off += r;
      *copied += static_cast<uint64_t>(r);
    }
    if (PyErr_CheckSignals() < 0) {
      ok = false;
      break;
    }
  }
  PyMem_Free(buf);
  return ok;
}

// Errors with which copy_file_range and sendfile say "not for these files".
static inline bool unsupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF ||
         err == ETXTBSY || err == EPERM;
}

// copy_file_range(2). The C library has the call from glibc 2.27 on; a build
// against an older one (the manylinux2014 wheels: glibc 2.17) makes the system
// call itself, and a kernel without it answers ENOSYS.
static inline ssize_t copy_file_range(int in_fd, loff_t* in_off, int out_fd, loff_t* out_off,
                                      size_t len) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 27))
  return ::copy_file_range(in_fd, in_off, out_fd, out_off, len, 0);
#elif defined(SYS_copy_file_range)
  return ::syscall(SYS_copy_file_range, in_fd, in_off, out_fd, out_off, len, 0u);
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace detail

// Copies n bytes from in_fd at *in_off (or at its current offset when in_off
// is null) to out_fd's current offset: copy_file_range where the files allow
// it, else sendfile, else chunked read/write. *copied = bytes copied (short
// only at end of input). Errors of the input name in_name, of the output
// out_name.
static inline bool copy_fd(int in_fd, off_t* in_off, int out_fd, uint64_t n, uint64_t* copied,
                           PyObject* in_name, PyObject* out_name) {
  *copied = 0;
  // 0: copy_file_range, 1: sendfile, 2: read/write.
  int how = 0;
  while (*copied < n && how < 2) {
    size_t want = n - *copied < kChunk ? static_cast<size_t>(n - *copied) : kChunk;
    ssize_t r;
    int err;
    Py_BEGIN_ALLOW_THREADS
      if (how == 0) {
        loff_t off = in_off != nullptr ? *in_off : 0;
        r = detail::copy_file_range(in_fd, in_off != nullptr ? &off : nullptr, out_fd, nullptr,
                                    want);
        if (r > 0 && in_off != nullptr) *in_off = off;
      } else {
        r = ::sendfile(out_fd, in_fd, in_off, want);
      }
      err = errno;
    Py_END_ALLOW_THREADS
    if (r < 0) {
      if (err == EINTR) {
        // retried below, once the handlers have run
      } else if (*copied == 0 && detail::unsupported(err)) {
        ++how;
        continue;
      } else {
        // Which end failed is not told; name the output unless it is the
        // input that cannot be read.
        return raise_errno(err, err == EISDIR || err == EIO ? in_name : out_name);
      }
    } else if (r == 0) {
      // Some files (those of /proc and /sys) report 0 here before their end:
      // let the plain read decide whether the input has ended.
      if (*copied == 0) break;
      return true;
    } else {
      *copied += static_cast<uint64_t>(r);
    }
    if (PyErr_CheckSignals() < 0) return false;
  }
  if (*copied >= n) return true;
  uint64_t more = 0;
  bool ok = detail::copy_rw(in_fd, in_off, out_fd, n - *copied, &more, in_name, out_name);
  *copied += more;
  return ok;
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

namespace detail {

inline std::atomic<unsigned long> temp_counter{0};

constexpr size_t kBaseMax = 200;  // so that ".BASE.PID.N.tmp" fits in 255 bytes

// ".BASE.PID.N.tmp", BASE cut to kBaseMax bytes.
static inline void temp_name(char* out, size_t size, const char* base) {
  std::snprintf(out, size, ".%.*s.%ld.%lu.tmp", static_cast<int>(kBaseMax), base,
                static_cast<long>(::getpid()), temp_counter.fetch_add(1) + 1);
}

// The pid in a name ".BASE.PID.N.tmp" of this base, or 0 when the name is not
// of that form.
static inline long temp_owner(const char* entry, const char* base) {
  size_t blen = std::strlen(base);
  if (blen > kBaseMax) blen = kBaseMax;
  if (entry[0] != '.' || std::strncmp(entry + 1, base, blen) != 0 || entry[1 + blen] != '.')
    return 0;
  const char* p = entry + 2 + blen;
  long pid = 0;
  const char* digits = p;
  while (*p >= '0' && *p <= '9' && p - digits < 10) pid = pid * 10 + (*p++ - '0');
  if (p == digits || *p != '.' || pid <= 0 || pid > INT_MAX) return 0;
  const char* n = ++p;
  while (*p >= '0' && *p <= '9') ++p;
  if (p == n || std::strcmp(p, ".tmp") != 0) return 0;
  return pid;
}

}  // namespace detail

// Removes, from the directory `dirfd`, the temporary files ".BASE.PID.N.tmp"
// of `base` whose process no longer exists (a save that was killed). Files of
// live processes, this one included, are left alone. Best effort: nothing is
// reported, and the GIL is released for the whole scan.
static inline void remove_stale_temps(int dirfd, const char* base) {
  Py_BEGIN_ALLOW_THREADS
    int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (d == nullptr && fd >= 0) ::close(fd);
    if (d != nullptr) {
      long self = static_cast<long>(::getpid());
      while (struct dirent* ent = ::readdir(d)) {
        if (ent->d_type != DT_REG && ent->d_type != DT_UNKNOWN) continue;
        long pid = detail::temp_owner(ent->d_name, base);
        if (pid == 0 || pid == self) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH)
          ::unlinkat(dirfd, ent->d_name, 0);
      }
      ::closedir(d);
    }
  Py_END_ALLOW_THREADS
}

// A new file inside the directory `dirfd` that has no name until commit():
// O_TMPFILE where the file system allows it, else a named temporary
// ".BASE.PID.N.tmp" created with O_EXCL|O_NOFOLLOW relative to dirfd.
// Destruction without commit() closes and removes it: a failed or interrupted
// write leaves no temporary, and a killed one leaves none with O_TMPFILE.
class TempFile {
 public:
  TempFile() noexcept = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }

  // `mode` is the new file's mode before the umask, as for open().
  bool create(int dirfd, const char* base, mode_t mode, PyObject* name) {
    discard();
    std::snprintf(base_, sizeof base_, "%.*s", static_cast<int>(detail::kBaseMax), base);
    int err;
    if (!retry([&] { return ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0); }, &dirfd_, &err)) return false;
    if (dirfd_ < 0) return raise_errno(err, name);
#ifdef O_TMPFILE
    if (!retry([&] { return ::openat(dirfd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode); }, &fd_,
               &err))
      return false;
    if (fd_ >= 0) {
      // linkat() reaches an unnamed file through /proc; without it, or if
      // linking is refused, keep to a named temporary.
      char proc[64];
      std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
      if (::access(proc, F_OK) == 0) {
        unnamed_ = true;
        return true;
      }
      ::close(fd_);
      fd_ = -1;
    } else if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL && err != ENOSYS &&
               err != ENOENT) {
      return raise_errno(err, name);  // would fail as much for a named file: EACCES, EROFS, ENOSPC
    }
#endif
    for (int attempt = 0;; ++attempt) {
      detail::temp_name(tmp_, sizeof tmp_, base_);
      if (!retry(
              [&] {
                return ::openat(dirfd_, tmp_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                mode);
              },
              &fd_, &err))
        return false;
      if (fd_ >= 0) return true;
      tmp_[0] = '\0';
      // Only a leftover of an earlier process with this pid is in the way.
      if (err != EEXIST || attempt >= 100) return raise_errno(err, name);
    }
  }

  int fd() const noexcept { return fd_; }

  // write_all() to the file, starting the write-back of each chunk as soon
  // as it is written and waiting for the one kWindow chunks back: the disk
  // works while the next chunks are copied, dirty memory stays bounded, and
  // the fsync of commit() finds little left to flush, so that it too ends
  // soon after a signal. Write-back hints that fail are left to that fsync.
  bool write(const char* data, size_t n, PyObject* name) {
    constexpr off_t kBehind = static_cast<off_t>(kWindow * kChunk);
    while (n > 0) {
      size_t want = n < kChunk ? n : kChunk;
      if (!write_all(fd_, data, want, name)) return false;
      off_t off = written_;
      Py_BEGIN_ALLOW_THREADS(void)
        ::sync_file_range(fd_, off, static_cast<off_t>(want), SYNC_FILE_RANGE_WRITE);
        if (off >= kBehind)
          (void)::sync_file_range(
              fd_, off - kBehind, static_cast<off_t>(kChunk),
              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      Py_END_ALLOW_THREADS
      written_ += static_cast<off_t>(want);
      data += want;
      n -= want;
      if (PyErr_CheckSignals() < 0) return false;
    }
    return true;
  }
  // True for an O_TMPFILE file, which no crash can leave behind.
  bool unnamed() const noexcept { return unnamed_; }

  // fsync the file, give it its name: link (O_TMPFILE) or keep (named) under
  // a temporary name, renameat() over `final_name` relative to dirfd. Does not
  // fsync the directory: call fsync_dir(dirfd) once after the last commit of a
  // batch. A named temporary's commit also removes the temporaries of this
  // base that killed processes left (remove_stale_temps).
  bool commit(int dirfd, const char* final_name, PyObject* name) {
    if (fd_ < 0) return raise_errno(EBADF, name);
    if (!fsync_fd(fd_, name)) return false;
    int r, err;
    if (unnamed_ && tmp_[0] == '\0') {
      char proc[64];
      std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
      for (int attempt = 0;; ++attempt) {
        detail::temp_name(tmp_, sizeof tmp_, base_);
        if (!retry([&] { return ::linkat(AT_FDCWD, proc, dirfd_, tmp_, AT_SYMLINK_FOLLOW); }, &r,
                   &err))
          return fail_unlinked();
        if (r == 0) break;
        if (err != EEXIST || attempt >= 100) {
          fail_unlinked();
          return raise_errno(err, name);
        }
      }
    }
    if (!retry([&] { return ::renameat(dirfd_, tmp_, dirfd, final_name); }, &r, &err)) return false;
    if (r != 0) return raise_errno(err, name);
    tmp_[0] = '\0';  // the name is the destination's now
    ::close(fd_);
    fd_ = -1;
    if (!unnamed_) remove_stale_temps(dirfd_, base_);
    discard();
    return true;
  }

  // Closes the file and removes its temporary name, if it has one.
  void discard() noexcept {
    if (tmp_[0] != '\0' && dirfd_ >= 0) ::unlinkat(dirfd_, tmp_, 0);
    tmp_[0] = '\0';
    if (fd_ >= 0) ::close(fd_);
    if (dirfd_ >= 0) ::close(dirfd_);
    fd_ = dirfd_ = -1;
    unnamed_ = false;
    written_ = 0;
  }

 private:
  bool fail_unlinked() noexcept {
    tmp_[0] = '\0';  // no name was given
    return false;
  }

  int fd_ = -1;
  int dirfd_ = -1;
  bool unnamed_ = false;
  off_t written_ = 0;
  char base_[detail::kBaseMax + 1] = "";
  char tmp_[256] = "";
};

}  // namespace zuvo::io
