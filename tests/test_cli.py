"""The command line end to end: in this interpreter where the process
boundary is not what a test checks, in a child forked from it where it is
(signals, closed or full standard streams, limits, terminals, pipes), in a
fresh interpreter where the interpreter's own start is (its entry points,
its locale as the environment sets it). The forked child's streams are
held to those of a fresh interpreter, buffered and unbuffered."""
import contextlib
import io
import json
import os
import re
import signal
import struct
import subprocess
import sys
import sysconfig
import threading
import time

import machine
import pytest
from examples import examples
from forking import PIPE, Child
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import zizuvovu
from zizuvovu.api.zuvo_model import ZUVOModel

# Runs the command line in a fresh interpreter, with chipmatch reading (and
# creating) its configuration below the directory given first, not inside
# the package.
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
    def __init__(self, status, out, err):
        self.status = status
        self.out = out
        self.err = err


def run(argv, cwd):
    proc = subprocess.run(argv, cwd=str(cwd), capture_output=True,
                          text=True)
    return Result(proc.returncode, proc.stdout, proc.stderr)


def run_in_process(argv, cwd, root, stdin=b""):
    """cli.main(argv) in this interpreter, in `cwd`, with the SoC table below
    `root` and standard streams of its own (UTF-8, as in a fresh one)."""
    from zizuvovu import cli
    from zizuvovu.api.npu_config import chipmatch

    saved = (sys.stdin, sys.stdout, sys.stderr, os.getcwd(), chipmatch.ROOT_DIR,
             signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGHUP), signal.getsignal(signal.SIGINT))
    out, err = io.BytesIO(), io.BytesIO()
    sys.stdin = io.TextIOWrapper(io.BytesIO(stdin), encoding="utf-8")
    sys.stdout = io.TextIOWrapper(out, encoding="utf-8", write_through=True)
    sys.stderr = io.TextIOWrapper(err, encoding="utf-8", write_through=True)
    try:
        os.chdir(str(cwd))
        chipmatch.ROOT_DIR = str(root)
        status = cli.main([str(a) for a in argv])
        sys.stdout.flush()
        sys.stderr.flush()
        return Result(status, out.getvalue().decode("utf-8", "replace"), err.getvalue().decode("utf-8", "replace"))
    finally:
        sys.stdin, sys.stdout, sys.stderr = saved[:3]
        os.chdir(saved[3])
        chipmatch.ROOT_DIR = saved[4]
        signal.signal(signal.SIGTERM, saved[5])
        signal.signal(signal.SIGHUP, saved[6])
        signal.signal(signal.SIGINT, saved[7])


@pytest.fixture
def zuvo(tmp_path):
    """zuvo(*args) runs the command line in tmp_path/work; the SoC table lives
    in zuvo.config_dir."""
    root = tmp_path / "root"
    (root / "config").mkdir(parents=True)
    work = tmp_path / "work"
    work.mkdir()

    def call(*args):
        return run_in_process(args, work, root)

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
    (("pack", "--export", "e", "--config", "c", "-o", "m", "--container-version", "two"),
     "invalid int value: 'two'"),
    (("pack", "--export", "e", "--config", "c", "-o", "m", "--version", "2"),
     "unrecognized arguments: --version 2"),
    (("inspect", "-\x1b[2J\u202e\x9b", "m.zuvo"), "unrecognized arguments: -\\u001b[2J\\u202e\\u009b"),
    pytest.param(("inspect", "--a" + "\n" * 100000, "m.zuvo"),
                 "unrecognized arguments: --a%s... (100027 characters)" % ("\\n" * 373), id="a long option"),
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
    (b'{}', "[]", "[]"),  # stands for zs2010, which the built-in table lacks
    (b'{"target_platform": "ZS4150"}', "ZS4150", "[]"),  # its first character, Z, is looked up
    (b'{"target_platform": ""}', "", "[]"),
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
        "file:              m.zuvo, %d bytes (1.08 KiB)\n"
        "container version: 1\n"
        "header size:       24 bytes\n"
        "export blob:       1024 bytes (1.00 KiB)\n"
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
        "blobs": blobs, "config": json.loads(CONFIG.decode()), "target_platform": ["ZS4150"],
        "damage": None}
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
    (("--container-version", "0"), 0, (None, None)),
    (("--custom-op-config", "k.bin", "--custom-op", "j.bin"), 2, (b"KK", b"JJJ")),
    (("--custom-op-config", "k.bin", "--custom-op", "j.bin", "--container-version", "3"), 3, (b"KK", b"JJJ")),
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
                 "--container-version", version, "-o", "again.zuvo")
    assert again.status == 0, again.err
    assert (zuvo.work / "again.zuvo").read_bytes() == original


# ---- check ----

@pytest.mark.parametrize("socs, status, out, err", [
    (["zs4130", "ZS4150"], 0, "compatible: ZS4130 ZS4150 share the NPU model ZVNPU-B\n", ""),
    (["ZS4190"], 0, "compatible: ZS4190 share the NPU model ZVNPU-D\n", ""),
    (["ZS4130", "zs4190"], 1, "incompatible: ZS4130 ZS4190\n",
     "E The target_platform contains incompatible NPU models, it`s not supported.\n"
     "####################\n"
     "ZS4130: {'npu_model': 'ZVNPU-B', 'npu_inside': True, 'npu_assemble': False}\n"
     "zs4190: {'npu_model': 'ZVNPU-D', 'npu_inside': True, 'npu_assemble': False}\n"
     "####################\n"),
    (["ZS4130", "abc", "abc"], 1, "incompatible: ZS4130 ABC ABC\n",
     "E The target_platform contains platforms that are not currently supported.\n"
     "####################\nUnsupport platforms: ABC ABC\n####################\n"),
])
def test_check_gives_its_verdict_on_stdout_and_its_reasons_on_stderr(zuvo, socs, status, out, err):
    result = zuvo("check", *socs)
    assert (result.status, result.out, result.err) == (status, out, err)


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
    (work / "short.bin").write_bytes(b"ZUW")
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
    (("targets", "short.bin"), "short.bin is not a ZUVO model file"),
    (("targets", "notjson.zuvo"), "notjson.zuvo: the configuration is not JSON ("),
    (("targets", "latin1.zuvo"), "latin1.zuvo: the configuration is not UTF-8 text ("),
    (("targets", "list.zuvo"), 'list.zuvo: the configuration is not a JSON object with a list of SoC names'),
    (("targets", "object.zuvo"), 'object.zuvo: the configuration is not a JSON object with a list of SoC names'),
    (("targets", "number.zuvo"), 'number.zuvo: the configuration is not a JSON object with a list of SoC names'),
    (("inspect", "missing.zuvo"), "missing.zuvo: No such file or directory"),
    (("inspect", "other.bin"), "other.bin is not a ZUVO model file"),
    (("inspect", "--json", "notjson.zuvo"), "notjson.zuvo: the configuration is not JSON ("),
    (("unpack", "other.bin", "-o", "out"), "other.bin is not a ZUVO model file"),
    (("unpack", "m.zuvo", "-o", "afile"), "afile: Not a directory"),
    (("pack", "--export", "nope.bin", "--config", "config.json", "-o", "x.zuvo"),
     "nope.bin: No such file or directory"),
    (("pack", "--export", "export.bin", "--config", "bad.json", "-o", "x.zuvo"),
     "bad.json: the configuration is not JSON ("),
    (("pack", "--export", "export.bin", "--config", "array.json", "-o", "x.zuvo"),
     "array.json: the configuration is not a JSON object"),
    (("pack", "--export", "export.bin", "--config", "config.json", "--custom-op", "export.bin", "-o", "x.zuvo"),
     "--custom-op-config and --custom-op go together"),
    # the container's rule, in its words
    (("pack", "--export", "export.bin", "--config", "config.json", "--container-version", "2", "-o", "x.zuvo"),
     "version 2 carries the two custom-operator blobs, as every version from 2 up does\n"),
    (("pack", "--export", "export.bin", "--config", "config.json", "--container-version", "1",
      "--custom-op-config", "export.bin", "--custom-op", "export.bin", "-o", "x.zuvo"),
     "version 1 carries no custom-operator blobs: only versions from 2 up do\n"),
    (("pack", "--export", "export.bin", "--config", "config.json", "--container-version", "-1",
      "-o", "x.zuvo"), "the version lies outside 0 to 2**64-1\n"),
    pytest.param(("pack", "--export", "export.bin", "--config", "config.json", "--container-version", "9" * 4000,
                  "-o", "x.zuvo"), "the version lies outside 0 to 2**64-1\n", id="a long version"),
    (("pack", "--export", "export.bin", "--config", "config.json", "--container-version", "2",
      "-o", "-"), "version 2 carries the two custom-operator blobs, as every version from 2 up does\n"),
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
    ("", 'no "SoCs" at the top of its document'),
    ("- ZS4130\n", 'no "SoCs" at the top of its document'),
    ("ZS4130: {npu_model: ZVNPU-B}\n", 'no "SoCs" at the top of its document'),
    ("SoCs:\n", '"SoCs" holds no mapping of SoC names'),
    ("SoCs: [ZS4130]\n", '"SoCs" holds no mapping of SoC names'),
    ("SoCs:\n    ZS4130: 5\n", 'ZS4130 has no text under "npu_model"'),
    ("SoCs:\n    ZS4130: {npu_inside: true}\n", 'ZS4130 has no text under "npu_model"'),
    ("SoCs:\n    ZS4130: {npu_model: 5}\n", 'ZS4130 has no text under "npu_model"'),
    ("SoCs:\n    4130: {npu_model: ZVNPU-B}\n", "the SoC name 4130 is not a text"),
    # the lookups take names in upper case: targets would list it, check refuse it
    ("SoCs:\n    ZS4130: {npu_model: ZVNPU-B}\n    zs4150: {npu_model: ZVNPU-B}\n",
     "the SoC name zs4150 is not in upper case"),
    ("SoCs:\n    ZS4130: {npu_model: zvnpu-b}\n", "the NPU model zvnpu-b of ZS4130 is not in upper case"),
    # YAML allows a key once; a second one would silently win
    ("SoCs:\n    ZS4130: {npu_model: ZVNPU-B}\n    ZS4130: {npu_model: ZVNPU-D}\n",
     'the key "ZS4130" is given twice in "chipmatch.yml", line 3, column 5'),
    ("SoCs:\n    ZS4130: {npu_model: ZVNPU-B, npu_model: ZVNPU-D}\n",
     'the key "npu_model" is given twice in "chipmatch.yml", line 2, column 34'),
    ("SoCs: {}\nSoCs: {}\n", 'the key "SoCs" is given twice in "chipmatch.yml", line 2, column 1'),
    ("SoCs:\n    ZS4130: {npu_model: ZVNPU-B, extra: &a [x, x]}\n    ZS4150: {npu_model: ZVNPU-B, extra: [*a, *a]}\n",
     "ZS4130 holds a value that is not a text, number, boolean or null"),
    ("SoCs:\n    ZS4130: {npu_model: ZVNPU-B, npu_inside: {deep: true}}\n",
     "ZS4130 holds a value that is not a text, number, boolean or null"),
    ("SoCs:\n    ZS4130: {npu_model: ZVNPU-B, 5: {a: b}}\n",
     "ZS4130 holds a value that is not a text, number, boolean or null"),
    # typed values that YAML cannot make
    ("SoCs:\n    ZS4130: {npu_model: ZVNPU-B, npu_inside: !!bool maybe}\n", "a value it cannot read ('maybe')"),
    ("SoCs:\n    ZS4130: {npu_model: ZVNPU-B, npu_inside: !!int abc}\n",
     "a value it cannot read (invalid literal for int() with base 10: 'abc')"),
    ("SoCs:\n    ZS4130: {npu_model: ZVNPU-B, npu_inside: !!timestamp x}\n", "a value it cannot read"),
])
@pytest.mark.parametrize("args", [("targets",), ("targets", "m.zuvo"), ("check", "ZS4130")])
def test_malformed_soc_table_is_an_expected_failure(zuvo, table, reason, args):
    make_model(zuvo.work / "m.zuvo", config=b'{"target_platform": ["ZS4130"]}')
    (zuvo.config_dir / "chipmatch.yml").write_text(table)
    result = zuvo(*args)
    assert (result.status, result.out) == (2, "")
    assert result.err == "zuvo: error: %s: not a valid SoC table (%s)\n" % (
        os.path.join(str(zuvo.config_dir), "chipmatch.yml"), reason)


