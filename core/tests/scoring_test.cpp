/*
 * Checks the arithmetic that ranks a memory against a query, the texts derived from it and the
 * cosine kernels beneath it. Weighted similarity, decay and recency are summed, then scaled by a
 * gated importance factor and by a valence factor that depends on the query's mood; the graph
 * variant adds a proximity term to the sum. Tables of inputs and hand-worked results pin the
 * formula, while other tests compare two routes to one value, such as contributions against the
 * score. Exact comparisons mark values that must not drift even by rounding, and tolerances are
 * used where the expected value is itself computed.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/scoring.hpp"
#include "vector/distance.hpp"

namespace scoring_tests {

namespace {

using namespace keldarium;
using namespace keldarium::scoring;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const LearnedWeights kDefaults{};

TEST(CompositeScoreTest, EdgeCasesOfTheFormula) {
  struct Case {
    const char* name;
    double sim, decay, recency, importance, valence, mood;
    double want;
  };
  // Importance acts through a logistic gate on similarity with slope 12 and centre 0.25. At
  // similarity 1 the exponent is -12 * 0.75 = -9, so the gate is about 0.99988 and importance 1
  // multiplies the score by about 1.7999; at similarity 0.25 the gate is exactly 0.5, giving the
  // 1.4 in the second row.
  const double gate_at_one = 1.0 / (1.0 + std::exp(-12.0 * 0.75));
  const Case cases[] = {
      {"similarity alone", 1, 0, 0, 0, 0, 0, 0.5},
      {"importance 1 at the gate's centre", 0.25, 0, 0, 1, 0, 0, 1.4 * (0.5 * 0.25)},
      {"importance above 1 counts as 1", 1, 0, 0, 3, 0, 0, (1 + 0.8 * gate_at_one) * 0.5},
      {"negative importance lowers", 1, 0, 0, -1, 0, 0, (1 - 0.8 * gate_at_one) * 0.5},
      {"NaN importance counts as 1", 1, 0, 0, kNaN, 0, 0, (1 + 0.8 * gate_at_one) * 0.5},
      {"valence 0 with a mood", 1, 0, 0, 0, 0, 1, 0.5},
      {"negative valence against a positive mood", 1, 0, 0, 0, -0.5, 1, 0.5 * 0.92},
      {"positive valence with a positive mood", 1, 0, 0, 0, 0.5, 1, 0.5 * 1.38},
      {"valence without mood", 1, 0, 0, 0, -0.5, 0, 0.5 * 1.15},
      {"all three terms", 0.5, 0.4, 0.2, 0, 0, 0, 0.25 + 0.08 + 0.06},
  };
  for (const Case& c : cases) {
    double got = adaptive_composite_score(kDefaults, c.sim, c.decay, c.recency, c.importance, c.valence, c.mood);
    EXPECT_NEAR(got, c.want, 1e-12) << c.name;
  }
}

TEST(CompositeScoreTest, ValenceMultiplierTable) {
  struct Case {
    double valence, mood, want;
  };
  // The factor is 1 + 0.3 * |valence|, then times 1.2 when valence and mood share a sign or 0.8
  // when they oppose: 0.5 with mood 1 gives 1.15 * 1.2 = 1.38. A valence as small as 1e-11 has no
  // sign for this purpose, so it keeps 1 + 3e-12 without the 1.2.
  const Case cases[] = {{0.0, 1.0, 1.0},   {0.0, -1.0, 1.0},      {-0.0, 1.0, 1.0},  {0.5, 1.0, 1.15 * 1.2},
                        {0.5, -1.0, 1.15 * 0.8}, {-0.5, 1.0, 1.15 * 0.8}, {-0.5, 0.0, 1.15}, {1e-11, 1.0, 1.0 + 3e-12}};
  for (const Case& c : cases)
    EXPECT_NEAR(valence_multiplier(c.valence, c.mood), c.want, 1e-12) << c.valence << " " << c.mood;
  // NaN in either argument must come through, even with a neutral mood, so a comparison that is
  // false for NaN must not quietly select the neutral factor.
  EXPECT_TRUE(std::isnan(valence_multiplier(kNaN, 1.0)));
  EXPECT_TRUE(std::isnan(valence_multiplier(0.5, kNaN)));
  EXPECT_TRUE(std::isnan(valence_multiplier(kNaN, 0.0)));
}

TEST(CompositeScoreTest, DecayAndRecencyInputs) {
  const double now = 1'000'000'000.0;
  // The third argument is a half-life in the same unit as the times: one half-life of age turns
  // 0.8 into 0.4.
  EXPECT_DOUBLE_EQ(decay(0.8, now - 3600, 3600, now), 0.4);
  // A zero, negative or NaN half-life yields exactly 0, so the decay term drops out instead of
  // carrying an infinity or NaN into the score.
  EXPECT_EQ(decay(0.8, now - 5, 0.0, now), 0.0);
  EXPECT_EQ(decay(0.8, now - 5, -10.0, now), 0.0);
  EXPECT_EQ(decay(0.8, now - 5, kNaN, now), 0.0);
  // Recency falls by a factor of e, not by half, over 604800 seconds, which is seven days.
  EXPECT_NEAR(recency(now - 604800, now), std::exp(-1.0), 1e-15);
}

// A time ahead of now (a clock that ran fast, a peer's clock) counts as now:
// neither input grows past what a memory written this instant gets.
TEST(CompositeScoreTest, TimesAheadOfNowCountAsNow) {
  const double now = 1'000'000'000.0;
  struct Case {
    const char* name;
    double ahead;
  };
  const Case cases[] = {{"a second", 1.0}, {"a day", 86400.0}, {"a year", 365 * 86400.0}, {"far", 1e300}};
  for (const Case& c : cases) {
    EXPECT_EQ(recency(now + c.ahead, now), 1.0) << c.name;
    EXPECT_EQ(decay(0.8, now + c.ahead, 3600.0, now), 0.8) << c.name;
    EXPECT_EQ(adaptive_composite_score(kDefaults, 0.5, decay(0.8, now + c.ahead, 3600.0, now),
                                       recency(now + c.ahead, now), 0.8, 0.0, 0.0),
              adaptive_composite_score(kDefaults, 0.5, 0.8, 1.0, 0.8, 0.0, 0.0))
        << c.name;
  }
  // A NaN time is not treated as a time ahead of now. A clamp such as std::max(0.0, age) would
  // return 0 for a NaN age and hide it, so the order of operands matters there.
  EXPECT_TRUE(std::isnan(recency(kNaN, now)));
  EXPECT_TRUE(std::isnan(decay(0.8, kNaN, 3600.0, now)));
}

// An importance far outside [0, 1] weighs as -1 or 1, in the decay term and
// in the importance term alike; a large negative one never turns the sign.
TEST(CompositeScoreTest, ImportanceOutsideItsRangeWeighsAsItsBound) {
  const double now = 1'000'000'000.0;
  struct Case {
    double importance, bound;
  };
  // With the bound -1 and similarity 0, the sum is 0.2 * -1 + 0.3 * 1 = 0.1 and the importance
  // factor stays at or above 1 - 0.8 = 0.2, so the score remains positive. An unbounded -40 would
  // push both below zero.
  const Case cases[] = {{1e308, 1.0}, {40.0, 1.0}, {1.5, 1.0}, {-1e308, -1.0}, {-40.0, -1.0}, {-1.5, -1.0}};
  for (const Case& c : cases) {
    EXPECT_EQ(decay(c.importance, now - 3600, 3600.0, now), decay(c.bound, now - 3600, 3600.0, now)) << c.importance;
    for (double sim : {0.0, 0.3, 0.9}) {
      double got = adaptive_composite_score(kDefaults, sim, decay(c.importance, now, 3600.0, now), 1.0, c.importance,
                                            0.0, 0.0);
      double want = adaptive_composite_score(kDefaults, sim, decay(c.bound, now, 3600.0, now), 1.0, c.bound, 0.0, 0.0);
      EXPECT_EQ(got, want) << c.importance << " at " << sim;
    }
    EXPECT_EQ(composite_contributions(kDefaults, 0.6, 0.1, 0.2, c.importance),
              composite_contributions(kDefaults, 0.6, 0.1, 0.2, c.bound));
    EXPECT_EQ(adaptive_graph_composite_score(kDefaults, 0.6, 0.1, 0.2, c.importance, 0.0, 0.5, 0.0),
              adaptive_graph_composite_score(kDefaults, 0.6, 0.1, 0.2, c.bound, 0.0, 0.5, 0.0));
  }
  // Decay passes a NaN importance on, whereas the importance factor of the composite score counts
  // NaN as 1.
  EXPECT_TRUE(std::isnan(decay(kNaN, now, 3600.0, now)));
}

TEST(CompositeScoreTest, ContributionsRebuildTheScore) {
  const LearnedWeights w{0.4, 0.25, 0.35, 0.3, 0.9, 0.31, 3};
  Contributions c = composite_contributions(w, 0.7, 0.3, 0.6, 0.8);
  double score = adaptive_composite_score(w, 0.7, 0.3, 0.6, 0.8, 0.2, -1.0);
  // The importance contribution is a fraction of the sum, not an addend, hence 1 + c.importance.
  // Contributions leave valence out, so its factor has to be applied separately to reach the
  // score.
  double rebuilt = (c.similarity + c.decay + c.recency) * (1 + c.importance) * valence_multiplier(0.2, -1.0);
  EXPECT_NEAR(score, rebuilt, 1e-12);
  EXPECT_EQ(c.graph_proximity, 0.0);
}

TEST(GraphScoreTest, BranchesAndWeights) {
  // Without proximity the graph score is the plain score, bit for bit.
  for (double p : {0.0, -1.0, kNaN}) {
    // Mind the argument order: the graph version takes proximity between valence and mood, so the
    // two calls do not line up position by position.
    EXPECT_EQ(adaptive_graph_composite_score(kDefaults, 0.6, 0.3, 0.2, 0.7, -0.4, p, 1.0),
              adaptive_composite_score(kDefaults, 0.6, 0.3, 0.2, 0.7, -0.4, 1.0));
  }
  struct Case {
    const char* name;
    LearnedWeights w;
    double sim_w, decay_w, recency_w;
  };
  // Proximity takes a fixed 0.3 of the total, and the default weights are shrunk to fill the other
  // 0.7: 0.5, 0.2 and 0.3 become 0.35, 0.14 and 0.21. Weights that sum to zero cannot be rescaled,
  // so 0.35, 0.15 and 0.2 replace them.
  const Case cases[] = {
      {"defaults rescale to 0.7", kDefaults, 0.35, 0.14, 0.21},
      {"zero weights use the fixed ones", LearnedWeights{0, 0, 0, 0.25, 0.8, 0.31, 0}, 0.35, 0.15, 0.2},
  };
  for (const Case& c : cases) {
    const double sim = 0.6, dec = 0.3, rec = 0.2, imp = 0.7, prox = 0.5;
    Contributions k = graph_composite_contributions(c.w, sim, dec, rec, imp, prox);
    EXPECT_NEAR(k.similarity, c.sim_w * sim, 1e-12) << c.name;
    EXPECT_NEAR(k.decay, c.decay_w * dec, 1e-12) << c.name;
    EXPECT_NEAR(k.recency, c.recency_w * rec, 1e-12) << c.name;
    EXPECT_NEAR(k.graph_proximity, 0.3 * prox, 1e-12) << c.name;
    double gate = importance_gate(sim, c.w.gate_tau);
    // In the graph score importance carries three quarters of its plain strength. Here the gate at
    // similarity 0.6 is about 0.985, so the fraction is about 0.7 * 0.985 * 0.8 * 0.75 = 0.414.
    // The 1e-12 tolerance cannot tell this constant from 0.75.
    EXPECT_NEAR(k.importance, imp * gate * c.w.alpha_imp * 0.7499999999999999, 1e-12) << c.name;
    double score = adaptive_graph_composite_score(c.w, sim, dec, rec, imp, 0.0, prox, 0.0);
    EXPECT_NEAR(score, (1 + k.importance) * (k.similarity + k.decay + k.recency + k.graph_proximity), 1e-12)
        << c.name;
  }
}

TEST(SentimentTest, QueryMoodTable) {
  struct Case {
    const char* query;
    double want;
  };
  // The result is the sign of positive against negative words, not a degree: one happy word
  // against sad and tough gives -1, and a tie or no words gives 0. Matching ignores case and
  // reaches beyond whole words, which is why badge counts as negative and highway as positive.
  const Case cases[] = {
      {"I struggled with the problem", -1.0},
      {"a badge", -1.0},
      {"lower and lowest", -1.0},
      {"joys", 1.0},
      {"the highway", 1.0},
      {"good but bad", 0.0},
      {"", 0.0},
      {"?!... --", 0.0},
      {"GREAT", 1.0},
      {"stressing_out", -1.0},  // the underscore separates words
      {"no-stress", -1.0},
      {"so happy, so sad, so tough", -1.0},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_query_sentiment(c.query), c.want) << c.query;
}

TEST(SentimentTest, StemTable) {
  struct Case {
    const char* word;
    const char* stem;
  };
  // One suffix is cut with no spelling repair, so running becomes runn. The longer ending wins, as
  // happiest loses iest rather than est. A cut word here keeps at least three letters: red stays
  // whole, and ness loses just its s.
  const Case cases[] = {{"happiest", "happ"}, {"running", "runn"}, {"goes", "goe"}, {"ness", "nes"},
                        {"red", "red"},       {"joys", "joy"},     {"kindness", "kind"}, {"helpful", "help"},
                        {"walked", "walk"},   {"cats", "cat"},     {"tree", "tree"},    {"shipment", "ship"},
                        {"fastest", "fast"},  {"ab", "ab"}};
  for (const Case& c : cases) EXPECT_EQ(sentiment_stem(c.word), c.stem) << c.word;
}

TEST(WhyTextTest, Table) {
  struct Case {
    double sim, recency, decay, valence;
    std::vector<std::string> want;
  };
  // Reasons appear in a fixed order, and matched query stands in when none applies. The cut-offs
  // are exclusive where the third row touches them: 0.5 for similarity, recency or valence and 0.3
  // for decay add nothing. Valence counts by magnitude but is printed with its sign.
  const Case cases[] = {
      {0.8, 0.6, 0.1, -0.7, {"semantically similar (0.80)", "recent", "emotionally weighted (-0.70)"}},
      {0.2, 0.1, 0.1, 0.1, {"matched query"}},
      {0.5, 0.5, 0.3, 0.5, {"matched query"}},
      {0.999, 0.0, 0.456, 0.0, {"semantically similar (1.00)", "important (decay=0.46)"}},
      // A valence far outside [-1, 1] is told as the bound it weighs as.
      {0.2, 0.1, 0.1, 1e308, {"emotionally weighted (1.00)"}},
      {0.2, 0.1, 0.1, -40.0, {"emotionally weighted (-1.00)"}},
      {0.2, 0.1, 0.1, -std::numeric_limits<double>::infinity(), {"emotionally weighted (-1.00)"}},
  };
  for (const Case& c : cases) EXPECT_EQ(build_why(c.sim, c.recency, c.decay, c.valence), c.want);
  EXPECT_EQ(format_fixed(kNaN, 2), "NaN");
  EXPECT_EQ(format_fixed(91.4, 0), "91");
  // Negative zero keeps its sign in the text.
  EXPECT_EQ(format_fixed(-0.0, 2), "-0.00");
}

TEST(CosineTest, LengthsAndZeroNorms) {
  std::vector<float> a{1, 0, 0}, b{1, 1, 0}, zero{0, 0, 0}, longer{1, 0, 0, 1};
  EXPECT_NEAR(cosine_similarity(a, b), 1 / std::sqrt(2.0), 1e-15);
  // A zero norm gives 0 rather than the NaN of 0 / 0.
  EXPECT_EQ(cosine_similarity(a, zero), 0.0);
  // The dot product runs over the shorter length, each norm over its own vector.
  EXPECT_NEAR(cosine_similarity(a, longer), 1 / std::sqrt(2.0), 1e-15);
  std::vector<float> neg{-1, 0, 0};
  EXPECT_EQ(cosine_similarity(a, neg), -1.0) << "not clamped";
  EXPECT_EQ(cosine_similarity_with_norm(a, sequential_norm(a), b), cosine_similarity(a, b));
}

// Eight at once (the row kernels' sums, then cosine_from_sums) give the
// one-at-a-time values bit for bit, on every kernel the processor runs:
// vectors whose sums round differently in every order, tiny and huge
// scales, a zero vector, a NaN component and a zero query.
TEST(CosineTest, EightAtOnceMatchOneAtATime) {
  // The lengths cover vectors shorter than a typical SIMD register, an even multiple of one, and
  // 385, which leaves a single element for the tail loop.
  const size_t dims[] = {1, 7, 64, 385};
  uint32_t state = 7;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    // The remainder lies in 0 to 200000, so values span about -3.33 to 3.33. The fixed seed makes
    // a failure repeatable.
    return static_cast<float>(static_cast<int32_t>(state >> 8) % 200001 - 100000) / 3.0e4f;
  };
  constexpr size_t kLanes = vec::kRowDotsLanes;
  for (size_t dim : dims) {
    for (int round = 0; round < 6; ++round) {
      std::vector<float> q(dim);
      for (float& x : q) x = round == 5 ? 0.0f : next();
      std::vector<std::vector<float>> vs(kLanes, std::vector<float>(dim));
      // Components near 1e20 have squares near 1e40, beyond the range of float, so the sums must
      // be widened to double before multiplying. The round number shifts which vector gets which
      // scale.
      const float scales[] = {1.0f, 1e-20f, 1e20f, 3.7f};
      for (size_t k = 0; k < kLanes; ++k)
        for (float& x : vs[k]) x = next() * scales[(k + static_cast<size_t>(round)) % 4];
      if (round == 2) std::fill(vs[1].begin(), vs[1].end(), 0.0f);
      if (round == 3) vs[2][dim / 2] = std::numeric_limits<float>::quiet_NaN();
      // A vector identical to the query puts the cosine at the edge of its range, where a clamp on
      // one path alone would show.
      if (round == 4) vs[3] = q;
      const float* b[kLanes];
      for (size_t k = 0; k < kLanes; ++k) b[k] = vs[k].data();
      double norm = sequential_norm(q);
      for (vec::RowDotsFn kernel : vec::row_dots_kernels()) {
        double dot[kLanes], sq[kLanes];
        kernel(q.data(), b, dim, dot, sq);
        for (size_t k = 0; k < kLanes; ++k) {
          double got = cosine_from_sums(dot[k], sq[k], norm);
          double want = cosine_similarity_with_norm(q, norm, vs[k]);
          // NaN results are compared by kind, since their sign and payload bits may differ between
          // instructions.
          if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got)) << "dim " << dim << " round " << round << " vector " << k;
          } else {
            // Comparing bits also separates 0.0 from -0.0, which compare equal as doubles.
            EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want))
                << "dim " << dim << " round " << round << " vector " << k;
          }
        }
      }
    }
  }
}

}  // namespace

}  // namespace scoring_tests
