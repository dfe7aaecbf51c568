// zizuvovu.api.zuvo_perf: readable byte sizes, the memory detail collected
// from a memory-usage text, and the fixed-layout memory profile report.
//
// The module in plain Python is tests/reference/zuvo_perf.py; this file computes
// the same results, written on the skeleton of src/native/module.hpp.
//
// Each function mirrors a few lines of plain Python. Exact int, float and str
// arguments take fast paths that compute the same result directly; anything
// else goes through the object protocol step by step, as the Python would.
#include "args.hpp"
#include "module.hpp"
#include "pyops.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

namespace {

using zuvo::Ref;

// ---- module state ----

#define PERF_NAMES(X)                         \
  X(OrderedDict, "OrderedDict")               \
  X(get_readable_value, "get_readable_value") \
  X(splitlines, "splitlines")                 \
  X(split, "split")                           \
  X(strip, "strip")                           \
  X(colon, ":")                               \
  X(phrase_max, "maximum allocation")         \
  X(phrase_total, "total allocation")         \
  X(maximum_allocation, "maximum_allocation") \
  X(total_allocation, "total_allocation")     \
  X(system_memory, "system_memory")           \
  X(npu_memory, "npu_memory")                 \
  X(total_memory, "total_memory")             \
  X(Byte, "Byte")                             \
  X(KiB, "KiB")                               \
  X(MiB, "MiB")                               \
  X(pct_2f, "%.2f")                           \
  X(empty, "")

#define PERF_OBJECTS(X) X(int_1) X(int_1024) X(int_1048576)

ZUVO_MODULE_STATE(PERF_NAMES, PERF_OBJECTS)

// ---- small helpers ----

#if PY_VERSION_HEX < 0x030C0000
inline int ready(PyObject* s) { return PyUnicode_READY(s); }
#else
inline int ready(PyObject*) { return 0; }  // every str is ready from 3.12 on
#endif

// A new str holding the ASCII bytes s[0..n).
PyObject* ascii_str(const char* s, Py_ssize_t n) {
  PyObject* u = PyUnicode_New(n, 127);
  if (u == nullptr) return nullptr;
  std::memcpy(PyUnicode_1BYTE_DATA(u), s, static_cast<size_t>(n));
  return u;
}

// Writes the decimal digits of v so that they end just before `end`.
char* put_digits(char* end, uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

// str(v) for an int that fits a long long.
PyObject* decimal_str(long long v) {
  char buf[24];
  char* end = buf + sizeof buf;
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char* p = put_digits(end, mag);
  if (v < 0) *--p = '-';
  return ascii_str(p, end - p);
}

// '%.2f' % (v / 2**shift) for 0 <= v <= 2**53. The quotient is exact as a
// double, so rounding v * 100 / 2**shift to the nearest integer, an exact half
// to even, gives the digits that correctly rounded formatting prints.
PyObject* fixed2_of_ratio(uint64_t v, int shift) {
  const uint64_t m = v * 100;
  uint64_t q = m >> shift;
  const uint64_t r = m & ((uint64_t{1} << shift) - 1);
  const uint64_t half = uint64_t{1} << (shift - 1);
  if (r > half || (r == half && (q & 1) != 0)) ++q;
  char buf[32];
  char* end = buf + sizeof buf;
  char* p = end;
  *--p = static_cast<char>('0' + q % 10);
  *--p = static_cast<char>('0' + q / 10 % 10);
  *--p = '.';
  p = put_digits(p, q / 100);
  return ascii_str(p, end - p);
}

// '%.2f' % d for a C double.
PyObject* fixed2_of_double(double d) {
  char* s = PyOS_double_to_string(d, 'f', 2, 0, nullptr);
  if (s == nullptr) return nullptr;
  PyObject* u = ascii_str(s, static_cast<Py_ssize_t>(std::strlen(s)));
  PyMem_Free(s);
  return u;
}

// '%.2f' % q for any object.
PyObject* fixed2_of(State* st, PyObject* q) {
  if (PyFloat_CheckExact(q)) return fixed2_of_double(PyFloat_AS_DOUBLE(q));
  return PyNumber_Remainder(st->pct_2f, q);
}

// ---- get_readable_value ----

// Sets *unit (borrowed from the state) and text (new) to the two parts of the
// readable size of `value`; false with the error set.
bool readable(State* st, PyObject* value, PyObject** unit, Ref& text) {
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow < 0 || (overflow == 0 && v < 1024)) {
      *unit = st->Byte;
      text.reset(overflow == 0 ? decimal_str(v) : PyObject_Str(value));
    } else if (overflow == 0 && v < 1048576) {
      *unit = st->KiB;
      text.reset(fixed2_of_ratio(static_cast<uint64_t>(v), 10));
    } else {
      *unit = st->MiB;
      if (overflow == 0 && v <= (1LL << 53)) {
        text.reset(fixed2_of_ratio(static_cast<uint64_t>(v), 20));
      } else {
        // Beyond 2**53 the int's own true division does the rounding (and
        // raises OverflowError when the quotient has no float).
        Ref q(PyNumber_TrueDivide(value, st->int_1048576));
        if (!q) return false;
        text.reset(fixed2_of(st, q.get()));
      }
    }
    return bool(text);
  }
  if (PyFloat_CheckExact(value)) {
    const double d = PyFloat_AS_DOUBLE(value);
    if (d < 1024.0) {
      *unit = st->Byte;
      text.reset(PyObject_Str(value));
    } else if (d < 1048576.0) {
      *unit = st->KiB;
      text.reset(fixed2_of_double(d / 1024.0));
    } else {  // NaN lands here too, as both comparisons are false
      *unit = st->MiB;
      text.reset(fixed2_of_double(d / 1048576.0));
    }
    return bool(text);
  }

