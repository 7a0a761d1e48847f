// The operation exchange of the sync group: a host moves operations from one
// engine to another as dicts and keeps, per peer actor, the position up to
// which it has synchronised. `extract_ops_since` hands out this engine's
// shippable operations after a watermark, `apply_ops` applies dicts received
// from a peer, and the two watermark methods read and store a peer's
// position. The host drives every step; the engine never pushes operations
// and never moves a watermark by itself. The dicts `extract_ops_since`
// returns are accepted unchanged by `apply_ops`.
//
// The extraction and the watermark calls run on the writer connection, held
// only for the engine call: no Python object is made while it is held, since
// making one may run host code (a garbage collection's finalizers).
// `apply_ops` converts every dict before anything reaches the engine and
// takes no lock itself.
#include <utility>

#include "distributed/replication.hpp"
#include "py_engine/sync.hpp"
#include "py_types.hpp"

namespace keldarium::python::sync {

using group::clamp_count;
using group::engine_call;
using pylayer::ArgKind;
using pylayer::param;
using pylayer::ParamSpec;
using pylayer::Receiver;
using pylayer::Ref;

namespace {

PyObject* new_bytes(const Bytes& bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* op_to_dict(const replication::OplogEntry& op) {
  return DictBuilder()
      .str("op_id", op.op_id)
      .str("op_type", op.op_type)
      .f64("timestamp", op.timestamp)
      .opt_str("target_rid", op.target_rid)
      .steal("payload", json_to_py(op.payload))
      .str("actor_id", op.actor_id)
      .steal("hlc", new_bytes(op.hlc))
      .steal("embedding_hash", op.embedding_hash ? new_bytes(*op.embedding_hash) : new_none())
      .str("origin_actor", op.origin_actor)
      .release();
}

// The value under `key` among the dict's own entries (borrowed), or null:
// absent when no exception is set.
PyObject* own_entry(PyObject* dict, const char* key) {
  Ref name = Ref::steal(PyUnicode_FromString(key));
  if (!name) return nullptr;
  return PyDict_GetItemWithError(dict, name.get());
}

// A required key: converted with the rules of `kind`, or ValueError "Each op
// must have '<key>'" when absent. The conversion's own error names no key.
template <class T>
bool required(PyObject* dict, const char* key, ArgKind kind, T& out) {
  PyObject* value = own_entry(dict, key);
  if (value == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "Each op must have '%s'", key);
    return false;
  }
  // Held: a host __float__ run by the conversion may empty the dict.
  Ref hold = Ref::borrow(value);
  return pylayer::convert(kind, value, out);
}

// An optional key: absent and None both mean "none".
template <class T>
bool optional(PyObject* dict, const char* key, ArgKind kind, std::optional<T>& out) {
  PyObject* value = own_entry(dict, key);
  if (value == nullptr) return !PyErr_Occurred();
  Ref hold = Ref::borrow(value);
  return pylayer::convert(kind, value, out);
}

// One operation dict, its keys looked up in the order of the dict form.
std::optional<replication::OplogEntry> dict_to_op(PyObject* dict) {
  replication::OplogEntry op;
  if (!required(dict, "op_id", ArgKind::Str, op.op_id) || !required(dict, "op_type", ArgKind::Str, op.op_type) ||
      !required(dict, "timestamp", ArgKind::F64, op.timestamp) ||
      !optional(dict, "target_rid", ArgKind::Str, op.target_rid)) {
    return std::nullopt;
  }
  // A missing payload is an empty object; a present None is JSON null.
  PyObject* payload = own_entry(dict, "payload");
  if (payload == nullptr) {
    if (PyErr_Occurred()) return std::nullopt;
  } else {
    Ref hold = Ref::borrow(payload);
    auto json = received_to_json(payload);
    if (!json) return std::nullopt;
    op.payload = std::move(*json);
  }
  if (!required(dict, "actor_id", ArgKind::Str, op.actor_id) || !required(dict, "hlc", ArgKind::Bytes, op.hlc) ||
      !optional(dict, "embedding_hash", ArgKind::Bytes, op.embedding_hash) ||
      !required(dict, "origin_actor", ArgKind::Str, op.origin_actor)) {
    return std::nullopt;
  }
  return op;
}

constexpr ParamSpec kExtractParams[] = {
    param("since_hlc", ArgKind::Bytes).optional(),
    param("since_op_id", ArgKind::Str).optional(),
    param("exclude_actor", ArgKind::Str).optional(),
    param("limit", ArgKind::U64).defaults_to("1000"),
};
constexpr ParamSpec kApplyParams[] = {param("ops", ArgKind::DictSeq)};
constexpr ParamSpec kGetWatermarkParams[] = {param("peer_actor", ArgKind::Str)};
constexpr ParamSpec kSetWatermarkParams[] = {
    param("peer_actor", ArgKind::Str),
    param("hlc", ArgKind::Bytes),
    param("op_id", ArgKind::Str),
};

}  // namespace

constexpr MethodSpec kExtractOpsSinceSpec{"extract_ops_since", Receiver::Self, kExtractParams,
    "This engine's shippable operations after a watermark (`since_hlc`,\n"
    "`since_op_id`), leaving out those that came from `exclude_actor`, at\n"
    "most `limit`, in clock order, as dicts that `apply_ops` of another\n"
    "engine takes."};

PyObject* extract_ops_since(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Bytes> since_hlc;
  std::optional<std::string> since_op_id, exclude_actor;
  uint64_t limit = 1000;
  return engine_call(
      self, kExtractOpsSinceSpec, args, nargs, kwnames,
      [&](Keldarium& engine) -> PyObject* {
        auto ops = [&] {
          ConnGuard conn = engine.conn();
          // The limit reaches SQL, which stops at the signed maximum.
          return replication::extract_ops_since(*conn, engine.provider(), since_hlc, since_op_id, exclude_actor,
                                                static_cast<uint64_t>(clamp_count(limit)));
        }();
        return group::list_result(ops, op_to_dict);
      },
      since_hlc, since_op_id, exclude_actor, limit);
}

constexpr MethodSpec kApplyOpsSpec{"apply_ops", Receiver::Self, kApplyParams,
    "Apply operations received from another engine (dicts from its\n"
    "`extract_ops_since`); known ones are skipped. Returns a dict with the\n"
    "counts applied and skipped."};

PyObject* apply_ops(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref ops;
  return engine_call(
      self, kApplyOpsSpec, args, nargs, kwnames,
      [&](Keldarium& engine) -> PyObject* {
        // Every dict converts before anything is applied.
        std::vector<replication::OplogEntry> entries;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(ops.get());
        PyObject** items = PySequence_Fast_ITEMS(ops.get());
        entries.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
          auto entry = dict_to_op(items[i]);
          if (!entry) return nullptr;
          entries.push_back(std::move(*entry));
        }
        Result<replication::ApplyOpsResult> applied = replication::apply_ops(engine, entries);
        if (!applied.ok()) {
          // The operations before the one that stopped the page stay
          // applied; the memories among them get their vectors now, before
          // the error is raised, as they would after a page that got through.
          embed_received_with_host(engine_object(self), engine);
          return map_err(applied.error());
        }
        // Also with nothing new: memories that an encode() failed on, or
        // that an earlier run left, would otherwise wait for the next page
        // that brings something.
        PyKeldarium* obj = engine_object(self);
        if (applied->ops_applied > 0) obj->fields.received_embedding_due = true;
        if (obj->fields.received_embedding_due) embed_received_with_host(obj, engine);
        return DictBuilder()
            .u64("ops_applied", applied->ops_applied)
            .u64("ops_skipped", applied->ops_skipped)
            .release();
      },
      ops);
}

