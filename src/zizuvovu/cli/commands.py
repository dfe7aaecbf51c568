"""The commands: each reads its inputs, asks the library or the native
module `_container`, and formats the answer."""

import os
import sys

from . import inputs
from .inputs import Failure, display
from .shell import (
    EXIT_OK,
    EXIT_WANTING,
    Log,
    Wanting,
    checkpoint,
    clipped,
    commit,
    emit,
    emit_json,
    escaped,
    human_size,
    info,
    one_line,
    os_message,
    progress_for,
    report,
    warn,
)

BLOB_FILES = ("export.bin", "config.json", "custom_op_config.bin", "custom_op.bin")
BLOB_LABELS = {"export_data": "export blob", "config_data": "config blob",
               "custom_op_config_data": "custom-op config blob", "custom_op_data": "custom-op blob"}


# ---- targets ----

def cmd_targets(args):
    """List all known SoCs, or the targets of a model file.

    Without MODEL, list all known SoCs grouped into chip families; with
    MODEL, the target SoCs stored in it and the SoCs that share their NPU
    model.
    """
    from ..api import _companion, zuvo_platform_utils
    from ..api.npu_config import chipmatch

    mapping, listing = _companion.of(chipmatch), _companion.of(zuvo_platform_utils)
    table = inputs.soc_table()
    if args.model is None:
        families = mapping._targets_by_npu(table)
        if args.json:
            emit_json({"families": [{"npu_model": k, "socs": list(v)} for k, v in families.items()]})
        else:
            emit("".join(escaped(text) + "\n" for text in listing._all_listing(families)))
        return EXIT_OK

    where = display(args.model)
    config = inputs.config_of(where, inputs.scan_sound(args.model))
    try:
        answer, texts = listing._model_listing(config, lambda soc: mapping._npu_model_of(table, soc),
                                               lambda npu: mapping._cpus_with_npu(table, npu))
    except (AttributeError, TypeError, KeyError) as exc:
        # the SoC table has been checked, so these come from the configuration
        # (KeyError: "target_platform" holds an object, which has no item 0)
        raise Failure('%s: the configuration is not a JSON object with a list of SoC names '
                      'under "target_platform"' % where) from exc
    if args.json:
        emit_json({"file": args.model, "filled_target_platform": answer["filled_target_platform"],
                   "support_target_platform": answer["support_target_platform"]})
    else:
        emit("".join(one_line(text) + "\n" for text in texts))  # a stored text may hold newlines
    return EXIT_OK


# ---- inspect ----

def _facts(path, layout):
    """What inspect shows of one model file, as an ordered mapping."""
    from collections import OrderedDict

    config = targets = None
    if layout["config"] is not None:
        config = inputs.config_of(display(path), layout)
        targets = config.get("target_platform") if isinstance(config, dict) else None
    return OrderedDict([
        ("file", path),
        ("file_size", layout["file_size"]),
        ("version", layout["version"]),
        ("header_size", layout["header_size"]),
        ("blobs", OrderedDict((b["name"], b["size"]) for b in layout["blobs"])),
        ("config", config),
        ("target_platform", targets),
        ("damage", layout["damage"]),
    ])


def _inspect_text(facts, layout):
    import json

    rows = [("file", "%s, %s" % (display(facts["file"]), human_size(facts["file_size"])))]
    if facts["version"] is not None:
        rows += [("container version", str(facts["version"])),
                 ("header size", human_size(facts["header_size"]))]
    for blob in layout["blobs"]:
        size = human_size(blob["size"])
        if blob["present"] < blob["size"]:
            size = "%s declared, %d present" % (size, blob["present"])
        rows.append((BLOB_LABELS[blob["name"]], size))
    if facts["damage"] is None:
        targets = facts["target_platform"]
        if targets is None:
            shown = "(none stored)"
        elif isinstance(targets, list):
            shown = ", ".join(t if isinstance(t, str) else json.dumps(t, ensure_ascii=False)
                              for t in targets) or "(empty list)"
        else:
            shown = json.dumps(targets, ensure_ascii=False)
        rows.append(("target platforms", shown))
    # One line a row: a newline in a file name or a target cannot start a
    # row of its own.
    width = max(len(label) for label, _ in rows) + 2
    lines = [(label + ":").ljust(width) + one_line(value) for label, value in rows]
    if facts["config"] is not None:
        lines.append("configuration:")
    return "\n".join(lines) + "\n"


