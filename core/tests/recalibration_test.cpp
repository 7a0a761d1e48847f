/*
 * Tests the pass that lowers the importance of memories that have gone unused. The target formula
 * is checked on worked values first; the later tests write rows by SQL, reopen the engine so that
 * its scoring cache holds them, run the pass, and compare its report with the table and the cache.
 * They cover a dry run against the real one, a value changed between read and write, and an update
 * that fails midway.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/importance.hpp"
#include "time.hpp"
#include "write_fixtures.hpp"

namespace recalibration_tests {

namespace {

using namespace keldarium;
using namespace write_fixtures;

constexpr uint64_t kDim = 4;
constexpr double kDay = 86400.0;

// The cases fit 1 - 0.3 * s / (ln(1 + n) + 1), with s rising in a straight line to 1 at 90 days
// and n the access count; the result is not above the importance passed in. For no accesses at 45
// days, s is 0.5 and the target 0.85; at 90 days and at a year it is 0.7. Twenty accesses divide
// the drop by about 4.04.
TEST(RecalibrationTargetTest, WorkedValues) {
  const double now = 1.7e9;
  const double ln21 = std::log(21.0);
  struct Case {
    const char* name;
    double importance;
    int64_t access_count;
    double since_access;
    double expected;
  };
  const Case cases[] = {
      {"never accessed, 90 days", 0.95, 0, 90 * kDay, 0.7},
      {"never accessed, a year", 0.95, 0, 365 * kDay, 0.7},
      {"never accessed, 45 days", 0.95, 0, 45 * kDay, 0.85},
      {"twenty accesses, 90 days", 0.99, 20, 90 * kDay, 0.5 + 0.5 * (1.0 - 0.6 / (ln21 + 1.0))},
      {"accessed just now", 0.95, 0, 0, 0.95},
      {"above 1, accessed just now", 1.5, 0, 0, 1.0},
      {"last access ahead", 0.95, 0, -10 * kDay, 0.95},
      {"negative access count counts as none", 0.95, -4, 90 * kDay, 0.7},
      {"already below the target", 0.6, 0, 90 * kDay, 0.6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(recalibrated_importance(c.importance, c.access_count, now - c.since_access, now), c.expected, 1e-12);
  }
}

// A row given only a rid and an importance is an unused, active, hot memory last accessed 90 days
// ago, for which the target is 0.7.
struct Row {
  std::string rid;
  double importance;
  int64_t access_count = 0;
  double since_access = 90 * kDay;
  std::string status = "active";
  std::string tier = "hot";
};

// The insert goes straight to the table, so a row can have whatever status and age a test needs,
// and no operation is logged. An ASSERT that fails here returns from put only, and the test goes
// on.
void put(Keldarium& e, const Row& r) {
  const double now = now_secs();
  auto text = e.encrypt_text("text of " + r.rid);
  ASSERT_TRUE(text.ok());
  auto c = e.conn();
  auto n = c->execute(
      "INSERT INTO memories (rid, type, text, created_at, updated_at, importance, half_life, last_access, "
      "access_count, consolidation_status, storage_tier) VALUES (?1, 'episodic', ?2, ?3, ?3, ?4, 604800, ?5, ?6, "
      "?7, ?8)",
      r.rid, *text, now - 400 * kDay, r.importance, now - r.since_access, r.access_count, r.status, r.tier);
  ASSERT_TRUE(n.ok()) << n.error().display();
}

double stored_importance(Keldarium& e, const std::string& rid) {
  auto c = e.conn();
  auto v = c->query_row("SELECT importance FROM memories WHERE rid = ?1",
                        [](const sql::Stmt& s) { return s.get_double(0); }, rid);
  EXPECT_TRUE(v.ok());
  return v.ok() ? *v : -1.0;
}

double cached_importance(Keldarium& e, const std::string& rid) {
  auto row = e.scoring_cache().get(rid);
  EXPECT_TRUE(row) << rid;
  return row ? row->importance : -1.0;
}

class RecalibrationTest : public ::testing::TestWithParam<bool> {
 protected:
  // The rows are written, then the engine is opened again so that its
  // scoring cache holds them as it would after any open.
  void open_with(const std::vector<Row>& rows) {
    {
      auto first = open_engine(path(), kDim, GetParam());
      for (const Row& r : rows) put(*first, r);
    }
    e = open_engine(path(), kDim, GetParam());
  }
  std::string path() const { return dir.file("recal.db"); }
  // Declared before the engine so that it is destroyed after it: the directory outlives the engine
  // that has a file open there.
  TempDir dir;
  std::shared_ptr<Keldarium> e;
};

INSTANTIATE_TEST_SUITE_P(Encryption, RecalibrationTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

TEST_P(RecalibrationTest, DryRunReportsWhatTheRealRunWrites) {
  std::vector<Row> rows = {
      {"a-stale", 0.72},
      {"b-tiny-drift", 0.7000005},
      {"c-fresh", 0.9, 0, 0.0},
      {"d-cold", 0.8, 0, 90 * kDay, "active", "cold"},
      {"e-merged", 0.9, 0, 90 * kDay, "consolidated"},
      {"f-gone", 0.9, 0, 90 * kDay, "tombstoned"},
      {"g-low", 0.5},
      {"h-used", 0.99, 20, 90 * kDay},
  };
  for (int i = 0; i < 55; ++i) rows.push_back({"z" + std::to_string(100 + i), 0.9});
  open_with(rows);
  SinkScope sink;

  auto dry = recalibrate_unused_importance(*e, true);
  ASSERT_TRUE(dry.ok()) << dry.error().display();
  EXPECT_TRUE(dry->dry_run);
  // g is left out of the scan at 0.5, while a cold tier does not keep d out. b is scanned, but its
  // drift of 0.0000005 is too small to count as an adjustment.
  EXPECT_EQ(dry->scanned, 4u + 55u + 1u);  // a, b, c, d, h, z…; not e, f, g
  EXPECT_EQ(dry->adjusted, 3u + 55u);      // a, d, h and every z
  EXPECT_EQ(dry->sample_rids.size(), 50u);
  EXPECT_EQ(stored_importance(*e, "a-stale"), 0.72);
  EXPECT_EQ(cached_importance(*e, "a-stale"), 0.72);
  EXPECT_TRUE(sink.sink->with_message("unused-importance recalibration complete").empty());

  auto real = recalibrate_unused_importance(*e, false);
  ASSERT_TRUE(real.ok()) << real.error().display();
  EXPECT_FALSE(real->dry_run);
  ImportanceRecalibrationReport expected = *dry;
  expected.dry_run = false;
  EXPECT_EQ(*real, expected);
  // a drops by 0.02, d by 0.1, h by about 0.064 and each of the 55 z rows by 0.2, some 11.184 in
  // all.
  EXPECT_NEAR(real->total_drift, 0.02 + 0.1 + (0.99 - (1.0 - 0.3 / (std::log(21.0) + 1.0))) + 55 * 0.2, 1e-9);

  for (const char* rid : {"a-stale", "d-cold", "z100"}) {
    // The rows are slightly over 90 days old by now, which changes nothing, since the target stays
    // flat from there on.
    EXPECT_NEAR(stored_importance(*e, rid), 0.7, 1e-12) << rid;
    EXPECT_NEAR(cached_importance(*e, rid), 0.7, 1e-12) << rid;
  }
  EXPECT_EQ(stored_importance(*e, "b-tiny-drift"), 0.7000005);
  EXPECT_EQ(stored_importance(*e, "c-fresh"), 0.9);
  EXPECT_EQ(stored_importance(*e, "e-merged"), 0.9);
  EXPECT_EQ(stored_importance(*e, "f-gone"), 0.9);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog"), 0);
  auto events = sink.sink->with_message("unused-importance recalibration complete");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "keldarium::audit::importance");
  EXPECT_EQ(events[0].fields["adjusted"], "58");

  // Once lowered, nothing is left to lower.
  auto again = recalibrate_unused_importance(*e, false);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->adjusted, 0u);
}

TEST_P(RecalibrationTest, ValueChangedBetweenReadAndWriteIsKept) {
  open_with({{"a", 0.9}, {"b", 0.9}});
  auto report = recalibrate_unused_importance_with(*e, false, [&] {
    // Another writer raises `a` after the pass has read it.
    auto c = e->conn();
    ASSERT_TRUE(c->execute("UPDATE memories SET importance = 0.95 WHERE rid = 'a'").ok());
    // The hook changes the cache by hand, as the SQL update reaches only the table.
    e->scoring_cache().update("a", [](ScoringRow& row) { row.importance = 0.95; });
  });
  ASSERT_TRUE(report.ok()) << report.error().display();
  // The report tells what the pass lowered, which `a` no longer is.
  EXPECT_EQ(report->adjusted, 1u);
  EXPECT_EQ(report->sample_rids, std::vector<std::string>{"b"});
  EXPECT_NEAR(report->total_drift, 0.2, 1e-12);
  EXPECT_EQ(stored_importance(*e, "a"), 0.95);
  EXPECT_EQ(cached_importance(*e, "a"), 0.95);
  EXPECT_NEAR(stored_importance(*e, "b"), 0.7, 1e-12);
  EXPECT_NEAR(cached_importance(*e, "b"), 0.7, 1e-12);
}

TEST_P(RecalibrationTest, FailedUpdateRollsTheWholePassBack) {
  open_with({{"a", 0.9}, {"b", 0.9}});
  {
    auto c = e->conn();
    // SQLite's RAISE(ABORT) undoes only the statement that fails and leaves the transaction open,
    // so a change already made to `a` goes away only if the pass itself rolls back.
    ASSERT_TRUE(c->exec_batch("CREATE TRIGGER refuse BEFORE UPDATE OF importance ON memories WHEN OLD.rid = 'b' "
                              "BEGIN SELECT RAISE(ABORT, 'injected'); END")
                    .ok());
  }
  auto failed = recalibrate_unused_importance(*e, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "database error: injected");
  EXPECT_EQ(stored_importance(*e, "a"), 0.9);
  // The cache may take new values only once the table has them for good, or it would hold 0.7 for
  // a row still at 0.9.
  EXPECT_EQ(cached_importance(*e, "a"), 0.9);
  EXPECT_FALSE(e->conn()->in_transaction());
}

}  // namespace

}  // namespace recalibration_tests
