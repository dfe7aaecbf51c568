"""Speed of the model container against the floors that bound it, and plain Python.

    python bench/bench_zuvo_model.py [--quick] [--thp-off] [--dir DIR] [--durable-dir DIR]

Each line prints the native time and ratios measured in this run: native time
over each floor that bounds the operation, and plain-Python time over native
time. Best of several repetitions. The floors:

  fresh    one copy of the same bytes into newly allocated buffers (what a
           function returning new bytes cannot avoid: the first touch of every
           page of the result, then the copy; below the C library's mmap
           threshold, 32 MiB at most, malloc may hand back memory it recycled)
  memcpy   one memcpy of the same bytes into buffers already touched (the
           memory's speed)
  read     one read of the file into a new buffer ("read fresh") and into one
           already touched ("read touched")
  write    one write of the same bytes to a file
  durable replace
           write, fsync, rename, fsync the directory, in plain Python
  unflushed
           a write of a new file that flushes nothing (what durability costs)

--thp-off runs the same in a child process with transparent huge pages
disabled for it (prctl PR_SET_THP_DISABLE), as on a kernel without them.
"""

import argparse
import ctypes
import os
import subprocess
import sys
import tempfile
import time

from zizuvovu.api.zuvo_model import ZUVOModel

# The same reader and writer in plain Python, shared with the tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from reference.zuvo_model import py_create, py_parse  # noqa: E402

PR_SET_THP_DISABLE = 41


def best(fn, repeat, number=1):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - t0) / number)
    return min(times)


