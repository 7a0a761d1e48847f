// Dismissal, resolution and the burn-down of conflicts. Each statement holds
// the writer mutex on its own; `get`, `forget`, `record` and `log_op` take
// their locks themselves, so nothing is held across the steps of one
// resolution.
#include "engine/conflict_resolve.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include "base/diag.hpp"
#include "engine/conflict.hpp"
#include "engine/lifecycle.hpp"
#include "engine/mod.hpp"
#include "engine/payload.hpp"
#include "engine/record.hpp"
#include "engine/sanitize.hpp"
#include "time.hpp"

namespace keldarium {

namespace {

constexpr const char* kAuditTarget = "keldarium::audit::conflict";
constexpr const char* kKeepA = "keep_a";
constexpr const char* kKeepB = "keep_b";
constexpr const char* kKeepBoth = "keep_both";
constexpr const char* kMerge = "merge";
// The new text repeats memory content, which encryption keeps out of the log
// in plain form as it does for the "record" operation it accompanies.
constexpr std::array<std::string_view, 1> kResolveSealedFields = {"new_text"};

constexpr double kMergedImportanceIfMissing = 0.5;
constexpr double kMergedHalfLife = 604800.0;
constexpr double kMergedCertainty = 0.8;

nlohmann::json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

bool burndown_eligible(const Conflict& c) {
  const bool low_stakes = c.priority == "low" || c.priority == "medium";
  const bool kind = c.conflict_type == "minor" || c.conflict_type == "temporal" || c.conflict_type == "preference" ||
                    c.conflict_type == "consolidation";
  return low_stakes && kind;
}

// The merged memory as `record` takes it. Its vector is the engine's own
// embedding of the text, taken before anything is written, or, without an
// embedder, zeros of the engine's dimension.
Result<RecordInput> merged_memory(Keldarium& engine, const Conflict& c, const std::string& new_text) {
  KD_TRY(std::optional<Memory> a, get(engine, c.memory_a));
  KD_TRY(std::optional<Memory> b, get(engine, c.memory_b));
  const double ia = a ? a->importance : kMergedImportanceIfMissing;
  const double ib = b ? b->importance : kMergedImportanceIfMissing;
  RecordInput in;
  // Sanitised here so that the vector is the one of the text `record` keeps.
  in.text = sanitize_tool_call_artifacts(new_text);
  in.memory_type = "semantic";
  in.importance = std::fmax(ia, ib);
  in.valence = 0.0;
  in.half_life = kMergedHalfLife;
  in.metadata = {{"conflict_id", c.conflict_id}, {"merged_from", nlohmann::json::array({c.memory_a, c.memory_b})}};
  in.namespace_ = a ? a->namespace_ : "default";
  in.certainty = kMergedCertainty;
  in.domain = "general";
  in.source = "user";
  if (engine.has_embedder()) {
    KD_TRY(in.embedding, engine.embed(in.text));
  } else {
    in.embedding.assign(engine.embedding_dim(), 0.0f);
  }
  return in;
}

}  // namespace

nlohmann::ordered_json burndown_report_json(const ConflictBurndownReport& r) {
  nlohmann::ordered_json j;
  j["dry_run"] = r.dry_run;
  j["open_before"] = r.open_before;
  j["auto_resolved"] = r.auto_resolved;
  j["routed_to_operator"] = r.routed_to_operator;
  j["sample_resolved"] = r.sample_resolved;
  j["errors"] = r.errors;
  return j;
}

Status dismiss_conflict(Keldarium& engine, const std::string& conflict_id, const std::optional<std::string>& note) {
  const double now = now_secs();
  const std::string actor = engine.actor_id();
  {
    ConnGuard conn = engine.conn();
    KD_TRY(int64_t n, conn->execute("UPDATE conflicts SET status = 'dismissed', resolved_at = ?1, resolved_by = ?2, "
                                    "strategy = 'keep_both', resolution_note = ?3 "
                                    "WHERE conflict_id = ?4 AND status = 'open'",
                                    now, actor, note, conflict_id));
    (void)n;
  }
  nlohmann::json payload = {{"conflict_id", conflict_id},   {"dismissed", true},     {"resolution_note", text_or_null(note)},
                            {"resolved_at", now},          {"resolved_by", actor}, {"strategy", kKeepBoth}};
  KD_TRY(auto op, engine.log_op(kConflictResolveOpType, conflict_id, payload, std::nullopt));
  (void)op;
  return {};
}

Result<ConflictResolutionResult> resolve_conflict(Keldarium& engine, const std::string& conflict_id,
                                                  const std::string& strategy,
                                                  const std::optional<std::string>& winner_rid,
                                                  const std::optional<std::string>& new_text,
                                                  const std::optional<std::string>& resolution_note) {
  KD_TRY(std::optional<Conflict> found, get_conflict(engine, conflict_id));
  if (!found) return KeldariumError::not_found("conflict: " + conflict_id);
  const Conflict& c = *found;
  if (c.status != "open") return KeldariumError::sync("conflict " + conflict_id + " is already " + c.status);
  const double now = now_secs();
  const std::string actor = engine.actor_id();

  ConflictResolutionResult result;
  result.conflict_id = conflict_id;
  result.strategy = strategy;
  std::optional<std::string> loser;
  if (strategy == kKeepA || strategy == kKeepB) {
    // A winner outside the pair would make the pair's other memory lose
    // without having been chosen, and name a winner the conflict never had.
    if (winner_rid && *winner_rid != c.memory_a && *winner_rid != c.memory_b) {
      return KeldariumError::sync("winner " + *winner_rid + " is not a memory of conflict " + conflict_id);
    }
    const bool keep_a = strategy == kKeepA;
    const std::string winner = winner_rid.value_or(keep_a ? c.memory_a : c.memory_b);
    if (keep_a) loser = winner == c.memory_a ? c.memory_b : c.memory_a;
    else loser = winner == c.memory_b ? c.memory_a : c.memory_b;
    KD_TRY(bool changed, forget(engine, *loser));
    (void)changed;
    result.winner_rid = winner;
    result.loser_tombstoned = true;
  } else if (strategy == kKeepBoth) {
  } else if (strategy == kMerge) {
    if (!new_text) return KeldariumError::sync("merge strategy requires new_text");
    KD_TRY(RecordInput merged, merged_memory(engine, c, *new_text));
    KD_TRY(std::string new_rid, record(engine, merged));
    KD_TRY(bool forgot_a, forget(engine, c.memory_a));
    KD_TRY(bool forgot_b, forget(engine, c.memory_b));
    (void)forgot_a;
    (void)forgot_b;
    result.winner_rid = new_rid;
    result.new_memory_rid = new_rid;
    result.loser_tombstoned = true;
  } else {
    return KeldariumError::sync("unknown resolution strategy: " + strategy);
  }

  {
    ConnGuard conn = engine.conn();
    KD_TRY(int64_t n, conn->execute("UPDATE conflicts SET status = 'resolved', resolved_at = ?1, resolved_by = ?2, "
                                    "strategy = ?3, winner_rid = ?4, resolution_note = ?5 WHERE conflict_id = ?6",
                                    now, actor, strategy, result.winner_rid, resolution_note, conflict_id));
    (void)n;
  }
  nlohmann::json payload = {{"conflict_id", conflict_id},
                            {"loser_rid", text_or_null(loser)},
                            {"new_text", text_or_null(new_text)},
                            {"resolution_note", text_or_null(resolution_note)},
                            {"resolved_at", now},
                            {"resolved_by", actor},
                            {"strategy", strategy},
                            {"winner_rid", text_or_null(result.winner_rid)}};
  if (new_text) {
    KD_TRY(payload, seal_payload(engine.provider(), std::move(payload), kResolveSealedFields));
  }
  KD_TRY(auto op, engine.log_op(kConflictResolveOpType, conflict_id, payload, std::nullopt));
  (void)op;
  return result;
}

Result<ConflictBurndownReport> auto_resolve_conflicts(Keldarium& engine, bool dry_run) {
  KD_TRY(std::vector<Conflict> open,
         get_conflicts(engine, std::string("open"), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                       kBurndownLoadLimit));
  ConflictBurndownReport report;
  report.dry_run = dry_run;
  report.open_before = open.size();
  for (const Conflict& c : open) {
    if (!burndown_eligible(c)) {
      ++report.routed_to_operator;
      continue;
    }
    KD_TRY(std::optional<Memory> a, get(engine, c.memory_a));
    KD_TRY(std::optional<Memory> b, get(engine, c.memory_b));
    if (!a || !b) {
      ++report.routed_to_operator;
      continue;
    }
    // Equal times keep memory a; a NaN time lets memory b win.
    const bool keep_a = a->created_at >= b->created_at;
    if (!dry_run) {
      auto resolved = resolve_conflict(engine, c.conflict_id, keep_a ? kKeepA : kKeepB,
                                       keep_a ? c.memory_a : c.memory_b, std::nullopt, std::string(kBurndownNote));
      if (!resolved.ok()) {
        report.errors.push_back(c.conflict_id + ": " + resolved.error().display());
        continue;
      }
    }
    ++report.auto_resolved;
    if (report.sample_resolved.size() < kBurndownSampleSize) report.sample_resolved.push_back(c.conflict_id);
  }
  KD_INFO(kAuditTarget, "conflict burn-down complete", diag::Field{"open_before", report.open_before},
          diag::Field{"auto_resolved", report.auto_resolved},
          diag::Field{"routed_to_operator", report.routed_to_operator},
          diag::Field{"errors", static_cast<uint64_t>(report.errors.size())});
  return report;
}

// Engine forwards.
Status Keldarium::dismiss_conflict(const std::string& conflict_id, const std::optional<std::string>& note) {
  return keldarium::dismiss_conflict(*this, conflict_id, note);
}
Result<ConflictResolutionResult> Keldarium::resolve_conflict(const std::string& conflict_id,
                                                             const std::string& strategy,
                                                             const std::optional<std::string>& winner_rid,
                                                             const std::optional<std::string>& new_text,
                                                             const std::optional<std::string>& resolution_note) {
  return keldarium::resolve_conflict(*this, conflict_id, strategy, winner_rid, new_text, resolution_note);
}
Result<ConflictBurndownReport> Keldarium::auto_resolve_conflicts(bool dry_run) {
  return keldarium::auto_resolve_conflicts(*this, dry_run);
}

}  // namespace keldarium
