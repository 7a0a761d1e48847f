/*
 * Pins down the edge cases of the helpers that recall uses to filter, order, weigh and count
 * memories. No engine is opened: the rows are built in memory and the results compared directly.
 * Much of it is about limits that are easy to shift by accident: thresholds and time windows with
 * both ends included, ties that keep their input order, NaN values, and statuses that a filter
 * option does or does not let in.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/recall_filters.hpp"

namespace recall_filters_tests {

namespace {

using namespace keldarium;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

ScoringRow row(double importance, double valence, const char* status = "active", double created_at = 100.0) {
  ScoringRow r;
  r.importance = importance;
  r.valence = valence;
  r.consolidation_status = status;
  r.memory_type = "episodic";
  r.namespace_ = "default";
  r.domain = "general";
  r.source = "user";
  r.created_at = created_at;
  return r;
}

TEST(RecallFiltersTest, CacheScanBoundaries) {
  TextSet seen{"seen"};
  RecallFilters window;
  window.time_window = TimeWindow{100.0, 200.0};
  struct Case {
    const char* name;
    ScoringRow r;
    const char* rid;
    RecallFilters f;
    bool sentiment, rescue;
  };
  // With a mood of 1.0 and a rescue threshold of 0.5, a valence of 0.4 is just enough for the
  // sentiment scan and 0.39 is not, while the rescue scan accepts either. A NaN importance fails
  // both, so the sentiment scan looks at importance as well.
  const Case cases[] = {
      {"valence 0.4 and importance 0.5 exactly", row(0.5, 0.4), "m", {}, true, true},
      {"valence 0.39", row(0.9, 0.39), "m", {}, false, true},
      {"valence against the mood", row(0.9, -0.8), "m", {}, false, true},
      {"already a result", row(0.9, 0.8), "seen", {}, false, false},
      {"consolidated", row(0.9, 0.8, "consolidated"), "m", {}, false, false},
      {"window start is inclusive", row(0.9, 0.8, "active", 100.0), "m", window, true, true},
      {"window end is inclusive", row(0.9, 0.8, "active", 200.0), "m", window, true, true},
      {"NaN time fails the scans", row(0.9, 0.8, "active", kNaN), "m", window, false, false},
      {"NaN importance", row(kNaN, 0.8), "m", {}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sentiment_candidate_filter(c.rid, c.r, c.f, seen, 1.0), c.sentiment) << c.name;
    EXPECT_EQ(rescue_candidate_filter(c.rid, c.r, c.f, seen, 0.5), c.rescue) << c.name;
  }
  // The vector and graph stages reject start > t or t > end, so NaN passes.
  EXPECT_TRUE(vector_candidate_filter(row(0.9, 0.8, "active", kNaN), window));
  // The option lets in consolidated rows but not tombstoned ones.
  EXPECT_TRUE(vector_candidate_filter(row(0.9, 0.8, "consolidated"), RecallFilters{.include_consolidated = true}));
  EXPECT_FALSE(vector_candidate_filter(row(0.9, 0.8, "tombstoned"), RecallFilters{.include_consolidated = true}));
}

TEST(RecallFiltersTest, OrderingsAreStableAndTotal) {
  // Scores go from high to low with NaN last, since a plain comparison with NaN is not a valid
  // ordering for a standard sort. a and c tie at 0.5 and keep their input order.
  std::vector<KeyedCandidate> keyed = {{"a", 0.5}, {"b", 0.7}, {"c", 0.5}, {"n", kNaN}, {"d", 0.9}};
  sort_keyed_candidates(keyed);
  std::vector<std::string> order;
  for (auto& k : keyed) order.push_back(k.rid);
  EXPECT_EQ(order, (std::vector<std::string>{"d", "b", "a", "c", "n"}));

  std::vector<RecallResult> results(4);
  const double certainty[] = {0.2, 0.9, 0.2, kNaN};
  const double created[] = {5, 1, 9, 7};
  for (size_t i = 0; i < results.size(); ++i) {
    results[i].rid = std::to_string(i);
    results[i].certainty = certainty[i];
    results[i].created_at = created[i];
  }
  auto rids = [&] {
    std::string s;
    for (auto& r : results) s += r.rid;
    return s;
  };
  // Results 0 and 2 tie at 0.2 and stay in that order although 2 is the newer one.
  sort_recall_results_by_certainty(results);
  EXPECT_EQ(rids(), "1023");
  sort_recall_results_by_recency(results);
  EXPECT_EQ(rids(), "2301");
}

TEST(RecallFiltersTest, SpecificityWeightsAndResponseHelpers) {
  // Names are folded to lower case, so Rust and rust share one entry, which takes the count of 20:
  // 1 / (1 + ln 20) is about 0.25. A count of 0 has no finite logarithm and weighs 1.0.
  auto w = entity_specificity_weights({{"Rust", "tech", 1}, {"rust", "tech", 20}, {"Ten", "x", 10}, {"Zero", "x", 0}});
  ASSERT_EQ(w.size(), 3u);
  EXPECT_DOUBLE_EQ(w["rust"], 1.0 / (1.0 + std::log(20.0)));
  EXPECT_NEAR(w["ten"], 0.3028, 1e-4);
  EXPECT_EQ(w["zero"], 1.0);

  ScoringMap cache;
  cache["a"] = row(0.5, 0);
  cache["b"] = row(0.5, 0, "consolidated");
  cache["c"] = row(0.5, 0);
  cache["c"].domain = "work";
  cache["d"] = row(0.5, 0, "tombstoned");
  cache["d"].domain = "travel";
  EXPECT_EQ(count_response_candidates(cache, {}), 2u);
  EXPECT_EQ(count_response_candidates(cache, {.include_consolidated = true}), 3u);
  EXPECT_EQ(count_response_candidates(cache, {.domain = "work"}), 1u);
  // The time window counts as the recall applies it: ends included.
  cache["a"].created_at = 100.0;
  cache["c"].created_at = 200.0;
  // b is also created at 100 but is consolidated, so up to 150 only a counts.
  EXPECT_EQ(count_response_candidates(cache, {.time_window = TimeWindow{100.0, 150.0}}), 1u);
  EXPECT_EQ(count_response_candidates(cache, {.time_window = TimeWindow{100.0, 200.0}}), 2u);
  EXPECT_EQ(count_response_candidates(cache, {.time_window = TimeWindow{200.0, 100.0}}), 0u);
  // Domains come from rows of any status here: travel is held only by the tombstoned d.
  EXPECT_EQ(cache_domains(cache, std::nullopt), (TextSet{"general", "work", "travel"}));
  // general is not offered as a hint, even though the second set does not name it.
  EXPECT_TRUE(hint_domains(TextSet{"general"}, TextSet{}).empty());
  EXPECT_EQ(hint_domains(TextSet{"general", "work", "travel"}, TextSet{"work"}), std::vector<std::string>{"travel"});

  std::vector<RecallResult> results(4);
  for (size_t i = 0; i < results.size(); ++i) results[i].rid = std::string(1, static_cast<char>('a' + i));
  drop_original_results(results, TextSet{"b", "d", "x"});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].rid + results[1].rid, "ac");
  EXPECT_EQ(numbered_placeholders(0, 3), (std::vector<std::string>{"?1", "?2", "?3"}));
  EXPECT_TRUE(numbered_placeholders(0, 0).empty());
}

}  // namespace

}  // namespace recall_filters_tests
