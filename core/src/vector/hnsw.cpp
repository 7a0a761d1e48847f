// HNSW graph construction and search. Neighbours are chosen by distance alone
// (the nearest ones, no diversity heuristic); a deleted node keeps its vector
// and links, is walked through by searches and never returned, and its slot
// is taken by the next new rid. The same linking code serves one-by-one
// insertion and parallel insertion; the latter only adds per-node locks.
#include "vector/hnsw.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <random>
#include <thread>

#include "vector/distance.hpp"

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
  std::vector<HeapItem> prune;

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

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

struct Query {
  const float* v;
  std::size_t common;  // components the dot product runs over
  double sq;
  double norm;
  vec::DotFn dot;
};

struct NoSync {
  static constexpr bool kLocking = false;
  void lock(uint32_t) const {}
  void unlock(uint32_t) const {}
};

// One spin lock per node: link lists are short and held for microseconds.
struct NodeSync {
  static constexpr bool kLocking = true;
  explicit NodeSync(std::size_t n) : flags(new std::atomic_flag[n]()) {}
  void lock(uint32_t s) const {
    while (flags[s].test_and_set(std::memory_order_acquire))
      while (flags[s].test(std::memory_order_relaxed)) KD_CPU_RELAX();
  }
  void unlock(uint32_t s) const { flags[s].clear(std::memory_order_release); }
  std::unique_ptr<std::atomic_flag[]> flags;
};

inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

