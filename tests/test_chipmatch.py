import multiprocessing
import os
import pathlib
import threading

import pytest
import yaml as pyyaml
from examples import examples
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import zizuvovu
import zizuvovu.api.npu_config
from reference import chipmatch as reference_chipmatch
from zizuvovu.api.npu_config import chipmatch
from zizuvovu.api.zuvo_log import ZUVOLog
from zizuvovu.utils import yaml_parser

pytestmark = pytest.mark.usefixtures("chipmatch_root")

# Taken at import, before any fixture redirects it.
PACKAGE_ROOT_DIR = chipmatch.ROOT_DIR

SOCS = ["ZS4130", "ZS4150", "ZS4190", "ZS4110", "ZS4170"]
MODELS = ["ZVNPU-B", "ZVNPU-B", "ZVNPU-D", "ZVNPU-C", "ZVNPU-A"]
BUILTIN = {
    soc: {"npu_model": model, "npu_inside": True, "npu_assemble": False}
    for soc, model in zip(SOCS, MODELS)
}
FUNCTIONS = [
    "get_chipmatch",
    "get_npu_model_from_target",
    "get_all_targets_ordered_by_npu",
    "get_cpus_with_npu",
    "is_target_compatible",
    "get_support_target_soc",
    "get_target_npu_model",
    "get_npu_inside_soc",
    "get_npu_assemble_soc",
]
SEP = "####################"
UNSUPPORTED = "The target_platform contains platforms that are not currently supported."
INCOMPATIBLE = "The target_platform contains incompatible NPU models, it`s not supported."


@pytest.fixture(params=[chipmatch, reference_chipmatch], ids=["native", "reference"])
def form(request):
    """The module under test: chipmatch or its plain-Python form."""
    return request.param


def ordered(value):
    """Nested dicts as nested lists of pairs, so that key order is compared too."""
    if isinstance(value, dict):
        return [(k, ordered(v)) for k, v in value.items()]
    return value


def write_config(config, text):
    (config / "chipmatch.yml").write_text(text)


def write_table(config, table):
    with open(str(config / "chipmatch.yml"), "w") as f:
        yaml_parser.dump({"SoCs": table}, f, 4)


# ---- the module ----


def test_module_namespace():
    names = [k for k in vars(chipmatch) if not k.startswith("__")]
    assert names == ["os", "yaml", "zuvoLog", "current_file_path", "ROOT_DIR"] + FUNCTIONS
    assert chipmatch.os is os
    assert chipmatch.yaml is yaml_parser
    assert chipmatch.zuvoLog is ZUVOLog
    assert chipmatch.current_file_path == zizuvovu.api.npu_config.__file__
    assert PACKAGE_ROOT_DIR == os.path.dirname(os.path.abspath(zizuvovu.__file__))
    for name in FUNCTIONS:
        assert getattr(chipmatch, name).__doc__ is None


def test_shipped_file_matches_the_builtin_table(chipmatch_root):
    shipped = pathlib.Path(PACKAGE_ROOT_DIR, "config", "chipmatch.yml")
    chipmatch.get_chipmatch()
    created = chipmatch_root / "chipmatch.yml"
    with open(str(shipped)) as f:
        shipped_doc = yaml_parser.load(f)
    with open(str(created)) as f:
        created_doc = yaml_parser.load(f)
    assert ordered(shipped_doc) == ordered(created_doc) == ordered({"SoCs": BUILTIN})


# ---- the configuration file ----


def test_first_call_creates_the_file_and_later_calls_only_read(form, chipmatch_root):
    path = chipmatch_root / "chipmatch.yml"
    table = form.get_chipmatch()
    assert ordered(table) == ordered(BUILTIN)
    assert os.listdir(str(chipmatch_root)) == ["chipmatch.yml"]
    with open(str(path)) as f:
        assert ordered(yaml_parser.load(f)) == ordered({"SoCs": BUILTIN})

    before = path.stat()
    again = form.get_chipmatch()
    assert again == table and again is not table
    after = path.stat()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)


def test_existing_file_is_never_rewritten(form, chipmatch_root):
    text = "# hand-written\nSoCs:\n  X1: {npu_model: M, npu_inside: false, npu_assemble: true}\nextra: 1\n"
    write_config(chipmatch_root, text)
    assert form.get_support_target_soc() == ["X1"]
    assert form.get_npu_assemble_soc() == ["X1"]
    assert form.get_npu_inside_soc() == []
    assert (chipmatch_root / "chipmatch.yml").read_text() == text


