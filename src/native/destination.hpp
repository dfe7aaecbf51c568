// open(path, "wb") and one write, made atomic and durable: the file that
// open() would reach is found by the kernel, as open() finds it (links
// followed under the kernel's protections, the same refusals), without
// truncating it. A regular file is then replaced through replace.hpp, at a
// directory and a plain name reached by following the same links again,
// and checked by device and inode to be the file the kernel opened; a name
// that no longer leads there (another process replaced the file meanwhile)
// is looked up afresh. A device, FIFO or socket is written in place, as
// open() and write() would. Conventions as in sysio.hpp.
#pragma once

#include "pyops.hpp"
#include "replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace zuvo::io {

namespace detail {

// A path cut at its last slash, as os.path.split cuts it, with "." for an
// empty directory part.
struct Place {
  std::string dir, base;
  explicit Place(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
      dir = ".";
      base = path;
    } else {
      dir = path.substr(0, slash == 0 ? 1 : slash);
      base = path.substr(slash + 1);
    }
  }
};

enum class Found { kYes, kMoved, kError };

// The directory and plain name at which `path` leads to the file `opened`:
// the links at the last component are followed one by one, each directory
// on the way opened by the kernel. kMoved when the name leads elsewhere now.
static inline Found locate(const std::string& path, const struct stat& opened, Fd* dir,
                           std::string* name, PyObject* shown) {
  Place place(path);
  Fd at;
  for (int hops = 0; hops <= 40; ++hops) {  // the kernel's own limit of links
    int dfd;
    if (!open_dir(at.get() < 0 ? AT_FDCWD : at.get(), place.dir.c_str(), &dfd, shown))
      return Found::kError;
    at.reset(dfd);
    struct stat ls;
    if (place.base.empty() || ::fstatat(dfd, place.base.c_str(), &ls, AT_SYMLINK_NOFOLLOW) != 0)
      return Found::kMoved;
    if (!S_ISLNK(ls.st_mode)) {
      if (ls.st_dev != opened.st_dev || ls.st_ino != opened.st_ino) return Found::kMoved;
      dir->reset(at.release());
      *name = place.base;
      return Found::kYes;
    }
    char link[PATH_MAX];
    ssize_t n = ::readlinkat(dfd, place.base.c_str(), link, sizeof link);
    if (n < 0 || static_cast<size_t>(n) >= sizeof link) return Found::kMoved;
    place = Place(std::string(link, static_cast<size_t>(n)));
  }
  raise_errno(ELOOP, shown);
  return Found::kError;
}

// Writes the bytes of `data` to an open descriptor: TypeError for an object
// that is not bytes-like; OSError without a file name, as a failed write
// reports.
static inline bool write_data(int fd, PyObject* data) {
  zuvo::Buffer view;
  if (!view.acquire(data)) return false;
  return write_all(fd, view.data(), static_cast<size_t>(view.size()), nullptr);
}

// Writes into an open device, FIFO or socket as open() and write() would.
static inline bool write_in_place(Fd& fd, PyObject* data) {
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl != -1 && (fl & O_NONBLOCK) != 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  if (!write_data(fd.get(), data)) return false;
  if (::close(fd.release()) != 0 && errno != EINTR) return raise_errno(errno, nullptr);
  return true;
}

// Replaces `name` in `dir` by a file holding `data`. `expected`: the file
// that must be found there (device and inode); null when there was none.
// 1 done, 0 the name holds another file now, -1 failed.
static inline int replace_with(int dir, const std::string& name, const struct stat* expected,
                               PyObject* shown, PyObject* data) {
  NewFile file;
  if (!file.create(dir, name.c_str(), Access::kUmask, shown)) return -1;
  if (expected != nullptr) {
    const struct stat* found = file.replaces();
    if (found == nullptr || found->st_dev != expected->st_dev || found->st_ino != expected->st_ino)
      return 0;
  }
  // The file is open before `data` is looked at, as with open() followed by write().
  zuvo::Buffer view;
  if (!view.acquire(data) || !file.write(view.data(), static_cast<size_t>(view.size()), nullptr))
    return -1;
  return file.commit(shown) ? 1 : -1;
}

}  // namespace detail

