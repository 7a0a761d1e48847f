// Recall from Python: the full `recall`, the text-only `recall_text`, the
// keyword builder `query`, the response-wrapped `recall_with_response` and
// `recall_refine`, the link-following `recall_with_links`, plus recall
// feedback and the learned weights.
// The query vector is the caller's when given (a text given alongside still
// reaches the engine as the query text), else the text embedded here; with
// neither, the method refuses before anything is embedded or recalled.
#include <utility>

#include "engine/feedback.hpp"
#include "engine/learning.hpp"
#include "engine/recall.hpp"
#include "engine/recall_links.hpp"
#include "engine/recall_response.hpp"
#include "engine/sanitize.hpp"
#include "py_engine/memory.hpp"
#include "py_records.hpp"

namespace keldarium::python::memory {

using pylayer::ArgKind;
using pylayer::param;
using pylayer::ParamSpec;
using pylayer::Receiver;

namespace {

// The three messages differ in the argument names they quote, so each method must pass the one
// that matches its own signature: the first for recall, recall_with_response and
// recall_with_links, the second for query, the third for recall_refine.
constexpr const char* kMissingQuery = "Must provide either query or query_embedding";
constexpr const char* kMissingQueryOrEmbedding = "Must provide either query or embedding";
constexpr const char* kMissingRefinement = "Must provide either refinement_text or refinement_embedding";

// Common last step of the methods that return a plain list: recall, recall_text, query and
// recall_with_links. An engine error becomes the Python exception here, so those methods need no
// check of their own after the engine call.
PyObject* results_to_list(Result<std::vector<RecallResult>>& results) {
  if (!results.ok()) return map_err(results.error());
  return new_dict_list(results.value(), recall_result_to_dict);
}

// Counterpart of results_to_list for recall_with_response and recall_refine, which return a single
// dict instead of a list.
PyObject* response_to_dict(Result<RecallResponse>& response) {
  if (!response.ok()) return map_err(response.error());
  return recall_response_to_dict(response.value());
}

// query and query_embedding are both optional to the parser because either one will do. The rule
// that at least one must be present is enforced later, in the resolve_query_vector step.
constexpr ParamSpec kRecallParams[] = {
    param("query", ArgKind::Str).optional(),
    param("query_embedding", ArgKind::FloatSeq).optional(),
    param("top_k", ArgKind::Usize).defaults_to("10"),
    param("time_window", ArgKind::Pair).optional(),
    param("memory_type", ArgKind::Str).optional(),
    param("include_consolidated", ArgKind::Bool).defaults_to("False"),
    param("expand_entities", ArgKind::Bool).defaults_to("True"),
    param("skip_reinforce", ArgKind::Bool).defaults_to("False"),
    param("namespace", ArgKind::Str).optional(),
    param("domain", ArgKind::Str).optional(),
    param("source", ArgKind::Str).optional(),
    param("certainty_min", ArgKind::F64).optional(),
    param("order", ArgKind::Str).optional(),
};

// `recall` without the certainty floor and the order: a response describes
// results in relevance order.
constexpr ParamSpec kRecallWithResponseParams[] = {
    param("query", ArgKind::Str).optional(),
    param("query_embedding", ArgKind::FloatSeq).optional(),
    param("top_k", ArgKind::Usize).defaults_to("10"),
    param("time_window", ArgKind::Pair).optional(),
    param("memory_type", ArgKind::Str).optional(),
    param("include_consolidated", ArgKind::Bool).defaults_to("False"),
    param("expand_entities", ArgKind::Bool).defaults_to("True"),
    param("skip_reinforce", ArgKind::Bool).defaults_to("False"),
    param("namespace", ArgKind::Str).optional(),
    param("domain", ArgKind::Str).optional(),
    param("source", ArgKind::Str).optional(),
};

// The original embedding is required and cannot be replaced by a text. The refinement may come as
// text or as embedding, like the query of recall. The "..." of original_rids stands for the empty
// list that recall_refine starts with.
constexpr ParamSpec kRecallRefineParams[] = {
    param("original_query_embedding", ArgKind::FloatSeq),
    param("refinement_text", ArgKind::Str).optional(),
    param("refinement_embedding", ArgKind::FloatSeq).optional(),
    param("original_rids", ArgKind::StrSeq).defaults_to("..."),
    param("top_k", ArgKind::Usize).defaults_to("10"),
    param("namespace", ArgKind::Str).optional(),
    param("domain", ArgKind::Str).optional(),
    param("source", ArgKind::Str).optional(),
};

// `recall` with the hop budget third from the front.
constexpr ParamSpec kRecallWithLinksParams[] = {
    param("query", ArgKind::Str).optional(),
    param("query_embedding", ArgKind::FloatSeq).optional(),
    param("top_k", ArgKind::Usize).defaults_to("10"),
    param("expand_links", ArgKind::Usize).defaults_to("1"),
    param("time_window", ArgKind::Pair).optional(),
    param("memory_type", ArgKind::Str).optional(),
    param("include_consolidated", ArgKind::Bool).defaults_to("False"),
    param("expand_entities", ArgKind::Bool).defaults_to("True"),
    param("skip_reinforce", ArgKind::Bool).defaults_to("False"),
    param("namespace", ArgKind::Str).optional(),
    param("domain", ArgKind::Str).optional(),
    param("source", ArgKind::Str).optional(),
    param("certainty_min", ArgKind::F64).optional(),
    param("order", ArgKind::Str).optional(),
};

// query is required here, so the parser itself refuses a call without it and no missing-query
// message is needed.
constexpr ParamSpec kRecallTextParams[] = {
    param("query", ArgKind::Str),
    param("top_k", ArgKind::Usize).defaults_to("10"),
    param("namespace", ArgKind::Str).optional().kw_only(),
    param("domain", ArgKind::Str).optional().kw_only(),
    param("source", ArgKind::Str).optional().kw_only(),
};

// The positional order differs from recall: the fourth argument is memory_type here and
// time_window there. expand_entities also starts as False instead of True, so a call cannot be
// moved from one method to the other unchanged.
constexpr ParamSpec kQueryParams[] = {
    param("query", ArgKind::Str).optional(),
    param("embedding", ArgKind::FloatSeq).optional(),
    param("top_k", ArgKind::Usize).defaults_to("10"),
    param("memory_type", ArgKind::Str).optional(),
    param("namespace", ArgKind::Str).optional(),
    param("time_window", ArgKind::Pair).optional(),
    param("expand_entities", ArgKind::Bool).defaults_to("False"),
    param("include_consolidated", ArgKind::Bool).defaults_to("False"),
    param("skip_reinforce", ArgKind::Bool).defaults_to("False"),
    param("domain", ArgKind::Str).optional(),
    param("source", ArgKind::Str).optional(),
};

// Just rid and feedback are required. The rank is a signed 32-bit integer, and it and the score
// stay absent, not zero, when the caller leaves them out.
constexpr ParamSpec kRecallFeedbackParams[] = {
    param("rid", ArgKind::Str),
    param("feedback", ArgKind::Str),
    param("query_text", ArgKind::Str).optional(),
    param("query_embedding", ArgKind::FloatSeq).optional(),
    param("score_at_retrieval", ArgKind::F64).optional(),
    param("rank_at_retrieval", ArgKind::I32).optional(),
};

}  // namespace

constexpr MethodSpec kRecallSpec{"recall", Receiver::Self, kRecallParams,
    "Recall memories by meaning: embeds `query` (or takes `query_embedding`)\n"
    "and returns up to `top_k` result dicts, best first, scored by\n"
    "similarity, importance and recency, with keyword, mood and entity-graph\n"
    "candidates added. The filters narrow the candidates; `order` is\n"
    "\"certainty\" or \"recency\" for another result order; reinforces what it\n"
    "returns unless `skip_reinforce`."};

// The other recall methods follow the same order of steps: take access, parse, fetch the engine,
// obtain the query vector, call the engine, convert the result. Each step that fails returns
// nullptr with the exception set, so the later ones do not run.
PyObject* recall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  std::optional<std::string> query_text, memory_type, ns, domain, source, order;
  std::optional<std::vector<float>> query_embedding;
  // The starting values of these variables are the defaults an omitted argument leaves behind.
  // They repeat the texts in kRecallParams, for example 10 for top_k and True for expand_entities,
  // and must be kept equal to them.
  std::size_t top_k = 10;
  std::optional<TimeWindow> time_window;
  bool include_consolidated = false, expand_entities = true, skip_reinforce = false;
  std::optional<double> certainty_min;
  // Outputs are matched to kRecallParams by position. Several neighbours share a type, such as ns,
  // domain and source, so a swapped pair would compile and quietly filter on the wrong field.
  if (!pylayer::parse_args(kRecallSpec, args, nargs, kwnames, query_text, query_embedding, top_k, time_window,
                           memory_type, include_consolidated, expand_entities, skip_reinforce, ns, domain, source,
                           certainty_min, order)) {
    return nullptr;
  }
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  // The embedding is moved into the call and must not be read after it. The query text is passed
  // without a move because the engine call below still needs it.
  auto vector = resolve_query_vector(obj, *engine, std::move(query_embedding), query_text, kMissingQuery);
  if (!vector) return nullptr;
  // The engine's argument order is not the Python one: query_text sits between expand_entities and
  // skip_reinforce. include_consolidated and expand_entities are neighbouring bools, so the
  // compiler would not notice if they were exchanged.
  auto results = ::keldarium::recall(*engine, *vector, top_k, time_window, memory_type, include_consolidated,
                                     expand_entities, query_text, skip_reinforce, ns, domain, source, certainty_min,
                                     order);
  return results_to_list(results);
}

