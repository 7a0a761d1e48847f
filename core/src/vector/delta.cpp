// Delta buffer, merged search and compaction. Lock order: the buffer lock
// (mu_), then the age mutex; the signal mutex is taken alone. A compaction
// holds the buffer lock only to seal and to publish; the copy and the
// re-linking happen outside every lock, on a copy that shares the unchanged
// storage of the cold index.
#include "vector/delta.hpp"

#include <algorithm>
#include <cmath>
#include <thread>
#include <unordered_map>

#include "vector/distance.hpp"

namespace keldarium {

namespace {

std::string mismatch_text(const char* what, std::size_t expected, std::size_t got) {
  return std::string(what) + " dimension mismatch: expected " + std::to_string(expected) + ", got " +
         std::to_string(got);
}

// The distance a search gives a buffered or sealed entry (1 for a vector of
// another length).
double buffered_distance(std::span<const float> query, double q_norm, double q_sq, const std::vector<float>& v) {
  if (query.empty() || v.size() != query.size()) return 1.0;
  const double v_sq = vec::sq_norm_f64(v.data(), v.size());
  const double dot = vec::dot_f64(query.data(), v.data(), v.size());
  return vec::cosine_from_parts(dot, std::sqrt(v_sq), q_norm, v_sq, q_sq);
}

bool result_distance_less(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// Nearer first; at equal distance (copies of one vector, or NaN) by rid, so
// that which of them a search returns, and in what order, depends on what
// the index holds rather than on how its graph was built or whether an
// entry was compacted yet.
bool result_nearer(const std::pair<std::string, double>& a, const std::pair<std::string, double>& b) {
  if (result_distance_less(a.second, b.second)) return true;
  if (result_distance_less(b.second, a.second)) return false;
  return a.first < b.first;
}

// One entry per rid: the highest seq wins, the earlier entry at equal seq.
std::vector<const DeltaEntry*> newest_per_rid(const std::vector<const DeltaEntry*>& entries) {
  std::unordered_map<std::string_view, std::size_t> at;
  at.reserve(entries.size());
  std::vector<const DeltaEntry*> out;
  for (const DeltaEntry* e : entries) {
    auto [it, fresh] = at.try_emplace(e->rid, out.size());
    if (fresh)
      out.push_back(e);
    else if (e->seq > out[it->second]->seq)
      out[it->second] = e;
  }
  return out;
}

// Threads that search for the new nodes' neighbours during a compaction (the
// compactor's own among them): the searches are nearly all of its work, and
// a writer whose batch found the buffer full waits for nothing else. Every
// processor but one, which is left to the writer preparing its next batch
// meanwhile; the folds come one at a time, and each thread ends with its
// fold. What a fold makes does not depend on how many threads make it.
std::size_t fold_threads() {
  constexpr std::size_t kMaxFoldThreads = 8;
  const std::size_t processors = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(processors > 1 ? processors - 1 : 1, 1, kMaxFoldThreads);
}

void apply_entries(HnswIndex& index, const std::vector<const DeltaEntry*>& newest) {
  std::vector<HnswIndex::FoldItem> items;
  items.reserve(newest.size());
  for (const DeltaEntry* e : newest) items.push_back({e->rid, e->embedding, e->tombstoned});
  index.fold(items, fold_threads());
}

struct Ordered {
  const DeltaEntry* e;
  uint32_t order;
};

// The newest entry per rid, the first in sealed-then-buffer order at equal
// seq, as search() picks it. The entries are the caller's, read under its
// lock.
std::unordered_map<std::string_view, const DeltaEntry*> newest_entries(const std::vector<DeltaEntry>* sealed,
                                                                       const std::vector<DeltaEntry>& delta,
                                                                       std::size_t n_entries) {
  std::unordered_map<std::string_view, const DeltaEntry*> newest;
  newest.reserve(n_entries);
  auto consider = [&](const std::vector<DeltaEntry>& entries) {
    for (const DeltaEntry& e : entries) {
      auto [it, fresh] = newest.try_emplace(e.rid, &e);
      if (!fresh && e.seq > it->second->seq) it->second = &e;
    }
  };
  if (sealed) consider(*sealed);
  consider(delta);
  return newest;
}

}  // namespace

// ---- ticket ----

RebuildTicket::RebuildTicket(RebuildTicket&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), journal_pos_(other.journal_pos_) {}

RebuildTicket::~RebuildTicket() {
  if (owner_) owner_->release_ticket();
}

void DeltaIndex::release_ticket() {
  std::unique_lock lock(mu_);
  if (--open_tickets_ == 0) {
    journal_base_ += journal_.size();
    journal_.clear();
    journal_.shrink_to_fit();
  }
}

// ---- construction ----

DeltaIndex::DeltaIndex(HnswIndex cold, std::size_t max_delta, std::chrono::nanoseconds max_dirty_age)
    : dim_(cold.dim()),
      max_delta_(max_delta),
      max_dirty_age_(max_dirty_age),
      cold_(std::make_shared<const HnswIndex>(std::move(cold))) {
  delta_.reserve(std::min(max_delta_, kMaxReservedEntries));
}

DeltaIndex::~DeltaIndex() {
  if (retiring_.joinable()) retiring_.join();
}

// Letting go of a replaced index frees every chunk the compaction copied
// (nearly all of the graph's in a large index): that takes a thread of its
// own rather than the compactor's time before its next fold. One such
// thread at a time; a search still holding the index frees it instead.
void DeltaIndex::retire(std::shared_ptr<const HnswIndex> old) {
  if (retiring_.joinable()) retiring_.join();
  retiring_ = std::thread([old = std::move(old)]() mutable { old.reset(); });
}

std::shared_ptr<DeltaIndex> DeltaIndex::from_cold_with_age(HnswIndex cold, std::size_t max_delta, uint64_t age_secs,
                                                           uint32_t age_nanos) {
  using std::chrono::nanoseconds;
  constexpr uint64_t kMaxSecs = static_cast<uint64_t>(INT64_MAX / 1'000'000'000) - 1;
  nanoseconds age = age_secs > kMaxSecs
                        ? nanoseconds::max()
                        : nanoseconds(static_cast<int64_t>(age_secs) * 1'000'000'000 + age_nanos);
  return std::shared_ptr<DeltaIndex>(new DeltaIndex(std::move(cold), max_delta, age));
}

// ---- writes ----

void DeltaIndex::after_push(bool was_empty, std::size_t new_len) {
  if (was_empty) {
    std::lock_guard lock(dirty_mu_);
    oldest_dirty_ = std::chrono::steady_clock::now();
  }
  unsigned __int128 wake_at = static_cast<unsigned __int128>(max_delta_) * kWakeNumerator / kWakeDenominator;
  if (new_len >= wake_at) wake_compactor();
}

Status DeltaIndex::append(std::string_view rid, std::span<const float> embedding, uint64_t seq) {
  if (embedding.size() != dim_)
    return KeldariumError::invalid_input(mismatch_text("embedding", dim_, embedding.size()));
  if (!vec::all_finite(embedding))
    return KeldariumError::invalid_input("embedding contains a NaN or infinite component");
  bool was_empty;
  std::size_t new_len;
  {
    std::unique_lock lock(mu_);
    if (seq <= seq_bound_) {
      auto same_op = [&](const DeltaEntry& e) { return e.seq == seq && e.rid == rid; };
      if (std::any_of(delta_.begin(), delta_.end(), same_op)) return {};
      if (sealed_ && std::any_of(sealed_->begin(), sealed_->end(), same_op)) return {};
    }
    if (delta_.size() >= max_delta_)
      return KeldariumError::ingest_buffer_full(static_cast<int64_t>(delta_.size()), max_delta_, kRetryAfterMs);
    seq_bound_ = std::max(seq_bound_, seq);
    was_empty = delta_.empty();
    delta_.push_back(DeltaEntry{std::string(rid), std::vector<float>(embedding.begin(), embedding.end()), seq, false});
    new_len = delta_.size();
  }
  after_push(was_empty, new_len);
  return {};
}

Status DeltaIndex::check_entries(const std::vector<DeltaEntry>& entries) const {
  for (const DeltaEntry& e : entries) {
    if (e.embedding.size() != dim_)
      return KeldariumError::invalid_input(mismatch_text("embedding", dim_, e.embedding.size()));
    if (!vec::all_finite(e.embedding))
      return KeldariumError::invalid_input("embedding contains a NaN or infinite component");
  }
  return {};
}

Status DeltaIndex::append_many(std::vector<DeltaEntry> entries) {
  KD_TRY_STATUS(check_entries(entries));
  if (entries.empty()) return {};
  bool was_empty;
  std::size_t new_len;
  {
    std::unique_lock lock(mu_);
    // An entry repeating a buffered (rid, seq) is taken as already there,
    // as append takes it; only entries at or below the bound can.
    std::size_t fresh = 0;
    for (DeltaEntry& e : entries) {
      bool repeat = false;
      if (e.seq <= seq_bound_) {
        auto same_op = [&](const DeltaEntry& x) { return x.seq == e.seq && x.rid == e.rid; };
        repeat = std::any_of(delta_.begin(), delta_.end(), same_op) ||
                 (sealed_ && std::any_of(sealed_->begin(), sealed_->end(), same_op)) ||
                 std::any_of(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(fresh), same_op);
      }
      if (!repeat) {
        e.tombstoned = false;
        if (&entries[fresh] != &e) entries[fresh] = std::move(e);
        ++fresh;
      }
    }
    entries.resize(fresh);
    if (entries.empty()) return {};
    if (delta_.size() + entries.size() > max_delta_)
      return KeldariumError::ingest_buffer_full(static_cast<int64_t>(std::max(delta_.size(), max_delta_)), max_delta_,
                                                kRetryAfterMs);
    was_empty = delta_.empty();
    for (DeltaEntry& e : entries) {
      seq_bound_ = std::max(seq_bound_, e.seq);
      delta_.push_back(std::move(e));
    }
    new_len = delta_.size();
  }
  after_push(was_empty, new_len);
  return {};
}

Status DeltaIndex::check_room(std::size_t count) {
  std::size_t len;
  {
    std::unique_lock lock(mu_);
    len = delta_.size();
    if (count <= max_delta_ && len <= max_delta_ - count) return {};
    // A full buffer behind a compaction that is folding the entries before
    // it is sealed at once, to be folded next, as the compactor would seal it
    // the moment that compaction ends; the writer then finds its room now
    // instead of after a retry. One such bufferful waits at a time.
    const std::size_t sealed = sealed_ ? sealed_->size() : 0;
    if (count <= max_delta_ && folding_ > 0 && sealed == folding_ && len > 0) {
      seal_locked(false);
      lock.unlock();
      wake_compactor();
      return {};
    }
  }
  room_wanted_.store(true);
  wake_compactor();
  // The append that would fail is the one that finds the buffer full.
  return KeldariumError::ingest_buffer_full(static_cast<int64_t>(std::min(len + count, max_delta_)), max_delta_,
                                            kRetryAfterMs);
}

Status DeltaIndex::seal_batch(std::vector<DeltaEntry> entries) {
  KD_TRY_STATUS(check_entries(entries));
  if (entries.empty()) return {};
  std::unique_lock lock(mu_);
  seal_locked(false);
  auto next = std::make_shared<std::vector<DeltaEntry>>();
  next->reserve((sealed_ ? sealed_->size() : 0) + entries.size());
  if (sealed_) *next = *sealed_;
  for (DeltaEntry& e : entries) {
    seq_bound_ = std::max(seq_bound_, e.seq);
    e.tombstoned = false;
    next->push_back(std::move(e));
  }
  sealed_ = std::move(next);
  return {};
}

bool DeltaIndex::tombstone(std::string_view rid, uint64_t seq) {
  bool was_empty;
  std::size_t new_len;
  {
    std::unique_lock lock(mu_);
    seq_bound_ = std::max(seq_bound_, seq);
    for (DeltaEntry& e : delta_) {
      if (!e.tombstoned && e.rid == rid) {
        e.tombstoned = true;
        e.seq = seq;
        return true;
      }
    }
    was_empty = delta_.empty();
    delta_.push_back(DeltaEntry{std::string(rid), {}, seq, true});
    new_len = delta_.size();
  }
  after_push(was_empty, new_len);
  return false;
}

// ---- search ----

Result<std::vector<std::pair<std::string, double>>> DeltaIndex::search(std::span<const float> query,
                                                                       std::size_t k) const {
  if (query.size() != dim_) return KeldariumError::invalid_input(mismatch_text("query", dim_, query.size()));
  if (!vec::all_finite(query)) return KeldariumError::invalid_input("query contains a NaN or infinite component");
  std::vector<std::pair<std::string, double>> merged;
  if (k == 0) return merged;

  thread_local std::vector<Ordered> entries;
  // Every rid the buffer speaks for (masked or shadowed), in sorted order;
  // the strings keep their capacity from search to search.
  thread_local std::vector<std::string> buffered;
  thread_local std::vector<HnswHit> hits;
  std::size_t n_buffered = 0;
  std::vector<std::pair<std::string, double>> from_delta;
  std::shared_ptr<const HnswIndex> cold;
  {
    // The cold pointer is read under the same lock as the sealed entries, so
    // a search sees either the old index with the sealed entries or the new
    // one. The lock is held for the scan of the buffer only; the cold index
    // is searched after it is released, so writers never wait on that.
    std::shared_lock lock(mu_);
    cold = cold_;
    entries.clear();
    uint32_t order = 0;
    if (sealed_)
      for (const DeltaEntry& e : *sealed_) entries.push_back({&e, order++});
    for (const DeltaEntry& e : delta_) entries.push_back({&e, order++});
    std::sort(entries.begin(), entries.end(), [](const Ordered& a, const Ordered& b) {
      int c = a.e->rid.compare(b.e->rid);
      return c != 0 ? c < 0 : a.order < b.order;
    });

    double q_sq = vec::sq_norm_f64(query.data(), query.size());
    double q_norm = std::sqrt(q_sq);
    for (std::size_t i = 0; i < entries.size();) {
      const DeltaEntry* best = entries[i].e;
      std::size_t j = i + 1;
      for (; j < entries.size() && entries[j].e->rid == best->rid; ++j)
        if (entries[j].e->seq > best->seq) best = entries[j].e;
      if (n_buffered == buffered.size()) buffered.emplace_back();
      buffered[n_buffered++].assign(best->rid);
      if (!best->tombstoned) {
        from_delta.emplace_back(best->rid, buffered_distance(query, q_norm, q_sq, best->embedding));
      }
      i = j;
    }
  }

  std::size_t cold_k = k > SIZE_MAX / 2 ? SIZE_MAX : 2 * k;
  cold->search_hits(query, cold_k, 0, hits);
  merged.reserve(hits.size() + from_delta.size());
  auto buffered_end = buffered.begin() + static_cast<std::ptrdiff_t>(n_buffered);
  // The hits' ids lie all over the index: each is asked for a few hits
  // ahead of its turn, so the misses overlap instead of queueing.
  constexpr std::size_t kRidsAhead = 8;
  for (std::size_t i = 0; i < std::min(kRidsAhead, hits.size()); ++i) cold->prefetch_rid(hits[i].slot);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const HnswHit& h = hits[i];
    if (i + kRidsAhead < hits.size()) cold->prefetch_rid(hits[i + kRidsAhead].slot);
    const std::string_view rid = cold->rid_at(h.slot);
    if (std::binary_search(buffered.begin(), buffered_end, rid)) continue;
    merged.emplace_back(rid, h.distance);
  }

  for (auto& p : from_delta) merged.push_back(std::move(p));
  std::sort(merged.begin(), merged.end(), result_nearer);
  if (merged.size() > k) merged.resize(k);
  return merged;
}

Result<std::vector<std::pair<std::string, double>>> DeltaIndex::search_among(
    std::span<const float> query, std::span<const std::string* const> rids, std::size_t k) const {
  if (query.size() != dim_) return KeldariumError::invalid_input(mismatch_text("query", dim_, query.size()));
  if (!vec::all_finite(query)) return KeldariumError::invalid_input("query contains a NaN or infinite component");
  std::vector<std::pair<std::string, double>> found;
  if (k == 0 || rids.empty()) return found;
  found.reserve(rids.size());
  // Rids the buffer speaks for are settled under the lock (the buffer's
  // entries may change once it is released); the rest go to the cold index.
  std::vector<uint8_t> settled(rids.size(), 0);
  std::shared_ptr<const HnswIndex> cold;
  {
    std::shared_lock lock(mu_);
    cold = cold_;
    const std::size_t n_entries = delta_.size() + (sealed_ ? sealed_->size() : 0);
    if (n_entries > 0) {
      const auto newest = newest_entries(sealed_.get(), delta_, n_entries);
      const double q_sq = vec::sq_norm_f64(query.data(), query.size());
      const double q_norm = std::sqrt(q_sq);
      for (std::size_t i = 0; i < rids.size(); ++i) {
        auto it = newest.find(*rids[i]);
        if (it == newest.end()) continue;
        settled[i] = 1;
        const DeltaEntry* best = it->second;
        if (best->tombstoned) continue;
        found.emplace_back(best->rid, buffered_distance(query, q_norm, q_sq, best->embedding));
      }
    }
  }

  std::vector<uint32_t> slots;
  std::vector<std::size_t> of;
  for (std::size_t i = 0; i < rids.size(); ++i) {
    if (settled[i]) continue;
    std::optional<uint32_t> slot = cold->slot_of(*rids[i]);
    if (!slot || cold->is_deleted(*slot)) continue;
    slots.push_back(*slot);
    of.push_back(i);
  }
  std::vector<double> distances(slots.size());
  cold->distances_at(query, slots, distances.data());
  for (std::size_t j = 0; j < slots.size(); ++j) found.emplace_back(*rids[of[j]], distances[j]);

  if (found.size() > k) {
    std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(k), found.end(), result_nearer);
    found.resize(k);
  } else {
    std::sort(found.begin(), found.end(), result_nearer);
  }
  return found;
}

// ---- compaction ----

bool DeltaIndex::should_compact() const {
  {
    // Entries sealed ahead of the compaction in progress are due at once.
    std::shared_lock lock(mu_);
    if (sealed_ && sealed_->size() > folding_) return true;
  }
  if (delta_len() >= max_delta_ / 2) return true;
  if (room_wanted_.load() && delta_len() > 0) return true;
  std::optional<std::chrono::steady_clock::time_point> oldest;
  {
    // Never take the buffer lock inside this one: the seal nests them the
    // other way round.
    std::lock_guard lock(dirty_mu_);
    oldest = oldest_dirty_;
  }
  if (!oldest || delta_len() == 0) return false;
  return std::chrono::steady_clock::now() - *oldest >= max_dirty_age_;
}

std::vector<DeltaEntry> DeltaIndex::seal_locked(bool want_entries) {
  std::vector<DeltaEntry> moved = std::move(delta_);
  delta_ = {};
  room_wanted_.store(false);
  delta_.reserve(std::min(max_delta_, kMaxReservedEntries));
  {
    std::lock_guard lock(dirty_mu_);
    oldest_dirty_.reset();
  }
  if (moved.empty()) return moved;
  auto next = std::make_shared<std::vector<DeltaEntry>>();
  if (sealed_) {
    next->reserve(sealed_->size() + moved.size());
    *next = *sealed_;
  }
  if (want_entries) {
    next->insert(next->end(), moved.begin(), moved.end());
  } else {
    next->insert(next->end(), std::make_move_iterator(moved.begin()), std::make_move_iterator(moved.end()));
    moved.clear();
  }
  sealed_ = std::move(next);
  return moved;
}

std::vector<DeltaEntry> DeltaIndex::seal_delta_for_compaction() {
  std::unique_lock lock(mu_);
  return seal_locked(true);
}

Result<std::size_t> DeltaIndex::compact() {
  // A repair step under way gives way at its next search.
  compactions_waiting_.fetch_add(1);
  std::unique_lock serial(compact_mu_);
  compactions_waiting_.fetch_sub(1);
  std::shared_ptr<const std::vector<DeltaEntry>> batch;
  {
    std::unique_lock lock(mu_);
    // Entries sealed ahead (see check_room) are folded on their own, as
    // they would have been had the buffer waited for this compaction; the
    // buffer is sealed by the next one.
    if (!sealed_ || sealed_->empty()) seal_locked(false);
    batch = sealed_;
    folding_ = batch ? batch->size() : 0;
  }
  if (!batch || batch->empty()) return std::size_t{0};
  struct FoldingDone {
    DeltaIndex* self;
    ~FoldingDone() {
      std::unique_lock lock(self->mu_);
      self->folding_ = 0;
    }
  } folding_done{this};

  auto run_hook = [this](CompactionPoint point) {
    std::function<void(CompactionPoint)> hook;
    {
      std::lock_guard lock(hook_mu_);
      hook = hook_;
    }
    if (hook) hook(point);
  };
  run_hook(CompactionPoint::Sealed);

  std::vector<const DeltaEntry*> all;
  all.reserve(batch->size());
  for (const DeltaEntry& e : *batch) all.push_back(&e);
  std::vector<const DeltaEntry*> newest = newest_per_rid(all);

  for (;;) {
    std::shared_ptr<const HnswIndex> base;
    uint64_t generation;
    {
      std::shared_lock lock(mu_);
      base = cold_;
      generation = generation_;
    }
    HnswIndex copy(*base);
    base.reset();
    apply_entries(copy, newest);
    run_hook(CompactionPoint::BeforePublish);

    std::shared_ptr<const HnswIndex> old;
    {
      std::unique_lock lock(mu_);
      // An index installed since the copy was taken wins; fold the same
      // entries into it instead.
      if (generation_ != generation) continue;
      old = std::move(cold_);
      cold_ = std::make_shared<const HnswIndex>(std::move(copy));
      ++generation_;
      repair_due_ = true;
      repair_budget_ = std::min(repair_budget_ + kRepairSlotsPerFolded * newest.size(),
                                kRepairSlotsPerFolded * std::max(cold_->slot_count(), newest.size()));
      folding_ = 0;
      if (sealed_ == batch) {
        sealed_.reset();
      } else {
        // Entries sealed after this batch (by a direct seal) stay in effect.
        auto rest = std::make_shared<std::vector<DeltaEntry>>(sealed_->begin() + batch->size(), sealed_->end());
        sealed_ = rest->empty() ? nullptr : std::move(rest);
      }
      if (open_tickets_ > 0) journal_.insert(journal_.end(), batch->begin(), batch->end());
    }
    retire(std::move(old));
    return newest.size();
  }
}

DeltaIndex::RepairProgress DeltaIndex::repair_step(std::size_t slots, const std::function<bool()>& stop) {
  std::lock_guard serial(compact_mu_);
  std::shared_ptr<const HnswIndex> base;
  uint64_t generation;
  {
    std::unique_lock lock(mu_);
    if (repair_budget_ == 0) return {};
    if (!repair_scanning_) {
      if (!repair_due_) return {};
      repair_due_ = false;
      repair_scanning_ = true;
      repair_cursor_ = 0;
    }
    slots = std::min(slots, repair_budget_);
    base = cold_;
    generation = generation_;
  }
  std::size_t scanned_to = 0;
  auto give_way = [&] { return compactions_waiting_.load(std::memory_order_relaxed) > 0 || (stop && stop()); };
  const std::vector<uint32_t> lost = base->not_found_in(repair_cursor_, repair_cursor_ + slots, &scanned_to, give_way);
  const std::size_t scanned = scanned_to - std::min(scanned_to, repair_cursor_);
  repair_cursor_ = scanned_to;
  RepairProgress progress;
  if (!lost.empty()) {
    HnswIndex copy(*base);
    base.reset();
    copy.relink_not_found(lost);
    std::shared_ptr<const HnswIndex> old;
    {
      std::unique_lock lock(mu_);
      // An index published meanwhile is scanned from its start in turn.
      if (generation_ == generation) {
        old = std::move(cold_);
        cold_ = std::make_shared<const HnswIndex>(std::move(copy));
        ++generation_;
        progress.published = true;
      }
    }
    if (old) retire(std::move(old));
  }
  std::unique_lock lock(mu_);
  repair_budget_ -= std::min(repair_budget_, scanned);
  if (repair_cursor_ >= cold_->slot_count()) {
    repair_scanning_ = false;
    repair_cursor_ = 0;
  }
  progress.more = (repair_scanning_ || repair_due_) && repair_budget_ > 0;
  return progress;
}

bool DeltaIndex::wait_for_compaction_signal(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(signal_mu_);
  // A wake sent while the compactor was busy (folding, embedding) is still
  // pending here, so it does not wait out its tick for work already asked of
  // it.
  const bool woken = signal_cv_.wait_for(lock, timeout, [&] { return wake_pending_; });
  wake_pending_ = false;
  return woken;
}

void DeltaIndex::wake_compactor() {
  {
    std::lock_guard lock(signal_mu_);
    ++signals_;
    wake_pending_ = true;
  }
  signal_cv_.notify_one();
}

uint64_t DeltaIndex::wake_signals_sent() const {
  std::lock_guard lock(signal_mu_);
  return signals_;
}

// ---- installs ----

void DeltaIndex::install_cold(HnswIndex index) {
  auto fresh = std::make_shared<const HnswIndex>(std::move(index));
  std::shared_ptr<const HnswIndex> old;
  std::unique_lock lock(mu_);
  old = std::move(cold_);
  cold_ = std::move(fresh);
  ++generation_;
  repair_due_ = true;
  lock.unlock();
}

RebuildTicket DeltaIndex::begin_rebuild() {
  std::unique_lock lock(mu_);
  ++open_tickets_;
  return RebuildTicket(this, journal_base_ + journal_.size());
}

void DeltaIndex::install_cold(HnswIndex index, RebuildTicket ticket) {
  uint64_t pos = ticket.journal_pos_;
  for (;;) {
    std::vector<DeltaEntry> pending;
    {
      std::shared_lock lock(mu_);
      pending.assign(journal_.begin() + static_cast<std::ptrdiff_t>(pos - journal_base_), journal_.end());
      pos = journal_base_ + journal_.size();
    }
    if (!pending.empty()) {
      std::vector<const DeltaEntry*> all;
      all.reserve(pending.size());
      for (const DeltaEntry& e : pending) all.push_back(&e);
      apply_entries(index, newest_per_rid(all));
    }
    std::shared_ptr<const HnswIndex> old;
    std::unique_lock lock(mu_);
    if (journal_base_ + journal_.size() != pos) continue;
    old = std::move(cold_);
    cold_ = std::make_shared<const HnswIndex>(std::move(index));
    ++generation_;
    repair_due_ = true;
    lock.unlock();
    return;
  }
}

// ---- accessors ----

std::optional<std::vector<float>> DeltaIndex::live_vector(std::string_view rid) const {
  std::shared_lock lock(mu_);
  // Equal seqs keep the first entry in sealed-then-buffer order, as the
  // search's merge does.
  const DeltaEntry* best = nullptr;
  auto consider = [&](const std::vector<DeltaEntry>& entries) {
    for (const DeltaEntry& e : entries)
      if (e.rid == rid && (!best || e.seq > best->seq)) best = &e;
  };
  if (sealed_) consider(*sealed_);
  consider(delta_);
  if (best) {
    if (best->tombstoned) return std::nullopt;
    return best->embedding;
  }
  std::optional<uint32_t> slot = cold_->slot_of(rid);
  if (!slot || cold_->is_deleted(*slot)) return std::nullopt;
  std::span<const float> v = cold_->vector_at(*slot);
  return std::vector<float>(v.begin(), v.end());
}

void DeltaIndex::with_live_vectors(std::span<const std::string* const> rids,
                                   const std::function<void(std::span<const float* const>)>& fn) const {
  std::vector<const float*> vectors(rids.size(), nullptr);
  // Held through the call: the buffered entries may change once it is let go.
  std::shared_lock lock(mu_);
  const std::size_t n_entries = delta_.size() + (sealed_ ? sealed_->size() : 0);
  std::unordered_map<std::string_view, const DeltaEntry*> newest;
  if (n_entries > 0) newest = newest_entries(sealed_.get(), delta_, n_entries);
  for (std::size_t i = 0; i < rids.size(); ++i) {
    if (auto it = newest.find(*rids[i]); it != newest.end()) {
      if (!it->second->tombstoned) vectors[i] = it->second->embedding.data();
      continue;
    }
    std::optional<uint32_t> slot = cold_->slot_of(*rids[i]);
    if (slot && !cold_->is_deleted(*slot)) vectors[i] = cold_->vector_at(*slot).data();
  }
  fn(vectors);
}

std::size_t DeltaIndex::len() const {
  std::shared_lock lock(mu_);
  return cold_->live_count() + delta_.size() + (sealed_ ? sealed_->size() : 0);
}

std::size_t DeltaIndex::live_len() const {
  std::shared_lock lock(mu_);
  std::size_t n = cold_->live_count();
  const std::size_t n_entries = delta_.size() + (sealed_ ? sealed_->size() : 0);
  if (n_entries == 0) return n;
  for (const auto& [rid, best] : newest_entries(sealed_.get(), delta_, n_entries)) {
    if (cold_->contains_live(rid)) --n;
    if (!best->tombstoned) ++n;
  }
  return n;
}

std::size_t DeltaIndex::delta_len() const {
  std::shared_lock lock(mu_);
  return delta_.size();
}

std::size_t DeltaIndex::sealed_len() const {
  std::shared_lock lock(mu_);
  return sealed_ ? sealed_->size() : 0;
}

std::shared_ptr<const HnswIndex> DeltaIndex::cold() const {
  std::shared_lock lock(mu_);
  return cold_;
}

uint64_t DeltaIndex::cold_generation() const {
  std::shared_lock lock(mu_);
  return generation_;
}

void DeltaIndex::set_compaction_hook(std::function<void(CompactionPoint)> hook) {
  std::lock_guard lock(hook_mu_);
  hook_ = std::move(hook);
}

}  // namespace keldarium
