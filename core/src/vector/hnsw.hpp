// The HNSW index: an in-memory approximate-nearest-neighbour graph over the
// memories' embedding vectors, keyed by rid, with cosine distance formed in
// 64-bit. An index is filled while one builder holds it, then published and
// only read; the compactor changes a private copy and publishes that. A copy
// shares the storage it has not changed (chunks copied on first write), so
// copying a large index costs little and the published one stays immutable.
//
// Storage is by slot: vectors lie in contiguous aligned chunks, each as a
// record of a header line (squared norm, norm, and what the half-precision
// copy needs), that copy, and the vector itself; the graph keeps slot numbers
// only, and rids appear in the id list and the rid map. Searches keep their visited marks and
// queues in per-thread scratch, so a search allocates nothing once warm.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vector/cow_chunks.hpp"

namespace keldarium {

// One search result by slot; the rid is `rid_at(slot)`.
struct HnswHit {
  uint32_t slot;
  double distance;
};

namespace hnsw_detail {
struct VectorChunk;
struct GraphChunk;
struct IdChunk;
struct MapPage;
struct Scratch;
struct Query;
struct NoSync;
struct NodeSync;
struct HeapItem;
class PruneMemo;
}  // namespace hnsw_detail

class HnswIndex {
 public:
  static constexpr std::size_t kMaxLevel = 32;
  static constexpr std::size_t kDefaultM = 16;
  static constexpr std::size_t kDefaultEfConstruction = 200;
  static constexpr std::size_t kDefaultEfSearch = 200;

  // An empty index whose level generator is seeded from the operating system.
  static HnswIndex with_params(std::size_t dim, std::size_t m, std::size_t ef_construction, std::size_t ef_search);
  // The same with a given generator state (reproducible graphs for tests and
  // benchmarks). An all-zero state is replaced as with_params replaces it.
  static HnswIndex with_params_seeded(std::size_t dim, std::size_t m, std::size_t ef_construction,
                                      std::size_t ef_search, std::array<uint64_t, 4> seed);

  HnswIndex(const HnswIndex& other);
  HnswIndex& operator=(const HnswIndex& other);
  HnswIndex(HnswIndex&& other) noexcept;
  HnswIndex& operator=(HnswIndex&& other) noexcept;
  ~HnswIndex();

  // Adds the rid, revives it when its node is deleted, or replaces the vector
  // of a live node (links unchanged). The vector must have dim() components;
  // any other length is a broken caller contract and aborts the process.
  void insert(std::string_view rid, std::span<const float> vector);

  // Inserts rids[i] with vectors[i*dim .. (i+1)*dim) for every i, linking the
  // nodes from up to `threads` threads at once. The result is an index of the
  // same kind as one-by-one insertion in some order; a rid given twice keeps
  // its last vector. `vectors` must hold rids.size() * dim() components.
  void insert_parallel(std::span<const std::string> rids, std::span<const float> vectors, std::size_t threads);
  // The same, releasing `vectors` as soon as the index holds its own copy,
  // before the linking starts.
  void insert_parallel(std::span<const std::string> rids, std::vector<float>&& vectors, std::size_t threads);

 private:
  // A node of a batch: slot and vector settled, links still to be made.
  struct BatchJob {
    uint32_t slot;
    std::size_t level;
  };

 public:
  // insert_parallel fed one vector at a time: add() settles the rid's slot,
  // vector and level at once, in the order given, so a builder that reads
  // rows one by one never holds more than one vector besides the index's own
  // records; link() then links every added node as insert_parallel would.
  // Adding the same rids and vectors in the same order gives the same levels
  // and the same index as insert_parallel. Nothing else may use the index
  // between the first add() and link().
  class Batch {
   public:
    explicit Batch(HnswIndex& index, std::size_t expected = 0);
    void add(std::string_view rid, std::span<const float> vector);
    void link(std::size_t threads);
    // For tests of a stalled linking thread: with more than one thread,
    // `pause` is called with each node's slot, on the thread linking it,
    // between its layer-0 search and the writing of its lists.
    void link(std::size_t threads, const std::function<void(uint32_t)>& pause);

   private:
    HnswIndex& index_;
    std::vector<BatchJob> jobs_;
  };

