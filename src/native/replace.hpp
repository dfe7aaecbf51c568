// The one way the package replaces a file: a NewFile is written out of sight
// in the destination's directory and takes the destination's name only when
// complete; commit() names one or several of them, all or none.
//
// The rules, one per question:
// - Where: a directory opened once (the caller's descriptor) and a plain name
//   in it. The name is replaced, never written through: a link, FIFO, device
//   or socket found there is replaced by the new file, and no name is ever
//   read back from /proc unchecked. (Which name that is, for a name the
//   caller gave, with its links and devices of the caller or root followed,
//   is destination.hpp's rule.) Nothing is named in a directory that is
//   append-only or immutable: refused with EPERM before anything is created,
//   as the temporary could not be removed again.
// - Mode and owner: a regular file found at the name when the NewFile is
//   created passes on its permission bits, and its owner and group where the
//   process may set them (root may; a user may keep a group she is in). The
//   set-user-ID and set-group-ID bits are kept only when both are kept and
//   the old file had one name (a hard link elsewhere keeps them with the
//   old content), so a set-id file never changes hands, or content, with
//   those bits on. Where the owner is not kept, the mode is also masked by
//   the umask: another user's world-writable file does not make the new one
//   world-writable. Anything else found there passes on nothing: the new
//   file is 0666 under the umask, as open() makes it, or exactly 0644
//   (kPublic) when it is a file that others must read, whatever the umask.
// - Access ACL: kept with the owner (system.posix_acl_access copied, or an
//   inherited one removed when the old file had none). Where it cannot be
//   kept (the owner changes, the file system has no ACLs) the group bits
//   are the old ACL's owning-group entry under its mask, never the mask
//   alone: access is never widened, and the named entries are lost. No
//   other extended attribute is copied: security.capability would grant
//   the new content privileges, user.* and trusted.* describe the old
//   content, and a security label is the system's to give.
// - Durable, under the strict model (a file's bytes are durable after its
//   fsync, a name after its directory's): the file is flushed before it is
//   named, its directory after, whether the commit went through or was
//   refused and put back; a caller that made directories flushes each
//   into its parent before it reports success.
// - All or none: commit() exchanges each new file with the old one
//   (renameat2 RENAME_EXCHANGE), or puts it at a free name with
//   RENAME_NOREPLACE, and on the first refusal (an immutable file, another
//   user's file in a sticky directory, a directory in the way) swaps every
//   earlier one back, so that the old files are as they were. Where the file
//   system cannot exchange, one file is renamed over the old one in one
//   step; of several, each old file is kept under a second name
//   ".NAME.K.old" (a hard link, or where there are none the old file itself
//   moved aside) while the new one is renamed over it, and put back from
//   there. No Python code runs between the renames of one commit.
// - The point of no return: from the first rename to the flush of the
//   directories, SIGINT, SIGTERM and SIGHUP are held; one that came is
//   then delivered, or handed to the caller that asked for it.
// - Nothing left behind: a file that is discarded or destroyed uncommitted
//   is removed; an unnamed one (O_TMPFILE) leaves nothing even when the
//   process is killed. A killed process may leave a named temporary
//   ".NAME.K.tmp" (no O_TMPFILE, or killed during commit) or an old file
//   ".NAME.K.old", K the lowest slot free when it was named. A writer holds
//   a shared lock (flock) on each file it has under such a name; the next
//   NewFile of the same NAME in that directory, committed or dropped,
//   sweeps the slots whose file nobody holds, if the process's own user
//   owns it. It looks at those names only, never reads the directory, so
//   a save costs the same in a directory of any size; the slots are looked
//   at up to kSlotGap free ones in a row. A kill between two renames of one
//   commit leaves some names old and some new, each file whole.
// Conventions as in sysio.hpp: the GIL is held on entry, false means a
// Python exception is set.
#pragma once

#include "copy.hpp"
#include "sysio.hpp"

#include <pthread.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

