// zizuvovu.api.zuvo_platform_utils: the host platform tag, the library
// directory of 64-bit Windows hosts, and the console listing of the target
// SoCs a model file was built for (or of all known SoCs).
//
// The functions behave like module-level Python functions: every module name
// they use (`platform`, `os`, `json`, `OrderedDict`, `ZUVOModel`, `zuvoLog`,
// the chipmatch functions, `ROOT_DIR`, `os_platform`) is read from the
// module's namespace at the moment of use, so rebinding a module attribute
// changes later calls.

#include "args.hpp"
#include "pyops.hpp"

#include <initializer_list>

namespace {

using zuvo::Ref;
using zuvo::call;
using zuvo::call_attr;
using zuvo::import_from;
using zuvo::unpack_pair;

// ---- module state: interned names and fixed texts ----

#define PLAT_STRINGS(X)                                                                       \
  X(platform, "platform")                                                                     \
  X(os, "os")                                                                                 \
  X(json, "json")                                                                             \
  X(OrderedDict, "OrderedDict")                                                               \
  X(ZUVOModel, "ZUVOModel")                                                                   \
  X(zuvoLog, "zuvoLog")                                                                       \
  X(get_npu_model_from_target, "get_npu_model_from_target")                                   \
  X(get_all_targets_ordered_by_npu, "get_all_targets_ordered_by_npu")                         \
  X(get_cpus_with_npu, "get_cpus_with_npu")                                                   \
  X(initpy_file_path, "initpy_file_path")                                                     \
  X(ROOT_DIR, "ROOT_DIR")                                                                     \
  X(get_host_os_platform, "get_host_os_platform")                                             \
  X(os_platform, "os_platform")                                                               \
  X(platform_machine, "platform_machine")                                                     \
  X(mod_collections, "collections")                                                           \
  X(mod_zuvo_model, "zuvo_model")                                                             \
  X(mod_zuvo_log, "zuvo_log")                                                                 \
  X(mod_chipmatch, "npu_config.chipmatch")                                                    \
  X(ZUVOLog, "ZUVOLog")                                                                       \
  X(dunder_file, "__file__")                                                                  \
  X(empty, "")                                                                                \
  X(system, "system")                                                                         \
  X(architecture, "architecture")                                                             \
  X(machine, "machine")                                                                       \
  X(path, "path")                                                                             \
  X(join, "join")                                                                             \
  X(dirname, "dirname")                                                                       \
  X(abspath, "abspath")                                                                       \
  X(dotdot, "..")                                                                             \
  X(load, "load")                                                                             \
  X(config_data, "config_data")                                                               \
  X(decode, "decode")                                                                         \
  X(utf_8, "utf-8")                                                                           \
  X(loads, "loads")                                                                           \
  X(object_pairs_hook, "object_pairs_hook")                                                   \
  X(keys, "keys")                                                                             \
  X(items, "items")                                                                           \
  X(p, "p")                                                                                   \
  X(target_platform, "target_platform")                                                       \
  X(zs2010, "zs2010")                                                                         \
  X(filled_key, "filled_target_platform")                                                     \
  X(support_key, "support_target_platform")                                                   \
  X(darwin, "Darwin")                                                                         \
  X(macos, "macOS")                                                                           \
  X(bits64, "64bit")                                                                          \
  X(suffix_x64, "_x64")                                                                       \
  X(suffix_x32, "_x32")                                                                       \
  X(windows_x64, "Windows_x64")                                                               \
  X(dll_subdir, "api\\lib\\hardware\\Windows_x64")                                            \
  X(comma, ",")                                                                               \
  X(rule, "**************************************************")                              \
  X(all_title, "All ZUVO Toolkit supported target platforms:")                                \
  X(filled_prefix, "Target platforms filled in ZUVO model:         ")                         \
  X(support_prefix, "Target platforms supported by this ZUVO model: ")

struct State {
#define PLAT_FIELD(field, text) PyObject* field;
  PLAT_STRINGS(PLAT_FIELD)
#undef PLAT_FIELD
  PyObject* kw_hook;  // ("object_pairs_hook",)
  PyObject* minus_one;
};

inline State* state_of(PyObject* module) noexcept {
  return static_cast<State*>(PyModule_GetState(module));
}

// ---- helpers ----

// <global name>(*args)
Ref call_global(PyObject* module, PyObject* name, PyObject* const* args, size_t nargs) noexcept {
  Ref fn = zuvo::get_global(module, name);
  if (!fn) return Ref();
  return call(fn.get(), args, nargs);
}

// os.path.<name>, with `os` read from the module's namespace.
Ref os_path_fn(PyObject* module, PyObject* name) noexcept {
  State* st = state_of(module);
  return zuvo::os_path_attr(module, st->os, st->path, name);
}

// os.path.<name>(*args)
Ref os_path_call(PyObject* module, PyObject* name, PyObject* const* args, size_t nargs) noexcept {
  Ref fn = os_path_fn(module, name);
  if (!fn) return Ref();
  return call(fn.get(), args, nargs);
}

// `a == b` by the interpreter's equality: 1, 0, or -1 with an error set.
int equals(PyObject* a, PyObject* b) noexcept { return PyObject_RichCompareBool(a, b, Py_EQ); }

// zuvoLog.p(text), where `text` is built only after `zuvoLog.p` has been
// looked up, in the order Python evaluates `zuvoLog.p(make())`.
template <class Make>
bool log_p(PyObject* module, Make make) noexcept {
  State* st = state_of(module);
  Ref log = zuvo::get_global(module, st->zuvoLog);
  if (!log) return false;
  Ref p(PyObject_GetAttr(log.get(), st->p));
  if (!p) return false;
  Ref text = make();
  if (!text) return false;
  PyObject* arg = text.get();
  return bool(call(p.get(), &arg, 1));
}

bool log_text(PyObject* module, PyObject* text) noexcept {
  return log_p(module, [text] { return Ref::borrow(text); });
}

// `text.strip("\n")` for an exact str.
Ref strip_newlines(PyObject* text) noexcept {
  Py_ssize_t start = 0, end = PyUnicode_GET_LENGTH(text);
  while (start < end && PyUnicode_READ_CHAR(text, start) == '\n') ++start;
  while (end > start && PyUnicode_READ_CHAR(text, end - 1) == '\n') --end;
  return Ref(PyUnicode_Substring(text, start, end));
}

// The path as a user would write it, for messages: str and bytes paths and
// os.PathLike objects by their file-system text, anything else by str().
Ref path_text(PyObject* path) noexcept {
  Ref fs(PyOS_FSPath(path));
  if (!fs) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return Ref();
    PyErr_Clear();
    return Ref(PyObject_Str(path));
  }
  if (PyBytes_Check(fs.get()))
    return Ref(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(fs.get()), PyBytes_GET_SIZE(fs.get())));
  return fs;
}