def test_every_call_reads_the_file_again(form, chipmatch_root):
    assert form.get_npu_model_from_target("zs4170") == "ZVNPU-A"
    write_table(chipmatch_root, {"ZS4170": {"npu_model": "ZVNPU-Q", "npu_inside": False, "npu_assemble": True}})
    assert form.get_npu_model_from_target("zs4170") == "ZVNPU-Q"
    assert form.get_npu_assemble_soc() == ["ZS4170"]
    (chipmatch_root / "chipmatch.yml").unlink()
    assert form.get_npu_model_from_target("zs4170") == "ZVNPU-A"
    assert form.get_support_target_soc() == SOCS


def test_root_dir_is_read_at_every_call(form, tmp_path, monkeypatch):
    other = tmp_path / "other"
    (other / "config").mkdir(parents=True)
    write_table(other / "config", {"ZZ1": {"npu_model": "N", "npu_inside": True, "npu_assemble": False}})
    assert form.get_support_target_soc() == SOCS
    monkeypatch.setattr(form, "ROOT_DIR", str(other))
    assert form.get_support_target_soc() == ["ZZ1"]


def test_missing_config_directory_raises_and_creates_nothing(form, tmp_path, monkeypatch):
    monkeypatch.setattr(form, "ROOT_DIR", str(tmp_path / "nowhere"))
    for call in (form.get_chipmatch, lambda: form.get_npu_model_from_target(5)):
        with pytest.raises(FileNotFoundError):
            call()
    assert not (tmp_path / "nowhere").exists()


@pytest.mark.parametrize(
    "removed, call, missing, files",
    [
        (["ROOT_DIR"], lambda: chipmatch.get_chipmatch(), "ROOT_DIR", []),
        (["os"], lambda: chipmatch.get_chipmatch(), "os", []),
        (["yaml"], lambda: chipmatch.get_support_target_soc(), "yaml", []),
        (["get_chipmatch"], lambda: chipmatch.get_npu_model_from_target(None), "get_chipmatch", []),
        (["zuvoLog"], lambda: chipmatch.is_target_compatible(["x"]), "zuvoLog", ["chipmatch.yml"]),
    ],
)
def test_module_names_are_looked_up_at_call_time(chipmatch_root, monkeypatch, removed, call, missing, files):
    for name in removed:
        monkeypatch.delattr(chipmatch, name)
    with pytest.raises(NameError) as info:
        call()
    assert str(info.value) == "name '%s' is not defined" % missing
    assert os.listdir(str(chipmatch_root)) == files


class _FailingDump(object):
    """Stands in for the YAML module: dump writes half a document, then fails."""

    def dump(self, data, stream, indent):
        stream.write("SoCs:\n    ZS41")
        stream.flush()
        raise RuntimeError("disk full")

    load = staticmethod(yaml_parser.load)


class _DirectoryInTheWay(object):
    """Stands in for os: everything as usual, except that another process
    makes a directory at chipmatch.yml just after it was found missing, so
    that the file cannot take its name."""

    def __init__(self):
        self.path = self

    def __getattr__(self, name):  # as os, and as os.path
        return getattr(os.path if hasattr(os.path, name) else os, name)

    def exists(self, path):
        if os.path.basename(path) == "chipmatch.yml":
            os.mkdir(path)
            return False
        return os.path.exists(path)


@pytest.mark.parametrize(
    "name, stand_in, error, left",
    [("yaml", _FailingDump(), RuntimeError, []),
     ("os", _DirectoryInTheWay(), IsADirectoryError, ["chipmatch.yml"])],  # the directory, no temporary
)
def test_failed_creation_leaves_no_file_behind(form, chipmatch_root, monkeypatch, name, stand_in, error, left):
    with monkeypatch.context() as m:
        m.setattr(form, name, stand_in)
        with pytest.raises(error):
            form.get_support_target_soc()
        assert os.listdir(str(chipmatch_root)) == left
    for directory in left:
        os.rmdir(str(chipmatch_root / directory))
    # The file is simply missing, so the next call creates it properly.
    assert form.get_support_target_soc() == SOCS
    assert os.listdir(str(chipmatch_root)) == ["chipmatch.yml"]


