// The scoring cache: the per-memory attributes recall scores with, mirrored in
// memory so that scoring a candidate costs a hash look-up and no query. The
// `memories` table stays the source of truth; every writer of one of these
// attributes updates the cache as well.
//
// Beside the map the cache keeps a columnar side: one position per row, with
// the fields recall's whole-store scans test first (importance, status,
// valence, creation time) in contiguous arrays, a pointer to the row itself,
// and the row's slot in one attached HNSW index. A scan then reads a few
// arrays and touches the map only for the rows that pass. Every mutator
// below keeps both sides in step under the same lock.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace keldarium {

class HnswIndex;

// A short text that many rows share (a status, a type, a namespace, a
// domain, a source, an emotional state): each distinct value is held once
// for the process, never released, and a field refers to it, in 8 bytes
// instead of a string's 32 (and a heap block past 15 characters). It reads
// and compares as the text it holds.
class CachedText {
 public:
  CachedText() : s_(empty_text()) {}
  CachedText(std::string_view s) : s_(intern(s)) {}
  CachedText(const std::string& s) : s_(intern(s)) {}
  CachedText(const char* s) : s_(intern(s)) {}
  CachedText& operator=(std::string_view s) {
    s_ = intern(s);
    return *this;
  }
  CachedText& operator=(const std::string& s) { return *this = std::string_view(s); }
  CachedText& operator=(const char* s) { return *this = std::string_view(s); }

  const std::string& str() const { return *s_; }
  operator const std::string&() const { return *s_; }
  operator std::string_view() const { return *s_; }
  const char* c_str() const { return s_->c_str(); }
  const char* data() const { return s_->data(); }
  std::size_t size() const { return s_->size(); }
  bool empty() const { return s_->empty(); }

  friend bool operator==(const CachedText& a, const CachedText& b) { return a.s_ == b.s_; }
  friend bool operator==(const CachedText& a, const std::string& b) { return *a.s_ == b; }
  friend bool operator==(const CachedText& a, std::string_view b) { return std::string_view(*a.s_) == b; }
  friend bool operator==(const CachedText& a, const char* b) { return *a.s_ == b; }
  friend auto operator<=>(const CachedText& a, const CachedText& b) { return *a.s_ <=> *b.s_; }
  friend auto operator<=>(const CachedText& a, const std::string& b) { return *a.s_ <=> b; }
  friend auto operator<=>(const CachedText& a, std::string_view b) { return std::string_view(*a.s_) <=> b; }
  friend auto operator<=>(const CachedText& a, const char* b) { return std::string_view(*a.s_) <=> std::string_view(b); }
  friend std::ostream& operator<<(std::ostream& os, const CachedText& t) { return os << *t.s_; }

 private:
  // The process's one copy of the text.
  static const std::string* intern(std::string_view s);
  static const std::string* empty_text();
  const std::string* s_;
};

struct ScoringRow {
  double created_at = 0.0;
  double importance = 0.0;
  double half_life = 0.0;
  double last_access = 0.0;
  double valence = 0.0;
  CachedText consolidation_status;
  CachedText memory_type;
  CachedText namespace_;
  int32_t access_count = 0;
  double certainty = 0.0;
  CachedText domain;
  CachedText source;
  std::optional<CachedText> emotional_state;

  bool operator==(const ScoringRow&) const = default;
};

using ScoringMap = std::unordered_map<std::string, ScoringRow>;
using ScoringEntry = ScoringMap::value_type;

// Rowids of the memory table and the cache rows of their memories.
using RowidEntries = std::vector<std::pair<int64_t, const ScoringEntry*>>;

// Reads every memory that is not tombstoned (NULL status excluded too). With
// `rowids`, each row's rowid beside its entry of the map returned (an entry
// keeps its address when the map is moved).
Result<ScoringMap> load_scoring_cache(sql::Connection& conn, RowidEntries* rowids = nullptr);
// The cache row of one memory as the table holds it; none when the memory is
// missing or tombstoned (the cache keeps no row for it).
Result<std::optional<ScoringRow>> read_scoring_row(sql::Connection& conn, const std::string& rid);

// A row's status as the scans test it.
enum class CachedStatus : uint8_t { Other, Active, Consolidated };
CachedStatus cached_status(const std::string& consolidation_status);

// The columnar side. Position i of every array describes the row entry[i];
// the positions follow no order a caller may rely on.
struct ScoringColumns {
  static constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();

