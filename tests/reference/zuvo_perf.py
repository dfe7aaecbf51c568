"""zizuvovu.api.zuvo_perf in plain Python, built only from the interpreter's
own operations: the oracle the native module is held to."""
from collections import OrderedDict


def get_readable_value(value):
    if value < 1024:
        unit = "Byte"
        readable_value = str(value)
    elif value < 1024 * 1024:
        unit = "KiB"
        readable_value = "%.2f" % (value / 1024)
    else:
        unit = "MiB"
        readable_value = "%.2f" % (value / (1024 * 1024))
    return unit, readable_value


def collect_memory_detail(memory_detail_str):
    memory_detail_dict = OrderedDict()
    system_mem_dict = OrderedDict()
    npu_mem_dict = OrderedDict()
    total_mem_dict = OrderedDict()
    detail_lines = memory_detail_str.splitlines()
    system_max_collected = False
    system_total_collected = False
    sys_max_alloc = 0
    sys_total_alloc = 0
    npu_max_alloc = 0
    npu_total_alloc = 0
    for line in detail_lines:
        if "maximum allocation" in line:
            max_alloc = int(line.split(":")[1].strip())
            if not system_max_collected:
                sys_max_alloc = max_alloc
                system_max_collected = True
            else:
                npu_max_alloc = max_alloc
        if "total allocation" in line:
            total_alloc = int(line.split(":")[1].strip())
            if not system_total_collected:
                sys_total_alloc = total_alloc
                system_total_collected = True
            else:
                npu_total_alloc = total_alloc
    system_mem_dict["maximum_allocation"] = sys_max_alloc
    system_mem_dict["total_allocation"] = sys_total_alloc
    npu_mem_dict["maximum_allocation"] = npu_max_alloc
    npu_mem_dict["total_allocation"] = npu_total_alloc
    total_mem_dict["maximum_allocation"] = sys_max_alloc + npu_max_alloc
    total_mem_dict["total_allocation"] = sys_total_alloc + npu_total_alloc
    memory_detail_dict["system_memory"] = system_mem_dict
    memory_detail_dict["npu_memory"] = npu_mem_dict
    memory_detail_dict["total_memory"] = total_mem_dict
    return memory_detail_dict


def format_memory_detail(zuvo_data, detail):
    format_detail_str = ""
    format_detail_str += "======================================================\n"
    format_detail_str += "            Memory Profile Info Dump                  \n"
    format_detail_str += "======================================================\n"
    format_detail_str += "System memory:\n"
    unit, value = get_readable_value(detail["system_memory"]["maximum_allocation"])
    format_detail_str += "    maximum allocation : {} {}\n".format(value, unit)
    unit, value = get_readable_value(detail["system_memory"]["total_allocation"])
    format_detail_str += "    total allocation   : {} {}\n".format(value, unit)
    format_detail_str += "NPU memory:\n"
    unit, value = get_readable_value(detail["npu_memory"]["maximum_allocation"])
    format_detail_str += "    maximum allocation : {} {}\n".format(value, unit)
    unit, value = get_readable_value(detail["npu_memory"]["total_allocation"])
    format_detail_str += "    total allocation   : {} {}\n".format(value, unit)
    format_detail_str += "\nTotal memory:\n"
    unit, value = get_readable_value(detail["total_memory"]["maximum_allocation"])
    format_detail_str += "    maximum allocation : {} {}\n".format(value, unit)
    unit, value = get_readable_value(detail["total_memory"]["total_allocation"])
    format_detail_str += "    total allocation   : {} {}\n".format(value, unit)
    format_detail_str += "\n"
    unit, value = get_readable_value(len(zuvo_data))
    format_detail_str += "INFO: When evaluating memory usage, we need consider  \n"
    format_detail_str += "the size of model, current model size is: {} {}       \n".format(value, unit)
    format_detail_str += "======================================================\n"
    return format_detail_str
