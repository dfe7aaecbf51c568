// zizuvovu.api.npu_config.chipmatch: which NPU design each supported SoC
// carries, kept in ROOT_DIR/config/chipmatch.yml and read afresh at every call.
//
// The functions behave like module-level Python functions: `ROOT_DIR`, `os`,
// `yaml`, `zuvoLog`, `get_chipmatch` and `open` are looked up as globals at the
// moment of use, so reassigning a module attribute changes later calls.

#include "args.hpp"
#include "fileio.hpp"
#include "pyops.hpp"
#include "pyref.hpp"

#include <atomic>
#include <cstring>
#include <string>
#include <unistd.h>

using zuvo::Ref;
using zuvo::call;
using zuvo::call_attr;
using zuvo::call_method0;
using zuvo::import_from;
using zuvo::unpack_pair;

namespace {

// ---- interned names and fixed texts (module state) ----

#define CHIPMATCH_STRINGS(X)                                                        \
  X(os, "os")                                                                       \
  X(yaml, "yaml")                                                                   \
  X(zuvoLog, "zuvoLog")                                                             \
  X(current_file_path, "current_file_path")                                         \
  X(ROOT_DIR, "ROOT_DIR")                                                           \
  X(get_chipmatch, "get_chipmatch")                                                 \
  X(open, "open")                                                                   \
  X(ZUVOLog, "ZUVOLog")                                                             \
  X(dunder_file, "__file__")                                                        \
  X(dunder_enter, "__enter__")                                                      \
  X(dunder_exit, "__exit__")                                                        \
  X(dunder_mro, "__mro__")                                                          \
  X(empty, "")                                                                      \
  X(mod_os, "os")                                                                   \
  X(mod_yaml_parser, "zizuvovu.utils.yaml_parser")                                  \
  X(utils, "utils")                                                                 \
  X(yaml_parser, "yaml_parser")                                                     \
  X(mod_zuvo_log, "zizuvovu.api.zuvo_log")                                          \
  X(path, "path")                                                                   \
  X(join, "join")                                                                   \
  X(exists, "exists")                                                               \
  X(dirname, "dirname")                                                             \
  X(abspath, "abspath")                                                             \
  X(replace, "replace")                                                             \
  X(remove, "remove")                                                               \
  X(load, "load")                                                                   \
  X(dump, "dump")                                                                   \
  X(upper, "upper")                                                                 \
  X(keys, "keys")                                                                   \
  X(items, "items")                                                                 \
  X(e, "e")                                                                         \
  X(zuvo_e, "zuvo_e")                                                               \
  X(p, "p")                                                                         \
  X(SoCs, "SoCs")                                                                   \
  X(npu_model, "npu_model")                                                         \
  X(npu_inside, "npu_inside")                                                       \
  X(npu_assemble, "npu_assemble")                                                   \
  X(config, "config")                                                               \
  X(chipmatch_yml, "chipmatch.yml")                                                 \
  X(dotdot, "..")                                                                   \
  X(mode_r, "r")                                                                    \
  X(mode_x, "x")                                                                    \
  X(blank, " ")                                                                     \
  X(separator, "####################")                                              \
  X(unsupported_error, "The target_platform contains platforms that are not currently supported.") \
  X(unsupported_prefix, "Unsupport platforms: ")                                    \
  X(incompatible_error, "The target_platform contains incompatible NPU models, it`s not supported.") \
  X(name_record_sep, ": ")

struct State {
#define CHIPMATCH_FIELD(field, text) PyObject* field;
  CHIPMATCH_STRINGS(CHIPMATCH_FIELD)
#undef CHIPMATCH_FIELD
};

inline State* state_of(PyObject* module) noexcept {
  return static_cast<State*>(PyModule_GetState(module));
}

// Built-in SoC table, in its order.
struct DefaultRow {
  const char* soc;
  const char* npu_model;
  bool npu_inside;
  bool npu_assemble;
};
constexpr DefaultRow kDefaultTable[] = {
    {"ZS4130", "ZVNPU-B", true, false}, {"ZS4150", "ZVNPU-B", true, false},
    {"ZS4190", "ZVNPU-D", true, false}, {"ZS4110", "ZVNPU-C", true, false},
    {"ZS4170", "ZVNPU-A", true, false},
};

// Distinguishes temporary files of one process; the pid tells processes apart.
std::atomic<unsigned long> tmp_counter{0};

// ---- helpers ----

// The pending exception, taken out of the interpreter and put back later.
class PendingError {
 public:
  PendingError() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    value_ = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&type_, &value_, &tb_);
    PyErr_NormalizeException(&type_, &value_, &tb_);
    if (tb_ != nullptr && value_ != nullptr) PyException_SetTraceback(value_, tb_);
#endif
  }
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;
  ~PendingError() {
#if PY_VERSION_HEX < 0x030C0000
    Py_XDECREF(type_);
    Py_XDECREF(tb_);
#endif
    Py_XDECREF(value_);
  }
  // Raises it again.
  void restore() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(std::exchange(value_, nullptr));
