// Folding a compaction's changes into an index: removes and inserts in
// order, with the neighbour searches of the new nodes spread over threads and
// the linking kept on one thread, and a reachability walk only when the
// linking gave a layer-0 link up.
//
// Why the linking stays on one thread: linked from several threads at once,
// nodes see each other half linked, and among many copies of one vector that
// left distinct nodes that no search reached. Here the threads only read the
// graph as it was before the fold (every node of the fold is hidden from them
// as a deleted node is: walked through, never returned), and each node is
// then linked in order, its candidates being what its search found plus
// every earlier node of the fold at its exact distance: the very lists a
// one-by-one insertion would build from such candidates, by the same rule.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "vector/hnsw_internal.hpp"

namespace keldarium {

using namespace hnsw_detail;

namespace {

struct FoldJob {
  uint32_t slot;
  std::size_t level;
  bool revived;
};

}  // namespace

void HnswIndex::fold(std::span<const FoldItem> items, std::size_t threads) {
  const bool was_whole = known_whole_;
  std::vector<FoldJob> jobs;
  jobs.reserve(items.size());
  // Slots, vectors and levels, in item order, exactly as remove and insert
  // settle them. The nodes to link stay marked deleted until linked.
  auto hide = [&](uint32_t s) { graph_.mut(s / kGraphChunkSlots, epoch()).deleted[s % kGraphChunkSlots] = 1; };
  for (const FoldItem& item : items) {
    remove(item.rid);
    if (item.tombstoned) continue;
    if (item.vector.size() != dim_) {
      std::fprintf(stderr, "embedding dimension mismatch: expected %zu, got %zu\n", dim_, item.vector.size());
      std::abort();
    }
    uint64_t hash = rid_hash(item.rid);
    if (auto found = map_find(item.rid, hash)) {
      uint32_t s = *found;
      write_vector(s, item.vector);
      if (node_deleted(s)) {
        // A revival: off the free list now, counted live once linked.
        take_off_free_list(s);
        jobs.push_back({s, node_level(s), true});
      }
      continue;
    }
    std::size_t level = draw_level();
    uint32_t s = allocate_slot(item.rid, hash, level);
    write_vector(s, item.vector);
    if (!entry_point_) {
      entry_point_ = s;
      max_level_ = level;
      continue;
    }
    hide(s);
    --live_count_;
    jobs.push_back({s, level, false});
  }
  if (jobs.empty()) {
    if (!was_whole) link_unreachable(false);
    return;
  }

  // The searches, on the graph without the fold's nodes. Per job and layer
  // the candidates found; per pair of jobs their distance.
  const uint32_t ep0 = *entry_point_;
  const std::size_t top0 = max_level_;
  const std::size_t n_jobs = jobs.size();
  std::vector<std::vector<std::vector<HeapItem>>> found(n_jobs);
  std::vector<double> pair_d(n_jobs * (n_jobs - 1) / 2);
  auto pair_at = [](std::size_t k, std::size_t j) { return k * (k - 1) / 2 + j; };  // j < k
  auto search_job = [&](std::size_t k) {
    Scratch& sc = scratch();
    sc.links.resize(std::max(links0_size_, links_size_));
    const FoldJob& job = jobs[k];
    const double* norms = norms_ptr(job.slot);
    Query q = make_query(vec_ptr(job.slot), dim_, dim_, norms[0], norms[1], sc.query);
    NoSync sync;
    for (std::size_t j = 0; j < k; ++j) pair_d[pair_at(k, j)] = distance(q, jobs[j].slot);
    const std::size_t top = std::min(top0, job.level);
    found[k].resize(top + 1);
    uint32_t cur = ep0;
    for (std::size_t layer = top0; layer > job.level; --layer) cur = greedy_closest(q, cur, layer, sc, sync);
    std::vector<uint32_t> entries{cur};
    std::vector<uint32_t> selected(std::max(m0_, m_));
    for (std::size_t lc = top;; --lc) {
      search_layer(q, entries.data(), entries.size(), ef_construction_, lc, job.slot, sc, sync);
      found[k][lc].assign(sc.res.begin(), sc.res.end());
      // The next layer starts from this layer's choice, as linking does.
      const std::size_t n_sel =
          select_neighbors(sc.res.data(), sc.res.size(), lc == 0 ? m0_ : m_, selected.data(), sc, nullptr, nullptr);
      if (n_sel > 0) entries.assign(selected.begin(), selected.begin() + static_cast<std::ptrdiff_t>(n_sel));
      else entries.assign(1, cur);
      if (lc == 0) break;
    }
  };
  threads = std::max<std::size_t>(1, std::min(threads, n_jobs));
  if (threads == 1) {
    for (std::size_t k = 0; k < n_jobs; ++k) search_job(k);
  } else {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < n_jobs;) search_job(k);
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
  }

