// The mood stage rules out the ids the list already holds only among the
// rows its column tests leave, with a filter of those rows' tails over the
// list's ids; the reference below is the stage as it was, with a set of
// every listed id (results and dropped ones) tested on each row during the
// scan. On generated stores of both moods, with ties of keys across the cut,
// consolidated rows, listed and dropped candidates, encryption and each
// filter, the two must leave exactly the same list.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/recall_filters.hpp"
#include "recall_fixture.hpp"

namespace recall_test {
namespace recall_mood_tests {
namespace {

Status reference_sentiment_stage(const RecallContext& ctx, ResultList& list) {
  TextSet seen = result_rids(list);
  std::vector<KeyedCandidate> keyed =
      ctx.engine.scoring_cache().scan(ctx.cold, [&](const ScoringMap&, const ScoringColumns& cols, bool) {
        std::vector<KeyedCandidate> out;
        for (size_t pos = 0; pos < cols.size(); ++pos) {
          const ScoringEntry& e = *cols.entry[pos];
          if (sentiment_candidate_filter(e.first, e.second, ctx.filters, seen, ctx.mood))
            out.push_back({e.first, sentiment_candidate_key(e.second)});
        }
        return out;
      });
  sort_keyed_candidates(keyed);
  if (keyed.size() > 30) keyed.resize(30);
  if (keyed.empty()) return {};
  std::vector<std::string> ids;
  for (KeyedCandidate& k : keyed) ids.push_back(std::move(k.rid));
  KD_TRY(StoredVectors vectors, fetch_vectors(ctx, ids));
  ctx.engine.scoring_cache().read([&](const ScoringMap& cache) {
    for (const std::string& rid : ids) {
      auto it = cache.find(rid);
      auto v = vectors.find(rid);
      if (it == cache.end() || !v) continue;
      double similarity = scoring::cosine_similarity(ctx.query, *v);
      if (similarity < 0.02) continue;
      const ScoringRow& row = it->second;
      RecallResult r = score_candidate(ctx, rid, row, similarity);
      r.score += 0.2 * std::fabs(row.valence) * row.importance;
      r.why_retrieved.emplace_back("valence_match");
      list.push_back(std::move(r));
    }
    return 0;
  });
  return {};
}

struct MoodCase {
  const char* name;
  bool encrypted;
  double mood;
  bool tied;       // few distinct valences and importances: long runs of equal keys
  size_t listed;   // every listed-th memory starts as a result (0: none)
  size_t dropped;  // every dropped-th memory starts as a dropped result (0: none)
  RecallFilters filters;
};

// 1500 memories (ids of the generated form, so that tails differ only in
// their last bytes) of both signs of valence around the floors, a tenth
// consolidated, in two namespaces and two types, of several ages and
// certainties; some without a vector in the index.
void fill(RecallStore& store, std::mt19937& rng, bool tied) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 1500; ++i) {
    MemorySpec m;
    char rid[40];
    std::snprintf(rid, sizeof rid, "0190a3c2-7d1e-7b3f-9c2d-%012d", 7919 * i);
    m.rid = rid;
    m.vec = {static_cast<float>(unit(rng) - 0.2), static_cast<float>(unit(rng)), static_cast<float>(unit(rng) - 0.5),
             static_cast<float>(unit(rng) - 0.5)};
    double sign = i % 3 == 0 ? -1.0 : 1.0;
    m.valence = sign * (tied ? 0.4 + 0.2 * (i % 3) : 0.3 + 0.7 * unit(rng));
    m.importance = tied ? 0.5 + 0.25 * (i % 2) : 0.4 + 0.6 * unit(rng);
    m.status = i % 10 == 7 ? "consolidated" : "active";
    m.ns = i % 4 == 0 ? "other" : "default";
    m.type = i % 5 == 0 ? "semantic" : "episodic";
    m.age_secs = 3600.0 * (1 + i % 9);
    m.certainty = 0.5 + 0.1 * (i % 5);
    m.indexed = i % 11 != 0;
    store.add(m);
    if (i % 100 == 99) store.compact();  // room in the delta buffer
  }
  store.compact();
}

RecallFilters mood_filters(std::optional<std::string> ns, std::optional<std::string> type, bool window,
                           std::optional<double> certainty) {
  RecallFilters f;
  f.namespace_ = std::move(ns);
  f.memory_type = std::move(type);
  if (window) f.time_window = TimeWindow{now_secs() - 4.5 * 3600, now_secs()};
  f.certainty_min = certainty;
  return f;
}

class MoodStageTest : public ::testing::TestWithParam<MoodCase> {};

TEST_P(MoodStageTest, SameListAsTheStageWithASetOfListedIds) {
  const MoodCase& c = GetParam();
  std::mt19937 rng(4321);
  RecallStore store(c.encrypted);
  fill(store, rng, c.tied);
  StageContext sc(store.e(), {0.5f, 0.5f, 0.1f, -0.2f}, 10, c.filters, std::string("a query"), c.mood);
  ResultList start;
  std::vector<std::string> listed_rids;
  store.e().scoring_cache().read([&](const ScoringMap& cache) {
    for (const auto& [rid, row] : cache) {
      // By a byte of the id's tail, so that both kinds fall everywhere in
      // the key order.
      const size_t pick = static_cast<unsigned char>(rid[rid.size() - 2]) * 31u + static_cast<unsigned char>(rid.back());
      if (c.listed && pick % c.listed == 0) {
        start.push_back(score_candidate(sc.ctx, rid, row, 0.3));
        listed_rids.push_back(rid);
      } else if (c.dropped && pick % c.dropped == 1) {
        start.dropped.push_back(start.ids.add(rid));
      }
    }
    return 0;
  });
  ResultList ours = start, reference = start;
  ASSERT_TRUE(sentiment_stage(sc.ctx, ours).ok());
  ASSERT_TRUE(reference_sentiment_stage(sc.ctx, reference).ok());
  ASSERT_EQ(rids_of(ours), rids_of(reference));
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i].score, reference[i].score) << ours[i].rid;
    EXPECT_TRUE(ours[i].scores == reference[i].scores) << ours[i].rid;
    EXPECT_EQ(ours[i].why_retrieved, reference[i].why_retrieved) << ours[i].rid;
  }
  // The stage added memories, none of them listed or dropped before.
  ASSERT_GT(ours.size(), start.size());
  for (size_t i = start.size(); i < ours.size(); ++i) {
    EXPECT_EQ(std::find(listed_rids.begin(), listed_rids.end(), ours[i].rid), listed_rids.end()) << ours[i].rid;
    EXPECT_EQ(std::find(start.dropped.begin(), start.dropped.end(), ours[i].rid), start.dropped.end())
        << ours[i].rid;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, MoodStageTest,
    ::testing::Values(MoodCase{"PositiveNothingListed", false, 0.8, false, 0, 0, {}},
                      MoodCase{"NegativeTiedListedAndDropped", false, -0.7, true, 3, 3, {}},
                      MoodCase{"PositiveTiedMostDropped", true, 0.9, true, 7, 2, {}},
                      MoodCase{"Namespace", false, 0.6, true, 5, 4, mood_filters("other", {}, false, {})},
                      MoodCase{"TypeAndWindow", true, -0.9, false, 4, 3, mood_filters({}, "episodic", true, {})},
                      MoodCase{"Certainty", false, 0.75, true, 6, 2, mood_filters("default", {}, false, 0.7)}),
    [](const ::testing::TestParamInfo<MoodCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace recall_mood_tests
}  // namespace recall_test
