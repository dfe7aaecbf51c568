"""What the command line shares with the shell: the standard streams, exit
statuses, signals, messages and progress.

Every run ends in one status: 0 success; 1 checked and found wanting; 2 for
every other failure, reported as one line on standard error and never as a
traceback; 130, 141, 143 and 129 for SIGINT, a reader that went away, SIGTERM
and SIGHUP (a terminal that went away).
"""

import io
import os
import sys

PROG = "zuvo"

EXIT_OK, EXIT_WANTING, EXIT_ERROR = 0, 1, 2
EXIT_PIPE, EXIT_INT = 141, 130


class Failure(Exception):
    """An expected failure; its text is the whole message shown to the user."""

    status = EXIT_ERROR


class Wanting(Failure):
    """Checked and found wanting: a damaged model file, for instance."""

    status = EXIT_WANTING


class Terminated(BaseException):
    """Raised by the SIGTERM and SIGHUP handler, so that outputs are cleaned
    up; its argument is the exit status, 128 and the signal's number."""


class OutputError(Exception):
    """Standard output could not be written (other than a broken pipe)."""


class _Closed(io.TextIOBase):
    """Stands for a standard stream that the process was started without."""

    def __init__(self, fd):
        self.fd = fd

    def write(self, text):
        import errno

        raise OSError(errno.EBADF, os.strerror(errno.EBADF))

    def fileno(self):
        return self.fd

    def isatty(self):
        return False


def closed(stream):
    return isinstance(stream, _Closed)


# (st_dev, st_ino) of what holds the descriptor of a standard stream the
# process was started without, by the stream's name: a name that leads
# there (/dev/stdout, /proc/self/fd/0) is that closed stream too.
_placeholders = {}


def closed_stream_at(st):
    """The name of the closed standard stream whose placeholder `st` (an
    os.stat result) is, or None."""
    for name, ident in _placeholders.items():
        if ident == (st.st_dev, st.st_ino):
            return name
    return None


# ---- text that is safe to show ----

# Control characters (C0 but newline and tab, DEL, C1) and the bidirectional
# embeddings, overrides and isolates.
_CONTROLS = ((0x00, 0x08), (0x0B, 0x1F), (0x7F, 0x9F), (0x202A, 0x202E), (0x2066, 0x2069))
_controls = None
# Messages are escaped with a table made at start-up, so that the report of
# a failure (no memory left, say) needs no more memory than its own text.
_LINE = {c: "\\u%04x" % c for first, last in _CONTROLS for c in range(first, last + 1)}
_LINE[ord("\n")] = "\\n"


def escaped(text):
    """`text` with control characters (C0 but newline and tab, DEL, C1) and
    the bidirectional embeddings and overrides as \\uXXXX escapes, so that
    text from a file cannot move the cursor, recolour or reorder a terminal."""
    global _controls
    if _controls is None:
        import re

        _controls = re.compile("[%s]" % "".join("%c-%c" % pair for pair in _CONTROLS))
    return _controls.sub(lambda m: "\\u%04x" % ord(m.group()), text)


def clipped(text, most=200):
    """`text`, or, when longer than `most` characters, its first ones, "..."
    and its length: input quoted in a message keeps the message short."""
    if len(text) <= most:
        return text
    return "%s... (%d characters)" % (text[:most], len(text))


def one_line(text):
    """escaped(text) with newlines shown as \\n too: the text of a message."""
    return text.translate(_LINE)


# ---- output ----

def emit(text, stream=None):
    """Writes text to standard output (or `stream`); a failure other than a
    broken pipe becomes OutputError."""
    checkpoint()
    stream = sys.stdout if stream is None else stream
    try:
        stream.write(text)
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise OutputError(exc) from exc


_PIECE = 1 << 20  # characters encoded and written at a time


def emit_json(obj, text_view=False):
    """`obj` as strict JSON, indented by two blanks, written as it is
    encoded, piece by piece, so that a large value is not held twice. On
    standard output's bytes in UTF-8 whatever the locale says (a lone
    surrogate becomes its JSON escape); with text_view, as text with
    control characters escaped."""
    checkpoint()
    buffer = None if text_view else getattr(sys.stdout, "buffer", None)
    try:
        if buffer is not None:
            sys.stdout.flush()
        for chunk in _json_chunks(obj):
            for at in range(0, len(chunk), _PIECE):
                piece = chunk[at:at + _PIECE]
                if buffer is None:
                    sys.stdout.write(escaped(piece) if text_view else piece)
                else:
                    buffer.write(piece.encode("utf-8", "backslashreplace"))
        (sys.stdout if buffer is None else buffer).write("\n" if buffer is None else b"\n")
        if buffer is not None:
            buffer.flush()
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise OutputError(exc) from exc


