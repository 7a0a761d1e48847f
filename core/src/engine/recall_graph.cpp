#include "engine/recall_graph.hpp"

#include <algorithm>
#include <cmath>

#include "base/order.hpp"
#include "base/unicode.hpp"
#include "engine/mod.hpp"

namespace keldarium {

namespace {

constexpr double kGraphBoostCap = 0.25;
constexpr double kConsolidatedBoostFactor = 0.5;
constexpr double kGraphKeyProximityWeight = 0.7;
constexpr double kGraphKeyBase = 0.3;

}  // namespace

GraphReach::GraphReach(const knowledge::GraphIndex& graph, std::span<const knowledge::BfsHit> hits,
                       const std::unordered_map<std::string, double>& specificity) {
  by_hit_.reserve(hits.size());
  for (const knowledge::BfsHit& hit : hits) {
    std::optional<uint32_t> id = graph.id_of(hit.name);
    if (!id || find(*id)) continue;
    // Each hop costs a factor of four: an entity two hops out counts 1/16.
    ReachedEntity e{*id, hit.score / std::ldexp(1.0, 2 * static_cast<int>(hit.hops)), 1.0};
    if (!specificity.empty()) {
      auto w = specificity.find(unicode::to_lower(hit.name));
      if (w != specificity.end()) e.factor = w->second;
    }
    by_hit_.push_back(e);
    by_id_.insert(std::upper_bound(by_id_.begin(), by_id_.end(), e.id,
                                   [](uint32_t id, const ReachedEntity& r) { return id < r.id; }),
                  e);
  }
}

const ReachedEntity* GraphReach::find(uint32_t id) const {
  auto it = std::lower_bound(by_id_.begin(), by_id_.end(), id,
                             [](const ReachedEntity& r, uint32_t id) { return r.id < id; });
  return it != by_id_.end() && it->id == id ? &*it : nullptr;
}

double GraphReach::proximity(std::span<const uint32_t> ids) const {
  double best = 0.0;
  for (uint32_t id : ids) {
    const ReachedEntity* e = find(id);
    if (e && e->proximity > best) best = e->proximity;
  }
  return best;
}

void graph_boost(const RecallContext& ctx, const knowledge::GraphIndex& graph, const GraphReach& reach,
                 double weight, ResultList& list) {
  if (!graph.has_memory_links() || reach.entities().empty()) return;
  ctx.engine.scoring_cache().read([&](const ScoringMap& cache) {
    for (RecallResult& r : list) {
      const std::span<const uint32_t> ids = graph.memory_entity_ids(r.rid);
      if (ids.empty()) continue;
      double proximity = reach.proximity(ids);
      if (!(proximity > 0.0)) continue;
      const ReachedEntity* chosen = nullptr;
      double factor = 1.0;
      for (uint32_t id : ids) {
        const ReachedEntity* e = reach.find(id);
        if (!e) continue;
        if (!chosen || e->factor > factor) {
          chosen = e;
          factor = e->factor;
        }
      }
      auto row = cache.find(r.rid);
      double consolidated =
          row != cache.end() && row->second.consolidation_status == "consolidated" ? kConsolidatedBoostFactor : 1.0;
      r.scores.graph_proximity = proximity;
      r.score += std::fmin(proximity * weight * factor * consolidated, kGraphBoostCap);
      if (chosen) r.why_retrieved.push_back("graph-connected via " + graph.names()[chosen->id]);
    }
    return 0;
  });
}

bool graph_candidate_filter(const ScoringRow& row, const RecallFilters& f) {
  return vector_candidate_filter(row, f);
}

std::vector<GraphCandidate> graph_candidates(const RecallContext& ctx, const knowledge::GraphIndex& graph,
                                             const GraphReach& reach, const ResultList& list, size_t limit) {
  // Which of several equally keyed candidates the cut keeps follows the
  // order of the linked ids before the sort: that of a hash set filled with
  // the reached entities' memories, entity by entity. A map of the same
  // hashing, filled with the same ids in the same order, walks them in the
  // same order; it keeps views of the index's own ids instead of copies, and
  // each id's proximity, the greatest over the reached entities that list it
  // (every entity that lists a memory is one of the memory's entities).
  struct Linked {
    const std::string* rid;
    double proximity;
  };
  std::unordered_map<std::string_view, Linked, knowledge::TextHash, std::equal_to<>> linked;
  for (const ReachedEntity& e : reach.entities()) {
    for (uint32_t m : graph.entity_memories(e.id)) {
      const std::string& rid = graph.memory_rid(m);
      auto [it, fresh] = linked.try_emplace(rid, Linked{&rid, 0.0});
      if (e.proximity > it->second.proximity) it->second.proximity = e.proximity;
    }
  }
  RidViews seen = result_rid_views(list);
  std::vector<const std::string*> rids;
  std::vector<double> proximity;
  for (const auto& [view, l] : linked) {
    if (seen.contains(view)) continue;
    rids.push_back(l.rid);
    proximity.push_back(l.proximity);
  }
  std::vector<GraphCandidate> out;
  ctx.engine.scoring_cache().find_many(rids, [&](size_t i, const ScoringEntry& entry) {
    const ScoringRow& row = entry.second;
    if (!graph_candidate_filter(row, ctx.filters)) return;
    out.push_back({rids[i], proximity[i], (kGraphKeyProximityWeight * proximity[i] + kGraphKeyBase) * row.importance});
  });
  stable_sort_desc(out, [](const GraphCandidate& c) { return c.key; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

const std::string* first_reached_entity(const knowledge::GraphIndex& graph, const GraphReach& reach,
                                        std::string_view rid) {
  for (uint32_t id : graph.memory_entity_ids(rid))
    if (reach.find(id)) return &graph.names()[id];
  return nullptr;
}

}  // namespace keldarium
