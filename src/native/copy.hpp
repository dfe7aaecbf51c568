// The streaming copy: n bytes from one descriptor to another in bounded
// memory, through copy_file_range where the files allow it, else sendfile,
// else a buffer of one chunk; the chunked read that hands each piece to its
// caller; and the one write-behind policy that keeps a large output's dirty
// pages few. Every call goes through sysio.hpp's retry() or transfer().
#pragma once

#include "sysio.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zuvo::io {

// Reads n bytes (or to the end of input) from in_fd, at *in_off with pread
// when in_off is given (and advances it), else from its offset, a chunk at
// a time into a buffer of its own, and hands each piece to take(data, size)
// (false stops the read with its error set). *moved: bytes read, short only
// at the end of input.
template <typename Take>
bool read_chunks(int in_fd, off_t* in_off, uint64_t n, uint64_t* moved, PyObject* in_name,
                 Take&& take) {
  *moved = 0;
  char* buf = static_cast<char*>(PyMem_Malloc(kChunk));
  if (buf == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  bool ok = true;
  while (ok && *moved < n) {
    size_t want = n - *moved < kChunk ? static_cast<size_t>(n - *moved) : kChunk;
    size_t got = 0;
    ok = in_off != nullptr ? pread_full(in_fd, buf, want, *in_off, &got, in_name)
                           : read_full(in_fd, buf, want, &got, in_name);
    if (in_off != nullptr) *in_off += static_cast<off_t>(got);
    *moved += got;
    if (ok && got > 0) ok = take(static_cast<const char*>(buf), got);
    if (got < want) break;
  }
  PyMem_Free(buf);
  return ok;
}

namespace detail {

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
// it, else sendfile, else read_chunks() and write_all(). *copied = bytes
// copied (short only at end of input). Errors of the input name in_name, of
// the output out_name.
static inline bool copy_fd(int in_fd, off_t* in_off, int out_fd, uint64_t n, uint64_t* copied,
                           PyObject* in_name, PyObject* out_name) {
  *copied = 0;
  // 0: copy_file_range, 1: sendfile, 2: read/write.
  int how = 0;
  while (*copied < n && how < 2) {
    size_t want = n - *copied < kChunk ? static_cast<size_t>(n - *copied) : kChunk;
    ssize_t r;
    int err;
    if (!retry(
            [&]() -> ssize_t {
              if (how == 1) return ::sendfile(out_fd, in_fd, in_off, want);
              loff_t off = in_off != nullptr ? *in_off : 0;
              ssize_t got = detail::copy_file_range(in_fd, in_off != nullptr ? &off : nullptr,
                                                    out_fd, nullptr, want);
              if (got > 0 && in_off != nullptr) *in_off = off;
              return got;
            },
            &r, &err))
      return false;
    if (r < 0) {
      if (*copied == 0 && detail::unsupported(err)) {
        ++how;
        continue;
      }
      // Which end failed is not told; name the output unless it is the
      // input that cannot be read.
      return raise_errno(err, err == EISDIR || err == EIO ? in_name : out_name);
    }
    if (r == 0) {
      // Some files (those of /proc and /sys) report 0 here before their end:
      // let the plain read decide whether the input has ended.
      if (*copied == 0) break;
      return true;
    }
    *copied += static_cast<uint64_t>(r);
    if (PyErr_CheckSignals() < 0) return false;
  }
  if (*copied >= n) return true;
  uint64_t more = 0;
  bool ok = read_chunks(
      in_fd, in_off, n - *copied, &more, in_name,
      [&](const char* data, size_t size) { return write_all(out_fd, data, size, out_name); });
  *copied += more;
  return ok;
}

// The one write-behind policy: as a regular file grows, the write-back of
// each new chunk starts at once, and what lies kWindow chunks back is waited
// for, so that the disk works while the next chunks are made, dirty memory
// stays bounded, and the fsync that comes before the file is named finds
// little left to flush and so ends soon after a signal. Does nothing for
// other files. Write-back hints that fail are left to that fsync.
constexpr size_t kWindow = 4;

class WriteBehind {
 public:
  explicit WriteBehind(int fd) : fd_(fd) {
    struct stat sb;
    if (fd >= 0 && ::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode))
      started_ = waited_ = ::lseek(fd, 0, SEEK_CUR);
  }
  // The file has grown at its offset: hand what is new to the disk.
  void advance() {
    if (started_ < 0) return;
    off_t now = ::lseek(fd_, 0, SEEK_CUR);
    if (now < started_ + static_cast<off_t>(kChunk)) return;
    off_t from = started_, wait_to = now - static_cast<off_t>(kWindow * kChunk);
    off_t wait_from = waited_;
    Py_BEGIN_ALLOW_THREADS(void)
      ::sync_file_range(fd_, from, now - from, SYNC_FILE_RANGE_WRITE);
      if (wait_to > wait_from)
        (void)::sync_file_range(
            fd_, wait_from, wait_to - wait_from,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    Py_END_ALLOW_THREADS
    started_ = now;
    if (wait_to > waited_) waited_ = wait_to;
  }

 private:
  int fd_;
  off_t started_ = -1, waited_ = -1;
};

// copy_fd a chunk at a time, with the output's write-back kept behind and
// tick(copied so far) run between chunks (a progress report; false stops
// the copy with its error set).
template <typename Tick>
bool copy_fd(int in_fd, off_t* in_off, int out_fd, uint64_t n, uint64_t* copied, PyObject* in_name,
             PyObject* out_name, Tick&& tick) {
  *copied = 0;
  WriteBehind behind(out_fd);
  while (*copied < n) {
    uint64_t want = n - *copied < kChunk ? n - *copied : kChunk;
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
