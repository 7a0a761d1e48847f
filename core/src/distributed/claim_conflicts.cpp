// The claim conflict scan. Two passes over live claims (the `edges` view):
// one subject with two different objects for one relation type in one
// namespace, judged by the relation's policy and the two validity windows;
// then triples that are both stated and denied. The policy table is read here
// and nowhere else.
//
// Each conflict is created with its final severity, so the stored row, the
// returned record and the "conflict_detect" payload that peers receive carry
// the same priority. A replaced claim's window is closed within its own
// namespace only.
#include <cfloat>
#include <optional>
#include <string>
#include <vector>

#include "distributed/conflict_scan.hpp"
#include "engine/mod.hpp"
#include "engine/row_read.hpp"
#include "knowledge/claims.hpp"

namespace keldarium::conflict {

namespace {

constexpr uint64_t kCandidatesPerLimit = 5;
constexpr const char* kDistinctObjectCode = "same_subject_same_relation_distinct_object";
constexpr const char* kMissingTimeCode = "missing_temporal_qualifier";
constexpr const char* kOverlapCode = "overlapping_validity_windows";
constexpr const char* kPolarityCode = "polarity_contradiction";
constexpr const char* kDefaultSeverity = "medium";
constexpr const char* kHighSeverity = "high";
constexpr const char* kUnknownMemory = "unknown";
// The relation auto-relate writes between entities named in the same
// memories. An entity appears beside many others, so two objects of it say
// nothing contradictory; without a policy of its own it is read as one
// whose objects may overlap.
constexpr const char* kCoOccurrenceRelation = "co_occurs_with";

struct ObjectPair {
  std::string src, rel_type, dst_a, dst_b;
  std::optional<double> from_a, to_a, from_b, to_b;
  std::string ns;
};

struct PolarityPair {
  std::string src, rel_type, dst, ns;
  std::optional<std::string> memory_a, memory_b;
};

struct Policy {
  bool overlap_allowed = false;
  bool temporal_required = false;
  std::string missing_time_severity;
};

uint64_t saturating_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

Result<ObjectPair> read_object_pair(const sql::Stmt& st) {
  using namespace row_read;
  ObjectPair p;
  KD_TRY(p.src, text(st, 0));
  KD_TRY(p.rel_type, text(st, 1));
  KD_TRY(p.dst_a, text(st, 2));
  KD_TRY(p.dst_b, text(st, 3));
  KD_TRY(p.from_a, f64_opt(st, 4));
  KD_TRY(p.to_a, f64_opt(st, 5));
  KD_TRY(p.from_b, f64_opt(st, 6));
  KD_TRY(p.to_b, f64_opt(st, 7));
  KD_TRY(p.ns, text(st, 8));
  return p;
}

Result<PolarityPair> read_polarity_pair(const sql::Stmt& st) {
  using namespace row_read;
  PolarityPair p;
  KD_TRY(p.src, text(st, 0));
  KD_TRY(p.rel_type, text(st, 1));
  KD_TRY(p.dst, text(st, 2));
  KD_TRY(p.ns, text(st, 3));
  KD_TRY(p.memory_a, text_opt(st, 4));
  KD_TRY(p.memory_b, text_opt(st, 5));
  return p;
}

// A claim takes part in either pass only while the memory it was read from is
// not forgotten: a tombstoned memory's claims would otherwise go on raising
// conflicts against it. A claim with no source memory, or one whose memory
// this engine does not hold, still takes part.
Result<std::vector<ObjectPair>> read_object_pairs(Keldarium& engine, uint64_t bound) {
  ConnGuard conn = engine.conn();
  KD_TRY(sql::Stmt st,
         conn->prepare("SELECT e1.src, e1.rel_type, e1.dst, e2.dst, e1.valid_from, e1.valid_to, e2.valid_from, "
                       "e2.valid_to, e1.namespace FROM edges e1 JOIN edges e2 ON e1.src = e2.src "
                       "AND e1.rel_type = e2.rel_type AND e1.namespace = e2.namespace AND e1.dst < e2.dst "
                       "WHERE e1.tombstoned = 0 AND e2.tombstoned = 0 AND e1.polarity = 1 AND e2.polarity = 1 "
                       "AND e1.modality IN ('asserted', 'reported') AND e2.modality IN ('asserted', 'reported') "
                       "AND NOT EXISTS (SELECT 1 FROM memories m WHERE m.rid = e1.source_memory_rid "
                       "AND m.consolidation_status = 'tombstoned') "
                       "AND NOT EXISTS (SELECT 1 FROM memories m WHERE m.rid = e2.source_memory_rid "
                       "AND m.consolidation_status = 'tombstoned') "
                       "ORDER BY e1.created_at DESC LIMIT ?1"));
  st.bind(1, sql::count(bound));
  return row_read::all<ObjectPair>(st, read_object_pair);
}

Result<std::vector<PolarityPair>> read_polarity_pairs(Keldarium& engine, uint64_t bound) {
  ConnGuard conn = engine.conn();
  KD_TRY(sql::Stmt st,
         conn->prepare("SELECT e1.src, e1.rel_type, e1.dst, e1.namespace, e1.source_memory_rid, e2.source_memory_rid "
                       "FROM edges e1 JOIN edges e2 ON e1.src = e2.src AND e1.rel_type = e2.rel_type "
                       "AND e1.dst = e2.dst AND e1.namespace = e2.namespace "
                       "WHERE e1.tombstoned = 0 AND e2.tombstoned = 0 AND e1.polarity = 1 AND e2.polarity = -1 "
                       "AND NOT EXISTS (SELECT 1 FROM memories m WHERE m.rid = e1.source_memory_rid "
                       "AND m.consolidation_status = 'tombstoned') "
                       "AND NOT EXISTS (SELECT 1 FROM memories m WHERE m.rid = e2.source_memory_rid "
                       "AND m.consolidation_status = 'tombstoned') "
                       "LIMIT ?1"));
  st.bind(1, sql::count(bound));
  return row_read::all<PolarityPair>(st, read_polarity_pair);
}

// The namespace's own row wins over the '*' row; no row or a failure is none.
std::optional<Policy> policy_for(Keldarium& engine, const std::string& rel_type, const std::string& ns) {
  ConnGuard conn = engine.conn();
  auto st = conn->prepare("SELECT overlap_allowed, temporal_required, missing_time_severity FROM relation_policies "
                          "WHERE relation_type = ?1 AND (namespace = ?2 OR namespace = '*') "
                          "ORDER BY CASE WHEN namespace = ?2 THEN 0 ELSE 1 END LIMIT 1");
  if (!st.ok()) return std::nullopt;
  st->bind(1, rel_type).bind(2, ns);
  auto has = st->step();
  if (!has.ok() || !*has) return std::nullopt;
  auto overlap = row_read::boolean(*st, 0);
  auto temporal = row_read::boolean(*st, 1);
  auto severity = row_read::text(*st, 2);
  if (!overlap.ok() || !temporal.ok() || !severity.ok()) return std::nullopt;
  return Policy{*overlap, *temporal, std::move(severity).value()};
}

// The source memory of the first live row of the triple in the claims'
// namespace whose memory is not forgotten, else a synthetic id naming the
// claim. Another namespace stating the same triple has its own memory of
// it, which this conflict (and a resolution forgetting its loser) must not
// name.
std::string memory_of_claim(sql::Connection& conn, const std::string& src, const std::string& rel_type,
                            const std::string& dst, const std::string& ns) {
  auto found = conn.query_opt("SELECT source_memory_rid FROM edges e WHERE src = ?1 AND rel_type = ?2 AND dst = ?3 "
                              "AND namespace = ?4 AND tombstoned = 0 AND NOT EXISTS (SELECT 1 FROM memories m "
                              "WHERE m.rid = e.source_memory_rid AND m.consolidation_status = 'tombstoned')",
                              [](const sql::Stmt& st) { return st.get_text_opt(0); }, src, rel_type, dst, ns);
  if (found.ok() && found->has_value() && (*found)->has_value()) return ***found;
  return "claim:" + src + ":" + rel_type + ":" + dst;
}

void close_older_window(Keldarium& engine, const ObjectPair& p) {
  const bool a_older = *p.from_a < *p.from_b;
  const std::string& older_dst = a_older ? p.dst_a : p.dst_b;
  const double closes_at = a_older ? *p.from_b : *p.from_a;
  ConnGuard conn = engine.conn();
  auto n = conn->execute("UPDATE claims SET valid_to = ?1 WHERE src = ?2 AND rel_type = ?3 AND dst = ?4 "
                         "AND valid_to IS NULL AND tombstoned = 0 AND namespace = ?5",
                         closes_at, p.src, p.rel_type, older_dst, p.ns);
  (void)n;  // a window left open is harmless; the next scan tries again
}

Status distinct_objects_pass(Keldarium& engine, uint64_t limit, std::vector<Conflict>& out) {
  KD_TRY(std::vector<ObjectPair> pairs, read_object_pairs(engine, saturating_mul(limit, kCandidatesPerLimit)));
  for (const ObjectPair& p : pairs) {
    if (out.size() >= limit) break;
    const std::optional<Policy> policy = policy_for(engine, p.rel_type, p.ns);
    if (policy ? policy->overlap_allowed : p.rel_type == kCoOccurrenceRelation) continue;
    const std::string subject = knowledge::resolve_alias(engine, p.src, p.ns);
    const std::string object_a = knowledge::resolve_alias(engine, p.dst_a, p.ns);
    const std::string object_b = knowledge::resolve_alias(engine, p.dst_b, p.ns);
    if (object_a == object_b) continue;
    const char* window_code = nullptr;
    std::string severity;
    if (p.from_a && p.from_b) {
      const double end_a = p.to_a.value_or(DBL_MAX);
      const double end_b = p.to_b.value_or(DBL_MAX);
      if (!(end_b > *p.from_a && end_a > *p.from_b)) {
        close_older_window(engine, p);
        continue;
      }
      window_code = kOverlapCode;
      severity = kHighSeverity;
    } else {
      window_code = kMissingTimeCode;
      severity = policy && policy->temporal_required ? policy->missing_time_severity : kDefaultSeverity;
    }
    std::string memory_a, memory_b;
    {
      ConnGuard conn = engine.conn();
      memory_a = memory_of_claim(*conn, p.src, p.rel_type, p.dst_a, p.ns);
      memory_b = memory_of_claim(*conn, p.src, p.rel_type, p.dst_b, p.ns);
    }
    // One memory stating both objects ("joined Initech in March" read as two
    // employers) is no conflict of that memory with itself.
    if (memory_a == memory_b) continue;
    const std::string reason = "Claim conflict: " + subject + " has different " + p.rel_type + " values: '" +
                               object_a + "' vs '" + object_b + "'. Reasons: [" + kDistinctObjectCode + ", " +
                               window_code + "]";
    KD_TRY_STATUS(record_unless_known(engine, out, ConflictType::IdentityFact, memory_a, memory_b, subject,
                                      p.rel_type, reason, severity));
  }
  return {};
}

Status polarity_pass(Keldarium& engine, uint64_t limit, std::vector<Conflict>& out) {
  KD_TRY(std::vector<PolarityPair> pairs, read_polarity_pairs(engine, limit - out.size()));
  for (const PolarityPair& p : pairs) {
    const std::string a = p.memory_a.value_or(kUnknownMemory);
    const std::string b = p.memory_b.value_or(kUnknownMemory);
    if (a == kUnknownMemory || b == kUnknownMemory || a == b) continue;
    const std::string reason = "Polarity contradiction: '" + p.src + "' has both positive and negative claims for " +
                               p.rel_type + " \u2192 " + p.dst + ". Reasons: [" + kPolarityCode + "]";
    KD_TRY_STATUS(record_unless_known(engine, out, ConflictType::IdentityFact, a, b, p.src, p.rel_type, reason,
                                      kHighSeverity));
  }
  return {};
}

}  // namespace

Result<std::vector<Conflict>> scan_claim_conflicts(Keldarium& engine, uint64_t limit) {
  std::vector<Conflict> out;
  KD_TRY_STATUS(distinct_objects_pass(engine, limit, out));
  if (out.size() < limit) KD_TRY_STATUS(polarity_pass(engine, limit, out));
  return out;
}

}  // namespace keldarium::conflict
