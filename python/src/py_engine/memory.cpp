// The memory group of `Keldarium`: its method table, and the methods that
// write new memories or produce embeddings (`record`, `record_text`,
// `record_batch`, `embed`). Embedding happens here, on the caller's thread,
// before the engine is called, and the engine never embeds a second time.
// What is embedded is the text the engine will store: leaked tool-call
// artifacts, which the engine cuts off, would otherwise pull the vector
// towards markup the memory no longer holds, away from its own words (and
// away from the vector a peer embeds for the same memory when it arrives).
#include "py_engine/memory.hpp"

#include <string>
#include <utility>

#include "engine/batch.hpp"
#include "engine/sanitize.hpp"
#include "py_records.hpp"
#include "py_types.hpp"

namespace keldarium::python::memory {

using pylayer::ArgKind;
using pylayer::MethodEntry;
using pylayer::param;
using pylayer::ParamSpec;
using pylayer::Receiver;
using pylayer::Ref;

// ---- shared steps -------------------------------------------------------------------

std::optional<RecordInput> build_record_input(PyKeldarium* self, Keldarium& engine, RecordingArgs args) {
  RecordInput input;
  if (args.embedding) {
    input.embedding = std::move(*args.embedding);
  } else {
    auto vector = embed_text(&engine, self->fields.embedder.get(), sanitize_tool_call_artifacts(args.text));
    if (!vector) return std::nullopt;
    input.embedding = std::move(*vector);
  }
  // The embedder may have run host code; the dict is still the caller's.
  if (args.metadata != nullptr) {
    auto json = py_to_json(args.metadata);
    if (!json) {
      pylayer::prefix_conversion_error("argument 'metadata': ");
      return std::nullopt;
    }
    input.metadata = std::move(*json);
  }
  input.text = std::move(args.text);
  input.memory_type = std::move(args.memory_type);
  input.importance = args.importance;
  input.valence = args.valence;
  input.half_life = args.half_life;
  input.namespace_ = std::move(args.namespace_);
  input.certainty = args.certainty;
  input.domain = std::move(args.domain);
  input.source = std::move(args.source);
  input.emotional_state = std::move(args.emotional_state);
  return input;
}

std::optional<std::vector<float>> resolve_query_vector(PyKeldarium* self, Keldarium& engine,
                                                       std::optional<std::vector<float>> vector,
                                                       const std::optional<std::string>& text, const char* missing) {
  embed_received_if_due(self, engine);
  if (vector) return vector;
  if (!text) {
    PyErr_SetString(PyExc_ValueError, missing);
    return std::nullopt;
  }
  // A query is embedded as a memory of its text is: without a leaked tool
  // call's tail.
  return embed_text(&engine, self->fields.embedder.get(), sanitize_tool_call_artifacts(*text));
}

namespace {

PyObject* record_input(Keldarium& engine, const RecordInput& input) {
  Result<std::string> rid = ::keldarium::record(engine, input);
  if (!rid.ok()) return map_err(rid.error());
  return new_str(rid.value());
}

// ---- record_batch items -----------------------------------------------------------------

// One key of a batch item: borrowed value, or null when absent (then
// `failed` tells whether the lookup itself raised).
PyObject* item_value(PyObject* dict, const char* key, bool& failed) {
  Ref name = Ref::steal(PyUnicode_FromString(key));
  if (!name) {
    failed = true;
    return nullptr;
  }
  PyObject* value = PyDict_GetItemWithError(dict, name.get());
  failed = value == nullptr && PyErr_Occurred() != nullptr;
  return value;
}

// Reads one present value with the rules of a parameter of `kind`; an absent
// key keeps the default already in `out`.
template <class T>
bool read_item(PyObject* dict, const char* key, ArgKind kind, T& out, Ref& hold) {
  bool failed = false;
  PyObject* value = item_value(dict, key, failed);
  if (failed) return false;
  if (value == nullptr) return true;
  // Held: a host __float__ run by the conversion may empty the dict.
  hold = Ref::borrow(value);
  return pylayer::convert(kind, value, out);
}

// The item's keys in signature order; the embedder runs for an item without
// "embedding" after its "metadata" and before its "namespace". A value that
// does not convert is named by its place: "inputs[2]: namespace: must be
// str, not NoneType".
std::optional<RecordInput> batch_item(PyKeldarium* self, Keldarium& engine, PyObject* dict, Py_ssize_t index) {
  RecordInput input;
  Ref hold;
  bool failed = false;
  const char* key = "text";
  auto fail = [&]() -> std::optional<RecordInput> {
    if (key != nullptr) {
      pylayer::prefix_conversion_error("inputs[" + std::to_string(index) + "]: " + key + ": ");
    }
    return std::nullopt;
  };
  PyObject* text = item_value(dict, "text", failed);
  if (failed) return std::nullopt;
  if (text == nullptr) {
    PyErr_SetString(PyExc_ValueError, "Each input must have a 'text' key");
    return std::nullopt;
  }
  hold = Ref::borrow(text);
  if (!pylayer::convert(ArgKind::Str, text, input.text)) return fail();
  if (!read_item(dict, key = "memory_type", ArgKind::Str, input.memory_type, hold) ||
      !read_item(dict, key = "importance", ArgKind::F64, input.importance, hold) ||
      !read_item(dict, key = "valence", ArgKind::F64, input.valence, hold) ||
      !read_item(dict, key = "half_life", ArgKind::F64, input.half_life, hold)) {
    return fail();
  }
  PyObject* metadata = item_value(dict, key = "metadata", failed);
  if (failed) return std::nullopt;
  if (metadata != nullptr) {
    // Whatever it holds: None is stored as JSON null, a list as a list.
    hold = Ref::borrow(metadata);
    auto json = py_to_json(metadata);
    if (!json) return fail();
    input.metadata = std::move(*json);
  }
  PyObject* embedding = item_value(dict, key = "embedding", failed);
  if (failed) return std::nullopt;
  if (embedding != nullptr) {
    hold = Ref::borrow(embedding);
    if (!pylayer::convert(ArgKind::FloatSeq, embedding, input.embedding)) return fail();
  } else {
    // The embedder's own failure is about the embedder, not about the item.
    auto vector = embed_text(&engine, self->fields.embedder.get(), sanitize_tool_call_artifacts(input.text));
    if (!vector) return std::nullopt;
    input.embedding = std::move(*vector);
  }
  if (!read_item(dict, key = "namespace", ArgKind::Str, input.namespace_, hold) ||
      !read_item(dict, key = "certainty", ArgKind::F64, input.certainty, hold) ||
      !read_item(dict, key = "domain", ArgKind::Str, input.domain, hold) ||
      !read_item(dict, key = "source", ArgKind::Str, input.source, hold) ||
      !read_item(dict, key = "emotional_state", ArgKind::Str, input.emotional_state, hold)) {
    return fail();
  }
  return input;
}

}  // namespace

// ---- methods -------------------------------------------------------------------------------

namespace {

constexpr ParamSpec kRecordParams[] = {
    param("text", ArgKind::Str),
    param("memory_type", ArgKind::Str).defaults_to("\"episodic\""),
    param("importance", ArgKind::F64).defaults_to("0.5"),
    param("valence", ArgKind::F64).defaults_to("0.0"),
    param("half_life", ArgKind::F64).defaults_to("604800.0"),
    param("metadata", ArgKind::Dict).optional(),
    param("embedding", ArgKind::FloatSeq).optional(),
    param("namespace", ArgKind::Str).defaults_to("\"default\""),
    param("certainty", ArgKind::F64).defaults_to("0.8"),
    param("domain", ArgKind::Str).defaults_to("\"general\""),
    param("source", ArgKind::Str).defaults_to("\"user\""),
    param("emotional_state", ArgKind::Str).optional(),
};

constexpr ParamSpec kRecordTextParams[] = {
    param("text", ArgKind::Str),
    param("memory_type", ArgKind::Str).defaults_to("\"episodic\""),
    param("importance", ArgKind::F64).defaults_to("0.5"),
    param("valence", ArgKind::F64).defaults_to("0.0"),
    param("half_life", ArgKind::F64).defaults_to("604800.0"),
    param("metadata", ArgKind::Dict).optional(),
    param("namespace", ArgKind::Str).defaults_to("\"default\""),
    param("certainty", ArgKind::F64).defaults_to("0.8"),
    param("domain", ArgKind::Str).defaults_to("\"general\""),
    param("source", ArgKind::Str).defaults_to("\"user\""),
    param("emotional_state", ArgKind::Str).optional(),
};

constexpr ParamSpec kRecordBatchParams[] = {param("inputs", ArgKind::DictSeq)};
constexpr ParamSpec kEmbedParams[] = {param("text", ArgKind::Str)};

}  // namespace

constexpr MethodSpec kRecordSpec{
    "record", Receiver::Self, kRecordParams,
    "Record one memory and return its id. Without `embedding` the text is embedded with the engine's own "
    "embedder, else with the host embedder."};

PyObject* record(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  RecordingArgs a;
  if (!pylayer::parse_args(kRecordSpec, args, nargs, kwnames, a.text, a.memory_type, a.importance, a.valence,
                           a.half_life, a.metadata, a.embedding, a.namespace_, a.certainty, a.domain, a.source,
                           a.emotional_state)) {
    return nullptr;
  }
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  auto input = build_record_input(obj, *engine, std::move(a));
  if (!input) return nullptr;
  return record_input(*engine, *input);
}

constexpr MethodSpec kRecordTextSpec{
    "record_text", Receiver::Self, kRecordTextParams,
    "Record one memory whose embedding is always computed from its text; otherwise the same as record()."};

PyObject* record_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  RecordingArgs a;
  if (!pylayer::parse_args(kRecordTextSpec, args, nargs, kwnames, a.text, a.memory_type, a.importance, a.valence,
                           a.half_life, a.metadata, a.namespace_, a.certainty, a.domain, a.source,
                           a.emotional_state)) {
    return nullptr;
  }
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  auto input = build_record_input(obj, *engine, std::move(a));
  if (!input) return nullptr;
  return record_input(*engine, *input);
}

