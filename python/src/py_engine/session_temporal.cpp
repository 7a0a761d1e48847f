// The session and temporal group of `Keldarium`: sessions (start, end, the
// active one, history, abandoning stale ones), the time-based listings and
// entity views (stale and upcoming memories, an entity's profile, the depth
// of the relationship to it), procedural memories (record, surface,
// reinforce, per-domain statistics) and the substitution categories with
// conflict reclassification. Every method is a thin wrapper around one
// engine operation; the group's method table at the end lists them in the
// order the class shows them.
#include <utility>

#include "engine/entity_profile.hpp"
#include "engine/procedural.hpp"
#include "engine/sanitize.hpp"
#include "engine/session.hpp"
#include "engine/temporal_helpers.hpp"
#include "py_engine/group.hpp"
#include "py_engine/session_temporal.hpp"
#include "py_types.hpp"

namespace keldarium::python::session_temporal {

using group::clamp_count;
using group::engine_call;
using pylayer::ArgKind;
using pylayer::MethodEntry;
using pylayer::MethodSpec;
using pylayer::param;
using pylayer::ParamSpec;
using pylayer::Receiver;

// ---- converters ------------------------------------------------------------------------

PyObject* session_to_dict(const Session& s) {
  // The dict key is "namespace", while the struct field carries a trailing underscore because the
  // plain word is reserved in C++. The opt_ calls mark the fields a session can lack, such as
  // ended_at while it is still active. active_session and session_history both return this form,
  // so a changed key reaches the callers of both.
  return DictBuilder()
      .str("session_id", s.session_id)
      .str("namespace", s.namespace_)
      .str("client_id", s.client_id)
      .str("status", s.status)
      .f64("started_at", s.started_at)
      .opt_f64("ended_at", s.ended_at)
      .opt_str("summary", s.summary)
      .opt_f64("avg_valence", s.avg_valence)
      .i64("memory_count", s.memory_count)
      .str_list("topics", s.topics)
      .steal("metadata", json_to_py(s.metadata))
      .release();
}

// What session_end returns: a duration instead of start and end times, and no status or metadata.
// avg_valence is a plain number here but optional in session_to_dict, so the two forms are not
// interchangeable.
PyObject* session_summary_to_dict(const SessionSummary& s) {
  return DictBuilder()
      .str("session_id", s.session_id)
      .f64("duration_secs", s.duration_secs)
      .i64("memory_count", s.memory_count)
      .f64("avg_valence", s.avg_valence)
      .str_list("topics", s.topics)
      .release();
}

namespace {

// Element converter that entity_profile_to_dict hands to new_dict_list; the list then holds one
// dict with domain and count for each DomainCount.
PyObject* domain_count_to_dict(const DomainCount& d) {
  return DictBuilder().str("domain", d.domain).u64("count", d.count).release();
}

}  // namespace

// domains becomes a list of dicts with a count each, unlike domains_spanning of
// relationship_depth_to_dict, which is a list of plain strings. window_days travels with the
// figures, so a stored profile still tells which span it covers.
PyObject* entity_profile_to_dict(const EntityProfile& p) {
  return DictBuilder()
      .str("entity", p.entity)
      .str("entity_type", p.entity_type)
      .u64("mention_count", p.mention_count)
      .u64("session_count", p.session_count)
      .steal("domains", new_dict_list(p.domains, domain_count_to_dict))
      .f64("avg_valence", p.avg_valence)
      .f64("valence_trend", p.valence_trend)
      .opt_str("dominant_emotion", p.dominant_emotion)
      .f64("interaction_frequency", p.interaction_frequency)
      .f64("last_mentioned_at", p.last_mentioned_at)
      .f64("first_seen", p.first_seen)
      .f64("window_days", p.window_days)
      .release();
}

// Has no window field, because relationship_depth takes no `days` argument. The counts here are
// signed (i64) and those of the entity profile unsigned (u64), each following its struct.
PyObject* relationship_depth_to_dict(const RelationshipDepth& d) {
  return DictBuilder()
      .str("entity", d.entity)
      .str("entity_type", d.entity_type)
      .i64("sessions_together", d.sessions_together)
      .i64("memories_mentioning", d.memories_mentioning)
      .f64("avg_valence", d.avg_valence)
      .str_list("domains_spanning", d.domains_spanning)
      .str_list("relationship_types", d.relationship_types)
      .i64("connection_count", d.connection_count)
      .f64("depth_score", d.depth_score)
      .f64("first_seen", d.first_seen)
      .f64("last_seen", d.last_seen)
      .f64("interaction_frequency", d.interaction_frequency)
      .release();
}

// The engine keeps a procedure's effectiveness as its importance.
PyObject* procedural_stat_to_dict(const ProceduralStats& s) {
  // The struct's avg_importance goes out under the key avg_effectiveness, so a host reads the
  // figure under the same word it used as an argument of record_procedural.
  return DictBuilder()
      .str("domain", s.domain)
      .i64("count", s.count)
      .f64("avg_effectiveness", s.avg_importance)
      .release();
}

namespace {

// Defaults are written as Python source text, hence the inner quotes around a string and none
// around a number. The same values stand again as initialisers of the locals in the wrapper, so
// change both places together.
constexpr ParamSpec kSessionStartParams[] = {
    param("namespace", ArgKind::Str).defaults_to("\"default\""),
    param("client_id", ArgKind::Str).defaults_to("\"default\""),
    param("metadata", ArgKind::Dict).optional(),
};
constexpr ParamSpec kSessionEndParams[] = {
    param("session_id", ArgKind::Str),
    param("summary", ArgKind::Str).optional(),
};
constexpr ParamSpec kActiveSessionParams[] = {
    param("namespace", ArgKind::Str).defaults_to("\"default\""),
    param("client_id", ArgKind::Str).defaults_to("\"default\""),
};
constexpr ParamSpec kSessionHistoryParams[] = {
    param("namespace", ArgKind::Str).defaults_to("\"default\""),
    param("client_id", ArgKind::Str).defaults_to("\"default\""),
    param("limit", ArgKind::U64).defaults_to("10"),
};
// The age is a floating-point number of hours, so 0.5 means 30 minutes and 48.0 two days.
constexpr ParamSpec kAbandonParams[] = {param("max_age_hours", ArgKind::F64).defaults_to("24.0")};
// Unlike the session methods, the temporal ones have no default namespace: when it is left out,
// the engine receives nullopt and not "default".
constexpr ParamSpec kStaleParams[] = {
    param("days", ArgKind::F64).defaults_to("30.0"),
    param("limit", ArgKind::U64).defaults_to("50"),
    param("namespace", ArgKind::Str).optional(),
};
constexpr ParamSpec kUpcomingParams[] = {
    param("days", ArgKind::F64).defaults_to("7.0"),
    param("limit", ArgKind::U64).defaults_to("50"),
    param("namespace", ArgKind::Str).optional(),
};
constexpr ParamSpec kEntityProfileParams[] = {
    param("entity", ArgKind::Str),
    param("days", ArgKind::F64).defaults_to("90.0"),
    param("namespace", ArgKind::Str).optional(),
};
constexpr ParamSpec kRelationshipDepthParams[] = {
    param("entity", ArgKind::Str),
    param("namespace", ArgKind::Str).optional(),
};
// The entries stand in the same order as the variables at the end of the engine_call in
// record_procedural, and each ArgKind fits the type of its variable. An entry moved or added here
// needs the same change there.
constexpr ParamSpec kRecordProceduralParams[] = {
    param("text", ArgKind::Str),
    param("embedding", ArgKind::FloatSeq).optional(),
    param("domain", ArgKind::Str).defaults_to("\"general\""),
    param("task_context", ArgKind::Str).defaults_to("\"\""),
    param("effectiveness", ArgKind::F64).defaults_to("0.5"),
    param("namespace", ArgKind::Str).defaults_to("\"default\""),
};
// Here the vector is required and the text optional, the reverse of record_procedural:
// surface_procedural never calls embed_text, so a host that has only text must make the vector
// itself first.
constexpr ParamSpec kSurfaceProceduralParams[] = {
    param("query_embedding", ArgKind::FloatSeq),
    param("query_text", ArgKind::Str).optional(),
    param("domain", ArgKind::Str).optional(),
    param("top_k", ArgKind::U64).defaults_to("5"),
    param("namespace", ArgKind::Str).optional(),
};
// Neither parameter has a default: a call must name both the memory and the outcome.
constexpr ParamSpec kReinforceParams[] = {
    param("rid", ArgKind::Str),
    param("outcome", ArgKind::F64),
};
constexpr ParamSpec kProceduralStatsParams[] = {param("namespace", ArgKind::Str).optional()};

}  // namespace

// ---- sessions ------------------------------------------------------------------------------

constexpr MethodSpec kSessionStartSpec{"session_start", Receiver::Self, kSessionStartParams,
    "Start a session for a namespace and client; memories recorded in the\n"
    "namespace while it is active are linked to it. Returns the session id."};

// The pattern of the wrappers in this file: locals hold the defaults, engine_call converts the
// Python arguments into the locals listed after the lambda, then runs the lambda with the open
// engine. The lambda captures by reference, so it sees the converted values and not the initial
// ones.
PyObject* session_start(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string ns = "default", client_id = "default";
  // A raw pointer to the caller's dict, null when no metadata was given. Nothing here releases it;
  // the caller of a C function keeps the arguments alive for the length of the call.
  PyObject* metadata = nullptr;
  return engine_call(
      self, kSessionStartSpec, args, nargs, kwnames,
      [&](Keldarium& engine) -> PyObject* {
        // Starts as an empty object because a default-constructed nlohmann::json is null; a
        // session started without metadata thus gets {} and not a JSON null.
        nlohmann::json json = nlohmann::json::object();
        if (metadata != nullptr) {
          // Conversion happens before the engine operation, so metadata that cannot be expressed
          // as JSON fails the call without a session having been started.
          auto converted = py_to_json(metadata);
          if (!converted) {
            // The conversion's own error does not say which argument it concerns; the prefix adds
            // that to the pending exception. The nullptr returned next lets it reach the host, and
            // is also why this lambda spells out its return type: nullptr and PyObject* would not
            // deduce to one type.
            pylayer::prefix_conversion_error("argument 'metadata': ");
            return nullptr;
          }
          json = std::move(*converted);
        }
        // The leading :: names the engine's operation and not the wrapper of the same name defined
        // in this namespace.
        return group::result_to_py(::keldarium::session_start(engine, ns, client_id, json));
      },
      ns, client_id, metadata);
}

constexpr MethodSpec kSessionEndSpec{"session_end", Receiver::Self, kSessionEndParams,
    "End a session with an optional summary. Returns a dict with its\n"
    "duration, memory count, average valence and topics."};

PyObject* session_end(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string session_id;
  // Stays nullopt when the host gives no summary, so the engine can tell "no summary" from a given
  // text.
  std::optional<std::string> summary;
  return engine_call(
      self, kSessionEndSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        return group::record_result(::keldarium::session_end(engine, session_id, summary), session_summary_to_dict);
      },
      session_id, summary);
}

