// Dismissal, resolution and the burn-down of conflicts. A resolution is one
// unit on the writer: the conflict's row (guarded by its status), the
// forgotten memories with their "forget" operations, the merged memory when
// there is one, and the "conflict_resolve" operation commit together or not at
// all. The reads before it (the conflict, the memories a merge draws on, the
// merged text's vector) take their locks themselves.
#include "engine/conflict_resolve.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string_view>

#include "base/diag.hpp"
#include "distributed/substitution_classify.hpp"
#include "distributed/token_sets.hpp"
#include "engine/conflict.hpp"
#include "engine/importance.hpp"
#include "engine/lifecycle.hpp"
#include "engine/mod.hpp"
#include "engine/oplog.hpp"
#include "engine/payload.hpp"
#include "engine/record.hpp"
#include "engine/row_read.hpp"
#include "engine/sanitize.hpp"
#include "engine/write_router.hpp"
#include "id.hpp"
#include "time.hpp"

namespace keldarium {

namespace {

constexpr const char* kConflictAuditTarget = "keldarium::audit::conflict";
constexpr const char* kKeepA = "keep_a";
constexpr const char* kKeepB = "keep_b";
constexpr const char* kKeepBoth = "keep_both";
constexpr const char* kMerge = "merge";

constexpr const char* kResolveSavepoint = "resolve_conflict";

constexpr double kMergedImportanceIfMissing = 0.5;
constexpr double kMergedHalfLife = 604800.0;
constexpr double kMergedCertainty = 0.8;

nlohmann::json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

bool burndown_kind(const Conflict& c) {
  const bool low_stakes = c.priority == "low" || c.priority == "medium";
  const bool kind = c.conflict_type == "minor" || c.conflict_type == "temporal" || c.conflict_type == "preference" ||
                    c.conflict_type == "consolidation";
  return low_stakes && kind;
}

// Whether the detection names what one memory substituted for the other: a
// labelled shared-entity conflict ("contradict via {label}"), or two values of
// one single-valued relation or claim. The unlabelled shared-entity form ("may
// contradict") only says that two texts about one entity are close in meaning
// and worded differently, which true facts about one person always are; it is
// no evidence that either is wrong.
bool names_substitution(const Conflict& c) {
  const std::string& r = c.detection_reason;
  auto starts = [&](std::string_view prefix) { return std::string_view(r).substr(0, prefix.size()) == prefix; };
  if (starts("Memories sharing entity '")) return r.find("' contradict via ") != std::string::npos;
  if (starts("Entity '")) return r.find("' has conflicting ") != std::string::npos;
  return starts("Claim conflict: ") || starts("Polarity contradiction: ");
}

constexpr std::string_view kSharedEntityPrefix = "Memories sharing entity '";
constexpr std::string_view kLabelStart = "' contradict via ";
constexpr std::string_view kLabelEnd = ": similarity=";

std::set<std::string> as_set(const std::vector<std::string>& tokens) { return {tokens.begin(), tokens.end()}; }

// For a labelled shared-entity conflict: whether the words in which the two
// texts differ are exactly what the label names as swapped, so that the newer
// text says the older one's thing with one value replaced. A label picks its
// substitution among all the differing words; two true facts about one person
// ("speaks Greek at home", "the review is on Monday afternoon") share an
// entity and differ in much more than the pair it names. A change of time
// counts only when every differing word is a word of time or a day of the
// month. Conflicts of the other detectors are taken as they are.
bool substitution_explains_difference(const Conflict& c, const Memory& a, const Memory& b) {
  const std::string& r = c.detection_reason;
  if (r.compare(0, kSharedEntityPrefix.size(), kSharedEntityPrefix) != 0) return true;
  const size_t from = r.find(kLabelStart);
  if (from == std::string::npos) return false;
  const size_t label_at = from + kLabelStart.size();
  const size_t label_end = r.rfind(kLabelEnd);
  if (label_end == std::string::npos || label_end < label_at) return false;
  const std::string_view label = std::string_view(r).substr(label_at, label_end - label_at);
  const size_t open_a = label.find('{');
  const size_t vs = label.rfind("} vs {");
  if (open_a == std::string_view::npos || vs == std::string_view::npos || vs < open_a || label.back() != '}') {
    return false;
  }
  const TokenSet ta = token_set(a.text);
  const TokenSet tb = token_set(b.text);
  const std::vector<std::string> da = token_difference_sets(ta, tb);
  const std::vector<std::string> db = token_difference_sets(tb, ta);
  if (da.empty() || db.empty()) return false;
  const std::string_view kind = label.substr(0, open_a);
  if (kind.starts_with("temporal substitution") || kind.starts_with("date substitution")) {
    auto of_time = [](const std::string& t) { return is_temporal_word(t) || is_date_like(t); };
    return std::all_of(da.begin(), da.end(), of_time) && std::all_of(db.begin(), db.end(), of_time);
  }
  const std::string_view named_a = label.substr(open_a + 1, vs - open_a - 1);
  const std::string_view named_b = label.substr(vs + 6, label.size() - vs - 7);
  return as_set(token_set(named_a)) == as_set(da) && as_set(token_set(named_b)) == as_set(db);
}

// Whether every source the losing consolidation consumed was consumed by the
// winning one too: only then does forgetting the loser lose no memory that
// the winner does not carry.
Result<bool> winner_covers_loser(Keldarium& engine, const std::string& winner, const std::string& loser) {
  ConnGuard conn = engine.conn();
  KD_TRY(int64_t uncovered,
         conn->query_row("SELECT COUNT(*) FROM consolidation_members WHERE consolidation_rid = ?1 AND source_rid "
                         "NOT IN (SELECT source_rid FROM consolidation_members WHERE consolidation_rid = ?2)",
                         [](const sql::Stmt& st) { return st.get_int(0); }, loser, winner));
  return uncovered == 0;
}

// What one resolution writes, gathered before the writer is taken.
struct ResolutionWrite {
  std::string conflict_id;
  std::string strategy;
  double now = 0.0;
  std::string actor;
  std::optional<std::string> winner;
  std::optional<std::string> loser;
  std::optional<std::string> new_text;
  std::optional<std::string> note;
  std::vector<TombstonePlan> forgets;
  // Filled on the writer, for the work after the commit.
  std::vector<bool> tombstoned;
  std::vector<std::optional<std::string>> namespaces;
  // Members that a forgotten summary handed back.
  ReleasedRows released;
  // Entities whose relations the forgets withdrew.
  std::vector<std::string> regraphed;
  // Summaries forgotten with a forgotten member (never the winner).
  ForgottenSummaries summaries;
};

void plan_forgets(ResolutionWrite& w, const std::vector<std::string>& rids) {
  const int64_t at = unix_micros_from_secs(w.now);
  for (const std::string& rid : rids) w.forgets.push_back(plan_tombstone(rid, std::nullopt, at));
}

Result<std::string> resolve_payload(Keldarium& engine, const ResolutionWrite& w) {
  nlohmann::json payload = {{"conflict_id", w.conflict_id},
                            {"loser_rid", text_or_null(w.loser)},
                            {"new_text", text_or_null(w.new_text)},
                            {"resolution_note", text_or_null(w.note)},
                            {"resolved_at", w.now},
                            {"resolved_by", w.actor},
                            {"strategy", w.strategy},
                            {"winner_rid", text_or_null(w.winner)}};
  if (w.new_text) {
    KD_TRY(payload, seal_payload(engine.provider(), std::move(payload), kResolveSealedFields));
  }
  return payload_text(payload);
}

// The resolution's writes on the held writer, inside the caller's unit. The
// conflict's row goes first and only while it is still open: a resolution
// that another one overtook since the conflict was read is refused here, and
// its unit undone, instead of forgetting a second loser.
Status write_resolution(Keldarium& engine, sql::Connection& held, ResolutionWrite& w, const std::string& body,
                        uint64_t generation) {
  KD_TRY(int64_t n, held.execute("UPDATE conflicts SET status = 'resolved', resolved_at = ?1, resolved_by = ?2, "
                                 "strategy = ?3, winner_rid = ?4, resolution_note = ?5 "
                                 "WHERE conflict_id = ?6 AND status = 'open'",
                                 w.now, w.actor, w.strategy, w.winner, w.note, w.conflict_id));
  if (n == 0) {
    KD_TRY(auto status, held.query_opt("SELECT status FROM conflicts WHERE conflict_id = ?1",
                                       [](const sql::Stmt& st) { return row_read::text(st, 0); }, w.conflict_id));
    if (!status) return KeldariumError::not_found("conflict: " + w.conflict_id);
    KD_TRY(std::string now_status, std::move(*status));
    return KeldariumError::sync("conflict " + w.conflict_id + " is already " + now_status);
  }
  // Keeping a memory that was forgotten since the conflict was found would
  // forget the only one of the pair still alive: the user would lose both.
  // Read here, under the file's write lock, so no forget slips in between.
  if (w.winner && w.loser) {
    KD_TRY(bool lost_both,
           held.query_row("SELECT EXISTS(SELECT 1 FROM memories WHERE rid = ?1 AND consolidation_status = "
                          "'tombstoned') AND NOT EXISTS(SELECT 1 FROM memories WHERE rid = ?2 AND "
                          "consolidation_status = 'tombstoned')",
                          [](const sql::Stmt& st) { return st.get_int(0) != 0; }, *w.winner, *w.loser));
    if (lost_both) {
      return KeldariumError::sync("winner " + *w.winner + " of conflict " + w.conflict_id +
                                  " is forgotten; keeping it would forget both memories");
    }
  }
  w.tombstoned.clear();
  w.namespaces.clear();
  w.released.clear();
  w.regraphed.clear();
  w.summaries = ForgottenSummaries{w.winner, {}};
  for (const TombstonePlan& plan : w.forgets) {
    w.namespaces.push_back(namespace_of_held(held, plan.rid));
    KD_TRY(bool made, tombstone_held(engine, held, plan, generation, &w.released, &w.regraphed, &w.summaries));
    w.tombstoned.push_back(made);
  }
  // Stamped after the forgets, so that a peer applying in clock order meets
  // them in the order they were decided.
  KD_TRY(const OpTicket ticket, draw_op_ticket(engine, held));
  return insert_op_held(engine, held, ticket, kConflictResolveOpType, w.conflict_id, body, std::nullopt,
                        generation);
}

void after_resolution(Keldarium& engine, ResolutionWrite& w) {
  for (size_t i = 0; i < w.forgets.size() && i < w.tombstoned.size(); ++i) {
    after_tombstone(engine, w.forgets[i].rid, w.tombstoned[i], std::nullopt, w.namespaces[i]);
  }
  after_summaries_tombstone(engine, w.summaries);
  const std::vector<std::string> members = released_members(w.released);
  put_released_rows(engine, w.released);
  link_released_members(engine, members);
  if (auto refreshed = engine.refresh_graph_entities(std::move(w.regraphed)); !refreshed.ok()) {
    KD_WARN(kConflictAuditTarget, "graph index not refreshed after a resolution",
            diag::Field{"conflict_id", w.conflict_id}, diag::Field{"error", refreshed.error().display()});
  }
}

// A merge's share of the merged memory's unit: the merged id is known only
// once the record road has drawn it.
class MergePart final : public RecordUnitPart {
 public:
  MergePart(ResolutionWrite& w, std::vector<std::string> forgotten) : w_(w), forgotten_(std::move(forgotten)) {}