# ---- targets MODEL prints what the listing prints ----

NOT_STRICT = [
    b'{"target_platform": ["caf\xc3\xa9"], "target_platform": ["ZS4170"]}',
    b'{"target_platform": [NaN]}',
    b'{"target_platform": [1e999]}',
]


@pytest.mark.parametrize("config", [
    b'{"target_platform": [["ZS4150"]]}',
    b'{"target_platform": [4150]}',
    b'{"target_platform": {"ZS4150": 1}}',
    b'{"target_platform": 4150}',
    b'["ZS4150"]',
])
def test_targets_of_a_model_whose_configuration_lists_no_soc_names(zuvo, config):
    make_model(zuvo.work / "m.zuvo", config)
    for args in (["targets", "m.zuvo"], ["targets", "--json", "m.zuvo"]):
        result = zuvo(*args)
        assert (result.status, result.out) == (2, "")
        assert result.err == ('zuvo: error: m.zuvo: the configuration is not a JSON object with a list of '
                              'SoC names under "target_platform"\n')


def test_targets_of_a_model_under_a_table_that_knows_zs2010(zuvo):
    write_table(zuvo.config_dir, [("ZS4130", "A"), ("ZS2010", "B"), ("ZS4150", "B")])
    make_model(zuvo.work / "m.zuvo", b'{"name": "x"}')
    assert json.loads(zuvo("targets", "--json", "m.zuvo").out) == {
        "file": "m.zuvo", "filled_target_platform": [], "support_target_platform": ["ZS2010", "ZS4150"]}


# ---- damaged files: status 1, the blob named with declared and present sizes ----

def v1(export=EXPORT, config=CONFIG):
    return ZUVOModel.create_zuvo_model(1, export, config, None, None)


def v2(export=EXPORT, config=CONFIG, ops=(b"KK", b"JJJ")):
    return ZUVOModel.create_zuvo_model(2, export, config, *ops)


def with_config_size(data, size):
    at = 24 + len(EXPORT)
    return data[:at] + struct.pack("<Q", size) + data[at + 8:]


DAMAGED = [
    ("one byte short", v1()[:-1],
     "the configuration blob is cut short (%d bytes declared, %d present)" % (len(CONFIG), len(CONFIG) - 1)),
    ("v2 one byte short", v2()[:-1], "the custom-operator blob is cut short (3 bytes declared, 2 present)"),
    ("config size 2**64-1", with_config_size(v1(), 2 ** 64 - 1)[:24 + len(EXPORT) + 8 + 30],
     "the configuration blob is cut short (18446744073709551615 bytes declared, 30 present)"),
    ("700 trailing bytes", v1() + b"\0" * 700,
     "700 bytes after the last blob (the declared sizes account for %d of %d bytes)"
     % (len(v1()), len(v1()) + 700)),
    ("v2 trailing bytes", v2() + b"x", "1 byte after the last blob"),
    ("export cut", v1()[:100], "the export blob is cut short (1024 bytes declared, 76 present)"),
    ("header cut", v1()[:20], "the header is cut short (24 bytes declared, 20 present)"),
    ("magic only", v1()[:5], "the header is cut short (24 bytes declared, 5 present)"),
    ("v2 header cut", v2()[:40], "the header is cut short (64 bytes declared, 40 present)"),
    ("config size field cut", v1()[:24 + len(EXPORT) + 3],
     "the configuration size field is cut short (8 bytes declared, 3 present)"),
    ("custom-op size field missing", v2()[:64 + len(EXPORT) + 8 + len(CONFIG)],
     "the custom-operator configuration size field is cut short (8 bytes declared, 0 present)"),
]


@pytest.mark.parametrize("data, reason", [case[1:] for case in DAMAGED], ids=[case[0] for case in DAMAGED])
@pytest.mark.parametrize("command", ["inspect", "inspect --json", "targets", "unpack", "memreport"])
def test_damaged_files_are_reported(zuvo, data, reason, command):
    (zuvo.work / "bad.zuvo").write_bytes(data)
    (zuvo.work / "mem.txt").write_text(MEMTEXT)
    args = {"inspect": ["inspect", "bad.zuvo"], "inspect --json": ["inspect", "--json", "bad.zuvo"],
            "targets": ["targets", "bad.zuvo"], "unpack": ["unpack", "bad.zuvo", "-o", "out"],
            "memreport": ["memreport", "mem.txt", "bad.zuvo"]}[command]
    result = zuvo(*args)
    assert result.status == 1
    assert result.err.startswith("zuvo: error: bad.zuvo: damaged ZUVO model file: " + reason)
    assert result.err.count("\n") == 1
    if command == "inspect":
        assert re.match(r"file: +bad\.zuvo, %d byte" % len(data), result.out)
    elif command == "inspect --json":
        facts = json.loads(result.out)
        assert facts["file_size"] == len(data) and facts["damage"].startswith(reason)
    else:
        assert result.out == ""
    assert not (zuvo.work / "out").exists()


@pytest.mark.parametrize("data, reason", [case[1:] for case in DAMAGED], ids=[case[0] for case in DAMAGED])
def test_damaged_streams_are_reported(zuvo, data, reason):
    status, _, err = _forked_result(zuvo, ["unpack", "-", "-o", "out"], data)
    assert status == 1
    assert err.startswith(
        "zuvo: error: standard input: damaged ZUVO model file: " + reason)
    assert not (zuvo.work / "out").exists()


def test_a_sound_stream_is_read_from_standard_input(zuvo):
    data = v2()
    for args in (["inspect", "--json", "-"], ["targets", "-"], ["unpack", "-", "-o", "out"]):
        status, _, err = _forked_result(zuvo, args, data)
        assert (status, err) == (0, "")
    model = make_model(zuvo.work / "m.zuvo", version=2, custom_ops=(b"KK", b"JJJ"))
    status, out, _ = _forked_result(zuvo, ["inspect", "--json", str(model)])
    assert json.loads(out)["blobs"]["custom_op_data"] == 3
    for name, blob in zip(["export.bin", "config.json", "custom_op_config.bin", "custom_op.bin"],
                          [EXPORT, CONFIG, b"KK", b"JJJ"]):
        assert (zuvo.work / "out" / name).read_bytes() == blob


@pytest.mark.parametrize("make", [
    lambda p: p.write_bytes(b""),
    lambda p: p.write_bytes(b"\x7fELF" + b"\0" * 100000),
    lambda p: os.mkfifo(str(p)) if False else p.write_bytes(b"ZUVO\0\0\0\1" + b"\0" * 16),
])
def test_files_that_are_no_container(zuvo, make):
    make(zuvo.work / "x.bin")
    result = zuvo("inspect", "x.bin")
    assert (result.status, result.out, result.err) == (2, "", "zuvo: error: x.bin is not a ZUVO model file\n")


@pytest.mark.parametrize("path, message", [
    ("/dev/zero", "/dev/zero is not a ZUVO model file"),
    (".", ".: Is a directory"),
])
def test_special_files_are_refused_after_the_header(zuvo, path, message):
    result = zuvo("inspect", path)
    assert (result.status, result.err) == (2, "zuvo: error: %s\n" % message)


def test_a_fifo_is_read_as_a_stream(zuvo):
    fifo = zuvo.work / "fifo"
    os.mkfifo(str(fifo))
    proc = _fork(zuvo, ["inspect", "fifo"], stdout=PIPE)
    with open(str(fifo), "wb") as f:
        f.write(b"not a model, and endless" * 10)
    out, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (2, b"zuvo: error: fifo is not a ZUVO model file\n")


def test_inspect_of_several_files_reports_each_and_returns_the_worst_status(zuvo):
    make_model(zuvo.work / "a.zuvo")
    (zuvo.work / "bad.zuvo").write_bytes(v1()[:-1])
    result = zuvo("inspect", "a.zuvo", "bad.zuvo", "a.zuvo")
    assert result.status == 1
    assert result.out.count("file:              a.zuvo") == 2 and "file:              bad.zuvo" in result.out
    assert result.err.count("\n") == 1
    result = zuvo("inspect", "--json", "a.zuvo", "missing.zuvo", "bad.zuvo")
    assert result.status == 2
    shown = json.loads(result.out)
    assert [f["file"] for f in shown] == ["a.zuvo", "missing.zuvo", "bad.zuvo"]
    assert shown[1] == {"file": "missing.zuvo", "error": "missing.zuvo: No such file or directory"}
    assert shown[0]["config"] == json.loads(CONFIG) and shown[2]["damage"] is not None
    assert result.err.startswith("zuvo: error: missing.zuvo: No such file or directory\n")


def test_unpack_recovers_blobs_of_a_configuration_that_is_not_json(zuvo):
    make_model(zuvo.work / "m.zuvo", config=b"caf\xe9 {")
    result = zuvo("unpack", "m.zuvo", "-o", "out")
    assert result.status == 0
    assert result.err.startswith("zuvo: warning: m.zuvo: the configuration is not UTF-8 text")
    assert (zuvo.work / "out" / "config.json").read_bytes() == b"caf\xe9 {"
    assert (zuvo.work / "out" / "export.bin").read_bytes() == EXPORT


# ---- text and JSON views ----

def test_text_view_shows_non_ascii_as_it_is_and_survives_a_lone_surrogate(zuvo):
    make_model(zuvo.work / "m.zuvo", config='{"name": "café \\ud800", "target_platform": ["ZS4150"]}'.encode())
    result = zuvo("inspect", "m.zuvo")
    assert (result.status, result.err) == (0, "")
    assert '"name": "café \\ud800"' in result.out
    result = zuvo("inspect", "--json", "m.zuvo")
    assert json.loads(result.out)["config"]["name"] == "café \ud800"


def _memory_to_spare():
    """Bytes of memory this process's tasks can still take: what the kernel
    has available, or less when a memory cgroup limits them."""
    with open("/proc/meminfo") as f:
        spare = [int(line.split()[1]) * 1024 for line in f if line.startswith("MemAvailable:")][0]
    try:
        with open("/proc/self/cgroup") as f:
            group = [line.strip().split(":", 2)[2] for line in f if line.startswith("0::")][0]
        with open("/sys/fs/cgroup%s/memory.max" % group) as f:
            limit = f.read().strip()
        with open("/sys/fs/cgroup%s/memory.current" % group) as f:
            used = int(f.read())
    except (OSError, IndexError, ValueError):
        return spare
    return spare if limit == "max" else min(spare, int(limit) - used)


class _OwnTmpfs(object):
    """A tmpfs of `size` bytes mounted over `path` for the time of a with
    block, when this process may mount one and the memory it can fill is
    to spare twice over (suites running side by side may want it too);
    else `path` stays as it is. `mounted` tells which."""

    def __init__(self, path, size):
        self.path, self.size, self.mounted = path, size, False

    def __enter__(self):
        if self.size > 0 and os.geteuid() == 0 and _memory_to_spare() > 2 * self.size:  # size=0: no limit
            self.mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % self.size, "tmpfs",
                                           str(self.path)], stderr=subprocess.PIPE).returncode == 0
        return self

    def __exit__(self, *exc):
        if self.mounted:
            subprocess.run(["umount", "-l", str(self.path)], check=True)


@pytest.mark.parametrize("size, shown", [
    (0, "0 bytes"), (1, "1 byte"), (1023, "1023 bytes"), (1024, "1024 bytes (1.00 KiB)"),
    (1536 * 1024, "1572864 bytes (1.50 MiB)"), (2 ** 31 + 2 ** 20, "2148532224 bytes (2.00 GiB)"),
])
def test_sizes_in_bytes_and_binary_units(zuvo, size, shown):
    # The large export is past what a signed 32-bit size holds, so that its
    # blob's end and the configuration after it lie past 2 GiB. It is packed
    # on a tmpfs of its own where there can be one: its copy and fsync then
    # cost memory instead of a disk's writes.
    with _OwnTmpfs(zuvo.work, size + (1 << 20)) if size > 1 << 30 else contextlib.nullcontext():
        (zuvo.work / "e.bin").write_bytes(b"")
        with open(str(zuvo.work / "e.bin"), "r+b") as f:
            f.truncate(size)
        (zuvo.work / "config.json").write_bytes(CONFIG)
        assert zuvo("pack", "--export", "e.bin", "--config", "config.json", "-o", "m.zuvo").status == 0
        assert "export blob:       %s\n" % shown in zuvo("inspect", "m.zuvo").out
        os.unlink(str(zuvo.work / "m.zuvo"))


