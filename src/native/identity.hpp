// Who a new file is: the identity rule, in one function. A regular file
// found at the name passes on its permission bits, and its owner and group
// where the process may set them (root may; a user may keep a group she is
// in). The set-user-ID and set-group-ID bits are kept only when both are
// kept and the old file had one name (a hard link elsewhere keeps them
// with the old content), so a set-id file never changes hands, or content,
// with those bits on. Where the owner is not kept, the mode is also masked
// by the umask: another user's world-writable file does not make the new
// one world-writable. The access ACL goes with the owner
// (system.posix_acl_access copied, or one inherited from the directory
// removed when the old file had none); where it cannot (the owner changes,
// the file system has no ACLs), the group bits are the old ACL's
// owning-group entry under its mask, never the mask alone, so that access
// is never widened (its named entries are lost). No other extended
// attribute is copied: security.capability would grant the new content
// privileges, user.* and trusted.* describe the old content, and a
// security label is the system's to give. With no file found there, the new
// file is 0666 under the umask, as open() makes it, or exactly 0644
// (Access::kPublic) when others must read it, whatever the umask.
// Conventions as in sysio.hpp.
#pragma once

#include "sysio.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zuvo::io {

// The mode of a new file that replaces no regular file.
enum class Access { kUmask, kPublic };

namespace detail {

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

// The old file `old` at `name` in `dirfd`, opened for its ACL and held
// (tmpfile.hpp) while it may stand under a slot name: read-only where the
// process may read it, else O_PATH (*path_only: its ACL then read through
// /proc, and no hold). -1 when it is no longer there.
static inline int open_old(int dirfd, const char* name, const struct stat& old, bool* path_only) {
  constexpr int kRead = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::openat(dirfd, name, kRead);
  *path_only = fd < 0;
  if (fd < 0) fd = ::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat sb;
  if (fd >= 0 && (::fstat(fd, &sb) != 0 || sb.st_dev != old.st_dev || sb.st_ino != old.st_ino)) {
    ::close(fd);
    fd = -1;
  }
  if (fd >= 0 && !*path_only) (void)::flock(fd, LOCK_SH | LOCK_NB);
  return fd;
}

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

}  // namespace zuvo::io
