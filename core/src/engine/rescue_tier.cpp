#include "engine/rescue_tier.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <system_error>
#include <thread>

#include "vector/hnsw.hpp"

namespace keldarium {

namespace {

// The rank: a third of the vector's length, in steps of 32; rows sampled to
// fit the directions; and the largest typical residual that still lets a
// row be ruled out at the large store's cosine floor (a residual r of both
// query and row leaves r² of room unexplained).
constexpr size_t kProjectionShare = 3;
constexpr size_t kProjectionRankStep = 32;
constexpr size_t kProjectionSample = 4096;
constexpr double kProjectionMaxResidual = 0.35;
// A build from nothing encodes on half the processors, at most this many: it
// runs beside recalls and the other background work.
constexpr size_t kMaxBuildThreads = 4;

using Chunk = ProjectedTier::Chunk;

std::shared_ptr<Chunk> empty_chunk(size_t rank) {
  auto c = std::make_shared<Chunk>();
  c->codes.assign(ProjectedTier::kChunkSlots * rank, int8_t{0});
  c->rows.assign(ProjectedTier::kChunkSlots,
                 vec::ProjectedRow{std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f});
  return c;
}

// The code of one slot: none for a slot whose node is deleted (the scan
// never asks for it, as the scoring cache gives only live slots).
void encode_slot(const vec::Projection& p, const HnswIndex& index, uint32_t slot, Chunk& chunk) {
  const size_t at = slot % ProjectedTier::kChunkSlots;
  int8_t* code = chunk.codes.data() + at * p.rank();
  if (index.is_deleted(slot)) {
    std::fill_n(code, p.rank(), int8_t{0});
    chunk.rows[at] = {std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f};
    return;
  }
  chunk.rows[at] = p.encode(index.vector_at(slot), code);
}

size_t default_build_threads() {
  return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, kMaxBuildThreads);
}

}  // namespace

std::shared_ptr<const ProjectedTier> RescueTier::for_index(const HnswIndex& index) {
  std::shared_ptr<const ProjectedTier> t = current_.load();
  if (t && t->index_id_ == index.id()) return t;
  if (reached_id_.load() != index.id()) request();
  return nullptr;
}

bool RescueTier::reached(const HnswIndex& index) const { return reached_id_.load() == index.id(); }

void RescueTier::request() {
  {
    std::lock_guard lock(wake_->mu_);
    wake_->wanted_ = true;
  }
  wake_->cv_.notify_one();
}

void RescueTier::published(std::shared_ptr<const HnswIndex> index) {
  if (!index) return;
  {
    std::lock_guard lock(wake_->mu_);
    if (wake_->published_.size() == Wake::kMaxPublished) wake_->published_.clear();
    wake_->published_.push_back(std::move(index));
    wake_->wanted_ = true;
  }
  wake_->cv_.notify_one();
}

bool RescueTier::Wake::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  bool asked = cv_.wait_for(lock, timeout, [&] { return wanted_; });
  wanted_ = false;
  return asked;
}

bool RescueTier::can_follow(const HnswIndex& index, const std::shared_ptr<const ProjectedTier>& now) const {
  const size_t live = index.live_count();
  return now && index.parent_id() != 0 && now->index_id_ == index.parent_id() &&
         now->projection_->dim() == index.dim() && live > 0 && live >= min_rows_.load(std::memory_order_relaxed);
}

bool RescueTier::bring_up_to(const std::shared_ptr<const HnswIndex>& index, const std::atomic<bool>& stop) {
  // A compaction's copy changes a few hundred slots of its source: those
  // are encoded again along the same directions, the rest is shared. The
  // copies published since the last step are followed in order; one whose
  // source has no current codes is left for the newest index below.
  std::vector<std::shared_ptr<const HnswIndex>> copies;
  {
    std::lock_guard lock(wake_->mu_);
    copies.swap(wake_->published_);
  }
  for (const std::shared_ptr<const HnswIndex>& copy : copies) {
    std::shared_ptr<const ProjectedTier> now = current_.load();
    if (reached(*copy) || !can_follow(*copy, now)) continue;
    current_.store(follow(*now, *copy));
    reached_id_.store(copy->id());
  }
  copies.clear();
  if (!index || reached(*index)) return true;
  std::shared_ptr<const ProjectedTier> next;
  const size_t live = index->live_count();
  if (live > 0 && live >= min_rows_.load(std::memory_order_relaxed)) {
    std::shared_ptr<const ProjectedTier> now = current_.load();
    if (can_follow(*index, now))
      next = follow(*now, *index);
    else
      next = build(*index, stop);
    if (stop.load()) return false;
  }
  current_.store(std::move(next));
  reached_id_.store(index->id());
  return true;
}

