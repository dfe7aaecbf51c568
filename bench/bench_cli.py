"""The zuvo command line as a user meets it: whole processes, timed and
measured for peak memory.

    python bench/bench_cli.py [--quick | --startup] [--dir DIR]

Every line prints a ratio measured in this run, best of several runs:

- inspect and targets of a large model against the same command on a 4 KiB
  model (time and peak memory: reading only the header and the
  configuration);
- files that are no container (/dev/zero, a FIFO fed without end, a
  directory, a large file of other bytes) against inspect of the small model;
- pack and unpack of a large export against cp of the same bytes on the same
  file system (and cp followed by an fsync, since pack and unpack make their
  output durable), and their peak memory above that of `python3 -c pass`;
- inspect, targets and unpack of a model with a 64 MiB configuration: peak
  memory above that of `python3 -c pass`, against the configuration's size;
- pack of a large export from a pipe: peak memory above `python3 -c pass`;
- pack of a configuration that lists 10^6 SoC names, against one that lists one;
- start-up: inspect of the small model and targets against `python3 -c pass`
  and against the imports a plain command line of this kind needs
  (`python3 -c 'import argparse, json'`, with yaml for targets), the median of
  whole-process runs; the parsing of pack's arguments by the parser of pack
  alone, as a run builds it, against the whole parser (--startup: these
  alone);
- SIGINT in the middle of a large copy: the time until the process has ended.

The large model is 2 GiB (128 MiB with --quick), written with real bytes, not
sparse, so that every copy moves them. DIR (default: the system's temporary
directory) must have room for four copies.
"""

import argparse
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

ZUVO = [sys.executable, "-m", "zizuvovu"]
CONFIG = b'{"target_platform": ["ZS4150"], "name": "bench"}'


