// The cognition group of `Keldarium`: the think cycle with its settings
// dict, the lifecycle and listings of stored triggers, mined patterns, the
// personality profile, and the conflicts (reading, resolving, dismissing,
// scanning). The group's one method table, at the end, lists the methods in
// the order the class shows them.
#include "cognition/think.hpp"
#include "distributed/conflict_scan.hpp"
#include "engine/conflict.hpp"
#include "engine/conflict_resolve.hpp"
#include "py_engine/cognition.hpp"
#include "py_types.hpp"

namespace keldarium::python::cognition {

using group::clamp_count;
using group::engine_call;
using pylayer::ArgKind;
using pylayer::MethodEntry;
using pylayer::MethodSpec;
using pylayer::param;
using pylayer::ParamSpec;
using pylayer::Receiver;
using pylayer::Ref;

namespace {

// Shared by the listing, the single lookup and the scan, so the host sees one shape of conflict in
// all three. The key strings are what host code looks up, so renaming one changes the Python
// interface even when the C++ field keeps its name.
PyObject* conflict_to_dict(const Conflict& c) {
  return DictBuilder()
      .str("conflict_id", c.conflict_id)
      .str("conflict_type", c.conflict_type)
      .str("priority", c.priority)
      .str("status", c.status)
      .str("memory_a", c.memory_a)
      .str("memory_b", c.memory_b)
      .opt_str("entity", c.entity)
      .opt_str("rel_type", c.rel_type)
      .f64("detected_at", c.detected_at)
      .str("detected_by", c.detected_by)
      .str("detection_reason", c.detection_reason)
      .opt_f64("resolved_at", c.resolved_at)
      .opt_str("resolved_by", c.resolved_by)
      .opt_str("strategy", c.strategy)
      .opt_str("winner_rid", c.winner_rid)
      .opt_str("resolution_note", c.resolution_note)
      .release();
}

// The order here is the order of the trailing arguments in `get_conflicts`. Five of the six are
// optional strings there, so a swapped pair would still compile and would filter on the wrong
// field.
constexpr ParamSpec kGetConflictsParams[] = {
    param("status", ArgKind::Str).optional(),
    param("conflict_type", ArgKind::Str).optional(),
    param("entity", ArgKind::Str).optional(),
    param("priority", ArgKind::Str).optional(),
    param("namespace", ArgKind::Str).optional(),
    param("limit", ArgKind::U64).defaults_to("50"),
};
constexpr ParamSpec kConflictIdParams[] = {param("conflict_id", ArgKind::Str)};
// Only the id and the strategy are required. Nothing in this table ties `new_text` to "merge" or
// `winner_rid` to the keep strategies; such combinations reach the engine as the caller gave them.
constexpr ParamSpec kResolveParams[] = {
    param("conflict_id", ArgKind::Str),
    param("strategy", ArgKind::Str),
    param("winner_rid", ArgKind::Str).optional(),
    param("new_text", ArgKind::Str).optional(),
    param("resolution_note", ArgKind::Str).optional(),
};
constexpr ParamSpec kDismissParams[] = {
    param("conflict_id", ArgKind::Str),
    param("note", ArgKind::Str).optional(),
};

// ---- think ------------------------------------------------------------------------------------

// One key of the config dict into `field`: an absent key keeps the default,
// a lookup that raises is forgotten (the default stays), and a value that
// does not convert ends the call with the conversion's own error, which
// names no key.
template <class T>
bool config_value(PyObject* config, const char* key, ArgKind kind, T& field) {
  // A new reference, which `Ref` gives back on every return path below.
  Ref name = Ref::steal(PyUnicode_FromString(key));
  // The failed string creation has already set its Python error, so a plain false is enough to end
  // the call.
  if (!name) return false;
  // The result is a borrowed reference. It is null both for an absent key and for a lookup that
  // raised, for example in the `__eq__` of a host key whose hash collides with this name.
  PyObject* value = PyDict_GetItemWithError(config, name.get());
  if (value == nullptr) {
    // Does nothing when the key was just absent. After a lookup that raised, the error has to go,
    // because returning a value to Python with an error still pending ends in a SystemError.
    PyErr_Clear();
    return true;
  }
  // Held: a host __float__ run by the conversion may empty the dict.
  Ref hold = Ref::borrow(value);
  // `kind` and the type of `field` are chosen separately at each call, so a setting that changes
  // its C++ type needs its `ArgKind` checked as well.
  return pylayer::convert(kind, value, field);
}

// The twelve settings a host may give, looked up in this order; the dict's
// own entries are read, so a default factory is never called.
bool fill_think_config(PyObject* config, ThinkConfig& c) {
  // The chain stops at the first failure. If `decay_threshold` does not convert,
  // `importance_threshold` may already be written and `max_triggers` is not looked up; the
  // half-filled config is harmless because `think` returns before using it. Keys outside this list
  // are ignored without an error, so a misspelled setting leaves its default in place.
  return config_value(config, "importance_threshold", ArgKind::F64, c.importance_threshold) &&
         config_value(config, "decay_threshold", ArgKind::F64, c.decay_threshold) &&
         config_value(config, "max_triggers", ArgKind::U64, c.max_triggers) &&
         config_value(config, "run_consolidation", ArgKind::Bool, c.run_consolidation) &&
         config_value(config, "run_conflict_scan", ArgKind::Bool, c.run_conflict_scan) &&
         config_value(config, "run_pattern_mining", ArgKind::Bool, c.run_pattern_mining) &&
         config_value(config, "min_active_memories", ArgKind::I64, c.min_active_memories) &&
         config_value(config, "run_personality", ArgKind::Bool, c.run_personality) &&
         config_value(config, "consolidation_limit", ArgKind::U64, c.consolidation_limit) &&
         config_value(config, "consolidation_time_window_days", ArgKind::F64, c.consolidation_time_window_days) &&
         config_value(config, "consolidation_sim_threshold", ArgKind::F64, c.consolidation_sim_threshold) &&
         config_value(config, "extract_attribute_claims", ArgKind::Bool, c.extract_attribute_claims);
}

// These dicts carry no trigger id, while the lifecycle methods need one; the host finds it in the
// dicts of `get_pending_triggers` or `get_trigger_history`. `steal` takes over the reference
// `json_to_py` returns, so nothing here releases it.
PyObject* think_trigger_to_dict(const Trigger& t) {
  return DictBuilder()
      .str("trigger_type", t.trigger_type)
      .str("reason", t.reason)
      .f64("urgency", t.urgency)
      .str_list("source_rids", t.source_rids)
      .str("suggested_action", t.suggested_action)
      .steal("context", json_to_py(t.context))
      .release();
}

// The triggers become a nested list, one dict each through `think_trigger_to_dict`; the other
// entries are plain counts, a flag and the duration in milliseconds.
PyObject* think_result_to_dict(const ThinkResult& r) {
  return DictBuilder()
      .steal("triggers", new_dict_list(r.triggers, think_trigger_to_dict))
      .u64("consolidation_count", r.consolidation_count)
      .u64("conflicts_found", r.conflicts_found)
      .u64("patterns_new", r.patterns_new)
      .u64("patterns_updated", r.patterns_updated)
      .u64("expired_triggers", r.expired_triggers)
      .flag("personality_updated", r.personality_updated)
      .u64("duration_ms", r.duration_ms)
      .release();
}

constexpr ParamSpec kThinkParams[] = {param("config", ArgKind::Dict).optional()};
constexpr MethodSpec kThinkSpec{"think", Receiver::Self, kThinkParams,
    "Run one cognition cycle: trigger checks, consolidation, pattern mining\n"
    "and the personality profile; `config` is a dict of its settings. Returns\n"
    "a dict with the new triggers and the counts of what it did."};

// The arguments arrive in Python's fastcall form: `nargs` counts the positional ones, and keyword
// values follow them in `args` with their names in `kwnames`. For `think(config=d)`, `nargs` is 0,
// `args[0]` is `d` and `kwnames` is `("config",)`.
PyObject* think(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Not released anywhere here, so it is treated as borrowed from the caller's arguments. It stays
  // null when no config is given, and the cycle then runs on the defaults of `ThinkConfig`.
  PyObject* config = nullptr;
  return engine_call(
      self, kThinkSpec, args, nargs, kwnames,
      [&](Keldarium& engine) -> PyObject* {
        ThinkConfig c;
        // The Python error is already set by the failed conversion, and the engine has not been
        // touched yet. This bare `nullptr` is also why the lambda spells out its return type:
        // deduction would see two different types.
        if (config != nullptr && !fill_think_config(config, c)) return nullptr;
        // Not settable from Python.
        c.consolidation_min_cluster_size = 2;
        // Both fixed values are assigned after the dict is read, so they hold whatever the host
        // passed.
        c.consolidation_with_entities = true;
        // The leading `::keldarium::` is needed: inside this namespace a plain `think` names the
        // Python wrapper itself. The other wrappers that share a name with their engine function
        // do the same.
        return group::record_result(::keldarium::think(engine, c), think_result_to_dict);
      },
      config);
}

// ---- conflicts -------------------------------------------------------------------------------

constexpr MethodSpec kGetConflictsSpec{"get_conflicts", Receiver::Self, kGetConflictsParams,
    "Conflicts, filtered by status (\"open\", \"resolved\", \"dismissed\"), type,\n"
    "entity, priority and namespace, at most `limit`, as dicts."};

PyObject* get_conflicts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // A filter the caller leaves out stays empty and is handed to the engine that way, which differs
  // from a filter on an empty string.
  std::optional<std::string> status, conflict_type, entity, priority, ns;
  // The same number stands as text in `kGetConflictsParams`. The two are written separately and
  // have to change together.
  uint64_t limit = 50;
  return engine_call(
      self, kGetConflictsSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        // The limit ends up in SQL text, where 2**63 and above would read as
        // a real number and fail the statement.
        const auto bounded = static_cast<uint64_t>(clamp_count(limit));
        // A usual limit such as 50 passes through the clamp unchanged, while 2**63 is brought down
        // into the signed 64-bit range first.
        return group::list_result(
            ::keldarium::get_conflicts(engine, status, conflict_type, entity, priority, ns, bounded),
            conflict_to_dict);
      },
      status, conflict_type, entity, priority, ns, limit);
}

