"""The ``zuvo`` command line: list supported targets, inspect, pack and unpack
model files, check target lists and render memory profile reports.

Exit status: 0 success; 1 checked and found wanting (``check`` finds the SoCs
incompatible, a model file is damaged); 2 every other failure (a missing or
unreadable file, a file that is not a model container, a configuration that is
not strict JSON, an input above its size limit, no memory, ...), each reported
as one line on standard error. A broken pipe on standard output ends the
program quietly with status 141, SIGINT with 130, SIGTERM with 143; outputs
being written are then left as they were.

This module holds the parser and ``main``; ``commands`` the commands,
``inputs`` what they read and where they write, ``shell`` the streams,
statuses, signals and progress. The container layout, the strict size
checks and the copying live in the native module ``zizuvovu.api._container``.
Everything else is imported only by the command that needs it, so that the
program starts fast.
"""

import os

from .. import __version__
from . import commands, shell
from .shell import PROG


def _formatter(argparse):
    """argparse's help formatter, sized with os.get_terminal_size: its own
    default asks shutil, whose import costs more than the rest of a run."""

    class Formatter(argparse.HelpFormatter):
        def __init__(self, prog):
            try:
                columns = int(os.environ["COLUMNS"])
            except (KeyError, ValueError):
                try:
                    columns = os.get_terminal_size(1).columns
                except OSError:
                    columns = 80
            super().__init__(prog, width=max(columns - 2, 11))

    return Formatter


def build_parser():
    import argparse

    fmt = _formatter(argparse)
    parser = argparse.ArgumentParser(
        prog=PROG, formatter_class=fmt,
        description="Inspect and build ZUVO model files and query the SoC/NPU mapping. "
                    "Exit status: 0 success, 1 found wanting (incompatible SoCs, a damaged "
                    "model file), 2 every other failure.")
    parser.add_argument("--version", action="version", version="%s %s" % (PROG, __version__))
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="no progress and no informational lines")
    # -q is accepted after the command too, without overriding one given before it.
    common = argparse.ArgumentParser(add_help=False, formatter_class=fmt)
    common.add_argument("-q", "--quiet", action="store_true", default=argparse.SUPPRESS,
                        help="no progress and no informational lines")
    as_json = argparse.ArgumentParser(add_help=False, formatter_class=fmt)
    as_json.add_argument("--json", action="store_true",
                         help="print the facts as strict JSON (fields in docs/cli.md)")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    model_help = "a ZUVO model file, or - for standard input"

    p = sub.add_parser("targets", formatter_class=fmt, parents=[common, as_json],
                       help="list all known SoCs, or the targets of a model file",
                       description="Without MODEL, list all known SoCs grouped into chip families; "
                                   "with MODEL, the target SoCs stored in it and the SoCs that "
                                   "share their NPU model.")
    p.add_argument("model", metavar="MODEL", nargs="?", help=model_help)
    p.set_defaults(run=commands.cmd_targets)

    p = sub.add_parser("inspect", formatter_class=fmt, parents=[common, as_json],
                       help="show what model files hold",
                       description="Show the container version, header size, blob sizes, the "
                                   "configuration and the stored target platforms. Status 1 when "
                                   "a file's declared sizes do not account for its bytes.")
    p.add_argument("models", metavar="MODEL", nargs="+", help=model_help)
    p.set_defaults(run=commands.cmd_inspect)

    p = sub.add_parser("pack", formatter_class=fmt, parents=[common],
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
    p.set_defaults(run=commands.cmd_pack)

    p = sub.add_parser("unpack", formatter_class=fmt, parents=[common],
                       help="write a model's blobs into a directory",
                       description="Write export.bin and config.json (and, from version 2, "
                                   "custom_op_config.bin and custom_op.bin) into DIR, all of "
                                   "them or none.")
    p.add_argument("model", metavar="MODEL", help=model_help)
    p.add_argument("-o", "--output", required=True, metavar="DIR", help="directory, created if missing")
    p.set_defaults(run=commands.cmd_unpack)

    p = sub.add_parser("check", formatter_class=fmt, parents=[common, as_json],
                       help="check that target SoCs can share one model",
                       description="Exit status 0 when every SoC is known and all carry the same "
                                   "NPU model, 1 otherwise. The verdict goes to standard output, "
                                   "the explanation to standard error.")
    p.add_argument("socs", metavar="SOC", nargs="+", help="SoC name, in any case")
    p.set_defaults(run=commands.cmd_check)

    p = sub.add_parser("memreport", formatter_class=fmt, parents=[common, as_json],
                       help="render a memory profile report",
                       description="Render the memory profile report for a memory-usage text "
                                   "and a model file.")
    p.add_argument("memtext", metavar="MEMTEXT", help="memory-usage text file, or - for standard input")
    p.add_argument("model", metavar="MODEL", help=model_help)
    p.set_defaults(run=commands.cmd_memreport)
    return parser


def main(argv=None):
    """Runs the command line on argv (default: sys.argv[1:]); returns the exit status."""
    return shell.run(lambda a: build_parser().parse_args(a), argv)