#else
    PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                  std::exchange(tb_, nullptr));
#endif
  }
  // exit(type, value, traceback) with this error, as a `with` block leaves.
  Ref call_exit(PyObject* exit) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value_));
    Ref tb(PyException_GetTraceback(value_));
    PyObject* args[] = {type, value_, tb ? tb.get() : Py_None};
#else
    PyObject* args[] = {type_, value_ ? value_ : Py_None, tb_ ? tb_ : Py_None};
#endif
    return call(exit, args, 3);
  }
  // Makes it the __context__ of the exception now being raised, as Python
  // does for an error raised while another one is handled.
  void chain_under_current() noexcept {
    if (value_ == nullptr) return;
    PendingError current;
    if (current.value_ != nullptr && current.value_ != value_)
      PyException_SetContext(current.value_, std::exchange(value_, nullptr));
    current.restore();
  }

 private:
#if PY_VERSION_HEX < 0x030C0000
  PyObject* type_ = nullptr;
  PyObject* tb_ = nullptr;
#endif
  PyObject* value_ = nullptr;
};

// os.path.<name>, with `os` read from the module's namespace.
Ref os_path_attr(PyObject* module, PyObject* name) noexcept {
  State* st = state_of(module);
  return zuvo::os_path_attr(module, st->os, st->path, name);
}

// os.path.<name>(*args)
Ref os_path_call(PyObject* module, PyObject* name, PyObject* const* args, size_t nargs) noexcept {
  Ref fn = os_path_attr(module, name);
  if (!fn) return Ref();
  return call(fn.get(), args, nargs);
}

// os.<name>(*args)
Ref os_call(PyObject* module, PyObject* name, PyObject* const* args, size_t nargs) noexcept {
  Ref os = zuvo::get_global(module, state_of(module)->os);
  if (!os) return Ref();
  return call_attr(os.get(), name, args, nargs);
}

// zuvoLog.<name>, the facade read from the namespace for each message. As in
// `zuvoLog.p(text)`, the method is fetched before its argument is computed.
Ref log_method(PyObject* module, PyObject* name) noexcept {
  Ref log = zuvo::get_global(module, state_of(module)->zuvoLog);
  if (!log) return Ref();
  return Ref(PyObject_GetAttr(log.get(), name));
}

// zuvoLog.<name>(arg...) with arguments that are already at hand.
bool log_call(PyObject* module, PyObject* name, PyObject* const* args, size_t nargs) noexcept {
  Ref method = log_method(module, name);
  return method && call(method.get(), args, nargs);
}

// `key in table.keys()`: 1, 0, or -1 with an error set.
int in_keys(PyObject* module, PyObject* table, PyObject* key) noexcept {
  Ref keys = call_method0(table, state_of(module)->keys);
  if (!keys) return -1;
  return PySequence_Contains(keys.get(), key);
}

// `record[key]`
Ref subscript(PyObject* obj, PyObject* key) noexcept { return Ref(PyObject_GetItem(obj, key)); }

// Walks `table.items()`, calling visit(key, record) for each pair in order;
// visit returns false with an error set to stop.
template <class Visit>
bool for_each_item(PyObject* module, PyObject* table, Visit visit) noexcept {
  Ref items = call_method0(table, state_of(module)->items);
  if (!items) return false;
  Ref it(PyObject_GetIter(items.get()));
  if (!it) return false;
  for (;;) {
    Ref item(PyIter_Next(it.get()));
    if (!item) return !PyErr_Occurred();
    Ref key, record;
    if (!unpack_pair(item.get(), key, record)) return false;
    if (!visit(key.get(), record.get())) return false;
  }
}

// A new dict with the built-in table, in its order.
Ref default_table(State* st) noexcept {
  Ref table(PyDict_New());
  if (!table) return Ref();
  for (const DefaultRow& row : kDefaultTable) {
    Ref record(PyDict_New());
    Ref model(PyUnicode_FromString(row.npu_model));
    if (!record || !model) return Ref();
    if (PyDict_SetItem(record.get(), st->npu_model, model.get()) < 0 ||
        PyDict_SetItem(record.get(), st->npu_inside, row.npu_inside ? Py_True : Py_False) < 0 ||
        PyDict_SetItem(record.get(), st->npu_assemble, row.npu_assemble ? Py_True : Py_False) < 0 ||
        PyDict_SetItemString(table.get(), row.soc, record.get()) < 0)
      return Ref();
  }
  return table;
}

