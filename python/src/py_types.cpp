// JSON values and engine records as Python objects. The engine keeps its JSON
// as nlohmann::json, whose objects hold their keys sorted by byte order, so a
// dict that goes in and comes back out shows its keys in that order and not
// in the order the host inserted them. The record-dict converters of the
// engine's other records live here too, each a fixed key set in a fixed
// order, built on these.
#include "py_types.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/unicode.hpp"
#include "pylayer/args.hpp"
#include "pylayer/ref.hpp"

namespace keldarium::python {

using pylayer::Ref;

namespace {

// Deep or self-referencing containers end in RecursionError rather than in a
// blown C stack. The interpreter's recursion limit alone does not bound the
// stack: a host that raises it (sys.setrecursionlimit) for its own deep
// Python code would let these C frames, far larger than an interpreter
// frame, run off the thread's stack tens of thousands of levels down. So the
// nesting is bounded by depths of our own, well inside a thread's stack and
// far beyond any real metadata.
//
// A host value is held to the interpreter's limit as well, as Python's own
// converters are. What the engine hands back is not: it was accepted once,
// and a memory whose metadata was written near the limit must still be read
// by a get() or a recall() that happens to run deeper in the host's stack.
// The engine also wraps host values (an operation's payload holds the
// metadata), so reading, and converting back an operation another engine
// gave out, allow a few levels more than a host value gets.
constexpr int kMaxWriteNesting = 5000;
constexpr int kMaxReadNesting = kMaxWriteNesting + 64;
thread_local int nesting = 0;

class NestingGuard {
 public:
  NestingGuard(int max_nesting, bool interpreter_limit, const char* where) {
    if (nesting >= max_nesting) {
      PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
      return;
    }
    if (interpreter_limit && Py_EnterRecursiveCall(where) != 0) return;
    entered_ = true;
    interpreter_limit_ = interpreter_limit;
    ++nesting;
  }
  ~NestingGuard() {
    if (!entered_) return;
    --nesting;
    if (interpreter_limit_) Py_LeaveRecursiveCall();
  }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  bool ok() const { return entered_; }

 private:
  bool entered_ = false;
  bool interpreter_limit_ = false;
};

PyObject* json_to_py_inner(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      Py_RETURN_NONE;
    case Type::boolean:
      return PyBool_FromLong(value.get<bool>() ? 1 : 0);
    case Type::number_integer:
      return PyLong_FromLongLong(value.get<int64_t>());
    case Type::number_unsigned: {
      const uint64_t u = value.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return PyLong_FromLongLong(static_cast<long long>(u));
      }
      return PyFloat_FromDouble(static_cast<double>(u));
    }
    case Type::number_float:
      return PyFloat_FromDouble(value.get<double>());
    case Type::string: {
      const std::string& s = value.get_ref<const std::string&>();
      return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    }
    case Type::binary: {
      const auto& b = value.get_binary();
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
    }
    case Type::array: {
      NestingGuard guard(kMaxReadNesting, false, " while converting a JSON array");
      if (!guard.ok()) return nullptr;
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(value.size())));
      if (!list) return nullptr;
      Py_ssize_t i = 0;
      for (const auto& item : value) {
        PyObject* converted = json_to_py_inner(item);
        if (converted == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), i++, converted);
      }
      return list.release();
    }
    case Type::object: {
      NestingGuard guard(kMaxReadNesting, false, " while converting a JSON object");
      if (!guard.ok()) return nullptr;
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [key, item] : value.items()) {
        Ref k = Ref::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
        if (!k) return nullptr;
        Ref v = Ref::steal(json_to_py_inner(item));
        if (!v) return nullptr;
        if (PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
      }
      return dict.release();
    }
  }
  Py_RETURN_NONE;
}

// A host element's str() may change the container under conversion. The
// converters walk a snapshot and afterwards check, by identity, that the
// container still holds what the snapshot held; if not, the whole conversion
// fails instead of returning a mix of old and new.
bool same_items(PyObject* snapshot, PyObject* now) {
  const Py_ssize_t n = PyList_GET_SIZE(snapshot);
  if (PyList_GET_SIZE(now) != n) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* a = PyList_GET_ITEM(snapshot, i);
    PyObject* b = PyList_GET_ITEM(now, i);
    if (a == b) continue;
    // Dict items come as fresh (key, value) tuples: compare their members.
    if (!PyTuple_Check(a) || !PyTuple_Check(b)) return false;
    if (PyTuple_GET_ITEM(a, 0) != PyTuple_GET_ITEM(b, 0) || PyTuple_GET_ITEM(a, 1) != PyTuple_GET_ITEM(b, 1)) {
      return false;
    }
  }
  return true;
}

struct WriteLimit {
  int max_nesting;
  bool interpreter_limit;
};

std::optional<nlohmann::json> py_to_json_inner(PyObject* value, WriteLimit limit);

std::optional<nlohmann::json> list_to_json(PyObject* list, WriteLimit limit) {
  Ref snapshot = Ref::steal(PyList_GetSlice(list, 0, PyList_GET_SIZE(list)));
  if (!snapshot) return std::nullopt;
  nlohmann::json out = nlohmann::json::array();
  const Py_ssize_t n = PyList_GET_SIZE(snapshot.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto item = py_to_json_inner(PyList_GET_ITEM(snapshot.get(), i), limit);
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
  }
  Ref now = Ref::steal(PyList_GetSlice(list, 0, PyList_GET_SIZE(list)));
  if (!now) return std::nullopt;
  if (!same_items(snapshot.get(), now.get())) {
    PyErr_SetString(PyExc_RuntimeError, "list changed during conversion to JSON");
    return std::nullopt;
  }
  return out;
}

