// Internals shared by the HNSW index's translation units: the storage
// chunks, the per-thread search scratch, the locking policies of one-by-one
// and parallel linking, and the hot accessors every distance goes through.
// Nothing outside the vector area includes this.
#pragma once

#ifdef __linux__
#include <sys/mman.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string_view>
#include <thread>
#include <type_traits>

#include "vector/distance.hpp"
#include "vector/hnsw.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KD_CPU_RELAX() _mm_pause()
#else
#define KD_CPU_RELAX() std::this_thread::yield()
#endif

namespace keldarium {

namespace hnsw_detail {

constexpr std::size_t kVectorChunkSlots = 64;
constexpr std::size_t kGraphChunkSlots = 32;
constexpr std::size_t kIdChunkSlots = 64;
constexpr std::size_t kMapPageEntries = 512;
constexpr std::size_t kMinMapCapacity = 1024;
constexpr uint32_t kNoSlot = UINT32_MAX;
// A neighbour within this cosine distance of a node is a copy of it: the
// same direction up to the rounding of the distance itself. A list keeps at
// most kMaxCopies of them (see the selection rule). Near copies, however
// close, are distinct points, and the rule judges them as any other.
constexpr double kCopyDistance = 1e-12;
constexpr std::size_t kMaxCopies = 2;
constexpr std::size_t kCacheLineFloats = 16;
// Each stored vector is a record: one cache line holding its squared norm,
// norm, and the scale and loss of its half-precision copy (read first by
// every distance), then that copy (32 halves a line), then the components.
// A screened-out neighbour costs the header and the copy only.
constexpr std::size_t kHeaderFloats = kCacheLineFloats;
constexpr std::size_t kHeaderDoubles = 4;
constexpr std::size_t kHalvesPerLine = 2 * kCacheLineFloats;
// Cache lines of neighbour records kept requested ahead of the distance
// being formed: enough to cover memory latency at the rate a distance
// consumes lines, few enough not to stall on a full miss queue.
constexpr std::size_t kPrefetchAheadLines = 32;

// Vector chunks, graph chunks with their layer-0 lists, id chunks and map
// pages come from a pool of 2 MiB huge pages. Neighbour records and lists
// are read at random all over the index, so with 4 KiB pages nearly every
// one costs a page walk; huge pages take those off the search's path. The pool
// keeps freed chunks for the next chunk of the same size (a compaction's
// clones reuse the pages the index it replaced let go of), so copying a
// chunk never waits for the system to assemble a fresh huge page.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// `bytes` of pool storage, aligned to a cache line; given back with the
// same size.
void* take_chunk_storage(std::size_t bytes);
void give_back_chunk_storage(void* p, std::size_t bytes);

// Pool storage for std::allocate_shared: a chunk and its shared count on the
// huge-page slabs.
template <typename T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() = default;
  template <typename U>
  PoolAllocator(const PoolAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(take_chunk_storage(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { give_back_chunk_storage(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const PoolAllocator<U>&) const {
    return true;
  }
};

template <typename Chunk, typename... Args>
std::shared_ptr<Chunk> make_pooled(Args&&... args) {
  return std::allocate_shared<Chunk>(PoolAllocator<Chunk>{}, std::forward<Args>(args)...);
}

// `n` zeroed elements of pool storage (a copy holds the same elements),
// sized once and never moved.
template <typename T>
class PoolArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit PoolArray(std::size_t n) : n_(n), p_(static_cast<T*>(take_chunk_storage(n * sizeof(T)))) {
    std::memset(static_cast<void*>(p_), 0, n_ * sizeof(T));
  }
  PoolArray(const PoolArray& o) : n_(o.n_), p_(static_cast<T*>(take_chunk_storage(o.n_ * sizeof(T)))) {
    std::memcpy(static_cast<void*>(p_), o.p_, n_ * sizeof(T));
  }
  PoolArray& operator=(const PoolArray&) = delete;
  ~PoolArray() { give_back_chunk_storage(p_, n_ * sizeof(T)); }
  std::size_t size() const { return n_; }
  T* data() { return p_; }
  const T* data() const { return p_; }

 private:
  std::size_t n_;
  T* p_;
};

struct VectorChunk {
  explicit VectorChunk(std::size_t floats) : n(floats), data(allocate(floats)) {
    std::memset(data, 0, n * sizeof(float));
  }
  VectorChunk(const VectorChunk& o) : n(o.n), data(allocate(o.n)) { std::memcpy(data, o.data, n * sizeof(float)); }
  VectorChunk& operator=(const VectorChunk&) = delete;
  ~VectorChunk() { release(data, n); }
  float* hot() { return data; }
  // Storage for `floats` floats, aligned to a cache line.
  static float* allocate(std::size_t floats);
  static void release(float* p, std::size_t floats);
  std::size_t n;
  float* data;
};

struct GraphChunk {
  explicit GraphChunk(std::size_t links0_size) : links0(kGraphChunkSlots * links0_size) {
    level.fill(0);
    deleted.fill(0);
  }
  // The layer-0 lists. A search reads one list a hop, anywhere in the
  // index, so they lie on the huge-page slabs as the vectors do.
  uint32_t* hot() { return links0.data(); }
  static std::shared_ptr<GraphChunk> copy_of(const GraphChunk& o) { return make_pooled<GraphChunk>(o); }
  PoolArray<uint32_t> links0;
  std::array<uint8_t, kGraphChunkSlots> level;
  std::array<uint8_t, kGraphChunkSlots> deleted;
  // Layers 1..level of each node, one list of (count, m slots) after another.
  std::array<std::vector<uint32_t>, kGraphChunkSlots> upper;
};

// One slot's rid in 40 bytes: in place up to 39 bytes (the engine's own ids
// are 36), else in a heap block of its own. A string would cost its 32 bytes
// and a heap block besides for every such id.
class PackedRid {
 public:
  static constexpr std::size_t kInline = 39;

  PackedRid() { b_[kInline] = 0; }
  PackedRid(const PackedRid& o) : PackedRid() { assign(o.view()); }
  PackedRid& operator=(const PackedRid& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  ~PackedRid() { release(); }

  std::string_view view() const {
    if (tag() != kHeap) return {b_, tag()};
    return {heap_ptr(), heap_len()};
  }
  // `text` may lie in this rid's own storage.
  void assign(std::string_view text) {
    if (text.size() <= kInline) {
      char tmp[kInline];
      std::memcpy(tmp, text.data(), text.size());
      release();
      std::memcpy(b_, tmp, text.size());
      b_[kInline] = static_cast<char>(text.size());
      return;
    }
    char* p = new char[text.size()];
    std::memcpy(p, text.data(), text.size());
    const std::size_t n = text.size();
    release();
    std::memcpy(b_, &p, sizeof p);
    std::memcpy(b_ + sizeof p, &n, sizeof n);
    b_[kInline] = static_cast<char>(kHeap);
  }

 private:
  static constexpr uint8_t kHeap = 0xFF;
  uint8_t tag() const { return static_cast<uint8_t>(b_[kInline]); }
  char* heap_ptr() const {
    char* p;
    std::memcpy(&p, b_, sizeof p);
    return p;
  }
  std::size_t heap_len() const {
    std::size_t n;
    std::memcpy(&n, b_ + sizeof(char*), sizeof n);
    return n;
  }
  void release() {
    if (tag() == kHeap) delete[] heap_ptr();
    b_[kInline] = 0;
  }
  alignas(8) char b_[kInline + 1];
};
static_assert(sizeof(PackedRid) == 40);

struct IdChunk {
  IdChunk* hot() { return this; }
  static std::shared_ptr<IdChunk> copy_of(const IdChunk& o) { return make_pooled<IdChunk>(o); }
  std::array<PackedRid, kIdChunkSlots> rid;
};

// The low half of the rid's hash places and tags the entry: eight bytes an
// entry, and a hit is confirmed against the id list anyway.
struct MapEntry {
  uint32_t hash;
  uint32_t slot;
};
inline uint32_t map_hash(uint64_t hash) { return static_cast<uint32_t>(hash); }

struct MapPage {
  MapPage() { e.fill(MapEntry{0, kNoSlot}); }
  MapPage* hot() { return this; }
  static std::shared_ptr<MapPage> copy_of(const MapPage& o) { return make_pooled<MapPage>(o); }
  std::array<MapEntry, kMapPageEntries> e;
};

struct HeapItem {
  double d;
  uint32_t slot;
};

// Candidate queue: closest on top. Result queue: farthest on top. A NaN
// compares equal to everything in both.
struct CloserOnTop {
  bool operator()(const HeapItem& a, const HeapItem& b) const { return a.d > b.d; }
};
struct FartherOnTop {
  bool operator()(const HeapItem& a, const HeapItem& b) const { return a.d < b.d; }
};

// A strict weak order on distances even with NaN (NaN after every number).
inline bool distance_less(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// What a batch build remembers of each node's layer-0 list between two
// prunes of it. Pruning a full list runs the selection rule over the list
// and the new link again, and most of that work is already known: the
// distances from the node to its neighbours were formed when the links were
// made (a distance is the same taken from either end), and a list the rule
// wrote holds no entry closer to an earlier one than to the node, so the
// rule would only confirm those pairs again. Per node: whether its distances
// are known, and how many leading entries the rule wrote (the rest were
// appended since). Only lists written while the memo is held are known, so a
// list from before the build simply starts unknown. A node's entries are
// read and written under that node's lock, as its list is.
class PruneMemo {
 public:
  PruneMemo(std::size_t slots, std::size_t m0)
      : m0_(m0), state_(slots, 0), dist_(std::make_unique_for_overwrite<double[]>(slots * m0)) {}
  bool known(uint32_t node) const { return node < state_.size() && state_[node] != 0; }
  // Entries [0, settled) were written by the selection rule, in its order.
  std::size_t settled(uint32_t node) const { return state_[node] - 1u; }
  double* dist(uint32_t node) { return dist_.get() + node * m0_; }
  void set_known(uint32_t node, std::size_t settled) { state_[node] = static_cast<uint16_t>(settled + 1); }

 private:
  std::size_t m0_;
  std::vector<uint16_t> state_;  // 0: unknown; else 1 + the settled count
  std::unique_ptr<double[]> dist_;
};

// An entry of a pruned list: its distance to the node, and whether it lies
// in the part of the list the selection rule wrote.
struct PruneItem {
  double d;
  uint32_t slot;
  bool settled;
};

// A zero-filled array for per-thread scratch sized by the index. Once large
// it is mapped from the system directly rather than carved from the
// allocator's arena of the thread that first used it: when a linking thread
// ends, its pages then go back to the system instead of staying resident in
// that thread's arena for the rest of the process.
template <typename T>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  ZeroedArray() = default;
  ZeroedArray(const ZeroedArray&) = delete;
  ZeroedArray& operator=(const ZeroedArray&) = delete;
  ~ZeroedArray() { release(); }

  std::size_t size() const { return n_; }
  T* data() { return p_; }
  T& operator[](std::size_t i) { return p_[i]; }
  // n elements of all-zero bytes; the old contents are dropped.
  void reset(std::size_t n) {
    release();
    if (n == 0) return;
    const std::size_t bytes = n * sizeof(T);
#ifdef __linux__
    if (bytes >= kMapBytes) {
      void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m == MAP_FAILED) throw std::bad_alloc();
      p_ = static_cast<T*>(m);
      mapped_ = true;
      n_ = n;
      return;
    }
#endif
    p_ = static_cast<T*>(std::calloc(n, sizeof(T)));
    if (!p_) throw std::bad_alloc();
    n_ = n;
  }
  void zero() {
    if (n_ != 0) std::memset(static_cast<void*>(p_), 0, n_ * sizeof(T));
  }
  void release() {
    if (!p_) return;
#ifdef __linux__
    if (mapped_) {
      munmap(p_, n_ * sizeof(T));
    } else {
      std::free(p_);
    }
#else
    std::free(p_);
#endif
    p_ = nullptr;
    n_ = 0;
    mapped_ = false;
  }

 private:
  static constexpr std::size_t kMapBytes = std::size_t{64} << 10;
  T* p_ = nullptr;
  std::size_t n_ = 0;
  bool mapped_ = false;
};

struct Scratch {
  ZeroedArray<uint16_t> visited;
  uint16_t mark = 0;
  std::vector<HeapItem> cand;
  std::vector<HeapItem> res;
  std::vector<uint32_t> links;
  std::vector<uint32_t> selected;
  std::vector<uint32_t> fresh;
  std::vector<uint32_t> kept;
  std::vector<HeapItem> prune;
  std::vector<PruneItem> prune_items;
  std::vector<uint8_t> prune_settled;  // per entry of `prune`
  std::vector<uint8_t> kept_settled;   // per neighbour the selection rule kept
  std::vector<uint8_t> kept_copy;      // the same: whether it is a copy of the node
  std::vector<double> selected_d;      // per entry of `selected`, its distance
  // While a batch links a node into layer 0 (the pivot): what its search
  // there learnt of its distance to each node it met, by slot. Valid where
  // the stamp is the current one; `exact` false means only that the
  // distance is at least `d`.
  struct Near {
    uint32_t stamp;
    uint32_t exact;
    double d;
  };
  uint32_t pivot = kNoSlot;
  uint32_t pivot_stamp = 0;
  ZeroedArray<Near> near;
  std::vector<double> query;        // the query or linked node, widened
  std::vector<double> pruned_node;  // the node whose list is pruned, widened
  std::vector<double> candidate;    // a candidate of the selection rule, widened

  // Starts a new visited set over n slots: a new mark instead of clearing.
  void new_visit(std::size_t n) {
    if (visited.size() < n) {
      visited.reset(std::max(n, visited.size() * 2));
      mark = 0;
    }
    if (++mark == 0) {
      visited.zero();
      mark = 1;
    }
  }
};

inline Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

struct Query {
  const double* v;      // widened, for the exact sums
  const float* f;       // as given, for the screen
  std::size_t common;   // components the dot product runs over
  double sq;
  double norm;
  vec::MixedDotFn dot;
  vec::Screen screen;
};

inline Query make_query(const float* v, std::size_t len, std::size_t common, double sq, double norm,
                        std::vector<double>& buf) {
  if (buf.size() < len) buf.resize(len);
  vec::widen(v, len, buf.data());
  return Query{buf.data(), v, common, sq, norm, vec::mixed_dot_kernel(), vec::make_screen(common)};
}

// Requests cache lines [lo, hi) of a run of records, record after record,
// up to a given count of lines in all.
template <typename RecordOf>
struct LineCursor {
  const uint32_t* slots;
  uint32_t n;
  std::size_t lo, hi;
  RecordOf record_of;
  uint32_t record = 0;
  std::size_t line = lo;
  std::size_t requested = 0;

  std::size_t per_record() const { return hi - lo; }
  void request_until(std::size_t lines) {
    if (hi <= lo) return;
    while (requested < lines && record < n) {
      __builtin_prefetch(reinterpret_cast<const char*>(record_of(slots[record])) + line * 64);
      ++requested;
      if (++line == hi) {
        line = lo;
        ++record;
      }
    }
  }
};
template <typename RecordOf>
LineCursor(const uint32_t*, uint32_t, std::size_t, std::size_t, RecordOf) -> LineCursor<RecordOf>;

struct NoSync {
  static constexpr bool kLocking = false;
  void lock(uint32_t) const {}
  void unlock(uint32_t) const {}
  bool linked(uint32_t) const { return true; }
  void set_linked(uint32_t) const {}
};

// One lock word per node: link lists are short and held for microseconds,
// so a waiter spins a little first; it then yields, so that a holder that
// lost its processor (more threads than cores) gets to finish.
struct NodeSync {
  static constexpr bool kLocking = true;
  static constexpr int kSpinsBeforeYield = 64;
  explicit NodeSync(std::size_t n) : flags(new std::atomic_flag[n]()), pending(new std::atomic<bool>[n]()) {}
  void lock(uint32_t s) const {
    int spins = 0;
    while (flags[s].test_and_set(std::memory_order_acquire)) {
      while (flags[s].test(std::memory_order_relaxed)) {
        if (++spins < kSpinsBeforeYield) {
          KD_CPU_RELAX();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock(uint32_t s) const { flags[s].clear(std::memory_order_release); }
  // Whether a node's lists are all written: false from before the threads
  // start until the node's own linking is done.
  bool linked(uint32_t s) const { return !pending[s].load(std::memory_order_acquire); }
  void set_pending(uint32_t s) const { pending[s].store(true, std::memory_order_relaxed); }
  void set_linked(uint32_t s) const { pending[s].store(false, std::memory_order_release); }
  // Called between a node's layer-0 search and the writing of its lists.
  void searched(uint32_t s) const {
    if (pause != nullptr && *pause) (*pause)(s);
  }
  const std::function<void(uint32_t)>* pause = nullptr;
  std::unique_ptr<std::atomic_flag[]> flags;
  std::unique_ptr<std::atomic<bool>[]> pending;
};


inline uint64_t rid_hash(std::string_view rid) { return std::hash<std::string_view>{}(rid); }

// Stable by distance; link lists are short, so insertion sort serves.
template <typename Item>
inline void stable_sort_by_distance(std::vector<Item>& v) {
  if (v.size() > 64) {
    std::stable_sort(v.begin(), v.end(), [](const Item& a, const Item& b) { return distance_less(a.d, b.d); });
    return;
  }
  for (std::size_t i = 1; i < v.size(); ++i) {
    Item x = v[i];
    std::size_t j = i;
    while (j > 0 && distance_less(x.d, v[j - 1].d)) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = x;
  }
}

}  // namespace hnsw_detail

// Only the vector area's own sources include this header.
using namespace hnsw_detail;

// ---- storage access ----

inline const float* HnswIndex::record_ptr(uint32_t slot) const {
  return vectors_.hot()[slot / kVectorChunkSlots] + (slot % kVectorChunkSlots) * vec_stride_;
}

inline const float* HnswIndex::vec_ptr(uint32_t slot) const {
  return record_ptr(slot) + kHeaderFloats + half_floats_;
}

inline const uint16_t* HnswIndex::half_ptr(uint32_t slot) const {
  return reinterpret_cast<const uint16_t*>(record_ptr(slot) + kHeaderFloats);
}

inline const double* HnswIndex::norms_ptr(uint32_t slot) const {
  return reinterpret_cast<const double*>(record_ptr(slot));
}

// True only when the slot's exact distance is certainly not below `bound`.
inline bool HnswIndex::screened_out(const Query& q, uint32_t slot, double bound) const {
  const double* h = norms_ptr(slot);
  return vec::screen_excludes(q.screen, q.f, half_ptr(slot), vec::HalfCopy{h[2], h[3]}, q.common, q.norm, q.sq, h[1],
                              h[0], bound);
}

inline void HnswIndex::prefetch_links0(uint32_t slot) const {
  const char* p = reinterpret_cast<const char*>(links(slot, 0));
  __builtin_prefetch(p);
  __builtin_prefetch(p + (links0_size_ * sizeof(uint32_t) - 1));
}

inline void HnswIndex::prefetch_deleted(uint32_t slot) const {
  __builtin_prefetch(&graph_.raw()[slot / kGraphChunkSlots]->deleted[slot % kGraphChunkSlots]);
}

inline uint8_t HnswIndex::node_level(uint32_t slot) const {
  return graph_.raw()[slot / kGraphChunkSlots]->level[slot % kGraphChunkSlots];
}

inline bool HnswIndex::node_deleted(uint32_t slot) const {
  return graph_.raw()[slot / kGraphChunkSlots]->deleted[slot % kGraphChunkSlots] != 0;
}

inline const uint32_t* HnswIndex::links(uint32_t slot, std::size_t layer) const {
  std::size_t i = slot % kGraphChunkSlots;
  if (layer == 0) return graph_.hot()[slot / kGraphChunkSlots] + i * links0_size_;
  return graph_.raw()[slot / kGraphChunkSlots]->upper[i].data() + (layer - 1) * links_size_;
}

inline uint32_t* HnswIndex::links_mut(uint32_t slot, std::size_t layer) {
  GraphChunk& g = graph_.mut(slot / kGraphChunkSlots, epoch());
  std::size_t i = slot % kGraphChunkSlots;
  if (layer == 0) return g.links0.data() + i * links0_size_;
  return g.upper[i].data() + (layer - 1) * links_size_;
}

inline double HnswIndex::distance(const Query& q, uint32_t slot) const {
  if (dim_ == 0) return 1.0;
  const double* norms = norms_ptr(slot);
  double v_sq = norms[0];
  if (v_sq == 0.0 || q.sq == 0.0) return 1.0;
  double dot = q.dot(q.v, vec_ptr(slot), q.common);
  return vec::cosine_from_parts(dot, norms[1], q.norm, v_sq, q.sq);
}

}  // namespace keldarium