// ---- get_host_os_platform ----

PyObject* host_os_platform(PyObject* module) noexcept {
  State* st = state_of(module);
  Ref platform = zuvo::get_global(module, st->platform);
  if (!platform) return nullptr;
  Ref os_name = call_attr(platform.get(), st->system, nullptr, 0);
  if (!os_name) return nullptr;
  int darwin = equals(os_name.get(), st->darwin);
  if (darwin < 0) return nullptr;
  if (darwin) os_name = Ref::borrow(st->macos);

  platform = zuvo::get_global(module, st->platform);
  if (!platform) return nullptr;
  Ref arch = call_attr(platform.get(), st->architecture, nullptr, 0);
  if (!arch) return nullptr;
  Ref zero(PyLong_FromLong(0));
  if (!zero) return nullptr;
  Ref bits(PyObject_GetItem(arch.get(), zero.get()));
  if (!bits) return nullptr;
  int wide = equals(bits.get(), st->bits64);
  if (wide < 0) return nullptr;
  return PyNumber_Add(os_name.get(), wide ? st->suffix_x64 : st->suffix_x32);
}

PyObject* get_host_os_platform(PyObject* module, PyObject* const*, Py_ssize_t nargs,
                               PyObject* kwnames) noexcept {
  if (!zuvo::bind_none("get_host_os_platform", nargs, kwnames)) return nullptr;
  return host_os_platform(module);
}

// ---- get_libzuvo_api_require_dll_dir ----

