"""Build a model container, save it, load it back and show what it holds."""

import json
import os
import tempfile

from zizuvovu.api.zuvo_model import ZUVOModel

model = ZUVOModel()
model.set_data(b"\x00" * 4096, json.dumps({"target_platform": ["ZS4150"]}).encode(), None, None)
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "models", "demo.zuvo")
    assert model.save(path) == 0
    loaded = ZUVOModel()
    assert loaded.load(path) == 0
print("version %d, export blob %d bytes, config blob %d bytes, file %d bytes"
      % (loaded.zuvo_version, len(loaded.export_data), len(loaded.config_data),
         len(loaded.zuvo_data)))
print("config:", loaded.config_data.decode())