constexpr MethodSpec kGetConflictSpec{"get_conflict", Receiver::Self, kConflictIdParams, "One conflict dict, or None."};

PyObject* get_conflict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string conflict_id;
  return engine_call(
      self, kGetConflictSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        // Three outcomes are possible: an engine error, no such conflict, which gives None, and a
        // found conflict, which gives its dict.
        return group::optional_result(::keldarium::get_conflict(engine, conflict_id), conflict_to_dict);
      },
      conflict_id);
}

constexpr MethodSpec kResolveConflictSpec{"resolve_conflict", Receiver::Self, kResolveParams,
    "Resolve an open conflict with one of four strategies: \"keep_a\" or\n"
    "\"keep_b\" keep that memory (or `winner_rid`) and forget the other;\n"
    "\"keep_both\" forgets nothing; \"merge\" records `new_text` as a new memory\n"
    "and forgets both. Any other strategy is refused (\"unknown resolution\n"
    "strategy: ...\"). Returns a dict of the outcome."};

// The one wrapper of this group that unpacks the engine's result by hand, since its dict is built
// inline rather than by a shared converter.
PyObject* resolve_conflict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string conflict_id, strategy;
  std::optional<std::string> winner_rid, new_text, resolution_note;
  return engine_call(
      self, kResolveConflictSpec, args, nargs, kwnames,
      [&](Keldarium& engine) -> PyObject* {
        auto resolved =
            ::keldarium::resolve_conflict(engine, conflict_id, strategy, winner_rid, new_text, resolution_note);
        // Has to come before `value()`, which is only meaningful on success; the error is turned
        // into a Python one here.
        if (!resolved.ok()) return map_err(resolved.error());
        // A reference into `resolved`, so the dict must be finished while that local is alive, as
        // it is here.
        const ConflictResolutionResult& r = resolved.value();
        return DictBuilder()
            .str("conflict_id", r.conflict_id)
            .str("strategy", r.strategy)
            .opt_str("winner_rid", r.winner_rid)
            .flag("loser_tombstoned", r.loser_tombstoned)
            .opt_str("new_memory_rid", r.new_memory_rid)
            .release();
      },
      conflict_id, strategy, winner_rid, new_text, resolution_note);
}

