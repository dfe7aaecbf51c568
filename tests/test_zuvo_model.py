import array
import itertools
import os
import pathlib
import shutil
import stat
import struct
import subprocess
import sys
import textwrap

import pytest

from reference import outcome
from reference import zuvo_model as reference_zuvo_model
from reference.zuvo_model import MAGIC, py_create, py_parse
from zizuvovu.api import zuvo_model
from zizuvovu.api.zuvo_model import ZUVOModel


@pytest.fixture(params=[zuvo_model, reference_zuvo_model], ids=["native", "reference"])
def form(request):
    """The module under test: zuvo_model or its plain-Python form."""
    return request.param


def header(version, export_size, magic=MAGIC):
    return struct.pack("<QQQ", magic, version, export_size)


class Blob(bytes):
    pass


# ---- module and class shape ----

def test_module_names_and_plain_class():
    names = [n for n in vars(zuvo_model) if not n.startswith("__")]
    assert names == ["struct", "os", "zuvoLog", "ZUVOModel"]
    assert zuvo_model.struct is struct and zuvo_model.os is os
    from zizuvovu.api.zuvo_log import ZUVOLog
    assert zuvo_model.zuvoLog is ZUVOLog
    assert type(ZUVOModel) is type and ZUVOModel.__bases__ == (object,)
    members = [n for n in vars(ZUVOModel) if not n.startswith("__") or n == "__init__"]
    assert members == ["ZUVO_MAGIC", "__init__", "set_data", "update_export_data",
                       "update_config_data", "load", "save", "create_zuvo_model",
                       "parse_data", "release"]
    assert struct.pack("<Q", ZUVOModel.ZUVO_MAGIC) == b"ZUVO\0\0\0\0"


def test_import_without_the_log_facade_fails_as_a_relative_import_does(tmp_path):
    import zizuvovu

    shutil.copytree(os.path.dirname(zizuvovu.__file__), tmp_path / "zizuvovu")
    api = tmp_path / "zizuvovu" / "api"
    (api / "zuvo_log.py").write_text("OTHER = 1\n")
    (api / "plain_form.py").write_text("from .zuvo_log import ZUVOLog as zuvoLog\n")
    script = textwrap.dedent("""
        import importlib
        for name in ("zizuvovu.api.zuvo_model", "zizuvovu.api.plain_form"):
            try:
                importlib.import_module(name)
            except ImportError as exc:
                print(type(exc).__name__, "ZUVOLog" in str(exc))
    """)
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    res = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=60, env=env, cwd=str(tmp_path))
    # Both fail with an ImportError that names what is missing; its wording is free.
    assert res.stdout.splitlines() == ["ImportError True"] * 2, res.stderr


def test_init_attributes_in_order_assignable_and_subclassable():
    class Custom(ZUVOModel):
        def __init__(self):
            super().__init__()
            self.extra = 1

    m = Custom()
    assert list(vars(m).items()) == [
        ("zuvo_version", 1), ("export_data", None), ("config_data", None),
        ("custom_op_config_data", None), ("custom_op_data", None), ("zuvo_data", None),
        ("load_model_in_npu", False), ("extra", 1)]
    m.zuvo_version = 0
    m.set_data(b"e", b"c", None, None)
    assert m.zuvo_version == 0 and m.zuvo_data == py_create(0, b"e", b"c", None, None)


# ---- the writer ----

