// The sync group of `Keldarium`: the engine's housekeeping as the host
// schedules it (the engine runs no timer of its own). Storage tiers, index
// rebuilds from the database, the hygiene passes, the maintenance cycle and
// the session-start digest live here together with the group's one method
// table; conversation turns, tasks and knowledge gaps are in
// conversation.cpp. Every hygiene pass with a `dry_run` parameter defaults
// it to True, so a call without arguments only reports what it would do.
#include "engine/conflict_resolve.hpp"
#include "engine/digest.hpp"
#include "engine/graph_ops.hpp"
#include "engine/importance.hpp"
#include "engine/maintenance.hpp"
#include "engine/repair.hpp"
#include "engine/split.hpp"
#include "engine/storage.hpp"
#include "engine/triggers.hpp"
#include "py_engine/sync.hpp"

namespace keldarium::python::sync {

using group::engine_call;
using pylayer::ArgKind;
using pylayer::MethodEntry;
using pylayer::param;
using pylayer::ParamSpec;
using pylayer::Receiver;

namespace {

// A JSON text as str. Texts that are not UTF-8 (a stored report written by
// something else) are read with U+FFFD in place of the bad bytes.
PyObject* json_text_to_str(const std::string& text) {
  // Passing the size keeps a text with an embedded NUL whole. With strict decoding, one bad byte
  // in a stored report would raise UnicodeDecodeError and make the whole report unreadable to the
  // host.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// Compact JSON of a report; ill-formed UTF-8 inside is replaced, and "{}"
// stands in only should the serialisation fail all the same.
PyObject* compact_json(const nlohmann::ordered_json& value) {
  // Declared outside the try so that the normal text and the fallback leave by the same return.
  std::string text;
  try {
    text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    // By this point the work being reported is done, so the caller gets valid, if empty, JSON
    // rather than an exception that would suggest the call itself had failed.
    text = "{}";
  }
  return json_text_to_str(text);
}

// Pairs each failure with the memory it concerns. The split and burndown reports below carry their
// errors as plain strings instead.
PyObject* repair_error_to_dict(const RepairError& e) {
  return DictBuilder().str("rid", e.rid).str("message", e.message).release();
}

// Like the other hygiene reports, this one repeats `dry_run`, so a host that keeps the dict can
// still tell a trial's counts from those of an applied run.
PyObject* repair_report_to_dict(const RepairReport& r) {
  return DictBuilder()
      .flag("dry_run", r.dry_run)
      .u64("scanned", r.scanned)
      .u64("artifacts_found", r.artifacts_found)
      .u64("repaired", r.repaired)
      .u64("skipped_concurrent_modification", r.skipped_concurrent_modification)
      .u64("stripped_bytes", r.stripped_bytes)
      .str_list("sample_rids", r.sample_rids)
      .steal("errors", new_dict_list(r.errors, repair_error_to_dict))
      .release();
}

// `total_drift` is the one fractional figure, so it is passed with f64 while the counts beside it
// are unsigned integers.
PyObject* importance_report_to_dict(const ImportanceRecalibrationReport& r) {
  return DictBuilder()
      .flag("dry_run", r.dry_run)
      .u64("scanned", r.scanned)
      .u64("adjusted", r.adjusted)
      .f64("total_drift", r.total_drift)
      .str_list("sample_rids", r.sample_rids)
      .release();
}

PyObject* split_report_to_dict(const SplitReport& r) {
  return DictBuilder()
      .flag("dry_run", r.dry_run)
      .u64("episodes_scanned", r.episodes_scanned)
      .u64("episodes_split", r.episodes_split)
      .u64("atomic_facts_created", r.atomic_facts_created)
      .str_list("sample_parent_rids", r.sample_parent_rids)
      .str_list("errors", r.errors)
      .release();
}

// The samples are the resolved conflicts only. Those routed to an operator appear here as a count,
// without their ids.
PyObject* burndown_report_to_dict(const ConflictBurndownReport& r) {
  return DictBuilder()
      .flag("dry_run", r.dry_run)
      .u64("open_before", r.open_before)
      .u64("auto_resolved", r.auto_resolved)
      .u64("routed_to_operator", r.routed_to_operator)
      .str_list("sample_resolved", r.sample_resolved)
      .str_list("errors", r.errors)
      .release();
}

// Overdue and over-cap expiries are kept as separate counts, so a host can tell triggers that ran
// out of time from those pushed out by `max_pending`.
PyObject* prune_report_to_dict(const TriggerPruneReport& r) {
  return DictBuilder()
      .flag("dry_run", r.dry_run)
      .u64("pending_before", r.pending_before)
      .u64("expired_overdue", r.expired_overdue)
      .u64("expired_over_cap", r.expired_over_cap)
      .u64("pending_after", r.pending_after)
      .release();
}

PyObject* auto_relate_report_to_dict(const AutoRelateReport& r) {
  return DictBuilder()
      .flag("dry_run", r.dry_run)
      .u64("pairs_considered", r.pairs_considered)
      .u64("edges_upserted", r.edges_upserted)
      .release();
}

// Shared by archive and hydrate, which both take a single required id.
constexpr ParamSpec kRidParams[] = {param("rid", ArgKind::Str)};
// With no default and no `dry_run` beside it, evict cannot be called by accident without a bound,
// but it also has no trial mode: it acts at once.
constexpr ParamSpec kEvictParams[] = {param("max_active", ArgKind::U64)};
// Shared by repair_tool_call_artifacts, recalibrate_unused_importance and auto_resolve_conflicts.
// "True" is only text here; each of these wrappers also starts its own variable at true, and both
// places have to change together.
constexpr ParamSpec kDryRunParams[] = {param("dry_run", ArgKind::Bool).defaults_to("True")};
// The eleven entries follow the order of the `c.` fields at the end of run_maintenance_cycle's
// engine_call. Several neighbours are both Bool, so a new switch inserted at different places in
// the two lists would still compile and set the wrong pass. There is no `dry_run` here, unlike in
// the single passes.
constexpr ParamSpec kMaintenanceParams[] = {
    param("run_think", ArgKind::Bool).defaults_to("True"),
    param("burn_down_conflicts", ArgKind::Bool).defaults_to("True"),
    param("prune_triggers", ArgKind::Bool).defaults_to("True"),
    param("max_pending_triggers", ArgKind::U64).defaults_to("64"),
    param("recalibrate_importance", ArgKind::Bool).defaults_to("True"),
    param("backfill_entities", ArgKind::Bool).defaults_to("True"),
    param("auto_relate", ArgKind::Bool).defaults_to("True"),
    param("max_auto_relate_edges", ArgKind::U64).defaults_to("500"),
    param("split_oversized", ArgKind::Bool).defaults_to("False"),
    param("split_min_chars", ArgKind::U64).defaults_to("1500"),
    param("repair_artifacts", ArgKind::Bool).defaults_to("False"),
};
// `narrative_namespace` is optional and has no default text, so leaving it out is distinct from
// naming a namespace. The four numbers are bound to the DigestConfig fields in this same order.
constexpr ParamSpec kDigestParams[] = {
    param("narrative_namespace", ArgKind::Str).optional(),
    param("max_decisions", ArgKind::U64).defaults_to("8"),
    param("max_conflicts", ArgKind::U64).defaults_to("5"),
    param("max_triggers", ArgKind::U64).defaults_to("5"),
    param("snippet_chars", ArgKind::U64).defaults_to("240"),
};
// The escaped quotes belong to the default text, so that it reads as a Python string. The values
// themselves are set in draft_memories_from_summary.
constexpr ParamSpec kDraftParams[] = {
    param("summary", ArgKind::Str),
    param("namespace", ArgKind::Str).defaults_to("\"default\""),
    param("domain", ArgKind::Str).defaults_to("\"general\""),
};
constexpr ParamSpec kSplitParams[] = {
    param("dry_run", ArgKind::Bool).defaults_to("True"),
    param("min_chars", ArgKind::U64).defaults_to("1500"),
};
// The bound 64 is written in three places: here, in prune_triggers' own variable, and as
// `max_pending_triggers` in kMaintenanceParams. Changing one alone makes the pass and the cycle
// advertise different limits.
constexpr ParamSpec kPruneTriggersParams[] = {
    param("dry_run", ArgKind::Bool).defaults_to("True"),
    param("max_pending", ArgKind::U64).defaults_to("64"),
};
// The same care is needed for 500, which also appears in auto_relate and as
// `max_auto_relate_edges` in kMaintenanceParams.
constexpr ParamSpec kAutoRelateParams[] = {
    param("dry_run", ArgKind::Bool).defaults_to("True"),
    param("max_edges", ArgKind::U64).defaults_to("500"),
};

// ---- storage tiers -----------------------------------------------------------------------

constexpr MethodSpec kArchiveSpec{"archive", Receiver::Self, kRidParams,
    "Move a memory's vector to the cold tier: compressed in the file and out\n"
    "of the vector index (text and status stay). Returns False when it is not\n"
    "an active hot memory."};

// The pattern of the wrappers below: local variables start at their defaults, engine_call gets the
// spec and raw arguments, and the variables come last, in the order of the parameter table. The
// lambda holds them by reference, so it sees the parsed values. The :: selects the engine's
// function, not this wrapper.
PyObject* archive(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string rid;
  return engine_call(
      self, kArchiveSpec, args, nargs, kwnames,
      [&](Keldarium& engine) { return group::result_to_py(::keldarium::archive(engine, rid)); }, rid);
}

constexpr MethodSpec kHydrateSpec{"hydrate", Receiver::Self, kRidParams,
    "Bring a cold memory's vector back into the hot tier and the vector\n"
    "index. Returns False when it is not cold."};

PyObject* hydrate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string rid;
  return engine_call(
      self, kHydrateSpec, args, nargs, kwnames,
      [&](Keldarium& engine) { return group::result_to_py(::keldarium::hydrate(engine, rid)); }, rid);
}

constexpr MethodSpec kEvictSpec{"evict", Receiver::Self, kEvictParams,
    "Archive the active hot memories with the lowest retention score until at\n"
    "most `max_active` stay hot. Returns the ids archived."};

PyObject* evict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The 0 is only an initial value and not a default, since kEvictParams gives `max_active` none.
  uint64_t max_active = 0;
  return engine_call(
      self, kEvictSpec, args, nargs, kwnames,
      [&](Keldarium& engine) { return group::result_to_py(::keldarium::evict(engine, max_active)); }, max_active);
}

// ---- index rebuilds ----------------------------------------------------------------------

constexpr MethodSpec kRebuildVecIndexSpec{"rebuild_vec_index", Receiver::Self, {},
    "Rebuild the vector index from the stored embeddings of the hot memories.\n"
    "Returns the number of vectors indexed."};

PyObject* rebuild_vec_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return engine_call(self, kRebuildVecIndexSpec, args, nargs, kwnames, [&](Keldarium& engine) {
    // Received memories a host embedder has not embedded yet join first.
    embed_received_with_host(engine_object(self), engine);
    // The embedding step has to precede this line. The rebuild works from stored embeddings, so a
    // received memory embedded only afterwards would be missing from the vectors it reads and from
    // the count it returns.
    return group::result_to_py(engine.rebuild_vec_index());
  });
}