// type(obj).<name>, bound to obj, found as the interpreter finds special
// methods: along the type's MRO, never in the instance. Empty without an error
// when no class defines it.
Ref lookup_special(State* st, PyObject* obj, PyObject* name) noexcept {
  PyTypeObject* type = Py_TYPE(obj);
  Ref mro(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), st->dunder_mro));
  if (!mro) return Ref();
  if (!PyTuple_Check(mro.get())) {
    PyErr_SetString(PyExc_TypeError, "__mro__ is not a tuple");
    return Ref();
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
    PyObject* base = PyTuple_GET_ITEM(mro.get(), i);
    if (!PyType_Check(base)) continue;
#if PY_VERSION_HEX >= 0x030C0000
    Ref dict(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base)));
#else
    Ref dict = Ref::borrow(reinterpret_cast<PyTypeObject*>(base)->tp_dict);
#endif
    if (!dict) continue;
    PyObject* found = PyDict_GetItemWithError(dict.get(), name);  // borrowed
    if (found == nullptr) {
      if (PyErr_Occurred()) return Ref();
      continue;
    }
    descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
    if (bind == nullptr) return Ref::borrow(found);
    Ref held = Ref::borrow(found);  // the dict may drop it while binding
    return Ref(bind(held.get(), obj, reinterpret_cast<PyObject*>(type)));
  }
  return Ref();
}

// Raises what a `with` statement raises for a manager without __enter__ or
// __exit__.
void not_a_context_manager(PyObject* mgr, PyObject* name, bool is_exit) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
  (void)name;
  PyErr_Format(PyExc_TypeError,
               is_exit ? "'%.200s' object does not support the context manager protocol (missed __exit__ method)"
                       : "'%.200s' object does not support the context manager protocol",
               Py_TYPE(mgr)->tp_name);
#else
  (void)mgr;
  (void)is_exit;
  PyErr_SetObject(PyExc_AttributeError, name);
#endif
}

// The entry of `with mgr as value`: fetches __enter__ and __exit__ from the
// type, in that order, then value = mgr.__enter__(). `exit` keeps the bound
// __exit__ for with_exit.
bool with_enter(State* st, PyObject* mgr, Ref& exit, Ref& value) noexcept {
  Ref enter = lookup_special(st, mgr, st->dunder_enter);
  if (!enter) {
    if (!PyErr_Occurred()) not_a_context_manager(mgr, st->dunder_enter, false);
    return false;
  }
  exit = lookup_special(st, mgr, st->dunder_exit);
  if (!exit) {
    if (!PyErr_Occurred()) not_a_context_manager(mgr, st->dunder_exit, true);
    return false;
  }
  value = call(enter.get(), nullptr, 0);
  return bool(value);
}

// The end of a `with` block whose body succeeded (`ok`) or raised (its error
// pending). Calls exit(None, None, None) or exit(type, value, traceback); a
// true result of the latter swallows the body's error. An error from exit
// itself replaces the body's, which becomes its __context__. Returns whether
// execution goes on after the block; `*swallowed` tells that it does so
// because exit swallowed the body's error.
bool with_exit(PyObject* exit, bool ok, bool* swallowed) noexcept {
  *swallowed = false;
  if (ok) {
    PyObject* args[] = {Py_None, Py_None, Py_None};
    return bool(call(exit, args, 3));
  }
  PendingError body;
  Ref result = body.call_exit(exit);
  int suppress = result ? PyObject_IsTrue(result.get()) : -1;
  if (suppress < 0) {
    body.chain_under_current();
    return false;
  }
  if (suppress) {
    *swallowed = true;
    return true;
  }
  body.restore();
  return false;
}

// Removes a temporary file after a failure, keeping the pending error; a
// failure to remove it is reported only if it is not an OSError.
void discard_tmp(PyObject* module, PyObject* tmp) noexcept {
  PendingError failure;
  if (os_call(module, state_of(module)->remove, &tmp, 1)) {
    failure.restore();
  } else if (PyErr_ExceptionMatches(PyExc_OSError)) {
    PyErr_Clear();
    failure.restore();
  } else {
    failure.chain_under_current();
  }
}