  std::vector<const ScoringEntry*> entry;
  std::vector<double> importance;
  std::vector<double> valence;
  std::vector<double> created_at;
  // With importance, valence and created_at, every number a candidate's
  // score reads of its row, so that a whole-store scan scores its finds
  // without reading the rows.
  std::vector<double> last_access;
  std::vector<double> half_life;
  std::vector<CachedStatus> status;
  // The row's slot in the attached index, kNoSlot when the index does not
  // hold the rid live (unknown, or its node deleted).
  std::vector<uint32_t> slot;
  // An 8-bit copy of each slotted row's vector, qdim components a position:
  // component i is about qscale·‖v‖·qvec[i]. A whole-store comparison reads
  // these, a quarter of the bytes of the vectors, and qerr bounds how far
  // the cosine it estimates can be off (see quantize_vector). qscale is NaN
  // where there is no copy.
  size_t qdim = 0;
  std::vector<int8_t> qvec;
  std::vector<double> qscale;
  std::vector<double> qerr;
  // Active rows by importance band: band 0 below 0, band k in 1..64 for
  // [(k − 1)/64, k/64), the last band 1 and above; a NaN importance is in
  // none. Lets a scan with an importance floor learn that no row reaches it
  // without reading a single row.
  static constexpr size_t kBands = 66;
  std::array<uint32_t, kBands> active_bands{};
  // Which row each position holds, as a number that no other arrangement
  // has had in this process: it changes whenever a position comes to hold
  // another row (a row added or removed, the columns rebuilt), and only
  // then. What a reader derived from the positions under one hold of the
  // lock (a find's position) still names the same rows under a later hold
  // while the number is the same.
  uint64_t layout = 0;

  size_t size() const { return entry.size(); }
  static size_t band_of(double importance);
  // At least the number of active rows whose importance is ≥ floor; 0 means
  // there is none.
  size_t active_at_least_bound(double floor) const;
};

namespace cache_detail {

// rid → (row, position): open addressing with linear probing over one flat
// array, so that a look-up costs one probe of that array and one read of
// the row, and a batch of look-ups can fetch both ahead. Each slot keeps
// the high half of the rid's hash (its tag), which also picks the slot the
// probe starts from: rows can then be moved or rehashed without reading
// their rids, and foreign rows are skipped without reading them.
struct RidSlot {
  const ScoringEntry* entry = nullptr;  // null: empty
  uint32_t pos = 0;
  uint32_t tag = 0;
};

class RidTable {
 public:
  static uint64_t hash(std::string_view rid) { return std::hash<std::string_view>{}(rid); }
  static uint32_t tag_of(uint64_t h) { return static_cast<uint32_t>(h >> 32); }

  void clear(size_t expected);
  // The rid must not be present.
  void insert(const ScoringEntry* entry, uint32_t pos, uint64_t h);
  RidSlot* find(std::string_view rid, uint64_t h);
  const RidSlot* find(std::string_view rid, uint64_t h) const {
    return const_cast<RidTable*>(this)->find(rid, h);
  }
  // The first slot whose tag matches, or null at the first empty slot: a
  // candidate the caller confirms against the rid.
  const RidSlot* probe(uint64_t h) const;
  // Where the probe for this hash starts; null while the table is empty.
  const RidSlot* home(uint64_t h) const { return slots_.empty() ? nullptr : &slots_[tag_of(h) & mask_]; }
  void erase(RidSlot* slot);

 private:
  void grow();

  std::vector<RidSlot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace cache_detail

// Quantizes v into out[0..n): out[i] = round(v[i]/s) with s = max|v[i]|/127.
// Returns {s/‖v‖, e/‖v‖}: with a float sum Σ x[i]·out[i] of any order, the
// cosine of x and v is within (‖x‖₁/‖x‖)·e/‖v‖ of (s/‖v‖)·sum/‖x‖, e
// covering both the rounding of the components and that of the float sum.
// {NaN, NaN} when ‖v‖ is zero or not finite.
std::pair<double, double> quantize_vector(std::span<const float> v, int8_t* out);

class ScoringCache {
 public:
  ScoringCache() = default;
  explicit ScoringCache(ScoringMap rows);

