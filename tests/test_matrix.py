"""tools/matrix check: pyproject.toml's classifiers and the README's statements
of interpreters and wheels held to matrix.txt. Runs where the sources are
(not against an installed wheel, whose tests are copied alone)."""
import shutil

import pytest
from project_tools import ROOT, load_tool

TOOL = ROOT / "tools" / "matrix"
FILES = ("matrix.txt", "pyproject.toml", "README.md")

pytestmark = pytest.mark.skipif(not all((ROOT / f).is_file() for f in FILES + ("tools/matrix",)),
                                reason="the sources (matrix.txt, tools/, README.md) are not here")


@pytest.fixture(scope="module")
def reader():
    return load_tool("matrix")


@pytest.fixture(scope="module")
def tool(reader):
    try:
        import tomllib  # noqa: F401
    except ImportError:
        pytest.importorskip("tomli", reason="the check reads pyproject.toml with tomllib (3.11) or tomli")
    return reader


def faults_after(tool, tmp_path, name, old, new):
    for f in FILES:
        shutil.copy(ROOT / f, tmp_path / f)
    path = tmp_path / name
    text = path.read_text(encoding="utf-8")
    assert old in text, "the case's text is not in %s: %r" % (name, old)
    path.write_text(text.replace(old, new, 1), encoding="utf-8")
    return tool.check(tool.Matrix(str(tmp_path / "matrix.txt")), root=str(tmp_path))


def test_the_sources_agree_with_the_matrix(tool):
    assert tool.check(tool.Matrix()) == []


@pytest.mark.parametrize("name, old, new, fault", [
    ("pyproject.toml", '  "Programming Language :: Python :: 3.15",\n', "", "classifiers"),
    ("pyproject.toml", 'requires-python = ">=3.8"', 'requires-python = ">=3.9"', "requires-python"),
    ("README.md", "every CPython from 3.8 to 3.15", "every CPython from 3.8 to 3.14", "'3.8 to 3.14'"),
    ("README.md", "(tags `cp38` to `cp315`)", "(tags `cp38` to `cp314`)", "cp314"),
    ("README.md", "`manylinux2014_aarch64`", "`manylinux2014_armv7l`", "armv7l"),
    ("README.md", "glibc 2.17 or later", "glibc 2.28 or later", "glibc 2.28"),
    ("README.md", "## Quick start", "Also for CPython 3.16.\n\n## Quick start", "CPython 3.16"),
    # The matrix moves and the others stay: each statement it decides is caught.
    ("matrix.txt", "cpython 3.15  sid    25   sid\n", "", "classifiers"),
    ("matrix.txt", "cpython 3.10  pyenv  25   loader\n", "", "unbroken"),
    ("matrix.txt", "cpython 3.13  pyenv  25   trixie", "cpython 3.13  sid  25   trixie", "from\\n  pyenv"),
    ("matrix.txt", "arch aarch64\n", "", "aarch64"),
])
def test_a_statement_that_disagrees_is_named(tool, tmp_path, name, old, new, fault):
    faults = faults_after(tool, tmp_path, name, old, new)
    assert any(fault in f for f in faults), faults


@pytest.mark.parametrize("line, error", [
    ("module zuvo_perf\n", "module NAME DIR"),
    ("cpython 3.16  conda  25   loader\n", "cpython X.Y"),
    ("cpython 3.9   pyenv  25   loader\n", "declared twice"),
    ("zig 0.16.0\n", "zig declared twice"),
])
def test_a_malformed_matrix_is_refused_with_its_line(reader, tmp_path, line, error):
    path = tmp_path / "matrix.txt"
    text = (ROOT / "matrix.txt").read_text(encoding="utf-8")
    path.write_text(text + line, encoding="utf-8")
    number = text.count("\n") + 1
    with pytest.raises(reader.MatrixError, match="matrix.txt:%d: .*%s" % (number, error)):
        reader.Matrix(str(path))
