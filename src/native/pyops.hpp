// Python operations spelled out on the C API, shared by the modules that
// mirror Python code step by step.
#pragma once

#include "pyref.hpp"

namespace zuvo {

inline Ref call(PyObject* callable, PyObject* const* args, size_t nargs) noexcept {
  return Ref(PyObject_Vectorcall(callable, args, nargs, nullptr));
}

// obj.<name>(*args)
inline Ref call_attr(PyObject* obj, PyObject* name, PyObject* const* args, size_t nargs) noexcept {
  Ref fn(PyObject_GetAttr(obj, name));
  if (!fn) return Ref();
  return call(fn.get(), args, nargs);
}

inline Ref call_method0(PyObject* obj, PyObject* name) noexcept {
  return Ref(PyObject_CallMethodObjArgs(obj, name, nullptr));
}

// `a, b = item`, with the messages of Python's unpacking.
inline bool unpack_pair(PyObject* item, Ref& first, Ref& second) noexcept {
  if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
    first = Ref::borrow(PyTuple_GET_ITEM(item, 0));
    second = Ref::borrow(PyTuple_GET_ITEM(item, 1));
    return true;
  }
  if (PyList_CheckExact(item) && PyList_GET_SIZE(item) == 2) {
    first = Ref::borrow(PyList_GET_ITEM(item, 0));
    second = Ref::borrow(PyList_GET_ITEM(item, 1));
    return true;
  }
  Ref it(PyObject_GetIter(item));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(item)->tp_iter == nullptr &&
        !PySequence_Check(item)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(item)->tp_name);
    }
    return false;
  }
  Ref* slots[2] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
    slots[i]->reset(PyIter_Next(it.get()));
    if (!*slots[i]) {
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      return false;
    }
  }
  Ref extra(PyIter_Next(it.get()));
  if (extra) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return false;
  }
  return !PyErr_Occurred();
}

// Python's `from <mod> import <name>`: the attribute, else the submodule
// already in sys.modules, else ImportError.
inline Ref import_from(PyObject* mod, PyObject* name) noexcept {
  PyObject* x = PyObject_GetAttr(mod, name);
  if (x != nullptr) return Ref(x);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref();
  PyErr_Clear();
  Ref pkgname(PyObject_GetAttrString(mod, "__name__"));
  if (!pkgname || !PyUnicode_Check(pkgname.get())) {
    PyErr_Clear();
    Ref msg(PyUnicode_FromFormat("cannot import name %R from '<unknown module name>' (unknown location)", name));
    if (msg) PyErr_SetImportError(msg.get(), nullptr, nullptr);
    return Ref();
  }
  Ref fullname(PyUnicode_FromFormat("%U.%U", pkgname.get(), name));
  if (!fullname) return Ref();
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  x = PyDict_GetItemWithError(modules, fullname.get());
  if (x != nullptr) return Ref::borrow(x);
  if (PyErr_Occurred()) return Ref();
  Ref where(PyModule_Check(mod) ? PyModule_GetFilenameObject(mod) : nullptr);
  if (!where) PyErr_Clear();
  Ref msg(where ? PyUnicode_FromFormat("cannot import name %R from %R (%S)", name, pkgname.get(), where.get())
                : PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name, pkgname.get()));
  if (msg) PyErr_SetImportError(msg.get(), pkgname.get(), where.get());
  return Ref();
}

// os.path.<name> with `os` read from the module's namespace at call time, as
// Python code naming os.path.<name> in a function would. os_name and
// path_name are the interned "os" and "path".
inline Ref os_path_attr(PyObject* module, PyObject* os_name, PyObject* path_name,
                        PyObject* name) noexcept {
  Ref os = get_global(module, os_name);
  if (!os) return Ref();
  Ref path(PyObject_GetAttr(os.get(), path_name));
  if (!path) return Ref();
  return Ref(PyObject_GetAttr(path.get(), name));
}

}  // namespace zuvo
