// Conversion between the engine's values and Python objects: JSON values in
// both directions, and the dicts that engine records become. Every converter
// builds new objects owned by the caller and reports a failure as a pending
// Python exception with a null (or absent) result, never a partial value.
#pragma once

#include <Python.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine/mod.hpp"

namespace keldarium::python {

// A JSON value as a new Python object: objects become dicts (keys in the
// JSON object's own order, which is byte order for every value the engine
// builds), integers above the signed 64-bit range become floats.
PyObject* json_to_py(const nlohmann::json& value);

// A Python object as JSON, trying in order: None, bool (NumPy's too), an
// integer through the index protocol, anything with a float conversion
// (non-finite values become null), str, list, dict with str keys, and
// finally the object's str() text. nullopt with an exception set on failure.
std::optional<nlohmann::json> py_to_json(PyObject* value);

// py_to_json for a value an engine gave out (an operation's payload from
// `extract_ops_since`): held to the depth the engine hands out, as reading
// is, and not to the interpreter's recursion limit, so that whatever one
// engine accepted another can apply.
std::optional<nlohmann::json> received_to_json(PyObject* value);

// The engine's statistics as a dict of 15 ints in their fixed order.
PyObject* stats_to_dict(const EngineStats& stats);

// UTF-8 text of a str with every code point that UTF-8 cannot carry (lone
// surrogates) replaced by U+FFFD; nullopt with an exception set when `text`
// is not a str.
std::optional<std::string> str_to_utf8_lossy(PyObject* text);

// The `__name__` of an object's type ("bytes", "int64"), as error texts name
// it; never fails.
std::string type_name_of(PyObject* value);

}  // namespace keldarium::python
