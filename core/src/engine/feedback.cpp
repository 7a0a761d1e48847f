// Feedback storage and the learning pass. The pass holds the writer mutex
// only while it reads the reports and the scoring cache's shared lock only
// while it builds the features; the search itself runs with no lock held.
#include "engine/feedback.hpp"

#include <cmath>
#include <map>

#include "base/blob.hpp"
#include "engine/indices.hpp"
#include "engine/mod.hpp"
#include "engine/payload.hpp"
#include "engine/row_read.hpp"
#include "time.hpp"

namespace keldarium {

namespace learning {

namespace {

// Width of the logistic importance gate, as in recall's composite score.
constexpr double kGateSlope = 12.0;
constexpr double kValenceWeight = 0.3;

double clamp(double v, double lo, double hi) { return std::fmin(std::fmax(v, lo), hi); }

// w_sim, w_decay and w_recency rescaled to sum to 1 (left alone when their
// sum is not positive).
void normalise(LearnedWeights& w) {
  const double sum = w.w_sim + w.w_decay + w.w_recency;
  if (sum > 0.0) {
    w.w_sim /= sum;
    w.w_decay /= sum;
    w.w_recency /= sum;
  }
}

// Move k (0 to 9) of the search applied to a copy of `w`: even k raises the
// field, odd k lowers it.
LearnedWeights moved(LearnedWeights w, int k) {
  const double sign = (k % 2 == 0) ? 1.0 : -1.0;
  const double factor = 1.0 + sign * kRelativeStep;
  switch (k / 2) {
    case 0: w.w_sim = clamp(w.w_sim * factor, kWeightMin, kWeightMax); break;
    case 1: w.w_decay = clamp(w.w_decay * factor, kWeightMin, kWeightMax); break;
    case 2: w.w_recency = clamp(w.w_recency * factor, kWeightMin, kWeightMax); break;
    case 3: w.gate_tau = clamp(w.gate_tau + sign * kGateTauStep, kGateTauMin, kGateTauMax); break;
    default: w.alpha_imp = clamp(w.alpha_imp * factor, kAlphaImpMin, kAlphaImpMax); break;
  }
  return w;
}

constexpr int kMoves = 10;

}  // namespace

double predict(const LearnedWeights& w, const FeedbackFeatures& f) {
  const double gate = 1.0 / (1.0 + std::exp(-kGateSlope * (f.similarity - w.gate_tau)));
  const double base = w.w_sim * f.similarity + w.w_decay * f.decay + w.w_recency * f.recency;
  return (1.0 + std::fmin(f.importance, 1.0) * w.alpha_imp * gate) * base *
         (1.0 + kValenceWeight * std::fabs(f.valence));
}

double compute_loss(const LearnedWeights& w, std::span<const FeedbackFeatures> features) {
  struct Sides {
    std::vector<size_t> relevant;
    std::vector<size_t> irrelevant;
  };
  std::map<uint32_t, Sides> groups;
  for (size_t i = 0; i < features.size(); ++i) {
    if (features[i].feedback == kRelevant) {
      groups[features[i].group].relevant.push_back(i);
    } else if (features[i].feedback == kIrrelevant) {
      groups[features[i].group].irrelevant.push_back(i);
    }
  }
  std::vector<double> pred(features.size());
  for (size_t i = 0; i < features.size(); ++i) pred[i] = predict(w, features[i]);

  double total = 0.0;
  uint64_t pairs = 0;
  for (const auto& [group, sides] : groups) {
    for (size_t r : sides.relevant) {
      for (size_t i : sides.irrelevant) {
        const double x = pred[i] - pred[r] + kLossMargin;
        if (x > 0.0) total += x * x;
        ++pairs;
      }
    }
  }
  return pairs == 0 ? 0.0 : total / static_cast<double>(pairs);
}

double clamp_delta(double value, double old, double step) { return clamp(value, old - step, old + step); }

std::vector<uint32_t> query_groups(std::span<const FeedbackRow> rows) {
  std::map<std::string, uint32_t> numbers;
  std::vector<uint32_t> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    const std::string key = row.query_text.value_or(std::string());
    auto [it, fresh] = numbers.try_emplace(key, static_cast<uint32_t>(numbers.size()));
    (void)fresh;
    out.push_back(it->second);
  }
  return out;
}

double estimate_similarity(const LearnedWeights& w0, std::optional<double> score, double importance, double decay,
                           double recency) {
  double similarity = kUnknownSimilarity;
  if (score && w0.w_sim > 0.0) {
    // Undo the importance factor the score was multiplied by, then the decay
    // and recency terms it was summed with.
    const double denominator = w0.alpha_imp * importance + 1.0;
    const double s = denominator > 0.0 ? *score / denominator : *score;
    similarity = (s - w0.w_decay * decay - w0.w_recency * recency) / w0.w_sim;
  }
  return clamp(similarity, -1.0, 1.0);
}

LearningOutcome search_weights(const LearnedWeights& w0, std::span<const FeedbackFeatures> features) {
  LearningOutcome out;
  out.start_loss = compute_loss(w0, features);
  LearnedWeights best = w0;
  double best_loss = out.start_loss;
  for (int k = 0; k < kMoves; ++k) {
    LearnedWeights candidate = moved(best, k);
    normalise(candidate);
    const double loss = compute_loss(candidate, features);
    if (loss < best_loss) {
      best = candidate;
      best_loss = loss;
    }
  }
  out.best_loss = best_loss;
  out.improved = out.start_loss > best_loss;

  best.w_sim = clamp_delta(best.w_sim, w0.w_sim, kMaxDelta);
  best.w_decay = clamp_delta(best.w_decay, w0.w_decay, kMaxDelta);
  best.w_recency = clamp_delta(best.w_recency, w0.w_recency, kMaxDelta);
  best.gate_tau = clamp_delta(best.gate_tau, w0.gate_tau, kMaxDelta);
  best.alpha_imp = clamp_delta(best.alpha_imp, w0.alpha_imp, kMaxDelta);
  normalise(best);
  best.keyword_boost = w0.keyword_boost;
  best.generation = w0.generation;
  out.weights = best;
  return out;
}

}  // namespace learning

