// The module `_keldarium_native` and the order in which its body fills it.
// Each class and each free function has one registration function, declared
// here and defined beside the code it registers; py_module.cpp runs them in
// module order and stops at the first failure, which fails the import.
#pragma once

#include <Python.h>

#include "pylayer/ref.hpp"
#include "pylayer/registry.hpp"

namespace keldarium::python {

// Adds one class or function to the module. Returns 0, or -1 with an
// exception set.
using Registration = int (*)(PyObject* module);

// Heap types (pylayer::add_heap_type, pylayer::new_heap_type) and module
// functions (pylayer::add_functions) are what registration functions use.
using pylayer::add_functions;
using pylayer::add_heap_type;
using pylayer::new_heap_type;

// The class registered under `name` in the module load `module`, looked up by
// its attribute (a new reference), so that instances made by another class's
// code come from the same load. Empty with TypeError "the module's <name>
// attribute is not the <name> class" when a host replaced the attribute with
// anything but the class whose instances `dealloc` destroys.
pylayer::Ref module_class(PyObject* module, const char* name, destructor dealloc);

// Registration functions, one per class or function, in module order. Each
// new one is also appended to the list in py_module.cpp.

// The class `Keldarium` (py_engine/mod.cpp).
int add_keldarium_class(PyObject* module);
// The class `TenantManager` (py_tenants.cpp).
int add_tenant_manager_class(PyObject* module);
// The class `Trigger` and the trigger functions (py_triggers.cpp).
int add_trigger_class(PyObject* module);
int add_trigger_functions(PyObject* module);
// The consolidation functions (py_consolidate.cpp).
int add_consolidation_functions(PyObject* module);

}  // namespace keldarium::python
