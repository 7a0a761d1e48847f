// The session digest and drafting from a summary.
//
// The digest is read one part after another, not as one snapshot: the
// writer is held only for the decisions query and for each count, and the
// listings take their own locks, so a count may disagree with its list when
// other writers interleave.
#include "engine/digest.hpp"

#include "base/diag.hpp"
#include "engine/conflict.hpp"
#include "engine/lifecycle.hpp"
#include "engine/maintenance.hpp"
#include "engine/mod.hpp"
#include "engine/record.hpp"
#include "engine/row_read.hpp"
#include "engine/search_state.hpp"
#include "engine/split.hpp"
#include "cognition/triggers_store.hpp"
#include "engine/triggers.hpp"
#include "vector/delta.hpp"

namespace keldarium {

namespace {

constexpr const char* kDigestTarget = "keldarium::engine::digest";

nlohmann::ordered_json entry_json(const DigestEntry& e) {
  nlohmann::ordered_json j;
  j["rid"] = e.rid;
  j["snippet"] = e.snippet;
  j["importance"] = e.importance;
  j["created_at"] = e.created_at;
  j["namespace"] = e.namespace_;
  return j;
}

Result<uint64_t> count_of(Keldarium& engine, const char* sql) {
  ConnGuard c = engine.conn();
  KD_TRY(int64_t n, c->query_row(sql, [](const sql::Stmt& st) { return st.get_int(0); }));
  return n < 0 ? uint64_t{0} : static_cast<uint64_t>(n);
}

struct DecisionRow {
  std::string rid;
  std::string stored_text;
  double importance;
  double created_at;
  std::string namespace_;
};

Result<std::vector<DecisionRow>> read_decisions(Keldarium& engine, uint64_t limit) {
  std::vector<DecisionRow> rows;
  ConnGuard c = engine.conn();
  // The unary plus keeps the planner off the status index: walking the
  // importance index from the top stops after the first rows, where the
  // status index would read and sort every active memory under the writer.
  KD_TRY(sql::Stmt st, c->prepare("SELECT rid, text, importance, created_at, namespace FROM memories "
                                  "WHERE +consolidation_status = 'active' AND importance >= 0.7 "
                                  "ORDER BY importance DESC, created_at DESC LIMIT ?1"));
  st.bind(1, sql::count(limit));
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) return rows;
    DecisionRow row;
    KD_TRY(row.rid, row_read::text(st, 0));
    KD_TRY(row.stored_text, row_read::text(st, 1));
    KD_TRY(row.importance, row_read::f64(st, 2));
    KD_TRY(row.created_at, row_read::f64(st, 3));
    KD_TRY(row.namespace_, row_read::text(st, 4));
    rows.push_back(std::move(row));
  }
}

}  // namespace

std::string digest_snippet(std::string_view text, uint64_t chars) {
  // Scalar values are counted by their lead bytes; the cut falls on the lead
  // byte of the first one left out, so no character is split.
  uint64_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == chars) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

nlohmann::ordered_json session_digest_json(const SessionDigest& d) {
  nlohmann::ordered_json decisions = nlohmann::ordered_json::array();
  for (const DigestEntry& e : d.top_decisions) decisions.push_back(entry_json(e));
  nlohmann::ordered_json conflicts = nlohmann::ordered_json::array();
  for (const DigestConflict& c : d.open_conflicts) {
    nlohmann::ordered_json j;
    j["conflict_id"] = c.conflict_id;
    j["conflict_type"] = c.conflict_type;
    j["priority"] = c.priority;
    j["memory_a"] = c.memory_a;
    j["memory_b"] = c.memory_b;
    conflicts.push_back(std::move(j));
  }
  nlohmann::ordered_json triggers = nlohmann::ordered_json::array();
  for (const DigestTrigger& t : d.pending_triggers) {
    nlohmann::ordered_json j;
    j["trigger_id"] = t.trigger_id;
    j["trigger_type"] = t.trigger_type;
    j["urgency"] = t.urgency;
    j["reason"] = t.reason;
    triggers.push_back(std::move(j));
  }
  nlohmann::ordered_json j;
  j["narrative_head"] = d.narrative_head ? entry_json(*d.narrative_head) : nlohmann::ordered_json();
  j["top_decisions"] = std::move(decisions);
  j["open_conflicts"] = std::move(conflicts);
  j["open_conflict_count"] = d.open_conflict_count;
  j["pending_triggers"] = std::move(triggers);
  j["pending_trigger_count"] = d.pending_trigger_count;
  j["last_maintenance"] = d.last_maintenance ? nlohmann::ordered_json(*d.last_maintenance) : nlohmann::ordered_json();
  return j;
}