  // if value < 1024: ... elif value < 1024 * 1024: ... else: ...
  Ref lt(PyObject_RichCompare(value, st->int_1024, Py_LT));
  if (!lt) return false;
  int below = PyObject_IsTrue(lt.get());
  if (below < 0) return false;
  if (below) {
    *unit = st->Byte;
    text.reset(PyObject_Str(value));
    return bool(text);
  }
  lt.reset(PyObject_RichCompare(value, st->int_1048576, Py_LT));
  if (!lt) return false;
  below = PyObject_IsTrue(lt.get());
  if (below < 0) return false;
  *unit = below ? st->KiB : st->MiB;
  Ref q(PyNumber_TrueDivide(value, below ? st->int_1024 : st->int_1048576));
  if (!q) return false;
  text.reset(fixed2_of(st, q.get()));
  return bool(text);
}

PyObject* get_readable_value(PyObject* module, PyObject* value) noexcept {
  State* st = state_of(module);
  PyObject* unit = nullptr;
  Ref text;
  if (!readable(st, value, &unit, text)) return nullptr;
  return PyTuple_Pack(2, unit, text.get());
}

// ---- collect_memory_detail ----

// A figure read from the text: an int object, or, while it fits, the plain
// number, so that figures that a later line replaces never become objects.
struct Figure {
  Ref obj;
  long long raw = 0;
  bool is_raw = true;  // raw holds the figure; else obj does, or the read failed

  static Figure of(long long v) {
    Figure f;
    f.raw = v;
    return f;
  }
  static Figure of(Ref o) {
    Figure f;
    f.obj = std::move(o);
    f.is_raw = false;
    return f;
  }
  bool valid() const { return obj || is_raw; }
  Ref object() const { return is_raw ? Ref(PyLong_FromLongLong(raw)) : Ref::borrow(obj.get()); }
};

// The four figures and the two "system figure already seen" flags.
struct Figures {
  Figure sys_max, sys_total, npu_max, npu_total;
  bool sys_max_set = false;
  bool sys_total_set = false;

  void put_max(Figure v) {
    if (!sys_max_set) {
      sys_max = std::move(v);
      sys_max_set = true;
    } else {
      npu_max = std::move(v);
    }
  }
  void put_total(Figure v) {
    if (!sys_total_set) {
      sys_total = std::move(v);
      sys_total_set = true;
    } else {
      npu_total = std::move(v);
    }
  }
};

// The line boundaries of str.splitlines: below 256 by table, above it only
// U+2028 and U+2029.
struct LineBreaks {
  bool below256[256] = {};
  constexpr LineBreaks() {
    for (int c : {0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x85}) below256[c] = true;
  }
};
constexpr LineBreaks kLineBreaks;

