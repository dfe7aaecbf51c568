"""Speed of the model container against the floors that bound it, and plain Python.

    python bench/bench_zuvo_model.py [--quick] [--sizes MIB,...] [--thp-off] [--dir DIR]
                                     [--durable-dir DIR]

For each container size (default 1, 16, 64 and 256 MiB, two blobs of half
each), each line prints the native time and ratios measured in this run:
native time over each floor that bounds the operation, and plain-Python time
over native time. Best of several repetitions. The floors:

  populated  one copy of the same bytes into newly allocated bytes objects
             whose pages were first populated in one call
             (madvise MADV_POPULATE_WRITE, Linux 5.14), as the package does
             above its threshold: the least a function returning new bytes
             can cost. Pages already in memory (malloc recycled them) are not
             populated again; on a kernel without the advice this is "fresh".
             It is made through ctypes, whose calls (a few microseconds per
             object) weigh in only at the smallest size
  fresh      the same copy into new objects whose pages the copy touches
             first, one fault at a time (the package before it populated;
             below the C library's mmap threshold, 32 MiB at most, malloc may
             hand back memory it recycled)
  memcpy     one memcpy of the same bytes into buffers already touched (the
             memory's speed)
  read       for load: one read of the file into new bytes, then one copy of
             its blobs (the two copies the class's data model requires), into
             populated ("read+copy populated") or fresh memory ("read+copy
             fresh"); "read fresh" is the read alone, as before
  write      one write of the same bytes to a file
  durable replace
             write, fsync, rename, fsync the directory, in plain Python
  unflushed  a write of a new file that flushes nothing (what durability costs)

The threshold section copies a piece of each size into new bytes, fresh and
populated, on memory just mapped and on memory malloc recycled: where the
populated copy stops paying is where the package's threshold belongs
(kPopulateMin, src/native/populate.hpp).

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
import durable_floor  # noqa: E402  (bench/, beside this file)

from reference.zuvo_model import py_create, py_parse  # noqa: E402

PR_SET_THP_DISABLE = 41
MADV_POPULATE_WRITE = 23
PAGE = os.sysconf("SC_PAGESIZE")
CHUNK = 4 << 20  # the package's largest single read

libc = ctypes.CDLL(None, use_errno=True)
libc.madvise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p]
libc.read.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t]
libc.read.restype = ctypes.c_ssize_t
new_bytes = ctypes.pythonapi.PyBytes_FromStringAndSize
new_bytes.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t]
new_bytes.restype = ctypes.py_object
bytes_at = ctypes.pythonapi.PyBytes_AsString
bytes_at.argtypes = [ctypes.py_object]
bytes_at.restype = ctypes.c_void_p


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


def resident(page):
    v = ctypes.create_string_buffer(1)
    return libc.mincore(page, PAGE, v) == 0 and v.raw[0] & 1 == 1


def populate(addr, n):
    """MADV_POPULATE_WRITE on the whole pages of [addr, addr + n), unless
    its first and last are in memory already; errors are ignored."""
    start = (addr + PAGE - 1) & ~(PAGE - 1)
    end = (addr + n) & ~(PAGE - 1)
    if end > start and not (resident(start) and resident(end - PAGE)):
        libc.madvise(start, end - start, MADV_POPULATE_WRITE)


def populated_bytes(n):
    """New bytes of n bytes, its pages populated; and where they start."""
    b = new_bytes(None, n)
    at = bytes_at(b)
    populate(at, n)
    return b, at


class Floors:
    """Copies of `sizes` bytes (one piece per result object): into fresh
    bytes, into populated bytes, and with memcpy into touched buffers."""

    def __init__(self, sizes):
        self.sources = [bytearray(os.urandom(1 << 16)) * (n >> 16) + bytearray(n & 0xFFFF)
                        for n in sizes]
        self.views = [memoryview(s) for s in self.sources]
        self.addrs = [address(s) for s in self.sources]
        self.targets = [bytearray(len(s)) for s in self.sources]
        self.pairs = [(address(d), address(s), len(s)) for d, s in zip(self.targets, self.sources)]
        self.memcpy()  # touches every target page

    def fresh(self):
        # bytes(memoryview) allocates the result and copies into it once.
        return [bytes(v) for v in self.views]

    def populated(self):
        out = []
        for src, v in zip(self.addrs, self.views):
            b, at = populated_bytes(len(v))
            ctypes.memmove(at, src, len(v))
            out.append(b)
        return out

    def memcpy(self):
        for dst, src, n in self.pairs:
            ctypes.memmove(dst, src, n)


def bench_create(e, c, repeat):
    floors = Floors([len(py_create(1, e, c, None, None))])
    native, pop, fresh, memcpy, plain = paired(
        [lambda: ZUVOModel.create_zuvo_model(1, e, c, None, None), floors.populated,
         floors.fresh, floors.memcpy, lambda: py_create(1, e, c, None, None)], repeat)
    shown = [("populated", pop), ("fresh", fresh), ("memcpy", memcpy)]
    line("create_zuvo_model", native, shown, plain)
    m = ZUVOModel()
    m.set_data(e, c, None, None)
    native, = paired([lambda: m.update_config_data(c)], repeat)
    line("update_config_data (rebuild)", native, shown)
    return m


def bench_parse(data, e, c, repeat):
    floors = Floors([len(e), len(c)])
    native, pop, fresh, memcpy, plain = paired(
        [lambda: ZUVOModel.parse_data(data), floors.populated, floors.fresh, floors.memcpy,
         lambda: py_parse(data)], repeat)
    line("parse_data", native, [("populated", pop), ("fresh", fresh), ("memcpy", memcpy)], plain)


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


def read_populated(path, size):
    """The file read into new populated bytes, CHUNK bytes a call."""
    b, at = populated_bytes(size)
    fd = os.open(path, os.O_RDONLY)
    try:
        done = 0
        while done < size:
            r = libc.read(fd, at + done, min(CHUNK, size - done))
            if r <= 0:
                raise OSError(ctypes.get_errno(), "read")
            done += r
    finally:
        os.close(fd)
    return b


def bench_load(path, e, c, repeat):
    size = os.path.getsize(path)
    floors = Floors([len(e), len(c)])

    def read_fresh():
        with open(path, "rb", buffering=0) as f:
            return os.read(f.fileno(), size)

    loader = ZUVOModel()
    native, rpop, cpop, rfresh, cfresh = paired(
        [lambda: loader.load(path), lambda: read_populated(path, size), floors.populated,
         read_fresh, floors.fresh], repeat)
    line("load", native, [("read+copy populated", rpop + cpop), ("read+copy fresh", rfresh + cfresh),
                          ("read fresh", rfresh)])


def durable_save(m, data, repeat, where):
    """save, which flushes the file before its rename and the directory after
    it, against the same steps in plain Python, and against a write of a new
    file that flushes nothing (the page cache only). On a disk: a memory file
    system has nothing to flush."""
    with tempfile.TemporaryDirectory(dir=where) as tmp:
        path, other = os.path.join(tmp, "m.zuvo"), os.path.join(tmp, "other.zuvo")

        def replace():
            durable_floor.replace(durable_floor.writer(data), other)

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


def bench_threshold(repeat):
    """Where population pays: one copy of each size into memory just mapped
    (as malloc gives above its mmap threshold), populated first, over the
    same copy into fresh pages; and what the package's check costs where it
    declines (two mincore calls: malloc recycled the memory, its pages are
    in memory), through ctypes, so an upper bound, over the copy alone."""
    import mmap

    print("threshold: populated/fresh copy into a new mapping; check/copy into recycled memory")
    src = os.urandom(8 << 20)
    srcat = bytes_at(src) + 24
    touched = bytearray(8 << 20)
    tat = address(touched)
    vec = ctypes.create_string_buffer(1)

    def check():
        libc.mincore(tat, PAGE, vec)
        libc.mincore(tat + PAGE, PAGE, vec)

    def row(n):
        def copy_into_new_mapping(populate_first):
            m = mmap.mmap(-1, n, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
            at = ctypes.addressof(ctypes.c_char.from_buffer(m))
            if populate_first:
                libc.madvise(at, n, MADV_POPULATE_WRITE)
            ctypes.memmove(at, srcat, n)
            m.close()

        fresh, pop, plain, checked = paired(
            [lambda: best(lambda: copy_into_new_mapping(False), 1, 20),
             lambda: best(lambda: copy_into_new_mapping(True), 1, 20),
             lambda: best(lambda: ctypes.memmove(tat, srcat, n), 1, 20),
             lambda: best(check, 1, 20)], repeat)
        print("  %5d KiB   populated/fresh %.2fx   check/copy %.3f"
              % (n >> 10, pop / fresh, checked / plain))

    for kib in (128, 256, 512, 1024, 2048, 4096):
        row(kib << 10)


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
    if libc.prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_THP_DISABLE)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="1 and 16 MiB only, fewer repetitions")
    ap.add_argument("--sizes", default=None,
                    help="container sizes in MiB, comma-separated (default 1,16,64,256)")
    ap.add_argument("--dir", default="/dev/shm" if os.access("/dev/shm", os.W_OK) else None,
                    help="where to save and load (default: a memory file system, so that the "
                         "disk's write-back does not drown the code's own cost)")
    ap.add_argument("--durable-dir", default=None,
                    help="where to measure the cost of a durable save of the largest size "
                         "(default: the system's temporary directory, which should be on a disk)")
    ap.add_argument("--thp-off", action="store_true",
                    help="run in a child process with transparent huge pages disabled for it")
    args = ap.parse_args()
    if args.thp_off:
        argv = [a for a in sys.argv[1:] if a != "--thp-off"]
        print("transparent huge pages disabled for the process")
        sys.stdout.flush()
        return subprocess.call([sys.executable, os.path.abspath(__file__)] + argv,
                               preexec_fn=disable_thp)
    sizes = [int(x) for x in (args.sizes or ("1,16" if args.quick else "1,16,64,256")).split(",")]
    repeat = 3 if args.quick else 7
    m = None
    for mib in sizes:
        half = mib << 19
        e, c = os.urandom(1 << 19) * mib, b"{}" * (half // 2)
        print("container: %d MiB (two blobs of %s MiB)" % (mib, mib / 2))
        m = bench_create(e, c, repeat)
        bench_parse(m.zuvo_data, e, c, repeat)
        with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
            path = bench_save(m, tmp, repeat)
            bench_load(path, e, c, repeat)
        sys.stdout.flush()
    if m is not None:
        print("container: %d MiB" % sizes[-1])
        durable_save(m, m.zuvo_data, repeat, args.durable_dir)
        m = None
    bench_threshold(repeat)
    bench_tiny(repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
