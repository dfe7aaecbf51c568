"""zizuvovu.api.npu_config.chipmatch in plain Python: the SoC/NPU mapping,
kept in ROOT_DIR/config/chipmatch.yml and read afresh at every call.

Module names and their order are the native module's; the functions read
`os`, `yaml`, `zuvoLog`, `ROOT_DIR` and `get_chipmatch` as globals at call
time. A missing file is written to a temporary file beside it that then
replaces it, so that no reader sees half a file.
"""

import os  # noqa: I001 (the native module's order of names)

from zizuvovu.utils import yaml_parser as yaml
from zizuvovu.api.zuvo_log import ZUVOLog as zuvoLog
from zizuvovu.api.npu_config import __file__ as current_file_path

ROOT_DIR = os.path.abspath(os.path.join(os.path.dirname(current_file_path), "..", ".."))


def get_chipmatch():
    cpu_npu_default_mapper = {
        "ZS4130": {"npu_model": "ZVNPU-B", "npu_inside": True, "npu_assemble": False},
        "ZS4150": {"npu_model": "ZVNPU-B", "npu_inside": True, "npu_assemble": False},
        "ZS4190": {"npu_model": "ZVNPU-D", "npu_inside": True, "npu_assemble": False},
        "ZS4110": {"npu_model": "ZVNPU-C", "npu_inside": True, "npu_assemble": False},
        "ZS4170": {"npu_model": "ZVNPU-A", "npu_inside": True, "npu_assemble": False},
    }
    chipmatch_config = os.path.join(ROOT_DIR, "config", "chipmatch.yml")
    if not os.path.exists(chipmatch_config):
        tmp = os.path.join(ROOT_DIR, "config", ".chipmatch.yml.%d.tmp" % os.getpid())
        f = open(tmp, "x")
        try:
            with f:
                yaml.dump({"SoCs": cpu_npu_default_mapper}, f, 4)
            os.replace(tmp, chipmatch_config)
        except BaseException:
            try:
                os.remove(tmp)
            except OSError:
                pass
            raise
    with open(chipmatch_config, "r") as f:
        chipmatch = yaml.load(f)
    return chipmatch["SoCs"]


def get_npu_model_from_target(target):
    chipmatch = get_chipmatch()
    if target is None:
        return None
    if target.upper() in chipmatch.keys():
        return chipmatch[target.upper()]["npu_model"]
    return None


def get_all_targets_ordered_by_npu():
    chipmatch = get_chipmatch()
    npu_cpu_mapper = {}
    for key, value in chipmatch.items():
        if value["npu_model"] not in npu_cpu_mapper.keys():
            npu_cpu_mapper[value["npu_model"]] = [key]
        else:
            cpus = npu_cpu_mapper[value["npu_model"]]
            if key not in cpus:
                cpus.append(key)
    return npu_cpu_mapper


def get_cpus_with_npu(npu_model):
    cpus = []
    chipmatch = get_chipmatch()
    for key, value in chipmatch.items():
        if value["npu_model"] == npu_model.upper():
            cpus.append(key)
    return cpus


def is_target_compatible(target_platform):
    chipmatch = get_chipmatch()
    unsupport_target = []
    npu_models = []
    for target in target_platform:
        target = target.upper()
        if target not in chipmatch.keys():
            unsupport_target.append(target)
        else:
            npu_model = chipmatch[target]["npu_model"]
            if npu_model not in npu_models:
                npu_models.append(npu_model)
    if unsupport_target:
        zuvoLog.e("The target_platform contains platforms that are not currently supported.", False)
        zuvoLog.p("####################")
        zuvoLog.p("Unsupport platforms: {}".format(" ".join(unsupport_target)))
        zuvoLog.p("####################")
        return False
    if len(npu_models) > 1:
        zuvoLog.zuvo_e("The target_platform contains incompatible NPU models, it`s not supported.")
        zuvoLog.p("####################")
        for target in target_platform:
            zuvoLog.p("{}: {}".format(target, chipmatch[target.upper()]))
        zuvoLog.p("####################")
        return False
    return True


def get_support_target_soc():
    chipmatch = get_chipmatch()
    support_target_soc = []
    for key in chipmatch.keys():
        support_target_soc.append(key)
    return support_target_soc


def get_target_npu_model(target_soc):
    chipmatch = get_chipmatch()
    if target_soc in chipmatch.keys():
        return chipmatch[target_soc]["npu_model"]
    return None


def get_npu_inside_soc():
    chipmatch = get_chipmatch()
    npu_inside_soc = []
    for key, value in chipmatch.items():
        if value["npu_inside"]:
            npu_inside_soc.append(key)
    return npu_inside_soc


def get_npu_assemble_soc():
    chipmatch = get_chipmatch()
    npu_assemble_soc = []
    for key, value in chipmatch.items():
        if value["npu_assemble"]:
            npu_assemble_soc.append(key)
    return npu_assemble_soc
