// Internals shared by the HNSW index's translation units: the storage
// chunks, the per-thread search scratch, the locking policies of one-by-one
// and parallel linking, and the hot accessors every distance goes through.
// Nothing outside the vector area includes this.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <thread>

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
constexpr std::size_t kCacheLineFloats = 16;
// Each stored vector is a record: one cache line holding its squared norm and
// norm (read first by every distance), then the components from the next line.
constexpr std::size_t kHeaderFloats = kCacheLineFloats;
// Cache lines of each neighbour's record requested before any distance of a
// hop is formed (the header and the first components).
constexpr std::size_t kFirstPrefetchLines = 2;

struct VectorChunk {
  explicit VectorChunk(std::size_t floats) : n(floats), data(allocate(floats)) {
    std::memset(data, 0, n * sizeof(float));
  }
  VectorChunk(const VectorChunk& o) : n(o.n), data(allocate(o.n)) { std::memcpy(data, o.data, n * sizeof(float)); }
  VectorChunk& operator=(const VectorChunk&) = delete;
  ~VectorChunk() { ::operator delete(data, std::align_val_t{64}); }
  static float* allocate(std::size_t floats) {
    return static_cast<float*>(::operator new(floats * sizeof(float), std::align_val_t{64}));
  }
  std::size_t n;
  float* data;
};

struct GraphChunk {
  explicit GraphChunk(std::size_t links0_size) : links0(kGraphChunkSlots * links0_size, 0) {
    level.fill(0);
    deleted.fill(0);
  }
  std::vector<uint32_t> links0;
  std::array<uint8_t, kGraphChunkSlots> level;
  std::array<uint8_t, kGraphChunkSlots> deleted;
  // Layers 1..level of each node, one list of (count, m slots) after another.
  std::array<std::vector<uint32_t>, kGraphChunkSlots> upper;
};

struct IdChunk {
  std::array<std::string, kIdChunkSlots> rid;
};

struct MapEntry {
  uint64_t hash;
  uint32_t slot;
};

struct MapPage {
  MapPage() { e.fill(MapEntry{0, kNoSlot}); }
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

struct Scratch {
  std::vector<uint16_t> visited;
  uint16_t mark = 0;
  std::vector<HeapItem> cand;
  std::vector<HeapItem> res;
  std::vector<uint32_t> links;
  std::vector<uint32_t> selected;
  std::vector<uint32_t> fresh;
  std::vector<HeapItem> prune;
  std::vector<double> query;        // the query or linked node, widened
  std::vector<double> pruned_node;  // the node whose list is pruned, widened

  // Starts a new visited set over n slots: a new mark instead of clearing.
  void new_visit(std::size_t n) {
    if (visited.size() < n) {
      visited.assign(std::max(n, visited.size() * 2), 0);
      mark = 0;
    }
    if (++mark == 0) {
      std::fill(visited.begin(), visited.end(), 0);
      mark = 1;
    }
  }
};

inline Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

struct Query {
  const double* v;
  std::size_t common;  // components the dot product runs over
  double sq;
  double norm;
  vec::MixedDotFn dot;
};

inline Query make_query(const float* v, std::size_t len, std::size_t common, double sq, double norm,
                 std::vector<double>& buf) {
  if (buf.size() < len) buf.resize(len);
  vec::widen(v, len, buf.data());
  return Query{buf.data(), common, sq, norm, vec::mixed_dot_kernel()};
}

struct NoSync {
  static constexpr bool kLocking = false;
  void lock(uint32_t) const {}
  void unlock(uint32_t) const {}
};

// One lock word per node: link lists are short and held for microseconds,
// so a waiter spins a little first; it then yields, so that a holder that
// lost its processor (more threads than cores) gets to finish.
struct NodeSync {
  static constexpr bool kLocking = true;
  static constexpr int kSpinsBeforeYield = 64;
  explicit NodeSync(std::size_t n) : flags(new std::atomic_flag[n]()) {}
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
  std::unique_ptr<std::atomic_flag[]> flags;
};






inline uint64_t rid_hash(std::string_view rid) { return std::hash<std::string_view>{}(rid); }

// Stable by distance; link lists are short, so insertion sort serves.
inline void stable_sort_by_distance(std::vector<HeapItem>& v) {
  if (v.size() > 64) {
    std::stable_sort(v.begin(), v.end(), [](const HeapItem& a, const HeapItem& b) { return distance_less(a.d, b.d); });
    return;
  }
  for (std::size_t i = 1; i < v.size(); ++i) {
    HeapItem x = v[i];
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
  return vectors_.raw()[slot / kVectorChunkSlots]->data + (slot % kVectorChunkSlots) * vec_stride_;
}

inline const float* HnswIndex::vec_ptr(uint32_t slot) const { return record_ptr(slot) + kHeaderFloats; }

inline const double* HnswIndex::norms_ptr(uint32_t slot) const {
  return reinterpret_cast<const double*>(record_ptr(slot));
}

inline uint8_t HnswIndex::node_level(uint32_t slot) const {
  return graph_.raw()[slot / kGraphChunkSlots]->level[slot % kGraphChunkSlots];
}

inline bool HnswIndex::node_deleted(uint32_t slot) const {
  return graph_.raw()[slot / kGraphChunkSlots]->deleted[slot % kGraphChunkSlots] != 0;
}

inline const uint32_t* HnswIndex::links(uint32_t slot, std::size_t layer) const {
  const GraphChunk* g = graph_.raw()[slot / kGraphChunkSlots];
  std::size_t i = slot % kGraphChunkSlots;
  if (layer == 0) return g->links0.data() + i * links0_size_;
  return g->upper[i].data() + (layer - 1) * links_size_;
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
