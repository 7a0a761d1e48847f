// Claim ingestion: alias resolution, propositions, the claim row itself, and
// the follow-up every claim write owes: entity rows, the proposition's
// mobility and contest state, the graph index, memory links and the
// operation log.
//
// The claim row, the entities, both recomputes and the claim's operation run
// in one unit on the writer, so no other write lands between a claim and the
// states derived from it, and a claim is never kept without its operation.
// A failed recompute does not fail the write: it is reported, and the next
// claim on the proposition recomputes from scratch.
#include "knowledge/claims.hpp"

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/diag.hpp"
#include "cognition/attributes.hpp"
#include "engine/graph_ops.hpp"
#include "engine/mod.hpp"
#include "engine/oplog.hpp"
#include "engine/row_read.hpp"
#include "engine/warrant.hpp"
#include "id.hpp"
#include "knowledge/extract.hpp"
#include "knowledge/graph_index.hpp"
#include "time.hpp"

namespace keldarium::knowledge {

namespace {

constexpr const char* kTarget = "keldarium::engine::graph_ops";
constexpr const char* kRegime = "default";
// The extractors whose claims stand only while their source says them: the
// relations drawn from a recorded text, and the attribute-claim pass.
constexpr const char* kHeuristic = "heuristic_v1";
constexpr const char* kAttribute = "attr_value_v1";

std::optional<std::string> alias_lookup(sql::Connection& conn, std::string_view sql_text, const std::string& name,
                                        const std::string* ns) {
  auto st = conn.prepare(sql_text);
  if (!st.ok()) return std::nullopt;
  st->bind(1, name);
  if (ns) st->bind(2, *ns);
  auto has = st->step();
  if (!has.ok() || !*has) return std::nullopt;
  auto canonical = row_read::text(*st, 0);
  if (!canonical.ok()) return std::nullopt;
  return std::move(canonical).value();
}

// Inserts or updates the claim row and returns the id of the row stored: a
// repeat keeps the first row's id, which RETURNING reports on either branch.
// A row withdrawn because the memory it was drawn from was forgotten (or
// corrected to a text that no longer says it) stands again when another
// memory states it; a row withdrawn otherwise stays so.
Result<std::string> upsert_claim(sql::Connection& conn, const std::string& new_claim_id, const std::string& src,
                                 const std::string& dst, const ClaimInput& in, double now,
                                 const std::string& proposition_id) {
  KD_TRY(sql::Stmt st,
         conn.prepare("INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at, polarity, modality, "
                      "valid_from, valid_to, extractor, extractor_version, confidence_band, source_memory_rid, "
                      "span_start, span_end, namespace, proposition_id, regime_tag) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                      "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19) ON CONFLICT(src, dst, rel_type, "
                      "extractor, polarity, namespace) DO UPDATE SET weight = ?5, created_at = ?6, modality = ?8, "
                      "valid_from = ?9, valid_to = ?10, extractor_version = ?12, confidence_band = ?13, "
                      "source_memory_rid = ?14, span_start = ?15, span_end = ?16, proposition_id = ?18, regime_tag = "
                      "?19, tombstoned = CASE WHEN ?14 IS NOT NULL AND EXISTS (SELECT 1 FROM memories m WHERE "
                      "m.rid = claims.source_memory_rid AND (m.consolidation_status = 'tombstoned' OR EXISTS "
                      "(SELECT 1 FROM record_revisions r WHERE r.rid = m.rid))) THEN 0 ELSE tombstoned END "
                      "RETURNING claim_id"));
  st.bind_all(new_claim_id, src, dst, in.relation_type, in.weight, now, in.polarity, in.modality, in.valid_from,
              in.valid_to, in.extractor, in.extractor_version, in.confidence_band, in.source_rid, in.span_start,
              in.span_end, in.ns, proposition_id, kRegime);
  KD_TRY(bool has, st.step());
  if (!has) return KeldariumError::database(sql::kNoRows);
  KD_TRY(std::string stored_id, row_read::text(st, 0));
  KD_TRY(bool more, st.step());
  (void)more;
  return stored_id;
}

nlohmann::json optional_number(const std::optional<double>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

// The "claim" operation's payload.
nlohmann::json claim_payload(const ClaimInput& in, const std::string& claim_id, const std::string& src,
                             const std::string& dst, double now) {
  return {
      {"claim_id", claim_id},
      {"src", src},
      {"dst", dst},
      {"rel_type", in.relation_type},
      {"weight", in.weight},
      {"polarity", in.polarity},
      {"modality", in.modality},
      {"valid_from", optional_number(in.valid_from)},
      {"valid_to", optional_number(in.valid_to)},
      {"extractor", in.extractor},
      {"confidence_band", in.confidence_band},
      {"source_memory_rid", in.source_rid ? nlohmann::json(*in.source_rid) : nlohmann::json()},
      {"namespace", in.ns},
      {"created_at", now},
  };
}

}  // namespace

std::string resolve_alias_conn(sql::Connection& conn, const std::string& name, const std::string& ns) {
  if (auto hit = alias_lookup(conn, "SELECT canonical_name FROM entity_aliases WHERE alias = ?1 AND namespace = ?2",
                              name, &ns)) {
    return *hit;
  }
  if (auto hit = alias_lookup(
          conn, "SELECT canonical_name FROM entity_aliases WHERE alias = ?1 AND namespace = 'default'", name, nullptr)) {
    return *hit;
  }
  return name;
}

std::string resolve_alias(Keldarium& engine, const std::string& name, const std::string& ns) {
  ConnGuard c = engine.conn();
  return resolve_alias_conn(*c, name, ns);
}

Result<std::string> ensure_proposition(sql::Connection& conn, std::string_view src, std::string_view rel_type,
                                       std::string_view dst, std::string_view ns, double created_at) {
  constexpr const char* kLookup =
      "SELECT proposition_id FROM propositions WHERE src = ?1 AND rel_type = ?2 AND dst = ?3 AND namespace = ?4";
  auto read_id = [](const sql::Stmt& s) { return row_read::text(s, 0); };
  // A failed first look-up is not final: the insert and the second look-up
  // decide.
  if (auto first = conn.query_opt(kLookup, read_id, src, rel_type, dst, ns);
      first.ok() && first->has_value() && (*first)->ok()) {
    return std::move(**first).value();
  }
  KD_TRY(auto n, conn.execute("INSERT INTO propositions (proposition_id, src, rel_type, dst, namespace, created_at) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(src, rel_type, dst, namespace) DO NOTHING",
                              new_id(), src, rel_type, dst, ns, created_at));
  (void)n;
  KD_TRY(Result<std::string> stored, conn.query_row(kLookup, read_id, src, rel_type, dst, ns));
  return stored;
}

Result<std::string> ingest_claim(Keldarium& e, const ClaimInput& in) {
  diag::Span span(kTarget, "ingest_claim");
  ClaimFollowUp follow;
  std::string claim_id;
  {
    ConnGuard c = e.conn();
    KD_TRY(claim_id, ingest_claim_held(e, *c, in, follow));
  }
  KD_TRY(uint64_t linked, follow_up_claim(e, follow));
  (void)linked;
  return claim_id;
}

Result<std::string> ingest_claim_held(Keldarium& e, sql::Connection& held, const ClaimInput& in,
                                      ClaimFollowUp& follow) {
  std::string new_claim_id = new_id();
  double now = now_secs();
  const uint64_t generation = e.current_generation();
  std::string claim_id;
  {
    KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(held, "ingest_claim"));
    // The aliases are read in the unit, so the names stored are the ones the
    // aliases give when the claim commits.
    std::string src = resolve_alias_conn(held, in.source, in.ns);
    std::string dst = resolve_alias_conn(held, in.target, in.ns);
    auto [src_type, dst_type] = classify_with_relationship(src, dst, in.relation_type);
    KD_TRY(const OpTicket ticket, draw_op_ticket(e, held));
    KD_TRY(std::string proposition_id, ensure_proposition(held, src, in.relation_type, dst, in.ns, now));
    KD_TRY(claim_id, upsert_claim(held, new_claim_id, src, dst, in, now, proposition_id));
    KD_TRY_STATUS(::keldarium::upsert_entity(held, src, src_type, now));
    KD_TRY_STATUS(::keldarium::upsert_entity(held, dst, dst_type, now));

    std::optional<KeldariumError> recompute_error;
    if (auto mobility = compute_write_tier_mobility_conn(held, proposition_id, kRegime); !mobility.ok()) {
      KD_WARN(kTarget, "mobility recompute failed during claim ingest; reconciler will retry",
              diag::Field{"proposition_id", proposition_id}, diag::Field{"regime", std::string(kRegime)},
              diag::Field{"error", mobility.error().display()});
      recompute_error = mobility.error();
    }
    if (auto contest = compute_contest_state_conn(held, proposition_id, kRegime); !contest.ok()) {
      KD_WARN(kTarget, "contest recompute failed during claim ingest; reconciler will retry",
              diag::Field{"proposition_id", proposition_id}, diag::Field{"regime", std::string(kRegime)},
              diag::Field{"error", contest.error().display()});
      if (!recompute_error) recompute_error = contest.error();
    }
    // A failure that ended the whole transaction (a full disk) took the
    // claim with it: nothing is left to commit the operation with.
    if (!held.in_transaction()) {
      return recompute_error ? *recompute_error : KeldariumError::database("claim ingest: the unit was rolled back");
    }
    KD_TRY(std::string body, payload_text(claim_payload(in, claim_id, src, dst, now)));
    KD_TRY_STATUS(insert_op_held(e, held, ticket, "claim", claim_id, body, std::nullopt, generation));
    KD_TRY_STATUS(unit.commit());
    follow = ClaimFollowUp{std::move(src), std::move(dst), std::move(src_type), std::move(dst_type), in.weight};
  }
  return claim_id;
}

Result<uint64_t> follow_up_claim(Keldarium& e, const ClaimFollowUp& follow) {
  {
    std::unique_lock lock(e.graph_lock());
    if (GraphIndex* g = e.graph_index()) {
      g->add_entity(follow.src, follow.src_type);
      g->add_entity(follow.dst, follow.dst_type);
      g->add_edge(follow.src, follow.dst, static_cast<float>(follow.weight));
    }
  }
  return ::keldarium::backfill_memory_entities_for(e, {follow.src, follow.dst});
}

namespace {

struct SourcedClaim {
  std::string claim_id, src, dst, rel_type, ns;
  int64_t polarity = 1;
  std::optional<std::string> proposition_id;
  std::string extractor;
};

// A claim as its readers below select it: claim_id, src, dst, rel_type,
// polarity, namespace, proposition_id, extractor.
SourcedClaim sourced_claim_from_row(const sql::Stmt& st) {
  SourcedClaim c{st.get_text(0), st.get_text(1), st.get_text(2), st.get_text(3), st.get_text(5),
                 st.get_int(4), std::nullopt, st.get_text(7)};
  if (st.column_type(6) == SQLITE_TEXT) c.proposition_id = st.get_text(6);
  return c;
}

// Whether `text` yields the attribute claim as the attribute-claim pass
// draws it: subject and value mapped through the aliases as a claim's names
// are when it is written.
bool states_attribute(sql::Connection& held, const std::string& text, const SourcedClaim& claim) {
  if (claim.rel_type != "is" || claim.polarity != 1) return false;
  for (const AttrClaim& a : attribute_claims::of_text(text)) {
    if (resolve_alias_conn(held, a.subject, claim.ns) == claim.src &&
        resolve_alias_conn(held, a.value, claim.ns) == claim.dst) {
      return true;
    }
  }
  return false;
}

// Whether `text` yields the claim as its extractor draws it: the heuristic
// claim with its names mapped through the aliases as the materializer maps
// them, or the attribute claim.
bool states_claim(sql::Connection& held, const std::string& text, const SourcedClaim& claim) {
  if (claim.extractor == kAttribute) return states_attribute(held, text, claim);
  const std::vector<std::string> entities = extract_heuristic_entities(text);
  for (const RelationCandidate& r : extract_heuristic_relations(text, entities)) {
    if (r.rel_type != claim.rel_type || r.polarity != claim.polarity) continue;
    if (resolve_alias_conn(held, r.src, claim.ns) == claim.src &&
        resolve_alias_conn(held, r.dst, claim.ns) == claim.dst) {
      return true;
    }
  }
  return false;
}

// Whether a memory not forgotten states the claim: one of its namespace
// that mentions both its names (each as the claim has it or through an
// alias of it), as every memory the extractor drew it from does. A text
// that does not open counts as not stating it.
Result<bool> still_stated(Keldarium& e, sql::Connection& held, const SourcedClaim& claim) {
  std::vector<std::string> texts;
  KD_TRY_STATUS(held.query_each(
      "SELECT m.text FROM memories m WHERE m.namespace = ?1 AND m.consolidation_status != 'tombstoned' AND m.rid IN "
      "(SELECT memory_rid FROM memory_entities WHERE entity_name = ?2 UNION SELECT me.memory_rid FROM "
      "memory_entities me JOIN entity_aliases a ON a.alias = me.entity_name WHERE a.canonical_name = ?2) AND m.rid "
      "IN (SELECT memory_rid FROM memory_entities WHERE entity_name = ?3 UNION SELECT me.memory_rid FROM "
      "memory_entities me JOIN entity_aliases a ON a.alias = me.entity_name WHERE a.canonical_name = ?3)",
      [&](const sql::Stmt& st) { texts.push_back(st.get_text(0)); }, claim.ns, claim.src, claim.dst));
  for (const std::string& stored : texts) {
    auto text = e.decrypt_text(stored);
    if (text.ok() && states_claim(held, *text, claim)) return true;
  }
  return false;
}

// The proposition lost or regained a claim: its states follow, as after a
// claim written on it. A failed recompute is reported and left to the next.
Status recompute_states(sql::Connection& held, const SourcedClaim& claim) {
  if (!claim.proposition_id) return {};
  const std::string& id = *claim.proposition_id;
  if (auto mobility = compute_write_tier_mobility_conn(held, id, kRegime); !mobility.ok()) {
    KD_WARN(kTarget, "mobility recompute failed after a claim was withdrawn or restored",
            diag::Field{"proposition_id", id}, diag::Field{"error", mobility.error().display()});
  }
  if (auto contest = compute_contest_state_conn(held, id, kRegime); !contest.ok()) {
    KD_WARN(kTarget, "contest recompute failed after a claim was withdrawn or restored",
            diag::Field{"proposition_id", id}, diag::Field{"error", contest.error().display()});
  }
  if (!held.in_transaction()) return KeldariumError::database("claim withdrawal: the unit was rolled back");
  return {};
}

}  // namespace

Result<std::vector<std::string>> settle_sourced_claim(Keldarium& e, sql::Connection& held,
                                                      const std::string& claim_id) {
  std::optional<SourcedClaim> found;
  bool forgotten = false;
  std::string source_text;
  // The source is forgotten, or corrected: a corrected text may no longer
  // say what its first text said. A memory never corrected still says what
  // was drawn from it.
  KD_TRY_STATUS(held.query_each(
      "SELECT c.claim_id, c.src, c.dst, c.rel_type, c.polarity, c.namespace, c.proposition_id, c.extractor, "
      "m.consolidation_status = 'tombstoned', m.text FROM claims c JOIN memories m ON m.rid = c.source_memory_rid "
      "WHERE c.claim_id = ?1 AND c.extractor IN (?2, ?3) AND c.tombstoned = 0 AND (m.consolidation_status = "
      "'tombstoned' OR EXISTS (SELECT 1 FROM record_revisions r WHERE r.rid = m.rid))",
      [&](const sql::Stmt& st) {
        found = sourced_claim_from_row(st);
        forgotten = st.get_int(8) != 0;
        source_text = st.get_text(9);
      },
      claim_id, kHeuristic, kAttribute));
  if (!found) return std::vector<std::string>{};
  const SourcedClaim& claim = *found;
  if (!forgotten) {
    // A text that does not open is taken to say what it said.
    auto text = e.decrypt_text(source_text);
    if (!text.ok() || states_claim(held, *text, claim)) return std::vector<std::string>{};
  }
  // A relation stays while another memory states it. An attribute claim
  // goes with its source: the attribute-claim pass states it again, with
  // that memory as its source, from any memory that still says it.
  if (claim.extractor == kHeuristic) {
    KD_TRY(bool stated, still_stated(e, held, claim));
    if (stated) return std::vector<std::string>{};
  }
  // The row keeps its source: that changes only with the claim's own
  // operations, which every replica applies alike.
  KD_TRY(int64_t n, held.execute("UPDATE claims SET tombstoned = 1 WHERE claim_id = ?1 AND tombstoned = 0",
                                 claim.claim_id));
  if (n == 0) return std::vector<std::string>{};
  KD_TRY_STATUS(recompute_states(held, claim));
  return std::vector<std::string>{claim.src, claim.dst};
}

namespace {

// Settles each of the claims, as settle_sourced_claim does one: the names
// whose propositions it touched, claim after claim.
Result<std::vector<std::string>> settle_sourced_claims(Keldarium& e, sql::Connection& held,
                                                       const std::vector<std::string>& ids) {
  std::vector<std::string> touched;
  for (const std::string& id : ids) {
    KD_TRY(std::vector<std::string> names, settle_sourced_claim(e, held, id));
    touched.insert(touched.end(), names.begin(), names.end());
  }
  return touched;
}

}  // namespace

Result<std::vector<std::string>> settle_claims_sourced_by(Keldarium& e, sql::Connection& held,
                                                          const std::string& rid) {
  std::vector<std::string> ids;
  KD_TRY_STATUS(held.query_each(
      "SELECT claim_id FROM claims WHERE source_memory_rid = ?1 AND extractor IN (?2, ?3) AND tombstoned = 0",
      [&](const sql::Stmt& st) { ids.push_back(st.get_text(0)); }, rid, kHeuristic, kAttribute));
  return settle_sourced_claims(e, held, ids);
}

Result<std::vector<std::string>> withdraw_claims_of_forgotten(Keldarium& e, sql::Connection& held,
                                                              const std::string& rid) {
  std::vector<std::string> ids;
  // A claim the memory may have stated joins two of its entities (or the
  // canonical names of two), which the subject index finds; only those
  // whose source memory is forgotten or corrected (this one, or an earlier
  // one while this one still said it) are looked at: which of two memories
  // stating a relation stops saying it first differs between replicas that
  // hear of the two changes in different orders, and the relation goes with
  // whichever is last. The claims drawn from it go with it too, whatever its
  // text says here: a peer's correction that drew one from a new text can
  // reach this engine only after the forget, when the text it changes is no
  // longer settled.
  KD_TRY_STATUS(held.query_each(
      "WITH named(name) AS (SELECT entity_name FROM memory_entities WHERE memory_rid = ?1 UNION SELECT "
      "a.canonical_name FROM entity_aliases a JOIN memory_entities me ON me.entity_name = a.alias WHERE "
      "me.memory_rid = ?1) SELECT c.claim_id FROM claims c JOIN memories m ON m.rid = c.source_memory_rid WHERE "
      "c.extractor = ?2 AND c.tombstoned = 0 AND (m.consolidation_status = 'tombstoned' OR EXISTS (SELECT 1 FROM "
      "record_revisions r WHERE r.rid = m.rid)) AND c.src IN named AND c.dst IN named UNION SELECT c.claim_id FROM "
      "claims c JOIN memories m ON m.rid = c.source_memory_rid WHERE c.source_memory_rid = ?1 AND c.extractor = ?2 AND c.tombstoned = 0 AND "
      "m.consolidation_status = 'tombstoned' UNION SELECT claim_id FROM claims WHERE source_memory_rid = ?1 AND "
      "extractor = ?3 AND tombstoned = 0",
      [&](const sql::Stmt& st) { ids.push_back(st.get_text(0)); }, rid, kHeuristic, kAttribute));
  return settle_sourced_claims(e, held, ids);
}

Result<std::vector<std::string>> restore_claims_stated_by(sql::Connection& held, const std::string& rid,
                                                          const std::string& text, const std::string& ns) {
  std::vector<SourcedClaim> withdrawn;
  KD_TRY_STATUS(held.query_each(
      "WITH named(name) AS (SELECT entity_name FROM memory_entities WHERE memory_rid = ?1 UNION SELECT "
      "a.canonical_name FROM entity_aliases a JOIN memory_entities me ON me.entity_name = a.alias WHERE "
      "me.memory_rid = ?1) SELECT c.claim_id, c.src, c.dst, c.rel_type, c.polarity, c.namespace, c.proposition_id, "
      "c.extractor FROM claims c JOIN memories m ON m.rid = c.source_memory_rid WHERE c.tombstoned = 1 AND "
      "c.extractor = ?3 AND c.namespace = ?2 AND (m.consolidation_status = 'tombstoned' OR EXISTS (SELECT 1 FROM "
      "record_revisions r WHERE r.rid = m.rid)) AND c.src IN named AND c.dst IN named UNION SELECT c.claim_id, "
      "c.src, c.dst, c.rel_type, c.polarity, c.namespace, c.proposition_id, c.extractor FROM claims c WHERE "
      "c.tombstoned = 1 AND c.extractor = ?4 AND c.namespace = ?2 AND c.source_memory_rid = ?1 AND EXISTS (SELECT 1 "
      "FROM record_revisions r WHERE r.rid = ?1)",
      [&](const sql::Stmt& st) { withdrawn.push_back(sourced_claim_from_row(st)); },
      rid, ns, kHeuristic, kAttribute));
  std::vector<std::string> touched;
  for (const SourcedClaim& claim : withdrawn) {
    if (!states_claim(held, text, claim)) continue;
    KD_TRY(int64_t n, held.execute("UPDATE claims SET tombstoned = 0 WHERE claim_id = ?1 AND tombstoned = 1",
                                   claim.claim_id));
    if (n == 0) continue;
    KD_TRY_STATUS(recompute_states(held, claim));
    touched.push_back(claim.src);
    touched.push_back(claim.dst);
  }
  return touched;
}

}  // namespace keldarium::knowledge
