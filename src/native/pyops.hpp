// Python operations on the C API that the modules share; each returns a Ref
// (empty with the Python error set on failure) or a bool/int status.
#pragma once

#include "pyref.hpp"

#include <utility>

namespace zuvo {

// callable(*args)
inline Ref call(PyObject* callable, PyObject* const* args = nullptr, size_t nargs = 0) noexcept {
  return Ref(PyObject_Vectorcall(callable, args, nargs, nullptr));
}

// obj.<name>(*args)
inline Ref call_attr(PyObject* obj, PyObject* name, PyObject* const* args = nullptr,
                     size_t nargs = 0) noexcept {
  Ref fn(PyObject_GetAttr(obj, name));
  if (!fn) return Ref();
  return call(fn.get(), args, nargs);
}

// <global name>(*args), the name read from the module's namespace now.
inline Ref call_global(PyObject* module, PyObject* name, PyObject* const* args = nullptr,
                       size_t nargs = 0) noexcept {
  Ref fn = get_global(module, name);
  if (!fn) return Ref();
  return call(fn.get(), args, nargs);
}

// os.<name>(*args) and os.path.<name>(*args), with the module's global `os`
// read at the call; `st` is a module state with the interned "os" and "path".
template <class State>
Ref os_call(PyObject* module, const State* st, PyObject* name, PyObject* const* args,
            size_t nargs) noexcept {
  Ref os = get_global(module, st->os);
  if (!os) return Ref();
  return call_attr(os.get(), name, args, nargs);
}

template <class State>
Ref os_path_call(PyObject* module, const State* st, PyObject* name, PyObject* const* args,
                 size_t nargs) noexcept {
  Ref os = get_global(module, st->os);
  if (!os) return Ref();
  Ref path(PyObject_GetAttr(os.get(), st->path));
  if (!path) return Ref();
  return call_attr(path.get(), name, args, nargs);
}

// os.path.abspath(os.path.join(os.path.dirname(file), "..", ...)) with
// `levels` times ".."; `st` also has the interned "dirname", "join",
// "abspath" and "..".
template <class State>
Ref package_root(PyObject* module, const State* st, PyObject* file, int levels) noexcept {
  Ref dir = os_path_call(module, st, st->dirname, &file, 1);
  if (!dir) return Ref();
  PyObject* parts[] = {dir.get(), st->dotdot, st->dotdot};
  Ref joined = os_path_call(module, st, st->join, parts, static_cast<size_t>(levels) + 1);
  if (!joined) return Ref();
  PyObject* arg = joined.get();
  return os_path_call(module, st, st->abspath, &arg, 1);
}

// `import <name>` (a dotted name gives the named module itself, as
// `import a.b as c` binds it).
inline Ref import_module(const char* name) noexcept { return Ref(PyImport_ImportModule(name)); }

// `from <level dots><modname> import <name>` run in `module`'s namespace.
inline Ref from_import(PyObject* module, const char* modname, PyObject* name, int level) noexcept {
  Ref mod_name(PyUnicode_FromString(modname));
  Ref fromlist(PyTuple_Pack(1, name));
  if (!mod_name || !fromlist) return Ref();
  Ref mod(PyImport_ImportModuleLevelObject(mod_name.get(), PyModule_GetDict(module), nullptr,
                                           fromlist.get(), level));
  if (!mod) return Ref();
  Ref value(PyObject_GetAttr(mod.get(), name));
  if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name %R from %R", name, mod_name.get());
  }
  return value;
}

// Binds module.<name> = value; -1 with the error set when value is empty.
inline int bind(PyObject* module, PyObject* name, const Ref& value) noexcept {
  if (!value) return -1;
  return PyObject_SetAttr(module, name, value.get());
}

// `for item in iterable: visit(item)`; visit returns false with an error
// set to stop.
template <class Visit>
bool for_each(PyObject* iterable, Visit visit) noexcept {
  Ref it(PyObject_GetIter(iterable));
  if (!it) return false;
  while (Ref item{PyIter_Next(it.get())})
    if (!visit(item.get())) return false;
  return !PyErr_Occurred();
}

// `out[0], ..., out[n-1] = obj`: TypeError for an object that cannot be
// iterated, ValueError for the wrong number of items. Like Python's
// unpacking it reads at most one item past the last.
inline bool unpack(PyObject* obj, Ref* out, Py_ssize_t n) noexcept {
  if (PyTuple_CheckExact(obj) && PyTuple_GET_SIZE(obj) == n) {  // the common case
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = Ref::borrow(PyTuple_GET_ITEM(obj, i));
    return true;
  }
  Ref it(PyObject_GetIter(obj));
  if (!it) return false;
  for (Py_ssize_t i = 0; i <= n; ++i) {
    Ref item(PyIter_Next(it.get()));
    if (!item) {
      if (PyErr_Occurred()) return false;
      if (i == n) return true;
      break;
    }
    if (i == n) break;
    out[i] = std::move(item);
  }
  PyErr_Format(PyExc_ValueError, "expected %zd values to unpack", n);
  return false;
}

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
  // The exception object (borrowed), nullptr if none was pending.
  PyObject* value() const noexcept { return value_; }
  // Raises it again.
  void restore() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(std::exchange(value_, nullptr));
#else
    PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                  std::exchange(tb_, nullptr));
#endif
  }
  // Keeps the error now being raised, with this one as its __context__, as
  // Python chains an error raised while another is handled.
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

}  // namespace zuvo