class _Managed(object):
    """What a replacement `open` returns: __enter__ hands out the real file,
    __exit__ records how the block ended and may swallow its error."""

    def __init__(self, events, path, mode, swallow):
        self._events, self._mode, self._swallow = events, mode, swallow
        self._file = open(path, mode)

    def __enter__(self):
        self._events.append(("enter", self._mode))
        return self._file

    def __exit__(self, kind, value, tb):
        self._events.append(("exit", self._mode, kind if kind is None else kind.__name__))
        self._file.close()
        return self._swallow


@pytest.mark.parametrize(
    "text, swallow, error, events",
    [
        (None, False, None, [("enter", "x"), ("exit", "x", None), ("enter", "r"), ("exit", "r", None)]),
        ("SoCs: {A: {npu_model: M}}\n", False, None, [("enter", "r"), ("exit", "r", None)]),
        ("SoCs: [\n", False, pyyaml.YAMLError, [("enter", "r"), ("exit", "r", "ParserError")]),
        # An __exit__ that returns true: the block is left with the load's error all
        # the same, and the call fails (with which error is left open).
        ("SoCs: [\n", True, Exception, [("enter", "r"), ("exit", "r", "ParserError")]),
    ],
)
def test_files_are_used_as_context_managers(chipmatch_root, monkeypatch, text, swallow, error, events):
    if text is not None:
        write_config(chipmatch_root, text)
    seen = []
    monkeypatch.setattr(chipmatch, "open", lambda path, mode: _Managed(seen, path, mode, swallow), raising=False)
    if error is None:
        assert chipmatch.get_support_target_soc() == (SOCS if text is None else ["A"])
    else:
        with pytest.raises(error):
            chipmatch.get_support_target_soc()
    assert seen == events
    assert os.listdir(str(chipmatch_root)) == ["chipmatch.yml"]


class _NotAManager(object):
    def __init__(self, path, mode):
        pass

    def close(self):
        pass


class _EnterOnly(_NotAManager):
    def __enter__(self):
        return self


@pytest.mark.parametrize("kind", [_NotAManager, _EnterOnly])
@pytest.mark.parametrize("text", [None, "SoCs: {}\n"])
def test_a_file_that_is_no_context_manager_fails_the_call(chipmatch_root, monkeypatch, kind, text):
    if text is not None:
        write_config(chipmatch_root, text)
    monkeypatch.setattr(chipmatch, "open", kind, raising=False)
    # A with block raises TypeError (AttributeError before 3.11); either will do.
    with pytest.raises((TypeError, AttributeError)):
        chipmatch.get_chipmatch()
    assert os.listdir(str(chipmatch_root)) == ([] if text is None else ["chipmatch.yml"])


def test_python_tags_are_refused(form, chipmatch_root, tmp_path):
    marker = tmp_path / "ran"
    write_config(
        chipmatch_root,
        "SoCs: !!python/object/apply:os.system ['touch %s']\n" % marker,
    )
    with pytest.raises(pyyaml.YAMLError):
        form.get_chipmatch()
    assert not marker.exists()
    write_config(chipmatch_root, "SoCs:\n  A: !!python/name:os.system\n")
    with pytest.raises(pyyaml.YAMLError):
        form.get_support_target_soc()


@pytest.mark.parametrize(
    "function, args, text, error",
    [
        ("get_chipmatch", (), "", TypeError),  # an empty document is None
        ("get_chipmatch", (), "other: 1\n", KeyError),
        ("get_chipmatch", (), "SoCs: [\n", pyyaml.YAMLError),
        ("get_support_target_soc", (), "SoCs:\n", AttributeError),
        ("get_npu_inside_soc", (), "SoCs: [ZS4130]\n", AttributeError),
        ("get_all_targets_ordered_by_npu", (), "SoCs:\n  A: {npu_inside: true}\n", KeyError),
        ("get_npu_inside_soc", (), "SoCs:\n  A: {npu_model: M}\n", KeyError),
        ("get_npu_assemble_soc", (), "SoCs:\n  A: {npu_model: M, npu_inside: true}\n", KeyError),
        ("get_cpus_with_npu", ("m",), "SoCs:\n  A: {npu_inside: true}\n", KeyError),
        ("is_target_compatible", (["a"],), "SoCs:\n  A: {npu_inside: true}\n", KeyError),
        ("get_target_npu_model", ("A",), "SoCs:\n  A: 5\n", TypeError),
    ],
)
def test_broken_documents_raise(form, chipmatch_root, record_log, function, args, text, error):
    log = record_log(form)
    write_config(chipmatch_root, text)
    with pytest.raises(error):
        getattr(form, function)(*args)
    assert log.calls == []


