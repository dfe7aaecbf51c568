"""The ``zuvo`` command line: list supported targets, inspect, pack and unpack
model files, check target lists and render memory profile reports.

Exit status: 0 success; 1 checked and found wanting (``check`` finds the SoCs
incompatible, a model file is damaged); 2 usage and input errors (a missing or
unreadable file, a file that is not a model container, a configuration that is
not JSON, ...), each reported as one line on standard error. A broken pipe on
standard output ends the program quietly with status 141, SIGINT with 130,
SIGTERM with 143; outputs being written are then left as they were.

The container layout, the strict size checks and the copying live in the
native module ``zizuvovu.api._container``; everything else is imported only
by the command that needs it, so that the program starts fast.
"""

import io
import os
import sys

from . import __version__

PROG = "zuvo"

EXIT_OK, EXIT_WANTING, EXIT_ERROR = 0, 1, 2
EXIT_PIPE, EXIT_INT, EXIT_TERM = 141, 130, 143

BLOB_FILES = ("export.bin", "config.json", "custom_op_config.bin", "custom_op.bin")
BLOB_LABELS = {"export_data": "export blob", "config_data": "config blob",
               "custom_op_config_data": "custom-op config blob", "custom_op_data": "custom-op blob"}


class Failure(Exception):
    """An expected failure; its text is the whole message shown to the user."""

    status = EXIT_ERROR


class Damaged(Failure):
    """A model file whose declared sizes do not account for its bytes."""

    status = EXIT_WANTING


class Terminated(BaseException):
    """Raised by the SIGTERM handler, so that outputs are cleaned up."""


class OutputError(Exception):
    """Standard output could not be written (other than a broken pipe)."""


# ---- output ----

def emit(text, stream=None):
    """Writes text to standard output (or `stream`); a failure other than a
    broken pipe becomes OutputError."""
    stream = sys.stdout if stream is None else stream
    try:
        stream.write(text)
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise OutputError(exc) from exc


def info(args, text):
    """An informational line, silenced by -q; on stderr when stdout carries data."""
    if not getattr(args, "quiet", False):
        emit(text + "\n", sys.stderr if getattr(args, "output", None) == "-" else None)


def warn(text):
    sys.stderr.write("%s: warning: %s\n" % (PROG, text))


def dumps(obj):
    """Strict JSON, non-ASCII text as it is."""
    import json

    try:
        return json.dumps(obj, indent=2, ensure_ascii=False, allow_nan=False)
    except ValueError as exc:
        raise Failure("cannot show the value as strict JSON (%s)" % exc) from exc
    except RecursionError:
        raise Failure("cannot show the value as JSON: it is nested too deeply") from None


def human_size(n):
    """'47 bytes', or '4096 bytes (4.00 KiB)' from 1024 bytes on."""
    text = "%d byte%s" % (n, "" if n == 1 else "s")
    if n < 1024:
        return text
    value = float(n)
    for unit in ("KiB", "MiB", "GiB", "TiB", "PiB", "EiB"):
        value /= 1024
        if value < 1024 or unit == "EiB":
            return "%s (%.2f %s)" % (text, value, unit)


class Progress(object):
    """Shows how far a long copy has come on stderr, when stderr is a
    terminal and the copy has taken over a second."""

    def __init__(self, label):
        import time

        self.clock = time.monotonic
        self.start = self.clock()
        self.label = label
        self.shown = False

    def __call__(self, done, total):
        if self.clock() - self.start < 1.0:
            return
        if total:
            text = "%s: %3d%% of %s" % (self.label, done * 100 // total, _units(total))
        else:
            text = "%s: %s" % (self.label, _units(done))
        sys.stderr.write("\r%s: %s\033[K" % (PROG, text))
        sys.stderr.flush()
        self.shown = True

    def close(self):
        if self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


def _units(n):
    text = human_size(n)
    return text[text.index("(") + 1:-1] if "(" in text else text


def progress_for(args, label):
    if getattr(args, "quiet", False) or not sys.stderr.isatty():
        return None
    return Progress(label)


# ---- input ----

def _os_message(path, exc):
    name = exc.filename if exc.filename is not None else path
    if isinstance(name, bytes):
        name = os.fsdecode(name)
    return "%s: %s" % (name, exc.strerror or exc)


def _display(path):
    return "standard input" if path == "-" else path


def _open_input(path):
    """(fd, shown name) of a model argument; '-' is standard input."""
    if path == "-":
        return 0, "standard input"
    try:
        return os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY), path
    except OSError as exc:
        raise Failure(_os_message(path, exc)) from exc


