"""Native calls, on their success and error paths, leak neither references
nor memory: after many calls, the reference counts of the objects involved and
the interpreter's count of allocated blocks stay where they were.

One harness and one threshold for every module: each case runs ROUNDS times
after a warm-up, and the count of allocated blocks may grow by less than half
of ROUNDS, which a leak of one block per call would exceed, in one of five
such windows.
"""

import collections
import gc
import struct
import sys
from decimal import Decimal
from fractions import Fraction

import pytest

from zizuvovu.api import zuvo_model, zuvo_perf, zuvo_platform_utils
from zizuvovu.api.npu_config import chipmatch
from zizuvovu.api.zuvo_model import ZUVOModel

ROUNDS = 100
LIMIT = ROUNDS // 2


def settle():
    gc.collect()
    gc.collect()
    return sys.getallocatedblocks()


def assert_flat(call, watched, windows=5):
    for _ in range(100):  # warm up caches, interned names, free lists
        call()
    # The standard library's own objects (json's scanners, say) are freed in
    # no fixed order, and the interpreter's free lists (larger from 3.14 on)
    # may go on filling past the warm-up, so a window may grow by some
    # blocks; a leak grows in every window.
    for _ in range(windows):
        refs = [sys.getrefcount(o) for o in watched]
        before = settle()
        for _ in range(ROUNDS):
            call()
        growth = settle() - before
        if [sys.getrefcount(o) for o in watched] == refs and growth < LIMIT:
            return
    assert [sys.getrefcount(o) for o in watched] == refs
    # Caches that fill once (YAML, the file system layer) stay well below.
    assert growth < LIMIT, growth


def check_all(cases):
    # What exists already is set aside from collection (gc.freeze, as the
    # session does after collecting, tests/conftest.py): each collection
    # then looks only at objects made since, not at all of pytest's.
    failures = []
    gc.collect()
    gc.freeze()
    for name, call, watched in cases:
        try:
            assert_flat(call, watched)
        except AssertionError as exc:
            failures.append("%s: %s" % (name, exc))
    assert failures == []


def raising(exc, fn, *args, **kwargs):
    def call():
        try:
            fn(*args, **kwargs)
        except exc:
            pass
        else:
            raise AssertionError("expected %s" % exc.__name__)
    return call


class Quiet(object):
    def e(self, *args):
        pass

    zuvo_e = p = e


@pytest.fixture
def quiet_log(monkeypatch):
    for module in (zuvo_model, chipmatch, zuvo_platform_utils):
        monkeypatch.setattr(module, "zuvoLog", Quiet())


E, C, K, J = b"e" * 300, b'{"target_platform": ["ZS4150"]}', b"k" * 10, b"j" * 20
V1 = ZUVOModel.create_zuvo_model(1, E, C, None, None)
V2 = ZUVOModel.create_zuvo_model(2, E, C, K, J)


class Index(object):
    def __index__(self):
        return 3

    def __ge__(self, other):
        return True