// fsync of the file at `path`, or of the directory that holds it: the
// created file is on disk before its rename, and the rename after it.
bool flush_to_disk(PyObject* path, bool its_directory) noexcept {
  Ref name(PyOS_FSPath(path));
  if (!name) return false;
  PyObject* raw = nullptr;
  if (!PyUnicode_FSConverter(name.get(), &raw)) return false;
  Ref fs(raw);
  const char* p = PyBytes_AS_STRING(fs.get());
  int fd;
  bool ok;
  if (its_directory) {
    const char* slash = std::strrchr(p, '/');
    std::string dir = slash == nullptr ? "." : std::string(p, slash == p ? 1 : static_cast<size_t>(slash - p));
    if (!zuvo::io::open_dir(AT_FDCWD, dir.c_str(), &fd, name.get())) return false;
    ok = zuvo::io::fsync_dir(fd, name.get());
  } else {
    if (!zuvo::io::open_at(AT_FDCWD, p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &fd, name.get()))
      return false;
    ok = zuvo::io::fsync_fd(fd, name.get());
  }
  ::close(fd);
  return ok;
}

// Writes {"SoCs": built-in table} to `final_path` without a reader ever
// seeing a partial file: the document goes to a temporary file beside it,
// which then replaces it in one step. The temporary file is opened like the
// final one ("x" adds only exclusive creation), so it gets the same mode bits.
// The file is flushed to disk before the rename and the directory after
// it, so that a power cut cannot leave an empty or missing table. In Python
// terms:
//   try:
//       with open(tmp, "x") as f:
//           yaml.dump(document, f, 4)
//       fsync tmp
//       os.replace(tmp, final_path)
//   except BaseException:
//       remove tmp, ignoring an OSError; raise
//   fsync the directory of final_path
bool create_config(PyObject* module, PyObject* root, PyObject* final_path) noexcept {
  State* st = state_of(module);
  Ref table = default_table(st);
  if (!table) return false;
  Ref doc(PyDict_New());
  if (!doc || PyDict_SetItem(doc.get(), st->SoCs, table.get()) < 0) return false;

  Ref open = zuvo::get_global(module, st->open);
  if (!open) return false;
  Ref tmp, f;
  for (int attempt = 0;; ++attempt) {
    Ref name(PyUnicode_FromFormat(".chipmatch.yml.%ld.%lu.tmp", static_cast<long>(getpid()),
                                  tmp_counter.fetch_add(1)));
    if (!name) return false;
    PyObject* parts[] = {root, st->config, name.get()};
    tmp = os_path_call(module, st->join, parts, 3);
    if (!tmp) return false;
    PyObject* open_args[] = {tmp.get(), st->mode_x};
    f = call(open.get(), open_args, 2);
    if (f) break;
    // Only a leftover of a process that had the same pid is in the way.
    if (attempt >= 100 || !PyErr_ExceptionMatches(PyExc_FileExistsError)) return false;
    PyErr_Clear();
  }

  Ref exit, entered;
  bool ok = with_enter(st, f.get(), exit, entered);
  if (ok) {
    Ref yaml = zuvo::get_global(module, st->yaml);
    bool body_ok = bool(yaml);
    if (body_ok) {
      Ref four(PyLong_FromLong(4));
      body_ok = bool(four);
      if (body_ok) {
        PyObject* dump_args[] = {doc.get(), entered.get(), four.get()};
        body_ok = bool(call_attr(yaml.get(), st->dump, dump_args, 3));
      }
    }
    bool swallowed;
    ok = with_exit(exit.get(), body_ok, &swallowed);
  }
  if (ok) ok = flush_to_disk(tmp.get(), false);
  if (ok) {
    PyObject* replace_args[] = {tmp.get(), final_path};
    ok = bool(os_call(module, st->replace, replace_args, 2));
  }
  if (!ok) {
    discard_tmp(module, tmp.get());
    return false;
  }
  return flush_to_disk(final_path, true);
}