constexpr MethodSpec kRecordBatchSpec{
    "record_batch", Receiver::Self, kRecordBatchParams,
    "Record many memories in one write. Each input is a dict with the keys of record() (only \"text\" is "
    "required); returns the new ids in input order. Nothing is written unless every input converts."};

PyObject* record_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  Ref inputs;
  if (!pylayer::parse_args(kRecordBatchSpec, args, nargs, kwnames, inputs)) return nullptr;
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  // `inputs` is a tuple snapshot, so host code run while converting (an
  // embedder, a __float__) cannot change which dicts are read.
  const Py_ssize_t n = PyTuple_GET_SIZE(inputs.get());
  std::vector<RecordInput> items;
  items.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto item = batch_item(obj, *engine, PyTuple_GET_ITEM(inputs.get(), i), i);
    if (!item) return nullptr;
    items.push_back(std::move(*item));
  }
  Result<std::vector<std::string>> rids = ::keldarium::record_batch(*engine, items);
  if (!rids.ok()) return map_err(rids.error());
  return new_str_list(rids.value());
}

constexpr MethodSpec kEmbedSpec{"embed", Receiver::Self, kEmbedParams,
                                "The embedding of a text, from the engine's own embedder when it has one, else "
                                "from the host embedder. Writes nothing."};

