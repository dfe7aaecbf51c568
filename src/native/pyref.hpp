// Owned references and the few shims that CPython 3.8 lacks.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

// ---- compat: API added after 3.8, provided here with the same meaning ----

#if PY_VERSION_HEX < 0x03090000 && defined(__GNUC__)
// 3.8's PyMODINIT_FUNC does not mark the init function visible, and the
// modules are built with hidden visibility.
#undef PyMODINIT_FUNC
#define PyMODINIT_FUNC extern "C" __attribute__((visibility("default"))) PyObject*
#endif

#if PY_VERSION_HEX < 0x03090000
// 3.8 has the vectorcall protocol only under its provisional name.
static inline PyObject* PyObject_Vectorcall(PyObject* callable, PyObject* const* args,
                                            size_t nargsf, PyObject* kwnames) {
  return _PyObject_Vectorcall(callable, args, nargsf, kwnames);
}
static inline PyObject* PyObject_CallNoArgs(PyObject* callable) {
  return _PyObject_Vectorcall(callable, nullptr, 0, nullptr);
}
static inline PyObject* PyObject_CallOneArg(PyObject* callable, PyObject* arg) {
  return _PyObject_Vectorcall(callable, &arg, 1, nullptr);
}
#endif

#if PY_VERSION_HEX < 0x030A0000
static inline PyObject* Py_NewRef(PyObject* o) {
  Py_INCREF(o);
  return o;
}
static inline PyObject* Py_XNewRef(PyObject* o) {
  Py_XINCREF(o);
  return o;
}
// PyModule_AddObject steals only on success; this form never steals.
static inline int PyModule_AddObjectRef(PyObject* mod, const char* name, PyObject* value) {
  if (value == nullptr) {
    if (!PyErr_Occurred())
      PyErr_SetString(
          PyExc_SystemError,
          "PyModule_AddObjectRef() must be called with an exception raised if value is NULL");
    return -1;
  }
  Py_INCREF(value);
  if (PyModule_AddObject(mod, name, value) < 0) {
    Py_DECREF(value);
    return -1;
  }
  return 0;
}
#endif

namespace zuvo {

// An owned (strong) reference. Constructed from a new reference; released on
// destruction. `.get()` borrows, `.release()` hands the reference back.
class Ref {
 public:
  Ref() noexcept = default;
  explicit Ref(PyObject* owned) noexcept : p_(owned) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    PyObject* old = p_;
    p_ = o.p_;
    o.p_ = nullptr;
    Py_XDECREF(old);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  // A new owned reference to a borrowed object.
  static Ref borrow(PyObject* o) noexcept { return Ref(Py_XNewRef(o)); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  void reset(PyObject* owned = nullptr) noexcept {
    PyObject* old = p_;
    p_ = owned;
    Py_XDECREF(old);
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// A Py_buffer that is released on every path.
class Buffer {
 public:
  Buffer() noexcept { view_.obj = nullptr; }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (view_.obj != nullptr) PyBuffer_Release(&view_);
  }
  // Simple contiguous bytes view of `o`; TypeError as bytes-like checks raise it.
  bool acquire(PyObject* o) noexcept { return PyObject_GetBuffer(o, &view_, PyBUF_SIMPLE) == 0; }
  const char* data() const noexcept { return static_cast<const char*>(view_.buf); }
  Py_ssize_t size() const noexcept { return view_.len; }

 private:
  Py_buffer view_;
};

// Interns a C string once; returns nullptr with the error set on failure.
static inline PyObject* intern(const char* s) noexcept { return PyUnicode_InternFromString(s); }

// Reads a module-level name at call time (the way a Python function reads a
// global): NameError when it is missing.
static inline Ref get_global(PyObject* module, PyObject* name) noexcept {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyObject* v = PyDict_GetItemWithError(dict, name);
  if (v == nullptr) {
    if (!PyErr_Occurred()) {
      PyObject* builtins = PyEval_GetBuiltins();
      v = builtins ? PyDict_GetItemWithError(builtins, name) : nullptr;
      if (v == nullptr && !PyErr_Occurred())
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    if (v == nullptr) return Ref();
  }
  return Ref::borrow(v);
}

}  // namespace zuvo