def test_only_the_requested_record_is_consulted(form, chipmatch_root):
    write_config(chipmatch_root, "SoCs:\n  A: {other: 1}\n  B: {npu_model: MB}\n")
    assert form.get_target_npu_model("B") == "MB"
    assert form.get_npu_model_from_target("b") == "MB"
    assert form.get_support_target_soc() == ["A", "B"]


# ---- lookups ----


@pytest.mark.parametrize(
    "function, args, expected",
    [
        ("get_support_target_soc", (), SOCS),
        ("get_npu_inside_soc", (), SOCS),
        ("get_npu_assemble_soc", (), []),
        ("get_npu_model_from_target", ("ZS4130",), "ZVNPU-B"),
        ("get_npu_model_from_target", ("zs4130",), "ZVNPU-B"),
        ("get_npu_model_from_target", ("zS4190",), "ZVNPU-D"),
        ("get_npu_model_from_target", ("ZS9999",), None),
        ("get_npu_model_from_target", ("",), None),
        ("get_target_npu_model", ("ZS4130",), "ZVNPU-B"),
        ("get_target_npu_model", ("zs4130",), None),
        ("get_target_npu_model", ("ZS9999",), None),
        ("get_target_npu_model", (None,), None),
        ("get_target_npu_model", (4130,), None),
        ("get_cpus_with_npu", ("ZVNPU-B",), ["ZS4130", "ZS4150"]),
        ("get_cpus_with_npu", ("zvnpu-b",), ["ZS4130", "ZS4150"]),
        ("get_cpus_with_npu", ("zvnpu-a",), ["ZS4170"]),
        ("get_cpus_with_npu", ("ZVNPU-X",), []),
    ],
)
def test_lookups_on_the_builtin_table(form, function, args, expected):
    assert getattr(form, function)(*args) == expected


class _Twice(dict):
    """A table whose items() gives each SoC twice."""
    def items(self):
        return [pair for pair in dict.items(self) for _ in range(2)]


class _LikeAll(str):
    """A SoC name equal to every text, though its hash is its own."""
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


@pytest.mark.parametrize("table, expected", [
    (_Twice(A={"npu_model": "N"}, B={"npu_model": "N"}), {"N": ["A", "B"]}),
    ({"A": {"npu_model": "N"}, _LikeAll("B"): {"npu_model": "N"}}, {"N": ["A"]}),
], ids=["items twice", "a key equal to another"])
def test_grouping_lists_a_soc_once_as_its_membership_test_says(form, monkeypatch, table, expected):
    monkeypatch.setattr(form, "get_chipmatch", lambda: table)
    assert form.get_all_targets_ordered_by_npu() == expected


def test_grouping_by_npu_model(form):
    groups = form.get_all_targets_ordered_by_npu()
    assert ordered(groups) == [
        ("ZVNPU-B", ["ZS4130", "ZS4150"]),
        ("ZVNPU-D", ["ZS4190"]),
        ("ZVNPU-C", ["ZS4110"]),
        ("ZVNPU-A", ["ZS4170"]),
    ]


def test_npu_model_of_none_still_reads_and_creates_the_file(form, chipmatch_root):
    assert form.get_npu_model_from_target(None) is None
    assert os.listdir(str(chipmatch_root)) == ["chipmatch.yml"]


def test_lower_case_entries_are_reached_only_without_conversion(form, chipmatch_root):
    write_table(
        chipmatch_root,
        {
            "zs_low": {"npu_model": "npu-low", "npu_inside": True, "npu_assemble": False},
            "ZS_UP": {"npu_model": "npu-low", "npu_inside": True, "npu_assemble": False},
        },
    )
    assert form.get_npu_model_from_target("zs_low") is None
    assert form.get_npu_model_from_target("ZS_LOW") is None
    assert form.get_npu_model_from_target("zs_up") == "npu-low"
    assert form.get_target_npu_model("zs_low") == "npu-low"
    assert form.get_cpus_with_npu("npu-low") == []
    assert form.get_cpus_with_npu("NPU-LOW") == []
    assert form.is_target_compatible(["zs_low"]) is False


