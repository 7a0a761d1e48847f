// The graph stage's working form of one expansion. The stage asks, for every
// result and every memory linked to a reached entity, how close the memory
// is to the expansion and through which entity; asked by name, each answer
// costs a hash of every linked entity's name (and of its lower-cased form).
// Here the reached entities are resolved to ids once, each with its
// proximity (score / 4^hops) and its specificity factor, so that a memory's
// answer is a walk over its short list of entity ids. The linked memories
// are gathered with their proximity in one pass over the reached entities'
// memory lists, in the order the set of linked ids gives them, and scored
// from the cache in one batch of look-ups. Internal to the recall files; runs
// under the graph index's shared lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/recall_context.hpp"
#include "knowledge/graph_index.hpp"

namespace keldarium {

struct ReachedEntity {
  uint32_t id = 0;
  double proximity = 0.0;  // score / 4^hops
  double factor = 1.0;     // the specificity weight of its lower-cased name, else 1
};

class GraphReach {
 public:
  // The first hit of each entity counts, as in proximity_map. Hits whose
  // names the index does not hold are left out (no memory links to them).
  GraphReach(const knowledge::GraphIndex& graph, std::span<const knowledge::BfsHit> hits,
             const std::unordered_map<std::string, double>& specificity);

  // Null when the expansion did not reach the entity.
  const ReachedEntity* find(uint32_t id) const;
  // graph_proximity of a memory linked to `ids`: the greatest proximity over
  // the reached ones, never below 0 (NaN and negative values never count).
  double proximity(std::span<const uint32_t> ids) const;
  // In hit order.
  const std::vector<ReachedEntity>& entities() const { return by_hit_; }

 private:
  std::vector<ReachedEntity> by_hit_;
  std::vector<ReachedEntity> by_id_;
};

// Adds the graph boost to every result linked to a reached entity, with its
// proximity, its "graph-connected via" tag and the half factor of a
// consolidated memory.
void graph_boost(const RecallContext& ctx, const knowledge::GraphIndex& graph, const GraphReach& reach,
                 double weight, ResultList& list);

// A memory linked to a reached entity that is not yet a result, with its
// proximity and its key (0.7 × proximity + 0.3) × importance.
struct GraphCandidate {
  const std::string* rid = nullptr;  // held by the graph index
  double proximity = 0.0;
  double key = 0.0;
};

// The stage's filter of new candidates: an admitted status and every
// filter of the query, as for vector candidates.
bool graph_candidate_filter(const ScoringRow& row, const RecallFilters& f);

// The new candidates of the stage that pass its filter, keyed, sorted by key
// (highest first, stable) and cut to `limit`. Before the sort they are in
// the order of the set of linked ids that memories_for_entities builds.
std::vector<GraphCandidate> graph_candidates(const RecallContext& ctx, const knowledge::GraphIndex& graph,
                                             const GraphReach& reach, const ResultList& list, size_t limit);

// The first entity of the memory's list that the expansion reached.
const std::string* first_reached_entity(const knowledge::GraphIndex& graph, const GraphReach& reach,
                                        std::string_view rid);

}  // namespace keldarium
