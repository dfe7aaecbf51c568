"""The command line end to end, each run in a fresh interpreter."""
import json
import os
import subprocess
import sys
import sysconfig

import pytest

import zizuvovu
from zizuvovu.api.zuvo_model import ZUVOModel

# Runs the command line with chipmatch reading (and creating) its
# configuration below the directory given first, not inside the package.
RUNNER = """
import sys
from zizuvovu.api.npu_config import chipmatch
chipmatch.ROOT_DIR = sys.argv[1]
from zizuvovu.cli import main
sys.exit(main(sys.argv[2:]))
"""

RULE = "*" * 50
EXPORT = bytes(range(256)) * 4
CONFIG = b'{"target_platform": ["ZS4150"], "name": "demo"}'


class Result(object):
    def __init__(self, proc):
        self.status = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr


def run(argv, cwd):
    proc = subprocess.run(argv, cwd=str(cwd), capture_output=True,
                          text=True)
    return Result(proc)


@pytest.fixture
def zuvo(tmp_path):
    """zuvo(*args) runs the command line in tmp_path/work; the SoC table lives
    in zuvo.config_dir."""
    root = tmp_path / "root"
    (root / "config").mkdir(parents=True)
    work = tmp_path / "work"
    work.mkdir()

    def call(*args):
        return run([sys.executable, "-c", RUNNER, str(root)] + [str(a) for a in args], work)

    call.config_dir = root / "config"
    call.work = work
    return call


def make_model(path, config=CONFIG, export=EXPORT, version=1, custom_ops=(None, None)):
    path.write_bytes(ZUVOModel.create_zuvo_model(version, export, config, *custom_ops))
    return path


def write_table(config_dir, rows):
    lines = ["SoCs:"]
    for soc, npu in rows:
        lines += ["    %s:" % soc, "        npu_model: %s" % npu,
                  "        npu_inside: true", "        npu_assemble: false"]
    (config_dir / "chipmatch.yml").write_text("\n".join(lines) + "\n")


# ---- entry points ----

def test_python_m_version_and_help(tmp_path):
    version = run([sys.executable, "-m", "zizuvovu", "--version"], tmp_path)
    assert (version.status, version.out, version.err) == (0, "zuvo %s\n" % zizuvovu.__version__, "")

    helped = run([sys.executable, "-m", "zizuvovu", "--help"], tmp_path)
    assert helped.status == 0 and helped.err == ""
    assert helped.out.startswith("usage: zuvo ")
    for command in ("targets", "inspect", "pack", "unpack", "check", "memreport"):
        assert command in helped.out


def test_installed_console_script(tmp_path):
    try:
        from importlib import metadata
        metadata.distribution("zizuvovu")
    except Exception:
        pytest.skip("the package is not installed with its metadata")
    script = os.path.join(sysconfig.get_path("scripts"), "zuvo")
    if not os.path.exists(script):
        pytest.skip("installed into another scheme")
    result = run([script, "--version"], tmp_path)
    assert (result.status, result.out) == (0, "zuvo %s\n" % zizuvovu.__version__)


@pytest.mark.parametrize("args, usage_error", [
    ((), "the following arguments are required: COMMAND"),
    (("frobnicate",), "invalid choice: 'frobnicate'"),
    (("check",), "the following arguments are required: SOC"),
    (("pack", "--export", "e"), "the following arguments are required: --config, -o/--output"),
    (("pack", "--export", "e", "--config", "c", "-o", "m", "--version", "two"), "invalid int value: 'two'"),
    (("unpack", "m.zuvo"), "the following arguments are required: -o/--output"),
])
def test_usage_errors(zuvo, args, usage_error):
    result = zuvo(*args)
    assert result.status == 2 and result.out == ""
    assert result.err.startswith("usage: zuvo")
    assert usage_error in result.err.splitlines()[-1]


# ---- targets ----

