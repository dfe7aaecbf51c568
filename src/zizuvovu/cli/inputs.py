"""What the commands read and where they write: model files, the pieces
read into memory (each under LIMIT), the configuration, the SoC table (read
once per run) and the output directories."""

import os
import sys

from .shell import Failure, Wanting, clipped, closed, committed, os_message

# The most that is read into memory from any one input: a configuration
# blob, a configuration file, a memory-usage text, the SoC table. Real ones
# are a few KiB; this bounds what a hostile or mistaken input can cost.
LIMIT = 64 << 20
LIMIT_TEXT = "64 MiB"


def display(path):
    return "standard input" if path == "-" else path


def refuse_empty(path):
    if path == "":
        raise Failure("a file name is empty")


def open_input(path):
    """(fd, shown name) of an input argument; '-' is standard input."""
    if path == "-":
        if closed(sys.stdin):
            raise Failure("standard input: Bad file descriptor")
        return 0, "standard input"
    refuse_empty(path)
    try:
        return os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY), path
    except OSError as exc:
        raise Failure(os_message(path, exc)) from exc


def read_bounded(path, what):
    """The whole content of a small input ('-' is standard input), read to
    its end whatever size the file claims; above LIMIT it is refused."""
    fd, name = open_input(path)
    chunks = []
    size = 0
    try:
        while size <= LIMIT:
            chunk = os.read(fd, min(1 << 20, LIMIT + 1 - size))
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
    except OSError as exc:
        raise Failure(os_message(name, exc)) from exc
    finally:
        if fd != 0:
            os.close(fd)
    if size > LIMIT:
        raise Failure("%s: %s larger than the limit of %s" % (name, what, LIMIT_TEXT))
    return b"".join(chunks)


# ---- model files ----

def scan_fd(fd, name, sinks=None, progress=None):
    """The layout of the container open at fd (see _container.scan); a file
    that is not a container, or whose configuration is above LIMIT, is a
    Failure. Damage is left to the caller."""
    from ..api import _container

    try:
        layout = _container.scan(fd, name, sinks, progress, config_limit=LIMIT)
    except OSError as exc:
        raise Failure(os_message(name, exc)) from exc
    if layout is None:
        raise Failure("%s is not a ZUVO model file" % name)
    blobs = layout["blobs"]
    if layout["damage"] is None and len(blobs) > 1 and blobs[1]["size"] > LIMIT:
        raise Failure("%s: the configuration blob (%d bytes) is larger than the limit of %s"
                      % (name, blobs[1]["size"], LIMIT_TEXT))
    return layout


def scan(path):
    fd, name = open_input(path)
    try:
        return scan_fd(fd, name)
    finally:
        if fd != 0:
            os.close(fd)


def damage_of(path, layout):
    if layout["damage"] is None:
        return None
    return Wanting("%s: damaged ZUVO model file: %s" % (display(path), layout["damage"]))


def scan_sound(path):
    layout = scan(path)
    damage = damage_of(path, layout)
    if damage is not None:
        raise damage
    return layout


# ---- the configuration ----

class _NotStrict(ValueError):
    pass


def _reject_constant(name):
    raise _NotStrict("it holds %s" % name)


def _finite(text):
    value = float(text)
    if value in (float("inf"), float("-inf")):
        raise _NotStrict("it holds %s" % clipped(text))
    return value


def _object(pairs):
    from collections import OrderedDict

    obj = OrderedDict(pairs)
    if len(obj) < len(pairs):
        seen = set()
        for key, _ in pairs:
            if key in seen:
                raise _NotStrict('it holds the key "%s" twice' % clipped(key))
            seen.add(key)
    return obj


def parse_config(where, blob):
    """The configuration blob decoded as UTF-8 JSON, objects kept in order.
    One rule for every command: strict JSON only, so NaN, Infinity, a
    number too large for a float and a key given twice are refused."""
    return _parsed(where, _decoded(where, blob))


