// The HNSW index's storage and its changes: construction, copies that share
// unchanged chunks and list the slots they change, level drawing, the rid
// map, slot allocation and reuse, insert, remove and parallel insertion. A
// deleted node keeps its vector and links and stays in the graph; its slot
// is taken by the next new rid.
#include "vector/hnsw.hpp"

#include <sys/random.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <new>
#include <random>
#include <unordered_map>

#include "base/fork_safety.hpp"
#include "vector/hnsw_internal.hpp"

namespace keldarium {

namespace {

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

// Ids start at 1: 0 stands for "no parent".
uint64_t fresh_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// A copy keeps its list of changed slots while it is no longer than the
// slot count plus this; past that, a full pass over the mirrored rows is
// the cheaper way to catch up, and the list is dropped.
constexpr std::size_t kLineageSlack = 4096;
// A node of a parallel batch is searched for once the batch is linked when
// more nodes than this many per linking thread were linked while it linked
// (about one per other thread is the usual overlap).
constexpr std::size_t kStaleOverlapPerThread = 4;

// The breadth of the first, short search for a node by its own vector.
constexpr std::size_t kQuickOwnSearchEf = 32;

[[noreturn]] void die_dimension(std::size_t expected, std::size_t got) {
  std::fprintf(stderr, "embedding dimension mismatch: expected %zu, got %zu\n", expected, got);
  std::abort();
}

}  // namespace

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
      rng_(normalise_seed(seed)),
      id_(fresh_id()) {
  half_floats_ = (dim_ + kHalvesPerLine - 1) / kHalvesPerLine * kCacheLineFloats;
  vec_stride_ = kHeaderFloats + half_floats_ + (dim_ + kCacheLineFloats - 1) / kCacheLineFloats * kCacheLineFloats;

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
      known_whole_(o.known_whole_),
      vec_stride_(o.vec_stride_),
      half_floats_(o.half_floats_),
      links0_size_(o.links0_size_),
      links_size_(o.links_size_),
      vectors_(o.vectors_),
      graph_(o.graph_),
      ids_(o.ids_),
      map_pages_(o.map_pages_),
      map_capacity_(o.map_capacity_),
      map_size_(o.map_size_),
      free_slots_(o.free_slots_),
      id_(fresh_id()),
      parent_id_(o.id_) {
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
      known_whole_(o.known_whole_),
      vec_stride_(o.vec_stride_),
      half_floats_(o.half_floats_),
      links0_size_(o.links0_size_),
      links_size_(o.links_size_),
      vectors_(std::move(o.vectors_)),
      graph_(std::move(o.graph_)),
      ids_(std::move(o.ids_)),
      map_pages_(std::move(o.map_pages_)),
      map_capacity_(o.map_capacity_),
      map_size_(o.map_size_),
      free_slots_(std::move(o.free_slots_)),
      epoch_(o.epoch_.load(std::memory_order_relaxed)),
      id_(o.id_),
      parent_id_(o.parent_id_),
      changed_slots_(std::move(o.changed_slots_)) {
  // The contents moved with the id: what is left is nobody's copy.
  o.id_ = fresh_id();
  o.parent_id_ = 0;
  o.changed_slots_.clear();
}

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
  known_whole_ = o.known_whole_;
  vec_stride_ = o.vec_stride_;
  half_floats_ = o.half_floats_;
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
  id_ = o.id_;
  parent_id_ = o.parent_id_;
  changed_slots_ = std::move(o.changed_slots_);
  o.id_ = fresh_id();
  o.parent_id_ = 0;
  o.changed_slots_.clear();
  return *this;
}

HnswIndex::~HnswIndex() = default;

// ---- lineage ----

void HnswIndex::note_change(uint32_t slot) {
  id_ = fresh_id();
  if (parent_id_ == 0) return;
  changed_slots_.push_back(slot);
  if (changed_slots_.size() > slot_count_ + kLineageSlack) drop_lineage();
}

void HnswIndex::drop_lineage() {
  parent_id_ = 0;
  changed_slots_.clear();
  changed_slots_.shrink_to_fit();
}

// ---- vector chunk storage ----

namespace {

// Chunk storage carved from huge-page slabs, with a free list per chunk size.
// Slabs are never unmapped: an index's memory is reused by the indexes that
// replace it, and the pool holds what the largest moment needed.
class ChunkPool {
 public:
  static ChunkPool& instance() {
    static ChunkPool* pool = new ChunkPool();  // outlives every index
    return *pool;
  }

  void* take(std::size_t bytes) {
    bytes = round_up(bytes, kLine);
    std::lock_guard lock(mu_);
    auto& free = free_[bytes];
    if (!free.empty()) {
      void* p = free.back();
      free.pop_back();
      return p;
    }
    if (bytes > left_) {
      std::size_t slab = std::max(kSlabBytes, round_up(bytes, kHugePageBytes));
      next_ = static_cast<char*>(map_slab(slab));
      left_ = slab;
    }
    void* p = next_;
    next_ += bytes;
    left_ -= bytes;
    return p;
  }

  ChunkPool() { fork_safety::hold_across_fork(mu_); }

  void give_back(void* p, std::size_t bytes) {
    bytes = round_up(bytes, kLine);
    std::lock_guard lock(mu_);
    free_[bytes].push_back(p);
  }

 private:
  static constexpr std::size_t kLine = 64;
  static constexpr std::size_t kSlabBytes = 16 * kHugePageBytes;
  static std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

  static void* map_slab(std::size_t bytes) {
#ifdef __linux__
    // One huge page more than needed, ends cut off: aligned to a huge page.
    void* raw = mmap(nullptr, bytes + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = round_up(start, kHugePageBytes);
    if (aligned > start) munmap(raw, aligned - start);
    const std::uintptr_t tail = start + bytes + kHugePageBytes - (aligned + bytes);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
#else
    return ::operator new(bytes, std::align_val_t{kHugePageBytes});
#endif
  }

  std::mutex mu_;
  std::unordered_map<std::size_t, std::vector<void*>> free_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace

void* hnsw_detail::take_chunk_storage(std::size_t bytes) { return ChunkPool::instance().take(bytes); }

void hnsw_detail::give_back_chunk_storage(void* p, std::size_t bytes) { ChunkPool::instance().give_back(p, bytes); }

float* VectorChunk::allocate(std::size_t floats) {
  return static_cast<float*>(take_chunk_storage(floats * sizeof(float)));
}

void VectorChunk::release(float* p, std::size_t floats) { give_back_chunk_storage(p, floats * sizeof(float)); }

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

// ---- storage ----

// Every path that gives a slot a rid, revives its node or replaces its
// vector comes through here, which is what makes the change list complete.
void HnswIndex::write_vector(uint32_t slot, std::span<const float> vector) {
  note_change(slot);
  VectorChunk& c = vectors_.mut(slot / kVectorChunkSlots, epoch());
  float* record = c.data + (slot % kVectorChunkSlots) * vec_stride_;
  float* components = record + kHeaderFloats + half_floats_;
  if (!vector.empty()) std::memcpy(components, vector.data(), vector.size() * sizeof(float));
  vec::HalfCopy copy = vec::encode_half(vector.data(), vector.size(), reinterpret_cast<uint16_t*>(record + kHeaderFloats));
  double sq = vec::sq_norm_f64(vector.data(), vector.size());
  double header[kHeaderDoubles] = {sq, std::sqrt(sq), copy.scale, copy.loss};
  std::memcpy(record, header, sizeof header);
}

std::string_view HnswIndex::rid_at(uint32_t slot) const {
  return ids_.raw()[slot / kIdChunkSlots]->rid[slot % kIdChunkSlots].view();
}

void HnswIndex::prefetch_rid(uint32_t slot) const {
  const char* p = reinterpret_cast<const char*>(&ids_.raw()[slot / kIdChunkSlots]->rid[slot % kIdChunkSlots]);
  __builtin_prefetch(p);
  __builtin_prefetch(p + sizeof(PackedRid) - 1);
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
  const uint32_t h = map_hash(hash);
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const MapEntry& e = map_pages_.raw()[i / kMapPageEntries]->e[i % kMapPageEntries];
    if (e.slot == kNoSlot) return std::nullopt;
    if (e.hash == h && rid_at(e.slot) == rid) return e.slot;
  }
}

void HnswIndex::map_grow() {
  std::size_t cap = std::max(kMinMapCapacity, map_capacity_ * 2);
  vec::CowChunks<MapPage, MapPage> pages;
  for (std::size_t p = 0; p < cap / kMapPageEntries; ++p) pages.push_back(make_pooled<MapPage>(), epoch());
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
  const uint32_t h = map_hash(hash);
  std::size_t i = h & mask;
  while (map_pages_.raw()[i / kMapPageEntries]->e[i % kMapPageEntries].slot != kNoSlot) i = (i + 1) & mask;
  map_pages_.mut(i / kMapPageEntries, epoch()).e[i % kMapPageEntries] = MapEntry{h, slot};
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
  const uint32_t h = map_hash(hash);
  std::size_t i = h & mask;
  for (;; i = (i + 1) & mask) {
    const MapEntry& e = at(i);
    if (e.slot == kNoSlot) return;
    if (e.hash == h && rid_at(e.slot) == rid) break;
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

uint32_t HnswIndex::allocate_slot(std::string_view rid, uint64_t hash, std::size_t& level, bool* links_dropped) {
  uint32_t s;
  // The entry point's slot is never handed out, even once its node is
  // deleted: every descent starts there, and a fresh node in its place would
  // be linked from itself with no links yet, so it would stay without any
  // and every later descent would stop at it. It stays on the list, deleted
  // and walked through, for a revival.
  auto usable = free_slots_.end();
  if (!free_slots_.empty()) {
    usable = std::prev(free_slots_.end());
    if (entry_point_ && *usable == *entry_point_)
      usable = usable == free_slots_.begin() ? free_slots_.end() : std::prev(usable);
  }
  if (usable != free_slots_.end()) {
    s = *usable;
    free_slots_.erase(usable);
    const std::string_view old = rid_at(s);
    map_erase(old, rid_hash(old));
    // Nodes on the upper layers still link to this slot; a fresh node of a
    // lower level would be skipped there, cutting those layers apart, so the
    // new node keeps at least the old one's level.
    level = std::max<std::size_t>(level, node_level(s));
    // The deleted node's layer-0 links still carried searches to the nodes
    // it listed; some of those may have had no other way in.
    if (links_dropped && links(s, 0)[0] != 0) *links_dropped = true;
  } else {
    if (slot_count_ >= kNoSlot - 1) {
      std::fprintf(stderr, "HNSW index full: %zu slots\n", slot_count_);
      std::abort();
    }
    s = static_cast<uint32_t>(slot_count_++);
    if (s / kVectorChunkSlots >= vectors_.size())
      vectors_.push_back(std::make_shared<VectorChunk>(kVectorChunkSlots * vec_stride_), epoch());
    if (s / kGraphChunkSlots >= graph_.size())
      graph_.push_back(make_pooled<GraphChunk>(links0_size_), epoch());
    if (s / kIdChunkSlots >= ids_.size()) ids_.push_back(make_pooled<IdChunk>(), epoch());
  }
  GraphChunk& g = graph_.mut(s / kGraphChunkSlots, epoch());
  std::size_t i = s % kGraphChunkSlots;
  g.level[i] = static_cast<uint8_t>(level);
  g.deleted[i] = 0;
  g.links0.data()[i * links0_size_] = 0;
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
      known_whole_ = false;
      if (entry_point_) connect_node(s, node_level(s), *entry_point_, max_level_, sync);
    }
    return;
  }
  std::size_t level = draw_level();
  uint32_t s = allocate_slot(rid, hash, level);
  write_vector(s, vector);
  known_whole_ = false;
  link_new_node(s, level);
}

bool HnswIndex::remove(std::string_view rid) {
  auto found = map_find(rid, rid_hash(rid));
  if (!found || node_deleted(*found)) return false;
  uint32_t s = *found;
  graph_.mut(s / kGraphChunkSlots, epoch()).deleted[s % kGraphChunkSlots] = 1;
  --live_count_;
  free_slots_.push_back(s);
  note_change(s);
  return true;
}

void HnswIndex::insert_parallel(std::span<const std::string> rids, std::span<const float> vectors,
                                std::size_t threads) {
  link_batch(stage_batch(rids, vectors), threads);
}

void HnswIndex::insert_parallel(std::span<const std::string> rids, std::vector<float>&& vectors,
                                std::size_t threads) {
  std::vector<BatchJob> jobs = stage_batch(rids, vectors);
  // The index holds its own copy of every vector now; the caller's buffer
  // would otherwise stay alive through the linking, the longest part.
  std::vector<float>().swap(vectors);
  link_batch(std::move(jobs), threads);
}

std::vector<HnswIndex::BatchJob> HnswIndex::stage_batch(std::span<const std::string> rids,
                                                        std::span<const float> vectors) {
  if (vectors.size() != rids.size() * dim_)
    die_dimension(rids.size() * dim_, vectors.size());
  std::vector<BatchJob> jobs;
  jobs.reserve(rids.size());
  for (std::size_t i = 0; i < rids.size(); ++i) stage_one(rids[i], vectors.subspan(i * dim_, dim_), jobs);
  return jobs;
}

// Slots, vectors and levels are settled one by one first, so that the
// linking threads only ever write link lists.
void HnswIndex::stage_one(std::string_view rid, std::span<const float> v, std::vector<BatchJob>& jobs) {
  if (v.size() != dim_) die_dimension(dim_, v.size());
  known_whole_ = false;
  uint64_t hash = rid_hash(rid);
  if (auto found = map_find(rid, hash)) {
    uint32_t s = *found;
    write_vector(s, v);
    if (node_deleted(s)) {
      graph_.mut(s / kGraphChunkSlots, epoch()).deleted[s % kGraphChunkSlots] = 0;
      ++live_count_;
      take_off_free_list(s);
      jobs.push_back({s, node_level(s)});
    }
    return;
  }
  std::size_t level = draw_level();
  uint32_t s = allocate_slot(rid, hash, level);
  write_vector(s, v);
  if (!entry_point_) {
    entry_point_ = s;
    max_level_ = level;
  } else {
    jobs.push_back({s, level});
  }
}

HnswIndex::Batch::Batch(HnswIndex& index, std::size_t expected) : index_(index) { jobs_.reserve(expected); }

void HnswIndex::Batch::add(std::string_view rid, std::span<const float> vector) {
  index_.stage_one(rid, vector, jobs_);
}

void HnswIndex::Batch::link(std::size_t threads) {
  index_.link_batch(std::move(jobs_), threads);
  jobs_ = {};
}

void HnswIndex::Batch::link(std::size_t threads, const std::function<void(uint32_t)>& pause) {
  index_.link_batch(std::move(jobs_), threads, &pause);
  jobs_ = {};
}

void HnswIndex::link_batch(std::vector<BatchJob> jobs, std::size_t threads,
                           const std::function<void(uint32_t)>* pause) {
  using Job = BatchJob;
  threads = std::max<std::size_t>(1, std::min(threads, jobs.size()));
  // Held for this batch only: the lists it knows are the ones the batch writes.
  std::unique_ptr<PruneMemo> memo;
  if (!jobs.empty() && m0_ < UINT16_MAX) memo = std::make_unique<PruneMemo>(slot_count_, m0_);
  if (threads == 1) {
    for (const Job& j : jobs) {
      NoSync sync;
      std::size_t top = max_level_;
      connect_node(j.slot, j.level, *entry_point_, top, sync, memo.get());
      if (j.level > top) {
        entry_point_ = j.slot;
        max_level_ = j.level;
      }
    }
    memo.reset();
    scratch().near.release();
    link_unreachable(false, not_found_by_own_vector(live_nodes(), 1));
    return;
  }
  graph_.make_all_owned(epoch());
  NodeSync sync(slot_count_);
  sync.pause = pause;
  for (const Job& j : jobs) sync.set_pending(j.slot);
  std::mutex entry_mu;
  std::atomic<std::size_t> next{0};
  // Nodes whose linking is done, and per job how many were done while it
  // linked: none of those could see it, nor it them.
  std::atomic<std::size_t> done{0};
  std::vector<std::size_t> unseen(jobs.size(), 0);
  auto work = [&] {
    for (;;) {
      std::size_t n = next.fetch_add(1, std::memory_order_relaxed);
      if (n >= jobs.size()) return;
      const Job& j = jobs[n];
      const std::size_t done_before = done.load(std::memory_order_relaxed);
      // A node that raises the top level keeps the entry lock while it links,
      // as the entry point it will become is not linked yet.
      std::unique_lock lock(entry_mu);
      uint32_t ep = *entry_point_;
      std::size_t top = max_level_;
      if (j.level <= top) lock.unlock();
      connect_node(j.slot, j.level, ep, top, sync, memo.get());
      if (j.level > top) {
        entry_point_ = j.slot;
        max_level_ = j.level;
      }
      unseen[n] = done.fetch_add(1, std::memory_order_relaxed) - done_before;
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  memo.reset();
  // The notes of a batch are sized by the index; the calling thread may live
  // long after it, unlike the linking threads, whose scratch ends with them.
  scratch().near.release();
  // A node whose thread stalled between its search and writing its lists
  // (a busy machine takes a thread off its core for milliseconds) chose its
  // neighbours from the graph as it was long before, while every node of its
  // neighbourhood linked meanwhile without seeing it. It may then be reached
  // only from far off, through a link its early search gave it, where no
  // search for its own vector goes: stored, and never found. Such nodes, and
  // only they, are searched for once the graph is whole.
  std::vector<uint32_t> stale;
  const std::size_t unseen_bound = kStaleOverlapPerThread * threads;
  for (std::size_t n = 0; n < jobs.size(); ++n) {
    if (unseen[n] > unseen_bound) stale.push_back(jobs[n].slot);
  }
  link_unreachable(true, not_found_by_own_vector(stale, threads));
  // Then every node, on the graph as it now stands.
  const std::vector<uint32_t> unfound = not_found_by_own_vector(live_nodes(), threads);
  if (!unfound.empty()) link_unreachable(false, unfound);
}

// A node is found by a search for its own vector only if one of the nodes
// that search explores (the nearest to it the search can reach) lists it on
// layer 0. The selection rule takes a node out of a neighbour's list when a
// nearer neighbour kept there seems to lead to it, and that neighbour's own
// list may have dropped it the same way; on real text, where vectors crowd
// unevenly, about one node in two thousand ended held only by lists of
// nodes farther off than any such search explores: stored, reached by a
// walk, and never found. Most such nodes are held by a few lists, but not
// all: next to a crowd of nearly alike vectors (one licence text in a
// hundred wordings) that fills the search's candidate list, a node held by
// eight lists was never found, as none of the eight is in the crowd. So an
// index built at once searches for every node by its own vector, on the
// build's threads (much less than the build's own searches and prunes).
std::vector<uint32_t> HnswIndex::live_nodes() const {
  std::vector<uint32_t> out;
  out.reserve(live_count_);
  for (uint32_t s = 0; s < slot_count_; ++s)
    if (!node_deleted(s)) out.push_back(s);
  return out;
}

Query HnswIndex::search_own_vector(uint32_t slot, uint32_t excluded, Scratch& sc, std::size_t ef) const {
  sc.links.resize(std::max(links0_size_, links_size_));
  NoSync sync;
  const double* norms = norms_ptr(slot);
  Query q = make_query(vec_ptr(slot), dim_, dim_, norms[0], norms[1], sc.query);
  uint32_t cur = *entry_point_;
  for (std::size_t layer = max_level_; layer >= 1; --layer) cur = greedy_closest(q, cur, layer, sc, sync);
  search_layer(q, &cur, 1, ef == 0 ? ef_construction_ : ef, 0, excluded, sc, sync);
  return q;
}

// A search that comes back full of copies of the node's vector has found it
// as well as any search can: each copy stands for it, and no link makes room
// for it among them.
bool HnswIndex::found_by_own_vector(uint32_t slot, Scratch& sc) const {
  auto holds = [&] { return std::any_of(sc.res.begin(), sc.res.end(), [&](const HeapItem& h) { return h.slot == slot; }); };
  // Nearly every node is found by a short search, which costs a fraction of
  // the full one; only the rest are searched for at full breadth.
  if (ef_construction_ > kQuickOwnSearchEf) {
    search_own_vector(slot, kNoSlot, sc, kQuickOwnSearchEf);
    if (holds()) return true;
  }
  search_own_vector(slot, kNoSlot, sc);
  if (holds()) return true;
  return sc.res.size() >= ef_construction_ &&
         std::all_of(sc.res.begin(), sc.res.end(), [](const HeapItem& h) { return h.d <= kCopyDistance; });
}

std::vector<uint32_t> HnswIndex::not_found_by_own_vector(std::span<const uint32_t> slots, std::size_t threads) const {
  std::vector<uint8_t> found(slots.size(), 0);
  if (!entry_point_ || slots.empty()) return {};
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    Scratch& sc = scratch();
    for (;;) {
      const std::size_t n = next.fetch_add(1, std::memory_order_relaxed);
      if (n >= slots.size()) return;
      const uint32_t s = slots[n];
      if (s >= slot_count_ || node_deleted(s)) continue;
      found[n] = found_by_own_vector(s, sc);
    }
  };
  threads = std::max<std::size_t>(1, std::min(threads, slots.size()));
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  std::vector<uint32_t> out;
  for (std::size_t n = 0; n < slots.size(); ++n) {
    if (!found[n]) out.push_back(slots[n]);
  }
  return out;
}

// Every live node must be reachable on layer 0 from the entry point, or no
// search finds it (deleted nodes are walked through, as searches walk
// through them). Two things cut nodes off. A node linked while its
// neighbours were still being linked themselves (parallel insertion) may
// have seen only a sliver of the graph, so its few links, and the links back
// to it, can all be pruned away later. And the selection rule, pruning a
// full list, may drop the only link that led to a node: it judges that the
// node is reached through a neighbour kept instead, and that neighbour may
// not link to it either. Relinking such a node the usual way runs its new
// back-links through the same rule, which can drop them again; so here the
// node is given one incoming link directly: it is appended to the list of
// the nearest reachable node with room, or, when all near lists are full,
// it takes the place of an entry whose node has another incoming link.
// Lists written this way hold one link the rule did not choose; the next
// prune of such a list judges it like any other. A lost copy of a vector
// (the same bits) whose copies a search has already found reached is
// appended to one of them with room without a search of its own.
// Every node a search for its own vector does not find is linked too: see
// live_nodes.
void HnswIndex::relink_unreachable() { link_unreachable(false, not_found_by_own_vector(live_nodes(), 1)); }

std::vector<uint32_t> HnswIndex::not_found_in(std::size_t from, std::size_t end, std::size_t* scanned_to,
                                              const std::function<bool()>& stop) const {
  end = std::min(end, slot_count_);
  std::vector<uint32_t> out;
  std::size_t s = std::min(from, end);
  if (entry_point_) {
    Scratch& sc = scratch();
    for (; s < end; ++s) {
      const uint32_t slot = static_cast<uint32_t>(s);
      if (node_deleted(slot)) continue;
      if (stop && stop()) break;
      if (!found_by_own_vector(slot, sc)) out.push_back(slot);
    }
  }
  if (scanned_to) *scanned_to = entry_point_ ? s : end;
  return out;
}

void HnswIndex::relink_not_found(std::span<const uint32_t> slots) { link_unreachable(false, slots); }

std::vector<uint8_t> HnswIndex::reachable_on_layer0() const {
  std::vector<uint8_t> seen(slot_count_, 0);
  if (entry_point_) mark_reachable(*entry_point_, seen);
  return seen;
}

// In sweeps up the slots rather than breadth first: a sweep reads the lists
// of the slots marked and not yet read, in slot order, so the lists come
// from memory nearly in address order; one sweep starts where the previous
// one marked its lowest slot behind it. Breadth first, the lists of a large
// index were read at random, each one a wait on memory, and a walk over
// threads, a team per breadth, waited on the slowest thread of each.
void HnswIndex::mark_reachable(uint32_t start, std::vector<uint8_t>& seen) const {
  constexpr uint8_t kMarked = 1;  // reached, its list not read yet
  constexpr uint8_t kRead = 2;
  // Lists requested this many marked slots ahead of the one read.
  constexpr std::size_t kSweepPrefetchAhead = 8;
  const uint32_t n = static_cast<uint32_t>(slot_count_);
  const std::size_t list_bytes = links0_size_ * sizeof(uint32_t);
  seen[start] = kMarked;
  uint8_t* mark = seen.data();
  for (uint32_t from = start; from != kNoSlot;) {
    uint32_t behind = kNoSlot;  // the lowest slot marked behind the sweep
    uint32_t ahead = from;      // the next slot whose list is requested
    std::size_t requested = 0;  // marked slots requested ahead of `s`
    for (uint32_t s = from; s < n; ++s) {
      // Keep the lists of the next marked slots requested.
      for (; requested < kSweepPrefetchAhead && ahead < n; ++ahead) {
        if (ahead < s) ahead = s;
        if (ahead >= n) break;
        if (mark[ahead] != kMarked) continue;
        const char* p = reinterpret_cast<const char*>(links(ahead, 0));
        for (std::size_t b = 0; b < list_bytes; b += 64) __builtin_prefetch(p + b);
        __builtin_prefetch(p + list_bytes - 1);
        ++requested;
      }
      if (mark[s] != kMarked) continue;
      if (requested > 0 && s < ahead) --requested;
      mark[s] = kRead;
      const uint32_t* l = links(s, 0);
      for (uint32_t i = 1; i <= l[0]; ++i) {
        const uint32_t m = l[i];
        if (m >= n || mark[m] != 0) continue;
        mark[m] = kMarked;
        if (m < s) behind = std::min(behind, m);
      }
    }
    from = behind;
  }
}

void HnswIndex::link_unreachable(bool relink_first, std::span<const uint32_t> suspects) {
  constexpr int kRounds = 4;
  if (!entry_point_ || live_count_ == 0) {
    known_whole_ = true;
    return;
  }
  Scratch& sc = scratch();
  sc.links.resize(std::max(links0_size_, links_size_));
  NoSync sync;
  auto found_by_own_search = [&](uint32_t s) {
    search_own_vector(s, kNoSlot, sc);
    return std::any_of(sc.res.begin(), sc.res.end(), [&](const HeapItem& h) { return h.slot == s; });
  };
  std::vector<uint8_t> seen(slot_count_, 0);
  std::vector<uint32_t> queue;
  // Breadth first, so that the lists to be read next are known well ahead:
  // they are requested a few nodes early, and the walk waits on memory far
  // less than one read at a time would (it reads every list of the index).
  constexpr std::size_t kWalkPrefetchAhead = 8;
  auto walk_from = [&](uint32_t start) {
    if (seen[start]) return;
    seen[start] = 1;
    queue.assign(1, start);
    for (std::size_t at = 0; at < queue.size(); ++at) {
      if (at + kWalkPrefetchAhead < queue.size()) prefetch_links0(queue[at + kWalkPrefetchAhead]);
      const uint32_t* l = links(queue[at], 0);
      for (uint32_t i = 1; i <= l[0]; ++i) {
        uint32_t n = l[i];
        if (n < slot_count_ && !seen[n]) {
          seen[n] = 1;
          queue.push_back(n);
        }
      }
    }
  };
  // The walks of the whole graph from the entry point, which read every
  // list of the index.
  auto walk_all = [&] { mark_reachable(*entry_point_, seen); };
  walk_all();
  std::vector<uint32_t> lost;
  for (uint32_t s = 0; s < slot_count_; ++s)
    if (!seen[s] && !node_deleted(s)) lost.push_back(s);
  // Suspects reached but not found by a search for their own vector: they
  // are linked as lost nodes are, though a walk reaches them.
  std::vector<uint32_t> stranded;
  for (uint32_t s : suspects) {
    if (s < slot_count_ && seen[s] && !node_deleted(s) && !found_by_own_search(s)) stranded.push_back(s);
  }
  known_whole_ = lost.empty();
  if (lost.empty() && stranded.empty()) return;

  // Incoming links from nodes reached so far, counted on first need: an
  // entry is only given up when its node keeps another such link.
  std::vector<uint32_t> in_degree;
  auto count_in_degree = [&] {
    in_degree.assign(slot_count_, 0);
    for (uint32_t s = 0; s < slot_count_; ++s) {
      if (!seen[s]) continue;
      const uint32_t* l = links(s, 0);
      for (uint32_t i = 1; i <= l[0]; ++i)
        if (l[i] < slot_count_) ++in_degree[l[i]];
    }
  };

  if (relink_first) {
    // Linked anew, their back-links go through the selection rule, which
    // may drop them again; what is still lost then is given a link below.
    for (uint32_t s : lost) connect_node(s, node_level(s), *entry_point_, max_level_, sync);
    for (uint32_t s : stranded) connect_node(s, node_level(s), *entry_point_, max_level_, sync);
    seen.assign(slot_count_, 0);
    walk_all();
    std::erase_if(lost, [&](uint32_t s) { return seen[s] != 0; });
    std::erase_if(stranded, [&](uint32_t s) { return found_by_own_search(s); });
  }
  std::vector<HeapItem> near;
  // Copies of one vector, bit for bit (one note recorded again and again),
  // are often lost together: their searches would find the same copies
  // first and take them in one after another. So a lost node is appended
  // straight to a reached node with the same vector that has room, when one
  // is known: one that a search for such a copy found, or an earlier such
  // copy linked here. Only when none has room does it search.
  const std::size_t vector_bytes = dim_ * sizeof(float);
  auto vector_key = [&](uint32_t s) {
    return rid_hash(std::string_view(reinterpret_cast<const char*>(vec_ptr(s)), vector_bytes));
  };
  auto same_vector = [&](uint32_t a, uint32_t b) { return std::memcmp(vec_ptr(a), vec_ptr(b), vector_bytes) == 0; };
  std::unordered_map<uint64_t, std::vector<uint32_t>> hosts_by_vector;
  // A link given up for a lost node can cut another off (when its other
  // incoming links come from nodes reached only through the first), so the
  // graph is walked again after each round. Stranded nodes go first, in the
  // first round: a walk already reaches them.
  lost.insert(lost.begin(), stranded.begin(), stranded.end());
  for (int round = 0; round < kRounds && !lost.empty(); ++round) {
    in_degree.clear();
    for (std::size_t at = 0; at < lost.size(); ++at) {
      const uint32_t s = lost[at];
      const bool is_stranded = round == 0 && at < stranded.size();
      if (seen[s] && !is_stranded) continue;  // reached through a node linked before it
      bool linked = false;
      auto lists_s = [&](const uint32_t* l) { return std::find(l + 1, l + 1 + l[0], s) != l + 1 + l[0]; };
      std::vector<uint32_t>& copies = hosts_by_vector[vector_key(s)];
      for (const uint32_t host : copies) {
        if (!seen[host] || !same_vector(host, s)) continue;
        uint32_t* l = links_mut(host, 0);
        if (l[0] >= m0_ || lists_s(l)) continue;
        l[1 + l[0]] = s;
        ++l[0];
        linked = true;
        break;
      }
      if (linked) {
        if (!in_degree.empty()) ++in_degree[s];
        walk_from(s);
        copies.push_back(s);
        continue;
      }
      // The nearest nodes a search can reach, nearest first.
      Query q = search_own_vector(s, s, sc);
      near.assign(sc.res.begin(), sc.res.end());
      // The descent may end on a node the walk did not reach (the upper
      // layers still lead there), and so may what the search finds from it:
      // a link from such a host would leave the node as lost as before. When
      // nothing found was reached, the search starts again from the entry
      // point on layer 0, where all it finds is reached.
      if (std::none_of(near.begin(), near.end(), [&](const HeapItem& h) { return seen[h.slot] != 0; })) {
        const uint32_t ep = *entry_point_;
        search_layer(q, &ep, 1, ef_construction_, 0, s, sc, sync);
        near.assign(sc.res.begin(), sc.res.end());
      }
      // Its copies among the reached nodes found take the next copies in.
      for (const HeapItem& h : near) {
        if (seen[h.slot] && same_vector(h.slot, s) && std::find(copies.begin(), copies.end(), h.slot) == copies.end())
          copies.push_back(h.slot);
      }
      for (const HeapItem& h : near) {
        if (!seen[h.slot]) continue;
        uint32_t* l = links_mut(h.slot, 0);
        if (l[0] >= m0_ || lists_s(l)) continue;
        l[1 + l[0]] = s;
        ++l[0];
        linked = true;
        break;
      }
      for (std::size_t k = 0; !linked && k < near.size(); ++k) {
        if (in_degree.empty()) count_in_degree();
        const uint32_t host = near[k].slot;
        if (!seen[host]) continue;
        uint32_t* l = links_mut(host, 0);
        if (lists_s(l)) continue;
        // The farthest entry the host can spare: lists the rule wrote run
        // from near to far.
        for (uint32_t i = l[0]; i >= 1; --i) {
          const uint32_t x = l[i];
          if (x >= slot_count_ || x == *entry_point_ || in_degree[x] < 2) continue;
          --in_degree[x];
          l[i] = s;
          linked = true;
          break;
        }
      }
      if (!linked) continue;
      if (!in_degree.empty()) ++in_degree[s];
      walk_from(s);
      copies.push_back(s);
    }
    seen.assign(slot_count_, 0);
    walk_all();
    lost.clear();
    for (uint32_t s = 0; s < slot_count_; ++s)
      if (!seen[s] && !node_deleted(s)) lost.push_back(s);
  }
  known_whole_ = lost.empty();
}

}  // namespace keldarium