def _read_file(path):
    """The whole content of a small input file ('-' is standard input)."""
    if path == "-":
        try:
            return sys.stdin.buffer.read()
        except OSError as exc:
            raise Failure(_os_message("standard input", exc)) from exc
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as exc:
        raise Failure(_os_message(path, exc)) from exc


def scan(path, sinks=None, progress=None):
    """The layout of the model file `path` (see _container.scan); a file that
    is not a container is a Failure. Damage is left to the caller."""
    from .api import _container

    fd, name = _open_input(path)
    try:
        layout = _container.scan(fd, name, sinks, progress)
    except OSError as exc:
        raise Failure(_os_message(name, exc)) from exc
    finally:
        if fd != 0:
            os.close(fd)
    if layout is None:
        raise Failure("%s is not a ZUVO model file" % name)
    return layout


def damage_of(path, layout):
    if layout["damage"] is None:
        return None
    return Damaged("%s: damaged ZUVO model file: %s" % (_display(path), layout["damage"]))


def scan_sound(path, progress=None):
    layout = scan(path, progress=progress)
    damage = damage_of(path, layout)
    if damage is not None:
        raise damage
    return layout


class _NotStrict(ValueError):
    pass


def _reject_constant(name):
    raise _NotStrict(name)


def parse_config(where, blob, strict=True):
    """The configuration blob decoded as UTF-8 JSON, objects kept in order;
    strict refuses NaN and Infinity."""
    import json
    from collections import OrderedDict

    try:
        text = blob.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise Failure("%s: the configuration is not UTF-8 text (%s)" % (where, exc)) from exc
    extra = {"parse_constant": _reject_constant} if strict else {}
    try:
        return json.loads(text, object_pairs_hook=OrderedDict, **extra)
    except RecursionError:
        raise Failure("%s: the configuration is nested too deeply" % where) from None
    except _NotStrict as exc:
        raise Failure("%s: the configuration is not strict JSON (it holds %s)" % (where, exc)) from exc
    except ValueError as exc:
        raise Failure("%s: the configuration is not JSON (%s)" % (where, exc)) from exc


# ---- the SoC table ----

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
    except UnicodeDecodeError as exc:
        raise Failure("%s: not a valid SoC table (not UTF-8 text: %s)" % (config, exc)) from exc
    except (yaml.YAMLError, KeyError, TypeError) as exc:
        # TypeError: a document that is not a mapping, such as an empty file
        raise Failure("%s: not a valid SoC table (%s)" % (config, exc)) from exc
    except RecursionError:
        raise Failure("%s: not a valid SoC table (nested too deeply)" % config) from None
    if not isinstance(table, dict):
        raise Failure('%s: not a valid SoC table ("SoCs" holds no mapping of SoC names)' % config)
    for soc, record in table.items():
        if not isinstance(soc, str):
            raise Failure("%s: not a valid SoC table (the SoC name %r is not a text)" % (config, soc))
        if not (isinstance(record, dict) and isinstance(record.get("npu_model"), str)):
            raise Failure('%s: not a valid SoC table (%s has no text under "npu_model")' % (config, soc))


def mapping_call(call, *args):
    """call(*args) for a call that reads the SoC table, with the table checked
    first and anything it prints captured: returns (result, printed text)."""
    import contextlib

    import yaml

    _check_soc_table()
    printed = io.StringIO()
    try:
        with contextlib.redirect_stdout(printed), contextlib.redirect_stderr(printed):
            result = call(*args)
    except OSError as exc:
        raise Failure("%s: %s" % (_soc_table_file(), exc.strerror or exc)) from exc
    except yaml.YAMLError as exc:
        raise Failure("%s: not a valid SoC table (%s)" % (_soc_table_file(), exc)) from exc
    return result, printed.getvalue()


# ---- commands ----

RULE = "*" * 50


def _listing_of(config):
    """(filled targets, supported targets) as the supported-target listing
    of zuvo_platform_utils derives them from a model's configuration."""
    from .api.npu_config import chipmatch

    def same_npu(target):
        npu_model, _ = mapping_call(chipmatch.get_npu_model_from_target, target)
        if npu_model is None:
            return []
        return mapping_call(chipmatch.get_cpus_with_npu, npu_model)[0]

    if "target_platform" in config.keys():
        filled = config["target_platform"]
        try:
            first = filled[0]
        except IndexError:
            return filled, []
        return filled, same_npu(first)
    return [], same_npu("zs2010")


