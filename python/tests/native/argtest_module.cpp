// `_keldarium_argtest`: a test-only module whose functions are declared
// through the same spec tables as the real module and hand back what the
// argument layer made of their arguments, so the Python tests can check
// binding, conversion, defaults, None handling and the text signatures.
//
//   kinds(...)     every argument kind, each with a default; returns a dict
//   nullable(...)  the nullable form of every kind, default None; a dict
//   bind(...)      positional, defaulted and keyword-only parameters
//   one(x), three(a, b, c), nothing()   for the arity messages
//   convert(kind, value)   the single-value conversion outside a call
//   Probe(a, b=2)  a heap type: constructor, method and static method
#include <Python.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pylayer/args.hpp"
#include "pylayer/ref.hpp"
#include "pylayer/registry.hpp"

namespace keldarium::argtest {
namespace {

using pylayer::ArgKind;
using pylayer::custom_param;
using pylayer::MethodSpec;
using pylayer::param;
using pylayer::ParamSpec;
using pylayer::Receiver;
using pylayer::Ref;

// ---- C++ values back to Python -------------------------------------------

PyObject* new_ref(PyObject* v) {
  // Gives callers a reference of their own to a pointer they only borrow; `v` must not be null,
  // because Py_INCREF dereferences it.
  Py_INCREF(v);
  return v;
}

// Every to_py overload returns a new reference, or null with an exception set. The length is
// passed explicitly, so embedded NUL characters survive; bytes that are not valid UTF-8 make the
// call fail.
PyObject* to_py(const std::string& v) { return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())); }
PyObject* to_py(std::string_view v) { return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())); }
// The exact bool overload keeps a flag from being promoted to an integer, so the tests see True or
// False rather than 1 or 0.
PyObject* to_py(bool v) { return PyBool_FromLong(v); }
PyObject* to_py(int32_t v) { return PyLong_FromLong(v); }
PyObject* to_py(int64_t v) { return PyLong_FromLongLong(v); }
PyObject* to_py(uint32_t v) { return PyLong_FromUnsignedLong(v); }
PyObject* to_py(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_py(float v) { return PyFloat_FromDouble(v); }
PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
// Null means "no object was passed" and becomes Ellipsis, which stays distinct from an explicit
// None. Without this overload a PyObject* would convert implicitly to bool.
PyObject* to_py(PyObject* v) { return new_ref(v != nullptr ? v : Py_Ellipsis); }
PyObject* to_py(const Ref& v) { return to_py(v.get()); }
PyObject* to_py(const std::pair<double, double>& v) { return Py_BuildValue("(dd)", v.first, v.second); }
// Being a non-template, this overload wins over the vector template below, so byte data comes back
// as bytes and not as a list of ints.
PyObject* to_py(const std::vector<uint8_t>& v) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size()));
}
// Builds a list by calling to_py on each element. The element overloads have to be declared above
// this point: lookup through the argument's own namespace does not search this one for standard or
// built-in types.
template <class T>
PyObject* to_py(const std::vector<T>& v) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* item = to_py(v[i]);
    // Leaving here drops the partly filled list; its unset slots are still null, which list
    // deallocation accepts.
    if (item == nullptr) return nullptr;
    // PyList_SET_ITEM steals the reference to `item`, so it must not be released here as well.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}
// An empty optional becomes None and a set one is converted by its contained type, so
// optional<vector<float>> gives None or a list of floats. It stands after the other overloads so
// that they are all visible to it.
template <class T>
PyObject* to_py(const std::optional<T>& v) {
  if (!v) Py_RETURN_NONE;
  return to_py(*v);
}

