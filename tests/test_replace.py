"""The one way files are replaced, tried as a hostile user would: each case
of the table is run through ZUVOModel.save, `zuvo unpack` and `zuvo pack`,
each in a child forked from this interpreter, as root and as another user,
on each kind of file system: the usual one (TMPDIR's), ext2 and vfat loop
mounts where the machine can make them, and, emulated, one without O_TMPFILE
(no /proc to link an unnamed file: named temporaries), one without
renameat2's flags (no exchange: the old file is kept under a hard link
instead) and one without hard links as well (the old file is moved aside).
A kill at each step of a commit leaves every name whole, old or new, and the
next write sweeps what the killed one left."""

import array
import ctypes
import errno
import fcntl
import os
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile

import machine
import pytest
from forking import PIPE, TRACED, Child, forked, wait_for, without_proc

from zizuvovu import cli
from zizuvovu.api import _container  # noqa: F401  (imported once here, not in each forked writer)
from zizuvovu.api.npu_config import chipmatch
from zizuvovu.api.zuvo_model import ZUVOModel

NOBODY, DAEMON = 65534, 1
EXPORT = bytes(range(256)) * 64
CONFIG = b'{"target_platform": ["ZS4150"], "name": "replace"}'
MODEL = ZUVOModel.create_zuvo_model(1, EXPORT, CONFIG, None, None)
OUTPUTS = {"save": {"m.zuvo": MODEL}, "pack": {"m.zuvo": MODEL},
           "unpack": {"export.bin": EXPORT, "config.json": CONFIG}}

pytestmark = pytest.mark.skipif(machine.lacks("root") is not None, reason="needs root to plant files of other users")

def write(root, argv):
    """Saves MODEL, read from argv[1], to argv[2] ("save" in argv[0]) or runs
    the command line on argv, with the SoC table below `root`, in this
    process (a forked child): 0 when written, 2 when refused."""
    chipmatch.ROOT_DIR = root
    if argv[0] == "save":
        m = ZUVOModel()
        with open(argv[1], "rb") as f:
            m.zuvo_data = f.read()
        try:
            m.save(argv[2])
        except OSError as exc:
            print(exc, file=sys.stderr)
            return 2
        return 0
    return cli.main(argv)


# The places emulated by hiding /proc (see forking.without_proc), and those
# whose calls strace makes fail.
HIDE_PROC = ("no O_TMPFILE", "no exchange nor hard links")
INJECTED = {"no exchange": ["renameat2:error=EINVAL"],
            "no exchange nor hard links": ["renameat2:error=EINVAL", "linkat:error=EPERM"]}


def become(user):
    """Makes this process `user`, with one privilege kept across exec:
    reading and searching any directory (CAP_DAC_READ_SEARCH), so that it
    can still start the interpreter and import the package wherever they
    are. Writing, owning and renaming are checked as for that user."""
    libc = ctypes.CDLL(None, use_errno=True)
    cap = 2                                             # CAP_DAC_READ_SEARCH
    header = (ctypes.c_uint32 * 2)(0x20080522, 0)       # _LINUX_CAPABILITY_VERSION_3, this process
    data = (ctypes.c_uint32 * 6)(1 << cap, 1 << cap, 1 << cap, 0, 0, 0)
    libc.prctl(8, 1, 0, 0, 0)                           # PR_SET_KEEPCAPS
    os.setgroups([])
    os.setgid(user)
    os.setuid(user)
    if libc.capset(header, data) != 0 or libc.prctl(47, 2, cap, 0, 0) != 0:  # PR_CAP_AMBIENT_RAISE
        os._exit(4)


# The flags of FS_IOC_GETFLAGS and FS_IOC_SETFLAGS (whose argument is an
# int, though the request numbers are made with the size of a long).
FS_IMMUTABLE_FL, FS_APPEND_FL = 0x10, 0x20
_LONG = struct.calcsize("l")
FS_IOC_GETFLAGS, FS_IOC_SETFLAGS = 0x80006601 | _LONG << 16, 0x40006602 | _LONG << 16


def change_flags(path, add=0, drop=0):
    """What chattr does to one file or directory: its inode flags with
    `add` set and `drop` cleared. OSError where the file system has no such
    flags."""
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    try:
        flags = array.array("i", [0, 0])
        fcntl.ioctl(fd, FS_IOC_GETFLAGS, flags)
        changed = (flags[0] | add) & ~drop
        if changed != flags[0]:
            fcntl.ioctl(fd, FS_IOC_SETFLAGS, array.array("i", [changed, 0]))
    finally:
        os.close(fd)


