#include "engine/recall_graph.hpp"

#include <algorithm>
#include <cmath>

#include "base/order.hpp"
#include "base/unicode.hpp"
#include "engine/mod.hpp"

namespace keldarium {

namespace {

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

GraphLinks::GraphLinks(const knowledge::GraphIndex& graph, const GraphReach& reach) : linked_(&arena_) {
  // Which of several equally keyed candidates the cut keeps follows the
  // order of the linked ids before the sort: that of a hash set filled with
  // the reached entities' memories, entity by entity. The map has that
  // set's hashing and is filled in the same order, so it walks them in the
  // same order (where its nodes are allocated plays no part in it).
  for (const ReachedEntity& e : reach.entities()) {
    for (uint32_t m : graph.entity_memories(e.id)) {
      const std::string& rid = graph.memory_rid(m);
      auto [it, fresh] = linked_.try_emplace(rid, Linked{&rid, 0.0, false, &e, false});
      Linked& l = it->second;
      if (e.proximity > l.proximity) l.proximity = e.proximity;
      if (fresh) continue;
      if (e.factor > l.best->factor) {
        l.best = &e;
        l.tied = false;
      } else if (e.factor == l.best->factor) {
        l.tied = true;
      }
    }
  }
}

GraphLinks::Linked* GraphLinks::find(std::string_view rid) {
  auto it = linked_.find(rid);
  return it == linked_.end() ? nullptr : &it->second;
}

void graph_boost(const RecallContext& ctx, const knowledge::GraphIndex& graph, const GraphReach& reach,
                 GraphLinks& links, double weight, ResultList& list) {
  if (links.empty()) return;
  struct Boost {
    size_t at;
    double proximity;
    double factor;
    const ReachedEntity* chosen;
    double consolidated;
  };
  std::vector<Boost> boosts;
  for (size_t at = 0; at < list.size(); ++at) {
    GraphLinks::Linked* l = links.find(list[at].rid);
    if (!l) continue;  // no reached entity lists it: proximity 0
    l->listed = true;
    double proximity = l->proximity;
    if (!(proximity > 0.0)) continue;
    // The chosen entity is the first, in the memory's link order, of the
    // reached ones with the greatest factor: the memory's list is read only
    // when several reached entities share that factor.
    const ReachedEntity* chosen = l->best;
    if (l->tied) {
      const std::span<const uint32_t> ids = graph.memory_entity_ids(list[at].rid);
      if (ids.empty()) continue;
      chosen = nullptr;
      for (uint32_t id : ids) {
        const ReachedEntity* e = reach.find(id);
        if (e && (!chosen || e->factor > chosen->factor)) chosen = e;
      }
    }
    boosts.push_back({at, proximity, chosen->factor, chosen, 1.0});
  }
  if (boosts.empty()) return;
  // The statuses of the boosted results, in one batch of cache look-ups.
  std::vector<const std::string*> rids;
  rids.reserve(boosts.size());
  for (const Boost& b : boosts) rids.push_back(&list[b.at].rid);
  ctx.engine.scoring_cache().find_many(rids, [&](size_t i, const ScoringEntry& entry) {
    if (entry.second.consolidation_status == "consolidated") boosts[i].consolidated = kConsolidatedBoostFactor;
  });
  for (const Boost& b : boosts) {
    RecallResult& r = list[b.at];
    r.scores.graph_proximity = b.proximity;
    r.score += std::fmin(b.proximity * weight * b.factor * b.consolidated, kGraphBoostCap);
    if (b.chosen) r.why_retrieved.push_back("graph-connected via " + graph.names()[b.chosen->id]);
  }
}

GraphBoostRange graph_boost_range(const knowledge::GraphIndex& graph, const GraphReach& reach,
                                  const GraphLinks::Linked& l, std::string_view rid, double weight) {
  if (!(l.proximity > 0.0)) return {};
  // The entity graph_boost chooses, found as it finds it.
  const ReachedEntity* chosen = l.best;
  if (l.tied) {
    chosen = nullptr;
    for (uint32_t id : graph.memory_entity_ids(rid)) {
      const ReachedEntity* e = reach.find(id);
      if (e && (!chosen || e->factor > chosen->factor)) chosen = e;
    }
    if (!chosen) return {};  // no boost
  }
  return {std::fmin(l.proximity * weight * chosen->factor * 1.0, kGraphBoostCap),
          std::fmin(l.proximity * weight * chosen->factor * kConsolidatedBoostFactor, kGraphBoostCap)};
}

bool graph_candidate_filter(const ScoringRow& row, const RecallFilters& f) {
  return vector_candidate_filter(row, f);
}

std::vector<GraphCandidate> graph_candidates(const RecallContext& ctx, const GraphLinks& links, size_t limit) {
  std::vector<const std::string*> rids;
  std::vector<double> proximity;
  links.each([&](const GraphLinks::Linked& l) {
    if (l.listed) return;
    rids.push_back(l.rid);
    proximity.push_back(l.proximity);
  });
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
