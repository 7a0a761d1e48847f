// Recall feedback and the learning pass. Hosts report, per recalled memory,
// whether it was relevant; the reports are kept in `recall_feedback` and
// counted in the weights row. Once twenty exist, the learning pass (run by
// the think cycle) fits recall's scoring weights to the newest 500 reports
// with a small greedy search against a pairwise ranking loss, and stores the
// result under the next generation when the loss falls. Each stored field
// moves by at most 0.05 per pass; the keyword boost is never learned. The
// weights row itself and its loader belong to the learning area.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/scoring.hpp"
#include "engine/learning.hpp"

namespace keldarium {

class Keldarium;

// Stores one report and counts it. Nothing is validated and nothing is
// sealed: the query text and vector are kept as given.
Status recall_feedback(Keldarium& engine, const std::optional<std::string>& query_text,
                       const std::optional<std::vector<float>>& query_embedding, const std::string& rid,
                       const std::string& feedback, std::optional<double> score_at_retrieval,
                       std::optional<int32_t> rank_at_retrieval);

// The number of reports ever stored; 0 on any failure (a missing row too).
int64_t feedback_count(Keldarium& engine);

// Writes the weights row (a missing row writes nothing and is no error).
Status save_learned_weights(Keldarium& engine, const LearnedWeights& weights);

// One learning pass: true when new weights were stored. Fewer than 20
// reports, no report on a cached memory, no improvement, or weights stored
// by another pass since this one read them give false.
Result<bool> run_learning(Keldarium& engine);
// `run_learning` calling `between` after the search and before the store
// (tests use it to have another writer store first).
Result<bool> run_learning_with(Keldarium& engine, const std::function<void()>& between);

namespace learning {

// Reports needed before a pass runs, and the newest reports it reads.
inline constexpr int64_t kMinFeedback = 20;
inline constexpr int64_t kMaxFeedbackRows = 500;
inline constexpr double kLossMargin = 0.05;
// Relative step of the weights and alpha_imp, absolute step of gate_tau
// (0.05 × 0.1), and the most any stored field moves in one pass.
inline constexpr double kRelativeStep = 0.05;
inline constexpr double kGateTauStep = 0.05 * 0.1;
inline constexpr double kMaxDelta = 0.05;
inline constexpr double kWeightMin = 0.05;
inline constexpr double kWeightMax = 0.9;
inline constexpr double kGateTauMin = 0.1;
inline constexpr double kGateTauMax = 0.5;
inline constexpr double kAlphaImpMin = 0.1;
inline constexpr double kAlphaImpMax = 1.5;
// Similarity assumed for a report without a stored score.
inline constexpr double kUnknownSimilarity = 0.5;

inline constexpr const char* kRelevant = "relevant";
inline constexpr const char* kIrrelevant = "irrelevant";

struct FeedbackRow {
  std::optional<std::string> query_text;
  std::string rid;
  std::string feedback;
  std::optional<double> score_at_retrieval;
};

struct FeedbackFeatures {
  std::string feedback;
  double similarity = 0.0;
  double decay = 0.0;
  double recency = 0.0;
  double importance = 0.0;
  double valence = 0.0;
  uint32_t group = 0;
};

// The composite score without the mood and graph terms.
double predict(const LearnedWeights& w, const FeedbackFeatures& f);

// Mean squared hinge (margin 0.05) over every (relevant, irrelevant) pair of
// one query group; 0 when there is no pair.
double compute_loss(const LearnedWeights& w, std::span<const FeedbackFeatures> features);

// `value` clamped to [old − step, old + step].
double clamp_delta(double value, double old, double step);

// Query groups of the rows as read (newest first): one number per distinct
// query text, an absent text counting as the empty one, numbered from 0 in
// order of first appearance.
std::vector<uint32_t> query_groups(std::span<const FeedbackRow> rows);

// The similarity a stored score implies under the weights it was scored
// with, clamped to [−1, 1]; 0.5 without a score or without a similarity
// weight.
double estimate_similarity(const LearnedWeights& w0, std::optional<double> score, double importance, double decay,
                           double recency);

// The greedy search from `w0`: the best weights it found (after the final
// clamp to ±0.05 of `w0` and renormalisation) and whether their loss, taken
// before that final step, is below the loss of `w0`.
struct LearningOutcome {
  LearnedWeights weights;
  double start_loss = 0.0;
  double best_loss = 0.0;
  bool improved = false;
};
LearningOutcome search_weights(const LearnedWeights& w0, std::span<const FeedbackFeatures> features);

}  // namespace learning
}  // namespace keldarium
