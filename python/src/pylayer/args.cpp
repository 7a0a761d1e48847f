// Binding and conversion of call arguments against a MethodSpec, and the
// docstrings with text signatures built from the same specs. Binding follows
// CPython's own order of checks for a Python function (unexpected and
// repeated keywords, then surplus positionals, then missing arguments) and
// its message texts; conversion runs in parameter order and stops at the
// first failure. The success path allocates nothing beyond what a converted
// value itself needs.
#include "pylayer/args.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

namespace keldarium::pylayer {
namespace {

using detail::Out;
using detail::Slot;

// The pointer belongs to the type object. For static C types this name carries the module path, as
// in "numpy.ndarray", while a class written in Python has only its bare name; the exact-type
// checks by name below depend on that difference.
const char* type_name(PyObject* value) { return Py_TYPE(value)->tp_name; }

// Puts `prefix` in front of the message of a pending TypeError or
// OverflowError, keeping its type. Other exceptions are left as they are:
// they come from host code (a __float__ raising ValueError) and mean
// something of their own.
void prefix_error(const char* format, ...) {
  // An exception must already be pending here. Subclasses match too, whereas a UnicodeEncodeError
  // is a ValueError and so passes through unprefixed.
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError)) return;
  // vsnprintf cuts a longer prefix to 159 bytes and still terminates it, so an overlong argument
  // name shortens the prefix and not the original message.
  char prefix[160];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(prefix, sizeof prefix, format, ap);
  va_end(ap);

#if PY_VERSION_HEX >= 0x030C0000
  // Prefixes stack from the inside out: a str in a list of numbers first becomes "item 3: must be
  // real number, not str", and finish() then puts "argument 'x': " in front of that.
  Ref raised = Ref::steal(PyErr_GetRaisedException());
  Ref message = Ref::steal(PyObject_Str(raised.get()));
  // Reading the message can itself raise. That second error is dropped and the original goes back
  // unprefixed, so the caller still sees the real cause.
  if (!message) {
    PyErr_Clear();
    PyErr_SetRaisedException(raised.release());
    return;
  }
  PyErr_Format(reinterpret_cast<PyObject*>(Py_TYPE(raised.get())), "%s%U", prefix, message.get());
#else
  // Here the pending exception is three separate references that the fetch hands over, so each way
  // out must either restore them or release them. Normalizing comes first because `value` may not
  // yet be an exception instance whose str() is the message.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref message = Ref::steal(value ? PyObject_Str(value) : nullptr);
  if (!message) {
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return;
  }
  PyErr_Format(type, "%s%U", prefix, message.get());
  // PyErr_Format takes its own reference to the type, so the three fetched ones are still held
  // here. The null-tolerant form is needed because an exception raised from C may have no
  // traceback.
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
#endif
}

// Returns false so that a reader can raise and fail in one statement. The text starts with "must
// be" so that it reads on from an "argument 'x': " or "item 2: " prefix.
bool type_error_expected(const char* what, PyObject* value) {
  PyErr_Format(PyExc_TypeError, "must be %s, not %.200s", what, type_name(value));
  return false;
}

// ---- single values ---------------------------------------------------------