@pytest.mark.parametrize("version, e, c, k, j, expected", [
    (1, b"", b"", b"", b"", struct.pack("<QQQQ", MAGIC, 1, 0, 0)),
    (0, b"EE", b"C", b"K", b"J", header(0, 2) + b"EE" + struct.pack("<Q", 1) + b"C"),
    (1, b"EE", b"C", None, None, header(1, 2) + b"EE" + struct.pack("<Q", 1) + b"C"),
    (2, b"EE", b"C", b"KK", b"JJJ", header(2, 2) + bytes(40) + b"EE" + struct.pack("<Q", 1) + b"C"
     + struct.pack("L", 2) + b"KK" + struct.pack("L", 3) + b"JJJ"),
    (3, b"", b"C", b"", b"J", header(3, 0) + bytes(40) + struct.pack("<Q", 1) + b"C"
     + struct.pack("L", 0) + struct.pack("L", 1) + b"J"),
    (2**64 - 1, b"E", b"", b"", b"", header(2**64 - 1, 1) + bytes(40) + b"E"
     + struct.pack("<Q", 0) + struct.pack("L", 0) * 2),
])
def test_writer_layout(form, version, e, c, k, j, expected):
    out = form.ZUVOModel.create_zuvo_model(version, e, c, k, j)
    assert type(out) is bytes and out == expected
    size = 32 + len(e) + len(c) if version < 2 else 88 + len(e) + len(c) + len(k) + len(j)
    assert len(out) == size


@pytest.mark.parametrize("args", [
    (-1, b"", b"", None, None),
    (2**64, b"", b"", None, None),
    (1.0, b"", b"", None, None),
    ("1", b"", b"", None, None),
    (None, b"", b"", None, None),
    (True, b"e", b"c", None, None),
    (1, None, b"c", None, None),
    (1, b"e", None, 1, 2),
    (2, b"e", b"c", None, b"j"),
    (2, b"e", b"c", b"k", None),
    (1, "text", b"c", None, None),
    (1, b"e", 5, None, None),
    (2, b"e", b"c", b"k", "j"),
    (1, bytearray(b"e"), memoryview(b"cc"), None, None),
    (2, Blob(b"e"), b"c", bytearray(b"k"), memoryview(b"jj")),
    # buffers whose len() does not count their bytes: refused
    (1, array.array("i", [1, 2, 3, 4]), b"c", None, None),
    (2, b"e", b"c", b"k", memoryview(b"abcd").cast("B", (2, 2))),
    (1, b"e", memoryview(bytes(8)).cast("H"), None, None),
    (1, array.array("i", [1]), None, None, None),         # None first: nothing else is looked at
    (1, b"e", b"c", array.array("d", [1.0]), None),      # below version 2 the custom blobs are unused
    (1, array.array("b", [1, 2]), b"c", None, None),     # one-byte items: their len() is their size
])
def test_writer_matches_python_form(args):
    assert outcome(ZUVOModel.create_zuvo_model, *args) == outcome(py_create, *args)


def test_writer_accepts_index_objects_as_struct_does():
    class Version(object):
        def __init__(self, v):
            self.v = v

        def __index__(self):
            return self.v

        def __ge__(self, other):
            return self.v >= other

    for v in (1, 2):
        assert (outcome(ZUVOModel.create_zuvo_model, Version(v), b"e", b"c", b"k", b"j")
                == outcome(py_create, Version(v), b"e", b"c", b"k", b"j"))


# ---- the reader ----

GOOD = header(1, 3) + b"EXP" + struct.pack("<Q", 2) + b"{}"
V2 = header(2, 1) + b"\xaa" * 40 + b"E" + struct.pack("<Q", 1) + b"C" + struct.pack("L", 0)

@pytest.mark.parametrize("data", [
    GOOD,
    GOOD + b"trailing bytes",
    header(0, 3) + b"EXP" + struct.pack("<Q", 2) + b"{}",
    V2,
    header(1, 0) + struct.pack("<Q", 100) + b"short",          # config cut short
    header(1, 100) + b"x" * 10,                                 # no room for the config size
    header(1, 2**64 - 1) + b"x" * 10,                           # export end past any index
    header(5, 2**63 - 64) + b"x",                               # export end at the index limit
    header(1, 2**63 - 25) + b"x" * 40,                          # config size field at the last index
    header(1, 2**63 - 32) + b"x" * 40,                          # ... and 8 bytes before it
    header(1, 0) + struct.pack("<Q", 2**64 - 1) + b"abc",      # huge config size
    b"ZUVO\0\0\0\1" + GOOD[8:],                                 # bytes 4..7 not zero
    b"ZUVX" + GOOD[4:],
    b"ZUVO\0\0\0\0" + b"12",                                    # magic, then too short
    b"ZUVO\0\0\0\0" + struct.pack("<Q", 1) + b"1234",
    b"ZUV",
    b"",
])
@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview, Blob])
def test_reader_matches_python_form(data, kind):
    data = kind(data)
    got = outcome(ZUVOModel.parse_data, data)
    want = outcome(py_parse, data)
    if kind is memoryview and got[0] == "ok" and got[1] is not None:
        got = ("ok", tuple(x.tobytes() if isinstance(x, memoryview) else x for x in got[1]))
        want = ("ok", tuple(x.tobytes() if isinstance(x, memoryview) else x for x in want[1]))
    assert got == want
    if got[0] == "ok" and got[1] is not None:
        assert [type(x) for x in got[1][1:3]] == [type(x) for x in want[1][1:3]]