// {name: value} in parameter order.
template <class... T>
PyObject* result_dict(const MethodSpec& spec, const T&... values) {
  // The values must follow the order of spec.params and must not outnumber them, since names are
  // matched to values purely by position through `i`.
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  std::size_t i = 0;
  bool ok = true;
  auto put = [&](const auto& value) {
    // After one failure the remaining values are skipped, so no further Python API calls run with
    // an exception pending.
    if (!ok) return;
    Ref item = Ref::steal(to_py(value));
    // PyDict_SetItemString takes its own reference, unlike PyList_SET_ITEM, so `item` still
    // releases the one from to_py. A null item short-circuits and keeps the exception already set.
    ok = item && PyDict_SetItemString(dict.get(), spec.params[i].name, item.get()) == 0;
    ++i;
  };
  (put(values), ...);
  // On failure the dict is released by its Ref, and the caller gets null with the first exception
  // still set.
  return ok ? dict.release() : nullptr;
}

// Accepts an even int; refuses anything else with TypeError, and a negative
// even int with ValueError (which must reach the caller unchanged).
bool even_int(PyObject* value, void* out) {
  // PyLong_Check also admits subclasses of int, bool among them: False passes as 0, while True
  // counts as 1 and is refused below as odd.
  if (!PyLong_Check(value)) {
    PyErr_Format(PyExc_TypeError, "expected an even int, got %.200s", Py_TYPE(value)->tp_name);
    return false;
  }
  const long long v = PyLong_AsLongLong(value);
  // -1 is both the error marker and a possible value, so PyErr_Occurred tells them apart. An int
  // too large for long long leaves OverflowError set; a genuine -1 goes on to the parity test.
  if (v == -1 && PyErr_Occurred()) return false;
  // The remainder takes the sign of `v` in C++, -3 % 2 being -1, so the test compares with 0 and
  // not with 1. Parity comes before sign: -3 gives TypeError and -4 gives ValueError.
  if (v % 2 != 0) {
    PyErr_SetString(PyExc_TypeError, "expected an even int, got an odd one");
    return false;
  }
  if (v < 0) {
    PyErr_SetString(PyExc_ValueError, "negative even int");
    return false;
  }
  // `out` arrives untyped, so any parameter using this converter must be bound to a
  // std::optional<int64_t>, as `even` is in kinds() and nullable(). With a null `out` the value is
  // only checked.
  if (auto* slot = static_cast<std::optional<int64_t>*>(out); slot != nullptr) *slot = v;
  return true;
}

// ---- kinds -----------------------------------------------------------------

constexpr ParamSpec kKindsParams[] = {
    param("s", ArgKind::Str).defaults_to("'s'"),
    param("view", ArgKind::Str).defaults_to("'v'"),
    param("flag", ArgKind::Bool).defaults_to("False"),
    param("i32", ArgKind::I32).defaults_to("-1"),
    param("i64", ArgKind::I64).defaults_to("-2"),
    param("u32", ArgKind::U32).defaults_to("3"),
    param("u64", ArgKind::U64).defaults_to("4"),
    param("usize", ArgKind::Usize).defaults_to("5"),
    param("f32", ArgKind::F32).defaults_to("0.5"),
    param("f64", ArgKind::F64).defaults_to("604800.0"),
    param("obj", ArgKind::Object).defaults_to("..."),
    param("d", ArgKind::Dict).defaults_to("..."),
    param("t", ArgKind::Tuple).defaults_to("..."),
    param("pair", ArgKind::Pair).defaults_to("(0.0, 1.0)"),
    param("floats", ArgKind::FloatSeq).defaults_to("[]"),
    param("strs", ArgKind::StrSeq).defaults_to("[]"),
    param("dicts", ArgKind::DictSeq).defaults_to("..."),
    param("data", ArgKind::Bytes).defaults_to("b''"),
    custom_param("even", even_int).defaults_to("0"),
};
// The defaults_to texts above are strings; the values a call really falls back on are the initial
// values of the locals in kinds(). Change both together.
constexpr MethodSpec kKinds{"kinds", Receiver::Module, kKindsParams,
                            "Returns every argument as the argument layer converted it."};

