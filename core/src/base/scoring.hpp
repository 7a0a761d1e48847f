// Scoring formulas of recall: the learned weights record, the plain and the
// graph-aware composite score with the inputs they are built from (decay,
// recency, the valence multiplier), the query-mood detector with its light
// stemmer, the cosine similarity recall compares stored vectors with, and
// the opening why-texts of a result. Everything here is pure: no database,
// no lock, no state, so it runs in recall's hot loop on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keldarium {

// The tunable parameters of the composite score: one stored row, read at the
// start of every recall. The member defaults are the values used when no row
// is stored.
struct LearnedWeights {
  double w_sim = 0.5;
  double w_decay = 0.2;
  double w_recency = 0.3;
  double gate_tau = 0.25;
  double alpha_imp = 0.8;
  double keyword_boost = 0.31;
  int64_t generation = 0;

  bool operator==(const LearnedWeights&) const = default;
};

namespace scoring {

// Seconds in the recency scale and in the age of a day.
inline constexpr double kRecencyScaleSecs = 604800.0;
inline constexpr double kSecondsPerDay = 86400.0;
// Slope of the logistic importance gate.
inline constexpr double kGateSlope = 12.0;
// The graph branch's importance-gate factor: the largest double below 0.75,
// kept as the exact value the score has always used.
inline constexpr double kGraphGateFactor = 0.7499999999999999;
// Graph branch: the three weights rescaled to sum to this, the proximity's
// own weight, and the fixed weights when the learned ones sum to nothing.
inline constexpr double kGraphWeightShare = 0.7;
inline constexpr double kGraphProximityWeight = 0.3;
inline constexpr double kGraphFallbackSim = 0.35;
inline constexpr double kGraphFallbackDecay = 0.15;
inline constexpr double kGraphFallbackRecency = 0.2;

// importance × 2^(−(now − last_access) ÷ half_life); 0 unless half_life > 0.
double decay(double importance, double last_access, double half_life, double now);
// e^(−(now − created_at) ÷ one week).
double recency(double created_at, double now);
// 1 / (1 + e^(−12 (similarity − gate_tau))).
double importance_gate(double similarity, double gate_tau);
// 1 + 0.3 |valence|, times the mood factor when the mood is not 0.
double valence_multiplier(double valence, double mood);

// The weighted terms of one score, as recall reports them.
struct Contributions {
  double similarity = 0.0;
  double decay = 0.0;
  double recency = 0.0;
  double importance = 0.0;
  double graph_proximity = 0.0;
  bool operator==(const Contributions&) const = default;
};

// The plain composite score.
double adaptive_composite_score(const LearnedWeights& w, double similarity, double decay, double recency,
                                double importance, double valence, double mood);
Contributions composite_contributions(const LearnedWeights& w, double similarity, double decay, double recency,
                                      double importance);

// The graph-aware score: the plain score (bit for bit) unless the proximity
// is above 0.
double adaptive_graph_composite_score(const LearnedWeights& w, double similarity, double decay, double recency,
                                      double importance, double valence, double graph_proximity, double mood);
Contributions graph_composite_contributions(const LearnedWeights& w, double similarity, double decay,
                                            double recency, double importance, double graph_proximity);

// Removes at most one suffix; returns a prefix of `word`.
std::string_view sentiment_stem(std::string_view word);
// −1, 0 or +1 from counts of negative and positive words.
double detect_query_sentiment(std::string_view query);

// The why-texts of a scored candidate, before recall's stage tags.
std::vector<std::string> build_why(double similarity, double recency, double decay, double valence);
// A number in fixed notation with `decimals` digits, as the why-texts and
// warnings write them ("NaN", "inf" and "-inf" for the non-finite values).
std::string format_fixed(double value, int decimals);

// dot(a, b) over the shorter length ÷ (‖a‖ · ‖b‖), each norm over its whole
// vector, summed left to right in 64-bit; 0 when either norm is 0; not clamped.
double cosine_similarity(std::span<const float> a, std::span<const float> b);
// The same value with ‖a‖ given (as `sequential_norm(a)` computes it), for
// loops that compare one vector with many.
double cosine_similarity_with_norm(std::span<const float> a, double norm_a, std::span<const float> b);
// cosine_similarity_with_norm of `a` with four vectors of a's length, the
// same four values bit for bit: each sum still runs left to right, and the
// four advance side by side, so a scan is no longer held to the latency of
// one chain of additions.
void cosine_similarities_with_norm4(std::span<const float> a, double norm_a, const float* const b[4], double out[4]);
// √(Σ x²), summed left to right in 64-bit.
double sequential_norm(std::span<const float> v);

}  // namespace scoring
}  // namespace keldarium
