"""What the commands read: model files, the pieces read into memory (each
under LIMIT), the configuration, the SoC table (read once per run) and the
blob inputs of pack."""

import os
import sys

from .shell import Failure, Wanting, clipped, closed, closed_stream_at, os_message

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
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY)
        stream = closed_stream_at(os.fstat(fd))
    except OSError as exc:
        raise Failure(os_message(path, exc)) from exc
    if stream is not None:  # /dev/stdin of a process started without one: not an empty file
        os.close(fd)
        raise Failure("%s: Bad file descriptor (%s is closed)" % (path, stream))
    return fd, path


def read_bounded(path, what):
    """The whole content of a small input ('-' is standard input), read to
    its end whatever size the file claims; above LIMIT it is refused."""
    fd, name = open_input(path)
    try:
        return _read_to_limit(fd, name, what + " ")
    finally:
        if fd != 0:
            os.close(fd)


def _read_to_limit(fd, name, what):
    import stat

    from ..api import _container

    try:
        st = os.fstat(fd)
        # A regular file that says it is larger is refused unread; one that
        # says less, or a stream, is read one byte past the limit.
        if stat.S_ISREG(st.st_mode) and st.st_size - os.lseek(fd, 0, os.SEEK_CUR) > LIMIT:
            data = None
        else:
            data = _container.read(fd, name, LIMIT + 1)
    except OSError as exc:
        raise Failure(os_message(name, exc)) from exc
    if data is None or len(data) > LIMIT:
        raise Failure("%s: %slarger than the limit of %s" % (name, what, LIMIT_TEXT))
    return data


def refuse_a_stream_twice(paths):
    """A pipe, FIFO or socket that two of `paths` lead to ('-' is standard
    input, and so are /dev/stdin and its kin) would give all it holds to the
    first read and nothing to the next: a Failure, before anything is read."""
    import stat

    seen = {}
    for path in paths:
        try:
            st = os.fstat(0) if path == "-" else os.stat(path)
        except (OSError, ValueError):
            continue  # its open says why
        if not (stat.S_ISFIFO(st.st_mode) or stat.S_ISSOCK(st.st_mode)):
            continue
        if identity(st) in seen:
            raise Failure("%s and %s are the same stream, which can give only one of the inputs"
                          % (display(seen[identity(st)]), display(path)))
        seen[identity(st)] = path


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


def soc_table():
    """chipmatch.yml, read once for the whole run and checked; the commands
    hand this one reading to the library's functions, so that a file that
    changes meanwhile changes none of the run's answers.

    The file is UTF-8 whatever the locale says: its bytes are handed to the
    library's own reading of a table document. A missing file is created
    from the built-in table by the library, as its lookups do."""
    from ..api import _companion
    from ..api.npu_config import chipmatch

    path = os.path.join(chipmatch.ROOT_DIR, "config", "chipmatch.yml")
    raw = _table_bytes(path)
    import io

    import yaml

    try:
        if raw is None:
            table = chipmatch.get_chipmatch()
        else:
            source = io.BytesIO(raw)
            source.name = os.path.basename(path)  # how YAML's messages name it
            table = _companion.of(chipmatch)._table_of(source)
    except OSError as exc:
        text = "%s: %s" % (path, exc.strerror or exc)
        if exc.filename not in (None, path) and not isinstance(exc, FileNotFoundError):
            # the file was being created: what failed is its directory
            text += " (creating it in %s)" % os.path.dirname(path)
        raise Failure(text) from exc
    except yaml.YAMLError as exc:  # its lines, one after the other
        raise _invalid(path, " ".join(part.strip() for part in str(exc).splitlines())) from exc
    except (KeyError, TypeError, ValueError, AttributeError) as exc:
        # KeyError("SoCs"): a mapping without it; TypeError: a document
        # that is not a mapping, such as an empty file. The others come
        # from a typed value YAML cannot make: "!!bool maybe" (KeyError),
        # "!!int abc", "2001-13-01" (ValueError), "!!timestamp x"
        # (AttributeError, whose words are no help).
        if isinstance(exc, TypeError) or (isinstance(exc, KeyError) and exc.args == ("SoCs",)):
            raise _invalid(path, 'no "SoCs" at the top of its document') from exc
        detail = "" if isinstance(exc, AttributeError) else " (%s)" % clipped(str(exc))
        raise _invalid(path, "a value it cannot read" + detail) from exc
    except RecursionError:
        raise _invalid(path, "nested too deeply") from None
    _check_table(path, table)
    return table


def _table_bytes(path):
    """The table file's bytes, or None when it is missing."""
    import stat

    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY | os.O_NONBLOCK)
    except FileNotFoundError:
        return None
    except OSError as exc:
        raise Failure(os_message(path, exc)) from exc
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):  # a device or a FIFO would be read without end
            raise Failure("%s: not a regular file" % path)
        return _read_to_limit(fd, path, "")
    except OSError as exc:
        raise Failure(os_message(path, exc)) from exc
    finally:
        os.close(fd)


def _invalid(path, reason):
    return Failure("%s: not a valid SoC table (%s)" % (path, reason))


def _check_table(path, table):
    if not isinstance(table, dict):
        raise _invalid(path, '"SoCs" holds no mapping of SoC names')
    for soc, record in table.items():
        if not isinstance(soc, str):
            raise _invalid(path, "the SoC name %s is not a text" % clipped(repr(soc)))
        if "\n" in soc:  # it would make a line of its own in the listing
            raise _invalid(path, "the SoC name %s holds a newline" % clipped(soc))
        if soc != soc.upper():  # the lookups take names in upper case: check would refuse it
            raise _invalid(path, "the SoC name %s is not in upper case" % clipped(soc))
        if not (isinstance(record, dict) and isinstance(record.get("npu_model"), str)):
            raise _invalid(path, '%s has no text under "npu_model"' % clipped(soc))
        if record["npu_model"] != record["npu_model"].upper():  # no SoC would share it
            raise _invalid(path, "the NPU model %s of %s is not in upper case"
                           % (clipped(record["npu_model"]), clipped(soc)))
        # YAML's aliases make a small file a vast tree once shown
        for key, value in record.items():
            if not (isinstance(key, _SCALARS) and isinstance(value, _SCALARS)):
                raise _invalid(path, "%s holds a value that is not a text, number, boolean or null"
                               % clipped(soc))


# ---- the inputs of pack ----

def identity(st):
    return st.st_dev, st.st_ino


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

    def add_identity(self, path):
        """Counts the input `path`, read already, among those the output may not be."""
        try:
            st = os.fstat(0) if path == "-" else os.stat(path)
        except OSError:
            return  # gone since it was read: it is not the output
        self.identities.append((display(path), identity(st)))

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