def cmd_targets(args):
    if args.model is None:
        from .api.npu_config import chipmatch

        if args.json:
            families, _ = mapping_call(chipmatch.get_all_targets_ordered_by_npu)
            emit(dumps({"families": [{"npu_model": k, "socs": list(v)} for k, v in families.items()]})
                 + "\n")
            return EXIT_OK
        from .api import zuvo_platform_utils

        _, printed = mapping_call(zuvo_platform_utils.list_support_target_platform, None)
        emit(printed)
        return EXIT_OK

    path = args.model
    where = _display(path)
    layout = scan_sound(path)
    config = parse_config(where, layout["config"], strict=False)
    try:
        filled, supported = _listing_of(config)
    except Failure:
        raise
    except (AttributeError, TypeError, KeyError) as exc:
        # the SoC table has been checked, so these come from the configuration
        # (KeyError: "target_platform" holds an object, which has no item 0)
        raise Failure('%s: the configuration is not a JSON object with a list of SoC names '
                      'under "target_platform" (%s)' % (where, exc)) from exc
    if args.json:
        emit(dumps({"file": path, "filled_target_platform": filled,
                    "support_target_platform": supported}) + "\n")
        return EXIT_OK
    emit("%s\nTarget platforms filled in ZUVO model:         %s\n"
         "Target platforms supported by this ZUVO model: %s\n%s\n" % (RULE, filled, supported, RULE))
    return EXIT_OK


def _facts(path, layout):
    """What inspect shows of one model file, as an ordered mapping."""
    from collections import OrderedDict

    config = targets = None
    if layout["config"] is not None:
        config = parse_config(_display(path), layout["config"])
        targets = config.get("target_platform") if isinstance(config, dict) else None
    blobs = OrderedDict((b["name"], b["size"]) for b in layout["blobs"])
    return OrderedDict([
        ("file", path),
        ("file_size", layout["file_size"]),
        ("version", layout["version"]),
        ("header_size", layout["header_size"]),
        ("blobs", blobs),
        ("config", config),
        ("target_platform", targets),
        ("damage", layout["damage"]),
    ])


def _inspect_text(facts, layout):
    import json

    rows = [("file", "%s, %s" % (_display(facts["file"]), human_size(facts["file_size"])))]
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
    width = max(len(label) for label, _ in rows) + 2
    lines = [(label + ":").ljust(width) + value for label, value in rows]
    if facts["config"] is not None:
        lines += ["configuration:", dumps(facts["config"])]
    return "\n".join(lines) + "\n"


def cmd_inspect(args):
    status = EXIT_OK
    shown = []
    for i, path in enumerate(args.models):
        try:
            layout = scan(path)
            facts = _facts(path, layout)
            text = None if args.json else _inspect_text(facts, layout)
        except Failure as exc:
            report(exc)
            status = max(status, exc.status)
            continue
        if args.json:
            shown.append(facts)
        else:
            emit(("\n" if i else "") + text)
        damage = damage_of(path, layout)
        if damage is not None:
            sys.stdout.flush()
            report(damage)
            status = max(status, damage.status)
    if args.json:
        if len(args.models) == 1:
            if shown:
                emit(dumps(shown[0]) + "\n")
        else:
            emit(dumps(shown) + "\n")
    return status


def _check_targets(where, config):
    """The reason why "target_platform" would fail `zuvo check`, or None."""
    from .api.npu_config import chipmatch

    if not isinstance(config, dict) or "target_platform" not in config:
        return None
    targets = config["target_platform"]
    if not (isinstance(targets, list) and all(isinstance(t, str) for t in targets)):
        return '"target_platform" is not a list of SoC names'
    models = []
    unknown = []
    for soc in targets:
        npu_model, _ = mapping_call(chipmatch.get_npu_model_from_target, soc)
        if npu_model is None:
            unknown.append(soc)
        else:
            models.append((soc, npu_model))
    if unknown:
        return '"target_platform" names unknown SoC%s: %s' % ("s" if len(unknown) > 1 else "",
                                                              ", ".join(unknown))
    if len(set(m for _, m in models)) > 1:
        return '"target_platform" mixes NPU models: %s' % ", ".join(
            "%s (%s)" % (soc, m) for soc, m in models)
    compatible, _ = mapping_call(chipmatch.is_target_compatible, targets)
    if not compatible:
        return '"target_platform" fails the compatibility check'
    return None


