"""Plain-Python forms of the native modules, one module each, under the
native module's own name: the oracle that the tests, the benchmarks and the
fuzzer hold the native code to."""


def outcome(fn, *args):
    """("ok", result) or (exception type, text), for comparing two forms."""
    try:
        return ("ok", fn(*args))
    except Exception as exc:
        return (type(exc), str(exc))