def test_targets_lists_all_families_and_uses_the_given_table(zuvo):
    result = zuvo("targets")
    assert (result.status, result.err) == (0, "")
    assert result.out.splitlines() == [
        RULE, "All ZUVO Toolkit supported target platforms:",
        "chip family 1: ZS4130,ZS4150", "chip family 2: ZS4190",
        "chip family 3: ZS4110", "chip family 4: ZS4170", RULE]
    assert (zuvo.config_dir / "chipmatch.yml").exists()

    write_table(zuvo.config_dir, [("ZS1", "A"), ("ZS2", "B"), ("ZS3", "A")])
    assert zuvo("targets").out.splitlines()[2:4] == ["chip family 1: ZS1,ZS3", "chip family 2: ZS2"]


@pytest.mark.parametrize("config, filled, supported", [
    (CONFIG, "['ZS4150']", "['ZS4130', 'ZS4150']"),
    (b'{"target_platform": ["zs4190", "ZS4130"]}', "['zs4190', 'ZS4130']", "['ZS4190']"),
    (b'{"target_platform": ["ZS0000"]}', "['ZS0000']", "[]"),
    (b'{"target_platform": []}', "[]", "[]"),
    (b'{}', "[]", "[]"),
])
def test_targets_of_a_model(zuvo, config, filled, supported):
    make_model(zuvo.work / "m.zuvo", config)
    result = zuvo("targets", "m.zuvo")
    assert (result.status, result.err) == (0, "")
    assert result.out.splitlines() == [
        RULE, "Target platforms filled in ZUVO model:         " + filled,
        "Target platforms supported by this ZUVO model: " + supported, RULE]


# ---- inspect ----

def test_inspect_text(zuvo):
    make_model(zuvo.work / "m.zuvo")
    result = zuvo("inspect", "m.zuvo")
    assert (result.status, result.err) == (0, "")
    size = 32 + len(EXPORT) + len(CONFIG)
    assert result.out == (
        "file:              m.zuvo (%d bytes)\n"
        "container version: 1\n"
        "header size:       24 bytes\n"
        "export blob:       1024 bytes\n"
        "config blob:       %d bytes\n"
        "target platforms:  ZS4150\n"
        "configuration:\n"
        "{\n"
        '  "target_platform": [\n'
        '    "ZS4150"\n'
        "  ],\n"
        '  "name": "demo"\n'
        "}\n" % (size, len(CONFIG)))


@pytest.mark.parametrize("version, custom_ops, header, extra_blobs", [
    (0, (None, None), 24, {}),
    (1, (None, None), 24, {}),
    (2, (b"KK", b"JJJ"), 64, {"custom_op_config_data": 2, "custom_op_data": 3}),
    (5, (b"", b"J" * 300), 64, {"custom_op_config_data": 0, "custom_op_data": 300}),
])
def test_inspect_json(zuvo, version, custom_ops, header, extra_blobs):
    data = make_model(zuvo.work / "m.zuvo", version=version, custom_ops=custom_ops).read_bytes()
    result = zuvo("inspect", "--json", "m.zuvo")
    assert (result.status, result.err) == (0, "")
    blobs = {"export_data": len(EXPORT), "config_data": len(CONFIG)}
    blobs.update(extra_blobs)
    assert json.loads(result.out) == {
        "file": "m.zuvo", "file_size": len(data), "version": version, "header_size": header,
        "blobs": blobs, "config": json.loads(CONFIG.decode()), "target_platform": ["ZS4150"]}
    assert list(json.loads(result.out)["config"]) == ["target_platform", "name"]


def test_inspect_without_stored_targets(zuvo):
    make_model(zuvo.work / "m.zuvo", config=b'{"name": "x"}')
    assert "target platforms:  (none stored)\n" in zuvo("inspect", "m.zuvo").out
    assert json.loads(zuvo("inspect", "--json", "m.zuvo").out)["target_platform"] is None


# ---- pack and unpack ----

