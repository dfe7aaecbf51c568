// zizuvovu.api.zuvo_platform_utils: the host platform tag, the library
// directory of 64-bit Windows hosts, and the console listing of the target
// SoCs a model file was built for (or of all known SoCs).
//
// The module in plain Python is tests/reference/zuvo_platform_utils.py; this file computes
// the same results, written on the skeleton of src/native/module.hpp.
//
// The functions behave like module-level Python functions: every module name
// they use (`platform`, `os`, `json`, `OrderedDict`, `ZUVOModel`, `zuvoLog`,
// the chipmatch functions, `ROOT_DIR`, `os_platform`) is read from the
// module's namespace at the moment of use, so rebinding a module attribute
// changes later calls.

#include "args.hpp"
#include "module.hpp"
#include "pyops.hpp"

#include <initializer_list>

namespace {

using zuvo::call;
using zuvo::call_attr;
using zuvo::call_global;
using zuvo::Ref;

// ---- module state: interned names and fixed texts ----

#define PLAT_NAMES(X)                                                 \
  X(platform, "platform")                                             \
  X(os, "os")                                                         \
  X(json, "json")                                                     \
  X(OrderedDict, "OrderedDict")                                       \
  X(ZUVOModel, "ZUVOModel")                                           \
  X(zuvoLog, "zuvoLog")                                               \
  X(get_npu_model_from_target, "get_npu_model_from_target")           \
  X(get_all_targets_ordered_by_npu, "get_all_targets_ordered_by_npu") \
  X(get_cpus_with_npu, "get_cpus_with_npu")                           \
  X(initpy_file_path, "initpy_file_path")                             \
  X(ROOT_DIR, "ROOT_DIR")                                             \
  X(get_host_os_platform, "get_host_os_platform")                     \
  X(os_platform, "os_platform")                                       \
  X(platform_machine, "platform_machine")                             \
  X(ZUVOLog, "ZUVOLog")                                               \
  X(dunder_file, "__file__")                                          \
  X(empty, "")                                                        \
  X(system, "system")                                                 \
  X(architecture, "architecture")                                     \
  X(machine, "machine")                                               \
  X(path, "path")                                                     \
  X(join, "join")                                                     \
  X(dirname, "dirname")                                               \
  X(abspath, "abspath")                                               \
  X(dotdot, "..")                                                     \
  X(load, "load")                                                     \
  X(config_data, "config_data")                                       \
  X(decode, "decode")                                                 \
  X(utf_8, "utf-8")                                                   \
  X(loads, "loads")                                                   \
  X(object_pairs_hook, "object_pairs_hook")                           \
  X(keys, "keys")                                                     \
  X(items, "items")                                                   \
  X(p, "p")                                                           \
  X(target_platform, "target_platform")                               \
  X(zs2010, "zs2010")                                                 \
  X(filled_key, "filled_target_platform")                             \
  X(support_key, "support_target_platform")                           \
  X(darwin, "Darwin")                                                 \
  X(macos, "macOS")                                                   \
  X(bits64, "64bit")                                                  \
  X(suffix_x64, "_x64")                                               \
  X(suffix_x32, "_x32")                                               \
  X(windows_x64, "Windows_x64")                                       \
  X(dll_subdir, "api\\lib\\hardware\\Windows_x64")                    \
  X(comma, ",")                                                       \
  X(rule, "**************************************************")       \
  X(all_title, "All ZUVO Toolkit supported target platforms:")        \
  X(filled_prefix, "Target platforms filled in ZUVO model:         ") \
  X(support_prefix, "Target platforms supported by this ZUVO model: ")

// Unlike the names above, these two are not interned strings. plat_exec builds them once, so a
// model listing can reuse the keyword-name tuple and the comparison value without allocating them
// again.
#define PLAT_OBJECTS(X) X(kw_hook) X(minus_one)  // ("object_pairs_hook",), -1

ZUVO_MODULE_STATE(PLAT_NAMES, PLAT_OBJECTS)

// ---- helpers ----

// `a == b` by the interpreter's equality: 1, 0, or -1 with an error set.
int equals(PyObject* a, PyObject* b) noexcept { return PyObject_RichCompareBool(a, b, Py_EQ); }

// zuvoLog.p(text), the facade read from the module's globals now.
bool log_text(PyObject* module, const Ref& text) noexcept {
  // An empty Ref means the step that built the text failed and left its error set. Accepting it
  // here lets callers nest the builder in the call, as in log_text(module, prefixed(...)), and
  // check only one result.
  if (!text) return false;
  State* st = state_of(module);
  Ref log = zuvo::get_global(module, st->zuvoLog);
  if (!log) return false;
  PyObject* arg = text.get();
  return bool(call_attr(log.get(), st->p, &arg, 1));
}

// Overload for plain pointers the caller keeps alive, such as the interned names in the state or
// families.get(). A null pointer becomes an empty Ref and fails in the same way.
bool log_text(PyObject* module, PyObject* text) noexcept {
  return log_text(module, Ref::borrow(text));
}

// prefix + "{}".format(value)
Ref prefixed(PyObject* prefix, PyObject* value) noexcept {
  // A null format spec acts as an empty one, so a list shows as its str() form: the value
  // ["zs2010"] gives the prefix followed by ['zs2010']. An error from the value's own __format__
  // is passed on through the empty Ref.
  Ref shown(PyObject_Format(value, nullptr));
  if (!shown) return Ref();
  return Ref(PyUnicode_Concat(prefix, shown.get()));
}

// `text.strip("\n")` for an exact str.
Ref strip_newlines(PyObject* text) noexcept {
  // Both loops stop where start and end meet, so a text of newlines only is handled too: for
  // "\n\n" start runs to 2, end stays at 2, and the substring from 2 to 2 is empty. Newlines
  // between lines are kept.
  Py_ssize_t start = 0, end = PyUnicode_GET_LENGTH(text);
  while (start < end && PyUnicode_READ_CHAR(text, start) == '\n') ++start;
  while (end > start && PyUnicode_READ_CHAR(text, end - 1) == '\n') --end;
  return Ref(PyUnicode_Substring(text, start, end));
}

// The path as a user would write it, for messages: str and bytes paths and
// os.PathLike objects by their file-system text, anything else by str().
Ref path_text(PyObject* path) noexcept {
  // PyOS_FSPath returns str and bytes unchanged and calls __fspath__ on other objects. Only
  // TypeError, its answer for an object that is no path, leads to the str() fallback; any other
  // exception belongs to the caller and must stay set.
  Ref fs(PyOS_FSPath(path));
  if (!fs) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return Ref();
    PyErr_Clear();
    return Ref(PyObject_Str(path));
  }
  // The caller formats the result with %U, which needs a str object, so bytes must be decoded. The
  // file-system decoder applies the interpreter's own encoding and error handler for paths.
  if (PyBytes_Check(fs.get()))
    return Ref(
        PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(fs.get()), PyBytes_GET_SIZE(fs.get())));
  return fs;
}

