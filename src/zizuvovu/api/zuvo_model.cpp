// zizuvovu.api.zuvo_model: the model container (reader, writer) and ZUVOModel.
//
// The module in plain Python is tests/reference/zuvo_model.py; this file computes
// the same results, written on the skeleton of src/native/module.hpp.
//
// ZUVOModel is an ordinary Python class (made with type()) whose methods are
// C functions: instances have a __dict__, attributes are set in __init__ and
// the class can be subclassed, exactly like the equivalent Python class.
// Every C function is bound to this module, so it reads the module's globals
// (ZUVOModel, zuvoLog, os) at call time, as Python code would.

#include "args.hpp"
#include "container.hpp"
#include "destination.hpp"
#include "module.hpp"
#include "pyops.hpp"
#include "sysio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

using zuvo::Ref;
namespace ct = zuvo::container;

// ---- module state ----

#define MODEL_NAMES(X)                              \
  X(ZUVOModel, "ZUVOModel")                         \
  X(ZUVO_MAGIC, "ZUVO_MAGIC")                       \
  X(zuvoLog, "zuvoLog")                             \
  X(e, "e")                                         \
  X(os, "os")                                       \
  X(path, "path")                                   \
  X(dirname, "dirname")                             \
  X(exists, "exists")                               \
  X(makedirs, "makedirs")                           \
  X(open, "open")                                   \
  X(read, "read")                                   \
  X(close, "close")                                 \
  X(encode, "encode")                               \
  X(zuvo_version, "zuvo_version")                   \
  X(export_data, "export_data")                     \
  X(config_data, "config_data")                     \
  X(custom_op_config_data, "custom_op_config_data") \
  X(custom_op_data, "custom_op_data")               \
  X(zuvo_data, "zuvo_data")                         \
  X(load_model_in_npu, "load_model_in_npu")         \
  X(create_zuvo_model, "create_zuvo_model")         \
  X(parse_data, "parse_data")                       \
  X(fmt_q, "<Q")                                    \
  X(utf_8, "utf-8")                                 \
  X(rb, "rb")                                       \
  X(encoding, "encoding")                           \
  X(save_msg, "ZUVO model data is None, please load model first!")

// struct.error, struct.pack, and ("encoding",) for str.encode's keyword
#define MODEL_OBJECTS(X) X(struct_error) X(struct_pack) X(kw_encoding)

// Each entry of MODEL_NAMES and MODEL_OBJECTS is used below as a PyObject* member of State,
// reached as st->name. intern_names() fills the names, while the three objects are set one by one
// in module_exec, so a new entry in MODEL_OBJECTS needs its own assignment there.
ZUVO_MODULE_STATE(MODEL_NAMES, MODEL_OBJECTS)

constexpr Py_ssize_t kQ = static_cast<Py_ssize_t>(ct::kField);

// ---- small helpers ----

// struct.unpack_from("<Q", data, offset)[0], with struct's own error.
bool unpack_q(State* st, const char* data, Py_ssize_t len, Py_ssize_t offset, uint64_t* out) {
  // Written as a subtraction so that a huge offset cannot overflow: offset + 8 could pass
  // PY_SSIZE_T_MAX, while len - 8 merely goes negative for short input. With len 4 and offset 0
  // the test is 0 > -4, and the error asks for at least 8 bytes. Callers pass offsets that are
  // zero or more.
  if (offset > len - kQ) {
    // The needed size is reported unsigned, as struct does: offset + 8 may
    // pass PY_SSIZE_T_MAX.
    PyErr_Format(st->struct_error,
                 "unpack_from requires a buffer of at least %zu bytes for unpacking %zd bytes at "
                 "offset %zd (actual buffer size is %zd)",
                 static_cast<size_t>(offset) + static_cast<size_t>(kQ), kQ, offset, len);
    return false;
  }
  *out = ct::load_le64(data + offset);
  return true;
}

// The value of struct.pack("<Q", obj): exact ints take a direct path, anything
// else goes through struct.pack so that its conversion rules and errors hold.
bool pack_q(State* st, PyObject* obj, uint64_t* out) {
  // Only exact ints qualify. A bool, an int subclass or an object with __index__ goes to
  // struct.pack below, which decides whether it converts.
  if (PyLong_CheckExact(obj)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    // A negative value that fits long long drops through to struct.pack, which raises the range
    // error a Python caller expects.
    if (overflow == 0 && v >= 0) {
      *out = static_cast<uint64_t>(v);
      return true;
    }
    // Values from 2**63 to 2**64 - 1 overflow a signed long long yet fit the field, so they get a
    // second, unsigned try.
    if (overflow > 0) {
      // The all-ones result is both the error marker and the valid value 2**64 - 1, so only
      // PyErr_Occurred() tells the two apart.
      unsigned long long u = PyLong_AsUnsignedLongLong(obj);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        *out = u;
        return true;
      }
      // The value is 2**64 or more. Its OverflowError is dropped so that struct.pack runs with no
      // error pending and raises struct.error instead.
      PyErr_Clear();
    }
    if (PyErr_Occurred()) return false;
  }
  PyObject* args[2] = {st->fmt_q, obj};
  Ref packed(PyObject_Vectorcall(st->struct_pack, args, 2, nullptr));
  if (!packed) return false;
  // load_le64 reads eight bytes from this result, so its type and size are checked before the
  // read.
  if (!PyBytes_Check(packed.get()) || PyBytes_GET_SIZE(packed.get()) != kQ) {
    PyErr_SetString(PyExc_SystemError, "struct.pack('<Q') gave an unexpected result");
    return false;
  }
  *out = ct::load_le64(PyBytes_AS_STRING(packed.get()));
  return true;
}