constexpr MethodSpec kRebuildGraphIndexSpec{"rebuild_graph_index", Receiver::Self, {},
    "Rebuild the in-memory entity graph from the database (entities, live\n"
    "relations, memory links). Returns the number of entities."};

PyObject* rebuild_graph_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return engine_call(self, kRebuildGraphIndexSpec, args, nargs, kwnames, [&](Keldarium& engine) {
    // Unlike the vector rebuild above, this one needs no preparation and calls the engine
    // directly. Both rebuilds are members of the engine, while the passes below are free functions
    // that take it as their first argument.
    return group::result_to_py(engine.rebuild_graph_index());
  });
}

// ---- hygiene passes ------------------------------------------------------------------------

constexpr MethodSpec kRepairToolCallArtifactsSpec{
    "repair_tool_call_artifacts", Receiver::Self, kDryRunParams,
    "Repair memories whose stored text carries a leaked tool-call\n"
    "serialization artifact (task 30). Call with `dry_run=True` first to\n"
    "see the scope, then `dry_run=False` to apply. Returns a report dict."};

PyObject* repair_tool_call_artifacts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // This initial value is what protects a bare call: when the argument is omitted the variable
  // keeps it. Were it false, `repair_tool_call_artifacts()` would rewrite stored memories although
  // the signature promises a trial.
  bool dry_run = true;
  return engine_call(
      self, kRepairToolCallArtifactsSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        return group::record_result(::keldarium::repair_tool_call_artifacts(engine, dry_run), repair_report_to_dict);
      },
      dry_run);
}