def cmd_inspect(args):
    """Show what model files hold.

    Show the container version, header size, blob sizes, the configuration
    and the stored target platforms. Status 1 when a file's declared sizes
    do not account for its bytes.
    """
    # Each file in turn; with --json and several files, one array in which a
    # file that could not be read is an entry naming it and its error.
    status = EXIT_OK
    shown = []
    for i, path in enumerate(args.models):
        try:
            layout = inputs.scan(path)
            facts = _facts(path, layout)
            text = None if args.json else _inspect_text(facts, layout)
        except Failure as exc:
            report(exc)
            status = max(status, exc.status)
            shown.append({"file": path, "error": str(exc)})
            continue
        if args.json:
            shown.append(facts)
        else:
            emit(("\n" if i else "") + text)
            if facts["config"] is not None:
                emit_json(facts["config"], text_view=True)
        damage = inputs.damage_of(path, layout)
        if damage is not None:
            sys.stdout.flush()
            report(damage)
            status = max(status, damage.status)
    if args.json:
        if len(args.models) > 1:
            emit_json(shown)
        elif "error" not in shown[0]:
            emit_json(shown[0])
    return status


# ---- check ----

def cmd_check(args):
    """Check that target SoCs can share one model.

    Exit status 0 when every SoC is known and all carry the same NPU model,
    1 otherwise. The verdict goes to standard output, the explanation to
    standard error.
    """
    from ..api import _companion
    from ..api.npu_config import chipmatch

    mapping = _companion.of(chipmatch)
    table = inputs.soc_table()
    compatible = mapping._is_target_compatible(table, args.socs, Log())
    socs = [s.upper() for s in args.socs]
    if args.json:
        emit_json({"compatible": compatible,
                   "socs": [{"soc": s, "npu_model": mapping._npu_model_of(table, s)} for s in socs]})
    elif compatible:
        emit(one_line("compatible: %s share the NPU model %s" % (
            " ".join(clipped(s) for s in socs), mapping._npu_model_of(table, socs[0]))) + "\n")
    else:
        emit(one_line("incompatible: %s" % " ".join(clipped(s) for s in socs)) + "\n")
    return EXIT_OK if compatible else EXIT_WANTING


# ---- pack ----

def cmd_pack(args):
    """Build a model file from an export blob and a configuration.

    Build a model file. Version 2 and above carry the two custom-operator
    blobs; giving them selects version 2. The configuration must be a strict
    JSON object whose target_platform passes `zuvo check`.
    """
    from ..api import _container
    from . import outputs

    if (args.custom_op_config is None) != (args.custom_op is None):
        raise Failure("--custom-op-config and --custom-op go together")
    paths = [args.export] + ([] if args.custom_op is None else [args.custom_op_config, args.custom_op])
    if (paths + [args.config]).count("-") > 1:
        raise Failure("standard input can give only one of the inputs")
    inputs.refuse_a_stream_twice([args.config] + paths)
    # (which versions carry which blobs is _container.pack's to say)
    version = args.container_version if args.container_version is not None else (1 if len(paths) == 1 else 2)
    outputs.standard_output_for_data(args.output)
    where = display(args.config)
    config = inputs.read_bounded(args.config, "the configuration is")
    parsed = inputs.parse_config(where, config)
    if not isinstance(parsed, dict):
        raise Failure("%s: the configuration is not a JSON object" % where)
    if not args.no_check and "target_platform" in parsed:
        reason = _refusal(inputs.soc_table(), parsed["target_platform"])
        if reason is not None:
            raise Failure("%s: %s (--no-check packs it anyway)" % (where, reason))

    # A name that leads to standard output's own file or pipe (-o /dev/stdout)
    # is standard output: written through its descriptor, as -, not replaced,
    # which would leave what the shell writes there after it in a file gone.
    data_on_stdout = outputs.is_standard_output(args.output)
    output = "-" if data_on_stdout else args.output
    blobs = inputs.PackInputs(spool=output == "-" and not outputs.seekable(1))
    try:
        for path in paths:
            blobs.add(path)
        blobs.add_identity(args.config)
        sources = [blobs.blobs[0], config] + blobs.blobs[1:]
        progress = progress_for(args, "pack")
        try:
            written = outputs.write_output(output, blobs.identities, lambda fd, name: _container.pack(
                fd, name, version, sources, progress))
        finally:
            if progress is not None:
                progress.close()
    finally:
        blobs.close()
    info(args, "wrote %s: version %d, %d bytes" % (
        "standard output" if args.output == "-" else args.output, version, written), data_on_stdout)
    return EXIT_OK