constexpr MethodSpec kActiveSessionSpec{"active_session", Receiver::Self, kActiveSessionParams, "The active session dict of a namespace and client, or None."};

PyObject* active_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string ns = "default", client_id = "default";
  return engine_call(
      self, kActiveSessionSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        // Having no active session is an ordinary outcome: the host gets None for it, not an
        // exception.
        return group::optional_result(::keldarium::active_session(engine, ns, client_id), session_to_dict);
      },
      ns, client_id);
}

constexpr MethodSpec kSessionHistorySpec{"session_history", Receiver::Self, kSessionHistoryParams,
    "The last `limit` sessions of a namespace and client, newest first, as\n"
    "dicts."};

PyObject* session_history(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string ns = "default", client_id = "default";
  uint64_t limit = 10;
  return engine_call(
      self, kSessionHistorySpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        return group::list_result(::keldarium::session_history(engine, ns, client_id, limit), session_to_dict);
      },
      ns, client_id, limit);
}

constexpr MethodSpec kSessionAbandonStaleSpec{"session_abandon_stale", Receiver::Self, kAbandonParams,
    "End as abandoned the sessions left active for more than `max_age_hours`.\n"
    "Returns how many."};

PyObject* session_abandon_stale(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Same value as the default in kAbandonParams. With it, a session left active for 25 hours is
  // ended and one of 23 hours is kept.
  double max_age_hours = 24.0;
  return engine_call(
      self, kSessionAbandonStaleSpec, args, nargs, kwnames,
      [&](Keldarium& engine) { return group::result_to_py(::keldarium::session_abandon_stale(engine, max_age_hours)); },
      max_age_hours);
}

