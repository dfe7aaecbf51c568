"""The command line's native container module: scan and pack on every kind of
file, in bounded memory."""

import os
import struct
import subprocess
import sys
import textwrap
import threading

import pytest

from reference.zuvo_model import MAGIC, py_create, py_parse
from zizuvovu.api import _container

CONFIG = b'{"target_platform": ["ZS2010"]}'


def drain(fd, into):
    """Reads fd to its end into the list `into`, in a thread; returns it."""

    def run():
        while True:
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                break
            into.append(chunk)
        os.close(fd)

    t = threading.Thread(target=run)
    t.start()
    return t


def feed(data):
    """The read end of a pipe that a thread fills with `data`."""
    r, w = os.pipe()

    def run():
        # A source may be refused unread: its reader then closes the pipe.
        try:
            with os.fdopen(w, "wb") as f:
                f.write(data)
        except BrokenPipeError:
            pass

    threading.Thread(target=run, daemon=True).start()
    return r


class Sources(object):
    """Opens blob sources of each kind, and closes them."""

    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        self.fds = []

    def open(self, kind, data):
        """A blob source of `kind` that holds `data` (or its own text)."""
        if kind == "bytes":
            return data
        if kind == "regular":
            path = self.tmp_path / ("regular%d" % len(self.fds))
            path.write_bytes(data)
            fd = os.open(str(path), os.O_RDONLY)
        elif kind == "pipe":
            fd = feed(data)
        elif kind == "fifo":
            path = self.tmp_path / ("fifo%d" % len(self.fds))
            os.mkfifo(str(path))

            def run():
                try:
                    with open(str(path), "wb") as f:
                        f.write(data)
                except BrokenPipeError:
                    pass  # refused unread, as above

            threading.Thread(target=run, daemon=True).start()
            fd = os.open(str(path), os.O_RDONLY)
        else:
            fd = os.open(kind, os.O_RDONLY)
        self.fds.append(fd)
        return (fd, "source %d" % len(self.fds))

    def close(self):
        for fd in self.fds:
            os.close(fd)


@pytest.fixture
def sources(tmp_path):
    s = Sources(tmp_path)
    yield s
    s.close()


