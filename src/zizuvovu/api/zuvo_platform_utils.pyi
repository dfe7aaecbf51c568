from collections import OrderedDict
from typing import Any, overload

initpy_file_path: str
ROOT_DIR: str
os_platform: str
platform_machine: str

def get_host_os_platform() -> str: ...
def get_libzuvo_api_require_dll_dir() -> str | None: ...

# The result of a model listing is an OrderedDict with the keys
# "filled_target_platform" and "support_target_platform", in this order.
@overload
def list_support_target_platform(model_path: None) -> None: ...
@overload
def list_support_target_platform(model_path: Any) -> OrderedDict[str, list[str]]: ...