  // The linking, in item order.
  Scratch& sc = scratch();
  sc.links.resize(std::max(links0_size_, links_size_));
  NoSync sync;
  bool gave_up = false;
  std::vector<uint8_t> has_in(n_jobs, 0);
  std::vector<uint32_t> before;
  std::vector<HeapItem> cands;
  std::vector<uint32_t> selected;
  std::vector<double> selected_d;
  for (std::size_t k = 0; k < n_jobs; ++k) {
    const FoldJob& job = jobs[k];
    const uint32_t s = job.slot;
    const std::size_t top = max_level_;
    for (std::size_t lc = std::min(top, job.level);; --lc) {
      const std::size_t max_links = lc == 0 ? m0_ : m_;
      cands.clear();
      if (lc < found[k].size()) cands = found[k][lc];
      const std::size_t from_search = cands.size();
      for (std::size_t j = 0; j < k; ++j)
        if (jobs[j].level >= lc) cands.push_back({pair_d[pair_at(k, j)], jobs[j].slot});
      // Both runs are in ascending order (the search's, stably sorted, first
      // at equal distance); merging keeps that order.
      std::sort(cands.begin() + static_cast<std::ptrdiff_t>(from_search), cands.end(),
                [](const HeapItem& a, const HeapItem& b) { return distance_less(a.d, b.d); });
      std::inplace_merge(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(from_search), cands.end(),
                         [](const HeapItem& a, const HeapItem& b) { return distance_less(a.d, b.d); });
      if (cands.size() > ef_construction_) cands.resize(ef_construction_);
      selected.resize(max_links);
      selected_d.resize(max_links);
      const std::size_t n_sel =
          select_neighbors(cands.data(), cands.size(), max_links, selected.data(), sc, nullptr, selected_d.data());
      uint32_t* own = links_mut(s, lc);
      if (lc == 0 && job.revived && own[0] != 0) gave_up = true;  // its old links are replaced
      own[0] = static_cast<uint32_t>(n_sel);
      std::copy(selected.begin(), selected.begin() + static_cast<std::ptrdiff_t>(n_sel), own + 1);
      for (std::size_t i = 0; i < n_sel; ++i) {
        const uint32_t n = selected[i];
        if (node_level(n) < lc) continue;
        if (lc != 0) {
          add_link(n, s, selected_d[i], lc, max_links, sc, sync, nullptr);
          continue;
        }
        const uint32_t* l = links(n, 0);
        before.assign(l + 1, l + 1 + l[0]);
        add_link(n, s, selected_d[i], 0, max_links, sc, sync, nullptr);
        l = links(n, 0);
        if (std::find(l + 1, l + 1 + l[0], s) != l + 1 + l[0]) has_in[k] = 1;
        // A list that did not grow by one gave a link up (a prune).
        if (l[0] < before.size() + 1) gave_up = true;
      }
      if (lc == 0) break;
    }
    graph_.mut(s / kGraphChunkSlots, epoch()).deleted[s % kGraphChunkSlots] = 0;
    ++live_count_;
    if (job.level > top) {
      entry_point_ = s;
      max_level_ = job.level;
    }
  }
  const bool every_node_held = std::all_of(has_in.begin(), has_in.end(), [](uint8_t h) { return h != 0; });
  if (was_whole && !gave_up && every_node_held) {
    known_whole_ = true;
    return;
  }
  link_unreachable(false);
}

}  // namespace keldarium
