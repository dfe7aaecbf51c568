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
// - Durable: the file is flushed before it is named, its directory after.
// - All or none: commit() exchanges each new file with the old one
//   (renameat2 RENAME_EXCHANGE), or puts it at a free name with
//   RENAME_NOREPLACE, and on the first refusal (an immutable file, another
//   user's file in a sticky directory, a directory in the way) swaps every
//   earlier one back, so that the old files are as they were. Where the file
//   system cannot exchange, the old file is kept under a second name
//   ".NAME.PID.N.old" (a hard link, or where there are none the old file
//   itself moved aside) while the new one is renamed over it, and put back
//   from there. No Python code runs between the renames of one commit.
// - Nothing left behind: a file that is discarded or destroyed uncommitted
//   is removed; an unnamed one (O_TMPFILE) leaves nothing even when the
//   process is killed. A killed process may leave a named temporary
//   ".NAME.PID.N.tmp" (no O_TMPFILE, or killed during commit) or an old
//   file ".NAME.PID.N.old"; the next NewFile of the same NAME in that
//   directory, committed or dropped, sweeps those whose process no longer
//   exists. A kill between two renames of one commit leaves some names old
//   and some new, each file whole.
// Conventions as in sysio.hpp: the GIL is held on entry, false means a
// Python exception is set.
#pragma once

#include "sysio.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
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

// Chunks of a NewFile whose write-back may be under way at once.
constexpr size_t kWindow = 4;

// The mode of a new file that replaces no regular file (see the rules above).
enum class Access { kUmask, kPublic };