class _Input(object):
    """A blob input of pack: an open regular file, or the bytes of anything else."""

    def __init__(self, path):
        self.path = path
        self.fd = None
        if path == "-":
            self.blob = _read_file(path)
            return
        try:
            fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY)
        except OSError as exc:
            raise Failure(_os_message(path, exc)) from exc
        import stat

        try:
            mode = os.fstat(fd).st_mode
        except OSError as exc:
            os.close(fd)
            raise Failure(_os_message(path, exc)) from exc
        if stat.S_ISREG(mode):
            self.fd = fd
            self.blob = (fd, path)
        else:
            os.close(fd)
            self.blob = _read_file(path)

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def _open_dir(path):
    try:
        os.makedirs(path, exist_ok=True)
        return os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as exc:
        raise Failure(_os_message(path, exc)) from exc


def cmd_pack(args):
    from .api import _container

    if (args.custom_op_config is None) != (args.custom_op is None):
        raise Failure("--custom-op-config and --custom-op go together")
    with_ops = args.custom_op is not None
    version = args.container_version if args.container_version is not None else (2 if with_ops else 1)
    if not 0 <= version < 2 ** 64:
        raise Failure("--container-version must lie between 0 and 2**64-1, not %d" % version)
    if version >= 2 and not with_ops:
        raise Failure("version %d carries custom-operator blobs: give --custom-op-config and --custom-op"
                      % version)
    if version < 2 and with_ops:
        raise Failure("custom-operator blobs need --container-version 2 or above")
    if [args.export, args.config, args.custom_op_config, args.custom_op].count("-") > 1:
        raise Failure("standard input can give only one of the inputs")

    config = _read_file(args.config)
    parsed = parse_config(_display(args.config), config)
    if not isinstance(parsed, dict):
        raise Failure("%s: the configuration is not a JSON object" % _display(args.config))
    if not args.no_check:
        reason = _check_targets(args.config, parsed)
        if reason is not None:
            raise Failure("%s: %s (--no-check packs it anyway)" % (_display(args.config), reason))

    inputs = []
    try:
        for path in [args.export] + ([args.custom_op_config, args.custom_op] if with_ops else []):
            inputs.append(_Input(path))
        blobs = [inputs[0].blob, config] + [i.blob for i in inputs[1:]]
        progress = progress_for(args, "pack")
        try:
            written = _write_output(args.output, lambda fd, name: _container.pack(
                fd, name, version, blobs, progress))
        finally:
            if progress is not None:
                progress.close()
    finally:
        for i in inputs:
            i.close()
    info(args, "wrote %s: version %d, %d bytes" % (
        "standard output" if args.output == "-" else args.output, version, written))
    return EXIT_OK


def _write_output(path, write):
    """write(fd, name) into `path`, which appears only once complete; '-' is
    standard output, written as it comes."""
    from .api import _container

    if path == "-":
        sys.stdout.flush()
        try:
            return write(1, "standard output")
        except BrokenPipeError:
            raise
        except OSError as exc:
            raise Failure(_os_message("standard output", exc)) from exc
    head, base = os.path.split(path)
    if not base:
        raise Failure("%s: Is a directory" % path)
    dirfd = _open_dir(head or ".")
    out = None
    try:
        try:
            out = _container.Output(dirfd, base, path)
            written = write(out.fd, path)
            _container.commit([out], head or ".")
        except OSError as exc:
            raise Failure(_os_message(path, exc)) from exc
        return written
    finally:
        if out is not None:
            out.discard()
        os.close(dirfd)


def cmd_unpack(args):
    from .api import _container

    where = _display(args.model)
    fd, name = _open_input(args.model)
    created = not os.path.lexists(args.output)
    try:
        dirfd = _open_dir(args.output)
        outs = []
        try:
            try:
                for file in BLOB_FILES:
                    outs.append(_container.Output(dirfd, file, os.path.join(args.output, file)))
            except OSError as exc:
                raise Failure(_os_message(args.output, exc)) from exc
            progress = progress_for(args, "unpack")
            try:
                layout = _container.scan(fd, name, [(o.fd, os.path.join(args.output, f))
                                                    for o, f in zip(outs, BLOB_FILES)], progress)
            except OSError as exc:
                raise Failure(_os_message(name, exc)) from exc
            finally:
                if progress is not None:
                    progress.close()
            if layout is None:
                raise Failure("%s is not a ZUVO model file" % name)
            damage = damage_of(args.model, layout)
            if damage is not None:
                raise damage
            try:
                parse_config(where, layout["config"])
            except Failure as exc:
                warn("%s; the blobs are extracted all the same" % exc)
            count = len(layout["blobs"])
            try:
                _container.commit(outs[:count], args.output)
            except OSError as exc:
                raise Failure(_os_message(args.output, exc)) from exc
            created = False
        finally:
            for o in outs:
                o.discard()
            os.close(dirfd)
            if created:
                try:
                    os.rmdir(args.output)  # made for this run, and left empty
                except OSError:
                    pass
    finally:
        if fd != 0:
            os.close(fd)
    for blob, file in zip(layout["blobs"], BLOB_FILES):
        info(args, "wrote %s (%d bytes)" % (os.path.join(args.output, file), blob["size"]))
    return EXIT_OK


