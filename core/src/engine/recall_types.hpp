// The records recall shares with its callers: the query record with its
// builder, the parsed result order, and one ranked result with the inputs and
// weighted terms of its score.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/scoring.hpp"

namespace keldarium {

// Inclusive (start, end) bounds on `created_at`, seconds since the epoch.
using TimeWindow = std::pair<double, double>;

// The parameters of one recall as one owned record. A new query holds the
// embedding and `top_k` with every option absent or false; the setters take
// the query by value and return it, so they chain.
struct RecallQuery {
  std::vector<float> query_embedding;
  size_t top_k = 0;
  std::optional<TimeWindow> time_window;
  std::optional<std::string> memory_type;
  bool include_consolidated = false;
  bool expand_entities = false;
  std::optional<std::string> query_text;
  bool skip_reinforce = false;
  std::optional<std::string> namespace_;
  std::optional<std::string> domain;
  std::optional<std::string> source;
  std::optional<double> certainty_min;
  std::optional<std::string> order;

  RecallQuery(std::vector<float> embedding, size_t k) : query_embedding(std::move(embedding)), top_k(k) {}

  RecallQuery with_memory_type(std::string text) && {
    memory_type = std::move(text);
    return std::move(*this);
  }
  RecallQuery with_namespace(std::string text) && {
    namespace_ = std::move(text);
    return std::move(*this);
  }
  RecallQuery with_domain(std::string text) && {
    domain = std::move(text);
    return std::move(*this);
  }
  RecallQuery with_source(std::string text) && {
    source = std::move(text);
    return std::move(*this);
  }
  // Turns the graph stage on; the text becomes the query text, which also
  // drives the mood, keyword and demand steps.
  RecallQuery with_expand_entities(std::string text) && {
    expand_entities = true;
    query_text = std::move(text);
    return std::move(*this);
  }
};

enum class RecallOrder : uint8_t { Relevance, Certainty, Recency };

// Absent or "relevance", "certainty", "recency" (exact); anything else is
// InvalidInput naming the given text.
Result<RecallOrder> parse_recall_order(const std::optional<std::string>& order);

struct RecallScores {
  double similarity = 0.0;
  double decay = 0.0;
  double recency = 0.0;
  double importance = 0.0;
  double graph_proximity = 0.0;
  scoring::Contributions contributions;
  double valence_multiplier = 1.0;
  bool operator==(const RecallScores&) const = default;
};

struct RecallResult {
  std::string rid;
  std::string memory_type;
  std::string text;  // empty until hydration
  double created_at = 0.0;
  double importance = 0.0;
  double valence = 0.0;
  double score = 0.0;
  RecallScores scores;
  std::vector<std::string> why_retrieved;
  nlohmann::json metadata;  // null until hydration
  std::string namespace_;
  double certainty = 0.0;
  std::string domain;
  std::string source;
  std::optional<std::string> emotional_state;
  // The rowid hydration read the memory's row at: reinforcement looks the
  // row up there rather than through the ids' index. None until hydration.
  std::optional<int64_t> stored_rowid;
};

}  // namespace keldarium
