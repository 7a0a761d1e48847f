// Recall with response and refinement. `recall_with_response` wraps one
// recall with a confidence number, plain-language reasons for it, a summary
// of how the results were found and, when confidence is low, hints on how to
// ask better. `recall_refine` recalls again with a vector blended from the
// first query and a refinement, and leaves out what the agent has already
// seen. Neither writes anything beyond what the wrapped recall writes, and
// the refinement switches even that off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/recall_types.hpp"

namespace keldarium {

class Keldarium;

struct RetrievalSummary {
  double top_similarity = 0.0;
  double score_spread = 0.0;
  std::vector<std::string> sources_used;  // from "hnsw", "fts5", "graph", "valence", in that order
  uint64_t candidate_count = 0;
  bool operator==(const RetrievalSummary&) const = default;
};

struct RefinementHint {
  std::string hint_type;
  std::string suggestion;
  std::vector<std::string> related_entities;  // "entity" hints only
  bool operator==(const RefinementHint&) const = default;
};

struct RecallResponse {
  std::vector<RecallResult> results;
  double confidence = 0.0;
  std::vector<std::string> certainty_reasons;
  RetrievalSummary retrieval_summary;
  std::vector<RefinementHint> hints;  // empty at confidence 0.6 or more
};

// Below this confidence the response carries hints.
inline constexpr double kHintConfidenceBelow = 0.6;

// What the response adds to a finished recall, as a pure step over its
// inputs apart from the scoring cache and graph reads the hints need.
struct ResponseInputs {
  size_t top_k = 0;
  std::optional<std::string> memory_type{};
  bool include_consolidated = false;
  bool expand_entities = false;
  std::optional<std::string> query_text{};
  std::optional<std::string> ns{};
  std::optional<std::string> domain{};
  std::optional<std::string> source{};
  std::optional<TimeWindow> time_window{};
};
RecallResponse build_recall_response(Keldarium& engine, const ResponseInputs& in, std::vector<RecallResult> results,
                                     double now);

// Recall (relevance order, no certainty floor) with its response.
Result<RecallResponse> recall_with_response(Keldarium& engine, std::span<const float> query_embedding, size_t top_k,
                                            const std::optional<TimeWindow>& time_window,
                                            const std::optional<std::string>& memory_type, bool include_consolidated,
                                            bool expand_entities, const std::optional<std::string>& query_text,
                                            bool skip_reinforce, const std::optional<std::string>& ns,
                                            const std::optional<std::string>& domain,
                                            const std::optional<std::string>& source);

// 0.6 × refinement + 0.4 × original over the shorter length, normalised when
// its norm exceeds 1e-9.
std::vector<float> refine_vector(std::span<const float> original, std::span<const float> refinement);

// A recall with the refined vector and no reinforcement: the best `top_k`
// results whose id is not among `original_rids`; the confidence, reasons,
// summary and hints describe the first `top_k` results before that removal.
Result<RecallResponse> recall_refine(Keldarium& engine, std::span<const float> original_embedding,
                                     std::span<const float> refinement_embedding,
                                     const std::vector<std::string>& original_rids, size_t top_k,
                                     const std::optional<std::string>& ns, const std::optional<std::string>& domain,
                                     const std::optional<std::string>& source);

}  // namespace keldarium
