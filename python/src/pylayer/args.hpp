// Declarative argument handling for every method, constructor and function
// of the module. Each callable is described once by a MethodSpec: its name,
// its receiver, its parameters (name, kind, the default as the signature
// shows it, whether None means "not given", whether it is keyword-only) and
// its docstring. From that one description come both the docstring with the
// text signature that `inspect.signature` reads and the parsing of a call:
// binding positional and keyword arguments the way a Python function does,
// then converting each bound value, in parameter order, into a C++ output.
//
// Error texts, all raised with the interpreter's built-in exception types:
//   TypeError  "NAME() missing 1 required positional argument: 'x'"
//   TypeError  "NAME() takes from 1 to 3 positional arguments but 4 were given"
//   TypeError  "NAME() got an unexpected keyword argument 'z'"
//   TypeError  "NAME() got multiple values for argument 'x'"
//   TypeError  "argument 'x': <reason>"   (a value that does not convert)
//   OverflowError "argument 'x': <reason>" (an int outside the output's range)
// A conversion that fails with any other exception (a host __float__ raising
// ValueError, say) lets that exception through unchanged.
//
// Defaults: the parser writes an output only when its argument was passed
// (or, for a nullable parameter, resets it to "absent" when None was passed).
// The caller initialises each output to the parameter's default, and the
// default text in the ParamSpec is what the signature shows for it.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pylayer/ref.hpp"

namespace keldarium::pylayer {

// What a parameter accepts and the C++ type it is converted to. A nullable
// parameter converts into std::optional<T> (PyObject* and Ref outputs are
// null or empty instead).
enum class ArgKind : uint8_t {
  Str,       // str -> std::string or std::string_view (UTF-8, valid for the call)
  Path,      // a file-system name: as Str, but a NUL character raises ValueError
             // "embedded null byte" (as the interpreter's own file functions do),
             // since the C file functions would end the name there
  Bool,      // bool or a NumPy bool scalar -> bool; an int is refused
  I32,       // any object with __index__ -> int32_t
  I64,       // -> int64_t
  U32,       // -> uint32_t; negative values raise OverflowError
  U64,       // -> uint64_t
  Usize,     // -> size_t
  F32,       // anything with __float__ or __index__ -> float (narrowed from double)
  F64,       // -> double
  Object,    // any object -> PyObject* (borrowed for the call)
  Dict,      // dict or subclass -> PyObject* (borrowed)
  Tuple,     // tuple or subclass -> PyObject* (borrowed)
  Pair,      // tuple of exactly two numbers -> std::pair<double, double>
  FloatSeq,  // sequence of numbers, not str -> std::vector<float>
  StrSeq,    // sequence of str, not str itself -> std::vector<std::string>
  DictSeq,   // sequence of dicts, not str -> Ref to a list or tuple of those dicts
  Bytes,     // bytes, bytearray or a sequence of ints 0..255, not str -> std::vector<uint8_t>
  Custom,    // ParamSpec::converter decides; its output type is its own business
};

// Converts one bound value into *out; returns false with a Python exception
// set. A TypeError or OverflowError it raises gets the argument's name put in
// front of its message.
using Converter = bool (*)(PyObject* value, void* out);

struct ParamSpec {
  const char* name = nullptr;
  ArgKind kind = ArgKind::Object;
  // The default as the text signature shows it ("0.5", "\"default\"",
  // "None", "..."); null for a required parameter.
  const char* default_text = nullptr;
  // None is accepted and means "not given": the output becomes absent.
  bool nullable = false;
  bool keyword_only = false;
  Converter converter = nullptr;