// A C library older than glibc 2.19 (the manylinux2014 wheels are built
// against 2.17) lacks O_TMPFILE, which the kernel has had since 3.11: its
// value on these architectures. A kernel without it answers EISDIR, and a
// named temporary is used. The same holds for the renameat2 flags (3.15).
#if !defined(O_TMPFILE) && (defined(__x86_64__) || defined(__aarch64__))
#define O_TMPFILE (020000000 | O_DIRECTORY)
#endif
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace zuvo::io {

// The mode of a new file that replaces no regular file (see the rules above).
enum class Access { kUmask, kPublic };

namespace detail {

constexpr size_t kBaseMax = 200;  // so that ".BASE.K.tmp" fits in 255 bytes

// A new file before it takes its name, and an old one kept until the commit is through.
constexpr const char* kTemp = ".tmp";
constexpr const char* kOld = ".old";

// The slots K of ".BASE.K.tmp": a writer takes the lowest free one, and
// the sweep looks at them until kSlotGap free ones in a row.
constexpr unsigned kSlots = 128;
constexpr unsigned kSlotGap = 4;

// ".BASE.K" and `suffix`, BASE cut to kBaseMax bytes.
static inline void slot_name(char* out, size_t size, const char* base, unsigned k,
                             const char* suffix) {
  std::snprintf(out, size, ".%.*s.%u%s", static_cast<int>(kBaseMax), base, k, suffix);
}

// The lowest slot from `from` on with nothing at its name, or 0 when all
// are taken. Without the GIL, or with it for a few lookups.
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

// renameat2(2). The C library has it from glibc 2.28 on; a build against an
// older one makes the system call itself, and a kernel without it answers
// ENOSYS. Called without the GIL.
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

// The process's umask, read without changing it where the kernel shows it
// (Linux 4.7 on); else set and restored at once, as os.umask() does.
static inline mode_t process_umask() {
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr)
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask & 0777);
  }
  mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// Errors with which renameat2 says "not this flag on this file system".
static inline bool flag_unsupported(int err) {
  return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

}  // namespace detail

