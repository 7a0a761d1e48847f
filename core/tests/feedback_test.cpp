// Recall feedback and the learning pass: the stored reports, the loss and its
// pairs, the similarity estimate, the threshold of twenty reports, passes
// that store nothing, a pass that stores, the step limits, two passes from
// the same weights, and a store whose weights row was deleted.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "base/blob.hpp"
#include "engine/feedback.hpp"
#include "engine/learning.hpp"
#include "engine/mod.hpp"
#include "time.hpp"

namespace feedback_tests {

namespace {

using namespace keldarium;
using namespace keldarium::learning;

// Opens an empty in-memory engine for vectors of four components, so a query vector must have
// exactly four floats to be accepted. With `sealed` set it passes a key, and the engine then
// stores query texts and vectors encrypted.
std::unique_ptr<Keldarium> open_engine(bool sealed = false) {
  std::optional<Key> key;
  if (sealed) key = Key{5, 4, 3};
  auto e = Keldarium::open(":memory:", 4, key);
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().display());
  return std::move(e).value();
}

// Leaves decay, recency and valence at the struct's own defaults; a test that needs them sets them
// on the returned value.
FeedbackFeatures feature(const char* feedback, double similarity, uint32_t group, double importance = 0.0) {
  FeedbackFeatures f;
  f.feedback = feedback;
  f.similarity = similarity;
  f.group = group;
  f.importance = importance;
  return f;
}

// A failed query gives -1, which no COUNT(*) can return, so the caller's comparison fails as well
// as the check here.
int64_t count(Keldarium& e, const std::string& sql) {
  auto c = e.conn();
  auto n = c->query_row(sql, [](const sql::Stmt& st) { return st.get_int(0); });
  EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().display());
  return n.ok() ? *n : -1;
}

// A cached memory of the given age and importance.
void cache(Keldarium& e, const std::string& rid, double importance, double age_secs) {
  const double now = now_secs();
  ScoringRow r;
  // Creation and last access lie equally far back. With the half life of 604800 seconds (seven
  // days), the age of 30 * 86400 used below is a little over four half lives.
  r.created_at = now - age_secs;
  r.last_access = now - age_secs;
  r.importance = importance;
  r.half_life = 604800.0;
  r.consolidation_status = "active";
  // The row goes straight into the scoring cache and no memory is recorded. That is enough for the
  // learning pass, which takes the features of a reported memory from this cache.
  e.scoring_cache().insert(rid, r);
}

TEST(LearningMath, PredictionIsTheMoodlessCompositeScore) {
  const LearnedWeights w;
  FeedbackFeatures f = feature("relevant", 0.6, 0, 0.7);
  f.decay = 0.3;
  f.recency = 0.8;
  f.valence = -0.5;
  // The last argument is the mood, fixed at 0. The other inputs all differ from each other, which
  // gives two swapped arguments a chance to show.
  EXPECT_NEAR(predict(w, f), scoring::adaptive_composite_score(w, 0.6, 0.3, 0.8, 0.7, -0.5, 0.0), 1e-12);
}