PyObject* kinds(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Each local starts at its parameter's default and keeps it when the argument is absent.
  std::string s = "s";
  std::string_view view = "v";
  bool flag = false;
  int32_t i32 = -1;
  int64_t i64 = -2;
  uint32_t u32 = 3;
  uint64_t u64 = 4;
  std::size_t usize = 5;
  float f32 = 0.5f;
  double f64 = 604800.0;
  // The object kinds start as null, which to_py reports as Ellipsis, in line with their "..."
  // default text.
  PyObject* obj = nullptr;
  PyObject* d = nullptr;
  PyObject* t = nullptr;
  std::pair<double, double> pair{0.0, 1.0};
  std::vector<float> floats;
  std::vector<std::string> strs;
  Ref dicts;
  std::vector<uint8_t> data;
  // An optional even though the parameter is not nullable, because even_int writes through a
  // pointer to std::optional<int64_t>.
  std::optional<int64_t> even = 0;
  // The outputs are bound by position, so their order must be that of kKindsParams.
  if (!pylayer::parse_args(kKinds, args, nargs, kwnames, s, view, flag, i32, i64, u32, u64, usize, f32, f64, obj, d,
                           t, pair, floats, strs, dicts, data, even)) {
    return nullptr;
  }
  // The cast matters where std::size_t is a different type from uint64_t, even at the same width:
  // to_py would then have no exact overload and the call would be ambiguous.
  return result_dict(kKinds, s, view, flag, i32, i64, u32, u64, static_cast<uint64_t>(usize), f32, f64, obj, d, t,
                     pair, floats, strs, dicts, data, even);
}

// ---- nullable ----------------------------------------------------------------

constexpr ParamSpec kNullableParams[] = {
    param("s", ArgKind::Str).optional(),
    param("view", ArgKind::Str).optional(),
    param("flag", ArgKind::Bool).optional(),
    param("i32", ArgKind::I32).optional(),
    param("i64", ArgKind::I64).optional(),
    param("u32", ArgKind::U32).optional(),
    param("u64", ArgKind::U64).optional(),
    param("usize", ArgKind::Usize).optional(),
    param("f32", ArgKind::F32).optional(),
    param("f64", ArgKind::F64).optional(),
    param("obj", ArgKind::Object).optional(),
    param("d", ArgKind::Dict).optional(),
    param("t", ArgKind::Tuple).optional(),
    param("pair", ArgKind::Pair).optional(),
    param("floats", ArgKind::FloatSeq).optional(),
    param("strs", ArgKind::StrSeq).optional(),
    param("dicts", ArgKind::DictSeq).optional(),
    param("data", ArgKind::Bytes).optional(),
    custom_param("even", even_int).optional(),
    // Nullable yet required, like a target id that must be passed but may be None.
    param("target", ArgKind::Str).or_none().defaults_to("'x'"),
};
// Adding a kind means extending the parameter list, the locals in nullable(), the parse_args call
// and the result_dict call, all in the same order.
constexpr MethodSpec kNullable{"nullable", Receiver::Module, kNullableParams,
                               "Every kind in its nullable form; None and absent both come back as None."};

PyObject* nullable(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The optionals start empty, and an empty optional is what to_py turns into None.
  std::optional<std::string> s;
  std::optional<std::string_view> view;
  std::optional<bool> flag;
  std::optional<int32_t> i32;
  std::optional<int64_t> i64;
  std::optional<uint32_t> u32;
  std::optional<uint64_t> u64;
  std::optional<std::size_t> usize;
  std::optional<float> f32;
  std::optional<double> f64;
  // Object kinds need no optional, since a null pointer already expresses absence.
  PyObject* obj = nullptr;
  PyObject* d = nullptr;
  PyObject* t = nullptr;
  std::optional<std::pair<double, double>> pair;
  std::optional<std::vector<float>> floats;
  std::optional<std::vector<std::string>> strs;
  Ref dicts;
  std::optional<std::vector<uint8_t>> data;
  std::optional<int64_t> even;
  // Unlike the locals above, this one starts with a value, so a call that leaves `target` out
  // reports 'x', as its default text says.
  std::optional<std::string> target = "x";
  if (!pylayer::parse_args(kNullable, args, nargs, kwnames, s, view, flag, i32, i64, u32, u64, usize, f32, f64, obj,
                           d, t, pair, floats, strs, dicts, data, even, target)) {
    return nullptr;
  }
  // Absent objects come back as None here, unlike in kinds().
  auto none_if_null = [](PyObject* o) { return o != nullptr ? o : Py_None; };
  // Converts the contained value to a type with an exact to_py overload while keeping the empty
  // state, so an absent `usize` still becomes None and not 0.
  std::optional<uint64_t> usize64;
  if (usize) usize64 = static_cast<uint64_t>(*usize);
  // none_if_null yields a borrowed pointer, Py_None included; to_py adds the reference that
  // result_dict then manages.
  return result_dict(kNullable, s, view, flag, i32, i64, u32, u64, usize64, f32, f64, none_if_null(obj),
                     none_if_null(d), none_if_null(t), pair, floats, strs, none_if_null(dicts.get()), data, even,
                     target);
}