  // Replaces every row (open fills the cache this way), with the rowids of
  // those that `rowids` gives (entries of `rows`).
  void reset(ScoringMap rows, RowidEntries rowids = {});
  void insert(const std::string& rid, ScoringRow row);
  // Inserts or replaces every (rid, row) under one lock.
  void insert_many(std::vector<std::pair<std::string, ScoringRow>> rows);
  void remove(const std::string& rid);
  void mark_consolidated(const std::string& rid, double factor);
  // Changes one row in place; false (fn not called) when the rid has no row.
  bool update(const std::string& rid, const std::function<void(ScoringRow&)>& fn);
  // A reinforcement's change of one row: its last access, half-life and
  // access count. The keyword stage tests none of them, so the row stays
  // one it may answer for (test_rowids); false when the rid has no row.
  bool note_access(const std::string& rid, double last_access, double half_life);
  std::optional<ScoringRow> get(const std::string& rid) const;
  size_t size() const;

  // Ties the slot column to an index (the cold index of the current search
  // state). Nothing happens when the index is attached already. A copy of
  // the attached index (a compaction's) costs what the copy changed: only
  // the rows at its changed slots, and rows inserted while no index was
  // alive to look them up in, are looked up again. Any other index has
  // every row's slot looked up again.
  void attach_index(const std::shared_ptr<const HnswIndex>& index);
  // True when the slot column describes this index.
  bool attached_to(const std::shared_ptr<const HnswIndex>& index) const;

  // For every rids[i] that has a row, in order: fn(i, row entry), under one
  // shared lock. The look-ups of a batch overlap their memory reads.
  template <typename Fn>
  void find_many(std::span<const std::string* const> rids, Fn&& fn) const {
    std::shared_lock lock(mu_);
    std::vector<const cache_detail::RidSlot*> found(rids.size());
    find_many_locked(rids, {}, found);
    for (size_t i = 0; i < rids.size(); ++i)
      if (found[i]) fn(i, *found[i]->entry);
  }
  // The same with hashes[i] = std::hash<std::string_view> of *rids[i],
  // known already to the caller.
  template <typename Fn>
  void find_many(std::span<const std::string* const> rids, std::span<const uint64_t> hashes, Fn&& fn) const {
    std::shared_lock lock(mu_);
    std::vector<const cache_detail::RidSlot*> found(rids.size());
    find_many_locked(rids, hashes, found);
    for (size_t i = 0; i < rids.size(); ++i)
      if (found[i]) fn(i, *found[i]->entry);
  }

  // The same for a caller that holds the shared lock already, inside the
  // function it gave scan or read.
  template <typename Fn>
  void find_many_held(std::span<const std::string* const> rids, Fn&& fn) const {
    std::vector<const cache_detail::RidSlot*> found(rids.size());
    find_many_locked(rids, {}, found);
    for (size_t i = 0; i < rids.size(); ++i)
      if (found[i]) fn(i, *found[i]->entry);
  }

  // For every rids[i], its slot in `index` (kNoSlot: the index does not
  // know it) when the slot column describes that index and the rid has a
  // row; otherwise nullopt, and the caller asks the index.
  std::vector<std::optional<uint32_t>> slots_of(std::span<const std::string* const> rids,
                                                const std::shared_ptr<const HnswIndex>& index) const;

  // The memory ids of rowids of the memory table, for a reader that has
  // the rowids from an index: rids[i] is set to the id of rowids[i] when the
  // cache knows it, and left as it is otherwise. The cache learns a rowid's
  // memory when it loads the table and from learn_rowids; it drops what it
  // learnt of a rowid whenever this engine's writer inserts, deletes or
  // updates that row (on_row_change), and, when another connection wrote
  // the file, what it learnt of every rowid that holds another memory since
  // (confirm_rowids): a rowid then names a memory it no longer holds only
  // after its row was written by a connection the engine has not yet looked
  // at. Returns how many it set.
  size_t rids_of_rowids(std::span<const int64_t> rowids, std::vector<std::optional<std::string>>& rids) const;
  // A mark that changes whenever what the cache knows of rowids may have
  // become wrong: taken before a read of the table, it lets what that read
  // found be learnt afterwards only if nothing was written since.
  uint64_t rowid_epoch() const;
  // Learns (rowid, memory id) pairs read from the table after `epoch` was
  // taken; none when the epoch has moved. A pair whose memory has no cache
  // row is left out.
  void learn_rowids(uint64_t epoch, std::span<const std::pair<int64_t, std::string>> pairs);
  // Forgets every rowid.
  void forget_rowids();
  // After another connection wrote the file: `pairs` are every (rowid,
  // memory id) of the table as read since, ascending by rowid. A rowid that
  // still holds the memory the cache knew it for is kept as it was; any other
  // is dropped, and so are the rowids read tombstoned. What a kept rowid's
  // row holds is the catch-up's to make the table's (it reads again every
  // row the other writers changed, which leaves it changed here).
  void confirm_rowids(std::span<const std::pair<int64_t, std::string>> pairs);