@pytest.fixture
def blobs(zuvo):
    for name, data in [("export.bin", EXPORT), ("config.json", CONFIG), ("k.bin", b"KK"),
                       ("j.bin", b"JJJ")]:
        (zuvo.work / name).write_bytes(data)


@pytest.mark.parametrize("extra, version, custom_ops", [
    ((), 1, (None, None)),
    (("--version", "0"), 0, (None, None)),
    (("--custom-op-config", "k.bin", "--custom-op", "j.bin"), 2, (b"KK", b"JJJ")),
    (("--custom-op-config", "k.bin", "--custom-op", "j.bin", "--version", "3"), 3, (b"KK", b"JJJ")),
])
def test_pack_writes_the_container(zuvo, blobs, extra, version, custom_ops):
    result = zuvo("pack", "--export", "export.bin", "--config", "config.json", *(extra + ("-o", "sub/m.zuvo")))
    expected = ZUVOModel.create_zuvo_model(version, EXPORT, CONFIG, *custom_ops)
    assert (result.status, result.err) == (0, "")
    assert result.out == "wrote sub/m.zuvo: version %d, %d bytes\n" % (version, len(expected))
    assert (zuvo.work / "sub" / "m.zuvo").read_bytes() == expected


@pytest.mark.parametrize("version, custom_ops, files", [
    (1, (None, None), ["config.json", "export.bin"]),
    (2, (b"KK", b"JJJ"), ["config.json", "custom_op.bin", "custom_op_config.bin", "export.bin"]),
])
def test_unpack_then_pack_gives_the_same_file(zuvo, version, custom_ops, files):
    original = make_model(zuvo.work / "m.zuvo", version=version, custom_ops=custom_ops).read_bytes()
    result = zuvo("unpack", "m.zuvo", "-o", "out")
    assert (result.status, result.err) == (0, "")
    assert sorted(os.listdir(str(zuvo.work / "out"))) == files
    assert (zuvo.work / "out" / "export.bin").read_bytes() == EXPORT
    assert (zuvo.work / "out" / "config.json").read_bytes() == CONFIG
    assert "wrote %s (%d bytes)\n" % (os.path.join("out", "export.bin"), len(EXPORT)) in result.out

    extra = []
    if version >= 2:
        extra = ["--custom-op-config", "out/custom_op_config.bin", "--custom-op", "out/custom_op.bin"]
    again = zuvo("pack", "--export", "out/export.bin", "--config", "out/config.json", *extra,
                 "--version", version, "-o", "again.zuvo")
    assert again.status == 0, again.err
    assert (zuvo.work / "again.zuvo").read_bytes() == original


# ---- check ----

@pytest.mark.parametrize("socs, status, out, err", [
    (["zs4130", "ZS4150"], 0, "compatible: ZS4130 ZS4150 share the NPU model ZVNPU-B\n", ""),
    (["ZS4190"], 0, "compatible: ZS4190 share the NPU model ZVNPU-D\n", ""),
    (["ZS4130", "zs4190"], 1,
     "####################\n"
     "ZS4130: {'npu_model': 'ZVNPU-B', 'npu_inside': True, 'npu_assemble': False}\n"
     "zs4190: {'npu_model': 'ZVNPU-D', 'npu_inside': True, 'npu_assemble': False}\n"
     "####################\n",
     "The target_platform contains incompatible NPU models, it`s not supported."),
    (["ZS4130", "abc", "abc"], 1,
     "####################\nUnsupport platforms: ABC ABC\n####################\n",
     "The target_platform contains platforms that are not currently supported."),
])
def test_check(zuvo, socs, status, out, err):
    result = zuvo("check", *socs)
    assert (result.status, result.out) == (status, out)
    assert err in result.err
    assert "Traceback" not in result.err


# ---- memreport ----

MEMTEXT = ("System memory:\n"
           "    maximum allocation : 2097152\n"
           "    total allocation : 4194304\n"
           "NPU memory:\n"
           "    maximum allocation : 1536\n"
           "    total allocation : 3072\n")


