"""Run models on the NPU of a system-on-chip.

The native core lives in :mod:`zizuvovu.api`: the model container
(``zuvo_model``), the SoC/NPU mapping (``npu_config.chipmatch``), host
platform utilities (``zuvo_platform_utils``) and the memory profile report
(``zuvo_perf``).
"""

__version__ = "0.1.0"
