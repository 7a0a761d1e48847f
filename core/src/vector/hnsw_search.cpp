// Linking and searching the HNSW graph: the greedy descent through the upper
// layers, the best-first search of one layer, the choice of a new node's
// neighbours and the pruning of a list that grew past its limit (both by the
// same selection rule). Each runs with or without per-node locks; the locked form serves
// parallel insertion, where readers copy a list under its node's lock.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "vector/hnsw_internal.hpp"

namespace keldarium {

using namespace hnsw_detail;

// ---- linking ----

template <typename Sync>
void HnswIndex::connect_node(uint32_t slot, std::size_t level, uint32_t ep, std::size_t top, Sync& sync,
                             PruneMemo* memo) {
  Scratch& sc = scratch();
  sc.links.resize(std::max(links0_size_, links_size_));
  const double* norms = norms_ptr(slot);
  Query q = make_query(vec_ptr(slot), dim_, dim_, norms[0], norms[1], sc.query);
  uint32_t cur = ep;
  for (std::size_t layer = top; layer > level; --layer) cur = greedy_closest(q, cur, layer, sc, sync);
  const uint32_t* entries = &cur;
  std::size_t n_entries = 1;
  for (std::size_t lc = std::min(top, level);; --lc) {
    std::size_t max_links = lc == 0 ? m0_ : m_;
    if (lc == 0 && memo) {
      start_near(sc);
      search_layer<true>(q, entries, n_entries, ef_construction_, lc, slot, sc, sync);
    } else {
      search_layer(q, entries, n_entries, ef_construction_, lc, slot, sc, sync);
    }
    sc.selected.resize(max_links);
    sc.selected_d.resize(max_links);
    std::size_t n_sel =
        select_neighbors(sc.res.data(), sc.res.size(), max_links, sc.selected.data(), sc, nullptr, sc.selected_d.data());
    sc.selected.resize(n_sel);
    sc.selected_d.resize(n_sel);
    PruneMemo* layer_memo = lc == 0 ? memo : nullptr;
    if constexpr (Sync::kLocking) {
      if (lc == 0) sync.searched(slot);
    }
    sync.lock(slot);
    uint32_t* own = links_mut(slot, lc);
    if (Sync::kLocking && own[0] != 0) {
      // Linked from several threads: another node reached this one before
      // its list was written and linked itself here. That link may be the
      // only way to the other node, so it joins the selection instead of
      // being overwritten. (A node revived here keeps its old links the same
      // way, under the same rule.)
      merge_own_links(q, slot, own, max_links, sc, layer_memo);
    } else {
      own[0] = static_cast<uint32_t>(n_sel);
      std::copy(sc.selected.begin(), sc.selected.end(), own + 1);
      if (layer_memo) {
        std::copy(sc.selected_d.begin(), sc.selected_d.end(), layer_memo->dist(slot));
        layer_memo->set_known(slot, n_sel);
      }
    }
    sync.unlock(slot);
    // The lists this node joins are pruned against it, and nearly all they
    // hold its search has just met (their nodes' lists were read there):
    // the prunes take its distances to them from that search.
    if (layer_memo) sc.pivot = slot;
    for (std::size_t i = 0; i < n_sel; ++i) {
      const uint32_t n = sc.selected[i];
      if (node_level(n) >= lc) add_link(n, slot, sc.selected_d[i], lc, max_links, sc, sync, layer_memo);
    }
    sc.pivot = kNoSlot;
    if (n_sel == 0) {
      entries = &cur;
      n_entries = 1;
    } else {
      entries = sc.selected.data();
      n_entries = n_sel;
    }
    if (lc == 0) break;
  }
  sync.set_linked(slot);
}

void HnswIndex::start_near(Scratch& sc) const {
  // Growing drops what was noted: entries of earlier pivots only, as a new
  // stamp follows.
  if (sc.near.size() < slot_count_) sc.near.reset(slot_count_);
  if (++sc.pivot_stamp == 0) {
    sc.near.zero();
    sc.pivot_stamp = 1;
  }
}

void HnswIndex::merge_own_links(const Query& q, uint32_t slot, uint32_t* own, std::size_t max_links, Scratch& sc,
                                PruneMemo* memo) {
  sc.prune.clear();
  for (std::size_t i = 0; i < sc.selected.size(); ++i) sc.prune.push_back({sc.selected_d[i], sc.selected[i]});
  for (uint32_t i = 0; i < own[0]; ++i) {
    uint32_t x = own[1 + i];
    if (x >= slot_count_ || node_deleted(x)) continue;
    if (std::find(sc.selected.begin(), sc.selected.end(), x) != sc.selected.end()) continue;
    sc.prune.push_back({distance(q, x), x});
  }
  if (sc.prune.size() <= max_links) {
    own[0] = static_cast<uint32_t>(sc.prune.size());
    for (std::size_t i = 0; i < sc.prune.size(); ++i) own[1 + i] = sc.prune[i].slot;
    if (memo) {
      // The selection comes first, as the rule wrote it; the old links follow.
      for (std::size_t i = 0; i < sc.prune.size(); ++i) memo->dist(slot)[i] = sc.prune[i].d;
      memo->set_known(slot, sc.selected.size());
    }
    return;
  }
  stable_sort_by_distance(sc.prune);
  const std::size_t kept = select_neighbors(sc.prune.data(), sc.prune.size(), max_links, own + 1, sc, nullptr,
                                            memo ? memo->dist(slot) : nullptr);
  own[0] = static_cast<uint32_t>(kept);
  if (memo) memo->set_known(slot, kept);
}

template <typename Sync>
void HnswIndex::add_link(uint32_t node, uint32_t slot, double slot_d, std::size_t layer, std::size_t max_links,
                         Scratch& sc, Sync& sync, PruneMemo* memo) {
  sync.lock(node);
  uint32_t* l = links_mut(node, layer);
  uint32_t count = l[0];
  const bool known = memo && memo->known(node);
  if (count < max_links) {
    l[1 + count] = slot;
    l[0] = count + 1;
    if (known) memo->dist(node)[count] = slot_d;
    sync.unlock(node);
    return;
  }
  // Over the limit: the live entries and the new one, by ascending distance
  // (list order at equal distance), go through the selection rule again. The
  // pruned node plays the part of the query.
  auto& items = sc.prune_items;
  items.clear();
  if (known) {
    const double* dist = memo->dist(node);
    const std::size_t settled = memo->settled(node);
    for (uint32_t i = 0; i <= count; ++i) {
      uint32_t x = i < count ? l[1 + i] : slot;
      if (x >= slot_count_ || node_deleted(x)) continue;
      items.push_back({i < count ? dist[i] : slot_d, x, i < settled});
    }
  } else {
    // Every entry's record is read whole, one after another, each from
    // anywhere in the index: they are requested a fixed number of lines
    // ahead, as a search requests the records of a hop, instead of each
    // waiting on memory in turn.
    if (sc.kept.size() < count + 1) sc.kept.resize(count + 1);
    uint32_t* entries = sc.kept.data();
    uint32_t n_entries = 0;
    for (uint32_t i = 0; i <= count; ++i) {
      const uint32_t x = i < count ? l[1 + i] : slot;
      if (x >= slot_count_) continue;
      entries[n_entries++] = x;
      __builtin_prefetch(record_ptr(x));
      prefetch_deleted(x);
    }
    const std::size_t record_lines = vec_stride_ / kCacheLineFloats;
    const std::size_t vector_line = (kHeaderFloats + half_floats_) / kCacheLineFloats;
    LineCursor cur{entries, n_entries, vector_line, record_lines, [this](uint32_t s) { return record_ptr(s); }};
    cur.request_until(kPrefetchAheadLines);
    const double* norms = norms_ptr(node);
    Query q = make_query(vec_ptr(node), dim_, dim_, norms[0], norms[1], sc.pruned_node);
    for (uint32_t i = 0; i < n_entries; ++i) {
      cur.request_until((i + 1) * cur.per_record() + kPrefetchAheadLines);
      const uint32_t x = entries[i];
      if (node_deleted(x)) continue;
      items.push_back({distance(q, x), x, false});
    }
  }
  stable_sort_by_distance(items);
  sc.prune.resize(items.size());
  sc.prune_settled.resize(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    sc.prune[i] = {items[i].d, items[i].slot};
    sc.prune_settled[i] = items[i].settled;
  }
  const std::size_t kept = select_neighbors(sc.prune.data(), sc.prune.size(), max_links, l + 1, sc,
                                            sc.prune_settled.data(), memo ? memo->dist(node) : nullptr);
  l[0] = static_cast<uint32_t>(kept);
  if (memo) memo->set_known(node, kept);
  sync.unlock(node);
}

// The selection rule: walk the candidates (by ascending distance to the node)
// and keep one unless it is closer to a neighbour kept so far than to the
// node. A candidate nearer to a kept neighbour is reached through that
// neighbour, so the list spends its room on directions it has no other way
// into; on clustered data that is what keeps the links between clusters that
// distance alone would give up to the crowd inside one. A tie keeps the
// candidate: evenly spaced points (all at one distance from each other) would
// otherwise keep a single link each.
// Copies are the exception. A candidate at distance 0 from the node (up to
// rounding) is a copy of it (the same note stored again, the same tool
// output): it
// reaches exactly what the node reaches, so it covers nothing, and at most
// kMaxCopies of them are kept. Without that, copies tie with each other at
// distance 0, the tie keeps every one, and a few hundred copies fill each
// other's lists until the group links only to itself; an entry point drawn
// among them then leads nowhere else. A copy of a kept neighbour is closer
// to it than to the node, so the plain rule already drops it.
// Vectors are read only, so no lock is needed even while others link.
// `settled` marks candidates from the part of a list the rule wrote: two of
// them are known to pass each other, and are not compared again. The kept
// candidates' distances go to `out_d` when given.
std::size_t HnswIndex::select_neighbors(const HeapItem* cands, std::size_t n, std::size_t max_links, uint32_t* out,
                                        Scratch& sc, const uint8_t* settled, double* out_d) const {
  // Most of a build's distances are formed here, between candidates and the
  // neighbours kept, and nearly every comparison is far from a tie: a 32-bit
  // sum with its rounding bounded (as the screen bounds it) settles it, and
  // only the close ones take the exact 64-bit distance. The verdicts are the
  // exact ones either way.
  const vec::Screen screen = vec::make_screen(dim_);
  const vec::F32DotFn dot32 = vec::dot_f32_kernel();
  if (sc.kept_settled.size() < max_links) sc.kept_settled.resize(max_links);
  if (sc.kept_copy.size() < max_links) sc.kept_copy.resize(max_links);
  uint8_t* kept_settled = sc.kept_settled.data();
  uint8_t* kept_copy = sc.kept_copy.data();
  std::size_t kept = 0;
  std::size_t copies = 0;
  for (std::size_t i = 0; i < n && kept < max_links; ++i) {
    const HeapItem& c = cands[i];
    if (c.d <= kCopyDistance) {
      if (copies == kMaxCopies) continue;
      ++copies;
      out[kept] = c.slot;
      if (out_d) out_d[kept] = c.d;
      kept_settled[kept] = settled && settled[i];
      kept_copy[kept] = 1;
      ++kept;
      continue;
    }
    const bool c_settled = settled && settled[i];
    const double* hc = norms_ptr(c.slot);
    const float* vc = vec_ptr(c.slot);
    bool widened = false;
    Query qc{};
    bool keep = true;
    for (std::size_t j = 0; j < kept; ++j) {
      if (kept_copy[j] || (c_settled && kept_settled[j])) continue;
      const uint32_t r = out[j];
      const double* hr = norms_ptr(r);
      int closer = -1;  // unknown
      if (c.slot == sc.pivot || r == sc.pivot) {
        // A distance taken from the other end is the same distance.
        const Scratch::Near& e = sc.near[c.slot == sc.pivot ? r : c.slot];
        if (e.stamp == sc.pivot_stamp) {
          if (e.exact) {
            closer = e.d < c.d ? 1 : 0;
          } else if (e.d >= c.d) {
            closer = 0;
          }
        }
      }
      if (closer < 0 && screen.dot && dim_ != 0 && hc[0] != 0.0 && hr[0] != 0.0) {
        const float dot = dot32(vc, vec_ptr(r), dim_);
        if (std::isfinite(dot)) {
          const double den = hc[1] * hr[1];
          const double margin = 1.01 * (screen.gamma32 + screen.gamma64) + 1e-15 + screen.underflow / den;
          const double estimate = 1.0 - static_cast<double>(dot) / den;
          if (estimate - margin > c.d) {
            closer = 0;
          } else if (estimate + margin < c.d && c.d > 0.0) {
            closer = 1;
          }
        }
      }
      if (closer < 0) {
        if (!widened) {
          qc = make_query(vc, dim_, dim_, hc[0], hc[1], sc.candidate);
          widened = true;
        }
        closer = distance(qc, r) < c.d ? 1 : 0;
      }
      if (closer == 1) {
        keep = false;
        break;
      }
    }
    if (keep) {
      out[kept] = c.slot;
      if (out_d) out_d[kept] = c.d;
      kept_settled[kept] = c_settled;
      kept_copy[kept] = 0;
      ++kept;
    }
  }
  // The room left is not filled up with the nearest of the candidates passed
  // over: full lists cost every search more reads per hop, for a gain in
  // recall that overlapping clusters did not show, and with every list full
  // each new link prunes, which cuts weakly linked nodes off.
  return kept;
}

template <typename Sync>
uint32_t HnswIndex::greedy_closest(const Query& q, uint32_t start, std::size_t layer, Scratch& sc,
                                   Sync& sync) const {
  uint32_t cur = start;
  double cur_d = distance(q, cur);
  for (;;) {
    if (node_level(cur) < layer) return cur;
    const uint32_t* l;
    if constexpr (Sync::kLocking) {
      sync.lock(cur);
      const uint32_t* src = links(cur, layer);
      std::copy(src, src + 1 + src[0], sc.links.begin());
      sync.unlock(cur);
      l = sc.links.data();
    } else {
      l = links(cur, layer);
    }
    uint32_t count = l[0];
    if (count == 0) return cur;
    uint32_t best = cur;
    double best_d = cur_d;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t n = l[1 + i];
      if (n >= slot_count_ || node_deleted(n)) continue;
      // While others link, a node still being linked may have no lists yet
      // below this layer: a descent that stopped there would start the next
      // layer from a node leading nowhere.
      if (!sync.linked(n)) continue;
      double d = distance(q, n);
      if (d < best_d) {
        best_d = d;
        best = n;
      }
    }
    if (best == cur) return cur;
    cur = best;
    cur_d = best_d;
  }
}

