"""Speed of the model container against the physical limit and plain Python.

    python bench/bench_zuvo_model.py [--quick]

Each line prints a ratio measured in this run: native time over the time of
the limit (allocating and filling the same bytes, a raw read or write of the
file) and plain-Python time over native time. Best of several repetitions.
"""

import argparse
import os
import sys
import tempfile
import time

from zizuvovu.api.zuvo_model import ZUVOModel

# The same reader and writer in plain Python, shared with the tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from reference.zuvo_model import py_create, py_parse  # noqa: E402


def best(fn, repeat, number=1):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - t0) / number)
    return min(times)


def paired(a, b, repeat):
    """Best times of a and b, run alternately so that drift hits both alike."""
    ta, tb = [], []
    for _ in range(repeat):
        ta.append(best(a, 1))
        tb.append(best(b, 1))
    return min(ta), min(tb)


def line(what, native, limit=None, plain=None):
    shown = "%9.3f ms" % (native * 1e3) if native >= 1e-3 else "%9.3f us" % (native * 1e6)
    parts = ["%-34s %s" % (what, shown)]
    if limit is not None:
        parts.append("native/limit %.2fx" % (native / limit))
    if plain is not None:
        parts.append("plain-Python/native %.2fx" % (plain / native))
    print("   ".join(parts))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="16 MiB instead of 128 MiB blobs")
    ap.add_argument("--dir", default="/dev/shm" if os.access("/dev/shm", os.W_OK) else None,
                    help="where to save and load (default: a memory file system, so that the "
                         "disk's write-back does not drown the code's own cost)")
    args = ap.parse_args()
    mib = 16 if args.quick else 128
    repeat = 3 if args.quick else 5
    half = mib << 20
    e, c = os.urandom(1 << 20) * mib, b"{}" * (half // 2)
    total = len(py_create(1, e, c, None, None))
    print("blobs: 2 x %d MiB" % mib)

    # Writer and rebuild: one allocation, one copy per blob.
    limit = best(lambda: bytes(bytearray(total)), repeat)
    native = best(lambda: ZUVOModel.create_zuvo_model(1, e, c, None, None), repeat)
    plain = best(lambda: py_create(1, e, c, None, None), repeat)
    line("create_zuvo_model", native, limit, plain)
    m = ZUVOModel()
    m.set_data(e, c, None, None)
    line("update_config_data (rebuild)", best(lambda: m.update_config_data(c), repeat), limit)

    # Reader: the result owns copies of both blobs.
    data = m.zuvo_data
    mv = memoryview(data)
    limit = best(lambda: (bytes(mv[24:24 + len(e)]), bytes(mv[32 + len(e):])), repeat)
    native = best(lambda: ZUVOModel.parse_data(data), repeat)
    plain = best(lambda: py_parse(data), repeat)
    line("parse_data", native, limit, plain)

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        path = os.path.join(tmp, "m.zuvo")
        raw = os.path.join(tmp, "raw.bin")

        def raw_write():
            with open(raw, "wb") as f:
                f.write(data)

        native, limit = paired(lambda: m.save(path), raw_write, repeat)
        line("save", native, limit)

        def raw_load():
            with open(path, "rb") as f:
                d = f.read()
            v = memoryview(d)
            return bytes(v[24:24 + len(e)]), bytes(v[32 + len(e):])

        loader = ZUVOModel()
        native, limit = paired(lambda: loader.load(path), raw_load, repeat)
        line("load", native, limit)

    # Per-call cost on a tiny container.
    e, c = b"e" * 100, b"c" * 100
    tiny = ZUVOModel.create_zuvo_model(1, e, c, None, None)
    n = 20000
    line("parse_data, 100-byte blobs", best(lambda: ZUVOModel.parse_data(tiny), repeat, n),
         plain=best(lambda: py_parse(tiny), repeat, n))
    line("create_zuvo_model, 100-byte blobs",
         best(lambda: ZUVOModel.create_zuvo_model(1, e, c, None, None), repeat, n),
         plain=best(lambda: py_create(1, e, c, None, None), repeat, n))


if __name__ == "__main__":
    main()
