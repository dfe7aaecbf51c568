import io

import pytest
import yaml

from zizuvovu.utils import yaml_parser

DOC = {"SoCs": {"ZS2": {"npu_model": "B", "npu_inside": True, "npu_assemble": False}, "ZS1": {"npu_model": "yes"}}}


def items(value):
    if isinstance(value, dict):
        return [(k, items(v)) for k, v in value.items()]
    return value


@pytest.mark.parametrize("indent", [2, 4, 8])
def test_dump_keeps_key_order_and_uses_the_indent(indent):
    out = io.StringIO()
    assert yaml_parser.dump(DOC, out, indent) is None
    text = out.getvalue()
    lines = text.splitlines()
    assert lines[:3] == ["SoCs:", " " * indent + "ZS2:", " " * (2 * indent) + "npu_model: B"]
    assert items(yaml_parser.load(io.StringIO(text))) == items(DOC)
    assert items(yaml_parser.load(text)) == items(DOC)


@pytest.mark.parametrize(
    "text",
    [
        "a: !!python/object/apply:os.system ['true']\n",
        "a: !!python/name:os.system\n",
        "a: !!python/tuple [1, 2]\n",
    ],
)
def test_load_builds_no_python_objects(text):
    with pytest.raises(yaml.YAMLError):
        yaml_parser.load(io.StringIO(text))


def test_dump_refuses_arbitrary_objects():
    with pytest.raises(yaml.YAMLError):
        yaml_parser.dump({"a": object()}, io.StringIO(), 4)


@pytest.mark.skipif(not yaml.__with_libyaml__, reason="PyYAML without libyaml")
def test_libyaml_classes_are_used_when_present():
    assert yaml_parser._Loader is yaml.CSafeLoader
    assert yaml_parser._Dumper is yaml.CSafeDumper


@pytest.mark.parametrize("text, key", [
    ("a: 1\na: 2\n", "a"),
    ("SoCs:\n  ZS1: {npu_model: A}\n  ZS1: {npu_model: B}\n", "ZS1"),
    ("SoCs:\n  ZS1: {npu_model: A, npu_model: B}\n", "npu_model"),
    ("- {x: 1, x: 1}\n", "x"),  # the same value twice is still a key given twice
])
def test_a_key_given_twice_is_refused(text, key):
    with pytest.raises(yaml.constructor.ConstructorError, match='the key "%s" is given twice' % key):
        yaml_parser.load(text)


def test_merged_keys_may_be_given_again():
    doc = yaml_parser.load("base: &b {x: 1, y: 2}\nthis:\n  <<: *b\n  x: 3\n")
    assert doc["this"] == {"x": 3, "y": 2}