// ---- temporal ------------------------------------------------------------------------------

constexpr MethodSpec kStaleSpec{"stale", Receiver::Self, kStaleParams,
    "Important memories (importance 0.3 or more) not accessed for `days`\n"
    "days, most important first, at most `limit`, as memory dicts."};

PyObject* stale(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  double days = 30.0;
  uint64_t limit = 50;
  std::optional<std::string> ns;
  return engine_call(
      self, kStaleSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        // clamp_count keeps the unsigned limit within the signed range: 9223372036854775808 fits a
        // uint64_t but is one more than the largest int64_t. `days` is passed on as a fraction, so
        // 0.5 means 12 hours.
        return group::list_result(::keldarium::stale(engine, days, clamp_count(limit), ns), memory_to_dict);
      },
      days, limit, ns);
}

constexpr MethodSpec kUpcomingSpec{"upcoming", Receiver::Self, kUpcomingParams,
    "Memories whose due time falls within the next `days` days, earliest\n"
    "first, at most `limit`, as memory dicts."};

PyObject* upcoming(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  double days = 7.0;
  uint64_t limit = 50;
  std::optional<std::string> ns;
  return engine_call(
      self, kUpcomingSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        // The limit is clamped for the same reason as in stale, and both listings share
        // memory_to_dict, so a host can treat their items alike.
        return group::list_result(::keldarium::upcoming(engine, days, clamp_count(limit), ns), memory_to_dict);
      },
      days, limit, ns);
}

