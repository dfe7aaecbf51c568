import os
from typing import Any, ClassVar, Literal

_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]
_BytesLike = bytes | bytearray | memoryview

class ZUVOModel:
    ZUVO_MAGIC: ClassVar[int]
    zuvo_version: int
    export_data: bytes | None
    config_data: bytes | None
    custom_op_config_data: bytes | None
    custom_op_data: bytes | None
    zuvo_data: bytes | None
    load_model_in_npu: Any
    def __init__(self) -> None: ...
    def set_data(
        self,
        export_data: _BytesLike | None,
        config_data: _BytesLike | None,
        custom_op_config_data: _BytesLike | None,
        custom_op_data: _BytesLike | None,
    ) -> None: ...
    def update_export_data(self, export_data: _BytesLike | None) -> None: ...
    def update_config_data(self, config_data: _BytesLike | None) -> None: ...
    def load(self, path: _Path | int, load_model_in_npu: Any = False) -> Literal[0, -1]: ...
    def save(self, path: _Path) -> Literal[0, -1]: ...
    @staticmethod
    def create_zuvo_model(
        version: int,
        export_data: _BytesLike | None,
        config_data: _BytesLike | None,
        custom_op_config_data: _BytesLike | None,
        custom_op_data: _BytesLike | None,
    ) -> bytes | None: ...
    @staticmethod
    def parse_data(
        zuvo_data: _BytesLike | None,
    ) -> tuple[int, Any, Any, None, None] | None: ...
    def release(self) -> None: ...