// See the top of this file. `path_arg` is anything os.fspath() takes; its
// result names the file in errors, as open() names it.
static inline bool write_as_open(PyObject* path_arg, PyObject* data) {
  Ref name(PyOS_FSPath(path_arg));
  if (!name) return false;
  PyObject* shown = name.get();
  PyObject* raw = nullptr;
  if (!PyUnicode_FSConverter(shown, &raw)) return false;
  Ref fs(raw);
  const std::string target(PyBytes_AS_STRING(fs.get()),
                           static_cast<size_t>(PyBytes_GET_SIZE(fs.get())));
  // O_NONBLOCK: a FIFO without a reader answers ENXIO at once; the plain open
  // that then waits for a reader can be interrupted like open().
  constexpr int kProbe = O_WRONLY | O_NOCTTY;
  bool placeholder = false;  // the probe created the file (the target of a dangling link)
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd, err;
    const char* t = target.c_str();
    if (!retry([&] { return ::open(t, kProbe | O_NONBLOCK | O_CLOEXEC); }, &fd, &err)) return false;
    if (fd < 0 && err == ENXIO && !retry([&] { return ::open(t, kProbe | O_CLOEXEC); }, &fd, &err))
      return false;
    if (fd < 0 && err == ENOENT) {
      struct stat ls;
      detail::Place place(target);
      if ((::lstat(t, &ls) != 0 || !S_ISLNK(ls.st_mode)) && !place.base.empty()) {
        // A new name: nothing to follow.
        Fd dir;
        int dfd;
        if (!open_dir(AT_FDCWD, place.dir.c_str(), &dfd, shown)) return false;
        dir.reset(dfd);
        return detail::replace_with(dir.get(), place.base, nullptr, shown, data) == 1;
      }
      // A dangling link, or a name with a trailing slash: open() decides,
      // creating the link's target where the kernel lets it be followed.
      if (!retry([&] { return ::open(t, kProbe | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666); }, &fd,
                 &err))
        return false;
      placeholder = placeholder || fd >= 0;
    }
    if (fd < 0) return raise_errno(err, shown);
    Fd probe(fd);
    struct stat sb;
    if (::fstat(fd, &sb) != 0) return raise_errno(errno, shown);
    if (!S_ISREG(sb.st_mode)) return detail::write_in_place(probe, data);
    probe.reset(-1);
    Fd dir;
    std::string base;
    detail::Found found = detail::locate(target, sb, &dir, &base, shown);
    if (found == detail::Found::kError) return false;
    if (found == detail::Found::kMoved) continue;
    int done = detail::replace_with(dir.get(), base, &sb, shown, data);
    if (done == 1) return true;
    if (done == 0) continue;
    if (placeholder) {
      // The empty file that the probe created goes again with the failure.
      PendingError failure;
      struct stat now;
      if (::fstatat(dir.get(), base.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
          now.st_dev == sb.st_dev && now.st_ino == sb.st_ino && now.st_size == 0)
        ::unlinkat(dir.get(), base.c_str(), 0);
      failure.restore();
    }
    return false;
  }
  // Replaced by others at every attempt.
  return raise_errno(EAGAIN, shown);
}

// After os.makedirs(dirname) failed: true, with the error cleared, when it
// failed only because another process created the directory in the meantime
// (os.makedirs(dirname, exist_ok=True) takes it so); a path that exists as
// anything but a directory still fails.
static inline bool made_meanwhile(PyObject* dir) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_FileExistsError)) return false;
  PendingError failure;
  bool is_dir = false;
  Ref name(PyOS_FSPath(dir));
  PyObject* raw = nullptr;
  if (name && PyUnicode_FSConverter(name.get(), &raw)) {
    Ref fs(raw);
    struct stat sb;
    is_dir = ::stat(PyBytes_AS_STRING(fs.get()), &sb) == 0 && S_ISDIR(sb.st_mode);
  }
  PyErr_Clear();
  if (!is_dir) failure.restore();
  return is_dir;
}

}  // namespace zuvo::io