def _refusal(table, targets):
    """Why `zuvo check` would refuse the configuration's target list, or None."""
    from ..api import _companion
    from ..api.npu_config import chipmatch

    if not (isinstance(targets, list) and all(isinstance(t, str) for t in targets)):
        return '"target_platform" is not a list of SoC names'
    mapping = _companion.of(chipmatch)
    unknown, npu_models = mapping._sort_targets(table, targets)
    if unknown:
        return '"target_platform" names unknown SoC%s: %s' % ("s" if len(unknown) > 1 else "", _some(unknown))
    if len(npu_models) > 1:
        return '"target_platform" mixes NPU models: %s' % _some(
            ["%s (%s)" % (soc, mapping._npu_model_of(table, soc)) for soc in targets])
    return None


def _some(names, most=20):
    """The names joined, the first `most` of a longer list and their count."""
    shown = [clipped(name) for name in names[:most]]
    if len(names) <= most:
        return ", ".join(shown)
    return "%s, ... (%d in all)" % (", ".join(shown), len(names))


# ---- unpack ----

def cmd_unpack(args):
    """Write a model's blobs into a directory.

    Write export.bin and config.json (and, from version 2,
    custom_op_config.bin and custom_op.bin) into DIR, all of them or none.
    """
    from . import outputs

    fd, name = inputs.open_input(args.model)
    try:
        try:
            source = (name, inputs.identity(os.fstat(fd)))
        except OSError as exc:
            raise Failure(os_message(name, exc)) from exc
        made = outputs.make_dirs(args.output)
        try:
            layout = _unpack_into(args, fd, name, source)
            made = []
        finally:
            outputs.remove_dirs(made)
    finally:
        if fd != 0:
            os.close(fd)
    for blob, file in zip(layout["blobs"], BLOB_FILES):
        info(args, "wrote %s (%d bytes)" % (os.path.join(args.output, file), blob["size"]))
    return EXIT_OK


def _unpack_into(args, fd, name, source):
    """Scans the model into new outputs in the directory and commits them all, or none."""
    from ..api import _container
    from . import outputs

    dirfd = outputs.open_dir(args.output)
    outs = []
    try:
        paths = [os.path.join(args.output, file) for file in BLOB_FILES]
        for file, path in zip(BLOB_FILES, paths):
            outputs.refuse_same_file([source], path, dirfd, file)
        try:
            for file, path in zip(BLOB_FILES, paths):
                outs.append(_container.Output(dirfd, file, path))
        except OSError as exc:
            raise Failure(os_message(args.output, exc)) from exc
        progress = progress_for(args, "unpack")
        try:
            layout = inputs.scan_fd(fd, name, [(o.fd, p) for o, p in zip(outs, paths)], progress)
        finally:
            if progress is not None:
                progress.close()
        damage = inputs.damage_of(args.model, layout)
        if damage is not None:
            raise damage
        try:
            inputs.config_of(display(args.model), layout)
        except Failure as exc:
            warn("%s; the blobs are extracted all the same" % exc)
        checkpoint()
        try:
            commit(outs[:len(layout["blobs"])], args.output)
        except OSError as exc:
            raise Failure(os_message(args.output, exc)) from exc
        return layout
    finally:
        for o in outs:
            o.discard()
        os.close(dirfd)


# ---- memreport ----

class _Sized(object):
    """Stands for the model's bytes where only their number is used."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n


def cmd_memreport(args):
    """Render a memory profile report.

    Render the memory profile report for a memory-usage text and a model
    file.
    """
    from ..api import _companion, zuvo_perf

    if args.memtext == "-" and args.model == "-":
        raise Failure("standard input can give only one of MEMTEXT and MODEL")
    inputs.refuse_a_stream_twice([args.memtext, args.model])
    where = display(args.memtext)
    raw = inputs.read_bounded(args.memtext, "the memory-usage text is")
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise Failure("%s: not UTF-8 text (%s)" % (where, exc)) from exc
    try:
        detail, any_figure = _companion.of(zuvo_perf)._collect(text)
    except (ValueError, IndexError) as exc:
        raise Failure("%s: an allocation line has no integer byte count after its colon (%s)"
                      % (where, exc)) from exc
    layout = inputs.scan_sound(args.model)
    if not any_figure:
        raise Wanting('%s: no "maximum allocation" or "total allocation" line' % where)
    if args.json:
        from collections import OrderedDict

        facts = OrderedDict(detail)
        facts["model_size"] = layout["file_size"]
        emit_json(facts)
        return EXIT_OK
    try:
        report_text = zuvo_perf.format_memory_detail(_Sized(layout["file_size"]), detail)
    except OverflowError as exc:
        raise Failure("%s: a byte count is too large to show (%s)" % (where, exc)) from exc
    emit(report_text)
    return EXIT_OK
