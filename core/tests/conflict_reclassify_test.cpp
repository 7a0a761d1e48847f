/*
 * Checks that giving a conflict a new type also teaches the substitution categories: words in
 * which the two texts differ are confirmed, added to a known category or paired into a new one.
 * Each test builds its own store, makes conflicts from two short texts, reclassifies them and
 * reads back the result, the category rows and the logged operation. What one call learns stays in
 * that store, and the pair count comes from earlier log entries, so the order of calls within a
 * test matters.
 */
#include <gtest/gtest.h>

#include "conflict_fixture.hpp"
#include "engine/conflict.hpp"
#include "engine/conflict_reclassify.hpp"
#include "engine/substitution.hpp"
#include "recall_fixture.hpp"

namespace conflict_reclassify_tests {

namespace {

using namespace conflict_test;
using recall_test::RecallStore;

class Reclassify {
 public:
  // The store is unencrypted, so the tests can read words such as diff_a straight from the logged
  // payload.
  explicit Reclassify() : store(false) {}
  Keldarium& e() { return store.e(); }
  // A conflict between two new memories with these texts.
  std::string conflict(const std::string& a, const std::string& b) {
    // The counter goes up twice per call, giving m1 and m2, then m3 and m4, so repeated calls in
    // one store do not reuse a rid.
    const std::string ra = "m" + std::to_string(++n_), rb = "m" + std::to_string(++n_);
    store.add({.rid = ra, .vec = {1, 0, 0, 0}, .text = a});
    store.add({.rid = rb, .vec = {0, 1, 0, 0}, .text = b});
    return create_conflict(e(), ConflictType::Minor, ra, rb, {}, {}, "r")->conflict_id;
  }
  // Makes a new conflict on each call, so the same texts can be run twice. A failure is recorded
  // and an empty result returned, which lets the calling test go on to its other checks.
  ReclassifyResult run(const std::string& a, const std::string& b, const std::string& type = "preference") {
    auto r = e().reclassify_conflict(conflict(a, b), type);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : ReclassifyResult{};
  }
  std::string member_count(const std::string& category) {
    return text_value(e(),
                      "SELECT CAST(COUNT(*) AS TEXT) FROM substitution_members m JOIN substitution_categories c "
                      "ON c.id = m.category_id WHERE c.name = ?1 AND m.status = 'active'",
                      category);
  }
  // The column is joined into the SQL because a column name cannot be a bound parameter. The cast
  // lets numbers and texts go through the same text comparison, so a confidence of one reads
  // "1.0".
  std::string member(const std::string& category, const std::string& token, const char* column) {
    return text_value(e(),
                      std::string("SELECT CAST(m.") + column +
                          " AS TEXT) FROM substitution_members m JOIN substitution_categories c ON c.id = m.category_id "
                          "WHERE c.name = '" + category + "' AND m.token_normalized = ?1",
                      token);
  }

