from collections import OrderedDict
from collections.abc import Mapping, Sized
from typing import Any

def get_readable_value(value: Any) -> tuple[str, str]:
    """(unit, text): "Byte" and str(value) below 1024, else "KiB" or "MiB"
    and the quotient formatted with "%.2f"."""
    ...

def collect_memory_detail(memory_detail_str: str) -> OrderedDict[str, OrderedDict[str, int]]:
    """The system, NPU and total maximum and total allocations in bytes."""
    ...

def format_memory_detail(zuvo_data: Sized, detail: Mapping[str, Mapping[str, Any]]) -> str:
    """The 17-line memory profile report; len(zuvo_data) is the model size."""
    ...
