"""A real model end to end: a small public ONNX model and its config.json,
downloaded from the Hugging Face Hub by name as a user would, packed with a
configuration that names its target SoC, then inspected, listed, unpacked and
loaded, through the command line and through the library alike.

Without the Hub (offline, or huggingface_hub not installed) the test skips
and says why, unless ZUVO_REQUIRE_HUB=1, which CI sets where the Hub is
reachable: there a missing Hub fails, so that the test cannot pass unrun."""
import hashlib
import json
import os
import struct
import subprocess
import sys

import pytest

from zizuvovu.api import zuvo_platform_utils
from zizuvovu.api.npu_config import chipmatch
from zizuvovu.api.zuvo_model import ZUVOModel

REPO = "Xenova/all-MiniLM-L6-v2"
MODEL_FILE = "onnx/model_quantized.onnx"
REQUIRED = os.environ.get("ZUVO_REQUIRE_HUB") == "1"

# The command line in a fresh interpreter (inheriting this environment), its
# SoC table below the directory given first rather than inside the package.
RUNNER = """
import sys
from zizuvovu.api.npu_config import chipmatch
chipmatch.ROOT_DIR = sys.argv[1]
from zizuvovu.cli import main
sys.exit(main(sys.argv[2:]))
"""


def no_hub(reason):
    if REQUIRED:
        pytest.fail("ZUVO_REQUIRE_HUB=1 but " + reason, pytrace=False)
    pytest.skip(reason)


# The download, in a child of its own (inheriting the HF_HUB_* variables):
# the client starts threads, and a test process with threads cannot fork
# the children that other tests fork. It prints the two paths, or exits 3
# without huggingface_hub, 4 with the first line of what the client raised.
DOWNLOAD = """
import json, sys
try:
    from huggingface_hub import hf_hub_download
except ImportError:
    sys.exit(3)
try:
    paths = [hf_hub_download(sys.argv[1], name, cache_dir=sys.argv[2]) for name in sys.argv[3:]]
except Exception as e:  # offline: whatever the client raises for it
    print("%s: %s" % (type(e).__name__, (str(e).splitlines() or [""])[0]))
    sys.exit(4)
print(json.dumps(paths))
"""


@pytest.fixture(scope="module")
def hub_files(tmp_path_factory):
    """(model path, config.json path), downloaded into a cache of this run's own."""
    cache = str(tmp_path_factory.mktemp("hub"))
    proc = subprocess.run([sys.executable, "-c", DOWNLOAD, REPO, cache, MODEL_FILE, "config.json"],
                          capture_output=True)
    out = proc.stdout.decode("utf-8", "replace").strip()
    if proc.returncode == 3:
        no_hub("huggingface_hub is not installed")
    if proc.returncode == 4:
        no_hub("the Hugging Face Hub cannot be reached: " + out)
    assert proc.returncode == 0, proc.stderr.decode("utf-8", "replace")
    model, config = json.loads(out)
    return model, config


def zuvo(root, cwd, *args):
    proc = subprocess.run([sys.executable, "-c", RUNNER, str(root)] + [str(a) for a in args],
                          cwd=str(cwd), capture_output=True)
    assert proc.returncode == 0, (args, proc.returncode, proc.stderr.decode("utf-8", "replace"))
    return proc.stdout


def test_a_hub_model_packed_inspected_unpacked_and_loaded(hub_files, tmp_path):
    model_path, hub_config_path = hub_files
    with open(model_path, "rb") as f:
        onnx = f.read()
    with open(hub_config_path, "rb") as f:
        hub_config = json.loads(f.read().decode("utf-8"))
    # Is what was downloaded the model itself: an ONNX file is a protobuf
    # message whose first field is ir_version (field 1, varint: 0x08).
    assert len(onnx) > 1 << 20 and onnx[:1] == b"\x08", (len(onnx), onnx[:8])
    assert hub_config.get("model_type") == "bert", hub_config.get("model_type")

    root = tmp_path / "root"
    (root / "config").mkdir(parents=True)
    work = tmp_path / "work"
    work.mkdir()
    config = dict(hub_config, target_platform=["ZS4150"])
    config_bytes = json.dumps(config, indent=2).encode("utf-8")
    (work / "config.json").write_bytes(config_bytes)

    zuvo(root, work, "pack", "--export", model_path, "--config", "config.json", "-o", "model.zuvo")
    packed = (work / "model.zuvo").read_bytes()
    # Byte for byte the layout of a version-1 container, and what the
    # library's writer makes of the same blobs.
    n, m = len(onnx), len(config_bytes)
    assert packed[:24] == struct.pack("<QQQ", ZUVOModel.ZUVO_MAGIC, 1, n)
    assert packed[24:24 + n] == onnx
    assert packed[24 + n:32 + n] == struct.pack("<Q", m) and packed[32 + n:] == config_bytes
    assert packed == ZUVOModel.create_zuvo_model(1, onnx, config_bytes, None, None)

    # inspect: the command line and the library read the same file alike.
    loaded = ZUVOModel()
    assert loaded.load(str(work / "model.zuvo")) == 0
    assert (loaded.zuvo_version, loaded.export_data, loaded.config_data) == (1, onnx, config_bytes)
    shown = json.loads(zuvo(root, work, "inspect", "--json", "model.zuvo"))
    assert shown == {
        "file": "model.zuvo", "file_size": len(packed), "version": loaded.zuvo_version,
        "header_size": 24,
        "blobs": {"export_data": len(loaded.export_data), "config_data": len(loaded.config_data)},
        "config": json.loads(loaded.config_data.decode("utf-8")),
        "target_platform": ["ZS4150"], "damage": None,
    }

    # targets: the stored SoC and those sharing its NPU, as the library lists them.
    listed = json.loads(zuvo(root, work, "targets", "--json", "model.zuvo"))
    saved_root = chipmatch.ROOT_DIR
    chipmatch.ROOT_DIR = str(root)
    try:
        both = zuvo_platform_utils.list_support_target_platform(str(work / "model.zuvo"))
        family = chipmatch.get_cpus_with_npu(chipmatch.get_npu_model_from_target("ZS4150"))
    finally:
        chipmatch.ROOT_DIR = saved_root
    assert listed == dict(both, file="model.zuvo")
    assert listed["filled_target_platform"] == ["ZS4150"]
    assert listed["support_target_platform"] == family and "ZS4150" in family

    # unpack: every byte of the model and of the configuration comes back,
    # and packing them again gives the same file.
    zuvo(root, work, "unpack", "model.zuvo", "-o", "out")
    assert sorted(os.listdir(str(work / "out"))) == ["config.json", "export.bin"]
    back = (work / "out" / "export.bin").read_bytes()
    assert hashlib.sha256(back).digest() == hashlib.sha256(onnx).digest() and back == onnx
    assert (work / "out" / "config.json").read_bytes() == config_bytes
    zuvo(root, work, "pack", "--export", "out/export.bin", "--config", "out/config.json", "-o", "again.zuvo")
    assert (work / "again.zuvo").read_bytes() == packed

    # The library's own save of the same blobs is the same file, and loads back.
    model = ZUVOModel()
    model.set_data(onnx, config_bytes, None, None)
    assert model.save(str(work / "saved.zuvo")) == 0
    assert (work / "saved.zuvo").read_bytes() == packed
