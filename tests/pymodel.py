"""The container's reader and writer in plain Python.

The tests' oracle: the native module must give the same results and raise
the same exceptions (type and text) as these, in the same interpreter.
"""

import struct

MAGIC = int.from_bytes(b"ZUVO\0\0\0\0", "little")


def py_parse(data, magic=MAGIC):
    if data is None:
        return None
    if struct.unpack_from("<Q", data, 0)[0] != magic:
        return None
    version = struct.unpack_from("<Q", data, 8)[0]
    size = struct.unpack_from("<Q", data, 16)[0]
    start = 64 if version >= 2 else 24
    end = start + size
    export = data[start:end]
    csize = struct.unpack_from("<Q", data, end)[0]
    config = data[end + 8:end + 8 + csize]
    return (version, export, config, None, None)


def py_create(version, e, c, k, j, magic=MAGIC):
    if e is None or c is None:
        return None
    out = struct.pack("<Q", magic)
    out += struct.pack("<Q", version)
    out += struct.pack("<Q", len(e))
    if version >= 2:
        out += bytes(40)
    out += e
    out += struct.pack("<Q", len(c))
    out += c
    if version >= 2:
        out += struct.pack("L", len(k))
        out += k
        out += struct.pack("L", len(j))
        out += j
    return out


def outcome(fn, *args):
    """("ok", result) or (exception type, text), for comparing two forms."""
    try:
        return ("ok", fn(*args))
    except Exception as exc:
        return (type(exc), str(exc))