bool read_str(PyObject* value, std::string_view& out) {
  // The view points into the UTF-8 form cached inside the str object, so it is valid only while
  // that object lives. The length is passed along, so embedded null characters survive.
  if (!PyUnicode_Check(value)) return type_error_expected("str", value);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  // A str with a lone surrogate has no UTF-8 form and fails here with the interpreter's
  // UnicodeEncodeError.
  if (data == nullptr) return false;
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

// True and False are singletons, so identity is enough. An int such as 1 is refused although
// Python would treat it as true; apart from bool, just the NumPy scalar is taken.
bool read_bool(PyObject* value, bool& out) {
  if (value == Py_True || value == Py_False) {
    out = value == Py_True;
    return true;
  }
  if (!is_numpy_bool(value)) return type_error_expected("bool", value);
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return false;
  out = truth != 0;
  return true;
}

bool read_f64(PyObject* value, double& out) {
  if (PyFloat_CheckExact(value)) {
    out = PyFloat_AS_DOUBLE(value);
    return true;
  }
  // Covers int (and so bool), __float__ and __index__; refuses str.
  const double d = PyFloat_AsDouble(value);
  // -1.0 is both a legal value and the error marker, so only a pending exception tells the two
  // apart. NaN and infinities pass through unchanged.
  if (d == -1.0 && PyErr_Occurred()) return false;
  out = d;
  return true;
}

// An integer read through __index__, within [min, max]. Values below the
// range of an unsigned kind get CPython's own "negative" text.
struct IntRange {
  bool is_signed;
  int bits;
  // A signed minimum beside an unsigned maximum lets one struct describe both ends of the
  // supported span, from -2^63 to 2^64-1.
  int64_t min;
  uint64_t max;
};

constexpr IntRange kI32{true, 32, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
constexpr IntRange kI64{true, 64, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
constexpr IntRange kU32{false, 32, 0, std::numeric_limits<uint32_t>::max()};
constexpr IntRange kU64{false, 64, 0, std::numeric_limits<uint64_t>::max()};
constexpr IntRange kUsize{false, static_cast<int>(sizeof(std::size_t) * 8), 0,
                          std::numeric_limits<std::size_t>::max()};
constexpr IntRange kByte{false, 8, 0, 255};

// Picks the text by kind and direction and returns false for the caller to pass on. 2147483648 for
// kI32 gives "int too large for a signed 32-bit integer", -1 for kU32 gives the "negative" text,
// and both -1 and 256 for kByte give the range text.
bool overflow(const IntRange& range, bool too_large) {
  if (range.bits == 8) {
    PyErr_SetString(PyExc_OverflowError, "byte must be in range(0, 256)");
  } else if (!too_large && !range.is_signed) {
    PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
  } else {
    PyErr_Format(PyExc_OverflowError, "int too %s for %s %d-bit integer", too_large ? "large" : "small",
                 range.is_signed ? "a signed" : "an unsigned", range.bits);
  }
  return false;
}

// On success exactly one of `signed_out` (signed ranges) or `unsigned_out`
// (unsigned ranges) is set.
bool read_int(PyObject* value, const IntRange& range, int64_t& signed_out, uint64_t& unsigned_out) {
  // Owns the int made by __index__ while `number` merely borrows it, so it has to live to the end
  // of the function.
  Ref index;
  PyObject* number = value;
  if (!PyLong_Check(value)) {
    // Refuses float and str with "'float' object cannot be interpreted as an integer".
    index = Ref::steal(PyNumber_Index(value));
    if (!index) return false;
    number = index.get();
  }
  int sign_overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(number, &sign_overflow);
  // An out-of-range int returns -1 with the flag set to 1 or -1 and no exception. A plain -1 is
  // therefore an error only when the flag is zero and an exception is pending.
  if (small == -1 && sign_overflow == 0 && PyErr_Occurred()) return false;
  // The value is below -2^63, which lies under the minimum of each range, signed or not.
  if (sign_overflow < 0) return overflow(range, false);
  if (range.is_signed) {
    // For signed ranges `max` is at most 2^63-1, so the cast loses nothing. The flag is tested
    // first because `small` is just -1 when the value did not fit.
    if (sign_overflow > 0 || small > static_cast<int64_t>(range.max)) return overflow(range, true);
    if (small < range.min) return overflow(range, false);
    signed_out = small;
    return true;
  }
  if (sign_overflow == 0) {
    if (small < 0) return overflow(range, false);
    if (static_cast<uint64_t>(small) > range.max) return overflow(range, true);
    unsigned_out = static_cast<uint64_t>(small);
    return true;
  }
  // Reached only by unsigned ranges with a value above 2^63-1. 9223372036854775808 (2^63) is read
  // here and accepted for kU64, but refused for kU32, whose maximum is 4294967295.
  const unsigned long long big = PyLong_AsUnsignedLongLong(number);
  // The error marker equals 2^64-1, itself a valid kU64 value, so the pending exception decides.
  // For 2^64 the interpreter's own OverflowError is replaced, to keep the wording the same as for
  // narrower ranges.
  if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    return overflow(range, true);
  }
  if (big > range.max) return overflow(range, true);
  unsigned_out = big;
  return true;
}

// ---- sequences -------------------------------------------------------------

// A list or tuple holding the items of a sequence argument. A str is a
// sequence to Python but never a sequence of values here.
Ref fast_sequence(PyObject* value, const char* what) {
  if (PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "a str is not accepted as %s", what);
    return Ref();
  }
  // A list or tuple is shared and not copied, so a list can still change under the caller if host
  // code runs. Anything else that passes is copied into a new list by PySequence_Fast.
  if (PyList_Check(value) || PyTuple_Check(value)) return Ref::borrow(value);
  // PySequence_Fast alone would take any iterable. This check comes first so that sets, dicts and
  // generators are refused with the caller's own wording.
  if (!PySequence_Check(value)) {
    PyErr_Format(PyExc_TypeError, "must be %s, not %.200s", what, type_name(value));
    return Ref();
  }
  return Ref::steal(PySequence_Fast(value, "must be a sequence"));
}

// Whether `value` is exactly a NumPy array, an array.array or a memoryview:
// types whose items, read one by one, are the numbers their buffer holds.
// Subclasses may change what their items are (a masked array hides some),
// so they are read item by item.
bool is_plain_number_buffer(PyObject* value) {
  // memoryview cannot be subclassed, so this check is exact. The other two are matched by type
  // name, which needs no NumPy headers and no import of either module.
  if (PyMemoryView_Check(value)) return true;
  const char* name = type_name(value);
  return std::strcmp(name, "numpy.ndarray") == 0 || std::strcmp(name, "array.array") == 0;
}

// Reads a one-dimensional buffer of native float32 or float64 values in
// place, with the values reading it item by item would give. Read item by
// item, such an object is first turned into a list of one Python number per
// value: gigabytes for an array of some hundred million values, before the
// engine can refuse its length. Returns 1 when read, 0 when `value` is no
// such buffer (nothing set), -1 with an exception set.
template <typename T>
int read_number_buffer(PyObject* value, std::vector<T>& out) {
  if (!is_plain_number_buffer(value)) return 0;
  Py_buffer view;
  // Asks for format, shape and strides but not for writability, so read-only arrays qualify. An
  // exporter that cannot meet the request is not an error: the exception is cleared and the
  // item-by-item path gets its turn.
  if (PyObject_GetBuffer(value, &view, PyBUF_FORMAT | PyBUF_STRIDES) < 0) {
    PyErr_Clear();
    return 0;
  }
  // A null format means unsigned bytes in the buffer protocol, which then matches neither float
  // type.
  const char* format = view.format != nullptr ? view.format : "B";
  // Both marks mean native byte order, so "=d" is compared as "d". A '<' or '>' stays in place and
  // fails the comparison, which sends explicitly ordered data to the item-by-item path.
  if (*format == '@' || *format == '=') ++format;
  const bool f32 = std::strcmp(format, "f") == 0 && view.itemsize == sizeof(float);
  const bool f64 = std::strcmp(format, "d") == 0 && view.itemsize == sizeof(double);
  if (view.ndim != 1 || (!f32 && !f64)) {
    PyBuffer_Release(&view);
    return 0;
  }
  const Py_ssize_t n = view.shape[0];
  // The stride is in bytes and need not equal the item size: every second value of a float32 array
  // has stride 8, and a reversed one has -4, with `buf` at its first logical item. Stepping by it
  // covers slices without a copy.
  const Py_ssize_t stride = view.strides[0];
  const char* item = static_cast<const char*>(view.buf);
  out.clear();
  // The view must be released on each way out, this one included. Reserving all n slots up front
  // also means that the push_back calls below never reallocate, so no allocation can fail while
  // the view is held.
  try {
    out.reserve(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    PyBuffer_Release(&view);
    PyErr_NoMemory();
    return -1;
  }
  for (Py_ssize_t i = 0; i < n; ++i, item += stride) {
    if (f32) {
      float f;
      // memcpy reads the value whatever its alignment, which a strided view does not promise.
      std::memcpy(&f, item, sizeof f);
      out.push_back(static_cast<T>(f));
    } else {
      double d;
      std::memcpy(&d, item, sizeof d);
      out.push_back(static_cast<T>(d));
    }
  }
  PyBuffer_Release(&view);
  return 1;
}

// Each number is read as a double and kept as a T (a float rounds it).
template <typename T>
bool read_numbers(PyObject* value, std::vector<T>& out) {
  const int buffered = read_number_buffer(value, out);
  // 1 and -1 are both final answers, success and a pending exception. Only 0 goes on to the
  // item-by-item path, and it leaves no exception behind.
  if (buffered != 0) return buffered > 0;
  Ref items = fast_sequence(value, "a sequence of numbers");
  if (!items) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  // Indexed each time rather than through a cached item pointer: a host
  // __float__ may change the list while we read it.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    double d = 0.0;
    if (PyFloat_CheckExact(item)) {
      d = PyFloat_AS_DOUBLE(item);
    } else {
      // __float__ may remove this very item from the list, which could free it in the middle of
      // the call; the extra reference keeps it alive. The exact-float branch runs no host code and
      // does without.
      Ref hold = Ref::borrow(item);
      if (!read_f64(item, d)) {
        prefix_error("item %zd: ", i);
        return false;
      }
    }
    out.push_back(static_cast<T>(d));
  }
  return true;
}

bool read_floats(PyObject* value, std::vector<float>& out) { return read_numbers(value, out); }

bool read_strings(PyObject* value, std::vector<std::string>& out) {
  Ref items = fast_sequence(value, "a sequence of str");
  if (!items) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  // The count can be fixed before the loop, unlike in read_numbers, because read_str calls no host
  // code that could resize the list.
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::string_view text;
    if (!read_str(PySequence_Fast_GET_ITEM(items.get(), i), text)) {
      prefix_error("item %zd: ", i);
      return false;
    }
    // Copies the text out of the str object, so the result does not depend on the argument staying
    // alive.
    out.emplace_back(text);
  }
  return true;
}

