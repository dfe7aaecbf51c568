"""System calls refused with an errno by a seccomp filter, installed with
prctl through ctypes (no compiler needed), in the calling process and all
it starts from then on. It stands in for what a file system or a machine
does not offer:

    refuse(NO_EXCHANGE)          renameat2 with any flag: EINVAL, as where
                                 there is no RENAME_EXCHANGE
    refuse(NO_TMPFILE)           openat with O_TMPFILE: EOPNOTSUPP
    refuse(NO_HARD_LINKS)        link and linkat: EPERM, as on vfat

Run as a program, it starts a command under such a filter, to try the
suite on a machine that lacks something:

    python tests/seccomp.py ptrace unshare mount -- python -m pytest -q

refuses ptrace (strace cannot trace), and unshare and mount (no private
mount namespace), with EPERM; CALL=N refuses the call only where its first
argument is N (prctl=22: no seccomp filters, as under qemu-user)."""

import ctypes
import errno
import os
import platform
import struct
import sys

# The system call numbers of the two processors the package is built for;
# a name missing from one (link, open on aarch64) does not exist there.
_AUDIT_ARCH = {"x86_64": 0xC000003E, "aarch64": 0xC00000B7}
_NUMBERS = {
    "x86_64": {"open": 2, "openat": 257, "link": 86, "linkat": 265, "renameat2": 316,
               "ptrace": 101, "unshare": 272, "mount": 165, "prctl": 157},
    "aarch64": {"openat": 56, "linkat": 37, "renameat2": 276, "ptrace": 117, "unshare": 97, "mount": 40, "prctl": 167},
}
_O_TMPFILE = 0o20000000     # __O_TMPFILE, on both

# (call, index of the argument tested or None, bits of it that refuse, errno),
# and optionally True: the argument must equal `bits` instead.
NO_EXCHANGE = [("renameat2", 4, 0xFFFFFFFF, errno.EINVAL)]
NO_TMPFILE = [("openat", 2, _O_TMPFILE, errno.EOPNOTSUPP), ("open", 1, _O_TMPFILE, errno.EOPNOTSUPP)]
NO_HARD_LINKS = [("linkat", None, 0, errno.EPERM), ("link", None, 0, errno.EPERM)]

# BPF, as linux/filter.h and linux/seccomp.h spell it.
_LD_W_ABS, _JEQ_K, _JSET_K, _RET_K = 0x20, 0x15, 0x45, 0x06
_RET_ALLOW, _RET_ERRNO = 0x7FFF0000, 0x00050000
_PR_SET_NO_NEW_PRIVS, _PR_SET_SECCOMP, _SECCOMP_MODE_FILTER = 38, 22, 2


def _program(rules):
    machine = platform.machine()
    if machine not in _NUMBERS:
        raise OSError(errno.ENOSYS, "no seccomp table for %s" % machine)
    numbers = _NUMBERS[machine]
    # Another ABI (x32, a compat one) is refused whole rather than let through.
    code = [(_LD_W_ABS, 0, 0, 4), (_JEQ_K, 1, 0, _AUDIT_ARCH[machine]),
            (_RET_K, 0, 0, _RET_ERRNO | errno.ENOSYS)]
    for call, arg, bits, err, *equal in rules:
        if call not in numbers:
            continue
        code.append((_LD_W_ABS, 0, 0, 0))                       # the call's number
        if arg is None:
            code.append((_JEQ_K, 0, 1, numbers[call]))
        else:
            code.append((_JEQ_K, 0, 3, numbers[call]))
            code.append((_LD_W_ABS, 0, 0, 16 + 8 * arg))        # the argument's low 32 bits
            code.append((_JEQ_K if equal and equal[0] else _JSET_K, 0, 1, bits))
        code.append((_RET_K, 0, 0, _RET_ERRNO | err))
    code.append((_RET_K, 0, 0, _RET_ALLOW))
    return b"".join(struct.pack("HBBI", *insn) for insn in code), len(code)


def refuse(rules):
    """Installs the filter in this process: each rule's call fails with its
    errno (where the argument has one of its bits, for a rule that tests
    one). OSError where filters cannot be installed (qemu-user refuses them)."""
    data, count = _program(rules)
    libc = ctypes.CDLL(None, use_errno=True)
    filters = ctypes.create_string_buffer(data, len(data))

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    prog = Program(count, ctypes.addressof(filters))
    libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    if (libc.prctl(_PR_SET_NO_NEW_PRIVS, 1, None, 0, 0) != 0
            or libc.prctl(_PR_SET_SECCOMP, _SECCOMP_MODE_FILTER, ctypes.byref(prog), 0, 0) != 0):
        err = ctypes.get_errno()
        raise OSError(err, "cannot install a seccomp filter: " + os.strerror(err))


def main(argv):
    if "--" not in argv or argv.index("--") == len(argv) - 1:
        print("usage: seccomp.py CALL... -- COMMAND [ARG...]", file=sys.stderr)
        return 2
    at = argv.index("--")
    rules = []
    for call in argv[:at]:
        name, _, value = call.partition("=")
        rules.append((name, 0, int(value, 0), errno.EPERM, True) if value else (name, None, 0, errno.EPERM))
    refuse(rules)
    os.execvp(argv[at + 1], argv[at + 1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