template <typename T>
inline bool is_linebreak(T ch) {
  const Py_UCS4 c = static_cast<Py_UCS4>(ch);
  return c < 256 ? kLineBreaks.below256[c] : (c == 0x2028 || c == 0x2029);
}

// The ASCII part of str.strip's whitespace; wider whitespace is left to
// str.strip itself.
template <typename T>
inline bool is_ascii_space(T ch) {
  const Py_UCS4 c = static_cast<Py_UCS4>(ch);
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
}

template <typename T>
inline bool is_digit(T ch) {
  const Py_UCS4 c = static_cast<Py_UCS4>(ch);
  return c >= '0' && c <= '9';
}

// Whether d[at..at+m) is the ASCII text s[0..m).
template <typename T>
inline bool equals_ascii(const T* d, Py_ssize_t at, const char* s, Py_ssize_t m) {
  for (Py_ssize_t k = 0; k < m; ++k)
    if (static_cast<Py_UCS4>(d[at + k]) != static_cast<unsigned char>(s[k])) return false;
  return true;
}

// Both phrases end in this word, so every line that holds one holds it too.
constexpr char kWord[] = "allocation";
constexpr Py_ssize_t kWordLen = sizeof kWord - 1;

// Horspool shifts for kWord, for code points below 256; every wider code
// point is outside the word and shifts by its whole length.
struct WordShift {
  unsigned char shift[256] = {};
  constexpr WordShift() {
    for (int c = 0; c < 256; ++c) shift[c] = static_cast<unsigned char>(kWordLen);
    for (Py_ssize_t k = 0; k + 1 < kWordLen; ++k)
      shift[static_cast<unsigned char>(kWord[k])] = static_cast<unsigned char>(kWordLen - 1 - k);
  }
};
constexpr WordShift kWordShift;

// First index of kWord in d[from..to), or -1.
template <typename T>
Py_ssize_t find_word(const T* d, Py_ssize_t from, Py_ssize_t to) {
  const Py_UCS4 last = static_cast<unsigned char>(kWord[kWordLen - 1]);
  Py_ssize_t i = from;
  while (i + kWordLen <= to) {
    const Py_UCS4 c = static_cast<Py_UCS4>(d[i + kWordLen - 1]);
    if (c == last && equals_ascii(d, i, kWord, kWordLen - 1)) return i;
    i += c < 256 ? kWordShift.shift[c] : kWordLen;
  }
  return -1;
}

// int(line.split(":")[1].strip()) for the line d[ls..le) of the str `owner`.
template <typename T>
Figure field_value(State* st, PyObject* owner, const T* d, Py_ssize_t ls, Py_ssize_t le) {
  Py_ssize_t a = ls;
  while (a < le && d[a] != ':') ++a;
  if (a == le) {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    return Figure::of(Ref());
  }
  ++a;
  Py_ssize_t b = a;
  while (b < le && d[b] != ':') ++b;

  Py_ssize_t s = a, e = b;
  while (s < e && is_ascii_space(d[s])) ++s;
  while (e > s && is_ascii_space(d[e - 1])) --e;
  if (s < e && (static_cast<Py_UCS4>(d[s]) > 127 || static_cast<Py_UCS4>(d[e - 1]) > 127)) {
    // The edge may be Unicode whitespace.
    Ref piece(PyUnicode_Substring(owner, a, b));
    if (!piece) return Figure::of(Ref());
    Ref field(PyObject_CallMethodObjArgs(piece.get(), st->strip, nullptr));
    if (!field) return Figure::of(Ref());
    return Figure::of(Ref(PyNumber_Long(field.get())));
  }

  // Sign, then digits with single underscores between them: small enough
  // for a long long is read here, anything else goes to int().
  Py_ssize_t i = s;
  bool negative = false;
  if (i < e && (d[i] == '+' || d[i] == '-')) {
    negative = d[i] == '-';
    ++i;
  }
  bool simple = i < e && is_digit(d[i]);
  uint64_t acc = 0;
  int ndigits = 0;
  while (simple && i < e) {
    if (is_digit(d[i])) {
      if (++ndigits > 18) simple = false;
      acc = acc * 10 + static_cast<uint64_t>(d[i] - '0');
      ++i;
    } else if (d[i] == '_' && i + 1 < e && is_digit(d[i + 1])) {
      ++i;
    } else {
      simple = false;
    }
  }
  if (simple) {
    const long long v = static_cast<long long>(acc);
    return Figure::of(negative ? -v : v);
  }
  Ref field(PyUnicode_Substring(owner, s, e));
  if (!field) return Figure::of(Ref());
  return Figure::of(Ref(PyLong_FromUnicodeObject(field.get(), 10)));
}