constexpr MethodSpec kDismissConflictSpec{"dismiss_conflict", Receiver::Self, kDismissParams,
    "Close an open conflict without a decision (nothing is forgotten), with\n"
    "an optional note. Returns None."};

PyObject* dismiss_conflict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string conflict_id;
  std::optional<std::string> note;
  // The engine's success carries nothing the host needs, so only an error or None comes back.
  return engine_call(
      self, kDismissConflictSpec, args, nargs, kwnames,
      [&](Keldarium& engine) { return group::none_result(::keldarium::dismiss_conflict(engine, conflict_id, note)); },
      conflict_id, note);
}

constexpr MethodSpec kScanConflictsSpec{"scan_conflicts", Receiver::Self, {},
    "Look for contradicting memories now and record the conflicts found.\n"
    "Returns the new conflict dicts."};

// No parameters, hence no trailing locals, but the raw arguments still go to `engine_call`
// together with the empty parameter list.
PyObject* scan_conflicts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return engine_call(self, kScanConflictsSpec, args, nargs, kwnames, [&](Keldarium& engine) {
    return group::list_result(conflict::scan_conflicts(engine), conflict_to_dict);
  });
}

// Each row pairs a spec with its function. All the functions have the same signature, so a
// mismatched row would compile and publish one method under another's name. The ten rows from
// deliver to set trait are defined in cognition_state.cpp and declared in the header. A new method
// needs a row here besides its definition.
const MethodEntry kCognitionMethods[] = {
    {&kThinkSpec, think},
    {&kDeliverTriggerSpec, deliver_trigger},
    {&kAcknowledgeTriggerSpec, acknowledge_trigger},
    {&kActOnTriggerSpec, act_on_trigger},
    {&kDismissTriggerSpec, dismiss_trigger},
    {&kGetPendingTriggersSpec, get_pending_triggers},
    {&kGetTriggerHistorySpec, get_trigger_history},
    {&kGetPatternsSpec, get_patterns},
    {&kGetPersonalitySpec, get_personality},
    {&kDerivePersonalitySpec, derive_personality},
    {&kSetPersonalityTraitSpec, set_personality_trait},
    {&kGetConflictsSpec, get_conflicts},
    {&kGetConflictSpec, get_conflict},
    {&kResolveConflictSpec, resolve_conflict},
    {&kDismissConflictSpec, dismiss_conflict},
    {&kScanConflictsSpec, scan_conflicts},
};
// Nothing in this file reads this object; it exists for its construction, which is given the group
// and the table. Removing it as unused would leave the methods above unregistered.
const MethodGroupRegistration kRegistered(MethodGroup::Cognition, kCognitionMethods);

}  // namespace

}  // namespace keldarium::python::cognition
