"""The model container side by side with the formats a user would otherwise
pick, on the same blobs: safetensors, gguf, np.savez, zipfile, and the same
container format written and read in plain Python.

    python bench/bench_peers.py [--quick] [--dir DIR] [--durable-dir DIR]

Needs the bench extra (pip install 'zizuvovu[bench]': safetensors, gguf,
numpy); a peer that is not installed is left out and said so.

The blobs are an export blob of 4 KiB and one of 256 MiB (16 MiB with
--quick), of random bytes, each with the same small JSON configuration. Each
peer keeps them in its own way: safetensors as a uint8 tensor with the
configuration in its metadata, gguf as an int8 tensor with the configuration
as a string field, np.savez and zipfile as two members (stored, not
compressed), plain Python as the container's own layout.

What is timed:

  build      the file's bytes in memory (gguf has no in-memory writer)
  write      a new file on DIR (default: a memory file system, where a flush
             costs nothing, so the code's own cost shows); the container's
             save still calls fsync, which there returns at once
  durable    on DURABLE_DIR (default: the system's temporary directory, which
             should be on a disk): the container's save against each peer's
             write followed by the same fsync, rename and fsync of the
             directory (no peer makes its file durable by itself)
  read       the whole file back into memory, both blobs: ZUVOModel.load;
             safetensors' load_file (mmap) and load of the bytes read
             (pread), which give the tensor only (the metadata is parsed
             but not returned); gguf's reader with its tensor copied out of its map;
             np.load; zipfile; plain Python
  header     the configuration alone: the reader of `zuvo inspect` (header
             and configuration blob); safe_open().metadata(); gguf's reader
             (it reads every field and tensor description); np.load of the
             configuration member; zipfile; plain Python
  start-up   whole processes: `python -m zizuvovu inspect --json` of the
             4 KiB model against a one-liner that prints the configuration
             with each peer, and `python -c pass`

Every operation runs in rounds, the contenders in turn within each round (so
that a slower moment of the machine hits all alike), and a round's time of
a small blob is the mean of enough calls to last a few milliseconds. Each
line gives the container's median time, then for each peer the median of
the rounds' ratios peer/container, with their first and third quartiles as
its noise band: above 1 the container is faster.
"""

import argparse
import io
import json
import os
import subprocess
import sys
import tempfile
import time
import zipfile

from zizuvovu.api import _container
from zizuvovu.api.zuvo_model import ZUVOModel

# The same reader and writer in plain Python, shared with the tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import durable_floor  # noqa: E402  (bench/, beside this file)

from reference.zuvo_model import py_create, py_parse  # noqa: E402

try:
    import numpy as np
except ImportError:
    np = None
try:
    from safetensors import numpy as st_numpy
    from safetensors import safe_open
except ImportError:
    st_numpy = safe_open = None
try:
    import gguf
except ImportError:
    gguf = None

CONFIG = json.dumps({"target_platform": ["ZS4150"], "name": "bench",
                     "inputs": [{"name": "input_ids", "shape": [1, 128]}]}).encode()
CONTAINER = "container"


def timed(fn, number):
    t0 = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - t0) / number


def calls_for(fn, least=2e-3):
    """How many calls of fn last about `least` seconds (at least one)."""
    t = timed(fn, 1)
    return max(1, min(100000, int(least / max(t, 1e-7))))


def quartiles(values):
    s = sorted(values)
    at = lambda q: s[min(len(s) - 1, int(round(q * (len(s) - 1))))]  # noqa: E731
    return at(0.25), at(0.5), at(0.75)


def rounds(contenders, repeat, before=None):
    """{name: [time of each round]}, contenders run in turn in each round,
    the first of them leading one round and the next the following one."""
    names = list(contenders)
    numbers = {}
    for name in names:
        if before is not None:
            before()
        numbers[name] = calls_for(contenders[name])
    times = {name: [] for name in names}
    for r in range(repeat):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            if before is not None:
                before()
            times[name].append(timed(contenders[name], numbers[name]))
    return times


def report(what, times):
    ours = times[CONTAINER]
    median = quartiles(ours)[1]
    shown = "%9.3f ms" % (median * 1e3) if median >= 1e-3 else "%9.3f us" % (median * 1e6)
    print("%-30s container %s" % (what, shown))
    for name, theirs in times.items():
        if name == CONTAINER:
            continue
        per_round = [t / o for t, o in zip(theirs, ours)]
        lo, mid, hi = quartiles(per_round)
        print("    %-40s %7.2fx  (%.2f-%.2f)" % (name + "/container", mid, lo, hi))
    sys.stdout.flush()


