// Engine records of the memory methods as Python dicts. Key order is part of
// the interface (hosts print and compare these dicts), so each converter is
// one straight sequence of puts in the order the host sees.
#include "py_records.hpp"

#include "py_types.hpp"

namespace keldarium::python {

using pylayer::Ref;

// Converts engine records into Python objects through one builder. Each typed put makes a new
// Python value and passes it to `steal`, which stores it in the dict and gives up the builder's
// own reference to it. The failure state is `dict_` itself: once it is null, later puts leave the
// pending exception alone. Larger converters nest smaller ones by passing their result, possibly
// null, to `steal`, so a failure deep inside a record makes the outermost converter return null
// too. The code calls the Python C API throughout, so the caller must hold the GIL.
DictBuilder::DictBuilder() : dict_(Ref::steal(PyDict_New())) {}

DictBuilder& DictBuilder::steal(const char* key, PyObject* value) {
  // Ownership is taken before the dict is tested because callers build the value before the call.
  // After an earlier failure a value can still arrive here, and it would leak if the early return
  // came first.
  Ref owned = Ref::steal(value);
  if (!dict_) return *this;
  // `PyDict_SetItemString` adds its own reference, so `owned` dropping its one on return leaves
  // the dict as the holder. A null value skips the insertion, and the reset frees the partial dict
  // with the keys put so far.
  if (!owned || PyDict_SetItemString(dict_.get(), key, owned.get()) < 0) dict_.reset();
  return *this;
}

DictBuilder& DictBuilder::str(const char* key, const std::string& value) {
  // Testing first avoids making a string while an earlier exception is pending.
  return dict_ ? steal(key, new_str(value)) : *this;
}

DictBuilder& DictBuilder::opt_str(const char* key, const std::optional<std::string>& value) {
  if (!dict_) return *this;
  // The test is for presence, not content: an empty string goes out as "", and only an absent
  // value becomes None.
  return value ? steal(key, new_str(*value)) : steal(key, new_none());
}

DictBuilder& DictBuilder::f64(const char* key, double value) {
  return dict_ ? steal(key, PyFloat_FromDouble(value)) : *this;
}

DictBuilder& DictBuilder::opt_f64(const char* key, const std::optional<double>& value) {
  if (!dict_) return *this;
  // A present 0.0 is stored as 0.0, not None, since the optional is tested rather than the number.
  return value ? steal(key, PyFloat_FromDouble(*value)) : steal(key, new_none());
}

DictBuilder& DictBuilder::i64(const char* key, int64_t value) {
  return dict_ ? steal(key, PyLong_FromLongLong(value)) : *this;
}

DictBuilder& DictBuilder::u64(const char* key, uint64_t value) {
  // The unsigned conversion keeps large counts positive: 2^64 - 1 sent through `i64` would reach
  // the host as -1.
  return dict_ ? steal(key, PyLong_FromUnsignedLongLong(value)) : *this;
}

DictBuilder& DictBuilder::flag(const char* key, bool value) {
  return dict_ ? steal(key, PyBool_FromLong(value ? 1 : 0)) : *this;
}

DictBuilder& DictBuilder::str_list(const char* key, const std::vector<std::string>& values) {
  return dict_ ? steal(key, new_str_list(values)) : *this;
}

PyObject* DictBuilder::release() { return dict_.release(); }

PyObject* new_none() {
  // Callers such as `steal` drop one reference to what they receive, so None needs one added here
  // to keep its count balanced.
  Py_INCREF(Py_None);
  return Py_None;
}

PyObject* new_str(const std::string& text) {
  // The explicit length keeps embedded NUL characters. The bytes are decoded as strict UTF-8, so
  // malformed text gives null with UnicodeDecodeError set.
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* new_str_list(const std::vector<std::string>& values) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = new_str(values[i]);
    // Leaving early is sound with slots still unfilled: they start as null, and freeing the list
    // skips null slots.
    if (item == nullptr) return nullptr;
    // `PyList_SET_ITEM` takes over the item's reference, so there is no matching release here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* new_float_list(const std::vector<float>& values) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Widening to double is exact but exposes the float's rounding: 0.1f appears in Python as
    // 0.10000000149011612.
    PyObject* item = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// Some keys differ from the field names: `memory_type` goes out as "type" and `namespace_` as
// "namespace".
PyObject* memory_to_dict(const Memory& m) {
  return DictBuilder()
      .str("rid", m.rid)
      .str("type", m.memory_type)
      .str("text", m.text)
      .f64("created_at", m.created_at)
      .f64("importance", m.importance)
      .f64("valence", m.valence)
      .f64("half_life", m.half_life)
      .f64("last_access", m.last_access)
      .i64("access_count", m.access_count)
      .str("consolidation_status", m.consolidation_status)
      .str("storage_tier", m.storage_tier)
      .opt_str("consolidated_into", m.consolidated_into)
      .steal("metadata", json_to_py(m.metadata))
      .str("namespace", m.namespace_)
      .f64("certainty", m.certainty)
      .str("domain", m.domain)
      .str("source", m.source)
      .opt_str("emotional_state", m.emotional_state)
      .release();
}

namespace {

PyObject* scores_to_dict(const RecallScores& s) {
  const scoring::Contributions& c = s.contributions;
  // Built before the outer dict, with the same five key names but values from `s.contributions`.
  // The outer `steal` takes this reference, and a null here makes the whole result null.
  PyObject* contributions = DictBuilder()
                                .f64("similarity", c.similarity)
                                .f64("decay", c.decay)
                                .f64("recency", c.recency)
                                .f64("importance", c.importance)
                                .f64("graph_proximity", c.graph_proximity)
                                .release();
  return DictBuilder()
      .f64("similarity", s.similarity)
      .f64("decay", s.decay)
      .f64("recency", s.recency)
      .f64("importance", s.importance)
      .f64("graph_proximity", s.graph_proximity)
      .f64("valence_multiplier", s.valence_multiplier)
      .steal("contributions", contributions)
      .release();
}

}  // namespace

// Leaves out keys that `memory_to_dict` has, among them "half_life", "last_access", "access_count"
// and "storage_tier".
PyObject* recall_result_to_dict(const RecallResult& r) {
  return DictBuilder()
      .str("rid", r.rid)
      .str("type", r.memory_type)
      .str("text", r.text)
      .f64("created_at", r.created_at)
      .f64("importance", r.importance)
      .f64("valence", r.valence)
      .f64("score", r.score)
      .steal("scores", scores_to_dict(r.scores))
      .str_list("why_retrieved", r.why_retrieved)
      .steal("metadata", json_to_py(r.metadata))
      .str("namespace", r.namespace_)
      .f64("certainty", r.certainty)
      .str("domain", r.domain)
      .str("source", r.source)
      .opt_str("emotional_state", r.emotional_state)
      .release();
}

namespace {

PyObject* retrieval_summary_to_dict(const RetrievalSummary& s) {
  return DictBuilder()
      .f64("top_similarity", s.top_similarity)
      .f64("score_spread", s.score_spread)
      .str_list("sources_used", s.sources_used)
      .u64("candidate_count", s.candidate_count)
      .release();
}

PyObject* refinement_hint_to_dict(const RefinementHint& h) {
  return DictBuilder()
      .str("hint_type", h.hint_type)
      .str("suggestion", h.suggestion)
      .str_list("related_entities", h.related_entities)
      .release();
}

}  // namespace

// One result or hint that fails to convert makes its list null and so the whole response null; the
// host never gets a shortened list.
PyObject* recall_response_to_dict(const RecallResponse& r) {
  return DictBuilder()
      .steal("results", new_dict_list(r.results, recall_result_to_dict))
      .f64("confidence", r.confidence)
      .str_list("certainty_reasons", r.certainty_reasons)
      .steal("retrieval_summary", retrieval_summary_to_dict(r.retrieval_summary))
      .steal("hints", new_dict_list(r.hints, refinement_hint_to_dict))
      .release();
}

// Here "text" comes before "type", the reverse of `memory_to_dict`.
PyObject* decayed_to_dict(const DecayedMemory& d) {
  return DictBuilder()
      .str("rid", d.rid)
      .str("text", d.text)
      .str("type", d.memory_type)
      .f64("original_importance", d.original_importance)
      .f64("current_score", d.current_score)
      .f64("days_since_access", d.days_since_access)
      .release();
}

PyObject* linked_record_to_dict(const LinkedRecord& l) {
  return DictBuilder()
      .str("rid", l.rid)
      .str("link_type", l.link_type)
      .f64("created_at", l.created_at)
      .str("direction", l.direction)
      .release();
}

PyObject* link_result_to_dict(const LinkResult& outcome) {
  // This is the fallback for every outcome not tested below, so a new enumerator would be reported
  // as "inserted" until it gets its own test.
  const char* result = "inserted";
  if (outcome.outcome == LinkResult::Outcome::AlreadyExists) result = "already_exists";
  if (outcome.outcome == LinkResult::Outcome::Failed) result = "failed";
  // A named builder replaces the single chain because the last key depends on the outcome.
  DictBuilder dict;
  dict.str("result", result).str("target_rid", outcome.target_rid).str("link_type", outcome.link_type);
  if (outcome.outcome == LinkResult::Outcome::Failed) dict.str("error", outcome.error);
  return dict.release();
}

PyObject* revision_to_dict(const RecordRevision& r) {
  return DictBuilder()
      .str("revision_id", r.revision_id)
      .str("rid", r.rid)
      .i64("revision_num", r.revision_num)
      .str("prior_text", r.prior_text)
      .steal("prior_metadata", json_to_py(r.prior_metadata))
      .f64("prior_importance", r.prior_importance)
      .f64("prior_valence", r.prior_valence)
      .str("reason", r.reason)
      .f64("applied_at", r.applied_at)
      .str("origin_actor", r.origin_actor)
      .release();
}

}  // namespace keldarium::python