// Reads the line d[ls..le) of the str `owner`, whose first kWord is at `hit`.
// Returns the index of the next kWord after the line (or -1), or -2 with the
// error set. The search runs on past the line, so that every kWord of the
// text is found once.
template <typename T>
Py_ssize_t take_line(State* st, PyObject* owner, const T* d, Py_ssize_t n, Py_ssize_t ls,
                     Py_ssize_t le, Py_ssize_t hit, Figures& f) {
  bool has_max = false, has_total = false;
  do {
    if (hit - ls >= 8 && equals_ascii(d, hit - 8, "maximum ", 8)) has_max = true;
    if (hit - ls >= 6 && equals_ascii(d, hit - 6, "total ", 6)) has_total = true;
    hit = find_word(d, hit + kWordLen, n);
  } while (hit >= 0 && hit < le);
  if (!has_max && !has_total) return hit;
  // A line with both phrases gives both figures from the same field.
  Figure v = field_value(st, owner, d, ls, le);
  if (!v.valid()) return -2;
  if (has_max && has_total) {
    Figure copy = v.is_raw ? Figure::of(v.raw) : Figure::of(Ref::borrow(v.obj.get()));
    f.put_max(std::move(copy));
  } else if (has_max) {
    f.put_max(std::move(v));
    return hit;
  }
  f.put_total(std::move(v));
  return hit;
}

// All lines of the str `text` (data d[0..n)). Only lines that hold kWord can
// carry a figure, so the scan jumps from one such line to the next without
// cutting the text into lines.
template <typename T>
int scan_text(State* st, PyObject* text, const T* d, Py_ssize_t n, Figures& f) {
  Py_ssize_t hit = find_word(d, 0, n);
  while (hit >= 0) {
    Py_ssize_t ls = hit;
    while (ls > 0 && !is_linebreak(d[ls - 1])) --ls;
    Py_ssize_t le = hit + kWordLen;
    while (le < n && !is_linebreak(d[le])) ++le;
    hit = take_line(st, text, d, n, ls, le, hit, f);
    if (hit == -2) return -1;
  }
  return 0;
}

// Runs `fn` over the whole buffer of an exact str, whatever its kind.
template <typename Fn>
int with_str_data(PyObject* s, Fn&& fn) {
  if (ready(s) < 0) return -1;
  const void* data = PyUnicode_DATA(s);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND:
      return fn(static_cast<const Py_UCS1*>(data), n);
    case PyUnicode_2BYTE_KIND:
      return fn(static_cast<const Py_UCS2*>(data), n);
    default:
      return fn(static_cast<const Py_UCS4*>(data), n);
  }
}

// int(line.split(":")[1].strip()) through the object protocol.
Figure generic_field(State* st, PyObject* line) {
  Ref parts(PyObject_CallMethodObjArgs(line, st->split, st->colon, nullptr));
  if (!parts) return Figure::of(Ref());
  Ref piece(PyObject_GetItem(parts.get(), st->int_1));
  if (!piece) return Figure::of(Ref());
  Ref field(PyObject_CallMethodObjArgs(piece.get(), st->strip, nullptr));
  if (!field) return Figure::of(Ref());
  return Figure::of(Ref(PyNumber_Long(field.get())));
}

// One line of any type, tested and converted as the Python does it.
int take_generic_line(State* st, PyObject* line, Figures& f) {
  if (PyUnicode_CheckExact(line)) {
    return with_str_data(line, [&](auto d, Py_ssize_t n) {
      const Py_ssize_t hit = find_word(d, 0, n);
      if (hit < 0) return 0;
      return take_line(st, line, d, n, 0, n, hit, f) == -2 ? -1 : 0;
    });
  }
  int found = PySequence_Contains(line, st->phrase_max);
  if (found < 0) return -1;
  if (found) {
    Figure v = generic_field(st, line);
    if (!v.valid()) return -1;
    f.put_max(std::move(v));
  }
  found = PySequence_Contains(line, st->phrase_total);
  if (found < 0) return -1;
  if (found) {
    Figure v = generic_field(st, line);
    if (!v.valid()) return -1;
    f.put_total(std::move(v));
  }
  return 0;
}

