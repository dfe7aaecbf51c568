"""tools/build-wheels' choices that a machine other than CI's meets: where a
version's headers come from, Debian's multiarch pyconfig.h, and builds that
take turns at zig's cache. Runs where the sources are."""
import fcntl
import os
import subprocess
import sys

import pytest
from project_tools import ROOT, load_tool

TOOL = ROOT / "tools" / "build-wheels"

pytestmark = pytest.mark.skipif(not (TOOL.is_file() and (ROOT / "matrix.txt").is_file()),
                                reason="the sources (tools/, matrix.txt) are not here")


@pytest.fixture(scope="module")
def bw():
    return load_tool("build-wheels")


def headers(root, minor, multiarch=()):
    """A CPython 3.minor include directory below root; with multiarch, the
    Debian layout: pyconfig.h includes <TRIPLET/python3.X/pyconfig.h>, and
    only the triplets given have one."""
    d = root / "include" / ("python3.%d" % minor)
    d.mkdir(parents=True)
    (d / "Python.h").write_text("")
    (d / "patchlevel.h").write_text("#define PY_MAJOR_VERSION 3\n#define PY_MINOR_VERSION %d\n" % minor)
    if multiarch:
        (d / "pyconfig.h").write_text(
            "#if defined(__x86_64__)\n# include <x86_64-linux-gnu/python3.%d/pyconfig.h>\n"
            "#elif defined(__aarch64__)\n# include <aarch64-linux-gnu/python3.%d/pyconfig.h>\n#endif\n"
            % (minor, minor))
        for triplet in multiarch:
            real = root / "include" / triplet / ("python3.%d" % minor) / "pyconfig.h"
            real.parent.mkdir(parents=True)
            real.write_text("#define SIZEOF_LONG 8\n")
    else:
        (d / "pyconfig.h").write_text("#define SIZEOF_LONG 8\n")
    return str(d)


@pytest.mark.parametrize("have, arch, leads_to", [
    # Debian's x86_64 python3-dev alone serves an aarch64 wheel too.
    (("x86_64-linux-gnu",), "aarch64", "x86_64-linux-gnu"),
    (("x86_64-linux-gnu",), "x86_64", "x86_64-linux-gnu"),
    # A processor's own is taken where it is there.
    (("x86_64-linux-gnu", "aarch64-linux-gnu"), "aarch64", "aarch64-linux-gnu"),
    # Not Debian's: nothing to lead anywhere.
    ((), "aarch64", None),
])
def test_debian_multiarch_pyconfig_leads_to_the_one_there(bw, tmp_path, have, arch, leads_to):
    include = headers(tmp_path / "usr", 11, have)
    compat = tmp_path / "compat"
    compat.mkdir()
    extra = bw.multiarch_shim([include], "cp311", arch, str(compat))
    shim = compat / ("%s-linux-gnu" % arch) / "python3.11" / "pyconfig.h"
    if leads_to is None:
        assert extra == [] and not shim.exists()
    else:
        real = tmp_path / "usr" / "include" / leads_to / "python3.11" / "pyconfig.h"
        assert extra == [str(real)]
        assert shim.read_text() == '#include "%s"\n' % real


def test_the_first_source_that_has_a_version_gives_it(bw, tmp_path, monkeypatch):
    given = headers(tmp_path / "given", 9)
    pyenv = headers(tmp_path / "pyenv", 10)
    system = headers(tmp_path / "usr", 12)
    headers(tmp_path / "usr2", 9)  # a system 3.9 too, which --prefix's outranks
    monkeypatch.setattr(bw, "pyenv_headers", lambda tag: [pyenv] if tag == "cp310" else None)
    real = bw.installed_headers
    monkeypatch.setattr(bw, "installed_headers", lambda prefixes: real(
        prefixes if prefixes != ["/usr", "/usr/local"] else [str(tmp_path / "usr"), str(tmp_path / "usr2")]))
    monkeypatch.setattr(bw, "sid_headers", lambda tag, arch: pytest.fail("sid asked for %s" % tag))
    entry = headers(tmp_path / "entry", 12)
    found = bw.find_headers(["cp39", "cp310", "cp312"], ["x86_64", "aarch64"],
                            {("cp312", "aarch64"): [entry]}, [str(tmp_path / "given")])
    assert [(t, a, d[0], o) for t, a, d, o in found] == [
        ("cp39", "x86_64", given, "--prefix"), ("cp39", "aarch64", given, "--prefix"),
        ("cp310", "x86_64", pyenv, "pyenv"), ("cp310", "aarch64", pyenv, "pyenv"),
        ("cp312", "x86_64", system, "the system's"), ("cp312", "aarch64", entry, "--python")]


def test_versions_without_headers_are_named_together_before_any_debian_root(bw, monkeypatch):
    monkeypatch.setattr(bw, "pyenv_headers", lambda tag: None)
    monkeypatch.setattr(bw, "installed_headers", lambda prefixes: {})
    monkeypatch.setattr(bw, "sid_headers", lambda tag, arch: pytest.fail("sid asked for %s" % tag))
    with pytest.raises(SystemExit, match=r"no headers for cp38 cp310: "):
        bw.find_headers(["cp38", "cp310", "cp314"], ["x86_64"], {}, [])


def test_a_second_build_waits_for_the_first_and_gives_up_saying_why(bw, tmp_path, monkeypatch, capsys):
    cache = tmp_path / "zig"
    monkeypatch.setenv("ZIG_GLOBAL_CACHE_DIR", str(cache))
    first = bw.hold_zig_cache(wait=0)
    try:
        # Another process, as a build of its own: it cannot take the lock.
        probe = subprocess.run([sys.executable, "-c", (
            "import fcntl, sys\nf = open(sys.argv[1], 'a')\n"
            "try:\n    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\nexcept BlockingIOError:\n"
            "    sys.exit(3)\n"), str(cache) + ".lock"])
        assert probe.returncode == 3
        # One build's own second open of the lock is refused too (flock locks
        # the open file), so this waits as a second build would.
        with pytest.raises(SystemExit, match=r"gave up after \d+ s waiting .*pid %d since" % os.getpid()):
            bw.hold_zig_cache(wait=1.5)
        assert "waiting for another build" in capsys.readouterr().err
    finally:
        first.close()
    again = bw.hold_zig_cache(wait=0)
    fcntl.flock(again, fcntl.LOCK_UN)
    again.close()