 private:
  RecallStore store;
  int n_ = 0;
};

TEST(ConflictReclassifyTest, ConfirmsMembersThatShareACategory) {
  Reclassify r;
  // Case and the trailing comma must not count as differences: "AWS," becomes aws, and "We"
  // against "we" adds nothing, which leaves one word on each side.
  const std::string id = r.conflict("We deploy on AWS,", "we deploy on gcp");
  auto result = r.e().reclassify_conflict(id, "preference");
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->old_type, "minor");
  // The last field is is_new. It is false for both words because they were in the category before
  // this call, which only confirms them.
  EXPECT_EQ(result->learned_members, (std::vector<LearnedMember>{{"aws", "cloud_providers", false},
                                                                  {"gcp", "cloud_providers", false}}));
  EXPECT_FALSE(result->category_created.has_value());
  for (const char* t : {"aws", "gcp"}) {
    EXPECT_EQ(r.member("cloud_providers", t, "confidence"), "1.0");
    EXPECT_EQ(r.member("cloud_providers", t, "source"), "user_confirmed");
  }
  // The star opens the result of the lookup, the arrow the optional row inside it.
  auto row = *get_conflict(r.e(), id);
  EXPECT_EQ(row->conflict_type, "preference");
  EXPECT_EQ(row->priority, "high");
  auto payload = payloads(r.e(), "conflict_reclassify").back();
  // The whole object is compared, so a key added to or dropped from the logged payload fails here.
  // A single word in braces is a list of one, not a string.
  nlohmann::json want = {
      {"category_created", nullptr},
      {"conflict_id", id},
      {"diff_a", {"aws"}},
      {"diff_b", {"gcp"}},
      {"learned_members",
       {{{"category", "cloud_providers"}, {"is_new", false}, {"token", "aws"}},
        {{"category", "cloud_providers"}, {"is_new", false}, {"token", "gcp"}}}},
      {"new_type", "preference"},
      {"old_type", "minor"}};
  EXPECT_EQ(payload, want);
  // Confirmed seed members are no longer seed members: a reset takes the
  // confirmation away and leaves them seed members again, at once.
  EXPECT_EQ(*r.e().reset_category_to_seed("cloud_providers"), 2u);
  for (const char* t : {"aws", "gcp"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(r.member("cloud_providers", t, "confidence"), "0.95");
    EXPECT_EQ(r.member("cloud_providers", t, "source"), "seed");
    EXPECT_EQ(r.member("cloud_providers", t, "status"), "active");
    EXPECT_TRUE(r.e().find_member_category(t).has_value());
  }
  // Eight active members after the reset show that it put the two rows back in place without
  // dropping or doubling one.
  EXPECT_EQ(r.member_count("cloud_providers"), "8");
}

// With a known member on one side, the other side's word joins that category, but only if it is
// the single candidate there. The known word itself is not reported as learned.
TEST(ConflictReclassifyTest, KnownWordTakesItsLoneCounterpart) {
  Reclassify r;
  // Puts ovh into the category as a suggestion, which leaves it pending; the last case below meets
  // that row.
  ASSERT_TRUE(r.e().learn_category_members("cloud_providers", {{"ovh", 0.7}}, kSuggestedMemberSource).ok());
  struct Case {
    const char* a;
    const char* b;
    std::vector<LearnedMember> learned;
  };
  const Case cases[] = {
      {"we host on aws", "we host on linode", {{"linode", "cloud_providers", true}}},
      {"we host on vultr", "we host on azure", {{"vultr", "cloud_providers", true}}},
      {"we host on aws", "we host on scaleway upcloud", {}},  // two candidates
      {"we host on aws", "we host on it", {}},                 // a stop word is no candidate
      {"we host on aws", "we host on ovh", {{"ovh", "cloud_providers", true}}},  // pending: insert ignored
  };
  // The cases share one store and run in order, so linode and vultr are already members when the
  // later ones run.
  for (const Case& c : cases) {
    EXPECT_EQ(r.run(c.a, c.b).learned_members, c.learned) << c.a << " | " << c.b;
  }
  // The newcomers are active at full confidence, while ovh keeps the status and source it had
  // before the cases ran.
  EXPECT_EQ(r.member("cloud_providers", "linode", "status"), "active");
  EXPECT_EQ(r.member("cloud_providers", "linode", "confidence"), "1.0");
  EXPECT_EQ(r.member("cloud_providers", "vultr", "source"), "user_confirmed");
  EXPECT_EQ(r.member("cloud_providers", "ovh", "status"), "pending");
  EXPECT_EQ(r.member("cloud_providers", "ovh", "source"), "llm_suggested");
}

TEST(ConflictReclassifyTest, LoneWordPairBecomesACategoryTheSecondTime) {
  Reclassify r;
  // Earlier entries that only contain the words, or match them as LIKE
  // patterns would, do not count.
  ASSERT_TRUE(r.e().log_op(kConflictReclassifyOpType, std::nullopt,
                           {{"diff_a", {"crimsonred"}}, {"diff_b", {"scarlet"}}}, std::nullopt)
                  .ok());
  // In a LIKE pattern the underscore of "tea_" stands for one character and would match "tea1".
  // The count must compare whole words exactly.
  ASSERT_TRUE(r.e().log_op(kConflictReclassifyOpType, std::nullopt, {{"diff_a", {"tea1"}}, {"diff_b", {"navy"}}},
                           std::nullopt)
                  .ok());
  // An entry whose diff_a is a string and which has no diff_b must be passed over without
  // upsetting the counts below.
  ASSERT_TRUE(r.e().log_op(kConflictReclassifyOpType, std::nullopt, {{"diff_a", "not a list"}}, std::nullopt).ok());
  EXPECT_EQ(r.e().count_reclassify_pair_occurrences("crimson", "scarlet"), 0);
  EXPECT_EQ(r.e().count_reclassify_pair_occurrences("tea_", "navy"), 0);
  EXPECT_EQ(r.e().count_reclassify_pair_occurrences("tea1", "navy"), 1);

  // The first sighting teaches nothing, but its own log entry raises the count to 1, and that is
  // what the next run finds.
  auto first = r.run("my colour is crimson", "my colour is scarlet");
  EXPECT_TRUE(first.learned_members.empty());
  EXPECT_FALSE(first.category_created.has_value());
  EXPECT_EQ(r.e().count_reclassify_pair_occurrences("crimson", "scarlet"), 1);
  // The words have changed sides, the sentence around them is different and the new type is
  // "minor", yet the pair counts as seen before. The category name follows the order of this
  // second conflict: scarlet, then crimson.
  auto second = r.run("the colour was scarlet!", "the colour was crimson", "minor");
  EXPECT_EQ(second.category_created, "learned_scarlet_crimson");
  EXPECT_EQ(second.learned_members, (std::vector<LearnedMember>{{"scarlet", "learned_scarlet_crimson", true},
                                                                 {"crimson", "learned_scarlet_crimson", true}}));
  // The new category is only provisional, although its members are active from the start.
  EXPECT_EQ(text_value(r.e(), "SELECT status FROM substitution_categories WHERE name = ?1", "learned_scarlet_crimson"),
            "provisional");
  EXPECT_EQ(r.member("learned_scarlet_crimson", "crimson", "status"), "active");

  // A category of that name already there (made by a host, or emptied by a
  // reset) takes the words instead of failing on the foreign key.
  ASSERT_TRUE(r.e().learn_category_members("learned_teal_navy", {}, "user_confirmed").ok());
  // This run only leaves the first log entry of the pair; the next one learns from it.
  r.run("paint it teal", "paint it navy");
  auto again = r.run("paint it teal", "paint it navy");
  EXPECT_EQ(again.category_created, "learned_teal_navy");
  EXPECT_EQ(r.member("learned_teal_navy", "navy", "status"), "active");
  EXPECT_EQ(text_value(r.e(), "SELECT status FROM substitution_categories WHERE name = ?1", "learned_teal_navy"),
            "active");

  // Short and stop words are never learned, however often they are seen.
  r.run("the answer is ok", "the answer is no");
  // The first run has already logged the pair, so only the word filter can keep this second one
  // from learning it.
  EXPECT_TRUE(r.run("the answer is ok", "the answer is no").learned_members.empty());
}

TEST(ConflictReclassifyTest, EdgeCasesOfConflictsAndTypes) {
  Reclassify r;
  auto missing = r.e().reclassify_conflict("nope", "minor");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "memory not found: conflict: nope");