constexpr MethodSpec kRecallTextSpec{
    "recall_text", Receiver::Self, kRecallTextParams,
    "Recall memories by a query text, embedded with the configured embedder. An unfiltered call has the same "
    "defaults as an unfiltered recall(): no time window, no memory-type filter, entity expansion on, "
    "reinforcement on. `namespace`, `domain` and `source` are keyword-only so that a positional `top_k` "
    "(recall_text(query, 5)) keeps its meaning; use recall(query=...) for richer filtering."};

// There is no embedding argument to choose from, so this method embeds the text itself with
// embed_text where its siblings use resolve_query_vector. From the engine call on it is a recall
// with fixed settings.
PyObject* recall_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  std::string text;
  std::size_t top_k = 10;
  std::optional<std::string> ns, domain, source;
  if (!pylayer::parse_args(kRecallTextSpec, args, nargs, kwnames, text, top_k, ns, domain, source)) return nullptr;
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  embed_received_if_due(obj, *engine);
  // The sanitized form is used for the vector alone. The text variable keeps what the caller wrote
  // and goes to the engine below as the query text, so it must not be moved from here.
  auto vector = embed_text(engine, obj->fields.embedder.get(), sanitize_tool_call_artifacts(text));
  if (!vector) return nullptr;
  // The literals stand, in order, for no time window, no memory type, include_consolidated off and
  // expand_entities on; after the text, the false leaves skip_reinforce off. The last two nullopt
  // are the certainty floor and the result order. They must stay in step with the defaults of
  // recall, or the two methods would answer the same plain query differently.
  auto results = ::keldarium::recall(*engine, *vector, top_k, std::nullopt, std::nullopt, false, true,
                                     std::optional<std::string>(std::move(text)), false, ns, domain, source,
                                     std::nullopt, std::nullopt);
  return results_to_list(results);
}