// ZUVOModel.ZUVO_MAGIC, read through the module's global class on every call.
Ref current_magic(State* st, PyObject* module) {
  // The lookup starts at the global class and not at an instance, so a ZUVO_MAGIC set on a
  // subclass has no effect here. On failure the empty Ref is passed on with the exception still
  // set.
  Ref cls = zuvo::get_global(module, st->ZUVOModel);
  if (!cls) return cls;
  return Ref(PyObject_GetAttr(cls.get(), st->ZUVO_MAGIC));
}

// data[start:stop] with Python's slice rules; exact bytes are copied directly.
PyObject* cut(PyObject* data, const char* base, Py_ssize_t len, uint64_t start, uint64_t stop) {
  if (PyBytes_CheckExact(data)) {
    // Both ends are clamped to the length, and a stop before the start gives an empty result. With
    // len 100, start 80 and stop 200, a is 80, b is 100 and 20 bytes are copied.
    uint64_t ulen = static_cast<uint64_t>(len);
    uint64_t a = start < ulen ? start : ulen;
    uint64_t b = stop < ulen ? stop : ulen;
    Py_ssize_t n = b > a ? static_cast<Py_ssize_t>(b - a) : 0;
    // The new object's bytes are uninitialised until fill() succeeds, so on failure it must be
    // dropped and not returned.
    PyObject* out = PyBytes_FromStringAndSize(nullptr, n);
    if (out == nullptr) return nullptr;
    if (!zuvo::io::fill(PyBytes_AS_STRING(out), base + a, static_cast<size_t>(n))) {
      Py_DECREF(out);
      return nullptr;
    }
    return out;
  }
  // For other types the object's own __getitem__ makes the slice, so the result has the type that
  // object chooses: a bytearray gives a bytearray, a memoryview gives a memoryview.
  Ref lo(PyLong_FromUnsignedLongLong(start));
  Ref hi(PyLong_FromUnsignedLongLong(stop));
  if (!lo || !hi) return nullptr;
  Ref slice(PySlice_New(lo.get(), hi.get(), nullptr));
  if (!slice) return nullptr;
  return PyObject_GetItem(data, slice.get());
}

// data[start:start + size] where the stop may not fit in 64 bits: Python
// slices with the true stop, so it is built as an int.
PyObject* cut_unbounded(PyObject* data, uint64_t start, uint64_t size) {
  // With start 40 and size 2**64 - 1 the stop is 2**64 + 39, which uint64_t would wrap to 39.
  // Adding Python ints keeps the true value.
  Ref lo(PyLong_FromUnsignedLongLong(start));
  Ref sz(PyLong_FromUnsignedLongLong(size));
  if (!lo || !sz) return nullptr;
  Ref hi(PyNumber_Add(lo.get(), sz.get()));
  if (!hi) return nullptr;
  Ref slice(PySlice_New(lo.get(), hi.get(), nullptr));
  if (!slice) return nullptr;
  return PyObject_GetItem(data, slice.get());
}

// ---- the reader and the writer ----