def measure(argv, cwd, stdin=None, stdout=subprocess.DEVNULL):
    """(wall seconds, peak RSS in KiB, status) of one process."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, stdin=stdin, stdout=stdout, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - t0
    proc.returncode = os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else status
    return wall, usage.ru_maxrss, proc.returncode


def best(argv, cwd, repeat, before=None, **kw):
    walls, rss = [], []
    for _ in range(repeat):
        if before is not None:
            before()
        wall, peak, _ = measure(argv, cwd, **kw)
        walls.append(wall)
        rss.append(peak)
    return min(walls), min(rss)


def median_time(argv, cwd, repeat):
    walls = sorted(measure(argv, cwd)[0] for _ in range(repeat))
    return walls[len(walls) // 2]


def show(what, value, unit, ratio=None, against=None, goal=None):
    parts = ["%-44s %10.3f %s" % (what, value, unit)]
    if ratio is not None:
        parts.append("%6.2fx %s" % (ratio, against))
    if goal is not None:
        parts.append("(goal %s)" % goal)
    print("   ".join(parts))
    sys.stdout.flush()


def write_model(path, export_size, version=1):
    chunk = os.urandom(1 << 20)
    with open(path, "wb") as f:
        f.write(struct.pack("<QQQ", 0x4F56555A, version, export_size))
        left = export_size
        while left > 0:
            n = min(left, len(chunk))
            f.write(chunk[:n])
            left -= n
        f.write(struct.pack("<Q", len(CONFIG)) + CONFIG)


def write_export(path, size):
    chunk = os.urandom(1 << 20)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(chunk))
            f.write(chunk[:n])
            left -= n


def copying(proc, directory):
    """Waits until the process has an output file open in `directory` and has
    written into it; False if it ended first."""
    fd_dir = "/proc/%d/fd" % proc.pid
    while proc.poll() is None:
        try:
            for fd in os.listdir(fd_dir):
                target = os.readlink(os.path.join(fd_dir, fd))
                if target.startswith(directory + "/") and os.stat(os.path.join(fd_dir, fd)).st_size > 0:
                    return True
        except OSError:
            pass
        time.sleep(0.002)
    return False


def startup(tmp, runs):
    """Start-up of inspect and targets, against python3 -c pass and against
    the imports such a command line needs at the least."""
    # The console script pip wrote, when there is one; else the lines it holds.
    script = os.path.join(os.path.dirname(sys.executable), "zuvo")
    if not os.path.exists(script):
        script = [sys.executable, "-c", "import re\nimport sys\nfrom zizuvovu.__main__ import main\nsys.exit(main())"]
    else:
        script = [script]
    py_t = median_time([sys.executable, "-c", "pass"], tmp, runs)
    plain_t = median_time([sys.executable, "-c", "import argparse, json"], tmp, runs)
    yaml_t = median_time([sys.executable, "-c", "import argparse, json, yaml"], tmp, runs)
    for entry, zuvo in (("zuvo", script), ("python3 -m zizuvovu", ZUVO)):
        t = median_time(zuvo + ["inspect", "small.zuvo"], tmp, runs)
        show("%s inspect SMALL: time" % entry, t * 1e3, "ms", t / py_t, "of python3 -c pass", "2.0x")
        show("%s inspect SMALL: time" % entry, t * 1e3, "ms", t / plain_t, "of import argparse, json", "1.30x")
        t = median_time(zuvo + ["targets"], tmp, runs)
        show("%s targets: time" % entry, t * 1e3, "ms", t / py_t, "of python3 -c pass", "3.0x")
        show("%s targets: time" % entry, t * 1e3, "ms", t / yaml_t, "of import argparse, json, yaml", "1.41x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--startup", action="store_true", help="only the start-up figures")
    parser.add_argument("--dir", default=None)
    opts = parser.parse_args()
    if opts.startup:
        with tempfile.TemporaryDirectory(dir=opts.dir) as tmp:
            write_model(os.path.join(tmp, "small.zuvo"), 4096)
            startup(tmp, 41)
        return
    big_size = (128 << 20) if opts.quick else (2 << 30)
    repeat = 3 if opts.quick else 5
    copy_repeat = 2 if opts.quick else 3

    with tempfile.TemporaryDirectory(dir=opts.dir) as tmp:
        small, big = os.path.join(tmp, "small.zuvo"), os.path.join(tmp, "big.zuvo")
        write_model(small, 4096)
        write_model(big, big_size)
        export = os.path.join(tmp, "export.bin")
        write_export(export, big_size)
        with open(os.path.join(tmp, "config.json"), "wb") as f:
            f.write(CONFIG)
        other = os.path.join(tmp, "other.bin")
        shutil.copyfile(export, other)
        size_text = "%d MiB" % (big_size >> 20)
        print("model of %s; best of %d runs (copies: %d)" % (size_text, repeat, copy_repeat))

        # -- reading only what is needed
        base_t, base_m = best(ZUVO + ["inspect", "small.zuvo"], tmp, repeat)
        for args in (["inspect", "%s"], ["inspect", "--json", "%s"], ["targets", "%s"]):
            t_small, m_small = best(ZUVO + [a.replace("%s", "small.zuvo") for a in args], tmp, repeat)
            t_big, m_big = best(ZUVO + [a.replace("%s", "big.zuvo") for a in args], tmp, repeat)
            name = " ".join(args).replace("%s", "MODEL")
            show("%s, %s model: time" % (name, size_text), t_big * 1e3, "ms", t_big / t_small,
                 "of the 4 KiB model", "1.5x")
            show("%s, %s model: peak memory" % (name, size_text), m_big / 1024, "MiB", m_big / m_small,
                 "of the 4 KiB model", "1.2x")

        fifo = os.path.join(tmp, "fifo")
        os.mkfifo(fifo)
        feeders = []

        def feed():
            fd = os.open(fifo, os.O_RDWR)  # does not wait for a reader
            feeders.append(subprocess.Popen(["cat", "/dev/zero"], stdout=fd))
            os.close(fd)

        for what, path, before in (("/dev/zero", "/dev/zero", None), ("a FIFO fed without end", "fifo", feed),
                                   ("a directory", tmp, None), ("%s of other bytes" % size_text, other, None)):
            t, m = best(ZUVO + ["inspect", path], tmp, repeat, before=before)
            for p in feeders:
                p.kill()
                p.wait()
            del feeders[:]
            show("inspect of %s: time" % what, t * 1e3, "ms", t / base_t, "of inspect SMALL", "same time")
            show("inspect of %s: peak memory" % what, m / 1024, "MiB", m / base_m, "of inspect SMALL")

        # -- streaming copies
        _, py_m = best([sys.executable, "-c", "pass"], tmp, repeat)
        out = os.path.join(tmp, "out.bin")

        def clear_out():
            for name in ("out.bin", "packed.zuvo"):
                if os.path.exists(os.path.join(tmp, name)):
                    os.unlink(os.path.join(tmp, name))
            shutil.rmtree(os.path.join(tmp, "unpacked"), ignore_errors=True)

        cp_t, _ = best(["cp", export, out], tmp, copy_repeat, before=clear_out)
        cps_t, _ = best(["sh", "-c", 'cp "$1" "$2" && sync "$2"', "sh", export, out], tmp, copy_repeat,
                        before=clear_out)
        show("cp of the %s export" % size_text, cp_t * 1e3, "ms")
        show("cp and fsync of the %s export" % size_text, cps_t * 1e3, "ms")
        for name, argv in (("pack", ZUVO + ["pack", "-q", "--export", "export.bin", "--config", "config.json",
                                             "-o", "packed.zuvo"]),
                           ("unpack", ZUVO + ["unpack", "-q", "big.zuvo", "-o", "unpacked"])):
            t, m = best(argv, tmp, copy_repeat, before=clear_out)
            show("%s of a %s export: time" % (name, size_text), t * 1e3, "ms", t / cp_t, "of cp", "1.2x")
            show("%s of a %s export: time" % (name, size_text), t * 1e3, "ms", t / cps_t, "of cp and fsync")
            show("%s of a %s export: memory above python" % (name, size_text), (m - py_m) / 1024, "MiB",
                 None, None, "64 MiB")
        clear_out()
        with open(big, "rb") as f:
            t, m = best(ZUVO + ["unpack", "-q", "-", "-o", "unpacked"], tmp, 1, before=clear_out, stdin=f)
        show("unpack of a %s stream from stdin: memory above python" % size_text, (m - py_m) / 1024, "MiB",
             None, None, "64 MiB")

        # -- a configuration of 64 MiB
        # (written piece by piece: a child forked from a large process would
        # count its pages in its own peak)
        head = b'{"target_platform": ["ZS4150"], "pad": "'
        with open(os.path.join(tmp, "config64.zuvo"), "wb") as f:
            f.write(struct.pack("<QQQ", 0x4F56555A, 1, 4096) + b"\0" * 4096)
            f.write(struct.pack("<Q", 64 << 20) + head)
            for _ in range(63):
                f.write(b"x" * (1 << 20))
            f.write(b"x" * ((1 << 20) - len(head) - 2) + b'"}')
        for args in (["inspect", "config64.zuvo"], ["inspect", "--json", "config64.zuvo"],
                     ["targets", "config64.zuvo"], ["unpack", "-q", "config64.zuvo", "-o", "unpacked"]):
            _, m = best(ZUVO + args, tmp, 1 if opts.quick else 2, before=clear_out)
            show("%s: memory above python" % " ".join(args).replace("config64.zuvo", "MODEL (64 MiB config)"),
                 (m - py_m) / 1024, "MiB", (m - py_m) / (64 << 10), "of the configuration", "3x")
        clear_out()

        # -- pack from a pipe
        argv = ["sh", "-c", 'cat "$1" | "$2" -m zizuvovu pack -q --export - --config config.json -o packed.zuvo',
                "sh", export, sys.executable]
        _, m = best(argv, tmp, 1, before=clear_out)
        show("pack of a %s export from a pipe: memory above python" % size_text, (m - py_m) / 1024, "MiB",
             None, None, "64 MiB")
        clear_out()

        # -- a configuration listing 10^6 SoC names
        for name, count in (("one.json", 1), ("million.json", 10 ** 6)):
            with open(os.path.join(tmp, name), "w") as f:
                f.write('{"target_platform": [%s]}' % ", ".join(['"ZS4150"'] * count))
        with open(os.path.join(tmp, "small.bin"), "wb") as f:
            f.write(b"\0" * 4096)
        one_t, _ = best(ZUVO + ["pack", "-q", "--export", "small.bin", "--config", "one.json", "-o", "packed.zuvo"],
                        tmp, repeat, before=clear_out)
        many_t, _ = best(ZUVO + ["pack", "-q", "--export", "small.bin", "--config", "million.json",
                                 "-o", "packed.zuvo"], tmp, repeat, before=clear_out)
        show("pack of 10^6 SoC names: time", many_t * 1e3, "ms", many_t / one_t, "of one SoC name", "a few s")
        clear_out()

        # -- start-up, the median of whole-process runs
        runs = 11 if opts.quick else 21
        startup(tmp, runs)

        # -- the parser of the command named, against that of every command (in this process)
        from zizuvovu import cli

        argv = ["pack", "--export", "e", "--config", "c", "-o", "m"]
        times = {}
        for only in (None, "pack"):
            laps = []
            for _ in range(runs):
                t0 = time.perf_counter()
                cli.build_parser(only).parse_args(argv)
                laps.append(time.perf_counter() - t0)
            times[only] = min(laps)
        show("pack's arguments parsed: time", times["pack"] * 1e3, "ms", times["pack"] / times[None],
             "of every command's parser", "0.5x")

        # -- SIGINT in the middle of a copy
        latencies = []
        for _ in range(copy_repeat):
            clear_out()
            # (SIGINT set back to its default: a job started in the background inherits it ignored)
            proc = subprocess.Popen(ZUVO + ["unpack", "-q", "big.zuvo", "-o", "unpacked"], cwd=tmp,
                                    stderr=subprocess.DEVNULL,
                                    preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
            if not copying(proc, os.path.join(tmp, "unpacked")):
                break
            t0 = time.perf_counter()
            proc.send_signal(signal.SIGINT)
            proc.wait()
            latencies.append(time.perf_counter() - t0)
        if latencies:
            show("SIGINT mid-copy until exit (status %d)" % proc.returncode, min(latencies) * 1e3, "ms",
                 None, None, "500 ms")
        else:
            print("SIGINT mid-copy: the copy ended before it could be interrupted")


if __name__ == "__main__":
    main()