def cmd_check(args):
    from .api.npu_config import chipmatch

    compatible, printed = mapping_call(chipmatch.is_target_compatible, args.socs)
    socs = [s.upper() for s in args.socs]
    npu_models = [mapping_call(chipmatch.get_npu_model_from_target, s)[0] for s in args.socs]
    sys.stderr.write(printed)
    if args.json:
        emit(dumps({"compatible": bool(compatible),
                    "socs": [{"soc": s, "npu_model": m} for s, m in zip(socs, npu_models)]}) + "\n")
    elif compatible:
        emit("compatible: %s share the NPU model %s\n" % (" ".join(socs), npu_models[0]))
    else:
        emit("incompatible: %s\n" % " ".join(socs))
    return EXIT_OK if compatible else EXIT_WANTING


class _Sized(object):
    """Stands for the model's bytes where only their number is used."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n


def cmd_memreport(args):
    from .api.zuvo_perf import collect_memory_detail, format_memory_detail

    if args.memtext == "-" and args.model == "-":
        raise Failure("standard input can give only one of MEMTEXT and MODEL")
    where = _display(args.memtext)
    raw = _read_file(args.memtext)
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise Failure("%s: not UTF-8 text (%s)" % (where, exc)) from exc
    try:
        detail = collect_memory_detail(text)
    except (ValueError, IndexError) as exc:
        raise Failure("%s: an allocation line has no integer byte count after its colon (%s)"
                      % (where, exc)) from exc
    layout = scan_sound(args.model)
    if not any("maximum allocation" in line or "total allocation" in line for line in text.splitlines()):
        raise Damaged('%s: no "maximum allocation" or "total allocation" line' % where)
    if args.json:
        from collections import OrderedDict

        facts = OrderedDict(detail)
        facts["model_size"] = layout["file_size"]
        emit(dumps(facts) + "\n")
        return EXIT_OK
    try:
        report_text = format_memory_detail(_Sized(layout["file_size"]), detail)
    except OverflowError as exc:
        raise Failure("%s: a byte count is too large to show (%s)" % (where, exc)) from exc
    emit(report_text)
    return EXIT_OK


# ---- parser ----

def build_parser():
    import argparse

    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Inspect and build ZUVO model files and query the SoC/NPU mapping. "
                    "Exit status: 0 success, 1 found wanting (incompatible SoCs, a damaged "
                    "model file), 2 usage and input errors.")
    parser.add_argument("--version", action="version", version="%s %s" % (PROG, __version__))
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="no progress and no informational lines")
    # -q is accepted after the command too, without overriding one given before it.
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("-q", "--quiet", action="store_true", default=argparse.SUPPRESS,
                        help="no progress and no informational lines")
    as_json = argparse.ArgumentParser(add_help=False)
    as_json.add_argument("--json", action="store_true",
                         help="print the facts as strict JSON (fields in docs/cli.md)")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    model_help = "a ZUVO model file, or - for standard input"

    p = sub.add_parser("targets", parents=[common, as_json],
                       help="list all known SoCs, or the targets of a model file",
                       description="Without MODEL, list all known SoCs grouped into chip families; "
                                   "with MODEL, the target SoCs stored in it and the SoCs that "
                                   "share their NPU model.")
    p.add_argument("model", metavar="MODEL", nargs="?", help=model_help)
    p.set_defaults(run=cmd_targets)

    p = sub.add_parser("inspect", parents=[common, as_json], help="show what model files hold",
                       description="Show the container version, header size, blob sizes, the "
                                   "configuration and the stored target platforms. Status 1 when "
                                   "a file's declared sizes do not account for its bytes.")
    p.add_argument("models", metavar="MODEL", nargs="+", help=model_help)
    p.set_defaults(run=cmd_inspect)

    p = sub.add_parser("pack", parents=[common],
                       help="build a model file from an export blob and a configuration",
                       description="Build a model file. Version 2 and above carry the two "
                                   "custom-operator blobs; giving them selects version 2. The "
                                   "configuration must be a strict JSON object whose "
                                   "target_platform passes `zuvo check`.")
    p.add_argument("--export", required=True, metavar="FILE", help="the export blob")
    p.add_argument("--config", required=True, metavar="FILE", help="the configuration, a JSON object")
    p.add_argument("--custom-op-config", metavar="FILE", help="the custom-operator configuration blob")
    p.add_argument("--custom-op", metavar="FILE", help="the custom-operator blob")
    p.add_argument("--container-version", type=int, metavar="N",
                   help="container version (default 1, or 2 with custom-operator blobs)")
    p.add_argument("--no-check", action="store_true",
                   help="pack a configuration whose target_platform would fail the check")
    p.add_argument("-o", "--output", required=True, metavar="MODEL",
                   help="the model file to write, or - for standard output")
    p.set_defaults(run=cmd_pack)

    p = sub.add_parser("unpack", parents=[common], help="write a model's blobs into a directory",
                       description="Write export.bin and config.json (and, from version 2, "
                                   "custom_op_config.bin and custom_op.bin) into DIR, all of "
                                   "them or none.")
    p.add_argument("model", metavar="MODEL", help=model_help)
    p.add_argument("-o", "--output", required=True, metavar="DIR", help="directory, created if missing")
    p.set_defaults(run=cmd_unpack)

    p = sub.add_parser("check", parents=[common, as_json],
                       help="check that target SoCs can share one model",
                       description="Exit status 0 when every SoC is known and all carry the same "
                                   "NPU model, 1 otherwise. The verdict goes to standard output, "
                                   "the explanation to standard error.")
    p.add_argument("socs", metavar="SOC", nargs="+", help="SoC name, in any case")
    p.set_defaults(run=cmd_check)

    p = sub.add_parser("memreport", parents=[common, as_json], help="render a memory profile report",
                       description="Render the memory profile report for a memory-usage text "
                                   "and a model file.")
    p.add_argument("memtext", metavar="MEMTEXT", help="memory-usage text file, or - for standard input")
    p.add_argument("model", metavar="MODEL", help=model_help)
    p.set_defaults(run=cmd_memreport)
    return parser


def report(exc):
    # one line, even when a library's message spans several
    text = " ".join(part.strip() for part in str(exc).splitlines() if part.strip())
    sys.stderr.write("%s: error: %s\n" % (PROG, text))


def _on_sigterm(signum, frame):
    raise Terminated()


def _silence_stdout():
    """Points fd 1 at /dev/null, so that the interpreter's last flush of what
    could not be written finds nowhere to fail."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)
    except OSError:
        pass


