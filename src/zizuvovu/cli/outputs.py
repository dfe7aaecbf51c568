"""Where the commands write: the output of pack, the directories that pack
and unpack make, and the check that an output is not one of the inputs.
How a file is replaced is the native file layer's (_container.Output and
commit), not this module's."""

import os
import sys

from .inputs import identity, refuse_empty
from .shell import Failure, checkpoint, closed, commit, os_message


def refuse_planted_links(path):
    """Refuses a symbolic link on the way to the output directory `path`
    that another user planted in a sticky, world-writable directory (/tmp):
    one owned by neither this user nor that directory's owner, which the
    kernel's protected_symlinks refuses too where it is on."""
    import stat

    euid = os.geteuid()
    parts = path.split("/")
    for i in range(1, len(parts) + 1):
        if parts[i - 1] in ("", ".", ".."):
            continue
        prefix = "/".join(parts[:i])
        try:
            st = os.lstat(prefix)
        except OSError:
            return  # the rest is made by the run, or fails there
        if not stat.S_ISLNK(st.st_mode) or st.st_uid == euid:
            continue
        try:
            holder = os.stat("/".join(parts[:i - 1]) or ("/" if path.startswith("/") else "."))
        except OSError:
            continue
        if holder.st_mode & (stat.S_ISVTX | stat.S_IWOTH) == stat.S_ISVTX | stat.S_IWOTH and \
                st.st_uid != holder.st_uid:
            raise Failure("%s: Permission denied (another user's symbolic link in a shared "
                          "directory is not followed)" % prefix)


def make_dirs(path):
    """Creates the directory `path` and its missing parents: returns the
    directories it made, outermost first, for remove_dirs to take back."""
    refuse_empty(path)
    refuse_planted_links(path)
    missing = []
    head = path.rstrip("/") or "/"
    while head and not os.path.isdir(head):
        missing.append(head)
        head = os.path.dirname(head)
    made = []
    try:
        for d in reversed(missing):
            try:
                os.mkdir(d)
            except FileExistsError:
                if not os.path.isdir(d):
                    raise Failure("%s: Not a directory" % d) from None
                continue
            except OSError as exc:
                raise Failure(os_message(d, exc)) from exc
            made.append(d)
        for d in made:  # each new entry made durable before the run says it wrote
            flush_dir(os.path.dirname(d) or ".")
    except Failure:
        remove_dirs(made)
        raise
    return made


def flush_dir(path):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
    except OSError as exc:
        raise Failure(os_message(path, exc)) from exc


def remove_dirs(made):
    for d in reversed(made):
        try:
            os.rmdir(d)
        except OSError:
            pass


def open_dir(path):
    try:
        return os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as exc:
        raise Failure(os_message(path, exc)) from exc


def is_standard_output(path):
    """Whether the output `path` is standard output: "-", or a name that
    leads to the file or pipe standard output is (/dev/stdout, say)."""
    if path == "-":
        return True
    try:
        return identity(os.stat(path)) == identity(os.fstat(1))
    except (OSError, ValueError):
        return False


def refuse_same_file(inputs, output, dir_fd=None, name=None, follow=False):
    """Refuses, as cp does, an output name that is one of the inputs: the
    output would replace the file it is made from. `inputs` holds
    (shown name, (st_dev, st_ino)) pairs; `follow`: a link at the name is
    followed, as for a file the user named."""
    try:
        st = os.stat(name if dir_fd is not None else output, dir_fd=dir_fd, follow_symlinks=follow)
    except OSError:
        return
    _refuse_among(inputs, st, output)


def _refuse_among(inputs, st, output):
    for shown, ident in inputs:
        if ident == identity(st):
            raise Failure("%s and %s are the same file" % (shown, output))


def _refuse_standard_output_among(inputs):
    """refuse_same_file() for standard output on a regular file: written
    through, it would overwrite the input it is made from."""
    import stat

    try:
        st = os.fstat(1)
    except OSError:
        return
    if stat.S_ISREG(st.st_mode):
        _refuse_among(inputs, st, "standard output")


def seekable(fd):
    try:
        os.lseek(fd, 0, os.SEEK_CUR)
        return True
    except OSError:
        return False


def standard_output_for_data(path):
    """Refuses standard output as the destination of a model file when it
    is closed, under any name (-, /dev/stdout), or, given as -, when it is
    a terminal, as gzip does."""
    if closed(sys.stdout) and is_standard_output(path):
        raise Failure("standard output: Bad file descriptor" if path == "-" else
                      "%s: Bad file descriptor (standard output is closed)" % path)
    if path == "-" and os.isatty(1):
        raise Failure("standard output is a terminal: a model file is not written to one "
                      "(give -o FILE, or redirect)")


def write_output(path, sources, write):
    """write(fd, name) into `path`, which appears only once complete; '-' is
    standard output, written as it comes."""
    from ..api import _container

    if path == "-":
        _refuse_standard_output_among(sources)
        sys.stdout.flush()
        try:
            return write(1, "standard output")
        except BrokenPipeError:
            raise
        except OSError as exc:
            raise Failure(os_message("standard output", exc)) from exc
        except ValueError as exc:  # an input that cannot go to an output that cannot seek
            raise Failure(str(exc)) from exc
    refuse_empty(path)
    head, base = os.path.split(path)
    if not base:
        raise Failure("%s: Is a directory" % path)
    refuse_same_file(sources, path, follow=True)
    made = make_dirs(head or ".")
    dirfd = open_dir(head or ".")
    out = None
    try:
        try:
            out = _container.Output(dirfd, base, path, named=True)
            written = write(out.fd, path)
            checkpoint()
            commit([out], head or ".")
        except OSError as exc:
            raise Failure(os_message(path, exc)) from exc
        except ValueError as exc:  # an input that cannot go to a device or FIFO written in place
            raise Failure(str(exc)) from exc
        made = []
        return written
    finally:
        if out is not None:
            out.discard()
        os.close(dirfd)
        remove_dirs(made)
