// The file at a name the caller gave (a path to save to, an output named on
// the command line), and open(path, "wb") with one write made atomic and
// durable. The directories of the path are resolved by the kernel, as
// open() resolves them. At the last component, the one trust rule:
// - a link, device, FIFO or socket there that belongs to the caller
//   (effective user) or to root is followed, or written in place, as open()
//   would: save("/dev/null"), a link of one's own, root's /dev/stdout. The
//   links are followed one by one, the rule applied to each; the kernel's
//   own links (/proc/self/fd/N) are opened by the kernel.
// - one that belongs to anyone else is not followed: it is replaced by the
//   new regular file like any other name, never written through.
// A regular file reached is replaced through replace.hpp, at a directory
// and a plain name, checked by device and inode to be the file that was
// found there; a name that no longer leads there (another process replaced
// the file meanwhile) is looked up afresh. Conventions as in sysio.hpp.
#pragma once

#include "pyops.hpp"
#include "raced.hpp"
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

// Whether a link or special file at the caller's name is the caller's to
// follow (see the top of this file).
static inline bool trusted(const struct stat& sb) {
  return sb.st_uid == 0 || sb.st_uid == ::geteuid();
}

}  // namespace detail

// Where the bytes for a name go: a descriptor open on a device, FIFO or
// socket to write in place (`in_place`), or a directory and a plain name in
// it to replace (`dir`, `name`), holding the regular file `expected` where
// `expect` is set.
struct Destination {
  Fd in_place, dir;
  std::string dir_path;  // `dir` as a path, for messages
  std::string name;
  bool expect = false;
  struct stat expected {};
};

