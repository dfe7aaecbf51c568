"""Saving and loading under faults, signals and other users, process by
process: racing creators of a directory, saves killed half-way, Ctrl-C during
large or stalled I/O, replacing files of other owners, links that the kernel
refuses to follow. (What a power cut leaves is test_crash.py's.)"""

import json
import multiprocessing
import os
import re
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import time

import machine
import pytest
from forking import PIPE, Child, text_result

from zizuvovu.api import zuvo_model
from zizuvovu.api.zuvo_model import ZUVOModel

NOBODY = 65534
root_only = pytest.mark.skipif(machine.lacks("root") is not None, reason="needs root to act as or for another user")


def model(data):
    m = ZUVOModel()
    m.zuvo_data = data
    return m


def run_script(script, *args, timeout=120):
    res = subprocess.run([sys.executable, "-c", textwrap.dedent(script)] + [str(a) for a in args],
                         capture_output=True, text=True, timeout=timeout)
    assert res.returncode == 0, res.stderr
    return res.stdout


def in_child(work, timeout=120):
    """Runs work() in a forked child whose output is piped: its standard
    output, once work's status was 0."""
    child = Child(work, stdout=PIPE, stderr=PIPE)
    status, out, err = text_result(child, timeout=timeout)
    assert status == 0, err
    return out


# ---- the directory race ----