TEST(LearningMath, LossCountsPairsWithinGroupsOnly) {
  const LearnedWeights w;
  const FeedbackFeatures high = feature("relevant", 0.9, 0);
  const FeedbackFeatures low = feature("irrelevant", 0.1, 0);
  // The amount by which this pair misses the required margin. It has to be positive, because the
  // last case below expects its square; a pair that keeps the margin costs 0.
  const double gap = predict(w, low) - predict(w, feature("relevant", 0.12, 0)) + kLossMargin;
  ASSERT_GT(gap, 0.0);

  struct Case {
    const char* name;
    std::vector<FeedbackFeatures> features;
    double loss;
  };
  // Only the exact words "relevant" and "irrelevant" count, so "Relevant" is ignored like "maybe".
  // Input without a pair must give 0 rather than a division by zero. In the last case the 0.12
  // result against `low` costs gap squared and `high` against `low` costs nothing, hence gap
  // squared over two pairs.
  const std::vector<Case> cases = {
      {"empty", {}, 0.0},
      {"only relevant", {feature("relevant", 0.1, 0), feature("relevant", 0.9, 0)}, 0.0},
      {"only irrelevant", {feature("irrelevant", 0.1, 0)}, 0.0},
      {"other words take no part", {feature("maybe", 0.1, 0), feature("Relevant", 0.9, 0), low}, 0.0},
      {"well ordered pair", {high, low}, 0.0},
      {"different groups never pair", {feature("relevant", 0.12, 1), low}, 0.0},
      // One violating and one satisfied pair: the mean over both pairs.
      {"mean over pairs", {feature("relevant", 0.12, 0), high, low}, gap * gap / 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(compute_loss(w, c.features), c.loss);
  }
}

TEST(LearningMath, ClampDeltaTable) {
  const std::vector<std::array<double, 4>> cases = {
      // value, old, step, result
      {0.7, 0.5, 0.05, 0.55}, {0.4, 0.5, 0.05, 0.45}, {0.52, 0.5, 0.05, 0.52}, {0.5, 0.5, 0.05, 0.5}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(clamp_delta(c[0], c[1], c[2]), c[3]);
}

// Only the query text decides the group, as the other fields are alike in each row. "a" takes 0,
// the absent text 1, "a" is 0 again, "b" takes 2, and the empty text falls back to 1.
TEST(LearningMath, QueryGroupsNumberTextsInOrderOfFirstAppearance) {
  std::vector<FeedbackRow> rows = {{"a", "r", "relevant", {}}, {std::nullopt, "r", "relevant", {}},
                                   {"a", "r", "relevant", {}}, {"b", "r", "relevant", {}},
                                   {"", "r", "relevant", {}}};
  // An absent text and the empty text share a group.
  EXPECT_EQ(query_groups(rows), (std::vector<uint32_t>{0, 1, 0, 2, 1}));
}

TEST(LearningMath, SimilarityEstimate) {
  const LearnedWeights w;
  LearnedWeights no_sim;
  no_sim.w_sim = 0.0;
  // Without a score, or with w_sim at 0 where the division would be impossible, the estimate is a
  // neutral 0.5.
  EXPECT_DOUBLE_EQ(estimate_similarity(w, std::nullopt, 0.5, 0.1, 0.1), 0.5);
  EXPECT_DOUBLE_EQ(estimate_similarity(no_sim, 0.9, 0.5, 0.1, 0.1), 0.5);
  // score / (alpha_imp × importance + 1), minus the decay and recency terms,
  // over w_sim.
  EXPECT_DOUBLE_EQ(estimate_similarity(w, 0.7, 0.5, 0.5, 0.0), ((0.7 / 1.4) - 0.2 * 0.5) / 0.5);
  // Results are clamped to the range -1 to 1: with the other terms at 0, a score of 5 over a w_sim
  // of 0.5 would give 10.
  EXPECT_DOUBLE_EQ(estimate_similarity(w, 5.0, 0.0, 0.0, 0.0), 1.0);
  EXPECT_DOUBLE_EQ(estimate_similarity(w, -5.0, 0.0, 0.0, 0.0), -1.0);
}

TEST(LearningMath, SearchStaysWithinItsBounds) {
  // Irrelevant results that score higher through recency than the relevant
  // ones: the search has something to gain.
  std::vector<FeedbackFeatures> features;
  // All eight results share group 0, which makes sixteen identical pairs. Similarity is equal on
  // both sides, so the loss can fall only by changing how much the other terms count.
  for (int i = 0; i < 4; ++i) {
    FeedbackFeatures rel = feature("relevant", 0.5, 0, 0.2);
    rel.recency = 0.05;
    FeedbackFeatures irr = feature("irrelevant", 0.5, 0, 0.9);
    irr.recency = 1.0;
    irr.decay = 0.8;
    features.push_back(rel);
    features.push_back(irr);
  }
  // The second start has a higher gate_tau (0.5 against 0.25) and alpha_imp (1.5 against 0.8), so
  // the upper limits are also tried from further up.
  for (const LearnedWeights& w0 : {LearnedWeights{}, LearnedWeights{0.9, 0.05, 0.05, 0.5, 1.5, 0.4, 7}}) {
    const LearningOutcome out = search_weights(w0, features);
    EXPECT_TRUE(out.improved);
    EXPECT_LT(out.best_loss, out.start_loss);
    // The three mixing weights must still sum to 1 after the search; the tolerance only covers
    // rounding. The step limit is checked for gate_tau and alpha_imp.
    EXPECT_NEAR(out.weights.w_sim + out.weights.w_decay + out.weights.w_recency, 1.0, 1e-12);
    EXPECT_LE(std::fabs(out.weights.gate_tau - w0.gate_tau), kMaxDelta + 1e-12);
    EXPECT_LE(std::fabs(out.weights.alpha_imp - w0.alpha_imp), kMaxDelta + 1e-12);
    EXPECT_LE(out.weights.gate_tau, kGateTauMax);
    EXPECT_LE(out.weights.alpha_imp, kAlphaImpMax);
    // The search does not tune keyword_boost, so it must come back exactly as it went in.
    EXPECT_EQ(out.weights.keyword_boost, w0.keyword_boost);
  }
}

// Every test on this fixture runs twice, once with a plain engine and once with a sealed one.
class FeedbackStore : public ::testing::TestWithParam<bool> {
 protected:
  // Some tests also call this inside a loop to start a case afresh: the assignment destroys the
  // previous engine together with its reports, weights and cache.
  void SetUp() override { e = open_engine(GetParam()); }
  // A failed ASSERT here leaves only this helper; the calling test is marked as failed but carries
  // on.
  void report(const std::optional<std::string>& query, const std::string& rid, const std::string& feedback,
              std::optional<double> score = std::nullopt) {
    auto st = recall_feedback(*e, query, std::nullopt, rid, feedback, score, std::nullopt);
    ASSERT_TRUE(st.ok()) << st.error().display();
  }
  // Falls back to the defaults when loading fails. Several tests expect exactly those defaults, so
  // the EXPECT is what keeps a failed load from passing unnoticed.
  LearnedWeights weights() {
    auto w = load_learned_weights(*e);
    EXPECT_TRUE(w.ok());
    return w.ok() ? *w : LearnedWeights{};
  }
  std::unique_ptr<Keldarium> e;
};

TEST_P(FeedbackStore, ReportsAreStoredAsGivenAndCounted) {
  const std::vector<float> q = {0.5f, -1.0f, 0.0f, 2.0f};
  ASSERT_TRUE(recall_feedback(*e, "where is the plan", q, "rid-1", "relevant", 0.42, 3).ok());
  // A word that learning ignores is still stored and still counted.
  ASSERT_TRUE(recall_feedback(*e, std::nullopt, std::nullopt, "rid-2", "maybe", std::nullopt, std::nullopt).ok());
  EXPECT_EQ(feedback_count(*e), 2);

  auto c = e->conn();
  auto first = c->query_row(
      "SELECT query_text, query_embedding, rid, feedback, score_at_retrieval, rank_at_retrieval FROM recall_feedback "
      "WHERE rid = 'rid-1'",
      [](const sql::Stmt& st) {
        return std::make_tuple(st.get_text(0), st.get_blob(1), st.get_text(2), st.get_text(3), st.get_double(4),
                               st.get_int(5));
      });
  ASSERT_TRUE(first.ok());
  // Sealed like memory texts and vectors when the engine seals memories.
  if (GetParam()) {
    EXPECT_EQ(*e->provider()->decrypt_string(std::get<0>(*first)), "where is the plan");
    EXPECT_EQ(*e->provider()->decrypt_bytes(std::get<1>(*first)), serialize_f32(q));
  } else {
    EXPECT_EQ(std::get<0>(*first), "where is the plan");
    EXPECT_EQ(std::get<1>(*first), serialize_f32(q));
  }
  // The feedback word, score and rank are readable without the provider in both modes, as is the
  // rid the query selects by; only the query text and vector are sealed.
  EXPECT_EQ(std::get<3>(*first), "relevant");
  EXPECT_EQ(std::get<4>(*first), 0.42);
  EXPECT_EQ(std::get<5>(*first), 3);
  // Each IS NULL yields 1 or 0, so the sum is 4 only when all four omitted values were stored as
  // NULL and not as an empty text or a zero.
  auto nulls = c->query_row(
      "SELECT query_text IS NULL, query_embedding IS NULL, score_at_retrieval IS NULL, rank_at_retrieval IS NULL "
      "FROM recall_feedback WHERE rid = 'rid-2'",
      [](const sql::Stmt& st) { return st.get_int(0) + st.get_int(1) + st.get_int(2) + st.get_int(3); });
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ(*nulls, 4);
}

// A query vector that recall would refuse is refused here too, and nothing
// is stored for it.
TEST_P(FeedbackStore, QueryVectorsRecallRefusesAreRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::pair<std::vector<float>, std::string>> cases = {
      {{0.5f, 1.0f, 0.0f}, "invalid input: query dimension mismatch: expected 4, got 3"},
      {{}, "invalid input: query dimension mismatch: expected 4, got 0"},
      {{0.5f, nan, 0.0f, 1.0f}, "invalid input: query contains a NaN or infinite component"},
      {{0.5f, 1.0f, -std::numeric_limits<float>::infinity(), 1.0f},
       "invalid input: query contains a NaN or infinite component"},
  };
  for (const auto& [q, message] : cases) {
    // A vector that is given but empty is refused for its dimension, unlike an omitted one, which
    // is accepted and stored as NULL.
    auto st = recall_feedback(*e, "q", q, "rid-1", "relevant", std::nullopt, std::nullopt);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(), message);
  }
  // The counter is kept in the learned_weights row, apart from the stored reports, so a refusal
  // must leave both untouched.
  EXPECT_EQ(feedback_count(*e), 0);
  auto stored = e->conn()->query_row("SELECT COUNT(*) FROM recall_feedback",
                                     [](const sql::Stmt& s) { return s.get_int(0); });
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, 0);
}

