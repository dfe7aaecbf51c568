import os
import struct as struct
from typing import Any, ClassVar, Literal, Optional, Tuple, Union

from .zuvo_log import _ZUVOLog

zuvoLog: _ZUVOLog

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_BytesLike = Union[bytes, bytearray, memoryview]

class ZUVOModel:
    ZUVO_MAGIC: ClassVar[int]
    zuvo_version: int
    export_data: Optional[bytes]
    config_data: Optional[bytes]
    custom_op_config_data: Optional[bytes]
    custom_op_data: Optional[bytes]
    zuvo_data: Optional[bytes]
    load_model_in_npu: Any
    def __init__(self) -> None: ...
    def set_data(
        self,
        export_data: Optional[_BytesLike],
        config_data: Optional[_BytesLike],
        custom_op_config_data: Optional[_BytesLike],
        custom_op_data: Optional[_BytesLike],
    ) -> None: ...
    def update_export_data(self, export_data: Optional[_BytesLike]) -> None: ...
    def update_config_data(self, config_data: Optional[_BytesLike]) -> None: ...
    def load(self, path: Union[_Path, int], load_model_in_npu: Any = False) -> Literal[0, -1]: ...
    def save(self, path: _Path) -> Literal[0, -1]: ...
    @staticmethod
    def create_zuvo_model(
        version: int,
        export_data: Optional[_BytesLike],
        config_data: Optional[_BytesLike],
        custom_op_config_data: Optional[_BytesLike],
        custom_op_data: Optional[_BytesLike],
    ) -> Optional[bytes]: ...
    @staticmethod
    def parse_data(
        zuvo_data: Optional[_BytesLike],
    ) -> Optional[Tuple[int, Any, Any, None, None]]: ...
    def release(self) -> None: ...
