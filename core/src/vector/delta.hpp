// The delta index: the write buffer in front of the published HNSW index (the
// cold index). Every vector write appends an entry and every removal records a
// tombstone here; neither touches the cold index, which stays immutable once
// published. Searches merge a brute-force scan of the buffer with a search of
// the cold index; the compactor folds the buffer into a copy of the cold index
// and publishes the copy.
//
// The entries a compaction has taken out of the buffer (sealed entries) keep
// taking effect in searches until the compacted index is published, so a
// vector just written never drops out of search and a removed one never comes
// back. A rebuilt index installed while a compaction runs is not overwritten:
// the compaction applies its entries to the installed index instead. A rebuild
// that holds a RebuildTicket gets the compactions published during its build
// applied to its index before it is installed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "vector/hnsw.hpp"

namespace keldarium {

struct DeltaEntry {
  std::string rid;
  std::vector<float> embedding;  // empty for a tombstone pushed as such
  uint64_t seq = 0;
  bool tombstoned = false;

  bool operator==(const DeltaEntry&) const = default;
};

class DeltaIndex;

// Held by a rebuild from before it reads the database until its index is
// installed; compactions published meanwhile are applied to that index. It
// must not outlive its delta index; while one is held, the entries of every
// compaction are kept for it.
class RebuildTicket {
 public:
  RebuildTicket(RebuildTicket&& other) noexcept;
  RebuildTicket& operator=(RebuildTicket&&) = delete;
  RebuildTicket(const RebuildTicket&) = delete;
  ~RebuildTicket();

 private:
  friend class DeltaIndex;
  RebuildTicket(DeltaIndex* owner, uint64_t journal_pos) : owner_(owner), journal_pos_(journal_pos) {}
  DeltaIndex* owner_;
  uint64_t journal_pos_;
};

class DeltaIndex {
 public:
  // Wake numerator and denominator: a write that leaves the buffer at least
  // this full wakes a waiting compactor.
  static constexpr std::size_t kWakeNumerator = 20;
  static constexpr std::size_t kWakeDenominator = 25;
  static constexpr uint64_t kRetryAfterMs = 50;
  static constexpr std::size_t kMaxReservedEntries = 4096;
  // Slots the repair scan may search per rid a compaction applies.
  static constexpr std::size_t kRepairSlotsPerFolded = 4;

  // Points a test or a benchmark can hold a compaction at.
  enum class CompactionPoint {
    Sealed,         // entries sealed, the copy not yet taken
    BeforePublish,  // entries applied to the copy, not yet published
  };

  static std::shared_ptr<DeltaIndex> from_cold_with_age(HnswIndex cold, std::size_t max_delta, uint64_t age_secs,
                                                        uint32_t age_nanos);

  DeltaIndex(const DeltaIndex&) = delete;
  DeltaIndex& operator=(const DeltaIndex&) = delete;
  ~DeltaIndex();

