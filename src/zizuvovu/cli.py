"""The ``zuvo`` command line: list supported targets, inspect, pack and unpack
model files, check target lists and render memory profile reports.

Expected failures (a missing or unreadable file, a file that is not a model
container, a configuration that is not JSON, ...) are reported as one line on
standard error and end the program with exit status 2.
"""

import argparse
import json
import os
import struct
import sys
from collections import OrderedDict

from . import __version__

PROG = "zuvo"

# struct format of the custom-operator length fields: the native unsigned
# long, as the container writer packs them.
_ULONG = "L"


class Failure(Exception):
    """An expected failure; its text is the whole message shown to the user."""


# ---- helpers ----

def _os_message(path, exc):
    name = exc.filename if exc.filename is not None else path
    return "%s: %s" % (os.fsdecode(name) if isinstance(name, bytes) else name,
                       exc.strerror or exc)


def _read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as exc:
        raise Failure(_os_message(path, exc)) from exc


def _write_file(path, data):
    try:
        with open(path, "wb") as f:
            f.write(data)
    except OSError as exc:
        raise Failure(_os_message(path, exc)) from exc


def _load_model(path):
    from .api.zuvo_model import ZUVOModel

    model = ZUVOModel()
    try:
        status = model.load(path)
    except OSError as exc:
        raise Failure(_os_message(path, exc)) from exc
    except (struct.error, OverflowError) as exc:
        raise Failure("%s is not a ZUVO model file (%s)" % (path, exc)) from exc
    if status != 0:
        raise Failure("%s is not a ZUVO model file" % path)
    return model


def _parse_config(where, blob):
    """The configuration blob decoded as UTF-8 JSON, objects kept in order."""
    try:
        text = blob.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise Failure("%s: the configuration is not UTF-8 text (%s)" % (where, exc)) from exc
    try:
        return json.loads(text, object_pairs_hook=OrderedDict)
    except ValueError as exc:
        raise Failure("%s: the configuration is not JSON (%s)" % (where, exc)) from exc


def _custom_op_blobs(path, model):
    """(custom-operator configuration blob, custom-operator blob) of a model
    of version 2 or above, cut from the container bytes."""
    data = model.zuvo_data
    pos = 64 + len(model.export_data) + 8 + len(model.config_data)
    width = struct.calcsize(_ULONG)
    blobs = []
    for _ in range(2):
        if pos + width > len(data):
            raise Failure("%s: damaged ZUVO model file (the custom-operator section is missing)" % path)
        (size,) = struct.unpack_from(_ULONG, data, pos)
        pos += width
        if pos + size > len(data):
            raise Failure("%s: damaged ZUVO model file (a custom-operator blob is cut short)" % path)
        blobs.append(data[pos:pos + size])
        pos += size
    return blobs


def _soc_table_file():
    from .api.npu_config import chipmatch

    return os.path.join(chipmatch.ROOT_DIR, "config", "chipmatch.yml")


def _check_soc_table():
    """Reads the SoC table once and checks its shape, so that a missing,
    unreadable or malformed chipmatch.yml is reported as such and not as a
    fault of what is looked up in it."""
    import yaml

    from .api.npu_config import chipmatch

    config = _soc_table_file()
    try:
        table = chipmatch.get_chipmatch()
    except OSError as exc:
        # chipmatch may have failed on a temporary file beside chipmatch.yml
        raise Failure("%s: %s" % (config, exc.strerror or exc)) from exc
    except (yaml.YAMLError, KeyError, TypeError) as exc:
        # TypeError: a document that is not a mapping, such as an empty file
        raise Failure("%s: not a valid SoC table (%s)" % (config, exc)) from exc
    if not isinstance(table, dict):
        raise Failure('%s: not a valid SoC table ("SoCs" holds no mapping of SoC names)' % config)
    for soc, record in table.items():
        if not isinstance(soc, str):
            raise Failure("%s: not a valid SoC table (the SoC name %r is not a text)" % (config, soc))
        if not (isinstance(record, dict) and isinstance(record.get("npu_model"), str)):
            raise Failure('%s: not a valid SoC table (%s has no text under "npu_model")' % (config, soc))


def _mapping_guard(call, arg, path=None):
    """call(arg) for a call that reads the SoC table, turning a missing,
    unreadable or malformed chipmatch.yml (or model file `path`) into a
    Failure."""
    import yaml

    _check_soc_table()
    try:
        return call(arg)
    except OSError as exc:
        if path is not None and exc.filename in (None, path):
            raise Failure(_os_message(path, exc)) from exc
        raise Failure("%s: %s" % (_soc_table_file(), exc.strerror or exc)) from exc
    except yaml.YAMLError as exc:
        raise Failure("%s: not a valid SoC table (%s)" % (_soc_table_file(), exc)) from exc


