// The personality profile (derivation targets, the moving average, setting a
// trait) and the attribute-claim pass (the copula splitter on its worked
// clauses, the pass over stored memories).
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "cognition/attributes.hpp"
#include "cognition/personality.hpp"
#include "write_fixtures.hpp"

namespace personality_attributes_tests {

namespace {

using namespace keldarium;
using namespace write_fixtures;

// The engines and the input fixtures in these tests share this dimension, so change it in one
// place only.
constexpr uint64_t kDim = 4;

// Looks a trait up by name because the order of the profile differs between calls: a fresh profile
// starts with "attentiveness", a derived one with "warmth".
double score_of(const PersonalityProfile& p, const std::string& name) {
  for (const PersonalityTrait& t : p.traits)
    if (t.trait_name == name) return t.score;
  // ADD_FAILURE marks the test as failed without returning, which a function with a return value
  // needs. The -1 that follows matches none of the scores expected here, so the caller's
  // comparison fails as well.
  ADD_FAILURE() << "no trait " << name;
  return -1;
}

// Works on a store with no memories, entities or conflicts, so the derived scores are the
// baselines that the statistics in the next test move away from.
TEST(PersonalityTest, FreshProfileAndFirstDerivations) {
  auto e = open_engine(":memory:", kDim, false);
  auto fresh = personality::get_personality(*e);
  ASSERT_TRUE(fresh.ok());
  ASSERT_EQ(fresh->traits.size(), 4u);
  EXPECT_EQ(fresh->traits[0].trait_name, "attentiveness");
  EXPECT_EQ(fresh->traits[3].trait_name, "warmth");
  // Zero is the time stamp of a profile that has not been derived yet.
  EXPECT_EQ(fresh->updated_at, 0.0);

  auto first = personality::derive_personality(*e);
  ASSERT_TRUE(first.ok()) << first.error().display();
  // Listed in the order the derivation returns its traits, not the order of a fresh profile. The
  // loops compare by index, so the order is checked along with the scores.
  const std::pair<const char*, double> expected[] = {
      {"warmth", 0.5}, {"depth", 0.1}, {"energy", 0.1}, {"attentiveness", 0.2}};
  ASSERT_EQ(first->traits.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(first->traits[i].trait_name, expected[i].first);
    EXPECT_NEAR(first->traits[i].score, expected[i].second, 1e-12);
    // One sample gives a confidence of 0.05, whatever the trait and its score.
    EXPECT_DOUBLE_EQ(first->traits[i].confidence, 0.05);
    EXPECT_EQ(first->traits[i].sample_count, 1);
  }
  // Nothing in the store changed, so averaging the same targets in again must leave the scores
  // where they were while the sample count goes from 1 to 2.
  auto second = personality::derive_personality(*e);
  ASSERT_TRUE(second.ok());
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(second->traits[i].score, expected[i].second, 1e-12);
    EXPECT_EQ(second->traits[i].sample_count, 2);
  }
  auto read = personality::get_personality(*e);
  ASSERT_TRUE(read.ok());
  // Reading must return the time stamp the last derivation stored and not set a new one, hence the
  // exact comparison.
  EXPECT_EQ(read->updated_at, second->updated_at);
}

// Fills the store with enough data to push warmth and depth to the ends of their range, then
// derives once. That single derivation must already give 0.0 and 1.0, with no trace of an earlier
// score.
TEST(PersonalityTest, TargetsFollowTheStatistics) {
  auto e = open_engine(":memory:", kDim, false);
  for (int i = 0; i < 70; ++i) {
    RecordInput in = input("memory " + std::to_string(i), kDim, i);
    // The remainder spreads the 70 memories evenly over five domains, d0 to d4, with 14 in each.
    in.domain = "d" + std::to_string(i % 5);
    in.valence = -1.0;
    ASSERT_TRUE(record(*e, in).ok());
  }
  {
    // The handle lives only in this block, so it is gone before derive_personality runs on the
    // same engine.
    auto c = e->conn();
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(c->execute("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES "
                             "(?1, 'thing', 0, 0, 1)",
                             "entity" + std::to_string(i))
                      .ok());
    }
    for (int i = 0; i < 10; ++i) {
      // The first five conflicts, c0 to c4, are resolved and the other five stay open, so half of
      // the ten count as resolved.
      ASSERT_TRUE(c->execute("INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, memory_b, "
                             "detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES (?1, 'x', 'low', "
                             "?2, 'm1', 'm2', 0, 'test', 'r', x'00', 'a')",
                             "c" + std::to_string(i), i < 5 ? "resolved" : "open")
                      .ok());
    }
  }
  auto p = personality::derive_personality(*e);
  ASSERT_TRUE(p.ok()) << p.error().display();
  // With a valence of -1.0 on each memory warmth falls to 0.0, the bottom of its range; the empty
  // store gave 0.5.
  EXPECT_NEAR(score_of(*p, "warmth"), 0.0, 1e-12);
  EXPECT_NEAR(score_of(*p, "depth"), 1.0, 1e-12);
  EXPECT_NEAR(score_of(*p, "energy"), 0.9, 1e-12);
  // Attentiveness was 0.2 on the empty store and reaches only 0.3 here, so this line would notice
  // a change that the traits at 0.0 and 1.0 could hide.
  EXPECT_NEAR(score_of(*p, "attentiveness"), 0.3, 1e-12);
}

