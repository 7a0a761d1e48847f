// The published vector-search state: which vector space the index belongs to,
// the delta index with the HNSW index behind it, the engine's own embedder and
// the embedding generation. Immutable once published; readers take it with
// one atomic load, attachment publishes a new one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "vector/hnsw.hpp"

namespace keldarium {

class DeltaIndex;
class Embedder;
class Keldarium;

struct EmbeddingProvenance {
  enum class Kind { Named, Anonymous };
  Kind kind = Kind::Anonymous;
  std::string digest;                     // Named only
  std::optional<std::string> model_name;  // Named only
  uint64_t dim = 0;

  static EmbeddingProvenance anonymous(uint64_t dim) { return {Kind::Anonymous, {}, std::nullopt, dim}; }
  static EmbeddingProvenance named(std::string digest, std::optional<std::string> model, uint64_t dim) {
    return {Kind::Named, std::move(digest), std::move(model), dim};
  }
};

struct SearchState {
  EmbeddingProvenance provenance;
  std::optional<std::string> model_name;
  std::optional<std::string> digest;
  std::shared_ptr<DeltaIndex> delta;
  std::shared_ptr<Embedder> embedder;
  uint64_t generation = 0;
};

// The state open publishes first: anonymous provenance of the engine's
// dimension, the delta index around `cold`, no embedder.
std::shared_ptr<SearchState> first_search_state(Keldarium& engine, HnswIndex cold,
                                                uint64_t delta_max, uint64_t max_dirty_age_secs);

}  // namespace keldarium
