import collections
import inspect
import json
import ntpath
import os
import platform
import struct
import subprocess
import sys
import textwrap
import types

import pytest

import zizuvovu
import zizuvovu.api
from reference import zuvo_platform_utils as reference_pu
from zizuvovu.api import zuvo_log
from zizuvovu.api import zuvo_platform_utils as pu
from zizuvovu.api.npu_config import chipmatch
from zizuvovu.api.zuvo_model import ZUVOModel

RULE = "*" * 50
FILLED = "Target platforms filled in ZUVO model:         {}"
SUPPORTED = "Target platforms supported by this ZUVO model: {}"
BUILTIN_FAMILIES = ("chip family 1: ZS4130,ZS4150\n"
                    "chip family 2: ZS4190\n"
                    "chip family 3: ZS4110\n"
                    "chip family 4: ZS4170")


def write_model(path, config, export=b"\x00" * 16):
    """A version-1 container holding `config` (bytes, or an object dumped as JSON)."""
    if not isinstance(config, bytes):
        config = json.dumps(config).encode()
    path.write_bytes(ZUVOModel.create_zuvo_model(1, export, config, None, None))
    return str(path)


def write_table(config_dir, rows):
    """Writes a chipmatch.yml whose SoC table is rows: [(soc, npu_model), ...]."""
    lines = ["SoCs:" + ("" if rows else " {}")]
    for soc, npu in rows:
        lines += ["    %s:" % soc, "        npu_model: %s" % npu,
                  "        npu_inside: true", "        npu_assemble: false"]
    (config_dir / "chipmatch.yml").write_text("\n".join(lines) + "\n")


@pytest.fixture(params=[pu, reference_pu], ids=["native", "reference"])
def form(request):
    """The module under test: zuvo_platform_utils or its plain-Python form."""
    return request.param


# ---- the module itself ----

def test_attributes_in_order_with_their_values():
    names = [n for n in vars(pu) if not (n.startswith("__") and n.endswith("__"))]
    assert names == [
        "platform", "os", "json", "OrderedDict", "ZUVOModel", "zuvoLog",
        "get_npu_model_from_target", "get_all_targets_ordered_by_npu", "get_cpus_with_npu",
        "initpy_file_path", "ROOT_DIR", "get_host_os_platform", "os_platform",
        "platform_machine", "get_libzuvo_api_require_dll_dir", "list_support_target_platform",
    ]
    assert pu.platform is platform and pu.os is os and pu.json is json
    assert pu.OrderedDict is collections.OrderedDict
    assert pu.ZUVOModel is ZUVOModel
    assert pu.zuvoLog is zuvo_log.ZUVOLog
    assert pu.get_npu_model_from_target is chipmatch.get_npu_model_from_target
    assert pu.get_all_targets_ordered_by_npu is chipmatch.get_all_targets_ordered_by_npu
    assert pu.get_cpus_with_npu is chipmatch.get_cpus_with_npu
    assert pu.initpy_file_path == zizuvovu.api.__file__
    assert pu.ROOT_DIR == os.path.dirname(os.path.abspath(zizuvovu.__file__))
    assert pu.ROOT_DIR == chipmatch.ROOT_DIR
    assert pu.platform_machine == platform.machine()
    assert pu.os_platform == pu.get_host_os_platform()


def test_doc_texts_and_signatures():
    assert pu.get_host_os_platform.__doc__ is None
    assert pu.list_support_target_platform.__doc__ is None
    assert pu.get_libzuvo_api_require_dll_dir.__doc__ == (
        "\n    This interface only for windows\n    :return: dll directory path\n    ")
    assert str(inspect.signature(pu.list_support_target_platform)) == "(model_path)"
    assert str(inspect.signature(pu.get_host_os_platform)) == "()"


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True)


@pytest.mark.parametrize("stub_module, missing", [
    ("zizuvovu.api.zuvo_log", "ZUVOLog"),
    ("zizuvovu.api.npu_config.chipmatch", "get_cpus_with_npu"),
])
def test_import_fails_when_a_sibling_name_is_missing(stub_module, missing):
    proc = run_python("""
        import sys, types
        real = __import__(%(mod)r, fromlist=["x"])
        stub = types.ModuleType(%(mod)r)
        stub.__dict__.update({k: v for k, v in vars(real).items() if k != %(name)r})
        sys.modules[%(mod)r] = stub
        try:
            import zizuvovu.api.zuvo_platform_utils
        except ImportError as exc:
            print("ImportError:", exc)
        print("zizuvovu.api.zuvo_platform_utils" in sys.modules)
    """ % {"mod": stub_module, "name": missing})
    assert proc.returncode == 0, proc.stderr
    first, second = proc.stdout.splitlines()
    assert first.startswith("ImportError: cannot import name '%s'" % missing)
    assert second == "False"


