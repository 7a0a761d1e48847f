// The think cycle on small stores: an empty database, the flags of the
// conflict step, the session-awareness trigger at its gaps, and a cycle that
// returns no triggers while storing them.
#include <gtest/gtest.h>

#include <functional>

#include "cognition/clustering.hpp"
#include "cognition/patterns.hpp"
#include "cognition/think.hpp"
#include "cognition/triggers.hpp"
#include "engine/storage.hpp"
#include "time.hpp"
#include "write_fixtures.hpp"

namespace think_tests {

namespace {

using namespace keldarium;
using namespace write_fixtures;
using nlohmann::json;

constexpr uint64_t kDim = 4;

// Reads back what the cycle logged. After a failed query it returns a null json, so the caller's
// comparison fails instead of the parser throwing.
json think_payload(Keldarium& e) {
  auto c = e.conn();
  auto body = c->query_row("SELECT payload FROM oplog WHERE op_type = 'think'", [](const sql::Stmt& s) { return s.get_text(0); });
  EXPECT_TRUE(body.ok());
  return body.ok() ? json::parse(*body) : json();
}

// The end time is set back from the real clock because think reads that clock itself. The seven
// memories and the valence of 0.25 turn up again in the expected reasons and context. A null
// summary is passed on as an empty optional.
void ended_session(Keldarium& e, double hours_ago, const char* summary, const char* topics) {
  auto c = e.conn();
  ASSERT_TRUE(c->execute("INSERT INTO sessions (session_id, client_id, status, started_at, ended_at, summary, "
                         "avg_valence, memory_count, topics) VALUES ('s1', 'agent', 'ended', 0, ?1, ?2, 0.25, 7, ?3)",
                         now_secs() - hours_ago * 3600.0, summary ? std::optional<std::string>(summary) : std::nullopt,
                         std::string(topics))
                  .ok());
}

TEST(ThinkTest, EmptyDatabase) {
  auto e = open_engine(":memory:", kDim, false);
  auto r = think(*e, ThinkConfig{});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_TRUE(r->triggers.empty());
  // Counts cannot cancel out, so one zero sum shows that every step found nothing.
  EXPECT_EQ(r->consolidation_count + r->conflicts_found + r->patterns_new + r->patterns_updated + r->expired_triggers,
            0u);
  EXPECT_TRUE(r->personality_updated);
  // The whole object is compared, so a key added to the payload fails here too.
  EXPECT_EQ(think_payload(*e), (json{{"conflicts_found", 0}, {"consolidation_count", 0}, {"new_patterns", 0},
                                     {"triggers_count", 0}}));
  auto stored = Keldarium::get_meta(e->conn().get(), kLastThinkAtKey);
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->has_value());
  // The time is stored as plain digits. An exponent would show up as an 'e'.
  EXPECT_EQ((*stored)->find('e'), std::string::npos);
  // The personality step runs even with nothing stored, and leaves one sample behind.
  EXPECT_EQ(scalar(*e, "SELECT sample_count FROM personality_traits WHERE trait_name = 'warmth'"), 1);
}

TEST(ThinkTest, TimeTextIsShortestWithoutExponent) {
  EXPECT_EQ(think_time_text(1700000000.0), "1700000000");
  EXPECT_EQ(think_time_text(1700000000.25), "1700000000.25");
  // Reading the text back must give the very same double, so shortening may not lose a digit.
  EXPECT_EQ(std::stod(think_time_text(1734201234.123456)), 1734201234.123456);
}

TEST(ThinkTest, AttributeClaimFlags) {
  struct Case {
    bool conflict_scan, extract, encrypted;
    int64_t claims;
  };
  // A claim is extracted only with both flags set and encryption off. Each later row changes one
  // condition of the first and must leave no claim.
  const Case cases[] = {{true, true, false, 1}, {false, true, false, 0}, {true, false, false, 0}, {true, true, true, 0}};
  for (const Case& c : cases) {
    // The trace reads as three digits, for example 110 for the first row.
    SCOPED_TRACE(std::to_string(c.conflict_scan) + std::to_string(c.extract) + std::to_string(c.encrypted));
    auto e = open_engine(":memory:", kDim, c.encrypted);
    ASSERT_TRUE(record(*e, input("The sky is blue", kDim, 1)).ok());
    ThinkConfig config;
    config.run_conflict_scan = c.conflict_scan;
    config.extract_attribute_claims = c.extract;
    auto r = think(*e, config);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM claims WHERE extractor = 'attr_value_v1'"), c.claims);
    if (!c.conflict_scan) {
      EXPECT_EQ(r->conflicts_found, 0u);
    }
  }
}

TEST(ThinkTest, SessionAwarenessGaps) {
  // An empty reason means that no trigger may appear, and the urgency is then ignored.
  struct Case {
    double hours;
    const char* summary;
    const char* topics;
    std::optional<std::string> reason;
    double urgency;
  };
  // The gap is given in whole hours, 5.2 as 5, and urgency climbs from 0.3 to 0.5 to 0.7 as it
  // grows. At most three topics are named, and topics that do not parse are left out without an
  // error. The first row lies 3.6 seconds short of four hours, which is the time the cycle has to
  // reach its clock.
  const Case cases[] = {
      // Just under four hours by the time the cycle reads its clock.
      {3.999, "done", "[]", std::nullopt, 0},
      {5.2, nullptr, R"(["a","b","c","d","e"])", "Welcome back (5h gap). Last session: 7 memories about a, b, c.", 0.3},
      {5.2, nullptr, "not json", "Welcome back (5h gap). Last session: 7 memories.", 0.3},
      {30.0, "planning", "[]", "It's been 30 hours since your last session. Last time: 7 memories stored \u2014 planning.",
       0.5},
      {100.0, nullptr, "[]", "It's been 100 hours since your last session. Last time: 7 memories stored.", 0.7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hours);
    // A fresh engine per case, since every session is stored under the same id.
    auto e = open_engine(":memory:", kDim, false);
    ended_session(*e, c.hours, c.summary, c.topics);
    auto r = think(*e, ThinkConfig{});
    ASSERT_TRUE(r.ok()) << r.error().display();
    if (!c.reason) {
      EXPECT_TRUE(r->triggers.empty());
      continue;
    }
    ASSERT_EQ(r->triggers.size(), 1u);
    const Trigger& t = r->triggers.front();
    EXPECT_EQ(t.trigger_type, "session_awareness");
    EXPECT_EQ(t.reason, *c.reason);
    EXPECT_DOUBLE_EQ(t.urgency, c.urgency);
    // The summary key is absent when there is no summary, not present with a null.
    EXPECT_EQ(t.context.contains("last_session_summary"), c.summary != nullptr);
    EXPECT_EQ(t.context["last_session_valence"], 0.25);
  }
}

TEST(ThinkTest, MaxTriggersZeroStillStores) {
  auto e = open_engine(":memory:", kDim, false);
  ended_session(*e, 30.0, nullptr, "[]");
  ThinkConfig config;
  // The limit cuts only what is returned. The trigger is still logged, while triggers_count
  // reports the returned number, 0.
  config.max_triggers = 0;
  auto r = think(*e, config);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_TRUE(r->triggers.empty());
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM trigger_log WHERE trigger_type = 'session_awareness'"), 1);
  EXPECT_EQ(think_payload(*e)["triggers_count"], 0);
}

TEST(ThinkTest, ConsolidatesAndMinesWhenEnoughIsStored) {
  auto e = open_engine(":memory:", kDim, false);
  for (int i = 0; i < 10; ++i) {
    RecordInput in = input("same thought " + std::to_string(i), kDim, 0);
    // Shifts one component by at most 0.009, so the vectors are nearly alike without being equal.
    in.embedding[1] = 0.001f * static_cast<float>(i);
    ASSERT_TRUE(record(*e, in).ok());
  }
  ThinkConfig config;
  // One more than is stored, so this cycle must skip consolidation and leave all ten memories
  // active for the next one.
  config.min_active_memories = 11;
  config.run_pattern_mining = true;
  auto skipped = think(*e, config);
  ASSERT_TRUE(skipped.ok()) << skipped.error().display();
  EXPECT_EQ(skipped->consolidation_count, 0u);
  // The minimum is inclusive: ten stored memories satisfy a minimum of ten.
  config.min_active_memories = 10;
  auto r = think(*e, config);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->consolidation_count, 1u);
  EXPECT_EQ(think_payload(*e).is_object(), true);
}

