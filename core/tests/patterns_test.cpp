// Pattern mining: the miners on small fixtures built at their boundaries, the
// store (confirmation, the cut to max_patterns, staleness, reading back) and
// the two units of the upsert: a failing look-up fails the run, and a new
// pattern and its operation land together; a stored context that is not
// JSON never stops a run; with encryption on, descriptions and contexts are
// sealed in the row and the operation and read back opened.
#include <gtest/gtest.h>

#include <cmath>

#include "cognition/patterns.hpp"
#include "engine/graph_ops.hpp"
#include "engine/payload.hpp"
#include "time.hpp"
#include "write_fixtures.hpp"

namespace patterns_tests {

namespace {

using namespace keldarium;
using namespace write_fixtures;
using nlohmann::json;

// Each engine here is opened with this dimension, so the vectors written out by hand in the tests
// have four components; changing it means changing those literals too.
constexpr uint64_t kDim = 4;
constexpr double kDay = 86400.0;

// A failed record marks the test as failed but does not stop it: the caller gets an empty id and
// goes on. Importance is left at its default, so a test that depends on it updates the row
// afterwards.
std::string rec(Keldarium& e, const std::string& text, std::vector<float> v, const std::string& domain = "general") {
  RecordInput in;
  in.text = text;
  in.embedding = std::move(v);
  in.domain = domain;
  auto rid = record(e, in);
  EXPECT_TRUE(rid.ok()) << (rid.ok() ? "" : rid.error().display());
  return rid.ok() ? *rid : std::string();
}

// ASSERT in a void helper returns from the helper only, so after a failed statement the calling
// test still runs on. The connection handle is local and is given back on return, before the
// caller's next engine call.
void exec(Keldarium& e, const std::string& sql) {
  auto c = e.conn();
  auto st = c->exec_batch(sql);
  ASSERT_TRUE(st.ok()) << sql << ": " << (st.ok() ? "" : st.error().display());
}

// Sets the creation time and valence straight in the table, since the miners work on when a memory
// was made and a freshly recorded one would always be from now.
void set_row(Keldarium& e, const std::string& rid, double created_at, double valence) {
  auto c = e.conn();
  ASSERT_TRUE(c->execute("UPDATE memories SET created_at = ?1, valence = ?2 WHERE rid = ?3", created_at, valence, rid)
                  .ok());
}

TEST(PatternMiningTest, EmptyDatabaseFindsNothing) {
  auto e = open_engine(":memory:", kDim, false);
  auto counts = patterns::mine_patterns(*e, PatternMiningConfig{});
  ASSERT_TRUE(counts.ok()) << counts.error().display();
  // The three counts are unsigned, so a sum of zero means that each of them is zero.
  EXPECT_EQ(counts->inserted + counts->confirmed + counts->expired, 0u);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM patterns"), 0);
}

TEST(PatternMiningTest, TemporalClusterOfNineInOneHour) {
  auto e = open_engine(":memory:", kDim, false);
  // Bucket 105: Monday 9:00 UTC of some week.
  const double monday_nine = (105.0 + 168.0 * 2900) * 3600.0 + 120.0;
  // The epoch fell on a Thursday at 0:00, so hour 105 = 4 * 24 + 9 of the week is Monday 9:00, and
  // adding 2900 whole weeks of 168 hours keeps that bucket. The events run from 120 to 128 seconds
  // into the hour, well clear of both its edges.
  for (int i = 0; i < 9; ++i) set_row(*e, rec(*e, "m" + std::to_string(i), test_vector(kDim, i)), monday_nine + i, 0.5);
  auto found = patterns::mine_temporal_clusters(*e, 3);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  const RawPattern& p = found->front();
  EXPECT_EQ(p.description, "Memories cluster around Monday 9:00 (9 events) with positive emotional tone");
  EXPECT_EQ(p.dedup_key, "temporal_cluster:105");
  // Nine events spread evenly over the 168 hours of a week would put 9 / 168 = 0.054 in each
  // bucket. The confidence is the share of the bucket above that: (9 - 0.054) / 9 = 0.994.
  EXPECT_DOUBLE_EQ(p.confidence, (9.0 - 9.0 / 168.0) / 9.0);
  EXPECT_EQ(p.evidence_rids.size(), 9u);
  EXPECT_EQ(p.context["label"], "Monday 9:00");

  // Eight are too few, whatever their times.
  exec(*e, "UPDATE memories SET consolidation_status = 'consolidated' WHERE rowid = (SELECT MIN(rowid) FROM memories)");
  // The eight memories left still share one hour, so the empty result comes from the total having
  // dropped below nine and not from a weaker cluster. It also shows that a consolidated memory is
  // not counted.
  found = patterns::mine_temporal_clusters(*e, 3);
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
}

TEST(PatternMiningTest, ValenceTrendBoundary) {
  struct Case {
    std::vector<double> recent, baseline;
    std::optional<std::string> description;
  };
  // The first row's mean is (0.25 + 0.25 + 0.4) / 3 = 0.3 against a baseline of 0, equal to the
  // threshold passed to the miner: a shift must exceed it to be reported. The last row shifts by
  // 0.9, three times the threshold, and is refused only for having two recent values.
  const Case cases[] = {
      {{0.25, 0.25, 0.4}, {0, 0, 0}, std::nullopt},  // a shift of exactly 0.3
      {{0.45, 0.45, 0.45}, {0, 0, 0}, "Emotional tone has shifted positive by 0.45 over recent weeks"},
      {{-0.5, -0.5, -0.5}, {0, 0, 0, 0, 0}, "Emotional tone has shifted negative by 0.50 over recent weeks"},
      {{0.9, 0.9}, {0, 0, 0, 0, 0}, std::nullopt},  // weeks 0 and 1 need three values together
  };
  for (const Case& c : cases) {
    auto e = open_engine(":memory:", kDim, false);
    const double now = now_secs();
    int seed = 0;
    // One day back falls in week 0 and the baseline's 20 days back in week 2, so the two groups
    // cannot mix. The seed runs on through both loops, giving each memory its own vector.
    for (double v : c.recent) set_row(*e, rec(*e, "r", test_vector(kDim, seed++)), now - 1 * kDay, v);
    for (double v : c.baseline) set_row(*e, rec(*e, "b", test_vector(kDim, seed++)), now - 20 * kDay, v);
    auto found = patterns::mine_valence_trend(*e, 0.3);
    ASSERT_TRUE(found.ok());
    if (!c.description) {
      EXPECT_TRUE(found->empty());
      continue;
    }
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().description, *c.description);
  }
}

TEST(PatternMiningTest, TopicClusterNeedsSevenDays) {
  // The limit is inclusive: 6.9 days yield nothing, 7.0 already yield a pattern.
  for (double span : {6.9, 7.0, 12.0}) {
    SCOPED_TRACE(span);
    auto e = open_engine(":memory:", kDim, false);
    // Whole seconds, so that the span comes out exact.
    const double now = std::floor(now_secs());
    for (int i = 0; i < 5; ++i) {
      // The vectors differ by at most 0.004 in one component, a cosine above 0.9999, so similarity
      // holds for all spans and only the time between the memories decides.
      const std::string rid = rec(*e, "topic " + std::to_string(i), {1, 0.001f * static_cast<float>(i), 0, 0});
      // Memory 0 is made now and memory 4 a full span ago, with the others at equal steps between.
      // For a span of 7 the step is 151200 seconds and the oldest lies exactly 604800 seconds
      // back.
      set_row(*e, rid, now - span * kDay * i / 4.0, 0.0);
      // The raised importance goes to the middle memory, neither the newest nor the oldest, so the
      // expected summary "topic 2" cannot come from picking by age or position.
      if (i == 2) exec(*e, "UPDATE memories SET importance = 0.99 WHERE rid = '" + rid + "'");
    }
    auto found = patterns::mine_topic_clusters(*e, 0.55, 30.0);
    ASSERT_TRUE(found.ok());
    if (span < 7.0) {
      EXPECT_TRUE(found->empty());
      continue;
    }
    ASSERT_EQ(found->size(), 1u);
    const RawPattern& p = found->front();
    EXPECT_EQ(p.confidence, 1.0);
    EXPECT_EQ(p.evidence_rids.size(), 5u);
    EXPECT_EQ(p.context["summary"], "topic 2");
    EXPECT_EQ(p.description, "Recurring topic (5 memories over " + std::to_string(static_cast<int>(span)) +
                                 " days): topic 2");
  }
}

TEST(PatternMiningTest, EntityBridgeExample) {
  auto e = open_engine(":memory:", kDim, false);
  std::vector<std::string> rids;
  // Three memories in each of two domains; an entity linked to all six is the bridge the miner
  // should find.
  for (int i = 0; i < 6; ++i) rids.push_back(rec(*e, "m", test_vector(kDim, i), i < 3 ? "work" : "home"));
  {
    auto c = e->conn();
    for (int i = 0; i < 100; ++i) {
      // The entity rows are written directly to fix the numbers the idf depends on: 100 entities
      // in total, with 20 mentions for "bridge".
      ASSERT_TRUE(c->execute("INSERT INTO entities (name, first_seen, last_seen, mention_count) VALUES (?1, 0, 0, ?2)",
                             i == 0 ? std::string("bridge") : "other" + std::to_string(i), i == 0 ? 20 : 1)
                      .ok());
    }
    for (const std::string& rid : rids) {
      ASSERT_TRUE(c->execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?1, 'bridge')", rid).ok());
      // Named in one domain only: no bridge.
      if (rid == rids[0] || rid == rids[1] || rid == rids[2]) {
        ASSERT_TRUE(
            c->execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?1, 'other1')", rid).ok());
      }
    }
  }
  auto found = patterns::mine_entity_bridges(*e, 2, 3);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  const RawPattern& p = found->front();
  // The 6 here counts the memories linked to the entity, not the mention_count of 20 stored in its
  // row.
  EXPECT_EQ(p.description, "'bridge' bridges 2 domains (6 total mentions)");
  EXPECT_NEAR(p.confidence, 0.150, 0.0005);
  // The stored count is used here, plus one: ln(100 / (20 + 1)) = 1.561.
  EXPECT_NEAR(p.context["idf"].get<double>(), std::log(100.0 / 21.0), 1e-12);
  EXPECT_EQ(p.dedup_key, "entity_bridge:bridge");
}

TEST(PatternMiningTest, CrossDomainSurpriseAndPairLimit) {
  auto e = open_engine(":memory:", kDim, false);
  // 100 active memories: 10 in "x", 20 in "y", the rest general. One x
  // memory points the way the y memories do (cosine 0.8); the others stand
  // apart.
  const std::string star = rec(*e, "star", {1, 0, 0, 0}, "x");
  exec(*e, "UPDATE memories SET importance = 1.0 WHERE rid = '" + star + "'");
  for (int i = 0; i < 9; ++i) rec(*e, "x", {0, 0, 0, 1}, "x");
  std::vector<std::string> ys;
  for (int i = 0; i < 20; ++i) ys.push_back(rec(*e, "y", {0.8f, 0.6f, 0, 0}, "y"));
  // These bring the total to 1 + 9 + 20 + 70 = 100, which the expected surprise relies on. Their
  // vectors are at right angles to those of both x and y, so they add to the total without
  // resembling either.
  for (int i = 0; i < 70; ++i) rec(*e, "g", {0, 0, 1, 0});
  {
    auto c = e->conn();
    // The star and every y memory share both entities, which gives each such pair a support of 2.
    // The other nine x memories share none and are orthogonal to the y ones.
    for (const char* name : {"p", "q"}) {
      ASSERT_TRUE(c->execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)", star, name).ok());
      for (const std::string& y : ys)
        ASSERT_TRUE(c->execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)", y, name).ok());
    }
  }
  auto found = patterns::mine_cross_domain_patterns(*e, PatternMiningConfig{});
  ASSERT_TRUE(found.ok()) << found.error().display();
  // The star could pair with any of the 20 y memories, so without the limit there would be far
  // more. Searching from x and from y must not yield three each, nor the same pair twice over the
  // limit.
  ASSERT_EQ(found->size(), 3u);  // the pair limit, from both ends together
  for (const RawPattern& p : *found) {
    // The surprise is one minus the product of the domains' shares: 1 - (10 / 100) * (20 / 100) =
    // 0.98.
    EXPECT_NEAR(p.context["domain_surprise"].get<double>(), 0.98, 1e-12);
    EXPECT_NEAR(p.context["similarity"].get<double>(), 0.8, 1e-5);
    EXPECT_EQ(p.context["entity_support"], 2.0);
    // Similarity times surprise times support: 0.8 * 0.98 * 2 = 1.568. The tolerance is wider than
    // for the surprise because the similarity comes from float vectors. The confidence stays at
    // 1.0 although the score is above it.
    EXPECT_NEAR(p.context["score"].get<double>(), 1.568, 1e-4);
    EXPECT_EQ(p.confidence, 1.0);
    // The x memory leads the evidence in all the pairs.
    EXPECT_EQ(p.evidence_rids.front(), star);
  }
  // One non-general domain: nothing.
  exec(*e, "UPDATE memories SET domain = 'general' WHERE domain = 'y'");
  // The vectors and shared entities are unchanged, so only the loss of the second named domain
  // explains the empty result.
  found = patterns::mine_cross_domain_patterns(*e, PatternMiningConfig{});
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
}

// Builds a finding whose key, evidence and entity are unique to i, so that two calls with the same
// i stand for one finding seen twice. The context carries a wrong dedup_key on purpose: the store
// must overwrite it with the field's value, or later look-ups would not match. All candidates have
// the same confidence.
RawPattern candidate(int i) {
  RawPattern p;
  p.pattern_type = "synthetic";
  p.description = "finding " + std::to_string(i);
  p.evidence_rids = {"r" + std::to_string(i)};
  p.entity_names = {"e" + std::to_string(i)};
  p.dedup_key = "synthetic:" + std::to_string(i);
  p.context = {{"dedup_key", "replaced"}, {"n", i}};
  p.confidence = 0.5;
  return p;
}

TEST(PatternStoreTest, RunsInsertThenConfirm) {
  auto e = open_engine(":memory:", kDim, false);
  // Five relations from one entity are enough to make it a hub, the single pattern these runs
  // find.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(relate(*e, "hub", "t" + std::to_string(i), "knows", 1.0).ok());
  auto first = patterns::mine_patterns(*e, PatternMiningConfig{});
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(first->inserted, 1u);
  EXPECT_EQ(first->confirmed, 0u);
  EXPECT_EQ(first->expired, 0u);
  auto second = patterns::mine_patterns(*e, PatternMiningConfig{});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->inserted, 0u);
  EXPECT_EQ(second->confirmed, 1u);
  auto listed = patterns::get_patterns(*e, std::nullopt, std::string("active"), 10);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().pattern_type, "entity_hub");
  EXPECT_EQ(listed->front().occurrence_count, 2);
  EXPECT_EQ(listed->front().context["dedup_key"], "entity_hub:hub");
  // Two runs leave one operation and one entity link: confirming raises the count in the row but
  // logs no further pattern_upsert.
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'pattern_upsert'"), 1);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM pattern_entities"), 1);
}