  // A parameter that is not required; `text` is how the signature shows the
  // default. None is still refused unless nullable() is added.
  constexpr ParamSpec defaults_to(const char* text) const {
    ParamSpec p = *this;
    p.default_text = text;
    return p;
  }
  // Accepts None as "not given" without making the parameter optional.
  constexpr ParamSpec or_none() const {
    ParamSpec p = *this;
    p.nullable = true;
    return p;
  }
  // The common `name=None` parameter: default None, and None means absent.
  constexpr ParamSpec optional() const { return defaults_to("None").or_none(); }
  constexpr ParamSpec kw_only() const {
    ParamSpec p = *this;
    p.keyword_only = true;
    return p;
  }
};

constexpr ParamSpec param(const char* name, ArgKind kind) {
  ParamSpec p;
  p.name = name;
  p.kind = kind;
  return p;
}

constexpr ParamSpec custom_param(const char* name, Converter converter) {
  ParamSpec p = param(name, ArgKind::Custom);
  p.converter = converter;
  return p;
}

// How the callable is reached; decides the leading entry of the signature.
enum class Receiver : uint8_t {
  Self,    // instance method: "($self, ...)"
  Module,  // module-level function: "($module, ...)"
  Static,  // static method: "(...)"
  Type,    // constructor, described in the class docstring: "Name(...)"
};

// The longest parameter list a callable may declare.
inline constexpr std::size_t kMaxParams = 32;

struct MethodSpec {
  const char* name = nullptr;
  Receiver receiver = Receiver::Self;
  std::span<const ParamSpec> params;
  // Docstring text after the signature; may be empty.
  const char* doc = "";
};

// "name($self, a, b=None, *, c=1)": parameters in table order, a "*" before
// the first keyword-only one.
std::string text_signature(const MethodSpec& spec);

// The docstring CPython expects when it derives __text_signature__:
// the text signature, "\n--\n\n", then the description.
std::string method_doc(const MethodSpec& spec);

// Checks that a table is one Python could have declared: names present and
// distinct, required positional parameters before defaulted ones, keyword-only
// parameters last, Custom kinds with a converter, at most kMaxParams.
// Returns an empty string when it is, else what is wrong.
std::string check_spec(const MethodSpec& spec);

namespace detail {

// The C++ type behind one output, recovered from the output's static type so
// that a table and the outputs of its call cannot silently disagree.
enum class Slot : uint8_t {
  String,
  StringView,
  Bool,
  I32,
  I64,
  U32,
  U64,
  Size,  // size_t where it is a type of its own (not uint64_t)
  F32,
  F64,
  Object,
  OwnedRef,
  Pair,
  Floats,
  Strings,
  Bytes,
  Other,  // only a Custom parameter takes it
};

struct Out {
  void* ptr;
  Slot slot;
  bool optional;
};

template <class T>
constexpr Slot slot_of() {
  if constexpr (std::is_same_v<T, std::string>) return Slot::String;
  else if constexpr (std::is_same_v<T, std::string_view>) return Slot::StringView;
  else if constexpr (std::is_same_v<T, bool>) return Slot::Bool;
  else if constexpr (std::is_same_v<T, int32_t>) return Slot::I32;
  else if constexpr (std::is_same_v<T, int64_t>) return Slot::I64;
  else if constexpr (std::is_same_v<T, uint32_t>) return Slot::U32;
  else if constexpr (std::is_same_v<T, uint64_t>) return Slot::U64;
  else if constexpr (std::is_same_v<T, std::size_t>) return Slot::Size;
  else if constexpr (std::is_same_v<T, float>) return Slot::F32;
  else if constexpr (std::is_same_v<T, double>) return Slot::F64;
  else if constexpr (std::is_same_v<T, PyObject*>) return Slot::Object;
  else if constexpr (std::is_same_v<T, Ref>) return Slot::OwnedRef;
  else if constexpr (std::is_same_v<T, std::pair<double, double>>) return Slot::Pair;
  else if constexpr (std::is_same_v<T, std::vector<float>>) return Slot::Floats;
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return Slot::Strings;
  else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) return Slot::Bytes;
  else return Slot::Other;
}

template <class T>
struct OutOf {
  static Out make(T& out) { return Out{&out, slot_of<T>(), false}; }
};

template <class T>
struct OutOf<std::optional<T>> {
  static Out make(std::optional<T>& out) { return Out{&out, slot_of<T>(), true}; }
};

// Binds a vectorcall-style call (positional args, then keyword values named
// by kwnames) and converts it into outs[0..count).
bool parse_fastcall(const MethodSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    const Out* outs, std::size_t count);

// The same for a classic call: an args tuple and a kwargs dict (or null), as
// tp_new and tp_init receive them.
bool parse_tuple_call(const MethodSpec& spec, PyObject* args, PyObject* kwargs, const Out* outs,
                      std::size_t count);

}  // namespace detail

// Parses one METH_FASTCALL | METH_KEYWORDS call into `outs`, one per
// parameter in table order. Returns false with a Python exception set.
template <class... T>
bool parse_args(const MethodSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                T&... outs) {
  const detail::Out table[] = {detail::OutOf<T>::make(outs)..., detail::Out{nullptr, detail::Slot::Other, false}};
  return detail::parse_fastcall(spec, args, nargs, kwnames, table, sizeof...(T));
}

// Parses a call given as an args tuple and a kwargs dict (which may be null).
template <class... T>
bool parse_tuple_args(const MethodSpec& spec, PyObject* args, PyObject* kwargs, T&... outs) {
  const detail::Out table[] = {detail::OutOf<T>::make(outs)..., detail::Out{nullptr, detail::Slot::Other, false}};
  return detail::parse_tuple_call(spec, args, kwargs, table, sizeof...(T));
}

namespace detail {
bool convert_value(ArgKind kind, PyObject* value, const Out& out);
}  // namespace detail

// Converts one value with the rules of a parameter of `kind`, for code that
// reads values from elsewhere (dict entries, items of a sequence). The error
// names no argument. An std::optional output takes None as absent; any other
// output refuses None as a parameter would.
template <class T>
bool convert(ArgKind kind, PyObject* value, T& out) {
  return detail::convert_value(kind, value, detail::OutOf<T>::make(out));
}

// Puts `prefix` in front of the message of a pending TypeError or
// OverflowError, keeping its type, as the parser does with "argument 'x': ";
// any other pending exception is left as it is. For values read from inside
// an argument ("inputs[2]: namespace: ") and for conversions done after
// parsing (a dict turned into JSON).
void prefix_conversion_error(const std::string& prefix);

// A sequence of numbers, or a one-dimensional float32 or float64 buffer, as
// FloatSeq reads it but kept in double precision: for values that need
// double's range or digits. False with a Python exception set.
bool read_doubles(PyObject* value, std::vector<double>& out);

// True for NumPy's bool scalar type, found by name so NumPy is never imported.
bool is_numpy_bool(PyObject* value);

}  // namespace keldarium::pylayer