// The result is always a tuple, so the caller can walk it while host code
// that runs in between cannot change it.
bool read_dicts(PyObject* value, Ref& out) {
  Ref items = fast_sequence(value, "a sequence of dicts");
  if (!items) return false;
  // A list is copied into a tuple, while a tuple argument is shared as it is. From here on the
  // tuple macros are valid whichever form fast_sequence returned.
  if (PyList_Check(items.get())) {
    items = Ref::steal(PyList_AsTuple(items.get()));
    if (!items) return false;
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(items.get(), i);
    // Checks only that each item is a dict; keys and values are left to whoever walks the result.
    // `out` is set after the last check, so a failure leaves it alone.
    if (!PyDict_Check(item)) {
      type_error_expected("dict", item);
      prefix_error("item %zd: ", i);
      return false;
    }
  }
  out = std::move(items);
  return true;
}

bool read_bytes(PyObject* value, std::vector<uint8_t>& out) {
  // bytes and bytearray are copied in one block. Other sequences go through read_int item by item,
  // so [0, 255] is accepted and [256] fails with "item 0: byte must be in range(0, 256)".
  if (PyBytes_Check(value)) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(value));
    out.assign(data, data + PyBytes_GET_SIZE(value));
    return true;
  }
  if (PyByteArray_Check(value)) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(value));
    out.assign(data, data + PyByteArray_GET_SIZE(value));
    return true;
  }
  Ref items = fast_sequence(value, "bytes or a sequence of ints");
  if (!items) return false;
  out.clear();
  out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.get())));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    // The item is held and the size read again on each turn, because an __index__ method may
    // change the list.
    Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
    int64_t unused = 0;
    uint64_t byte = 0;
    if (!read_int(item.get(), kByte, unused, byte)) {
      prefix_error("item %zd: ", i);
      return false;
    }
    out.push_back(static_cast<uint8_t>(byte));
  }
  return true;
}