def _run(argv):
    try:
        args = build_parser().parse_args(argv)
    except SystemExit as exc:  # --help, --version and usage errors
        return exc.code if isinstance(exc.code, int) else EXIT_ERROR
    try:
        return args.run(args)
    except Failure as exc:
        sys.stdout.flush()
        report(exc)
        return exc.status


def main(argv=None):
    import signal

    signal.signal(signal.SIGTERM, _on_sigterm)
    raw = getattr(sys.stdout, "buffer", None)
    if isinstance(raw, io.RawIOBase):
        # Unbuffered (PYTHONUNBUFFERED): the text layer would drop what a
        # short write to a pipe leaves over; a buffered layer writes it all.
        sys.stdout = io.TextIOWrapper(io.BufferedWriter(raw), encoding=sys.stdout.encoding,
                                      errors="backslashreplace", line_buffering=True)
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(errors="backslashreplace")
        except (AttributeError, ValueError):
            pass
    try:
        status = _run(argv)
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        _silence_stdout()
        return EXIT_PIPE
    except OutputError as exc:
        _silence_stdout()
        report(_os_message("standard output", exc.args[0]))
        return EXIT_ERROR
    except OSError as exc:
        if exc.filename is not None:
            raise
        # the final flush of standard output
        _silence_stdout()
        report(_os_message("standard output", exc))
        return EXIT_ERROR
    except KeyboardInterrupt:
        sys.stderr.write("\n")
        return EXIT_INT
    except Terminated:
        return EXIT_TERM
