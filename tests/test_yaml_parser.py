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
