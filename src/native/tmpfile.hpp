// A temporary file in the directory where it is to be named, after
// systemd's open_tmpfile_linkable() and link_tmpfile_at(): unnamed
// (O_TMPFILE) where the file system and /proc allow it, else created at a
// slot name ".BASE.K.tmp" with O_CREAT|O_EXCL|O_NOFOLLOW; an unnamed one is
// linked at a slot name when it is sealed. K is the lowest slot free at the
// time. A writer holds each file it has under a slot name by a shared
// flock, from before the name is given: the sweep (sweep.hpp) takes only
// files nobody holds. Conventions as in sysio.hpp.
#pragma once

#include "sysio.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

// A C library older than glibc 2.19 (the manylinux2014 wheels are built
// against 2.17) lacks O_TMPFILE, which the kernel has had since 3.11: its
// value on these architectures. A kernel without it answers EISDIR, and a
// named temporary is used.
#if !defined(O_TMPFILE) && (defined(__x86_64__) || defined(__aarch64__))
#define O_TMPFILE (020000000 | O_DIRECTORY)
#endif

namespace zuvo::io {

namespace detail {

constexpr size_t kBaseMax = 200;  // so that ".BASE.K.tmp" fits in 255 bytes

// A new file before it takes its name, one that a caller creates by name
// (NewFile::reserve), and an old one kept until the commit is through.
constexpr const char* kTemp = ".tmp";
constexpr const char* kMade = ".new";
constexpr const char* kOld = ".old";

// The slots K of ".BASE.K.tmp": a writer takes the lowest free one, and
// the sweep looks at them until kSlotGap free ones in a row. (Names that
// another user plants at the low slots of a shared directory only push a
// writer higher: it fails, EEXIST, only once all kSlots are taken.)
constexpr unsigned kSlots = 1u << 16;
constexpr unsigned kSlotGap = 2;

// ".BASE.K" and `suffix`, BASE cut to kBaseMax bytes.
static inline void slot_name(char* out, size_t size, const char* base, unsigned k,
                             const char* suffix) {
  std::snprintf(out, size, ".%.*s.%u%s", static_cast<int>(kBaseMax), base, k, suffix);
}

// The lowest slot from `from` on with nothing at its name, or 0 when all
// are taken. With the GIL or without it: a few lookups.
static inline unsigned free_slot(int dirfd, const char* base, const char* suffix,
                                 unsigned from = 1) {
  char n[NAME_MAX + 1];
  for (unsigned k = from; k <= kSlots; ++k) {
    struct stat sb;
    slot_name(n, sizeof n, base, k, suffix);
    if (::fstatat(dirfd, n, &sb, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return k;
  }
  return 0;
}

// Whether `name` in `dirfd` is still the file open as `fd`.
static inline bool still_named(int dirfd, const char* name, int fd) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::fstatat(dirfd, name, &b, AT_SYMLINK_NOFOLLOW) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace detail

// A shared hold on the directory while its slot names change (a temporary
// created, linked, placed or removed): the sweep takes it exclusively and
// skips when it cannot, so that no slot is reused between the sweep's look
// at a leftover and its removal. Without the GIL or with it; a directory
// that cannot be held (O_PATH, or held exclusively by another program for
// longer than a sweep takes) is not waited for.
class DirHold {
 public:
  explicit DirHold(int dirfd) noexcept {
    for (int i = 0; i < 100 && fd_ < 0; ++i) {
      if (::flock(dirfd, LOCK_SH | LOCK_NB) == 0)
        fd_ = dirfd;
      else if (errno != EWOULDBLOCK && errno != EINTR)
        break;
      else
        ::usleep(100);
    }
  }
  DirHold(const DirHold&) = delete;
  DirHold& operator=(const DirHold&) = delete;
  ~DirHold() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }

 private:
  int fd_ = -1;
};

// A writer's shared hold on a file it has, or is about to have, under a
// slot name. A file system without locks holds nothing, and says so.
static inline bool hold_file(int fd, PyObject* shown) {
  int r, err;
  if (!retry([&] { return ::flock(fd, LOCK_SH); }, &r, &err)) return false;
  return r == 0 || err == ENOLCK || err == EINVAL || err == EOPNOTSUPP || raise_errno(err, shown);
}

// Creates a temporary file for `base` in `dirfd`, open for writing as *fd
// and held: `tmp` (NAME_MAX + 1 bytes) is "" for an unnamed file, else its
// slot name. 1 made; 0 refused by the system, *err saying why; -1 with a
// Python exception set (a signal handler raised).
static inline int open_tmpfile(int dirfd, const char* base, mode_t mode, int* fd, char* tmp,
                               int* err, PyObject* shown) {
  tmp[0] = '\0';
#ifdef O_TMPFILE
  if (!retry([&] { return ::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode); }, fd, err))
    return -1;
  if (*fd >= 0) {
    // linkat() reaches an unnamed file through /proc; without it, keep to
    // a named temporary.
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", *fd);
    if (::access(proc, F_OK) == 0) return hold_file(*fd, shown) ? 1 : -1;
    ::close(*fd);
    *fd = -1;
  } else if (*err != EOPNOTSUPP && *err != EISDIR && *err != EINVAL && *err != ENOSYS &&
             *err != ENOENT) {
    return 0;  // would fail as much for a named file: EACCES, EROFS
  }
#endif
  for (unsigned k = 1;; ++k) {
    k = detail::free_slot(dirfd, base, detail::kTemp, k);
    if (k == 0) return *err = EEXIST, 0;
    detail::slot_name(tmp, NAME_MAX + 1, base, k, detail::kTemp);
    DirHold naming(dirfd);
    if (!retry(
            [&] {
              return ::openat(dirfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              mode);
            },
            fd, err))
      return tmp[0] = '\0', -1;
    if (*fd >= 0) {
      // Held before a sweep can take it for a leftover; one that did
      // meanwhile removed it, and a slot is taken afresh.
      if (!hold_file(*fd, shown)) return -1;
      if (detail::still_named(dirfd, tmp, *fd)) return 1;
      ::close(*fd);
      *fd = -1;
      tmp[0] = '\0';
      continue;
    }
    tmp[0] = '\0';
    if (*err != EEXIST) return 0;  // else another writer took the slot
  }
}

// Gives the unnamed file `fd` a slot name for `base` in `dirfd`, into `tmp`.
static inline bool link_tmpfile(int fd, int dirfd, const char* base, char* tmp, PyObject* shown) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  for (unsigned k = 1;; ++k) {
    k = detail::free_slot(dirfd, base, detail::kTemp, k);
    if (k == 0) return raise_errno(EEXIST, shown);
    detail::slot_name(tmp, NAME_MAX + 1, base, k, detail::kTemp);
    int r, err;
    if (!retry([&] { return ::linkat(AT_FDCWD, proc, dirfd, tmp, AT_SYMLINK_FOLLOW); }, &r, &err)) {
      tmp[0] = '\0';
      return false;
    }
    if (r == 0) return true;
    tmp[0] = '\0';
    if (err != EEXIST) return raise_errno(err, shown);  // else another writer took the slot
  }
}

}  // namespace zuvo::io