bool read_pair(PyObject* value, std::pair<double, double>& out) {
  // Only a tuple will do: a list of two numbers is refused. If the second number fails,
  // `out.first` has already been written, so callers read into a local pair.
  if (!PyTuple_Check(value)) return type_error_expected("a tuple of two numbers", value);
  if (PyTuple_GET_SIZE(value) != 2) {
    PyErr_Format(PyExc_TypeError, "must be a tuple of two numbers, not a tuple of length %zd",
                 PyTuple_GET_SIZE(value));
    return false;
  }
  for (Py_ssize_t i = 0; i < 2; ++i) {
    double& slot = i == 0 ? out.first : out.second;
    if (!read_f64(PyTuple_GET_ITEM(value, i), slot)) {
      prefix_error("item %zd: ", i);
      return false;
    }
  }
  return true;
}

// ---- outputs ---------------------------------------------------------------

template <class V>
void store(const Out& out, V&& value) {
  using T = std::decay_t<V>;
  // `out.ptr` is untyped, so T, deduced from the argument, must be exactly the type behind the
  // slot. This is why callers cast first: storing an int64_t through an int32_t output would write
  // past it.
  if (out.optional) {
    static_cast<std::optional<T>*>(out.ptr)->emplace(std::forward<V>(value));
  } else {
    *static_cast<T*>(out.ptr) = std::forward<V>(value);
  }
}

template <class T>
void reset_optional(const Out& out) {
  static_cast<std::optional<T>*>(out.ptr)->reset();
}