PyObject* model_parse(PyObject* module, PyObject* data) noexcept {
  // The fields are checked in file order: magic, version and export length, export blob, config
  // length, config blob. Too little data for a field raises struct.error, while a wrong magic is
  // an ordinary None. The order decides which error a damaged input gives, so keep it when adding
  // steps.
  State* st = state_of(module);
  if (data == Py_None) Py_RETURN_NONE;
  // The view must live to the end of the function, because p points into its memory, and Python
  // code can run in between through the magic lookup, the comparison and the slicing. Exact bytes
  // need no view: they are immutable and the caller holds them.
  zuvo::Buffer view;
  const char* p;
  Py_ssize_t len;
  if (PyBytes_CheckExact(data)) {
    p = PyBytes_AS_STRING(data);
    len = PyBytes_GET_SIZE(data);
  } else {
    if (!view.acquire(data)) return nullptr;
    p = view.data();
    len = view.size();
  }
  uint64_t magic;
  // Fewer than eight bytes is an error and not a mismatch, so empty input raises struct.error
  // where a wrong magic would return None.
  if (!unpack_q(st, p, len, 0, &magic)) return nullptr;
  Ref expected = current_magic(st, module);
  if (!expected) return nullptr;
  bool match;
  if (PyLong_CheckExact(expected.get())) {
    // The all-ones value is a possible magic as well as the error marker, hence the
    // PyErr_Occurred() check beside it.
    unsigned long long want = PyLong_AsUnsignedLongLong(expected.get());
    if (want == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
      PyErr_Clear();  // negative or wider than 64 bits: no 8-byte field can equal it
      match = false;
    } else {
      match = want == magic;
    }
  } else {
    // A magic that is not an exact int, such as an int subclass put on the class, is compared by
    // Python's own != so that its operators are honoured.
    Ref got(PyLong_FromUnsignedLongLong(magic));
    if (!got) return nullptr;
    int ne = PyObject_RichCompareBool(got.get(), expected.get(), Py_NE);
    if (ne < 0) return nullptr;
    match = ne == 0;
  }
  // model_load turns this None into its -1 result.
  if (!match) Py_RETURN_NONE;

  uint64_t version, export_size;
  // Both fields lie at fixed offsets and are read before anything is cut, so a truncated header
  // fails without building any blob.
  if (!unpack_q(st, p, len, ct::kVersionAt, &version) ||
      !unpack_q(st, p, len, ct::kExportAt, &export_size))
    return nullptr;
  // The header length depends on the version, so the version has to be known before the start of
  // the export blob is.
  uint64_t export_start = ct::header_size(ct::has_ops(version));
  // export_start + export_size may not fit in 64 bits; the sum only matters
  // up to PY_SSIZE_T_MAX, beyond which the next field cannot be addressed.
  bool export_end_huge = export_size > static_cast<uint64_t>(PY_SSIZE_T_MAX) - export_start;
  // UINT64_MAX lies beyond any possible length, so cut() clamps it to the end of the data when the
  // real sum is too large.
  uint64_t export_end = export_end_huge ? UINT64_MAX : export_start + export_size;

  Ref version_obj(PyLong_FromUnsignedLongLong(version));
  if (!version_obj) return nullptr;
  // Exact bytes give the same slice for any stop past the end, so the clamped stop will do.
  // Another object's __getitem__ can see the stop, so it gets the exact one.
  Ref export_blob(export_end_huge && !PyBytes_CheckExact(data)
                      ? cut_unbounded(data, export_start, export_size)
                      : cut(data, p, len, export_start, export_end));
  if (!export_blob) return nullptr;
  // The error comes after the slice on purpose: in Python the slice with a huge stop succeeds or
  // raises first, and only then does unpack_from reject the offset.
  if (export_end_huge) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C ssize_t");
    return nullptr;
  }
  uint64_t config_size;
  // The cast cannot change the value, since an end above PY_SSIZE_T_MAX has just returned. This
  // read also proves that the export blob is complete: its end plus eight bytes must lie within
  // the data.
  if (!unpack_q(st, p, len, static_cast<Py_ssize_t>(export_end), &config_size)) return nullptr;
  uint64_t config_start = export_end + ct::kField;  // <= len, so no overflow
  // The sum saturates instead of wrapping. No field is read after this blob, so a stop past the
  // end is no error: with a config_size of 100 and 60 bytes left, the slice holds 60 bytes.
  uint64_t config_end =
      config_size > UINT64_MAX - config_start ? UINT64_MAX : config_start + config_size;
  Ref config_blob(config_end == UINT64_MAX && !PyBytes_CheckExact(data)
                      ? cut_unbounded(data, config_start, config_size)
                      : cut(data, p, len, config_start, config_end));
  if (!config_blob) return nullptr;
  // The tuple takes its own references, so the Refs may release theirs on return. It has five
  // items to match the names model_load unpacks, with None in the two custom-operator places for
  // either header size.
  return PyTuple_Pack(5, version_obj.get(), export_blob.get(), config_blob.get(), Py_None, Py_None);
}

// One input of model_create. The view stays acquired from the measuring pass to the copying pass,
// so the bytes counted are the bytes copied.
struct Blob {
  zuvo::Buffer view;
  Py_ssize_t length_field = 0;  // len(blob), as the container records it
};

// len(blob), then the bytes that `bytes + blob` would append. A buffer whose
// len() does not count its bytes (array('i'), a memoryview of another format
// or shape) is refused: its length field would not frame what it carries,
// and a container can hold only bytes.
bool take_blob(PyObject* obj, Blob* out) {
  // None has no len(), so a version 2 call with a custom-operator blob of None fails here with
  // TypeError.
  out->length_field = PyObject_Size(obj);
  if (out->length_field < 0) return false;
  if (!out->view.acquire(obj)) {
    // The buffer error is replaced by the message that bytes + obj would give in Python.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "can't concat %.100s to bytes", Py_TYPE(obj)->tp_name);
    return false;
  }
  // For array('i', [1, 2, 3]) with four-byte ints, len() is 3 but the view has 12 bytes, so it is
  // refused. A bytearray of 12 bytes gives 12 for both and passes.
  if (out->view.size() != out->length_field) {
    PyErr_Format(PyExc_TypeError, "a blob's len() must count its bytes: %zd items in %zd bytes",
                 out->length_field, out->view.size());
    return false;
  }
  return true;
}

