/*
 * Runs whole maintenance cycles against in-memory engines, plain and encrypted, and compares three
 * views of each: the returned report, its JSON form and the copy the engine stores as the last
 * cycle. Steps are switched through MaintenanceConfig; a step that is off or fails leaves its
 * result empty, which becomes null in the JSON. Failures are provoked with SQL triggers that abort
 * one particular write, or by using an engine without an embedder. They must show up in the
 * report's error list while the remaining steps still run.
 */
#include <gtest/gtest.h>

#include "engine/maintenance.hpp"
#include "engine/record.hpp"
#include "time.hpp"
#include "maintenance_fixtures.hpp"

namespace maintenance_tests {

namespace {

using namespace keldarium;
using namespace write_fixtures;
using namespace maintenance_fixtures;
using nlohmann::json;

// The engine, the attached embedder and the recorded input vectors all use this dimension and have
// to agree on it.
constexpr uint64_t kDim = 4;

// Baseline for tests that want only chosen steps. It starts from the defaults, so a new step that
// is on by default has to be cleared here too.
MaintenanceConfig all_off() {
  MaintenanceConfig c;
  c.run_think = c.burn_down_conflicts = c.prune_triggers = c.recalibrate_importance = false;
  c.backfill_entities = c.auto_relate = c.split_oversized = c.repair_artifacts = false;
  return c;
}

void exec(Keldarium& e, const std::string& sql) {
  auto c = e.conn();
  auto st = c->exec_batch(sql);
  ASSERT_TRUE(st.ok()) << sql << ": " << st.error().display();
}

// The report's keys in their order.
const char* const kReportKeys[] = {
    "ran_at",    "think_consolidations", "think_conflicts_found", "think_triggers_expired",
    "entities_linked", "relations_upserted", "conflicts", "triggers",
    "importance", "split", "repair", "errors"};

// ordered_json keeps insertion order, so the result can be compared with kReportKeys as a
// sequence.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& item : j.items()) out.push_back(item.key());
  return out;
}

class MaintenanceTest : public ::testing::TestWithParam<bool> {
 protected:
  // The engine comes with a HashEmbedder attached, and each test gets a fresh one.
  void SetUp() override { e = open_with_embedder(":memory:", kDim, GetParam()); }
  std::shared_ptr<Keldarium> e;
};

INSTANTIATE_TEST_SUITE_P(Encryption, MaintenanceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

TEST_P(MaintenanceTest, AllOffStillStoresAndReportsTheCycle) {
  // Before the first cycle the read succeeds with an empty value; it is not an error.
  auto before = last_maintenance_cycle(*e);
  ASSERT_TRUE(before.ok());
  EXPECT_FALSE(*before);

  SinkScope sink;
  const double start = now_secs();
  MaintenanceCycleReport report = run_maintenance_cycle(*e, all_off());
  EXPECT_GE(report.ran_at, start);
  EXPECT_TRUE(report.errors.empty());
  const auto j = maintenance_report_json(report);
  EXPECT_EQ(keys_of(j), std::vector<std::string>(std::begin(kReportKeys), std::end(kReportKeys)));
  // A step that did not run keeps its key with a null value, so readers of the report can rely on
  // the full set of keys.
  for (const char* key : kReportKeys) {
    if (std::string(key) == "ran_at" || std::string(key) == "errors") continue;
    EXPECT_TRUE(j.at(key).is_null()) << key;
  }
  EXPECT_EQ(j.at("errors"), json::array());
  auto stored = last_maintenance_cycle(*e);
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_EQ(**stored, j.dump());
  auto events = sink.sink->with_message("maintenance cycle complete");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "keldarium::audit::maintenance");
  EXPECT_EQ(events[0].fields["errors"], "0");
}

TEST_P(MaintenanceTest, DefaultsRunSixStepsAndFailuresAreNotedInStepOrder) {
  for (int i = 0; i < 3; ++i) {
    RecordInput in = input("Alice met Bob in Lisbon about the launch plan " + std::to_string(i), kDim, i);
    in.importance = 0.9;
    ASSERT_TRUE(record(*e, in).ok());
  }
  MaintenanceCycleReport report = run_maintenance_cycle(*e, MaintenanceConfig{});
  // The streamed message is evaluated only when the check fails, so front() is not reached on an
  // empty list.
  EXPECT_TRUE(report.errors.empty()) << report.errors.front();
  const auto j = maintenance_report_json(report);
  // Six steps fill these eight keys, because think alone reports three of them. Split and repair
  // are off by default and stay null.
  for (const char* key : {"think_consolidations", "think_conflicts_found", "think_triggers_expired",
                          "entities_linked", "relations_upserted", "conflicts", "triggers", "importance"}) {
    EXPECT_FALSE(j.at(key).is_null()) << key;
  }
  EXPECT_TRUE(j.at("split").is_null());
  EXPECT_TRUE(j.at("repair").is_null());
  EXPECT_EQ(*last_maintenance_cycle(*e), j.dump());

  // Three passes refused by the database: think, the entity backfill and
  // the recalibration. The steps between and after them still run.
  exec(*e, "INSERT OR IGNORE INTO entities (name, entity_type, first_seen, last_seen) VALUES ('Lisbon', 'place', 0, 0)");
  // Without links to restore, the backfill would insert nothing and the trigger on memory_entities
  // would not fire.
  exec(*e, "DELETE FROM memory_entities");
  // High importance with a very old last access gives the recalibration something to change. This
  // has to come before refuse_recal exists, or the trigger would refuse this update too.
  exec(*e, "UPDATE memories SET importance = 0.95, last_access = 0");
  exec(*e, "CREATE TRIGGER refuse_links BEFORE INSERT ON memory_entities BEGIN SELECT RAISE(ABORT, 'no links'); END");
  exec(*e,
       "CREATE TRIGGER refuse_recal BEFORE UPDATE OF importance ON memories BEGIN SELECT RAISE(ABORT, 'no recal'); "
       "END");
  // Limited to one key so that other inserts into meta still pass.
  exec(*e,
       "CREATE TRIGGER refuse_think BEFORE INSERT ON meta WHEN NEW.key = 'last_think_at' "
       "BEGIN SELECT RAISE(ABORT, 'no think'); END");
  MaintenanceConfig config;
  config.repair_artifacts = true;
  auto failing = run_maintenance_cycle(*e, config);
  EXPECT_EQ(failing.errors,
            (std::vector<std::string>{"think: database error: no think", "entities: database error: no links",
                                      "importance: database error: no recal"}));
  // A failed step reports no value at all, which keeps it distinct from a step that ran and found
  // zero.
  EXPECT_FALSE(failing.think_consolidations);
  EXPECT_FALSE(failing.entities_linked);
  EXPECT_FALSE(failing.importance);
  EXPECT_TRUE(failing.relations_upserted);
  EXPECT_TRUE(failing.triggers);
  ASSERT_TRUE(failing.repair);
  // The three memories recorded above, reached although three earlier steps failed.
  EXPECT_EQ(failing.repair->scanned, 3u);
  // A cycle with errors is stored as well and replaces the clean one before it.
  EXPECT_EQ(*last_maintenance_cycle(*e), maintenance_report_json(failing).dump());
}

TEST_P(MaintenanceTest, RepairWithoutAnEmbedderIsAnError) {
  // Replaces the fixture's engine with one that has no embedder attached.
  e = open_engine(":memory:", kDim, GetParam());
  MaintenanceConfig config = all_off();
  config.repair_artifacts = true;
  config.backfill_entities = true;
  auto report = run_maintenance_cycle(*e, config);
  // The backfill needs no embedder. On an empty store it reports 0, a present value, while repair
  // below reports none.
  EXPECT_EQ(report.entities_linked, std::optional<uint64_t>(0));
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.errors[0],
            "repair: No embedder configured. Pass an embedder to Keldarium() or call set_embedder().");
  EXPECT_FALSE(report.repair);
}

}  // namespace

}  // namespace maintenance_tests