def test_json_of_every_report(zuvo):
    make_model(zuvo.work / "m.zuvo")
    (zuvo.work / "mem.txt").write_text(MEMTEXT)
    families = json.loads(zuvo("targets", "--json").out)["families"]
    assert families[0] == {"npu_model": "ZVNPU-B", "socs": ["ZS4130", "ZS4150"]}
    assert json.loads(zuvo("targets", "--json", "m.zuvo").out) == {
        "file": "m.zuvo", "filled_target_platform": ["ZS4150"], "support_target_platform": ["ZS4130", "ZS4150"]}
    result = zuvo("check", "--json", "zs4130", "ZS4190")
    assert result.status == 1 and json.loads(result.out) == {"compatible": False, "socs": [
        {"soc": "ZS4130", "npu_model": "ZVNPU-B"}, {"soc": "ZS4190", "npu_model": "ZVNPU-D"}]}
    assert json.loads(zuvo("memreport", "--json", "mem.txt", "m.zuvo").out) == {
        "system_memory": {"maximum_allocation": 2097152, "total_allocation": 4194304},
        "npu_memory": {"maximum_allocation": 1536, "total_allocation": 3072},
        "total_memory": {"maximum_allocation": 2098688, "total_allocation": 4197376},
        "model_size": len(v1())}


@pytest.mark.parametrize("text, status, message", [
    ("hello\nno figures here\n", 1, 'mem.txt: no "maximum allocation" or "total allocation" line'),
    ("maximum allocation : 1" + "0" * 400 + "\n", 2, "mem.txt: a byte count is too large to show"),
])
def test_memreport_refuses(zuvo, text, status, message):
    make_model(zuvo.work / "m.zuvo")
    (zuvo.work / "mem.txt").write_text(text)
    result = zuvo("memreport", "mem.txt", "m.zuvo")
    assert (result.status, result.out) == (status, "")
    assert result.err.startswith("zuvo: error: " + message) and result.err.count("\n") == 1


@pytest.mark.parametrize("config, message", [
    (b"[" * 100000 + b"]" * 100000, "m.zuvo: the configuration is nested too deeply"),
    (b'{"a": NaN}', "m.zuvo: the configuration is not strict JSON (it holds NaN)"),
    (b'{"a": 1,}', "m.zuvo: the configuration is not JSON ("),
], ids=["deep", "nan", "trailing comma"])
def test_configurations_inspect_cannot_show(zuvo, config, message):
    make_model(zuvo.work / "m.zuvo", config=config)
    result = zuvo("inspect", "m.zuvo")
    assert (result.status, result.out) == (2, "")
    assert result.err.startswith("zuvo: error: " + message) and result.err.count("\n") == 1


def test_a_soc_table_that_is_not_utf8(zuvo):
    (zuvo.config_dir / "chipmatch.yml").write_bytes(b"SoCs:\n    ZS\xff: {npu_model: X}\n")
    result = zuvo("targets")
    assert (result.status, result.out) == (2, "")
    assert result.err.startswith("zuvo: error: %s: not a valid SoC table" % (zuvo.config_dir / "chipmatch.yml"))
    assert result.err.count("\n") == 1


@pytest.mark.parametrize("env", [
    {"LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0", "PYTHONIOENCODING": ""},
    {"LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0", "PYTHONIOENCODING": "latin-1"}])
def test_the_soc_table_is_utf8_whatever_the_locale_says(zuvo, env):
    (zuvo.config_dir / "chipmatch.yml").write_text(
        "SoCs:\n    ZS4130: {npu_model: ZVNPU-B, maker: Z\u00fcrich}\n    ZS\u00c9: {npu_model: ZVNPU-B}\n",
        encoding="utf-8")
    proc = _spawn(zuvo, ["targets", "--json"], stdout=subprocess.PIPE, env=dict(os.environ, **env))
    out, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (0, b"")
    assert json.loads(out.decode("utf-8")) == {"families": [{"npu_model": "ZVNPU-B", "socs": ["ZS4130", "ZS\u00c9"]}]}


# ---- pack checks before it writes ----

@pytest.mark.parametrize("config, message", [
    (b'{"a": NaN}', "the configuration is not strict JSON (it holds NaN)"),
    (b'{"a": -Infinity}', "the configuration is not strict JSON (it holds -Infinity)"),
    (b'{"target_platform": ["ZS4150", "ZS9999"]}', '"target_platform" names unknown SoC: ZS9999'),
    (b'{"target_platform": ["ZS4130", "zs4190"]}',
     '"target_platform" mixes NPU models: ZS4130 (ZVNPU-B), zs4190 (ZVNPU-D)'),
    (b'{"target_platform": "ZS4150"}', '"target_platform" is not a list of SoC names'),
    (b'{"target_platform": [4150]}', '"target_platform" is not a list of SoC names'),
    (json.dumps({"target_platform": ["ZS%d" % i for i in range(25)]}).encode(),
     '"target_platform" names unknown SoCs: ZS0, ZS1, ZS2, ZS3, ZS4, ZS5, ZS6, ZS7, ZS8, ZS9, ZS10, ZS11, '
     'ZS12, ZS13, ZS14, ZS15, ZS16, ZS17, ZS18, ZS19, ... (25 in all)'),
    pytest.param(json.dumps({"target_platform": ["ZS4150", "S" * 300000, "ZS1"]}).encode(),
                 '"target_platform" names unknown SoCs: %s... (300000 characters), ZS1' % ("S" * 200),
                 id="a long SoC name"),
])
def test_pack_refuses_what_check_would_reject(zuvo, blobs, config, message):
    (zuvo.work / "c.json").write_bytes(config)
    result = zuvo("pack", "--export", "export.bin", "--config", "c.json", "-o", "m.zuvo")
    assert (result.status, result.out) == (2, "")
    assert result.err.startswith("zuvo: error: c.json: " + message) and result.err.count("\n") == 1
    assert os.listdir(str(zuvo.work)).count("m.zuvo") == 0
    if b"target_platform" in config:
        forced = zuvo("pack", "-q", "--no-check", "--export", "export.bin", "--config", "c.json", "-o", "m.zuvo")
        assert (forced.status, forced.out, forced.err) == (0, "", "")
        assert (zuvo.work / "m.zuvo").read_bytes() == v1(config=config)


def test_pack_to_standard_output(zuvo, blobs):
    proc = _fork(zuvo, ["pack", "--export", "export.bin", "--config", "config.json", "--custom-op-config", "k.bin",
                        "--custom-op", "j.bin", "-o", "-"], stdin=PIPE, stdout=PIPE)
    out, err = proc.communicate()
    assert proc.returncode == 0
    assert out == v2()
    assert err == b"wrote standard output: version 2, %d bytes\n" % len(v2())
    assert not (zuvo.work / "-").exists()


@pytest.mark.parametrize("name", ["/dev/stdout", "/proc/self/fd/1"])
@pytest.mark.parametrize("mode", ["wb", "ab"])
def test_pack_to_a_name_of_standard_output_writes_through_it(zuvo, blobs, name, mode):
    """Standard output a file, opened by the shell (> or >>) with something
    written before: a name that leads to it is written through the
    descriptor, as -, so what came before and what comes after stay."""
    path = zuvo.work / "log"
    path.write_bytes(b"prior\n")
    with open(str(path), mode) as out:
        out.write(b"before\n")
        out.flush()
        proc = _fork(zuvo, ["-q", "pack", "--export", "export.bin", "--config", "config.json", "-o", name],
                     stdin=PIPE, stdout=out)
        _, err = proc.communicate()
        out.write(b"after\n")
    assert (proc.returncode, err) == (0, b"")
    assert path.read_bytes() == (b"prior\n" if mode == "ab" else b"") + b"before\n" + v1() + b"after\n"


@pytest.mark.skipif(os.geteuid() != 0, reason="a link of another user needs root to make")
@pytest.mark.parametrize("owner, followed", [(0, True), (65534, False)], ids=["root's", "another user's"])
@pytest.mark.parametrize("command", ["unpack", "pack"])
def test_a_link_planted_in_a_shared_directory_is_not_followed_to_an_output(zuvo, blobs, owner, followed,
                                                                            command):
    """/tmp-like: another user's symbolic link there, on the way to an
    output directory, would make this user write where that user chose."""
    shared, private = zuvo.work / "shared", zuvo.work / "private"
    shared.mkdir()
    os.chmod(str(shared), 0o1777)
    private.mkdir()
    os.symlink(str(private), str(shared / "link"))
    os.lchown(str(shared / "link"), owner, owner)
    (zuvo.work / "m.zuvo").write_bytes(v1())
    args = (["unpack", "m.zuvo", "-o", "shared/link"] if command == "unpack" else
            ["pack", "--export", "export.bin", "--config", "config.json", "-o", "shared/link/m.zuvo"])
    result = zuvo("-q", *args)
    if followed:
        assert (result.status, result.err) == (0, "")
        assert os.listdir(str(private))
    else:
        assert (result.status, result.err) == (2, "zuvo: error: shared/link: Permission denied (another "
                                               "user's symbolic link in a shared directory is not followed)\n")
        assert os.listdir(str(private)) == []


def test_pack_reads_a_fifo_and_standard_input(zuvo, blobs):
    status, _, err = _forked_result(zuvo, ["pack", "--export", "-", "--config", "config.json", "-o", "m.zuvo"],
                                    EXPORT)
    assert status == 0, err
    assert (zuvo.work / "m.zuvo").read_bytes() == v1()


# One pipe under two names would give all it holds to the first and nothing
# to the other: refused before anything is read. The same file, or one device
# such as /dev/null, under two names reads the same for each.
@pytest.mark.parametrize("args, message", [
    (["pack", "--export", "/dev/stdin", "--config", "-", "-o", "m.zuvo"],
     "standard input and /dev/stdin are the same stream"),
    (["pack", "--export", "/proc/self/fd/0", "--config", "/dev/stdin", "-o", "m.zuvo"],
     "/dev/stdin and /proc/self/fd/0 are the same stream"),
    (["pack", "--export", "export.bin", "--config", "config.json", "--custom-op-config", "fifo",
      "--custom-op", "fifo", "-o", "m.zuvo"], "fifo and fifo are the same stream"),
    (["memreport", "/dev/stdin", "-"], "/dev/stdin and standard input are the same stream"),
    (["pack", "--export", "export.bin", "--config", "config.json", "--custom-op-config", "/dev/null",
      "--custom-op", "/dev/null", "-o", "m.zuvo"], None),
])
def test_one_stream_is_not_read_as_two_inputs(zuvo, blobs, args, message):
    os.mkfifo(str(zuvo.work / "fifo"))
    status, out, err = _forked_result(zuvo, args, CONFIG)
    if message is None:
        assert (status, err) == (0, "")
        assert (zuvo.work / "m.zuvo").read_bytes() == ZUVOModel.create_zuvo_model(2, EXPORT, CONFIG, b"", b"")
        return
    assert (status, out) == (2, "")
    assert err == "zuvo: error: %s, which can give only one of the inputs\n" % message
    assert not (zuvo.work / "m.zuvo").exists()


def test_pack_of_a_pipe_into_a_device_is_refused_in_one_line(zuvo, blobs):
    # A pipe's length is known only at its end, and a device, written in
    # place, cannot seek back to put it in the header.
    status, out, err = _forked_result(
        zuvo, ["pack", "--export", "-", "--config", "config.json", "-o", "/dev/null"], EXPORT)
    assert (status, out) == (2, "")
    assert err == ("zuvo: error: standard input: not a regular file, so its length is known only once it is "
                   "read to its end, too late for /dev/null, which cannot seek back to write it\n")


# ---- outputs: never through a link, all or nothing, no temporary left ----

def _plant(kind, path, outside):
    """Puts a `kind` at `path` that leads to the file `outside`."""
    if kind == "symlink":
        os.symlink(str(outside), str(path))
    elif kind == "hard link":
        os.link(str(outside), str(path))
    elif kind == "fifo":
        os.mkfifo(str(path))
    elif kind == "dangling symlink":
        os.symlink(str(outside) + ".new", str(path))
    elif kind == "device":
        if os.geteuid() != 0:
            pytest.skip("creating a device node needs root")
        os.mknod(str(path), 0o600 | __import__("stat").S_IFCHR, os.makedev(1, 3))  # like /dev/null