// Makes an output "absent": an empty optional, a null object, an empty Ref.
void clear(const Out& out) {
  // A borrowed object and an owned Ref can express "absent" without an optional, so they are
  // handled before the test that leaves the remaining non-optional outputs untouched.
  if (out.slot == Slot::Object) {
    if (out.optional) reset_optional<PyObject*>(out);
    else *static_cast<PyObject**>(out.ptr) = nullptr;
    return;
  }
  if (out.slot == Slot::OwnedRef) {
    if (out.optional) reset_optional<Ref>(out);
    else static_cast<Ref*>(out.ptr)->reset();
    return;
  }
  if (!out.optional) return;
  switch (out.slot) {
    case Slot::String: reset_optional<std::string>(out); break;
    case Slot::StringView: reset_optional<std::string_view>(out); break;
    case Slot::Bool: reset_optional<bool>(out); break;
    case Slot::I32: reset_optional<int32_t>(out); break;
    case Slot::I64: reset_optional<int64_t>(out); break;
    case Slot::U32: reset_optional<uint32_t>(out); break;
    case Slot::U64: reset_optional<uint64_t>(out); break;
    case Slot::Size: reset_optional<std::size_t>(out); break;
    case Slot::F32: reset_optional<float>(out); break;
    case Slot::F64: reset_optional<double>(out); break;
    case Slot::Pair: reset_optional<std::pair<double, double>>(out); break;
    case Slot::Floats: reset_optional<std::vector<float>>(out); break;
    case Slot::Strings: reset_optional<std::vector<std::string>>(out); break;
    case Slot::Bytes: reset_optional<std::vector<uint8_t>>(out); break;
    case Slot::Object:
    case Slot::OwnedRef:
    case Slot::Other: break;
  }
}

// Two 64-bit integer types can still be distinct C++ types, as on macOS, where std::size_t is
// unsigned long and uint64_t is unsigned long long. Only where they are one type may a Usize value
// go through a U64 slot.
constexpr bool kSizeIsU64 = std::is_same_v<std::size_t, uint64_t>;

// Whether an output of `slot` can hold a value of `kind`.
bool slot_fits(ArgKind kind, Slot slot) {
  // This restores the type check that the untyped output pointer gives up. Matches are exact with
  // no widening, so an I32 parameter cannot fill an I64 output. A Custom output is accepted as it
  // is, since its converter alone interprets the pointer.
  switch (kind) {
    case ArgKind::Str:
    case ArgKind::Path: return slot == Slot::String || slot == Slot::StringView;
    case ArgKind::Bool: return slot == Slot::Bool;
    case ArgKind::I32: return slot == Slot::I32;
    case ArgKind::I64: return slot == Slot::I64;
    case ArgKind::U32: return slot == Slot::U32;
    case ArgKind::U64: return slot == Slot::U64;
    case ArgKind::Usize: return slot == Slot::Size || (kSizeIsU64 && slot == Slot::U64);
    case ArgKind::F32: return slot == Slot::F32;
    case ArgKind::F64: return slot == Slot::F64;
    case ArgKind::Object:
    case ArgKind::Dict:
    case ArgKind::Tuple: return slot == Slot::Object;
    case ArgKind::Pair: return slot == Slot::Pair;
    case ArgKind::FloatSeq: return slot == Slot::Floats;
    case ArgKind::StrSeq: return slot == Slot::Strings;
    case ArgKind::DictSeq: return slot == Slot::OwnedRef;
    case ArgKind::Bytes: return slot == Slot::Bytes;
    case ArgKind::Custom: return true;
  }
  return false;
}

bool convert_signed(PyObject* value, const IntRange& range, const Out& out) {
  int64_t v = 0;
  uint64_t unused = 0;
  if (!read_int(value, range, v, unused)) return false;
  // The slot selects the C++ type to write. The narrowing cast keeps the value, because read_int
  // has already held it to the 32-bit range.
  if (out.slot == Slot::I32) store(out, static_cast<int32_t>(v));
  else store(out, v);
  return true;
}

bool convert_unsigned(PyObject* value, const IntRange& range, const Out& out) {
  int64_t unused = 0;
  uint64_t v = 0;
  if (!read_int(value, range, unused, v)) return false;
  if (out.slot == Slot::U32) store(out, static_cast<uint32_t>(v));
  else if (out.slot == Slot::U64) store(out, static_cast<uint64_t>(v));
  else store(out, static_cast<std::size_t>(v));
  return true;
}