TEST_P(FeedbackStore, FewerThanTwentyReportsReadNothing) {
  // Without the feedback table a pass that reads it fails, so the outcome
  // tells whether it read.
  ASSERT_TRUE(e->conn()->execute("DROP TABLE recall_feedback").ok());
  for (int64_t n : {int64_t{19}, int64_t{20}}) {
    SCOPED_TRACE(n);
    // The threshold is judged by this counter and not by the number of stored rows. At 19 the pass
    // returns false before touching the dropped table; at 20 it goes on to read it and fails with
    // a database error.
    ASSERT_TRUE(e->conn()->execute("UPDATE learned_weights SET feedback_count = ?1", n).ok());
    auto ran = run_learning(*e);
    if (n < kMinFeedback) {
      ASSERT_TRUE(ran.ok());
      EXPECT_FALSE(*ran);
    } else {
      ASSERT_FALSE(ran.ok());
      EXPECT_EQ(ran.error().kind(), ErrorKind::Database);
    }
  }
}

TEST_P(FeedbackStore, PassesThatStoreNothing) {
  struct Case {
    const char* name;
    bool cached;
    const char* second_feedback;
  };
  // In the first case all reports are relevant, so there is nothing to rank against. In the second
  // the pairs exist, but their memories have no cached features.
  for (const Case& c : std::vector<Case>{{"no pair", true, "relevant"}, {"memories not cached", false, "irrelevant"}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.cached) {
      cache(*e, "old", 0.1, 30 * 86400.0);
      cache(*e, "new", 0.9, 60.0);
    }
    // Ten rounds of two reports just reach the threshold of twenty, so a pass that stores nothing
    // does so for the reason under test and not for lack of reports.
    for (int i = 0; i < 10; ++i) {
      report("q", "old", "relevant");
      report("q", "new", c.second_feedback);
    }
    auto ran = run_learning(*e);
    ASSERT_TRUE(ran.ok()) << ran.error().display();
    EXPECT_FALSE(*ran);
    EXPECT_EQ(weights(), LearnedWeights{});
  }
}