def _temporaries(directory):
    return [n for n in os.listdir(str(directory)) if n.endswith(".tmp")]


LINK_KINDS = ["symlink", "hard link", "fifo", "dangling symlink", "device"]


@pytest.mark.parametrize("kind", LINK_KINDS)
@pytest.mark.parametrize("name", ["export.bin", "config.json", "custom_op.bin"])
def test_unpack_replaces_what_it_finds_at_an_output_name(zuvo, kind, name):
    make_model(zuvo.work / "m.zuvo", version=2, custom_ops=(b"KK", b"JJJ"))
    outside = zuvo.work / "precious.txt"
    outside.write_bytes(b"keep me")
    (zuvo.work / "out").mkdir()
    _plant(kind, zuvo.work / "out" / name, outside)
    result = zuvo("unpack", "m.zuvo", "-o", "out")
    assert (result.status, result.err) == (0, "")
    assert outside.read_bytes() == b"keep me"
    assert not os.path.lexists(str(outside) + ".new")
    for file, blob in zip(["export.bin", "config.json", "custom_op_config.bin", "custom_op.bin"],
                          [EXPORT, CONFIG, b"KK", b"JJJ"]):
        path = zuvo.work / "out" / file
        assert not path.is_symlink() and path.is_file() and path.read_bytes() == blob
    assert _temporaries(zuvo.work / "out") == []


@pytest.mark.parametrize("kind", LINK_KINDS)
def test_pack_replaces_what_it_finds_at_the_output(zuvo, blobs, kind):
    outside = zuvo.work / "precious.txt"
    outside.write_bytes(b"keep me")
    _plant(kind, zuvo.work / "m.zuvo", outside)
    if kind != "hard link":
        # -o names the file: a link or special file of one's own is written
        # through, as asked; one of another user is replaced.
        if os.geteuid() != 0:
            pytest.skip("planting a file of another user needs root")
        os.lchown(str(zuvo.work / "m.zuvo"), 65534, 65534)
    result = zuvo("pack", "--export", "export.bin", "--config", "config.json", "-o", "m.zuvo")
    assert result.status == 0, result.err
    assert outside.read_bytes() == b"keep me"
    assert not (zuvo.work / "m.zuvo").is_symlink() and (zuvo.work / "m.zuvo").read_bytes() == v1()
    assert _temporaries(zuvo.work) == []


def test_outputs_keep_the_permissions_of_the_files_they_replace(zuvo, blobs):
    target = zuvo.work / "m.zuvo"
    target.write_bytes(b"old")
    os.chmod(str(target), 0o640)
    assert zuvo("pack", "--export", "export.bin", "--config", "config.json", "-o", "m.zuvo").status == 0
    assert os.stat(str(target)).st_mode & 0o777 == 0o640


def _limited(limit):
    import resource

    def set_limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return set_limit


def _run_limited(zuvo, limit, *args):
    return Result(*_forked_result(zuvo, args, setup=_limited(limit)))


OLD = {"export.bin": b"old export", "config.json": b"old config", "custom_op.bin": b"old op"}


def _old_outputs(directory):
    directory.mkdir(exist_ok=True)
    for name, data in OLD.items():
        (directory / name).write_bytes(data)


def _assert_old_outputs(directory):
    assert sorted(os.listdir(str(directory))) == sorted(OLD)
    for name, data in OLD.items():
        assert (directory / name).read_bytes() == data


@pytest.mark.parametrize("case", ["file too large", "damaged", "not a container", "output is a directory"])
def test_a_failed_unpack_leaves_the_old_files_and_no_temporary(zuvo, case):
    make_model(zuvo.work / "m.zuvo", version=2, export=b"\x01" * 100000, custom_ops=(b"KK", b"JJJ"))
    out = zuvo.work / "out"
    _old_outputs(out)
    if case == "file too large":
        result = _run_limited(zuvo, 50000, "unpack", "m.zuvo", "-o", "out")
        assert result.err.startswith("zuvo: error: out/export.bin: File too large")
    elif case == "damaged":
        (zuvo.work / "bad.zuvo").write_bytes((zuvo.work / "m.zuvo").read_bytes()[:-1])
        result = zuvo("unpack", "bad.zuvo", "-o", "out")
        assert result.status == 1
    elif case == "not a container":
        (zuvo.work / "x.bin").write_bytes(b"\0" * 1000)
        result = zuvo("unpack", "x.bin", "-o", "out")
    else:
        os.unlink(str(out / "custom_op.bin"))
        (out / "custom_op.bin").mkdir()
        result = zuvo("unpack", "m.zuvo", "-o", "out")
        assert result.err == "zuvo: error: out/custom_op.bin: Is a directory\n"
        os.rmdir(str(out / "custom_op.bin"))
        (out / "custom_op.bin").write_bytes(OLD["custom_op.bin"])
    assert result.status in (1, 2) and result.err.count("\n") == 1 and "Traceback" not in result.err
    _assert_old_outputs(out)


def test_a_failed_unpack_into_a_new_directory_leaves_no_directory(zuvo):
    (zuvo.work / "x.bin").write_bytes(b"\0" * 1000)
    assert zuvo("unpack", "x.bin", "-o", "new").status == 2
    assert not (zuvo.work / "new").exists()


def test_a_failed_pack_leaves_the_old_file_and_no_temporary(zuvo, blobs):
    (zuvo.work / "big.bin").write_bytes(b"\x02" * 100000)
    (zuvo.work / "m.zuvo").write_bytes(b"old model")
    result = _run_limited(zuvo, 50000, "pack", "--export", "big.bin", "--config", "config.json", "-o", "m.zuvo")
    assert (result.status, result.out) == (2, "")
    assert result.err == "zuvo: error: m.zuvo: File too large\n"
    assert (zuvo.work / "m.zuvo").read_bytes() == b"old model"
    assert _temporaries(zuvo.work) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting needs root")
@pytest.mark.parametrize("command", ["pack", "unpack"])
def test_a_full_file_system(zuvo, blobs, command):
    fs = zuvo.work / "fs"
    fs.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=262144", "tmpfs", str(fs)],
                      stderr=subprocess.PIPE).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        (zuvo.work / "big.bin").write_bytes(b"\x03" * 400000)
        if command == "pack":
            (fs / "m.zuvo").write_bytes(b"old model")
            result = zuvo("pack", "--export", "big.bin", "--config", "config.json", "-o", "fs/m.zuvo")
            assert result.err == "zuvo: error: fs/m.zuvo: No space left on device\n"
            assert os.listdir(str(fs)) == ["m.zuvo"] and (fs / "m.zuvo").read_bytes() == b"old model"
        else:
            make_model(zuvo.work / "m.zuvo", export=b"\x03" * 400000)
            _old_outputs(fs / "out")
            result = zuvo("unpack", "m.zuvo", "-o", "fs/out")
            assert result.err == "zuvo: error: fs/out/export.bin: No space left on device\n"
            _assert_old_outputs(fs / "out")
        assert result.status == 2
    finally:
        subprocess.run(["umount", "-l", str(fs)], check=True)


# ---- shell behaviour: signals, broken pipes, full standard output ----

def _default_sigint():
    # A shell that starts a job in the background makes it ignore SIGINT,
    # and an ignored SIGINT stays ignored; the test wants the usual one.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def _spawn(zuvo, args, prelude="", **kw):
    """A fresh interpreter running the command line, with `prelude` run
    just before main (after the imports)."""
    code = RUNNER.replace("from zizuvovu.cli import main\n", "from zizuvovu.cli import main\n" + prelude)
    return subprocess.Popen([sys.executable, "-c", code, str(zuvo.config_dir.parent)] + list(args),
                            cwd=str(zuvo.work), stderr=subprocess.PIPE, preexec_fn=_default_sigint, **kw)


def _fork(zuvo, args, setup=None, stdin=None, stdout=None, stderr=PIPE, keep=(), unbuffered=False):
    """A child forked from this process running the command line in
    zuvo.work with the SoC table below zuvo.config_dir, after `setup()`;
    the signals the tests send act there as in an interpreter started from
    a terminal, even when this one was started with them ignored (by nohup,
    or as a background job): SIGINT raises KeyboardInterrupt, SIGTERM and
    SIGHUP have their default action. With `unbuffered` its streams are
    those PYTHONUNBUFFERED makes."""
    from zizuvovu import cli
    from zizuvovu.api.npu_config import chipmatch

    root = str(zuvo.config_dir.parent)

    def work():
        signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        signal.signal(signal.SIGHUP, signal.SIG_DFL)
        chipmatch.ROOT_DIR = root
        if setup is not None:
            setup()
        return cli.main([str(a) for a in args])
    return Child(work, stdin=stdin, stdout=stdout, stderr=stderr, cwd=zuvo.work, keep=keep, unbuffered=unbuffered)


def _forked_result(zuvo, args, input=b"", setup=None):
    """(status, stdout, stderr) of the command line in a forked child fed `input`."""
    proc = _fork(zuvo, args, setup, stdin=PIPE, stdout=PIPE)
    out, err = proc.communicate(input, timeout=120)
    return proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def _says_when_copying(fd):
    """Makes the child say "copying" on fd the first time its copy reports
    progress: it is then in the middle of it."""
    def setup():
        from zizuvovu.cli import commands

        class Ready(object):
            def __call__(self, done, total):
                if Ready.fd >= 0:
                    os.write(Ready.fd, b"copying\n")
                    os.close(Ready.fd)
                    Ready.fd = -1

            def close(self):
                pass
        Ready.fd = fd
        commands.progress_for = lambda args, label: Ready()
    return setup


def _feed(fd, head, size):
    """Writes head and then `size` bytes into the pipe fd, as far as its reader takes them."""
    try:
        os.write(fd, head)
        chunk = b"\x05" * (1 << 20)
        while size > 0:
            size -= os.write(fd, chunk[:size])
    except OSError:  # the reader has gone, or the test has closed the pipe
        pass


def _fork_copying(zuvo, args, started=None, **kw):
    """_fork(zuvo, args) that returns once the child is in its copy;
    `started()` runs as soon as the child is."""
    r, w = os.pipe()
    try:
        proc = _fork(zuvo, args, _says_when_copying(w), keep=[w], **kw)
    finally:
        os.close(w)
    if started is not None:
        started()
    with os.fdopen(r, "rb") as ready:
        line = ready.readline()
    assert line == b"copying\n", proc.communicate(timeout=60)[1]
    return proc


@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)])
@pytest.mark.parametrize("when", ["before the run", "after the run"])
def test_a_signal_outside_the_run_ends_the_process_with_its_status(tmp_path, sig, status, when):
    """From the entry point's first statement on (before the command line
    is even imported) and again once the run is over, a signal ends the
    process at once: its status, no traceback, nothing more written."""
    code = ("import os, signal, sys\n"
            "from zizuvovu.__main__ import main\n"
            "sys.argv[1:] = ['--version']\n"
            "%s\n"
            "os.kill(os.getpid(), %d)\n"
            "print('went on')\n" % ("main()" if when == "after the run" else "", sig))
    proc = subprocess.run([sys.executable, "-c", code], cwd=str(tmp_path), capture_output=True,
                          preexec_fn=_default_sigint)
    out = b"zuvo %s\n" % zizuvovu.__version__.encode() if when == "after the run" else b""
    assert (proc.returncode, proc.stdout, proc.stderr) == (status, out, b"\n" if sig == signal.SIGINT else b"")


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_signal_right_after_the_commit_is_held_to_the_end(tmp_path, sig):
    """A signal that comes the moment the outputs have their names, before
    the command line has said so, cannot end the run as if nothing had been
    written: it is held, and the run says its outputs are new (status 0)."""
    model = tmp_path / "m.zuvo"
    model.write_bytes(ZUVOModel.create_zuvo_model(1, b"e" * 100, b'{"target_platform": ["ZS4150"]}',
                                                  None, None))
    code = ("import os, sys\n"
            "from zizuvovu.api import _container\n"
            "real = _container.commit\n"
            "def commit(outputs, dir_name):\n"
            "    held = real(outputs, dir_name)\n"
            "    os.kill(os.getpid(), %d)\n"
            "    return held\n"
            "_container.commit = commit\n"
            "from zizuvovu.__main__ import main\n"
            "sys.argv[1:] = ['-q', 'unpack', sys.argv[1], '-o', sys.argv[2]]\n"
            "raise SystemExit(main())\n" % sig)
    proc = subprocess.run([sys.executable, "-c", code, str(model), str(tmp_path / "out")],
                          capture_output=True, preexec_fn=_default_sigint)
    assert proc.returncode == 0, proc.stderr
    assert b"came while the outputs took their names: they are written" in proc.stderr
    assert (tmp_path / "out" / "export.bin").read_bytes() == b"e" * 100


