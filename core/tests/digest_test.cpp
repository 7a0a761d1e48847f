/*
 * Checks the session digest and the drafting of memories from a summary. The digest tests fill a
 * store with memories, conflicts and triggers, then compare what session_digest gathers, and its
 * JSON text, with the expected ranking, limits and totals. The drafting tests split a summary with
 * segment_into_atomic_facts and expect one stored memory per fact, in the same order. They also
 * force refusals, from a missing embedder, a full vector buffer, a failing embedding and a failing
 * insert, and check that nothing is left behind. Most cases run on both a plain and an encrypted
 * engine.
 */
#include <gtest/gtest.h>

#include "cognition/triggers_store.hpp"
#include "engine/conflict.hpp"
#include "engine/digest.hpp"
#include "engine/env.hpp"
#include "engine/lifecycle.hpp"
#include "engine/record.hpp"
#include "engine/search_state.hpp"
#include "engine/split.hpp"
#include "time.hpp"
#include "vector/delta.hpp"
#include "maintenance_fixtures.hpp"

namespace digest_tests {

namespace {

using namespace keldarium;
using namespace write_fixtures;
using namespace maintenance_fixtures;
using nlohmann::json;

constexpr uint64_t kDim = 4;

// The defaults describe an active memory below the decision floor, so a test names only the fields
// it is about. Designated initialisers must follow the order of declaration here.
struct Row {
  std::string rid;
  double importance = 0.5;
  double created_at = 1000.0;
  std::string ns = "default";
  std::string status = "active";
  std::string text{};  // empty: "text of <rid>"
};

// Inserts the row with SQL instead of record, so a test can choose the rid, status and creation
// time and needs no embedder. With seal false the text is stored as given, even in an encrypted
// engine, while the metadata is still encrypted. A failed assertion returns from this helper only;
// the calling test carries on.
void put(Keldarium& e, const Row& r, bool seal = true) {
  const std::string plain = r.text.empty() ? "text of " + r.rid : r.text;
  auto text = seal ? e.encrypt_text(plain) : Result<std::string>(plain);
  auto metadata = e.encrypt_text("{}");
  ASSERT_TRUE(text.ok() && metadata.ok());
  auto c = e.conn();
  auto n = c->execute("INSERT INTO memories (rid, type, text, created_at, updated_at, importance, half_life, "
                      "last_access, consolidation_status, namespace, metadata) VALUES (?1, 'episodic', ?2, ?3, ?3, "
                      "?4, 604800, ?3, ?5, ?6, ?7)",
                      r.rid, *text, r.created_at, r.importance, r.status, r.ns, *metadata);
  ASSERT_TRUE(n.ok()) << n.error().display();
}

// Keeps the digest's order, so comparing the result checks the ranking as well as the membership.
std::vector<std::string> decision_rids(const SessionDigest& d) {
  std::vector<std::string> out;
  for (const auto& entry : d.top_decisions) out.push_back(entry.rid);
  return out;
}

// The parameter chooses encryption, so each TEST_P runs once plain and once encrypted. SetUp opens
// an engine without an embedder; the drafting tests replace e with one that has it.
class DigestTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { e = open_engine(":memory:", kDim, GetParam()); }
  std::shared_ptr<Keldarium> e;
};

INSTANTIATE_TEST_SUITE_P(Encryption, DigestTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

TEST(DigestSnippetTest, CountsScalarValues) {
  // Odd positions hold a three-byte character and even ones a single byte, so a limit counted in
  // bytes would give a different length.
  const std::string snowmen = [] {
    std::string s;
    for (int i = 0; i < 500; ++i) s += i % 2 ? "\xE2\x98\x83" : "a";  // U+2603 and 'a'
    return s;
  }();
  const std::string snippet = digest_snippet(snowmen, 240);
  // 240 characters are 120 snowmen of 3 bytes and 120 letters of 1 byte, 480 bytes in all.
  EXPECT_EQ(snippet.size(), 120u * 3 + 120u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(snowmen.rfind(snippet, 0), 0u);
  EXPECT_EQ(digest_snippet("short", 240), "short");
  EXPECT_EQ(digest_snippet("abc", 0), "");
  // A four-byte character counts as one and is never cut.
  EXPECT_EQ(digest_snippet("\xF0\x9F\x98\x80z", 1), "\xF0\x9F\x98\x80");
}

TEST_P(DigestTest, GathersEveryPartWithItsCount) {
  // Decisions: the floor is inclusive, equal importances newest first,
  // tombstoned and consolidated memories never count; every namespace.
  put(*e, {.rid = "d-floor", .importance = 0.7});
  put(*e, {.rid = "d-below", .importance = 0.6999});
  put(*e, {.rid = "d-old", .importance = 0.9, .created_at = 10});
  put(*e, {.rid = "d-new", .importance = 0.9, .created_at = 20, .ns = "elsewhere"});
  put(*e, {.rid = "d-gone", .importance = 1.0, .status = "tombstoned"});
  put(*e, {.rid = "d-merged", .importance = 1.0, .status = "consolidated"});
  put(*e, {.rid = "d-long", .importance = 0.8, .text = std::string(500, 'x')});
  // Both story rows keep the default created_at of 1000, so the head depends on the tie-break; s2
  // has the later insertion and the greater rid. Their importance of 0.5 keeps them out of the
  // decisions.
  put(*e, {.rid = "s1", .ns = "story"});
  put(*e, {.rid = "s2", .ns = "story", .text = "the newest chapter"});
  // Seven conflicts, and seven triggers below, exceed the default list limit of five, so a
  // shortened list can be told apart from the full count.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(create_conflict(*e, ConflictType::Minor, "a" + std::to_string(i), "b", std::nullopt, std::nullopt, "r")
                    .ok());
  }
  for (int i = 0; i < 7; ++i) {
    Trigger t;
    t.trigger_type = "decay_review";
    t.reason = "reason " + std::to_string(i);
    // Urgency rises with i, so the last trigger stored, "reason 6", must be listed first.
    t.urgency = 0.1 * i;
    t.source_rids = {"src" + std::to_string(i)};
    ASSERT_TRUE(triggers::persist_trigger(*e, t, now_secs()).ok());
  }

  DigestConfig config;
  config.narrative_namespace = "story";
  auto digest = session_digest(*e, config);
  ASSERT_TRUE(digest.ok()) << digest.error().display();
  ASSERT_TRUE(digest->narrative_head);
  EXPECT_EQ(digest->narrative_head->rid, "s2");
  EXPECT_EQ(digest->narrative_head->snippet, "the newest chapter");
  EXPECT_EQ(digest->narrative_head->namespace_, "story");
  // The two at 0.9 are ordered by created_at, 20 before 10, then come 0.8 and 0.7.
  EXPECT_EQ(decision_rids(*digest), (std::vector<std::string>{"d-new", "d-old", "d-long", "d-floor"}));
  EXPECT_EQ(digest->top_decisions[0].namespace_, "elsewhere");
  EXPECT_EQ(digest->top_decisions[2].snippet, std::string(240, 'x'));
  EXPECT_EQ(digest->open_conflicts.size(), 5u);
  EXPECT_EQ(digest->open_conflict_count, 7u);
  ASSERT_EQ(digest->pending_triggers.size(), 5u);
  EXPECT_EQ(digest->pending_trigger_count, 7u);
  EXPECT_EQ(digest->pending_triggers[0].reason, "reason 6");
  // No maintenance report has been written to meta yet.
  EXPECT_FALSE(digest->last_maintenance);

  // The report is carried as one string; every key is present.
  {
    auto c = e->conn();
    ASSERT_TRUE(c->execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('last_maintenance_cycle', ?1)",
                           R"({"ran_at":1.5,"errors":[]})")
                    .ok());
  }
  // The limits shorten the lists but not the counts: with max_conflicts at 0 the list is empty and
  // the count is still 7. Four characters of "text of d-new" leave "text".
  config.max_decisions = 1;
  config.max_conflicts = 0;
  config.max_triggers = 1;
  config.snippet_chars = 4;
  config.narrative_namespace = "nothing-here";
  auto small = session_digest(*e, config);
  ASSERT_TRUE(small.ok()) << small.error().display();
  EXPECT_FALSE(small->narrative_head);
  EXPECT_EQ(small->open_conflict_count, 7u);
  // The id is generated, so it is read from the digest and spliced into the expected text.
  const std::string trigger_id = small->pending_triggers.at(0).trigger_id;
  const std::string text = session_digest_text(*small);
  // Comparing the whole string fixes the key order and number format too. The urgency is 0.1 * 6
  // in double arithmetic, hence the long decimal, and the maintenance report appears as an escaped
  // string, not a nested object.
  EXPECT_EQ(text, R"({"narrative_head":null,"top_decisions":[{"rid":"d-new","snippet":"text","importance":0.9,)"
                  R"("created_at":20.0,"namespace":"elsewhere"}],"open_conflicts":[],"open_conflict_count":7,)"
                  R"("pending_triggers":[{"trigger_id":")" +
                      trigger_id +
                      R"(","trigger_type":"decay_review","urgency":0.6000000000000001,"reason":"reason 6"}],)"
                      R"("pending_trigger_count":7,"last_maintenance":"{\"ran_at\":1.5,\"errors\":[]}"})");
  // The default config yields no head, although the story memories are still stored.
  EXPECT_FALSE(session_digest(*e, DigestConfig{})->narrative_head);
}