@pytest.mark.parametrize("data", [None, "text", 12, [1, 2]])
def test_reader_on_non_bytes(data):
    assert outcome(ZUVOModel.parse_data, data) == outcome(py_parse, data)


@pytest.mark.parametrize("version", [0, 1, 2, 3, 2**64 - 1])
@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview, Blob])
def test_round_trip(form, version, kind):
    e, c = bytes(range(256)) * 3, b'{"target_platform": ["ZS4150"]}'
    data = form.ZUVOModel.create_zuvo_model(version, kind(e), kind(c), kind(b"k" * 5), kind(b"j"))
    got = form.ZUVOModel.parse_data(data)
    assert got == (version, e, c, None, None)
    assert type(got[1]) is bytes


def test_magic_is_read_from_the_class_at_every_call(monkeypatch):
    data = ZUVOModel.create_zuvo_model(1, b"e", b"c", None, None)
    monkeypatch.setattr(ZUVOModel, "ZUVO_MAGIC", 0x1122)
    assert ZUVOModel.parse_data(data) is None
    other = ZUVOModel.create_zuvo_model(1, b"e", b"c", None, None)
    assert other[:8] == struct.pack("<Q", 0x1122)
    assert ZUVOModel.parse_data(other) == (1, b"e", b"c", None, None)

    class Other(ZUVOModel):
        ZUVO_MAGIC = 7

    monkeypatch.setattr(zuvo_model, "ZUVOModel", Other)
    assert ZUVOModel.create_zuvo_model(1, b"", b"", None, None)[:8] == struct.pack("<Q", 7)
    monkeypatch.setattr(Other, "ZUVO_MAGIC", -1)
    assert outcome(ZUVOModel.create_zuvo_model, 1, b"", b"", None, None) == \
        outcome(py_create, 1, b"", b"", None, None, -1)
    assert ZUVOModel.parse_data(data) is None


# ---- ZUVOModel methods ----

@pytest.mark.parametrize("blob", [array.array("i", [1, 2, 3, 4]), memoryview(bytes(16)).cast("I")])
def test_a_buffer_of_wider_items_is_refused_not_framed_by_its_length(form, blob):
    """A header that said 4 bytes before a blob of 16 would be a corrupt
    container, reported as a success."""
    m = form.ZUVOModel()
    m.set_data(b"e", b"{}", None, None)
    before = m.zuvo_data
    with pytest.raises(TypeError):
        m.set_data(blob, b"{}", None, None)
    assert m.zuvo_data == before and m.export_data is blob  # as for any blob the writer refuses
    with pytest.raises(TypeError):
        m.set_data(b"e", b"{}", b"k", blob)
    assert m.zuvo_data == before


def test_set_data_switches_to_version_2_only_with_both_custom_blobs(form):
    m = form.ZUVOModel()
    m.set_data(b"e", b"c", b"k", None)
    assert m.zuvo_version == 1 and m.custom_op_config_data is None
    assert m.zuvo_data == py_create(1, b"e", b"c", None, None)
    m.set_data(b"e", b"c", b"k", b"j")
    assert (m.zuvo_version, m.custom_op_config_data, m.custom_op_data) == (2, b"k", b"j")
    m.update_config_data(b"c2")
    assert m.zuvo_version == 2 and m.zuvo_data == py_create(2, b"e", b"c2", b"k", b"j")
    assert form.ZUVOModel.parse_data(m.zuvo_data) == (2, b"e", b"c2", None, None)
    m.load_model_in_npu = "kept"
    m.release()
    assert list(vars(m).items()) == [
        ("zuvo_version", 1), ("export_data", None), ("config_data", None),
        ("custom_op_config_data", None), ("custom_op_data", None), ("zuvo_data", None),
        ("load_model_in_npu", "kept")]