# ---- Part: host platform ----

@pytest.mark.parametrize("system, bits, tag", [
    ("Linux", "64bit", "Linux_x64"),
    ("Linux", "32bit", "Linux_x32"),
    ("Windows", "64bit", "Windows_x64"),
    ("Windows", "32bit", "Windows_x32"),
    ("Darwin", "64bit", "macOS_x64"),
    ("Darwin", "32bit", "macOS_x32"),
    ("darwin", "64bit", "darwin_x64"),   # only the exact name becomes macOS
    ("", "64bit", "_x64"),
    ("", "32bit", "_x32"),
    ("Linux", "", "Linux_x32"),
    ("Linux", "64", "Linux_x32"),
])
def test_host_platform_tag(form, monkeypatch, system, bits, tag):
    at_import = form.os_platform
    monkeypatch.setattr(platform, "system", lambda: system)
    monkeypatch.setattr(platform, "architecture", lambda: (bits, "ELF"))
    assert form.get_host_os_platform() == tag
    assert form.os_platform == at_import


def test_host_platform_reads_module_global_platform(form, monkeypatch):
    calls = []

    def system():
        calls.append("system")
        return "Windows"

    def architecture():
        calls.append("architecture")
        return ["64bit"]

    monkeypatch.setattr(form, "platform", types.SimpleNamespace(system=system, architecture=architecture))
    assert form.get_host_os_platform() == "Windows_x64"
    assert calls == ["system", "architecture"]


def test_host_platform_passes_errors_through(form, monkeypatch):
    def broken():
        raise RuntimeError("no uname")

    monkeypatch.setattr(platform, "system", broken)
    with pytest.raises(RuntimeError, match="no uname"):
        form.get_host_os_platform()


@pytest.mark.skipif(platform.system() != "Linux" or platform.architecture()[0] != "64bit",
                    reason="needs a 64-bit interpreter on Linux")
def test_on_64bit_linux(form):
    assert form.os_platform == "Linux_x64"
    assert form.get_libzuvo_api_require_dll_dir() is None


# ---- Part: Windows library directory ----

DLL_SUBDIR = "api\\lib\\hardware\\Windows_x64"


@pytest.mark.parametrize("tag, expected", [
    ("Windows_x64", lambda root: os.path.join(root, DLL_SUBDIR)),
    ("Windows_x32", None),
    ("Linux_x64", None),
    ("windows_x64", None),
    ("macOS_x64", None),
])
def test_dll_dir_follows_os_platform(form, monkeypatch, tag, expected):
    monkeypatch.setattr(form, "os_platform", tag)
    result = form.get_libzuvo_api_require_dll_dir()
    if expected is None:
        assert result is None
    else:
        assert result == expected(form.ROOT_DIR)
        assert result == form.ROOT_DIR + os.sep + DLL_SUBDIR
        assert len(DLL_SUBDIR) == 28


def test_dll_dir_with_windows_path_rules(form, monkeypatch):
    monkeypatch.setattr(form, "os_platform", "Windows_x64")
    monkeypatch.setattr(form, "ROOT_DIR", "D:\\py\\zizuvovu")
    monkeypatch.setattr(form, "os", types.SimpleNamespace(path=ntpath))
    assert form.get_libzuvo_api_require_dll_dir() == "D:\\py\\zizuvovu\\api\\lib\\hardware\\Windows_x64"


MISSING = object()


# os and ROOT_DIR are read from the module at the call; either one failing fails it
@pytest.mark.parametrize("os_value, root_value, error, match", [
    (MISSING, "/r", NameError, "'os'"),
    (5, "/r", AttributeError, "'path'"),
    (types.SimpleNamespace(path=types.SimpleNamespace()), "/r", AttributeError, "'join'"),
    (os, MISSING, NameError, "'ROOT_DIR'"),
    (os, None, TypeError, None),
])
def test_dll_dir_lookup_order(monkeypatch, os_value, root_value, error, match):
    monkeypatch.setattr(pu, "os_platform", "Windows_x64")
    for name, value in [("os", os_value), ("ROOT_DIR", root_value)]:
        if value is MISSING:
            monkeypatch.delattr(pu, name)
        else:
            monkeypatch.setattr(pu, name, value)
    with pytest.raises(error, match=match):
        pu.get_libzuvo_api_require_dll_dir()


def test_dll_dir_does_not_look_at_the_host_again(form, monkeypatch):
    monkeypatch.setattr(form, "os_platform", "Linux_x64")
    monkeypatch.setattr(platform, "system", lambda: "Windows")
    monkeypatch.setattr(platform, "architecture", lambda: ("64bit", "WindowsPE"))
    assert form.get_libzuvo_api_require_dll_dir() is None