def pack_to_file(tmp_path, version, blobs, progress=None):
    path = tmp_path / "out.zuvo"
    fd = os.open(str(path), os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        written = _container.pack(fd, "out.zuvo", version, blobs, progress)
        assert os.lseek(fd, 0, os.SEEK_CUR) == written
    finally:
        os.close(fd)
    data = path.read_bytes()
    assert len(data) == written
    return data


def pack_to_pipe(version, blobs, progress=None):
    r, w = os.pipe()
    got = []
    t = drain(r, got)
    try:
        written = _container.pack(w, "standard output", version, blobs, progress)
    finally:
        os.close(w)
        t.join()
    data = b"".join(got)
    assert len(data) == written
    return data


# Stable files of the kernel whose st_size is not their length.
KERNEL_FILES = [p for p in ("/proc/version", "/proc/sys/kernel/ostype",
                            "/sys/kernel/mm/transparent_hugepage/enabled") if os.path.exists(p)]


def kernel_text(path):
    with open(path, "rb") as f:
        return f.read()


# read: what a file holds, whatever size it reports, to its end or to `most`
# bytes; sizes on both sides of the one-page and population thresholds and
# of the population's 16 MiB step. Random content: advice that discarded
# pages would read back zeros.
@pytest.mark.parametrize("kind", ["regular", "pipe", "regular, from an offset"])
@pytest.mark.parametrize("size", [0, 4097, (1 << 20) + 5, (16 << 20) + 3])
def test_read_takes_a_file_to_its_end_or_to_most_bytes(sources, kind, size):
    data = os.urandom(size)
    skip = 4099 if kind.endswith("offset") else 0
    for most in (None, 0, max(size - 1, 0), size, size + 1):
        fd, name = sources.open(kind.split(",")[0], bytes(skip) + data)
        if skip:
            os.lseek(fd, skip, os.SEEK_SET)
        got = _container.read(fd, name, most)
        assert type(got) is bytes and got == data[:most], (most, len(got))


@pytest.mark.parametrize("path", KERNEL_FILES)
def test_read_of_a_kernel_file_takes_what_it_holds_not_its_size(sources, path):
    fd, name = sources.open(path, None)
    assert _container.read(fd, name) == kernel_text(path)
    fd, name = sources.open(path, None)
    assert _container.read(fd, name, 3) == kernel_text(path)[:3]


def test_read_refusals(tmp_path):
    fd = os.open(str(tmp_path), os.O_RDONLY)
    try:
        with pytest.raises(IsADirectoryError) as info:
            _container.read(fd, "the folder")
        assert info.value.filename == "the folder"
        with pytest.raises(ValueError):
            _container.read(fd, "the folder", -1)
    finally:
        os.close(fd)
    with pytest.raises(OSError):
        _container.read(fd, "closed")


@pytest.mark.parametrize("version", [1, 2])
@pytest.mark.parametrize("kind", ["bytes", "regular", "pipe", "fifo"] + KERNEL_FILES)
def test_pack_to_a_regular_file_reads_every_kind_of_source_to_its_end(tmp_path, sources, kind, version):
    export = bytes(range(256)) * 300 + b"tail"  # longer than a pipe holds at once
    if kind.startswith("/"):
        export = kernel_text(kind)
        assert export and os.stat(kind).st_size != len(export)
    blobs = [sources.open(kind, export), CONFIG]
    ops = [b"", b"K" * 5]
    if version >= 2:
        blobs += [sources.open(kind, export if kind.startswith("/") else ops[0]), b"K" * 5]
        ops = [export if kind.startswith("/") else ops[0], ops[1]]
    data = pack_to_file(tmp_path, version, blobs)
    assert data == py_create(version, export, CONFIG, ops[0], ops[1])


def test_pack_of_proc_self_status_is_never_empty(tmp_path, sources):
    data = pack_to_file(tmp_path, 1, [sources.open("/proc/self/status", b""), CONFIG])
    version, export, config, _, _ = py_parse(data)
    assert export.startswith(b"Name:") and b"\nPid:" in export
    assert config == CONFIG


@pytest.mark.parametrize("version", [0, 1, 2, 3])
def test_pack_to_a_pipe_takes_bytes_and_regular_files(tmp_path, sources, version):
    export = b"\x00E" * 50000
    blobs = [sources.open("regular", export), sources.open("bytes", CONFIG)]
    if version >= 2:
        blobs += [sources.open("regular", b""), b"JJ"]
    data = pack_to_pipe(version, blobs)
    assert data == py_create(version, export, CONFIG, b"", b"JJ")
    # Each file is read from its offset and left past what was read, as read() leaves it.
    assert os.lseek(blobs[0][0], 0, os.SEEK_CUR) == len(export)
    for fd, _ in [b for b in blobs if isinstance(b, tuple)]:
        os.lseek(fd, 0, os.SEEK_SET)
    assert data == pack_to_file(tmp_path, version, blobs)


@pytest.mark.parametrize("kind", ["pipe", "fifo", "/proc/self/status"] + KERNEL_FILES)
def test_pack_to_a_pipe_refuses_a_source_of_unknown_length(sources, kind):
    blob = sources.open(kind, b"data")
    with pytest.raises(ValueError, match="^%s: .*standard output" % blob[1]):
        pack_to_pipe(1, [b"E", blob])


@pytest.mark.parametrize("change, cause", [
    (lambda f: f.truncate(10), "the file shrank while it was read"),
    (lambda f: f.write(b"more"), "the file grew while it was read"),
])
def test_pack_to_a_pipe_of_a_file_that_changes_size_names_it_once(tmp_path, change, cause):
    path = tmp_path / "config.json"
    path.write_bytes(CONFIG)
    fd = os.open(str(path), os.O_RDONLY)
    r, w = os.pipe()
    got = []

    def reader():
        # The export blob is far longer than the pipe holds: pack is still
        # writing it when the header arrives, and reads the file only after.
        got.append(os.read(r, 24))
        with open(str(path), "r+b") as f:
            f.seek(0, 2)
            change(f)
        while os.read(r, 1 << 16):
            pass

    t = threading.Thread(target=reader)
    t.start()
    try:
        with pytest.raises(OSError) as info:
            _container.pack(w, "standard output", 1, [b"E" * (4 << 20), (fd, "config.json")])
    finally:
        os.close(w)
        t.join()
        os.close(r)
        os.close(fd)
    assert info.value.filename == "config.json"
    assert info.value.strerror == cause


@pytest.mark.parametrize("change, cause", [
    (lambda f: f.truncate(10), "the file shrank while it was read"),
    (lambda f: f.write(b"more"), "the file grew while it was read"),
])
def test_pack_to_a_file_of_a_file_that_changes_size_fails(tmp_path, change, cause):
    # A regular file's blob is the size it had when it was opened, also when
    # the output could take any length: never a blob of neither content.
    path = tmp_path / "config.json"
    path.write_bytes(CONFIG)
    fd = os.open(str(path), os.O_RDONLY)
    r, w = os.pipe()

    def writer():
        # The export blob comes from a pipe, read to its end: the write
        # returns once pack reads it, after every blob was opened.
        os.write(w, b"E" * (1 << 20))
        with open(str(path), "r+b") as f:
            f.seek(0, 2)
            change(f)
        os.close(w)

    t = threading.Thread(target=writer)
    t.start()
    out = os.open(str(tmp_path / "out.zuvo"), os.O_RDWR | os.O_CREAT, 0o600)
    try:
        with pytest.raises(OSError) as info:
            _container.pack(out, "out.zuvo", 1, [(r, "pipe"), (fd, "config.json")])
    finally:
        t.join()
        for f in (r, fd, out):
            os.close(f)
    assert info.value.filename == "config.json"
    assert info.value.strerror == cause


def test_pack_refuses_to_read_its_own_output(tmp_path):
    path = tmp_path / "out.zuvo"
    path.write_bytes(b"old")
    fd = os.open(str(path), os.O_RDWR)
    again = os.open(str(path), os.O_RDONLY)
    try:
        with pytest.raises(ValueError, match="^in: the file is the output itself$"):
            _container.pack(fd, "out.zuvo", 1, [(again, "in"), CONFIG])
    finally:
        os.close(again)
        os.close(fd)
    assert path.read_bytes() == b"old"


def test_pack_refuses_a_directory(tmp_path):
    fd = os.open(str(tmp_path), os.O_RDONLY | os.O_DIRECTORY)
    try:
        with pytest.raises(IsADirectoryError) as info:
            pack_to_file(tmp_path, 1, [(fd, "a directory"), CONFIG])
    finally:
        os.close(fd)
    assert info.value.filename == "a directory"


# ---- scan: the configuration blob only up to a limit ----

def container(config, export=b"EXPORT"):
    return py_create(1, export, config, None, None)


@pytest.mark.parametrize("limit, kept", [
    (None, True), (len(CONFIG) + 1, True), (len(CONFIG), True), (len(CONFIG) - 1, False), (0, False),
])
@pytest.mark.parametrize("kind", ["regular", "pipe"])
def test_scan_keeps_the_configuration_only_up_to_the_limit(tmp_path, sources, kind, limit, kept):
    data = container(CONFIG)
    fd, name = sources.open(kind, data)
    sink = tmp_path / "config.out"
    sink_fd = os.open(str(sink), os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        layout = _container.scan(fd, name, [None, (sink_fd, "config.out")], None, limit)
    finally:
        os.close(sink_fd)
    assert layout["config"] == (CONFIG if kept else None)
    assert layout["blobs"][1]["size"] == len(CONFIG)
    assert layout["blobs"][1]["present"] == len(CONFIG)
    assert layout["damage"] is None
    assert sink.read_bytes() == CONFIG  # the copy does not depend on the limit


@pytest.mark.parametrize("size", [(1 << 20) - 1, (3 << 20) + 5])
@pytest.mark.parametrize("kind", ["regular", "pipe"])
def test_scan_keeps_a_large_configuration_exactly(sources, kind, size):
    # Read into its result at once from a regular file, whose pages are
    # populated first from a megabyte up; gathered from a pipe.
    config = os.urandom(size)
    fd, name = sources.open(kind, container(config, export=os.urandom(4097)))
    layout = _container.scan(fd, name, None, None, None)
    assert layout["damage"] is None
    assert layout["config"] == config


def test_scan_limit_does_not_hide_damage(sources):
    data = container(b"{}")[:-1]
    for limit in (None, 0, 2):
        fd, name = sources.open("regular", data)
        layout = _container.scan(fd, name, None, None, limit)
        assert layout["config"] is None
        assert layout["damage"] == "the configuration blob is cut short (2 bytes declared, 1 present)"


@pytest.mark.parametrize("limit", [-1, 2**64, "1"])
def test_scan_limit_must_be_an_unsigned_64_bit_int(sources, limit):
    fd, name = sources.open("regular", container(CONFIG))
    with pytest.raises((OverflowError, TypeError)):
        _container.scan(fd, name, None, None, limit)


PEAK = textwrap.dedent("""
    import os, resource, sys
    from zizuvovu.api import _container
    size = int(sys.argv[2])
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    if sys.argv[1] == "scan a file":
        with open(sys.argv[3], "wb") as f:
            f.write((0x4F56555A).to_bytes(8, "little") + (1).to_bytes(8, "little")
                    + (0).to_bytes(8, "little") + size.to_bytes(8, "little"))
            f.truncate(32 + size)
        fd = os.open(sys.argv[3], os.O_RDONLY)
        layout = _container.scan(fd, "file", None, None, 1 << 20)
        assert layout["config"] is None and layout["damage"] is None, layout
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
        sys.exit()
    r, w = os.pipe()
    if os.fork() == 0:
        os.close(r)
        head = (0x4F56555A).to_bytes(8, "little") + (1).to_bytes(8, "little")
        if sys.argv[1] == "scan":
            os.write(w, head + (0).to_bytes(8, "little") + size.to_bytes(8, "little"))
        block = bytes(1 << 20)
        for _ in range(size >> 20):
            os.write(w, block)
        os._exit(0)
    os.close(w)
    if sys.argv[1] == "scan":
        layout = _container.scan(r, "pipe", None, None, 1 << 20)
        assert layout["config"] is None and layout["damage"] is None, layout
    else:
        out = os.open(sys.argv[3], os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
        assert _container.pack(out, "out", 1, [(r, "pipe"), b"{}"]) == size + 34
    os.wait()
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
""")


@pytest.mark.parametrize("what", ["scan", "scan a file", "pack"])
def test_a_large_blob_from_a_pipe_is_not_held_in_memory(tmp_path, what):
    size = 256 << 20
    out = subprocess.run([sys.executable, "-c", PEAK, what, str(size), str(tmp_path / "out")],
                         stdout=subprocess.PIPE, check=True)
    grown_kib = int(out.stdout)
    assert grown_kib < 32 << 10  # far below the blob's 256 MiB
    if what == "pack":
        assert os.path.getsize(str(tmp_path / "out")) == size + 34


# ---- progress counts each byte once ----

class Recorder(object):
    def __init__(self):
        self.calls = []

    def __call__(self, done, total):
        self.calls.append((done, total))


def assert_progress(calls, total):
    assert calls and calls[-1] == (total, total)
    assert all(t == total and 0 <= d <= t for d, t in calls)
    assert [d for d, _ in calls] == sorted(d for d, _ in calls)


@pytest.mark.parametrize("sinks", [None, "config", "all"])
def test_scan_progress_reaches_the_file_size_once(tmp_path, sources, sinks):
    data = py_create(2, b"E" * 1000, CONFIG, b"K" * 10, b"J" * 7)
    fd, name = sources.open("regular", data)
    opened = []
    if sinks is not None:
        for i in range(4):
            if sinks == "all" or i == 1:
                opened.append((os.open(str(tmp_path / ("sink%d" % i)), os.O_WRONLY | os.O_CREAT,
                                       0o600), "sink%d" % i))
            else:
                opened.append(None)
    rec = Recorder()
    try:
        layout = _container.scan(fd, name, opened or None, rec)
    finally:
        for s in opened:
            if s is not None:
                os.close(s[0])
    assert layout["damage"] is None
    assert_progress(rec.calls, len(data))


@pytest.mark.parametrize("kind", ["bytes", "regular"])
def test_pack_progress_reaches_the_size_written_once(tmp_path, sources, kind):
    rec = Recorder()
    blobs = [sources.open(kind, b"E" * 5000), CONFIG, sources.open(kind, b"K"), b""]
    data = pack_to_file(tmp_path, 2, blobs, rec)
    assert_progress(rec.calls, len(data))


def test_pack_progress_of_a_source_of_unknown_length_has_no_total(tmp_path, sources):
    rec = Recorder()
    data = pack_to_file(tmp_path, 1, [sources.open("pipe", b"E" * 5000), CONFIG], rec)
    assert rec.calls[-1] == (len(data), 0)


# ---- the header, read by scan and written by pack, against the plain-Python form ----

def scan_both(tmp_path, data, **kw):
    """scan of `data` as a regular file and as a stream: both must agree."""
    path = tmp_path / "scanned"
    path.write_bytes(data)
    fd = os.open(str(path), os.O_RDONLY)
    try:
        as_file = _container.scan(fd, "scanned", **kw)
    finally:
        os.close(fd)
    fd = feed(data)
    try:
        as_stream = _container.scan(fd, "scanned", **kw)
    finally:
        os.close(fd)
    assert as_file == as_stream
    return as_file


Q = struct.Struct("<Q").pack
HUGE = 2**64 - 1


@pytest.mark.parametrize("data, version, header_size, damage", [
    (b"", None, None, "not a container"),
    (b"ZUVX\0\0\0\0" + bytes(24), None, None, "not a container"),
    (b"ZUVO\0\0\0\1" + bytes(24), None, None, "not a container"),
    (b"ZUV", None, None, "the header is cut short (24 bytes declared, 3 present)"),
    (Q(MAGIC) + Q(7), 7, 64, "the header is cut short (24 bytes declared, 16 present)"),
    (Q(MAGIC) + Q(1) + Q(0), 1, 24, "the configuration size field is cut short (8 bytes declared, 0 present)"),
    (Q(MAGIC) + Q(2) + Q(0) + bytes(39), 2, 64, "the header is cut short (64 bytes declared, 63 present)"),
    (Q(MAGIC) + Q(HUGE) + Q(1) + bytes(40) + b"E" + Q(0), HUGE, 64,
     "the custom-operator configuration size field is cut short (8 bytes declared, 0 present)"),
    (Q(MAGIC) + Q(0) + Q(HUGE) + b"EE", 0, 24, "the export blob is cut short (%d bytes declared, 2 present)" % HUGE),
    (Q(MAGIC) + Q(1) + Q(0) + Q(HUGE) + b"{}", 1, 24,
     "the configuration blob is cut short (%d bytes declared, 2 present)" % HUGE),
    (Q(MAGIC) + Q(2) + Q(0) + bytes(40) + Q(0) + struct.pack("L", HUGE), 2, 64,
     "the custom-operator configuration blob is cut short (%d bytes declared, 0 present)" % HUGE),
    (py_create(1, b"E", b"{}", None, None), 1, 24, None),
    (py_create(2, b"E", b"{}", b"K", b"J"), 2, 64, None),
    (py_create(HUGE, b"", b"", b"", b""), HUGE, 64, None),
])
def test_scan_checks_the_header_of_every_version(tmp_path, data, version, header_size, damage):
    layout = scan_both(tmp_path, data)
    if damage == "not a container":
        assert layout is None
        return
    assert (layout["version"], layout["header_size"], layout["damage"]) == (version, header_size, damage)
    assert layout["file_size"] == len(data)
    if damage is None:
        parsed = py_parse(data)
        assert layout["config"] == parsed[2]
        export = layout["blobs"][0]
        assert data[export["offset"]:export["offset"] + export["size"]] == parsed[1]


@pytest.mark.parametrize("version", [0, 1, 2, 3, 2**63, HUGE])
def test_pack_writes_the_header_of_every_version_as_the_writer_does(tmp_path, version):
    blobs = [b"E" * 3, CONFIG, b"K", b"JJ"][:4 if version >= 2 else 2]
    want = py_create(version, b"E" * 3, CONFIG, b"K", b"JJ")
    assert pack_to_pipe(version, blobs) == want
    assert pack_to_file(tmp_path, version, blobs) == want


@pytest.mark.parametrize("version, blobs", [
    (1, [b"E"]), (1, [b"E", b"C", b"K", b"J"]), (2, [b"E", b"C"]), (-1, [b"E", b"C"]), (2**64, [b"E", b"C"]),
])
def test_pack_refuses_a_blob_count_or_version_that_does_not_fit(tmp_path, version, blobs):
    with pytest.raises((ValueError, OverflowError)):
        pack_to_file(tmp_path, version, blobs)
    assert (tmp_path / "out.zuvo").read_bytes() == b""


# ---- what the progress callback may do to the caller's lists ----

def paced_feed(head, rest, pause=0.2):
    """The read end of a pipe that a thread fills with `head`, then after
    `pause` seconds with `rest`: a transfer of both takes longer than the
    progress callback's interval, so the callback runs in its middle."""
    r, w = os.pipe()

    def run():
        try:
            with os.fdopen(w, "wb") as f:
                f.write(head)
                f.flush()
                threading.Event().wait(pause)
                f.write(rest)
        except BrokenPipeError:
            pass

    threading.Thread(target=run, daemon=True).start()
    return r


STEP = 64 << 20     # the copy's step, between which progress is reported


@pytest.mark.parametrize("call", ["scan", "pack"])
def test_a_callback_that_empties_the_callers_list_is_safe(tmp_path, call):
    # The callback drops the caller's last references to the (fd, name)
    # pairs and closes the next file: the error that follows names it, from
    # a name the call still owns (under AddressSanitizer, a use after free
    # otherwise).
    export = b"E" * (STEP + 1)
    targets = [os.open(str(tmp_path / ("target%d" % i)), os.O_RDWR | os.O_CREAT, 0o600)
               for i in range(2)]
    later = targets[1]
    if call == "scan":
        data = py_create(1, export, CONFIG, None, None)
        source = paced_feed(data[:1 << 20], data[1 << 20:])
        held = [(targets[0], "sink %d" % 0), (targets[1], "sink %d" % 1)]
    else:
        source = paced_feed(b"", export)
        later = os.open(str(tmp_path / "config"), os.O_RDWR | os.O_CREAT, 0o600)
        os.write(later, CONFIG)
        held = [(source, "blob %d" % 0), (later, "blob %d" % 1)]
    calls = []

    def progress(done, total):
        if not calls:
            del held[:]
            os.close(later)
        calls.append(done)

    try:
        with pytest.raises(OSError) as failed:
            if call == "scan":
                _container.scan(source, "model", held, progress)
            else:
                _container.pack(targets[0], "out.zuvo", 1, held, progress)
        assert calls and failed.value.filename == ("sink 1" if call == "scan" else "blob 1")
    finally:
        for fd in [source] + targets:
            if fd != later:
                os.close(fd)