PyObject* get_libzuvo_api_require_dll_dir(PyObject* module, PyObject* const*, Py_ssize_t nargs,
                                          PyObject* kwnames) noexcept {
  if (!zuvo::bind_none("get_libzuvo_api_require_dll_dir", nargs, kwnames)) return nullptr;
  State* st = state_of(module);
  Ref tag = zuvo::get_global(module, st->os_platform);
  if (!tag) return nullptr;
  int windows64 = equals(tag.get(), st->windows_x64);
  if (windows64 < 0) return nullptr;
  if (!windows64) Py_RETURN_NONE;
  // os.path.join(ROOT_DIR, ...): the callee is looked up before its argument.
  Ref join = os_path_fn(module, st->join);
  if (!join) return nullptr;
  Ref root = zuvo::get_global(module, st->ROOT_DIR);
  if (!root) return nullptr;
  PyObject* parts[] = {root.get(), st->dll_subdir};
  return call(join.get(), parts, 2).release();
}

// ---- list_support_target_platform ----

// The families of get_all_targets_ordered_by_npu(), numbered from 1, one per
// line; printed between rule lines.
PyObject* list_all_targets(PyObject* module) noexcept {
  State* st = state_of(module);
  Ref all_targets = call_global(module, st->get_all_targets_ordered_by_npu, nullptr, 0);
  if (!all_targets) return nullptr;
  Ref items = call_attr(all_targets.get(), st->items, nullptr, 0);
  if (!items) return nullptr;
  Ref it(PyObject_GetIter(items.get()));
  if (!it) return nullptr;
  Ref text(PyUnicode_New(0, 0));
  if (!text) return nullptr;
  for (Py_ssize_t index = 1;; ++index) {
    Ref item(PyIter_Next(it.get()));
    if (!item) {
      if (PyErr_Occurred()) return nullptr;
      break;
    }
    Ref key, value;
    if (!unpack_pair(item.get(), key, value)) return nullptr;
    Ref members(PyUnicode_Join(st->comma, value.get()));
    if (!members) return nullptr;
    Ref line(PyUnicode_FromFormat("chip family %zd: %U\n", index, members.get()));
    if (!line) return nullptr;
    text.reset(PyUnicode_Concat(text.get(), line.get()));
    if (!text) return nullptr;
  }
  Ref families = strip_newlines(text.get());
  if (!families) return nullptr;
  if (!log_text(module, st->rule) || !log_text(module, st->all_title) ||
      !log_text(module, families.get()) || !log_text(module, st->rule))
    return nullptr;
  Py_RETURN_NONE;
}

// The SoCs that share the NPU model of `target`, or a new empty list when
// the mapping does not know `target`.
Ref same_npu_targets(PyObject* module, PyObject* target) noexcept {
  State* st = state_of(module);
  Ref npu_model = call_global(module, st->get_npu_model_from_target, &target, 1);
  if (!npu_model) return Ref();
  if (npu_model.get() == Py_None) return Ref(PyList_New(0));
  PyObject* arg = npu_model.get();
  return call_global(module, st->get_cpus_with_npu, &arg, 1);
}

PyObject* list_model_targets(PyObject* module, PyObject* model_path) noexcept {
  State* st = state_of(module);
  Ref model = call_global(module, st->ZUVOModel, nullptr, 0);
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

  Ref keys = call_attr(config_dict.get(), st->keys, nullptr, 0);
  if (!keys) return nullptr;
  int has_targets = PySequence_Contains(keys.get(), st->target_platform);
  if (has_targets < 0) return nullptr;
  Ref filled_targets, all_same_targets;
  if (has_targets) {
    filled_targets.reset(PyObject_GetItem(config_dict.get(), st->target_platform));
    if (!filled_targets) return nullptr;
    Ref zero(PyLong_FromLong(0));
    if (!zero) return nullptr;
    Ref first(PyObject_GetItem(filled_targets.get(), zero.get()));
    if (first) {
      all_same_targets = same_npu_targets(module, first.get());
    } else if (PyErr_ExceptionMatches(PyExc_IndexError)) {
      PyErr_Clear();  // nothing stored: no NPU model, so no supported SoC
      all_same_targets.reset(PyList_New(0));
    }
  } else {
    filled_targets.reset(PyList_New(0));
    if (!filled_targets) return nullptr;
    all_same_targets = same_npu_targets(module, st->zs2010);
  }
  if (!all_same_targets) return nullptr;

  Ref support_targets = call_global(module, st->OrderedDict, nullptr, 0);
  if (!support_targets ||
      PyObject_SetItem(support_targets.get(), st->filled_key, filled_targets.get()) < 0 ||
      PyObject_SetItem(support_targets.get(), st->support_key, all_same_targets.get()) < 0)
    return nullptr;

  auto filled_line = [&] {
    Ref shown(PyObject_Format(filled_targets.get(), nullptr));
    return shown ? Ref(PyUnicode_Concat(st->filled_prefix, shown.get())) : Ref();
  };
  auto support_line = [&] {
    Ref shown(PyObject_Format(all_same_targets.get(), nullptr));
    return shown ? Ref(PyUnicode_Concat(st->support_prefix, shown.get())) : Ref();
  };
  if (!log_text(module, st->rule) || !log_p(module, filled_line) || !log_p(module, support_line) ||
      !log_text(module, st->rule))
    return nullptr;
  return support_targets.release();
}