def test_update_on_new_instance_leaves_no_data(form):
    m = form.ZUVOModel()
    m.update_export_data(b"e")
    assert m.export_data == b"e" and m.zuvo_data is None
    m.update_config_data(b"c")
    assert m.zuvo_data == py_create(1, b"e", b"c", None, None)


def test_failed_rebuild_keeps_old_data_but_new_attributes(form):
    m = form.ZUVOModel()
    m.set_data(b"e", b"c", None, None)
    old = m.zuvo_data
    with pytest.raises(TypeError):
        m.update_export_data("not bytes")
    assert m.export_data == "not bytes" and m.zuvo_data is old
    m.update_export_data(b"e")
    m.zuvo_version = -1
    with pytest.raises(struct.error):
        m.update_config_data(b"c2")
    assert m.config_data == b"c2"


def test_rebuild_goes_through_the_class_writer(form, monkeypatch):
    calls = []

    def writer(*args):
        calls.append(args)
        return b"built"

    monkeypatch.setattr(form.ZUVOModel, "create_zuvo_model", staticmethod(writer))
    m = form.ZUVOModel()
    m.set_data(b"e", b"c", b"k", b"j")
    assert calls == [(2, b"e", b"c", b"k", b"j")] and m.zuvo_data == b"built"


@pytest.mark.parametrize("result", [
    lambda: (7, b"e", b"c", None, None),
    lambda: [7, b"e", b"c", "k", "j"],
    lambda: iter([7, b"e", b"c", None, None]),
    lambda: 5,
    lambda: (7, b"e"),
    lambda: (7, b"e", b"c", None, None, None),
    lambda: iter(range(3)),
    lambda: itertools.count(),
])
def test_load_unpacks_the_reader_result_as_python_does(tmp_path, monkeypatch, result):
    def unpack(value):
        version, export_data, config_data, custom_op_config_data, custom_op_data = value
        return (version, export_data, config_data, custom_op_config_data, custom_op_data)

    path = tmp_path / "m.zuvo"
    write(path, py_create(1, b"e", b"c", None, None))
    monkeypatch.setattr(ZUVOModel, "parse_data", staticmethod(lambda data: result()))
    m = ZUVOModel()
    want = outcome(unpack, result())
    got = outcome(m.load, str(path))
    if want[0] == "ok":
        assert got == ("ok", 0)
        assert (m.zuvo_version, m.export_data, m.config_data, m.custom_op_config_data,
                m.custom_op_data) == want[1]
    else:  # the same type of error; its wording is free
        assert got[0] == want[0] and m.zuvo_data is None


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def test_load_and_save_round_trip(form, tmp_path):
    src = tmp_path / "in.zuvo"
    data = py_create(1, b"E" * 1000, b'{"a": 1}', None, None) + b"tail"
    write(src, data)
    m = form.ZUVOModel()
    m.custom_op_data = b"stale"
    assert m.load(str(src)) == 0
    assert (m.zuvo_version, m.zuvo_data, m.export_data, m.config_data,
            m.custom_op_config_data, m.custom_op_data) == (1, data, b"E" * 1000, b'{"a": 1}', None, None)
    assert m.load_model_in_npu is False
    for target in (tmp_path / "out.zuvo", str(tmp_path / "s.zuvo"), os.fsencode(tmp_path / "b.zuvo")):
        assert m.save(target) == 0
        with open(target, "rb") as f:
            assert f.read() == data


