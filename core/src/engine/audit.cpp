// Provenance audit of the memories table against the operation log and the
// log of received operations.
#include "engine/audit.hpp"

#include <limits>

#include "engine/mod.hpp"
#include "engine/row_read.hpp"

namespace keldarium {

namespace {

// ?1 is the window floor. Received memories leave a row in the apply log;
// local writes leave their operation.
constexpr const char* kCandidateCondition =
    "m.created_at >= ?1 AND m.rid NOT IN ( SELECT target_rid FROM oplog WHERE target_rid IS NOT NULL AND op_type "
    "IN ('record','record_with_rid','consolidate','correct')) AND m.rid NOT IN (SELECT rid FROM "
    "replication_apply_log)";

}  // namespace

Result<LeakAuditReport> audit_leak_candidates(Keldarium& engine, uint64_t max_rids) {
  static const std::string kCountSql = std::string("SELECT COUNT(*) FROM memories m WHERE ") + kCandidateCondition;
  static const std::string kListSql =
      std::string("SELECT m.rid FROM memories m WHERE ") + kCandidateCondition + " ORDER BY m.created_at DESC LIMIT ?2";

  LeakAuditReport report;
  ConnGuard c = engine.conn();
  // Without a readable floor there is no window to audit.
  auto floor = c->query_row("SELECT MIN(timestamp) FROM oplog",
                            [](const sql::Stmt& s) { return row_read::f64_opt(s, 0); });
  if (!floor.ok() || !floor->ok() || !floor->value()) return report;
  const double window_floor = *floor->value();
  report.window_floor = window_floor;

  {
    KD_TRY(sql::Stmt st, c->prepare(kCountSql));
    st.bind(1, window_floor);
    KD_TRY(bool has, st.step());
    if (!has) return KeldariumError::database(sql::kNoRows);
    KD_TRY(report.candidate_count, row_read::i64(st, 0));
  }
  KD_TRY(sql::Stmt st, c->prepare(kListSql));
  st.bind(1, window_floor);
  st.bind(2, sql::count(max_rids));
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) break;
    KD_TRY(std::string rid, row_read::text(st, 0));
    report.candidate_rids.push_back(std::move(rid));
  }
  return report;
}

}  // namespace keldarium