// get_chipmatch(): the "SoCs" item of the document in the configuration file,
// which is first created from the built-in table if it is missing.
Ref load_chipmatch(PyObject* module) noexcept {
  State* st = state_of(module);
  // os.path.join(ROOT_DIR, ...): the callee is evaluated before its arguments.
  Ref join = os_path_attr(module, st->join);
  if (!join) return Ref();
  Ref root = zuvo::get_global(module, st->ROOT_DIR);
  if (!root) return Ref();
  PyObject* parts[] = {root.get(), st->config, st->chipmatch_yml};
  Ref config_path = call(join.get(), parts, 3);
  if (!config_path) return Ref();

  PyObject* path_arg = config_path.get();
  Ref exists = os_path_call(module, st->exists, &path_arg, 1);
  if (!exists) return Ref();
  int present = PyObject_IsTrue(exists.get());
  if (present < 0) return Ref();
  if (!present && !create_config(module, root.get(), config_path.get())) return Ref();

  Ref open = zuvo::get_global(module, st->open);
  if (!open) return Ref();
  PyObject* open_args[] = {config_path.get(), st->mode_r};
  Ref f = call(open.get(), open_args, 2);
  if (!f) return Ref();
  Ref exit, entered;
  if (!with_enter(st, f.get(), exit, entered)) return Ref();
  Ref doc;
  {
    Ref yaml = zuvo::get_global(module, st->yaml);
    if (yaml) {
      PyObject* load_arg = entered.get();
      doc = call_attr(yaml.get(), st->load, &load_arg, 1);
    }
  }
  bool swallowed;
  if (!with_exit(exit.get(), bool(doc), &swallowed)) return Ref();
  if (swallowed) {
    // `chipmatch = yaml.load(f)` never happened, so the local is unbound.
#if PY_VERSION_HEX >= 0x030B0000
    PyErr_SetString(PyExc_UnboundLocalError,
                    "cannot access local variable 'chipmatch' where it is not associated with a value");
#else
    PyErr_SetString(PyExc_UnboundLocalError, "local variable 'chipmatch' referenced before assignment");
#endif
    return Ref();
  }
  return subscript(doc.get(), st->SoCs);
}

// The table through the module-level name `get_chipmatch`, as a Python
// function of this module would call it.
Ref chipmatch_table(PyObject* module) noexcept {
  Ref fn = zuvo::get_global(module, state_of(module)->get_chipmatch);
  if (!fn) return Ref();
  return call(fn.get(), nullptr, 0);
}

// Keys of the table whose record[flag] is true, in order.
PyObject* socs_with_flag(PyObject* module, PyObject* flag) noexcept {
  Ref table = chipmatch_table(module);
  if (!table) return nullptr;
  Ref result(PyList_New(0));
  if (!result) return nullptr;
  bool ok = for_each_item(module, table.get(), [&](PyObject* key, PyObject* record) {
    Ref value = subscript(record, flag);
    if (!value) return false;
    int truth = PyObject_IsTrue(value.get());
    if (truth < 0) return false;
    return truth == 0 || PyList_Append(result.get(), key) == 0;
  });
  return ok ? result.release() : nullptr;
}

// ---- the module's functions ----

PyObject* get_chipmatch(PyObject* module, PyObject* const*, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
  if (!zuvo::bind_none("get_chipmatch", nargs, kwnames)) return nullptr;
  return load_chipmatch(module).release();
}

const char* const kTargetParam[] = {"target"};
const zuvo::Signature kTargetSig = {"get_npu_model_from_target", kTargetParam, 1, 1};

PyObject* get_npu_model_from_target(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) noexcept {
  PyObject* target;
  if (!zuvo::bind_args(kTargetSig, args, nargs, kwnames, &target)) return nullptr;
  Ref table = chipmatch_table(module);
  if (!table) return nullptr;
  if (target == Py_None) Py_RETURN_NONE;
  State* st = state_of(module);
  Ref upper = call_method0(target, st->upper);
  if (!upper) return nullptr;
  int found = in_keys(module, table.get(), upper.get());
  if (found < 0) return nullptr;
  if (!found) Py_RETURN_NONE;
  upper = call_method0(target, st->upper);
  if (!upper) return nullptr;
  Ref record = subscript(table.get(), upper.get());
  if (!record) return nullptr;
  return PyObject_GetItem(record.get(), st->npu_model);
}

PyObject* get_all_targets_ordered_by_npu(PyObject* module, PyObject* const*, Py_ssize_t nargs,
                                         PyObject* kwnames) noexcept {
  if (!zuvo::bind_none("get_all_targets_ordered_by_npu", nargs, kwnames)) return nullptr;
  Ref table = chipmatch_table(module);
  if (!table) return nullptr;
  Ref mapper(PyDict_New());
  if (!mapper) return nullptr;
  PyObject* npu_model = state_of(module)->npu_model;
  bool ok = for_each_item(module, table.get(), [&](PyObject* key, PyObject* record) {
    Ref model = subscript(record, npu_model);
    if (!model) return false;
    int known = in_keys(module, mapper.get(), model.get());
    if (known < 0) return false;
    // value["npu_model"] is read again where it is used, as the Python reads it.
    model = subscript(record, npu_model);
    if (!model) return false;
    if (!known) {
      Ref cpus(PyList_New(1));
      if (!cpus) return false;
      PyList_SET_ITEM(cpus.get(), 0, Py_NewRef(key));
      return PyObject_SetItem(mapper.get(), model.get(), cpus.get()) == 0;
    }
    // The lists are this function's own, so append goes straight to the list.
    Ref cpus = subscript(mapper.get(), model.get());
    if (!cpus) return false;
    int held = PySequence_Contains(cpus.get(), key);
    if (held < 0) return false;
    return held == 1 || PyList_Append(cpus.get(), key) == 0;
  });
  return ok ? mapper.release() : nullptr;
}