// Only a sealed text can fail to open.
TEST(DigestSealedTest, DecisionThatDoesNotDecryptIsLeftOut) {
  auto e = open_engine(":memory:", kDim, true);
  put(*e, {.rid = "good", .importance = 0.9});
  // Passing false skips encryption, so the engine finds a text it cannot decrypt. At 0.95 the row
  // would rank above "good" if it were kept.
  put(*e, {.rid = "sealed-badly", .importance = 0.95, .text = "bm90IGEgc2VhbGVkIHZhbHVl"}, false);
  // The sink has to be in place before the digest runs, or the warning would be missed.
  SinkScope sink;
  auto digest = session_digest(*e, DigestConfig{});
  ASSERT_TRUE(digest.ok()) << digest.error().display();
  EXPECT_EQ(decision_rids(*digest), (std::vector<std::string>{"good"}));
  auto warned = sink.sink->with_message("decision text did not decrypt; left out of the digest");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields["rid"], "sealed-badly");
}

TEST_P(DigestTest, DraftingRecordsOneProvisionalFactEach) {
  const std::string summary =
      "We agreed to move the launch to the second week of March. The design review found two blocking faults. "
      "ok. Alice will own the migration plan and report back on Friday.";
  // The engine from SetUp has no embedder, so the call is refused before any row is written.
  auto none = draft_memories_from_summary(*e, summary, "team", "work");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), ErrorKind::NoEmbedder);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memories"), 0);

  e = open_with_embedder(":memory:", kDim, GetParam());
  // A blank summary is a success with no ids, not an error.
  auto empty = draft_memories_from_summary(*e, "   ", "team", "work");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // The expected facts come from the same splitter and limits, so this test checks how facts are
  // stored, not where the text is cut.
  const auto facts = segment_into_atomic_facts(summary, kDraftMaxFactChars, kDraftMaxFacts);
  ASSERT_GE(facts.size(), 2u);
  auto ids = draft_memories_from_summary(*e, summary, "team", "work");
  ASSERT_TRUE(ids.ok()) << ids.error().display();
  ASSERT_EQ(ids->size(), facts.size());
  for (size_t i = 0; i < facts.size(); ++i) {
    SCOPED_TRACE(i);
    auto m = get(*e, (*ids)[i]);
    ASSERT_TRUE(m.ok() && *m);
    EXPECT_EQ((*m)->text, facts[i]);
    EXPECT_EQ((*m)->memory_type, "semantic");
    EXPECT_EQ((*m)->source, "session_auto_capture");
    EXPECT_EQ((*m)->namespace_, "team");
    EXPECT_EQ((*m)->domain, "work");
    EXPECT_EQ((*m)->importance, 0.5);
    EXPECT_EQ((*m)->certainty, 0.7);
    EXPECT_EQ((*m)->half_life, 604800.0);
    // Compared as parsed JSON, so key order in the stored metadata does not matter.
    EXPECT_EQ((*m)->metadata, json::parse(R"({"kind":"session_auto_capture","provisional":true})"));
  }
}

