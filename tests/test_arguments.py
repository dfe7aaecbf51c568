"""Argument binding of every function and method of the four native modules,
and of their plain-Python forms, from one table.

Each parameter binds by position or by keyword, to the same result; a wrong
number of arguments, an unknown keyword or a parameter given twice raises
TypeError before anything else happens: nothing is logged, no configuration
file is read or created, an instance is left as it was. The wording of the
TypeError is the interpreter's business and is not checked.
"""

import collections
import inspect

import pytest

from reference import chipmatch as reference_chipmatch
from reference import zuvo_model as reference_zuvo_model
from reference import zuvo_perf as reference_zuvo_perf
from reference import zuvo_platform_utils as reference_zuvo_platform_utils
from zizuvovu.api import zuvo_model, zuvo_perf, zuvo_platform_utils
from zizuvovu.api.npu_config import chipmatch

FORMS = {
    "zuvo_model": (zuvo_model, reference_zuvo_model),
    "zuvo_perf": (zuvo_perf, reference_zuvo_perf),
    "zuvo_platform_utils": (zuvo_platform_utils, reference_zuvo_platform_utils),
    "chipmatch": (chipmatch, reference_chipmatch),
}

MEMORY_TEXT = "System memory:\n maximum allocation : 2048\n total allocation : 4096\n"
DETAIL = collections.OrderedDict(
    (part, collections.OrderedDict([("maximum_allocation", 1536), ("total_allocation", 2 ** 21)]))
    for part in ("system_memory", "npu_memory", "total_memory"))
BLOBS = ["export_data", "config_data", "custom_op_config_data", "custom_op_data"]

# (module, callable, parameters, arguments). The callable is a module
# attribute, an attribute of the class ("ZUVOModel.x") or of a new instance
# ("ZUVOModel().x"). Parameters with a default are marked "=".
SIGNATURES = [
    ("zuvo_model", "ZUVOModel", [], []),
    ("zuvo_model", "ZUVOModel().set_data", BLOBS, [b"e", b"c", b"k", b"j"]),
    ("zuvo_model", "ZUVOModel().update_export_data", ["export_data"], [b"e"]),
    ("zuvo_model", "ZUVOModel().update_config_data", ["config_data"], [b"c"]),
    ("zuvo_model", "ZUVOModel().load", ["path", "=load_model_in_npu"], ["some/m.zuvo", True]),
    ("zuvo_model", "ZUVOModel().save", ["path"], ["some/m.zuvo"]),  # no data: logs, returns -1
    ("zuvo_model", "ZUVOModel.create_zuvo_model", ["version"] + BLOBS, [2, b"e", b"c", b"k", b"j"]),
    ("zuvo_model", "ZUVOModel().create_zuvo_model", ["version"] + BLOBS, [1, b"e", b"c", None, None]),
    ("zuvo_model", "ZUVOModel.parse_data", ["zuvo_data"], [reference_zuvo_model.py_create(1, b"e", b"c", None, None)]),
    ("zuvo_model", "ZUVOModel().parse_data", ["zuvo_data"], [None]),
    ("zuvo_model", "ZUVOModel().release", [], []),
    ("zuvo_perf", "get_readable_value", ["value"], [2048]),
    ("zuvo_perf", "collect_memory_detail", ["memory_detail_str"], [MEMORY_TEXT]),
    ("zuvo_perf", "format_memory_detail", ["zuvo_data", "detail"], [b"abc", DETAIL]),
    ("zuvo_platform_utils", "get_host_os_platform", [], []),
    ("zuvo_platform_utils", "get_libzuvo_api_require_dll_dir", [], []),
    ("zuvo_platform_utils", "list_support_target_platform", ["model_path"], [None]),
    ("chipmatch", "get_chipmatch", [], []),
    ("chipmatch", "get_npu_model_from_target", ["target"], ["zs4130"]),
    ("chipmatch", "get_all_targets_ordered_by_npu", [], []),
    ("chipmatch", "get_cpus_with_npu", ["npu_model"], ["zvnpu-b"]),
    ("chipmatch", "is_target_compatible", ["target_platform"], [["zs4130", "zs4190"]]),
    ("chipmatch", "get_support_target_soc", [], []),
    ("chipmatch", "get_target_npu_model", ["target_soc"], ["ZS4130"]),
    ("chipmatch", "get_npu_inside_soc", [], []),
    ("chipmatch", "get_npu_assemble_soc", [], []),
]


def good_calls(params, args):
    """(args, kwargs) pairs that bind the same arguments in different ways."""
    names = [p.lstrip("=") for p in params]
    calls = [(tuple(args), {}), ((), dict(zip(names, args)))]
    if len(args) > 1:
        calls.append(((args[0],), dict(zip(names[1:], args[1:]))))
    return calls