// Works in two passes: the first acquires and measures the blobs, the second writes header and
// blobs into one allocation of exactly that size. The layout is the header with the first blob's
// length, the first blob, then for each later blob an eight-byte length followed by its bytes.
PyObject* model_create(PyObject* module, PyObject* version, PyObject* export_data,
                       PyObject* config_data, PyObject* op_config, PyObject* op_data) noexcept {
  State* st = state_of(module);
  // Only these two blobs are tested. This is how rebuild() on a model without data ends up storing
  // None, with no error raised for the version.
  if (export_data == Py_None || config_data == Py_None) Py_RETURN_NONE;
  Ref magic_obj = current_magic(st, module);
  if (!magic_obj) return nullptr;
  uint64_t magic, ver;
  if (!pack_q(st, magic_obj.get(), &magic) || !pack_q(st, version, &ver)) return nullptr;
  bool v2;
  // An exact int has been converted in full by pack_q, so ver can be compared directly. Any other
  // type is asked through its own >= operator, which need not agree with the packed number.
  if (PyLong_CheckExact(version)) {
    v2 = ver >= 2;
  } else {
    Ref two(PyLong_FromLong(2));
    if (!two) return nullptr;
    int ge = PyObject_RichCompareBool(version, two.get(), Py_GE);
    if (ge < 0) return nullptr;
    v2 = ge == 1;
  }
  Blob blobs[ct::kMaxBlobs];
  PyObject* objs[ct::kMaxBlobs] = {export_data, config_data, op_config, op_data};
  // Without custom operators only the first blobs in objs are looked at, so op_config and op_data
  // may then be any object, None included.
  int nblobs = ct::blob_count(v2);
  // The total starts with the header and length fields, so framing_size() must equal what
  // encode_header and the encode_size steps below write. A mismatch would leave uninitialised
  // bytes at the end or run past the buffer.
  auto total = static_cast<Py_ssize_t>(ct::framing_size(v2));
  for (int i = 0; i < nblobs; ++i) {
    if (!take_blob(objs[i], &blobs[i])) return nullptr;
    // Subtracting from the limit keeps the test itself from overflowing; total is already part of
    // the sum and stays at or below the limit.
    if (blobs[i].view.size() > PY_SSIZE_T_MAX - total) return PyErr_NoMemory();
    total += blobs[i].view.size();
  }
  PyObject* result = PyBytes_FromStringAndSize(nullptr, total);
  if (result == nullptr) return nullptr;
  char* w = PyBytes_AS_STRING(result);
  w += ct::encode_header(w, magic, ver, static_cast<uint64_t>(blobs[0].length_field), v2);
  for (int i = 0; i < nblobs; ++i) {
    // The first blob's length went into the header, so only later blobs have a length field in
    // front. encode_size does not move w, hence the separate step.
    if (i > 0) {
      ct::encode_size(w, i, static_cast<uint64_t>(blobs[i].length_field));
      w += ct::kField;
    }
    // The half-written result is still owned here alone, so it is released when the copy fails.
    if (!zuvo::io::fill(w, blobs[i].view.data(), blobs[i].view.size())) {
      Py_DECREF(result);
      return nullptr;
    }
    w += blobs[i].view.size();
  }
  return result;
}

// ---- file I/O ----

namespace io = zuvo::io;

// `with open(path, "rb") as f: return f.read()` for an int path (a file
// descriptor) or anything else that is not a file-system path.
PyObject* read_via_open(State* st, PyObject* module, PyObject* path) {
  // open is looked up as a module global at call time, so a replacement placed in the module is
  // used.
  Ref open_fn = zuvo::get_global(module, st->open);
  if (!open_fn) return nullptr;
  PyObject* args[2] = {path, st->rb};
  Ref f(PyObject_Vectorcall(open_fn.get(), args, 2, nullptr));
  if (!f) return nullptr;
  Ref data = zuvo::call_attr(f.get(), st->read);
  // The file is closed even when read() fails. The read error is set aside first so that close()
  // runs with none pending; it is then restored, or chained under the error of close() if that
  // fails too.
  if (!data) {
    zuvo::PendingError failure;
    if (zuvo::call_attr(f.get(), st->close))
      failure.restore();
    else
      failure.chain_under_current();
    return nullptr;
  }
  // As when leaving a with block, a failing close() makes the whole read fail even though the data
  // has arrived.
  if (!zuvo::call_attr(f.get(), st->close)) return nullptr;
  return data.release();
}

