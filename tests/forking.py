"""Children forked from the test process instead of fresh interpreters.

A forked child is a process of its own (exit status, descriptors, signals,
limits, user) without the cost of starting an interpreter and importing the
package again. It builds sys.stdin, sys.stdout and sys.stderr on fds 0, 1
and 2 as a fresh interpreter would, runs its work and leaves with
os._exit(status): nothing of the test process is restored, nothing of it
runs at exit. What depends on the interpreter's own start (its environment
variables but PYTHONUNBUFFERED, whose streams a child can be given, streams
closed before it starts, what it imports, how it is invoked) still needs a
fresh interpreter."""

import io
import os
import signal
import sys
import threading
import time
import traceback

PIPE = -1

# A traced child waits for this answer of getppid(), which the tracer gives
# once it is tracing and injecting.
TRACED = 4242


def _stream(fd, write, encoding, errors, unbuffered):
    """The stream CPython's start builds on fd: None when fd is not open;
    else a text layer (newline "\\n") over a buffered layer, line-buffered
    on a terminal, and on stderr from 3.9 on; with -u or PYTHONUNBUFFERED
    (`unbuffered`) the text layer of stdout and stderr writes through to
    the raw file, with no buffered layer between (stdin stays buffered)."""
    try:
        os.fstat(fd)
    except OSError:  # as an interpreter started without it
        return None
    buffered = not (unbuffered and write)
    layer = open(fd, "wb" if write else "rb", -1 if buffered else 0, closefd=False)
    raw = layer.raw if buffered else layer
    raw.name = ("<stdin>", "<stdout>", "<stderr>")[fd]
    line_buffering = not unbuffered and (raw.isatty() or (fd == 2 and sys.version_info >= (3, 9)))
    text = io.TextIOWrapper(layer, encoding, errors, "\n", line_buffering, unbuffered)
    text.mode = "w" if write else "r"
    return text


def _standard_streams(unbuffered=False):
    """The streams of a fresh interpreter started with this environment
    (and with PYTHONUNBUFFERED set when `unbuffered`): its encoding and
    error handler, stderr's backslash-escaping."""
    encoding = getattr(sys.__stdout__, "encoding", None) or "utf-8"
    errors = getattr(sys.__stdout__, "errors", None) or "strict"
    sys.stdin = sys.__stdin__ = _stream(0, False, encoding, errors, unbuffered)
    sys.stdout = sys.__stdout__ = _stream(1, True, encoding, errors, unbuffered)
    sys.stderr = sys.__stderr__ = _stream(2, True, encoding, "backslashreplace", unbuffered)


def start(work, fds, cwd=None, keep=None, unbuffered=False):
    """Forks a child that points its fds 0, 1 and 2 at fds[0], fds[1] and
    fds[2] (None leaves one as it is), changes to `cwd`, builds its standard
    streams and exits with work()'s status (70 when work raises). With
    `keep` (a collection of descriptors), every other descriptor above 2 is
    closed first, as subprocess does. With `unbuffered`, the streams are
    those of an interpreter started with PYTHONUNBUFFERED set. Returns the
    child's pid."""
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid:
        return pid
    status = 70
    try:  # pragma: no cover - child
        targets = [os.dup(fd) if fd is not None else None for fd in fds]  # out of the way of 0-2
        for number, fd in enumerate(targets):
            if fd is not None:
                os.dup2(fd, number)
        if keep is not None:
            last = 3
            for fd in sorted(set(keep) | {os.sysconf("SC_OPEN_MAX")}):
                if fd >= last:
                    os.closerange(last, fd)
                    last = fd + 1
        else:
            for fd in targets:
                if fd is not None:
                    os.close(fd)
        if cwd is not None:
            os.chdir(str(cwd))
        for ignored in (signal.SIGPIPE, signal.SIGXFSZ):  # as the interpreter's start leaves them
            signal.signal(ignored, signal.SIG_IGN)
        _standard_streams(unbuffered)
        status = work()
        for stream in (sys.stdout, sys.stderr):  # as the interpreter does at exit
            if stream is not None:
                stream.flush()
    except BaseException:  # pragma: no cover - child
        try:
            traceback.print_exc()
            sys.stderr.flush()
        except BaseException:
            pass
    finally:
        os._exit(status if isinstance(status, int) else 70)