  // One change of a compaction: the rid is removed, and unless tombstoned
  // inserted again with the vector.
  struct FoldItem {
    std::string_view rid;
    std::span<const float> vector;
    bool tombstoned;
  };
  // Applies the items in order, as remove and insert one by one would, and
  // leaves every live node reachable as relink_unreachable does. A rid given
  // more than once ends as its last item leaves it; only that item is
  // applied, so its earlier ones draw no level and take no slot. Slots,
  // vectors and levels are settled first, on the caller's thread. Then, on
  // up to `threads` threads: each new node's searches over the graph as it
  // was before the items (read only), and its own lists chosen by the rule
  // from what they found plus every earlier node of the items at its exact
  // distance; last the links into the chosen nodes' lists, each list filled
  // by one thread in item order with insert's prunes. The links are
  // therefore those of one-by-one insertion from such candidates, whatever
  // the thread count. New nodes whose vectors are the same bits and whose
  // levels are equal search once between them: the graph searched is the
  // same for all, so they would find the same. The graph is walked for lost nodes only when a layer-0
  // link was given up (by a prune, by a revived node's old list, or by the
  // old list of a freed slot a new rid took), when a new node got none, when
  // the entry point moved, or when the index was not known to be whole
  // before.
  void fold(std::span<const FoldItem> items, std::size_t threads);

  // Links every live node that no search could reach (no chain of layer-0
  // links from the entry point leads to it) into the graph, so that a
  // search for its own vector finds it; so too every node that such a
  // search does not find (one crowded out by more copies of its vector than
  // the search holds counts as found). Insertion in a batch does this by
  // itself; whoever inserts one by one calls it when done.
  void relink_unreachable();

  // Repair of a live index a little at a time, off the path of its changes.
  // Of the live nodes in slots [from, end), those a search for their own
  // vector does not find, in slot order (a node whose copies fill the
  // search's whole candidate list counts as found). `stop`, when given, is asked before
  // each search and ends the scan there; `*scanned_to` is set to the first
  // slot not searched (end, or slot_count() when that is less, for a scan
  // not stopped).
  std::vector<uint32_t> not_found_in(std::size_t from, std::size_t end, std::size_t* scanned_to,
                                     const std::function<bool()>& stop = {}) const;
  // Links each of `slots` that a search for its own vector still does not
  // find as relink_unreachable links such a node, and any node no walk
  // reaches. Folds settle their own nodes only; the nodes around them can
  // still end up unfound, held by no list a search for them reaches, and a
  // scan of the whole index in steps finds and links them.
  void relink_not_found(std::span<const uint32_t> slots);

  // Marks the rid's node deleted; false when the rid is unknown or already
  // deleted.
  bool remove(std::string_view rid);

  // Up to k (rid, distance) pairs by ascending cosine distance. The
  // candidate list holds max(ef_search, 2k, min_ef) entries.
  std::vector<std::pair<std::string, double>> search(std::span<const float> query, std::size_t k,
                                                     std::size_t min_ef = 0) const;
  // The same by slot into a caller-kept vector: no allocation once warm.
  void search_hits(std::span<const float> query, std::size_t k, std::size_t min_ef,
                   std::vector<HnswHit>& out) const;
  // The distance a search gives each slot's node for the query, formed as
  // the search forms it (out[i] for slots[i]; deleted or not).
  void distances_at(std::span<const float> query, std::span<const uint32_t> slots, double* out) const;

  std::size_t dim() const { return dim_; }
  std::size_t m() const { return m_; }
  std::size_t m0() const { return m0_; }
  std::size_t ef_construction() const { return ef_construction_; }
  std::size_t ef_search() const { return ef_search_; }
  double level_mult() const { return level_mult_; }
  std::size_t live_count() const { return live_count_; }
  std::size_t slot_count() const { return slot_count_; }
  std::optional<uint32_t> entry_point() const { return entry_point_; }
  std::size_t max_level() const { return max_level_; }

  // Inspection by slot and rid.
  std::optional<uint32_t> slot_of(std::string_view rid) const;
  bool contains_live(std::string_view rid) const;
  // Valid while the index is neither changed nor destroyed.
  std::string_view rid_at(uint32_t slot) const;
  // Asks for the memory `rid_at(slot)` reads, for a run of look-ups by slot.
  void prefetch_rid(uint32_t slot) const;
  bool is_deleted(uint32_t slot) const;
  std::size_t level_of(uint32_t slot) const;
  std::span<const float> vector_at(uint32_t slot) const;
  double sq_norm_at(uint32_t slot) const;
  std::vector<uint32_t> neighbors(uint32_t slot, std::size_t layer) const;
  const std::vector<uint32_t>& free_slots() const { return free_slots_; }
  std::array<uint64_t, 4> rng_state() const { return rng_; }
  // Whether every live node was last found reachable on layer 0 from the
  // entry point, with no link given up since.
  bool known_whole() const { return known_whole_; }
  // Per slot, nonzero when the slot is reached on layer 0 from the entry
  // point (through deleted nodes too); all zero for an empty index.
  std::vector<uint8_t> reachable_on_layer0() const;

