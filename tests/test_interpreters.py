"""The native modules load and work in a subinterpreter with its own GIL, as
their Py_mod_multiple_interpreters slot claims (CPython 3.12 and later)."""
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(sys.version_info < (3, 12), reason="no per-interpreter GIL before 3.12")

IN_SUBINTERPRETER = """
from zizuvovu.api import _container, zuvo_model, zuvo_perf, zuvo_platform_utils
from zizuvovu.api.npu_config import chipmatch
assert zuvo_perf.get_readable_value(2048) == ("KiB", "2.00")
data = zuvo_model.ZUVOModel.create_zuvo_model(1, b"e", b"c", None, None)
assert zuvo_model.ZUVOModel.parse_data(data) == (1, b"e", b"c", None, None)
assert zuvo_platform_utils.get_host_os_platform() == zuvo_platform_utils.os_platform
assert callable(chipmatch.get_chipmatch)
assert _container.MAGIC == zuvo_model.ZUVOModel.ZUVO_MAGIC
"""


def test_modules_work_in_an_isolated_subinterpreter():
    script = textwrap.dedent("""
        try:
            import _interpreters as interpreters
            interp = interpreters.create()  # isolated: its own GIL
        except ImportError:
            import _xxsubinterpreters as interpreters
            interp = interpreters.create(isolated=True)
        failure = interpreters.run_string(interp, %r)
        if failure is not None:
            raise SystemExit(repr(failure))
        print("ok")
    """) % IN_SUBINTERPRETER
    res = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert (res.returncode, res.stdout) == (0, "ok\n"), res.stderr