  Status prepare(Keldarium& engine, const std::string& rid) override {
    w_.winner = rid;
    w_.forgets.clear();
    plan_forgets(w_, forgotten_);
    KD_TRY(body_, resolve_payload(engine, w_));
    return {};
  }

  Status write(Keldarium& engine, sql::Connection& held, const std::string& rid, uint64_t generation) override {
    (void)rid;
    return write_resolution(engine, held, w_, body_, generation);
  }

 private:
  ResolutionWrite& w_;
  std::vector<std::string> forgotten_;
  std::string body_;
};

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
  // The merged memory replaces both: a recall kept to the domain they shared
  // finds it where it found them.
  in.domain = a && b && a->domain == b->domain ? a->domain : "general";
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
  nlohmann::json payload = {{"conflict_id", conflict_id},   {"dismissed", true},     {"resolution_note", text_or_null(note)},
                            {"resolved_at", now},          {"resolved_by", actor}, {"strategy", kKeepBoth}};
  KD_TRY(std::string body, payload_text(payload));
  // The dismissal and its operation commit together, as a resolution's do:
  // a dismissal kept without its operation would leave the conflict open on
  // every peer.
  const uint64_t generation = engine.current_generation();
  ConnGuard conn = engine.conn();
  KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*conn, "dismiss_conflict"));
  KD_TRY(const OpTicket ticket, draw_op_ticket(engine, *conn));
  KD_TRY(int64_t n, conn->execute("UPDATE conflicts SET status = 'dismissed', resolved_at = ?1, resolved_by = ?2, "
                                  "strategy = 'keep_both', resolution_note = ?3 "
                                  "WHERE conflict_id = ?4 AND status = 'open'",
                                  now, actor, note, conflict_id));
  // Nothing was dismissed (closed already, or no conflict has the id): no
  // error, and nothing goes to the peers, whose copy of a conflict with
  // this id would otherwise close on arrival while ours stays as it is.
  if (n == 0) return unit.commit();
  KD_TRY_STATUS(insert_op_held(engine, *conn, ticket, kConflictResolveOpType, conflict_id, body, std::nullopt,
                               generation));
  return unit.commit();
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

  ResolutionWrite w;
  w.conflict_id = conflict_id;
  w.strategy = strategy;
  w.now = now_secs();
  w.actor = engine.actor_id();
  w.new_text = new_text;
  w.note = resolution_note;

  ConflictResolutionResult result;
  result.conflict_id = conflict_id;
  result.strategy = strategy;
  if (strategy == kMerge) {
    // A text that shows nothing is no text: the merge would forget both
    // memories and keep an invisible one in their place.
    if (!new_text || shows_nothing(*new_text)) return KeldariumError::sync("merge strategy requires new_text");
    KD_TRY(RecordInput merged, merged_memory(engine, c, *new_text));
    KD_TRY_STATUS(check_record_numbers(merged));
    std::vector<std::string> forgotten = {c.memory_a};
    if (c.memory_b != c.memory_a) forgotten.push_back(c.memory_b);
    MergePart part(w, std::move(forgotten));
    const std::string ns = effective_namespace(merged.namespace_);
    KD_TRY(double importance, calibrate_importance(engine, ns, merged.importance));
    SyncWriteGuard guard(engine.write_router());
    KD_TRY(std::string new_rid, record_under_guard_and_state(engine, engine.search_state(), std::move(guard),
                                                             new_id(), merged.text, importance, merged,
                                                             merged.embedding, ns, &part));
    after_resolution(engine, w);
    result.winner_rid = new_rid;
    result.new_memory_rid = new_rid;
    result.loser_tombstoned = true;
    return result;
  }
  if (strategy == kKeepA || strategy == kKeepB) {
    // A winner outside the pair would make the pair's other memory lose
    // without having been chosen, and name a winner the conflict never had.
    if (winner_rid && *winner_rid != c.memory_a && *winner_rid != c.memory_b) {
      return KeldariumError::sync("winner " + *winner_rid + " is not a memory of conflict " + conflict_id);
    }
    const bool keep_a = strategy == kKeepA;
    const std::string winner = winner_rid.value_or(keep_a ? c.memory_a : c.memory_b);
    if (keep_a) w.loser = winner == c.memory_a ? c.memory_b : c.memory_a;
    else w.loser = winner == c.memory_b ? c.memory_a : c.memory_b;
    // A conflict of a memory with itself (one memory stating two values) has
    // no other memory to drop: forgetting the loser would drop the winner.
    if (*w.loser == winner) w.loser.reset();
    w.winner = winner;
  } else if (strategy != kKeepBoth) {
    return KeldariumError::sync("unknown resolution strategy: " + strategy);
  }
  result.winner_rid = w.winner;
  result.loser_tombstoned = w.loser.has_value();

  std::vector<std::string> forgotten;
  if (w.loser) forgotten.push_back(*w.loser);
  plan_forgets(w, forgotten);
  KD_TRY(std::string body, resolve_payload(engine, w));
  const uint64_t generation = engine.current_generation();
  {
    ConnGuard conn = engine.conn();
    KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*conn, kResolveSavepoint));
    KD_TRY_STATUS(write_resolution(engine, *conn, w, body, generation));
    KD_TRY_STATUS(unit.commit());
  }
  after_resolution(engine, w);
  return result;
}

