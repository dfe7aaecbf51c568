"""Reading and writing YAML documents.

Only PyYAML's safe loader and dumper are used, so a document can hold plain
data (mappings, sequences, texts, numbers, booleans, None) and nothing that
builds arbitrary Python objects: a tag such as ``!!python/object`` raises
:class:`yaml.YAMLError` while loading. The libyaml-backed classes are taken
when PyYAML was built with them; they are many times faster than the pure
Python ones and read and write the same documents.

A mapping that gives one key twice is refused (a
:class:`yaml.constructor.ConstructorError`), as YAML requires of every
mapping: PyYAML on its own keeps the last value and drops the others
without a word.
"""

import yaml as _yaml

try:
    from yaml import CSafeDumper as _Dumper
    from yaml import CSafeLoader as _Loader
except ImportError:  # PyYAML built without libyaml
    from yaml import SafeDumper as _Dumper  # type: ignore[assignment]
    from yaml import SafeLoader as _Loader  # type: ignore[assignment]

_MERGE = "tag:yaml.org,2002:merge"


class _UniqueKeyLoader(_Loader):  # type: ignore[misc,valid-type]
    def construct_mapping(self, node, deep=False):
        if isinstance(node, _yaml.MappingNode):
            seen = set()
            for key_node, _ in node.value:
                if key_node.tag == _MERGE:  # "<<": merged keys may be given again
                    continue
                key = self.construct_object(key_node, deep=deep)
                try:
                    again = key in seen
                except TypeError:  # unhashable: the base class says so
                    continue
                if again:
                    raise _yaml.constructor.ConstructorError(
                        None, None, 'the key "%s" is given twice' % (key,), key_node.start_mark)
                seen.add(key)
        return super().construct_mapping(node, deep=deep)


__all__ = ["load", "dump"]


def load(stream):
    """Returns the single document in ``stream`` (text, bytes or a file object)."""
    return _yaml.load(stream, Loader=_UniqueKeyLoader)


def dump(data, stream, indent):
    """Writes ``data`` to the file object ``stream`` in block style.

    Mapping keys keep their order, and nested levels are indented by
    ``indent`` spaces. Returns None.
    """
    return _yaml.dump(
        data,
        stream,
        Dumper=_Dumper,
        indent=indent,
        sort_keys=False,
        default_flow_style=False,
    )
