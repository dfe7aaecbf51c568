"""Which NPU design each supported SoC carries (see ``chipmatch``)."""