def _loses_a_signal(sig):
    """Makes the run send itself `sig` from a __del__, where the interpreter
    only reports what the handler raises, just before it reads the SoC
    table: as a signal that lands in the import system's clean-up does."""
    def setup():
        from zizuvovu.cli import inputs

        class Lost(object):
            def __del__(self):
                os.kill(os.getpid(), sig)
                for _ in range(1000):  # the handler runs here
                    pass

        real = inputs.soc_table
        inputs.soc_table = lambda: (Lost(), real())[1]
    return setup


@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)])
@pytest.mark.parametrize("args", [["pack", "--export", "config.json", "--config", "config.json", "-o", "p.zuvo"],
                                  ["check", "ZS4130"], ["targets", "--json"]])
def test_a_signal_whose_exception_is_lost_still_ends_the_run(zuvo, sig, status, args):
    (zuvo.work / "config.json").write_bytes(CONFIG)
    proc = _fork(zuvo, args, _loses_a_signal(sig), stdout=PIPE)
    out, err = proc.communicate(timeout=60)
    assert (proc.returncode, out) == (status, b"")
    assert err in (b"", b"\n")  # (the line a terminal's ^C began is ended)
    assert not (zuvo.work / "p.zuvo").exists()


@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)])
@pytest.mark.parametrize("command", ["pack", "unpack", "unpack from a pipe", "unpack into new directories"])
def test_a_signal_mid_copy_leaves_the_old_files_and_no_temporary(zuvo, sig, status, command):
    sparse = zuvo.work / "sparse.bin"
    with open(str(sparse), "wb") as f:
        f.truncate(8 << 30)
    out = zuvo.work / "out"
    _old_outputs(out)
    (zuvo.work / "config.json").write_bytes(CONFIG)
    feeder = None
    if command == "pack":
        proc = _fork_copying(zuvo, ["pack", "--export", "sparse.bin", "--config", "config.json",
                                    "-o", "out/export.bin"], stdout=PIPE)
    elif command in ("unpack", "unpack into new directories"):
        with open(str(zuvo.work / "big.zuvo"), "wb") as f:
            f.write(struct.pack("<QQQ", 0x4F56555A, 1, 8 << 30))
            f.truncate(24 + (8 << 30))
            f.seek(0, 2)
            f.write(struct.pack("<Q", len(CONFIG)) + CONFIG)
        proc = _fork_copying(zuvo, ["unpack", "big.zuvo", "-o", "out" if command == "unpack" else "new/sub/dir"],
                             stdout=PIPE)
    else:
        # The export blob flows until the child says it is copying; its
        # last bytes and the configuration never come, so the child is
        # still in its copy, waiting to read, when the signal arrives.
        r, feeder = os.pipe()
        feeding = threading.Thread(target=_feed, args=(feeder, struct.pack("<QQQ", 0x4F56555A, 1, 1 << 30),
                                                       (1 << 30) - 1), daemon=True)
        try:  # fed once forked: a child is forked from one thread
            proc = _fork_copying(zuvo, ["unpack", "-", "-o", "out"], feeding.start, stdin=r, stdout=PIPE)
        finally:
            os.close(r)
    proc.send_signal(sig)
    try:
        _, err = proc.communicate(timeout=30)
    finally:
        if feeder is not None:
            # The child has gone, so the feeding thread's next write fails
            # and it ends; only then is its descriptor closed, as the next
            # pipe made gets the same number, which a thread held back by a
            # busy machine would otherwise write into.
            feeding.join(60)
            os.close(feeder)
    assert proc.returncode == status, err
    assert b"Traceback" not in err
    _assert_old_outputs(out)
    assert not (zuvo.work / "new").exists()


@pytest.mark.parametrize("args", [
    ["inspect", "m.zuvo", "m.zuvo"],
    ["inspect", "--json", "m.zuvo"],
    ["targets"],
    ["targets", "m.zuvo"],
    ["check", "ZS4130", "ZS4150"],
    ["pack", "--export", "big.bin", "--config", "config.json", "-o", "-"],
])
@pytest.mark.parametrize("unbuffered", ["", "1"])
@pytest.mark.parametrize("when", ["closed before", "closed after the first bytes"])
def test_a_broken_pipe_ends_quietly(zuvo, args, unbuffered, when):
    make_model(zuvo.work / "m.zuvo", config=b'{"target_platform": ["ZS4150"], "name": "%s"}' % (b"x" * 300000))
    (zuvo.work / "config.json").write_bytes(CONFIG)
    (zuvo.work / "big.bin").write_bytes(b"\x07" * (1 << 20))
    r, w = os.pipe()
    if when == "closed before":
        os.close(r)
    try:
        proc = _fork(zuvo, args, stdout=w, unbuffered=unbuffered == "1")
    finally:
        os.close(w)
    if when != "closed before":
        os.read(r, 10)
        os.close(r)
    _, err = proc.communicate(timeout=60)
    if when == "closed before" or args[0] in ("inspect", "pack"):  # the others may fit in the pipe
        assert proc.returncode == 141
    assert err == b"" and proc.returncode in (0, 141)


# What a process knows of its standard streams and of the signals that
# writing to them can raise, as JSON on the file named by its argument.
STREAMS = """
import json, signal, sys

def layers(stream):
    raw = getattr(stream.buffer, "raw", stream.buffer)
    return [type(stream).__name__, stream.encoding, stream.errors, stream.mode, stream.line_buffering,
            stream.write_through, type(stream.buffer).__name__, type(raw).__name__, raw.name]

facts = {name: layers(getattr(sys, name)) + [getattr(sys, "__%s__" % name) is getattr(sys, name)]
         for name in ("stdin", "stdout", "stderr")}
facts["signals"] = [str(signal.getsignal(s)) for s in (signal.SIGPIPE, signal.SIGXFSZ)]
facts["line"] = sys.stdin.readline()
with open(sys.argv[1], "w") as f:
    json.dump(facts, f)
"""


def _streams_of(path, fresh, unbuffered):
    """STREAMS's facts of a fresh interpreter or of a forked child with
    stdin a pipe, stdout a terminal where there is one, stderr a pipe."""
    import pty

    def work():
        sys.argv = ["-c", path]
        exec(STREAMS, {"__name__": "__main__"})
        return 0

    machine.need("terminal")
    master, slave = pty.openpty()
    try:
        if fresh:
            proc = subprocess.Popen([sys.executable, "-c", STREAMS, path], stdin=subprocess.PIPE,
                                    stdout=slave, stderr=subprocess.PIPE,
                                    env=dict(os.environ, PYTHONUNBUFFERED=unbuffered))
        else:
            proc = Child(work, stdin=PIPE, stdout=slave, stderr=PIPE, unbuffered=unbuffered == "1")
    finally:
        os.close(slave)
    try:
        _, err = proc.communicate(b"x\r\ny\n", timeout=60)
    finally:
        os.close(master)
    assert (proc.returncode, err) == (0, b"")
    with open(path) as f:
        return json.load(f)


@pytest.mark.parametrize("unbuffered", ["", "1"])
def test_a_forked_child_has_the_streams_of_a_fresh_interpreter(tmp_path, unbuffered):
    # What makes a forked child stand for a fresh interpreter in the tests
    # above, checked against this interpreter's own start.
    assert (_streams_of(str(tmp_path / "forked.json"), False, unbuffered)
            == _streams_of(str(tmp_path / "fresh.json"), True, unbuffered))


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
@pytest.mark.parametrize("args", [
    ["inspect", "m.zuvo"], ["inspect", "--json", "m.zuvo"], ["targets"], ["targets", "m.zuvo"],
    ["check", "ZS4130"], ["memreport", "mem.txt", "m.zuvo"],
    ["pack", "--export", "export.bin", "--config", "config.json", "-o", "-"],
])
def test_a_full_standard_output_gives_one_error_line(zuvo, args):
    make_model(zuvo.work / "m.zuvo")
    (zuvo.work / "mem.txt").write_text(MEMTEXT)
    (zuvo.work / "config.json").write_bytes(CONFIG)
    (zuvo.work / "export.bin").write_bytes(EXPORT)
    with open("/dev/full", "wb") as full:
        proc = _fork(zuvo, args, stdout=full)
        _, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (2, b"zuvo: error: standard output: No space left on device\n")


def test_quiet_silences_the_informational_lines(zuvo, blobs):
    for args in (["-q", "pack"], ["pack", "-q"], ["pack", "--quiet"]):
        result = zuvo(*(args + ["--export", "export.bin", "--config", "config.json", "-o", "m.zuvo"]))
        assert (result.status, result.out, result.err) == (0, "", "")
    result = zuvo("unpack", "-q", "m.zuvo", "-o", "out")
    assert (result.status, result.out, result.err) == (0, "", "")


# ---- fuzz: no input ends in a traceback ----



@pytest.fixture
def in_process(tmp_path):
    """Runs cli.main in this interpreter, in tmp_path, with the SoC table in tmp_path/config."""
    (tmp_path / "config").mkdir()

    def call(*args):
        result = run_in_process(args, tmp_path, tmp_path)
        return result.status, result.out, result.err
    call.dir = tmp_path
    return call


def _mutated(draw):
    version = draw(st.sampled_from([0, 1, 2, 7]))
    config = draw(st.one_of(st.just(CONFIG), st.binary(max_size=40),
                            st.sampled_from([b"[]", b'{"target_platform": "ZS4150"}', b"{}", b"NaN",
                                             b'{"target_platform": [null]}', b'"\\ud800"'])))
    ops = (b"KK", b"JJJ") if version >= 2 else (None, None)
    data = bytearray(ZUVOModel.create_zuvo_model(version, b"E" * 40, config, *ops))
    for _ in range(draw(st.integers(0, 3))):
        action = draw(st.sampled_from(["cut", "append", "field", "byte"]))
        if action == "cut":
            del data[draw(st.integers(0, len(data))):]
        elif action == "append":
            data += draw(st.binary(min_size=1, max_size=20))
        elif action == "field" and len(data) >= 8:
            at = draw(st.integers(0, len(data) - 8))
            data[at:at + 8] = struct.pack("<Q", draw(st.sampled_from([0, 1, 2 ** 63, 2 ** 64 - 1, 40, 41])))
        elif data:
            data[draw(st.integers(0, len(data) - 1))] = draw(st.integers(0, 255))
    return bytes(data)


