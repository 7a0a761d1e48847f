#include "engine/recall_graph.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "base/order.hpp"
#include "base/unicode.hpp"
#include "engine/mod.hpp"
#include "engine/recall_parallel.hpp"

namespace keldarium {

namespace {

constexpr double kConsolidatedBoostFactor = 0.5;

// Cache rows numbered per share: below this, waking a worker costs more than
// the look-ups it takes over.
constexpr size_t kGraphNumbersPerShare = 16384;

uint32_t tag_of(size_t hash) { return static_cast<uint32_t>(static_cast<uint64_t>(hash) >> 32); }

// Place arrays of GraphLinks, all zero, kept between expansions. An array is
// as long as the index has memory numbers: clearing a new one for every
// expansion wrote 4 bytes a memory, more than the rest of the expansion does
// at scale, while handing one back clears only the places its links set. A
// few are kept, for recalls running side by side; the spare ones go.
class ZeroedPlaces {
 public:
  // One of at least `n` places, all 0.
  std::vector<uint32_t> take(size_t n) {
    std::vector<uint32_t> places;
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        places = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (places.size() < n) places.resize(n, 0);
    return places;
  }
  // `places` must be all 0 again.
  void give_back(std::vector<uint32_t> places) {
    std::lock_guard lock(mu_);
    if (spare_.size() < kKept) spare_.push_back(std::move(places));
  }

