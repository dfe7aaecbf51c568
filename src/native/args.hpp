// Binds vectorcall arguments (METH_FASTCALL | METH_KEYWORDS) to a fixed list
// of positional-or-keyword parameters; a call that does not fit raises
// TypeError, as a Python function of the same signature does.
#pragma once

#include "pyref.hpp"

#include <cstddef>
#include <utility>

namespace zuvo {

struct Signature {
  const char* fname;         // shown in messages as "fname()"
  const char* const* names;  // parameter names, in order
  int nparams;
  int nrequired;  // the first nrequired have no default
};

// constexpr zuvo::Signature `var` of the function `fname`, whose parameters
// are the names that follow, the first `nrequired` without a default.
#define ZUVO_SIGNATURE(var, fname, nrequired, ...)                                              \
  constexpr const char* var##_params[] = {__VA_ARGS__};                                         \
  constexpr zuvo::Signature var {                                                               \
    fname, var##_params, static_cast<int>(sizeof var##_params / sizeof(const char*)), nrequired \
  }
#define ZUVO_NO_PARAMS(var, fname) \
  constexpr zuvo::Signature var { fname, nullptr, 0, 0 }

// Fills out[0..nparams) with borrowed references; an optional parameter that
// was not given is left nullptr. Returns false with TypeError set.
inline bool bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, PyObject** out) noexcept {
  if (nargs > sig.nparams) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %d positional arguments (%zd given)",
                 sig.fname, sig.nparams, nargs);
    return false;
  }
  for (int i = 0; i < sig.nparams; ++i) out[i] = i < nargs ? args[i] : nullptr;
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    int idx = 0;
    while (idx < sig.nparams && PyUnicode_CompareWithASCIIString(key, sig.names[idx]) != 0) ++idx;
    if (idx == sig.nparams) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.fname, key);
      return false;
    }
    if (out[idx] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", sig.fname, key);
      return false;
    }
    out[idx] = args[nargs + k];
  }
  for (int i = 0; i < sig.nrequired; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", sig.fname, sig.names[i]);
      return false;
    }
  }
  return true;
}

// The METH_FASTCALL | METH_KEYWORDS entry point of a typed implementation
// `PyObject* impl(PyObject* module, PyObject* param...) noexcept` with the
// signature `sig`: binds the arguments, then calls impl with one borrowed
// reference per parameter (nullptr for an optional one not given).
template <const Signature& sig, auto impl, std::size_t... i>
PyObject* call_bound(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::index_sequence<i...>) noexcept {
  PyObject* bound[sizeof...(i) + 1];
  if (!bind_args(sig, args, nargs, kwnames, bound)) return nullptr;
  return impl(module, bound[i]...);
}

template <const Signature& sig, auto impl>
PyObject* bound(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames) noexcept {
  return call_bound<sig, impl>(module, args, nargs, kwnames,
                               std::make_index_sequence<sig.nparams>());
}

}  // namespace zuvo