std::optional<nlohmann::json> dict_to_json(PyObject* dict, WriteLimit limit) {
  Ref snapshot = Ref::steal(PyDict_Items(dict));
  if (!snapshot) return std::nullopt;
  nlohmann::json out = nlohmann::json::object();
  const Py_ssize_t n = PyList_GET_SIZE(snapshot.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(snapshot.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "dict keys must be str, not %s", type_name_of(key).c_str());
      return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (text == nullptr) return std::nullopt;
    std::string key_text(text, static_cast<std::size_t>(size));
    auto item = py_to_json_inner(PyTuple_GET_ITEM(pair, 1), limit);
    if (!item) return std::nullopt;
    out[std::move(key_text)] = std::move(*item);
  }
  Ref now = Ref::steal(PyDict_Items(dict));
  if (!now) return std::nullopt;
  if (!same_items(snapshot.get(), now.get())) {
    PyErr_SetString(PyExc_RuntimeError, "dict changed during conversion to JSON");
    return std::nullopt;
  }
  return out;
}

std::optional<nlohmann::json> py_to_json_inner(PyObject* value, WriteLimit limit) {
  if (value == Py_None) return nlohmann::json(nullptr);
  if (PyBool_Check(value)) return nlohmann::json(value == Py_True);
  if (pylayer::is_numpy_bool(value)) {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return std::nullopt;
    return nlohmann::json(truth != 0);
  }
  // Each case that does not apply leaves its exception behind; it is dropped
  // and the next case is tried.
  if (PyLong_Check(value) || PyIndex_Check(value)) {
    Ref index = Ref::steal(PyNumber_Index(value));
    if (index) {
      int overflow = 0;
      const long long n = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (overflow == 0 && !(n == -1 && PyErr_Occurred())) return nlohmann::json(static_cast<int64_t>(n));
    }
    PyErr_Clear();
  }
  {
    const double d = PyFloat_AsDouble(value);
    if (!(d == -1.0 && PyErr_Occurred())) {
      if (!std::isfinite(d)) return nlohmann::json(nullptr);
      return nlohmann::json(d);
    }
    PyErr_Clear();
  }
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text != nullptr) return nlohmann::json(std::string(text, static_cast<std::size_t>(size)));
    PyErr_Clear();  // a lone surrogate: the str() case below replaces it
  }
  if (PyList_Check(value) || PyDict_Check(value)) {
    NestingGuard guard(limit.max_nesting, limit.interpreter_limit, " while converting to JSON");
    if (!guard.ok()) return std::nullopt;
    return PyList_Check(value) ? list_to_json(value, limit) : dict_to_json(value, limit);
  }
  Ref text = Ref::steal(PyObject_Str(value));
  if (!text) return std::nullopt;
  auto utf8 = str_to_utf8_lossy(text.get());
  if (!utf8) return std::nullopt;
  return nlohmann::json(std::move(*utf8));
}

}  // namespace

PyObject* json_to_py(const nlohmann::json& value) { return json_to_py_inner(value); }

std::optional<nlohmann::json> py_to_json(PyObject* value) {
  return py_to_json_inner(value, WriteLimit{kMaxWriteNesting, true});
}

std::optional<nlohmann::json> received_to_json(PyObject* value) {
  return py_to_json_inner(value, WriteLimit{kMaxReadNesting, false});
}

std::optional<std::string> str_to_utf8_lossy(PyObject* text) {
  if (!PyUnicode_Check(text)) {
    PyErr_Format(PyExc_TypeError, "expected str, not %s", type_name_of(text).c_str());
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data != nullptr) return std::string(data, static_cast<std::size_t>(size));
  PyErr_Clear();
  const int kind = PyUnicode_KIND(text);
  const void* chars = PyUnicode_DATA(text);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  std::string out;
  out.reserve(static_cast<std::size_t>(length));
  for (Py_ssize_t i = 0; i < length; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, chars, i);
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    unicode::append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

std::string type_name_of(PyObject* value) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Ref name = Ref::steal(PyObject_GetAttrString(type, "__name__"));
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (text != nullptr) return std::string(text, static_cast<std::size_t>(size));
  }
  PyErr_Clear();
  return Py_TYPE(value)->tp_name;
}

PyObject* stats_to_dict(const EngineStats& stats) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  auto put = [&](const char* key, PyObject* number) {
    Ref owned = Ref::steal(number);
    return owned && PyDict_SetItemString(dict.get(), key, owned.get()) == 0;
  };
  auto put_signed = [&](const char* key, int64_t v) { return put(key, PyLong_FromLongLong(v)); };
  auto put_unsigned = [&](const char* key, uint64_t v) { return put(key, PyLong_FromUnsignedLongLong(v)); };
  const bool ok = put_signed("active_memories", stats.active_memories) &&
                  put_signed("consolidated_memories", stats.consolidated_memories) &&
                  put_signed("tombstoned_memories", stats.tombstoned_memories) &&
                  put_signed("archived_memories", stats.archived_memories) && put_signed("edges", stats.edges) &&
                  put_signed("entities", stats.entities) && put_signed("operations", stats.operations) &&
                  put_signed("open_conflicts", stats.open_conflicts) &&
                  put_signed("resolved_conflicts", stats.resolved_conflicts) &&
                  put_signed("pending_triggers", stats.pending_triggers) &&
                  put_signed("active_patterns", stats.active_patterns) &&
                  put_unsigned("scoring_cache_entries", stats.scoring_cache_entries) &&
                  put_unsigned("vec_index_entries", stats.vec_index_entries) &&
                  put_unsigned("graph_index_entities", stats.graph_index_entities) &&
                  put_unsigned("graph_index_edges", stats.graph_index_edges);
  return ok ? dict.release() : nullptr;
}

}  // namespace keldarium::python