uint64_t splitmix64(uint64_t& state) {
  state += 0x9e3779b97f4a7c15ULL;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::array<uint64_t, 4> normalise_seed(std::array<uint64_t, 4> seed) {
  if (seed[0] | seed[1] | seed[2] | seed[3]) return seed;
  uint64_t state = 0;
  for (auto& w : seed) w = splitmix64(state);
  return seed;
}

std::array<uint64_t, 4> os_seed() {
  unsigned char bytes[32] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t r = getrandom(bytes + got, sizeof bytes - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got < sizeof bytes) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::array<uint64_t, 4> seed{};
  for (int w = 0; w < 4; ++w)
    for (int i = 7; i >= 0; --i) seed[w] = (seed[w] << 8) | bytes[w * 8 + i];
  return seed;
}

[[noreturn]] void die_dimension(std::size_t expected, std::size_t got) {
  std::fprintf(stderr, "embedding dimension mismatch: expected %zu, got %zu\n", expected, got);
  std::abort();
}

uint64_t rid_hash(std::string_view rid) { return std::hash<std::string_view>{}(rid); }

// Stable by distance; link lists are short, so insertion sort serves.
void stable_sort_by_distance(std::vector<HeapItem>& v) {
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

using namespace hnsw_detail;

// ---- construction and copying ----

HnswIndex::HnswIndex(std::size_t dim, std::size_t m, std::size_t ef_construction, std::size_t ef_search,
                     std::array<uint64_t, 4> seed)
    : dim_(dim),
      m_(m),
      m0_(2 * m),
      ef_construction_(ef_construction),
      ef_search_(ef_search),
      level_mult_(1.0 / std::log(static_cast<double>(m))),
      rng_(normalise_seed(seed)) {
  // Floats of the vector, then its squared norm and norm as two doubles,
  // rounded up to whole cache lines so every vector starts on one.
  std::size_t norm_at = (dim_ + 1) & ~std::size_t{1};
  vec_stride_ = (norm_at + 4 + kCacheLineFloats - 1) / kCacheLineFloats * kCacheLineFloats;
  links0_size_ = 1 + m0_;
  links_size_ = 1 + m_;
}

HnswIndex HnswIndex::with_params(std::size_t dim, std::size_t m, std::size_t ef_construction,
                                 std::size_t ef_search) {
  return HnswIndex(dim, m, ef_construction, ef_search, os_seed());
}

HnswIndex HnswIndex::with_params_seeded(std::size_t dim, std::size_t m, std::size_t ef_construction,
                                        std::size_t ef_search, std::array<uint64_t, 4> seed) {
  return HnswIndex(dim, m, ef_construction, ef_search, seed);
}

HnswIndex::HnswIndex(const HnswIndex& o)
    : dim_(o.dim_),
      m_(o.m_),
      m0_(o.m0_),
      ef_construction_(o.ef_construction_),
      ef_search_(o.ef_search_),
      level_mult_(o.level_mult_),
      entry_point_(o.entry_point_),
      max_level_(o.max_level_),
      live_count_(o.live_count_),
      slot_count_(o.slot_count_),
      rng_(o.rng_),
      vec_stride_(o.vec_stride_),
      links0_size_(o.links0_size_),
      links_size_(o.links_size_),
      vectors_(o.vectors_),
      graph_(o.graph_),
      ids_(o.ids_),
      map_pages_(o.map_pages_),
      map_capacity_(o.map_capacity_),
      map_size_(o.map_size_),
      free_slots_(o.free_slots_) {
  o.epoch_.fetch_add(1, std::memory_order_relaxed);
}

HnswIndex& HnswIndex::operator=(const HnswIndex& o) {
  if (this != &o) {
    HnswIndex copy(o);
    *this = std::move(copy);
  }
  return *this;
}

HnswIndex::HnswIndex(HnswIndex&& o) noexcept
    : dim_(o.dim_),
      m_(o.m_),
      m0_(o.m0_),
      ef_construction_(o.ef_construction_),
      ef_search_(o.ef_search_),
      level_mult_(o.level_mult_),
      entry_point_(o.entry_point_),
      max_level_(o.max_level_),
      live_count_(o.live_count_),
      slot_count_(o.slot_count_),
      rng_(o.rng_),
      vec_stride_(o.vec_stride_),
      links0_size_(o.links0_size_),
      links_size_(o.links_size_),
      vectors_(std::move(o.vectors_)),
      graph_(std::move(o.graph_)),
      ids_(std::move(o.ids_)),
      map_pages_(std::move(o.map_pages_)),
      map_capacity_(o.map_capacity_),
      map_size_(o.map_size_),
      free_slots_(std::move(o.free_slots_)),
      epoch_(o.epoch_.load(std::memory_order_relaxed)) {}

HnswIndex& HnswIndex::operator=(HnswIndex&& o) noexcept {
  if (this == &o) return *this;
  dim_ = o.dim_;
  m_ = o.m_;
  m0_ = o.m0_;
  ef_construction_ = o.ef_construction_;
  ef_search_ = o.ef_search_;
  level_mult_ = o.level_mult_;
  entry_point_ = o.entry_point_;
  max_level_ = o.max_level_;
  live_count_ = o.live_count_;
  slot_count_ = o.slot_count_;
  rng_ = o.rng_;
  vec_stride_ = o.vec_stride_;
  links0_size_ = o.links0_size_;
  links_size_ = o.links_size_;
  vectors_ = std::move(o.vectors_);
  graph_ = std::move(o.graph_);
  ids_ = std::move(o.ids_);
  map_pages_ = std::move(o.map_pages_);
  map_capacity_ = o.map_capacity_;
  map_size_ = o.map_size_;
  free_slots_ = std::move(o.free_slots_);
  epoch_.store(o.epoch_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return *this;
}

HnswIndex::~HnswIndex() = default;

// ---- levels ----

uint64_t HnswIndex::xoshiro_next(std::array<uint64_t, 4>& s) {
  uint64_t result = rotl(s[0] + s[3], 23) + s[0];
  uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

std::size_t HnswIndex::level_from_u64(uint64_t x, double level_mult) {
  double u = static_cast<double>(x >> 11) * 0x1.0p-53;
  double level = std::floor(-std::log(u) * level_mult);
  if (std::isnan(level) || level <= 0.0) return 0;
  if (level >= static_cast<double>(kMaxLevel)) return kMaxLevel;
  return static_cast<std::size_t>(level);
}

std::size_t HnswIndex::draw_level() { return level_from_u64(xoshiro_next(rng_), level_mult_); }

// ---- storage access ----

const float* HnswIndex::vec_ptr(uint32_t slot) const {
  return vectors_.raw()[slot / kVectorChunkSlots]->data + (slot % kVectorChunkSlots) * vec_stride_;
}

const double* HnswIndex::norms_ptr(uint32_t slot) const {
  return reinterpret_cast<const double*>(vec_ptr(slot) + ((dim_ + 1) & ~std::size_t{1}));
}

uint8_t HnswIndex::node_level(uint32_t slot) const {
  return graph_.raw()[slot / kGraphChunkSlots]->level[slot % kGraphChunkSlots];
}

bool HnswIndex::node_deleted(uint32_t slot) const {
  return graph_.raw()[slot / kGraphChunkSlots]->deleted[slot % kGraphChunkSlots] != 0;
}

const uint32_t* HnswIndex::links(uint32_t slot, std::size_t layer) const {
  const GraphChunk* g = graph_.raw()[slot / kGraphChunkSlots];
  std::size_t i = slot % kGraphChunkSlots;
  if (layer == 0) return g->links0.data() + i * links0_size_;
  return g->upper[i].data() + (layer - 1) * links_size_;
}

uint32_t* HnswIndex::links_mut(uint32_t slot, std::size_t layer) {
  GraphChunk& g = graph_.mut(slot / kGraphChunkSlots, epoch());
  std::size_t i = slot % kGraphChunkSlots;
  if (layer == 0) return g.links0.data() + i * links0_size_;
  return g.upper[i].data() + (layer - 1) * links_size_;
}

void HnswIndex::write_vector(uint32_t slot, std::span<const float> vector) {
  VectorChunk& c = vectors_.mut(slot / kVectorChunkSlots, epoch());
  float* dst = c.data + (slot % kVectorChunkSlots) * vec_stride_;
  if (!vector.empty()) std::memcpy(dst, vector.data(), vector.size() * sizeof(float));
  double sq = vec::sq_norm_f64(vector.data(), vector.size());
  double norms[2] = {sq, std::sqrt(sq)};
  std::memcpy(dst + ((dim_ + 1) & ~std::size_t{1}), norms, sizeof norms);
}

double HnswIndex::distance(const Query& q, uint32_t slot) const {
  if (dim_ == 0) return 1.0;
  const double* norms = norms_ptr(slot);
  double v_sq = norms[0];
  if (v_sq == 0.0 || q.sq == 0.0) return 1.0;
  double dot = q.dot(q.v, vec_ptr(slot), q.common);
  return vec::cosine_from_parts(dot, norms[1], q.norm, v_sq, q.sq);
}

const std::string& HnswIndex::rid_at(uint32_t slot) const {
  return ids_.raw()[slot / kIdChunkSlots]->rid[slot % kIdChunkSlots];
}

bool HnswIndex::is_deleted(uint32_t slot) const { return node_deleted(slot); }
std::size_t HnswIndex::level_of(uint32_t slot) const { return node_level(slot); }
std::span<const float> HnswIndex::vector_at(uint32_t slot) const { return {vec_ptr(slot), dim_}; }
double HnswIndex::sq_norm_at(uint32_t slot) const { return norms_ptr(slot)[0]; }

std::vector<uint32_t> HnswIndex::neighbors(uint32_t slot, std::size_t layer) const {
  if (slot >= slot_count_ || node_level(slot) < layer) return {};
  const uint32_t* l = links(slot, layer);
  return std::vector<uint32_t>(l + 1, l + 1 + l[0]);
}

std::optional<uint32_t> HnswIndex::slot_of(std::string_view rid) const { return map_find(rid, rid_hash(rid)); }

bool HnswIndex::contains_live(std::string_view rid) const {
  auto s = slot_of(rid);
  return s && !node_deleted(*s);
}

// ---- rid map ----

std::optional<uint32_t> HnswIndex::map_find(std::string_view rid, uint64_t hash) const {
  if (map_capacity_ == 0) return std::nullopt;
  std::size_t mask = map_capacity_ - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const MapEntry& e = map_pages_.raw()[i / kMapPageEntries]->e[i % kMapPageEntries];
    if (e.slot == kNoSlot) return std::nullopt;
    if (e.hash == hash && rid_at(e.slot) == rid) return e.slot;
  }
}

void HnswIndex::map_grow() {
  std::size_t cap = std::max(kMinMapCapacity, map_capacity_ * 2);
  vec::CowChunks<MapPage> pages;
  for (std::size_t p = 0; p < cap / kMapPageEntries; ++p) pages.push_back(std::make_shared<MapPage>(), epoch());
  std::size_t mask = cap - 1;
  for (std::size_t i = 0; i < map_capacity_; ++i) {
    const MapEntry& e = map_pages_.raw()[i / kMapPageEntries]->e[i % kMapPageEntries];
    if (e.slot == kNoSlot) continue;
    std::size_t j = e.hash & mask;
    while (pages.raw()[j / kMapPageEntries]->e[j % kMapPageEntries].slot != kNoSlot) j = (j + 1) & mask;
    pages.mut(j / kMapPageEntries, epoch()).e[j % kMapPageEntries] = e;
  }
  map_pages_ = std::move(pages);
  map_capacity_ = cap;
}

void HnswIndex::map_insert(uint64_t hash, uint32_t slot) {
  if ((map_size_ + 1) * 2 > map_capacity_) map_grow();
  std::size_t mask = map_capacity_ - 1;
  std::size_t i = hash & mask;
  while (map_pages_.raw()[i / kMapPageEntries]->e[i % kMapPageEntries].slot != kNoSlot) i = (i + 1) & mask;
  map_pages_.mut(i / kMapPageEntries, epoch()).e[i % kMapPageEntries] = MapEntry{hash, slot};
  ++map_size_;
}

// Linear probing with backward-shift deletion: no tombstones in the table.
void HnswIndex::map_erase(std::string_view rid, uint64_t hash) {
  if (map_capacity_ == 0) return;
  std::size_t mask = map_capacity_ - 1;
  auto at = [&](std::size_t i) -> const MapEntry& {
    return map_pages_.raw()[i / kMapPageEntries]->e[i % kMapPageEntries];
  };
  auto put = [&](std::size_t i, MapEntry e) { map_pages_.mut(i / kMapPageEntries, epoch()).e[i % kMapPageEntries] = e; };
  std::size_t i = hash & mask;
  for (;; i = (i + 1) & mask) {
    const MapEntry& e = at(i);
    if (e.slot == kNoSlot) return;
    if (e.hash == hash && rid_at(e.slot) == rid) break;
  }
  for (std::size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
    MapEntry e = at(j);
    if (e.slot == kNoSlot) break;
    std::size_t home = e.hash & mask;
    if (((j - home) & mask) >= ((j - i) & mask)) {
      put(i, e);
      i = j;
    }
  }
  put(i, MapEntry{0, kNoSlot});
  --map_size_;
}

// ---- slots ----

uint32_t HnswIndex::allocate_slot(std::string_view rid, uint64_t hash, std::size_t level) {
  uint32_t s;
  if (!free_slots_.empty()) {
    s = free_slots_.back();
    free_slots_.pop_back();
    const std::string& old = rid_at(s);
    map_erase(old, rid_hash(old));
  } else {
    if (slot_count_ >= kNoSlot - 1) {
      std::fprintf(stderr, "HNSW index full: %zu slots\n", slot_count_);
      std::abort();
    }
    s = static_cast<uint32_t>(slot_count_++);
    if (s / kVectorChunkSlots >= vectors_.size())
      vectors_.push_back(std::make_shared<VectorChunk>(kVectorChunkSlots * vec_stride_), epoch());
    if (s / kGraphChunkSlots >= graph_.size())
      graph_.push_back(std::make_shared<GraphChunk>(links0_size_), epoch());
    if (s / kIdChunkSlots >= ids_.size()) ids_.push_back(std::make_shared<IdChunk>(), epoch());
  }
  GraphChunk& g = graph_.mut(s / kGraphChunkSlots, epoch());
  std::size_t i = s % kGraphChunkSlots;
  g.level[i] = static_cast<uint8_t>(level);
  g.deleted[i] = 0;
  g.links0[i * links0_size_] = 0;
  g.upper[i].assign(level * links_size_, 0);
  ids_.mut(s / kIdChunkSlots, epoch()).rid[s % kIdChunkSlots].assign(rid);
  map_insert(hash, s);
  ++live_count_;
  return s;
}

void HnswIndex::take_off_free_list(uint32_t slot) {
  // Revivals mostly follow recent removals, so look from the top of the stack.
  auto it = std::find(free_slots_.rbegin(), free_slots_.rend(), slot);
  if (it != free_slots_.rend()) free_slots_.erase(std::next(it).base());
}

// ---- insert, remove ----

void HnswIndex::link_new_node(uint32_t slot, std::size_t level) {
  if (entry_point_) {
    NoSync sync;
    connect_node(slot, level, *entry_point_, max_level_, sync);
    if (max_level_ < level) {
      entry_point_ = slot;
      max_level_ = level;
    }
  } else {
    entry_point_ = slot;
    max_level_ = level;
  }
}

void HnswIndex::insert(std::string_view rid, std::span<const float> vector) {
  if (vector.size() != dim_) die_dimension(dim_, vector.size());
  uint64_t hash = rid_hash(rid);
  if (auto found = map_find(rid, hash)) {
    uint32_t s = *found;
    write_vector(s, vector);
    if (node_deleted(s)) {
      graph_.mut(s / kGraphChunkSlots, epoch()).deleted[s % kGraphChunkSlots] = 0;
      ++live_count_;
      take_off_free_list(s);
      NoSync sync;
      if (entry_point_) connect_node(s, node_level(s), *entry_point_, max_level_, sync);
    }
    return;
  }
  std::size_t level = draw_level();
  uint32_t s = allocate_slot(rid, hash, level);
  write_vector(s, vector);
  link_new_node(s, level);
}

bool HnswIndex::remove(std::string_view rid) {
  auto found = map_find(rid, rid_hash(rid));
  if (!found || node_deleted(*found)) return false;
  uint32_t s = *found;
  graph_.mut(s / kGraphChunkSlots, epoch()).deleted[s % kGraphChunkSlots] = 1;
  --live_count_;
  free_slots_.push_back(s);
  return true;
}

void HnswIndex::insert_parallel(std::span<const std::string> rids, std::span<const float> vectors,
                                std::size_t threads) {
  if (vectors.size() != rids.size() * dim_)
    die_dimension(rids.size() * dim_, vectors.size());
  struct Job {
    uint32_t slot;
    std::size_t level;
  };
  std::vector<Job> jobs;
  jobs.reserve(rids.size());
  // Slots, vectors and levels are settled one by one first, so that the
  // linking threads only ever write link lists.
  for (std::size_t i = 0; i < rids.size(); ++i) {
    std::span<const float> v = vectors.subspan(i * dim_, dim_);
    uint64_t hash = rid_hash(rids[i]);
    if (auto found = map_find(rids[i], hash)) {
      uint32_t s = *found;
      write_vector(s, v);
      if (node_deleted(s)) {
        graph_.mut(s / kGraphChunkSlots, epoch()).deleted[s % kGraphChunkSlots] = 0;
        ++live_count_;
        take_off_free_list(s);
        jobs.push_back({s, node_level(s)});
      }
      continue;
    }
    std::size_t level = draw_level();
    uint32_t s = allocate_slot(rids[i], hash, level);
    write_vector(s, v);
    if (!entry_point_) {
      entry_point_ = s;
      max_level_ = level;
    } else {
      jobs.push_back({s, level});
    }
  }
  threads = std::max<std::size_t>(1, std::min(threads, jobs.size()));
  if (threads == 1) {
    for (const Job& j : jobs) {
      NoSync sync;
      std::size_t top = max_level_;
      connect_node(j.slot, j.level, *entry_point_, top, sync);
      if (j.level > top) {
        entry_point_ = j.slot;
        max_level_ = j.level;
      }
    }
    return;
  }
  graph_.make_all_owned(epoch());
  NodeSync sync(slot_count_);
  std::mutex entry_mu;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (;;) {
      std::size_t n = next.fetch_add(1, std::memory_order_relaxed);
      if (n >= jobs.size()) return;
      const Job& j = jobs[n];
      // A node that raises the top level keeps the entry lock while it links,
      // as the entry point it will become is not linked yet.
      std::unique_lock lock(entry_mu);
      uint32_t ep = *entry_point_;
      std::size_t top = max_level_;
      if (j.level <= top) lock.unlock();
      connect_node(j.slot, j.level, ep, top, sync);
      if (j.level > top) {
        entry_point_ = j.slot;
        max_level_ = j.level;
      }
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

// ---- linking ----

template <typename Sync>
void HnswIndex::connect_node(uint32_t slot, std::size_t level, uint32_t ep, std::size_t top, Sync& sync) {
  Scratch& sc = scratch();
  sc.links.resize(std::max(links0_size_, links_size_));
  const double* norms = norms_ptr(slot);
  Query q{vec_ptr(slot), dim_, norms[0], norms[1], vec::dot_kernel()};
  uint32_t cur = ep;
  for (std::size_t layer = top; layer > level; --layer) cur = greedy_closest(q, cur, layer, sc, sync);
  const uint32_t* entries = &cur;
  std::size_t n_entries = 1;
  for (std::size_t lc = std::min(top, level);; --lc) {
    std::size_t max_links = lc == 0 ? m0_ : m_;
    search_layer(q, entries, n_entries, ef_construction_, lc, slot, sc, sync);
    std::size_t n_sel = std::min(max_links, sc.res.size());
    sc.selected.resize(n_sel);
    for (std::size_t i = 0; i < n_sel; ++i) sc.selected[i] = sc.res[i].slot;
    sync.lock(slot);
    uint32_t* own = links_mut(slot, lc);
    own[0] = static_cast<uint32_t>(n_sel);
    std::copy(sc.selected.begin(), sc.selected.end(), own + 1);
    sync.unlock(slot);
    for (uint32_t n : sc.selected)
      if (node_level(n) >= lc) add_link(n, slot, lc, max_links, sc, sync);
    if (n_sel == 0) {
      entries = &cur;
      n_entries = 1;
    } else {
      entries = sc.selected.data();
      n_entries = n_sel;
    }
    if (lc == 0) break;
  }
}

template <typename Sync>
void HnswIndex::add_link(uint32_t node, uint32_t slot, std::size_t layer, std::size_t max_links, Scratch& sc,
                         Sync& sync) {
  sync.lock(node);
  uint32_t* l = links_mut(node, layer);
  uint32_t count = l[0];
  if (count < max_links) {
    l[1 + count] = slot;
    l[0] = count + 1;
    sync.unlock(node);
    return;
  }
  // Over the limit: keep the nearest of the live entries, in list order at
  // equal distance. The pruned node plays the part of the query.
  const double* norms = norms_ptr(node);
  Query q{vec_ptr(node), dim_, norms[0], norms[1], vec::dot_kernel()};
  sc.prune.clear();
  for (uint32_t i = 0; i <= count; ++i) {
    uint32_t x = i < count ? l[1 + i] : slot;
    if (x >= slot_count_ || node_deleted(x)) continue;
    sc.prune.push_back({distance(q, x), x});
  }
  stable_sort_by_distance(sc.prune);
  std::size_t keep = std::min(max_links, sc.prune.size());
  l[0] = static_cast<uint32_t>(keep);
  for (std::size_t i = 0; i < keep; ++i) l[1 + i] = sc.prune[i].slot;
  sync.unlock(node);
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

template <typename Sync>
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
  for (std::size_t i = 0; i < n_entries; ++i) {
    uint32_t e = entries[i];
    if (e >= n_slots || visited[e] == mark) continue;
    visited[e] = mark;
    double d = distance(q, e);
    cand.push_back({d, e});
    std::push_heap(cand.begin(), cand.end(), CloserOnTop{});
    if (e != excluded && !node_deleted(e)) {
      res.push_back({d, e});
      std::push_heap(res.begin(), res.end(), FartherOnTop{});
    }
  }
  const std::size_t prefetch_lines = std::min<std::size_t>(vec_stride_ / kCacheLineFloats, 4);
  while (!cand.empty()) {
    HeapItem c = cand.front();
    std::pop_heap(cand.begin(), cand.end(), CloserOnTop{});
    cand.pop_back();
    double worst = res.empty() ? DBL_MAX : res.front().d;
    if (c.d > worst && res.size() >= ef) break;
    if (node_level(c.slot) < layer) continue;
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
    // Fetch the next neighbour's vector while this one's distance is formed.
    auto prefetch = [&](uint32_t n) {
      if (n >= n_slots) return;
      const char* p = reinterpret_cast<const char*>(vec_ptr(n));
      for (std::size_t line = 0; line < prefetch_lines; ++line) __builtin_prefetch(p + line * 64);
    };
    if (count > 0) prefetch(nb[0]);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t n = nb[i];
      if (i + 1 < count) prefetch(nb[i + 1]);
      if (n >= n_slots || visited[n] == mark) continue;
      visited[n] = mark;
      double d = distance(q, n);
      worst = res.empty() ? DBL_MAX : res.front().d;
      if (d < worst || res.size() < ef) {
        cand.push_back({d, n});
        std::push_heap(cand.begin(), cand.end(), CloserOnTop{});
        if (n != excluded && !node_deleted(n)) {
          res.push_back({d, n});
          std::push_heap(res.begin(), res.end(), FartherOnTop{});
          if (res.size() > ef) {
            std::pop_heap(res.begin(), res.end(), FartherOnTop{});
            res.pop_back();
          }
        }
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
  Query q{query.data(), std::min(query.size(), dim_), q_sq, std::sqrt(q_sq), vec::dot_kernel()};
  NoSync sync;
  uint32_t cur = *entry_point_;
  for (std::size_t layer = max_level_; layer >= 1; --layer) cur = greedy_closest(q, cur, layer, sc, sync);
  std::size_t twice_k = k > SIZE_MAX / 2 ? SIZE_MAX : 2 * k;
  std::size_t ef = std::max({ef_search_, twice_k, min_ef});
  search_layer(q, &cur, 1, ef, 0, kNoSlot, sc, sync);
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

}  // namespace keldarium
