// zizuvovu.api.npu_config.chipmatch: which NPU design each supported SoC
// carries, kept in ROOT_DIR/config/chipmatch.yml and read afresh at every call.
//
// The module in plain Python is tests/reference/chipmatch.py; this file computes
// the same results, written on the skeleton of src/native/module.hpp.
//
// The functions behave like module-level Python functions: `ROOT_DIR`, `os`,
// `yaml`, `zuvoLog`, `get_chipmatch` and `open` are looked up as globals at the
// moment of use, so reassigning a module attribute changes later calls.

#include "args.hpp"
#include "module.hpp"
#include "pyops.hpp"
#include "raced.hpp"
#include "replace.hpp"
#include "sysio.hpp"

#include <unistd.h>

#include <cstring>
#include <utility>

namespace {

using zuvo::call;
using zuvo::call_attr;
using zuvo::PendingError;
using zuvo::Ref;

// ---- interned names and fixed texts (module state) ----

#define CHIPMATCH_NAMES(X)                                                                         \
  X(os, "os")                                                                                      \
  X(yaml, "yaml")                                                                                  \
  X(zuvoLog, "zuvoLog")                                                                            \
  X(current_file_path, "current_file_path")                                                        \
  X(ROOT_DIR, "ROOT_DIR")                                                                          \
  X(get_chipmatch, "get_chipmatch")                                                                \
  X(open, "open")                                                                                  \
  X(ZUVOLog, "ZUVOLog")                                                                            \
  X(dunder_file, "__file__")                                                                       \
  X(dunder_enter, "__enter__")                                                                     \
  X(dunder_exit, "__exit__")                                                                       \
  X(empty, "")                                                                                     \
  X(path, "path")                                                                                  \
  X(join, "join")                                                                                  \
  X(exists, "exists")                                                                              \
  X(dirname, "dirname")                                                                            \
  X(abspath, "abspath")                                                                            \
  X(load, "load")                                                                                  \
  X(dump, "dump")                                                                                  \
  X(upper, "upper")                                                                                \
  X(keys, "keys")                                                                                  \
  X(items, "items")                                                                                \
  X(e, "e")                                                                                        \
  X(zuvo_e, "zuvo_e")                                                                              \
  X(p, "p")                                                                                        \
  X(SoCs, "SoCs")                                                                                  \
  X(npu_model, "npu_model")                                                                        \
  X(npu_inside, "npu_inside")                                                                      \
  X(npu_assemble, "npu_assemble")                                                                  \
  X(config, "config")                                                                              \
  X(chipmatch_yml, "chipmatch.yml")                                                                \
  X(dotdot, "..")                                                                                  \
  X(mode_r, "r")                                                                                   \
  X(mode_x, "x")                                                                                   \
  X(blank, " ")                                                                                    \
  X(separator, "####################")                                                             \
  X(unsupported_error, "The target_platform contains platforms that are not currently supported.") \
  X(unsupported_prefix, "Unsupport platforms: ")                                                   \
  X(incompatible_error,                                                                            \
    "The target_platform contains incompatible NPU models, it`s not supported.")                   \
  X(name_record_sep, ": ")

ZUVO_MODULE_STATE(CHIPMATCH_NAMES, ZUVO_NO_OBJECTS)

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

// ---- helpers ----

// os.path.<name>(*args), `os` read from the globals.
Ref os_path_call(PyObject* module, PyObject* name, PyObject* const* args, size_t nargs) noexcept {
  return zuvo::os_path_call(module, state_of(module), name, args, nargs);
}

// log.<name>(*args); a null `log` is the module's zuvoLog, read from the
// namespace for each message.
bool log_call(PyObject* module, PyObject* log, PyObject* name, PyObject* const* args,
              size_t nargs) noexcept {
  Ref facade =
      log != nullptr ? Ref::borrow(log) : zuvo::get_global(module, state_of(module)->zuvoLog);
  return facade && call_attr(facade.get(), name, args, nargs);
}

bool log_line(PyObject* module, PyObject* log, const Ref& line) noexcept {
  PyObject* arg = line.get();
  return line && log_call(module, log, state_of(module)->p, &arg, 1);
}

// `key in table.keys()`: 1, 0, or -1 with an error set.
int in_keys(PyObject* module, PyObject* table, PyObject* key) noexcept {
  Ref keys = call_attr(table, state_of(module)->keys);
  if (!keys) return -1;
  return PySequence_Contains(keys.get(), key);
}

// `record[key]`
Ref subscript(PyObject* obj, PyObject* key) noexcept { return Ref(PyObject_GetItem(obj, key)); }

// Walks `table.items()`, calling visit(key, record) for each pair in order;
// visit returns false with an error set to stop.
template <class Visit>
bool for_each_item(PyObject* module, PyObject* table, Visit visit) noexcept {
  Ref items = call_attr(table, state_of(module)->items);
  return items && zuvo::for_each(items.get(), [&](PyObject* item) {
           Ref key_record[2];
           return zuvo::unpack(item, key_record, 2) &&
                  visit(key_record[0].get(), key_record[1].get());
         });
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

// `with f as entered: body(entered)`. f.__exit__ gets (None, None, None), or
// the body's error, which then propagates; an error of __exit__ itself takes
// its place, with the body's as its context. body returns false with an
// error set.
template <class Body>
bool with_file(State* st, PyObject* f, Body body) noexcept {
  Ref exit(PyObject_GetAttr(f, st->dunder_exit));
  if (!exit) return false;
  Ref entered = call_attr(f, st->dunder_enter);
  if (!entered) return false;
  if (body(entered.get())) {
    PyObject* args[] = {Py_None, Py_None, Py_None};
    return bool(call(exit.get(), args, 3));
  }
  PendingError error;
  PyObject* value = error.value();
  Ref tb(PyException_GetTraceback(value));
  PyObject* args[] = {reinterpret_cast<PyObject*>(Py_TYPE(value)), value, tb ? tb.get() : Py_None};
  if (call(exit.get(), args, 3))
    error.restore();
  else
    error.chain_under_current();
  return false;
}

// Writes {"SoCs": built-in table} to `final_path` through a new file that
// replaces it only once complete (replace.hpp): readable by all (0644)
// whatever the umask, flushed before it is named and its directory after.
// The file is created under a temporary name by the built-in open, as
// open(tmp, "x"), and written by yaml.dump in a with block. A failure
// leaves nothing behind; an unwritable directory is named as what failed.
bool create_config(PyObject* module, PyObject* root, PyObject* final_path) noexcept {
  State* st = state_of(module);
  Ref table = default_table(st);
  if (!table) return false;
  Ref doc(PyDict_New());
  if (!doc || PyDict_SetItem(doc.get(), st->SoCs, table.get()) < 0) return false;

  PyObject* dir_parts[] = {root, st->config};
  Ref dir_path = os_path_call(module, st->join, dir_parts, 2);
  if (!dir_path) return false;
  Ref dir_fs;
  PyObject* raw = nullptr;
  if (!PyUnicode_FSConverter(dir_path.get(), &raw)) return false;
  dir_fs.reset(raw);
  int opened;
  if (!zuvo::io::open_dir(AT_FDCWD, PyBytes_AS_STRING(dir_fs.get()), &opened, dir_path.get()))
    return false;
  zuvo::io::Fd dir(opened);
  zuvo::io::NewFile file;

  Ref open = zuvo::get_global(module, st->open);
  if (!open) return false;
  Ref f;
  int opened_tmp = zuvo::io::until_settled([&] {
    if (!file.reserve(dir.get(), "chipmatch.yml", zuvo::io::Access::kPublic, final_path,
                      dir_path.get()))
      return -1;
    Ref name(PyUnicode_DecodeFSDefault(file.temp_name()));
    if (!name) return -1;
    PyObject* parts[] = {dir_path.get(), name.get()};
    Ref tmp = os_path_call(module, st->join, parts, 2);
    if (!tmp) return -1;
    PyObject* open_args[] = {tmp.get(), st->mode_x};
    f = call(open.get(), open_args, 2);
    if (f) return 1;
    // Another writer took the slot meanwhile: the next free one.
    if (!PyErr_ExceptionMatches(PyExc_FileExistsError)) return -1;
    PyErr_Clear();
    return 0;
  });
  if (opened_tmp == 0) zuvo::io::raise_errno(EEXIST, final_path);
  if (opened_tmp != 1) return false;
  file.claim();
  bool ok = with_file(st, f.get(), [&](PyObject* entered) {
    Ref yaml = zuvo::get_global(module, st->yaml);
    Ref four(PyLong_FromLong(4));
    if (!yaml || !four || !file.adopt()) return false;
    PyObject* dump_args[] = {doc.get(), entered, four.get()};
    return bool(call_attr(yaml.get(), st->dump, dump_args, 3));
  });
  return ok && file.commit(dir_path.get());  // else the file removes itself
}

// yaml.load(source): the configuration document.
Ref load_document(PyObject* module, PyObject* source) noexcept {
  Ref yaml = zuvo::get_global(module, state_of(module)->yaml);
  return yaml ? call_attr(yaml.get(), state_of(module)->load, &source, 1) : Ref();
}

// get_chipmatch(): the "SoCs" item of the document in the configuration file,
// which is first created from the built-in table if it is missing.
Ref load_chipmatch(PyObject* module) noexcept {
  State* st = state_of(module);
  Ref root = zuvo::get_global(module, st->ROOT_DIR);
  if (!root) return Ref();
  PyObject* parts[] = {root.get(), st->config, st->chipmatch_yml};
  Ref config_path = os_path_call(module, st->join, parts, 3);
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
  Ref doc;
  if (!with_file(st, f.get(), [&](PyObject* entered) {
        doc = load_document(module, entered);
        return bool(doc);
      }))
    return Ref();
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

// ---- the answers, each computed from a given table ----
//
// A public function reads the table through `get_chipmatch` and hands it
// to one of these; the command line, which reads the table once for a whole
// run, hands them that reading (through the companion module below).

// get_npu_model_from_target once the table is read.
PyObject* npu_model_of(PyObject* module, PyObject* table, PyObject* target) noexcept {
  if (target == Py_None) Py_RETURN_NONE;
  State* st = state_of(module);
  Ref upper = call_attr(target, st->upper);
  if (!upper) return nullptr;
  int found = in_keys(module, table, upper.get());
  if (found < 0) return nullptr;
  if (!found) Py_RETURN_NONE;
  upper = call_attr(target, st->upper);
  if (!upper) return nullptr;
  Ref record = subscript(table, upper.get());
  if (!record) return nullptr;
  return PyObject_GetItem(record.get(), st->npu_model);
}

// get_all_targets_ordered_by_npu once the table is read.
PyObject* targets_by_npu(PyObject* module, PyObject* table) noexcept {
  Ref mapper(PyDict_New());
  if (!mapper) return nullptr;
  PyObject* npu_model = state_of(module)->npu_model;
  // `if key not in cpus`: the keys of a dict are distinct, and distinct str
  // are never equal, so while every key so far is an exact str the answer
  // is known without walking the list (which made a large table quadratic).
  bool distinct = PyDict_CheckExact(table);
  bool ok = for_each_item(module, table, [&](PyObject* key, PyObject* record) {
    distinct = distinct && PyUnicode_CheckExact(key);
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
    int held = distinct ? 0 : PySequence_Contains(cpus.get(), key);
    if (held < 0) return false;
    return held == 1 || PyList_Append(cpus.get(), key) == 0;
  });
  return ok ? mapper.release() : nullptr;
}

// get_cpus_with_npu's walk over the table, appending to `cpus`.
PyObject* cpus_into(PyObject* module, Ref cpus, PyObject* table, PyObject* npu_model) noexcept {
  State* st = state_of(module);
  bool ok = for_each_item(module, table, [&](PyObject* key, PyObject* record) {
    // record["npu_model"] == npu_model.upper(), operands left to right
    Ref model = subscript(record, st->npu_model);
    if (!model) return false;
    Ref wanted = call_attr(npu_model, st->upper);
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

PyObject* cpus_with_npu(PyObject* module, PyObject* table, PyObject* npu_model) noexcept {
  Ref cpus(PyList_New(0));
  return cpus ? cpus_into(module, std::move(cpus), table, npu_model) : nullptr;
}

// The first pass of is_target_compatible: the upper-case names the table
// lacks, in request order, and the distinct NPU models of the others. The
// target list is compatible when the first is empty and the second holds
// at most one model.
bool sort_targets(PyObject* module, PyObject* table, PyObject* targets, Ref* unsupported,
                  Ref* npu_models) noexcept {
  State* st = state_of(module);
  unsupported->reset(PyList_New(0));
  npu_models->reset(PyList_New(0));
  if (!*unsupported || !*npu_models) return false;
  return zuvo::for_each(targets, [&](PyObject* given) {
    Ref target = call_attr(given, st->upper);
    if (!target) return false;
    int known = in_keys(module, table, target.get());
    if (known < 0) return false;
    if (!known) return PyList_Append(unsupported->get(), target.get()) == 0;
    Ref record = subscript(table, target.get());
    if (!record) return false;
    Ref model = subscript(record.get(), st->npu_model);
    if (!model) return false;
    int seen = PySequence_Contains(npu_models->get(), model.get());
    return seen == 1 || (seen == 0 && PyList_Append(npu_models->get(), model.get()) == 0);
  });
}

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

// is_target_compatible once the table is read, explaining through `log`
// (null: the module's zuvoLog, read for each message).
PyObject* check_targets(PyObject* module, PyObject* table, PyObject* targets,
                        PyObject* log) noexcept {
  State* st = state_of(module);
  Ref unsupported, npu_models;
  if (!sort_targets(module, table, targets, &unsupported, &npu_models)) return nullptr;

  if (PyList_GET_SIZE(unsupported.get()) > 0) {
    PyObject* e_args[] = {st->unsupported_error, Py_False};
    if (!log_call(module, log, st->e, e_args, 2)) return nullptr;
    if (!log_call(module, log, st->p, &st->separator, 1)) return nullptr;
    Ref joined(PyUnicode_Join(st->blank, unsupported.get()));
    if (!joined ||
        !log_line(module, log, Ref(PyUnicode_Concat(st->unsupported_prefix, joined.get()))))
      return nullptr;
    if (!log_call(module, log, st->p, &st->separator, 1)) return nullptr;
    Py_RETURN_FALSE;
  }

  if (PyList_GET_SIZE(npu_models.get()) > 1) {
    if (!log_call(module, log, st->zuvo_e, &st->incompatible_error, 1)) return nullptr;
    if (!log_call(module, log, st->p, &st->separator, 1)) return nullptr;
    bool ok = zuvo::for_each(targets, [&](PyObject* target) {
      Ref upper = call_attr(target, st->upper);
      if (!upper) return false;
      Ref record = subscript(table, upper.get());
      return record && log_line(module, log, name_record_line(st, target, record.get()));
    });
    if (!ok || !log_call(module, log, st->p, &st->separator, 1)) return nullptr;
    Py_RETURN_FALSE;
  }
  Py_RETURN_TRUE;
}

// ---- the module's functions ----

PyObject* get_chipmatch(PyObject* module) noexcept { return load_chipmatch(module).release(); }

PyObject* get_npu_model_from_target(PyObject* module, PyObject* target) noexcept {
  Ref table = chipmatch_table(module);
  return table ? npu_model_of(module, table.get(), target) : nullptr;
}

PyObject* get_all_targets_ordered_by_npu(PyObject* module) noexcept {
  Ref table = chipmatch_table(module);
  return table ? targets_by_npu(module, table.get()) : nullptr;
}

PyObject* get_cpus_with_npu(PyObject* module, PyObject* npu_model) noexcept {
  // cpus = [] comes before the table is read
  Ref cpus(PyList_New(0));
  if (!cpus) return nullptr;
  Ref table = chipmatch_table(module);
  return table ? cpus_into(module, std::move(cpus), table.get(), npu_model) : nullptr;
}

PyObject* is_target_compatible(PyObject* module, PyObject* targets) noexcept {
  Ref table = chipmatch_table(module);
  return table ? check_targets(module, table.get(), targets, nullptr) : nullptr;
}

PyObject* get_support_target_soc(PyObject* module) noexcept {
  Ref table = chipmatch_table(module);
  if (!table) return nullptr;
  Ref socs(PyList_New(0));
  if (!socs) return nullptr;
  Ref keys = call_attr(table.get(), state_of(module)->keys);
  if (!keys) return nullptr;
  bool ok = zuvo::for_each(keys.get(),
                           [&](PyObject* key) { return PyList_Append(socs.get(), key) == 0; });
  return ok ? socs.release() : nullptr;
}

PyObject* get_target_npu_model(PyObject* module, PyObject* target_soc) noexcept {
  Ref table = chipmatch_table(module);
  if (!table) return nullptr;
  int found = in_keys(module, table.get(), target_soc);
  if (found < 0) return nullptr;
  if (!found) Py_RETURN_NONE;
  Ref record = subscript(table.get(), target_soc);
  if (!record) return nullptr;
  return PyObject_GetItem(record.get(), state_of(module)->npu_model);
}

PyObject* get_npu_inside_soc(PyObject* module) noexcept {
  return socs_with_flag(module, state_of(module)->npu_inside);
}

PyObject* get_npu_assemble_soc(PyObject* module) noexcept {
  return socs_with_flag(module, state_of(module)->npu_assemble);
}

// ---- method table ----

ZUVO_NO_PARAMS(k_get_chipmatch, "get_chipmatch");
ZUVO_SIGNATURE(k_get_npu_model_from_target, "get_npu_model_from_target", 1, "target");
ZUVO_NO_PARAMS(k_get_all_targets_ordered_by_npu, "get_all_targets_ordered_by_npu");
ZUVO_SIGNATURE(k_get_cpus_with_npu, "get_cpus_with_npu", 1, "npu_model");
ZUVO_SIGNATURE(k_is_target_compatible, "is_target_compatible", 1, "target_platform");
ZUVO_NO_PARAMS(k_get_support_target_soc, "get_support_target_soc");
ZUVO_SIGNATURE(k_get_target_npu_model, "get_target_npu_model", 1, "target_soc");
ZUVO_NO_PARAMS(k_get_npu_inside_soc, "get_npu_inside_soc");
ZUVO_NO_PARAMS(k_get_npu_assemble_soc, "get_npu_assemble_soc");

// Bound in this order by the exec slot, after the other names, so that the
// module's namespace lists them in the order of the module's definition.
#define CHIPMATCH_FUNCTION(name) ZUVO_FUNCTION(#name, k_##name, name, nullptr)
PyMethodDef chipmatch_functions[] = {
    CHIPMATCH_FUNCTION(get_chipmatch),
    CHIPMATCH_FUNCTION(get_npu_model_from_target),
    CHIPMATCH_FUNCTION(get_all_targets_ordered_by_npu),
    CHIPMATCH_FUNCTION(get_cpus_with_npu),
    CHIPMATCH_FUNCTION(is_target_compatible),
    CHIPMATCH_FUNCTION(get_support_target_soc),
    CHIPMATCH_FUNCTION(get_target_npu_model),
    CHIPMATCH_FUNCTION(get_npu_inside_soc),
    CHIPMATCH_FUNCTION(get_npu_assemble_soc),
    {nullptr, nullptr, 0, nullptr},
};

// ---- the companion module ----
//
// This module's namespace holds exactly its public names, so the answers
// above are reached through a second module in the same library (PEP 489
// lets a library export several PyInit_ functions):
// zizuvovu.api.npu_config._chipmatch, loaded by zizuvovu.api._companion.
// Its functions are bound to this module, so they share its state and read
// its namespace as the public functions do; the table comes as an argument.

// _table_of(source): yaml.load(source)["SoCs"], as get_chipmatch reads the file.
PyObject* companion_table_of(PyObject* module, PyObject* source) noexcept {
  Ref doc = load_document(module, source);
  return doc ? subscript(doc.get(), state_of(module)->SoCs).release() : nullptr;
}

// _sort_targets(table, target_platform): (unsupported, npu_models).
PyObject* companion_sort_targets(PyObject* module, PyObject* table, PyObject* targets) noexcept {
  Ref unsupported, npu_models;
  if (!sort_targets(module, table, targets, &unsupported, &npu_models)) return nullptr;
  return PyTuple_Pack(2, unsupported.get(), npu_models.get());
}

ZUVO_SIGNATURE(k_table_of, "_table_of", 1, "source");
ZUVO_SIGNATURE(k_npu_model_of, "_npu_model_of", 2, "table", "target");
ZUVO_SIGNATURE(k_cpus_with_npu, "_cpus_with_npu", 2, "table", "npu_model");
ZUVO_SIGNATURE(k_targets_by_npu, "_targets_by_npu", 1, "table");
ZUVO_SIGNATURE(k_sort_targets, "_sort_targets", 2, "table", "target_platform");
ZUVO_SIGNATURE(k_check_targets, "_is_target_compatible", 3, "table", "target_platform", "log");

PyMethodDef companion_functions[] = {
    ZUVO_FUNCTION("_table_of", k_table_of, companion_table_of, nullptr),
    ZUVO_FUNCTION("_npu_model_of", k_npu_model_of, npu_model_of, nullptr),
    ZUVO_FUNCTION("_cpus_with_npu", k_cpus_with_npu, cpus_with_npu, nullptr),
    ZUVO_FUNCTION("_targets_by_npu", k_targets_by_npu, targets_by_npu, nullptr),
    ZUVO_FUNCTION("_sort_targets", k_sort_targets, companion_sort_targets, nullptr),
    ZUVO_FUNCTION("_is_target_compatible", k_check_targets, check_targets, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

// ---- module exec ----

int chipmatch_exec(PyObject* module) noexcept {
  State* st = state_of(module);
  if (intern_names(module) < 0) return -1;
  using zuvo::bind;
  // import os
  // import zizuvovu.utils.yaml_parser as yaml
  // from zizuvovu.api.zuvo_log import ZUVOLog as zuvoLog
  // from . import __file__ as current_file_path
  if (bind(module, st->os, zuvo::import_module("os")) < 0 ||
      bind(module, st->yaml, zuvo::import_module("zizuvovu.utils.yaml_parser")) < 0 ||
      bind(module, st->zuvoLog,
           zuvo::from_import(module, "zizuvovu.api.zuvo_log", st->ZUVOLog, 0)) < 0)
    return -1;
  Ref current_file_path = zuvo::from_import(module, "", st->dunder_file, 1);
  if (bind(module, st->current_file_path, current_file_path) < 0) return -1;
  // ROOT_DIR = os.path.abspath(os.path.join(os.path.dirname(current_file_path), "..", ".."))
  if (bind(module, st->ROOT_DIR, zuvo::package_root(module, st, current_file_path.get(), 2)) < 0)
    return -1;
  return PyModule_AddFunctions(module, chipmatch_functions);
}

}  // namespace

ZUVO_MODULE(chipmatch, "zizuvovu.api.npu_config.chipmatch",
            "Which NPU design each supported SoC carries, kept in config/chipmatch.yml.",
            chipmatch_exec)

ZUVO_COMPANION(_chipmatch, "zizuvovu.api.npu_config._chipmatch",
               "zizuvovu.api.npu_config.chipmatch",
               "The answers of chipmatch, computed from a given SoC table.", companion_functions)