TEST(PersonalityTest, SettingAndFailures) {
  auto e = open_engine(":memory:", kDim, false);
  // A score above the range is not refused: 1.7 is accepted, reported as set, and read back below
  // as 1.0.
  auto set = personality::set_personality_trait(*e, "warmth", 1.7);
  ASSERT_TRUE(set.ok());
  EXPECT_TRUE(*set);
  // An unknown trait name is a successful call that returns false, unlike NaN, which is an error.
  // Callers have to check both the result and its value.
  auto unknown = personality::set_personality_trait(*e, "grumpiness", 0.2);
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(*unknown);
  auto nan = personality::set_personality_trait(*e, "warmth", std::nan(""));
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().display(), "invalid input: set_personality_trait: score must be a number, got nan");
  // Read after all three calls, so a warmth of 1.0 shows both that 1.7 was clamped and that the
  // refused NaN left the stored score alone.
  auto p = personality::get_personality(*e);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(score_of(*p, "warmth"), 1.0);

  // A trait removed by hand stops the derivation there; the ones before stay.
  {
    auto c = e->conn();
    ASSERT_TRUE(c->exec_batch("DELETE FROM personality_traits WHERE trait_name = 'energy'").ok());
  }
  auto derived = personality::derive_personality(*e);
  ASSERT_FALSE(derived.ok());
  EXPECT_EQ(derived.error().display(), "database error: Query returned no rows");
  // The derivation goes through warmth, depth, energy and attentiveness in turn. Depth comes
  // before the missing row and keeps its new sample, while attentiveness comes after it and still
  // has none, so a failed derivation can leave the profile partly updated.
  EXPECT_EQ(scalar(*e, "SELECT sample_count FROM personality_traits WHERE trait_name = 'depth'"), 1);
  EXPECT_EQ(scalar(*e, "SELECT sample_count FROM personality_traits WHERE trait_name = 'attentiveness'"), 0);
}

TEST(AttributeClaimsTest, CopulaCases) {
  struct Case {
    const char* clause;
    std::optional<AttrClaim> expected;
  };
  // The middle field is "is" for each form of the verb: "The sky was blue" and "They are currently
  // the best team" both give claims with "is".
  auto claim = [](const char* s, const char* v) { return std::optional<AttrClaim>(AttrClaim{s, "is", v}); };
  // The first copula splits the clause, so "a is b is c" gives "a" and "b is c". Adverbs such as
  // "currently" and then an article are dropped from the front of the value, but the subject keeps
  // its article. A subject of six words passes and one of seven does not; a value of five words
  // passes, while "deep blue of the sea at noon", with seven, does not. "Island" contains "is" but
  // is no copula.
  const Case cases[] = {
      {"My sister is a doctor", claim("my sister", "doctor")},
      {"The sky was blue", claim("the sky", "blue")},
      {"They are currently the best team", claim("they", "best team")},
      {"Bob is now the new lead", claim("bob", "new lead")},
      {"ALICE IS HAPPY", claim("alice", "happy")},
      {"This is what it is", claim("this", "what it is")},
      {"Paris, which is big, was lovely", claim("paris which", "big was lovely")},
      {"It is now raining", claim("it", "raining")},
      {"a is b is c", claim("a", "b is c")},
      {"  (The) e-mail #tag were \"don't\"  ", claim("the e-mail", "don't")},
      {"ÉTÉ IS Ça", claim("été", "ça")},
      {"one two three four five six is six words in this value", claim("one two three four five six", "six words in this value")},
      {"Island life rocks", std::nullopt},
      {"Bob is", std::nullopt},
      {"Bob is a", std::nullopt},
      {"Bob is the", std::nullopt},
      {"42 is the answer", std::nullopt},
      {"#work is done", std::nullopt},
      {"Is it raining", std::nullopt},
      {"one two three four five six seven is x", std::nullopt},
      {"My favourite colour is the deep blue of the sea at noon", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clause);
    EXPECT_EQ(attribute_claims_split_copula(c.clause), c.expected);
  }
  const std::string_view drops[] = {"the", "a"};
  // Drop words go only from the front, and repeatedly: "the", "a" and "the" are all removed before
  // "doctor". Further on they stay, as in "x the". Matching is case-sensitive and the helper does
  // not change case, so "The x" comes back untouched.
  EXPECT_EQ(attribute_claims::normalize_phrase("the a the (doctor), x", drops), "doctor x");
  EXPECT_EQ(attribute_claims::normalize_phrase("x the", drops), "x the");
  EXPECT_EQ(attribute_claims::normalize_phrase("The x", drops), "The x");
}

