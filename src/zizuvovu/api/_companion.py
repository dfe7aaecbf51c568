"""The private functions of a native module, for the command line.

A native module's namespace holds its public names and no others, so the
pure functions its public ones are built on (each answer computed from a
given SoC table, configuration or text) live in a second module of the same
shared library: `_chipmatch` in chipmatch's, and so on. PEP 489 lets a
library export several ``PyInit_`` functions; the import system finds only
the one named after the file, so the others are loaded here, as the PEP
shows. Their functions are bound to the public module: they run the code
the public functions run, on that module's state and namespace.
"""

_loaded: "dict[str, object]" = {}


def of(module):
    """The companion module of the native module `module`."""
    companion = _loaded.get(module.__name__)
    if companion is None:
        package, _, short = module.__name__.rpartition(".")
        name = "%s._%s" % (package, short)
        # The classes that loaded `module` (importlib.machinery's
        # ExtensionFileLoader and ModuleSpec), without importing that.
        loader = type(module.__loader__)(name, module.__file__)
        companion = loader.create_module(type(module.__spec__)(name, loader, origin=module.__file__))
        loader.exec_module(companion)
        _loaded[module.__name__] = companion
    return companion