# Results of a megabyte and more have their pages populated before they are
# filled (src/native/populate.hpp): sizes on both sides of that threshold and
# of a page, at the odd offsets the layout gives, whole pages or none of them
# inside a blob. Random content: advice that discards pages reads back zeros.
@pytest.mark.parametrize("export_size, config_size", [
    (1, 4095), (4097, 1), ((1 << 20) - 33, 7), (1 << 20, (1 << 20) + 1), ((3 << 20) + 5, 4096),
])
def test_large_results_hold_exactly_the_bytes_given(tmp_path, export_size, config_size):
    e, c = os.urandom(export_size), os.urandom(config_size)
    k, j = os.urandom(config_size + 1), os.urandom(export_size + 3)
    for args in ((1, e, c, None, None), (2, e, c, k, j)):
        data = ZUVOModel.create_zuvo_model(*args)
        assert data == py_create(*args)
        assert ZUVOModel.parse_data(data) == py_parse(data) == (args[0], e, c, None, None)
        path = tmp_path / "m.zuvo"
        write(path, data)
        m = ZUVOModel()
        assert m.load(path) == 0
        assert (m.zuvo_data, m.export_data, m.config_data) == (data, e, c)


class Stop(Exception):
    pass


# A large copy in memory runs the signal handlers between its pieces, as a
# read or a write does, so a handler's exception ends the call itself. The
# other thread can only run while the copy has released the interpreter
# lock (the switch interval is made endless), so its signal comes during the
# copy; a call that finished before the handler ran would have put its result
# into `done`, which extend() fills before the interpreter sees the signal.
@pytest.mark.parametrize("call", ["writer", "reader"])
def test_a_signal_during_a_large_copy_ends_the_call(call):
    import collections
    import signal
    import threading

    blob = os.urandom(64 << 20)
    if call == "writer":
        fn, args = ZUVOModel.create_zuvo_model, (1, blob, b"{}", None, None)
    else:
        fn, args = ZUVOModel.parse_data, (py_create(1, blob, b"{}", None, None),)
    main = threading.get_ident()
    go = threading.Event()

    def interrupt():
        go.wait()
        signal.pthread_kill(main, signal.SIGUSR1)

    def stop(signum, frame):
        raise Stop()

    done = collections.deque()
    old_handler, old_interval = signal.signal(signal.SIGUSR1, stop), sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        t = threading.Thread(target=interrupt)
        t.start()
        go.set()
        with pytest.raises(Stop):
            done.extend(itertools.starmap(fn, [args]))  # no Python frame in between
        t.join()
    finally:
        sys.setswitchinterval(old_interval)
        signal.signal(signal.SIGUSR1, old_handler)
    assert not done


def test_load_of_version_2_file_keeps_the_reader_view(form, tmp_path):
    path = tmp_path / "v2.zuvo"
    write(path, py_create(2, b"e", b"c", b"k", b"j"))
    m = form.ZUVOModel()
    assert m.load(path) == 0
    assert (m.zuvo_version, m.export_data, m.config_data) == (2, b"e", b"c")
    assert m.custom_op_config_data is None and m.custom_op_data is None


@pytest.mark.parametrize("content, expected", [
    (b"NOTZUVO!" + bytes(40), -1),
    (b"", struct.error),
    (b"ZUVO\0\0\0\0" + b"\x01", struct.error),
])
def test_load_failures_change_nothing(form, tmp_path, content, expected):
    path = tmp_path / "m.bin"
    write(path, content)
    m = form.ZUVOModel()
    m.set_data(b"e", b"c", None, None)
    before = dict(vars(m))
    if expected == -1:
        assert m.load(str(path)) == -1
    else:
        with pytest.raises(expected):
            m.load(str(path))
    assert vars(m) == before


@pytest.mark.parametrize("path, error", [
    ("/nonexistent/dir/model.zuvo", FileNotFoundError),
    (".", IsADirectoryError),
    ("bad\0path", ValueError),
    (3.5, TypeError),
])
def test_load_of_unreadable_path_raises(form, path, error):
    m = form.ZUVOModel()
    with pytest.raises(error) as info:
        m.load(path)
    if issubclass(error, OSError):
        assert info.value.filename == path
    assert m.zuvo_data is None