constexpr MethodSpec kEntityProfileSpec{"entity_profile", Receiver::Self, kEntityProfileParams,
    "What the memories of the last `days` days say about an entity: mention\n"
    "and session counts, domains, valence and its trend, the dominant\n"
    "emotion. Returns a dict."};

PyObject* entity_profile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string entity;
  double days = 90.0;
  std::optional<std::string> ns;
  return engine_call(
      self, kEntityProfileSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        return group::record_result(::keldarium::entity_profile(engine, entity, days, ns), entity_profile_to_dict);
      },
      entity, days, ns);
}

constexpr MethodSpec kRelationshipDepthSpec{"relationship_depth", Receiver::Self, kRelationshipDepthParams,
    "How deep the agent's relationship with an entity runs: sessions\n"
    "together, memories mentioning it, domains, relation types, connections\n"
    "and a depth score. Returns a dict."};

PyObject* relationship_depth(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string entity;
  std::optional<std::string> ns;
  return engine_call(
      self, kRelationshipDepthSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        return group::record_result(::keldarium::relationship_depth(engine, entity, ns), relationship_depth_to_dict);
      },
      entity, ns);
}

// ---- procedural ----------------------------------------------------------------------------

constexpr MethodSpec kSurfaceProceduralSpec{"surface_procedural", Receiver::Self, kSurfaceProceduralParams,
    "Recall among procedural memories (how-to knowledge) for a query vector,\n"
    "with optional text, domain and namespace filters. Returns up to `top_k`\n"
    "result dicts, best first."};

PyObject* surface_procedural(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::vector<float> query_embedding;
  std::optional<std::string> query_text, domain, ns;
  uint64_t top_k = 5;
  return engine_call(
      self, kSurfaceProceduralSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        // query_text goes along as an extra input next to the vector; no vector is derived from it
        // here.
        return group::list_result(
            ::keldarium::surface_procedural(engine, query_embedding, query_text, domain, top_k, ns),
            recall_result_to_dict);
      },
      query_embedding, query_text, domain, top_k, ns);
}

constexpr MethodSpec kRecordProceduralSpec{"record_procedural", Receiver::Self, kRecordProceduralParams,
    "Record a procedural memory (how to do something) with its domain, task\n"
    "context and effectiveness; embeds `text` when no embedding is given.\n"
    "Returns the new id."};

