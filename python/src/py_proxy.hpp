// Raw SQL on the engine's writer connection for the host: `ConnectionProxy`
// (from the `_conn` property of `Keldarium`) and the `CursorProxy` results of
// its `execute`. Neither class is a module attribute; both types come into
// being with their first instance.
#pragma once

#include <Python.h>

#include <memory>

#include "engine/mod.hpp"

namespace keldarium::python {

// A new ConnectionProxy holding one more strong reference to `engine`, or
// null with an exception set.
PyObject* new_connection_proxy(std::shared_ptr<Keldarium> engine);

}  // namespace keldarium::python