// A full vector buffer (the background compactor is not running here) never
// leaves a draft half written: with no room for every fact the call is
// refused before the first, so that the same call sent again once there is
// room records each fact once; a summary with more facts than the whole
// buffer holds makes its own room as it goes.
TEST_P(DigestTest, DraftingMeetsAFullBufferWhole) {
  const std::string summary =
      "We agreed to move the launch to the second week of March next year. "
      "The design review found two blocking faults in the storage layer today. "
      "Alice will own the migration plan and report back to the team on Friday.";
  const auto facts = segment_into_atomic_facts(summary, kDraftMaxFactChars, kDraftMaxFacts);
  // The cases below count on exactly three facts.
  ASSERT_EQ(facts.size(), 3u);
  struct Case {
    std::string name;
    const char* delta_max;
    int filled;          // records written ahead of the draft
    bool refused_first;  // the first call is refused for want of room
  };
  // With a limit of 4, two fillers leave 2 places for 3 facts and four leave none, so both are
  // refused. A limit of 2 could never hold 3 facts at once, so that draft must go through without
  // a refusal.
  const Case cases[] = {
      {"room for some facts only", "4", 2, true},
      {"no room at all", "4", 4, true},
      {"more facts than the buffer", "2", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the engine opens, so each engine starts under its own case's limit.
    EnvScope env(kEnvDeltaMax, c.delta_max);
    e = open_with_embedder(":memory:", kDim, GetParam());
    for (int i = 0; i < c.filled; ++i) ASSERT_TRUE(record(*e, input("filler", kDim, i + 1)).ok());
    const int64_t before = scalar(*e, "SELECT COUNT(*) FROM memories");
    auto drafted = draft_memories_from_summary(*e, summary, "team", "work");
    if (c.refused_first) {
      ASSERT_FALSE(drafted.ok());
      EXPECT_EQ(drafted.error().kind(), ErrorKind::IngestQueueFull);
      EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memories"), before);
      // Compacting by hand makes the room that the repeated call needs.
      ASSERT_TRUE(e->search_state()->delta->compact().ok());
      drafted = draft_memories_from_summary(*e, summary, "team", "work");
    }
    ASSERT_TRUE(drafted.ok()) << drafted.error().display();
    ASSERT_EQ(drafted->size(), facts.size());
    // Exactly three more rows, also after a refusal: the first case goes from 2 to 5.
    EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memories"), before + 3);
    for (size_t i = 0; i < facts.size(); ++i) {
      auto m = get(*e, (*drafted)[i]);
      ASSERT_TRUE(m.ok() && *m);
      EXPECT_EQ((*m)->text, facts[i]);
    }
  }
}

// A draft is one unit: a failure at any fact, while embedding or while
// writing, leaves none of the facts (nor their operations, vectors, cached
// rows or calibration samples), so the host's retry records each fact once.
TEST_P(DigestTest, DraftingFailsWhole) {
  struct Case {
    std::string name;
    std::string summary;
    const char* refusal;  // a guard that refuses the file's third memory row, or none
  };
  const std::string three_facts =
      "We agreed to move the launch to the second week of March next year. "
      "The design review found two blocking faults in the storage layer today. "
      "Alice will own the migration plan and report back to the team on Friday.";
  // Both cases fail at the third fact, after two that could succeed. EMBEDFAIL in the text makes
  // the embedder refuse; the trigger lets two rows in and aborts the insert that finds two already
  // there.
  const Case cases[] = {
      {"the embedder refuses the last fact",
       "We agreed to move the launch to the second week of March next year. "
       "The design review found two blocking faults in the storage layer today. "
       "Alice will own the EMBEDFAIL migration plan and report back on Friday.",
       nullptr},
      {"the file refuses the last fact's row", three_facts,
       "CREATE TEMP TRIGGER third_row BEFORE INSERT ON main.memories "
       "WHEN (SELECT COUNT(*) FROM main.memories) >= 2 BEGIN SELECT RAISE(ABORT, 'disk full'); END"},
  };
  // Snapshots what a draft touches, both in the tables and in memory, so one comparison shows
  // whether anything was left over. COALESCE turns the NULL that SUM gives for an empty table into
  // 0.
  auto left = [](Keldarium& k) {
    return std::vector<int64_t>{scalar(k, "SELECT COUNT(*) FROM memories"), scalar(k, "SELECT COUNT(*) FROM oplog"),
                                scalar(k, "SELECT COALESCE(SUM(count), 0) FROM namespace_importance_stats"),
                                k.pending_ops(), static_cast<int64_t>(k.search_state()->delta->len()),
                                static_cast<int64_t>(k.scoring_cache().size())};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e = open_with_embedder(":memory:", kDim, GetParam());
    ASSERT_EQ(segment_into_atomic_facts(c.summary, kDraftMaxFactChars, kDraftMaxFacts).size(), 3u);
    if (c.refusal) {
      // SQLite shows a TEMP trigger only to the connection that created it, so the refusal relies
      // on the draft writing through this same connection.
      ASSERT_TRUE(e->conn()->exec_batch(c.refusal).ok());
    }
    const std::vector<int64_t> before = left(*e);
    auto drafted = draft_memories_from_summary(*e, c.summary, "team", "work");
    ASSERT_FALSE(drafted.ok());
    EXPECT_EQ(left(*e), before);
    // The embedder would refuse the same summary again, so only the trigger case goes on to a
    // retry.
    if (!c.refusal) continue;
    ASSERT_TRUE(e->conn()->exec_batch("DROP TRIGGER temp.third_row").ok());
    drafted = draft_memories_from_summary(*e, c.summary, "team", "work");
    ASSERT_TRUE(drafted.ok()) << drafted.error().display();
    // After the retry each fact has one row and one operation of each of the two kinds, with no
    // trace of the failed attempt.
    EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memories"), 3);
    EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'record'"), 3);
    EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'materialize_record_post'"), 3);
  }
}

}  // namespace

}  // namespace digest_tests