class FsPath(object):
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def open_error(path, mode):
    try:
        open(path, mode).close()
    except Exception as exc:
        return (type(exc), str(exc), getattr(exc, "filename", None))
    raise AssertionError("open(%r) did not fail" % (path,))


@pytest.mark.parametrize("kind", [str, os.fsencode, pathlib.Path, FsPath, lambda p: FsPath(os.fsencode(p))])
@pytest.mark.parametrize("name", ["missing/m.zuvo", "dir", "file/m.zuvo"])
def test_file_errors_name_the_path_as_open_does(tmp_path, kind, name):
    (tmp_path / "dir").mkdir()
    (tmp_path / "file").write_bytes(b"x")
    path = kind(str(tmp_path / name))
    m = ZUVOModel()
    with pytest.raises(OSError) as info:
        m.load(path)
    assert (type(info.value), str(info.value), info.value.filename) == open_error(path, "rb")
    if name == "dir":
        m.set_data(b"e", b"c", None, None)
        with pytest.raises(OSError) as info:
            m.save(path)
        assert (type(info.value), str(info.value), info.value.filename) == open_error(path, "wb")


def test_load_reads_special_files_to_the_end(tmp_path):
    data = py_create(1, b"x" * 200000, b"{}", None, None)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - child
        os.close(r)
        os.write(w, data)
        os._exit(0)
    os.close(w)
    m = ZUVOModel()
    try:
        assert m.load(r) == 0          # a file descriptor, as open() takes it
    finally:
        os.waitpid(pid, 0)
    assert m.zuvo_data == data
    with pytest.raises(OSError):
        os.fstat(r)                    # closed after reading, as open() would


def test_load_of_an_endless_stream_runs_out_of_memory_cleanly():
    # Address space capped at 1 GiB above what the process has mapped so far.
    script = textwrap.dedent("""
        import resource, sys
        from zizuvovu.api.zuvo_model import ZUVOModel
        with open("/proc/self/status") as f:
            kib = next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))
        limit = kib * 1024 + (1 << 30)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            bytearray(2 << 30)      # not touched: costs address space only
        except MemoryError:
            pass
        else:                       # the cap does not hold (user-mode emulation)
            sys.exit("no address-space cap")
        m = ZUVOModel()
        try:
            m.load("/dev/zero")
        except MemoryError:
            print("MemoryError", m.zuvo_data)
    """)
    # Under AddressSanitizer a failed allocation must return NULL, as malloc does.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "allocator_may_return_null=1"]))
    res = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, ASAN_OPTIONS=asan))
    if res.stderr.strip() == "no address-space cap":
        pytest.skip("RLIMIT_AS is not enforced here; an endless read would take all memory")
    assert (res.returncode, res.stdout.strip()) == (0, "MemoryError None"), res.stderr


def test_npu_side_load_records_only_the_path(form, tmp_path):
    m = form.ZUVOModel()
    missing = str(tmp_path / "nowhere" / "m.zuvo")
    assert m.load(missing, load_model_in_npu=1) == 0
    assert m.load_model_in_npu == 1 and type(m.load_model_in_npu) is int
    assert m.zuvo_data == missing.encode("utf-8") and m.zuvo_version == 1
    assert not os.path.exists(os.path.dirname(missing))
    assert m.load("caf\u00e9", True) == 0 and m.zuvo_data == "caf\u00e9".encode("utf-8")
    with pytest.raises(AttributeError):
        m.load(b"bytes path", "yes")
    assert m.load_model_in_npu == "yes"
    path = tmp_path / "m.zuvo"
    write(path, py_create(1, b"e", b"c", None, None))
    assert m.load(str(path)) == 0 and m.load_model_in_npu == "yes"


def test_save_without_data_reports_and_touches_nothing(form, tmp_path, record_log):
    log = record_log(form)
    target = tmp_path / "a" / "b" / "m.zuvo"
    assert form.ZUVOModel().save(str(target)) == -1
    assert log.calls == [("e", "ZUVO model data is None, please load model first!", False)]
    assert not (tmp_path / "a").exists()


