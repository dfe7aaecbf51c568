"""``python -m zizuvovu`` and the ``zuvo`` console script: the command line.

The first statements make a signal that arrives before the command line has
started (while its modules are imported, say) end the process with the
conventional status (130 SIGINT, 143 SIGTERM, 129 SIGHUP) and no traceback:
nothing has been written yet that would need cleaning up. The run installs
handlers of its own, and these come back once it is over.
"""

import _signal
import os


def _exit_now(signum, frame):
    if signum == _signal.SIGINT:
        try:
            os.write(2, b"\n")  # ends the line the terminal's ^C began
        except OSError:
            pass
    os._exit(128 + signum)


def _exit_on_signals():
    for signum in (_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP):
        # nohup's SIGHUP and a background job's SIGINT stay ignored
        if signum == _signal.SIGTERM or _signal.getsignal(signum) != _signal.SIG_IGN:
            _signal.signal(signum, _exit_now)


try:
    _exit_on_signals()
except KeyboardInterrupt:  # a Ctrl-C before its own handler was in place
    _exit_now(_signal.SIGINT, None)


def main():
    """The console script: runs the command line on sys.argv; returns its status."""
    from .cli import main as run

    status = run()
    _exit_on_signals()  # for the interpreter's own shut-down
    return status


if __name__ == "__main__":
    raise SystemExit(main())