 private:
  static constexpr size_t kKept = 2;
  std::mutex mu_;
  std::vector<std::vector<uint32_t>> spare_;
};

// Never destroyed: a recall worker may hand an array back while the process
// exits.
ZeroedPlaces& zeroed_places() {
  static ZeroedPlaces* places = new ZeroedPlaces();
  return *places;
}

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
    if (std::isnan(e.factor)) factors_ordered_ = false;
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

GraphLinks::GraphLinks(const knowledge::GraphIndex& graph, const GraphReach& reach) {
  place_ = zeroed_places().take(graph.memory_number_end());
  size_t listed = 0;
  for (const ReachedEntity& e : reach.entities()) listed += graph.entity_memories(e.id).size();
  linked_.reserve(listed);
  for (const ReachedEntity& e : reach.entities()) {
    for (uint32_t m : graph.entity_memories(e.id)) {
      uint32_t& at = place_[m];
      const bool fresh = at == 0;
      if (fresh) {
        linked_.push_back(Linked{&graph.memory_rid(m), 0.0, false, &e, false, graph.memory_rid_hash(m), m});
        at = static_cast<uint32_t>(linked_.size());
      }
      Linked& l = linked_[at - 1];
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
  if (linked_.empty()) return;
  size_t bits = 64;
  while (bits < 16 * linked_.size()) bits <<= 1;
  number_shift_ = 64 - std::countr_zero(bits);
  number_bits_.assign(bits / 64, 0);
  for (const Linked& l : linked_) {
    const uint64_t spot = (uint64_t{l.memory} * 0x9E3779B97F4A7C15ull) >> number_shift_;
    number_bits_[spot / 64] |= uint64_t{1} << (spot % 64);
  }
  size_t slots = 16;
  while (slots < 2 * linked_.size()) slots <<= 1;
  table_.assign(slots, Slot{});
  mask_ = slots - 1;
  for (size_t i = 0; i < linked_.size(); ++i) {
    size_t p = linked_[i].hash & mask_;
    while (table_[p].at != 0) p = (p + 1) & mask_;
    table_[p] = Slot{static_cast<uint32_t>(i + 1), tag_of(linked_[i].hash)};
  }
}

GraphLinks::~GraphLinks() {
  for (const Linked& l : linked_) place_[l.memory] = 0;
  zeroed_places().give_back(std::move(place_));
}

GraphLinks::Linked* GraphLinks::find(std::string_view rid) {
  if (linked_.empty()) return nullptr;
  size_t hash = knowledge::TextHash{}(rid);
  const uint32_t tag = tag_of(hash);
  for (size_t p = hash & mask_;; p = (p + 1) & mask_) {
    const Slot& s = table_[p];
    if (s.at == 0) return nullptr;
    if (s.tag != tag) continue;
    Linked& l = linked_[s.at - 1];
    if (l.hash == hash && *l.rid == rid) return &l;
  }
}

std::vector<GraphLinks::Linked*> GraphLinks::find_many(std::span<const std::string_view> rids) {
  std::vector<Linked*> out(rids.size(), nullptr);
  std::vector<size_t> hashes(rids.size());
  find_each(rids, out, hashes);
  return out;
}

void GraphLinks::find_each(std::span<const std::string_view> rids, std::span<Linked*> out, std::span<size_t> hashes) {
  std::fill(out.begin(), out.end(), nullptr);
  if (linked_.empty()) return;
  for (size_t i = 0; i < rids.size(); ++i) {
    hashes[i] = knowledge::TextHash{}(rids[i]);
    __builtin_prefetch(&table_[hashes[i] & mask_]);
  }
  // The first slot of a matching tag, whose memory and id are then read
  // ahead; a memory that turns out not to match is looked up in full.
  for (size_t i = 0; i < rids.size(); ++i) {
    const uint32_t tag = tag_of(hashes[i]);
    for (size_t p = hashes[i] & mask_;; p = (p + 1) & mask_) {
      const Slot& s = table_[p];
      if (s.at == 0) break;
      if (s.tag != tag) continue;
      out[i] = &linked_[s.at - 1];
      __builtin_prefetch(out[i]);
      break;
    }
  }
  // The id's string, then its bytes: each read ahead for the whole batch
  // before the first is needed.
  for (Linked* l : out)
    if (l) __builtin_prefetch(l->rid);
  for (Linked* l : out)
    if (l) __builtin_prefetch(l->rid->data());
  for (size_t i = 0; i < rids.size(); ++i) {
    Linked* l = out[i];
    if (l && !(l->hash == hashes[i] && *l->rid == rids[i])) out[i] = find(rids[i]);
  }
}

std::shared_ptr<const GraphNumbers> graph_numbers(const RecallContext& ctx, const knowledge::GraphIndex& graph,
                                                  uint64_t layout) {
  std::shared_ptr<const GraphNumbers> kept = ctx.engine.graph_numbers();
  const bool met = kept && kept->graph_version == graph.version() && kept->layout == layout;
  if (met && kept->numbered) return kept;
  if (!met) {
    auto stamps = std::make_shared<GraphNumbers>();
    stamps->graph_version = graph.version();
    stamps->layout = layout;
    ctx.engine.store_graph_numbers(std::move(stamps));
    return nullptr;
  }
  // The graph lock is held, and the cache's is taken after it.
  std::shared_ptr<GraphNumbers> made = ctx.engine.scoring_cache().scan(
      ctx.cold, [&](const ScoringMap&, const ScoringColumns& cols, bool) -> std::shared_ptr<GraphNumbers> {
        if (cols.layout != layout) return nullptr;
        auto out = std::make_shared<GraphNumbers>();
        out->graph_version = graph.version();
        out->layout = layout;
        out->numbered = true;
        out->memory.resize(cols.size());
        RecallPool& pool = ctx.engine.recall_pool();
        const size_t wanted = cols.size() / kGraphNumbersPerShare;
        const size_t shares = wanted <= 1 ? 1 : std::min(wanted, pool.parallelism());
        recall_split_rows(pool, cols.size(), shares, [&](size_t, size_t first, size_t end) {
          for (size_t pos = first; pos < end; ++pos)
            out->memory[pos] = graph.memory_number(cols.entry[pos]->first).value_or(GraphNumbers::kNone);
        });
        return out;
      });
  if (made) ctx.engine.store_graph_numbers(made);
  return made;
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
  std::vector<std::string_view> listed;
  listed.reserve(list.size());
  for (const RecallResult& r : list) listed.push_back(r.rid);
  // One batch of look-ups, whose memory reads overlap.
  const std::vector<GraphLinks::Linked*> found = links.find_many(listed);
  for (size_t at = 0; at < list.size(); ++at) {
    GraphLinks::Linked* l = found[at];
    if (!l) continue;  // no reached entity lists it: proximity 0
    l->listed = true;
    double proximity = l->proximity;
    if (!(proximity > 0.0)) continue;
    // The chosen entity is the one of the reached ones with the greatest
    // factor, the first by name among several: the memory's list is read
    // only when several reached entities share that factor. Not the first
    // in the memory's link order, which is the order the links reached this
    // engine and differs between replicas holding the same ones.
    const ReachedEntity* chosen = l->best;
    if (l->tied) {
      const std::span<const uint32_t> ids = graph.memory_entity_ids(l->memory);
      if (ids.empty()) continue;
      chosen = nullptr;
      for (uint32_t id : ids) {
        const ReachedEntity* e = reach.find(id);
        if (e && (!chosen || e->factor > chosen->factor ||
                  (e->factor == chosen->factor && graph.names()[e->id] < graph.names()[chosen->id])))
          chosen = e;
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
                                  const GraphLinks::Linked& l, double weight) {
  if (!(l.proximity > 0.0)) return {};
  // The entity graph_boost chooses, found as it finds it. Only its factor
  // counts here, and every reached entity that lists the memory is one of
  // the memory's entities: while the factors compare, the one chosen among
  // those of the greatest factor has the factor of `best`, and the memory's
  // own list, a read from elsewhere in memory for each of thousands of
  // linked finds, is not walked.
  const ReachedEntity* chosen = l.best;
  if (l.tied && !reach.factors_ordered()) {
    chosen = nullptr;
    for (uint32_t id : graph.memory_entity_ids(l.memory)) {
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
  std::vector<const GraphLinks::Linked*> open;
  std::vector<const std::string*> rids;
  std::vector<uint64_t> hashes;
  links.each([&](const GraphLinks::Linked& l) {
    if (!l.listed) {
      open.push_back(&l);
      rids.push_back(l.rid);
      hashes.push_back(l.hash);
    }
  });
  std::vector<GraphCandidate> out;
  ctx.engine.scoring_cache().find_many(rids, hashes, [&](size_t i, const ScoringEntry& entry) {
    const ScoringRow& row = entry.second;
    if (!graph_candidate_filter(row, ctx.filters)) return;
    const double proximity = open[i]->proximity;
    out.push_back({rids[i], proximity, (kGraphKeyProximityWeight * proximity + kGraphKeyBase) * row.importance});
  });
  // Highest key first, equal keys by id: the links come in the order the
  // memories were linked, which differs between replicas that received the
  // same memories in different orders, so only the ids themselves give the
  // same candidates everywhere.
  auto before = [](const GraphCandidate& a, const GraphCandidate& b) {
    if (descending(a.key, b.key)) return true;
    if (descending(b.key, a.key)) return false;
    return *a.rid < *b.rid;
  };
  if (out.size() > limit) {
    std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(limit), out.end(), before);
    out.resize(limit);
  } else {
    std::sort(out.begin(), out.end(), before);
  }
  return out;
}

const std::string* first_reached_entity(const knowledge::GraphIndex& graph, const GraphReach& reach,
                                        std::string_view rid) {
  // By name, not in the memory's link order (see graph_boost).
  const std::string* first = nullptr;
  for (uint32_t id : graph.memory_entity_ids(rid))
    if (reach.find(id) && (!first || graph.names()[id] < *first)) first = &graph.names()[id];
  return first;
}

}  // namespace keldarium
