// Method tables, heap types and module functions built from method specs.
// A malformed spec is a programming error, but it is reported through the
// import (SystemError naming the method) rather than by aborting the host.
#include "pylayer/registry.hpp"

#include "pylayer/ref.hpp"

namespace keldarium::pylayer {

MethodTable::MethodTable(std::initializer_list<MethodEntry> entries) {
  docs_.reserve(entries.size());
  for (const MethodEntry& entry : entries) {
    if (error_.empty()) error_ = check_spec(*entry.spec);
    docs_.push_back(method_doc(*entry.spec));
  }
  // The docs are complete before any pointer into them is taken.
  defs_.reserve(entries.size() + 1);
  std::size_t i = 0;
  for (const MethodEntry& entry : entries) {
    int flags = METH_FASTCALL | METH_KEYWORDS;
    if (entry.spec->receiver == Receiver::Static) flags |= METH_STATIC;
    defs_.push_back(PyMethodDef{entry.spec->name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry.function)),
                                flags, docs_[i].c_str()});
    ++i;
  }
  defs_.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
}

PyMethodDef* MethodTable::defs() {
  if (!error_.empty()) {
    PyErr_Format(PyExc_SystemError, "malformed method table: %s", error_.c_str());
    return nullptr;
  }
  return defs_.data();
}

PyTypeObject* new_heap_type(PyObject* module, PyType_Spec* spec, PyObject* bases) {
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, spec, bases));
}

PyTypeObject* add_heap_type(PyObject* module, PyType_Spec* spec, PyObject* bases) {
  Ref type = Ref::steal(reinterpret_cast<PyObject*>(new_heap_type(module, spec, bases)));
  if (!type) return nullptr;
  // PyModule_AddType takes a reference of its own.
  if (PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type.get())) < 0) return nullptr;
  return reinterpret_cast<PyTypeObject*>(type.release());
}

int add_functions(PyObject* module, MethodTable& table) {
  PyMethodDef* defs = table.defs();
  if (defs == nullptr) return -1;
  return PyModule_AddFunctions(module, defs);
}

}  // namespace keldarium::pylayer