def model_cases(tmp):
    good, bad, short = tmp / "good.zuvo", tmp / "bad.zuvo", tmp / "short.zuvo"
    good.write_bytes(V1)
    bad.write_bytes(b"x" * 64)
    short.write_bytes(V1[:12])
    out = str(tmp / "out" / "m.zuvo")
    loaded = ZUVOModel()
    loaded.load(str(good))
    empty = ZUVOModel()
    ver = Index()
    ba, mv = bytearray(V1), memoryview(V2)
    return [
        ("create v1", lambda: ZUVOModel.create_zuvo_model(1, E, C, None, None), [E, C]),
        ("create v2", lambda: ZUVOModel.create_zuvo_model(2, E, C, K, J), [E, C, K, J]),
        ("create index version", lambda: ZUVOModel.create_zuvo_model(ver, E, C, K, J), [ver, E]),
        ("create by keyword", lambda: ZUVOModel.create_zuvo_model(
            version=1, export_data=E, config_data=C, custom_op_config_data=K, custom_op_data=J), [E]),
        ("create bad version", raising(struct.error, ZUVOModel.create_zuvo_model, -1, E, C, K, J), [E]),
        ("create huge version", raising(struct.error, ZUVOModel.create_zuvo_model, 2**70, E, C, K, J), [E]),
        ("create text blob", raising(TypeError, ZUVOModel.create_zuvo_model, 2, E, C, K, "j"), [E, C, K]),
        ("create None blob", raising(TypeError, ZUVOModel.create_zuvo_model, 2, E, C, None, J), [E, C, J]),
        ("create wrong args", raising(TypeError, ZUVOModel.create_zuvo_model, 1, E), [E]),
        ("create bad keyword", raising(TypeError, ZUVOModel.create_zuvo_model, 1, E, C, K, x=J), [E, J]),
        ("parse bytes", lambda: ZUVOModel.parse_data(V2), [V2]),
        ("parse bytearray", lambda: ZUVOModel.parse_data(ba), [ba]),
        ("parse memoryview", lambda: ZUVOModel.parse_data(mv), [mv]),
        ("parse wrong magic", lambda: ZUVOModel.parse_data(b"y" * 40), []),
        ("parse short", raising(struct.error, ZUVOModel.parse_data, V1[:20]), []),
        ("parse overflow", raising(OverflowError, ZUVOModel.parse_data,
                                   V1[:16] + struct.pack("<Q", 2**64 - 1) + b"x" * 8), []),
        ("parse text", raising(TypeError, ZUVOModel.parse_data, "text"), []),
        ("new model", ZUVOModel, []),
        ("set_data", lambda: ZUVOModel().set_data(E, C, K, J), [E, C, K, J]),
        ("update", lambda: loaded.update_export_data(E), [E, loaded]),
        ("update fails", raising(TypeError, loaded.update_config_data, 5), [loaded]),
        ("release", lambda: ZUVOModel().release(), []),
        ("load", lambda: ZUVOModel().load(str(good)), []),
        ("load path object", lambda: ZUVOModel().load(good), [good]),
        ("load not a model", lambda: ZUVOModel().load(str(bad)), []),
        ("load short", raising(struct.error, ZUVOModel().load, str(short)), []),
        ("load missing", raising(FileNotFoundError, ZUVOModel().load, str(tmp / "none")), []),
        ("load npu", lambda: ZUVOModel().load("some/path", True), []),
        ("load npu not text", raising(AttributeError, ZUVOModel().load, 5, True), []),
        ("save", lambda: loaded.save(out), [loaded]),
        ("save no data", lambda: empty.save(out), [empty]),
        ("save to directory", raising(IsADirectoryError, loaded.save, str(tmp)), [loaded]),
    ]


def test_zuvo_model_does_not_leak(tmp_path, quiet_log):
    check_all(model_cases(tmp_path))


class LinedText(str):
    """A text whose lines are str subclasses: the collector's generic path."""

    def splitlines(self):
        return [Line(s) for s in str.splitlines(self)]


class Line(str):
    pass


def test_zuvo_perf_does_not_leak():
    text = "System memory:\n maximum allocation : 2097152\n total allocation : 4194304\n" * 3
    text += "\u20ac maximum allocation : 5\n"
    lined = LinedText(text)
    detail = zuvo_perf.collect_memory_detail(text)
    odd = collections.OrderedDict(
        (part, collections.OrderedDict([("maximum_allocation", 4.5), ("total_allocation", Fraction(1, 3))]))
        for part in ("system_memory", "npu_memory", "total_memory"))
    big = 10**30
    check_all([
        ("readable int", lambda: zuvo_perf.get_readable_value(123456), []),
        ("readable float", lambda: zuvo_perf.get_readable_value(5e9), []),
        ("readable big int", lambda: zuvo_perf.get_readable_value(big), [big]),
        ("readable 2**60", lambda: zuvo_perf.get_readable_value(2**60), []),
        ("readable Decimal", lambda: zuvo_perf.get_readable_value(Decimal("2048")), []),
        ("readable text", raising(TypeError, zuvo_perf.get_readable_value, "x"), []),
        ("collect", lambda: zuvo_perf.collect_memory_detail(text), [text]),
        ("collect lined text", lambda: zuvo_perf.collect_memory_detail(lined), [lined]),
        ("collect None", raising(AttributeError, zuvo_perf.collect_memory_detail, None), []),
        ("collect no figure", raising(IndexError, zuvo_perf.collect_memory_detail, "total allocation"), []),
        ("collect no colon", raising(IndexError, zuvo_perf.collect_memory_detail,
                                     "maximum allocation 5"), []),
        ("collect bad figure", raising(ValueError, zuvo_perf.collect_memory_detail,
                                       "total allocation : 1 MB"), []),
        ("collect bytes", raising(TypeError, zuvo_perf.collect_memory_detail, b"x\ny"), []),
        ("format", lambda: zuvo_perf.format_memory_detail(V1, detail), [V1, detail]),
        ("format odd figures", lambda: zuvo_perf.format_memory_detail(b"abc", odd), [odd]),
        ("format missing key", raising(KeyError, zuvo_perf.format_memory_detail, V1, {}), [V1]),
        ("format no len", raising(TypeError, zuvo_perf.format_memory_detail, None, detail), [detail]),
    ])