constexpr MethodSpec kQuerySpec{
    "query", Receiver::Self, kQueryParams,
    "Query builder API: composable recall with keyword arguments.\n\n"
    "    db.query(embedding=vec, top_k=5, memory_type=\"semantic\", namespace=\"project-x\")\n\n"
    "The text of `query` only computes the vector unless expand_entities=True, which also hands it to the "
    "engine as the query text."};

// Works like recall up to the vector, then gathers the options in a RecallQuery instead of passing
// them as a long argument list. An option the caller did not give is not touched, so the
// RecallQuery keeps its own starting value for it.
PyObject* query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  std::optional<std::string> query_text, memory_type, ns, domain, source;
  std::optional<std::vector<float>> embedding;
  std::size_t top_k = 10;
  std::optional<TimeWindow> time_window;
  bool expand_entities = false, include_consolidated = false, skip_reinforce = false;
  // The order follows kQueryParams, not recall: memory_type and ns come before time_window, and
  // expand_entities before include_consolidated.
  if (!pylayer::parse_args(kQuerySpec, args, nargs, kwnames, query_text, embedding, top_k, memory_type, ns,
                           time_window, expand_entities, include_consolidated, skip_reinforce, domain, source)) {
    return nullptr;
  }
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  // This method calls its vector argument embedding, hence the separate message.
  auto vector = resolve_query_vector(obj, *engine, std::move(embedding), query_text, kMissingQueryOrEmbedding);
  if (!vector) return nullptr;
  RecallQuery q(std::move(*vector), top_k);
  // The with_ calls are made on an rvalue and their result is assigned back, so q stays the one
  // object being built up. The strings are moved out of the optionals and are not read again.
  if (memory_type) q = std::move(q).with_memory_type(std::move(*memory_type));
  if (ns) q = std::move(q).with_namespace(std::move(*ns));
  if (time_window) q.time_window = time_window;
  // With expand_entities set and just an embedding given, there is no query text and an empty one
  // is handed over. Without expand_entities the text goes no further than the vector, unlike in
  // recall, which passes it on either way.
  if (expand_entities) q = std::move(q).with_expand_entities(query_text.value_or(std::string()));
  // Just a True is written. An explicit False therefore acts like an omitted argument and leaves
  // the value the RecallQuery was built with; the same holds for skip_reinforce below.
  if (include_consolidated) q.include_consolidated = true;
  if (skip_reinforce) q.skip_reinforce = true;
  if (domain) q = std::move(q).with_domain(std::move(*domain));
  if (source) q = std::move(q).with_source(std::move(*source));
  auto results = ::keldarium::query(*engine, std::move(q));
  return results_to_list(results);
}