@pytest.mark.parametrize(
    "function, argument, error",
    [
        ("get_npu_model_from_target", 5, AttributeError),
        ("get_cpus_with_npu", 5, AttributeError),
        ("get_cpus_with_npu", None, AttributeError),
        ("get_target_npu_model", [], TypeError),  # unhashable, as `in dict.keys()`
    ],
)
def test_arguments_of_the_wrong_kind(form, function, argument, error):
    with pytest.raises(error):
        getattr(form, function)(argument)


def test_empty_table(form, chipmatch_root, record_log):
    log = record_log(form)
    write_config(chipmatch_root, "SoCs: {}\n")
    assert form.get_cpus_with_npu(5) == []
    assert form.get_all_targets_ordered_by_npu() == {}
    assert form.get_support_target_soc() == []
    assert form.is_target_compatible(["zs4130"]) is False
    assert log.calls == [("e", UNSUPPORTED, False), ("p", SEP), ("p", "Unsupport platforms: ZS4130"), ("p", SEP)]


def test_results_are_the_loaded_objects_and_lists_are_new(form, monkeypatch):
    table = form.get_chipmatch()
    monkeypatch.setattr(form, "get_chipmatch", lambda: table)
    assert form.get_npu_model_from_target("zs4190") is table["ZS4190"]["npu_model"]
    assert form.get_target_npu_model("ZS4190") is table["ZS4190"]["npu_model"]
    socs = form.get_support_target_soc()
    assert [s is k for s, k in zip(socs, table)] == [True] * 5
    assert form.get_cpus_with_npu("zvnpu-b")[0] is list(table)[0]
    socs.append("mine")
    assert form.get_support_target_soc() == SOCS


@pytest.mark.parametrize(
    "function, args",
    [
        ("get_npu_model_from_target", ("zs4130",)),
        ("get_npu_model_from_target", (None,)),
        ("get_all_targets_ordered_by_npu", ()),
        ("get_cpus_with_npu", ("zvnpu-b",)),
        ("is_target_compatible", (["zs4130", "zs4190"],)),
        ("get_support_target_soc", ()),
        ("get_target_npu_model", ("ZS4130",)),
        ("get_npu_inside_soc", ()),
        ("get_npu_assemble_soc", ()),
    ],
)
def test_each_lookup_reads_the_table_once_through_the_module_name(form, monkeypatch, record_log, function, args):
    record_log(form)
    real = form.get_chipmatch
    calls = []

    def counting():
        calls.append(1)
        return real()

    monkeypatch.setattr(form, "get_chipmatch", counting)
    getattr(form, function)(*args)
    assert calls == [1]


class _Items(dict):
    """A table whose items() yields what it is given."""

    def __init__(self, items):
        dict.__init__(self)
        self._items = items

    def items(self):
        return iter(self._items)


@pytest.mark.parametrize(
    "items",
    [
        [("A", {"npu_model": "M", "npu_inside": 1, "npu_assemble": 0}), ["B", {"npu_model": "M", "npu_inside": 0}]],
        [("A",)],
        [("A", {}, "extra")],
        [5],
        [range(1)],
        [range(3)],
    ],
)
def test_items_are_unpacked_as_python_pairs(monkeypatch, items):
    def python_inside():
        socs = []
        for key, record in _Items(items).items():
            if record["npu_inside"]:
                socs.append(key)
        return socs

    # The same result, or an error of the same type (its wording is free).
    try:
        expected = python_inside()
    except Exception as exc:
        expected = type(exc)
    monkeypatch.setattr(chipmatch, "get_chipmatch", lambda: _Items(items))
    try:
        got = chipmatch.get_npu_inside_soc()
    except Exception as exc:
        got = type(exc)
    assert got == expected


# ---- compatibility check ----


def _line(name, soc):
    return ("p", "%s: %s" % (name, BUILTIN[soc]))


