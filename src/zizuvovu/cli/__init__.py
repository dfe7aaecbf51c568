"""The ``zuvo`` command line: list supported targets, inspect, pack and unpack
model files, check target lists and render memory profile reports.

Exit status: 0 success; 1 checked and found wanting (``check`` finds the SoCs
incompatible, a model file is damaged); 2 every other failure (a missing or
unreadable file, a file that is not a model container, a configuration that is
not strict JSON, an input above its size limit, no memory, ...), each reported
as one line on standard error. A broken pipe on standard output ends the
program quietly with status 141, SIGINT with 130, SIGTERM with 143, SIGHUP
with 129; outputs being written are then left as they were.

This module holds the parser and ``main``; ``commands`` the commands,
``inputs`` what they read, ``outputs`` where they write, ``shell`` the
streams, statuses, signals and progress. Every answer the library also gives
comes from the library's own functions (through ``zizuvovu.api._companion``),
called with what the run read; the container layout, the strict size checks
and the copying live in the native module ``zizuvovu.api._container``.
Everything else is imported only by the command that needs it, so that the
program starts fast.
"""

import os
import sys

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


def _parser_class(argparse):
    """argparse's parser, with its usage errors escaped as every message is
    and its help written as every output is: standard output closed or
    full is status 2 here too."""

    class Parser(argparse.ArgumentParser):
        def _print_message(self, message, file=None):
            if not message:
                return
            if file is None or file is sys.stderr:
                shell.say(shell.escaped(message))
            else:
                shell.emit(message, file)

        def error(self, message):
            self.print_usage(sys.stderr)
            shell.say("%s: error: %s\n" % (self.prog, shell.one_line(shell.clipped(message, 400))))
            self.exit(shell.EXIT_ERROR)

    return Parser


COMMANDS = ("targets", "inspect", "pack", "unpack", "check", "memreport")


def build_parser(only=None):
    """The parser of the command line; with `only` (one of COMMANDS), the
    parser of that command alone, which parses a command line naming that
    command as the whole parser does (see chosen_command)."""
    import argparse

    fmt = _formatter(argparse)
    Parser = _parser_class(argparse)
    parser = Parser(
        prog=PROG, formatter_class=fmt,
        description="Inspect and build ZUVO model files and query the SoC/NPU mapping. "
                    "Exit status: 0 success, 1 found wanting (incompatible SoCs, a damaged "
                    "model file), 2 every other failure.")
    parser.add_argument("--version", action="version", version="%s %s" % (PROG, __version__))
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="no progress and no informational lines")
    # -q is accepted after the command too, without overriding one given before it.
    common = Parser(add_help=False, formatter_class=fmt)
    common.add_argument("-q", "--quiet", action="store_true", default=argparse.SUPPRESS,
                        help="no progress and no informational lines")
    as_json = Parser(add_help=False, formatter_class=fmt)
    as_json.add_argument("--json", action="store_true",
                         help="print the facts as strict JSON (fields in docs/cli.md)")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    model_help = "a ZUVO model file, or - for standard input"

    def command(run, *parents):
        """The subcommand that `run` carries out; its help is the first
        line of run's doc text, its description the rest."""
        summary, _, rest = (run.__doc__ or " ").partition("\n")  # (python -OO drops doc texts)
        p = sub.add_parser(run.__name__[len("cmd_"):], formatter_class=fmt, parents=parents,
                           help=summary[:1].lower() + summary[1:].rstrip("."), description=" ".join(rest.split()))
        p.set_defaults(run=run)
        return p

    if only in (None, "targets"):
        p = command(commands.cmd_targets, common, as_json)
        p.add_argument("model", metavar="MODEL", nargs="?", help=model_help)

    if only in (None, "inspect"):
        p = command(commands.cmd_inspect, common, as_json)
        p.add_argument("models", metavar="MODEL", nargs="+", help=model_help)

    if only in (None, "pack"):
        p = command(commands.cmd_pack, common)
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

    if only in (None, "unpack"):
        p = command(commands.cmd_unpack, common)
        p.add_argument("model", metavar="MODEL", help=model_help)
        p.add_argument("-o", "--output", required=True, metavar="DIR", help="directory, created if missing")

    if only in (None, "check"):
        p = command(commands.cmd_check, common, as_json)
        p.add_argument("socs", metavar="SOC", nargs="+", help="SoC name, in any case")

    if only in (None, "memreport"):
        p = command(commands.cmd_memreport, common, as_json)
        p.add_argument("memtext", metavar="MEMTEXT", help="memory-usage text file, or - for standard input")
        p.add_argument("model", metavar="MODEL", help=model_help)
    return parser


def chosen_command(argv):
    """The command argv names, when only -q comes before it; None when
    something else does (help, --version, an abbreviation, another word),
    which takes the whole parser. Building one command's parser instead of
    all six halves the program's start."""
    for arg in argv:
        if arg not in ("-q", "--quiet"):
            return arg if arg in COMMANDS else None
    return None


def main(argv=None):
    """Runs the command line on argv (default: sys.argv[1:]); returns the exit status."""
    program = argv is None  # run as the program: its status is the process's
    argv = sys.argv[1:] if argv is None else argv
    return shell.run(lambda a: build_parser(chosen_command(a)).parse_args(a), argv, program)
