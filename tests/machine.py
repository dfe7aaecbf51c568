"""What this machine can do for the tests, one check per need, each made
once per session. A test that needs something calls need(...) and is
skipped with the reason where the machine lacks it, so that a test that
fails does so because of the package, never because of the machine.

    strace      the strace program (required under CI, whose script installs it)
    tracing     strace attaches to a child of this process (ptrace is
                refused under qemu-user and in some containers)
    namespace   a private mount namespace with a tmpfs on /proc
                (forking.without_proc; refused in a chroot whose root is
                not a mount point, and in some containers)
    seccomp     a seccomp filter in a forked child (tests/seccomp.py;
                refused under qemu-user)
    terminal    a pseudo-terminal (none in a chroot without /dev/pts)
    chattr, mkfs.ext2, mkfs.vfat
                these programs
    root        acting as root, and so as or for another user
"""

import os
import shutil
import subprocess
import tempfile

import pytest

_found = {}


def _program(name):
    return None if shutil.which(name) else "%s is not installed" % name


def _child_status(setup):
    """The exit status of a forked child that runs setup() and exits 0."""
    import forking
    with open(os.devnull, "wb") as sink:
        pid = forking.forked(setup, lambda: 0, sink, False)
    return forking.wait_for(pid, timeout=30)


def _tracing():
    import forking
    missing = lacks("strace")
    if missing:
        return missing
    with tempfile.TemporaryFile() as capture:
        pid = forking.forked(lambda: None, lambda: 0, capture, True)
        tracer = subprocess.Popen(["strace", "-qq", "-o", os.devnull, "-e", "trace=getppid",
                                   "-e", "inject=getppid:retval=%d" % forking.TRACED, "-p", str(pid)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        status = forking.wait_for(pid, tracer, timeout=30)
        try:
            err = tracer.communicate(timeout=30)[1].decode("utf-8", "replace").strip()
        except subprocess.TimeoutExpired:
            tracer.kill()
            tracer.wait()
            err = "strace did not end"
    if status == 0:
        return None
    return "strace cannot trace here: " + (err.splitlines()[-1] if err else "status %s" % status)


def _namespace():
    import forking
    status = _child_status(forking.without_proc)
    return None if status == 0 else "no private mount namespace here (unshare or mount refused)"


def _seccomp():
    import seccomp

    def install():
        try:
            seccomp.refuse(seccomp.NO_HARD_LINKS)
        except OSError:
            os._exit(3)
    try:
        seccomp._program([])
    except OSError as exc:
        return str(exc)
    return None if _child_status(install) == 0 else "no seccomp filters here"


def _terminal():
    import pty

    try:
        master, slave = pty.openpty()
    except OSError as exc:
        return "no pseudo-terminal here: %s" % exc
    os.close(master)
    os.close(slave)
    return None


_CHECKS = {
    "tracing": _tracing,
    "terminal": _terminal,
    "namespace": _namespace,
    "seccomp": _seccomp,
    "root": lambda: None if os.geteuid() == 0 else "needs root to act as or for another user",
}
for _name in ("strace", "chattr", "mkfs.ext2", "mkfs.vfat"):
    _CHECKS[_name] = lambda name=_name: _program(name)


def lacks(need):
    """Why the machine cannot give `need` (one of _CHECKS), or None."""
    if need not in _found:
        _found[need] = _CHECKS[need]()
    return _found[need]


def need(*needs):
    """Skips the calling test, with the reason, unless the machine has every
    one of `needs`. Under CI a missing strace fails instead: the CI script
    installs it, and a run that skipped every traced test could pass."""
    for name in needs:
        if name == "tracing":
            need("strace")
        why = lacks(name)
        if why is None:
            continue
        if name == "strace" and os.environ.get("CI"):
            pytest.fail(why + " (the CI script installs it)")
        pytest.skip(why)
