"""Speed of a durable save against the floor that bounds it, and whatever
else is in its directory.

    python bench/bench_save.py [--quick] [--dir DIR] [--entries N] [--size BYTES]

Each line prints the native time and ratios measured in this run, best of
several repetitions taken in turn:

  crowded/empty  ZUVOModel.save into a directory of N other entries (100,000
                 by default) over the same save into a directory of none: a
                 save looks only at names it can derive, never reads its
                 directory
  /floor         ZUVOModel.save over the durable floor, the same replacement
                 in plain Python: write a new file, fsync it, rename it over
                 the old one, fsync the directory (os.write, os.fsync,
                 os.rename at C speed, on the same bytes)

DIR (default: the temporary directory) picks the file system; the floor's
flushes are what a disk's speed decides, so a real disk is where the ratio
tells most.
"""

import argparse
import os
import shutil
import tempfile
import time

import durable_floor  # bench/, beside this file

from zizuvovu.api.zuvo_model import ZUVOModel


def line(what, native, ratios):
    shown = "%9.3f ms" % (native * 1e3) if native >= 1e-3 else "%9.3f us" % (native * 1e6)
    print("   ".join(["%-34s %s" % (what, shown)] + ["%s %.2fx" % r for r in ratios]))


def paired(fns, repeat):
    """Best times of each of fns, run in turn so that drift hits all alike."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for t, fn in zip(times, fns):
            t0 = time.perf_counter()
            fn()
            t.append(time.perf_counter() - t0)
    return [min(t) for t in times]


def floor_save(folder, data):
    """The durable replacement of folder/m.zuvo by `data`, in plain Python."""
    durable_floor.replace(durable_floor.writer(data), os.path.join(folder, "m.zuvo"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer repetitions (CI)")
    ap.add_argument("--dir", default=None, help="where the directories are made")
    ap.add_argument("--entries", type=int, default=100000, help="other entries of the crowded directory")
    ap.add_argument("--size", type=int, default=1 << 20, help="bytes saved")
    args = ap.parse_args()
    repeat = 7 if args.quick else 31

    base = tempfile.mkdtemp(prefix="zuvo-bench-save-", dir=args.dir)
    try:
        empty, crowded, floor = (os.path.join(base, d) for d in ("empty", "crowded", "floor"))
        for d in (empty, crowded, floor):
            os.mkdir(d)
        for i in range(args.entries):
            os.close(os.open(os.path.join(crowded, "entry%06d" % i), os.O_WRONLY | os.O_CREAT, 0o644))
        m = ZUVOModel()
        m.set_data(os.urandom(args.size), b'{"target_platform": ["ZS4150"]}', None, None)
        data = m.zuvo_data
        for d in (empty, crowded):   # each save then replaces a file, as the floor's does
            m.save(os.path.join(d, "m.zuvo"))
        floor_save(floor, data)

        t_empty, t_crowded, t_floor = paired([
            lambda: m.save(os.path.join(empty, "m.zuvo")),
            lambda: m.save(os.path.join(crowded, "m.zuvo")),
            lambda: floor_save(floor, data),
        ], repeat)
        print("save of %d bytes, best of %d, in %s" % (len(data), repeat, args.dir or tempfile.gettempdir()))
        line("save, empty directory", t_empty, [("/floor", t_empty / t_floor)])
        line("save, %d other entries" % args.entries, t_crowded,
             [("crowded/empty", t_crowded / t_empty), ("/floor", t_crowded / t_floor)])
        line("durable floor (plain Python)", t_floor, [])
        assert sorted(os.listdir(empty)) == ["m.zuvo"], os.listdir(empty)
    finally:
        shutil.rmtree(base)


if __name__ == "__main__":
    main()