TEST(PatternStoreTest, CutStalenessAndReading) {
  auto e = open_engine(":memory:", kDim, false);
  const double now = now_secs();
  std::vector<RawPattern> cands;
  for (int i = 0; i < 51; ++i) cands.push_back(candidate(i));
  // With 51 candidates of equal confidence and room for 50, the last one is dropped, so a tie
  // keeps the order in which the candidates came.
  auto counts = patterns::store_mined(*e, cands, 50, now);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->inserted, 50u);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM patterns WHERE description = 'finding 50'"), 0);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'pattern_upsert'"), 50);
  EXPECT_EQ(text_of(*e, "SELECT json_extract(context, '$.dedup_key') FROM patterns WHERE description = ?1", "finding 3"),
            "synthetic:3");

  exec(*e, "UPDATE patterns SET last_confirmed = " + std::to_string(now - 2592001.0) +
               " WHERE description = 'finding 1'");
  {
    auto c = e->conn();
    // Bound as a double, the time lies exactly on the limit of 2592000 seconds, or 30 days.
    // Printed into the SQL with six decimals it could round to either side. This row must stay
    // active, while "finding 1", one second older, expires.
    ASSERT_TRUE(c->execute("UPDATE patterns SET last_confirmed = ?1 WHERE description = 'finding 2'", now - 2592000.0)
                    .ok());
  }
  auto expired = patterns::expire_stale_patterns(*e, now, patterns::kStaleAfterSecs);
  ASSERT_TRUE(expired.ok());
  EXPECT_EQ(*expired, 1u);
  EXPECT_EQ(text_of(*e, "SELECT status FROM patterns WHERE description = ?1", "finding 2"), "active");
  // A finding whose only match is stale is stored again, under a new id.
  auto again = patterns::upsert_pattern(*e, candidate(1), now);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again);
  // The stale row is neither revived nor replaced; it stays beside the new active one, which makes
  // 51 rows in all.
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM patterns WHERE description = 'finding 1'"), 2);

  exec(*e, "UPDATE patterns SET evidence_rids = 'nope', context = '{bad' WHERE description = 'finding 4'");
  // A row with unreadable columns is still listed, with empty evidence and an empty object as its
  // context, instead of failing the whole read.
  auto odd = patterns::get_patterns(*e, std::string("synthetic"), std::nullopt, 100);
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->size(), 51u);
  for (const Pattern& p : *odd) {
    if (p.description != "finding 4") continue;
    EXPECT_TRUE(p.evidence_rids.empty());
    EXPECT_EQ(p.context, json::object());
  }
  struct Read {
    std::optional<std::string> type, status;
    uint64_t limit;
    size_t expected;
  };
  // Of the 51 rows one is stale and 50 are active. A limit of 0 returns nothing and an unknown
  // type is no error. UINT64_MAX does not fit SQLite's signed 64-bit integers, yet it must neither
  // fail nor cut the list.
  const Read reads[] = {{std::nullopt, std::nullopt, 100, 51}, {std::nullopt, "stale", 100, 1},
                        {"synthetic", "active", 100, 50},      {"other", std::nullopt, 100, 0},
                        {std::nullopt, std::nullopt, 0, 0},     {std::nullopt, "active", UINT64_MAX, 50}};
  for (const Read& r : reads) {
    auto got = patterns::get_patterns(*e, r.type, r.status, r.limit);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got->size(), r.expected);
  }
}

