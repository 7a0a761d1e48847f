#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>

#include "base/diag.hpp"
#include "engine/lifecycle.hpp"
#include "engine/materializer.hpp"
#include "engine/mod.hpp"
#include "engine/search_state.hpp"
#include "engine/workers.hpp"
#include "knowledge/extract.hpp"
#include "knowledge/graph_index.hpp"
#include "time.hpp"
#include "vector/delta.hpp"
#include "vector/hnsw.hpp"
#include "write_fixtures.hpp"

namespace materializer_tests {

namespace {

using namespace keldarium;
using nlohmann::json;

// Records every event; tests look at messages and fields.
struct RecordingSink : diag::Sink {
  std::mutex mu;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> events;
  void event(const diag::Event& e) override {
    std::map<std::string, std::string> f;
    for (const auto& field : *e.fields) {
      std::string v = std::visit(
          [](const auto& x) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) return x;
            else return std::to_string(x);
          },
          field.value);
      f[std::string(field.name)] = v;
    }
    std::lock_guard<std::mutex> lock(mu);
    events.emplace_back(std::string(e.message), std::move(f));
  }
  size_t count(const std::string& message) {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    for (auto& e : events) n += e.first == message;
    return n;
  }
};

class MaterializerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<RecordingSink>();
    diag::set_sink(sink, diag::Level::Trace);
    auto opened = Keldarium::open(":memory:", 4, std::nullopt);
    ASSERT_TRUE(opened.ok());
    engine = std::shared_ptr<Keldarium>(std::move(opened).value());
  }
  void TearDown() override { diag::set_sink(nullptr); }

  std::string pending(const std::string& type, const json& payload) {
    auto id = engine->log_op_pending(type, std::nullopt, payload, std::nullopt, std::nullopt);
    EXPECT_TRUE(id.ok());
    return *id;
  }
  int64_t scalar(const std::string& q) {
    auto c = engine->conn();
    return *c->query_row(q, [](const sql::Stmt& s) { return s.get_int(0); });
  }
  bool applied(const std::string& op_id) {
    auto c = engine->conn();
    return *c->query_row("SELECT applied FROM oplog WHERE op_id = ?1", [](const sql::Stmt& s) { return s.get_int(0); },
                         op_id) == 1;
  }

  std::shared_ptr<RecordingSink> sink;
  std::shared_ptr<Keldarium> engine;
};