constexpr MethodSpec kRecalibrateUnusedImportanceSpec{
    "recalibrate_unused_importance", Receiver::Self, kDryRunParams,
    "Revert stale, unused, high-importance memories toward baseline\n"
    "(use-it-or-lose-it, task 32). Background maintenance; call with\n"
    "`dry_run=True` first. Returns a report dict."};

PyObject* recalibrate_unused_importance(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  bool dry_run = true;
  return engine_call(
      self, kRecalibrateUnusedImportanceSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        // record_result takes the engine's result together with the converter for its value, so
        // this wrapper has no error branch of its own. The other hygiene passes use the same form
        // with their own report converter.
        return group::record_result(::keldarium::recalibrate_unused_importance(engine, dry_run),
                                    importance_report_to_dict);
      },
      dry_run);
}

constexpr MethodSpec kSplitOversizedEpisodesSpec{
    "split_oversized_episodes", Receiver::Self, kSplitParams,
    "Split oversized episodic memories into atomic semantic facts linked\n"
    "back to the source episode (task 33). Background maintenance; call\n"
    "with `dry_run=True` first. `min_chars` is the plaintext length above\n"
    "which an episode is a candidate. Returns a report dict."};

PyObject* split_oversized_episodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bool dry_run = true;
  // The value comes from the engine's constant, whereas kSplitParams spells the default out as
  // "1500". If the constant changes, the text has to follow, or the signature will show a
  // threshold that is not applied.
  uint64_t min_chars = kSplitDefaultMinChars;
  return engine_call(
      self, kSplitOversizedEpisodesSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        return group::record_result(::keldarium::split_oversized_episodes(engine, dry_run, min_chars),
                                    split_report_to_dict);
      },
      dry_run, min_chars);
}