// A look-up that fails (here an unreadable stored count) fails the run
// instead of storing a second active pattern with the same key; a new
// pattern whose operation cannot be logged leaves nothing.
TEST(PatternStoreTest, LookupFailureAndNewPatternUnit) {
  auto e = open_engine(":memory:", kDim, false);
  const double now = now_secs();
  ASSERT_TRUE(patterns::upsert_pattern(*e, candidate(1), now).ok());
  // SQLite keeps text that is no number as it is, even in an integer column. The row stays active
  // under its key, so the next look-up matches it and fails on reading the count.
  exec(*e, "UPDATE patterns SET occurrence_count = 'many'");
  auto failed = patterns::upsert_pattern(*e, candidate(1), now);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM patterns"), 1);

  // The trigger refuses just the logging of the operation, so the failure strikes inside the unit
  // that also stores the pattern. The damaged row of finding 1 does not interfere, since finding 2
  // has another key.
  exec(*e, "CREATE TRIGGER f BEFORE INSERT ON oplog WHEN NEW.op_type = 'pattern_upsert' BEGIN SELECT RAISE(ABORT, "
           "'injected'); END");
  auto refused = patterns::upsert_pattern(*e, candidate(2), now);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "database error: injected");
  // One row in each table is what finding 1 left: the new pattern, its evidence and its entity
  // link were all rolled back.
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM patterns"), 1);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM pattern_evidence"), 1);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM pattern_entities"), 1);
  auto c = e->conn();
  // SQLite refuses a BEGIN inside an open transaction, so one left behind by the failed upsert
  // would break later writes on this connection.
  EXPECT_FALSE(c->in_transaction());
}