template <bool kRecord, typename Sync>
void HnswIndex::search_layer(const Query& q, const uint32_t* entries, std::size_t n_entries, std::size_t ef,
                             std::size_t layer, uint32_t excluded, Scratch& sc, Sync& sync) const {
  const std::size_t n_slots = slot_count_;
  sc.new_visit(n_slots);
  uint16_t* visited = sc.visited.data();
  const uint16_t mark = sc.mark;
  auto& cand = sc.cand;
  auto& res = sc.res;
  cand.clear();
  res.clear();
  // A NaN distance (only a non-finite vector or query gives one) leaves the
  // result heap without an order, so it might loosen again: from then on
  // every distance is taken exactly.
  bool screen = q.screen.dot != nullptr && dim_ != 0;
  for (std::size_t i = 0; i < n_entries; ++i) {
    uint32_t e = entries[i];
    if (e >= n_slots || visited[e] == mark) continue;
    visited[e] = mark;
    double d = distance(q, e);
    if constexpr (kRecord) sc.near[e] = {sc.pivot_stamp, 1, d};
    if (std::isnan(d)) screen = false;
    cand.push_back({d, e});
    std::push_heap(cand.begin(), cand.end(), CloserOnTop{});
    if (e != excluded && !node_deleted(e)) {
      res.push_back({d, e});
      std::push_heap(res.begin(), res.end(), FartherOnTop{});
    }
  }
  const std::size_t record_lines = vec_stride_ / kCacheLineFloats;
  const std::size_t vector_line = (kHeaderFloats + half_floats_) / kCacheLineFloats;  // first line of the components
  sc.fresh.resize(std::max(links0_size_, links_size_));
  sc.kept.resize(sc.fresh.size());
  const bool any_deleted = live_count_ != n_slots;
  while (!cand.empty()) {
    HeapItem c = cand.front();
    std::pop_heap(cand.begin(), cand.end(), CloserOnTop{});
    cand.pop_back();
    // The next candidate's list was requested when it was queued, maybe
    // long ago: asked for again, it arrives while this hop is worked.
    if (layer == 0 && !cand.empty()) prefetch_links0(cand.front().slot);
    double worst = res.empty() ? DBL_MAX : res.front().d;
    if (c.d > worst && res.size() >= ef) break;
    if (layer > 0 && node_level(c.slot) < layer) continue;
    const uint32_t* l;
    if constexpr (Sync::kLocking) {
      sync.lock(c.slot);
      const uint32_t* src = links(c.slot, layer);
      std::copy(src, src + 1 + src[0], sc.links.begin());
      sync.unlock(c.slot);
      l = sc.links.data();
    } else {
      l = links(c.slot, layer);
    }
    const uint32_t count = l[0];
    const uint32_t* nb = l + 1;
    uint32_t* fresh = sc.fresh.data();
    uint32_t n_fresh = 0;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t n = nb[i];
      if (n >= n_slots || visited[n] == mark) continue;
      visited[n] = mark;
      fresh[n_fresh++] = n;
      __builtin_prefetch(record_ptr(n));
      // Whether a neighbour that makes the results is deleted is read from
      // its graph chunk, apart from everything else a distance reads: with
      // nodes deleted or hidden (a fold's) it would be a miss of its own.
      if (any_deleted) prefetch_deleted(n);
    }
    // Records are read in list order; a cursor keeps a fixed number of the
    // cache lines still to be read requested ahead of the one being read,
    // so memory works in parallel without flooding the miss queue.
    const uint32_t* order = fresh;
    uint32_t n_order = n_fresh;
    auto make_cursor = [&](const uint32_t* slots, uint32_t n, std::size_t lo, std::size_t hi) {
      return LineCursor{slots, n, lo, hi, [this](uint32_t s) { return record_ptr(s); }};
    };
    // Once the result list is full it only tightens, so a neighbour at or
    // beyond its farthest entry now would be turned away at its turn too:
    // screen the whole hop first, then take the exact distances of the rest
    // in list order as usual.
    if (screen && res.size() >= ef) {
      // Ties with the farthest result are explored (see below), so only
      // what is certainly beyond it is screened out.
      const double bound = std::nextafter(res.front().d, DBL_MAX);
      uint32_t* kept = sc.kept.data();
      uint32_t n_kept = 0;
      auto cur = make_cursor(fresh, n_fresh, 1, vector_line);
      cur.request_until(kPrefetchAheadLines);
      for (uint32_t i = 0; i < n_fresh; ++i) {
        cur.request_until((i + 1) * cur.per_record() + kPrefetchAheadLines);
        uint32_t n = fresh[i];
        if (screened_out(q, n, bound)) {
          if constexpr (kRecord) sc.near[n] = {sc.pivot_stamp, 0, bound};
          continue;
        }
        kept[n_kept++] = n;
        const char* p = reinterpret_cast<const char*>(record_ptr(n));
        for (std::size_t line = vector_line; line < record_lines; ++line) __builtin_prefetch(p + line * 64);
      }
      order = kept;
      n_order = n_kept;
    }
    auto cur = make_cursor(order, n_order, vector_line, record_lines);
    if (order == fresh) cur.request_until(kPrefetchAheadLines);
    for (uint32_t i = 0; i < n_order; ++i) {
      if (order == fresh) cur.request_until((i + 1) * cur.per_record() + kPrefetchAheadLines);
      uint32_t n = order[i];
      double d = distance(q, n);
      if constexpr (kRecord) sc.near[n] = {sc.pivot_stamp, 1, d};
      if (std::isnan(d)) screen = false;
      worst = res.empty() ? DBL_MAX : res.front().d;
      if (d < worst || res.size() < ef) {
        cand.push_back({d, n});
        std::push_heap(cand.begin(), cand.end(), CloserOnTop{});
        // A candidate's list is read when it is expanded, maybe much later;
        // asking for it now takes that miss off the search's critical path.
        if (layer == 0) prefetch_links0(n);
        if (n != excluded && !(any_deleted && node_deleted(n))) {
          res.push_back({d, n});
          std::push_heap(res.begin(), res.end(), FartherOnTop{});
          if (res.size() > ef) {
            std::pop_heap(res.begin(), res.end(), FartherOnTop{});
            res.pop_back();
          }
        }
      } else if (d == worst) {
        // A tie with the farthest result: no better result, but its links
        // are followed. Copies of one vector all lie at one distance from a
        // query, and each leads to other nodes; a search that stopped at the
        // first of them would miss what the rest link to.
        cand.push_back({d, n});
        std::push_heap(cand.begin(), cand.end(), CloserOnTop{});
      }
    }
  }
  std::sort_heap(res.begin(), res.end(), FartherOnTop{});
}