def _json_chunks(obj):
    import json

    encoder = json.JSONEncoder(indent=2, ensure_ascii=False, allow_nan=False)
    try:
        yield from encoder.iterencode(obj)
    except ValueError as exc:
        raise Failure("cannot show the value as strict JSON (%s)" % exc) from exc
    except RecursionError:
        raise Failure("cannot show the value as JSON: it is nested too deeply") from None


def info(args, text, data_on_stdout=False):
    """An informational line, silenced by -q; on stderr when stdout carries
    data (-o -, or `data_on_stdout`)."""
    if not getattr(args, "quiet", False):
        on_stderr = data_on_stdout or getattr(args, "output", None) == "-"
        emit(one_line(text) + "\n", sys.stderr if on_stderr else None)


def say(text):
    """Writes text to standard error as far as it can be written: when it
    cannot (standard error full, say), the exit status still tells."""
    try:
        sys.stderr.write(text)
        sys.stderr.flush()
    except OSError:
        pass


def warn(text):
    say("%s: warning: %s\n" % (PROG, one_line(str(text))))


_LATE = {1, 2, 15}  # SIGHUP, SIGINT, SIGTERM
_HELD = None   # the signal mask before a commit's outputs were all in place


def commit(outputs, dir_name):
    """_container.commit(outputs, dir_name), the point of no return. A
    signal that came once the outputs had begun to take their names was
    held until all had: it came too late to stop the run, and so does one
    that comes from now on. The commit leaves the signals blocked, so none
    slips in before this says so; they stay held to the end of the run,
    which ends as written (status 0), since the outputs are."""
    global _HELD
    import signal

    from ..api import _container

    mask = signal.pthread_sigmask(signal.SIG_BLOCK, ())  # as it is, before the commit
    held = _container.commit(outputs, dir_name)
    if _HELD is None:
        _HELD = mask
    if held:
        _too_late(held)


def _too_late(signum):
    import signal

    say("%s: %s came while the outputs took their names: they are written\n"
        % (PROG, signal.Signals(signum).name))


def _end_of_commit(exiting):
    """Takes a signal held since a commit, saying it came too late; unblocks
    the signals as they were, unless the process is about to exit (one that
    comes while the interpreter shuts down then stays held too)."""
    global _HELD
    if _HELD is None:
        return
    import signal

    pending = signal.sigpending() & _LATE - set(_HELD)
    for signum in sorted(pending):
        if signal.sigtimedwait({signum}, 0) is not None:
            _too_late(signum)
    if not exiting:
        signal.pthread_sigmask(signal.SIG_SETMASK, _HELD)
        _HELD = None


def report(exc):
    # (Not stripped: a file name may begin or end with blanks, or with
    # characters Python counts as blanks, such as U+001C.)
    say("%s: error: %s\n" % (PROG, one_line(str(exc))))


_OUT_OF_MEMORY = ("%s: error: out of memory\n" % PROG).encode()


def _last_words():
    """The report of a run that has no memory left even to report."""
    try:
        os.write(2, _OUT_OF_MEMORY)
    except OSError:
        pass


def os_message(path, exc):
    """'NAME: reason' for an OSError met on the file `path`."""
    name = exc.filename if exc.filename is not None else path
    if isinstance(name, bytes):
        name = os.fsdecode(name)
    return "%s: %s" % (clipped(name, 4096), exc.strerror or exc)  # no path is longer


class Log(object):
    """The library's log facade for its explanations, which go to standard
    error while the command line gives the verdict on standard output: each
    text is one line (a newline in it shown as \\n), escaped and cut after
    1000 characters."""

    def _write(self, text):
        say(clipped(one_line(text), 1000) + "\n")

    def p(self, text):
        self._write("%s" % (text,))

    def e(self, msg, throw=False):
        from ..api.zuvo_log import ZUVOLog

        self._write("%s%s" % (ZUVOLog.error_prefix, msg))

    zuvo_e = e


# ---- sizes and progress ----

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


def _units(n):
    text = human_size(n)
    return text[text.index("(") + 1:-1] if "(" in text else text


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


def progress_for(args, label):
    if getattr(args, "quiet", False) or not sys.stderr.isatty():
        return None
    return Progress(label)


# ---- the run ----

# The status of a signal that arrived during the run. Its handler raises,
# but an exception raised where the interpreter only reports it (in the
# import system's clean-up of a module lock, in a __del__) is lost; what
# is written and the status look here as well.
_pending = 0


_SIGINT = 2


def _on_signal(signum, frame):
    global _pending
    _pending = 128 + signum
    if signum == _SIGINT:
        raise KeyboardInterrupt
    raise Terminated(_pending)