def race(root, procs, rounds):
    """`procs` savers, forked, each saving into the same missing directory
    at once, `rounds` times: prints how many files were saved and the
    errors they met."""
    ctx = multiprocessing.get_context("fork")
    barrier, errors = ctx.Barrier(procs), ctx.Queue()

    def saver(i):
        m = ZUVOModel()
        m.set_data(b"e" * 100, b"{}", None, None)
        for r in range(rounds):
            barrier.wait()
            try:
                m.save(os.path.join(root, "r%d" % r, "a", "b", "m%d.zuvo" % i))
            except Exception as exc:
                errors.put(type(exc).__name__)

    workers = [ctx.Process(target=saver, args=(i,)) for i in range(procs)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    failed = []
    while not errors.empty():
        failed.append(errors.get())
    saved = sum(len(os.listdir(os.path.join(root, "r%d" % r, "a", "b"))) for r in range(rounds))
    print(saved, sorted(failed))
    return 0


def test_sixteen_first_saves_into_one_missing_directory(tmp_path):
    out = in_child(lambda: race(str(tmp_path), 16, 50))
    assert out.split(None, 1) == ["800", "[]\n"]


class LyingExists(object):
    """The global os as seen at a race: the directory is missing when asked
    about, and there by the time os.makedirs runs."""

    def __init__(self):
        self.path = self

    def dirname(self, path):
        return os.path.dirname(path)

    def exists(self, path):
        return False

    def makedirs(self, path):
        os.makedirs(path)


@pytest.mark.parametrize("made, error", [
    ("directory", None),               # another process made it: not a failure
    ("file", FileExistsError),         # something else is in the way: fails as before
])
def test_a_directory_made_meanwhile_is_taken(tmp_path, monkeypatch, made, error):
    where = tmp_path / "d"
    if made == "directory":
        where.mkdir()
    else:
        where.write_bytes(b"")
    monkeypatch.setattr(zuvo_model, "os", LyingExists())
    m = model(b"data")
    if error is None:
        assert m.save(str(where / "m.zuvo")) == 0
        assert (where / "m.zuvo").read_bytes() == b"data"
    else:
        with pytest.raises(error):
            m.save(str(where / "m.zuvo"))


# ---- saves killed half-way ----

KILLS = r"""
import ctypes, fcntl, json, os, signal, stat, sys, time
from zizuvovu.api.zuvo_model import ZUVOModel

target, kills, size, hide_proc = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
folder = os.path.dirname(target)
data = b"\x5a" * size
m = ZUVOModel()
m.zuvo_data = data

def without_proc():
    # A mount namespace of its own whose /proc is an empty tmpfs: an O_TMPFILE
    # file cannot be linked without /proc/self/fd, so saves fall back to
    # named temporaries, as on file systems without O_TMPFILE.
    libc = ctypes.CDLL(None, use_errno=True)
    if (libc.unshare(0x20000) != 0                                          # CLONE_NEWNS
            or libc.mount(b"none", b"/", None, 0x4000 | 0x40000, None) != 0  # MS_REC | MS_PRIVATE
            or libc.mount(b"none", b"/proc", b"tmpfs", 0, None) != 0):
        os._exit(3)

# Each save a saver finishes is told on this pipe, as a byte.
finished, done = os.pipe()
os.set_blocking(finished, False)

def saver(forever):
    pid = os.fork()
    if pid == 0:
        try:
            if hide_proc:
                without_proc()
            m.save(target)
            os.write(done, b".")
            while forever:
                m.save(target)
                os.write(done, b".")
        finally:
            os._exit(0)
    return pid

def writing(pid):
    # How far the saver has written into its temporary file, if it has one open.
    # Told by device and inode, not by the link's text: a saver in a mount
    # namespace of its own may show its paths from another root.
    best = None
    fds = "/proc/%d/fd" % pid
    try:
        dev, current = os.stat(folder).st_dev, os.stat(target).st_ino
        for fd in os.listdir(fds):
            st = os.stat(os.path.join(fds, fd))
            if stat.S_ISREG(st.st_mode) and st.st_dev == dev and st.st_ino != current:
                with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                    pos = int(f.readline().split()[1])
                best = pos if best is None else max(best, pos)
    except (OSError, ValueError):
        pass
    return best

with open(target, "wb") as f:
    f.write(b"old")
killed, dead, fewest, most = 0, [], 0, 0
for _ in range(kills):
    before = os.stat(target).st_ino
    pid = saver(True)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        pos = writing(pid)
        if pos is not None and 0 < pos < size:
            killed += 1
            break
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    dead.append(pid)
    try:
        told = os.read(finished, 4096) != b""
    except BlockingIOError:
        told = False
    # A save that went through swept the dead ones' temporaries, after its
    # commit: one that told so did; one killed before it could tell has
    # changed the file's inode and may not have swept. (The inode alone
    # could mislead: a later save may be given the number the first freed.)
    if told:
        fewest = most = 0
    elif os.stat(target).st_ino != before:
        fewest = 0
    fewest, most = fewest + 1, most + 1     # the one this kill left
with open(target, "rb") as f:
    intact = f.read() in (b"old", data)
left = sorted(n for n in os.listdir(folder) if n != os.path.basename(target))
left_bytes = sum(os.path.getsize(os.path.join(folder, n)) for n in left)
# Beside them, in the next slots: a temporary that a live writer (this
# process) holds, one planted by another user (as root), and names that
# are not of this destination's pattern.
held, foreign = ".m.zuvo.%d.tmp" % (len(left) + 1), ".m.zuvo.%d.tmp" % (len(left) + 2)
keep = [held, ".other.zuvo.1.tmp", "m.zuvo.1.tmp", ".m.zuvo.1.tmp.old"]
if os.geteuid() == 0:
    keep.append(foreign)
for name in keep:
    open(os.path.join(folder, name), "wb").close()
if os.geteuid() == 0:
    os.chown(os.path.join(folder, foreign), 65534, 65534)
hold = os.open(os.path.join(folder, held), os.O_RDONLY)
fcntl.flock(hold, fcntl.LOCK_SH)
pid = saver(False)
status = os.waitpid(pid, 0)[1]
after = sorted(set(os.listdir(folder)) - set(keep) - {os.path.basename(target)})
kept = all(os.path.exists(os.path.join(folder, n)) for n in keep)
print(json.dumps({"killed": killed, "intact": intact, "left": left, "left_bytes": left_bytes,
                  "expected": [fewest, most], "status": status, "after": after, "kept": kept}))
"""


@pytest.mark.parametrize("temporaries", [
    "unnamed",
    pytest.param("named", marks=root_only),
])
def test_saves_killed_half_way(tmp_path, temporaries):
    if not os.path.isdir("/proc/self/fd"):
        pytest.skip("needs /proc to watch the saves")
    if temporaries == "named":
        machine.need("namespace")
    target = tmp_path / "d" / "m.zuvo"
    target.parent.mkdir()
    out = json.loads(run_script(KILLS, target, 20, 32 << 20, int(temporaries == "named")))
    assert out["killed"] == 20 and out["intact"] and out["status"] == 0
    if temporaries == "unnamed":
        # O_TMPFILE: a killed save leaves nothing at all.
        assert (out["left"], out["left_bytes"]) == ([], 0)
    else:
        # Each killed save leaves its named temporary, until the next save
        # that goes through removes those that no writer holds and that
        # are the process's own user's, and only those. (On a busy machine a saver may finish a save before it
        # is caught half-way; without that, all 20 are left.)
        fewest, most = out["expected"]
        assert 1 <= fewest <= len(out["left"]) <= most and out["left_bytes"] > 0
        assert all(re.match(r"^\.m\.zuvo\.\d+\.tmp$", n) for n in out["left"])
        assert out["after"] == [] and out["kept"]


# ---- Ctrl-C during large or stalled I/O ----

def interrupted(op, path, size, delay, moving):
    """Runs op ("load" or "save") on `path` and has this process (a forked
    child) sent SIGINT once the I/O is under way: prints whether it was
    interrupted, the time from the signal to the KeyboardInterrupt, and the
    bytes moved when the signal came and by then."""
    # Ctrl-C as an interactive shell delivers it, whatever this process inherited
    # (a background job of a non-interactive shell starts with SIGINT ignored).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    m = ZUVOModel()
    m.zuvo_data = b"\x5a" * size
    sent = []
    started = threading.Event()
    polled = [0]

    def transferred():
        # Bytes this process has read or written so far, less its own earlier
        # reads here (the counts are made before this read is).
        with open("/proc/self/io", "rb") as f:
            data = f.read()
        fields = dict(line.split(b": ") for line in data.splitlines())
        moved = int(fields[b"rchar"]) + int(fields[b"wchar"]) - polled[0]
        polled[0] += len(data)
        return moved

    def interrupt():
        # The signal goes only once the I/O is under way, however long this
        # process waits for a processor: first the call, then (for a file, which
        # moves data at once) its first bytes, then the delay.
        started.wait()
        if moving == "moving":
            while transferred() == before:
                time.sleep(0.001)
        time.sleep(delay)
        sent.append((time.monotonic(), transferred() - before))
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt, daemon=True).start()
    try:
        before = transferred()
        started.set()
        getattr(m, op)(path)
        time.sleep(2 * delay + 1)   # a late KeyboardInterrupt still lands in this block
    except KeyboardInterrupt:
        # The time from the signal to here, and the bytes moved when it came and
        # by the time it was honoured.
        print("interrupted", time.monotonic() - sent[0][0], sent[0][1], transferred() - before)
    else:
        print("finished 0 0 0")
    return 0