std::shared_ptr<const ProjectedTier> RescueTier::build(const HnswIndex& index, const std::atomic<bool>& stop) const {
  const size_t dim = index.dim();
  const size_t rank = dim / kProjectionShare / kProjectionRankStep * kProjectionRankStep;
  const size_t slots = index.slot_count();
  const size_t live = index.live_count();
  if (rank == 0 || live == 0) return nullptr;
  // Live vectors spread evenly over the slots.
  std::vector<std::span<const float>> sample;
  const size_t wanted = std::min(live, kProjectionSample);
  sample.reserve(wanted);
  for (size_t slot = 0, seen = 0; slot < slots && sample.size() < wanted; ++slot) {
    if (index.is_deleted(static_cast<uint32_t>(slot))) continue;
    if (seen++ != sample.size() * live / wanted) continue;
    std::span<const float> v = index.vector_at(static_cast<uint32_t>(slot));
    if (v.size() == dim) sample.push_back(v);
  }
  std::shared_ptr<const vec::Projection> fitted = vec::Projection::fit(sample, dim, rank);
  if (!fitted || !(fitted->typical_residual() <= kProjectionMaxResidual)) return nullptr;

  auto tier = std::make_shared<ProjectedTier>();
  tier->index_id_ = index.id();
  tier->projection_ = fitted;
  tier->rank_ = rank;
  tier->slot_count_ = slots;
  const size_t n_chunks = (slots + ProjectedTier::kChunkSlots - 1) / ProjectedTier::kChunkSlots;
  tier->chunks_.resize(n_chunks);
  std::atomic<size_t> next_chunk{0};
  auto work = [&] {
    for (size_t c; !stop.load(std::memory_order_relaxed) && (c = next_chunk.fetch_add(1)) < n_chunks;) {
      std::shared_ptr<Chunk> chunk = empty_chunk(rank);
      const size_t first = c * ProjectedTier::kChunkSlots;
      const size_t end = std::min(slots, first + ProjectedTier::kChunkSlots);
      for (size_t slot = first; slot < end; ++slot) encode_slot(*fitted, index, static_cast<uint32_t>(slot), *chunk);
      tier->chunks_[c] = std::move(chunk);
    }
  };
  size_t threads = build_threads_.load(std::memory_order_relaxed);
  if (threads == 0) threads = default_build_threads();
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads do the same work
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
  if (stop.load()) return nullptr;
  return tier;
}

std::shared_ptr<const ProjectedTier> RescueTier::follow(const ProjectedTier& from, const HnswIndex& index) const {
  const vec::Projection& p = *from.projection_;
  auto tier = std::make_shared<ProjectedTier>();
  tier->index_id_ = index.id();
  tier->projection_ = from.projection_;
  tier->rank_ = from.rank_;
  tier->slot_count_ = index.slot_count();
  const size_t n_chunks = (tier->slot_count_ + ProjectedTier::kChunkSlots - 1) / ProjectedTier::kChunkSlots;
  tier->chunks_ = from.chunks_;
  tier->chunks_.resize(n_chunks);
  // Chunks this tier owns: new ones, and those copied because a slot of
  // theirs changed.
  std::vector<std::shared_ptr<Chunk>> owned(n_chunks);
  auto chunk_for = [&](uint32_t slot) -> Chunk& {
    const size_t c = slot / ProjectedTier::kChunkSlots;
    if (!owned[c]) {
      owned[c] = tier->chunks_[c] ? std::make_shared<Chunk>(*tier->chunks_[c]) : empty_chunk(tier->rank_);
      tier->chunks_[c] = owned[c];
    }
    return *owned[c];
  };
  for (uint32_t slot : index.changed_slots())
    if (slot < tier->slot_count_) encode_slot(p, index, slot, chunk_for(slot));
  // Slots beyond the source's are new and listed as changed; they are
  // encoded here whatever the list says.
  for (size_t slot = std::min(from.slot_count_, tier->slot_count_); slot < tier->slot_count_; ++slot)
    encode_slot(p, index, static_cast<uint32_t>(slot), chunk_for(static_cast<uint32_t>(slot)));
  return tier;
}

}  // namespace keldarium
