// Folding a compaction's changes into an index: removes and inserts in
// order, with the neighbour searches and the choice of each new node's own
// lists spread over threads, the links into other nodes' lists added list by
// list, and a reachability walk only when a layer-0 link was given up (a
// freed slot taken by a new rid gives up the old node's list) or the entry
// point moved.
//
// Why no node is linked while others are: linked from several threads at
// once, nodes see each other half linked, and among many copies of one
// vector that left distinct nodes that no search reached. Here the threads
// only read the graph as it was before the fold (every node of the fold is
// hidden from them as a deleted node is: walked through, never returned);
// each node's candidates are what its search found plus every earlier node
// of the fold at its exact distance, which fixes its own lists before any
// link is made; and each list that takes links takes them from one thread
// in item order. So the lists are those of one-by-one insertion from such
// candidates, by the same rule, whatever the thread count.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unordered_map>

#include "vector/hnsw_internal.hpp"

namespace keldarium {

using namespace hnsw_detail;

namespace {

struct FoldJob {
  uint32_t slot;
  std::size_t level;
  bool revived;
};

// Runs job(0) .. job(n - 1), each once, on up to `threads` threads (the
// calling one included), handing out the next job to whichever is free.
template <typename Job>
void run_shared(std::size_t n, std::size_t threads, Job&& job) {
  threads = std::max<std::size_t>(1, std::min(threads, n));
  if (threads == 1) {
    for (std::size_t k = 0; k < n; ++k) job(k);
    return;
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < n;) job(k);
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

// The items that decide a fold's end state when some rid is given more than
// once: each item takes its rid back first, so the rid ends as its last item
// leaves it, and only that one is kept, the kept ones in their order. Empty
// when no rid repeats (the compactor gives each rid once), so that such a
// list is folded as given. Settling the repeats themselves would make a
// node's second item a second job on one slot (linked to itself, counted
// live twice), and a tombstone after an insert would find the node hidden
// for linking and leave it to come back live.
std::vector<HnswIndex::FoldItem> last_item_per_rid(std::span<const HnswIndex::FoldItem> items) {
  std::unordered_map<std::string_view, std::size_t> last;
  last.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) last.insert_or_assign(items[i].rid, i);
  if (last.size() == items.size()) return {};
  std::vector<HnswIndex::FoldItem> kept;
  kept.reserve(last.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    if (last.find(items[i].rid)->second == i) kept.push_back(items[i]);
  return kept;
}

}  // namespace

void HnswIndex::fold(std::span<const FoldItem> items, std::size_t threads) {
  // A vector of the wrong length breaks the contract even in an item a later
  // one of its rid makes moot, as it would in insert one by one.
  for (const FoldItem& item : items) {
    if (!item.tombstoned && item.vector.size() != dim_) {
      std::fprintf(stderr, "embedding dimension mismatch: expected %zu, got %zu\n", dim_, item.vector.size());
      std::abort();
    }
  }
  const std::vector<FoldItem> last_only = last_item_per_rid(items);
  if (!last_only.empty()) items = last_only;
  const bool was_whole = known_whole_;
  // Whether a layer-0 link some search may have relied on is gone.
  bool gave_up = false;
  std::vector<FoldJob> jobs;
  jobs.reserve(items.size());
  // Slots, vectors and levels, in item order, exactly as remove and insert
  // settle them. The nodes to link stay marked deleted until linked.
  auto hide = [&](uint32_t s) { graph_.mut(s / kGraphChunkSlots, epoch()).deleted[s % kGraphChunkSlots] = 1; };
  for (const FoldItem& item : items) {
    remove(item.rid);
    if (item.tombstoned) continue;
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
    uint32_t s = allocate_slot(item.rid, hash, level, &gave_up);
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
    if (!was_whole || gave_up) link_unreachable(false);
    return;
  }

  // The searches, on the graph without the fold's nodes, and each node's
  // own lists: its candidates on a layer are what its search found there
  // and every earlier node of the fold that has the layer, all at known
  // distances, so the selection rule gives the same lists here as when the
  // node's turn to be linked comes. The layers a node is linked on are those
  // up to the top level at its turn, which the earlier nodes' levels decide.
  const uint32_t ep0 = *entry_point_;
  const std::size_t top0 = max_level_;
  const std::size_t n_jobs = jobs.size();
  std::vector<std::size_t> top_at(n_jobs);
  for (std::size_t k = 0, top = top0; k < n_jobs; ++k) {
    top_at[k] = top;
    top = std::max(top, jobs[k].level);
  }
  struct Chosen {
    std::vector<uint32_t> slots;
    std::vector<double> d;
  };
  std::vector<std::vector<Chosen>> chosen(n_jobs);  // per job, per layer
  // What a search finds, per layer searched.
  using Found = std::vector<std::vector<HeapItem>>;
  // A node's search reads nothing of the node but its vector and its level:
  // every node of the fold is hidden from every search, so which slot asks
  // makes no difference. Nodes whose vectors are the same bits and whose
  // levels are equal (one note recorded again and again) therefore find the
  // same, and only the first of them searches; the rest take its result
  // (their own lists are still chosen each from its own candidates). Per
  // job, the entry of `shared` that holds the search it takes, or kNoSlot
  // for a job that searches alone; sharing[i] runs shared[i].
  std::vector<uint32_t> shared_of(n_jobs, kNoSlot);
  std::vector<uint32_t> sharing;
  {
    const std::size_t bytes = dim_ * sizeof(float);
    auto bits = [&](uint32_t k) { return std::string_view(reinterpret_cast<const char*>(vec_ptr(jobs[k].slot)), bytes); };
    std::unordered_multimap<uint64_t, uint32_t> first_of;  // by the vector's bits: the first job of each
    first_of.reserve(n_jobs);
    for (uint32_t k = 0; k < n_jobs; ++k) {
      const uint64_t h = rid_hash(bits(k)) ^ jobs[k].level;
      auto [at, end] = first_of.equal_range(h);
      while (at != end && (jobs[at->second].level != jobs[k].level || bits(at->second) != bits(k))) ++at;
      if (at == end) {
        first_of.emplace(h, k);
        continue;
      }
      const uint32_t first = at->second;
      if (shared_of[first] == kNoSlot) {
        shared_of[first] = static_cast<uint32_t>(sharing.size());
        sharing.push_back(first);
      }
      shared_of[k] = shared_of[first];
    }
  }
  std::vector<Found> shared(sharing.size());
  auto search_for = [&](std::size_t k, Found& found) {
    Scratch& sc = scratch();
    sc.links.resize(std::max(links0_size_, links_size_));
    const FoldJob& job = jobs[k];
    const double* norms = norms_ptr(job.slot);
    Query q = make_query(vec_ptr(job.slot), dim_, dim_, norms[0], norms[1], sc.query);
    NoSync sync;
    const std::size_t searched = std::min(top0, job.level);
    found.assign(searched + 1, {});
    uint32_t cur = ep0;
    for (std::size_t layer = top0; layer > job.level; --layer) cur = greedy_closest(q, cur, layer, sc, sync);
    std::vector<uint32_t> entries{cur};
    std::vector<uint32_t> selected(std::max(m0_, m_));
    for (std::size_t lc = searched;; --lc) {
      search_layer(q, entries.data(), entries.size(), ef_construction_, lc, job.slot, sc, sync);
      found[lc].assign(sc.res.begin(), sc.res.end());
      if (lc == 0) break;
      // The next layer starts from this layer's choice, as linking does.
      const std::size_t n_sel = select_neighbors(sc.res.data(), sc.res.size(), m_, selected.data(), sc, nullptr, nullptr);
      if (n_sel > 0) entries.assign(selected.begin(), selected.begin() + static_cast<std::ptrdiff_t>(n_sel));
      else entries.assign(1, cur);
    }
  };
  auto search_job = [&](std::size_t k) {
    Found own_found;
    if (shared_of[k] == kNoSlot) search_for(k, own_found);
    const Found& found = shared_of[k] == kNoSlot ? own_found : shared[shared_of[k]];
    Scratch& sc = scratch();
    const FoldJob& job = jobs[k];
    const double* norms = norms_ptr(job.slot);
    Query q = make_query(vec_ptr(job.slot), dim_, dim_, norms[0], norms[1], sc.query);
    const bool screen = q.screen.dot != nullptr && dim_ != 0;
    // Distances to the earlier nodes of the fold, each formed on first need.
    std::vector<double> to_earlier(k);
    std::vector<uint8_t> known(k, 0);
    const std::size_t linked = std::min(top_at[k], job.level);
    chosen[k].resize(linked + 1);
    std::vector<HeapItem> cands;
    for (std::size_t lc = 0; lc <= linked; ++lc) {
      const std::size_t max_links = lc == 0 ? m0_ : m_;
      cands.clear();
      if (lc < found.size()) cands = found[lc];
      const std::size_t from_search = cands.size();
      // When the search filled its list, an earlier node not nearer than the
      // list's farthest entry merges in behind all of it and is cut with the
      // rest beyond ef_construction: one the screen puts certainly that far
      // needs no exact distance, and none of them a place among the
      // candidates. (Without the screen every one is taken, as the exact
      // reference the screen is tested against.)
      const bool cut = screen && from_search >= ef_construction_ && from_search > 0;
      const double bound = cut ? cands[from_search - 1].d : 0.0;
      for (std::size_t j = 0; j < k; ++j) {
        if (jobs[j].level < lc) continue;
        if (!known[j]) {
          if (cut && screened_out(q, jobs[j].slot, bound)) continue;
          to_earlier[j] = distance(q, jobs[j].slot);
          known[j] = 1;
        }
        if (cut && !distance_less(to_earlier[j], bound)) continue;
        cands.push_back({to_earlier[j], jobs[j].slot});
      }
      // Both runs in ascending order (the search's first at equal distance).
      auto less = [](const HeapItem& a, const HeapItem& b) { return distance_less(a.d, b.d); };
      std::stable_sort(cands.begin() + static_cast<std::ptrdiff_t>(from_search), cands.end(), less);
      std::inplace_merge(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(from_search), cands.end(), less);
      if (cands.size() > ef_construction_) cands.resize(ef_construction_);
      Chosen& c = chosen[k][lc];
      c.slots.resize(max_links);
      c.d.resize(max_links);
      const std::size_t n_sel =
          select_neighbors(cands.data(), cands.size(), max_links, c.slots.data(), sc, nullptr, c.d.data());
      c.slots.resize(n_sel);
      c.d.resize(n_sel);
    }
  };
  threads = std::max<std::size_t>(1, std::min(threads, n_jobs));
  // The shared searches first, so that no job waits on another.
  run_shared(sharing.size(), threads, [&](std::size_t i) { search_for(sharing[i], shared[i]); });
  run_shared(n_jobs, threads, search_job);

  // The linking. Each node's own lists are written, and the fold's nodes
  // count as live again, before any link is added: a prune then keeps a link
  // to a node taken back and brought back in this fold, as the removal and
  // insertion of that rid in turn would. What a list of one node becomes
  // depends only on the links added to it, in item order, and on vectors,
  // so the lists are filled from several threads, each list by one thread
  // in item order: the same lists as linking node after node.
  for (std::size_t k = 0; k < n_jobs; ++k) {
    const FoldJob& job = jobs[k];
    const uint32_t s = job.slot;
    for (std::size_t lc = 0; lc < chosen[k].size(); ++lc) {
      const Chosen& c = chosen[k][lc];
      uint32_t* own = links_mut(s, lc);
      if (lc == 0 && job.revived && own[0] != 0) gave_up = true;  // its old links are replaced
      own[0] = static_cast<uint32_t>(c.slots.size());
      std::copy(c.slots.begin(), c.slots.end(), own + 1);
    }
    graph_.mut(s / kGraphChunkSlots, epoch()).deleted[s % kGraphChunkSlots] = 0;
    ++live_count_;
    if (job.level > max_level_) {
      entry_point_ = s;
      max_level_ = job.level;
    }
  }
  struct Link {
    uint32_t node;  // whose list takes the link
    uint32_t layer;
    uint32_t job;   // the fold node linked, by item order
    double d;
  };
  std::vector<Link> added;
  for (std::size_t k = 0; k < n_jobs; ++k)
    for (std::size_t lc = 0; lc < chosen[k].size(); ++lc) {
      const Chosen& c = chosen[k][lc];
      for (std::size_t i = 0; i < c.slots.size(); ++i)
        if (node_level(c.slots[i]) >= lc)
          added.push_back({c.slots[i], static_cast<uint32_t>(lc), static_cast<uint32_t>(k), c.d[i]});
    }
  std::stable_sort(added.begin(), added.end(), [](const Link& a, const Link& b) {
    return a.node != b.node ? a.node < b.node : a.layer < b.layer;
  });
  // Runs of one list; the chunks they write are taken over first, so that
  // the threads only ever write chunks this index alone holds. In a large
  // index the links land all over the graph and nearly every chunk is
  // copied: the copies are made on the threads too, each chunk by one of
  // them (taking over one chunk writes only that chunk's own entries).
  std::vector<std::size_t> runs;
  std::vector<std::size_t> written;  // chunk numbers, ascending, each once
  for (std::size_t i = 0; i < added.size(); ++i) {
    if (i == 0 || added[i].node != added[i - 1].node || added[i].layer != added[i - 1].layer) {
      runs.push_back(i);
      const std::size_t c = added[i].node / kGraphChunkSlots;
      if (written.empty() || written.back() != c) written.push_back(c);
    }
  }
  runs.push_back(added.size());
  const uint64_t take_epoch = epoch();
  run_shared(written.size(), threads, [&](std::size_t k) { graph_.mut(written[k], take_epoch); });
  const std::size_t n_runs = runs.size() - 1;
  std::vector<uint8_t> has_in(n_jobs, 0);  // written per job by whichever thread kept it: any order
  std::atomic<bool> pruned{false};
  auto link_run = [&](std::size_t r) {
    Scratch& sc = scratch();
    sc.links.resize(std::max(links0_size_, links_size_));
    NoSync sync;
    for (std::size_t i = runs[r]; i < runs[r + 1]; ++i) {
      const Link& a = added[i];
      const uint32_t s = jobs[a.job].slot;
      const std::size_t max_links = a.layer == 0 ? m0_ : m_;
      const uint32_t before = links(a.node, a.layer)[0];
      add_link(a.node, s, a.d, a.layer, max_links, sc, sync, nullptr);
      if (a.layer != 0) continue;
      const uint32_t* l = links(a.node, 0);
      // A list that did not grow by one gave a link up (a prune).
      if (l[0] < before + 1) pruned.store(true, std::memory_order_relaxed);
    }
  };
  run_shared(n_runs, threads, link_run);
  gave_up = gave_up || pruned.load();
  // Which fold nodes some list holds on layer 0 now.
  if (!gave_up) {
    std::unordered_map<uint32_t, std::size_t> job_at;
    for (std::size_t k = 0; k < n_jobs; ++k) job_at.emplace(jobs[k].slot, k);
    for (std::size_t r = 0; r < n_runs; ++r) {
      const Link& a = added[runs[r]];
      if (a.layer != 0) continue;
      const uint32_t* l = links(a.node, 0);
      for (uint32_t i = 1; i <= l[0]; ++i)
        if (auto it = job_at.find(l[i]); it != job_at.end()) has_in[it->second] = 1;
    }
  }
  const bool every_node_held = std::all_of(has_in.begin(), has_in.end(), [](uint8_t h) { return h != 0; });
  // Whole was said of the walk from the old entry point; a new one reaches
  // the old only if some link leads back to it, which nothing here ensures.
  const bool same_entry = entry_point_ == ep0;
  if (was_whole && !gave_up && every_node_held && same_entry) {
    known_whole_ = true;
    return;
  }
  link_unreachable(false);
}

}  // namespace keldarium