std::string session_digest_text(const SessionDigest& digest) {
  // Replacing rather than throwing on ill-formed UTF-8: no exception leaves
  // the core.
  return session_digest_json(digest).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<SessionDigest> session_digest(Keldarium& engine, const DigestConfig& config) {
  diag::Span span(kDigestTarget, "session_digest");
  SessionDigest digest;
  if (config.narrative_namespace) {
    KD_TRY(std::optional<Memory> head, chain_head(engine, *config.narrative_namespace));
    if (head) {
      digest.narrative_head = DigestEntry{head->rid, digest_snippet(head->text, config.snippet_chars),
                                          head->importance, head->created_at, head->namespace_};
    }
  }

  KD_TRY(std::vector<DecisionRow> decisions, read_decisions(engine, config.max_decisions));
  for (DecisionRow& row : decisions) {
    auto text = engine.decrypt_text(row.stored_text);
    if (!text.ok()) {
      // Ciphertext is no snippet: the decision is left out, not shown sealed.
      KD_WARN(kDigestTarget, "decision text did not decrypt; left out of the digest", diag::Field{"rid", row.rid},
              diag::Field{"error", text.error().display()});
      continue;
    }
    digest.top_decisions.push_back(DigestEntry{std::move(row.rid), digest_snippet(*text, config.snippet_chars),
                                               row.importance, row.created_at, std::move(row.namespace_)});
  }

  KD_TRY(std::vector<Conflict> conflicts, get_conflicts(engine, std::string("open"), std::nullopt, std::nullopt,
                                                        std::nullopt, std::nullopt, config.max_conflicts));
  for (Conflict& c : conflicts) {
    digest.open_conflicts.push_back(DigestConflict{std::move(c.conflict_id), std::move(c.conflict_type),
                                                   std::move(c.priority), std::move(c.memory_a),
                                                   std::move(c.memory_b)});
  }
  // Counted as listed: those naming a forgotten memory are left out.
  KD_TRY(digest.open_conflict_count,
         count_of(engine, "SELECT COUNT(*) FROM conflicts c WHERE c.status = 'open' AND NOT EXISTS (SELECT 1 FROM "
                          "memories m WHERE m.rid IN (c.memory_a, c.memory_b) AND m.consolidation_status = "
                          "'tombstoned')"));

  KD_TRY(std::vector<PersistedTrigger> triggers, get_pending_triggers(engine, sql::count(config.max_triggers)));
  for (PersistedTrigger& t : triggers) {
    digest.pending_triggers.push_back(
        DigestTrigger{std::move(t.trigger_id), std::move(t.trigger_type), t.urgency, std::move(t.reason)});
  }
  {
    ConnGuard c = engine.conn();
    KD_TRY(int64_t pending, triggers::count_offered_pending(*c));
    digest.pending_trigger_count = pending < 0 ? uint64_t{0} : static_cast<uint64_t>(pending);
  }

  KD_TRY(digest.last_maintenance, last_maintenance_cycle(engine));
  return digest;
}

// The facts are one unit: a host that meets an error (the back-pressure one
// among them, which asks it to send the call again) and retries must not
// find some facts recorded twice. The vector buffer is asked for room for
// every fact before any is embedded; a summary with more facts than the
// whole buffer holds has its vectors folded into the index at once.
Result<std::vector<std::string>> draft_memories_from_summary(Keldarium& engine, const std::string& summary,
                                                             const std::string& ns, const std::string& domain) {
  diag::Span span(kDigestTarget, "draft_memories_from_summary");
  std::vector<std::string> facts = segment_clean_facts(summary, kDraftMaxFactChars, kDraftMaxFacts);
  if (facts.empty()) return std::vector<std::string>{};
  {
    std::shared_ptr<SearchState> state = engine.search_state();
    if (!state->embedder) return KeldariumError::no_embedder();
    if (facts.size() <= state->delta->max_delta()) KD_TRY_STATUS(state->delta->check_room(facts.size()));
  }
  std::vector<RecordInput> inputs(facts.size());
  for (size_t i = 0; i < facts.size(); ++i) {
    RecordInput& in = inputs[i];
    in.text = std::move(facts[i]);
    in.memory_type = "semantic";
    in.importance = kDraftImportance;
    in.valence = 0.0;
    in.half_life = kDraftHalfLifeSecs;
    in.metadata = nlohmann::json{{"kind", kDraftSource}, {"provisional", true}};
    in.namespace_ = ns;
    in.certainty = kDraftCertainty;
    in.domain = domain;
    in.source = kDraftSource;
  }
  return record_texts_as_one(engine, inputs);
}

}  // namespace keldarium
