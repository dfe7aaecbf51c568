// The sweep: what killed writers left in a name's slots (tmpfile.hpp),
// found by the names it can derive, never by reading the directory, so that
// a save costs the same in a directory of any size. Conventions as in
// sysio.hpp.
#pragma once

#include "place.hpp"
#include "tmpfile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace zuvo::io {

constexpr time_t kYoung = 10;  // seconds

// Sweeps, from the directory `dirfd`, what killed writers of `name` left
// in its slots: a temporary ".NAME.K.tmp" or ".NAME.K.new" is removed, and an old file
// ".NAME.K.old" too, unless `name` itself is missing (the writer was killed
// between moving the old file aside and renaming the new one over it): then
// the old file is put back. Only a regular file that the process's own
// user owns and that no writer holds (its lock is free) is touched: a file
// planted by another user, or one a live writer is using, this process's
// included, stays, and so does an empty ".new" younger than kYoung
// seconds, which its caller may be about to hold. Best effort: nothing is reported, and the GIL is
// released for the whole sweep.
static inline void sweep(int dirfd, const char* name) {
  // No writer changes a slot name here meanwhile (tmpfile.hpp's DirHold),
  // or this sweep waits for a later one.
  if (::flock(dirfd, LOCK_EX | LOCK_NB) != 0) return;
  Py_BEGIN_ALLOW_THREADS
    uid_t self = ::geteuid();
    char n[NAME_MAX + 1];
    unsigned gap = 0;
    for (unsigned k = 1; k <= detail::kSlots && gap < detail::kSlotGap; ++k) {
      bool any = false;
      for (const char* suffix : {detail::kTemp, detail::kMade, detail::kOld}) {
        detail::slot_name(n, sizeof n, name, k, suffix);
        struct stat sb;
        if (::fstatat(dirfd, n, &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
        any = true;
        if (!S_ISREG(sb.st_mode) || sb.st_uid != self) continue;
        // One that a caller creates by name is held only a moment later.
        if (suffix == detail::kMade && sb.st_size == 0 && ::time(nullptr) - sb.st_mtime < kYoung)
          continue;
        int fd = ::openat(dirfd, n, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        if (detail::still_named(dirfd, n, fd) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
          struct stat there;
          if (suffix != detail::kOld || ::fstatat(dirfd, name, &there, AT_SYMLINK_NOFOLLOW) == 0 ||
              errno != ENOENT)
            ::unlinkat(dirfd, n, 0);
          // (An old file moved aside has one name; a link to another file
          // is never put at the name.)
          else if (sb.st_nlink == 1 &&
                   detail::renameat2(dirfd, n, dirfd, name, RENAME_NOREPLACE) != 0 &&
                   detail::flag_unsupported(errno))
            ::renameat(dirfd, n, dirfd, name);
        }
        ::close(fd);
      }
      gap = any ? 0 : gap + 1;
    }
    ::flock(dirfd, LOCK_UN);
  Py_END_ALLOW_THREADS
}

}  // namespace zuvo::io