TEST_P(FeedbackStore, AnImprovingPassStoresTheNextGeneration) {
  // The relevant memory is old and unimportant, the irrelevant one new and
  // important: less weight on recency and decay ranks them better.
  cache(*e, "old", 0.1, 30 * 86400.0);
  cache(*e, "new", 0.9, 60.0);
  // All twenty reports carry the same query text and so form one group, in which every relevant
  // report pairs with every irrelevant one.
  for (int i = 0; i < 10; ++i) {
    report("q", "old", "relevant");
    report("q", "new", "irrelevant");
  }
  const LearnedWeights before = weights();
  auto ran = run_learning(*e);
  ASSERT_TRUE(ran.ok()) << ran.error().display();
  ASSERT_TRUE(*ran);
  const LearnedWeights after = weights();
  EXPECT_EQ(after.generation, before.generation + 1);
  EXPECT_NEAR(after.w_sim + after.w_decay + after.w_recency, 1.0, 1e-12);
  EXPECT_LT(after.w_recency, before.w_recency);
  EXPECT_LE(std::fabs(after.gate_tau - before.gate_tau), kMaxDelta + 1e-12);
  EXPECT_LE(std::fabs(after.alpha_imp - before.alpha_imp), kMaxDelta + 1e-12);
  EXPECT_EQ(after.keyword_boost, before.keyword_boost);
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM learned_weights WHERE updated_at IS NOT NULL"), 1);
}