constexpr MethodSpec kAutoResolveConflictsSpec{
    "auto_resolve_conflicts", Receiver::Self, kDryRunParams,
    "Burn down open conflicts: auto-resolve the unambiguous ones\n"
    "(newer-supersedes) and leave ambiguous/high-stakes ones for an\n"
    "operator (task 26). Dry-run first. Returns a report dict."};

PyObject* auto_resolve_conflicts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bool dry_run = true;
  return engine_call(
      self, kAutoResolveConflictsSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        // Both modes go through this one call and return the same set of keys, so a host can
        // compare a trial report with the applied one field by field.
        return group::record_result(::keldarium::auto_resolve_conflicts(engine, dry_run), burndown_report_to_dict);
      },
      dry_run);
}

constexpr MethodSpec kPruneTriggersSpec{
    "prune_triggers", Receiver::Self, kPruneTriggersParams,
    "Bound the pending-trigger backlog: expire overdue triggers and evict\n"
    "the lowest-urgency excess over `max_pending` (task 27). Dry-run first."};

PyObject* prune_triggers(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bool dry_run = true;
  // Starts at the 64 that kPruneTriggersParams states. A caller who passes only `dry_run=False`
  // therefore applies the pass with this bound.
  uint64_t max_pending = 64;
  return engine_call(
      self, kPruneTriggersSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        return group::record_result(::keldarium::prune_triggers(engine, dry_run, max_pending), prune_report_to_dict);
      },
      dry_run, max_pending);
}

