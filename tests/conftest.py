import gc
import pathlib
import re
import tempfile

import pytest


def pytest_configure(config):
    # hypothesis is a pytest plugin, so pytest would rewrite the asserts of
    # every module of it as it is imported, parsing and compiling each anew
    # instead of loading its bytecode: a third of the collection's time, eight
    # seconds under emulation. Its asserts are its own; ours are still
    # rewritten. (Where pytest keeps what it rewrites is its own: without
    # that set, nothing changes.)
    marked = getattr(getattr(config.pluginmanager, "rewrite_hook", None), "_must_rewrite", None)
    if isinstance(marked, set):
        marked.discard("hypothesis")


def pytest_collection_finish(session):
    # What the imports and the collection made lives as long as the session:
    # set aside from the collector, which then looks at the objects the tests
    # make only. Each of the some 300 full collections of a suite walked all
    # of it: 2.0 CPU-seconds in all natively, 0.9 with it set aside.
    #
    # hypothesis makes and registers its own random generator when it first
    # runs a test, checking with gc.get_referrers that something holds it,
    # which does not see frozen objects (a false warning from 3.14 on): one
    # example is run first, so that it is registered before the freeze.
    from hypothesis import given, settings, strategies

    @settings(max_examples=1, database=None)
    @given(strategies.none())
    def first_run(_):
        pass

    first_run()
    gc.collect()
    gc.freeze()


@pytest.fixture(scope="session")
def new_dir(tmp_path_factory):
    """new_dir(name) makes a new directory below the session's base
    directory and returns its path: for what runs several times in one test,
    such as the examples of a property test."""
    base = str(tmp_path_factory.getbasetemp())
    return lambda name: pathlib.Path(tempfile.mkdtemp(prefix=name + "-", dir=base))


@pytest.fixture
def tmp_path(request, new_dir):
    """A new directory for each test, as pytest's own tmp_path, named after
    the test. pytest numbers its directories by reading every one made
    before in the session, which costs more with each test: some 15 ms a test by
    the end of the suite under emulation."""
    return new_dir(re.sub(r"\W", "_", request.node.name)[:30])


class LogRecorder(object):
    """Stands in for the log facade and records each call with its arguments."""

    def __init__(self):
        self.calls = []

    def e(self, *args):
        self.calls.append(("e",) + args)

    def zuvo_e(self, *args):
        self.calls.append(("zuvo_e",) + args)

    def p(self, *args):
        self.calls.append(("p",) + args)


@pytest.fixture
def record_log(monkeypatch):
    """record_log(module) replaces the module's ``zuvoLog`` with a recorder."""

    def install(module):
        recorder = LogRecorder()
        monkeypatch.setattr(module, "zuvoLog", recorder)
        return recorder

    return install


@pytest.fixture
def chipmatch_root(tmp_path, monkeypatch):
    """Points ``ROOT_DIR`` of chipmatch and of its plain-Python form at a
    temporary tree with an empty ``config/`` directory; returns that
    directory."""
    from reference import chipmatch as reference_chipmatch
    from zizuvovu.api.npu_config import chipmatch

    config = tmp_path / "config"
    config.mkdir()
    for module in (chipmatch, reference_chipmatch):
        monkeypatch.setattr(module, "ROOT_DIR", str(tmp_path))
    return config