Result<ConflictBurndownReport> auto_resolve_conflicts(Keldarium& engine, bool dry_run) {
  // Those naming a forgotten memory too: a forgotten loser lets the newer
  // memory win as before, and the resolution closes the conflict everywhere.
  KD_TRY(std::vector<Conflict> open,
         get_conflicts(engine, std::string("open"), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                       kBurndownLoadLimit, /*with_forgotten=*/true));
  ConflictBurndownReport report;
  report.dry_run = dry_run;
  report.open_before = open.size();
  for (const Conflict& c : open) {
    // Only a low-stakes conflict that names what was substituted is settled
    // here; every other one waits for an operator.
    if (!burndown_kind(c) || (c.conflict_type != "consolidation" && !names_substitution(c))) {
      ++report.routed_to_operator;
      continue;
    }
    KD_TRY(std::optional<Memory> a, get(engine, c.memory_a));
    KD_TRY(std::optional<Memory> b, get(engine, c.memory_b));
    // Two namespaces' memories (a conflict an older version or a peer
    // recorded across them) contradict nothing in either: letting the newer
    // win would forget one namespace's memory for what another said.
    if (!a || !b || a->namespace_ != b->namespace_) {
      ++report.routed_to_operator;
      continue;
    }
    if (!substitution_explains_difference(c, *a, *b)) {
      ++report.routed_to_operator;
      continue;
    }
    // Equal times keep memory a; a NaN time lets memory b win.
    const bool keep_a = a->created_at >= b->created_at;
    // The newer memory was forgotten since: letting it win would forget the
    // older one too. That is for an operator to decide.
    if ((keep_a ? a : b)->consolidation_status == "tombstoned") {
      ++report.routed_to_operator;
      continue;
    }
    if (c.conflict_type == "consolidation") {
      // Two summaries that consumed one source: the older one may be dropped
      // only when the newer carries every source it consumed.
      KD_TRY(bool covered, winner_covers_loser(engine, keep_a ? c.memory_a : c.memory_b,
                                               keep_a ? c.memory_b : c.memory_a));
      if (!covered) {
        ++report.routed_to_operator;
        continue;
      }
    }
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
  KD_INFO(kConflictAuditTarget, "conflict burn-down complete", diag::Field{"open_before", report.open_before},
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