# ---- Part: listing of all targets ----

def test_all_targets_with_builtin_table(form, chipmatch_root, record_log):
    log = record_log(form)
    assert form.list_support_target_platform(None) is None
    assert log.calls == [("p", RULE), ("p", "All ZUVO Toolkit supported target platforms:"),
                         ("p", BUILTIN_FAMILIES), ("p", RULE)]
    assert (chipmatch_root / "chipmatch.yml").exists()


@pytest.mark.parametrize("families, text", [
    ({}, ""),
    ({"A": ["ZS1"]}, "chip family 1: ZS1"),
    (collections.OrderedDict([("B", ("ZS2", "ZS1")), ("A", ["ZS3"])]),
     "chip family 1: ZS2,ZS1\nchip family 2: ZS3"),
    ({"A": "XYZ"}, "chip family 1: X,Y,Z"),           # a text is joined char by char
    ({"A": ["ZS1\n", "\n"]}, "chip family 1: ZS1\n,"),  # every trailing break goes
    ({"A": []}, "chip family 1: "),
])
def test_all_targets_families(form, monkeypatch, record_log, families, text):
    monkeypatch.setattr(form, "get_all_targets_ordered_by_npu", lambda: families)
    log = record_log(form)
    assert form.list_support_target_platform(model_path=None) is None
    assert log.calls == [("p", RULE), ("p", "All ZUVO Toolkit supported target platforms:"),
                         ("p", text), ("p", RULE)]


def test_all_targets_with_empty_table_file(form, chipmatch_root, record_log):
    write_table(chipmatch_root, [])
    log = record_log(form)
    form.list_support_target_platform(None)
    assert log.calls[2] == ("p", "")


@pytest.mark.parametrize("families, error", [
    ({"A": ["ZS1", 5]}, TypeError),
    ({"A": None}, TypeError),
    ([("A", ["ZS1"])], AttributeError),   # no items()
])
def test_all_targets_errors_come_before_any_output(form, monkeypatch, record_log, families, error):
    monkeypatch.setattr(form, "get_all_targets_ordered_by_npu", lambda: families)
    log = record_log(form)
    with pytest.raises(error):
        form.list_support_target_platform(None)
    assert log.calls == []


# ---- Part: listing of a model's targets ----

@pytest.mark.parametrize("config, filled, supported", [
    ({"target_platform": ["ZS4150"]}, ["ZS4150"], ["ZS4130", "ZS4150"]),
    ({"target_platform": ["zs4190", "ZS4130", "bogus"]}, ["zs4190", "ZS4130", "bogus"], ["ZS4190"]),
    ({"name": "m", "target_platform": ["ZS4170"]}, ["ZS4170"], ["ZS4170"]),
    # the NPU model cannot be determined: the supported list is empty
    ({"target_platform": []}, [], []),
    ({"target_platform": ["ZS9999"]}, ["ZS9999"], []),
    ({"target_platform": ""}, "", []),
    ({}, [], []),                                  # zs2010 is not in the built-in table
    ({"target_platform": "ZS4150"}, "ZS4150", []),  # a text: "Z" is what is looked up
])
def test_model_listing_with_builtin_table(form, tmp_path, chipmatch_root, record_log, config, filled, supported):
    path = write_model(tmp_path / "m.zuvo", config)
    log = record_log(form)
    result = form.list_support_target_platform(path)
    assert type(result) is collections.OrderedDict
    assert list(result.items()) == [("filled_target_platform", filled),
                                    ("support_target_platform", supported)]
    assert log.calls == [("p", RULE), ("p", FILLED.format(filled)),
                         ("p", SUPPORTED.format(supported)), ("p", RULE)]


def test_model_listing_message_layout(form, tmp_path, chipmatch_root, record_log):
    log = record_log(form)
    form.list_support_target_platform(write_model(tmp_path / "m.zuvo", {"target_platform": ["ZS4150"]}))
    filled, supported = log.calls[1][1], log.calls[2][1]
    assert filled == "Target platforms filled in ZUVO model:         ['ZS4150']"
    assert supported == "Target platforms supported by this ZUVO model: ['ZS4130', 'ZS4150']"
    assert filled.index("[") == supported.index("[") == 47