// [items...], a new list.
Ref list_of(std::initializer_list<PyObject*> items) noexcept {
  Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return Ref();
  Py_ssize_t i = 0;
  for (PyObject* item : items) PyList_SET_ITEM(list.get(), i++, Py_NewRef(item));
  return list;
}

// ---- get_host_os_platform ----

PyObject* get_host_os_platform(PyObject* module) noexcept {
  // The tag is the system name plus a word-size suffix: "Linux" with "64bit" gives "Linux_x64",
  // and "Darwin" with "64bit" gives "macOS_x64". A first architecture item other than "64bit"
  // selects "_x32".
  State* st = state_of(module);
  Ref platform = zuvo::get_global(module, st->platform);
  if (!platform) return nullptr;
  Ref os_name = call_attr(platform.get(), st->system);
  if (!os_name) return nullptr;
  int darwin = equals(os_name.get(), st->darwin);
  if (darwin < 0) return nullptr;
  // Only this one name is replaced. "Windows" passes unchanged, which matters because
  // get_libzuvo_api_require_dll_dir compares the finished tag with "Windows_x64".
  if (darwin) os_name = Ref::borrow(st->macos);

  // Looked up a second time because the system() call above may run Python code that rebinds the
  // name. The earlier reference would then point to the old object.
  platform = zuvo::get_global(module, st->platform);
  if (!platform) return nullptr;
  Ref arch = call_attr(platform.get(), st->architecture);
  if (!arch) return nullptr;
  Ref zero(PyLong_FromLong(0));
  if (!zero) return nullptr;
  // Generic indexing rather than a tuple macro, because a rebound `platform` may return any object
  // that supports [0].
  Ref bits(PyObject_GetItem(arch.get(), zero.get()));
  if (!bits) return nullptr;
  int wide = equals(bits.get(), st->bits64);
  if (wide < 0) return nullptr;
  // The system name need not be an exact str when `platform` has been rebound, so the generic + is
  // used. Operands that cannot be added raise TypeError as they would in Python.
  return PyNumber_Add(os_name.get(), wide ? st->suffix_x64 : st->suffix_x32);
}