// Converts a value that is not an absent None. `converter` is used only for
// ArgKind::Custom.
bool convert_present(ArgKind kind, Converter converter, PyObject* value, const Out& out) {
  switch (kind) {
    case ArgKind::Str:
    case ArgKind::Path: {
      std::string_view text;
      if (!read_str(value, text)) return false;
      // The length-aware view would keep a null character, but a C file API stops at the first
      // one, so "a\0b" would name the file "a". This is a ValueError and so gets no argument
      // prefix.
      if (kind == ArgKind::Path && text.find('\0') != std::string_view::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return false;
      }
      // A view output borrows the argument's text and must not outlive the argument; a string
      // output gets its own copy.
      if (out.slot == Slot::StringView) store(out, text);
      else store(out, std::string(text));
      return true;
    }
    case ArgKind::Bool: {
      bool flag = false;
      if (!read_bool(value, flag)) return false;
      store(out, flag);
      return true;
    }
    case ArgKind::I32: return convert_signed(value, kI32, out);
    case ArgKind::I64: return convert_signed(value, kI64, out);
    case ArgKind::U32: return convert_unsigned(value, kU32, out);
    case ArgKind::U64: return convert_unsigned(value, kU64, out);
    case ArgKind::Usize: return convert_unsigned(value, kUsize, out);
    case ArgKind::F32:
    case ArgKind::F64: {
      double d = 0.0;
      if (!read_f64(value, d)) return false;
      if (kind == ArgKind::F32) store(out, static_cast<float>(d));
      else store(out, d);
      return true;
    }
    // Stores a borrowed pointer and takes no reference, as do Dict and Tuple below. Code that
    // keeps the object beyond the call has to take its own.
    case ArgKind::Object: store(out, value); return true;
    case ArgKind::Dict:
      if (!PyDict_Check(value)) return type_error_expected("dict", value);
      store(out, value);
      return true;
    case ArgKind::Tuple:
      if (!PyTuple_Check(value)) return type_error_expected("tuple", value);
      store(out, value);
      return true;
    case ArgKind::Pair: {
      std::pair<double, double> pair;
      if (!read_pair(value, pair)) return false;
      store(out, pair);
      return true;
    }
    case ArgKind::FloatSeq: {
      // The vector is filled in place inside the output instead of being moved in. After a failure
      // an optional may therefore be engaged and partly filled, so outputs mean nothing once
      // parsing has returned false.
      if (out.optional) {
        auto& target = *static_cast<std::optional<std::vector<float>>*>(out.ptr);
        if (!target) target.emplace();
        return read_floats(value, *target);
      }
      return read_floats(value, *static_cast<std::vector<float>*>(out.ptr));
    }
    case ArgKind::StrSeq: {
      if (out.optional) {
        auto& target = *static_cast<std::optional<std::vector<std::string>>*>(out.ptr);
        if (!target) target.emplace();
        return read_strings(value, *target);
      }
      return read_strings(value, *static_cast<std::vector<std::string>*>(out.ptr));
    }
    case ArgKind::DictSeq: {
      Ref items;
      if (!read_dicts(value, items)) return false;
      store(out, std::move(items));
      return true;
    }
    case ArgKind::Bytes: {
      if (out.optional) {
        auto& target = *static_cast<std::optional<std::vector<uint8_t>>*>(out.ptr);
        if (!target) target.emplace();
        return read_bytes(value, *target);
      }
      return read_bytes(value, *static_cast<std::vector<uint8_t>*>(out.ptr));
    }
    // The converter gets the raw output pointer. When it returns false it must leave an exception
    // pending, because finish() passes that straight to prefix_error.
    case ArgKind::Custom: return converter(value, out.ptr);
  }
  PyErr_SetString(PyExc_SystemError, "unknown argument kind");
  return false;
}

// ---- binding ---------------------------------------------------------------

std::size_t positional_count(const MethodSpec& spec) {
  std::size_t n = 0;
  // Binding treats the first n parameters as the positional ones, which holds because check_spec
  // rejects a positional parameter placed after a keyword-only one.
  for (const ParamSpec& p : spec.params) n += p.keyword_only ? 0 : 1;
  return n;
}

bool too_many_positional(const MethodSpec& spec, Py_ssize_t given) {
  const std::size_t max = positional_count(spec);
  std::size_t min = 0;
  // A positional parameter without default text is required. With one required and one defaulted
  // parameter, three arguments give "takes from 1 to 2 positional arguments but 3 were given".
  for (const ParamSpec& p : spec.params) min += (!p.keyword_only && p.default_text == nullptr) ? 1 : 0;
  char takes[64];
  if (min == max) std::snprintf(takes, sizeof takes, "%zu", max);
  else std::snprintf(takes, sizeof takes, "from %zu to %zu", min, max);
  PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given", spec.name, takes,
               (min == max && max == 1) ? "" : "s", given, given == 1 ? "was" : "were");
  return false;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as CPython lists missing names.
bool missing_arguments(const MethodSpec& spec, const PyObject* const* values, bool keyword_only) {
  std::string names;
  std::size_t total = 0;
  for (std::size_t i = 0; i < spec.params.size(); ++i) {
    const ParamSpec& p = spec.params[i];
    // Counts before listing, because the separators depend on the total: two names are joined by "
    // and ", while three or more use commas with ", and " before the last. With nothing missing
    // the function returns true and builds no text.
    total += (p.keyword_only == keyword_only && p.default_text == nullptr && values[i] == nullptr) ? 1 : 0;
  }
  if (total == 0) return true;
  std::size_t listed = 0;
  for (std::size_t i = 0; i < spec.params.size(); ++i) {
    const ParamSpec& p = spec.params[i];
    if (p.keyword_only != keyword_only || p.default_text != nullptr || values[i] != nullptr) continue;
    ++listed;
    if (listed > 1) names += total == 2 ? " and " : (listed == total ? ", and " : ", ");
    names += '\'';
    names += p.name;
    names += '\'';
  }
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required %s argument%s: %s", spec.name, total,
               keyword_only ? "keyword-only" : "positional", total == 1 ? "" : "s", names.c_str());
  return false;
}