class Blobs(object):
    """One export blob and the configuration, in each peer's in-memory form."""

    def __init__(self, size):
        self.size = size
        self.export = (os.urandom(1 << 16) * (size >> 16 or 1))[:size]
        self.config = CONFIG
        self.text = CONFIG.decode()
        self.model = ZUVOModel()
        self.model.set_data(self.export, self.config, None, None)
        if np is not None:
            self.u8 = np.frombuffer(self.export, dtype=np.uint8)
            self.i8 = np.frombuffer(self.export, dtype=np.int8)
            self.config_u8 = np.frombuffer(self.config, dtype=np.uint8)

    def label(self):
        return "%d KiB" % (self.size >> 10) if self.size < 1 << 20 else "%d MiB" % (self.size >> 20)


# ---- build in memory ----

def builders(b):
    out = {CONTAINER: lambda: ZUVOModel.create_zuvo_model(1, b.export, b.config, None, None),
           "plain Python": lambda: py_create(1, b.export, b.config, None, None)}
    if st_numpy is not None:
        out["safetensors save"] = lambda: st_numpy.save({"export": b.u8}, metadata={"config": b.text})
    if np is not None:
        def savez():
            f = io.BytesIO()
            np.savez(f, export=b.u8, config=b.config_u8)
            return f.getvalue()
        out["np.savez"] = savez

    def zipped():
        f = io.BytesIO()
        with zipfile.ZipFile(f, "w", zipfile.ZIP_STORED) as zf:
            zf.writestr("export.bin", b.export)
            zf.writestr("config.json", b.config)
        return f.getvalue()
    out["zipfile"] = zipped
    return out


# ---- files ----

def writers(b, where):
    """name -> (path, function writing that peer's file at a path)."""
    def plain(path):
        with open(path, "wb") as f:
            f.write(py_create(1, b.export, b.config, None, None))

    def zipped(path):
        with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as zf:
            zf.writestr("export.bin", b.export)
            zf.writestr("config.json", b.config)

    out = {CONTAINER: ("m.zuvo", b.model.save), "plain Python": ("plain.zuvo", plain)}
    if st_numpy is not None:
        out["safetensors save_file"] = (
            "m.safetensors", lambda path: st_numpy.save_file({"export": b.u8}, path, metadata={"config": b.text}))
    if gguf is not None:
        def gguf_write(path):
            w = gguf.GGUFWriter(path, "zuvo")
            w.add_string("zuvo.config", b.text)
            w.add_tensor("export", b.i8)
            w.write_header_to_file()
            w.write_kv_data_to_file()
            w.write_tensors_to_file()
            w.close()
        out["gguf writer"] = ("m.gguf", gguf_write)
    if np is not None:
        def savez(path):
            # Through a file object: given a name, np.savez would add ".npz".
            with open(path, "wb") as f:
                np.savez(f, export=b.u8, config=b.config_u8)
        out["np.savez"] = ("m.npz", savez)
    out["zipfile"] = ("m.zip", zipped)
    return {name: (os.path.join(where, f), fn) for name, (f, fn) in out.items()}


def readers(b, paths):
    def container():
        m = ZUVOModel()
        m.load(paths[CONTAINER])
        return m.export_data, m.config_data

    def plain():
        with open(paths["plain Python"], "rb") as f:
            return py_parse(f.read())[1:3]

    def zipped():
        with zipfile.ZipFile(paths["zipfile"]) as zf:
            return zf.read("export.bin"), zf.read("config.json")

    out = {CONTAINER: container, "plain Python": plain}
    if st_numpy is not None:
        st = paths["safetensors save_file"]

        def st_pread():
            with open(st, "rb") as f:
                return st_numpy.load(f.read())["export"], None
        out["safetensors load_file (mmap)"] = lambda: (st_numpy.load_file(st)["export"], None)
        out["safetensors load (pread)"] = st_pread
    if gguf is not None:
        def gguf_read():
            r = gguf.GGUFReader(paths["gguf writer"])
            return np.array(r.tensors[0].data), bytes(r.fields["zuvo.config"].parts[-1])
        out["gguf reader"] = gguf_read
    if np is not None:
        def npz():
            with np.load(paths["np.savez"]) as z:
                return z["export"], z["config"]
        out["np.load"] = npz
    out["zipfile"] = zipped
    return out


def header_readers(paths):
    def container():
        fd = os.open(paths[CONTAINER], os.O_RDONLY)
        try:
            return json.loads(_container.scan(fd, paths[CONTAINER])["config"])
        finally:
            os.close(fd)

    def plain():
        with open(paths["plain Python"], "rb", buffering=0) as f:
            head = f.read(24)
            n = int.from_bytes(head[16:24], "little")
            f.seek(24 + n)
            m = int.from_bytes(f.read(8), "little")
            return json.loads(f.read(m))

    def zipped():
        with zipfile.ZipFile(paths["zipfile"]) as zf:
            return json.loads(zf.read("config.json"))

    out = {CONTAINER: container, "plain Python": plain}
    if safe_open is not None:
        def st_meta():
            with safe_open(paths["safetensors save_file"], framework="np") as f:
                return json.loads(f.metadata()["config"])
        out["safetensors safe_open().metadata()"] = st_meta
    if gguf is not None:
        out["gguf reader"] = lambda: json.loads(
            bytes(gguf.GGUFReader(paths["gguf writer"]).fields["zuvo.config"].parts[-1]))
    if np is not None:
        def npz():
            with np.load(paths["np.savez"]) as z:
                return json.loads(z["config"].tobytes())
        out["np.load"] = npz
    out["zipfile"] = zipped
    return out