# ---- commands ----

def cmd_targets(args):
    from .api import zuvo_platform_utils

    listing = zuvo_platform_utils.list_support_target_platform
    if args.model is None:
        _mapping_guard(listing, None)
        return 0
    path = args.model
    try:
        _mapping_guard(listing, path, path)
    except UnicodeDecodeError as exc:
        raise Failure("%s: the configuration is not UTF-8 text (%s)" % (path, exc)) from exc
    except json.JSONDecodeError as exc:
        raise Failure("%s: the configuration is not JSON (%s)" % (path, exc)) from exc
    except (struct.error, OverflowError) as exc:
        raise Failure("%s is not a ZUVO model file (%s)" % (path, exc)) from exc
    except ValueError as exc:
        raise Failure(str(exc)) from exc
    except (AttributeError, TypeError, KeyError) as exc:
        # the SoC table has been checked, so these come from the configuration
        # (KeyError: "target_platform" holds an object, which has no item 0)
        raise Failure('%s: the configuration is not a JSON object with a list of SoC names '
                      'under "target_platform" (%s)' % (path, exc)) from exc
    return 0


def _describe(path, model):
    config = _parse_config(path, model.config_data)
    blobs = OrderedDict([("export_data", len(model.export_data)),
                         ("config_data", len(model.config_data))])
    if model.zuvo_version >= 2:
        custom_op_config, custom_op = _custom_op_blobs(path, model)
        blobs["custom_op_config_data"] = len(custom_op_config)
        blobs["custom_op_data"] = len(custom_op)
    targets = config.get("target_platform") if isinstance(config, dict) else None
    return OrderedDict([
        ("file", path),
        ("file_size", len(model.zuvo_data)),
        ("version", model.zuvo_version),
        ("header_size", 64 if model.zuvo_version >= 2 else 24),
        ("blobs", blobs),
        ("config", config),
        ("target_platform", targets),
    ])


_BLOB_LABELS = OrderedDict([
    ("export_data", "export blob"),
    ("config_data", "config blob"),
    ("custom_op_config_data", "custom-op config blob"),
    ("custom_op_data", "custom-op blob"),
])


def cmd_inspect(args):
    info = _describe(args.model, _load_model(args.model))
    if args.json:
        print(json.dumps(info, indent=2))
        return 0
    targets = info["target_platform"]
    if targets is None:
        shown = "(none stored)"
    elif isinstance(targets, list):
        shown = ", ".join(str(t) for t in targets) or "(empty list)"
    else:
        shown = json.dumps(targets)
    rows = [("file", "%s (%d bytes)" % (info["file"], info["file_size"])),
            ("container version", str(info["version"])),
            ("header size", "%d bytes" % info["header_size"])]
    rows += [(_BLOB_LABELS[k], "%d bytes" % v) for k, v in info["blobs"].items()]
    rows.append(("target platforms", shown))
    width = max(len(label) for label, _ in rows) + 2
    for label, value in rows:
        print((label + ":").ljust(width) + value)
    print("configuration:")
    print(json.dumps(info["config"], indent=2))
    return 0


def cmd_pack(args):
    from .api.zuvo_model import ZUVOModel

    if (args.custom_op_config is None) != (args.custom_op is None):
        raise Failure("--custom-op-config and --custom-op go together")
    with_ops = args.custom_op is not None
    version = args.version if args.version is not None else (2 if with_ops else 1)
    if not 0 <= version < 2 ** 64:
        raise Failure("--version must lie between 0 and 2**64-1, not %d" % version)
    if version >= 2 and not with_ops:
        raise Failure("version %d carries custom-operator blobs: give --custom-op-config and --custom-op"
                      % version)
    if version < 2 and with_ops:
        raise Failure("custom-operator blobs need --version 2 or above")

    export = _read_file(args.export)
    config = _read_file(args.config)
    if not isinstance(_parse_config(args.config, config), dict):
        raise Failure("%s: the configuration is not a JSON object" % args.config)
    custom_op_config = _read_file(args.custom_op_config) if with_ops else None
    custom_op = _read_file(args.custom_op) if with_ops else None

    model = ZUVOModel()
    model.set_data(export, config, custom_op_config, custom_op)
    if model.zuvo_version != version:
        model.zuvo_version = version
        model.update_config_data(config)  # rebuilds the container at that version
    try:
        model.save(args.output)
    except OSError as exc:
        raise Failure(_os_message(args.output, exc)) from exc
    print("wrote %s: version %d, %d bytes" % (args.output, version, len(model.zuvo_data)))
    return 0