int find_param(const MethodSpec& spec, PyObject* keyword) {
  for (std::size_t i = 0; i < spec.params.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, spec.params[i].name) == 0) return static_cast<int>(i);
  }
  return -1;
}

bool bind_keyword(const MethodSpec& spec, PyObject* keyword, PyObject* value, PyObject** values) {
  const int index = find_param(spec, keyword);
  if (index < 0) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec.name, keyword);
    return false;
  }
  // A filled entry means the parameter was already given, by position or by an earlier keyword, as
  // with f(1, a=2) when `a` is the first parameter.
  if (values[index] != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", spec.name,
                 spec.params[static_cast<std::size_t>(index)].name);
    return false;
  }
  // The table holds borrowed references; the call's own arguments keep the objects alive.
  values[index] = value;
  return true;
}

bool check_outputs(const MethodSpec& spec, const Out* outs, std::size_t count) {
  // Must run before any binding: the value tables have kMaxParams entries, and `outs` is indexed
  // by parameter. A mismatch is a mistake in the binding code and not in the host's call, hence
  // SystemError.
  if (count != spec.params.size() || count > kMaxParams) {
    PyErr_Format(PyExc_SystemError, "%s(): %zu outputs for %zu parameters", spec.name, count, spec.params.size());
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const ParamSpec& p = spec.params[i];
    const bool nullable_slot = outs[i].slot == Slot::Object || outs[i].slot == Slot::OwnedRef;
    // A parameter that accepts None needs an output that can show it, so a nullable I64 must go to
    // an optional<int64_t>. A Custom output is exempt from this check.
    const bool absent_representable = outs[i].optional || nullable_slot || p.kind == ArgKind::Custom;
    if (!slot_fits(p.kind, outs[i].slot) || (p.nullable && !absent_representable)) {
      PyErr_Format(PyExc_SystemError, "%s(): output for argument '%s' has the wrong type", spec.name, p.name);
      return false;
    }
  }
  return true;
}

// Runs once the arguments are bound: missing checks, then conversions in
// parameter order.
bool finish(const MethodSpec& spec, PyObject** values, const Out* outs) {
  // Missing positional arguments are reported before missing keyword-only ones, so a call lacking
  // both names just the positional ones.
  if (!missing_arguments(spec, values, false) || !missing_arguments(spec, values, true)) return false;
  for (std::size_t i = 0; i < spec.params.size(); ++i) {
    PyObject* value = values[i];
    // The argument was omitted and has a default. The output is not touched, so the value the
    // caller initialized it with is the effective default; default_text marks the parameter as
    // optional and appears in the signature.
    if (value == nullptr) continue;
    const ParamSpec& p = spec.params[i];
    // None for a nullable parameter never reaches a converter, not even a Custom one. Without the
    // nullable flag it is converted like any other value, and a Str parameter reports "must be
    // str, not NoneType".
    if (p.nullable && value == Py_None) {
      clear(outs[i]);
      continue;
    }
    if (!convert_present(p.kind, p.converter, value, outs[i])) {
      prefix_error("argument '%s': ", p.name);
      return false;
    }
  }
  return true;
}

}  // namespace

// The prefix is passed as data and not as the format, so a percent sign in it stays literal.
void prefix_conversion_error(const std::string& prefix) { prefix_error("%s", prefix.c_str()); }

bool read_doubles(PyObject* value, std::vector<double>& out) { return read_numbers(value, out); }

bool is_numpy_bool(PyObject* value) {
  // NumPy releases differ in what they call this scalar type, so both names are accepted.
  const char* name = type_name(value);
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

namespace detail {

bool parse_fastcall(const MethodSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    const Out* outs, std::size_t count) {
  if (!check_outputs(spec, outs, count)) return false;
  // Starts all null, and null means "not given" to the duplicate and missing checks.
  PyObject* values[kMaxParams] = {};
  const auto positional = static_cast<Py_ssize_t>(positional_count(spec));
  // Surplus positionals are skipped for now and reported after the keywords, so an unexpected
  // keyword is the error shown when a call has both faults.
  for (Py_ssize_t i = 0; i < nargs && i < positional; ++i) values[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // Keyword values follow the positionals in the same array, in the order of `kwnames`. For
      // f(1, b=2), nargs is 1 and the value of `b` is args[1].
      if (!bind_keyword(spec, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], values)) return false;
    }
  }
  if (nargs > positional) return too_many_positional(spec, nargs);
  return finish(spec, values, outs);
}