@pytest.mark.parametrize("op, kind", [
    ("load", "large file"),
    ("save", "large file"),
    ("save", "stalled FIFO"),        # a reader that never reads
    ("save", "FIFO without reader"),  # the open waits for one
    ("load", "stalled FIFO"),        # a writer that never writes
])
def test_ctrl_c_interrupts_io(tmp_path, op, kind):
    size = 256 << 20
    held = None
    if kind == "large file":
        path = tmp_path / "m.zuvo"
        if op == "load":
            with open(path, "wb") as f:
                f.truncate(size)     # sparse: costs no disk
        else:
            path.write_bytes(b"the old model")
        args = (op, str(path), size if op == "save" else 0, 0, "moving")
    else:
        path = tmp_path / "fifo"
        os.mkfifo(path)
        if kind == "stalled FIFO":
            # A reader (for a save) or a writer (for a load) that stays idle.
            held = os.open(path, (os.O_RDONLY | os.O_NONBLOCK) if op == "save" else os.O_RDWR)
        args = (op, str(path), 1 << 20, 0.2, "-")
    try:
        for _ in range(3):
            outcome, latency, at_signal, at_stop = in_child(lambda: interrupted(*args), timeout=60).split()
            # (A machine busy enough to hold the signal back until the whole
            # file has moved shows nothing: that run is tried again.)
            if kind != "large file" or int(at_signal) < size:
                break
    finally:
        if held is not None:
            os.close(held)
    assert outcome == "interrupted"
    if kind == "large file":
        # Counted in bytes, not seconds, so that a busy machine changes
        # nothing: the signal came mid-way and the I/O stopped within two of
        # its 4 MiB chunks, far from the end.
        at_signal, at_stop = int(at_signal), int(at_stop)
        assert at_signal < size, "the signal came only once all had moved"
        assert at_stop - at_signal <= 8 << 20 and at_stop < size, (at_signal, at_stop)
    else:
        assert float(latency) < 5.0
    if op == "save" and kind == "large file":
        # Nothing of the interrupted save is left: the old file is as it was.
        assert path.read_bytes() == b"the old model"
        assert sorted(os.listdir(tmp_path)) == ["m.zuvo"]


# ---- files of other owners ----