def test_memreport(zuvo):
    (zuvo.work / "mem.txt").write_text(MEMTEXT)
    data = make_model(zuvo.work / "m.zuvo", export=b"\0" * (524288 - 32 - len(CONFIG))).read_bytes()
    assert len(data) == 524288
    result = zuvo("memreport", "mem.txt", "m.zuvo")
    assert (result.status, result.err) == (0, "")
    lines = result.out.split("\n")
    assert len(lines) == 18 and lines[-1] == ""
    assert [lines[i] for i in (4, 5, 7, 8, 11, 12, 15)] == [
        "    maximum allocation : 2.00 MiB",
        "    total allocation   : 4.00 MiB",
        "    maximum allocation : 1.50 KiB",
        "    total allocation   : 3.00 KiB",
        "    maximum allocation : 2.00 MiB",
        "    total allocation   : 4.00 MiB",
        "the size of model, current model size is: 512.00 KiB       ",
    ]


# ---- expected failures: one line on stderr, status 2 ----

def _files(work):
    make_model(work / "m.zuvo")
    make_model(work / "latin1.zuvo", config=b'{"name": "caf\xe9"}')
    make_model(work / "notjson.zuvo", config=b"{target_platform: ZS4150}")
    make_model(work / "list.zuvo", config=b'["ZS4150"]')
    make_model(work / "object.zuvo", config=b'{"target_platform": {"ZS4150": 1}}')
    make_model(work / "number.zuvo", config=b'{"target_platform": [4150]}')
    (work / "other.bin").write_bytes(b"\x7fELF" + b"\0" * 60)
    (work / "short.bin").write_bytes(b"ZUV")
    (work / "export.bin").write_bytes(EXPORT)
    (work / "config.json").write_bytes(CONFIG)
    (work / "bad.json").write_bytes(b"target_platform = ZS4150")
    (work / "array.json").write_bytes(b"[]")
    (work / "mem.txt").write_text(MEMTEXT)
    (work / "badmem.txt").write_text("maximum allocation : 12 MB\n")
    (work / "afile").write_bytes(b"")


@pytest.mark.parametrize("args, message", [
    (("targets", "missing.zuvo"), "missing.zuvo: No such file or directory"),
    (("targets", "other.bin"), "other.bin is not a ZUVO model file"),
    (("targets", "short.bin"), "short.bin is not a ZUVO model file ("),
    (("targets", "notjson.zuvo"), "notjson.zuvo: the configuration is not JSON ("),
    (("targets", "latin1.zuvo"), "latin1.zuvo: the configuration is not UTF-8 text ("),
    (("targets", "list.zuvo"), 'list.zuvo: the configuration is not a JSON object with a list of SoC names'),
    (("targets", "object.zuvo"), 'object.zuvo: the configuration is not a JSON object with a list of SoC names'),
    (("targets", "number.zuvo"), 'number.zuvo: the configuration is not a JSON object with a list of SoC names'),
    (("inspect", "missing.zuvo"), "missing.zuvo: No such file or directory"),
    (("inspect", "other.bin"), "other.bin is not a ZUVO model file"),
    (("inspect", "--json", "notjson.zuvo"), "notjson.zuvo: the configuration is not JSON ("),
    (("unpack", "other.bin", "-o", "out"), "other.bin is not a ZUVO model file"),
    (("unpack", "m.zuvo", "-o", "afile"), "afile: File exists"),
    (("pack", "--export", "nope.bin", "--config", "config.json", "-o", "x.zuvo"),
     "nope.bin: No such file or directory"),
    (("pack", "--export", "export.bin", "--config", "bad.json", "-o", "x.zuvo"),
     "bad.json: the configuration is not JSON ("),
    (("pack", "--export", "export.bin", "--config", "array.json", "-o", "x.zuvo"),
     "array.json: the configuration is not a JSON object"),
    (("pack", "--export", "export.bin", "--config", "config.json", "--custom-op", "export.bin", "-o", "x.zuvo"),
     "--custom-op-config and --custom-op go together"),
    (("pack", "--export", "export.bin", "--config", "config.json", "--version", "2", "-o", "x.zuvo"),
     "version 2 carries custom-operator blobs: give --custom-op-config and --custom-op"),
    (("pack", "--export", "export.bin", "--config", "config.json", "--version", "1",
      "--custom-op-config", "export.bin", "--custom-op", "export.bin", "-o", "x.zuvo"),
     "custom-operator blobs need --version 2 or above"),
    (("pack", "--export", "export.bin", "--config", "config.json", "--version", "-1", "-o", "x.zuvo"),
     "--version must lie between 0 and 2**64-1, not -1"),
    (("pack", "--export", "export.bin", "--config", "config.json", "-o", "afile/x.zuvo"), "afile"),
    (("memreport", "missing.txt", "m.zuvo"), "missing.txt: No such file or directory"),
    (("memreport", "badmem.txt", "m.zuvo"), "badmem.txt: an allocation line has no integer byte count"),
    (("memreport", "mem.txt", "other.bin"), "other.bin is not a ZUVO model file"),
])
def test_expected_failures(zuvo, args, message):
    _files(zuvo.work)
    result = zuvo(*args)
    assert result.status == 2
    assert result.out == ""
    assert result.err.count("\n") == 1 and result.err.endswith("\n")
    assert result.err.startswith("zuvo: error: " + message)
    assert not (zuvo.work / "x.zuvo").exists()