const char* const kNpuModelParam[] = {"npu_model"};
const zuvo::Signature kNpuModelSig = {"get_cpus_with_npu", kNpuModelParam, 1, 1};

PyObject* get_cpus_with_npu(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
  PyObject* npu_model;
  if (!zuvo::bind_args(kNpuModelSig, args, nargs, kwnames, &npu_model)) return nullptr;
  Ref cpus(PyList_New(0));
  if (!cpus) return nullptr;
  Ref table = chipmatch_table(module);
  if (!table) return nullptr;
  State* st = state_of(module);
  bool ok = for_each_item(module, table.get(), [&](PyObject* key, PyObject* record) {
    // record["npu_model"] == npu_model.upper(), operands left to right
    Ref model = subscript(record, st->npu_model);
    if (!model) return false;
    Ref wanted = call_method0(npu_model, st->upper);
    if (!wanted) return false;
    // Plain `==`: no shortcut for identical objects.
    Ref cmp(PyObject_RichCompare(model.get(), wanted.get(), Py_EQ));
    if (!cmp) return false;
    int equal = PyObject_IsTrue(cmp.get());
    if (equal < 0) return false;
    return equal == 0 || PyList_Append(cpus.get(), key) == 0;
  });
  return ok ? cpus.release() : nullptr;
}


const char* const kTargetPlatformParam[] = {"target_platform"};
const zuvo::Signature kTargetPlatformSig = {"is_target_compatible", kTargetPlatformParam, 1, 1};

// "{}: {}".format(target, record)
Ref name_record_line(State* st, PyObject* target, PyObject* record) noexcept {
  Ref name(PyObject_Format(target, st->empty));
  if (!name) return Ref();
  Ref shown(PyObject_Format(record, st->empty));
  if (!shown) return Ref();
  Ref head(PyUnicode_Concat(name.get(), st->name_record_sep));
  if (!head) return Ref();
  return Ref(PyUnicode_Concat(head.get(), shown.get()));
}

PyObject* is_target_compatible(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) noexcept {
  PyObject* targets;
  if (!zuvo::bind_args(kTargetPlatformSig, args, nargs, kwnames, &targets)) return nullptr;
  Ref table = chipmatch_table(module);
  if (!table) return nullptr;
  State* st = state_of(module);
  Ref unsupported(PyList_New(0));
  Ref npu_models(PyList_New(0));
  if (!unsupported || !npu_models) return nullptr;

  Ref it(PyObject_GetIter(targets));
  if (!it) return nullptr;
  for (;;) {
    Ref target(PyIter_Next(it.get()));
    if (!target) {
      if (PyErr_Occurred()) return nullptr;
      break;
    }
    target = call_method0(target.get(), st->upper);
    if (!target) return nullptr;
    int known = in_keys(module, table.get(), target.get());
    if (known < 0) return nullptr;
    if (!known) {
      if (PyList_Append(unsupported.get(), target.get()) < 0) return nullptr;
      continue;
    }
    Ref record = subscript(table.get(), target.get());
    if (!record) return nullptr;
    Ref model = subscript(record.get(), st->npu_model);
    if (!model) return nullptr;
    int seen = PySequence_Contains(npu_models.get(), model.get());
    if (seen < 0) return nullptr;
    if (!seen && PyList_Append(npu_models.get(), model.get()) < 0) return nullptr;
  }

  if (PyList_GET_SIZE(unsupported.get()) > 0) {
    PyObject* e_args[] = {st->unsupported_error, Py_False};
    if (!log_call(module, st->e, e_args, 2)) return nullptr;
    if (!log_call(module, st->p, &st->separator, 1)) return nullptr;
    Ref p = log_method(module, st->p);
    if (!p) return nullptr;
    Ref joined(PyUnicode_Join(st->blank, unsupported.get()));
    if (!joined) return nullptr;
    Ref line(PyUnicode_Concat(st->unsupported_prefix, joined.get()));
    if (!line) return nullptr;
    PyObject* line_arg = line.get();
    if (!call(p.get(), &line_arg, 1)) return nullptr;
    if (!log_call(module, st->p, &st->separator, 1)) return nullptr;
    Py_RETURN_FALSE;
  }

  if (PyList_GET_SIZE(npu_models.get()) > 1) {
    if (!log_call(module, st->zuvo_e, &st->incompatible_error, 1)) return nullptr;
    if (!log_call(module, st->p, &st->separator, 1)) return nullptr;
    it = Ref(PyObject_GetIter(targets));
    if (!it) return nullptr;
    for (;;) {
      Ref target(PyIter_Next(it.get()));
      if (!target) {
        if (PyErr_Occurred()) return nullptr;
        break;
      }
      Ref p = log_method(module, st->p);
      if (!p) return nullptr;
      Ref upper = call_method0(target.get(), st->upper);
      if (!upper) return nullptr;
      Ref record = subscript(table.get(), upper.get());
      if (!record) return nullptr;
      Ref line = name_record_line(st, target.get(), record.get());
      if (!line) return nullptr;
      PyObject* line_arg = line.get();
      if (!call(p.get(), &line_arg, 1)) return nullptr;
    }
    if (!log_call(module, st->p, &st->separator, 1)) return nullptr;
    Py_RETURN_FALSE;
  }
  Py_RETURN_TRUE;
}