@pytest.mark.parametrize(
    "request_, result, messages",
    [
        ([], True, []),
        (["zs4130", "ZS4130"], True, []),
        (("zs4150", "Zs4130", "ZS4150"), True, []),
        (
            ["zs4130", "ZS4190"],
            False,
            [("zuvo_e", INCOMPATIBLE), ("p", SEP), _line("zs4130", "ZS4130"), _line("ZS4190", "ZS4190"), ("p", SEP)],
        ),
        (
            ["Zs4110", "zs4130", "ZS4170", "zs4130"],
            False,
            [
                ("zuvo_e", INCOMPATIBLE),
                ("p", SEP),
                _line("Zs4110", "ZS4110"),
                _line("zs4130", "ZS4130"),
                _line("ZS4170", "ZS4170"),
                _line("zs4130", "ZS4130"),
                ("p", SEP),
            ],
        ),
        (
            ["zs4130", "abc", "abc"],
            False,
            [("e", UNSUPPORTED, False), ("p", SEP), ("p", "Unsupport platforms: ABC ABC"), ("p", SEP)],
        ),
        (
            ["x1", "ZS4190", "ZS4130", "zs4130 "],
            False,
            [("e", UNSUPPORTED, False), ("p", SEP), ("p", "Unsupport platforms: X1 ZS4130 "), ("p", SEP)],
        ),
        (
            "zs4130",
            False,
            [("e", UNSUPPORTED, False), ("p", SEP), ("p", "Unsupport platforms: Z S 4 1 3 0"), ("p", SEP)],
        ),
    ],
)
def test_is_target_compatible_reports(form, record_log, request_, result, messages):
    log = record_log(form)
    assert form.is_target_compatible(request_) is result
    assert log.calls == messages


def test_is_target_compatible_is_silent_on_bad_input(form, chipmatch_root, record_log):
    log = record_log(form)
    for bad, error in [(5, TypeError), ([None], AttributeError), (["zs4130", 4190], AttributeError)]:
        with pytest.raises(error):
            form.is_target_compatible(bad)
    assert log.calls == []
    # The table is read even for an empty request.
    assert form.is_target_compatible(target_platform=()) is True
    assert os.listdir(str(chipmatch_root)) == ["chipmatch.yml"]


def test_a_failing_log_call_stops_the_report(form, monkeypatch):
    calls = []

    class Log(object):
        def zuvo_e(self, msg):
            calls.append(msg)

        def p(self, text):
            raise RuntimeError("console gone")

    monkeypatch.setattr(form, "zuvoLog", Log())
    with pytest.raises(RuntimeError, match="console gone"):
        form.is_target_compatible(["zs4130", "zs4190"])
    assert calls == [INCOMPATIBLE]


class _TracingLog(object):
    """A facade that records each method fetched from it and each call."""

    def __init__(self, events):
        self._events = events

    def __getattr__(self, name):
        self._events.append(("get", name))
        return lambda *args: self._events.append((name,) + args)


class _TracedName(str):
    events = None

    def upper(self):
        self.events.append(("upper", str(self)))
        return _TracedName(str.upper(self))


class _UpperGivesInt(object):
    def __init__(self, events):
        self.events = events

    def upper(self):
        self.events.append(("upper", 5))
        return 5


@pytest.mark.parametrize(
    "make_request, error, tail",
    [
        # The unsupported-names line cannot be joined: the error follows the separator.
        (lambda ev: [_UpperGivesInt(ev)], TypeError, [("p", SEP)]),
        # The per-name lines: each name's upper() is taken for its own line.
        (
            lambda ev: [_TracedName("zs4130"), _TracedName("zs4190")],
            None,
            [
                ("upper", "zs4130"),
                ("p", "zs4130: %s" % BUILTIN["ZS4130"]),
                ("upper", "zs4190"),
                ("p", "zs4190: %s" % BUILTIN["ZS4190"]),
                ("p", SEP),
            ],
        ),
    ],
)
def test_log_lines_are_built_per_name(monkeypatch, make_request, error, tail):
    events = []
    _TracedName.events = events
    monkeypatch.setattr(chipmatch, "zuvoLog", _TracingLog(events))
    request = make_request(events)
    if error is None:
        assert chipmatch.is_target_compatible(request) is False
    else:
        with pytest.raises(error):
            chipmatch.is_target_compatible(request)
    events = [event for event in events if event[0] != "get"]
    assert events[-len(tail):] == tail


# ---- the plain-Python form as an oracle over random tables ----