def test_unreadable_soc_table_is_an_expected_failure(zuvo):
    (zuvo.config_dir / "chipmatch.yml").write_text("SoCs: [unclosed\n")
    result = zuvo("check", "ZS4130")
    assert result.status == 2 and "Traceback" not in result.err
    assert result.err.startswith("zuvo: error: %s: not a valid SoC table"
                                 % (zuvo.config_dir / "chipmatch.yml"))
    assert result.err.count("\n") == 1

    (zuvo.config_dir / "chipmatch.yml").unlink()
    zuvo.config_dir.rmdir()
    result = zuvo("targets")
    assert result.status == 2
    assert result.err == "zuvo: error: %s: No such file or directory\n" % (
        os.path.join(str(zuvo.config_dir), "chipmatch.yml"))


@pytest.mark.parametrize("table, reason", [
    ("", "'NoneType' object is not subscriptable"),
    ("- ZS4130\n", "list indices must be integers or slices, not str"),
    ("SoCs:\n", '"SoCs" holds no mapping of SoC names'),
    ("SoCs: [ZS4130]\n", '"SoCs" holds no mapping of SoC names'),
    ("SoCs:\n    ZS4130: 5\n", 'ZS4130 has no text under "npu_model"'),
    ("SoCs:\n    ZS4130: {npu_inside: true}\n", 'ZS4130 has no text under "npu_model"'),
    ("SoCs:\n    ZS4130: {npu_model: 5}\n", 'ZS4130 has no text under "npu_model"'),
    ("SoCs:\n    4130: {npu_model: ZVNPU-B}\n", "the SoC name 4130 is not a text"),
])
@pytest.mark.parametrize("args", [("targets",), ("targets", "m.zuvo"), ("check", "ZS4130")])
def test_malformed_soc_table_is_an_expected_failure(zuvo, table, reason, args):
    make_model(zuvo.work / "m.zuvo", config=b'{"target_platform": ["ZS4130"]}')
    (zuvo.config_dir / "chipmatch.yml").write_text(table)
    result = zuvo(*args)
    assert (result.status, result.out) == (2, "")
    assert result.err == "zuvo: error: %s: not a valid SoC table (%s)\n" % (
        os.path.join(str(zuvo.config_dir), "chipmatch.yml"), reason)