constexpr MethodSpec kGetPeerWatermarkSpec{"get_peer_watermark", Receiver::Self, kGetWatermarkParams,
    "The watermark stored for a peer actor: a dict with `hlc` and `op_id`, or\n"
    "None."};

PyObject* get_peer_watermark(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string peer_actor;
  return engine_call(
      self, kGetPeerWatermarkSpec, args, nargs, kwnames,
      [&](Keldarium& engine) -> PyObject* {
        // The writer is let go before any Python object is made: making one
        // can start a garbage collection, whose finalizers and callbacks are
        // host code that may hand the interpreter to a thread then waiting
        // for the writer with the interpreter held, and neither would move.
        auto found = [&] {
          ConnGuard conn = engine.conn();
          return replication::get_peer_watermark(*conn, peer_actor);
        }();
        if (!found.ok()) return map_err(found.error());
        if (!found.value()) Py_RETURN_NONE;
        return DictBuilder()
            .steal("hlc", new_bytes(found.value()->first))
            .str("op_id", found.value()->second)
            .release();
      },
      peer_actor);
}

constexpr MethodSpec kSetPeerWatermarkSpec{"set_peer_watermark", Receiver::Self, kSetWatermarkParams,
    "Store the watermark (clock stamp and operation id of the last operation\n"
    "applied) for a peer actor. Returns None."};

PyObject* set_peer_watermark(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string peer_actor, op_id;
  Bytes hlc;
  return engine_call(
      self, kSetPeerWatermarkSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        Status stored = [&] {
          ConnGuard conn = engine.conn();
          return replication::set_peer_watermark(*conn, peer_actor, hlc, op_id);
        }();
        return group::none_result(stored);
      },
      peer_actor, hlc, op_id);
}

}  // namespace keldarium::python::sync