TEST_F(MaterializerTest, RecordPostExtractsEntitiesAndUsesDefaults) {
  std::string op = pending("materialize_record_post",
                           {{"rid", "m1"}, {"text", "Alice Johnson moved to Berlin with Bob Smith."}, {"ts_secs", 100.0}});
  auto n = apply_pending_ops_once(*engine, 64);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
  EXPECT_TRUE(applied(op));
  EXPECT_GT(scalar("SELECT COUNT(*) FROM entities WHERE first_seen = 100.0"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_entities WHERE memory_rid = 'm1'"),
            scalar("SELECT COUNT(*) FROM entities"));
  {
    std::shared_lock lock(engine->graph_lock());
    EXPECT_FALSE(engine->graph_index()->entities_for_memory("m1").empty());
  }
  ASSERT_EQ(sink->count("extraction audit (materialized post-record)"), 1u);
  for (auto& e : sink->events) {
    if (e.first != "extraction audit (materialized post-record)") continue;
    EXPECT_EQ(e.second["namespace"], "default");
    EXPECT_EQ(e.second["domain"], "general");
    EXPECT_EQ(e.second["source"], "user");
    EXPECT_EQ(e.second["memory_rid"], "m1");
  }
  // A later text naming a known entity links it even when extraction finds nothing.
  pending("materialize_record_post", {{"rid", "m2"}, {"text", "lunch with berlin friends"}});
  ASSERT_TRUE(apply_pending_ops_once(*engine, 64).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_entities WHERE memory_rid = 'm2' AND entity_name = 'Berlin'"), 1);
}

TEST_F(MaterializerTest, DispatchTable) {
  struct Case {
    std::string type;
    json payload;
    bool marked;
  };
  const std::vector<Case> cases = {
      {"materialize_record_post", {{"rid", "x"}}, false},                 // missing text
      {"materialize_record_post", {{"text", "hello"}}, false},            // missing rid
      {"materialize_record_with_rid_post", {{"ts_secs", 1}}, false},      // missing rid
      {"forget", json::object(), true},
      {"relate", json::object(), true},
      {"correct", json::object(), true},
      {"consolidate", json::object(), true},
      {"mystery", json::object(), false},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(pending(c.type, c.payload));
  auto n = apply_pending_ops_once(*engine, 64);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4u);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(applied(ids[i]), cases[i].marked) << cases[i].type;
  EXPECT_EQ(sink->count("unknown op_type in pending oplog — skipping"), 1u);
  EXPECT_EQ(sink->count("post-record materialization failed; leaving pending for retry"), 2u);
  bool saw_missing_text = false;
  for (auto& e : sink->events)
    if (e.second["error"] == "invalid input: materialize_record_post: missing text") saw_missing_text = true;
  EXPECT_TRUE(saw_missing_text);
  EXPECT_EQ(engine->pending_ops(), 4);
}

TEST_F(MaterializerTest, FailedRowDoesNotBlockRowsBehindIt) {
  std::string bad = pending("materialize_record_post", {{"rid", "x"}});
  std::string good1 = pending("forget", json::object());
  std::string good2 = pending("forget", json::object());
  ASSERT_EQ(*apply_pending_ops_once(*engine, 1), 0u);  // the bad row fails
  ASSERT_EQ(*apply_pending_ops_once(*engine, 1), 1u);  // passes over it
  ASSERT_EQ(*apply_pending_ops_once(*engine, 1), 1u);
  EXPECT_FALSE(applied(bad));
  EXPECT_TRUE(applied(good1));
  EXPECT_TRUE(applied(good2));
}

TEST_F(MaterializerTest, WithRidPostRespectsWasNewRow) {
  {
    auto c = engine->conn();
    ASSERT_TRUE(c->execute("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
                           "VALUES ('Rust', 'unknown', 1, 1, 5)")
                    .ok());
  }
  pending("materialize_record_with_rid_post",
          {{"rid", "r1"}, {"was_new_row", false}, {"extracted_entities", json::array({"Rust", 7, "Kafka"})}});
  ASSERT_EQ(*apply_pending_ops_once(*engine, 64), 1u);
  EXPECT_EQ(scalar("SELECT mention_count FROM entities WHERE name = 'Rust'"), 5);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_entities WHERE memory_rid = 'r1'"), 2);
}

// The graph index counts a memory's names as the entity table does, so that
// recall weighs them alike in this engine and in one opened afresh: a row
// that is no new memory adds links but no mentions.
TEST_F(MaterializerTest, WithRidPostCountsMentionsInTheGraphAsInTheTable) {
  for (bool was_new : {false, true}) {
    if (was_new) SetUp();  // a fresh store for the second case
    {
      auto c = engine->conn();
      ASSERT_TRUE(c->execute("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
                             "VALUES ('Rust', 'unknown', 1, 1, 5)")
                      .ok());
    }
    ASSERT_TRUE(engine->rebuild_graph_index().ok());
    pending("materialize_record_with_rid_post",
            {{"rid", "r1"}, {"was_new_row", was_new}, {"extracted_entities", json::array({"Rust", "Kafka"})}});
    ASSERT_EQ(*apply_pending_ops_once(*engine, 64), 1u);
    std::shared_lock lock(engine->graph_lock());
    const auto held = engine->graph_index()->entity_matches_query(knowledge::tokenize("rust kafka"));
    ASSERT_EQ(held.size(), 2u);
    for (const knowledge::EntityMatch& m : held) {
      EXPECT_EQ(m.mention_count, scalar("SELECT mention_count FROM entities WHERE name = '" + m.name + "'"))
          << m.name << " was_new " << was_new;
    }
    EXPECT_EQ(engine->graph_index()->entities_for_memory("r1").size(), 2u);
  }
}

// A pass whose commit fails (a full disk refuses it) leaves its rows pending
// and is made again later. The names its rows put in the graph index ahead
// of the commit come out again, so the index counts mentions and holds links
// as the table does: after the failure, and after the row is applied at last.
TEST_F(MaterializerTest, AFailedCommitLeavesTheGraphIndexAsTheTable) {
  struct Case {
    const char* name;
    const char* type;
    json payload;
  };
  const std::vector<Case> cases = {
      {"new names", "materialize_record_post", {{"rid", "m1"}, {"text", "Lunch with Marguerite Okonkwo in Valparaiso."}}},
      {"a held name", "materialize_record_post", {{"rid", "m1"}, {"text", "We talked about rust at lunch."}}},
      {"new row", "materialize_record_with_rid_post",
       {{"rid", "m1"}, {"was_new_row", true}, {"extracted_entities", json::array({"Rust", "Kafka"})}}},
      {"row held before", "materialize_record_with_rid_post",
       {{"rid", "m1"}, {"was_new_row", false}, {"extracted_entities", json::array({"Rust", "Kafka"})}}},
  };
  auto same_as_table = [&](const char* when) {
    SCOPED_TRACE(when);
    std::map<std::string, int64_t> table;
    {
      auto c = engine->conn();
      ASSERT_TRUE(c->query_each("SELECT name, mention_count FROM entities",
                                [&](const sql::Stmt& s) { table[s.get_text(0)] = s.get_int(1); })
                      .ok());
    }
    std::vector<std::string> links;
    {
      auto c = engine->conn();
      ASSERT_TRUE(c->query_each("SELECT entity_name FROM memory_entities WHERE memory_rid = 'm1' ORDER BY 1",
                                [&](const sql::Stmt& s) { links.push_back(s.get_text(0)); })
                      .ok());
    }
    std::shared_lock lock(engine->graph_lock());
    const knowledge::GraphIndex& g = *engine->graph_index();
    std::map<std::string, int64_t> counted;
    for (size_t id = 0; id < g.names().size(); ++id) {
      if (g.mention_counts()[id] > 0) counted[g.names()[id]] = g.mention_counts()[id];
    }
    EXPECT_EQ(counted, table);
    std::vector<std::string> linked = g.entities_for_memory("m1");
    std::sort(linked.begin(), linked.end());
    EXPECT_EQ(linked, links);
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) SetUp();  // a fresh store for each case
    first = false;
    {
      auto conn = engine->conn();
      ASSERT_TRUE(conn->execute("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
                                "VALUES ('Rust', 'unknown', 1, 1, 5)")
                      .ok());
    }
    ASSERT_TRUE(engine->rebuild_graph_index().ok());
    const std::string op = pending(c.type, c.payload);
    ASSERT_TRUE(engine->conn()
                    ->exec_batch("CREATE TEMP TRIGGER refuse BEFORE UPDATE OF applied ON oplog WHEN NEW.applied = 1 "
                                 "BEGIN SELECT RAISE(ABORT, 'injected'); END")
                    .ok());
    EXPECT_FALSE(apply_pending_ops_once(*engine, 64).ok());
    EXPECT_FALSE(applied(op));
    same_as_table("after the failed commit");
    ASSERT_TRUE(engine->conn()->exec_batch("DROP TRIGGER refuse").ok());
    // The failed row is passed over for a while; this test does not wait.
    engine->pending_claims().release(op, false, now_secs());
    auto n = apply_pending_ops_once(*engine, 64);
    ASSERT_TRUE(n.ok()) << n.error().display();
    EXPECT_EQ(*n, 1u);
    same_as_table("once applied");
  }
}

// When the file refuses a row's unit (another process holds its write lock
// past the busy wait, the disk is full), the rows after it would each wait
// for the lock in turn, and closing the engine, which joins the workers,
// would wait out every one of them. The pass gives them back untried instead:
// released, not counted as failed, and applied by the next pass.
TEST_F(MaterializerTest, ARowTheFileRefusesEndsThePass) {
  const std::string refused = pending("materialize_record_post",
                                      {{"rid", "m1"}, {"text", "Alice Johnson works at Acme Corp in Berlin."}});
  const std::vector<std::string> behind = {
      pending("materialize_record_post", {{"rid", "m2"}, {"text", "Bob Smith works at Globex Inc in Paris."}}),
      pending("materialize_record_post", {{"rid", "m3"}, {"text", "lunch in the garden"}}),
  };
  ASSERT_TRUE(engine->conn()
                  ->exec_batch("CREATE TEMP TRIGGER refuse BEFORE INSERT ON claims WHEN NEW.source_memory_rid = 'm1' "
                               "BEGIN SELECT RAISE(ABORT, 'injected'); END")
                  .ok());
  auto first = apply_pending_ops_once(*engine, 64);
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(*first, 0u);
  for (const std::string& op : behind) {
    EXPECT_FALSE(applied(op));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM oplog WHERE op_id = '" + op + "' AND applied_generation IS NULL"), 1)
        << "given back, not left claimed";
  }
  // The refused row is passed over for a while; the rows behind it are not.
  auto next = apply_pending_ops_once(*engine, 64);
  ASSERT_TRUE(next.ok()) << next.error().display();
  EXPECT_EQ(*next, behind.size());
  for (const std::string& op : behind) EXPECT_TRUE(applied(op));
  EXPECT_FALSE(applied(refused));
  ASSERT_TRUE(engine->conn()->exec_batch("DROP TRIGGER refuse").ok());
  engine->pending_claims().release(refused, false, now_secs());
  ASSERT_EQ(*apply_pending_ops_once(*engine, 64), 1u);
  EXPECT_TRUE(applied(refused));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM claims WHERE source_memory_rid = 'm1'"),
            scalar("SELECT COUNT(*) FROM claims WHERE source_memory_rid = 'm2'"));
}