// ---- search ----

void HnswIndex::search_hits(std::span<const float> query, std::size_t k, std::size_t min_ef,
                            std::vector<HnswHit>& out) const {
  out.clear();
  if (live_count_ == 0 || !entry_point_ || k == 0) return;
  Scratch& sc = scratch();
  sc.links.resize(std::max(links0_size_, links_size_));
  double q_sq = vec::sq_norm_f64(query.data(), query.size());
  std::size_t common = std::min(query.size(), dim_);
  Query q = make_query(query.data(), common, common, q_sq, std::sqrt(q_sq), sc.query);
  NoSync sync;
  uint32_t cur = *entry_point_;
  for (std::size_t layer = max_level_; layer >= 1; --layer) cur = greedy_closest(q, cur, layer, sc, sync);
  std::size_t twice_k = k > SIZE_MAX / 2 ? SIZE_MAX : 2 * k;
  std::size_t ef = std::max({ef_search_, twice_k, min_ef});
  search_layer(q, &cur, 1, ef, 0, kNoSlot, sc, sync);
  // Nodes at equal distance (copies of one vector) come out of the queue in
  // the order the walk met them, which differs from one build of the graph
  // to the next: they are put in rid order, so that a search of the same
  // vectors answers the same after every open and on every replica.
  for (auto run = sc.res.begin(); run != sc.res.end();) {
    auto end = run + 1;
    while (end != sc.res.end() && end->d == run->d) ++end;
    if (end - run > 1)
      std::sort(run, end, [&](const HeapItem& a, const HeapItem& b) { return rid_at(a.slot) < rid_at(b.slot); });
    run = end;
  }
  for (const HeapItem& h : sc.res) {
    if (node_deleted(h.slot)) continue;
    out.push_back({h.slot, h.d});
    if (out.size() == k) break;
  }
}

