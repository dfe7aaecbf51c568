"""The project's own tools (tools/NAME, Python without a file extension),
loaded as modules for the tests that check them where the sources are."""
import importlib.machinery
import importlib.util
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent


def load_tool(name):
    """tools/NAME, loaded afresh as a module of its own."""
    path = ROOT / "tools" / name
    loader = importlib.machinery.SourceFileLoader("zuvo_tool_" + name.replace("-", "_"), str(path))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module