  // Buffers a vector. InvalidInput for a wrong length or a non-finite
  // component; IngestQueueFull when the buffer holds max_delta entries.
  Status append(std::string_view rid, std::span<const float> embedding, uint64_t seq);
  // Buffers the entries as one unit, under one holding of the buffer lock,
  // so that a compaction sealing meanwhile takes all of them or none (a
  // batch split by a seal leaves a remainder that no next batch fits
  // beside). Each entry is checked as append checks it; nothing is buffered
  // unless every entry is, and a refusal is the one the first append to
  // find the buffer full would give.
  Status append_many(std::vector<DeltaEntry> entries);
  // IngestQueueFull, as the append that would run out of room would give it,
  // when the buffer has no room left for `count` more entries; the writer
  // learns it before writing anything. A refusal makes a compaction due
  // (whatever the buffer holds) and wakes the compactor, so that the room
  // is made while the writer waits instead of at the age limit.
  Status check_room(std::size_t count);
  // Takes a batch of fresh vectors that is larger than the whole buffer, as
  // one unit: every vector is checked first (InvalidInput as for append),
  // then the buffer and the batch are sealed together. Sealed entries stay in
  // effect for searches until a compaction publishes them, and the caller
  // runs that compaction. Such a batch is never refused for its size: no
  // retry could ever make room for it.
  Status seal_batch(std::vector<DeltaEntry> entries);
  // Buffers a removal; true when it marked a live buffered entry of the rid.
  bool tombstone(std::string_view rid, uint64_t seq);
  // Up to k (rid, distance) by ascending distance over buffer and cold index.
  Result<std::vector<std::pair<std::string, double>>> search(std::span<const float> query, std::size_t k) const;
  // Up to k of the given rids by ascending distance, each at the distance
  // search() would give it (its newest buffered or sealed entry's, else its
  // live cold node's), found by comparing the query with every one of them
  // instead of walking the graph; rids without a live vector are left out.
  // Equal distances come in rid order. The rids must be distinct.
  Result<std::vector<std::pair<std::string, double>>> search_among(std::span<const float> query,
                                                                   std::span<const std::string* const> rids,
                                                                   std::size_t k) const;

  bool should_compact() const;
  // Folds every buffered entry into a copy of the cold index and publishes
  // it; returns the number of distinct rids applied. Compactions run one at a
  // time.
  Result<std::size_t> compact();
  // One step of the repair that runs between compactions. A fold links its
  // own nodes, but the graph around them changes too, and now and then a
  // node it leaves in place is no longer found by a search for its own
  // vector (the nodes nearest it stopped listing it; it is held only from
  // far off). An index built at once checks for such nodes when it is done;
  // a folded one is scanned instead, up to `slots` slots a step, from where
  // the last step stopped, and the nodes found lost are linked on a copy
  // that is published as a compaction publishes. Each publication of a
  // compaction or an install makes a new scan due once the current one
  // ends. The scan costs a search per slot, so it is paid for by the
  // folds: each rid a compaction applies allows kRepairSlotsPerFolded slots
  // of it (at most that many times the index's slots in all, so a store
  // left alone stops scanning), and a scan out of allowance waits for the
  // next compaction. `stop` is asked before each search and ends the step
  // there (the next step goes on from that slot), as does a compaction
  // waiting for it: they run one at a time.
  struct RepairProgress {
    bool more = false;       // a scan is under way or due
    bool published = false;  // this step published a repaired index
  };
  RepairProgress repair_step(std::size_t slots, const std::function<bool()>& stop = {});
  // Moves the buffer out for a compaction and returns what it moved. The
  // entries stay in effect for searches until a compaction publishes them.
  std::vector<DeltaEntry> seal_delta_for_compaction();
  // Waits until the compactor is woken or `timeout` passes; true when woken.
  // A wake sent since the last wait returned counts, even one sent while no
  // one was waiting; the wait takes it.
  bool wait_for_compaction_signal(std::chrono::nanoseconds timeout);
  // Wakes the compactor, now if it is waiting, else at its next wait: for
  // work it has to do that the buffer does not show.
  void wake_compactor();
  // Wake signals sent so far (whether or not a compactor was waiting).
  uint64_t wake_signals_sent() const;

  // Replaces the cold index. The buffer is not touched; a compaction running
  // meanwhile applies its entries to this index instead of publishing its own
  // copy.
  void install_cold(HnswIndex index);
  // Starts a rebuild: compactions published from now on are also applied to
  // the index given to install_cold with this ticket.
  RebuildTicket begin_rebuild();
  void install_cold(HnswIndex index, RebuildTicket ticket);

  // The vector a search compares with for the rid: its newest buffered or
  // sealed entry, else its live node in the cold index; none when that entry
  // is a tombstone or the rid is in neither.
  std::optional<std::vector<float>> live_vector(std::string_view rid) const;
  // fn(vectors) once, with vectors[i] the first of the dim() components of
  // the vector live_vector gives for rids[i] (the rids of a search's hits),
  // or null when it gives none; the vectors are valid during the call only.
  // fn must not call into this index.
  void with_live_vectors(std::span<const std::string* const> rids,
                         const std::function<void(std::span<const float* const>)>& fn) const;