def clear_flags(top):
    """As chattr -R -i -a: no file or directory of the tree at `top` stays
    immutable or append-only, so that all of it can be removed."""
    for d, _, files in os.walk(top):
        for path in [d] + [os.path.join(d, f) for f in files]:
            mode = os.lstat(path).st_mode
            if stat.S_ISREG(mode) or stat.S_ISDIR(mode):
                try:
                    change_flags(path, drop=FS_IMMUTABLE_FL | FS_APPEND_FL)
                except OSError:
                    pass    # no such flags here


class LoopMount(object):
    """A loop mount of a new 16 MiB image of `filesystem`, made once for all
    the cases on it: after each case, its root is emptied and given back the
    mode and owner it had fresh from mkfs. `skip`: why it cannot be made
    here, if it cannot."""

    def __init__(self, filesystem):
        self.base = tempfile.mkdtemp(prefix="zuvo-replace-%s-" % filesystem)
        os.chmod(self.base, 0o755)      # searchable by the other users of the cases
        self.dir = os.path.join(self.base, "mnt")
        os.mkdir(self.dir)
        self.mounted, self.skip = False, None
        self.skip = machine.lacks("mkfs." + filesystem)
        if self.skip:
            return
        mkfs = shutil.which("mkfs." + filesystem)
        image = os.path.join(self.base, "fs.img")
        with open(image, "wb") as f:
            f.truncate(16 << 20)
        made = subprocess.run([mkfs, image], capture_output=True, text=True)
        mounted = made.returncode == 0 and subprocess.run(
            ["mount", "-o", "loop", image, self.dir], capture_output=True, text=True)
        if not mounted or mounted.returncode != 0:
            self.skip = "cannot make and mount %s here: %s" % (
                filesystem, (made.stderr if not mounted else mounted.stderr).strip())
            return
        self.mounted = True
        shutil.rmtree(os.path.join(self.dir, "lost+found"), ignore_errors=True)
        self.fresh = self.root()

    def root(self):
        st = os.lstat(self.dir)
        return st.st_mode, st.st_uid, st.st_gid

    def reset(self):
        """Empties the root and gives it back its first mode and owner: True
        when it is then empty and as mkfs made it."""
        try:
            clear_flags(self.dir)
            for name in os.listdir(self.dir):
                path = os.path.join(self.dir, name)
                if stat.S_ISDIR(os.lstat(path).st_mode):
                    shutil.rmtree(path)
                else:
                    os.unlink(path)
            mode, uid, gid = self.fresh
            if self.root() != self.fresh:
                os.chown(self.dir, uid, gid)
                os.chmod(self.dir, stat.S_IMODE(mode))
            return os.listdir(self.dir) == [] and self.root() == self.fresh
        except OSError:
            return False

    def close(self):
        if self.mounted:
            subprocess.run(["umount", "-l", self.dir], check=True)
            self.mounted = False
        shutil.rmtree(self.base, ignore_errors=True)