constexpr MethodSpec kRecallWithResponseSpec{
    "recall_with_response", Receiver::Self, kRecallWithResponseParams,
    "Recall with response including confidence scoring and refinement hints."};

// Follows recall step by step but has no certainty floor and no order to pass. The difference lies
// in the engine function, whose single response is turned into a dict by response_to_dict.
PyObject* recall_with_response(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  std::optional<std::string> query_text, memory_type, ns, domain, source;
  std::optional<std::vector<float>> query_embedding;
  std::size_t top_k = 10;
  std::optional<TimeWindow> time_window;
  bool include_consolidated = false, expand_entities = true, skip_reinforce = false;
  // Matches kRecallWithResponseParams, which ends at source. A parameter added to one of the two
  // must be added to the other at the same position.
  if (!pylayer::parse_args(kRecallWithResponseSpec, args, nargs, kwnames, query_text, query_embedding, top_k,
                           time_window, memory_type, include_consolidated, expand_entities, skip_reinforce, ns,
                           domain, source)) {
    return nullptr;
  }
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  auto vector = resolve_query_vector(obj, *engine, std::move(query_embedding), query_text, kMissingQuery);
  if (!vector) return nullptr;
  // As in recall, the query text is passed along with the vector and stands between
  // expand_entities and skip_reinforce.
  auto response = ::keldarium::recall_with_response(*engine, *vector, top_k, time_window, memory_type,
                                                    include_consolidated, expand_entities, query_text,
                                                    skip_reinforce, ns, domain, source);
  return response_to_dict(response);
}

constexpr MethodSpec kRecallRefineSpec{"recall_refine", Receiver::Self, kRecallRefineParams,
                                       "Refine a previous recall using a follow-up query."};

PyObject* recall_refine(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  // A plain vector, not an optional, because the argument is required. It is never computed from a
  // text here.
  std::vector<float> original;
  std::optional<std::string> refinement_text, ns, domain, source;
  std::optional<std::vector<float>> refinement_embedding;
  // Stays empty when the caller leaves original_rids out, and is passed to the engine that way.
  std::vector<std::string> original_rids;
  std::size_t top_k = 10;
  if (!pylayer::parse_args(kRecallRefineSpec, args, nargs, kwnames, original, refinement_text,
                           refinement_embedding, original_rids, top_k, ns, domain, source)) {
    return nullptr;
  }
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  // Applies the recall rule to the follow-up: a given embedding is used, otherwise the text is
  // embedded, and with neither the call raises kMissingRefinement. The original embedding plays no
  // part in that choice and cannot stand in for a missing refinement.
  auto refinement =
      resolve_query_vector(obj, *engine, std::move(refinement_embedding), refinement_text, kMissingRefinement);
  if (!refinement) return nullptr;
  // The engine call takes two vectors and no text, so refinement_text has no effect beyond the
  // vector made from it.
  auto response = ::keldarium::recall_refine(*engine, original, *refinement, original_rids, top_k, ns, domain, source);
  return response_to_dict(response);
}

constexpr MethodSpec kRecallWithLinksSpec{
    "recall_with_links", Receiver::Self, kRecallWithLinksParams,
    "Recall with record-link expansion.\n\n"
    "`expand_links` is the hop budget: 0 makes the call identical to recall(); the other arguments mirror "
    "recall()."};