// One row whose context is not the JSON a look-up expects is read as an
// empty context there too: the run goes on, confirming and inserting as
// before, whatever that row holds.
TEST(PatternStoreTest, ContextThatIsNotJsonDoesNotStopARun) {
  // These range from text that does not parse to valid JSON of the wrong shape: an array, the key
  // as a bare string, and an object whose dedup_key is a number. None may count as the key
  // "synthetic:2".
  const char* const bad_contexts[] = {"{bad", "", "null", "[1,2]", "\"synthetic:2\"", "{\"dedup_key\":2}"};
  for (const char* bad : bad_contexts) {
    SCOPED_TRACE(bad);
    auto e = open_engine(":memory:", kDim, false);
    const double now = now_secs();
    ASSERT_TRUE(patterns::upsert_pattern(*e, candidate(1), now).ok());
    ASSERT_TRUE(patterns::upsert_pattern(*e, candidate(2), now).ok());
    {
      auto c = e->conn();
      ASSERT_TRUE(c->execute("UPDATE patterns SET context = ?1 WHERE description = 'finding 2'", std::string(bad)).ok());
    }
    // Gives the full mining run further down one real finding, the hub, to insert next to the bad
    // row.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(relate(*e, "hub", "t" + std::to_string(i), "knows", 1.0).ok());
    auto mined = patterns::store_mined(*e, {candidate(1), candidate(2), candidate(3)}, 50, now);
    ASSERT_TRUE(mined.ok()) << mined.error().display();
    // The bad row no longer carries its key, so finding 2 is stored afresh.
    EXPECT_EQ(mined->confirmed, 1u);
    EXPECT_EQ(mined->inserted, 2u);
    auto run = patterns::mine_patterns(*e, PatternMiningConfig{});
    ASSERT_TRUE(run.ok()) << run.error().display();
    EXPECT_EQ(run->inserted, 1u);
    auto listed = patterns::get_patterns(*e, std::nullopt, std::nullopt, 10);
    ASSERT_TRUE(listed.ok());
    // Two rows from the start, the bad one included, then findings 2 and 3 from the store, then
    // the hub.
    EXPECT_EQ(listed->size(), 5u);
  }
}