class Place(object):
    """A world-searchable directory in /tmp with the inputs (in/) and the
    output directory (out/, on the file system under test; for a loop
    mount, the root of `mount`, a LoopMount, which is checked to be empty
    and as mkfs made it)."""

    def __init__(self, base, filesystem, mount=None):
        self.base, self.filesystem, self.mount = base, filesystem, mount
        self.inputs = os.path.join(base, "in")
        os.makedirs(os.path.join(self.inputs, "root", "config"))
        for name, data in (("model.zuvo", MODEL), ("export.bin", EXPORT), ("config.json", CONFIG)):
            with open(os.path.join(self.inputs, name), "wb") as f:
                f.write(data)
        shutil.copy(os.path.join(os.path.dirname(__import__("zizuvovu").__file__), "config", "chipmatch.yml"),
                    os.path.join(self.inputs, "root", "config", "chipmatch.yml"))
        for d, _, files in os.walk(base):
            os.chmod(d, 0o755)
            for f in files:
                os.chmod(os.path.join(d, f), 0o644)
        if mount is None:
            self.out = os.path.join(base, "out")
            os.mkdir(self.out)
        else:
            self.out = mount.dir
            assert os.listdir(self.out) == [] and mount.root() == mount.fresh, "the loop mount is not as new"
        self.injected = INJECTED.get(filesystem, [])

    def argv(self, through):
        if through == "save":
            return ["save", os.path.join(self.inputs, "model.zuvo"), os.path.join(self.out, "m.zuvo")]
        if through == "unpack":
            return ["unpack", os.path.join(self.inputs, "model.zuvo"), "-o", self.out]
        return ["pack", "--export", os.path.join(self.inputs, "export.bin"),
                "--config", os.path.join(self.inputs, "config.json"), "-o", os.path.join(self.out, "m.zuvo")]

    def run(self, through, user=0, kill=None, limit=None, signal_at=None):
        """Runs the write in a forked child; `kill` ("call:N"): the child is
        killed at the Nth call of that system call; `limit`: the largest
        file it may write (RLIMIT_FSIZE); `signal_at` ("call:N:SIGNAL"): it
        is sent SIGNAL at the Nth call of that system call."""
        def setup():
            os.umask(0o022)
            if self.filesystem in HIDE_PROC:
                without_proc()
            if limit is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
            if user:
                become(user)
        injected = list(self.injected)
        if kill is not None:
            call, when = kill.split(":")
            injected.append("%s:signal=SIGKILL:when=%s" % (call, when))
        if signal_at is not None:
            call, when, sig = signal_at.split(":")
            injected.append("%s:signal=%s:when=%s" % (call, sig, when))
        if injected:
            machine.need("tracing")
        argv = self.argv(through)
        root = os.path.join(self.inputs, "root")
        with tempfile.TemporaryFile(dir=self.base) as capture:
            pid = forked(setup, lambda: write(root, argv), capture, bool(injected))
            tracer = None
            if injected:
                injected.append("getppid:retval=%d" % TRACED)
                calls = sorted(set(i.split(":")[0] for i in injected))
                tracer = subprocess.Popen(
                    ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + ",".join(calls)]
                    + sum((["-e", "inject=" + i] for i in injected), []) + ["-p", str(pid)],
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            status = wait_for(pid, tracer)
            traced = tracer.communicate(timeout=60)[1].decode() if tracer is not None else ""
            capture.seek(0)
            err = capture.read().decode("utf-8", "backslashreplace") + traced
        return subprocess.CompletedProcess(argv, status, "", err)

    def state(self):
        """What each name in out/ is: (kind, content or target, uid, gid, mode)."""
        found = {}
        for name in sorted(os.listdir(self.out)):
            path = os.path.join(self.out, name)
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    what = ("file", f.read())
            elif stat.S_ISLNK(st.st_mode):
                what = ("link", os.readlink(path))
            else:
                what = ("dir" if stat.S_ISDIR(st.st_mode) else "special", None)
            found[name] = what + (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode))
        return found

    def close(self):
        """Removes the place: False when its loop mount could not be made
        as new again."""
        fresh = True
        if self.mount is None:
            clear_flags(self.out)
        else:
            fresh = self.mount.reset()
        shutil.rmtree(self.base, ignore_errors=True)
        return fresh


LOOP_MOUNTED = ("ext2", "vfat")


@pytest.fixture(scope="module")
def loop_mounts():
    """Each loop-mounted file system's LoopMount, made by its first case."""
    mounts = {}
    try:
        yield mounts
    finally:
        for mount in mounts.values():
            mount.close()


@pytest.fixture(params=["usual", "ext2", "vfat", "no O_TMPFILE", "no exchange", "no exchange nor hard links"])
def place(request, loop_mounts):
    if request.param in HIDE_PROC and "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer's runtime cannot run without /proc")
    if request.param in HIDE_PROC:
        machine.need("namespace")
    if request.param in INJECTED:
        machine.need("tracing")
    mount = None
    if request.param in LOOP_MOUNTED:
        if request.param not in loop_mounts:
            loop_mounts[request.param] = LoopMount(request.param)
        mount = loop_mounts[request.param]
        if mount.skip:
            pytest.skip(mount.skip)
    p = Place(tempfile.mkdtemp(prefix="zuvo-replace-"), request.param, mount)
    try:
        yield p
    finally:
        if not p.close():
            # What the case left cannot be taken away: the next case on
            # this file system gets a new one.
            del loop_mounts[request.param]
            mount.close()
            pytest.fail("the %s loop mount could not be emptied" % request.param)


