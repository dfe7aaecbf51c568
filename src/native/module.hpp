// The skeleton every native module of the package is built on: module state
// with its interned names, the method-table entry, and the module definition
// with its slots. docs/development.md shows a whole module written on it,
// which tools/lint compiles (tools/guide-example), so that it stays true to
// these macros.
#pragma once

#include "args.hpp"
#include "pyref.hpp"

namespace zuvo {

// The C signature of every function and method: METH_FASTCALL | METH_KEYWORDS.
// noexcept, so that no C++ exception can reach the interpreter.
using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept;

inline PyCFunction as_cfunction(FastFunction f) noexcept {
  // PyMethodDef stores every kind of C function under one pointer type.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

}  // namespace zuvo

// One entry of a method table: the function `name` with the signature `sig`
// (a constexpr zuvo::Signature) implemented by `impl` (see zuvo::bound).
#define ZUVO_FUNCTION(name, sig, impl, doc) \
  { name, zuvo::as_cfunction(&zuvo::bound<sig, impl>), METH_FASTCALL | METH_KEYWORDS, doc }

// Module state: one PyObject* per interned name (filled from its text by
// intern_names) and per object (filled by the exec slot), all released by
// m_clear/m_free and reported to the garbage collector by m_traverse.
#define ZUVO_STATE_NAME_FIELD(field, text) PyObject* field;
#define ZUVO_STATE_OBJECT_FIELD(field) PyObject* field;
#define ZUVO_STATE_NAME_MEMBER(field, text) &State::field,
#define ZUVO_STATE_OBJECT_MEMBER(field) &State::field,
#define ZUVO_STATE_NAME_INTERN(field, text) \
  if ((st->field = PyUnicode_InternFromString(text)) == nullptr) return -1;

#define ZUVO_MODULE_STATE(NAMES, OBJECTS)                                           \
  struct State {                                                                    \
    NAMES(ZUVO_STATE_NAME_FIELD)                                                    \
    OBJECTS(ZUVO_STATE_OBJECT_FIELD)                                                \
  };                                                                                \
  PyObject* State::*const kStateFields[] = {NAMES(ZUVO_STATE_NAME_MEMBER)           \
                                                OBJECTS(ZUVO_STATE_OBJECT_MEMBER)}; \
  inline State* state_of(PyObject* module) noexcept {                               \
    return static_cast<State*>(PyModule_GetState(module));                          \
  }                                                                                 \
  int intern_names(PyObject* module) noexcept {                                     \
    State* st = state_of(module);                                                   \
    NAMES(ZUVO_STATE_NAME_INTERN)                                                   \
    return 0;                                                                       \
  }                                                                                 \
  int state_traverse(PyObject* module, visitproc visit, void* arg) noexcept {       \
    if (State* st = state_of(module))                                               \
      for (PyObject * State::*field : kStateFields) Py_VISIT(st->*field);           \
    return 0;                                                                       \
  }                                                                                 \
  int state_clear(PyObject* module) noexcept {                                      \
    if (State* st = state_of(module))                                               \
      for (PyObject * State::*field : kStateFields) Py_CLEAR(st->*field);           \
    return 0;                                                                       \
  }                                                                                 \
  void state_free(void* module) noexcept { state_clear(static_cast<PyObject*>(module)); }

// For a module that keeps no objects beyond its interned names.
#define ZUVO_NO_OBJECTS(X)

// The slots, the same for every module, and why each claim holds:
// - Py_mod_multiple_interpreters: every Python object a module keeps lives in
//   its own module state, created per interpreter by the exec slot; the only
//   process-wide variables are std::atomic counters for temporary file names.
//   So each interpreter, even one with its own GIL, gets an independent copy.
// - Py_mod_gil: the modules rely on the GIL. They take borrowed references
//   from dicts and lists that callers can change (module globals, tuples and
//   lists being unpacked) and update ZUVOModel instances attribute by
//   attribute, which is safe only while no other thread runs Python code.
#ifdef Py_mod_multiple_interpreters
#define ZUVO_SLOT_INTERPRETERS {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#else
#define ZUVO_SLOT_INTERPRETERS
#endif
#ifdef Py_mod_gil
#define ZUVO_SLOT_GIL {Py_mod_gil, Py_MOD_GIL_USED},
#else
#define ZUVO_SLOT_GIL
#endif

// The module definition (multi-phase init) and its PyInit_<shortname>, for a
// module whose state was declared with ZUVO_MODULE_STATE; used after the
// module's anonymous namespace is closed.
#define ZUVO_MODULE(shortname, name, doc, exec)                                               \
  namespace {                                                                                 \
  PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec)},            \
                                     ZUVO_SLOT_INTERPRETERS ZUVO_SLOT_GIL{0, nullptr}};       \
  PyModuleDef module_def = {                                                                  \
      PyModuleDef_HEAD_INIT,           /* m_name */ name,         /* m_doc */ doc,            \
      /* m_size */ sizeof(State),      /* m_methods */ nullptr,   /* m_slots */ module_slots, \
      /* m_traverse */ state_traverse, /* m_clear */ state_clear, /* m_free */ state_free};   \
  }                                                                                           \
  PyMODINIT_FUNC PyInit_##shortname(void) { return PyModuleDef_Init(&module_def); }

// A module's companion: a second module in the same library (PEP 489 lets a
// library export several PyInit_ functions) that holds the private functions
// of `public_name` in the table `functions`, for the command line, since the
// public module's namespace holds its public names only. Each function is
// bound to the public module, so it runs on that module's state and reads its
// namespace as the public functions do. zizuvovu.api._companion loads it.
#define ZUVO_COMPANION(shortname, name, public_name, doc, functions)                            \
  namespace {                                                                                   \
  int companion_exec(PyObject* companion) noexcept {                                            \
    zuvo::Ref module(PyImport_ImportModule(public_name));                                       \
    zuvo::Ref owner(PyModule_GetNameObject(companion));                                         \
    if (!module || !owner) return -1;                                                           \
    for (PyMethodDef* def = functions; def->ml_name != nullptr; ++def) {                        \
      zuvo::Ref function(PyCFunction_NewEx(def, module.get(), owner.get()));                    \
      if (!function || PyObject_SetAttrString(companion, def->ml_name, function.get()) < 0)     \
        return -1;                                                                              \
    }                                                                                           \
    return 0;                                                                                   \
  }                                                                                             \
  PyModuleDef_Slot companion_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(companion_exec)}, \
                                        ZUVO_SLOT_INTERPRETERS ZUVO_SLOT_GIL{0, nullptr}};      \
  PyModuleDef companion_def = {                                                                 \
      PyModuleDef_HEAD_INIT,    /* m_name */ name,       /* m_doc */ doc,                       \
      /* m_size */ 0,           /* m_methods */ nullptr, /* m_slots */ companion_slots,         \
      /* m_traverse */ nullptr, /* m_clear */ nullptr,   /* m_free */ nullptr};                 \
  }                                                                                             \
  PyMODINIT_FUNC PyInit_##shortname(void) { return PyModuleDef_Init(&companion_def); }
