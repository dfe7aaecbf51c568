"""Speed of zizuvovu.api.zuvo_perf against the same functions in plain Python.

    python bench/bench_zuvo_perf.py [--quick]

Every figure is a ratio measured in this run: the plain-Python time over the
native time (higher is better) and, for collect_memory_detail, the native
time per line at 10^4, 10^5 and 10^6 lines (flat means linear), and the
native time over one str.count("\n") pass over the same text: finding the
line ends is the least any line-by-line scan of it must do.
Nothing here fails; it only prints.
"""

import argparse
import os
import platform
import sys
import timeit

from zizuvovu.api import zuvo_perf

# The same functions in plain Python, shared with the tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from reference import zuvo_perf as plain  # noqa: E402

# Eight lines as a memory-usage dump has them: headings, data lines, a blank
# line and a log line. Half of the lines carry a figure.
BLOCK = [
    "System memory:",
    "    maximum allocation : 2097152",
    "    total allocation : 4194304",
    "NPU memory:",
    "    maximum allocation : 1536",
    "    total allocation : 3072",
    "",
    "I npu: [10:21:33.123] layer 17 done, 0.42 ms",
]

# One value of each kind and unit, as the report passes them.
VALUES = [0, 1, 512, 1023, 1024, 1152, 65535, 1048575, 1048576, 5 * 2 ** 30, 100.5, 2048.0, 3.5e9]


def make_text(nlines):
    reps, rest = divmod(nlines, len(BLOCK))
    return "\n".join(BLOCK * reps + BLOCK[:rest]) + "\n"


def best(fn, number, repeat):
    """Best time of one call of fn, in seconds."""
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def bench_collect(quick):
    print("collect_memory_detail")
    print("  %9s  %12s  %12s  %8s  %14s  %9s" % ("lines", "native ms", "plain ms", "ratio",
                                                 "native ns/line", "vs count"))
    per_line = []
    sizes = [10 ** 4, 10 ** 5] if quick else [10 ** 4, 10 ** 5, 10 ** 6]
    for n in sizes:
        text = make_text(n)
        assert zuvo_perf.collect_memory_detail(text) == plain.collect_memory_detail(text)
        reps = max(1, 10 ** 6 // n) if not quick else 1
        repeat = 3 if quick else 5
        t_native = best(lambda text=text: zuvo_perf.collect_memory_detail(text), reps, repeat)
        t_plain = best(lambda text=text: plain.collect_memory_detail(text), max(1, reps // 4), repeat)
        t_count = best(lambda text=text: text.count("\n"), reps, repeat)
        per_line.append(t_native / n)
        print("  %9d  %12.3f  %12.3f  %7.1fx  %14.1f  %8.2fx" % (
            n, t_native * 1e3, t_plain * 1e3, t_plain / t_native, t_native / n * 1e9, t_native / t_count))
    print("  linearity (time per line relative to %d lines): %s" % (
        sizes[0], ", ".join("%.2f" % (x / per_line[0]) for x in per_line)))


def bench_format(quick):
    text = make_text(8)
    d_native = zuvo_perf.collect_memory_detail(text)
    d_plain = plain.collect_memory_detail(text)
    data = bytes(524288)
    assert zuvo_perf.format_memory_detail(data, d_native) == plain.format_memory_detail(data, d_plain)
    number = 2000 if quick else 20000
    t_native = best(lambda: zuvo_perf.format_memory_detail(data, d_native), number, 5)
    t_plain = best(lambda: plain.format_memory_detail(data, d_plain), number, 5)
    print("format_memory_detail   native %7.0f ns  plain %7.0f ns  ratio %5.1fx" % (
        t_native * 1e9, t_plain * 1e9, t_plain / t_native))


def bench_readable(quick):
    for v in VALUES:
        assert zuvo_perf.get_readable_value(v) == plain.get_readable_value(v)
    native, python = zuvo_perf.get_readable_value, plain.get_readable_value

    def run_native():
        for v in VALUES:
            native(v)

    def run_plain():
        for v in VALUES:
            python(v)

    number = 2000 if quick else 20000
    t_native = best(run_native, number, 5) / len(VALUES)
    t_plain = best(run_plain, number, 5) / len(VALUES)
    print("get_readable_value     native %7.0f ns  plain %7.0f ns  ratio %5.1fx  (per value, %d values)" % (
        t_native * 1e9, t_plain * 1e9, t_plain / t_native, len(VALUES)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes and few repeats")
    args = parser.parse_args()
    print("%s %s on %s" % (platform.python_implementation(), sys.version.split()[0], platform.machine()))
    bench_collect(args.quick)
    bench_format(args.quick)
    bench_readable(args.quick)


if __name__ == "__main__":
    main()