@root_only
@pytest.mark.parametrize("saver, owner, mode, expected_owner, expected_mode", [
    # root may give the file back to its owner: owner, group and set-id bits stay.
    ("root", NOBODY, 0o6755, NOBODY, 0o6755),
    ("root", NOBODY, 0o644, NOBODY, 0o644),
    # Another user may not: the new file is theirs, without set-id bits, as cp
    # makes it, and under the umask (022 here): never world-writable.
    ("nobody", 0, 0o6777, NOBODY, 0o755),
])
def test_replacing_a_file_of_another_owner(tmp_path, saver, owner, mode, expected_owner, expected_mode):
    folder = tmp_path / "d"
    folder.mkdir()
    os.chmod(folder, 0o777)
    target = folder / "m.zuvo"
    target.write_bytes(b"old")
    os.chown(target, owner, owner)
    os.chmod(target, mode)
    m = model(b"new")

    def save():
        os.chdir(str(folder))     # reached without searching the private tmp_path
        os.umask(0o022)
        if saver == "nobody":
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
        return 0 if m.save("m.zuvo") == 0 else 1

    assert Child(save).wait() == 0
    st = os.stat(target)
    assert target.read_bytes() == b"new"
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (expected_owner, expected_owner, expected_mode)


@root_only
@pytest.mark.parametrize("link_owner", [
    1,          # neither the saver's nor the directory owner's link
    NOBODY,     # the directory owner's: followed by the kernel, but not the saver's
])
def test_links_of_other_users_are_replaced_not_followed(tmp_path, link_owner):
    sticky = tmp_path / "shared"
    sticky.mkdir()
    os.chown(sticky, NOBODY, NOBODY)
    os.chmod(sticky, 0o1777)
    victim = tmp_path / "victim.zuvo"
    victim.write_bytes(b"keep")
    link = sticky / "m.zuvo"
    os.symlink(str(victim), link)
    os.lchown(link, link_owner, link_owner)

    m = model(b"new")
    assert m.save(str(link)) == 0
    assert victim.read_bytes() == b"keep"
    assert not os.path.islink(link) and link.read_bytes() == b"new"
    assert sorted(os.listdir(sticky)) == ["m.zuvo"]
    assert sorted(os.listdir(tmp_path)) == ["shared", "victim.zuvo"]


@pytest.mark.parametrize("data, error", [
    (b"new", None),
    ("text", TypeError),      # the write refuses: the target that the open created goes again
])
def test_a_dangling_link_gets_its_target_as_open_gives_it(tmp_path, data, error):
    link = tmp_path / "m.zuvo"
    os.symlink("target.zuvo", link)
    m = model(data)
    if error is None:
        assert m.save(str(link)) == 0
        assert (tmp_path / "target.zuvo").read_bytes() == data
    else:
        with pytest.raises(error):
            m.save(str(link))
        assert not (tmp_path / "target.zuvo").exists()
    assert os.readlink(link) == "target.zuvo"
    assert sorted(os.listdir(tmp_path)) == sorted(["m.zuvo"] + (["target.zuvo"] if error is None else []))


# ---- savers racing on one path ----

def racing_savers(target, saves):
    """Three savers, forked, each saving its own bytes to `target` `saves`
    times: prints the sum of their exit statuses (0: every save went
    through)."""
    children = []
    for i in range(3):
        pid = os.fork()
        if pid == 0:  # pragma: no cover - child
            m = ZUVOModel()
            m.zuvo_data = bytes([65 + i]) * (1 << 16)
            code = 1
            try:
                code = 0 if all(m.save(target) == 0 for _ in range(saves)) else 1
            finally:
                os._exit(code)
        children.append(pid)
    print(sum(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) if hasattr(os, "waitstatus_to_exitcode")
              else os.waitpid(pid, 0)[1] for pid in children))
    return 0


@pytest.mark.parametrize("through", ["the file", "a link to it"])
def test_savers_racing_on_one_path_leave_one_whole_file(tmp_path, through):
    # Each save replaces the file that the others just opened: a name read
    # back from the opened file is stale by then, and must never be written.
    target = tmp_path / "m.zuvo"
    path = target
    if through == "a link to it":
        path = tmp_path / "link.zuvo"
        os.symlink("m.zuvo", str(path))
    assert in_child(lambda: racing_savers(str(path), 300)).split() == ["0"]
    assert sorted(os.listdir(str(tmp_path))) == sorted(["m.zuvo"] + (["link.zuvo"] if path != target else []))
    data = target.read_bytes()
    assert len(data) == 1 << 16 and data in [bytes([c]) * (1 << 16) for c in b"ABC"]