def forked(setup, work, capture, traced):
    """Forks a child that runs setup() then work() and exits with work()'s
    status, its standard output and error going to `capture`, its input
    /dev/null. With `traced`, the child first waits until a tracer answers
    getppid() with TRACED. Returns the child's pid."""
    def run():
        while traced and os.getppid() != TRACED:
            time.sleep(0.001)
        setup()
        return work()

    devnull = os.open(os.devnull, os.O_RDONLY)
    try:
        return start(run, (devnull, capture.fileno(), capture.fileno()))
    finally:
        os.close(devnull)


def wait_for(pid, tracer=None, timeout=120):
    """The forked child's status as subprocess gives it (-N: killed by
    signal N). None when it was still waiting for its tracer as the tracer
    ended, or still running after `timeout` seconds: it is then killed."""
    deadline, pause = time.monotonic() + timeout, 0.0005
    while True:
        # A tracer ends after its tracee has, which can then be waited for:
        # a child still running when its tracer has ended was never traced.
        last = (tracer is not None and tracer.poll() is not None) or time.monotonic() > deadline
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
        if last:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return None
        time.sleep(pause)
        pause = min(2 * pause, 0.05)


def without_proc():
    """Puts this (forked) process in a mount namespace of its own whose
    /proc is an empty tmpfs: an unnamed (O_TMPFILE) file cannot be linked
    through /proc/self/fd there, so that writers fall back to named
    temporaries, as on a file system without O_TMPFILE. Exits with status
    3 where that cannot be done."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    if (libc.unshare(0x20000) != 0                                          # CLONE_NEWNS
            or libc.mount(b"none", b"/", None, 0x4000 | 0x40000, None) != 0  # MS_REC | MS_PRIVATE
            or libc.mount(b"none", b"/proc", b"tmpfs", 0, None) != 0):
        os._exit(3)


class Child(object):
    """A forked child running work(), used as a subprocess.Popen is: stdin,
    stdout and stderr each PIPE (a pipe whose other end is the attribute of
    that name), None (this process's) or a descriptor or file to use.
    `keep`: descriptors the child keeps besides its standard ones;
    `unbuffered`: streams as PYTHONUNBUFFERED makes them."""

    def __init__(self, work, stdin=None, stdout=None, stderr=None, cwd=None, keep=(), unbuffered=False):
        ends, fds, closing = [None, None, None], [], []
        for number, where in enumerate((stdin, stdout, stderr)):
            if where == PIPE:
                r, w = os.pipe()
                mine, theirs = (w, r) if number == 0 else (r, w)
                ends[number] = os.fdopen(mine, "wb" if number == 0 else "rb")
                fds.append(theirs)
                closing.append(theirs)
            elif where is None:
                fds.append(None)
            else:
                fds.append(where if isinstance(where, int) else where.fileno())
        self.stdin, self.stdout, self.stderr = ends
        self.returncode = None
        try:
            self.pid = start(work, fds, cwd=cwd, keep=keep, unbuffered=unbuffered)
        finally:
            for fd in closing:
                os.close(fd)

    def send_signal(self, sig):
        os.kill(self.pid, sig)

    def wait(self, timeout=120):
        if self.returncode is None:
            self.returncode = wait_for(self.pid, timeout=timeout)
        return self.returncode

    def communicate(self, input=None, timeout=120):
        """Writes `input`, closes stdin, reads stdout and stderr to their
        ends, waits: (out, err), None for a stream not piped."""
        got = {}

        def drain(name, stream):
            got[name] = stream.read()
            stream.close()

        readers = [threading.Thread(target=drain, args=(name, stream), daemon=True)
                   for name, stream in (("out", self.stdout), ("err", self.stderr)) if stream is not None]
        for reader in readers:
            reader.start()
        if self.stdin is not None:
            try:
                if input:
                    self.stdin.write(input)
                self.stdin.close()
            except BrokenPipeError:
                pass
        self.wait(timeout)
        for reader in readers:
            reader.join(timeout)
        return got.get("out"), got.get("err")


def text_result(child, input=None, timeout=120):
    """(status, stdout, stderr) of a child whose stdout and stderr are pipes, decoded."""
    out, err = child.communicate(input, timeout)
    return child.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")