def plant_file(path, data, owner, mode):
    with open(path, "wb") as f:
        f.write(data)
    os.chown(path, owner, owner)
    os.chmod(path, mode)


# ---- the table ----
# plant(place, names) puts the old state into out/; the writer runs as
# `user`; expect(through, before, after) checks the outcome. `names` are
# the output names of the run, the last one the one refused where a case
# refuses one.

def setid_of_another_user(p, names):
    os.chown(p.out, NOBODY, NOBODY)
    for n in names:
        plant_file(os.path.join(p.out, n), b"hers", NOBODY, 0o6755)


def roots_setid_file(p, names):
    os.chmod(p.out, 0o777)
    for n in names:
        plant_file(os.path.join(p.out, n), b"root's", 0, 0o6777)


def private_file(p, names):
    for n in names:
        plant_file(os.path.join(p.out, n), b"mine", 0, 0o600)


def link_to_outside(p, names):
    plant_file(os.path.join(p.base, "precious"), b"keep me", 0, 0o644)
    for n in names:
        os.symlink(os.path.join(p.base, "precious"), os.path.join(p.out, n))


def device(p, names):
    for n in names:
        os.mknod(os.path.join(p.out, n), 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # as /dev/null


def fifo(p, names):
    for n in names:
        os.mkfifo(os.path.join(p.out, n), 0o666)
    # A reader, so that a save writes into the FIFO as open() and write() would.
    p.reader = os.open(os.path.join(p.out, names[0]), os.O_RDONLY | os.O_NONBLOCK)


def immutable_last(p, names):
    private_file(p, names)
    try:
        change_flags(os.path.join(p.out, names[-1]), add=FS_IMMUTABLE_FL)
    except OSError as exc:
        pytest.skip("no immutable files here: %s" % exc)


def foreign_in_sticky_dir(p, names):
    os.chmod(p.out, 0o1777)
    for n in names[:-1]:
        plant_file(os.path.join(p.out, n), b"mine", NOBODY, 0o644)
    plant_file(os.path.join(p.out, names[-1]), b"another user's", DAEMON, 0o666)


def plant_link(path, target, owner):
    os.symlink(target, path)
    os.lchown(path, owner, owner)


def links_of_another_user(target):
    """Links planted by another user in her own directory, to `target`."""
    def plant(p, names):
        os.chown(p.out, NOBODY, NOBODY)
        plant_file(os.path.join(p.base, "precious"), b"keep me", 0, 0o600)
        for n in names:
            plant_link(os.path.join(p.out, n), os.path.join(p.base, target), NOBODY)
    return plant


def link_of_another_user_on_the_way(p, names):
    # Root's own link, leading to another user's link to root's file.
    plant_file(os.path.join(p.base, "precious"), b"keep me", 0, 0o600)
    for n in names:
        plant_link(os.path.join(p.out, "hop-" + n), os.path.join(p.base, "precious"), NOBODY)
        plant_link(os.path.join(p.out, n), "hop-" + n, 0)


def specials_of_another_user(p, names):
    # A FIFO without a reader (written in place, it would block) and a device.
    os.mkfifo(os.path.join(p.out, names[0]), 0o666)
    for n in names[1:]:
        os.mknod(os.path.join(p.out, n), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    for n in names:
        os.lchown(os.path.join(p.out, n), NOBODY, NOBODY)


def hard_link_to_roots_setid_file(p, names):
    os.chown(p.out, NOBODY, NOBODY)
    plant_file(os.path.join(p.out, "setid"), b"root's", 0, 0o6755)
    for n in names:
        try:
            os.link(os.path.join(p.out, "setid"), os.path.join(p.out, n))
        except OSError as exc:
            pytest.skip("no hard links here: %s" % exc)


def world_writable_file_of_another_user(p, names):
    # In the writer's own directory, whose owner cannot keep the file hers.
    os.chown(p.out, DAEMON, DAEMON)
    for n in names:
        plant_file(os.path.join(p.out, n), b"hers", NOBODY, 0o777)


def append_only_directory(p, names):
    private_file(p, names)
    try:
        change_flags(p.out, add=FS_APPEND_FL)
    except OSError as exc:
        pytest.skip("no append-only directories here: %s" % exc)


def directory_last(p, names):
    private_file(p, names[:-1])
    os.makedirs(os.path.join(p.out, names[-1], "inside"))


def written(through, before, after, owner=0, mode=0o644):
    for name, data in OUTPUTS[through].items():
        assert after[name][:2] == ("file", data), name
        if name in before:
            assert after[name][2:] == (owner, owner, mode), (name, after[name][2:])
    assert set(after) == set(before) | set(OUTPUTS[through])


def refused(through, before, after):
    assert after == before


def kept_identity(owner, mode):
    return lambda through, before, after: written(through, before, after, owner, mode)


def link_outcome(through, before, after):
    if through in ("save", "pack"):
        # open() follows the link: the file it leads to is replaced, the link stays.
        assert after == before
        with open(before["m.zuvo"][1], "rb") as f:
            assert f.read() == MODEL
    else:
        with open(before[next(iter(before))][1], "rb") as f:
            assert f.read() == b"keep me"
        written(through, {}, after)


def special_outcome(through, before, after):
    if through in ("save", "pack"):
        assert after == before      # written in place, as open() and write() would
    else:
        written(through, {}, after)  # replaced, never written through


def links_replaced(through, before, after):
    for name, (kind, target) in ((n, v[:2]) for n, v in before.items()):
        if kind != "link":
            continue
        if target.endswith("precious"):
            with open(target, "rb") as f:
                assert f.read() == b"keep me"
        else:
            assert not os.path.lexists(target), name
    written(through, {}, after)


def hop_outcome(through, before, after):
    with open(before["hop-m.zuvo" if through != "unpack" else "hop-export.bin"][1], "rb") as f:
        assert f.read() == b"keep me"
    for name, data in OUTPUTS[through].items():
        if through == "unpack":     # the name itself is replaced, whatever it is
            assert after[name] == ("file", data, 0, 0, 0o644)
            assert after["hop-" + name] == before["hop-" + name]
        else:                       # root's link followed, hers replaced
            assert after[name] == before[name]
            assert after["hop-" + name] == ("file", data, 0, 0, 0o644)
    assert set(after) == set(before)


def setid_dropped(through, before, after):
    assert after["setid"] == before["setid"]
    written(through, before, after, 0, 0o755)


CASES = [
    # root over a set-id file planted by another user: hers again, never root's
    ("another user's set-id file, as root", setid_of_another_user, 0, kept_identity(NOBODY, 0o6755)),
    # another user over root's set-id file: hers, without the set-id bits
    # (and, the owner not kept, the mode masked by the umask: never world-writable)
    ("root's set-id file, as another user", roots_setid_file, NOBODY, kept_identity(NOBODY, 0o755)),
    ("another user's world-writable file, as a third", world_writable_file_of_another_user, DAEMON,
     kept_identity(DAEMON, 0o755)),
    # a file of several names: its set-id bits stay with the other names only
    ("a hard link to root's set-id file, as root", hard_link_to_roots_setid_file, 0, setid_dropped),
    ("a private file", private_file, 0, kept_identity(0, 0o600)),
    ("a link to a file outside", link_to_outside, 0, link_outcome),
    ("a device", device, 0, special_outcome),
    ("a FIFO", fifo, 0, special_outcome),
    # links and special files of another user are replaced, never followed
    ("another user's link to root's file, as root", links_of_another_user("precious"), 0,
     links_replaced),
    # (root would create the file it names)
    ("another user's dangling link, as root", links_of_another_user("made by root"), 0,
     links_replaced),
    ("another user's link on the way, as root", link_of_another_user_on_the_way, 0, hop_outcome),
    ("another user's FIFO and device, as root", specials_of_another_user, 0, links_replaced),
    ("an immutable file", immutable_last, 0, refused),
    ("another user's file in a sticky directory", foreign_in_sticky_dir, NOBODY, refused),
    ("a directory", directory_last, 0, refused),
    ("an append-only directory", append_only_directory, 0, refused),
]


def temporaries(p):
    return [n for n in os.listdir(p.out) if n.startswith(".")]


@pytest.mark.parametrize("through", ["save", "unpack", "pack"])
@pytest.mark.parametrize("case, plant, user, expect", CASES, ids=[c[0] for c in CASES])
def test_replacing(place, through, case, plant, user, expect):
    names = sorted(OUTPUTS[through], reverse=True)   # unpack: export.bin, then config.json
    plant(place, names)
    before = place.state()
    res = place.run(through, user)
    after = place.state()
    try:
        if expect is refused:
            assert res.returncode == 2, res.stderr
        else:
            assert res.returncode == 0, res.stderr
        expect(through, before, after)
        assert temporaries(place) == []
        if case == "a FIFO" and through in ("save", "pack"):
            assert os.read(place.reader, len(MODEL) + 1) == MODEL
    finally:
        if getattr(place, "reader", None) is not None:
            os.close(place.reader)


# ---- the sweep ----

@pytest.mark.parametrize("through", ["save", "unpack", "pack"])
@pytest.mark.parametrize("planted", ["the writer's own", "another user's", "a link to another file"])
def test_a_failed_write_sweeps_only_the_users_own_leftovers(place, through, planted):
    # An old file beside its missing name, as a writer killed after moving
    # it aside leaves it, or as another user plants it in a sticky
    # directory, or a hard link to another of the writer's files. The next
    # write fails (a file size limit) and sweeps: only the writer's own old
    # file is put back.
    os.chmod(place.out, 0o1777)
    names = sorted(OUTPUTS[through], reverse=True)
    for n in names:
        old = os.path.join(place.out, ".%s.1.old" % n)
        if planted == "a link to another file":
            plant_file(os.path.join(place.out, "other-" + n), b"planted", 0, 0o600)
            try:
                os.link(os.path.join(place.out, "other-" + n), old)
            except OSError as exc:
                pytest.skip("no hard links here: %s" % exc)
        else:
            plant_file(old, b"planted", 0 if planted == "the writer's own" else NOBODY, 0o644)
    before = place.state()
    res = place.run(through, limit=1024)
    assert res.returncode == 2, res.stderr
    after = place.state()
    if planted == "the writer's own":
        assert after == {n: ("file", b"planted", 0, 0, 0o644) for n in names}
    else:
        assert after == before


# ---- the access ACL, and the group bits it leaves in the mode ----

ACL_XATTR = "system.posix_acl_access"
ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_MASK, ACL_OTHER = 0x01, 0x02, 0x04, 0x10, 0x20


def acl(*entries):
    """The xattr of an access ACL of (tag, permission bits, id) entries."""
    return struct.pack("<I", 2) + b"".join(
        struct.pack("<HHI", tag, perm, 0xFFFFFFFF if who is None else who) for tag, perm, who in entries)


def acl_of(path):
    try:
        return os.getxattr(path, ACL_XATTR, follow_symlinks=False)
    except OSError as exc:
        if exc.errno in (errno.ENODATA, errno.EOPNOTSUPP):
            return None
        raise


# chmod 660; chgrp daemon; setfacl -m u:nobody:rw,g::-: the mode's group
# bits are the mask's (rw), though the owning group may not read.
PLANTED_ACL = acl((ACL_USER_OBJ, 6, None), (ACL_USER, 6, NOBODY), (ACL_GROUP_OBJ, 0, None),
                  (ACL_MASK, 6, None), (ACL_OTHER, 0, None))


@pytest.mark.parametrize("through", ["save", "unpack", "pack"])
@pytest.mark.parametrize("writer, identity, acl_kept", [
    # the owner kept: the ACL goes with it, and with it the mode
    (0, (0, DAEMON, 0o660), True),
    # the owner not kept (nobody may write through the ACL's entry for her):
    # no ACL, and the group bits are the owning group's entry, never the mask
    (NOBODY, (NOBODY, NOBODY, 0o600), False),
], ids=["as its owner", "as the user its ACL names"])
def test_an_access_acl_goes_with_the_owner_and_never_widens_access(place, through, writer, identity,
                                                                     acl_kept):
    names = sorted(OUTPUTS[through], reverse=True)
    if writer:
        os.chown(place.out, writer, writer)
    for n in names:
        path = os.path.join(place.out, n)
        plant_file(path, b"old", 0, 0o640)
        os.chown(path, 0, DAEMON)
        try:
            os.setxattr(path, ACL_XATTR, PLANTED_ACL)
        except OSError as exc:
            pytest.skip("no ACLs here: %s" % exc)
    res = place.run(through, writer)
    assert res.returncode == 0, res.stderr
    after = place.state()
    for n in names:
        assert after[n][1:] == (OUTPUTS[through][n],) + identity, n
        assert acl_of(os.path.join(place.out, n)) == (PLANTED_ACL if acl_kept else None), n
    assert temporaries(place) == []


@pytest.mark.parametrize("through", ["save", "pack"])
@pytest.mark.parametrize("stdout", ["pipe", "file"])
def test_a_link_of_ones_own_to_standard_output_is_written_through(through, stdout):
    # As /dev/stdout: a link to a link of the kernel's, which leads to a
    # pipe (written in place) or to a file (replaced, found by its name).
    p = Place(tempfile.mkdtemp(prefix="zuvo-replace-"), "usual")
    try:
        os.symlink("/proc/self/fd/1", os.path.join(p.out, "m.zuvo"))
        root, argv = os.path.join(p.inputs, "root"), p.argv(through)
        captured = os.path.join(p.base, "captured")
        with open(captured, "wb") as f:
            child = Child(lambda: write(root, argv), stdout=f if stdout == "file" else PIPE, stderr=PIPE,
                          cwd=p.base)
            out, err = child.communicate()
        assert child.returncode == 0, err
        with open(captured, "rb") as f:
            got = out if stdout == "pipe" else f.read()
        assert got == MODEL     # and nothing after it: pack says what it wrote on stderr
        assert (b"wrote " in err) == (through == "pack"), err
        assert os.readlink(os.path.join(p.out, "m.zuvo")) == "/proc/self/fd/1"
        assert os.listdir(p.out) == ["m.zuvo"]
    finally:
        p.close()


def test_the_soc_table_is_readable_by_all_whatever_the_umask(tmp_path):
    root = tmp_path / "root"
    (root / "config").mkdir(parents=True)

    def create():
        os.umask(0o077)
        chipmatch.ROOT_DIR = str(root)
        chipmatch.get_chipmatch()
        return 0
    assert Child(create).wait() == 0
    assert stat.S_IMODE(os.stat(str(root / "config" / "chipmatch.yml")).st_mode) == 0o644
    assert os.listdir(str(root / "config")) == ["chipmatch.yml"]


def test_an_unwritable_table_directory_is_named():
    from zizuvovu.api.npu_config import chipmatch

    base = tempfile.mkdtemp(prefix="zuvo-table-")   # searchable by another user
    os.chmod(base, 0o755)
    config = __import__("pathlib").Path(base) / "root" / "config"
    config.mkdir(parents=True)
    os.chmod(str(config), 0o555)

    def create():
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)
        chipmatch.ROOT_DIR = str(config.parent)
        try:
            chipmatch.get_chipmatch()
        except PermissionError as exc:
            return 0 if exc.filename == str(config) else 1
        return 2

    pid = os.fork()
    if pid == 0:  # pragma: no cover - child
        code = 99
        try:
            code = create()
        finally:
            os._exit(code)
    try:
        assert os.WEXITSTATUS(os.waitpid(pid, 0)[1]) == 0
        assert os.listdir(str(config)) == []
    finally:
        shutil.rmtree(base)


# ---- kills ----

# The system calls of a commit: each output's link from unnamed to
# temporary, the exchanges (where there is no exchange: the hard link of the
# old file, or its move aside, and the rename over it), the removal of the
# old files.
STEPS = ["linkat:1", "linkat:2", "renameat2:1", "renameat2:2", "renameat:1", "renameat:2",
         "renameat:3", "unlinkat:1", "unlinkat:2"]


@pytest.mark.parametrize("through", ["save", "unpack", "pack"])
@pytest.mark.parametrize("step", STEPS)
# The loop mounts take the usual file system's calls.
@pytest.mark.parametrize("place", ["usual", "no O_TMPFILE", "no exchange", "no exchange nor hard links"],
                         indirect=True)
def test_a_kill_at_each_step(place, through, step):
    names = sorted(OUTPUTS[through], reverse=True)
    old = {n: b"old " + n.encode() for n in names}
    for n in names:
        plant_file(os.path.join(place.out, n), old[n], 0, 0o644)
    res = place.run(through, kill=step)
    assert res.returncode in (0, -signal.SIGKILL), res.stderr
    if step == "renameat2:1":   # every commit tries an exchange first
        assert res.returncode == -signal.SIGKILL, res.stderr
    # Every name whole: the old content or the new. Only where there is
    # neither exchange nor hard links, and only for a commit of several
    # files (one is renamed over the old in one step), may a name be
    # missing, killed between moving the old file aside and renaming the new
    # one over it: the old file then waits beside it, to be put back by the
    # next writer.
    left = place.state()
    for n in names:
        if n not in left and place.filesystem == "no exchange nor hard links" and len(names) > 1:
            assert [v[1] for k, v in left.items() if k.startswith("." + n + ".") and k.endswith(".old")] == [old[n]]
        else:
            assert left[n][:2] in (("file", old[n]), ("file", OUTPUTS[through][n])), (n, res.returncode)
    if res.returncode == 0:     # the step is not one of this file system's
        written(through, {}, place.state())
        assert temporaries(place) == []
        return
    # The next write puts everything right and leaves nothing of the killed one.
    again = place.run(through)
    assert again.returncode == 0, again.stderr
    written(through, {}, place.state())
    assert temporaries(place) == []


# ---- signals during a commit ----

@pytest.mark.parametrize("through", ["unpack", "pack"])
@pytest.mark.parametrize("sig", ["SIGINT", "SIGTERM", "SIGHUP"])
# The first flush of an output comes before any rename, the first
# renameat2 is the commit's first rename.
@pytest.mark.parametrize("at", ["fsync:1", "renameat2:1"])
@pytest.mark.parametrize("place", ["usual", "no O_TMPFILE"], indirect=True)
def test_a_signal_stops_a_commit_only_before_its_first_rename(place, through, sig, at):
    names = sorted(OUTPUTS[through], reverse=True)
    old = {n: b"old " + n.encode() for n in names}
    for n in names:
        plant_file(os.path.join(place.out, n), old[n], 0, 0o644)
    res = place.run(through, signal_at="%s:%s" % (at, sig))
    if "ptrace" in res.stderr:
        pytest.skip("strace cannot trace here: " + res.stderr.strip())
    after = place.state()
    if at == "fsync:1":     # nothing changed yet: stopped, the files as they were
        assert res.returncode == 128 + getattr(signal, sig), res.stderr
        assert {n: after[n][1] for n in names} == old
    else:                   # past the point of no return: written, and said so
        assert res.returncode == 0, res.stderr
        assert "%s came while the outputs took their names: they are written" % sig in res.stderr
        written(through, {}, after)
    assert temporaries(place) == []


# ---- a writable file in a directory the writer may not write ----

@pytest.mark.parametrize("through", ["save", "pack"])
def test_a_directory_that_refuses_a_replacement_is_named(through):
    # open() would write the file in place; a save replaces it, and so needs
    # its directory: that is what is named, and why.
    p = Place(tempfile.mkdtemp(prefix="zuvo-replace-"), "usual")
    try:
        plant_file(os.path.join(p.out, "m.zuvo"), b"old", NOBODY, 0o666)
        res = p.run(through, NOBODY)
        assert res.returncode == 2, res.stderr
        why = "Permission denied (the file is replaced, which writes to its directory)"
        if through == "save":
            assert res.stderr == "[Errno 13] %s: %r\n" % (why, p.out)
        else:
            assert res.stderr == "zuvo: error: %s: %s\n" % (p.out, why)
        assert p.state()["m.zuvo"][:2] == ("file", b"old") and temporaries(p) == []
    finally:
        p.close()


@pytest.mark.parametrize("through", ["save", "unpack", "pack"])
def test_no_other_extended_attribute_goes_to_the_new_file(through):
    # A file capability would grant the new content privileges; a user.*
    # attribute describes the old content. Only the access ACL goes along.
    p = Place(tempfile.mkdtemp(prefix="zuvo-replace-"), "usual")
    try:
        capability = struct.pack("<IIIII", 0x02000001, 1 << 10, 0, 0, 0)  # VFS_CAP_REVISION_2: bind
        names = sorted(OUTPUTS[through], reverse=True)
        for n in names:
            path = os.path.join(p.out, n)
            plant_file(path, b"old", 0, 0o755)
            try:
                os.setxattr(path, ACL_XATTR, PLANTED_ACL)
                os.setxattr(path, "user.checksum", b"of the old content")
                os.setxattr(path, "security.capability", capability)
            except OSError as exc:
                pytest.skip("these extended attributes cannot be set here: %s" % exc)
            assert len(os.listxattr(path, follow_symlinks=False)) == 3
        res = p.run(through)
        assert res.returncode == 0, res.stderr
        for n in names:
            path = os.path.join(p.out, n)
            assert sorted(os.listxattr(path, follow_symlinks=False)) == [ACL_XATTR], n
            assert acl_of(path) == PLANTED_ACL
    finally:
        p.close()
