/*
 * Checks which memory rows the audit lists as having no operation behind them. The tests insert
 * rows with plain SQL, stamped relative to the oldest timestamp in `oplog`, and then compare the
 * audit's floor, count and listed ids. An operation therefore has to be logged before the floor is
 * read. An empty log and an unreadable floor both give the default report, not an error.
 */
#include <gtest/gtest.h>

#include <functional>

#include "engine/audit.hpp"
#include "engine/lifecycle.hpp"
#include "write_fixtures.hpp"

namespace audit_tests {

namespace {

using namespace keldarium;
using namespace write_fixtures;

constexpr uint64_t kDim = 4;

// A memory row as direct SQL would leave it: no operation accounts for it.
void smuggle(Keldarium& e, const std::string& rid, double created_at, const std::string& status = "active") {
  auto text = e.encrypt_text("smuggled");
  auto metadata = e.encrypt_text("{}");
  // A fatal assertion returns from this helper only, so the calling test carries on without the
  // row.
  ASSERT_TRUE(text.ok() && metadata.ok());
  auto c = e.conn();
  // ?4 is bound once and fills all three time columns.
  auto n = c->execute("INSERT INTO memories (rid, text, metadata, created_at, updated_at, last_access, "
                      "consolidation_status) VALUES (?1, ?2, ?3, ?4, ?4, ?4, ?5)",
                      rid, *text, *metadata, created_at, status);
  ASSERT_TRUE(n.ok()) << n.error().display();
}

void exec(Keldarium& e, const std::string& sql) {
  auto c = e.conn();
  ASSERT_TRUE(c->exec_batch(sql).ok()) << sql;
}

double oldest_op(Keldarium& e) {
  auto c = e.conn();
  auto v = c->query_row("SELECT MIN(timestamp) FROM oplog", [](const sql::Stmt& s) { return s.get_double(0); });
  // EXPECT rather than ASSERT, as a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(v.ok());
  return v.ok() ? *v : 0.0;
}

TEST(AuditTest, EmptyLogGivesTheEmptyReport) {
  auto e = open_engine(":memory:", kDim, false);
  smuggle(*e, "anything", 1.0);
  auto report = audit_leak_candidates(*e, 100);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(*report, LeakAuditReport{});
}

TEST(AuditTest, CandidatesAreRowsInTheWindowThatNothingAccountsFor) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    auto e = open_engine(":memory:", kDim, encrypted);
    const std::string recorded = *record(*e, input("written through the engine", kDim, 1));
    const double floor = oldest_op(*e);

    smuggle(*e, "before_window", floor - 10.0);
    smuggle(*e, "at_floor", floor);
    smuggle(*e, "newest", floor + 30.0);
    smuggle(*e, "tombstoned", floor + 20.0, "tombstoned");
    smuggle(*e, "received", floor + 25.0);
    // The apply log accounts for the row by its rid, even though an applied_at of 0 lies far below
    // the floor.
    exec(*e, "INSERT INTO replication_apply_log (rid, op_type, source_actor, applied_at) "
             "VALUES ('received', 'record', 'peer', 0)");
    smuggle(*e, "corrected", floor + 15.0);
    ASSERT_TRUE(correct(*e, {.rid = "corrected", .new_text = "now accounted for", .reason = "audit"}).ok());
    // Other operation kinds that name a memory do not account for it.
    smuggle(*e, "only_linked", floor + 5.0);
    {
      auto c = e->conn();
      // Stamped floor + 1, so the oldest operation, and with it the window, stays where it was.
      ASSERT_TRUE(c->execute("INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, "
                             "origin_actor, applied) VALUES ('x', 'forget', ?1, 'only_linked', '{}', 'a', x'00', 'a', 1)",
                             floor + 1.0)
                      .ok());
    }

    struct Case {
      uint64_t max_rids;
      std::vector<std::string> listed;
    };
    // Newest first by creation time: +30, +20, +5, then +0, which shows that the floor itself is
    // inside the window. A limit of 2 keeps the two newest.
    const Case cases[] = {
        {100, {"newest", "tombstoned", "only_linked", "at_floor"}},
        {2, {"newest", "tombstoned"}},
        {0, {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.max_rids);
      auto report = audit_leak_candidates(*e, c.max_rids);
      ASSERT_TRUE(report.ok()) << report.error().display();
      EXPECT_EQ(report->window_floor, floor);
      // The count ignores the limit: it is 4 even when max_rids is 0 and no id is listed.
      EXPECT_EQ(report->candidate_count, 4);
      EXPECT_EQ(report->candidate_rids, c.listed);
    }
    (void)recorded;
  }
}

TEST(AuditTest, FloorFollowsTheOldestOperationAndBadLogsAreNoError) {
  auto e = open_engine(":memory:", kDim, false);
  ASSERT_TRUE(record(*e, input("first", kDim, 1)).ok());
  const double floor = oldest_op(*e);
  smuggle(*e, "early", floor - 1.0);
  smuggle(*e, "late", floor + 1.0);
  auto report = audit_leak_candidates(*e, 10);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->window_floor, floor);
  EXPECT_EQ(report->candidate_rids, std::vector<std::string>{"late"});

  // A floor that is not a number reads as no floor at all.
  exec(*e, "UPDATE oplog SET timestamp = 'yesterday'");
  // The update covers the whole log because SQLite sorts numbers below text: one numeric timestamp
  // left over would still be the minimum. With none left, even "late" goes unreported.
  auto unreadable = audit_leak_candidates(*e, 10);
  ASSERT_TRUE(unreadable.ok());
  EXPECT_EQ(*unreadable, LeakAuditReport{});
}

}  // namespace

}  // namespace audit_tests