@settings(max_examples=examples(150), deadline=None, suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_fuzzed_model_files_end_in_a_status_not_a_traceback(in_process, data):
    blob = _mutated(data.draw)
    (in_process.dir / "m.zuvo").write_bytes(blob)
    (in_process.dir / "mem.txt").write_text(MEMTEXT)
    out_dir = in_process.dir / "out"
    if out_dir.exists():
        for name in os.listdir(str(out_dir)):
            os.unlink(str(out_dir / name))
        out_dir.rmdir()
    command = data.draw(st.sampled_from([["inspect", "m.zuvo"], ["inspect", "--json", "m.zuvo"],
                                         ["targets", "m.zuvo"], ["unpack", "m.zuvo", "-o", "out"],
                                         ["memreport", "mem.txt", "m.zuvo"]]))
    status, out, err = in_process(*command)
    assert status in (0, 1, 2)
    if status:
        assert err.startswith("zuvo: error: ") and err.count("zuvo: error: ") == 1
    if command[0] == "unpack":
        assert out_dir.exists() == (status == 0)
    if "--json" in command and out:
        json.loads(out)


WORDS = ["inspect", "targets", "pack", "unpack", "check", "memreport", "--json", "-q", "-o", "-",
         "m.zuvo", "out", "--export", "--config", "c.json", "--custom-op", "--custom-op-config",
         "--container-version", "2", "-1", "ZS4130", "zs4190", "", "--no-check", "--version", "--help",
         "missing", ".", "é", "\udcff"]


@settings(max_examples=examples(200), deadline=None, suppress_health_check=list(HealthCheck))
@given(argv=st.lists(st.sampled_from(WORDS), max_size=8))
def test_fuzzed_arguments_end_in_a_status_not_a_traceback(in_process, argv):
    make_model(in_process.dir / "m.zuvo")
    (in_process.dir / "c.json").write_bytes(CONFIG)
    if "-" in argv:
        argv = [a for a in argv if a != "-"]  # standard input and output are pytest's here
    status, _, _ = in_process(*argv)
    assert status in (0, 1, 2)


def _parse(parser, argv):
    """What parsing argv comes to: the arguments, or the exit status and
    what was written."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            return vars(parser.parse_args(argv)), None, "", ""
        except SystemExit as exc:
            return None, exc.code, out.getvalue(), err.getvalue()


@settings(max_examples=examples(200), deadline=None)
@given(argv=st.lists(st.sampled_from(WORDS + ["--quiet", "--qu", "-qh", "--", "-h", "-x"]), max_size=6))
def test_the_chosen_command_alone_parses_as_the_whole_parser(argv):
    # The program builds only the parser of the command argv names.
    from zizuvovu import cli

    only = cli.chosen_command(argv)
    assert only is None or only in argv
    assert _parse(cli.build_parser(only), argv) == _parse(cli.build_parser(), argv)


@pytest.mark.parametrize("quiet", [False, True])
def test_progress_on_a_terminal_for_a_copy_that_takes_a_while(zuvo, quiet):
    import pty

    machine.need("terminal")
    master, slave = pty.openpty()
    if not os.isatty(slave):
        # qemu 7's user mode lacks the terminal ioctl that newer C libraries ask.
        os.close(master)
        os.close(slave)
        pytest.skip("a pseudo-terminal does not count as a terminal here (emulation)")
    args = ["unpack"] + (["-q"] if quiet else []) + ["-", "-o", "out"]
    proc = _fork(zuvo, args, stdin=PIPE, stdout=PIPE, stderr=slave)
    os.close(slave)
    size = 6 << 20
    proc.stdin.write(struct.pack("<QQQ", 0x4F56555A, 1, size))
    for _ in range(6):  # a slow producer: the copy takes about 1.8 s
        proc.stdin.write(b"\x09" * (size // 6))
        proc.stdin.flush()
        time.sleep(0.3)
    proc.stdin.write(struct.pack("<Q", len(CONFIG)) + CONFIG)
    proc.stdin.close()
    shown = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal's other end has closed
            break
        if not chunk:
            break
        shown += chunk
    os.close(master)
    out = proc.stdout.read()
    proc.stdout.close()
    assert proc.wait(timeout=30) == 0
    assert (b"zuvo: unpack: " in shown) != quiet
    assert out == (b"" if quiet else b"wrote out/export.bin (6291456 bytes)\nwrote out/config.json (47 bytes)\n")


# ---- hostile use: statuses under faults, bounded inputs, safe text ----

def _low_memory():
    """Address space of the process as it stands, and 24 MiB more."""
    import resource

    with open("/proc/self/status") as f:
        vm = [int(line.split()[1]) for line in f if line.startswith("VmSize:")][0] * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + (24 << 20), vm + (24 << 20)))
    try:
        bytearray(64 << 20)         # not touched: costs address space only
    except MemoryError:
        pass
    else:                           # the cap does not hold (user-mode emulation)
        os.write(2, b"no address-space cap\n")
        os._exit(77)


def _closed(fd, name):
    def setup():
        os.close(fd)
        setattr(sys, name, None)
    return setup


def _stderr_full():
    os.dup2(os.open("/dev/full", os.O_WRONLY), 2)


def _no_memory_to_report():
    """Every report of a failure runs out of memory itself."""
    from zizuvovu.cli import shell

    def one_line(text):
        raise MemoryError()
    shell.one_line = one_line


CLOSED = {"stdin closed": _closed(0, "stdin"), "stdout closed": _closed(1, "stdout"),
          "stderr closed": _closed(2, "stderr"), "low memory": _low_memory, "stderr full": _stderr_full,
          "no memory to report": _no_memory_to_report}


@pytest.mark.parametrize("fault, args, err, written", [
    ("stdout closed", ["inspect", "m.zuvo"], "zuvo: error: standard output: Bad file descriptor\n", None),
    ("stdout closed", ["inspect", "--json", "m.zuvo"], "zuvo: error: standard output: Bad file descriptor\n",
     None),
    ("stdout closed", ["targets"], "zuvo: error: standard output: Bad file descriptor\n", None),
    ("stdout closed", ["check", "ZS4130"], "zuvo: error: standard output: Bad file descriptor\n", None),
    ("stdout closed", ["pack", "--export", "export.bin", "--config", "config.json", "-o", "new.zuvo"],
     "zuvo: error: standard output: Bad file descriptor\n", "new.zuvo"),
    ("stdout closed", ["unpack", "m.zuvo", "-o", "out"], "zuvo: error: standard output: Bad file descriptor\n",
     "out/export.bin"),
    ("stdout closed", ["pack", "--export", "export.bin", "--config", "config.json", "-o", "-"],
     "zuvo: error: standard output: Bad file descriptor\n", None),
    # a name that leads to the closed stream is that stream, not an empty file
    ("stdout closed", ["pack", "--export", "export.bin", "--config", "config.json", "-o", "/dev/stdout"],
     "zuvo: error: /dev/stdout: Bad file descriptor (standard output is closed)\n", None),
    ("stdout closed", ["pack", "--export", "export.bin", "--config", "config.json", "-o", "/proc/self/fd/1"],
     "zuvo: error: /proc/self/fd/1: Bad file descriptor (standard output is closed)\n", None),
    ("stdin closed", ["pack", "--export", "/dev/stdin", "--config", "config.json", "-o", "new.zuvo"],
     "zuvo: error: /dev/stdin: Bad file descriptor (standard input is closed)\n", None),
    ("stdin closed", ["pack", "--export", "export.bin", "--config", "/proc/self/fd/0", "-o", "new.zuvo"],
     "zuvo: error: /proc/self/fd/0: Bad file descriptor (standard input is closed)\n", None),
    ("stdin closed", ["inspect", "/dev/stdin"],
     "zuvo: error: /dev/stdin: Bad file descriptor (standard input is closed)\n", None),
    ("stdin closed", ["inspect", "-"], "zuvo: error: standard input: Bad file descriptor\n", None),
    ("stdin closed", ["unpack", "-", "-o", "out"], "zuvo: error: standard input: Bad file descriptor\n", None),
    ("stdin closed", ["pack", "--export", "-", "--config", "config.json", "-o", "new.zuvo"],
     "zuvo: error: standard input: Bad file descriptor\n", None),
    ("stderr closed", ["inspect", "missing.zuvo"], "", None),
    ("stderr closed", ["check", "ZS4130", "ZS4190"], "", None),
    ("stderr full", ["inspect", "missing.zuvo"], "", None),
    ("stderr full", ["check", "ZS4130", "ZS4190"], "", None),
    ("stderr full", ["inspect"], "", None),
    ("stdout closed", ["--help"], "zuvo: error: standard output: Bad file descriptor\n", None),
    ("stdout closed", ["--version"], "zuvo: error: standard output: Bad file descriptor\n", None),
    ("no memory to report", ["inspect", "missing.zuvo"], "zuvo: error: out of memory\n", None),
    ("no memory to report", ["unpack", "m.zuvo", "-o", "out/export.bin"], "zuvo: error: out of memory\n", None),
    ("low memory", ["inspect", "big.zuvo"], "zuvo: error: inspect: out of memory\n", None),
    ("low memory", ["inspect", "--json", "big.zuvo"], "zuvo: error: inspect: out of memory\n", None),
    ("low memory", ["targets", "big.zuvo"], "zuvo: error: targets: out of memory\n", None),
    ("low memory", ["unpack", "big.zuvo", "-o", "out"], "zuvo: error: unpack: out of memory\n", None),
    # a file that says it is larger than the limit is refused unread
    ("low memory", ["pack", "--export", "export.bin", "--config", "huge.json", "-o", "new.zuvo"],
     "zuvo: error: huge.json: the configuration is larger than the limit of 64 MiB\n", None),
    ("low memory", ["memreport", "huge.json", "m.zuvo"],
     "zuvo: error: huge.json: the memory-usage text is larger than the limit of 64 MiB\n", None),
])
def test_faults_end_in_their_status_and_one_line(zuvo, fault, args, err, written):
    make_model(zuvo.work / "m.zuvo")
    (zuvo.work / "export.bin").write_bytes(EXPORT)
    (zuvo.work / "config.json").write_bytes(CONFIG)
    if fault == "low memory":
        if "libasan" in os.environ.get("LD_PRELOAD", ""):
            pytest.skip("AddressSanitizer's allocator needs address space beyond the cap for itself")
        make_model(zuvo.work / "big.zuvo", config=b'{"pad": "%s"}' % (b"x" * (40 << 20)))
        with open(str(zuvo.work / "huge.json"), "wb") as f:
            f.truncate(1 << 30)
    proc = _fork(zuvo, args, CLOSED[fault], stdout=None if fault == "stdout closed" else PIPE)
    _, got = proc.communicate(timeout=120)
    if fault == "low memory" and (proc.returncode, got) == (77, b"no address-space cap\n"):
        pytest.skip("RLIMIT_AS is not enforced here")
    wanting = fault.startswith("stderr") and args[0] == "check"  # its verdict is still given
    assert (proc.returncode, got.decode()) == (1 if wanting else 2, err)
    if written is not None:
        assert (zuvo.work / written).stat().st_size > 0
    elif args[0] == "pack":
        assert not (zuvo.work / "new.zuvo").exists()
    if fault == "low memory":
        assert not (zuvo.work / "out").exists()


def _fed_through_fifo(zuvo, args, data, meanwhile):
    """Runs the command with its model read from a FIFO: once the command
    has opened it (it has read the SoC table by then), `meanwhile()` runs,
    then the model is written and the FIFO closed."""
    fifo = zuvo.work / "fifo"
    os.mkfifo(str(fifo))
    proc = _fork(zuvo, args, stdout=PIPE)
    try:
        with open(str(fifo), "wb") as f:  # returns once the command has it open
            meanwhile(proc)
            f.write(data)
    except BrokenPipeError:
        pass  # the command failed before it read the model (meanwhile() came first)
    finally:
        out, err = proc.communicate(timeout=60)
    return proc.returncode, out.decode(), err.decode()


@pytest.mark.parametrize("change", ["removed", "rewritten", "made garbage"])
def test_the_soc_table_read_once_answers_the_whole_run(zuvo, change):
    write_table(zuvo.config_dir, [("ZS4130", "B"), ("ZS4150", "B"), ("ZS4190", "D")])
    table = zuvo.config_dir / "chipmatch.yml"

    def meanwhile(proc):
        if change == "removed":
            table.unlink()
        elif change == "rewritten":
            write_table(zuvo.config_dir, [("ZS4150", "X")])
        else:
            table.write_text("SoCs: [unclosed\n")

    status, out, err = _fed_through_fifo(zuvo, ["targets", "fifo"], v1(), meanwhile)
    assert (status, err) == (0, "")
    assert out.splitlines()[1:3] == ["Target platforms filled in ZUVO model:         ['ZS4150']",
                                     "Target platforms supported by this ZUVO model: ['ZS4130', 'ZS4150']"]


@pytest.mark.skipif(os.geteuid() != 0, reason="chattr +i needs root")
def test_a_directory_made_immutable_mid_run(zuvo):
    machine.need("chattr")
    out = zuvo.work / "out"
    _old_outputs(out)
    if subprocess.run(["chattr", "+i", str(out)], stderr=subprocess.PIPE).returncode != 0:
        pytest.skip("the file system here has no immutable flag")
    subprocess.run(["chattr", "-i", str(out)], check=True)
    try:
        def meanwhile(proc):
            subprocess.run(["chattr", "+i", str(out)], check=True)

        status, got, err = _fed_through_fifo(zuvo, ["unpack", "fifo", "-o", "out"], v2(), meanwhile)
    finally:
        subprocess.run(["chattr", "-i", str(out)], check=True)
    assert (status, got) == (2, "")
    assert err.startswith("zuvo: error: out") and err.endswith(": Operation not permitted\n")
    assert err.count("\n") == 1
    _assert_old_outputs(out)


def test_the_library_answers_from_the_table_the_run_read(zuvo, monkeypatch):
    """The run reads chipmatch.yml once and hands that reading to the
    library's functions: they never read the file themselves. Only a
    missing file is left to the library to create."""
    from zizuvovu.api.npu_config import chipmatch

    make_model(zuvo.work / "m.zuvo")
    (zuvo.work / "export.bin").write_bytes(EXPORT)
    (zuvo.work / "c.json").write_bytes(b'{"target_platform": ["ZS4130", "zs4150", "ZS4150"]}')
    (zuvo.work / "bad.json").write_bytes(b'{"target_platform": ["ZS4130", "ZS4190", "ZS9"]}')
    reads = []
    real = chipmatch.get_chipmatch
    monkeypatch.setattr(chipmatch, "get_chipmatch", lambda: reads.append(1) or real())
    assert zuvo("targets").status == 0 and reads == [1]  # the file is created
    for args, status in [(["targets"], 0), (["targets", "--json"], 0), (["targets", "m.zuvo"], 0),
                         (["check", "ZS4130", "ZS4150"], 0), (["check", "--json", "ZS4130", "ZS4190"], 1),
                         (["check", "ZS4130", "zs9", "ZS4190"], 1),
                         (["pack", "--export", "export.bin", "--config", "c.json", "-o", "p.zuvo"], 0),
                         (["pack", "--export", "export.bin", "--config", "bad.json", "-o", "p.zuvo"], 2)]:
        assert zuvo(*args).status == status, args
    assert reads == [1]
    from zizuvovu.api.zuvo_log import ZUVOLog

    assert chipmatch.zuvoLog is ZUVOLog  # the library's log facade was left alone


@pytest.mark.parametrize("no_regex", [False, True])
def test_memory_runs_out_in_process(zuvo, monkeypatch, no_regex):
    import re

    from zizuvovu.cli import inputs, shell

    make_model(zuvo.work / "m.zuvo")
    if no_regex:  # the report must not need one compiled then
        monkeypatch.setattr(shell, "_controls", None)

    def exhausted(*args):
        if no_regex:
            monkeypatch.setattr(re, "compile", exhausted)
        raise MemoryError()
    monkeypatch.setattr(inputs, "_parsed", exhausted)
    result = zuvo("targets", "m.zuvo")
    assert (result.status, result.out, result.err) == (2, "", "zuvo: error: targets: out of memory\n")


HOSTILE = "ZS\x1b[2J\x1b[31M\u202eEVIL\u2066\x85\x07"
SHOWN = "ZS\\u001b[2J\\u001b[31M\\u202eEVIL\\u2066\\u0085\\u0007"
SHOWN_IN_A_LIST = "'ZS\\x1b[2J\\x1b[31M\\u202eEVIL\\u2066\\x85\\x07'"  # the listing shows lists as Python does


@pytest.mark.parametrize("where, args", [
    ("model", ["inspect", "m.zuvo"]),
    ("model", ["targets", "m.zuvo"]),
    ("table", ["targets"]),
    ("table", ["check", "ZS4130", HOSTILE]),
    ("error", ["pack", "--export", "export.bin", "--config", "c.json", "-o", "p.zuvo"]),
    ("error", ["check", HOSTILE]),
    ("error", ["inspect", HOSTILE]),
])
def test_control_characters_are_shown_escaped(zuvo, where, args):
    config = json.dumps({"target_platform": [HOSTILE], "note": "tab\tand\nnewline"}).encode()
    make_model(zuvo.work / "m.zuvo", config=config)
    (zuvo.work / "export.bin").write_bytes(EXPORT)
    (zuvo.work / "c.json").write_bytes(config)
    if where == "table":
        write_table(zuvo.config_dir, [("ZS4130", "B"), ('"%s"' % HOSTILE.replace("\x07", "\\a")
                                                        .replace("\x1b", "\\e").replace("\x85", "\\N"), "B")])
    result = zuvo(*args)
    shown = result.out + result.err
    assert (SHOWN_IN_A_LIST if args[:1] == ["targets"] and where == "model" else SHOWN) in shown
    assert not any(c in shown for c in HOSTILE if not c.isalnum() and c not in "[")
    if args[0] == "inspect" and result.status == 0:
        assert '"tab\\tand\\nnewline"' in result.out  # the JSON form of the configuration, escaped as JSON
    assert json.loads(zuvo("inspect", "--json", "m.zuvo").out)["target_platform"] == [HOSTILE]


def test_a_newline_in_a_name_or_target_cannot_forge_a_line_of_inspect(zuvo):
    name = "a\ncontainer version: 99\nx.zuvo"
    make_model(zuvo.work / name, config=json.dumps({"target_platform": ["ZS4150\nheader size: 0"]}).encode())
    result = zuvo("inspect", name)
    assert result.status == 0, result.err
    assert result.out.startswith("file:              a\\ncontainer version: 99\\nx.zuvo, ")
    assert "target platforms:  ZS4150\\nheader size: 0\n" in result.out
    assert [line.split(":")[0] for line in result.out.splitlines()].count("container version") == 1


def test_a_stored_text_cannot_forge_a_line_of_targets(zuvo):
    make_model(zuvo.work / "m.zuvo", config=json.dumps({"target_platform": "ZS4150\nzuvo: error: x"}).encode())
    result = zuvo("targets", "m.zuvo")
    assert (result.status, result.err) == (0, "")
    assert result.out.splitlines()[1:3] == ["Target platforms filled in ZUVO model:         ZS4150\\nzuvo: error: x",
                                            "Target platforms supported by this ZUVO model: []"]
    assert len(result.out.splitlines()) == 4


LONG = "z" * 100000


@pytest.mark.parametrize("args, out, err, lines", [
    # check's verdict and the library's messages (four lines): each one line, a long name cut
    (["check", "a\nb"], "incompatible: A\\nB\n", "\nUnsupport platforms: A\\nB\n", 4),
    (["check", LONG], "incompatible: %s... (100000 characters)\n" % LONG.upper()[:200], "... (100021 characters)\n", 4),
    # a name is shown whole, its first characters too, even where Python counts them as blanks
    (["inspect", "\x1cC"], "", "zuvo: error: \\u001cC: ", 1),
    (["inspect", " a "], "", "zuvo: error:  a : ", 1),
])
def test_a_message_or_verdict_is_one_line_and_shows_names_whole(zuvo, args, out, err, lines):
    result = zuvo(*args)
    assert result.out == out
    assert err in result.err and result.err.count("\n") == lines
    assert max(len(line) for line in result.err.splitlines()) < 1100


def test_a_soc_name_with_a_newline_cannot_forge_a_line_of_the_listing(zuvo):
    write_table(zuvo.config_dir, [("ZS4130", "B"), ('"ZS4150\\nchip family 9: EVIL"', "B")])
    result = zuvo("targets")
    assert (result.status, result.out) == (2, "")
    assert result.err == "zuvo: error: %s: not a valid SoC table (%s)\n" % (
        zuvo.config_dir / "chipmatch.yml", "the SoC name ZS4150\\nchip family 9: EVIL holds a newline")


@pytest.mark.parametrize("env", [{"PYTHONIOENCODING": "ascii"}, {"PYTHONIOENCODING": "latin-1"},
                                 {"LC_ALL": "C", "PYTHONIOENCODING": ""}, {"PYTHONUTF8": "0", "LANG": "C"}])
def test_json_is_utf8_whatever_the_locale_says(zuvo, env):
    config = b'{"target_platform": ["ZS4150"], "name": "caf\\u00e9 \\u2603 \\ud800"}'
    make_model(zuvo.work / "m.zuvo", config=config)
    proc = _spawn(zuvo, ["inspect", "--json", "m.zuvo", "m.zuvo"], stdout=subprocess.PIPE,
                  env=dict(os.environ, **env))
    out, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (0, b"")
    facts = json.loads(out.decode("utf-8"))
    assert [f["config"] for f in facts] == [json.loads(config)] * 2
    assert "café ☃".encode() in out


def test_inspect_json_of_good_and_bad_files_is_one_array(zuvo):
    make_model(zuvo.work / "good.zuvo")
    make_model(zuvo.work / "nan.zuvo", config=b'{"a": NaN}')
    (zuvo.work / "bad.bin").write_bytes(b"\0" * 64)
    result = zuvo("inspect", "--json", "good.zuvo", "nan.zuvo", "bad.bin", "good.zuvo")
    assert result.status == 2
    shown = json.loads(result.out)
    assert shown[0] == shown[3] and shown[0]["config"] == json.loads(CONFIG)
    assert shown[1:3] == [
        {"file": "nan.zuvo", "error": "nan.zuvo: the configuration is not strict JSON (it holds NaN)"},
        {"file": "bad.bin", "error": "bad.bin is not a ZUVO model file"}]
    assert result.err.count("zuvo: error: ") == 2


def _sparse_model(path, config_size):
    """A sound version-1 container whose configuration is `config_size` zero bytes, written sparse."""
    with open(str(path), "wb") as f:
        f.write(struct.pack("<QQQ", 0x4F56555A, 1, 0) + struct.pack("<Q", config_size))
        f.truncate(32 + config_size)


@pytest.mark.parametrize("args, message", [
    (["inspect", "big.zuvo"], "big.zuvo: the configuration blob (67108865 bytes) is larger than the limit of 64 MiB"),
    (["inspect", "--json", "big.zuvo"], "big.zuvo: the configuration blob (67108865 bytes) is larger than the limit"),
    (["targets", "big.zuvo"], "big.zuvo: the configuration blob (67108865 bytes) is larger than the limit"),
    (["unpack", "big.zuvo", "-o", "out"], "big.zuvo: the configuration blob (67108865 bytes) is larger than the"),
    (["memreport", "mem.txt", "big.zuvo"], "big.zuvo: the configuration blob (67108865 bytes) is larger than the"),
    (["pack", "--export", "e.bin", "--config", "/dev/zero", "-o", "p.zuvo"],
     "/dev/zero: the configuration is larger than the limit of 64 MiB"),
    (["pack", "--export", "e.bin", "--config", "huge.json", "-o", "p.zuvo"],
     "huge.json: the configuration is larger than the limit of 64 MiB"),
    (["memreport", "huge.json", "m.zuvo"], "huge.json: the memory-usage text is larger than the limit of 64 MiB"),
    (["targets"], "chipmatch.yml: larger than the limit of 64 MiB"),
    (["check", "ZS4130"], "chipmatch.yml: not a regular file"),
])
def test_what_is_read_into_memory_is_bounded(zuvo, args, message):
    _sparse_model(zuvo.work / "big.zuvo", (64 << 20) + 1)
    make_model(zuvo.work / "m.zuvo")
    (zuvo.work / "e.bin").write_bytes(EXPORT)
    (zuvo.work / "mem.txt").write_text(MEMTEXT)
    with open(str(zuvo.work / "huge.json"), "wb") as f:
        f.truncate((64 << 20) + 1)
    if args == ["targets"]:
        with open(str(zuvo.config_dir / "chipmatch.yml"), "wb") as f:
            f.truncate((64 << 20) + 1)
    elif args[0] == "check":
        os.symlink("/dev/zero", str(zuvo.config_dir / "chipmatch.yml"))
    result = zuvo(*args)
    assert (result.status, result.out) == (2, "")
    assert result.err.startswith("zuvo: error: ") and message in result.err and result.err.count("\n") == 1
    assert not (zuvo.work / "out").exists() and not (zuvo.work / "p.zuvo").exists()


def test_a_configuration_just_under_the_limit_is_read(zuvo):
    _sparse_model(zuvo.work / "big.zuvo", 64 << 20)
    result = zuvo("inspect", "big.zuvo")
    assert result.status == 2 and "not JSON" in result.err  # read, then found to be zero bytes


# Standard input redirected from a file is read from where its descriptor
# is, and left past what was read, as cat reads it, by every command and for
# every input.
@pytest.mark.parametrize("args, given", [
    (["pack", "--export", "-", "--config", "config.json"], EXPORT),
    (["pack", "--export", "export.bin", "--config", "-"], CONFIG),
    (["pack", "--export", "export.bin", "--config", "config.json", "--custom-op-config", "-",
      "--custom-op", "export.bin"], CONFIG),
    (["inspect", "-"], None),
    (["unpack", "-", "-o", "out"], None),
])
def test_standard_input_is_read_from_its_offset(zuvo, args, given):
    (zuvo.work / "export.bin").write_bytes(EXPORT)
    (zuvo.work / "config.json").write_bytes(CONFIG)
    model = make_model(zuvo.work / "m.zuvo").read_bytes()
    skipped = b"read by the shell before"
    (zuvo.work / "in.bin").write_bytes(skipped + (model if given is None else given))
    if args[0] == "pack":
        args = args + ["-o", "new.zuvo"]
    with open(str(zuvo.work / "in.bin"), "rb") as f:
        f.seek(len(skipped))
        proc = _fork(zuvo, args, stdin=f, stdout=PIPE)
        out, err = proc.communicate(timeout=120)
        at = os.lseek(f.fileno(), 0, os.SEEK_CUR)
    assert (proc.returncode, err) == (0, b"")
    assert at == (zuvo.work / "in.bin").stat().st_size  # left past what was read, as cat leaves it
    if args[0] == "pack":
        ops = (CONFIG, EXPORT) if "--custom-op" in args else (None, None)
        expected = ZUVOModel.create_zuvo_model(2 if ops[0] else 1, EXPORT, CONFIG, *ops)
        assert (zuvo.work / "new.zuvo").read_bytes() == expected
    elif args[0] == "inspect":
        assert b"export blob:       1024 bytes" in out
    else:
        assert (zuvo.work / "out" / "export.bin").read_bytes() == EXPORT
        assert (zuvo.work / "out" / "config.json").read_bytes() == CONFIG


@pytest.mark.parametrize("source", ["/proc/self/status", "fifo", "standard input"])
@pytest.mark.parametrize("output", ["p.zuvo", "a pipe"])
def test_pack_reads_inputs_whose_size_is_not_their_length(zuvo, source, output):
    (zuvo.work / "config.json").write_bytes(CONFIG)
    args = ["pack", "--export", "-" if source == "standard input" else source, "--config", "config.json",
            "-o", "-" if output == "a pipe" else output]
    if source == "fifo":
        os.mkfifo(str(zuvo.work / "fifo"))
    proc = _fork(zuvo, args, stdin=PIPE, stdout=PIPE)
    if source == "fifo":
        with open(str(zuvo.work / "fifo"), "wb") as f:
            f.write(EXPORT * 300)
    out, err = proc.communicate(EXPORT * 300 if source == "standard input" else b"", timeout=60)
    assert proc.returncode == 0, err
    export = ZUVOModel.parse_data(out if output == "a pipe" else (zuvo.work / "p.zuvo").read_bytes())[1]
    if source == "/proc/self/status":
        assert export.startswith(b"Name:") and b"VmRSS" in export
    else:
        assert export == EXPORT * 300


@pytest.mark.parametrize("args, same", [
    (["unpack", "out/export.bin", "-o", "out"], ("out/export.bin", "out/export.bin")),
    (["unpack", "linked.zuvo", "-o", "out"], ("linked.zuvo", "out/config.json")),
    (["pack", "--export", "m.zuvo", "--config", "config.json", "-o", "m.zuvo"], ("m.zuvo", "m.zuvo")),
    (["pack", "--export", "export.bin", "--config", "config.json", "-o", "./config.json"],
     ("config.json", "./config.json")),
    (["pack", "--export", "export.bin", "--config", "config.json", "--custom-op-config", "k.bin",
      "--custom-op", "j.bin", "-o", "j.bin"], ("j.bin", "j.bin")),
])
def test_an_output_that_is_an_input_is_refused(zuvo, args, same):
    make_model(zuvo.work / "m.zuvo")
    for name, data in [("export.bin", EXPORT), ("config.json", CONFIG), ("k.bin", b"KK"), ("j.bin", b"JJJ")]:
        (zuvo.work / name).write_bytes(data)
    (zuvo.work / "out").mkdir()
    make_model(zuvo.work / "out" / "export.bin")
    os.link(str(zuvo.work / "m.zuvo"), str(zuvo.work / "out" / "config.json"))
    os.link(str(zuvo.work / "m.zuvo"), str(zuvo.work / "linked.zuvo"))
    before = {p: p.read_bytes() for p in zuvo.work.rglob("*") if p.is_file()}
    result = zuvo(*args)
    assert (result.status, result.out) == (2, "")
    assert result.err == "zuvo: error: %s and %s are the same file\n" % same
    assert {p: p.read_bytes() for p in zuvo.work.rglob("*") if p.is_file()} == before


# Standard output on one of the inputs (1<>FILE, >>FILE) is written through,
# so it would overwrite, or grow, the file it is made from.
@pytest.mark.parametrize("args, stdin, shown", [
    (["pack", "--export", "export.bin", "--config", "config.json", "-o", "-"], None, "config.json"),
    (["pack", "--export", "export.bin", "--config", "config.json", "-o", "/dev/stdout"], None, "config.json"),
    (["pack", "--export", "export.bin", "--config", "-", "-o", "-"], "config.json", "standard input"),
    (["pack", "--export", "config.json", "--config", "c2.json", "-o", "-"], None, "config.json"),
])
@pytest.mark.parametrize("mode", ["r+b", "ab"])
def test_standard_output_on_an_input_is_refused(zuvo, args, stdin, shown, mode):
    (zuvo.work / "export.bin").write_bytes(EXPORT)
    (zuvo.work / "config.json").write_bytes(CONFIG)
    (zuvo.work / "c2.json").write_bytes(CONFIG)
    with open(str(zuvo.work / "config.json"), mode) as out:
        with open(str(zuvo.work / (stdin or "export.bin")), "rb") as given:
            proc = _fork(zuvo, args, stdin=given, stdout=out)
            _, err = proc.communicate(timeout=120)
    assert proc.returncode == 2
    assert err == b"zuvo: error: %s and standard output are the same file\n" % shown.encode()
    assert (zuvo.work / "config.json").read_bytes() == CONFIG


def test_a_link_to_an_input_at_an_output_name_is_replaced_not_refused(zuvo):
    make_model(zuvo.work / "m.zuvo")
    (zuvo.work / "out").mkdir()
    os.symlink("../m.zuvo", str(zuvo.work / "out" / "export.bin"))
    assert zuvo("unpack", "m.zuvo", "-o", "out").status == 0
    assert (zuvo.work / "m.zuvo").read_bytes() == v1() and (zuvo.work / "out" / "export.bin").read_bytes() == EXPORT


def test_pack_to_a_terminal_is_refused(zuvo):
    import pty

    (zuvo.work / "export.bin").write_bytes(EXPORT)
    (zuvo.work / "config.json").write_bytes(CONFIG)
    machine.need("terminal")
    master, slave = pty.openpty()
    if not os.isatty(slave):
        os.close(master)
        os.close(slave)
        pytest.skip("a pseudo-terminal does not count as a terminal here (emulation)")
    proc = _fork(zuvo, ["pack", "--export", "export.bin", "--config", "config.json", "-o", "-"], stdout=slave)
    os.close(slave)
    _, err = proc.communicate(timeout=60)
    os.close(master)
    assert proc.returncode == 2
    assert err == (b"zuvo: error: standard output is a terminal: a model file is not written to one "
                   b"(give -o FILE, or redirect)\n")


@pytest.mark.parametrize("args, made", [
    (["unpack", "x.bin", "-o", "new1/new2/new3"], "new1"),
    (["unpack", "m.zuvo", "-o", "new1/new2/m.zuvo/new3"], "new1"),
    (["pack", "--export", "export.bin", "--config", "config.json", "--custom-op-config", "nope", "--custom-op",
      "export.bin", "-o", "new1/new2/p.zuvo"], "new1"),
])
def test_a_failed_run_removes_the_directories_it_made(zuvo, args, made):
    (zuvo.work / "x.bin").write_bytes(b"\0" * 1000)
    make_model(zuvo.work / "m.zuvo")
    (zuvo.work / "export.bin").write_bytes(EXPORT)
    (zuvo.work / "config.json").write_bytes(CONFIG)
    (zuvo.work / "new1").mkdir() if "m.zuvo/" in args[-1] else None
    if "m.zuvo/" in args[-1]:
        make_model(zuvo.work / "new1" / "new2" / "m.zuvo") if (zuvo.work / "new1" / "new2").mkdir() is None else None
    before = sorted(str(p) for p in zuvo.work.rglob("*"))
    result = zuvo(*args)
    assert result.status == 2 and result.err.count("\n") == 1
    assert sorted(str(p) for p in zuvo.work.rglob("*")) == before


@pytest.mark.parametrize("args, message", [
    (["inspect", ""], "a file name is empty"),
    (["targets", ""], "a file name is empty"),
    (["unpack", "m.zuvo", "-o", ""], "a file name is empty"),
    (["pack", "--export", "", "--config", "config.json", "-o", "p.zuvo"], "a file name is empty"),
    (["pack", "--export", "export.bin", "--config", "config.json", "-o", ""], "a file name is empty"),
    (["unpack", "m.zuvo", "-o", "afile/sub"], "afile: Not a directory"),
    (["inspect", "afile/m.zuvo"], "afile/m.zuvo: Not a directory"),
    (["inspect", "a\nb"], "a\\nb: No such file or directory"),
])
def test_messages_name_the_real_cause(zuvo, args, message):
    make_model(zuvo.work / "m.zuvo")
    (zuvo.work / "export.bin").write_bytes(EXPORT)
    (zuvo.work / "config.json").write_bytes(CONFIG)
    (zuvo.work / "afile").write_bytes(b"")
    result = zuvo(*args)
    assert (result.status, result.out, result.err) == (2, "", "zuvo: error: %s\n" % message)


@pytest.mark.parametrize("config, message", [
    (b'{"a": 1, "b": 2, "a": 3}', 'the configuration is not strict JSON (it holds the key "a" twice)'),
    (b'{"x": {"k": 1, "k": 1}}', 'the configuration is not strict JSON (it holds the key "k" twice)'),
    (b'{"a": 1e999}', "the configuration is not strict JSON (it holds 1e999)"),
    (b'{"a": -1E400}', "the configuration is not strict JSON (it holds -1E400)"),
    (b'{"a": Infinity}', "the configuration is not strict JSON (it holds Infinity)"),
    pytest.param(b'{"a": 1%se999}' % (b"0" * 300000),
                 "the configuration is not strict JSON (it holds 1%s... (300005 characters))" % ("0" * 199),
                 id="a long number"),
    pytest.param(b'{"%s": 1, "%s": 2}' % (b"k" * 300000, b"k" * 300000),
                 'the configuration is not strict JSON (it holds the key "%s... (300000 characters)" twice)'
                 % ("k" * 200), id="a long key"),
])
@pytest.mark.parametrize("command", ["inspect", "inspect --json", "targets", "pack", "pack --no-check"])
def test_one_rule_for_configurations_that_are_not_strict_json(zuvo, config, message, command):
    make_model(zuvo.work / "m.zuvo", config=config)
    (zuvo.work / "export.bin").write_bytes(EXPORT)
    (zuvo.work / "c.json").write_bytes(config)
    args = {"inspect": ["inspect", "m.zuvo"], "inspect --json": ["inspect", "--json", "m.zuvo"],
            "targets": ["targets", "m.zuvo"],
            "pack": ["pack", "--export", "export.bin", "--config", "c.json", "-o", "p.zuvo"],
            "pack --no-check": ["pack", "--no-check", "--export", "export.bin", "--config", "c.json", "-o",
                                "p.zuvo"]}[command]
    result = zuvo(*args)
    where = "c.json" if command.startswith("pack") else "m.zuvo"
    assert (result.status, result.out, result.err) == (2, "", "zuvo: error: %s: %s\n" % (where, message))
    assert not (zuvo.work / "p.zuvo").exists()
    unpacked = zuvo("unpack", "m.zuvo", "-o", "out")  # the blobs are still recovered
    assert unpacked.status == 0 and "zuvo: warning: m.zuvo: %s" % message in unpacked.err


def test_a_soc_table_that_cannot_be_created_names_its_directory(zuvo, monkeypatch):
    from zizuvovu.api.npu_config import chipmatch

    table = os.path.join(str(zuvo.config_dir), "chipmatch.yml")

    def refused():
        raise PermissionError(13, "Permission denied", os.path.join(str(zuvo.config_dir), ".chipmatch.yml.1.tmp"))
    monkeypatch.setattr(chipmatch, "get_chipmatch", refused)
    result = zuvo("targets")
    assert (result.status, result.out) == (2, "")
    assert result.err == "zuvo: error: %s: Permission denied (creating it in %s)\n" % (table, zuvo.config_dir)