PyObject* record_procedural(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string text, domain = "general", task_context, ns = "default";
  std::optional<std::vector<float>> embedding;
  double effectiveness = 0.5;
  return engine_call(
      self, kRecordProceduralSpec, args, nargs, kwnames,
      [&](Keldarium& engine) -> PyObject* {
        // Tests whether a vector was given, not what it holds: a given one goes to the engine as
        // it is, and neither this wrapper nor embed_text checks its dimension. embed_text prefers
        // the engine's own embedder and turns to the host object only when the engine has none.
        // The access held by the call keeps the engine in place while host code runs.
        if (!embedding) {
          // The host embedder runs here, before the engine is entered, on
          // the text the engine will store.
          embedding =
              embed_text(&engine, engine_object(self)->fields.embedder.get(), sanitize_tool_call_artifacts(text));
          // embed_text has already set the exception, so returning null is enough; nothing has
          // been recorded at this point.
          if (!embedding) return nullptr;
        }
        // The engine gets the text as the host passed it; the sanitised copy served only to make
        // the vector. Dereferencing `embedding` is valid on both paths, since it was either given
        // or filled in just above.
        return group::result_to_py(
            ::keldarium::record_procedural(engine, text, *embedding, domain, task_context, effectiveness, ns));
      },
      text, embedding, domain, task_context, effectiveness, ns);
}

constexpr MethodSpec kReinforceProceduralSpec{"reinforce_procedural", Receiver::Self, kReinforceParams,
    "Report the outcome (0 to 1) of using a procedural memory: moves its\n"
    "importance and certainty towards it. Returns False when no active\n"
    "procedural memory has the id."};

// An unknown or inactive id is reported by the return value False and not by an exception, so a
// host that ignores the result will not notice that nothing was reinforced.
PyObject* reinforce_procedural(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string rid;
  double outcome = 0.0;
  return engine_call(
      self, kReinforceProceduralSpec, args, nargs, kwnames,
      [&](Keldarium& engine) { return group::result_to_py(::keldarium::reinforce_procedural(engine, rid, outcome)); },
      rid, outcome);
}

constexpr MethodSpec kProceduralStatsSpec{"procedural_stats", Receiver::Self, kProceduralStatsParams,
    "Counts and average effectiveness of the procedural memories, per domain.\n"
    "Returns a list of dicts."};

PyObject* procedural_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<std::string> ns;
  return engine_call(
      self, kProceduralStatsSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        return group::list_result(::keldarium::procedural_stats(engine, ns), procedural_stat_to_dict);
      },
      ns);
}

namespace {

// Each entry pairs a spec with its function, and the function names that spec again in its
// engine_call. All the functions share one signature, so the compiler accepts a mismatched pair;
// keep the two in step. A wrapper without an entry here is not added to the class.
const MethodEntry kSessionTemporalMethods[] = {
    {&kSessionStartSpec, session_start},
    {&kSessionEndSpec, session_end},
    {&kActiveSessionSpec, active_session},
    {&kSessionHistorySpec, session_history},
    {&kSessionAbandonStaleSpec, session_abandon_stale},
    {&kStaleSpec, stale},
    {&kUpcomingSpec, upcoming},
    {&kEntityProfileSpec, entity_profile},
    {&kRelationshipDepthSpec, relationship_depth},
    {&kSurfaceProceduralSpec, surface_procedural},
    {&kRecordProceduralSpec, record_procedural},
    {&kReinforceProceduralSpec, reinforce_procedural},
    {&kProceduralStatsSpec, procedural_stats},
    {&kReclassifyConflictSpec, reclassify_conflict},
    {&kSubstitutionCategoriesSpec, substitution_categories},
    {&kSubstitutionMembersSpec, substitution_members},
    {&kLearnCategoryMembersSpec, learn_category_members},
    {&kResetCategoryToSeedSpec, reset_category_to_seed},
};
// The constructor does the work while the shared object loads; the variable is not read
// afterwards. It receives a span, which refers to the table without owning it, so the table needs
// static storage and stands above this line. The unnamed namespace lets every group file use the
// name kRegistered without a clash.
const MethodGroupRegistration kRegistered(MethodGroup::SessionTemporal, kSessionTemporalMethods);

}  // namespace

}  // namespace keldarium::python::session_temporal