const char* const kModelPathParam[] = {"model_path"};
const zuvo::Signature kListSig = {"list_support_target_platform", kModelPathParam, 1, 1};

PyObject* list_support_target_platform(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) noexcept {
  PyObject* model_path;
  if (!zuvo::bind_args(kListSig, args, nargs, kwnames, &model_path)) return nullptr;
  if (model_path == Py_None) return list_all_targets(module);
  return list_model_targets(module, model_path);
}

// ---- function tables ----

#define PLAT_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))

// The text signatures give inspect.signature() something to read; a doc text
// that is only a signature leaves __doc__ None.
PyMethodDef host_platform_def = {
    "get_host_os_platform", PLAT_FASTCALL(get_host_os_platform), METH_FASTCALL | METH_KEYWORDS,
    "get_host_os_platform($module)\n--\n\n"};

PyMethodDef later_defs[] = {
    {"get_libzuvo_api_require_dll_dir", PLAT_FASTCALL(get_libzuvo_api_require_dll_dir),
     METH_FASTCALL | METH_KEYWORDS,
     "get_libzuvo_api_require_dll_dir($module)\n--\n\n"
     "\n    This interface only for windows\n    :return: dll directory path\n    "},
    {"list_support_target_platform", PLAT_FASTCALL(list_support_target_platform),
     METH_FASTCALL | METH_KEYWORDS, "list_support_target_platform($module, model_path)\n--\n\n"},
};

#undef PLAT_FASTCALL

// ---- module exec ----

int bind(PyObject* globals, PyObject* name, const Ref& value) noexcept {
  if (!value) return -1;
  return PyDict_SetItem(globals, name, value.get());
}

// `from <level dots><modname> import <names...>`, binding each name (under
// the alias in `as`, if given) in order.
int import_names(PyObject* module, PyObject* modname, int level, PyObject* const* names,
                 PyObject* const* as, int n) noexcept {
  PyObject* globals = PyModule_GetDict(module);  // borrowed
  Ref fromlist(PyTuple_New(n));
  if (!fromlist) return -1;
  for (int i = 0; i < n; ++i) PyTuple_SET_ITEM(fromlist.get(), i, Py_NewRef(names[i]));
  Ref mod(PyImport_ImportModuleLevelObject(modname, globals, nullptr, fromlist.get(), level));
  if (!mod) return -1;
  for (int i = 0; i < n; ++i)
    if (bind(globals, as ? as[i] : names[i], import_from(mod.get(), names[i])) < 0) return -1;
  return 0;
}

int add_function(PyObject* module, PyMethodDef* def, PyObject* modname) noexcept {
  Ref fn(PyCFunction_NewEx(def, module, modname));
  if (!fn) return -1;
  return PyModule_AddObjectRef(module, def->ml_name, fn.get());
}