  // Lineage, so that whoever mirrors the index a copy was made from can
  // follow the copy's changes without comparing the two. Every index has an
  // id unique in the process, renewed by every change. A copy records its
  // source's id as its parent and from then on every slot whose node it
  // deletes or gives a rid or a vector (new, reused, revived or replaced);
  // nothing else about a slot (its links aside) can change. parent_id() is
  // 0 when there is no such record: an index built from nothing, a moved-from
  // one, or a copy changed so much that following the list would cost more
  // than reading the whole index.
  uint64_t id() const { return id_; }
  uint64_t parent_id() const { return parent_id_; }
  // May repeat a slot.
  std::span<const uint32_t> changed_slots() const { return changed_slots_; }

  // The level a generator output gives: floor(-ln(u) * level_mult) with u the
  // top 53 bits as a fraction of 1, saturating, capped at kMaxLevel.
  static std::size_t level_from_u64(uint64_t x, double level_mult);
  // One step of the xoshiro256++ generator.
  static uint64_t xoshiro_next(std::array<uint64_t, 4>& s);

 private:
  HnswIndex(std::size_t dim, std::size_t m, std::size_t ef_construction, std::size_t ef_search,
            std::array<uint64_t, 4> seed);

  std::vector<BatchJob> stage_batch(std::span<const std::string> rids, std::span<const float> vectors);
  // Settles one node of a batch; a node that needs linking joins `jobs`.
  void stage_one(std::string_view rid, std::span<const float> vector, std::vector<BatchJob>& jobs);
  void link_batch(std::vector<BatchJob> jobs, std::size_t threads,
                  const std::function<void(uint32_t)>* pause = nullptr);

  uint64_t epoch() const { return epoch_.load(std::memory_order_relaxed); }
  std::size_t draw_level();
  // Taking a freed slot may raise `level` to that of the node it replaces,
  // and drops that node's lists; `links_dropped`, when given, is set if its
  // layer-0 list held any link (nodes reached only through it are cut off).
  uint32_t allocate_slot(std::string_view rid, uint64_t hash, std::size_t& level, bool* links_dropped = nullptr);
  void write_vector(uint32_t slot, std::span<const float> vector);
  void take_off_free_list(uint32_t slot);
  void note_change(uint32_t slot);
  void drop_lineage();
  void link_new_node(uint32_t slot, std::size_t level);
  // `relink_first`: link a lost node anew (as a revived one) before giving
  // it an incoming link, for nodes whose own links may be poor. `suspects`
  // are nodes that may be reached and yet not found: each one a search for
  // its own vector does not find is linked as a lost node is.
  void link_unreachable(bool relink_first, std::span<const uint32_t> suspects = {});
  // Searches layer 0 for the vector of `slot` from the entry point, with ef
  // construction, leaving the nodes found (`excluded` left out) in sc.res.
  // Searches layer 0 for a node's own vector at breadth `ef`, ef_construction
  // when 0.
  hnsw_detail::Query search_own_vector(uint32_t slot, uint32_t excluded, hnsw_detail::Scratch& sc,
                                       std::size_t ef = 0) const;
  bool found_by_own_vector(uint32_t slot, hnsw_detail::Scratch& sc) const;
  // The slots, in the order given, that a search for their own vector does
  // not find, searched on up to `threads` threads.
  std::vector<uint32_t> not_found_by_own_vector(std::span<const uint32_t> slots, std::size_t threads) const;
  // Every live node, by slot.
  std::vector<uint32_t> live_nodes() const;
  // Marks in `seen` (slot_count() entries, all zero) every slot reached on
  // layer 0 from `start`.
  void mark_reachable(uint32_t start, std::vector<uint8_t>& seen) const;

