// Recall's keyword stage and cold pass: the boost reaching a result once
// however often the stage meets it, the new full-text candidates with their
// floors and filters, the cold pass taking only never-accessed memories while
// the best score is weak, a graph name carrying FTS5 syntax, both stages
// staying off on an engine that encrypts at rest, and a failing search
// failing the call while the statements run beside it.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/keyword.hpp"
#include "recall_fixture.hpp"

namespace recall_keyword_tests {

namespace {

using namespace recall_test;

const std::vector<float> kE1{1, 0, 0, 0};

size_t count_why(const RecallResult& r, const std::string& text) {
  return static_cast<size_t>(std::count(r.why_retrieved.begin(), r.why_retrieved.end(), text));
}

const RecallResult* find_rid(const std::vector<RecallResult>& list, const std::string& rid) {
  for (const RecallResult& r : list)
    if (r.rid == rid) return &r;
  return nullptr;
}

TEST(RecallKeywordStage, BoostOnceAndNewCandidatesWithTheirFloors) {
  RecallStore s(false);
  s.add({.rid = "found", .vec = at_cosine(0.9), .importance = 0.3, .text = "budget review for spring"});
  s.add({.rid = "fresh", .vec = at_cosine(0.4), .importance = 0.3, .text = "the budget sheet"});
  s.add({.rid = "faint", .vec = at_cosine(0.01), .importance = 0.3, .text = "budget faint echo"});
  s.add({.rid = "old", .vec = at_cosine(0.6), .importance = 0.3, .age_secs = 30 * kDay, .text = "old budget"});
  s.add({.rid = "novec", .vec = {}, .importance = 0.3, .text = "budget without vector"});
  s.add({.rid = "other", .vec = at_cosine(0.5), .importance = 0.3, .text = "garden party"});

  RecallFilters f;
  f.time_window = TimeWindow{now_secs() - kDay, now_secs() + kDay};
  StageContext sc(s.e(), kE1, 5, f, std::string("budget"));
  ResultList list = {score_candidate(sc.ctx, "found", RecallStore::row_of({.importance = 0.3}, sc.ctx.now), 0.9)};
  const double base = list[0].score;

  ASSERT_TRUE(keyword_stage(sc.ctx, list).ok());
  ASSERT_TRUE(keyword_stage(sc.ctx, list).ok());  // a second meeting changes nothing

  // "novec" has no vector (a memory received from a peer and not embedded
  // yet): its words found it, so it is a candidate at similarity 0.
  EXPECT_EQ(rids_of(list), (std::vector<std::string>{"found", "fresh", "novec"}));
  EXPECT_NEAR(list[0].score, base + 0.2 * 0.31, 1e-12);
  EXPECT_EQ(count_why(list[0], "keyword_match"), 1u);
  EXPECT_EQ(count_why(list[0], "fts_sourced"), 0u);

  const RecallResult& fresh = list[1];
  const RecallResult plain = score_candidate(sc.ctx, "fresh", *s.e().scoring_cache().get("fresh"), fresh.scores.similarity);
  EXPECT_NEAR(fresh.scores.similarity, 0.4, 1e-6);
  EXPECT_NEAR(fresh.score, plain.score + (1.0 - fresh.scores.similarity) * 0.31, 1e-12);
  EXPECT_EQ(count_why(fresh, "keyword_match"), 1u);
  EXPECT_EQ(fresh.why_retrieved.back(), "fts_sourced");

  const RecallResult& novec = list[2];
  const RecallResult unboosted = score_candidate(sc.ctx, "novec", *s.e().scoring_cache().get("novec"), 0.0);
  EXPECT_EQ(novec.scores.similarity, 0.0);
  EXPECT_NEAR(novec.score, unboosted.score + 1.0 * 0.31, 1e-12);
  EXPECT_EQ(novec.why_retrieved.back(), "fts_sourced");
}

TEST(RecallKeywordStage, BoostReachesAVectorHitOnceThroughRecall) {
  RecallStore s(false);
  s.add({.rid = "a", .vec = at_cosine(0.9), .importance = 0.3, .text = "budget review"});
  s.add({.rid = "b", .vec = at_cosine(0.8), .importance = 0.3, .text = "garden party"});

  auto without = s.recall(kE1, 5);
  auto with = s.recall(kE1, 5, {}, std::string("budget"));
  ASSERT_TRUE(without.ok() && with.ok());
  const RecallResult* a0 = find_rid(*without, "a");
  const RecallResult* a1 = find_rid(*with, "a");
  const RecallResult* b1 = find_rid(*with, "b");
  ASSERT_TRUE(a0 && a1 && b1);
  EXPECT_NEAR(a1->score - a0->score, 0.2 * 0.31, 1e-6);
  EXPECT_EQ(count_why(*a1, "keyword_match"), 1u);
  EXPECT_EQ(count_why(*b1, "keyword_match"), 0u);
}

// The keyword statements run beside the vector search: a search that fails
// still fails the call with its own error, and the next call finds the words.
TEST(RecallKeywordStage, SearchErrorSurfacesWhileTheStatementsRunBeside) {
  RecallStore s(false);
  s.add({.rid = "a", .vec = kE1, .importance = 0.9, .text = "budget review"});
  for (int i = 0; i < 3; ++i) {
    auto wrong = s.recall({1, 0, 0}, 5, {}, std::string("budget"));
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind(), ErrorKind::InvalidInput);
    auto found = s.recall(kE1, 5, {}, std::string("budget"));
    ASSERT_TRUE(found.ok()) << found.error().display();
    const RecallResult* a = find_rid(*found, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(count_why(*a, "keyword_match"), 1u);
  }
}

TEST(RecallColdPass, OnlyNeverAccessedMatchesWhileTheBestScoreIsWeak) {
  RecallStore s(false);
  s.add({.rid = "fresh", .vec = at_cosine(0.5), .importance = 0.4, .text = "quarterly figures"});
  s.add({.rid = "seen", .vec = at_cosine(0.5), .importance = 0.9, .access_count = 1, .text = "quarterly totals"});
  s.add({.rid = "faint", .vec = at_cosine(0.05), .importance = 0.9, .text = "quarterly faint"});
  s.add({.rid = "other", .vec = at_cosine(0.5), .importance = 0.9, .text = "garden party"});

  // "most" is a keyword stop word but a cold-pass term.
  for (const std::string text : {"quarterly", "most quarterly"}) {
    SCOPED_TRACE(text);
    StageContext sc(s.e(), kE1, 5, {}, text);
    ResultList list;
    ASSERT_TRUE(cold_pass(sc.ctx, list).ok());
    ASSERT_EQ(rids_of(list), (std::vector<std::string>{"fresh"}));
    const RecallResult plain =
        score_candidate(sc.ctx, "fresh", *s.e().scoring_cache().get("fresh"), list[0].scores.similarity);
    EXPECT_NEAR(list[0].score, plain.score + 0.15 * 0.4, 1e-12);
    EXPECT_EQ(list[0].why_retrieved.back(), "cold_memory");

    // Run again: the found memory is in the list already.
    ASSERT_TRUE(cold_pass(sc.ctx, list).ok());
    EXPECT_EQ(list.size(), 1u);
  }

  // The pass runs only below a best score of 0.55; a NaN score is ignored.
  struct Case {
    double best;
    bool runs;
  };
  for (const Case& c : {Case{0.549, true}, Case{0.55, false}, Case{0.9, false}, Case{std::nan(""), true}}) {
    SCOPED_TRACE(c.best);
    StageContext sc(s.e(), kE1, 5, {}, std::string("quarterly"));
    RecallResult top;
    top.rid = "top";
    top.score = c.best;
    ResultList list = {top};
    ASSERT_TRUE(cold_pass(sc.ctx, list).ok());
    EXPECT_EQ(list.size(), c.runs ? 2u : 1u);
  }
}

// A person's name from the graph carrying an apostrophe and a hyphen joins
// the terms of a group query; the stage must still find the memories through
// recall rather than lose every statement to an FTS5 syntax error.
TEST(RecallKeywordStage, StoredNameWithFtsSyntaxDoesNotEmptyTheStage) {
  RecallStore s(false);
  s.add_entity("Phoenix", "project");
  s.add_entity("Dara O'Brien-Smith's", "person");
  {
    std::unique_lock lock(s.e().graph_lock());
    s.e().graph_index()->add_edge("Phoenix", "Dara O'Brien-Smith's", 1.0f);
  }
  s.add({.rid = "notes", .vec = at_cosine(0.9), .importance = 0.3,
         .text = "Phoenix team update from Dara O'Brien-Smith's desk"});
  s.add({.rid = "other", .vec = at_cosine(0.8), .importance = 0.3, .text = "Phoenix launch checklist"});

  auto got = s.recall(kE1, 5, {}, std::string("Phoenix team update"));
  ASSERT_TRUE(got.ok());
  for (const std::string rid : {"notes", "other"}) {
    const RecallResult* r = find_rid(*got, rid);
    ASSERT_TRUE(r) << rid;
    EXPECT_EQ(count_why(*r, "keyword_match"), 1u) << rid;
  }
}

// With encryption at rest the index holds ciphertext. A plain-text entry is
// planted in it so that a stage that ran anyway would find the memory.
class RecallKeywordEncryption : public ::testing::TestWithParam<bool> {};

TEST_P(RecallKeywordEncryption, BothStagesOffWhenEncrypting) {
  const bool encrypted = GetParam();
  RecallStore s(encrypted);
  s.add({.rid = "kw", .vec = at_cosine(0.5), .importance = 0.3, .text = "budget review"});
  if (encrypted) {
    auto c = s.e().conn();
    auto n = c->execute(
        "INSERT INTO memories_fts(rowid, text) SELECT rowid, 'budget review' FROM memories WHERE rid = 'kw'");
    ASSERT_TRUE(n.ok()) << n.error().display();
  }
  StageContext sc(s.e(), kE1, 5, {}, std::string("budget"));
  ResultList keyword;
  ASSERT_TRUE(keyword_stage(sc.ctx, keyword).ok());
  ResultList cold;
  ASSERT_TRUE(cold_pass(sc.ctx, cold).ok());
  EXPECT_EQ(keyword.size(), encrypted ? 0u : 1u);
  EXPECT_EQ(cold.size(), encrypted ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Encryption, RecallKeywordEncryption, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

}  // namespace

}  // namespace recall_keyword_tests