  // Cold live count plus buffered and sealed entries. Recall sizes its
  // widening by it, tombstones and shadowing entries included.
  std::size_t len() const;
  // The rids a search can return: the newest buffered or sealed entry of a
  // rid speaks for it (a tombstone for none), the cold index for the rest.
  std::size_t live_len() const;
  std::size_t delta_len() const;
  std::size_t sealed_len() const;
  std::size_t dim() const { return dim_; }
  std::size_t max_delta() const { return max_delta_; }
  std::shared_ptr<const HnswIndex> cold() const;
  // Raised by every publication of a cold index (compaction or install).
  uint64_t cold_generation() const;

  void set_compaction_hook(std::function<void(CompactionPoint)> hook);

 private:
  // Every entry has the index's length and only finite components.
  Status check_entries(const std::vector<DeltaEntry>& entries) const;
  DeltaIndex(HnswIndex cold, std::size_t max_delta, std::chrono::nanoseconds max_dirty_age);
  friend class RebuildTicket;

  void after_push(bool was_empty, std::size_t new_len);
  // Lets go of an index a compaction replaced, on the retiring thread.
  // Called with compact_mu_ held.
  void retire(std::shared_ptr<const HnswIndex> old);
  void release_ticket();
  // Moves the buffer to the end of the sealed entries; returns a copy of what
  // it moved when asked to.
  std::vector<DeltaEntry> seal_locked(bool want_entries);

  const std::size_t dim_;
  const std::size_t max_delta_;
  const std::chrono::nanoseconds max_dirty_age_;

  // Guards the buffer, the sealed entries, the cold pointer, the generation
  // and the journal. Searches take it shared; writes, the seal and each
  // publication take it exclusively for a short time.
  mutable std::shared_mutex mu_;
  std::vector<DeltaEntry> delta_;
  std::shared_ptr<const std::vector<DeltaEntry>> sealed_;
  // At least every seq the buffer and the sealed entries hold: an append
  // with a higher seq cannot repeat one of them, so it skips their scan.
  uint64_t seq_bound_ = 0;
  std::shared_ptr<const HnswIndex> cold_;
  uint64_t generation_ = 0;
  // Entries of compactions published while a rebuild is under way, with the
  // absolute position of journal_[0].
  std::vector<DeltaEntry> journal_;
  uint64_t journal_base_ = 0;
  std::size_t open_tickets_ = 0;

  std::mutex compact_mu_;  // one compaction at a time
  std::atomic<int> compactions_waiting_{0};  // for compact_mu_
  std::thread retiring_;   // see retire(); under compact_mu_
  // Where the repair scan stands (under compact_mu_): the next slot to
  // search, and whether a scan is under way.
  std::size_t repair_cursor_ = 0;
  bool repair_scanning_ = false;
  // A cold index was published since the current scan started, and the
  // slots the scan may still search (both under mu_).
  bool repair_due_ = false;
  std::size_t repair_budget_ = 0;
  // Entries at the head of the sealed entries that the compaction in
  // progress is folding; 0 when none runs.
  std::size_t folding_ = 0;
  // A write was refused for want of room since the last seal.
  std::atomic<bool> room_wanted_{false};

  mutable std::mutex dirty_mu_;
  std::optional<std::chrono::steady_clock::time_point> oldest_dirty_;

  mutable std::mutex signal_mu_;
  std::condition_variable signal_cv_;
  uint64_t signals_ = 0;
  // A wake no wait has taken yet.
  bool wake_pending_ = false;

  std::mutex hook_mu_;
  std::function<void(CompactionPoint)> hook_;
};

}  // namespace keldarium
