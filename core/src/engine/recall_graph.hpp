// The graph stage's working form of one expansion. The stage asks, for every
// result and every memory linked to a reached entity, how close the memory
// is to the expansion and through which entity; asked by name, each answer
// costs a hash of every linked entity's name (and of its lower-cased form).
// Here the reached entities are resolved to ids once, each with its
// proximity (score / 4^hops) and its specificity factor, so that a memory's
// answer is a walk over its short list of entity ids. The linked memories
// are gathered with their proximity in one pass over the reached entities'
// memory lists, and scored from the cache in one batch of look-ups. Internal
// to the recall files; runs under the graph index's shared lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/recall_context.hpp"
#include "knowledge/graph_index.hpp"

namespace keldarium {

// The largest boost the graph stage adds to a result.
inline constexpr double kGraphBoostCap = 0.25;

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
  // No factor is NaN: any two compare, and the greatest of a set is the
  // same value whichever order the set is walked in.
  bool factors_ordered() const { return factors_ordered_; }

 private:
  std::vector<ReachedEntity> by_hit_;
  std::vector<ReachedEntity> by_id_;
  bool factors_ordered_ = true;
};

// The memories linked to the reached entities, each with its proximity (the
// greatest over the reached entities that list it: every entity that lists
// a memory is one of the memory's entities, so this is the memory's
// graph_proximity) and whether the working list holds it. Gathered in one
// pass over the reached entities' memory lists by memory number, without
// hashing an id twice; found by id through an open-addressed table of the
// ids' hashes. The rids point at the index's own ids: valid under the graph
// lock.
class GraphLinks {
 public:
  struct Linked {
    const std::string* rid;
    double proximity;
    bool listed;
    // The reached entity of the greatest factor that lists the memory, and
    // whether another one of that same factor lists it too: only then are
    // the memory's own entities read, to choose the first by name.
    const ReachedEntity* best;
    bool tied;
    size_t hash;      // knowledge::TextHash of the id
    uint32_t memory;  // its number in the graph index
  };
  GraphLinks(const knowledge::GraphIndex& graph, const GraphReach& reach);
  ~GraphLinks();
  GraphLinks(const GraphLinks&) = delete;
  GraphLinks& operator=(const GraphLinks&) = delete;

  // Null for a memory no reached entity lists (its proximity is 0).
  Linked* find(std::string_view rid);
  // The same for the memory of number `memory` in the graph index the links
  // were gathered from (a number past its end included). The linked
  // memories are few and the numbers asked are most of a large store's: a
  // bit of the numbers' filter, which stays in the processor's cache, turns
  // most away before their place, one read from memory each, is read.
  Linked* at_memory(uint32_t memory) {
    if (!may_be_linked(memory)) return nullptr;
    return memory < place_.size() && place_[memory] != 0 ? &linked_[place_[memory] - 1] : nullptr;
  }
  // find of each id, in one batch whose memory reads overlap.
  std::vector<Linked*> find_many(std::span<const std::string_view> rids);
  // The same into `out`, with `hashes` for the ids' hashes (both as long as
  // `rids`). Only reads the links: callers on several threads may share them.
  void find_each(std::span<const std::string_view> rids, std::span<Linked*> out, std::span<size_t> hashes);
  bool empty() const { return linked_.empty(); }
  size_t size() const { return linked_.size(); }
  // In the order they were first found: entity by entity in hit order, each
  // entity's memories in link order.
  template <typename Fn>
  void each(Fn&& fn) const {
    for (const Linked& l : linked_) fn(l);
  }

 private:
  std::vector<Linked> linked_;
  // 1 + the place in linked_ of each memory number, 0 for one no reached
  // entity lists; at least as long as the index's memory numbers (a longer
  // one, taken back from an earlier expansion, holds 0 past their end).
  std::vector<uint32_t> place_;
  // The place in linked_ (plus one; 0: free) of the id hashed to each slot,
  // with the high half of its hash, probed linearly from hash & mask_.
  struct Slot {
    uint32_t at = 0;
    uint32_t tag = 0;
  };
  std::vector<Slot> table_;
  size_t mask_ = 0;
  // One bit for each linked memory's number (hashed to a spot among at least
  // 16 bits per linked memory): a clear bit means not linked.
  bool may_be_linked(uint32_t memory) const {
    const uint64_t spot = (uint64_t{memory} * 0x9E3779B97F4A7C15ull) >> number_shift_;
    return (number_bits_[spot / 64] >> (spot % 64)) & 1;
  }
  std::vector<uint64_t> number_bits_ = std::vector<uint64_t>(1, 0);
  int number_shift_ = 58;
};

// The graph index's number of the memory each position of the scoring
// cache's columns holds, for one version of the index and one layout of the
// columns (ScoringColumns::layout): the rescue scan's finds, which carry
// their positions, are then told apart as linked or not by an array read
// rather than by hashing and looking up each id. 4 bytes a cache row.
struct GraphNumbers {
  static constexpr uint32_t kNone = UINT32_MAX;  // no memory number: not linked
  uint64_t graph_version = 0;
  uint64_t layout = 0;
  // False: only the stamps, of a state one recall has met so far.
  bool numbered = false;
  std::vector<uint32_t> memory;  // by position
};

// The numbers for `graph` (held under the graph lock's shared side) and the
// columns' layout `layout`: those the engine keeps when they are for both.
// Making them costs a look-up of every cache row, more than the look-ups
// they spare one early drop, so they are made (on the recall workers, and
// kept) only by the second recall to meet the same index and layout, while
// the columns still have it: a store written between every two recalls
// never pays for them.
// Null when there are none to use.
std::shared_ptr<const GraphNumbers> graph_numbers(const RecallContext& ctx, const knowledge::GraphIndex& graph,
                                                  uint64_t layout);

// Adds the graph boost to every result linked to a reached entity, with its
// proximity, its "graph-connected via" tag and the half factor of a
// consolidated memory, and marks in `links` every result it holds.
void graph_boost(const RecallContext& ctx, const knowledge::GraphIndex& graph, const GraphReach& reach,
                 GraphLinks& links, double weight, ResultList& list);

// What graph_boost adds to the score of the result linked as `l`, bit
// for bit, when the memory is active and when it is consolidated (the
// half), for a weight > 0 and factors that are not negative: the entity it
// chooses is known here, only the memory's status at boost time is not.
struct GraphBoostRange {
  double active = 0.0;
  double consolidated = 0.0;
};
GraphBoostRange graph_boost_range(const knowledge::GraphIndex& graph, const GraphReach& reach,
                                  const GraphLinks::Linked& l, double weight);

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

// The new candidates of the stage (the memories of `links` that graph_boost
// did not find in the list) that pass its filter, keyed, sorted by key
// (highest first, NaN last, equal keys by id) and cut to `limit`.
std::vector<GraphCandidate> graph_candidates(const RecallContext& ctx, const GraphLinks& links, size_t limit);

// The first by name of the memory's entities that the expansion reached.
const std::string* first_reached_entity(const knowledge::GraphIndex& graph, const GraphReach& reach,
                                        std::string_view rid);

}  // namespace keldarium