// ---- get_libzuvo_api_require_dll_dir ----

PyObject* get_libzuvo_api_require_dll_dir(PyObject* module) noexcept {
  State* st = state_of(module);
  // This is the tag stored at import, not a fresh call to get_host_os_platform(), so rebinding
  // os_platform changes the answer and rebinding the function does not.
  Ref tag = zuvo::get_global(module, st->os_platform);
  if (!tag) return nullptr;
  int windows64 = equals(tag.get(), st->windows_x64);
  if (windows64 < 0) return nullptr;
  // Other hosts get None before ROOT_DIR is read, so a missing ROOT_DIR raises only on the Windows
  // path.
  if (!windows64) Py_RETURN_NONE;
  Ref root = zuvo::get_global(module, st->ROOT_DIR);
  if (!root) return nullptr;
  // The array holds borrowed pointers; `root` must outlive the call below. The subdirectory is one
  // component with backslashes already in it, which suits this Windows-only branch.
  PyObject* parts[] = {root.get(), st->dll_subdir};
  return zuvo::os_path_call(module, st, st->join, parts, 2).release();
}

// ---- list_support_target_platform ----
//
// The listings are computed first and printed after, one zuvoLog.p call per
// text; the command line prints the same texts (through the companion
// module below), escaped for a terminal.

// The four texts of the all-targets listing: the families of `all_targets`
// (get_all_targets_ordered_by_npu's result), numbered from 1, one per line,
// between the title and the rule lines.
Ref all_targets_texts(PyObject* module, PyObject* all_targets) noexcept {
  State* st = state_of(module);
  Ref items = call_attr(all_targets, st->items);
  if (!items) return Ref();
  Ref text(PyUnicode_New(0, 0));
  if (!text) return Ref();
  Py_ssize_t index = 1;
  bool ok = zuvo::for_each(items.get(), [&](PyObject* item) {
    Ref key_value[2];
    if (!zuvo::unpack(item, key_value, 2)) return false;
    Ref members(PyUnicode_Join(st->comma, key_value[1].get()));
    if (!members) return false;
    Ref line(PyUnicode_FromFormat("chip family %zd: %U\n", index++, members.get()));
    if (!line) return false;
    text.reset(PyUnicode_Concat(text.get(), line.get()));
    return bool(text);
  });
  if (!ok) return Ref();
  Ref families = strip_newlines(text.get());
  if (!families) return Ref();
  return list_of({st->rule, st->all_title, families.get(), st->rule});
}