// OrderedDict(), with the name read from the module's globals at this call.
Ref new_ordered_dict(PyObject* module, State* st) {
  Ref cls = zuvo::get_global(module, st->OrderedDict);
  if (!cls) return Ref();
  return Ref(PyObject_CallNoArgs(cls.get()));
}

// mapping[key] = value
bool store(PyObject* mapping, PyObject* key, const Ref& value) {
  return value && PyObject_SetItem(mapping, key, value.get()) == 0;
}

// collect_memory_detail(text); *data_lines tells whether any line held one
// of the two phrases, that is, whether the text is a memory-usage text at all.
PyObject* collect(PyObject* module, PyObject* text, bool* data_lines) noexcept {
  State* st = state_of(module);

  Ref memory_detail_dict = new_ordered_dict(module, st);
  if (!memory_detail_dict) return nullptr;
  Ref system_mem_dict = new_ordered_dict(module, st);
  if (!system_mem_dict) return nullptr;
  Ref npu_mem_dict = new_ordered_dict(module, st);
  if (!npu_mem_dict) return nullptr;
  Ref total_mem_dict = new_ordered_dict(module, st);
  if (!total_mem_dict) return nullptr;

  Figures f;  // every figure starts as the int 0
  if (PyUnicode_CheckExact(text)) {
    const int rc =
        with_str_data(text, [&](auto d, Py_ssize_t n) { return scan_text(st, text, d, n, f); });
    if (rc < 0) return nullptr;
  } else {
    Ref lines(PyObject_CallMethodObjArgs(text, st->splitlines, nullptr));
    if (!lines) return nullptr;
    Ref it(PyObject_GetIter(lines.get()));
    if (!it) return nullptr;
    while (Ref line{PyIter_Next(it.get())}) {
      if (take_generic_line(st, line.get(), f) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
  }

  const Ref sys_max = f.sys_max.object();
  const Ref sys_total = f.sys_total.object();
  const Ref npu_max = f.npu_max.object();
  const Ref npu_total = f.npu_total.object();
  if (!store(system_mem_dict.get(), st->maximum_allocation, sys_max)) return nullptr;
  if (!store(system_mem_dict.get(), st->total_allocation, sys_total)) return nullptr;
  if (!store(npu_mem_dict.get(), st->maximum_allocation, npu_max)) return nullptr;
  if (!store(npu_mem_dict.get(), st->total_allocation, npu_total)) return nullptr;
  if (!store(total_mem_dict.get(), st->maximum_allocation,
             Ref(PyNumber_Add(sys_max.get(), npu_max.get()))))
    return nullptr;
  if (!store(total_mem_dict.get(), st->total_allocation,
             Ref(PyNumber_Add(sys_total.get(), npu_total.get()))))
    return nullptr;

  PyObject* out = memory_detail_dict.get();
  if (!store(out, st->system_memory, system_mem_dict)) return nullptr;
  if (!store(out, st->npu_memory, npu_mem_dict)) return nullptr;
  if (!store(out, st->total_memory, total_mem_dict)) return nullptr;
  *data_lines = f.sys_max_set || f.sys_total_set;
  return memory_detail_dict.release();
}

PyObject* collect_memory_detail(PyObject* module, PyObject* text) noexcept {
  bool data_lines;
  return collect(module, text, &data_lines);
}

// ---- format_memory_detail ----

const char kRule[] = "======================================================\n";
const char kTitle[] = "            Memory Profile Info Dump                  \n";
const char kSystem[] = "System memory:\n";
const char kNpu[] = "NPU memory:\n";
const char kTotal[] = "\nTotal memory:\n";
const char kBlank[] = "\n";
const char kInfo[] = "INFO: When evaluating memory usage, we need consider  \n";
const char kMaxHead[] = "    maximum allocation : ";
const char kTotalHead[] = "    total allocation   : ";
const char kModelHead[] = "the size of model, current model size is: ";
const char kSpace[] = " ";
const char kEnd[] = "\n";
const char kModelEnd[] = "       \n";

// The report as a list of ASCII literals and str objects, joined once.
class Report {
 public:
  void lit(const char* s) {
    Piece& p = pieces_[n_++];
    p.text = s;
    p.len = static_cast<Py_ssize_t>(std::strlen(s));
    p.obj = nullptr;
  }
  // Takes a str.
  void str(Ref s) {
    Piece& p = pieces_[n_++];
    p.obj = s.get();
    p.text = nullptr;
    p.len = PyUnicode_GET_LENGTH(p.obj);
    owned_[nowned_++] = std::move(s);
  }

  PyObject* build() const {
    Py_ssize_t total = 0;
    Py_UCS4 maxchar = 127;
    for (int i = 0; i < n_; ++i) {
      total += pieces_[i].len;
      if (pieces_[i].obj != nullptr) {
        const Py_UCS4 c = PyUnicode_MAX_CHAR_VALUE(pieces_[i].obj);
        if (c > maxchar) maxchar = c;
      }
    }
    Ref out(PyUnicode_New(total, maxchar));
    if (!out) return nullptr;
    const int kind = PyUnicode_KIND(out.get());
    void* data = PyUnicode_DATA(out.get());
    Py_ssize_t at = 0;
    for (int i = 0; i < n_; ++i) {
      const Piece& p = pieces_[i];
      if (kind == PyUnicode_1BYTE_KIND) {
        const void* src = p.obj != nullptr ? PyUnicode_DATA(p.obj) : p.text;
        std::memcpy(static_cast<Py_UCS1*>(data) + at, src, static_cast<size_t>(p.len));
      } else if (p.obj != nullptr) {
        if (PyUnicode_CopyCharacters(out.get(), at, p.obj, 0, p.len) < 0) return nullptr;
      } else {
        for (Py_ssize_t k = 0; k < p.len; ++k)
          PyUnicode_WRITE(kind, data, at + k, static_cast<Py_UCS1>(p.text[k]));
      }
      at += p.len;
    }
    return out.release();
  }

 private:
  struct Piece {
    const char* text;
    Py_ssize_t len;
    PyObject* obj;
  };
  Piece pieces_[48];
  Ref owned_[16];
  int n_ = 0;
  int nowned_ = 0;
};

// "{}".format(x). The result is made ready here, an exact str as well: one
// built by the legacy C API has no length or kind until then.
Ref formatted(State* st, PyObject* x) {
  Ref s(PyUnicode_CheckExact(x) ? Py_NewRef(x) : PyObject_Format(x, st->empty));
  if (s && ready(s.get()) < 0) return Ref();
  return s;
}

// unit, value = get_readable_value(arg), the name read from the module's
// globals at this call.
bool readable_via_global(PyObject* module, State* st, const Ref& arg, Ref& unit, Ref& value) {
  if (!arg) return false;
  PyObject* a = arg.get();
  Ref r = zuvo::call_global(module, st->get_readable_value, &a, 1);
  Ref parts[2];
  if (!r || !zuvo::unpack(r.get(), parts, 2)) return false;
  unit = std::move(parts[0]);
  value = std::move(parts[1]);
  return true;
}

// Appends head + "{} {}".format(value, unit) + tail.
bool figure_line(State* st, Report& rep, const char* head, const char* tail, PyObject* unit,
                 PyObject* value) {
  Ref v = formatted(st, value);
  if (!v) return false;
  Ref u = formatted(st, unit);
  if (!u) return false;
  rep.lit(head);
  rep.str(std::move(v));
  rep.lit(kSpace);
  rep.str(std::move(u));
  rep.lit(tail);
  return true;
}

// Appends the figure line for detail[section][entry].
bool detail_line(PyObject* module, State* st, Report& rep, PyObject* detail,
                 PyObject* State::*section, PyObject* State::*entry, const char* head) {
  Ref sec(PyObject_GetItem(detail, st->*section));
  if (!sec) return false;
  Ref unit, value;
  if (!readable_via_global(module, st, Ref(PyObject_GetItem(sec.get(), st->*entry)), unit, value))
    return false;
  return figure_line(st, rep, head, kEnd, unit.get(), value.get());
}

PyObject* format_memory_detail(PyObject* module, PyObject* zuvo_data, PyObject* detail) noexcept {
  State* st = state_of(module);

  Report rep;
  rep.lit(kRule);
  rep.lit(kTitle);
  rep.lit(kRule);
  // A section title, then its maximum and total allocation lines.
  const std::pair<const char*, PyObject * State::*> sections[] = {
      {kSystem, &State::system_memory}, {kNpu, &State::npu_memory}, {kTotal, &State::total_memory}};
  for (const auto& section : sections) {
    rep.lit(section.first);
    if (!detail_line(module, st, rep, detail, section.second, &State::maximum_allocation,
                     kMaxHead) ||
        !detail_line(module, st, rep, detail, section.second, &State::total_allocation, kTotalHead))
      return nullptr;
  }
  rep.lit(kBlank);

  const Py_ssize_t size = PyObject_Size(zuvo_data);
  if (size < 0) return nullptr;
  Ref unit, value;
  if (!readable_via_global(module, st, Ref(PyLong_FromSsize_t(size)), unit, value)) return nullptr;
  rep.lit(kInfo);
  if (!figure_line(st, rep, kModelHead, kModelEnd, unit.get(), value.get())) return nullptr;
  rep.lit(kRule);
  return rep.build();
}

// ---- module definition ----

ZUVO_SIGNATURE(k_get_readable_value, "get_readable_value", 1, "value");
ZUVO_SIGNATURE(k_collect_memory_detail, "collect_memory_detail", 1, "memory_detail_str");
ZUVO_SIGNATURE(k_format_memory_detail, "format_memory_detail", 2, "zuvo_data", "detail");

PyMethodDef perf_functions[] = {
    ZUVO_FUNCTION("get_readable_value", k_get_readable_value, get_readable_value,
                  "get_readable_value($module, value)\n--\n\n"
                  "Return (unit, text) for a byte count: \"Byte\" with str(value) below 1024,\n"
                  "else \"KiB\" or \"MiB\" with the quotient formatted as \"%.2f\"."),
    ZUVO_FUNCTION("collect_memory_detail", k_collect_memory_detail, collect_memory_detail,
                  "collect_memory_detail($module, memory_detail_str)\n--\n\n"
                  "Parse a memory-usage text into an OrderedDict of system, NPU and total\n"
                  "maximum and total allocations in bytes."),
    ZUVO_FUNCTION("format_memory_detail", k_format_memory_detail, format_memory_detail,
                  "format_memory_detail($module, zuvo_data, detail)\n--\n\n"
                  "Return the 17-line memory profile report for a memory detail dictionary\n"
                  "and the model data, whose length is reported as the model size."),
    {nullptr, nullptr, 0, nullptr},
};

// ---- the companion module ----
//
// The module's namespace holds exactly its public names, so the collection
// with its verdict is reached through a second module in the same library
// (zizuvovu.api._zuvo_perf, loaded by zizuvovu.api._companion), whose
// functions are bound to this module.

// _collect(memory_detail_str): (memory detail dictionary, whether any line
// held a figure).
PyObject* companion_collect(PyObject* module, PyObject* text) noexcept {
  bool data_lines;
  Ref detail(collect(module, text, &data_lines));
  if (!detail) return nullptr;
  return PyTuple_Pack(2, detail.get(), data_lines ? Py_True : Py_False);
}

ZUVO_SIGNATURE(k_collect, "_collect", 1, "memory_detail_str");

PyMethodDef companion_functions[] = {
    ZUVO_FUNCTION("_collect", k_collect, companion_collect, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

int perf_exec(PyObject* module) noexcept {
  State* st = state_of(module);
  if (intern_names(module) < 0 || (st->int_1 = PyLong_FromLong(1)) == nullptr ||
      (st->int_1024 = PyLong_FromLong(1024)) == nullptr ||
      (st->int_1048576 = PyLong_FromLong(1048576)) == nullptr)
    return -1;
  // from collections import OrderedDict
  if (zuvo::bind(module, st->OrderedDict,
                 zuvo::from_import(module, "collections", st->OrderedDict, 0)) < 0)
    return -1;
  return PyModule_AddFunctions(module, perf_functions);
}

}  // namespace

ZUVO_MODULE(zuvo_perf, "zizuvovu.api.zuvo_perf",
            "Readable byte sizes, memory detail collection and the memory profile report.",
            perf_exec)

ZUVO_COMPANION(_zuvo_perf, "zizuvovu.api._zuvo_perf", "zizuvovu.api.zuvo_perf",
               "The memory detail collection with its verdict.", companion_functions)