def test_chipmatch_and_platform_utils_do_not_leak(chipmatch_root, tmp_path, quiet_log):
    cm, pu = chipmatch, zuvo_platform_utils
    model = tmp_path / "m.zuvo"
    model.write_bytes(V1)
    not_model = tmp_path / "x.bin"
    not_model.write_bytes(b"x" * 64)
    targets = ["zs4130", "ZS4190"]
    check_all([
        ("get_chipmatch", cm.get_chipmatch, []),
        ("get_npu_model_from_target", lambda: cm.get_npu_model_from_target("zs4150"), []),
        ("get_npu_model_from_target None", lambda: cm.get_npu_model_from_target(None), []),
        ("get_npu_model_from_target int", raising(AttributeError, cm.get_npu_model_from_target, 5), []),
        ("get_target_npu_model", lambda: cm.get_target_npu_model("ZS4150"), []),
        ("get_support_target_soc", cm.get_support_target_soc, []),
        ("get_npu_inside_soc", cm.get_npu_inside_soc, []),
        ("get_npu_assemble_soc", cm.get_npu_assemble_soc, []),
        ("get_cpus_with_npu", lambda: cm.get_cpus_with_npu("zvnpu-b"), []),
        ("get_all_targets_ordered_by_npu", cm.get_all_targets_ordered_by_npu, []),
        ("is_target_compatible mixed", lambda: cm.is_target_compatible(targets), [targets]),
        ("is_target_compatible three", lambda: cm.is_target_compatible(["zs4130", "zs4190", "ZS4150"]), []),
        ("is_target_compatible unknown", lambda: cm.is_target_compatible(["abc"]), []),
        ("is_target_compatible bad", raising(TypeError, cm.is_target_compatible, 5), []),
        ("chipmatch wrong args", raising(TypeError, cm.get_cpus_with_npu), []),
        ("host platform", pu.get_host_os_platform, []),
        ("dll dir", pu.get_libzuvo_api_require_dll_dir, []),
        ("listing of all", lambda: pu.list_support_target_platform(None), []),
        ("listing of a model", lambda: pu.list_support_target_platform(str(model)), []),
        ("listing of a non-model", raising(ValueError, pu.list_support_target_platform,
                                           str(not_model)), []),
        ("listing of a missing file", raising(FileNotFoundError, pu.list_support_target_platform,
                                              str(tmp_path / "none")), []),
        ("listing wrong args", raising(TypeError, pu.list_support_target_platform), []),
    ])


def test_the_companions_do_not_leak():
    from zizuvovu.api import _companion

    cm, pu, perf = (_companion.of(m) for m in (chipmatch, zuvo_platform_utils, zuvo_perf))
    table = {"ZS1": {"npu_model": "A"}, "ZS2": {"npu_model": "B"}}
    config = {"target_platform": ["zs1"]}
    check_all([
        ("table of", lambda: cm._table_of(b"SoCs: {ZS1: {npu_model: A}}"), []),
        ("npu model of", lambda: cm._npu_model_of(table, "zs1"), [table]),
        ("cpus with npu", lambda: cm._cpus_with_npu(table, "a"), [table]),
        ("targets by npu", lambda: cm._targets_by_npu(table), [table]),
        ("sort targets", lambda: cm._sort_targets(table, ["zs1", "zs2", "x"]), [table]),
        ("check mixed", lambda: cm._is_target_compatible(table, ["zs1", "zs2"], Quiet()), [table]),
        ("check bad", raising(AttributeError, cm._is_target_compatible, table, [5], Quiet()), [table]),
        ("all listing", lambda: pu._all_listing(cm._targets_by_npu(table)), [table]),
        ("model listing", lambda: pu._model_listing(config, lambda s: cm._npu_model_of(table, s),
                                                    lambda n: cm._cpus_with_npu(table, n)), [config, table]),
        ("collect", lambda: perf._collect(" maximum allocation : 12\n"), []),
    ])


@pytest.mark.parametrize("text, call, error", [
    ("SoCs:\n  A: {npu_inside: true}\n", lambda: chipmatch.get_cpus_with_npu("x"), KeyError),
    ("other: 1\n", chipmatch.get_support_target_soc, KeyError),
    ("SoCs: [\n", chipmatch.get_chipmatch, Exception),
])
def test_chipmatch_broken_documents_do_not_leak(chipmatch_root, quiet_log, text, call, error):
    (chipmatch_root / "chipmatch.yml").write_text(text)
    check_all([("broken document", raising(error, call), [])])