def bad_calls(params, args):
    names = [p.lstrip("=") for p in params]
    required = len([p for p in params if not p.startswith("=")])
    calls = [
        (tuple(args) + (None,), {}),                 # one too many
        (tuple(args), {"bogus": 1}),                 # unknown keyword
        (tuple(args) + (None,), {"bogus": 1}),       # both at once
    ]
    if required:
        calls.append((tuple(args[:required - 1]), {}))                          # one too few
        calls.append((tuple(args), {names[0]: args[0]}))                        # given twice
        calls.append(((), dict(zip(names[1:], args[1:]), bogus=args[0])))      # misnamed
    else:
        calls.append(((None,), {}))
    return calls


class Subject(object):
    """The callable of one table row in one form, with what a call leaves behind."""

    def __init__(self, module, path, record_log, config_dir):
        self.module, self.path = module, path
        # zuvo_perf logs nothing and has no zuvoLog.
        self.log = record_log(module) if hasattr(module, "zuvoLog") else None
        self.config_dir = config_dir
        self.instance = None

    def target(self):
        if self.path.startswith("ZUVOModel()."):
            self.instance = self.module.ZUVOModel()
            return getattr(self.instance, self.path.split(".", 1)[1])
        obj = self.module
        for part in self.path.split("."):
            obj = getattr(obj, part)
        return obj

    def call(self, args, kwargs):
        """What a call gives, in a form that compares by value."""
        try:
            result = ("ok", self.target()(*args, **kwargs))
        except Exception as exc:  # the exception is the compared result
            result = (type(exc),)
        if result[0] == "ok" and isinstance(result[1], getattr(self.module, "ZUVOModel", ())):
            result = ("ok", vars(result[1]))  # a new instance: compared by its attributes
        state = vars(self.instance) if self.instance is not None else None
        return result, state

    def traces(self):
        logged = [] if self.log is None else list(self.log.calls)
        return logged, sorted(p.name for p in self.config_dir.iterdir())


@pytest.fixture(params=["native", "reference"])
def form_index(request):
    return ["native", "reference"].index(request.param)


def subject(request_row, form_index, record_log, chipmatch_root):
    module_name, path = request_row[:2]
    return Subject(FORMS[module_name][form_index], path, record_log, chipmatch_root)


@pytest.mark.parametrize("row", SIGNATURES, ids=["%s.%s" % row[:2] for row in SIGNATURES])
def test_positional_and_keyword_binding_agree(row, form_index, record_log, chipmatch_root):
    s = subject(row, form_index, record_log, chipmatch_root)
    outcomes = [s.call(args, kwargs) for args, kwargs in good_calls(row[2], row[3])]
    assert outcomes[0][0][0] == "ok", outcomes[0]
    assert all(o == outcomes[0] for o in outcomes), outcomes


@pytest.mark.parametrize("row", SIGNATURES, ids=["%s.%s" % row[:2] for row in SIGNATURES])
def test_wrong_arguments_raise_type_error_first(row, form_index, record_log, chipmatch_root):
    s = subject(row, form_index, record_log, chipmatch_root)
    fresh = vars(s.module.ZUVOModel()) if s.path.startswith("ZUVOModel().") else None
    for args, kwargs in bad_calls(row[2], row[3]):
        with pytest.raises(TypeError):
            s.target()(*args, **kwargs)
        if fresh is not None:
            assert vars(s.instance) == fresh, (args, kwargs)
        assert s.traces() == ([], []), (args, kwargs)


@pytest.mark.parametrize("module_name", ["zuvo_model"])
def test_defaults_bind_when_left_out(module_name, form_index, tmp_path, monkeypatch):
    model = FORMS[module_name][form_index].ZUVOModel
    monkeypatch.chdir(tmp_path)
    # load(path) is load(path, False): a file-mode load, here of a missing file.
    for call in (lambda: model().load("m.zuvo"), lambda: model().load("m.zuvo", False),
                 lambda: model().load(path="m.zuvo", load_model_in_npu=False)):
        with pytest.raises(FileNotFoundError):
            call()


@pytest.mark.parametrize("call", [
    lambda m: m.ZUVOModel.set_data(b"", b"", None, None),   # no instance: one argument short
    lambda m: m.ZUVOModel.release(),
    lambda m: m.ZUVOModel.load(path="p"),
    lambda m: m.ZUVOModel(x=1),
])
def test_methods_called_on_the_class_need_an_instance(call, form_index):
    with pytest.raises(TypeError):
        call(FORMS["zuvo_model"][form_index])


@pytest.mark.parametrize("row", SIGNATURES, ids=["%s.%s" % row[:2] for row in SIGNATURES])
def test_introspected_signature_is_the_plain_python_one(row, record_log, chipmatch_root):
    native, reference = (subject(row, i, record_log, chipmatch_root).target() for i in (0, 1))
    if isinstance(native, type):  # a class: the signature of its __init__
        native, reference = native.__init__, reference.__init__
    try:
        shown = str(inspect.signature(native))
    except ValueError:
        # A builtin without doc text carries no signature to introspect.
        assert native.__doc__ is None
    else:
        assert shown == str(inspect.signature(reference))
