// Placing a sealed file at its name, with the fallbacks of systemd's
// rename_noreplace() chain, in one function: exchange it with the old file
// (renameat2 RENAME_EXCHANGE), so that the old one can be put back; put it
// at a free name without replacing anything that came meanwhile
// (RENAME_NOREPLACE); where the file system has neither, rename it over the
// old file in one step, which is atomic on every Linux file system, when
// nothing may have to be undone (a commit of one file), else keep the old
// file under a second name ".BASE.K.old" first, a hard link. Where there are
// no hard links either, the new file is renamed over the old one all the
// same: the name is old or new at every moment, never missing, and the old
// file cannot be put back (commit() refuses what it can foresee before the
// first rename). A directory in the way is refused. Everything here runs without the GIL, inside
// the commit's point of no return: EINTR is retried at once (sysio.hpp's restarted()), and failures
// are errno values, not Python exceptions.
#pragma once

#include "raced.hpp"
#include "sysio.hpp"
#include "tmpfile.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

// The renameat2 flags (Linux 3.15) where the C library lacks them.
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace zuvo::io {

namespace detail {

// renameat2(2). The C library has it from glibc 2.28 on; a build against an
// older one makes the system call itself, and a kernel without it answers
// ENOSYS.
static inline int renameat2(int olddir, const char* oldname, int newdir, const char* newname,
                            unsigned flags) {
  return restarted([&] {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
    return ::renameat2(olddir, oldname, newdir, newname, flags);
#elif defined(SYS_renameat2)
    return static_cast<int>(::syscall(SYS_renameat2, olddir, oldname, newdir, newname, flags));
#else
    errno = ENOSYS;
    return -1;
#endif
  });
}

// Errors with which renameat2 says "not this flag on this file system".
static inline bool flag_unsupported(int err) {
  return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

static inline bool is_dir_at(int dirfd, const char* name) {
  struct stat sb;
  return ::fstatat(dirfd, name, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(sb.st_mode);
}

// Why the file at `name` could not be replaced, as far as can be seen
// before trying (0: nothing seen): a directory, an immutable or append-only
// file, another user's file in a sticky directory that is not ours.
static inline int foreseen_refusal(int dirfd, const char* name) {
  struct stat old;
  if (::fstatat(dirfd, name, &old, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISDIR(old.st_mode)) return EISDIR;
  uid_t self = ::geteuid();
  struct stat dir;
  if (self != 0 && old.st_uid != self && ::fstat(dirfd, &dir) == 0 &&
      (dir.st_mode & S_ISVTX) != 0 && dir.st_uid != self)
    return EPERM;
  if (!S_ISREG(old.st_mode)) return 0;  // a device is never opened to look
  int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  int flags = 0;
  bool fixed =
      ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
  ::close(fd);
  return fixed ? EPERM : 0;
}

}  // namespace detail

// How a file took its name, and so how to undo it.
enum class Placed { kNo, kExchanged, kFree, kBackedUp, kOver };

// A file that is to take `name` in `dirfd`, under the slot name `tmp`.
struct Placement {
  int dirfd = -1;
  const char* name = nullptr;
  const char* base = nullptr;      // of its slot names
  char tmp[NAME_MAX + 1] = "";     // the new file's name; after an exchange, the old file's
  char backup[NAME_MAX + 1] = "";  // the old file's second name (the last fallback)
  Placed how = Placed::kNo;
};

namespace detail {

static inline bool rename_over(Placement* p, Placed how, int* err) noexcept {
  if (restarted([&] { return ::renameat(p->dirfd, p->tmp, p->dirfd, p->name); }) != 0) {
    *err = errno;
    return false;
  }
  p->tmp[0] = '\0';
  p->how = how;
  return true;
}

// The last fallback for a file that may have to be put back: the old file
// kept under a slot name ".BASE.K.old" while the new one is renamed over it.
static inline bool place_beside(Placement* p, int* err) noexcept {
  // Another user's file in a sticky directory could be linked, but the
  // link could not be removed again: refused here, as the rename would be.
  if ((*err = foreseen_refusal(p->dirfd, p->name)) != 0) return false;
  for (unsigned k = 1;; ++k) {
    k = free_slot(p->dirfd, p->base, kOld, k);
    if (k == 0) {
      *err = EEXIST;
      return false;
    }
    slot_name(p->backup, sizeof p->backup, p->base, k, kOld);
    bool linked = ::linkat(p->dirfd, p->name, p->dirfd, p->backup, 0) == 0;
    int e = errno;
    if (!linked && (e == EPERM || e == EOPNOTSUPP || e == EMLINK)) {
      // No hard link: moving the old file aside would leave the name
      // missing until the new one took it, so it is replaced in one step.
      p->backup[0] = '\0';
      return rename_over(p, Placed::kOver, err);
    }
    if (!linked) {
      p->backup[0] = '\0';
      if (e == EEXIST) continue;
      if (e == ENOENT) return rename_over(p, Placed::kFree, err);  // the old one went meanwhile
      *err = e;
      return false;
    }
    if (rename_over(p, Placed::kBackedUp, err)) return true;
    ::unlinkat(p->dirfd, p->backup, 0);
    p->backup[0] = '\0';
    return false;
  }
}

}  // namespace detail

// Puts the sealed file at its name; on failure *err says why and nothing
// is changed. `alone`: no other file of the commit can fail after it, so
// that it need not be undone.
static inline bool place(Placement* p, bool alone, int* err) noexcept {
  int r = until_settled([&] {
    if (detail::is_dir_at(p->dirfd, p->name)) return *err = EISDIR, -1;
    if (detail::renameat2(p->dirfd, p->tmp, p->dirfd, p->name, RENAME_EXCHANGE) == 0) {
      // What was there is now under the slot name; a directory that
      // appeared meanwhile goes back at once.
      if (detail::is_dir_at(p->dirfd, p->tmp)) {
        detail::renameat2(p->dirfd, p->tmp, p->dirfd, p->name, RENAME_EXCHANGE);
        return *err = EISDIR, -1;
      }
      p->how = Placed::kExchanged;
      return 1;
    }
    *err = errno;
    if (*err == ENOENT) {  // nothing at the name
      if (detail::renameat2(p->dirfd, p->tmp, p->dirfd, p->name, RENAME_NOREPLACE) == 0) {
        p->tmp[0] = '\0';
        p->how = Placed::kFree;
        return 1;
      }
      *err = errno;
      if (*err == EEXIST) return 0;  // something came meanwhile: exchange with it
      if (!detail::flag_unsupported(*err)) return -1;
      return detail::rename_over(p, Placed::kFree, err) ? 1 : -1;
    }
    if (!detail::flag_unsupported(*err)) return -1;
    bool ok = alone ? detail::rename_over(p, Placed::kOver, err) : detail::place_beside(p, err);
    return ok ? 1 : -1;
  });
  if (r == 0) *err = EAGAIN;
  return r == 1;
}

// Undoes place(), as far as the file system allows.
static inline void unplace(Placement* p) noexcept {
  switch (p->how) {
    case Placed::kExchanged:
      detail::renameat2(p->dirfd, p->tmp, p->dirfd, p->name, RENAME_EXCHANGE);
      break;
    case Placed::kFree: {
      unsigned k = detail::free_slot(p->dirfd, p->base, detail::kTemp);
      if (k != 0) detail::slot_name(p->tmp, sizeof p->tmp, p->base, k, detail::kTemp);
      if (k == 0 || ::renameat(p->dirfd, p->name, p->dirfd, p->tmp) != 0) p->tmp[0] = '\0';
      break;
    }
    case Placed::kBackedUp:
      if (::renameat(p->dirfd, p->backup, p->dirfd, p->name) == 0) p->backup[0] = '\0';
      break;
    case Placed::kOver:  // the old file is gone: nothing to put back
    case Placed::kNo:
      break;
  }
  p->how = Placed::kNo;
}

// Once every file of the commit is placed: the old files' names go.
static inline void unname_old(Placement* p) noexcept {
  if (p->tmp[0] != '\0') ::unlinkat(p->dirfd, p->tmp, 0);  // the old file, after an exchange
  if (p->backup[0] != '\0') ::unlinkat(p->dirfd, p->backup, 0);
  p->tmp[0] = p->backup[0] = '\0';
}

}  // namespace zuvo::io
