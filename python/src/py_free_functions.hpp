// What the module's free functions that take an engine object share: the
// `db` parameter (a `Keldarium` instance of any load of the module, TypeError
// naming `db` otherwise), the steps of a call (argument conversion, shared
// access to `db`, the closed check, the engine call) and their error rule:
// every engine error becomes RuntimeError with its display text, whatever its
// kind, instead of going through `map_err`.
#pragma once

#include <Python.h>

#include <string>

#include "py_engine/mod.hpp"

namespace keldarium::python {

// Accepts only a `Keldarium` instance, kept as a borrowed PyObject*.
inline bool convert_engine_object(PyObject* value, void* out) {
  if (!is_engine_object(value)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not an instance of 'Keldarium'", Py_TYPE(value)->tp_name);
    return false;
  }
  *static_cast<PyObject**>(out) = value;
  return true;
}

constexpr pylayer::ParamSpec db_param() { return pylayer::custom_param("db", convert_engine_object); }

// RuntimeError with the error's display text; always null.
inline PyObject* raise_runtime_error(const KeldariumError& error) {
  const std::string text = error.display();
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  return nullptr;
}

// Converts the arguments into `db` and `outs` (in parameter order), takes
// shared access to `db` for the rest of the call, runs the closed check and
// hands the engine to `body`, whose result is the function's.
template <class Body, class... T>
PyObject* free_engine_call(const pylayer::MethodSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, Body&& body, PyObject*& db, T&... outs) {
  if (!pylayer::parse_args(spec, args, nargs, kwnames, db, outs...)) return nullptr;
  pylayer::Ref held = pylayer::Ref::borrow(db);
  PyKeldarium* obj = engine_object(db);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  return body(*engine);
}

}  // namespace keldarium::python