// `npu_model_of(target)` and `cpus_with_npu(npu_model)`: the lookups given,
// or, when null, the chipmatch functions read from the module's globals.
Ref lookup(PyObject* module, PyObject* given, PyObject* name, PyObject* arg) noexcept {
  if (given != nullptr) return call(given, &arg, 1);
  return call_global(module, name, &arg, 1);
}

// The SoCs that share the NPU model of `target`, or a new empty list when
// the mapping does not know `target`.
Ref same_npu_targets(PyObject* module, PyObject* target, PyObject* npu_model_of,
                     PyObject* cpus_with_npu) noexcept {
  State* st = state_of(module);
  Ref npu_model = lookup(module, npu_model_of, st->get_npu_model_from_target, target);
  if (!npu_model) return Ref();
  if (npu_model.get() == Py_None) return Ref(PyList_New(0));
  return lookup(module, cpus_with_npu, st->get_cpus_with_npu, npu_model.get());
}

// The model listing of a decoded configuration: (support_targets, its four
// texts). Only the first stored target decides the NPU model; a
// configuration without "target_platform" stands for one built for zs2010;
// an empty stored list, or a first target the mapping does not know, gives
// no supported SoC.
PyObject* model_listing(PyObject* module, PyObject* config_dict, PyObject* npu_model_of,
                        PyObject* cpus_with_npu) noexcept {
  State* st = state_of(module);
  Ref keys = call_attr(config_dict, st->keys);
  if (!keys) return nullptr;
  int has_targets = PySequence_Contains(keys.get(), st->target_platform);
  if (has_targets < 0) return nullptr;
  Ref filled_targets, all_same_targets;
  if (has_targets) {
    filled_targets.reset(PyObject_GetItem(config_dict, st->target_platform));
    if (!filled_targets) return nullptr;
    Ref zero(PyLong_FromLong(0));
    if (!zero) return nullptr;
    Ref first(PyObject_GetItem(filled_targets.get(), zero.get()));
    if (first) {
      all_same_targets = same_npu_targets(module, first.get(), npu_model_of, cpus_with_npu);
    } else if (PyErr_ExceptionMatches(PyExc_IndexError)) {
      PyErr_Clear();  // nothing stored: no NPU model, so no supported SoC
      all_same_targets.reset(PyList_New(0));
    }
  } else {
    filled_targets.reset(PyList_New(0));
    if (!filled_targets) return nullptr;
    all_same_targets = same_npu_targets(module, st->zs2010, npu_model_of, cpus_with_npu);
  }
  if (!all_same_targets) return nullptr;

  Ref support_targets = call_global(module, st->OrderedDict);
  if (!support_targets ||
      PyObject_SetItem(support_targets.get(), st->filled_key, filled_targets.get()) < 0 ||
      PyObject_SetItem(support_targets.get(), st->support_key, all_same_targets.get()) < 0)
    return nullptr;
  Ref filled_line = prefixed(st->filled_prefix, filled_targets.get());
  Ref support_line = prefixed(st->support_prefix, all_same_targets.get());
  if (!filled_line || !support_line) return nullptr;
  Ref texts = list_of({st->rule, filled_line.get(), support_line.get(), st->rule});
  if (!texts) return nullptr;
  return PyTuple_Pack(2, support_targets.get(), texts.get());
}

// zuvoLog.p(text) for each of `texts`.
bool log_texts(PyObject* module, PyObject* texts) noexcept {
  return zuvo::for_each(texts, [&](PyObject* text) { return log_text(module, text); });
}

PyObject* list_all_targets(PyObject* module) noexcept {
  Ref all_targets = call_global(module, state_of(module)->get_all_targets_ordered_by_npu);
  if (!all_targets) return nullptr;
  Ref texts = all_targets_texts(module, all_targets.get());
  if (!texts || !log_texts(module, texts.get())) return nullptr;
  Py_RETURN_NONE;
}