std::vector<std::pair<std::string, double>> HnswIndex::search(std::span<const float> query, std::size_t k,
                                                              std::size_t min_ef) const {
  thread_local std::vector<HnswHit> hits;
  search_hits(query, k, min_ef, hits);
  std::vector<std::pair<std::string, double>> out;
  out.reserve(hits.size());
  for (const HnswHit& h : hits) out.emplace_back(rid_at(h.slot), h.distance);
  return out;
}

void HnswIndex::distances_at(std::span<const float> query, std::span<const uint32_t> slots, double* out) const {
  if (slots.empty()) return;
  Scratch& sc = scratch();
  double q_sq = vec::sq_norm_f64(query.data(), query.size());
  std::size_t common = std::min(query.size(), dim_);
  Query q = make_query(query.data(), common, common, q_sq, std::sqrt(q_sq), sc.query);
  for (std::size_t i = 0; i < slots.size(); ++i) out[i] = distance(q, slots[i]);
}

template void HnswIndex::connect_node<NoSync>(uint32_t, std::size_t, uint32_t, std::size_t, NoSync&, PruneMemo*);
template void HnswIndex::connect_node<NodeSync>(uint32_t, std::size_t, uint32_t, std::size_t, NodeSync&, PruneMemo*);
template void HnswIndex::add_link<NoSync>(uint32_t, uint32_t, double, std::size_t, std::size_t, Scratch&, NoSync&,
                                          PruneMemo*);
template uint32_t HnswIndex::greedy_closest<NoSync>(const Query&, uint32_t, std::size_t, Scratch&, NoSync&) const;
template void HnswIndex::search_layer<false, NoSync>(const Query&, const uint32_t*, std::size_t, std::size_t,
                                                     std::size_t, uint32_t, Scratch&, NoSync&) const;

}  // namespace keldarium
