"""Reading and writing YAML documents.

Only PyYAML's safe loader and dumper are used, so a document can hold plain
data (mappings, sequences, texts, numbers, booleans, None) and nothing that
builds arbitrary Python objects: a tag such as ``!!python/object`` raises
:class:`yaml.YAMLError` while loading. The libyaml-backed classes are taken
when PyYAML was built with them; they are many times faster than the pure
Python ones and read and write the same documents.
"""

import yaml as _yaml

try:
    from yaml import CSafeDumper as _Dumper
    from yaml import CSafeLoader as _Loader
except ImportError:  # PyYAML built without libyaml
    from yaml import SafeDumper as _Dumper  # type: ignore[assignment]
    from yaml import SafeLoader as _Loader  # type: ignore[assignment]

__all__ = ["load", "dump"]


def load(stream):
    """Returns the single document in ``stream`` (text, bytes or a file object)."""
    return _yaml.load(stream, Loader=_Loader)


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