PyObject* list_model_targets(PyObject* module, PyObject* model_path) noexcept {
  State* st = state_of(module);
  Ref model = call_global(module, st->ZUVOModel);
  if (!model) return nullptr;
  Ref loaded = call_attr(model.get(), st->load, &model_path, 1);
  if (!loaded) return nullptr;
  int failed = equals(loaded.get(), st->minus_one);
  if (failed < 0) return nullptr;
  if (failed) {
    Ref shown = path_text(model_path);
    if (!shown) return nullptr;
    PyErr_Format(PyExc_ValueError, "%U is not a ZUVO model file", shown.get());
    return nullptr;
  }

  Ref config(PyObject_GetAttr(model.get(), st->config_data));
  if (!config) return nullptr;
  PyObject* encoding = st->utf_8;
  Ref config_str = call_attr(config.get(), st->decode, &encoding, 1);
  if (!config_str) return nullptr;
  Ref json = zuvo::get_global(module, st->json);
  if (!json) return nullptr;
  Ref loads(PyObject_GetAttr(json.get(), st->loads));
  if (!loads) return nullptr;
  Ref hook = zuvo::get_global(module, st->OrderedDict);
  if (!hook) return nullptr;
  PyObject* load_args[] = {config_str.get(), hook.get()};
  Ref config_dict(PyObject_Vectorcall(loads.get(), load_args, 1, st->kw_hook));
  if (!config_dict) return nullptr;

  Ref listing(model_listing(module, config_dict.get(), nullptr, nullptr));
  if (!listing || !log_texts(module, PyTuple_GET_ITEM(listing.get(), 1))) return nullptr;
  return Py_NewRef(PyTuple_GET_ITEM(listing.get(), 0));
}

// Only None selects the full listing, by identity; an empty string still goes to the model loader.
// The result differs as well: the full listing returns None, a model listing returns the mapping.
PyObject* list_support_target_platform(PyObject* module, PyObject* model_path) noexcept {
  if (model_path == Py_None) return list_all_targets(module);
  return list_model_targets(module, model_path);
}

// ---- the companion module ----
//
// The module's namespace holds exactly its public names, so the listings'
// texts are reached through a second module in the same library
// (zizuvovu.api._zuvo_platform_utils, loaded by zizuvovu.api._companion),
// whose functions are bound to this module.

PyObject* companion_all_listing(PyObject* module, PyObject* all_targets) noexcept {
  return all_targets_texts(module, all_targets).release();
}

ZUVO_SIGNATURE(k_all_listing, "_all_listing", 1, "all_targets");
ZUVO_SIGNATURE(k_model_listing, "_model_listing", 3, "config", "npu_model_of", "cpus_with_npu");

