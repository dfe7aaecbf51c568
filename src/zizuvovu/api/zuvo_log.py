"""The package's log facade.

One object, :data:`ZUVOLog`, with three operations:

* ``p(text)`` writes ``text`` to standard output as one message;
* ``e(msg, throw=False)`` writes an error line to standard error and, when
  ``throw`` is true, raises :class:`ZUVOError` after reporting;
* ``zuvo_e(msg)`` writes an error line to standard error and never raises.

The streams are looked up on :mod:`sys` at each call, so redirecting
``sys.stdout`` or ``sys.stderr`` (as pytest's capture does) takes effect.
"""

import sys

__all__ = ["ZUVOError", "ZUVOLog"]


class ZUVOError(Exception):
    """Raised by ``ZUVOLog.e`` when asked to throw."""


class _ZUVOLog(object):
    error_prefix: str = "E "

    def p(self, text: object) -> None:
        stream = sys.stdout
        stream.write("%s\n" % (text,))
        stream.flush()

    def e(self, msg: object, throw: object = False) -> None:
        self._error(msg)
        if throw:
            raise ZUVOError(msg)

    def zuvo_e(self, msg: object) -> None:
        self._error(msg)

    def _error(self, msg: object) -> None:
        stream = sys.stderr
        stream.write("%s%s\n" % (self.error_prefix, msg))
        stream.flush()

    def __repr__(self) -> str:
        return "<ZUVOLog>"


ZUVOLog = _ZUVOLog()