// Two passes that start from the same weights (two processes thinking at
// once): the one that stores second finds the generation taken and stores
// nothing, so the first one's step stays and each generation names one set
// of weights. A write to the row that stores no weights is no such pass.
TEST_P(FeedbackStore, APassStoresOnlyOverTheWeightsItStartedFrom) {
  // Carries generation 1, the same number the pass under test would store when starting from
  // generation 0.
  const LearnedWeights other{0.6, 0.1, 0.3, 0.3, 0.9, 0.31, 1};
  struct Case {
    const char* name;
    std::function<void(Keldarium&)> meanwhile;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"nothing meanwhile", [](Keldarium&) {}, true},
      {"a report meanwhile",
       [](Keldarium& k) { ASSERT_TRUE(recall_feedback(k, "q", std::nullopt, "old", "relevant", {}, {}).ok()); }, true},
      {"another pass stored meanwhile", [&](Keldarium& k) { ASSERT_TRUE(save_learned_weights(k, other).ok()); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    cache(*e, "old", 0.1, 30 * 86400.0);
    cache(*e, "new", 0.9, 60.0);
    for (int i = 0; i < 10; ++i) {
      report("q", "old", "relevant");
      report("q", "new", "irrelevant");
    }
    // The callback runs after the pass has read its starting weights and before it stores,
    // standing in for what another process does in between.
    auto ran = run_learning_with(*e, [&] { c.meanwhile(*e); });
    ASSERT_TRUE(ran.ok()) << ran.error().display();
    EXPECT_EQ(*ran, c.stored);
    const LearnedWeights after = weights();
    // The generation is 1 whichever pass stored, so only comparing the whole set of weights tells
    // whose step was kept.
    EXPECT_EQ(after.generation, 1);
    if (c.stored) {
      EXPECT_NE(after, LearnedWeights{});
      EXPECT_NE(after, other);
    } else {
      EXPECT_EQ(after, other);
    }
  }
}

TEST_P(FeedbackStore, DeletedWeightsRowGivesDefaults) {
  LearnedWeights custom{0.6, 0.1, 0.3, 0.3, 0.9, 0.5, 4};
  ASSERT_TRUE(save_learned_weights(*e, custom).ok());
  EXPECT_EQ(weights(), custom);

  ASSERT_TRUE(e->conn()->execute("DELETE FROM learned_weights").ok());
  // The defaults are written out here, so a change to the struct's initial values fails this test.
  EXPECT_EQ(weights(), (LearnedWeights{0.5, 0.2, 0.3, 0.25, 0.8, 0.31, 0}));
  // Saving only updates an existing row: without one it still reports success, but stores nothing
  // and does not recreate the row.
  EXPECT_TRUE(save_learned_weights(*e, custom).ok());
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM learned_weights"), 0);
  EXPECT_EQ(feedback_count(*e), 0);
  // Reports are still stored; the missing counter only keeps the pass off.
  for (int i = 0; i < 25; ++i) report("q", "m", i % 2 ? "relevant" : "irrelevant");
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM recall_feedback"), 25);
  auto ran = run_learning(*e);
  ASSERT_TRUE(ran.ok());
  EXPECT_FALSE(*ran);
}

// The generator names the two runs "sealed" and "plain" in test output, where GoogleTest would
// otherwise use the indexes 0 and 1.
INSTANTIATE_TEST_SUITE_P(Encryption, FeedbackStore, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "sealed" : "plain"; });

}  // namespace

}  // namespace feedback_tests