// One memory whose sealed vector no longer opens (a flipped byte): every
// pass of the maintenance that reads vectors leaves that memory out, as open
// and recall do, and goes on with the others instead of ending at it.
TEST(ThinkTest, ADamagedSealedVectorIsLeftOutOfEveryMaintenancePass) {
  // A pass gets the engine, the rid of the damaged memory and the number stored. A fatal assertion
  // inside run leaves only that lambda, so the status check after it still happens.
  struct Pass {
    std::string name;
    std::function<void(Keldarium&, const std::string& damaged, size_t stored)> run;
  };
  const Pass passes[] = {
      {"redundancy check",
       [](Keldarium& e, const std::string& damaged, size_t) {
         auto found = triggers::check_redundancy(e);
         ASSERT_TRUE(found.ok()) << found.error().display();
         // Without this, an empty result would pass the loop below and prove nothing about the
         // damaged memory.
         ASSERT_FALSE(found->empty());
         for (const Trigger& t : *found) {
           EXPECT_EQ(std::count(t.source_rids.begin(), t.source_rids.end(), damaged), 0);
         }
       }},
      {"consolidation candidates",
       [](Keldarium& e, const std::string& damaged, size_t) {
         auto clusters = consolidate::find_consolidation_candidates(e, 0.5, 30.0, 2, 100, false);
         ASSERT_TRUE(clusters.ok()) << clusters.error().display();
         ASSERT_FALSE(clusters->empty());
         for (const auto& cluster : *clusters) {
           for (const auto& m : cluster) EXPECT_NE(m.rid, damaged);
         }
       }},
      {"pattern mining",
       [](Keldarium& e, const std::string&, size_t) {
         auto mined = patterns::mine_patterns(e, PatternMiningConfig{});
         ASSERT_TRUE(mined.ok()) << mined.error().display();
       }},
      {"cross-domain samples",
       [](Keldarium& e, const std::string&, size_t) {
         auto mined = patterns::mine_cross_domain_patterns(e, PatternMiningConfig{});
         ASSERT_TRUE(mined.ok()) << mined.error().display();
       }},
      {"evict",
       [](Keldarium& e, const std::string& damaged, size_t stored) {
         auto archived = evict(e, 2);
         ASSERT_TRUE(archived.ok()) << archived.error().display();
         // Evicting down to two archives six of the eight. The damaged memory still counts as
         // stored and stays hot, so only one readable memory stays beside it.
         EXPECT_EQ(archived->size(), stored - 2);
         EXPECT_EQ(std::count(archived->begin(), archived->end(), damaged), 0);
         EXPECT_EQ(text_of(e, "SELECT storage_tier FROM memories WHERE rid = ?1", damaged), "hot");
       }},
      {"think",
       [](Keldarium& e, const std::string&, size_t) {
         ThinkConfig config;
         // Keeps the minimum from skipping consolidation, so the cycle really reaches the vectors.
         config.min_active_memories = 0;
         config.run_pattern_mining = true;
         auto r = think(e, config);
         ASSERT_TRUE(r.ok()) << r.error().display();
         EXPECT_GE(r->consolidation_count, 1u);
       }},
  };
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.name);
    // Each pass gets its own sealed store, because evicting or consolidating would change what the
    // next one finds.
    auto e = open_engine(":memory:", kDim, true);
    std::vector<std::string> rids;
    for (int i = 0; i < 8; ++i) {
      RecordInput in = input("the dog walked along the river, walk " + std::to_string(i), kDim, 0);
      in.embedding[1] = 0.001f * static_cast<float>(i);
      in.memory_type = "episodic";
      // Splits the similar memories evenly over two domains, four each, so the cross-domain pass
      // has both sides to sample.
      in.domain = i % 2 == 0 ? "pets" : "outdoors";
      auto rid = record(*e, in);
      ASSERT_TRUE(rid.ok()) << rid.error().display();
      rids.push_back(*rid);
    }
    const std::string damaged = rids[1];
    {
      auto c = e->conn();
      // Replaces byte 21 and keeps the length. substr counts from 1, so bytes 1 to 20 and those
      // from 22 on are kept. The CASE picks another value if the byte already is 5A, so it changes
      // in every run. The cast is needed because joining with || yields text.
      ASSERT_TRUE(c->execute("UPDATE memories SET embedding = CAST(substr(embedding, 1, 20) || CASE "
                             "substr(embedding, 21, 1) WHEN X'5A' THEN X'A5' ELSE X'5A' END || "
                             "substr(embedding, 22) AS BLOB) WHERE rid = ?1",
                             damaged)
                      .ok());
    }
    pass.run(*e, damaged, rids.size());
    // Left out also means left alone: no pass may consolidate or retire the damaged memory.
    EXPECT_EQ(text_of(*e, "SELECT consolidation_status FROM memories WHERE rid = ?1", damaged), "active");
  }
}

}  // namespace

}  // namespace think_tests
