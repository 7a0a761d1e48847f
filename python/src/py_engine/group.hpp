// What the method groups beyond the memory group share: the five steps every
// engine-backed method runs (shared access, argument binding and conversion,
// the closed check, the engine call, the result conversion) as one helper,
// the conversion of engine results into Python values, and the clamp that
// keeps a Python count from wrapping when it reaches a signed engine
// parameter or SQL. Each group file declares its methods with a MethodSpec
// and a body that receives the open engine.
#pragma once

#include <Python.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "py_engine/mod.hpp"
#include "py_records.hpp"

namespace keldarium::python::group {

using pylayer::MethodSpec;

// The calling convention of every method of the class.
using Method = PyObject*(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Runs one engine-backed method: takes shared access to the object, binds
// and converts the arguments into `outs` (in parameter order), checks that
// the object is open and hands the engine to `body`, whose result is the
// method's. Wrong arguments on a closed object are reported first.
template <class Body, class... T>
PyObject* engine_call(PyObject* self, const MethodSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, Body&& body, T&... outs) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  if (!pylayer::parse_args(spec, args, nargs, kwnames, outs...)) return nullptr;
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  return body(*engine);
}

// Python counts are unsigned 64-bit; SQLite and the engine's signed limits
// stop at the signed maximum, which already means "no limit" in practice.
// Clamping (instead of a cast) keeps 2**63 and above from turning negative,
// where a signed limit would read as "all" and a signed floor as "none".
inline int64_t clamp_count(uint64_t n) {
  return static_cast<int64_t>(std::min<uint64_t>(n, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
}

// ---- engine results as Python values ------------------------------------------------

inline PyObject* to_py(bool value) { return PyBool_FromLong(value ? 1 : 0); }
inline PyObject* to_py(const std::string& value) { return new_str(value); }
inline PyObject* to_py(int64_t value) { return PyLong_FromLongLong(value); }
inline PyObject* to_py(uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
inline PyObject* to_py(const std::vector<std::string>& values) { return new_str_list(values); }

// A plain result (bool, text, count, list of texts), or the engine's error.
template <class T>
PyObject* result_to_py(const Result<T>& result) {
  if (!result.ok()) return map_err(result.error());
  return to_py(result.value());
}

inline PyObject* none_result(const Status& status) {
  if (!status.ok()) return map_err(status.error());
  Py_RETURN_NONE;
}

// A list of records, each converted by `convert`, in the engine's order.
template <class T, class F>
PyObject* list_result(const Result<std::vector<T>>& result, F convert) {
  if (!result.ok()) return map_err(result.error());
  return new_dict_list(result.value(), convert);
}

// One record or None.
template <class T, class F>
PyObject* optional_result(const Result<std::optional<T>>& result, F convert) {
  if (!result.ok()) return map_err(result.error());
  if (!result.value()) Py_RETURN_NONE;
  return convert(*result.value());
}

// One record.
template <class T, class F>
PyObject* record_result(const Result<T>& result, F convert) {
  if (!result.ok()) return map_err(result.error());
  return convert(result.value());
}

}  // namespace keldarium::python::group