Status recall_feedback(Keldarium& engine, const std::optional<std::string>& query_text,
                       const std::optional<std::vector<float>>& query_embedding, const std::string& rid,
                       const std::string& feedback, std::optional<double> score_at_retrieval,
                       std::optional<int32_t> rank_at_retrieval) {
  const double now = now_secs();
  std::optional<Bytes> blob;
  if (query_embedding) {
    // Refused as recall refuses it: no stored report holds a query vector
    // that no recall could have been given.
    KD_TRY_STATUS(check_vector(*query_embedding, engine.embedding_dim(), "query"));
    KD_TRY(blob, engine.encrypt_embedding(serialize_f32(*query_embedding)));
  }
  // A report's query is what the host asked about: sealed like memory texts
  // when encryption is on.
  std::optional<std::string> stored_query;
  if (query_text) {
    KD_TRY(stored_query, seal_derived_text(engine.provider(), *query_text));
  }
  std::optional<int64_t> rank;
  if (rank_at_retrieval) rank = *rank_at_retrieval;
  ConnGuard c = engine.conn();
  // The report and its count stand or fall together: a report kept by a
  // call that failed would be stored again by the host's retry.
  KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, "recall_feedback"));
  KD_TRY_STATUS(c->execute("INSERT INTO recall_feedback (query_text, query_embedding, rid, feedback, "
                           "score_at_retrieval, rank_at_retrieval, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                           stored_query, blob, rid, feedback, score_at_retrieval, rank, now));
  KD_TRY_STATUS(c->execute("UPDATE learned_weights SET feedback_count = feedback_count + 1 WHERE id = 1"));
  return unit.commit();
}

int64_t feedback_count(Keldarium& engine) {
  ConnGuard c = engine.conn();
  auto n = c->query_row("SELECT COALESCE(feedback_count, 0) FROM learned_weights WHERE id = 1",
                        [](const sql::Stmt& st) { return row_read::i64(st, 0); });
  if (!n.ok() || !n->ok()) return 0;
  return **n;
}

namespace {

// Stores `w`, over any weights or (with `over` given) only over those of
// that generation; true when stored.
Result<bool> store_weights(Keldarium& engine, const LearnedWeights& w, std::optional<int64_t> over) {
  const double now = now_secs();
  ConnGuard c = engine.conn();
  KD_TRY(int64_t stored, c->execute("UPDATE learned_weights SET w_sim = ?1, w_decay = ?2, w_recency = ?3, "
                                    "gate_tau = ?4, alpha_imp = ?5, keyword_boost = ?6, updated_at = ?7, "
                                    "generation = ?8 WHERE id = 1 AND (?9 IS NULL OR generation = ?9)",
                                    w.w_sim, w.w_decay, w.w_recency, w.gate_tau, w.alpha_imp, w.keyword_boost, now,
                                    w.generation, over));
  return stored > 0;
}

}  // namespace

Status save_learned_weights(Keldarium& engine, const LearnedWeights& w) {
  KD_TRY(bool stored, store_weights(engine, w, std::nullopt));
  (void)stored;
  return {};
}

Result<bool> run_learning(Keldarium& engine) { return run_learning_with(engine, nullptr); }

Result<bool> run_learning_with(Keldarium& engine, const std::function<void()>& between) {
  using namespace learning;
  if (feedback_count(engine) < kMinFeedback) return false;
  KD_TRY(const LearnedWeights w0, load_learned_weights(engine));

  std::vector<FeedbackRow> rows;
  {
    ConnGuard c = engine.conn();
    KD_TRY(auto stmt, c->prepare("SELECT query_text, rid, feedback, score_at_retrieval FROM recall_feedback "
                                 "ORDER BY created_at DESC LIMIT 500"));
    for (;;) {
      KD_TRY(bool has, stmt.step());
      if (!has) break;
      FeedbackRow row;
      KD_TRY(row.query_text, row_read::text_opt(stmt, 0));
      if (row.query_text) row.query_text = open_derived_text(engine.provider(), std::move(*row.query_text));
      KD_TRY(row.rid, row_read::text(stmt, 1));
      KD_TRY(row.feedback, row_read::text(stmt, 2));
      KD_TRY(row.score_at_retrieval, row_read::f64_opt(stmt, 3));
      rows.push_back(std::move(row));
    }
  }
  if (rows.empty()) return false;
  const std::vector<uint32_t> groups = query_groups(rows);

  // The features come from the scoring cache: it takes in other writers'
  // memories first (a failed look leaves it as it was).
  (void)engine.catch_up_other_writers();
  const double now = now_secs();
  std::vector<FeedbackFeatures> features = engine.scoring_cache().read([&](const ScoringMap& cache) {
    std::vector<FeedbackFeatures> out;
    for (size_t i = 0; i < rows.size(); ++i) {
      auto it = cache.find(rows[i].rid);
      if (it == cache.end()) continue;
      const ScoringRow& m = it->second;
      FeedbackFeatures f;
      f.feedback = rows[i].feedback;
      // As the composite score weighs them, so that a row far outside
      // their ranges does not steer the weights.
      f.importance = scoring::scored_importance(m.importance);
      f.valence = scoring::scored_valence(m.valence);
      f.decay = scoring::decay(m.importance, m.last_access, m.half_life, now);
      f.recency = scoring::recency(m.created_at, now);
      f.similarity = estimate_similarity(w0, rows[i].score_at_retrieval, f.importance, f.decay, f.recency);
      f.group = groups[i];
      out.push_back(std::move(f));
    }
    return out;
  });
  if (features.empty()) return false;

  LearningOutcome outcome = search_weights(w0, features);
  if (!outcome.improved) return false;
  if (between) between();
  outcome.weights.generation = w0.generation + 1;
  // Stored only over the weights the pass started from: a pass that another
  // process (or thread) stored meanwhile already took this generation, and
  // this one's step, made from the older weights, would undo it.
  return store_weights(engine, outcome.weights, w0.generation);
}

}  // namespace keldarium
