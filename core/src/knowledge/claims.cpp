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
                      "?19 RETURNING claim_id"));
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

}  // namespace keldarium::knowledge