int plat_exec(PyObject* module) noexcept {
  State* st = state_of(module);
#define PLAT_INTERN(field, text) \
  if ((st->field = zuvo::intern(text)) == nullptr) return -1;
  PLAT_STRINGS(PLAT_INTERN)
#undef PLAT_INTERN
  if ((st->kw_hook = PyTuple_Pack(1, st->object_pairs_hook)) == nullptr ||
      (st->minus_one = PyLong_FromLong(-1)) == nullptr)
    return -1;

  PyObject* globals = PyModule_GetDict(module);  // borrowed

  // import platform, os, json
  for (PyObject* name : {st->platform, st->os, st->json}) {
    Ref mod(PyImport_ImportModuleLevelObject(name, globals, nullptr, nullptr, 0));
    if (bind(globals, name, mod) < 0) return -1;
  }
  // from collections import OrderedDict
  if (import_names(module, st->mod_collections, 0, &st->OrderedDict, nullptr, 1) < 0) return -1;
  // from .zuvo_model import ZUVOModel
  if (import_names(module, st->mod_zuvo_model, 1, &st->ZUVOModel, nullptr, 1) < 0) return -1;
  // from .zuvo_log import ZUVOLog as zuvoLog
  if (import_names(module, st->mod_zuvo_log, 1, &st->ZUVOLog, &st->zuvoLog, 1) < 0) return -1;
  // from .npu_config.chipmatch import get_npu_model_from_target, ...
  {
    PyObject* names[] = {st->get_npu_model_from_target, st->get_all_targets_ordered_by_npu,
                         st->get_cpus_with_npu};
    if (import_names(module, st->mod_chipmatch, 1, names, nullptr, 3) < 0) return -1;
  }
  // from . import __file__ as initpy_file_path
  if (import_names(module, st->empty, 1, &st->dunder_file, &st->initpy_file_path, 1) < 0) return -1;

  // ROOT_DIR = os.path.abspath(os.path.join(os.path.dirname(initpy_file_path), ".."))
  {
    Ref initpy = zuvo::get_global(module, st->initpy_file_path);
    if (!initpy) return -1;
    PyObject* arg = initpy.get();
    Ref dir = os_path_call(module, st->dirname, &arg, 1);
    if (!dir) return -1;
    PyObject* parts[] = {dir.get(), st->dotdot};
    Ref joined = os_path_call(module, st->join, parts, 2);
    if (!joined) return -1;
    arg = joined.get();
    if (bind(globals, st->ROOT_DIR, os_path_call(module, st->abspath, &arg, 1)) < 0) return -1;
  }

  Ref modname(PyModule_GetNameObject(module));
  if (!modname) return -1;
  if (add_function(module, &host_platform_def, modname.get()) < 0) return -1;
  if (bind(globals, st->os_platform, call_global(module, st->get_host_os_platform, nullptr, 0)) < 0)
    return -1;
  {
    Ref platform = zuvo::get_global(module, st->platform);
    if (!platform) return -1;
    if (bind(globals, st->platform_machine, call_attr(platform.get(), st->machine, nullptr, 0)) < 0)
      return -1;
  }
  for (PyMethodDef& def : later_defs)
    if (add_function(module, &def, modname.get()) < 0) return -1;
  return 0;
}

int plat_traverse(PyObject* module, visitproc visit, void* arg) {
  State* st = state_of(module);
  if (st == nullptr) return 0;
  Py_VISIT(st->kw_hook);
  return 0;
}

int plat_clear(PyObject* module) {
  State* st = state_of(module);
  if (st == nullptr) return 0;
#define PLAT_CLEAR(field, text) Py_CLEAR(st->field);
  PLAT_STRINGS(PLAT_CLEAR)
#undef PLAT_CLEAR
  Py_CLEAR(st->kw_hook);
  Py_CLEAR(st->minus_one);
  return 0;
}

void plat_free(void* module) { plat_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot plat_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(plat_exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef plat_module = {
    PyModuleDef_HEAD_INIT,
    /* m_name */ "zizuvovu.api.zuvo_platform_utils",
    /* m_doc */ "Host platform tag, Windows library directory and the supported-target listing.",
    /* m_size */ sizeof(State),
    /* m_methods */ nullptr,
    /* m_slots */ plat_slots,
    /* m_traverse */ plat_traverse,
    /* m_clear */ plat_clear,
    /* m_free */ plat_free,
};

}  // namespace

PyMODINIT_FUNC PyInit_zuvo_platform_utils(void) { return PyModuleDef_Init(&plat_module); }