bool parse_tuple_call(const MethodSpec& spec, PyObject* args, PyObject* kwargs, const Out* outs,
                      std::size_t count) {
  if (!check_outputs(spec, outs, count)) return false;
  PyObject* values[kMaxParams] = {};
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  const auto positional = static_cast<Py_ssize_t>(positional_count(spec));
  for (Py_ssize_t i = 0; i < nargs && i < positional; ++i) values[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // A call through ** can bring in keys that are not str, and the name comparison in
      // find_param needs a str.
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", spec.name);
        return false;
      }
      if (!bind_keyword(spec, key, value, values)) return false;
    }
  }
  if (nargs > positional) return too_many_positional(spec, nargs);
  return finish(spec, values, outs);
}

bool convert_value(ArgKind kind, PyObject* value, const Out& out) {
  // Custom is refused because no converter can be passed in here; that also makes the null
  // converter handed on below harmless to the other kinds.
  if (kind == ArgKind::Custom || !slot_fits(kind, out.slot)) {
    PyErr_SetString(PyExc_SystemError, "convert(): output has the wrong type for the kind");
    return false;
  }
  // With no spec there is no nullable flag, so the output's own type decides: None empties an
  // optional, and for a non-optional output it is converted like any other value.
  if (out.optional && value == Py_None) {
    clear(out);
    return true;
  }
  return convert_present(kind, nullptr, value, out);
}

}  // namespace detail

// ---- docstrings --------------------------------------------------------------

std::string text_signature(const MethodSpec& spec) {
  std::string sig = spec.name;
  sig += '(';
  bool first = true;
  auto separate = [&] {
    if (!first) sig += ", ";
    first = false;
  };
  // The leading '$' is CPython's mark for the bound first parameter, which inspect leaves out for
  // a bound method. A method on an instance with `a` and a keyword-only `b` gives "f($self, a, *,
  // b=10)".
  if (spec.receiver == Receiver::Self) {
    separate();
    sig += "$self";
  } else if (spec.receiver == Receiver::Module) {
    separate();
    sig += "$module";
  }
  bool star_written = false;
  for (const ParamSpec& p : spec.params) {
    // A single '*' goes before the first keyword-only parameter, and everything after it is
    // keyword-only by the order check_spec enforces.
    if (p.keyword_only && !star_written) {
      separate();
      sig += '*';
      star_written = true;
    }
    separate();
    sig += p.name;
    if (p.default_text != nullptr) {
      sig += '=';
      sig += p.default_text;
    }
  }
  sig += ')';
  return sig;
}

std::string method_doc(const MethodSpec& spec) {
  std::string doc = text_signature(spec);
  // CPython looks for this exact separator after a signature that starts with the function's name.
  // It exposes the part before as __text_signature__ and the rest as __doc__.
  doc += "\n--\n\n";
  doc += spec.doc != nullptr ? spec.doc : "";
  return doc;
}

std::string check_spec(const MethodSpec& spec) {
  const std::string where = std::string(spec.name != nullptr ? spec.name : "<unnamed>") + "(): ";
  if (spec.name == nullptr || *spec.name == '\0') return where + "no name";
  if (spec.params.size() > kMaxParams) return where + "too many parameters";
  bool seen_default = false;
  bool seen_keyword_only = false;
  for (std::size_t i = 0; i < spec.params.size(); ++i) {
    const ParamSpec& p = spec.params[i];
    // Must come before the duplicate search: strcmp needs non-null names, and by then all earlier
    // ones have passed this test.
    if (p.name == nullptr || *p.name == '\0') return where + "parameter without a name";
    for (std::size_t j = 0; j < i; ++j) {
      if (std::strcmp(spec.params[j].name, p.name) == 0) return where + "parameter '" + p.name + "' twice";
    }
    if (p.kind == ArgKind::Custom && p.converter == nullptr) return where + "'" + p.name + "' has no converter";
    if (p.keyword_only) {
      seen_keyword_only = true;
      // Keyword-only parameters skip the default-order rule, since Python allows a required one
      // after one with a default.
      continue;
    }
    if (seen_keyword_only) return where + "positional '" + p.name + "' after a keyword-only parameter";
    if (p.default_text != nullptr) seen_default = true;
    else if (seen_default) return where + "required '" + p.name + "' after a parameter with a default";
  }
  return std::string();
}

}  // namespace keldarium::pylayer
