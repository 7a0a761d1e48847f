/*
 * Checks the engine's substitution vocabulary: what a new store starts with, how learning adds to
 * it and how a reset takes the additions away again. The tests build a RecallStore, call the
 * engine and compare up to three views of the result: the returned count or error, the listings,
 * and the operation log. These views must agree, above all after a refused call, which may leave
 * neither a row nor a log entry.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "conflict_fixture.hpp"
#include "engine/substitution.hpp"
#include "recall_fixture.hpp"

namespace conflict_vocabulary_tests {

namespace {

using namespace conflict_test;
using recall_test::RecallStore;

// Returns a pointer into the vector passed in, so that vector must outlive the use of the result.
// The tests keep the listing in a local variable or read the result within the same expression. A
// name that is not listed gives nullptr.
const SubstitutionCategory* category_named(const std::vector<SubstitutionCategory>& all, const std::string& name) {
  for (const auto& c : all)
    if (c.name == name) return &c;
  return nullptr;
}

TEST(ConflictVocabularyTest, SeedListingsAndLookups) {
  RecallStore store(false);
  Keldarium& e = store.e();
  auto cats = e.substitution_categories();
  ASSERT_TRUE(cats.ok()) << cats.error().display();
  ASSERT_EQ(cats->size(), 8u);
  EXPECT_TRUE(std::is_sorted(cats->begin(), cats->end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
  const SubstitutionCategory* cloud = category_named(*cats, "cloud_providers");
  ASSERT_NE(cloud, nullptr);
  EXPECT_EQ(cloud->member_count, 8);
  EXPECT_EQ(cloud->status, "active");
  EXPECT_EQ(cloud->conflict_mode, "exclusive");

  auto members = e.substitution_members("cloud_providers");
  ASSERT_TRUE(members.ok());
  ASSERT_EQ(members->size(), 8u);
  EXPECT_EQ(members->front().token_normalized, "aws") << "ties on confidence go by token";
  EXPECT_EQ(members->front().token_display, "AWS");
  EXPECT_EQ(members->front().category_name, "cloud_providers");
  EXPECT_EQ(members->front().source, "seed");
  // An unknown category lists as empty and is not an error, whereas resetting one is refused.
  auto none = e.substitution_members("no_such_category");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  auto found = e.find_member_category("gcp");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first, cloud->id);
  EXPECT_EQ(found->second, "cloud_providers");
  EXPECT_FALSE(e.find_member_category("GCP").has_value()) << "tokens compare byte for byte";
  EXPECT_FALSE(e.find_member_category("nothing").has_value());

  const auto stamp = e.clock().tick().to_bytes();
  auto orphan = e.add_member_to_category("no-such-id", "x", "x", 0.9, "user_confirmed", 1.0, stamp, e.actor_id());
  ASSERT_FALSE(orphan.ok()) << "the foreign key refuses a member without a category";
  EXPECT_EQ(orphan.error().kind(), ErrorKind::Database);
  // The token is already a seed member, so the call succeeds with false. The source read back is
  // still "seed", not the one offered here, which shows that the row was not overwritten.
  auto again = e.add_member_to_category(cloud->id, "aws", "Aws", 0.1, "user_confirmed", 1.0, stamp, e.actor_id());
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(text_value(e, "SELECT source FROM substitution_members WHERE token_normalized = ?1", "aws"), "seed");
}

TEST(ConflictVocabularyTest, LearningCreatesAddsAndLogs) {
  RecallStore store(false);
  Keldarium& e = store.e();
  // A new name: the category first, then the members; suggested members wait.
  auto n = e.learn_category_members("colours", {{"Red", 0.7}, {"blue", 0.8}}, kSuggestedMemberSource);
  ASSERT_TRUE(n.ok()) << n.error().display();
  EXPECT_EQ(*n, 2u);
  // Two members went in, yet there is a single member_add: the entry describes the call, not a
  // member.
  EXPECT_EQ(op_types(e), (std::vector<std::string>{"category_create", "member_add"}));
  auto created = payloads(e, "category_create");
  EXPECT_EQ(created[0]["name"], "colours");
  EXPECT_EQ(created[0]["source"], "llm_suggested");
  const std::string id = created[0]["category_id"];
  const auto cats = *e.substitution_categories();
  const SubstitutionCategory* colours = category_named(cats, "colours");
  ASSERT_NE(colours, nullptr);
  EXPECT_EQ(colours->id, id);
  EXPECT_EQ(colours->status, "active");
  EXPECT_EQ(colours->conflict_mode, "exclusive");
  EXPECT_EQ(colours->member_count, 0) << "pending members are not counted";
  EXPECT_FALSE(e.find_member_category("red").has_value());
  auto listed = e.substitution_members("colours");
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].token_normalized, "blue");
  EXPECT_EQ((*listed)[1].token_normalized, "red");
  EXPECT_EQ((*listed)[1].token_display, "Red");
  EXPECT_EQ((*listed)[1].status, "pending");

  // Known tokens, in any case, are ignored and stay pending; an empty list
  // still logs; the existing category is not created again.
  n = e.learn_category_members("colours", {{"RED", 1.0}, {"green", 0.9}}, "user_confirmed");
  // Of the two tokens only green is new, so 1 comes back, while total_submitted in the log still
  // says 2.
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(text_value(e, "SELECT status FROM substitution_members WHERE token_normalized = ?1", "red"), "pending");
  n = e.learn_category_members("colours", {}, "user_confirmed");
  EXPECT_EQ(*n, 0u);
  auto adds = payloads(e, "member_add");
  ASSERT_EQ(adds.size(), 3u);
  EXPECT_EQ(adds[1], (nlohmann::json{{"category_id", id}, {"category_name", "colours"}, {"members_added", 1},
                                     {"source", "user_confirmed"}, {"total_submitted", 2}}));
  EXPECT_EQ(adds[2]["members_added"], 0);
  EXPECT_EQ(adds[2]["total_submitted"], 0);
  EXPECT_EQ(payloads(e, "category_create").size(), 1u);
  // Only green counts: learned as user_confirmed, it is active at once, while blue and red still
  // wait.
  EXPECT_EQ(category_named(*e.substitution_categories(), "colours")->member_count, 1);

  // A confidence outside 0..1 (or not a number), a blank token or a blank
  // category name fails the check before anything is written: neither the
  // members ahead of it nor a category the call would create stay, and
  // nothing is logged.
  struct Bad {
    const char* category;
    std::vector<std::pair<std::string, double>> members;
    const char* error;
  };
  const size_t ops = op_types(e).size();
  // The message names the first bad member: for moods that is the blank token at index 1, not the
  // 2.0 at index 2. Blank covers the wide space U+3000 as well as tab and space.
  for (const Bad& b :
       {Bad{"colours", {{"teal", 0.5}, {"cyan", 1.5}},
            "invalid input: learn_category_members: members[1]: confidence must be between 0 and 1, got 1.5"},
        Bad{"shapes", {{"disc", 0.5}, {"cone", -0.1}},
            "invalid input: learn_category_members: members[1]: confidence must be between 0 and 1, got -0.1"},
        Bad{"sizes", {{"tiny", 0.5}, {"huge", std::nan("")}},
            "invalid input: learn_category_members: members[1]: confidence must be between 0 and 1, got nan"},
        Bad{"moods", {{"calm", 0.5}, {" \t\u3000", 0.5}, {"glad", 2.0}},
            "invalid input: learn_category_members: members[1]: token must not be blank"},
        Bad{"", {{"calm", 0.5}}, "invalid input: learn_category_members: category_name must not be blank"},
        Bad{"\n", {{"calm", 0.5}}, "invalid input: learn_category_members: category_name must not be blank"}}) {
    SCOPED_TRACE(b.category);
    auto bad = e.learn_category_members(b.category, b.members, "user_confirmed");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display(), b.error);
    // The first member is valid in each of these lists, so finding it in the table would mean that
    // rows were written ahead of the check.
    EXPECT_EQ(text_value(e, "SELECT COUNT(*) FROM substitution_members WHERE token_normalized = ?1",
                         b.members.front().first),
              "0");
    // colours was learned earlier and must stay; the other names would be listed only if the
    // refused call had created them.
    const bool existed = std::string(b.category) == "colours";
    EXPECT_EQ(category_named(*e.substitution_categories(), b.category) != nullptr, existed);
  }
  EXPECT_EQ(op_types(e).size(), ops);
}

TEST(ConflictVocabularyTest, ResetKeepsSeedMembersOnly) {
  RecallStore store(false);
  Keldarium& e = store.e();
  // Two kinds of additions to remove: a confirmed member in a seeded category, and pending members
  // in a category that has no seed at all.
  ASSERT_TRUE(e.learn_category_members("databases", {{"duckdb", 0.9}}, "user_confirmed").ok());
  ASSERT_TRUE(e.learn_category_members("pets", {{"cat", 0.9}, {"dog", 0.9}}, kSuggestedMemberSource).ok());
  struct Case {
    const char* name;
    uint64_t removed;
    int64_t count_after;
  };
  // The order matters: the second databases row resets a category that is already back at its 15
  // seed members, removes 0 and still succeeds. pets reports 2 removed although its count was 0
  // before as well, since pending members are not counted.
  const Case cases[] = {{"databases", 1, 15}, {"databases", 0, 15}, {"pets", 2, 0}};
  for (const Case& c : cases) {
    auto n = e.reset_category_to_seed(c.name);
    ASSERT_TRUE(n.ok()) << n.error().display();
    EXPECT_EQ(*n, c.removed) << c.name;
    const auto all = *e.substitution_categories();
    const SubstitutionCategory* cat = category_named(all, c.name);
    ASSERT_NE(cat, nullptr) << "the category row stays";
    EXPECT_EQ(cat->member_count, c.count_after) << c.name;
    // A reset that removes nothing is logged too: were it silent, the last entry would still say 1
    // member removed.
    auto logged = payloads(e, "category_reset").back();
    EXPECT_EQ(logged["category_name"], c.name);
    EXPECT_EQ(logged["members_removed"], c.removed);
    EXPECT_EQ(logged["category_id"], cat->id);
  }
  const size_t ops = op_types(e).size();
  auto missing = e.reset_category_to_seed("nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "memory not found: category: nothing");
  EXPECT_EQ(op_types(e).size(), ops);
}

}  // namespace

}  // namespace conflict_vocabulary_tests