// ---- maintenance cycle and session digest ------------------------------------------------

constexpr MethodSpec kRunMaintenanceCycleSpec{
    "run_maintenance_cycle", Receiver::Self, kMaintenanceParams,
    "Run one maintenance cycle \u2014 the sleep cycle (task 24). Drives the\n"
    "enabled hygiene passes once and returns a JSON summary string. The\n"
    "heavier corpus-rewriting passes (split, repair) are opt-in. A host\n"
    "schedules this on a timer; the engine does not own one."};

PyObject* run_maintenance_cycle(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The config's fields serve directly as the output variables, so an omitted argument keeps
  // whatever MaintenanceConfig initialises it to. Those initial values, not the texts in
  // kMaintenanceParams, decide which passes run, and the two must agree. A new field stays out of
  // Python's reach until it is added both to the table and to the argument list below.
  MaintenanceConfig c;
  return engine_call(
      self, kRunMaintenanceCycleSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        // Every pass runs for real; a failing one is noted in the report.
        return compact_json(maintenance_report_json(::keldarium::run_maintenance_cycle(engine, c)));
      },
      c.run_think, c.burn_down_conflicts, c.prune_triggers, c.max_pending_triggers, c.recalibrate_importance,
      c.backfill_entities, c.auto_relate, c.max_auto_relate_edges, c.split_oversized, c.split_min_chars,
      c.repair_artifacts);
}

constexpr MethodSpec kLastMaintenanceCycleSpec{"last_maintenance_cycle", Receiver::Self, {},
                                               "The last persisted maintenance-cycle summary (JSON), or None."};

PyObject* last_maintenance_cycle(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return engine_call(self, kLastMaintenanceCycleSpec, args, nargs, kwnames, [&](Keldarium& engine) {
    // The stored text is handed over as it is, without being parsed, so the host gets exactly what
    // was persisted apart from replaced bytes. When nothing has been persisted the result is None,
    // which a host must tell apart from a JSON string.
    return group::optional_result(::keldarium::last_maintenance_cycle(engine), json_text_to_str);
  });
}

constexpr MethodSpec kSessionDigestSpec{
    "session_digest", Receiver::Self, kDigestParams,
    "Materialize the session-start digest (task 38) \u2014 narrative chain head,\n"
    "top live decisions, open conflicts, pending triggers, last maintenance.\n"
    "One call, host-injected at boot. Returns a JSON string."};

PyObject* session_digest(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // As in run_maintenance_cycle, the struct supplies the values for omitted arguments and
  // kDigestParams only states them.
  DigestConfig c;
  return engine_call(
      self, kSessionDigestSpec, args, nargs, kwnames,
      [&](Keldarium& engine) -> PyObject* {
        // The counts reach SQL limits, which stop at the signed maximum.
        for (uint64_t* n : {&c.max_decisions, &c.max_conflicts, &c.max_triggers, &c.snippet_chars}) {
          *n = static_cast<uint64_t>(group::clamp_count(*n));
        }
        // The clamp has to come first and has to sit inside the lambda, because `c` is filled in
        // only once the arguments are parsed. A host passing 18446744073709551615 to mean "no
        // limit" would otherwise have its count read as -1 where a signed 64-bit number is
        // expected. An ordinary value such as 8 is unaffected.
        Result<SessionDigest> digest = ::keldarium::session_digest(engine, c);
        // The error has to leave before value() is read, as a failed result holds no digest. The
        // check is written out here because the value passes through two steps,
        // session_digest_json and then compact_json.
        if (!digest.ok()) return map_err(digest.error());
        return compact_json(session_digest_json(digest.value()));
      },
      c.narrative_namespace, c.max_decisions, c.max_conflicts, c.max_triggers, c.snippet_chars);
}