// ---- binding -----------------------------------------------------------------

constexpr ParamSpec kBindParams[] = {
    param("a", ArgKind::Object),
    param("b", ArgKind::Object),
    param("c", ArgKind::Object).optional(),
    param("d", ArgKind::Object).defaults_to("4"),
    param("e", ArgKind::Object).kw_only(),
    param("f", ArgKind::Object).defaults_to("6").kw_only(),
};
// `a`, `b` and the keyword-only `e` have no default, so a call must supply them; the rest may be
// left out.
constexpr MethodSpec kBind{"bind", Receiver::Module, kBindParams, ""};

PyObject* bind(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Null starts make omission visible, so declared defaults are not substituted: bind(1, 2, e=5)
  // reports 5 for `e` but Ellipsis for `c`, `d` and `f`, not 4 or 6.
  PyObject *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr, *e = nullptr, *f = nullptr;
  if (!pylayer::parse_args(kBind, args, nargs, kwnames, a, b, c, d, e, f)) return nullptr;
  // Ellipsis marks a parameter that was not passed.
  return result_dict(kBind, a, b, c, d, e, f);
}

constexpr ParamSpec kOneParams[] = {param("x", ArgKind::I64)};
constexpr MethodSpec kOne{"one", Receiver::Module, kOneParams, "One required int."};

PyObject* one(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  int64_t x = 0;
  if (!pylayer::parse_args(kOne, args, nargs, kwnames, x)) return nullptr;
  return PyLong_FromLongLong(x);
}

constexpr ParamSpec kThreeParams[] = {param("a", ArgKind::Str), param("b", ArgKind::Str), param("c", ArgKind::Str)};
constexpr MethodSpec kThree{"three", Receiver::Module, kThreeParams, "Three required str."};

PyObject* three(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The views own no characters, so their contents must be copied into Python objects before this
  // call returns, which Py_BuildValue does.
  std::string_view a, b, c;
  if (!pylayer::parse_args(kThree, args, nargs, kwnames, a, b, c)) return nullptr;
  return Py_BuildValue("(s#s#s#)", a.data(), static_cast<Py_ssize_t>(a.size()), b.data(),
                       static_cast<Py_ssize_t>(b.size()), c.data(), static_cast<Py_ssize_t>(c.size()));
}

constexpr MethodSpec kNothing{"nothing", Receiver::Module, {}, "Takes no argument."};

PyObject* nothing(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Parsing still runs with no outputs, so that arguments passed to a function declaring none are
  // noticed.
  if (!pylayer::parse_args(kNothing, args, nargs, kwnames)) return nullptr;
  Py_RETURN_NONE;
}

// ---- single-value conversion ----------------------------------------------------

constexpr ParamSpec kConvertParams[] = {param("kind", ArgKind::Str), param("value", ArgKind::Object)};
// `value` is declared as a plain object so that it reaches convert_as untouched; the conversion
// under test happens there.
constexpr MethodSpec kConvert{"convert", Receiver::Module, kConvertParams,
                              "Converts `value` as a parameter of the named kind would, into an optional output."};