PyMethodDef companion_functions[] = {
    ZUVO_FUNCTION("_all_listing", k_all_listing, companion_all_listing, nullptr),
    ZUVO_FUNCTION("_model_listing", k_model_listing, model_listing, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

// ---- function tables ----

// The text signatures give inspect.signature() something to read; a doc text
// that is only a signature leaves __doc__ None.
ZUVO_NO_PARAMS(k_get_host_os_platform, "get_host_os_platform");
ZUVO_NO_PARAMS(k_get_libzuvo_api_require_dll_dir, "get_libzuvo_api_require_dll_dir");
ZUVO_SIGNATURE(k_list_support_target_platform, "list_support_target_platform", 1, "model_path");

// Kept apart from later_functions because plat_exec calls this function through the module's
// namespace to compute os_platform, so it must be added before that step.
PyMethodDef host_platform_functions[] = {
    ZUVO_FUNCTION("get_host_os_platform", k_get_host_os_platform, get_host_os_platform,
                  "get_host_os_platform($module)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// Added as the last step of plat_exec, when the globals these functions read, such as os_platform
// and ROOT_DIR, are bound.
PyMethodDef later_functions[] = {
    ZUVO_FUNCTION("get_libzuvo_api_require_dll_dir", k_get_libzuvo_api_require_dll_dir,
                  get_libzuvo_api_require_dll_dir,
                  "get_libzuvo_api_require_dll_dir($module)\n--\n\n"
                  "\n    This interface only for windows\n    :return: dll directory path\n    "),
    ZUVO_FUNCTION("list_support_target_platform", k_list_support_target_platform,
                  list_support_target_platform,
                  "list_support_target_platform($module, model_path)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// ---- module exec ----

int plat_exec(PyObject* module) noexcept {
  // The order below matters: names are interned first because every later step uses them, then
  // come the imports, ROOT_DIR, the first function table and the values computed from it. A
  // failing step returns -1 and ends the import with its error.
  State* st = state_of(module);
  if (intern_names(module) < 0 ||
      (st->kw_hook = PyTuple_Pack(1, st->object_pairs_hook)) == nullptr ||
      (st->minus_one = PyLong_FromLong(-1)) == nullptr)
    return -1;
  using zuvo::bind;
  using zuvo::from_import;
  // import platform, os, json
  if (bind(module, st->platform, zuvo::import_module("platform")) < 0 ||
      bind(module, st->os, zuvo::import_module("os")) < 0 ||
      bind(module, st->json, zuvo::import_module("json")) < 0)
    return -1;
  // from collections import OrderedDict
  // from .zuvo_model import ZUVOModel
  // from .zuvo_log import ZUVOLog as zuvoLog
  // from .npu_config.chipmatch import get_npu_model_from_target, ...
  // from . import __file__ as initpy_file_path
  if (bind(module, st->OrderedDict, from_import(module, "collections", st->OrderedDict, 0)) < 0 ||
      bind(module, st->ZUVOModel, from_import(module, "zuvo_model", st->ZUVOModel, 1)) < 0 ||
      bind(module, st->zuvoLog, from_import(module, "zuvo_log", st->ZUVOLog, 1)) < 0)
    return -1;
  // These three are bound under the names they are imported by, so one loop serves them. The log
  // class above needs its own call, being imported as ZUVOLog but looked up as zuvoLog.
  for (PyObject* name :
       {st->get_npu_model_from_target, st->get_all_targets_ordered_by_npu, st->get_cpus_with_npu})
    if (bind(module, name, from_import(module, "npu_config.chipmatch", name, 1)) < 0) return -1;
  // Held in a local because it is used twice, for the binding and for ROOT_DIR. A failed import
  // reaches bind as an empty Ref, and the result of bind is the check for it.
  Ref initpy = from_import(module, "", st->dunder_file, 1);
  if (bind(module, st->initpy_file_path, initpy) < 0) return -1;
  // ROOT_DIR = os.path.abspath(os.path.join(os.path.dirname(initpy_file_path), ".."))
  if (bind(module, st->ROOT_DIR, zuvo::package_root(module, st, initpy.get(), 1)) < 0) return -1;

  if (PyModule_AddFunctions(module, host_platform_functions) < 0) return -1;
  // os_platform = get_host_os_platform(); platform_machine = platform.machine()
  if (bind(module, st->os_platform, call_global(module, st->get_host_os_platform)) < 0) return -1;
  // Fetched from the namespace again because the imported module was handed straight to bind and
  // no local reference was kept.
  Ref platform = zuvo::get_global(module, st->platform);
  if (!platform || bind(module, st->platform_machine, call_attr(platform.get(), st->machine)) < 0)
    return -1;
  // The result, 0 or -1 with an error set, is already in the form an exec function must return.
  return PyModule_AddFunctions(module, later_functions);
}

}  // namespace

ZUVO_MODULE(zuvo_platform_utils, "zizuvovu.api.zuvo_platform_utils",
            "Host platform tag, Windows library directory and the supported-target listing.",
            plat_exec)

ZUVO_COMPANION(_zuvo_platform_utils, "zizuvovu.api._zuvo_platform_utils",
               "zizuvovu.api.zuvo_platform_utils", "The texts of the supported-target listings.",
               companion_functions)