def config_of(where, layout):
    """parse_config of the layout's configuration blob, which it takes out
    of the layout: the bytes are let go of before the text is parsed."""
    blob = layout.pop("config")
    text = _decoded(where, blob)
    del blob
    return _parsed(where, text)


def _decoded(where, blob):
    try:
        return blob.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise Failure("%s: the configuration is not UTF-8 text (%s)" % (where, exc)) from exc


def _parsed(where, text):
    import json

    try:
        return json.loads(text, object_pairs_hook=_object, parse_constant=_reject_constant,
                          parse_float=_finite)
    except RecursionError:
        raise Failure("%s: the configuration is nested too deeply" % where) from None
    except _NotStrict as exc:
        raise Failure("%s: the configuration is not strict JSON (%s)" % (where, exc)) from exc
    except ValueError as exc:
        raise Failure("%s: the configuration is not JSON (%s)" % (where, exc)) from exc


# ---- the SoC table ----

_SCALARS = (str, int, float, type(None))  # bool is an int


class SocTable(object):
    """chipmatch.yml, read and checked once, and the library's lookups
    answered from that one reading.

    The library reads the file afresh at every call, as it must; a run that
    asked it for each lookup could see the file change halfway. The
    library's functions fetch the table through their module's global
    `get_chipmatch` and report through its global `zuvoLog`, so `call`
    binds those two to this table and to the given log for the length of
    one call: the answers are the library's own, from one table."""

    def __init__(self):
        from ..api.npu_config import chipmatch

        self.chipmatch = chipmatch
        self.path = os.path.join(chipmatch.ROOT_DIR, "config", "chipmatch.yml")
        self.table = self._read()

    def _invalid(self, reason):
        return Failure("%s: not a valid SoC table (%s)" % (self.path, reason))

    def _read(self):
        import stat

        import yaml

        try:
            st = os.stat(self.path)
            if not stat.S_ISREG(st.st_mode):  # a device or a FIFO would be read without end
                raise Failure("%s: not a regular file" % self.path)
            if st.st_size > LIMIT:
                raise Failure("%s: larger than the limit of %s" % (self.path, LIMIT_TEXT))
        except FileNotFoundError:
            pass  # created from the built-in table below
        except OSError as exc:
            raise Failure(os_message(self.path, exc)) from exc
        try:
            table = self.chipmatch.get_chipmatch()
        except OSError as exc:
            text = "%s: %s" % (self.path, exc.strerror or exc)
            if exc.filename not in (None, self.path) and not isinstance(exc, FileNotFoundError):
                # the file was being created: what failed is its directory
                text += " (creating it in %s)" % os.path.dirname(self.path)
            raise Failure(text) from exc
        except UnicodeDecodeError as exc:
            raise self._invalid("not UTF-8 text: %s" % exc) from exc
        except yaml.YAMLError as exc:  # its lines, one after the other
            raise self._invalid(" ".join(part.strip() for part in str(exc).splitlines())) from exc
        except (KeyError, TypeError, ValueError, AttributeError) as exc:
            # KeyError("SoCs"): a mapping without it; TypeError: a document
            # that is not a mapping, such as an empty file. The others come
            # from a typed value YAML cannot make: "!!bool maybe" (KeyError),
            # "!!int abc", "2001-13-01" (ValueError), "!!timestamp x"
            # (AttributeError, whose words are no help).
            if isinstance(exc, TypeError) or (isinstance(exc, KeyError) and exc.args == ("SoCs",)):
                raise self._invalid('no "SoCs" at the top of its document') from exc
            detail = "" if isinstance(exc, AttributeError) else " (%s)" % clipped(str(exc))
            raise self._invalid("a value it cannot read" + detail) from exc
        except RecursionError:
            raise self._invalid("nested too deeply") from None
        if not isinstance(table, dict):
            raise self._invalid('"SoCs" holds no mapping of SoC names')
        for soc, record in table.items():
            if not isinstance(soc, str):
                raise self._invalid("the SoC name %s is not a text" % clipped(repr(soc)))
            if "\n" in soc:  # it would make a line of its own in the listing
                raise self._invalid("the SoC name %s holds a newline" % clipped(soc))
            if not (isinstance(record, dict) and isinstance(record.get("npu_model"), str)):
                raise self._invalid('%s has no text under "npu_model"' % clipped(soc))
            # YAML's aliases make a small file a vast tree once shown
            for key, value in record.items():
                if not (isinstance(key, _SCALARS) and isinstance(value, _SCALARS)):
                    raise self._invalid("%s holds a value that is not a text, number, boolean or null"
                                        % clipped(soc))
        return table

    def call(self, function, *args, log=None):
        """function(*args), a function of the library, answered from this table."""
        modules = [self.chipmatch]
        utils = sys.modules.get("zizuvovu.api.zuvo_platform_utils")
        if utils is not None:
            modules.append(utils)
        saved = self.chipmatch.get_chipmatch, [m.zuvoLog for m in modules]
        table = self.table
        self.chipmatch.get_chipmatch = lambda: table
        if log is not None:
            for m in modules:
                m.zuvoLog = log
        try:
            return function(*args)
        finally:
            self.chipmatch.get_chipmatch = saved[0]
            for m, old in zip(modules, saved[1]):
                m.zuvoLog = old