// No closed check: after close() the host embedder still embeds. An engine
// inherited through a fork is refused all the same: its embedder belongs to
// the parent's engine.
PyObject* embed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  std::string text;
  if (!pylayer::parse_args(kEmbedSpec, args, nargs, kwnames, text)) return nullptr;
  if (obj->fields.engine && opened_elsewhere(obj->fields.opener)) return raise_opened_elsewhere();
  auto vector = embed_text(obj->fields.engine.get(), obj->fields.embedder.get(), text);
  if (!vector) return nullptr;
  return new_float_list(*vector);
}

// ---- the group's table -------------------------------------------------------------------

namespace {

// In the order the class lists them.
const MethodEntry kMemoryMethods[] = {
    {&kRecordSpec, record},
    {&kRecallSpec, recall},
    {&kRecordTextSpec, record_text},
    {&kRecallTextSpec, recall_text},
    {&kRecallWithResponseSpec, recall_with_response},
    {&kRecallRefineSpec, recall_refine},
    {&kQuerySpec, query},
    {&kGetSpec, get},
    {&kForgetSpec, forget},
    {&kListMemoriesSpec, list_memories},
    {&kListRecordsSpec, list_records},
    {&kChainHeadSpec, chain_head},
    {&kDecaySpec, decay},
    {&kCorrectSpec, correct},
    {&kHistorySpec, history},
    {&kRecordWithLinksSpec, record_with_links},
    {&kLinkSpec, link},
    {&kUnlinkSpec, unlink},
    {&kLinkedRecordsSpec, linked_records},
    {&kRecallWithLinksSpec, recall_with_links},
    {&kReifySupersedesLinksSpec, reify_supersedes_links},
    {&kRecordWithLinksPartialSpec, record_with_links_partial},
    {&kAuditLeakCandidatesSpec, audit_leak_candidates},
    {&kRecordBatchSpec, record_batch},
    {&kRecallFeedbackSpec, recall_feedback},
    {&kLearnedWeightsSpec, learned_weights},
    {&kEmbedSpec, embed},
};
const MethodGroupRegistration kRegistered(MethodGroup::Memory, kMemoryMethods);

}  // namespace

}  // namespace keldarium::python::memory
