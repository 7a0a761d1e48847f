// Turning method specs into what CPython registers: PyMethodDef tables whose
// docstrings carry the text signatures, heap types made from PyType_Spec and
// added to a module, and module-level functions. CPython keeps pointers into
// a method table for as long as the process runs, so each table is built
// once, as a function-local static of the code that registers it, and never
// freed.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "pylayer/args.hpp"

namespace keldarium::pylayer {

// A METH_FASTCALL | METH_KEYWORDS implementation: `self` is the instance, the
// module, or null for a static method.
using FastMethod = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

struct MethodEntry {
  const MethodSpec* spec;
  FastMethod function;
};

class MethodTable {
 public:
  MethodTable(std::initializer_list<MethodEntry> entries);

  MethodTable(const MethodTable&) = delete;
  MethodTable& operator=(const MethodTable&) = delete;

  // The null-terminated PyMethodDef array, or null with SystemError set when
  // one of the specs is malformed (see check_spec).
  PyMethodDef* defs();

 private:
  std::vector<std::string> docs_;
  std::vector<PyMethodDef> defs_;
  std::string error_;
};

// Creates a heap type from `spec` (tied to `module`, so its methods can find
// the module through PyType_GetModule) and adds it to the module under the
// part of spec->name after the last dot. Returns a new reference to the type,
// or null with an exception set.
PyTypeObject* add_heap_type(PyObject* module, PyType_Spec* spec, PyObject* bases = nullptr);

// Creates a heap type that is not a module attribute, for classes whose
// instances exist only as results of other calls.
PyTypeObject* new_heap_type(PyObject* module, PyType_Spec* spec, PyObject* bases = nullptr);

// Adds every function of `table` to the module, in table order. Returns 0 or
// -1 with an exception set.
int add_functions(PyObject* module, MethodTable& table);

}  // namespace keldarium::pylayer
