// The one way the package replaces a file: a NewFile is written out of sight
// in the destination's directory and takes the destination's name only when
// complete; commit() names one or several of them, all or none. It puts
// together the pieces, each a header of its own: the temporary file
// (tmpfile.hpp), who it is (identity.hpp), placing it (place.hpp), the
// sweep (sweep.hpp), "retry if raced" (raced.hpp).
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
// - Who the new file is (mode, owner, group, set-id bits, access ACL, no
//   other extended attribute): the regular file found at the name when the
//   NewFile is created decides, by identity.hpp's one rule; without one,
//   0666 under the umask, as open() makes it, or exactly 0644 (kPublic).
// - Durable, under the strict model (a file's bytes are durable after its
//   fsync, a name after its directory's): the file is flushed before it is
//   named, its directory after, whether the commit went through or was
//   refused and put back; a caller that made directories flushes each
//   into its parent before it reports success.
// - All or none: commit() refuses what it can foresee for any of its files
//   (a directory in the way, an immutable file, another user's file in a
//   sticky directory) before the first rename; then it places each new file (place.hpp:
//   exchange, else no-replace, else one rename over the old file, or for
//   several files the old one kept under a hard link ".NAME.K.old" first),
//   and on the first refusal puts every earlier one back, so that the old files are
//   as they were. Where the file system has neither exchange nor hard links,
//   an old file replaced cannot be put back: a refusal after the first rename
//   there leaves the earlier names new, each file whole, never a name
//   missing. No Python code runs between the renames of one commit.
// - The point of no return: from the first rename to the flush of the
//   directories, SIGINT, SIGTERM and SIGHUP are held; one that came is
//   then delivered, or handed to the caller that asked for it.
// - Nothing left behind: a file that is discarded or destroyed uncommitted
//   is removed; an unnamed one (O_TMPFILE) leaves nothing even when the
//   process is killed. A killed process may leave a named temporary
//   ".NAME.K.tmp" (no O_TMPFILE, or killed during commit) or an old file
//   ".NAME.K.old" (tmpfile.hpp's slots, each held by its live writer); the
//   next NewFile of the same NAME in that directory, committed or dropped,
//   sweeps the slots nobody holds that the process's own user owns
//   (sweep.hpp), by their names alone. A kill between two renames of one
//   commit leaves some names old and some new, each file whole.
// Conventions as in sysio.hpp: the GIL is held on entry, false means a
// Python exception is set.
#pragma once