  const float* record_ptr(uint32_t slot) const;
  const float* vec_ptr(uint32_t slot) const;
  const double* norms_ptr(uint32_t slot) const;
  const uint16_t* half_ptr(uint32_t slot) const;
  void prefetch_links0(uint32_t slot) const;
  // Requests the line holding the slot's deleted flag (its graph chunk's).
  void prefetch_deleted(uint32_t slot) const;
  uint8_t node_level(uint32_t slot) const;
  bool node_deleted(uint32_t slot) const;
  const uint32_t* links(uint32_t slot, std::size_t layer) const;
  uint32_t* links_mut(uint32_t slot, std::size_t layer);
  double distance(const hnsw_detail::Query& q, uint32_t slot) const;
  bool screened_out(const hnsw_detail::Query& q, uint32_t slot, double bound) const;

  // `memo`, when given, is the batch build's (see PruneMemo); it changes no
  // link, only what is formed again.
  template <typename Sync>
  void connect_node(uint32_t slot, std::size_t level, uint32_t ep, std::size_t top, Sync& sync,
                    hnsw_detail::PruneMemo* memo = nullptr);
  // kRecord: note every distance formed (or bounded) in the scratch's `near`.
  template <bool kRecord = false, typename Sync>
  void search_layer(const hnsw_detail::Query& q, const uint32_t* entries, std::size_t n_entries, std::size_t ef,
                    std::size_t layer, uint32_t excluded, hnsw_detail::Scratch& sc, Sync& sync) const;
  template <typename Sync>
  uint32_t greedy_closest(const hnsw_detail::Query& q, uint32_t start, std::size_t layer,
                          hnsw_detail::Scratch& sc, Sync& sync) const;
  std::size_t select_neighbors(const hnsw_detail::HeapItem* cands, std::size_t n, std::size_t max_links,
                               uint32_t* out, hnsw_detail::Scratch& sc, const uint8_t* settled = nullptr,
                               double* out_d = nullptr) const;
  void start_near(hnsw_detail::Scratch& sc) const;
  void merge_own_links(const hnsw_detail::Query& q, uint32_t slot, uint32_t* own, std::size_t max_links,
                       hnsw_detail::Scratch& sc, hnsw_detail::PruneMemo* memo);
  template <typename Sync>
  void add_link(uint32_t node, uint32_t slot, double slot_d, std::size_t layer, std::size_t max_links,
                hnsw_detail::Scratch& sc, Sync& sync, hnsw_detail::PruneMemo* memo);

  // Rid map: open addressing over copy-on-write pages, keyed by the rid's
  // hash; a hit is confirmed against the id list.
  std::optional<uint32_t> map_find(std::string_view rid, uint64_t hash) const;
  void map_insert(uint64_t hash, uint32_t slot);
  void map_erase(std::string_view rid, uint64_t hash);
  void map_grow();

  std::size_t dim_;
  std::size_t m_;
  std::size_t m0_;
  std::size_t ef_construction_;
  std::size_t ef_search_;
  double level_mult_;
  std::optional<uint32_t> entry_point_;
  std::size_t max_level_ = 0;
  std::size_t live_count_ = 0;
  std::size_t slot_count_ = 0;
  std::array<uint64_t, 4> rng_{};
  // Set when a walk found every live node reachable, kept by a fold that
  // gave up no link, cleared by any other linking.
  bool known_whole_ = false;

  std::size_t vec_stride_;   // floats per stored record: header, half copy, vector, padding
  std::size_t half_floats_;  // floats' worth of room the half copy takes
  std::size_t links0_size_;  // u32 words per layer-0 list: count + m0 slots
  std::size_t links_size_;   // u32 words per upper-layer list: count + m slots

  vec::CowChunks<hnsw_detail::VectorChunk, float> vectors_;
  vec::CowChunks<hnsw_detail::GraphChunk, uint32_t> graph_;
  vec::CowChunks<hnsw_detail::IdChunk, hnsw_detail::IdChunk> ids_;
  vec::CowChunks<hnsw_detail::MapPage, hnsw_detail::MapPage> map_pages_;
  std::size_t map_capacity_ = 0;
  std::size_t map_size_ = 0;
  std::vector<uint32_t> free_slots_;

  // Raised on the source of every copy: marks of owned chunks taken before
  // the copy no longer count, so neither side writes a shared chunk.
  mutable std::atomic<uint64_t> epoch_{1};

  uint64_t id_;
  uint64_t parent_id_ = 0;
  std::vector<uint32_t> changed_slots_;
};

}  // namespace keldarium
