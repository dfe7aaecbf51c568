import json as json
import os as os
import platform as platform
from collections import OrderedDict as OrderedDict
from typing import Any, List, Optional, overload

from .npu_config.chipmatch import (
    get_all_targets_ordered_by_npu as get_all_targets_ordered_by_npu,
    get_cpus_with_npu as get_cpus_with_npu,
    get_npu_model_from_target as get_npu_model_from_target,
)
from .zuvo_log import _ZUVOLog
from .zuvo_model import ZUVOModel as ZUVOModel

zuvoLog: _ZUVOLog
initpy_file_path: str
ROOT_DIR: str
os_platform: str
platform_machine: str

def get_host_os_platform() -> str: ...
def get_libzuvo_api_require_dll_dir() -> Optional[str]: ...

# The result of a model listing is an OrderedDict with the keys
# "filled_target_platform" and "support_target_platform", in this order.
@overload
def list_support_target_platform(model_path: None) -> None: ...
@overload
def list_support_target_platform(model_path: Any) -> "OrderedDict[str, List[str]]": ...
