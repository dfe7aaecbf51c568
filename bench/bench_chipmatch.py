"""Speed of the chipmatch lookups against YAML parsing and plain Python.

    python bench/bench_chipmatch.py [--quick]

Every lookup reads and parses config/chipmatch.yml, so its floor is
`yaml_parser.load` of that file. Each line prints, measured in this run:

* native / load: the lookup's time over opening the file and calling
  `yaml_parser.load` on it alone (the native code's own share is the excess
  over 1.0);
* python / native: the same lookup in the module's plain-Python form
  (tests/reference/chipmatch.py, over the same YAML reader), over the native
  time.

Times are the best of several repetitions. ROOT_DIR points at a temporary
tree holding a copy of the built-in table, so nothing in the package is
touched.
"""

import argparse
import os
import shutil
import sys
import tempfile
import timeit

from zizuvovu.api.npu_config import chipmatch
from zizuvovu.utils import yaml_parser

# The module in plain Python, shared with the tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from reference import chipmatch as plain  # noqa: E402


class QuietLog(object):
    def e(self, *args):
        pass

    zuvo_e = p = e


def lookups(module):
    return {
        "get_npu_model_from_target('zs4130')": lambda: module.get_npu_model_from_target("zs4130"),
        "get_support_target_soc()": module.get_support_target_soc,
        "get_all_targets_ordered_by_npu()": module.get_all_targets_ordered_by_npu,
        "get_cpus_with_npu('zvnpu-b')": lambda: module.get_cpus_with_npu("zvnpu-b"),
        "is_target_compatible(['zs4130', 'zs4190'])": lambda: module.is_target_compatible(["zs4130", "zs4190"]),
    }


def best(fn, number, repeat):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer repetitions, for CI")
    opts = parser.parse_args()
    number, repeat = (200, 3) if opts.quick else (2000, 7)

    root = tempfile.mkdtemp()
    try:
        os.mkdir(os.path.join(root, "config"))
        for module in (chipmatch, plain):
            module.ROOT_DIR = root
            module.zuvoLog = QuietLog()
        chipmatch.get_chipmatch()  # creates the file from the built-in table
        path = os.path.join(root, "config", "chipmatch.yml")

        def load_alone():
            with open(path, "r") as f:
                return yaml_parser.load(f)

        def read_alone():
            with open(path, "r") as f:
                return f.read()

        t_read = best(read_alone, number, repeat)
        t_load = best(load_alone, number, repeat)
        print("file: %d bytes; open+read %.1f us; open+yaml_parser.load %.1f us"
              % (os.path.getsize(path), t_read * 1e6, t_load * 1e6))
        print("%-44s %10s %14s %16s" % ("lookup", "native us", "native / load", "python / native"))
        python = lookups(plain)
        for name, fn in lookups(chipmatch).items():
            t_native = best(fn, number, repeat)
            t_python = best(python[name], number, repeat)
            print("%-44s %10.1f %13.2fx %14.1fx" % (
                name, t_native * 1e6, t_native / t_load, t_python / t_native))
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
