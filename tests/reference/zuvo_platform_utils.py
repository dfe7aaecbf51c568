"""zizuvovu.api.zuvo_platform_utils in plain Python: the host platform tag,
the library directory of 64-bit Windows hosts and the console listing of the
target SoCs.

Module names and their order are the native module's; the functions read
`platform`, `os`, `json`, `OrderedDict`, `ZUVOModel`, `zuvoLog`, the chipmatch
functions, `ROOT_DIR` and `os_platform` as globals at call time. Where the
listing would otherwise fail on an unreadable answer, it reports instead:
a file that is not a model container raises ValueError naming the path, and
a first target without an NPU model (an empty list, a SoC the mapping does
not know) is supported by no SoC.
"""

import platform  # noqa: I001 (the native module's order of names)
import os
import json
from collections import OrderedDict

from zizuvovu.api.zuvo_model import ZUVOModel
from zizuvovu.api.zuvo_log import ZUVOLog as zuvoLog
from zizuvovu.api.npu_config.chipmatch import (
    get_npu_model_from_target,
    get_all_targets_ordered_by_npu,
    get_cpus_with_npu,
)
from zizuvovu.api import __file__ as initpy_file_path

ROOT_DIR = os.path.abspath(os.path.join(os.path.dirname(initpy_file_path), ".."))


def get_host_os_platform():
    os_name = platform.system()
    if os_name == "Darwin":
        os_name = "macOS"
    if platform.architecture()[0] == "64bit":
        return os_name + "_x64"
    return os_name + "_x32"


os_platform = get_host_os_platform()
platform_machine = platform.machine()


def get_libzuvo_api_require_dll_dir():
    """
    This interface only for windows
    :return: dll directory path
    """
    if os_platform == "Windows_x64":
        return os.path.join(ROOT_DIR, "api\\lib\\hardware\\Windows_x64")
    return None


def _path_text(path):
    try:
        path = os.fspath(path)
    except TypeError:
        return str(path)
    return os.fsdecode(path)


def _same_npu_targets(target):
    npu_model = get_npu_model_from_target(target)
    if npu_model is None:
        return []
    return get_cpus_with_npu(npu_model)


def list_support_target_platform(model_path):
    if model_path is None:
        all_targets = get_all_targets_ordered_by_npu()
        all_targets_str = ""
        index = 1
        for _key, value in all_targets.items():
            all_targets_str += "chip family {}: {}\n".format(index, ",".join(value))
            index += 1
        all_targets_str = all_targets_str.strip("\n")
        zuvoLog.p("*" * 50)
        zuvoLog.p("All ZUVO Toolkit supported target platforms:")
        zuvoLog.p(all_targets_str)
        zuvoLog.p("*" * 50)
        return None

    zuvo_model = ZUVOModel()
    if zuvo_model.load(model_path) == -1:
        raise ValueError("%s is not a ZUVO model file" % _path_text(model_path))
    config_str = zuvo_model.config_data.decode("utf-8")
    config_data_dict = json.loads(config_str, object_pairs_hook=OrderedDict)
    if "target_platform" in config_data_dict.keys():
        filled_targets = config_data_dict["target_platform"]
        try:
            first = filled_targets[0]
        except IndexError:
            all_same_targets = []
        else:
            all_same_targets = _same_npu_targets(first)
    else:
        filled_targets = []
        all_same_targets = _same_npu_targets("zs2010")
    support_targets = OrderedDict()
    support_targets["filled_target_platform"] = filled_targets
    support_targets["support_target_platform"] = all_same_targets
    zuvoLog.p("*" * 50)
    zuvoLog.p("Target platforms filled in ZUVO model:         {}".format(filled_targets))
    zuvoLog.p("Target platforms supported by this ZUVO model: {}".format(all_same_targets))
    zuvoLog.p("*" * 50)
    return support_targets