TEST(AttributeClaimsTest, PassRecordsClaimsOfActiveMemories) {
  auto e = open_engine(":memory:", kDim, false);
  // Gives two claims, (the sky, blue) and (bob, tired), as a full stop and a semicolon both end a
  // clause. "Alice" has no copula and gives none. The next memory adds (a, b) and (c, d), for four
  // in all.
  ASSERT_TRUE(record(*e, input("The sky is blue. Bob was tired; Alice", kDim, 1)).ok());
  ASSERT_TRUE(record(*e, input("A is B; C was D", kDim, 2)).ok());
  auto gone = record(*e, input("Gone is forgotten", kDim, 3));
  ASSERT_TRUE(gone.ok());
  {
    auto c = e->conn();
    // The text would split into "gone" and "forgotten", so only the changed status can keep this
    // memory out of the pass.
    ASSERT_TRUE(c->execute("UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = ?1", *gone).ok());
  }
  auto n = ingest_attribute_claims(*e);
  ASSERT_TRUE(n.ok()) << n.error().display();
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM claims WHERE extractor = 'attr_value_v1' AND rel_type = 'is' AND "
                       "modality = 'asserted' AND extractor_version = '0.1.0'"),
            4);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM claims WHERE src = 'the sky' AND dst = 'blue'"), 1);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM claims WHERE src = 'gone'"), 0);
  // Each claim written also leaves one log entry, and the trigger below relies on that to make the
  // writes fail.
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'claim'"), 4);

  // A claim that cannot be written is skipped with a warning.
  {
    auto c = e->conn();
    ASSERT_TRUE(c->exec_batch("CREATE TRIGGER f BEFORE INSERT ON oplog WHEN NEW.op_type = 'claim' BEGIN SELECT "
                              "RAISE(ABORT, 'injected'); END")
                    .ok());
  }
  SinkScope scope;
  // The pass succeeds although nothing could be written. It tries the four claims of the first run
  // again, so there are four warnings and a count of zero.
  auto again = ingest_attribute_claims(*e);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(scope.sink->with_message("ingest_attribute_claims: skipped a claim").size(), 4u);
}

// A full stop inside a word (a number, an address, an abbreviation) does not
// end the clause; one at a word's end does.
TEST(AttributeClaimsTest, StopsInsideWordsKeepTheirClause) {
  struct Case {
    std::string text;
    // A set, because the order in which claims are stored does not matter to this test.
    std::set<std::pair<std::string, std::string>> claims;  // (subject, value)
  };
  // In "3.5. The tax" the inner stop stays and the last one ends the clause. The final stop of
  // "e.g." does not end it but is trimmed from the word, leaving "e.g a mango". With no space
  // after it, the stop in "blue.Rain" counts as inside a word, so the rest of the text stays in
  // the value.
  const std::vector<Case> cases = {
      {"The price is 3.5 dollars", {{"the price", "3.5 dollars"}}},
      {"The price is 3.5. The tax is 0.2", {{"the price", "3.5"}, {"the tax", "0.2"}}},
      {"My address is bob.smith@mail.example.org now", {{"my address", "bob.smith@mail.example.org now"}}},
      {"Her email is ann@corp.io. She is away", {{"her email", "ann@corp.io"}, {"she", "away"}}},
      {"The best fruit is e.g. a mango", {{"the best fruit", "e.g a mango"}}},
      {"The plan is i.e. nothing. Bob is late", {{"the plan", "i.e nothing"}, {"bob", "late"}}},
      {"Version 2.10.3 is stable", {{"version 2.10.3", "stable"}}},
      {"The sky is blue.Rain is wet", {{"the sky", "blue.rain is wet"}}},
      {"It is 5 o'clock. Tea is ready", {{"it", "5 o'clock"}, {"tea", "ready"}}},
  };
  for (const Case& c : cases) {
    // A new engine for each case keeps the claims of earlier texts out of the query below.
    auto e = open_engine(":memory:", kDim, false);
    ASSERT_TRUE(record(*e, input(c.text, kDim, 1)).ok());
    ASSERT_TRUE(ingest_attribute_claims(*e).ok());
    std::set<std::pair<std::string, std::string>> got;
    auto conn = e->conn();
    ASSERT_TRUE(conn->query_each("SELECT src, dst FROM claims WHERE extractor = 'attr_value_v1'", [&](const sql::Stmt& st) {
                  got.insert({st.get_text(0), st.get_text(1)});
                }).ok());
    EXPECT_EQ(got, c.claims) << c.text;
  }
}

}  // namespace

}  // namespace personality_attributes_tests
