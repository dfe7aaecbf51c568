"""Speed of the chipmatch lookups against YAML parsing and plain Python.

    python bench/bench_chipmatch.py [--quick]

Every lookup reads and parses config/chipmatch.yml, so its floor is
`yaml_parser.load` of that file. Each line prints, measured in this run:

* native / load: the lookup's time over opening the file and calling
  `yaml_parser.load` on it alone (the native code's own share is the excess
  over 1.0);
* python / native: the same lookup written in plain Python over
  `yaml.safe_load` (what a pure-Python module would do), over the native time.

Times are the best of several repetitions. ROOT_DIR points at a temporary
tree holding a copy of the built-in table, so nothing in the package is
touched.
"""

import argparse
import os
import shutil
import tempfile
import timeit

import yaml

from zizuvovu.api.npu_config import chipmatch
from zizuvovu.utils import yaml_parser


class QuietLog(object):
    def e(self, *args):
        pass

    zuvo_e = p = e


def py_get_chipmatch(root):
    path = os.path.join(root, "config", "chipmatch.yml")
    if not os.path.exists(path):
        raise FileNotFoundError(path)
    with open(path, "r") as f:
        return yaml.safe_load(f)["SoCs"]


def python_lookups(root):
    def get_npu_model_from_target(target):
        table = py_get_chipmatch(root)
        if target is None:
            return None
        if target.upper() in table.keys():
            return table[target.upper()]["npu_model"]
        return None

    def get_support_target_soc():
        return [key for key in py_get_chipmatch(root).keys()]

    def get_all_targets_ordered_by_npu():
        mapper = {}
        for key, value in py_get_chipmatch(root).items():
            if value["npu_model"] not in mapper.keys():
                mapper[value["npu_model"]] = [key]
            elif key not in mapper[value["npu_model"]]:
                mapper[value["npu_model"]].append(key)
        return mapper

    def get_cpus_with_npu(npu_model):
        return [k for k, v in py_get_chipmatch(root).items() if v["npu_model"] == npu_model.upper()]

    return {
        "get_npu_model_from_target('zs4130')": lambda: get_npu_model_from_target("zs4130"),
        "get_support_target_soc()": get_support_target_soc,
        "get_all_targets_ordered_by_npu()": get_all_targets_ordered_by_npu,
        "get_cpus_with_npu('zvnpu-b')": lambda: get_cpus_with_npu("zvnpu-b"),
    }


def native_lookups():
    return {
        "get_npu_model_from_target('zs4130')": lambda: chipmatch.get_npu_model_from_target("zs4130"),
        "get_support_target_soc()": chipmatch.get_support_target_soc,
        "get_all_targets_ordered_by_npu()": chipmatch.get_all_targets_ordered_by_npu,
        "get_cpus_with_npu('zvnpu-b')": lambda: chipmatch.get_cpus_with_npu("zvnpu-b"),
        "is_target_compatible(['zs4130', 'zs4190'])": lambda: chipmatch.is_target_compatible(["zs4130", "zs4190"]),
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
        chipmatch.ROOT_DIR = root
        chipmatch.zuvoLog = QuietLog()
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
        python = python_lookups(root)
        for name, fn in native_lookups().items():
            t_native = best(fn, number, repeat)
            py = python.get(name)
            t_python = best(py, number, repeat) if py else None
            print("%-44s %10.1f %13.2fx %15s" % (
                name, t_native * 1e6, t_native / t_load,
                "%.1fx" % (t_python / t_native) if t_python else "-"))
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