// Sweeps, from the directory `dirfd`, what killed writers of `name` left
// in its slots: a temporary ".NAME.K.tmp" is removed, and an old file
// ".NAME.K.old" too, unless `name` itself is missing (the writer was killed
// between moving the old file aside and renaming the new one over it): then
// the old file is put back. Only a regular file that the process's own
// user owns and that no writer holds (its lock is free) is touched: a file
// planted by another user, or one a live writer is using, this process's
// included, stays. Best effort: nothing is reported, and the GIL is
// released for the whole sweep.
static inline void sweep(int dirfd, const char* name) {
  Py_BEGIN_ALLOW_THREADS
    uid_t self = ::geteuid();
    char n[NAME_MAX + 1];
    unsigned gap = 0;
    for (unsigned k = 1; k <= detail::kSlots && gap < detail::kSlotGap; ++k) {
      bool any = false;
      for (const char* suffix : {detail::kTemp, detail::kOld}) {
        detail::slot_name(n, sizeof n, name, k, suffix);
        struct stat sb;
        if (::fstatat(dirfd, n, &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
        any = true;
        if (!S_ISREG(sb.st_mode) || sb.st_uid != self) continue;
        int fd = ::openat(dirfd, n, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        if (detail::still_named(dirfd, n, fd) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
          struct stat there;
          if (suffix == detail::kTemp || ::fstatat(dirfd, name, &there, AT_SYMLINK_NOFOLLOW) == 0 ||
              errno != ENOENT)
            ::unlinkat(dirfd, n, 0);
          else if (detail::renameat2(dirfd, n, dirfd, name, RENAME_NOREPLACE) != 0 &&
                   detail::flag_unsupported(errno))
            ::renameat(dirfd, n, dirfd, name);
        }
        ::close(fd);
      }
      gap = any ? 0 : gap + 1;
    }
  Py_END_ALLOW_THREADS
}

namespace detail {

constexpr const char* kAclAccess = "system.posix_acl_access";

// The access ACL of a file, as the kernel stores it in its xattr: a 4-byte
// version, then 8-byte entries (tag, perm, id), little-endian.
class Acl {
 public:
  Acl() = default;
  Acl(const Acl&) = delete;
  Acl& operator=(const Acl&) = delete;
  ~Acl() { PyMem_RawFree(data_); }
  // Reads it from `fd` (an O_PATH descriptor through /proc when path_only):
  // false when the file has none, or it cannot be read (*unknown then).
  bool read(int fd, bool path_only, bool* unknown) {
    *unknown = false;
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < 4; ++attempt) {
      ssize_t n = path_only ? ::getxattr(proc, kAclAccess, nullptr, 0)
                            : ::fgetxattr(fd, kAclAccess, nullptr, 0);
      if (n < 0) {
        *unknown = errno != ENODATA && errno != EOPNOTSUPP && errno != ENOTSUP;
        return false;
      }
      char* p = static_cast<char*>(PyMem_RawRealloc(data_, n > 0 ? static_cast<size_t>(n) : 1));
      if (p == nullptr) break;
      data_ = p;
      ssize_t got = path_only ? ::getxattr(proc, kAclAccess, data_, static_cast<size_t>(n))
                              : ::fgetxattr(fd, kAclAccess, data_, static_cast<size_t>(n));
      if (got >= 0) {
        size_ = static_cast<size_t>(got);
        return true;
      }
      if (errno != ERANGE) break;  // else it grew meanwhile
    }
    *unknown = true;
    return false;
  }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  // The owning group's effective permission bits (its entry under the
  // mask), as mode bits 070.
  mode_t group_bits() const {
    unsigned group = 0, mask = 7;
    for (size_t at = 4; at + 8 <= size_; at += 8) {
      unsigned tag = static_cast<unsigned char>(data_[at]) |
                     static_cast<unsigned>(static_cast<unsigned char>(data_[at + 1])) << 8;
      unsigned perm = static_cast<unsigned char>(data_[at + 2]) & 7;
      if (tag == 0x04) group = perm;  // ACL_GROUP_OBJ
      if (tag == 0x10) mask = perm;   // ACL_MASK
    }
    return static_cast<mode_t>((group & mask) << 3);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace detail

// The identity rule (see the top of this file), applied to the new file
// open as `fd`: `old` is the regular file found at the name (null when
// there was none), open as `old_fd` (O_PATH when old_path_only; -1 when it
// could not be opened at all).
static inline bool give_identity(int fd, const struct stat* old, int old_fd, bool old_path_only,
                                 Access access, PyObject* shown) {
  mode_t mode;
  bool owner_kept = false;
  detail::Acl acl;
  bool has_acl = false, acl_unknown = old != nullptr && old_fd < 0;
  if (old != nullptr) {
    struct stat now;
    if (::fstat(fd, &now) != 0) return raise_errno(errno, shown);
    if (now.st_uid != old->st_uid || now.st_gid != old->st_gid) {
      if (::fchown(fd, old->st_uid, old->st_gid) != 0)
        (void)::fchown(fd, static_cast<uid_t>(-1), old->st_gid);
      if (::fstat(fd, &now) != 0) return raise_errno(errno, shown);
    }
    owner_kept = now.st_uid == old->st_uid;
    mode = old->st_mode & 07777;
    if (!owner_kept || now.st_gid != old->st_gid || old->st_nlink != 1)
      mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (!owner_kept) mode &= ~detail::process_umask();
    if (old_fd >= 0) has_acl = acl.read(old_fd, old_path_only, &acl_unknown);
    // An ACL inherited from the directory is not the old file's.
    if (owner_kept && !has_acl) (void)::fremovexattr(fd, detail::kAclAccess);
    // Its group bits are the ACL's mask: the owning group's own entry
    // decides, unless the ACL goes along; one that cannot be read gives none.
    if (has_acl) mode = (mode & ~static_cast<mode_t>(070)) | (acl.group_bits() & mode);
    if (acl_unknown) mode &= ~static_cast<mode_t>(070);
  } else if (access == Access::kPublic) {
    mode = 0644;
  } else {
    return true;  // as created
  }
  // A file system with one mode for all its files (vfat) refuses any
  // other: the file keeps the mode it has, never one with set-id bits.
  if (::fchmod(fd, mode) != 0 && errno != EPERM && errno != EOPNOTSUPP)
    return raise_errno(errno, shown);
  // Setting the ACL sets the group bits to its mask again.
  if (has_acl && owner_kept) (void)::fsetxattr(fd, detail::kAclAccess, acl.data(), acl.size(), 0);
  return true;
}

class NewFile;
bool commit(NewFile* const* files, size_t n, PyObject* dir_name, int* held);

// A new file that is to replace the name `name` in the directory `dirfd`.
// The directory descriptor is borrowed: it must stay open while the NewFile
// lives. Errors name `shown` (borrowed too).
class NewFile {
 public:
  NewFile() noexcept = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() { discard(); }

  // Creates the file, open for writing: O_TMPFILE where the file system
  // allows it, else a named temporary created with O_EXCL|O_NOFOLLOW. A
  // directory that may not be written is named `dir_shown`, when given.
  bool create(int dirfd, const char* name, Access access, PyObject* shown,
              PyObject* dir_shown = nullptr) {
    if (!start(dirfd, name, access, shown)) return false;
    int err;
#ifdef O_TMPFILE
    if (!retry([&] { return ::openat(dirfd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode_); }, &fd_,
               &err))
      return false;
    if (fd_ >= 0) {
      // linkat() reaches an unnamed file through /proc; without it, keep to
      // a named temporary.
      char proc[64];
      std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
      if (::access(proc, F_OK) == 0) return hold(fd_) && take_identity();
      ::close(fd_);
      fd_ = -1;
    } else if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL && err != ENOSYS &&
               err != ENOENT) {
      return refused(err, dir_shown);  // would fail as much for a named file: EACCES, EROFS
    }
#endif
    for (unsigned k = 1;; ++k) {
      k = detail::free_slot(dirfd_, base_, detail::kTemp, k);
      if (k == 0) return raise_errno(EEXIST, shown_);
      detail::slot_name(tmp_, sizeof tmp_, base_, k, detail::kTemp);
      if (!retry(
              [&] {
                return ::openat(dirfd_, tmp_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                mode_);
              },
              &fd_, &err))
        return false;
      if (fd_ >= 0) {
        // Held before a sweep can take it for a leftover; one that did
        // meanwhile removed it, and a slot is taken afresh.
        if (!hold(fd_)) return false;
        if (detail::still_named(dirfd_, tmp_, fd_)) return take_identity();
        ::close(fd_);
        fd_ = -1;
        tmp_[0] = '\0';
        continue;
      }
      tmp_[0] = '\0';
      if (err != EEXIST) return refused(err, dir_shown);  // else another writer took the slot
    }
  }

  // For a caller that must create the file itself, by name (through
  // Python's open(), say): picks the temporary name, temp_name(), under
  // which the caller creates it with exclusive creation, then calls claim()
  // at once and adopt() before commit. `dir_shown` names the directory when
  // it is not writable.
  bool reserve(int dirfd, const char* name, Access access, PyObject* shown, PyObject* dir_shown) {
    if (!start(dirfd, name, access, shown)) return false;
    int r, err;
    if (!retry([&] { return ::faccessat(dirfd_, ".", W_OK, AT_EACCESS); }, &r, &err)) return false;
    if (r != 0) return raise_errno(err, dir_shown);
    unsigned k = detail::free_slot(dirfd_, base_, detail::kTemp);
    if (k == 0) return raise_errno(EEXIST, shown_);
    detail::slot_name(pending_, sizeof pending_, base_, k, detail::kTemp);
    return true;
  }
  const char* temp_name() const noexcept { return pending_; }
  // The caller has created temp_name(): it is this NewFile's to remove now.
  void claim() noexcept { std::memcpy(tmp_, pending_, sizeof tmp_); }
  // Opens the claimed file and gives it its identity.
  bool adopt() {
    if (tmp_[0] == '\0') return raise_errno(ENOENT, shown_);
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int err;
    if (!retry([&] { return ::openat(dirfd_, tmp_, kFlags); }, &fd_, &err)) return false;
    if (fd_ < 0 && err == EACCES) {
      // Created unreadable (a umask of 0400 or more): made readable by its
      // owner first.
      if (::fchmodat(dirfd_, tmp_, 0600, 0) != 0) return raise_errno(errno, shown_);
      if (!retry([&] { return ::openat(dirfd_, tmp_, kFlags); }, &fd_, &err)) return false;
    }
    if (fd_ < 0) return raise_errno(err, shown_);
    struct stat sb;
    if (::fstat(fd_, &sb) != 0) return raise_errno(errno, shown_);
    if (!S_ISREG(sb.st_mode) || sb.st_nlink != 1) return raise_errno(EEXIST, shown_);
    if (!hold(fd_)) return false;
    if (!detail::still_named(dirfd_, tmp_, fd_)) return raise_errno(ENOENT, shown_);
    return take_identity();
  }

  int fd() const noexcept { return fd_; }
  // The regular file found at the name when this one was created, if any.
  const struct stat* replaces() const noexcept { return have_old_ ? &old_ : nullptr; }

  // write_all() to the file a chunk at a time, its write-back kept behind
  // (copy.hpp's WriteBehind).
  bool write(const char* data, size_t n, PyObject* name) {
    WriteBehind behind(fd_);
    while (n > 0) {
      size_t want = n < kChunk ? n : kChunk;
      if (!write_all(fd_, data, want, name)) return false;
      behind.advance();
      data += want;
      n -= want;
    }
    return true;
  }

  // Gives this one file its name (see io::commit).
  bool commit(PyObject* dir_name) {
    NewFile* self = this;
    return io::commit(&self, 1, dir_name, nullptr);
  }

  // Closes the file and removes whatever name it still has. A file dropped
  // uncommitted sweeps its name's stale temporaries, as commit() does.
  // With the GIL held.
  void discard() noexcept {
    bool dropped = dirfd_ >= 0 && (fd_ >= 0 || tmp_[0] != '\0' || backup_[0] != '\0');
    if (dirfd_ >= 0) {
      if (tmp_[0] != '\0') ::unlinkat(dirfd_, tmp_, 0);
      if (backup_[0] != '\0') ::unlinkat(dirfd_, backup_, 0);
    }
    if (fd_ >= 0) ::close(fd_);
    if (old_fd_ >= 0) ::close(old_fd_);
    if (dropped) sweep(dirfd_, name_);
    tmp_[0] = backup_[0] = pending_[0] = '\0';
    fd_ = dirfd_ = old_fd_ = -1;
    have_old_ = false;
    placed_ = Placed::kNo;
    written_ = 0;
  }

 private:
  friend bool commit(NewFile* const* files, size_t n, PyObject* dir_name, int* held);

  // How the file took its name, and so how to undo it.
  enum class Placed { kNo, kExchanged, kFree, kBackedUp, kOver };

  bool start(int dirfd, const char* name, Access access, PyObject* shown) {
    discard();
    shown_ = shown;
    if (name[0] == '\0' || std::strchr(name, '/') != nullptr || std::strlen(name) > NAME_MAX)
      return raise_errno(name[0] == '\0' ? ENOENT : ENAMETOOLONG, shown);
    std::snprintf(name_, sizeof name_, "%s", name);
    std::snprintf(base_, sizeof base_, "%.*s", static_cast<int>(detail::kBaseMax), name);
    // Nothing is named in a directory whose names cannot all be removed
    // again: the temporary would stay.
    int flags = 0;
    if (::ioctl(dirfd, FS_IOC_GETFLAGS, &flags) == 0 &&
        (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0)
      return raise_errno(EPERM, shown);
    dirfd_ = dirfd;
    access_ = access;
    have_old_ = access == Access::kUmask &&
                ::fstatat(dirfd_, name_, &old_, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old_.st_mode);
    // 0666 under the umask is what a plain open() gives a new file; a file
    // that takes over another's mode, or is 0644, is private until then.
    mode_ = have_old_ || access == Access::kPublic ? 0600 : 0666;
    return true;
  }

  // The creation's failure: the directory named as what refused a file
  // that open() would have written in place.
  bool refused(int err, PyObject* dir_shown) {
    if (err != EACCES || dir_shown == nullptr) return raise_errno(err, shown_);
    Ref exc(PyObject_CallFunction(PyExc_OSError, "isO", EACCES,
                                  "Permission denied (the file is replaced, which writes to its "
                                  "directory)",
                                  dir_shown));
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return false;
  }

  // A shared lock on a file this writer has or will have under a slot
  // name: the sweep leaves it alone while it is held.
  bool hold(int fd) {
    int r, err;
    if (!retry([&] { return ::flock(fd, LOCK_SH); }, &r, &err)) return false;
    return r == 0 || err == ENOLCK || err == EINVAL || err == EOPNOTSUPP ||
           raise_errno(err, shown_);
  }

  // The old file, open for its ACL and held (see hold()) while it may be
  // under a slot name: read-only where the process may read it, else
  // O_PATH (its ACL then read through /proc, and no hold).
  void open_old() {
    constexpr int kRead = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::openat(dirfd_, name_, kRead);
    old_path_only_ = fd < 0;
    if (fd < 0) fd = ::openat(dirfd_, name_, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat sb;
    if (fd >= 0 && (::fstat(fd, &sb) != 0 || sb.st_dev != old_.st_dev || sb.st_ino != old_.st_ino)) {
      ::close(fd);
      fd = -1;
    }
    if (fd >= 0 && !old_path_only_) (void)::flock(fd, LOCK_SH | LOCK_NB);
    old_fd_ = fd;
  }

  // The rules' mode, owner and ACL, applied to the open file.
  bool take_identity() {
    if (have_old_) open_old();
    return give_identity(fd_, have_old_ ? &old_ : nullptr, old_fd_, old_path_only_, access_,
                         shown_);
  }

  // fsync, and a name for an unnamed file: its temporary name.
  bool seal() {
    if (fd_ < 0) return raise_errno(EBADF, shown_);
    if (!fsync_fd(fd_, shown_)) return false;
    if (tmp_[0] != '\0') return true;
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
    for (unsigned k = 1;; ++k) {
      k = detail::free_slot(dirfd_, base_, detail::kTemp, k);
      if (k == 0) return raise_errno(EEXIST, shown_);
      detail::slot_name(tmp_, sizeof tmp_, base_, k, detail::kTemp);
      int r, err;
      if (!retry([&] { return ::linkat(AT_FDCWD, proc, dirfd_, tmp_, AT_SYMLINK_FOLLOW); }, &r,
                 &err)) {
        tmp_[0] = '\0';
        return false;
      }
      if (r == 0) return true;
      tmp_[0] = '\0';
      if (err != EEXIST) return raise_errno(err, shown_);  // else another writer took the slot
    }
  }

  // Puts the sealed file at its name; on failure *err says why and nothing
  // is changed. `alone`: no other file of the commit can fail after it, so
  // that it need not be undone. Runs without the GIL.
  bool swap_in(int* err, bool alone) noexcept {
    for (int attempt = 0; attempt < 100; ++attempt) {
      struct stat sb;
      if (::fstatat(dirfd_, name_, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(sb.st_mode)) {
        *err = EISDIR;
        return false;
      }
      if (detail::renameat2(dirfd_, tmp_, dirfd_, name_, RENAME_EXCHANGE) == 0) {
        // What was there is now under the temporary name; a directory that
        // appeared meanwhile goes back at once.
        if (::fstatat(dirfd_, tmp_, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(sb.st_mode)) {
          detail::renameat2(dirfd_, tmp_, dirfd_, name_, RENAME_EXCHANGE);
          *err = EISDIR;
          return false;
        }
        placed_ = Placed::kExchanged;
        return true;
      }
      *err = errno;
      if (*err == ENOENT) {  // nothing at the name
        if (detail::renameat2(dirfd_, tmp_, dirfd_, name_, RENAME_NOREPLACE) == 0) {
          tmp_[0] = '\0';
          placed_ = Placed::kFree;
          return true;
        }
        *err = errno;
        if (*err == EEXIST) continue;  // something came meanwhile: exchange with it
        if (!detail::flag_unsupported(*err)) return false;
        return rename_over(err, Placed::kFree);
      }
      if (!detail::flag_unsupported(*err)) return false;
      // One rename over the old file is atomic on every file system; only a
      // file that may have to be put back needs the old one kept aside.
      return alone ? rename_over(err, Placed::kOver) : swap_in_beside_link(err);
    }
    *err = EAGAIN;
    return false;
  }

  // swap_in on a file system that cannot exchange: the old file is kept
  // under a second name until the commit is through, a hard link where the
  // file system has them, else the old file itself moved aside (the name is
  // missing for a moment; a kill in that moment is mended by the sweep).
  bool swap_in_beside_link(int* err) noexcept {
    // Another user's file in a sticky directory could be linked, but the
    // link could not be removed again: refused here, as the rename would be.
    struct stat dir, old;
    uid_t self = ::geteuid();
    if (self != 0 && ::fstat(dirfd_, &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 &&
        dir.st_uid != self && ::fstatat(dirfd_, name_, &old, AT_SYMLINK_NOFOLLOW) == 0 &&
        old.st_uid != self) {
      *err = EPERM;
      return false;
    }
    for (unsigned k = 1;; ++k) {
      k = detail::free_slot(dirfd_, base_, detail::kOld, k);
      if (k == 0) {
        *err = EEXIST;
        return false;
      }
      detail::slot_name(backup_, sizeof backup_, base_, k, detail::kOld);
      bool linked = ::linkat(dirfd_, name_, dirfd_, backup_, 0) == 0;
      int e = errno;
      if (!linked && (e == EPERM || e == EOPNOTSUPP || e == EMLINK)) {
        // No hard link: the old file goes aside; refused as the rename
        // over it would be (immutable, another's in a sticky directory).
        if (detail::renameat2(dirfd_, name_, dirfd_, backup_, RENAME_NOREPLACE) != 0 &&
            (!detail::flag_unsupported(errno) || ::renameat(dirfd_, name_, dirfd_, backup_) != 0)) {
          *err = errno;
          backup_[0] = '\0';
          if (*err == EEXIST) continue;
          return *err == ENOENT && rename_over(err, Placed::kFree);  // nothing there now
        }
      } else if (!linked) {
        backup_[0] = '\0';
        if (e == EEXIST) continue;
        if (e == ENOENT) return rename_over(err, Placed::kFree);  // the old one went meanwhile
        *err = e;
        return false;
      }
      if (rename_over(err, Placed::kBackedUp)) return true;
      if (linked)
        ::unlinkat(dirfd_, backup_, 0);
      else
        ::renameat(dirfd_, backup_, dirfd_, name_);
      backup_[0] = '\0';
      return false;
    }
  }

  bool rename_over(int* err, Placed how) noexcept {
    if (restarted([&] { return ::renameat(dirfd_, tmp_, dirfd_, name_); }) != 0) {
      *err = errno;
      return false;
    }
    tmp_[0] = '\0';
    placed_ = how;
    return true;
  }

  // Undoes swap_in, as far as the file system allows. Without the GIL.
  void swap_back() noexcept {
    switch (placed_) {
      case Placed::kExchanged:
        detail::renameat2(dirfd_, tmp_, dirfd_, name_, RENAME_EXCHANGE);
        break;
      case Placed::kFree: {
        unsigned k = detail::free_slot(dirfd_, base_, detail::kTemp);
        if (k != 0) detail::slot_name(tmp_, sizeof tmp_, base_, k, detail::kTemp);
        if (k == 0 || ::renameat(dirfd_, name_, dirfd_, tmp_) != 0) tmp_[0] = '\0';
        break;
      }
      case Placed::kBackedUp:
        if (::renameat(dirfd_, backup_, dirfd_, name_) == 0) backup_[0] = '\0';
        break;
      case Placed::kOver:  // only ever the one file of its commit
      case Placed::kNo:
        break;
    }
    placed_ = Placed::kNo;
  }

  // After every file of the commit is in place: the old ones go.
  void finish() noexcept {
    if (tmp_[0] != '\0') ::unlinkat(dirfd_, tmp_, 0);  // the old file, after an exchange
    if (backup_[0] != '\0') ::unlinkat(dirfd_, backup_, 0);
    tmp_[0] = backup_[0] = '\0';
    ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  int dirfd_ = -1;
  int old_fd_ = -1;
  bool old_path_only_ = false;
  PyObject* shown_ = nullptr;
  Access access_ = Access::kUmask;
  bool have_old_ = false;
  mode_t mode_ = 0666;
  struct stat old_ {};
  Placed placed_ = Placed::kNo;
  off_t written_ = 0;
  char name_[NAME_MAX + 1] = "";
  char base_[detail::kBaseMax + 1] = "";
  char tmp_[NAME_MAX + 1] = "";
  char backup_[NAME_MAX + 1] = "";
  char pending_[NAME_MAX + 1] = "";
};

namespace detail {

// SIGINT, SIGTERM and SIGHUP blocked in this thread while it lives: the
// commit's point of no return. take() consumes one that came meanwhile.
class SignalHold {
 public:
  SignalHold() noexcept {
    sigemptyset(&set_);
    for (int s : kHeld) sigaddset(&set_, s);
    active_ = ::pthread_sigmask(SIG_BLOCK, &set_, &old_) == 0;
  }
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;
  ~SignalHold() { release(); }
  // The number of a held signal, now taken from the process (0: none came).
  int take() noexcept {
    sigset_t pending;
    if (!active_ || ::sigpending(&pending) != 0) return 0;
    int got = 0;
    for (int s : kHeld) {
      if (!sigismember(&pending, s) || sigismember(&old_, s)) continue;
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, s);
      struct timespec now = {0, 0};
      if (::sigtimedwait(&one, nullptr, &now) == s && got == 0) got = s;
    }
    return got;
  }
  // Unblocks them: one still pending is delivered now.
  void release() noexcept {
    if (active_) ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    active_ = false;
  }

 private:
  static constexpr int kHeld[3] = {SIGINT, SIGTERM, SIGHUP};
  sigset_t set_, old_;
  bool active_ = false;
};

// fsync() of a directory without the GIL; 0 or the errno.
static inline int sync_dir_now(int dirfd) noexcept {
  int fl = ::fcntl(dirfd, F_GETFL);
  if (fl != -1 && (fl & O_PATH) != 0) return 0;  // cannot be synced; nothing better to do
  int r = restarted([&] { return ::fsync(dirfd); });
  return r == 0 || errno == EINVAL || errno == EROFS ? 0 : errno;
}

}  // namespace detail

// Gives each of the files its name, all of them or none: every file is
// flushed and named under its temporary first; then, with the GIL released
// and no Python code in between, each one takes its name, and on the first
// refusal the earlier ones are put back and the refusal is raised, naming
// the file refused. Either way each directory is then flushed (named
// `dir_name` in errors), so that what the call reports is what a power cut
// leaves; then the old files are removed and the names' slots swept. From
// the first rename to the flushes, SIGINT, SIGTERM and SIGHUP are held:
// after a commit that went through, one that came is taken and its number
// put in *held when `held` is given (the caller says what is true), else
// delivered as usual. A file whose commit failed can be discarded as usual.
inline bool commit(NewFile* const* files, size_t n, PyObject* dir_name, int* held = nullptr) {
  if (held != nullptr) *held = 0;
  for (size_t i = 0; i < n; ++i)
    if (!files[i]->seal()) return false;
  detail::SignalHold hold;
  // The last moment at which a signal stops the commit with nothing changed.
  if (PyErr_CheckSignals() < 0) return false;
  size_t done = 0;
  int err = 0, sync_err = 0;
  Py_BEGIN_ALLOW_THREADS
    while (done < n && files[done]->swap_in(&err, n == 1)) ++done;
    if (done < n)
      for (size_t j = done; j-- > 0;) files[j]->swap_back();
    else
      for (size_t i = 0; i < n; ++i) files[i]->finish();
    for (size_t i = 0; i < n && sync_err == 0; ++i) {
      // Each directory once, however many descriptors of it the files hold.
      struct stat di, dj;
      bool known = ::fstat(files[i]->dirfd_, &di) == 0, seen = false;
      for (size_t j = 0; j < i && !seen; ++j)
        seen = files[j]->dirfd_ == files[i]->dirfd_ ||
               (known && ::fstat(files[j]->dirfd_, &dj) == 0 && dj.st_dev == di.st_dev &&
                dj.st_ino == di.st_ino);
      if (!seen) sync_err = detail::sync_dir_now(files[i]->dirfd_);
    }
  Py_END_ALLOW_THREADS
  if (done == n && held != nullptr) *held = hold.take();
  hold.release();
  if (done < n) return raise_errno(err, files[done]->shown_);
  if (sync_err != 0) return raise_errno(sync_err, dir_name);
  for (size_t i = 0; i < n; ++i) {
    // Its own hold on the old file let go first: a leftover may be a link to it.
    int dirfd = files[i]->dirfd_;
    files[i]->discard();
    sweep(dirfd, files[i]->name_);
  }
  return true;
}

}  // namespace zuvo::io