def paired(fns, repeat):
    """Best times of each of fns, run in turn so that drift hits all alike."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for t, fn in zip(times, fns):
            t.append(best(fn, 1))
    return [min(t) for t in times]


def line(what, native, floors=(), plain=None):
    shown = "%9.3f ms" % (native * 1e3) if native >= 1e-3 else "%9.3f us" % (native * 1e6)
    parts = ["%-34s %s" % (what, shown)]
    for name, t in floors:
        parts.append("/%s %.2fx" % (name, native / t))
    if plain is not None:
        parts.append("plain-Python/native %.2fx" % (plain / native))
    print("   ".join(parts))


def address(buf):
    return ctypes.addressof(ctypes.c_char.from_buffer(buf))


class Floors:
    """Copies of `sizes` bytes (one piece per result object): into fresh
    buffers and with memcpy into touched ones."""

    def __init__(self, sizes):
        self.sources = [bytearray(os.urandom(1 << 16)) * (n >> 16) + bytearray(n & 0xFFFF)
                        for n in sizes]
        self.views = [memoryview(s) for s in self.sources]
        self.targets = [bytearray(len(s)) for s in self.sources]
        self.pairs = [(address(d), address(s), len(s)) for d, s in zip(self.targets, self.sources)]
        self.memcpy()  # touches every target page

    def fresh(self):
        # bytes(memoryview) allocates the result and copies into it once.
        return [bytes(v) for v in self.views]

    def memcpy(self):
        for dst, src, n in self.pairs:
            ctypes.memmove(dst, src, n)


def bench_create(e, c, repeat):
    floors = Floors([len(py_create(1, e, c, None, None))])
    native, fresh, memcpy, plain = paired(
        [lambda: ZUVOModel.create_zuvo_model(1, e, c, None, None), floors.fresh, floors.memcpy,
         lambda: py_create(1, e, c, None, None)], repeat)
    line("create_zuvo_model", native, [("fresh", fresh), ("memcpy", memcpy)], plain)
    m = ZUVOModel()
    m.set_data(e, c, None, None)
    native, = paired([lambda: m.update_config_data(c)], repeat)
    line("update_config_data (rebuild)", native, [("fresh", fresh), ("memcpy", memcpy)])
    return m


def bench_parse(data, e, c, repeat):
    floors = Floors([len(e), len(c)])
    native, fresh, memcpy, plain = paired(
        [lambda: ZUVOModel.parse_data(data), floors.fresh, floors.memcpy, lambda: py_parse(data)],
        repeat)
    line("parse_data", native, [("fresh", fresh), ("memcpy", memcpy)], plain)


def bench_save(m, tmp, repeat):
    path = os.path.join(tmp, "m.zuvo")
    raw = os.path.join(tmp, "raw.bin")
    data = m.zuvo_data

    def raw_write():
        with open(raw, "wb") as f:
            f.write(data)

    native, write = paired([lambda: m.save(path), raw_write], repeat)
    line("save", native, [("write", write)])
    return path


def bench_load(path, repeat):
    size = os.path.getsize(path)
    touched = bytearray(size)

    def read_fresh():
        with open(path, "rb", buffering=0) as f:
            return os.read(f.fileno(), size)

    def read_touched():
        with open(path, "rb", buffering=0) as f:
            return os.readv(f.fileno(), [touched])

    read_touched()  # touches every page
    loader = ZUVOModel()
    native, fresh, warm = paired([lambda: loader.load(path), read_fresh, read_touched], repeat)
    line("load", native, [("read fresh", fresh), ("read touched", warm)])


def durable_save(m, data, repeat, where):
    """save, which flushes the file before its rename and the directory after
    it, against the same steps in plain Python, and against a write of a new
    file that flushes nothing (the page cache only). On a disk: a memory file
    system has nothing to flush."""
    with tempfile.TemporaryDirectory(dir=where) as tmp:
        path, other = os.path.join(tmp, "m.zuvo"), os.path.join(tmp, "other.zuvo")

        def replace():
            part = other + ".part"
            with open(part, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            os.rename(part, other)
            fd = os.open(tmp, os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)

        def unflushed():
            with open(other + ".new", "wb") as f:
                f.write(data)

        def clean(fn):
            os.sync()  # no write-back of an earlier round left to wait for
            t = best(fn, 1)
            if os.path.exists(other + ".new"):
                os.remove(other + ".new")
            return t

        saves, floors, plain = [], [], []
        for _ in range(repeat):
            saves.append(clean(lambda: m.save(path)))
            floors.append(clean(replace))
            plain.append(clean(unflushed))
        line("save, durable, on disk", min(saves),
             [("durable replace", min(floors)), ("unflushed", min(plain))])


def bench_tiny(repeat):
    e, c = b"e" * 100, b"c" * 100
    tiny = ZUVOModel.create_zuvo_model(1, e, c, None, None)
    n = 20000
    line("parse_data, 100-byte blobs", best(lambda: ZUVOModel.parse_data(tiny), repeat, n),
         plain=best(lambda: py_parse(tiny), repeat, n))
    line("create_zuvo_model, 100-byte blobs",
         best(lambda: ZUVOModel.create_zuvo_model(1, e, c, None, None), repeat, n),
         plain=best(lambda: py_create(1, e, c, None, None), repeat, n))


def disable_thp():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_THP_DISABLE)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="16 MiB instead of 128 MiB blobs")
    ap.add_argument("--dir", default="/dev/shm" if os.access("/dev/shm", os.W_OK) else None,
                    help="where to save and load (default: a memory file system, so that the "
                         "disk's write-back does not drown the code's own cost)")
    ap.add_argument("--durable-dir", default=None,
                    help="where to measure the cost of a durable save (default: the system's "
                         "temporary directory, which should be on a disk)")
    ap.add_argument("--thp-off", action="store_true",
                    help="run in a child process with transparent huge pages disabled for it")
    args = ap.parse_args()
    if args.thp_off:
        argv = [a for a in sys.argv[1:] if a != "--thp-off"]
        print("transparent huge pages disabled for the process")
        sys.stdout.flush()
        return subprocess.call([sys.executable, os.path.abspath(__file__)] + argv,
                               preexec_fn=disable_thp)
    mib = 16 if args.quick else 128
    repeat = 3 if args.quick else 7
    half = mib << 20
    e, c = os.urandom(1 << 20) * mib, b"{}" * (half // 2)
    print("blobs: 2 x %d MiB" % mib)

    m = bench_create(e, c, repeat)
    bench_parse(m.zuvo_data, e, c, repeat)
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        path = bench_save(m, tmp, repeat)
        bench_load(path, repeat)
    durable_save(m, m.zuvo_data, repeat, args.durable_dir)
    bench_tiny(repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
