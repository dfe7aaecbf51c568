"""Property tests: the container's reader and writer on drawn inputs."""

import os
import struct
import threading

from examples import examples
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from reference import outcome
from reference.zuvo_model import MAGIC, py_create, py_parse
from zizuvovu.api import _container
from zizuvovu.api.zuvo_model import ZUVOModel

MAGIC_BYTES = struct.pack("<Q", MAGIC)
u64 = st.integers(0, 2**64 - 1)
size = st.one_of(st.integers(0, 80), st.sampled_from([2**63 - 1, 2**63 - 64, 2**63, 2**64 - 1]), u64)

# Mostly containers with the right magic and plausible or hostile sizes.
containers = st.one_of(
    st.binary(max_size=120),
    st.builds(lambda v, n, body: MAGIC_BYTES + struct.pack("<QQ", v, n) + body,
              st.one_of(st.integers(0, 4), u64), size, st.binary(max_size=120)),
    st.builds(lambda v, n, m, body, tail: MAGIC_BYTES + struct.pack("<QQ", v, n)
              + body[:n] + struct.pack("<Q", m) + tail,
              st.integers(0, 1), st.integers(0, 40), size, st.binary(max_size=40),
              st.binary(max_size=40)),
)
common = settings(max_examples=examples(300), deadline=None, suppress_health_check=[HealthCheck.too_slow])


@common
@given(containers, st.sampled_from([bytes, bytearray]))
def test_reader_agrees_with_python_and_raises_only_documented_errors(data, kind):
    data = kind(data)
    got = outcome(ZUVOModel.parse_data, data)
    assert got == outcome(py_parse, data)
    assert got[0] in ("ok", struct.error, OverflowError)


@common
@given(st.one_of(st.integers(0, 5), u64), st.binary(), st.binary(), st.binary(), st.binary())
def test_writer_then_reader_round_trip(version, e, c, k, j):
    data = ZUVOModel.create_zuvo_model(version, e, c, k, j)
    assert data == py_create(version, e, c, k, j)
    assert ZUVOModel.parse_data(data) == (version, e, c, None, None)


@common
@given(st.one_of(st.integers(), st.floats(), st.none(), st.text(max_size=3), st.booleans()))
def test_writer_version_errors(version):
    got = outcome(ZUVOModel.create_zuvo_model, version, b"e", b"c", b"k", b"j")
    assert got == outcome(py_create, version, b"e", b"c", b"k", b"j")
    assert got[0] in ("ok", struct.error, TypeError)


@common
@given(containers)
def test_load_of_arbitrary_file(new_dir, data):
    path = new_dir("fuzz") / "m.bin"
    path.write_bytes(data)
    m = ZUVOModel()
    want = outcome(py_parse, data)
    got = outcome(m.load, str(path))
    if want[0] != "ok":
        assert got == want
    elif want[1] is None:
        assert got == ("ok", -1) and m.zuvo_data is None
    else:
        assert got == ("ok", 0)
        assert (m.zuvo_version, m.export_data, m.config_data) == want[1][:3]
        assert m.zuvo_data == data


def scan_as_file_and_stream(directory, data):
    """_container.scan of data as a regular file and from a pipe; the two agree."""
    path = directory / "m.bin"
    path.write_bytes(data)
    fd = os.open(str(path), os.O_RDONLY)
    try:
        as_file = _container.scan(fd, "m.bin")
    finally:
        os.close(fd)
    r, w = os.pipe()

    def feed():
        with os.fdopen(w, "wb") as f:
            f.write(data)

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        as_stream = _container.scan(r, "m.bin")
    finally:
        feeder.join()
        os.close(r)
    assert as_file == as_stream
    return as_file


@common
@given(containers)
def test_strict_reader_agrees_with_python(new_dir, data):
    layout = scan_as_file_and_stream(new_dir("scan"), data)
    if layout is None:
        assert not data or not MAGIC_BYTES.startswith(data[:8])
        return
    assert layout["file_size"] == len(data)
    want = outcome(py_parse, data)
    if len(data) >= 16:
        assert layout["version"] == struct.unpack_from("<Q", data, 8)[0]
        assert layout["header_size"] == (64 if layout["version"] >= 2 else 24)
    for blob in layout["blobs"]:
        assert blob["present"] <= blob["size"]
        assert blob["offset"] + blob["present"] <= len(data)
    if layout["config"] is not None:
        # Whole up to the configuration blob: what the plain reader cuts.
        assert want[0] == "ok"
        assert (layout["version"], data[layout["blobs"][0]["offset"]:][:layout["blobs"][0]["size"]],
                layout["config"]) == want[1][:3]
    if layout["damage"] is None:
        assert layout["config"] is not None


@common
@given(st.one_of(st.integers(0, 5), u64), st.binary(), st.binary(), st.binary(), st.binary())
def test_strict_writer_agrees_with_the_writer(new_dir, version, e, c, k, j):
    path = new_dir("pack") / "m.zuvo"
    blobs = [e, c, k, j] if version >= 2 else [e, c]
    fd = os.open(str(path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        written = _container.pack(fd, "m.zuvo", version, blobs)
    finally:
        os.close(fd)
    data = path.read_bytes()
    assert written == len(data)
    assert data == ZUVOModel.create_zuvo_model(version, e, c, k, j) == py_create(version, e, c, k, j)
