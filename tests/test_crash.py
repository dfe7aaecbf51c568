"""A power cut at any point of a write leaves each file it replaces old or
new, never torn nor missing; new once the write has returned, old once it
has been refused. Each writer of the package is recorded under strace and
every crash state the strict model allows after each of its system calls
is checked (tests/crashstate.py): on the main path and, refused by a
seccomp filter, without RENAME_EXCHANGE, without O_TMPFILE, and without
either or hard links (as on vfat). Plain-Python writers that skip one flush
show that the check catches what it is for."""

import os
import shutil
import sys

import machine
import pytest
import seccomp
from crashstate import Log, describe, record, snapshot

import zizuvovu
from zizuvovu import cli
from zizuvovu.api import _container  # noqa: F401  (imported here, not in each traced writer)
from zizuvovu.api.npu_config import chipmatch
from zizuvovu.api.zuvo_model import ZUVOModel
from zizuvovu.cli import commands  # noqa: F401

EXPORT = bytes(range(256)) * 50          # a few blocks, so that a write can tear
CONFIG = b'{"target_platform": ["ZS4150"], "name": "crash"}'
OPS_CONFIG, OPS = b"\x01" * 5000, b"\x02" * 300
MODEL = ZUVOModel.create_zuvo_model(2, EXPORT, CONFIG, OPS_CONFIG, OPS)
BLOBS = {"export.bin": EXPORT, "config.json": CONFIG, "custom_op_config.bin": OPS_CONFIG,
         "custom_op.bin": OPS}


def _old(out, names):
    os.makedirs(out, exist_ok=True)
    for name in names:
        with open(os.path.join(out, name), "wb") as f:
            f.write(b"old " + name.encode())


def _unpack(into):
    return lambda place: ["unpack", os.path.join(place, "in", "model.zuvo"), "-o", os.path.join(place, into)]


def _save(place, argv):
    m = ZUVOModel()
    m.zuvo_data = MODEL
    try:
        m.save(argv[1])
    except OSError as exc:
        print(exc, file=sys.stderr)
        return 2
    return 0


def _cli(place, argv):
    return cli.main(argv)


def _table(place, argv):
    chipmatch.ROOT_DIR = argv[1]
    chipmatch.get_chipmatch()
    return 0


def _plain(file_sync, dir_sync, in_place=False):
    """A writer in plain Python: a temporary, renamed over the name (or
    the file itself rewritten, `in_place`)."""
    def write(place, argv):
        path = argv[1]
        if in_place:
            with open(path, "r+b") as f:
                f.write(MODEL)
                f.flush()
                os.fsync(f.fileno())
            return 0
        with open(path + ".tmp", "wb") as f:
            f.write(MODEL)
            f.flush()
            if file_sync:
                os.fsync(f.fileno())
        os.replace(path + ".tmp", path)
        if dir_sync:
            fd = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY)
            os.fsync(fd)
            os.close(fd)
        return 0
    return write


# name: (what is there before, the writer, its argv, the outputs with the
# bytes each holds once it has returned (None: not compared here), whether
# the writer is refused, leaving the old files)
OPERATIONS = {
    "save over a file": (lambda p: _old(p + "/out", ["m.zuvo"]), _save, lambda p: ["save", p + "/out/m.zuvo"],
                         {"out/m.zuvo": MODEL}, False),
    "save into new directories": (lambda p: None, _save, lambda p: ["save", p + "/out/new/sub/m.zuvo"],
                                  {"out/new/sub/m.zuvo": MODEL}, False),
    "the SoC table's creation": (lambda p: os.makedirs(p + "/out/root/config"), _table,
                                 lambda p: ["table", p + "/out/root"], {"out/root/config/chipmatch.yml": None},
                                 False),
    "pack -o over a file": (lambda p: _old(p + "/out", ["m.zuvo"]), _cli,
                            lambda p: ["pack", "--export", p + "/in/export.bin", "--config", p + "/in/config.json",
                                       "--custom-op-config", p + "/in/custom_op_config.bin",
                                       "--custom-op", p + "/in/custom_op.bin", "-o", p + "/out/m.zuvo"],
                            {"out/m.zuvo": MODEL}, False),
    # Nothing at the name: placed without exchange (no-replace, or a rename).
    "pack -o to a new name": (lambda p: None, _cli,
                              lambda p: ["pack", "--export", p + "/in/export.bin", "--config", p + "/in/config.json",
                                         "-o", p + "/out/m.zuvo"],
                              {"out/m.zuvo": ZUVOModel.create_zuvo_model(1, EXPORT, CONFIG, None, None)}, False),
    "unpack over files": (lambda p: _old(p + "/out", BLOBS), _cli, _unpack("out"),
                          {"out/" + n: data for n, data in BLOBS.items()}, False),
    "unpack into a new directory": (lambda p: None, _cli, _unpack("out/fresh"),
                                    {"out/fresh/" + n: data for n, data in BLOBS.items()}, False),
    # Refused at its last output, a directory: the earlier ones go back.
    "unpack refused at its last output": (
        lambda p: (_old(p + "/out", list(BLOBS)[:-1]), os.makedirs(p + "/out/custom_op.bin/inside")),
        _cli, _unpack("out"), {"out/" + n: None for n in list(BLOBS)[:-1]}, True),
}