def test_model_without_targets_uses_zs2010(form, tmp_path, chipmatch_root, record_log):
    write_table(chipmatch_root, [("ZS4130", "ZVNPU-B"), ("ZS2010", "ZVNPU-X"),
                                 ("ZS2020", "ZVNPU-X"), ("ZS4150", "ZVNPU-B")])
    log = record_log(form)
    result = form.list_support_target_platform(write_model(tmp_path / "m.zuvo", {"other": 1}))
    assert result == collections.OrderedDict([("filled_target_platform", []),
                                              ("support_target_platform", ["ZS2010", "ZS2020"])])
    assert log.calls[1] == ("p", FILLED.format([]))


def test_model_listing_accepts_path_objects_and_keyword(form, tmp_path, chipmatch_root, record_log):
    path = tmp_path / "m.zuvo"
    write_model(path, {"target_platform": ["ZS4110"]})
    record_log(form)
    result = form.list_support_target_platform(model_path=path)
    assert result["support_target_platform"] == ["ZS4110"]


def test_model_listing_calls_load_with_the_path_only(form, monkeypatch, record_log, chipmatch_root):
    loads = []

    class FakeModel(object):
        config_data = None

        def load(self, *args, **kwargs):
            loads.append((args, kwargs))
            self.config_data = b'{"target_platform": ["ZS4190"]}'
            return 0

    monkeypatch.setattr(form, "ZUVOModel", FakeModel)
    record_log(form)
    result = form.list_support_target_platform("anything")
    assert loads == [(("anything",), {})]
    assert result["support_target_platform"] == ["ZS4190"]


def test_model_listing_reads_ordered_dict_at_call_time(form, monkeypatch, tmp_path, chipmatch_root, record_log):
    class Recording(collections.OrderedDict):
        pass

    monkeypatch.setattr(form, "OrderedDict", Recording)
    record_log(form)
    result = form.list_support_target_platform(write_model(tmp_path / "m.zuvo", {"target_platform": ["ZS4150"]}))
    assert type(result) is Recording


def test_model_listing_does_not_change_the_file(form, tmp_path, chipmatch_root, record_log):
    path = tmp_path / "m.zuvo"
    write_model(path, {"target_platform": ["ZS4150"]})
    before = path.read_bytes()
    record_log(form)
    form.list_support_target_platform(str(path))
    assert path.read_bytes() == before


def not_a_model(tmp_path):
    path = tmp_path / "not-a-model.bin"
    path.write_bytes(b"PK\x03\x04" + b"\x00" * 60)
    return str(path)


def raw_file(data):
    def make(tmp_path):
        path = tmp_path / "raw.zuvo"
        path.write_bytes(data)
        return str(path)
    return make


def model_with(config):
    return lambda tmp_path: write_model(tmp_path / "m.zuvo", config)


@pytest.mark.parametrize("make_path, error, match", [
    (lambda tmp_path: str(tmp_path / "missing.zuvo"), FileNotFoundError, "missing.zuvo"),
    (lambda tmp_path: "", FileNotFoundError, None),
    (lambda tmp_path: str(tmp_path), IsADirectoryError, None),
    (not_a_model, ValueError, r"not-a-model\.bin is not a ZUVO model file$"),
    (raw_file(b"ZUVO"), struct.error, None),
    (raw_file(struct.pack("<QQ", 0x4F56555A, 1)), struct.error, None),
    (model_with(b"\xff\xfe"), UnicodeDecodeError, None),
    (model_with(b"{'target_platform': []}"), json.JSONDecodeError, None),
    (model_with(b""), json.JSONDecodeError, None),
    (model_with(["ZS4150"]), AttributeError, "keys"),
    (model_with({"target_platform": 7}), TypeError, None),
    (model_with({"target_platform": [7]}), AttributeError, "upper"),
])
def test_model_listing_errors_print_nothing(form, tmp_path, chipmatch_root, record_log, make_path, error, match):
    path = make_path(tmp_path)
    log = record_log(form)
    with pytest.raises(error, match=match):
        form.list_support_target_platform(path)
    assert log.calls == []


def test_not_a_model_message_names_a_path_object(form, tmp_path, record_log):
    path = tmp_path / "x.bin"
    path.write_bytes(b"\x00" * 64)
    record_log(form)
    with pytest.raises(ValueError) as info:
        form.list_support_target_platform(path)
    assert str(info.value) == "%s is not a ZUVO model file" % path


def test_log_error_stops_the_output(form, tmp_path, chipmatch_root, monkeypatch):
    calls = []

    class FailingLog(object):
        def p(self, text):
            calls.append(text)
            if len(calls) == 2:
                raise RuntimeError("console gone")

    monkeypatch.setattr(form, "zuvoLog", FailingLog())
    with pytest.raises(RuntimeError, match="console gone"):
        form.list_support_target_platform(write_model(tmp_path / "m.zuvo", {"target_platform": ["ZS4150"]}))
    assert calls == [RULE, FILLED.format(["ZS4150"])]