def check_round_trip(b, paths):
    """Each reader gives back the blobs that were written: a peer that
    loses bytes is not measured."""
    for name, read in readers(b, paths).items():
        e, c = read()
        assert bytes(memoryview(e)) == b.export, name
        assert c is None or bytes(memoryview(c)) == b.config, name
    for name, read in header_readers(paths).items():
        assert read() == json.loads(CONFIG), name


def bench_size(b, where, durable_where, repeat):
    label = b.label()
    report("build in memory, %s" % label, rounds(builders(b), repeat))
    with tempfile.TemporaryDirectory(dir=where) as tmp:
        files = writers(b, tmp)
        paths = {name: p for name, (p, _) in files.items()}

        def fresh(path, write):
            def run():
                if os.path.exists(path):
                    os.remove(path)
                write(path)
            return run
        report("write, %s" % label, rounds({n: fresh(p, w) for n, (p, w) in files.items()}, repeat))
        check_round_trip(b, paths)
        report("read whole, %s" % label, rounds(readers(b, paths), repeat))
        report("read header only, %s" % label, rounds(header_readers(paths), repeat))
    with tempfile.TemporaryDirectory(dir=durable_where) as tmp:
        files = writers(b, tmp)
        made = {n: (w if n == CONTAINER else (lambda path, w=w: durable_floor.replace(w, path)))
                for n, (_, w) in files.items()}
        report("write, durable, on disk, %s" % label,
               rounds({n: (lambda p=p, w=made[n]: w(p)) for n, (p, _) in files.items()}, repeat,
                      before=os.sync))


# ---- start-up ----

# A one-liner per peer that prints the configuration, and the writer whose
# file it reads.
ONE_LINERS = {
    "safetensors": ("import json, sys; from safetensors import safe_open\n"
                    "with safe_open(sys.argv[1], framework='np') as f: print(f.metadata()['config'])",
                    "safetensors save_file"),
    "gguf": ("import sys, gguf; "
             "print(bytes(gguf.GGUFReader(sys.argv[1]).fields['zuvo.config'].parts[-1]).decode())",
             "gguf writer"),
    "numpy": ("import sys, numpy; print(numpy.load(sys.argv[1])['config'].tobytes().decode())", "np.savez"),
    "zipfile": ("import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).read('config.json').decode())", "zipfile"),
}


def bench_startup(b, where, repeat):
    with tempfile.TemporaryDirectory(dir=where) as tmp:
        files = writers(b, tmp)
        for _, (path, write) in files.items():
            write(path)

        def proc(argv):
            return lambda: subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        contenders = {CONTAINER: proc([sys.executable, "-m", "zizuvovu", "inspect", "--json", files[CONTAINER][0]])}
        for name, (code, peer) in ONE_LINERS.items():
            if peer in files:
                contenders["one-liner with " + name] = proc([sys.executable, "-c", code, files[peer][0]])
        contenders["python -c pass"] = proc([sys.executable, "-c", "pass"])
        report("start-up, whole process", rounds(contenders, repeat))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="16 MiB instead of 256 MiB, fewer rounds")
    ap.add_argument("--dir", default="/dev/shm" if os.access("/dev/shm", os.W_OK) else None,
                    help="where to write and read (default: a memory file system)")
    ap.add_argument("--durable-dir", default=None,
                    help="where to measure durable writes (default: the system's temporary directory)")
    args = ap.parse_args()
    missing = [name for name, mod in (("numpy", np), ("safetensors", st_numpy), ("gguf", gguf)) if mod is None]
    if missing:
        print("not installed, left out: %s (pip install 'zizuvovu[bench]')" % ", ".join(missing))
    if gguf is not None and np is None:
        print("gguf needs numpy")
        return 2
    large = (16 if args.quick else 256) << 20
    small_rounds, large_rounds = (11, 5) if args.quick else (31, 9)
    print("ratios peer/container, median of the rounds (above 1: the container is faster), "
          "with the rounds' quartiles")
    small = Blobs(4096)
    bench_size(small, args.dir, args.durable_dir, small_rounds)
    bench_startup(small, args.dir, small_rounds)
    bench_size(Blobs(large), args.dir, args.durable_dir, large_rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