// Passes read from a floor in the log rather than the whole log; they must
// still take pending rows in operation order, including a row that was
// inserted last but is stamped first.
TEST_F(MaterializerTest, PassesTakeRowsInOperationOrderFromTheFloor) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(pending("forget", json::object()));
  auto stamp = [&](const std::string& op_id, int hlc) {
    auto c = engine->conn();
    ASSERT_TRUE(c->execute("UPDATE oplog SET hlc = ?1 WHERE op_id = ?2", Bytes{static_cast<uint8_t>(hlc)}, op_id).ok());
  };
  const int stamps[] = {5, 1, 4, 2, 6, 3};
  for (size_t i = 0; i < ids.size(); ++i) stamp(ids[i], stamps[i]);

  auto applied_set = [&] {
    std::vector<size_t> out;
    for (size_t i = 0; i < ids.size(); ++i)
      if (applied(ids[i])) out.push_back(i);
    return out;
  };
  struct Step {
    size_t limit;
    size_t want_count;
    std::vector<size_t> want_applied;  // indexes into ids, after the pass
  };
  const Step before_late_row[] = {
      {2, 2, {1, 3}},        // the whole log is read first
      {2, 2, {1, 2, 3, 5}},  // then from the floor
  };
  for (const Step& step : before_late_row) {
    auto n = apply_pending_ops_once(*engine, step.limit);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, step.want_count);
    EXPECT_EQ(applied_set(), step.want_applied);
  }
  ids.push_back(pending("forget", json::object()));
  stamp(ids.back(), 0);
  const Step after_late_row[] = {
      {1, 1, {1, 2, 3, 5, 6}},
      {8, 2, {0, 1, 2, 3, 4, 5, 6}},
      {8, 0, {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const Step& step : after_late_row) {
    auto n = apply_pending_ops_once(*engine, step.limit);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, step.want_count);
    EXPECT_EQ(applied_set(), step.want_applied);
  }
  // With nothing pending the floor sits past the end of the log.
  auto floor = engine->pending_claims().scan_floor(now_secs());
  ASSERT_TRUE(floor.has_value());
  EXPECT_EQ(*floor, scalar("SELECT max(rowid) FROM oplog") + 1);
  pending("forget", json::object());
  EXPECT_EQ(*apply_pending_ops_once(*engine, 8), 1u);
}