_names = st.text(alphabet="zZsS1-", min_size=1, max_size=3)
_tables = st.dictionaries(
    _names,
    st.fixed_dictionaries(
        {"npu_model": st.sampled_from(["NA", "NB", "nb", "NC"]), "npu_inside": st.booleans(),
         "npu_assemble": st.booleans()}
    ),
    max_size=6,
)


@settings(max_examples=examples(60), deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(table=_tables, queries=st.lists(_names, max_size=4), model=st.sampled_from(["na", "NB", "nb", "Nc", "x"]))
def test_matches_the_plain_python_form(chipmatch_root, record_log, table, queries, model):
    write_table(chipmatch_root, table)
    log, ref_log = record_log(chipmatch), record_log(reference_chipmatch)
    for name in ("get_support_target_soc", "get_npu_inside_soc", "get_npu_assemble_soc"):
        assert getattr(chipmatch, name)() == getattr(reference_chipmatch, name)()
    assert chipmatch.get_cpus_with_npu(model) == reference_chipmatch.get_cpus_with_npu(model)
    assert ordered(chipmatch.get_all_targets_ordered_by_npu()) == ordered(
        reference_chipmatch.get_all_targets_ordered_by_npu())
    for q in queries:
        assert chipmatch.get_npu_model_from_target(q) == reference_chipmatch.get_npu_model_from_target(q)
        assert chipmatch.get_target_npu_model(q) == reference_chipmatch.get_target_npu_model(q)
    assert chipmatch.is_target_compatible(queries) is reference_chipmatch.is_target_compatible(queries)
    assert log.calls == ref_log.calls
    assert sorted(os.listdir(str(chipmatch_root))) == ["chipmatch.yml"]


# ---- many processes meeting a missing file ----

_ROUNDS = 40
_WAIT = 60.0


def _race_worker(barrier, failures):
    expected_groups = ordered(
        {"ZVNPU-B": ["ZS4130", "ZS4150"], "ZVNPU-D": ["ZS4190"], "ZVNPU-C": ["ZS4110"], "ZVNPU-A": ["ZS4170"]}
    )
    try:
        for round_ in range(_ROUNDS):
            barrier.wait(_WAIT)
            got = [
                chipmatch.get_support_target_soc(),
                chipmatch.get_npu_model_from_target("zs4190"),
                ordered(chipmatch.get_all_targets_ordered_by_npu()),
                chipmatch.get_cpus_with_npu("zvnpu-b"),
            ]
            if got != [SOCS, "ZVNPU-D", expected_groups, ["ZS4130", "ZS4150"]]:
                failures.put("round %d: %r" % (round_, got))
            barrier.wait(_WAIT)
    except BaseException as exc:  # reported to the parent, which fails the test
        failures.put("%s: %s" % (type(exc).__name__, exc))
        barrier.abort()


@pytest.mark.skipif("fork" not in multiprocessing.get_all_start_methods(), reason="needs fork")
def test_processes_racing_to_create_the_file(chipmatch_root):
    assert threading.active_count() == 1  # forking is safe
    ctx = multiprocessing.get_context("fork")
    workers = 8
    barrier = ctx.Barrier(workers + 1)
    failures = ctx.Queue()
    procs = [ctx.Process(target=_race_worker, args=(barrier, failures)) for _ in range(workers)]
    path = chipmatch_root / "chipmatch.yml"
    for proc in procs:
        proc.start()
    leftovers, contents = [], []
    try:
        for _ in range(_ROUNDS):
            if path.exists():
                path.unlink()  # every worker is waiting at the barrier: none is reading
            barrier.wait(_WAIT)
            barrier.wait(_WAIT)
            names = sorted(os.listdir(str(chipmatch_root)))
            if names != ["chipmatch.yml"]:
                leftovers.append(names)
            with open(str(path)) as f:
                contents.append(ordered(yaml_parser.load(f)))
    except threading.BrokenBarrierError:
        pass  # a worker gave up; its report is checked below
    finally:
        for proc in procs:
            proc.join(_WAIT)
            if proc.is_alive():
                proc.terminate()
                proc.join()
    reported = []
    while not failures.empty():
        reported.append(failures.get())
    assert reported == []
    assert leftovers == []
    assert contents == [ordered({"SoCs": BUILTIN})] * _ROUNDS
    assert [proc.exitcode for proc in procs] == [0] * workers