  // What the keyword stage tests of the memories at `rowids` of the memory
  // table, from the rows the cache has held unchanged since it last read
  // them from the table (at open, or in vouch_for_written): rows whose
  // rowids it has known since then, none written by the writer connection
  // since (its every row change drops the rowid, but a reinforcement's:
  // AccessWrite) and none changed here (but by note_access). While no other
  // connection has committed since, such a row is the table's. tests[i] is
  // In for a memory that is active and of `type` and `ns` where given, with
  // importance[i] its importance, Out for another (a rowid read tombstoned
  // since included), Unknown for a rowid of no such row. False, nothing set,
  // when the epoch has moved since `epoch` (rowid_epoch() also moves with
  // every change of a row here).
  enum class RowTest : uint8_t { Unknown, Out, In };
  // At least how many of the cache's rows test_rowids cannot tell (rows
  // changed, written or added since they were last read).
  size_t rows_changed_since_open() const;
  bool test_rowids(uint64_t epoch, std::span<const int64_t> rowids, const std::optional<std::string>& type,
                   const std::optional<std::string>& ns, std::vector<RowTest>& tests,
                   std::vector<double>& importance) const;
  // The writer connection's update hook: a row of `table` with this rowid
  // was inserted, deleted or updated.
  static void on_row_change(void* cache, int op, const char* db, const char* table, sqlite3_int64 rowid);

  // Reads again, on `writer` (held, between transactions), the rows the
  // writer changed and the rows changed here since the last call, and makes
  // each one test_rowids answers for when the cache holds it bit for bit as
  // the read gives it, or, the row tombstoned, holds none of it: the rows
  // this engine writes itself then stop counting as changed once their
  // writes and the cache's own steps have both been taken. A row that reads
  // otherwise (a write whose cache step is still to come, a rollback the
  // cache followed, a trigger's change) stays unknown until it changes
  // again. A failed read leaves the rows it did not reach unknown.
  Status vouch_for_written(sql::Connection& writer);

  // Held by the writer around one UPDATE of the memory row at `rowid` that
  // sets only what a reinforcement sets (last access, half-life, access
  // count): the row keeps its rowid's memory, and what the keyword stage
  // tests of it is unchanged. Only the statement's first row change, and
  // only when it is that row's update, is let through; any other change
  // while it is held (a trigger's, another row's) drops its rowid as
  // always.
  class AccessWrite {
   public:
    AccessWrite(ScoringCache& cache, int64_t rowid);
    ~AccessWrite();
    AccessWrite(const AccessWrite&) = delete;
    AccessWrite& operator=(const AccessWrite&) = delete;

   private:
    ScoringCache& cache_;
  };

  // Readers that score many rows under one shared lock.
  template <typename Fn>
  auto read(Fn&& fn) const {
    std::shared_lock lock(mu_);
    return fn(static_cast<const ScoringMap&>(rows_));
  }
  // The same with the columnar side and whether its slots describe `index`.
  template <typename Fn>
  auto scan(const std::shared_ptr<const HnswIndex>& index, Fn&& fn) const {
    std::shared_lock lock(mu_);
    return fn(static_cast<const ScoringMap&>(rows_), static_cast<const ScoringColumns&>(cols_),
              attached_locked(index));
  }
  // Writers that change many rows at once: the columnar side is rebuilt
  // afterwards, so this costs a pass over every row. Single rows go through
  // insert, update and remove.
  template <typename Fn>
  auto write(Fn&& fn) {
    std::unique_lock lock(mu_);
    // Rows may leave the map here: no rowid may keep pointing at one.
    forget_rowids();
    if constexpr (std::is_void_v<decltype(fn(rows_))>) {
      fn(rows_);
      rebuild_locked();
    } else {
      auto out = fn(rows_);
      rebuild_locked();
      return out;
    }
  }

