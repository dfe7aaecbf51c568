"""Native core of zizuvovu: model container, SoC/NPU mapping, platform and memory tools."""
