// The streaming copy: n bytes from one descriptor to another in bounded
// memory, through copy_file_range where the files allow it, else sendfile,
// else a buffer; and the write-back that keeps a large output's dirty pages
// few. Conventions as in sysio.hpp.
#pragma once

#include "sysio.hpp"

#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zuvo::io {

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

// Starts the write-back of what has been written to a regular file as it
// grows, and waits for the part kBehind bytes back: the fsync before the
// rename then finds little left to flush, so that a signal that comes during
// a large copy is honoured soon, and dirty memory stays bounded. Does
// nothing for other files. Write-back hints that fail are left to the fsync.
class WriteBehind {
 public:
  explicit WriteBehind(int fd) : fd_(fd) {
    struct stat sb;
    if (fd >= 0 && ::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode))
      start_ = synced_ = ::lseek(fd, 0, SEEK_CUR);
  }
  // The file has grown at its offset: hand what is new to the disk.
  void advance(off_t min_step = kMin) {
    if (start_ < 0) return;
    off_t now = ::lseek(fd_, 0, SEEK_CUR);
    if (now < synced_ + min_step) return;
    Py_BEGIN_ALLOW_THREADS(void)
      ::sync_file_range(fd_, synced_, now - synced_, SYNC_FILE_RANGE_WRITE);
      if (synced_ - start_ >= kBehind)
        (void)::sync_file_range(
            fd_, start_, synced_ - kBehind - start_,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    Py_END_ALLOW_THREADS
    synced_ = now;
  }

 private:
  static constexpr off_t kMin = off_t(8) << 20;
  static constexpr off_t kBehind = off_t(128) << 20;
  int fd_;
  off_t start_ = -1, synced_ = -1;
};

// copy_fd in steps of `step` bytes, running tick(copied so far) between them
// (a progress report; false stops the copy with its error set), with the
// output's write-back kept behind.
template <typename Tick>
bool copy_fd(int in_fd, off_t* in_off, int out_fd, uint64_t n, uint64_t* copied, PyObject* in_name,
             PyObject* out_name, Tick&& tick, uint64_t step = uint64_t(64) << 20) {
  *copied = 0;
  WriteBehind behind(out_fd);
  while (*copied < n) {
    uint64_t want = n - *copied < step ? n - *copied : step;
    uint64_t got = 0;
    bool ok = copy_fd(in_fd, in_off, out_fd, want, &got, in_name, out_name);
    *copied += got;
    if (!ok) return false;
    if (got < want) break;  // end of input
    behind.advance();
    if (!tick(*copied)) return false;
  }
  return true;
}

}  // namespace zuvo::io
