// Initialisation of `_keldarium_native`. The module uses multi-phase
// initialisation: its definition has an empty docstring, no per-module state,
// no module-level method table and a single exec slot. The exec slot runs the
// module body: the registration functions below, in the module's attribute
// order. PyInit__keldarium_native is the only symbol the shared object
// exports.
#include <initializer_list>

#include "py_module.hpp"

namespace keldarium::python {

pylayer::Ref module_class(PyObject* module, const char* name, destructor dealloc) {
  pylayer::Ref found = pylayer::Ref::steal(PyObject_GetAttrString(module, name));
  if (!found) return found;
  if (!PyType_Check(found.get()) || reinterpret_cast<PyTypeObject*>(found.get())->tp_dealloc != dealloc) {
    PyErr_Format(PyExc_TypeError, "the module's %s attribute is not the %s class", name, name);
    return pylayer::Ref();
  }
  return found;
}

namespace {

int module_body(PyObject* module) {
  // The single place where the module's classes and functions are listed,
  // in the order they become attributes.
  const std::initializer_list<Registration> body = {
      add_keldarium_class,
      add_tenant_manager_class,
      add_trigger_class,
      add_trigger_functions,
      add_consolidation_functions,
  };
  for (Registration add : body) {
    if (add(module) < 0) return -1;
  }
  return 0;
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "expected a module object, got %.200s", Py_TYPE(module)->tp_name);
    return -1;
  }
  return module_body(module);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_keldarium_native",  // m_name
    "",                   // m_doc
    0,                    // m_size
    nullptr,              // m_methods
    module_slots,         // m_slots
    nullptr,              // m_traverse
    nullptr,              // m_clear
    nullptr,              // m_free
};

}  // namespace
}  // namespace keldarium::python

PyMODINIT_FUNC PyInit__keldarium_native() { return PyModuleDef_Init(&keldarium::python::module_def); }