 private:
  bool attached_locked(const std::shared_ptr<const HnswIndex>& index) const;
  void rebuild_locked();
  void follow_locked(const HnswIndex& index);
  void append_locked(const ScoringEntry& entry);
  void refresh_locked(uint32_t pos);
  void erase_position_locked(uint32_t pos);
  void insert_locked(const std::string& rid, ScoringRow row);
  // With `copy` false the position's 8-bit copy is left to copy_positions.
  void set_slot_locked(uint32_t pos, uint32_t slot, const HnswIndex* index, bool copy = true);
  // Makes the 8-bit copy of every slotted position from the index's vectors,
  // on several threads: each position's copy is its own.
  void copy_positions(const HnswIndex& index);
  // `hashes` empty: hashed here.
  void find_many_locked(std::span<const std::string* const> rids, std::span<const uint64_t> hashes,
                        std::vector<const cache_detail::RidSlot*>& found) const;

  // Drops the rowid's memory, if known, and moves the epoch.
  void drop_rowid(int64_t rowid);
  // A row changed here: moves the epoch, and keeps the row as one whose
  // copy may not be the table's until vouch_for_written reads it again.
  void changed_locked(const ScoringEntry* entry);
  // Keeps the node of a row leaving the map while a rowid may name it.
  void bury_locked(ScoringMap::node_type node, const ScoringEntry* entry);

  mutable std::shared_mutex mu_;
  ScoringMap rows_;
  // rowid -> cache row, sorted by rowid; a null entry is a rowid dropped.
  // Guarded by rowid_mu_, taken after mu_ (or alone, by the writer's update
  // hook, which must not wait for mu_: a write may run under it); an entry
  // is read only while mu_ is held too. 16 bytes a row.
  mutable std::mutex rowid_mu_;
  RowidEntries by_rowid_;
  // The nodes of rows that left the map since the last pass over the
  // rowids, and where their entries are (guarded by mu_).
  static constexpr size_t kMinBuried = 64;
  static constexpr size_t kMinRecheck = 4096;
  static constexpr size_t kRowsPerBuried = 256;
  std::vector<ScoringMap::node_type> buried_;
  std::unordered_set<const ScoringEntry*> buried_at_;
  size_t null_rowids_ = 0;
  uint64_t rowid_epoch_ = 0;
  // The rowids learnt since open (learn_rowids), ascending: their memories
  // are known, their rows not read here.
  std::vector<int64_t> learnt_;
  // The rows changed here since they were last read (changed with mu_ held
  // exclusively, guarded by rowid_mu_): what they hold may not be what the
  // table held when it was read.
  std::unordered_set<const ScoringEntry*> changed_;
  // Rowids the writer changed since the last vouch_for_written, and how many
  // distinct ones were left the last time repeats were taken out (guarded by
  // rowid_mu_).
  std::vector<int64_t> written_;
  size_t written_distinct_ = 0;
  // Rids of rows changed here since the last vouch_for_written, and how
  // many distinct ones were left the last time repeats were taken out
  // (guarded by rowid_mu_).
  std::vector<std::string> recheck_;
  size_t recheck_distinct_ = 0;
  // Rowids of rows read tombstoned since, ascending, none of them a row of
  // the cache nor written since (guarded by rowid_mu_): test_rowids tells
  // them out.
  std::vector<int64_t> tombstoned_;
  // The rowid an AccessWrite lets one update of through, and whether a row
  // change came while it was held (guarded by rowid_mu_).
  std::optional<int64_t> access_rowid_;
  bool access_seen_ = false;
  ScoringColumns cols_;
  // rid → row and position in the columns.
  cache_detail::RidTable table_;
  // The index the slot column describes; a weak reference, so that the cache
  // never keeps a replaced index alive, and compared by owner, so that a
  // new index at a freed one's address is never taken for it.
  std::weak_ptr<const HnswIndex> index_;
  // The attached index's id, 0 when a copy of it cannot be followed (no
  // index, or rows whose slots in it were never learnt).
  uint64_t index_id_ = 0;
  // Slot of the attached index → the position holding it, kNoPosition for
  // a slot no row holds.
  static constexpr uint32_t kNoPosition = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> pos_by_slot_;
  // Rows inserted after the attached index was freed: their slots in it
  // are unknown, so following a copy looks them up as well.
  std::vector<std::string> unslotted_;
};

}  // namespace keldarium