constexpr MethodSpec kDraftMemoriesFromSummarySpec{
    "draft_memories_from_summary", Receiver::Self, kDraftParams,
    "End-of-session auto-capture (task 40): atomize an agent-provided\n"
    "session summary into provisional candidate memories. Returns new rids."};

PyObject* draft_memories_from_summary(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The Python keyword is `namespace`, which C++ reserves, hence `ns`. Arguments are matched by
  // position in kDraftParams, so the differing name does no harm. Both defaults repeat the texts
  // in that table.
  std::string summary, ns = "default", domain = "general";
  return engine_call(
      self, kDraftMemoriesFromSummarySpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        return group::result_to_py(::keldarium::draft_memories_from_summary(engine, summary, ns, domain));
      },
      summary, ns, domain);
}

constexpr MethodSpec kAutoRelateSpec{"auto_relate", Receiver::Self, kAutoRelateParams,
                                     "Auto-relate co-occurring entities to raise graph density (task 44).\n"
                                     "Dry-run first. Returns a report dict."};

PyObject* auto_relate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bool dry_run = true;
  // Repeats the default in kAutoRelateParams. It bounds a trial as well as an applied run, since
  // both values go to the engine together.
  uint64_t max_edges = 500;
  return engine_call(
      self, kAutoRelateSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        return group::record_result(::keldarium::auto_relate(engine, dry_run, max_edges), auto_relate_report_to_dict);
      },
      dry_run, max_edges);
}

// Each entry pairs a spec with its wrapper. The wrappers share one signature, so a wrong pairing
// compiles and would publish one method's name and help over another's behaviour. Entries not
// defined in this file, such as extract_ops_since and record_turn, are declared through sync.hpp.
// The wrappers above sit in an unnamed namespace, so one left out of this table cannot be reached
// from Python.
const MethodEntry kSyncMethods[] = {
    {&kArchiveSpec, archive},
    {&kHydrateSpec, hydrate},
    {&kEvictSpec, evict},
    {&kExtractOpsSinceSpec, extract_ops_since},
    {&kApplyOpsSpec, apply_ops},
    {&kGetPeerWatermarkSpec, get_peer_watermark},
    {&kSetPeerWatermarkSpec, set_peer_watermark},
    {&kRebuildVecIndexSpec, rebuild_vec_index},
    {&kRebuildGraphIndexSpec, rebuild_graph_index},
    {&kRepairToolCallArtifactsSpec, repair_tool_call_artifacts},
    {&kRecalibrateUnusedImportanceSpec, recalibrate_unused_importance},
    {&kSplitOversizedEpisodesSpec, split_oversized_episodes},
    {&kAutoResolveConflictsSpec, auto_resolve_conflicts},
    {&kPruneTriggersSpec, prune_triggers},
    {&kSkillOutcomeCountSpec, skill_outcome_count},
    {&kRunMaintenanceCycleSpec, run_maintenance_cycle},
    {&kLastMaintenanceCycleSpec, last_maintenance_cycle},
    {&kSessionDigestSpec, session_digest},
    {&kDraftMemoriesFromSummarySpec, draft_memories_from_summary},
    {&kAutoRelateSpec, auto_relate},
    {&kRecordTurnSpec, record_turn},
    {&kRecentTurnsSpec, recent_turns},
    {&kClearTurnsSpec, clear_turns},
    {&kKnowledgeGapsSpec, knowledge_gaps},
    {&kTaskAddSpec, task_add},
    {&kTaskUpdateSpec, task_update},
    {&kTaskListSpec, task_list},
    {&kTaskGetSpec, task_get},
    {&kTaskDeleteSpec, task_delete},
};
// Nothing refers to this object by name; its constructor does the work, adding the table to the
// Sync group during static initialisation. Removing it as unused would drop every method listed
// above from the class. It stays below kSyncMethods because objects in one file are initialised
// from top to bottom.
const MethodGroupRegistration kRegistered(MethodGroup::Sync, kSyncMethods);

}  // namespace

}  // namespace keldarium::python::sync