TEST(PendingClaimsTest, ScanFloorAndPeriodicFullRead) {
  PendingClaims claims;
  const double t0 = 1000.0;
  EXPECT_FALSE(claims.scan_floor(t0).has_value());  // nothing known: read everything
  claims.found_floor(50, true);
  EXPECT_EQ(claims.scan_floor(t0 + 1), 50);
  claims.found_floor(40, false);  // a pass above the floor never lowers it
  EXPECT_EQ(claims.scan_floor(t0 + 2), 50);
  claims.found_floor(70, false);
  EXPECT_EQ(claims.scan_floor(t0 + 3), 70);
  // The full read falls due once and goes to one caller; others keep the floor.
  EXPECT_FALSE(claims.scan_floor(t0 + kFullScanEverySecs).has_value());
  EXPECT_EQ(claims.scan_floor(t0 + kFullScanEverySecs), 70);
  claims.found_floor(30, true);  // what a full read finds replaces the floor
  EXPECT_EQ(claims.scan_floor(t0 + kFullScanEverySecs + 1), 30);
}

TEST(WorkerCountTest, ClampTable) {
  const std::pair<size_t, size_t> cases[] = {{0, 2}, {1, 2}, {5, 2}, {6, 3}, {8, 4}, {32, 16}, {33, 16}, {40, 16}};
  for (auto [cores, want] : cases) EXPECT_EQ(worker_count_for(cores), want) << cores;
}

