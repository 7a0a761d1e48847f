// The rescue scan's projected tier, built off the recall path. In a large
// store whose vectors lie close to a few directions, each vector of the cold
// index has a short code along them (vec::Projection), from which a proven
// upper bound of its cosine with a query rules most memories out before the
// scan reads their 8-bit copies. The codes belong to one published cold
// index (immutable, told apart by its id) and are kept by slot, so that no
// write to the scoring cache ever touches them. An engine's tier builder
// (a background thread, see workers.cpp) makes them for each new cold index:
// from nothing, fitting the directions to a sample and encoding every live
// slot on several threads, or, for a compaction's copy of the index that
// has codes already, by encoding again only the slots the copy changed,
// sharing every other chunk of codes. A recall whose cold index has no codes
// yet scans as it would without the tier; the tier only ever rules out a
// memory whose exact cosine is below the floor (vector/projection.hpp gives
// the argument), so the finds are the same whether or not it is there.
//
// Why the codes are those of the vectors the scan would compare: a tier is
// used only for the index whose id it carries; a published index never
// changes, and every change gives an index a new id; and the scoring cache
// gives the scan only slots that are live in that index. A copy's codes are
// its source's except at the slots the copy lists as changed (and any slot
// beyond the source's), which are encoded again from the copy's vectors.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vector/projection.hpp"

namespace keldarium {

class HnswIndex;

// Below this many live vectors in the cold index a whole-store comparison
// reads the 8-bit copies alone: the tier would add its bytes for little.
inline constexpr size_t kProjectionMinRows = 262144;

// The codes of one cold index, by slot, in chunks of kChunkSlots slots that
// the tiers of an index and of its copies share until a slot of them changes.
class ProjectedTier {
 public:
  static constexpr size_t kChunkSlots = 256;
  struct Chunk {
    std::vector<int8_t> codes;             // kChunkSlots × rank
    std::vector<vec::ProjectedRow> rows;  // scale NaN: no code
  };

  uint64_t index_id() const { return index_id_; }
  const vec::Projection& projection() const { return *projection_; }
  size_t rank() const { return rank_; }
  size_t slot_count() const { return slot_count_; }
  // The slot must be below slot_count().
  const int8_t* code(uint32_t slot) const {
    return chunks_[slot / kChunkSlots]->codes.data() + (slot % kChunkSlots) * rank_;
  }
  const vec::ProjectedRow& row(uint32_t slot) const { return chunks_[slot / kChunkSlots]->rows[slot % kChunkSlots]; }

 private:
  friend class RescueTier;
  uint64_t index_id_ = 0;
  std::shared_ptr<const vec::Projection> projection_;
  size_t rank_ = 0;
  size_t slot_count_ = 0;
  std::vector<std::shared_ptr<const Chunk>> chunks_;
};

// An engine's tier: the codes of the newest cold index the builder reached,
// and the builder's own state. Recalls only read the published pointer.
class RescueTier {
 public:
  RescueTier() = default;
  RescueTier(const RescueTier&) = delete;
  RescueTier& operator=(const RescueTier&) = delete;

  // The codes of exactly this index, or null. When the builder has not yet
  // looked at this index it is asked to.
  std::shared_ptr<const ProjectedTier> for_index(const HnswIndex& index);

  // The builder's step: makes the codes of `index` current, from the codes
  // of the index it was copied from when those are current, else from
  // nothing; none where the index is small or its vectors span too many
  // directions. Returns false, publishing nothing, when `stop` was raised
  // meanwhile. Runs on the builder thread (one at a time); recalls go on
  // meanwhile with what was published before.
  bool bring_up_to(const std::shared_ptr<const HnswIndex>& index, const std::atomic<bool>& stop);
  // True when the builder has dealt with this index (codes or none).
  bool reached(const HnswIndex& index) const;
  // What wakes the builder, apart from the engine, so that the builder can
  // wait without keeping the engine alive.
  class Wake {
   public:
    // Waits until asked or `timeout` passes; true when asked.
    bool wait(std::chrono::milliseconds timeout);

   private:
    friend class RescueTier;
    std::mutex mu_;
    std::condition_variable cv_;
    bool wanted_ = false;
    // Copies the compactor published that the builder has not yet
    // followed, oldest first. Each holds only the chunks of its index it
    // changed beyond the next one's; a builder that falls this far behind
    // starts again from the newest.
    static constexpr size_t kMaxPublished = 64;
    std::vector<std::shared_ptr<const HnswIndex>> published_;
  };
  std::shared_ptr<Wake> wake() const { return wake_; }

  // Wakes the builder to look at the cold index again.
  void request();
  // The compactor's word that it published `index`, a copy of the cold
  // index before it: the builder follows every copy in turn, even those
  // published while it was busy, rather than encode the newest from nothing.
  void published(std::shared_ptr<const HnswIndex> index);

  // The least number of live vectors that gets codes (kProjectionMinRows);
  // tests lower it. Takes effect at the next index the builder reaches.
  void set_min_rows(size_t rows) { min_rows_.store(rows, std::memory_order_relaxed); }
  // Threads a build from nothing encodes on (the builder's own among them).
  void set_build_threads(size_t threads) { build_threads_.store(threads, std::memory_order_relaxed); }

 private:
  std::shared_ptr<const ProjectedTier> build(const HnswIndex& index, const std::atomic<bool>& stop) const;
  std::shared_ptr<const ProjectedTier> follow(const ProjectedTier& from, const HnswIndex& index) const;
  // True when the current codes are those of the index `index` was copied
  // from.
  bool can_follow(const HnswIndex& index, const std::shared_ptr<const ProjectedTier>& now) const;

  std::atomic<std::shared_ptr<const ProjectedTier>> current_;
  // Id of the last index the builder dealt with, 0 for none.
  std::atomic<uint64_t> reached_id_{0};
  std::atomic<size_t> min_rows_{kProjectionMinRows};
  std::atomic<size_t> build_threads_{0};
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
};

}  // namespace keldarium
