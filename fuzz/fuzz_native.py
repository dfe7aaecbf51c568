"""Long fuzzing of the native modules against their plain-Python forms.

    python fuzz/fuzz_native.py -runs=1000000 [libFuzzer options]

Runs under atheris (pip install atheris). Each input picks one target: the
container reader, the writer (with a round trip), load() of a file holding
the input, collect_memory_detail, get_readable_value, or the command line's
strict reader _container.scan of a file holding the input. A target must give
the same result, or raise the same exception type, as the plain-Python form
(scan: agree with the plain reader wherever it says the file is whole), and
may raise only the exceptions its module documents; anything else stops the
run with the input saved by libFuzzer. Best run against the sanitizer build
(tools/stage with CMAKE_ARGS=-DZUVO_SANITIZE=ON, libasan preloaded). Prints
how many inputs each target tried.
"""

import os
import struct
import sys
import tempfile
from collections import OrderedDict

import atheris

from zizuvovu.api import _container, zuvo_perf
from zizuvovu.api.zuvo_model import ZUVOModel

# The plain-Python forms the tests hold the native modules to.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from reference import zuvo_perf as plain_perf  # noqa: E402
from reference.zuvo_model import MAGIC, py_create, py_parse  # noqa: E402

MAGIC_BYTES = struct.pack("<Q", MAGIC)
counts = OrderedDict((name, 0) for name in ("parse", "create", "load", "collect", "readable", "scan"))


def outcome(fn, *args):
    try:
        return ("ok", fn(*args))
    except Exception as exc:
        return (type(exc), None)


def check(name, native, plain, allowed, *args):
    counts[name] += 1
    got, want = outcome(native, *args), outcome(plain, *args)
    if got != want:
        raise AssertionError("%s%r: native %r, plain Python %r" % (name, args, got, want))
    if got[0] != "ok" and got[0] not in allowed:
        raise AssertionError("%s%r raised undocumented %r" % (name, args, got[0]))


LINE_WORDS = ["maximum allocation", "total allocation", ":", " ", "\n", "\r", "\x1c", "\u2028",
              "1", "-2", "0_0", "x", "\t", "12.5", "\u0663", "+"]
tmpdir = tempfile.mkdtemp(dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
model_path = os.path.join(tmpdir, "m.zuvo")


def load_plain(path):
    with open(path, "rb") as f:
        data = f.read()
    res = py_parse(data)
    return -1 if res is None else (0, res[:3], data)


def load_native(path):
    m = ZUVOModel()
    rc = m.load(path)
    return -1 if rc == -1 else (rc, (m.zuvo_version, m.export_data, m.config_data), m.zuvo_data)


def check_scan(body, limit):
    counts["scan"] += 1
    with open(model_path, "wb") as f:
        f.write(body)
    fd = os.open(model_path, os.O_RDONLY)
    try:
        layout = _container.scan(fd, "m.zuvo", None, None, limit)
    finally:
        os.close(fd)
    if layout is None:
        if body and MAGIC_BYTES.startswith(body[:8]):
            raise AssertionError("scan%r: a container taken for something else" % (body,))
        return
    want = outcome(py_parse, body)
    config, export = layout["config"], layout["blobs"][0] if layout["blobs"] else None
    bad = layout["file_size"] != len(body)
    if config is not None:
        bad = bad or len(config) > limit or want[0] != "ok" or want[1][2] != config or \
            want[1][1] != body[export["offset"]:export["offset"] + export["size"]]
    if layout["damage"] is None:
        bad = bad or (config is None and layout["blobs"][1]["size"] <= limit)
    if bad:
        raise AssertionError("scan%r (limit %d): %r, plain Python %r" % (body, limit, layout, want))


def one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    target = fdp.ConsumeIntInRange(0, 5)
    if target in (0, 2, 5):
        limit = fdp.ConsumeIntInRange(0, 2**64 - 1) if target == 5 and fdp.ConsumeBool() else 2**64 - 1
        body = fdp.ConsumeBytes(fdp.remaining_bytes())
        if body[:1] and body[0] & 1:
            body = MAGIC_BYTES + body[1:]
        if target == 0:
            check("parse", ZUVOModel.parse_data, py_parse, (struct.error, OverflowError), body)
        elif target == 5:
            check_scan(body, limit)
        else:
            with open(model_path, "wb") as f:
                f.write(body)
            check("load", load_native, load_plain, (struct.error, OverflowError), model_path)
    elif target == 1:
        version = fdp.ConsumeIntInRange(0, 4) if fdp.ConsumeBool() else fdp.ConsumeInt(9)
        blobs = [fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 64)) for _ in range(4)]
        check("create", lambda *a: ZUVOModel.create_zuvo_model(*a), py_create, (struct.error,),
              version, *blobs)
        if 0 <= version < 2**64:
            if ZUVOModel.parse_data(ZUVOModel.create_zuvo_model(version, *blobs))[:3] != \
                    (version, blobs[0], blobs[1]):
                raise AssertionError("round trip failed for version %d" % version)
    elif target == 3:
        n = fdp.ConsumeIntInRange(0, 24)
        text = "".join(LINE_WORDS[fdp.ConsumeIntInRange(0, len(LINE_WORDS) - 1)] for _ in range(n))
        if fdp.ConsumeBool():
            text += fdp.ConsumeUnicodeNoSurrogates(fdp.remaining_bytes())
        check("collect", zuvo_perf.collect_memory_detail, plain_perf.collect_memory_detail,
              (IndexError, ValueError), text)
    else:
        kind = fdp.ConsumeIntInRange(0, 2)
        if kind == 0:
            value = fdp.ConsumeInt(fdp.ConsumeIntInRange(1, 24))
        elif kind == 1:
            value = fdp.ConsumeRegularFloat()
        else:
            value = fdp.ConsumeFloat()
        check("readable", zuvo_perf.get_readable_value, plain_perf.get_readable_value, (OverflowError,), value)


def report():
    print("inputs tried: %d (%s)" % (sum(counts.values()),
                                      ", ".join("%s %d" % kv for kv in counts.items())), flush=True)


def counted(limit):
    # libFuzzer ends the process without running Python's exit handlers, so
    # the count is printed along the way and once the last run is done.
    def run(data):
        one_input(data)
        total = sum(counts.values())
        if total == limit or (total & 0x3FFFF) == 0:
            report()
    return run


if __name__ == "__main__":
    runs = [int(a.split("=", 1)[1]) for a in sys.argv if a.startswith("-runs=")]
    atheris.instrument_all()
    atheris.Setup(sys.argv, counted(runs[-1] if runs else -1))
    atheris.Fuzz()