PyObject* get_support_target_soc(PyObject* module, PyObject* const*, Py_ssize_t nargs,
                                 PyObject* kwnames) noexcept {
  if (!zuvo::bind_none("get_support_target_soc", nargs, kwnames)) return nullptr;
  Ref table = chipmatch_table(module);
  if (!table) return nullptr;
  Ref socs(PyList_New(0));
  if (!socs) return nullptr;
  Ref keys = call_method0(table.get(), state_of(module)->keys);
  if (!keys) return nullptr;
  Ref it(PyObject_GetIter(keys.get()));
  if (!it) return nullptr;
  for (;;) {
    Ref key(PyIter_Next(it.get()));
    if (!key) break;
    if (PyList_Append(socs.get(), key.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return socs.release();
}

const char* const kTargetSocParam[] = {"target_soc"};
const zuvo::Signature kTargetSocSig = {"get_target_npu_model", kTargetSocParam, 1, 1};

PyObject* get_target_npu_model(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) noexcept {
  PyObject* target_soc;
  if (!zuvo::bind_args(kTargetSocSig, args, nargs, kwnames, &target_soc)) return nullptr;
  Ref table = chipmatch_table(module);
  if (!table) return nullptr;
  int found = in_keys(module, table.get(), target_soc);
  if (found < 0) return nullptr;
  if (!found) Py_RETURN_NONE;
  Ref record = subscript(table.get(), target_soc);
  if (!record) return nullptr;
  return PyObject_GetItem(record.get(), state_of(module)->npu_model);
}

PyObject* get_npu_inside_soc(PyObject* module, PyObject* const*, Py_ssize_t nargs,
                             PyObject* kwnames) noexcept {
  if (!zuvo::bind_none("get_npu_inside_soc", nargs, kwnames)) return nullptr;
  return socs_with_flag(module, state_of(module)->npu_inside);
}

PyObject* get_npu_assemble_soc(PyObject* module, PyObject* const*, Py_ssize_t nargs,
                               PyObject* kwnames) noexcept {
  if (!zuvo::bind_none("get_npu_assemble_soc", nargs, kwnames)) return nullptr;
  return socs_with_flag(module, state_of(module)->npu_assemble);
}

// ---- method table ----

template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept>
constexpr PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(F));
}

#define CHIPMATCH_METHOD(name) {#name, fastcall<name>(), METH_FASTCALL | METH_KEYWORDS, nullptr}

// Bound in this order by the exec slot, after the other names, so that the
// module's namespace lists them in the order of the module's definition.
PyMethodDef chipmatch_functions[] = {
    CHIPMATCH_METHOD(get_chipmatch),
    CHIPMATCH_METHOD(get_npu_model_from_target),
    CHIPMATCH_METHOD(get_all_targets_ordered_by_npu),
    CHIPMATCH_METHOD(get_cpus_with_npu),
    CHIPMATCH_METHOD(is_target_compatible),
    CHIPMATCH_METHOD(get_support_target_soc),
    CHIPMATCH_METHOD(get_target_npu_model),
    CHIPMATCH_METHOD(get_npu_inside_soc),
    CHIPMATCH_METHOD(get_npu_assemble_soc),
};

#undef CHIPMATCH_METHOD

// ---- module init ----

int bind(PyObject* globals, PyObject* name, const Ref& value) noexcept {
  if (!value) return -1;
  return PyDict_SetItem(globals, name, value.get());
}

int chipmatch_exec(PyObject* module) noexcept {
  State* st = state_of(module);
#define CHIPMATCH_INTERN(field, text) \
  if ((st->field = zuvo::intern(text)) == nullptr) return -1;
  CHIPMATCH_STRINGS(CHIPMATCH_INTERN)
#undef CHIPMATCH_INTERN

  PyObject* globals = PyModule_GetDict(module);  // borrowed

  // import os
  Ref os(PyImport_ImportModuleLevelObject(st->mod_os, globals, nullptr, nullptr, 0));
  if (bind(globals, st->os, os) < 0) return -1;

  // import zizuvovu.utils.yaml_parser as yaml
  Ref top(PyImport_ImportModuleLevelObject(st->mod_yaml_parser, globals, nullptr, nullptr, 0));
  if (!top) return -1;
  Ref utils = import_from(top.get(), st->utils);
  if (!utils) return -1;
  if (bind(globals, st->yaml, import_from(utils.get(), st->yaml_parser)) < 0) return -1;

  // from zizuvovu.api.zuvo_log import ZUVOLog as zuvoLog
  {
    Ref fromlist(PyTuple_Pack(1, st->ZUVOLog));
    if (!fromlist) return -1;
    Ref log_mod(PyImport_ImportModuleLevelObject(st->mod_zuvo_log, globals, nullptr, fromlist.get(), 0));
    if (!log_mod) return -1;
    if (bind(globals, st->zuvoLog, import_from(log_mod.get(), st->ZUVOLog)) < 0) return -1;
  }

  // from . import __file__ as current_file_path
  Ref current_file_path;
  {
    Ref fromlist(PyTuple_Pack(1, st->dunder_file));
    if (!fromlist) return -1;
    Ref pkg(PyImport_ImportModuleLevelObject(st->empty, globals, nullptr, fromlist.get(), 1));
    if (!pkg) return -1;
    current_file_path = import_from(pkg.get(), st->dunder_file);
    if (bind(globals, st->current_file_path, current_file_path) < 0) return -1;
  }

  // ROOT_DIR = os.path.abspath(os.path.join(os.path.dirname(current_file_path), "..", ".."))
  {
    PyObject* arg = current_file_path.get();
    Ref dir = os_path_call(module, st->dirname, &arg, 1);
    if (!dir) return -1;
    PyObject* parts[] = {dir.get(), st->dotdot, st->dotdot};
    Ref joined = os_path_call(module, st->join, parts, 3);
    if (!joined) return -1;
    arg = joined.get();
    if (bind(globals, st->ROOT_DIR, os_path_call(module, st->abspath, &arg, 1)) < 0) return -1;
  }

  Ref modname(PyModule_GetNameObject(module));
  if (!modname) return -1;
  for (PyMethodDef& def : chipmatch_functions) {
    Ref fn(PyCFunction_NewEx(&def, module, modname.get()));
    if (!fn || PyModule_AddObjectRef(module, def.ml_name, fn.get()) < 0) return -1;
  }
  return 0;
}

int chipmatch_traverse(PyObject* module, visitproc visit, void* arg) {
  State* st = state_of(module);
  if (st == nullptr) return 0;
#define CHIPMATCH_VISIT(field, text) Py_VISIT(st->field);
  CHIPMATCH_STRINGS(CHIPMATCH_VISIT)
#undef CHIPMATCH_VISIT
  return 0;
}

int chipmatch_clear(PyObject* module) {
  State* st = state_of(module);
  if (st == nullptr) return 0;
#define CHIPMATCH_CLEAR(field, text) Py_CLEAR(st->field);
  CHIPMATCH_STRINGS(CHIPMATCH_CLEAR)
#undef CHIPMATCH_CLEAR
  return 0;
}

void chipmatch_free(void* module) { chipmatch_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot chipmatch_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(chipmatch_exec)},
    {0, nullptr},
};

PyModuleDef chipmatch_module = {
    PyModuleDef_HEAD_INIT,
    /* m_name */ "zizuvovu.api.npu_config.chipmatch",
    /* m_doc */ "Which NPU design each supported SoC carries, kept in config/chipmatch.yml.",
    /* m_size */ sizeof(State),
    /* m_methods */ nullptr,
    /* m_slots */ chipmatch_slots,
    /* m_traverse */ chipmatch_traverse,
    /* m_clear */ chipmatch_clear,
    /* m_free */ chipmatch_free,
};

}  // namespace

PyMODINIT_FUNC PyInit_chipmatch(void) { return PyModuleDef_Init(&chipmatch_module); }