# ---- outputs ----

def make_dirs(path):
    """Creates the directory `path` and its missing parents: returns the
    directories it made, outermost first, for remove_dirs to take back."""
    refuse_empty(path)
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


def identity(st):
    return st.st_dev, st.st_ino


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
    for shown, ident in inputs:
        if ident == identity(st):
            raise Failure("%s and %s are the same file" % (shown, output))


class PackInputs(object):
    """The blob inputs of pack, open: (fd, name) pairs for _container.pack,
    which streams each to its end. Only for an output that cannot seek
    (standard output on a pipe), where the header must go first, what is
    not a regular file of trustworthy size (standard input, a pipe, a FIFO,
    a device, a /proc file that claims 0 bytes) is first copied into an
    unnamed temporary file, never held in memory."""

    def __init__(self, spool):
        self.spool = spool
        self.fds = []
        self.blobs = []
        self.identities = []

    def add(self, path):
        import stat

        fd, name = open_input(path)
        if fd != 0:
            self.fds.append(fd)
        try:
            st = os.fstat(fd)
        except OSError as exc:
            raise Failure(os_message(name, exc)) from exc
        self.identities.append((name, identity(st)))
        if not self.spool or (stat.S_ISREG(st.st_mode) and st.st_size > 0):
            self.blobs.append((fd, name))
            return
        self.blobs.append((self._spooled(fd, name), name))

    def _spooled(self, fd, name):
        import tempfile

        from ..api import _container

        try:
            spool = tempfile.TemporaryFile()
        except OSError as exc:
            raise Failure(os_message("a temporary file", exc)) from exc
        self.fds.append(os.dup(spool.fileno()))
        spool.close()
        try:
            _container.copy(fd, self.fds[-1], name, "a temporary file")
            os.lseek(self.fds[-1], 0, os.SEEK_SET)
        except OSError as exc:
            raise Failure(os_message(name, exc)) from exc
        return self.fds[-1]

    def close(self):
        for fd in self.fds:
            os.close(fd)


def seekable(fd):
    try:
        os.lseek(fd, 0, os.SEEK_CUR)
        return True
    except OSError:
        return False


def standard_output_for_data():
    """Refuses standard output as the destination of a model file when it
    is closed or a terminal, as gzip does."""
    if closed(sys.stdout):
        raise Failure("standard output: Bad file descriptor")
    if os.isatty(1):
        raise Failure("standard output is a terminal: a model file is not written to one "
                      "(give -o FILE, or redirect)")


def write_output(path, sources, write):
    """write(fd, name) into `path`, which appears only once complete; '-' is
    standard output, written as it comes."""
    from ..api import _container

    if path == "-":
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
            committed(_container.commit([out], head or "."))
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
