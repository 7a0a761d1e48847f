/*
 * Checks how recall queries become demand tallies and then reported gaps. record_recall_demand
 * folds queries with the same normalised key into one recall_demand row of running sums, and
 * knowledge_gaps filters, averages and orders those rows. One test goes through both calls; the
 * other inserts rows directly to set up ties and malformed tallies.
 */
#include <gtest/gtest.h>

#include "engine/demand.hpp"
#include "recall_fixture.hpp"

namespace demand_tests {

namespace {

using namespace recall_test;

TEST(DemandTest, NormalisationTable) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Marks and spaces come off the end together, so "hello world! ?" loses both marks, while a mark
  // inside the text stays.
  const Case cases[] = {
      {"  What IS   the Plan?? ", "what is the plan"},
      {"hello world! ?", "hello world"},
      {"?!.?", ""},
      {"   ", ""},
      {"why? because", "why? because"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // ÉTÉ → été
      {"E\xCC\x81T\xC3\x89?", "\xC3\xA9t\xC3\xA9"},  // decomposed É: the composed key
      {"caf\xC3\xA9 z\xC3\xBCrich", "caf\xC3\xA9 z\xC3\xBCrich"},
      {"cafe\xCC\x81 zu\xCC\x88rich", "caf\xC3\xA9 z\xC3\xBCrich"},
      {"Where is Bob?!", "where is bob"},
      {"where\t is\n bob", "where is bob"},
      {"a . b .", "a . b"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_query(c.in), c.want) << '"' << c.in << '"';
}

TEST(DemandTest, TalliesAndGaps) {
  RecallStore store(false);
  Keldarium& e = store.e();
  struct Ask {
    const char* text;
    int64_t results;
    double top;
  };
  // The first three share one key and sum to 4 results and a top score of 1.1. The order matters,
  // since the last wording is the one reported.
  const Ask asks[] = {
      {"What is the capital?", 3, 0.5}, {"what is   the capital", 1, 0.3}, {"WHAT IS THE CAPITAL!", 0, 0.3},
      {"asked twice", 2, 0.1},          {"asked twice?", 2, 0.1},           {"well answered", 5, 0.9},
      {"well answered", 5, 0.9},        {"well answered", 5, 0.9},          {"??", 1, 0.0},
  };
  for (const Ask& a : asks) ASSERT_TRUE(record_recall_demand(e, a.text, a.results, a.top).ok());
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM recall_demand"), 3) << "a query of marks only is not noted";

  // Only the capital query passes: 3 asks averaging about 0.37. "well answered" averages 0.9,
  // above 0.4, and "asked twice" has 2 asks, below 3.
  auto gaps = knowledge_gaps(e, 3, 0.4, 20);
  ASSERT_TRUE(gaps.ok());
  ASSERT_EQ(gaps->size(), 1u);
  const KnowledgeGap& g = gaps->front();
  EXPECT_EQ(g.query, "WHAT IS THE CAPITAL!") << "the latest wording";
  EXPECT_EQ(g.count, 3u);
  EXPECT_NEAR(g.avg_top_score, 1.1 / 3, 1e-12);
  EXPECT_NEAR(g.avg_results, 4.0 / 3, 1e-12);

  // A limit of -1 returns all three rows. Two tie at 3 asks, so the lower average comes first.
  auto all = knowledge_gaps(e, 1, 1.0, -1);
  ASSERT_TRUE(all.ok());
  std::vector<std::string> order;
  for (const auto& x : *all) order.push_back(x.query);
  EXPECT_EQ(order, (std::vector<std::string>{"WHAT IS THE CAPITAL!", "well answered", "asked twice?"}));
  auto twice = knowledge_gaps(e, 3, 0.4, 20);
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->size(), 1u) << "asked twice is below the default count";
}

TEST(DemandTest, EqualCountsListWeakestFirstAndRowMapping) {
  RecallStore store(false);
  {
    auto c = store.e().conn();
    // The averages are 0.5 for strong, 0.1 for weak and 0.25 for four; the negative count keeps
    // odd out of the gaps.
    ASSERT_TRUE(c->execute("INSERT INTO recall_demand VALUES ('strong', 'strong', 2, 1.0, 4, 10.0), "
                           "('weak', 'weak', 2, 0.2, 4, 11.0), ('odd', 'odd', -2, 1.0, 10, 12.0), "
                           "('four', 'four', 4, 1.0, 10, 13.0)")
                    .ok());
  }
  auto gaps = knowledge_gaps(store.e(), 2, 1.0, 10);
  ASSERT_TRUE(gaps.ok());
  std::vector<std::string> order;
  for (const auto& g : *gaps) order.push_back(g.query);
  EXPECT_EQ(order, (std::vector<std::string>{"four", "weak", "strong"}));
  EXPECT_EQ(gaps->front().avg_top_score, 0.25);
  EXPECT_EQ(gaps->front().avg_results, 2.5);

  auto c = store.e().conn();
  auto odd = c->query_row("SELECT sample_text, count, sum_top_score, sum_results, last_seen FROM recall_demand "
                          "WHERE query_norm = 'odd'",
                          [](const sql::Stmt& st) { return read_knowledge_gap(st); });
  // The outer result is the query's, the inner one the row mapper's.
  ASSERT_TRUE(odd.ok() && odd->ok());
  EXPECT_EQ((*odd)->count, 0u);
  EXPECT_EQ((*odd)->avg_top_score, 1.0) << "divides by 1";
  // Text in a numeric column must fail the mapping, not the query.
  ASSERT_TRUE(c->execute("UPDATE recall_demand SET sum_results = 'x' WHERE query_norm = 'odd'").ok());
  auto bad = c->query_row("SELECT sample_text, count, sum_top_score, sum_results, last_seen FROM recall_demand "
                          "WHERE query_norm = 'odd'",
                          [](const sql::Stmt& st) { return read_knowledge_gap(st); });
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(bad->ok());
}

}  // namespace

}  // namespace demand_tests