// Apart from the hop budget this is recall with the same arguments and defaults, so a change to
// one usually belongs in the other too.
PyObject* recall_with_links(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  std::optional<std::string> query_text, memory_type, ns, domain, source, order;
  std::optional<std::vector<float>> query_embedding;
  std::size_t top_k = 10, expand_links = 1;
  std::optional<TimeWindow> time_window;
  bool include_consolidated = false, expand_entities = true, skip_reinforce = false;
  std::optional<double> certainty_min;
  // expand_links comes fourth, right after top_k. Both have the type size_t, so exchanging them
  // would compile and turn the result limit into the hop budget.
  if (!pylayer::parse_args(kRecallWithLinksSpec, args, nargs, kwnames, query_text, query_embedding, top_k,
                           expand_links, time_window, memory_type, include_consolidated, expand_entities,
                           skip_reinforce, ns, domain, source, certainty_min, order)) {
    return nullptr;
  }
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  auto vector = resolve_query_vector(obj, *engine, std::move(query_embedding), query_text, kMissingQuery);
  if (!vector) return nullptr;
  // The engine runs at most one expansion step, so any budget above one is one.
  const uint32_t hops = expand_links == 0 ? 0u : 1u;
  // The hop count goes last here, although it is fourth in the Python signature. A budget of 0
  // arrives as 0, while 1 and 5 both arrive as 1. Since it was compared and not cast, a budget of
  // 4294967296 also gives 1, where a cast to 32 bits would have wrapped to 0 and switched the
  // expansion off.
  auto results = ::keldarium::recall_with_links(*engine, *vector, top_k, time_window, memory_type,
                                                include_consolidated, expand_entities, query_text, skip_reinforce,
                                                ns, domain, source, certainty_min, order, hops);
  return results_to_list(results);
}

constexpr MethodSpec kRecallFeedbackSpec{"recall_feedback", Receiver::Self, kRecallFeedbackParams,
                                         "Record feedback on a recall result for adaptive learning."};

// Does not resolve a query vector: nothing is embedded here, and a call with neither query_text
// nor query_embedding is passed on without the missing-query error of the recall methods.
PyObject* recall_feedback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  std::string rid, feedback;
  std::optional<std::string> query_text;
  std::optional<std::vector<float>> query_embedding;
  std::optional<double> score;
  std::optional<int32_t> rank;
  // The order is that of kRecallFeedbackParams. rid and feedback are both strings, so a swap
  // between them would not be caught by the compiler.
  if (!pylayer::parse_args(kRecallFeedbackSpec, args, nargs, kwnames, rid, feedback, query_text, query_embedding,
                           score, rank)) {
    return nullptr;
  }
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  // The engine wants the query text and embedding before rid and feedback, the reverse of the
  // Python order. The feedback word is not checked in this method; a refusal by the engine comes
  // back in the status and is raised below.
  Status stored = ::keldarium::recall_feedback(*engine, query_text, query_embedding, rid, feedback, score, rank);
  if (!stored.ok()) return map_err(stored.error());
  // The macro returns None with its reference count handled, so success has no value for the
  // caller to inspect.
  Py_RETURN_NONE;
}

constexpr MethodSpec kLearnedWeightsSpec{"learned_weights", Receiver::Self, {},
                                         "Get the current learned scoring weights."};

// Needs no query and embeds nothing: it loads the weights through the engine on each call and
// keeps no copy between calls.
PyObject* learned_weights(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  // The method takes no arguments; parsing against the empty list is what checks that none were
  // passed.
  if (!pylayer::parse_args(kLearnedWeightsSpec, args, nargs, kwnames)) return nullptr;
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  Result<LearnedWeights> loaded = load_learned_weights(*engine);
  if (!loaded.ok()) return map_err(loaded.error());
  // A reference into loaded, so loaded has to stay alive until the dict is complete; it does, as a
  // local of this function.
  const LearnedWeights& w = loaded.value();
  // The keys repeat the field names and are what Python callers look up, so renaming one breaks
  // them. The six weights and settings are written as floats, while generation is a counter-like
  // integer and goes through i64. release hands the finished dict to the caller.
  return DictBuilder()
      .f64("w_sim", w.w_sim)
      .f64("w_decay", w.w_decay)
      .f64("w_recency", w.w_recency)
      .f64("gate_tau", w.gate_tau)
      .f64("alpha_imp", w.alpha_imp)
      .f64("keyword_boost", w.keyword_boost)
      .i64("generation", w.generation)
      .release();
}

}  // namespace keldarium::python::memory