namespace detail {

inline std::atomic<unsigned long> temp_counter{0};

constexpr size_t kBaseMax = 200;  // so that ".BASE.PID.N.tmp" fits in 255 bytes

// A new file before it takes its name, and an old one kept until the commit is through.
constexpr const char* kTemp = ".tmp";
constexpr const char* kOld = ".old";

// ".BASE.PID.N" and `suffix`, BASE cut to kBaseMax bytes.
static inline void temp_name(char* out, size_t size, const char* base, const char* suffix = kTemp) {
  std::snprintf(out, size, ".%.*s.%ld.%lu%s", static_cast<int>(kBaseMax), base,
                static_cast<long>(::getpid()), temp_counter.fetch_add(1) + 1, suffix);
}

// The pid in a name ".BASE.PID.N" + `suffix` of this base, or 0 when the
// name is not of that form.
static inline long temp_owner(const char* entry, const char* base, const char* suffix) {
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
  if (p == n || std::strcmp(p, suffix) != 0) return 0;
  return pid;
}

// renameat2(2). The C library has it from glibc 2.28 on; a build against an
// older one makes the system call itself, and a kernel without it answers
// ENOSYS. Called without the GIL.
static inline int renameat2(int olddir, const char* oldname, int newdir, const char* newname,
                            unsigned flags) {
  int r;
  do {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
    r = ::renameat2(olddir, oldname, newdir, newname, flags);
#elif defined(SYS_renameat2)
    r = static_cast<int>(::syscall(SYS_renameat2, olddir, oldname, newdir, newname, flags));
#else
    errno = ENOSYS;
    r = -1;
#endif
  } while (r != 0 && errno == EINTR);
  return r;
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

// Sweeps, from the directory `dirfd`, what killed writers of `name` left:
// their temporaries ".NAME.PID.N.tmp" are removed, and their old files
// ".NAME.PID.N.old" too, unless `name` itself is missing (the writer was
// killed between moving the old file aside and renaming the new one over
// it): then the old file is put back. Files of live processes, this one
// included, are left alone. Best effort: nothing is reported, and the GIL
// is released for the whole scan.
static inline void remove_stale_temps(int dirfd, const char* name) {
  Py_BEGIN_ALLOW_THREADS
    int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (d == nullptr && fd >= 0) ::close(fd);
    if (d != nullptr) {
      long self = static_cast<long>(::getpid());
      while (struct dirent* ent = ::readdir(d)) {
        if (ent->d_type != DT_REG && ent->d_type != DT_UNKNOWN) continue;
        long pid = detail::temp_owner(ent->d_name, name, detail::kTemp);
        bool old = pid == 0 && (pid = detail::temp_owner(ent->d_name, name, detail::kOld)) != 0;
        if (pid == 0 || pid == self) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        struct stat sb;
        if (!old || ::fstatat(dirfd, name, &sb, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
          ::unlinkat(dirfd, ent->d_name, 0);
        else if (detail::renameat2(dirfd, ent->d_name, dirfd, name, RENAME_NOREPLACE) != 0 &&
                 detail::flag_unsupported(errno))
          ::renameat(dirfd, ent->d_name, dirfd, name);
      }
      ::closedir(d);
    }
  Py_END_ALLOW_THREADS
}

class NewFile;
bool commit(NewFile* const* files, size_t n, PyObject* dir_name);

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
  // allows it, else a named temporary created with O_EXCL|O_NOFOLLOW.
  bool create(int dirfd, const char* name, Access access, PyObject* shown) {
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
      if (::access(proc, F_OK) == 0) return take_identity();
      ::close(fd_);
      fd_ = -1;
    } else if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL && err != ENOSYS &&
               err != ENOENT) {
      return raise_errno(err, shown_);  // would fail as much for a named file: EACCES, EROFS
    }
#endif
    for (int attempt = 0;; ++attempt) {
      detail::temp_name(tmp_, sizeof tmp_, name_);
      if (!retry(
              [&] {
                return ::openat(dirfd_, tmp_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                mode_);
              },
              &fd_, &err))
        return false;
      if (fd_ >= 0) return take_identity();
      tmp_[0] = '\0';
      // Only a leftover of an earlier process with this pid is in the way.
      if (err != EEXIST || attempt >= 100) return raise_errno(err, shown_);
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
    detail::temp_name(pending_, sizeof pending_, name_);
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
    return take_identity();
  }

  int fd() const noexcept { return fd_; }
  // The regular file found at the name when this one was created, if any.
  const struct stat* replaces() const noexcept { return have_old_ ? &old_ : nullptr; }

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

  // Gives this one file its name (see io::commit).
  bool commit(PyObject* dir_name) {
    NewFile* self = this;
    return io::commit(&self, 1, dir_name);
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
    if (dropped) remove_stale_temps(dirfd_, name_);
    tmp_[0] = backup_[0] = pending_[0] = '\0';
    fd_ = dirfd_ = -1;
    have_old_ = false;
    placed_ = Placed::kNo;
    written_ = 0;
  }

 private:
  friend bool commit(NewFile* const* files, size_t n, PyObject* dir_name);

  // How the file took its name, and so how to undo it.
  enum class Placed { kNo, kExchanged, kFree, kBackedUp };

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

  // The rules' mode and owner, applied to the open file.
  bool take_identity() {
    struct stat now;
    mode_t mode;
    if (have_old_) {
      if (::fstat(fd_, &now) != 0) return raise_errno(errno, shown_);
      if (now.st_uid != old_.st_uid || now.st_gid != old_.st_gid) {
        if (::fchown(fd_, old_.st_uid, old_.st_gid) != 0)
          (void)::fchown(fd_, static_cast<uid_t>(-1), old_.st_gid);
        if (::fstat(fd_, &now) != 0) return raise_errno(errno, shown_);
      }
      mode = old_.st_mode & 07777;
      if (now.st_uid != old_.st_uid || now.st_gid != old_.st_gid || old_.st_nlink != 1)
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
      if (now.st_uid != old_.st_uid) mode &= ~detail::process_umask();
    } else if (access_ == Access::kPublic) {
      mode = 0644;
    } else {
      return true;  // as created
    }
    // A file system with one mode for all its files (vfat) refuses any
    // other: the file keeps the mode it has, never one with set-id bits.
    if (::fchmod(fd_, mode) != 0 && errno != EPERM && errno != EOPNOTSUPP)
      return raise_errno(errno, shown_);
    return true;
  }

  // fsync, and a name for an unnamed file: its temporary name.
  bool seal() {
    if (fd_ < 0) return raise_errno(EBADF, shown_);
    if (!fsync_fd(fd_, shown_)) return false;
    if (tmp_[0] != '\0') return true;
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
    for (int attempt = 0;; ++attempt) {
      detail::temp_name(tmp_, sizeof tmp_, base_);
      int r, err;
      if (!retry([&] { return ::linkat(AT_FDCWD, proc, dirfd_, tmp_, AT_SYMLINK_FOLLOW); }, &r,
                 &err)) {
        tmp_[0] = '\0';
        return false;
      }
      if (r == 0) return true;
      tmp_[0] = '\0';
      if (err != EEXIST || attempt >= 100) return raise_errno(err, shown_);
    }
  }

  // Puts the sealed file at its name; on failure *err says why and nothing
  // is changed. Runs without the GIL.
  bool swap_in(int* err) noexcept {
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
      return swap_in_beside_link(err);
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
    for (int attempt = 0; attempt < 100; ++attempt) {
      detail::temp_name(backup_, sizeof backup_, base_, detail::kOld);
      bool linked = ::linkat(dirfd_, name_, dirfd_, backup_, 0) == 0;
      int e = errno;
      if (!linked && (e == EPERM || e == EOPNOTSUPP || e == EMLINK)) {
        // No hard link: the old file goes aside; refused as the rename
        // over it would be (immutable, another's in a sticky directory).
        if (::renameat(dirfd_, name_, dirfd_, backup_) != 0) {
          *err = errno;
          backup_[0] = '\0';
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
    *err = EAGAIN;
    return false;
  }

  bool rename_over(int* err, Placed how) noexcept {
    int r;
    do {
      r = ::renameat(dirfd_, tmp_, dirfd_, name_);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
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
      case Placed::kFree:
        detail::temp_name(tmp_, sizeof tmp_, base_);
        if (::renameat(dirfd_, name_, dirfd_, tmp_) != 0) tmp_[0] = '\0';
        break;
      case Placed::kBackedUp:
        if (::renameat(dirfd_, backup_, dirfd_, name_) == 0) backup_[0] = '\0';
        break;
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

// Gives each of the files its name, all of them or none: every file is
// flushed and named under its temporary first; then, with the GIL released
// and no Python code in between, each one takes its name, and on the first
// refusal the earlier ones are put back and the refusal is raised, naming
// the file refused. Then the old files are removed, each directory is
// flushed (named `dir_name` in errors) and the stale temporaries of the
// names are swept. A file whose commit failed can be discarded as usual.
inline bool commit(NewFile* const* files, size_t n, PyObject* dir_name) {
  for (size_t i = 0; i < n; ++i)
    if (!files[i]->seal()) return false;
  size_t done = 0;
  int err = 0;
  Py_BEGIN_ALLOW_THREADS
    while (done < n && files[done]->swap_in(&err)) ++done;
    if (done < n)
      for (size_t j = done; j-- > 0;) files[j]->swap_back();
    else
      for (size_t i = 0; i < n; ++i) files[i]->finish();
  Py_END_ALLOW_THREADS
  if (done < n) return raise_errno(err, files[done]->shown_);
  for (size_t i = 0; i < n; ++i) {
    int dirfd = files[i]->dirfd_;
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j) seen = files[j]->dirfd_ == dirfd;
    if (!seen && !fsync_dir(dirfd, dir_name)) return false;
  }
  for (size_t i = 0; i < n; ++i) {
    remove_stale_temps(files[i]->dirfd_, files[i]->name_);
    files[i]->discard();
  }
  return true;
}

}  // namespace zuvo::io