#include "copy.hpp"
#include "identity.hpp"
#include "place.hpp"
#include "sweep.hpp"
#include "sysio.hpp"
#include "tmpfile.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace zuvo::io {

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

  // Creates the file, open for writing (tmpfile.hpp). A directory that may
  // not be written is named `dir_shown`, when given.
  bool create(int dirfd, const char* name, Access access, PyObject* shown,
              PyObject* dir_shown = nullptr) {
    if (!start(dirfd, name, access, shown)) return false;
    int err = 0;
    int made = open_tmpfile(dirfd_, base_, mode_, &fd_, at_.tmp, &err, shown_);
    if (made < 0) return false;
    if (made == 0) return refused(err, dir_shown);
    return take_identity();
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
    unsigned k = detail::free_slot(dirfd_, base_, detail::kMade);
    if (k == 0) return raise_errno(EEXIST, shown_);
    detail::slot_name(pending_, sizeof pending_, base_, k, detail::kMade);
    return true;
  }
  const char* temp_name() const noexcept { return pending_; }
  // The caller has created temp_name(): it is this NewFile's to remove now.
  void claim() noexcept { std::memcpy(at_.tmp, pending_, sizeof at_.tmp); }
  // Opens the claimed file and gives it its identity.
  bool adopt() {
    if (at_.tmp[0] == '\0') return raise_errno(ENOENT, shown_);
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int err;
    if (!retry([&] { return ::openat(dirfd_, at_.tmp, kFlags); }, &fd_, &err)) return false;
    if (fd_ < 0 && err == EACCES) {
      // Created unreadable (a umask of 0400 or more): made readable by its
      // owner first.
      if (::fchmodat(dirfd_, at_.tmp, 0600, 0) != 0) return raise_errno(errno, shown_);
      if (!retry([&] { return ::openat(dirfd_, at_.tmp, kFlags); }, &fd_, &err)) return false;
    }
    if (fd_ < 0) return raise_errno(err, shown_);
    struct stat sb;
    if (::fstat(fd_, &sb) != 0) return raise_errno(errno, shown_);
    if (!S_ISREG(sb.st_mode) || sb.st_nlink != 1) return raise_errno(EEXIST, shown_);
    if (!hold_file(fd_, shown_)) return false;
    if (!detail::still_named(dirfd_, at_.tmp, fd_)) return raise_errno(ENOENT, shown_);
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
  // uncommitted sweeps its name's slots, as commit() does. With the GIL held.
  void discard() noexcept {
    bool dropped = dirfd_ >= 0 && (fd_ >= 0 || at_.tmp[0] != '\0' || at_.backup[0] != '\0');
    if (dirfd_ >= 0 && (at_.tmp[0] != '\0' || at_.backup[0] != '\0')) {
      DirHold naming(dirfd_);
      if (at_.tmp[0] != '\0') ::unlinkat(dirfd_, at_.tmp, 0);
      if (at_.backup[0] != '\0') ::unlinkat(dirfd_, at_.backup, 0);
    }
    if (fd_ >= 0) ::close(fd_);
    if (old_fd_ >= 0) ::close(old_fd_);  // its hold let go before the sweep
    if (dropped) sweep(dirfd_, name_);
    at_.tmp[0] = at_.backup[0] = pending_[0] = '\0';
    at_.how = Placed::kNo;
    fd_ = dirfd_ = at_.dirfd = old_fd_ = -1;
    have_old_ = false;
  }

 private:
  friend bool commit(NewFile* const* files, size_t n, PyObject* dir_name, int* held);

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
    dirfd_ = at_.dirfd = dirfd;
    at_.name = name_;
    at_.base = base_;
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

  // The rule's mode, owner and ACL, applied to the open file.
  bool take_identity() {
    if (have_old_)
      until_settled([&] {
        old_fd_ = open_old(dirfd_, name_, old_, &old_path_only_);
        if (old_fd_ >= 0) return 1;
        // Replaced meanwhile (by a writer racing this one): the file there
        // now decides, looked at again even when it looks like the one seen
        // first, since the name held another in between (a file made since
        // may have the first one's freed inode number). Gone, or no regular
        // file: as it is. One that cannot be opened at all ends the tries
        // with its ACL unknown.
        struct stat now;
        if (::fstatat(dirfd_, name_, &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode))
          return 1;
        old_ = now;
        return 0;
      });
    return give_identity(fd_, have_old_ ? &old_ : nullptr, old_fd_, old_path_only_, access_,
                         shown_);
  }

  // fsync, and a name for an unnamed file: a slot name.
  bool seal() {
    if (fd_ < 0) return raise_errno(EBADF, shown_);
    if (!fsync_fd(fd_, shown_)) return false;
    return at_.tmp[0] != '\0' || link_tmpfile(fd_, dirfd_, base_, at_.tmp, shown_);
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
  Placement at_;
  char name_[NAME_MAX + 1] = "";
  char base_[detail::kBaseMax + 1] = "";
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
  // Leaves them blocked for the caller, who unblocks them.
  void keep() noexcept { active_ = false; }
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
// put in *held when `held` is given, and the three stay blocked: the caller
// says what is true and unblocks them (a signal that came between their
// release and the caller's word would end a run whose files are written).
// Without `held`, or after a refusal, one that came is delivered as usual. A file whose commit
// failed can be discarded as usual.
inline bool commit(NewFile* const* files, size_t n, PyObject* dir_name, int* held = nullptr) {
  if (held != nullptr) *held = 0;
  // The directories held while the slot names change (tmpfile.hpp).
  std::vector<std::unique_ptr<DirHold>> naming;
  try {
    for (size_t i = 0; i < n; ++i) naming.emplace_back(new DirHold(files[i]->dirfd_));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  for (size_t i = 0; i < n; ++i)
    if (!files[i]->seal()) return false;
  detail::SignalHold hold;
  // The last moment at which a signal stops the commit with nothing changed.
  if (PyErr_CheckSignals() < 0) return false;
  size_t done = 0;
  int err = 0, sync_err = 0;
  Py_BEGIN_ALLOW_THREADS
    // What can be foreseen is refused before anything changes, where a
    // placed file might not be put back.
    for (size_t i = 0; i < n && err == 0; ++i)
      if ((err = detail::foreseen_refusal(files[i]->at_.dirfd, files[i]->at_.name)) != 0) done = i;
    if (err == 0)
      while (done < n && place(&files[done]->at_, n == 1, &err)) ++done;
    if (done < n)
      for (size_t j = done; j-- > 0;) unplace(&files[j]->at_);
    else
      for (size_t i = 0; i < n; ++i) {
        unname_old(&files[i]->at_);
        ::close(files[i]->fd_);
        files[i]->fd_ = -1;
      }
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
  if (done == n && held != nullptr) {
    *held = hold.take();
    hold.keep();
  }
  hold.release();
  naming.clear();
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