def checkpoint():
    """Ends the run here if a signal arrived whose exception was lost."""
    if _pending:
        raise Terminated(_pending)


def _silence_stdout():
    """Points fd 1 at /dev/null, so that the interpreter's last flush of what
    could not be written finds nowhere to fail."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)
    except OSError:
        pass


def _placeholder(fd, name):
    """Holds the descriptor `fd` of a missing standard stream, so that no
    file opened later takes its number and receives what was meant for the
    stream: an empty file of its own where the system can make one (so that
    a name leading to it is known for the closed stream), else /dev/null."""
    try:
        held = os.memfd_create("zuvo-closed-" + name)
    except (AttributeError, OSError):
        held = os.open(os.devnull, os.O_RDWR)
    else:
        st = os.fstat(held)
        if fd != 2:
            _placeholders[{0: "standard input", 1: "standard output"}[fd]] = (st.st_dev, st.st_ino)
    if held != fd:
        os.dup2(held, fd)
        os.close(held)


def _standard_streams():
    """Makes the standard streams safe to use. A stream the process was
    started without stands for itself as a stream whose writes fail, and
    its descriptor is held by a placeholder."""
    _placeholders.clear()
    for fd, name in ((0, "stdin"), (1, "stdout"), (2, "stderr")):
        try:
            os.fstat(fd)
        except OSError:
            _placeholder(fd, name)
            setattr(sys, name, _Closed(fd))
            continue
        if getattr(sys, name) is None:  # an fd opened since the interpreter started
            setattr(sys, name, _Closed(fd))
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
    if closed(sys.stderr):
        sys.stderr = open(os.devnull, "w")


def run(parse, argv, exiting=False):
    """Parses argv with `parse` and runs the chosen command: returns the
    exit status, whatever happens short of a signal the process does not
    handle. `exiting`: the process exits with that status next."""
    reported = sys.unraisablehook

    def unraisable(what):
        # The exception of a signal that arrived where the interpreter can
        # only report it: _pending ends the run all the same.
        if not isinstance(what.exc_value, (Terminated, KeyboardInterrupt)):
            reported(what)

    sys.unraisablehook = unraisable
    try:
        return _run(parse, argv)
    except MemoryError:  # raised again while reporting one
        _last_words()
        return EXIT_ERROR
    finally:
        sys.unraisablehook = reported
        _end_of_commit(exiting)


def _run(parse, argv):
    global _pending, _SIGINT
    import signal

    _pending, _SIGINT = 0, signal.SIGINT
    try:
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            # nohup's SIGHUP and a background job's SIGINT stay ignored
            if signum == signal.SIGTERM or signal.getsignal(signum) != signal.SIG_IGN:
                signal.signal(signum, _on_signal)
        _standard_streams()
        status = _command(parse, argv)
        sys.stdout.flush()
        return _pending or status
    except BrokenPipeError:
        _silence_stdout()
        return _pending or EXIT_PIPE
    except OutputError as exc:
        _silence_stdout()
        if _pending:
            return _pending
        report(os_message("standard output", exc.args[0]))
        return EXIT_ERROR
    except OSError as exc:
        # the final flush of standard output
        _silence_stdout()
        if _pending:
            return _pending
        report(os_message("standard output", exc))
        return EXIT_ERROR
    except KeyboardInterrupt:
        try:
            sys.stderr.write("\n")  # ends the line the terminal's ^C began
        except OSError:
            pass
        return EXIT_INT
    except Terminated as exc:
        return exc.args[0]
    except MemoryError:
        _silence_stdout()
        report("out of memory")
        return EXIT_ERROR


def _command(parse, argv):
    try:
        args = parse(argv)
    except SystemExit as exc:  # --help, --version and usage errors
        return exc.code if isinstance(exc.code, int) else EXIT_ERROR
    try:
        return args.run(args)
    except Failure as exc:
        sys.stdout.flush()
        if _pending:
            return _pending
        report(exc)
        return exc.status
    except MemoryError:
        sys.stdout.flush()
        report("%s: out of memory" % args.command)
        return EXIT_ERROR
    except BrokenPipeError:
        raise
    except OSError as exc:
        if exc.filename is None:  # standard output, most likely: see run()
            raise
        sys.stdout.flush()
        report(os_message(None, exc))
        return EXIT_ERROR
    except OutputError:
        raise
    except Exception as exc:  # a fault of this program: still one line and status 2
        sys.stdout.flush()
        report("%s: unexpected %s: %s" % (args.command, type(exc).__name__, clipped(str(exc), 1000)))
        return EXIT_ERROR
