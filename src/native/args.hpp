// Binds vectorcall arguments (METH_FASTCALL | METH_KEYWORDS) to a fixed list of
// positional-or-keyword parameters, with the TypeError messages that a Python
// function of the same signature gives.
#pragma once

#include "pyref.hpp"

#include <string>

namespace zuvo {

struct Signature {
  const char* fname;          // shown in messages as "fname()"
  const char* const* names;   // parameter names, in order
  int nparams;
  int nrequired;              // the first nrequired have no default
};

namespace detail {

inline std::string quoted_list(const Signature& sig, const bool* missing) {
  std::string out;
  int total = 0;
  for (int i = 0; i < sig.nrequired; ++i) total += missing[i];
  int seen = 0;
  for (int i = 0; i < sig.nrequired; ++i) {
    if (!missing[i]) continue;
    if (seen > 0) out += (total == 2) ? " and " : (seen == total - 1 ? ", and " : ", ");
    out += '\'';
    out += sig.names[i];
    out += '\'';
    ++seen;
  }
  return out;
}

}  // namespace detail

// Fills out[0..nparams) with borrowed references; an optional parameter that
// was not given is left nullptr. Returns false with TypeError set. Errors come
// in the order Python reports them: keywords, extra positionals, missing ones.
inline bool bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, PyObject** out) noexcept {
  for (int i = 0; i < sig.nparams; ++i) out[i] = i < nargs ? args[i] : nullptr;
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      int idx = -1;
      for (int i = 0; i < sig.nparams; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) {
          idx = i;
          break;
        }
      }
      if (idx < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.fname, key);
        return false;
      }
      if (out[idx] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", sig.fname, key);
        return false;
      }
      out[idx] = args[nargs + k];
    }
  }
  if (nargs > sig.nparams) {
    if (sig.nrequired == sig.nparams)
      PyErr_Format(PyExc_TypeError, "%s() takes %d positional argument%s but %zd %s given",
                   sig.fname, sig.nparams, sig.nparams == 1 ? "" : "s", nargs,
                   nargs == 1 ? "was" : "were");
    else
      PyErr_Format(PyExc_TypeError, "%s() takes from %d to %d positional arguments but %zd %s given",
                   sig.fname, sig.nrequired, sig.nparams, nargs, nargs == 1 ? "was" : "were");
    return false;
  }
  bool missing[16] = {};
  int nmissing = 0;
  for (int i = 0; i < sig.nrequired && i < 16; ++i) {
    missing[i] = out[i] == nullptr;
    nmissing += missing[i];
  }
  if (nmissing > 0) {
    std::string names = detail::quoted_list(sig, missing);
    PyErr_Format(PyExc_TypeError, "%s() missing %d required positional argument%s: %s", sig.fname,
                 nmissing, nmissing == 1 ? "" : "s", names.c_str());
    return false;
  }
  return true;
}

// For functions that take no arguments at all.
inline bool bind_none(const char* fname, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname,
                 PyTuple_GET_ITEM(kwnames, 0));
    return false;
  }
  if (nargs > 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes 0 positional arguments but %zd %s given", fname, nargs,
                 nargs == 1 ? "was" : "were");
    return false;
  }
  return true;
}

}  // namespace zuvo