  // Neither rid has a memory behind it, so there are no texts to compare. The type still changes
  // and both word lists are logged empty.
  const std::string ghost =
      create_conflict(r.e(), ConflictType::Temporal, "ghost1", "ghost2", {}, {}, "r")->conflict_id;
  // An empty type is accepted and stored as it is, and ranks as low like other names without a
  // priority of their own.
  auto result = r.e().reclassify_conflict(ghost, "");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->old_type, "temporal");
  auto row = *get_conflict(r.e(), ghost);
  EXPECT_EQ(row->conflict_type, "");
  EXPECT_EQ(row->priority, "low");
  auto payload = payloads(r.e(), "conflict_reclassify").back();
  EXPECT_TRUE(payload["diff_a"].empty());
  EXPECT_TRUE(payload["diff_b"].empty());

  // Names are matched exactly: "preference" is high, but "Preference" falls through to low. The
  // first pair fixes the element type for the braced ones after it.
  for (auto [type, priority] : {std::pair{"identity_fact", "critical"}, {"preference", "high"}, {"temporal", "high"},
                                {"consolidation", "medium"}, {"minor", "low"}, {"Preference", "low"}}) {
    EXPECT_STREQ(reclassify_priority(type), priority) << type;
  }
  // Length alone does not decide: aws and run both have three letters, yet only aws is accepted.
  for (auto [word, meaningful] : {std::pair{"aws", true}, {"ok", false}, {"before", false}, {"running", true},
                                  {"e-mail", true}, {"run", false}}) {
    EXPECT_EQ(is_meaningful_reclassify_word(word), meaningful) << word;
  }
}

}  // namespace

}  // namespace conflict_reclassify_tests