PATHS = {
    "main": [],
    "no exchange": seccomp.NO_EXCHANGE,
    "no O_TMPFILE": seccomp.NO_TMPFILE,
    "no exchange, O_TMPFILE nor hard links": seccomp.NO_EXCHANGE + seccomp.NO_TMPFILE + seccomp.NO_HARD_LINKS,
}


def crash_states(tmp_path, before, writer, argv, outputs, refused, refused_calls=()):
    """Records the writer on a place made by before(), checks its real
    outcome and returns the faults of its crash states, and its Log."""
    machine.need("tracing")
    place = os.path.realpath(str(tmp_path / "place"))
    os.makedirs(place + "/in/root/config")
    os.makedirs(place + "/out")
    with open(place + "/in/model.zuvo", "wb") as f:
        f.write(MODEL)
    for name, data in BLOBS.items():
        with open(os.path.join(place, "in", name), "wb") as f:
            f.write(data)
    shutil.copy(os.path.join(os.path.dirname(zizuvovu.__file__), "config", "chipmatch.yml"),
                place + "/in/root/config/chipmatch.yml")
    before(place)
    was = snapshot(place)
    old = {}
    for path in outputs:
        if was.get(os.path.join(place, path)) == "file":
            with open(os.path.join(place, path), "rb") as f:
                old[path] = f.read()
    args = argv(place)

    def setup():
        chipmatch.ROOT_DIR = place + "/in/root"
        if refused_calls:
            seccomp.refuse(refused_calls)

    log_path = str(tmp_path / "strace.log")
    status, err = record(place, lambda: writer(place, args), setup, log_path)
    assert status == (2 if refused else 0), err
    for path, data in outputs.items():
        with open(os.path.join(place, path), "rb") as f:
            got = f.read()
        if refused:
            assert got == old[path], path
        elif data is not None:
            assert got == data, path
    with open(log_path, errors="replace") as f:
        log = Log(place, was, f.read())
    return log.check([os.path.join(place, p) for p in outputs], not refused), log


@pytest.mark.parametrize("path", list(PATHS))
@pytest.mark.parametrize("operation", list(OPERATIONS))
def test_a_power_cut_leaves_each_file_old_or_new(tmp_path, operation, path):
    if PATHS[path]:
        machine.need("seccomp")
    faults, _ = crash_states(tmp_path, *OPERATIONS[operation], refused_calls=PATHS[path])
    assert faults == [], describe(faults)


@pytest.mark.parametrize("writer, found, returned", [
    (_plain(True, True), set(), False),
    # The rename can reach the disk before the data: an empty or torn file,
    # even once the call has returned.
    (_plain(False, True), {"torn"}, True),
    # The data is there, but the rename may not be once the call has returned.
    (_plain(True, False), {"old"}, True),
    # Flushed, but over the old bytes: until the flush, a write can land in part.
    (_plain(True, True, in_place=True), {"torn"}, False),
], ids=["both flushes", "no file flush", "no directory flush", "in place"])
def test_the_check_catches_a_writer_without_a_flush(tmp_path, writer, found, returned):
    faults, log = crash_states(tmp_path, OPERATIONS["save over a file"][0], writer,
                               lambda p: ["plain", p + "/out/m.zuvo"], {"out/m.zuvo": MODEL}, False)
    assert {label for _, _, _, label, _ in faults} == found, describe(faults)
    assert any(p == len(log.points) - 1 for p, *_ in faults) == returned, describe(faults)