TEST_F(MaterializerTest, FourWorkersApplyEachRowOnce) {
  const int kRows = 300;
  for (int i = 0; i < kRows; ++i) {
    pending("materialize_record_post",
            {{"rid", "m" + std::to_string(i)}, {"text", "Carol Danvers met Peter Parker in Queens " + std::to_string(i)}});
  }
  auto guards = spawn_all_workers(engine, 4);
  ASSERT_TRUE(guards.ok());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (engine->pending_ops() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  guards->reset();
  EXPECT_EQ(engine->pending_ops(), 0);
  std::map<std::string, int> per_rid;
  for (auto& e : sink->events)
    if (e.first == "extraction audit (materialized post-record)") per_rid[e.second["memory_rid"]]++;
  EXPECT_EQ(per_rid.size(), static_cast<size_t>(kRows));
  for (auto& [rid, n] : per_rid) EXPECT_EQ(n, 1) << rid;
}

TEST_F(MaterializerTest, ThreadsEndOnceTheEngineIsGone) {
  auto guards = spawn_all_workers(engine, 2);
  ASSERT_TRUE(guards.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  engine.reset();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((sink->count("engine dropped — materializer exiting") < 2 ||
          sink->count("engine dropped — compactor exiting") < 1) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sink->count("engine dropped — materializer exiting"), 2u);
  EXPECT_EQ(sink->count("engine dropped — compactor exiting"), 1u);
  guards->reset();
  EXPECT_EQ(sink->count("materializer worker exited"), 2u);
  EXPECT_EQ(sink->count("compactor exited"), 1u);
}

// The tier builder makes the rescue tier's codes for the cold index on its
// own, and follows the copy the compactor publishes after later writes.
TEST(TierBuilderTest, CodesFollowTheColdIndexWithoutARecall) {
  constexpr size_t kDim = 96;
  auto opened = Keldarium::open(":memory:", kDim, std::nullopt);
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<Keldarium> engine(std::move(opened).value());
  engine->rescue_tier().set_min_rows(0);
  std::mt19937 gen(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(4, std::vector<float>(kDim));
  for (auto& c : centres)
    for (float& x : c) x = normal(gen);
  uint64_t seq = 0;
  auto add = [&](int n) {
    std::shared_ptr<DeltaIndex> delta = engine->search_state()->delta;
    for (int i = 0; i < n; ++i) {
      std::vector<float> v = centres[seq % centres.size()];
      for (float& x : v) x += 0.1f * normal(gen);
      ASSERT_TRUE(delta->append("v" + std::to_string(seq), v, seq + 1).ok());
      ++seq;
    }
  };
  auto cold = [&] { return engine->search_state()->delta->cold(); };
  auto wait_for_codes = [&](const HnswIndex& index) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!engine->rescue_tier().for_index(index) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return engine->rescue_tier().for_index(index);
  };
  for (int round = 0; round < 3; ++round) {
    add(200);
    ASSERT_TRUE(engine->search_state()->delta->compact().ok());
  }
  auto guards = spawn_all_workers(engine, 2);
  ASSERT_TRUE(guards.ok());
  std::shared_ptr<const ProjectedTier> first = wait_for_codes(*cold());
  ASSERT_NE(first, nullptr);
  // Enough for the compactor to fold them at once; the copy it publishes
  // keeps the directions.
  const uint64_t before = cold()->id();
  add(240);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (cold()->id() == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(cold()->id(), before);
  std::shared_ptr<const ProjectedTier> next = wait_for_codes(*cold());
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(&next->projection(), &first->projection());
  guards->reset();
}

}  // namespace

// A claim the pass derives that cannot be written (a full disk refuses its
// row or its operation) undoes the row's whole unit: the row stays pending,
// with none of its entity rows, and the next engine to open the file derives
// everything once, as if nothing had failed.
TEST(MaterializerClaimsTest, ARefusedClaimLeavesTheRowPendingForTheNextOpen) {
  const std::string text = "Alice Johnson works at Acme Corp in Berlin.";
  const char* refusals[] = {
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON oplog WHEN NEW.op_type = 'claim' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END",
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON claims BEGIN SELECT RAISE(ABORT, 'injected'); END",
  };
  auto log_post = [&](Keldarium& e) {
    auto id = e.log_op_pending("materialize_record_post", std::nullopt, json{{"rid", "m1"}, {"text", text}},
                               std::nullopt, std::nullopt);
    EXPECT_TRUE(id.ok());
    return *id;
  };
  using Rows = std::vector<std::string>;
  auto rows = [](Keldarium& e, const char* q) {
    Rows out;
    auto c = e.conn();
    EXPECT_TRUE(c->query_each(q, [&](const sql::Stmt& s) { out.push_back(s.get_text(0)); }).ok());
    return out;
  };
  const char* kClaims = "SELECT src || '|' || rel_type || '|' || dst || '|' || source_memory_rid FROM claims ORDER BY 1";
  const char* kEntities = "SELECT name || '|' || mention_count FROM entities ORDER BY 1";
  const char* kLinks = "SELECT memory_rid || '|' || entity_name FROM memory_entities ORDER BY 1";

  write_fixtures::TempDir dir;
  Rows want_claims, want_entities, want_links;
  {
    auto plain = write_fixtures::open_engine(dir.file("plain.db"), 4, false);
    log_post(*plain);
    ASSERT_EQ(*apply_pending_ops_once(*plain, 8), 1u);
    want_claims = rows(*plain, kClaims);
    want_entities = rows(*plain, kEntities);
    want_links = rows(*plain, kLinks);
  }
  ASSERT_FALSE(want_claims.empty()) << "the text must yield a relation";

  for (size_t i = 0; i < std::size(refusals); ++i) {
    const char* refusal = refusals[i];
    SCOPED_TRACE(refusal);
    const std::string path = dir.file("refused-" + std::to_string(i) + ".db");
    std::string op;
    {
      auto e = write_fixtures::open_engine(path, 4, false);
      op = log_post(*e);
      ASSERT_TRUE(e->conn()->exec_batch(refusal).ok());
      auto n = apply_pending_ops_once(*e, 8);
      ASSERT_TRUE(n.ok()) << n.error().display();
      EXPECT_EQ(*n, 0u);
      EXPECT_EQ(e->pending_ops(), 1);
      EXPECT_TRUE(rows(*e, kClaims).empty());
      EXPECT_TRUE(rows(*e, kLinks).empty());
      EXPECT_EQ(rows(*e, "SELECT CAST(applied AS TEXT) FROM oplog WHERE op_type = 'materialize_record_post'"),
                Rows{"0"});
    }
    auto reopened = write_fixtures::open_engine(path, 4, false);
    EXPECT_EQ(reopened->pending_ops(), 1);
    ASSERT_EQ(*apply_pending_ops_once(*reopened, 8), 1u);
    EXPECT_EQ(rows(*reopened, kClaims), want_claims);
    EXPECT_EQ(rows(*reopened, kEntities), want_entities);
    EXPECT_EQ(rows(*reopened, kLinks), want_links);
    EXPECT_EQ(reopened->pending_ops(), 0);
  }
}

// Two passes can draw the same claim token: it is the claim time in
// microseconds, and the workers of one process, or of two processes on one
// file, start their passes together. The renewal a pass makes before the
// unit of a row that states a relation must then move only its own claims:
// rows the other pass claimed under that token stay that pass's, instead of
// going to a token no pass holds, where they would wait, pending and skipped
// by every pass, until the claim went stale (their mentions and links missing
// meanwhile while replicas, which derive them on receipt, have them).
TEST(MaterializerClaimsTest, ARenewalLeavesRowsClaimedUnderTheSameTokenToTheirPass) {
  write_fixtures::TempDir dir;
  auto e = write_fixtures::open_engine(dir.file("s.db"), 4, false);
  auto log_post = [&](const std::string& rid, const std::string& text) {
    auto id = e->log_op_pending("materialize_record_post", std::nullopt, json{{"rid", rid}, {"text", text}},
                                std::nullopt, std::nullopt);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : std::string();
  };
  const std::string mine = log_post("m1", "Alice Johnson works at Acme Corp in Berlin.");
  const std::string theirs = log_post("m2", "Bob Okafor lives in Rome.");
  // The other pass claims its row the moment this one claims its own, under
  // the same token.
  ASSERT_TRUE(e->conn()
                  ->exec_batch("CREATE TEMP TABLE other_pass (token INTEGER); "
                               "CREATE TEMP TRIGGER same_token AFTER UPDATE OF applied_generation ON oplog "
                               "WHEN NEW.op_id = '" + mine + "' AND NEW.applied_generation IS NOT NULL AND "
                               "NOT EXISTS (SELECT 1 FROM other_pass) BEGIN "
                               "INSERT INTO other_pass VALUES (NEW.applied_generation); "
                               "UPDATE oplog SET applied_generation = NEW.applied_generation WHERE op_id = '" +
                               theirs + "'; END")
                  .ok());
  auto n = apply_pending_ops_once(*e, 1);
  ASSERT_TRUE(n.ok()) << n.error().display();
  ASSERT_EQ(*n, 1u);
  auto claim_of = [&](const std::string& sql) {
    auto c = e->conn();
    auto v = c->query_row(sql, [](const sql::Stmt& s) { return s.is_null(0) ? int64_t{0} : s.get_int(0); });
    EXPECT_TRUE(v.ok()) << sql;
    return v.ok() ? *v : -1;
  };
  const int64_t token = claim_of("SELECT token FROM other_pass");
  ASSERT_NE(token, 0);
  EXPECT_EQ(claim_of("SELECT applied FROM oplog WHERE op_id = '" + mine + "'"), 1);
  EXPECT_EQ(claim_of("SELECT applied_generation FROM oplog WHERE op_id = '" + theirs + "'"), token)
      << "the row the other pass claimed was carried off by this pass's renewal";
}

// A memory forgotten before the materializer reaches its row states nothing:
// the relation its text names is drawn neither here nor, through a "claim"
// operation, on any replica, where the forget would otherwise leave it
// standing. A memory that is kept gets the relation (the text yields one).
TEST(MaterializerClaimsTest, AMemoryForgottenBeforeItsRowStatesNoRelation) {
  struct Case {
    bool encrypted;
    bool forgotten;
  };
  const Case cases[] = {{false, true}, {true, true}, {false, false}, {true, false}};
  write_fixtures::TempDir dir;
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.encrypted ? "encrypted" : "plain") + (tc.forgotten ? ", forgotten" : ", kept"));
    auto e = write_fixtures::open_engine(dir.file("m" + std::to_string(n++) + ".db"), 4, tc.encrypted);
    auto rid = record(*e, write_fixtures::input("Carol works at Acme Corp in Tokyo.", 4, 1));
    ASSERT_TRUE(rid.ok()) << rid.error().display();
    if (tc.forgotten) {
      ASSERT_TRUE(*forget(*e, *rid));
    }
    ASSERT_EQ(*apply_pending_ops_once(*e, 8), 1u);
    const int64_t live = write_fixtures::scalar(*e, "SELECT COUNT(*) FROM claims WHERE tombstoned = 0");
    const int64_t shipped = write_fixtures::scalar(*e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'claim'");
    if (tc.forgotten) {
      EXPECT_EQ(live, 0);
      EXPECT_EQ(shipped, 0);
    } else {
      EXPECT_GT(live, 0);
      EXPECT_GT(shipped, 0);
    }
  }
}

}  // namespace materializer_tests