// The caller picks both the kind and the C++ type `T` that receives it. The optional output lets
// an empty result come back as None.
template <class T>
PyObject* convert_as(ArgKind kind, PyObject* value) {
  std::optional<T> out;
  if (!pylayer::convert(kind, value, out)) return nullptr;
  return to_py(out);
}

PyObject* convert(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string_view kind;
  PyObject* value = nullptr;
  if (!pylayer::parse_args(kConvert, args, nargs, kwnames, kind, value)) return nullptr;
  // Kind names are matched exactly, and only those listed here are known; anything else ends in
  // the ValueError below.
  if (kind == "str") return convert_as<std::string>(ArgKind::Str, value);
  if (kind == "bool") return convert_as<bool>(ArgKind::Bool, value);
  if (kind == "u32") return convert_as<uint32_t>(ArgKind::U32, value);
  if (kind == "i64") return convert_as<int64_t>(ArgKind::I64, value);
  if (kind == "f64") return convert_as<double>(ArgKind::F64, value);
  if (kind == "floats") return convert_as<std::vector<float>>(ArgKind::FloatSeq, value);
  if (kind == "bytes") return convert_as<std::vector<uint8_t>>(ArgKind::Bytes, value);
  // The one entry whose kind and output type disagree, U64 against std::string, so tests can see
  // how the argument layer answers such a pairing.
  if (kind == "mismatch") return convert_as<std::string>(ArgKind::U64, value);
  // A string_view need not end in NUL, so it is copied into a std::string for the %s format; that
  // temporary lives until the call has finished.
  PyErr_Format(PyExc_ValueError, "unknown kind %.100s", std::string(kind).c_str());
  return nullptr;
}

// ---- Probe -----------------------------------------------------------------------

struct ProbeObject {
  // The header must come first for the casts between PyObject* and ProbeObject* to hold. `parsed`
  // is an owned reference to the dict made in probe_new.
  PyObject_HEAD
  PyObject* parsed;
};

constexpr ParamSpec kProbeNewParams[] = {param("a", ArgKind::Str), param("b", ArgKind::I64).defaults_to("2")};
constexpr MethodSpec kProbeNew{"Probe", Receiver::Type, kProbeNewParams, "A probe of constructor parsing."};

PyObject* probe_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  std::string a;
  int64_t b = 2;
  // A tp_new slot receives a tuple and a dict instead of a fastcall array, hence the separate
  // parser.
  if (!pylayer::parse_tuple_args(kProbeNew, args, kwargs, a, b)) return nullptr;
  // The dict is built before the object is allocated, so a failure up to here never leaves a Probe
  // with a null `parsed`.
  Ref parsed = Ref::steal(result_dict(kProbeNew, a, b));
  if (!parsed) return nullptr;
  // For a heap type the default tp_alloc also takes a reference to the type, which probe_dealloc
  // gives back.
  auto* self = reinterpret_cast<ProbeObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  // Ownership of the dict passes from the Ref to the object; probe_dealloc releases it.
  self->parsed = parsed.release();
  return reinterpret_cast<PyObject*>(self);
}

void probe_dealloc(PyObject* self) {
  // The type is fetched first because `self` cannot be read after tp_free, and it is released last
  // because tp_free is reached through it.
  PyTypeObject* type = Py_TYPE(self);
  Py_CLEAR(reinterpret_cast<ProbeObject*>(self)->parsed);
  type->tp_free(self);
  Py_DECREF(type);
}

constexpr MethodSpec kProbeParsed{"parsed", Receiver::Self, {}, "What the constructor parsed."};

PyObject* probe_parsed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pylayer::parse_args(kProbeParsed, args, nargs, kwnames)) return nullptr;
  // Hands out the stored dict itself, not a copy, so a change made by the caller shows in later
  // parsed() calls.
  return new_ref(reinterpret_cast<ProbeObject*>(self)->parsed);
}

constexpr ParamSpec kProbeEchoParams[] = {param("x", ArgKind::F64), param("y", ArgKind::Str).optional()};
constexpr MethodSpec kProbeEcho{"echo", Receiver::Self, kProbeEchoParams, "Returns its arguments."};