// Finds the destination of `name` in the directory `dir` (opened from
// `at`). With `named` (the caller gave this name) the trust rule at the top
// of this file applies and a regular file found must be writable, as open()
// requires; without it the name itself is replaced, whatever it is.
// 1 found, 0 the name changed while it was looked at, -1 failed.
static inline int find_destination(int at, const std::string& dir, const std::string& name,
                                   bool named, Destination* d, PyObject* shown) {
  int dfd;
  if (!open_dir(at, dir.c_str(), &dfd, shown)) return -1;
  d->dir.reset(dfd);
  d->dir_path = dir;
  d->name = name;
  if (!named) return 1;
  constexpr int kOpen = O_WRONLY | O_NOCTTY | O_CLOEXEC;
  // Opens d->dir/d->name as open() would, `follow`ing a link or not, and
  // checks that it is the file `sb`, when given. A FIFO without a reader
  // answers ENXIO to O_NONBLOCK; the open that then waits for one can be
  // interrupted like open().
  auto open_here = [&](int flags, const struct stat* sb, Fd* fd) {
    const char* n = d->name.c_str();
    int r, err, base = d->dir.get();
    if (!retry([&] { return ::openat(base, n, kOpen | O_NONBLOCK | flags); }, &r, &err)) return -1;
    if (r < 0 && err == ENXIO && !retry([&] { return ::openat(base, n, kOpen | flags); }, &r, &err))
      return -1;
    if (r < 0) return err == ELOOP && sb != nullptr ? 0 : (raise_errno(err, shown), -1);
    fd->reset(r);
    int fl = ::fcntl(r, F_GETFL);
    if (fl != -1 && (fl & O_NONBLOCK) != 0) (void)::fcntl(r, F_SETFL, fl & ~O_NONBLOCK);
    struct stat now;
    if (::fstat(r, &now) != 0) return raise_errno(errno, shown), -1;
    if (sb != nullptr && (now.st_dev != sb->st_dev || now.st_ino != sb->st_ino)) return 0;
    if (sb == nullptr) d->expected = now;
    return 1;
  };
  const struct stat* want = nullptr;        // the file a link of the kernel's leads to
  for (int hops = 0; hops <= 40; ++hops) {  // the kernel's own limit of links
    struct stat ls;
    if (d->name.empty()) return raise_errno(EISDIR, shown), -1;  // a link to "dir/"
    if (::fstatat(d->dir.get(), d->name.c_str(), &ls, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return raise_errno(errno, shown), -1;
      return want == nullptr ? 1 : 0;  // a new name
    }
    if (S_ISDIR(ls.st_mode)) return raise_errno(EISDIR, shown), -1;
    if (S_ISREG(ls.st_mode)) {
      if (want != nullptr && (ls.st_dev != want->st_dev || ls.st_ino != want->st_ino)) return 0;
      Fd probe;  // the refusals of open(): a file one may not write, a running program
      int r = open_here(O_NOFOLLOW, &ls, &probe);
      if (r <= 0) return r;
      d->expect = true;
      d->expected = ls;
      return 1;
    }
    if (!detail::trusted(ls)) return 1;  // replaced
    if (!S_ISLNK(ls.st_mode)) return open_here(O_NOFOLLOW, &ls, &d->in_place);
    if (on_proc(d->dir.get())) {  // the kernel's links
      Fd fd;
      int r = open_here(0, nullptr, &fd);
      if (r <= 0) return r;
      if (!S_ISREG(d->expected.st_mode)) {
        d->in_place.reset(fd.release());
        return 1;
      }
      want = &d->expected;  // the name it is at is read back, and checked
    }
    char link[PATH_MAX];
    ssize_t n = ::readlinkat(d->dir.get(), d->name.c_str(), link, sizeof link);
    if (n < 0 || static_cast<size_t>(n) >= sizeof link) return 0;
    detail::Place next(std::string(link, static_cast<size_t>(n)));
    if (!open_dir(d->dir.get(), next.dir.c_str(), &dfd, shown)) return -1;
    d->dir.reset(dfd);
    d->dir_path =
        next.dir[0] == '/' || d->dir_path == "." ? next.dir : d->dir_path + "/" + next.dir;
    d->name = next.base;
  }
  raise_errno(ELOOP, shown);
  return -1;
}

// Creates `file` to replace the destination's name in `dirfd` (d.dir or a
// descriptor taken from it, which the file borrows). A directory the
// process may not write is named as what refused, even where the file
// itself is writable.
// 1 done, 0 the name holds another file than d.expected now, -1 failed.
static inline int create_at(NewFile* file, int dirfd, const Destination& d, PyObject* shown) {
  Ref dir_shown(PyUnicode_DecodeFSDefaultAndSize(d.dir_path.data(),
                                                 static_cast<Py_ssize_t>(d.dir_path.size())));
  if (!dir_shown || !file->create(dirfd, d.name.c_str(), Access::kUmask, shown, dir_shown.get()))
    return -1;
  const struct stat* found = file->replaces();
  if (d.expect && (found == nullptr || found->st_dev != d.expected.st_dev ||
                   found->st_ino != d.expected.st_ino)) {
    file->discard();
    return 0;
  }
  return 1;
}

namespace detail {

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

// Replaces the destination's name by a file holding `data`. 1 done, 0 the name holds another file
// now, -1 failed.
static inline int replace_with(const Destination& d, PyObject* shown, PyObject* data) {
  NewFile file;
  int made = create_at(&file, d.dir.get(), d, shown);
  if (made <= 0) return made;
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
  detail::Place place(target);
  if (place.base.empty()) {
    // "" or a name with a trailing slash: refused as open() refuses it.
    int fd, err;
    const char* t = target.c_str();
    if (!retry([&] { return ::open(t, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666); }, &fd,
               &err))
      return false;
    if (fd >= 0) ::close(fd);
    return raise_errno(fd >= 0 ? EISDIR : err, shown);
  }
  int done = until_settled([&] {
    Destination d;
    int found = find_destination(AT_FDCWD, place.dir, place.base, true, &d, shown);
    if (found <= 0) return found;
    if (d.in_place.get() >= 0) return detail::write_in_place(d.in_place, data) ? 1 : -1;
    return detail::replace_with(d, shown, data);
  });
  // 0: replaced by others at every attempt.
  return done == 1 || (done == 0 && raise_errno(EAGAIN, shown));
}

namespace detail {

// os.path.dirname of a path.
static inline std::string dirname_of(const std::string& p) {
  std::string::size_type i = p.rfind('/');
  std::string head = i == std::string::npos ? std::string() : p.substr(0, i + 1);
  if (!head.empty() && head.find_first_not_of('/') != std::string::npos)
    head.erase(head.find_last_not_of('/') + 1);
  return head;
}

static inline bool fs_path(PyObject* path, std::string* out) {
  Ref name(PyOS_FSPath(path));
  PyObject* raw = nullptr;
  if (!name || !PyUnicode_FSConverter(name.get(), &raw)) return false;
  Ref fs(raw);
  out->assign(PyBytes_AS_STRING(fs.get()), static_cast<size_t>(PyBytes_GET_SIZE(fs.get())));
  return true;
}

}  // namespace detail

// The directories that os.makedirs(dir) would make, counted before it runs,
// so that flush_made() can make each of them durable in its parent.
static inline bool count_missing(PyObject* dir, int* count) {
  std::string p;
  if (!detail::fs_path(dir, &p)) return false;
  *count = 0;
  struct stat sb;
  while (!p.empty() && *count < 4096 && ::stat(p.c_str(), &sb) != 0 && errno == ENOENT) {
    ++*count;
    std::string up = detail::dirname_of(p);
    if (up == p) break;
    p = up;
  }
  return true;
}

// After os.makedirs(dir) made `count` directories: the directory holding
// each new one is flushed, so that the path to a file saved in `dir` is as
// durable as the file (whose own directory its commit flushes).
static inline bool flush_made(PyObject* dir, int count) {
  std::string p;
  if (!detail::fs_path(dir, &p)) return false;
  for (int i = 0; i < count; ++i) {
    std::string up = detail::dirname_of(p);
    const std::string& parent = up.empty() ? std::string(".") : up;
    Ref shown(
        PyUnicode_DecodeFSDefaultAndSize(parent.data(), static_cast<Py_ssize_t>(parent.size())));
    if (!shown) return false;
    int fd;
    if (!open_dir(AT_FDCWD, parent.c_str(), &fd, shown.get())) return false;
    Fd held(fd);
    if (!fsync_dir(fd, shown.get())) return false;
    if (up.empty() || up == p) break;
    p = up;
  }
  return true;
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
