// Scoring formulas of recall: the learned weights record, the plain and the
// graph-aware composite score with the inputs they are built from (decay,
// recency, the valence multiplier), the query-mood detector with its light
// stemmer, the cosine similarity recall compares stored vectors with, and
// the opening why-texts of a result. Everything here is pure: no database,
// no lock, no state, so it runs in recall's hot loop on any thread.
#pragma once

#include <cmath>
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

// Valences closer to zero than this carry no sign for the mood factor.
inline constexpr double kNeutralValence = 1e-10;
inline constexpr double kValenceWeight = 0.3;
inline constexpr double kMoodFactor = 0.2;

// The per-candidate formulas are defined here, inline: recall's rescue scan
// scores nearly every memory of a large store with them.

// The importance a score weighs: a weight in [0, 1] that may go down to -1
// to lower a score. A row stored or received far outside it would outweigh
// every other term, and below -1 it would turn the sign of the score and
// put the memory first. NaN stays NaN, as every other input does.
inline double scored_importance(double importance) {
  if (std::isnan(importance)) return importance;
  return std::fmax(-1.0, std::fmin(importance, 1.0));
}
// The age of a time in seconds. A time ahead of now (written while a clock
// ran fast, or received from a peer whose clock did) is as young as now: a
// negative age would grow decay and recency without bound, so that the
// memory outranked every other answer. NaN stays NaN.
inline double age_secs(double then, double now) {
  double age = now - then;
  return age < 0.0 ? 0.0 : age;
}
// importance × 2^(−age(last_access) ÷ half_life); 0 unless half_life > 0.
inline double decay(double importance, double last_access, double half_life, double now) {
  if (!(half_life > 0.0)) return 0.0;
  return scored_importance(importance) * std::pow(2.0, -age_secs(last_access, now) / half_life);
}
// e^(−age(created_at) ÷ one week), at most 1.
inline double recency(double created_at, double now) {
  return std::exp(-age_secs(created_at, now) / kRecencyScaleSecs);
}
// 1 / (1 + e^(−12 (similarity − gate_tau))).
inline double importance_gate(double similarity, double gate_tau) {
  return 1.0 / (1.0 + std::exp(-kGateSlope * (similarity - gate_tau)));
}
// The valence a score weighs: an emotional weight lies in [-1, 1], and a row
// stored or received far outside it (a peer logs what its caller gave) would
// otherwise outweigh every other term and overflow the sums of scores. NaN
// stays NaN, as every other input does.
inline double scored_valence(double valence) {
  if (std::isnan(valence)) return valence;
  return std::fmax(-1.0, std::fmin(valence, 1.0));
}
// 1 + 0.3 |valence|, times the mood factor when the mood is not 0.
inline double valence_multiplier(double stored_valence, double mood) {
  const double valence = scored_valence(stored_valence);
  double m = 1.0 + kValenceWeight * std::fabs(valence);
  // A NaN mood is not 0, so it reaches the factor and makes the score NaN.
  if (mood != 0.0) {
    double factor = 1.0;
    if (!(std::fabs(valence) < kNeutralValence)) {
      double sign = std::isnan(valence) ? valence : (std::signbit(valence) ? -1.0 : 1.0);
      factor = 1.0 + (mood * sign) * kMoodFactor;
    }
    m *= factor;
  }
  return m;
}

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
inline double adaptive_composite_score(const LearnedWeights& w, double similarity, double decay, double recency,
                                       double importance, double valence, double mood) {
  double base = (w.w_sim * similarity + w.w_decay * decay) + w.w_recency * recency;
  double gate = importance_gate(similarity, w.gate_tau);
  // fmin: a NaN importance counts as 1.
  double importance_term = std::fmin(scored_importance(importance), 1.0) * (w.alpha_imp * gate);
  return (1.0 + importance_term) * base * valence_multiplier(valence, mood);
}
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
// The similarity from the sums cosine_similarity_with_norm forms, for a
// scan that forms them itself (several vectors at once): dot = a·b and
// sq_b = ‖b‖², each summed left to right in 64-bit.
inline double cosine_from_sums(double dot, double sq_b, double norm_a) {
  double norm_b = std::sqrt(sq_b);
  if (norm_a == 0.0 || norm_b == 0.0) return 0.0;
  return dot / (norm_a * norm_b);
}
// √(Σ x²), summed left to right in 64-bit.
double sequential_norm(std::span<const float> v);

}  // namespace scoring
}  // namespace keldarium