PyObject* probe_echo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  double x = 0.0;
  std::optional<std::string> y;
  if (!pylayer::parse_args(kProbeEcho, args, nargs, kwnames, x, y)) return nullptr;
  // `x` always holds a passed value here, while an omitted `y` is still an empty optional and
  // comes back as None.
  return result_dict(kProbeEcho, x, y);
}

constexpr ParamSpec kProbeStaticParams[] = {param("value", ArgKind::U64)};
constexpr MethodSpec kProbeStatic{"twice", Receiver::Static, kProbeStaticParams, "Returns 2 * value."};

PyObject* probe_twice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  uint64_t value = 0;
  if (!pylayer::parse_args(kProbeStatic, args, nargs, kwnames, value)) return nullptr;
  // Checks that METH_STATIC took effect: CPython passes null as `self` to a static method, so
  // anything else means the flag was not set from Receiver::Static.
  if (self != nullptr) {
    PyErr_SetString(PyExc_SystemError, "static method received a receiver");
    return nullptr;
  }
  // The product is computed in uint64_t, modulo 2**64: 21 gives 42, and 2**63 gives 0.
  return PyLong_FromUnsignedLongLong(2 * value);
}

int add_probe(PyObject* module) {
  // Built on the first call and reused if the module is executed again in the same process.
  static pylayer::MethodTable methods{
      {&kProbeParsed, probe_parsed},
      {&kProbeEcho, probe_echo},
      {&kProbeStatic, probe_twice},
  };
  PyMethodDef* defs = methods.defs();
  if (defs == nullptr) return -1;
  // A local string is enough, because CPython copies the Py_tp_doc text while creating the type;
  // the method table is not copied and so must be static.
  const std::string doc = pylayer::method_doc(kProbeNew);
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&probe_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&probe_dealloc)},
      {Py_tp_methods, defs},
      {Py_tp_doc, const_cast<char*>(doc.c_str())},
      {0, nullptr},
  };
  // The size covers the whole ProbeObject, so tp_alloc leaves room for `parsed`.
  // Py_TPFLAGS_BASETYPE is not set, so Python code cannot subclass Probe.
  PyType_Spec spec = {"_keldarium_argtest.Probe", sizeof(ProbeObject), 0, Py_TPFLAGS_DEFAULT, slots};
  // The module holds its own reference to the type, so the one returned here is dropped when the
  // Ref goes out of scope.
  Ref type = Ref::steal(reinterpret_cast<PyObject*>(pylayer::add_heap_type(module, &spec)));
  return type ? 0 : -1;
}

// ---- module ------------------------------------------------------------------------

int add_module_functions(PyObject* module) {
  // Each entry must pair a spec with the function that parses against that same spec; a mismatch
  // would still compile.
  static pylayer::MethodTable functions{
      {&kKinds, kinds}, {&kNullable, nullable}, {&kBind, bind},       {&kOne, one},
      {&kThree, three}, {&kNothing, nothing},   {&kConvert, convert},
  };
  return pylayer::add_functions(module, functions);
}

// Runs once for each module object created. A -1 from either step, with its exception set, makes
// the import fail.
int exec_module(PyObject* module) {
  if (add_module_functions(module) < 0) return -1;
  return add_probe(module);
}

// The Py_mod_exec slot selects multi-phase initialization: the import machinery creates the module
// object and then calls exec_module on it.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

// The state size is 0 because the module keeps no per-module state, and the method table is null
// because exec_module adds the functions.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_keldarium_argtest", "Test-only probe of the argument layer.", 0, nullptr,
    module_slots,          nullptr,              nullptr,                                  nullptr,
};

}  // namespace
}  // namespace keldarium::argtest

// Returns the definition rather than a finished module, as multi-phase initialization requires.
// The name after PyInit_ must match the module's import name.
PyMODINIT_FUNC PyInit__keldarium_argtest() { return PyModuleDef_Init(&keldarium::argtest::module_def); }
