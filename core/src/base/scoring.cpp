/*
 * Computes recall's composite scores with the terms reported beside them, judges a query's mood
 * from word lists, and forms why-texts and cosine similarities. Each score function has a
 * contributions twin that applies the same weights and importance term, and the graph pair falls
 * back to the plain pair on the same proximity test, so a change to one belongs in the other. The
 * order of floating-point operations is part of the result, since regrouping a sum can change its
 * last bits.
 */
#include "base/scoring.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/unicode.hpp"

namespace keldarium::scoring {

namespace {

constexpr std::array<std::string_view, 21> kNegativeWords = {
    "sad",  "frustrated", "angry",  "bad",    "worst",   "low",     "lows",      "difficult", "hard",    "struggle",
    "pain", "stress",     "anxious", "upset", "failed",  "failure", "problem",   "negative",  "stressing", "worried",
    "tough"};
constexpr std::array<std::string_view, 14> kPositiveWords = {
    "happy", "joy",   "great",   "best",    "high",        "good",     "wonderful",
    "excited", "proud", "success", "achievement", "positive", "celebration", "love"};

// `count` says how many of the six slots are filled. The scan must stop there: an unfilled slot is
// an empty view, which every word ends with, so it would end the search with nothing removed.
struct StemRule {
  size_t min_len;
  std::array<std::string_view, 6> suffixes;
  size_t count;
};
// Tried top to bottom; a word enters at the first row its length allows.
constexpr std::array<StemRule, 4> kStemRules = {{
    {7, {"iest", "ness", "ment"}, 3},
    {6, {"ful", "est", "ing", "ous", "ive", "ity"}, 6},
    {5, {"ed", "er", "ly", "al", "es"}, 5},
    {4, {"s"}, 1},
}};

// Matches exactly, by a word that extends a list entry ("joyful" for "joy"), or by a stem that
// begins one ("happiest" stems to "happ", which begins "happy"). The four-byte floor on the stem
// keeps short ones out: "hares" stems to "har", which would otherwise match "hard".
bool word_matches(std::string_view word, std::string_view stem, std::string_view entry) {
  if (word == entry || stem == entry) return true;
  if (word.size() >= 4 && word.starts_with(entry)) return true;
  return stem.size() >= 4 && entry.starts_with(stem);
}

template <size_t N>
bool matches_any(std::string_view word, std::string_view stem, const std::array<std::string_view, N>& list) {
  for (std::string_view e : list)
    if (word_matches(word, stem, e)) return true;
  return false;
}

// Left to right, one component at a time: the value recall documents, which
// a reordered (vectorised) sum could miss in the last bits.
double sequential_dot(const float* a, const float* b, size_t n) {
  double s = 0.0;
  for (size_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return s;
}

}  // namespace

// The first three terms add up to the base of the plain score. Importance is what its multiplier
// adds to 1, so the four don't sum to the score, and the valence multiplier isn't among them. With
// similarity equal to gate_tau the gate is 0.5, so importance 1 and alpha_imp 0.8 give 0.4.
Contributions composite_contributions(const LearnedWeights& w, double similarity, double decay, double recency,
                                      double importance) {
  Contributions c;
  c.similarity = w.w_sim * similarity;
  c.decay = w.w_decay * decay;
  c.recency = w.w_recency * recency;
  c.importance = std::fmin(scored_importance(importance), 1.0) * (w.alpha_imp * importance_gate(similarity, w.gate_tau));
  return c;
}

namespace {
struct GraphWeights {
  double sim, decay, recency;
};
// Keeps the learned proportions but leaves 0.3 of the base to the proximity: weights 0.5, 0.2 and
// 0.3 become about 0.35, 0.14 and 0.21. A zero, negative or NaN total fails the test and takes the
// fixed weights, which also avoids dividing by zero.
GraphWeights graph_weights(const LearnedWeights& w) {
  double total = w.w_sim + w.w_decay + w.w_recency;
  if (total > 0.0) {
    return {kGraphWeightShare * w.w_sim / total, kGraphWeightShare * w.w_decay / total,
            kGraphWeightShare * w.w_recency / total};
  }
  return {kGraphFallbackSim, kGraphFallbackDecay, kGraphFallbackRecency};
}
double graph_importance_term(const LearnedWeights& w, double similarity, double importance) {
  return std::fmin(scored_importance(importance), 1.0) * importance_gate(similarity, w.gate_tau) * (w.alpha_imp * kGraphGateFactor);
}
}  // namespace

double adaptive_graph_composite_score(const LearnedWeights& w, double similarity, double decay, double recency,
                                      double importance, double valence, double graph_proximity, double mood) {
  // Written as a negation so that a NaN proximity takes the plain score too, along with zero and
  // negative ones.
  if (!(graph_proximity > 0.0)) {
    return adaptive_composite_score(w, similarity, decay, recency, importance, valence, mood);
  }
  GraphWeights g = graph_weights(w);
  // With the default weights, similarity 0.8, decay and recency 0.5 and proximity 1 give about
  // 0.07 + 0.28 + 0.105 + 0.3 = 0.755.
  double base = (g.decay * decay + g.sim * similarity + g.recency * recency) + kGraphProximityWeight * graph_proximity;
  double importance_term = graph_importance_term(w, similarity, importance);
  return (1.0 + importance_term) * base * valence_multiplier(valence, mood);
}

Contributions graph_composite_contributions(const LearnedWeights& w, double similarity, double decay,
                                            double recency, double importance, double graph_proximity) {
  if (!(graph_proximity > 0.0)) return composite_contributions(w, similarity, decay, recency, importance);
  GraphWeights g = graph_weights(w);
  Contributions c;
  c.similarity = g.sim * similarity;
  c.decay = g.decay * decay;
  c.recency = g.recency * recency;
  c.importance = graph_importance_term(w, similarity, importance);
  c.graph_proximity = kGraphProximityWeight * graph_proximity;
  return c;
}

// A word that matches nothing in one row goes on to the rows below, and the first suffix found
// ends the search. Each row's min_len is three more than its suffix length, so a stem keeps at
// least three bytes: "sadness" gives "sad". Lengths are in bytes, and the result is a view into
// `word`, valid only as long as its text.
std::string_view sentiment_stem(std::string_view word) {
  for (const StemRule& rule : kStemRules) {
    if (word.size() < rule.min_len) continue;
    for (size_t i = 0; i < rule.count; ++i) {
      std::string_view suffix = rule.suffixes[i];
      if (word.ends_with(suffix)) return word.substr(0, word.size() - suffix.size());
    }
  }
  return word;
}

double detect_query_sentiment(std::string_view query) {
  std::string lower = unicode::to_lower(query);
  std::u32string cps = unicode::decode_utf8(lower);
  // Words are byte ranges of `lower`; walk code points and their UTF-8 widths.
  int negative = 0, positive = 0;
  size_t byte = 0, word_start = 0;
  bool in_word = false;
  auto finish_word = [&](size_t end) {
    std::string_view word(lower.data() + word_start, end - word_start);
    std::string_view stem = sentiment_stem(word);
    // A word adds at most one to each count however many entries it matches, but a repeated word
    // counts again.
    if (matches_any(word, stem, kNegativeWords)) ++negative;
    if (matches_any(word, stem, kPositiveWords)) ++positive;
  };
  for (char32_t c : cps) {
    // Keeps `byte` at the current code point's offset in `lower`, which relies on `lower` being
    // well-formed UTF-8: U+00E9 advances it by 2.
    size_t width = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (unicode::is_alphanumeric(c)) {
      if (!in_word) {
        in_word = true;
        word_start = byte;
      }
    } else if (in_word) {
      in_word = false;
      finish_word(byte);
    }
    byte += width;
  }
  // A word that ends the query has no separator after it to close it; without this, "so sad" would
  // count nothing.
  if (in_word) finish_word(byte);
  if (negative > positive) return -1.0;
  if (positive > negative) return 1.0;
  return 0.0;
}

std::string format_fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The largest double has 309 digits before the point, so any value with a few decimals fits.
  // Only a large `decimals` makes to_chars fail and reaches the snprintf path.
  char buf[512];
  // The same digits as printf's "%.*f" (both round the exact binary value,
  // ties to even), without its locale and format parsing: recall formats
  // the why-texts of every candidate it scores.
  if (auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
      ec == std::errc()) {
    return std::string(buf, end);
  }
  // snprintf returns the full length even when it had to cut the text, so n gives the exact size
  // for a second attempt. That buffer needs one byte more for the terminator, which the final
  // resize drops.
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", decimals, value);
  big.resize(static_cast<size_t>(n));
  return big;
}

// The thresholds are strict, so a similarity of exactly 0.5 adds no text, and a NaN input fails
// its comparison and adds none. The list is never empty.
std::vector<std::string> build_why(double similarity, double recency, double decay, double valence) {
  std::vector<std::string> why;
  if (similarity > 0.5) why.push_back("semantically similar (" + format_fixed(similarity, 2) + ")");
  if (recency > 0.5) why.emplace_back("recent");
  if (decay > 0.3) why.push_back("important (decay=" + format_fixed(decay, 2) + ")");
  // The weight the score gave, not the stored value: a valence recorded far
  // outside [-1, 1] weighs as its bound, and its own digits would run to
  // hundreds of characters.
  if (std::fabs(valence) > 0.5)
    why.push_back("emotionally weighted (" + format_fixed(scored_valence(valence), 2) + ")");
  if (why.empty()) why.emplace_back("matched query");
  return why;
}

double sequential_norm(std::span<const float> v) { return std::sqrt(sequential_dot(v.data(), v.data(), v.size())); }

double cosine_similarity_with_norm(std::span<const float> a, double norm_a, std::span<const float> b) {
  size_t n = std::min(a.size(), b.size());
  // Two independent left-to-right sums in one pass: each is the sequential
  // value, and the processor overlaps the two chains.
  double dot = 0.0, sq_b = 0.0;
  for (size_t i = 0; i < n; ++i) {
    double x = static_cast<double>(b[i]);
    dot += static_cast<double>(a[i]) * x;
    sq_b += x * x;
  }
  // The dot product stops at the shorter length, but the norm of b covers its whole tail. For a =
  // (3, 4) and b = (3, 4, 12), dot is 25 and the norms are 5 and 13, giving about 0.38 rather than
  // 1.
  for (size_t i = n; i < b.size(); ++i) sq_b += static_cast<double>(b[i]) * static_cast<double>(b[i]);
  return cosine_from_sums(dot, sq_b, norm_a);
}

double cosine_similarity(std::span<const float> a, std::span<const float> b) {
  return cosine_similarity_with_norm(a, sequential_norm(a), b);
}

}  // namespace keldarium::scoring