// open() takes a number as a file descriptor and anything else through
// os.fspath(), whose result (not the path object) names the file in errors.
PyObject* read_file(State* st, PyObject* module, PyObject* path) {
  // The test also accepts floats and other numeric types; open() then raises the error that suits
  // them.
  if (PyNumber_Check(path)) return read_via_open(st, module, path);
  Ref name(PyOS_FSPath(path));
  if (!name) return nullptr;
  PyObject* raw = nullptr;
  // Encodes str with the file-system encoding and refuses an embedded null character, which would
  // otherwise cut the C path short.
  if (!PyUnicode_FSConverter(name.get(), &raw)) return nullptr;
  Ref fs(raw);
  int opened;
  if (!io::open_at(AT_FDCWD, PyBytes_AS_STRING(fs.get()), O_RDONLY, 0, &opened, name.get()))
    return nullptr;
  // From here the descriptor has an owner, so each return below closes it.
  io::Fd fd(opened);
  struct stat sb;
  if (::fstat(fd.get(), &sb) != 0) return io::raise_errno(errno, name.get()), nullptr;
  // POSIX lets a directory be opened read-only, so the check is made here to raise
  // IsADirectoryError as Python's open() does.
  if (S_ISDIR(sb.st_mode)) return io::raise_errno(EISDIR, name.get()), nullptr;
  return io::read_to_end(fd.get(), sb, nullptr);
}

// ---- ZUVOModel methods ----

// self.zuvo_data = ZUVOModel.create_zuvo_model(self.zuvo_version, ...)
bool rebuild(State* st, PyObject* module, PyObject* self) {
  // The writer comes from the global class, so a create_zuvo_model overridden in a subclass is not
  // called, while the five inputs are read from self and do follow its attributes.
  Ref cls = zuvo::get_global(module, st->ZUVOModel);
  if (!cls) return false;
  Ref writer(PyObject_GetAttr(cls.get(), st->create_zuvo_model));
  if (!writer) return false;
  // The order must match the parameters of create_zuvo_model, since the values are passed by
  // position.
  PyObject* const names[5] = {st->zuvo_version, st->export_data, st->config_data,
                              st->custom_op_config_data, st->custom_op_data};
  // values owns the references and args only borrows them, so values must outlive the call.
  Ref values[5];
  PyObject* args[5];
  for (int i = 0; i < 5; ++i) {
    values[i].reset(PyObject_GetAttr(self, names[i]));
    if (!values[i]) return false;
    args[i] = values[i].get();
  }
  Ref data(PyObject_Vectorcall(writer.get(), args, 5, nullptr));
  // On failure zuvo_data keeps its former content, although the caller may already have stored new
  // blobs in the other attributes.
  if (!data) return false;
  return PyObject_SetAttr(self, st->zuvo_data, data.get()) == 0;
}