def test_save_creates_missing_directories_and_writes_in_cwd(form, tmp_path, monkeypatch):
    m = form.ZUVOModel()
    m.set_data(b"e", b"c", None, None)
    assert m.save(str(tmp_path / "x" / "y" / "m.zuvo")) == 0
    assert (tmp_path / "x" / "y" / "m.zuvo").read_bytes() == m.zuvo_data
    monkeypatch.chdir(tmp_path)
    made = []
    monkeypatch.setattr(os, "makedirs", lambda *a, **k: made.append(a))
    assert m.save("bare.zuvo") == 0 and m.save(b"bare-bytes.zuvo") == 0
    assert made == []
    assert sorted(os.listdir(tmp_path)) == ["bare-bytes.zuvo", "bare.zuvo", "x"]


class Truthless(str):
    def __bool__(self):
        raise RuntimeError("truth of the directory name")


class RecordingOs(object):
    """Stands in for the module global os; records calls, rebinds the global."""

    def __init__(self, label, log, module, exists, dirname):
        self.label, self.log, self.module = label, log, module
        self._exists, self._dirname = exists, dirname
        self.path = self

    def dirname(self, path):
        self.log.append((self.label, "dirname"))
        self.module.os = RecordingOs("second", self.log, self.module, self._exists, self._dirname)
        return self._dirname

    def exists(self, path):
        self.log.append((self.label, "exists", path))
        return self._exists

    def makedirs(self, path):
        self.log.append((self.label, "makedirs", path))

    def realpath(self, path):
        return os.path.realpath(path)


@pytest.mark.parametrize("exists, dirname", [
    (True, Truthless("d")),      # an existing directory: its name's truth is never asked
    (False, "made"),
    (False, ""),
])
def test_save_reads_os_at_each_step(tmp_path, monkeypatch, exists, dirname):
    class Namespace(object):
        pass

    def python_form(module, path):
        dirname = module.os.path.dirname(path)
        if not module.os.path.exists(dirname) and dirname:
            module.os.makedirs(dirname)

    plain, native = [], []
    ns = Namespace()
    ns.os = RecordingOs("first", plain, ns, exists, dirname)
    python_form(ns, "x")
    m = ZUVOModel()
    m.set_data(b"e", b"c", None, None)
    monkeypatch.setattr(zuvo_model, "os", RecordingOs("first", native, zuvo_model, exists, dirname))
    assert m.save(str(tmp_path / "m.zuvo")) == 0
    assert native == plain and (tmp_path / "m.zuvo").read_bytes() == m.zuvo_data


def test_save_writes_npu_path_bytes_unchanged(form, tmp_path):
    m = form.ZUVOModel()
    m.load("/some/model.zuvo", True)
    assert m.save(tmp_path / "p") == 0
    assert (tmp_path / "p").read_bytes() == b"/some/model.zuvo"


def test_save_replaces_keeping_mode_and_following_symlinks(tmp_path):
    m = ZUVOModel()
    m.set_data(b"new", b"{}", None, None)
    old = tmp_path / "old.zuvo"
    write(old, b"old content")
    os.chmod(old, 0o640)
    link = tmp_path / "link.zuvo"
    os.symlink("old.zuvo", link)
    assert m.save(str(link)) == 0
    assert os.path.islink(link) and old.read_bytes() == m.zuvo_data
    assert stat.S_IMODE(os.stat(old).st_mode) == 0o640
    umask = os.umask(0o027)
    try:
        assert m.save(str(tmp_path / "fresh.zuvo")) == 0
    finally:
        os.umask(umask)
    assert stat.S_IMODE(os.stat(tmp_path / "fresh.zuvo").st_mode) == 0o640
    assert sorted(os.listdir(tmp_path)) == ["fresh.zuvo", "link.zuvo", "old.zuvo"]