def cmd_unpack(args):
    model = _load_model(args.model)
    _parse_config(args.model, model.config_data)
    files = [("export.bin", model.export_data), ("config.json", model.config_data)]
    if model.zuvo_version >= 2:
        custom_op_config, custom_op = _custom_op_blobs(args.model, model)
        files += [("custom_op_config.bin", custom_op_config), ("custom_op.bin", custom_op)]
    try:
        os.makedirs(args.output, exist_ok=True)
    except OSError as exc:
        raise Failure(_os_message(args.output, exc)) from exc
    for name, data in files:
        path = os.path.join(args.output, name)
        _write_file(path, data)
        print("wrote %s (%d bytes)" % (path, len(data)))
    return 0


def cmd_check(args):
    from .api.npu_config import chipmatch

    if not _mapping_guard(chipmatch.is_target_compatible, args.socs):
        return 1
    npu_model = _mapping_guard(chipmatch.get_npu_model_from_target, args.socs[0])
    print("compatible: %s share the NPU model %s" % (" ".join(s.upper() for s in args.socs), npu_model))
    return 0


def cmd_memreport(args):
    from .api.zuvo_perf import collect_memory_detail, format_memory_detail

    raw = _read_file(args.memtext)
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise Failure("%s: not UTF-8 text (%s)" % (args.memtext, exc)) from exc
    try:
        detail = collect_memory_detail(text)
    except (ValueError, IndexError) as exc:
        raise Failure("%s: an allocation line has no integer byte count after its colon (%s)"
                      % (args.memtext, exc)) from exc
    model = _load_model(args.model)
    sys.stdout.write(format_memory_detail(model.zuvo_data, detail))
    return 0


# ---- parser ----

def build_parser():
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Inspect and build ZUVO model files and query the SoC/NPU mapping.")
    parser.add_argument("--version", action="version", version="%s %s" % (PROG, __version__))
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    p = sub.add_parser("targets", help="list all known SoCs, or the targets of a model file",
                       description="Without MODEL, list all known SoCs grouped into chip families; "
                                   "with MODEL, the target SoCs stored in it and the SoCs that "
                                   "share their NPU model.")
    p.add_argument("model", metavar="MODEL", nargs="?", help="a ZUVO model file")
    p.set_defaults(run=cmd_targets)

    p = sub.add_parser("inspect", help="show what a model file holds",
                       description="Show the container version, header size, blob sizes, the "
                                   "configuration and the stored target platforms.")
    p.add_argument("model", metavar="MODEL", help="a ZUVO model file")
    p.add_argument("--json", action="store_true", help="print everything as one JSON object")
    p.set_defaults(run=cmd_inspect)

    p = sub.add_parser("pack", help="build a model file from an export blob and a configuration",
                       description="Build a model file. Version 2 and above carry the two "
                                   "custom-operator blobs; giving them selects version 2.")
    p.add_argument("--export", required=True, metavar="FILE", help="the export blob")
    p.add_argument("--config", required=True, metavar="FILE", help="the configuration, a JSON object")
    p.add_argument("--custom-op-config", metavar="FILE", help="the custom-operator configuration blob")
    p.add_argument("--custom-op", metavar="FILE", help="the custom-operator blob")
    p.add_argument("--version", type=int, metavar="N",
                   help="container version (default 1, or 2 with custom-operator blobs)")
    p.add_argument("-o", "--output", required=True, metavar="MODEL", help="the model file to write")
    p.set_defaults(run=cmd_pack)

    p = sub.add_parser("unpack", help="write a model's blobs into a directory",
                       description="Write export.bin and config.json (and, from version 2, "
                                   "custom_op_config.bin and custom_op.bin) into DIR.")
    p.add_argument("model", metavar="MODEL", help="a ZUVO model file")
    p.add_argument("-o", "--output", required=True, metavar="DIR", help="directory, created if missing")
    p.set_defaults(run=cmd_unpack)

    p = sub.add_parser("check", help="check that target SoCs can share one model",
                       description="Exit status 0 when every SoC is known and all carry the same "
                                   "NPU model, 1 otherwise.")
    p.add_argument("socs", metavar="SOC", nargs="+", help="SoC name, in any case")
    p.set_defaults(run=cmd_check)

    p = sub.add_parser("memreport", help="render a memory profile report",
                       description="Render the memory profile report for a memory-usage text "
                                   "and a model file.")
    p.add_argument("memtext", metavar="MEMTEXT", help="memory-usage text file")
    p.add_argument("model", metavar="MODEL", help="a ZUVO model file")
    p.set_defaults(run=cmd_memreport)
    return parser


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        return args.run(args)
    except Failure as exc:
        sys.stdout.flush()
        # one line, even when a library's message spans several
        text = " ".join(part.strip() for part in str(exc).splitlines() if part.strip())
        sys.stderr.write("%s: error: %s\n" % (PROG, text))
        return 2