// Plain attribute writes, as in a Python __init__, so a subclass with properties or its own
// __setattr__ sees each of them. The two arrays are matched by index and must be changed together.
PyObject* model_init(PyObject* module, PyObject* self) noexcept {
  State* st = state_of(module);
  Ref one(PyLong_FromLong(1));
  if (!one) return nullptr;
  PyObject* const names[7] = {st->zuvo_version,          st->export_data,    st->config_data,
                              st->custom_op_config_data, st->custom_op_data, st->zuvo_data,
                              st->load_model_in_npu};
  PyObject* const values[7] = {one.get(), Py_None, Py_None, Py_None, Py_None, Py_None, Py_False};
  for (int i = 0; i < 7; ++i)
    if (PyObject_SetAttr(self, names[i], values[i]) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* model_set_data(PyObject* module, PyObject* self, PyObject* export_data,
                         PyObject* config_data, PyObject* op_config, PyObject* op_data) noexcept {
  State* st = state_of(module);
  if (PyObject_SetAttr(self, st->export_data, export_data) < 0 ||
      PyObject_SetAttr(self, st->config_data, config_data) < 0)
    return nullptr;
  // If either one is None, neither is stored and the version is left alone. A model already at
  // version 2 is then rebuilt with the custom-operator blobs it had before.
  if (op_config != Py_None && op_data != Py_None) {
    Ref two(PyLong_FromLong(2));
    if (!two || PyObject_SetAttr(self, st->custom_op_config_data, op_config) < 0 ||
        PyObject_SetAttr(self, st->custom_op_data, op_data) < 0 ||
        PyObject_SetAttr(self, st->zuvo_version, two.get()) < 0)
      return nullptr;
  }
  // Has to come last, because rebuild() reads the version and blobs back from self.
  if (!rebuild(st, module, self)) return nullptr;
  Py_RETURN_NONE;
}

// self.<attr> = value, then the rebuild.
PyObject* update_one(PyObject* module, PyObject* self, PyObject* State::*attr,
                     PyObject* value) noexcept {
  // attr is a pointer to a State member, so callers can name the attribute before the state of
  // this particular module is known.
  State* st = state_of(module);
  if (PyObject_SetAttr(self, st->*attr, value) < 0 || !rebuild(st, module, self)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* model_update_export_data(PyObject* module, PyObject* self,
                                   PyObject* export_data) noexcept {
  return update_one(module, self, &State::export_data, export_data);
}

PyObject* model_update_config_data(PyObject* module, PyObject* self,
                                   PyObject* config_data) noexcept {
  return update_one(module, self, &State::config_data, config_data);
}

PyObject* model_load(PyObject* module, PyObject* self, PyObject* path, PyObject* in_npu) noexcept {
  State* st = state_of(module);
  // load_model_in_npu is optional, and an omitted argument arrives as a null pointer.
  if (in_npu == nullptr) in_npu = Py_False;
  int npu = PyObject_IsTrue(in_npu);
  if (npu < 0) return nullptr;
  if (npu) {
    // The caller's own object is stored and not its truth value: passing 1 leaves 1 in the
    // attribute.
    if (PyObject_SetAttr(self, st->load_model_in_npu, in_npu) < 0) return nullptr;
    Ref encoded;
    // An exact str is encoded directly, with the same result as its encode method. Other types,
    // str subclasses included, have their own encode called and raise AttributeError if they lack
    // one.
    if (PyUnicode_CheckExact(path)) {
      encoded.reset(PyUnicode_AsUTF8String(path));
    } else {
      Ref encode(PyObject_GetAttr(path, st->encode));
      if (!encode) return nullptr;
      PyObject* kwargs[1] = {st->utf_8};
      // The count of positional arguments is 0. The single value in kwargs is paired with the name
      // in kw_encoding, giving path.encode(encoding="utf-8").
      encoded.reset(PyObject_Vectorcall(encode.get(), kwargs, 0, st->kw_encoding));
    }
    // In this mode zuvo_data holds the encoded path and not container bytes; no file is opened and
    // the blobs and version stay as they were.
    if (!encoded || PyObject_SetAttr(self, st->zuvo_data, encoded.get()) < 0) return nullptr;
    return PyLong_FromLong(0);
  }
  // The file is read and parsed before any attribute is written, so an unreadable file or a wrong
  // magic leaves the model unchanged.
  Ref data(read_file(st, module, path));
  if (!data) return nullptr;
  Ref cls = zuvo::get_global(module, st->ZUVOModel);
  if (!cls) return nullptr;
  Ref reader(PyObject_GetAttr(cls.get(), st->parse_data));
  if (!reader) return nullptr;
  Ref parsed(PyObject_CallOneArg(reader.get(), data.get()));
  if (!parsed) return nullptr;
  if (parsed.get() == Py_None) return PyLong_FromLong(-1);
  Ref items[5];  // version, export_data, config_data, custom_op_config_data, custom_op_data
  // parse_data is fetched from the class and may have been replaced, so its result is unpacked as
  // a general object and not assumed to be a tuple of five.
  if (!zuvo::unpack(parsed.get(), items, 5)) return nullptr;
  PyObject* const names[6] = {st->zuvo_version,          st->zuvo_data,
                              st->export_data,           st->config_data,
                              st->custom_op_config_data, st->custom_op_data};
  // zuvo_data receives the very bytes read from the file and not a rebuilt container, so a save
  // that follows writes the same content, custom-operator data included.
  PyObject* const values[6] = {items[0].get(), data.get(),     items[1].get(),
                               items[2].get(), items[3].get(), items[4].get()};
  for (int i = 0; i < 6; ++i)
    if (PyObject_SetAttr(self, names[i], values[i]) < 0) return nullptr;
  return PyLong_FromLong(0);
}

PyObject* model_save(PyObject* module, PyObject* self, PyObject* path) noexcept {
  State* st = state_of(module);
  Ref data(PyObject_GetAttr(self, st->zuvo_data));
  if (!data) return nullptr;
  // Missing data is reported through the log and -1; exceptions are kept for failures of attribute
  // access, logging or file work.
  if (data.get() == Py_None) {
    Ref log = zuvo::get_global(module, st->zuvoLog);
    PyObject* margs[2] = {st->save_msg, Py_False};
    if (!log || !zuvo::call_attr(log.get(), st->e, margs, 2)) return nullptr;
    return PyLong_FromLong(-1);
  }
  // dirname = os.path.dirname(path)
  // if not os.path.exists(dirname) and dirname: os.makedirs(dirname)
  Ref dir = zuvo::os_path_call(module, st, st->dirname, &path, 1);
  if (!dir) return nullptr;
  PyObject* dir_arg = dir.get();
  // Asked even for an empty dirname, as the Python condition tests existence first. For a bare
  // file name the answer is false, and the nonempty test below then skips the creation.
  Ref exists = zuvo::os_path_call(module, st, st->exists, &dir_arg, 1);
  if (!exists) return nullptr;
  int there = PyObject_IsTrue(exists.get());
  if (there < 0) return nullptr;
  bool written;
  // The function is noexcept, so a bad_alloc that escaped would end the process; it is turned into
  // MemoryError instead.
  try {  // the path strings are the only allocations here that can throw
    if (!there) {
      int nonempty = PyObject_IsTrue(dir.get());
      if (nonempty < 0) return nullptr;
      // The missing directories are counted before makedirs runs, since afterwards they all exist
      // and flush_made could not be told how many are new.
      int missing = 0;
      // The order matters: count, create, flush. An error from makedirs is not final, as
      // made_meanwhile() decides whether the save may go on, which covers a directory that
      // appeared after the exists test.
      if (nonempty && (!io::count_missing(dir.get(), &missing) ||
                       (!zuvo::os_call(module, st, st->makedirs, &dir_arg, 1) &&
                        !io::made_meanwhile(dir.get())) ||
                       !io::flush_made(dir.get(), missing)))
        return nullptr;
    }
    written = io::write_as_open(path, data.get());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    written = false;
  }
  if (!written) return nullptr;
  return PyLong_FromLong(0);
}

// Resets what model_init sets except load_model_in_npu, which keeps its value. The object stays
// usable, and a save right after this logs the message and returns -1.
PyObject* model_release(PyObject* module, PyObject* self) noexcept {
  State* st = state_of(module);
  Ref one(PyLong_FromLong(1));
  if (!one || PyObject_SetAttr(self, st->zuvo_version, one.get()) < 0) return nullptr;
  PyObject* const names[5] = {st->zuvo_data, st->export_data, st->config_data,
                              st->custom_op_config_data, st->custom_op_data};
  for (PyObject* name : names)
    if (PyObject_SetAttr(self, name, Py_None) < 0) return nullptr;
  Py_RETURN_NONE;
}

// ---- method table ----

ZUVO_SIGNATURE(k_init, "ZUVOModel.__init__", 1, "self");
// The number is how many arguments are required, and the names follow the C parameters after
// module, in order.
ZUVO_SIGNATURE(k_set_data, "ZUVOModel.set_data", 5, "self", "export_data", "config_data",
               "custom_op_config_data", "custom_op_data");
ZUVO_SIGNATURE(k_update_export_data, "ZUVOModel.update_export_data", 2, "self", "export_data");
ZUVO_SIGNATURE(k_update_config_data, "ZUVOModel.update_config_data", 2, "self", "config_data");
// Two of the three names are required; the third is the one model_load may receive as null.
ZUVO_SIGNATURE(k_load, "ZUVOModel.load", 2, "self", "path", "load_model_in_npu");
ZUVO_SIGNATURE(k_save, "ZUVOModel.save", 2, "self", "path");
// No self in this list: the function is wrapped as a static method, so its first argument is the
// version.
ZUVO_SIGNATURE(k_create, "ZUVOModel.create_zuvo_model", 5, "version", "export_data", "config_data",
               "custom_op_config_data", "custom_op_data");
ZUVO_SIGNATURE(k_parse, "ZUVOModel.parse_data", 1, "zuvo_data");
ZUVO_SIGNATURE(k_release, "ZUVOModel.release", 1, "self");

// Selects the wrapper that module_exec puts around the function, and so whether an instance is
// passed in front of the arguments.
enum Kind { kMethod, kStatic };
struct MethodDef {
  PyMethodDef def;
  Kind kind;
};

// Each function object keeps a pointer to its PyMethodDef, so the table must have static storage.
// It is not const because PyCFunction_NewEx takes a non-const pointer.
MethodDef model_methods[] = {
    {ZUVO_FUNCTION("__init__", k_init, model_init,
                   "__init__($module, self)\n--\n\nAn empty model: version 1, no data."),
     kMethod},
    {ZUVO_FUNCTION("set_data", k_set_data, model_set_data,
                   "set_data($module, self, export_data, config_data, custom_op_config_data, "
                   "custom_op_data)\n--\n\n"
                   "Store new blobs and rebuild zuvo_data. Both custom-operator blobs given\n"
                   "(not None) are stored too and switch the model to version 2."),
     kMethod},
    {ZUVO_FUNCTION("update_export_data", k_update_export_data, model_update_export_data,
                   "update_export_data($module, self, export_data)\n--\n\nReplace the export blob "
                   "and rebuild zuvo_data."),
     kMethod},
    {ZUVO_FUNCTION("update_config_data", k_update_config_data, model_update_config_data,
                   "update_config_data($module, self, config_data)\n--\n\nReplace the "
                   "configuration blob and rebuild zuvo_data."),
     kMethod},
    {ZUVO_FUNCTION("load", k_load, model_load,
                   "load($module, self, path, load_model_in_npu=False)\n--\n\n"
                   "Read and split a model file; 0 on success, -1 if it is not a model\n"
                   "container. With load_model_in_npu true only the path is recorded."),
     kMethod},
    {ZUVO_FUNCTION("save", k_save, model_save,
                   "save($module, self, path)\n--\n\n"
                   "Write zuvo_data to path (missing directories are created); 0 on\n"
                   "success, -1 when there is no data. An existing file is replaced only\n"
                   "once the whole new content is on disk."),
     kMethod},
    {ZUVO_FUNCTION("create_zuvo_model", k_create, model_create,
                   "create_zuvo_model($module, version, export_data, config_data, "
                   "custom_op_config_data, custom_op_data)\n"
                   "--\n\nBuild container bytes from a version and blobs; None if export_data or\n"
                   "config_data is None."),
     kStatic},
    {ZUVO_FUNCTION("parse_data", k_parse, model_parse,
                   "parse_data($module, zuvo_data)\n--\n\n"
                   "Split container bytes into (version, export_data, config_data, None,\n"
                   "None); None if zuvo_data is None or its magic does not match."),
     kStatic},
    {ZUVO_FUNCTION("release", k_release, model_release,
                   "release($module, self)\n--\n\nDrop the data and go back to version 1."),
     kMethod},
};

// ---- module exec ----

int module_exec(PyObject* module) noexcept {
  State* st = state_of(module);
  // The names come first because the steps below use them as keys and arguments. kw_encoding is a
  // tuple since vectorcall expects its keyword names in that form.
  if (intern_names(module) < 0 || (st->kw_encoding = PyTuple_Pack(1, st->encoding)) == nullptr)
    return -1;
  // import struct, os
  Ref struct_mod = zuvo::import_module("struct");
  // struct is published as a module global as the Python import would do, but error and pack are
  // kept in the state, so later changes to the struct module do not reach unpack_q and pack_q.
  if (!struct_mod || PyModule_AddObjectRef(module, "struct", struct_mod.get()) < 0 ||
      (st->struct_error = PyObject_GetAttrString(struct_mod.get(), "error")) == nullptr ||
      (st->struct_pack = PyObject_GetAttrString(struct_mod.get(), "pack")) == nullptr ||
      zuvo::bind(module, st->os, zuvo::import_module("os")) < 0)
    return -1;
  // from .zuvo_log import ZUVOLog as zuvoLog
  Ref log_name(PyUnicode_InternFromString("ZUVOLog"));
  // The final 1 is the import level: zuvo_log is looked up relative to this module's package.
  if (!log_name ||
      zuvo::bind(module, st->zuvoLog, zuvo::from_import(module, "zuvo_log", log_name.get(), 1)) < 0)
    return -1;

  // class ZUVOModel: ZUVO_MAGIC = ...; the methods
  Ref ns(PyDict_New());
  Ref modname(PyModule_GetNameObject(module));
  Ref magic(PyLong_FromUnsignedLongLong(ct::kMagic));
  Ref doc(
      PyUnicode_FromString("One model: the container bytes (zuvo_data), its version and the blobs\n"
                           "cut from it. Load a file, rebuild from new blobs, save, release."));
  // __module__ is given explicitly because type() would otherwise take it from the globals of
  // whichever Python frame is running the import.
  if (!ns || !modname || !magic || !doc ||
      PyDict_SetItemString(ns.get(), "__module__", modname.get()) < 0 ||
      PyDict_SetItemString(ns.get(), "__qualname__", st->ZUVOModel) < 0 ||
      PyDict_SetItemString(ns.get(), "__doc__", doc.get()) < 0 ||
      PyDict_SetItem(ns.get(), st->ZUVO_MAGIC, magic.get()) < 0)
    return -1;
  for (MethodDef& m : model_methods) {
    // The module is bound as the C function's self, which is why each method receives module first
    // and the model instance second.
    Ref fn(PyCFunction_NewEx(&m.def, module, modname.get()));
    if (!fn) return -1;
    // Built-in functions do not bind to instances as Python functions do. Without the
    // instance-method wrapper, model.save(path) would arrive without the model.
    Ref wrapped(m.kind == kStatic ? PyStaticMethod_New(fn.get()) : PyInstanceMethod_New(fn.get()));
    if (!wrapped || PyDict_SetItemString(ns.get(), m.def.ml_name, wrapped.get()) < 0) return -1;
  }
  // Equivalent to type("ZUVOModel", (object,), ns). The parentheses in the format build the
  // one-item tuple of bases.
  Ref cls(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "O(O)O", st->ZUVOModel,
                                reinterpret_cast<PyObject*>(&PyBaseObject_Type), ns.get()));
  // The class becomes a global only once it is complete; the methods look it up by this name when
  // called, so nothing needs it earlier.
  return zuvo::bind(module, st->ZUVOModel, cls);
}

}  // namespace

ZUVO_MODULE(zuvo_model, "zizuvovu.api.zuvo_model",
            "The model container file (reader and writer) and the ZUVOModel class.", module_exec)