@pytest.mark.parametrize("name", ["m" * 255, "\u00e9" * 127], ids=["ascii", "two-byte"])
def test_save_under_the_longest_file_name(tmp_path, name):
    m = ZUVOModel()
    m.set_data(b"e", b"c", None, None)
    target = tmp_path / name
    assert m.save(str(target)) == 0          # new file
    m.update_export_data(b"e2")
    assert m.save(str(target)) == 0          # replacing it
    assert target.read_bytes() == m.zuvo_data and os.listdir(tmp_path) == [name]


@pytest.mark.parametrize("name, error", [
    ("dir", IsADirectoryError),          # open() refuses before the write is tried
    ("file/m.zuvo", NotADirectoryError),
    ("new.zuvo", TypeError),             # the write refuses; nothing is left behind
    ("old.zuvo", TypeError),
])
def test_save_of_data_that_is_not_bytes_opens_first(tmp_path, name, error):
    (tmp_path / "dir").mkdir()
    (tmp_path / "file").write_bytes(b"x")
    write(tmp_path / "old.zuvo", b"old")
    m = ZUVOModel()
    m.zuvo_data = "text"
    with pytest.raises(error):
        m.save(str(tmp_path / name))
    assert sorted(os.listdir(tmp_path)) == ["dir", "file", "old.zuvo"]
    assert (tmp_path / "old.zuvo").read_bytes() == b"old"


def test_save_to_device_and_directory(form, tmp_path):
    m = form.ZUVOModel()
    m.set_data(b"e", b"c", None, None)
    assert m.save("/dev/null") == 0
    with pytest.raises(IsADirectoryError):
        m.save(str(tmp_path))
    with pytest.raises(TypeError):
        m.save(12)


def test_failed_save_leaves_old_file_and_no_temporary(tmp_path):
    # Under a file-size limit the write fails with EFBIG (Python ignores SIGXFSZ).
    script = textwrap.dedent("""
        import errno, os, resource, sys
        from zizuvovu.api.zuvo_model import ZUVOModel
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
        m = ZUVOModel()
        m.set_data(b"x" * 1000000, b"{}", None, None)
        try:
            m.save(sys.argv[1])
        except OSError as exc:
            print(exc.errno == errno.EFBIG)
        else:
            print("saved")
    """)
    target = tmp_path / "m.zuvo"
    write(target, b"the old model")
    os.chmod(target, 0o600)
    res = subprocess.run([sys.executable, "-c", script, str(target)], capture_output=True,
                         text=True, timeout=60)
    assert res.stdout.strip() == "True", res.stderr
    assert target.read_bytes() == b"the old model"
    assert os.listdir(tmp_path) == ["m.zuvo"]


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes into read-only directories")
def test_save_into_read_only_directory(tmp_path):
    target = tmp_path / "m.zuvo"
    write(target, b"old")
    os.chmod(tmp_path, 0o500)
    try:
        m = ZUVOModel()
        m.set_data(b"e", b"c", None, None)
        with pytest.raises(PermissionError):
            m.save(str(target))
    finally:
        os.chmod(tmp_path, 0o700)
    assert target.read_bytes() == b"old" and os.listdir(tmp_path) == ["m.zuvo"]


def _save_over_and_over(path, rounds):
    model = ZUVOModel()
    model.set_data(b"e" * (1 << 20), b"{}", None, None)
    if not all(model.save(path) == 0 for _ in range(rounds)):
        raise SystemExit(1)


@pytest.mark.parametrize("mode", [0o644, 0o640])
def test_savers_racing_over_one_file_keep_its_mode(tmp_path, mode):
    """Each save takes the mode of the file it finds; one that finds the file
    replaced by a racing save meanwhile takes the new one's, never none."""
    import multiprocessing

    path = tmp_path / "m.zuvo"
    path.write_bytes(b"old")
    os.chmod(str(path), mode)
    savers = [multiprocessing.get_context("fork").Process(target=_save_over_and_over, args=(str(path), 30))
              for _ in range(4)]
    for saver in savers:
        saver.start()
    for saver in savers:
        saver.join()
    assert [saver.exitcode for saver in savers] == [0] * 4
    assert os.stat(str(path)).st_mode & 0o7777 == mode
