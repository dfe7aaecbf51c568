"""The companion modules: the functions the public ones are built on, for
the command line, reached without a name in the public namespaces."""

import collections

import pytest

from zizuvovu.api import _companion, zuvo_perf, zuvo_platform_utils
from zizuvovu.api.npu_config import chipmatch

MODULES = [chipmatch, zuvo_platform_utils, zuvo_perf]
TABLE = {"ZS1": {"npu_model": "A"}, "ZS2": {"npu_model": "B"}, "ZS3": {"npu_model": "A"}}


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_a_companion_adds_nothing_to_its_module_and_is_bound_to_it(module):
    names = list(vars(module))
    companion = _companion.of(module)
    assert list(vars(module)) == names
    assert _companion.of(module) is companion
    assert companion.__name__ == "%s._%s" % tuple(module.__name__.rsplit(".", 1))
    functions = [v for k, v in vars(companion).items() if not k.startswith("__")]
    assert functions and all(f.__self__ is module for f in functions)


def test_the_companions_read_their_modules_namespace_at_each_call(monkeypatch):
    detail, _ = _companion.of(zuvo_perf)._collect("")
    assert type(detail) is collections.OrderedDict
    monkeypatch.setattr(zuvo_perf, "OrderedDict", dict)
    detail, _ = _companion.of(zuvo_perf)._collect("")
    assert type(detail) is dict

    class Yaml(object):
        @staticmethod
        def load(source):
            return {"SoCs": {"read": source}}

    monkeypatch.setattr(chipmatch, "yaml", Yaml)
    assert _companion.of(chipmatch)._table_of(b"x") == {"read": b"x"}


@pytest.mark.parametrize("text, data_lines", [
    ("", False),
    ("System memory:\nNPU memory:\n", False),
    ("Maximum allocation : 5\nmaximum_allocation : 5\n", False),
    ("  maximum allocation : 0\n", True),
    ("x total allocation: 7", True),
])
def test_collect_tells_whether_the_text_holds_a_figure(text, data_lines):
    detail, found = _companion.of(zuvo_perf)._collect(text)
    assert found is data_lines
    assert detail == zuvo_perf.collect_memory_detail(text)


@pytest.mark.parametrize("targets, unsupported, npu_models", [
    ([], [], []),
    (["zs1", "ZS3"], [], ["A"]),
    (["zs1", "zs2", "ZS1"], [], ["A", "B"]),
    (["zs9", "ZS1", "zs9"], ["ZS9", "ZS9"], ["A"]),
    ("ZS1", ["Z", "S", "1"], []),  # a text is walked character by character
])
def test_sort_targets_is_the_first_pass_of_the_check(targets, unsupported, npu_models):
    assert _companion.of(chipmatch)._sort_targets(TABLE, targets) == (unsupported, npu_models)


def test_the_lookups_answer_from_the_table_given(chipmatch_root):
    mapping = _companion.of(chipmatch)
    assert mapping._npu_model_of(TABLE, "zs2") == "B"
    assert mapping._npu_model_of(TABLE, None) is None
    assert mapping._cpus_with_npu(TABLE, "a") == ["ZS1", "ZS3"]
    assert mapping._targets_by_npu(TABLE) == {"A": ["ZS1", "ZS3"], "B": ["ZS2"]}
    assert not (chipmatch_root / "chipmatch.yml").exists()  # the file was never read nor made


def test_the_model_listing_takes_its_lookups_as_given():
    asked = []

    def npu_model_of(soc):
        asked.append(soc)
        return "M"

    answer, texts = _companion.of(zuvo_platform_utils)._model_listing(
        collections.OrderedDict(), npu_model_of, lambda npu: [npu + "1"])
    assert asked == ["zs2010"]
    assert list(answer.items()) == [("filled_target_platform", []), ("support_target_platform", ["M1"])]
    assert texts[1:3] == ["Target platforms filled in ZUVO model:         []",
                          "Target platforms supported by this ZUVO model: ['M1']"]