// With encryption on, a pattern's description and context are sealed in its
// row and in its operation, evidence ids and entity names stay plain, and
// every reader opens them: the listing, the look-up that confirms, and a
// replica. A plain row kept from before encryption still reads and confirms.
TEST(PatternStoreTest, DescriptionAndContextAreSealedUnderEncryption) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    auto e = open_engine(":memory:", kDim, encrypted);
    const double now = now_secs();
    RawPattern p = candidate(1);
    p.description = "Recurring topic (5 memories over 9 days): the quokka sketchbook";
    // No dedup_key is given here; the store adds it, as the context read back at the end shows.
    // The rare word stands in both description and context, so one search finds either of them
    // left in the clear.
    p.context = {{"summary", "the quokka sketchbook"}};
    ASSERT_TRUE(patterns::upsert_pattern(*e, p, now).ok());

    EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM patterns WHERE description LIKE '%quokka%' OR context LIKE '%quokka%'"),
              encrypted ? 0 : 1);
    // Evidence ids and entity names read the same in both modes.
    EXPECT_EQ(text_of(*e, "SELECT evidence_rids || entity_names FROM patterns WHERE pattern_type = ?1", "synthetic"),
              "[\"r1\"][\"e1\"]");
    json op = json::parse(text_of(*e, "SELECT payload FROM oplog WHERE op_type = ?1", "pattern_upsert"));
    EXPECT_EQ(is_sealed_payload(op), encrypted);
    EXPECT_EQ(op.dump().find("quokka") != std::string::npos, !encrypted);
    // A payload that was never sealed goes through the same call and comes back readable, so
    // readers need not know the mode.
    auto opened = open_payload(e->provider(), op);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ((*opened)["description"], p.description);
    EXPECT_EQ((*opened)["context"]["summary"], "the quokka sketchbook");

    // A plain row from before encryption was set up.
    exec(*e, "INSERT INTO patterns (pattern_id, pattern_type, confidence, description, context, first_seen, "
             "last_confirmed, hlc, origin_actor) VALUES ('old', 'synthetic', 0.1, 'an older finding', "
             "'{\"dedup_key\":\"synthetic:7\",\"n\":7}', 0, 0, x'00', 'a')");

    // Key 1 belongs to the row stored above, sealed in the encrypted round, and key 7 to the plain
    // row just inserted. False means an existing pattern was confirmed, so both kinds of row must
    // be matched by key.
    for (int i : {1, 7}) {
      auto again = patterns::upsert_pattern(*e, candidate(i), now);
      ASSERT_TRUE(again.ok()) << again.error().display();
      EXPECT_FALSE(*again) << i;
    }
    auto listed = patterns::get_patterns(*e, std::nullopt, std::nullopt, 10);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(listed->at(0).description, p.description);
    // The confirming candidate had another description and an "n" in its context; neither shows
    // up, so a confirmation keeps the first text and context.
    EXPECT_EQ(listed->at(0).context, json({{"dedup_key", "synthetic:1"}, {"summary", "the quokka sketchbook"}}));
    EXPECT_EQ(listed->at(0).occurrence_count, 2);
    EXPECT_EQ(listed->at(1).description, "an older finding");
    EXPECT_EQ(listed->at(1).context["n"], 7);
    // The hand-written row named no count, so it started from the column's default and the one
    // confirmation brought it to 2.
    EXPECT_EQ(listed->at(1).occurrence_count, 2);
  }
}

}  // namespace

}  // namespace patterns_tests
