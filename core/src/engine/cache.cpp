#include "engine/cache.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "base/fork_safety.hpp"
#include "vector/hnsw.hpp"

namespace keldarium {

const std::string* CachedText::intern(std::string_view s) {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view v) const noexcept { return std::hash<std::string_view>{}(v); }
  };
  struct Table {
    // Held across fork(): a child opening its own engine loads its cache
    // while a thread of the parent may be interning.
    Table() { fork_safety::hold_across_fork(mu); }
    std::mutex mu;
    std::unordered_set<std::string, Hash, std::equal_to<>> texts;
  };
  static Table* table = new Table();  // outlives every row
  std::lock_guard lock(table->mu);
  auto it = table->texts.find(s);
  if (it == table->texts.end()) it = table->texts.emplace(s).first;
  return &*it;
}

const std::string* CachedText::empty_text() {
  static const std::string* empty = intern({});
  return empty;
}

namespace {
// Typed column reads: a value of another type (a NULL in a required field,
// say) fails the load rather than becoming a silent zero.
bool typed(const sql::Stmt& s, int c, int type) { return s.column_type(c) == type; }
bool numeric(const sql::Stmt& s, int c) {
  int t = s.column_type(c);
  return t == SQLITE_FLOAT || t == SQLITE_INTEGER;
}
}  // namespace

namespace {
constexpr const char* kScoringColumns =
    "SELECT rid, created_at, importance, half_life, last_access, valence, "
    "consolidation_status, type, namespace, access_count, certainty, domain, source, "
    "emotional_state, rowid FROM memories ";

// One row of kScoringColumns.
Result<ScoringRow> scoring_row_from(const sql::Stmt& st) {
  for (int c : {1, 2, 3, 4, 5, 10}) {
    if (!numeric(st, c)) {
      return KeldariumError::database(std::string("Invalid column type at index: ") + std::to_string(c) +
                                      ", name: " + st.column_name(c));
    }
  }
  for (int c : {0, 6, 7, 8, 11, 12}) {
    if (!typed(st, c, SQLITE_TEXT)) {
      return KeldariumError::database(std::string("Invalid column type at index: ") + std::to_string(c) +
                                      ", name: " + st.column_name(c));
    }
  }
  if (!typed(st, 9, SQLITE_INTEGER)) {
    return KeldariumError::database(std::string("Invalid column type at index: 9, name: ") + st.column_name(9));
  }
  if (!st.is_null(13) && !typed(st, 13, SQLITE_TEXT)) {
    return KeldariumError::database(std::string("Invalid column type at index: 13, name: ") + st.column_name(13));
  }
  ScoringRow r;
  r.created_at = st.get_double(1);
  r.importance = st.get_double(2);
  r.half_life = st.get_double(3);
  r.last_access = st.get_double(4);
  r.valence = st.get_double(5);
  r.consolidation_status = st.get_text(6);
  r.memory_type = st.get_text(7);
  r.namespace_ = st.get_text(8);
  r.access_count = static_cast<int32_t>(static_cast<uint32_t>(st.get_int(9)));
  r.certainty = st.get_double(10);
  r.domain = st.get_text(11);
  r.source = st.get_text(12);
  r.emotional_state = st.get_text_opt(13);
  return r;
}
}  // namespace

Result<ScoringMap> load_scoring_cache(sql::Connection& conn, RowidEntries* rowids) {
  if (rowids != nullptr) {
    // Sized once: a vector grown by doubling would free blocks large enough
    // to raise the allocator's threshold for mapping blocks of their own,
    // and the blocks the rest of the open allocates would then stay in the
    // heap, resident for the engine's life.
    KD_TRY(int64_t rows,
           conn.query_row("SELECT count(*) FROM memories", [](const sql::Stmt& s) { return s.get_int(0); }));
    rowids->reserve(static_cast<size_t>(std::max<int64_t>(rows, 0)));
  }
  KD_TRY(sql::Stmt st, conn.prepare(std::string(kScoringColumns) + "WHERE consolidation_status != 'tombstoned'"));
  ScoringMap map;
  for (;;) {
    KD_TRY(bool row, st.step());
    if (!row) break;
    KD_TRY(ScoringRow r, scoring_row_from(st));
    auto [it, inserted] = map.insert_or_assign(st.get_text(0), std::move(r));
    if (rowids != nullptr && inserted) rowids->emplace_back(st.get_int(14), &*it);
  }
  return map;
}

Result<std::optional<ScoringRow>> read_scoring_row(sql::Connection& conn, const std::string& rid) {
  KD_TRY(sql::Stmt st, conn.prepare(std::string(kScoringColumns) +
                                    "WHERE rid = ?1 AND consolidation_status != 'tombstoned'"));
  st.bind(1, rid);
  KD_TRY(bool row, st.step());
  if (!row) return std::optional<ScoringRow>{};
  KD_TRY(ScoringRow r, scoring_row_from(st));
  return std::optional<ScoringRow>{std::move(r)};
}

CachedStatus cached_status(const std::string& consolidation_status) {
  if (consolidation_status == "active") return CachedStatus::Active;
  if (consolidation_status == "consolidated") return CachedStatus::Consolidated;
  return CachedStatus::Other;
}

std::pair<double, double> quantize_vector(std::span<const float> v, int8_t* out) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Plain comparisons rather than fmax and nearbyint, which are library
  // calls here and cost most of the time of a copy: a NaN component fails
  // every comparison (and makes the norm NaN); adding and taking away
  // 1.5·2⁵² rounds a value of magnitude ≤ 127 half to even, as nearbyint
  // does in the default rounding mode.
  constexpr double kRoundToInteger = 0x1.8p52;
  double sq = 0.0, max_abs = 0.0;
  for (float x : v) {
    double d = static_cast<double>(x);
    sq += d * d;
    if (std::fabs(d) > max_abs) max_abs = std::fabs(d);
  }
  double norm = std::sqrt(sq);
  if (!(norm > 0.0) || !std::isfinite(norm)) {
    std::fill_n(out, v.size(), int8_t{0});
    return {kNaN, kNaN};
  }
  double s = max_abs / 127.0;
  double err = 0.0;
  for (size_t i = 0; i < v.size(); ++i) {
    double d = static_cast<double>(v[i]);
    double q = std::clamp((d / s + kRoundToInteger) - kRoundToInteger, -127.0, 127.0);
    out[i] = static_cast<int8_t>(q);
    if (std::fabs(d - s * q) > err) err = std::fabs(d - s * q);
  }
  // A float sum of n products, in any order, is off by at most γₙ·Σ|terms|
  // with γₙ = n·u/(1 − n·u); here Σ|terms| ≤ 127·‖x‖₁, times s.
  double n_u = static_cast<double>(v.size()) * 0x1p-24;
  double gamma = n_u / (1.0 - n_u);
  return {s / norm, (err + 127.0 * s * gamma) / norm};
}

size_t ScoringColumns::band_of(double importance) {
  if (std::isnan(importance)) return kBands;
  if (importance < 0.0) return 0;
  if (importance >= 1.0) return kBands - 1;
  return 1 + static_cast<size_t>(importance * static_cast<double>(kBands - 2));
}

size_t ScoringColumns::active_at_least_bound(double floor) const {
  size_t n = 0;
  for (size_t b = band_of(floor); b < kBands; ++b) n += active_bands[b];
  return n;
}

namespace {
void count_band(ScoringColumns& cols, size_t pos, int delta) {
  if (cols.status[pos] != CachedStatus::Active) return;
  size_t band = ScoringColumns::band_of(cols.importance[pos]);
  if (band < ScoringColumns::kBands) cols.active_bands[band] += static_cast<uint32_t>(delta);
}

// Threads that make the 8-bit copies when an index is attached afresh, and
// the fewest rows worth starting one for.
constexpr size_t kMaxCopyThreads = 8;
constexpr size_t kMinCopyRowsPerThread = 16384;

uint32_t live_slot(const HnswIndex& index, std::string_view rid) {
  std::optional<uint32_t> slot = index.slot_of(rid);
  return slot && !index.is_deleted(*slot) ? *slot : ScoringColumns::kNoSlot;
}
}  // namespace

namespace {

// The first place at or after `from` in the sorted `v` where `before` is
// false (std::lower_bound's answer over [from, end)), found in steps that
// double from `from` and then halved: few steps when the answer is near.
template <typename V, typename Before>
size_t gallop(const V& v, size_t from, Before before) {
  size_t lo = from;
  size_t step = 1;
  size_t hi = from;
  while (hi < v.size() && before(v[hi])) {
    lo = hi + 1;
    hi = from + step;
    step *= 2;
  }
  hi = std::min(hi, v.size());
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (before(v[mid]))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The place of the first rowid at or after `rowid` in `v` from `from` on,
// as gallop finds it. The table mostly holds every rowid of a range, each
// once: the rowid d past the one at `from` is then d places on, and that
// place is tried first, a hit when it holds the rowid and the one before it
// (if any after `from`) a lower one.
size_t seek_rowid(const RowidEntries& v, size_t from, int64_t rowid) {
  if (from < v.size() && v[from].first <= rowid) {
    const uint64_t ahead = static_cast<uint64_t>(rowid) - static_cast<uint64_t>(v[from].first);
    if (ahead < v.size() - from) {
      const size_t at = from + static_cast<size_t>(ahead);
      if (v[at].first == rowid && (at == from || v[at - 1].first < rowid)) return at;
    }
  }
  return gallop(v, from, [&](const auto& e) { return e.first < rowid; });
}

}  // namespace

namespace {

// A number for a new arrangement of the columns, never handed out before in
// this process (whichever cache asks).
uint64_t next_layout() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

ScoringCache::ScoringCache(ScoringMap rows) : rows_(std::move(rows)) { rebuild_locked(); }

void ScoringCache::reset(ScoringMap rows, RowidEntries rowids) {
  std::unique_lock lock(mu_);
  rows_ = std::move(rows);
  buried_.clear();
  buried_at_.clear();
  rebuild_locked();
  std::sort(rowids.begin(), rowids.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // A rowid twice (a file that breaks the table's rules) is known as neither.
  size_t kept = 0;
  for (size_t i = 0; i < rowids.size(); ++i) {
    const bool twice = (i > 0 && rowids[i - 1].first == rowids[i].first) ||
                       (i + 1 < rowids.size() && rowids[i + 1].first == rowids[i].first);
    if (!twice) rowids[kept++] = rowids[i];
  }
  rowids.resize(kept);
  std::lock_guard rl(rowid_mu_);
  changed_.clear();
  recheck_.clear();
  recheck_distinct_ = 0;
  by_rowid_ = std::move(rowids);
  learnt_.clear();
  written_.clear();
  written_distinct_ = 0;
  tombstoned_.clear();
  null_rowids_ = 0;
  ++rowid_epoch_;
}

void ScoringCache::insert(const std::string& rid, ScoringRow row) {
  std::unique_lock lock(mu_);
  insert_locked(rid, std::move(row));
}

void ScoringCache::insert_many(std::vector<std::pair<std::string, ScoringRow>> rows) {
  std::unique_lock lock(mu_);
  for (auto& [rid, row] : rows) insert_locked(rid, std::move(row));
}

void ScoringCache::remove(const std::string& rid) {
  std::unique_lock lock(mu_);
  cache_detail::RidSlot* slot = table_.find(rid, cache_detail::RidTable::hash(rid));
  if (!slot) return;
  const ScoringEntry* entry = slot->entry;
  erase_position_locked(slot->pos);
  table_.erase(slot);
  bury_locked(rows_.extract(rid), entry);
}

// A row that leaves the map may still be named by a rowid: its node is kept
// (the rowids then find it gone) until enough have left for one pass over
// the rowids to be worth it. A pass at every removal would cost a forget
// more than the forget itself on a large store; a way back from each row to
// its rowid would cost 8 bytes a row.
void ScoringCache::bury_locked(ScoringMap::node_type node, const ScoringEntry* entry) {
  buried_.push_back(std::move(node));
  buried_at_.insert(entry);
  std::lock_guard rl(rowid_mu_);
  ++rowid_epoch_;
  // No longer a row of the cache: not one it would have to read again.
  changed_.erase(entry);
  if (buried_.size() < std::max(kMinBuried, rows_.size() / kRowsPerBuried)) return;
  std::vector<const ScoringEntry*> gone(buried_at_.begin(), buried_at_.end());
  std::sort(gone.begin(), gone.end(), std::less<const ScoringEntry*>());
  for (auto& [rowid, e] : by_rowid_) {
    if (e != nullptr && std::binary_search(gone.begin(), gone.end(), e, std::less<const ScoringEntry*>())) {
      e = nullptr;
      ++null_rowids_;
    }
  }
  buried_.clear();
  buried_at_.clear();
}

size_t ScoringCache::rids_of_rowids(std::span<const int64_t> rowids,
                                    std::vector<std::optional<std::string>>& rids) const {
  std::shared_lock lock(mu_);
  std::lock_guard rl(rowid_mu_);
  size_t set = 0;
  const auto by_rowid = [](const std::pair<int64_t, const ScoringEntry*>& e, int64_t r) { return e.first < r; };
  for (size_t i = 0; i < rowids.size(); ++i) {
    auto at = std::lower_bound(by_rowid_.begin(), by_rowid_.end(), rowids[i], by_rowid);
    if (at == by_rowid_.end() || at->first != rowids[i] || at->second == nullptr) continue;
    if (!buried_at_.empty() && buried_at_.contains(at->second)) continue;
    rids[i] = at->second->first;
    ++set;
  }
  return set;
}

uint64_t ScoringCache::rowid_epoch() const {
  std::lock_guard rl(rowid_mu_);
  return rowid_epoch_;
}

void ScoringCache::learn_rowids(uint64_t epoch, std::span<const std::pair<int64_t, std::string>> pairs) {
  if (pairs.empty()) return;
  std::shared_lock lock(mu_);
  std::vector<std::pair<int64_t, const ScoringEntry*>> found;
  found.reserve(pairs.size());
  for (const auto& [rowid, rid] : pairs) {
    if (const cache_detail::RidSlot* slot = table_.find(rid, cache_detail::RidTable::hash(rid)))
      found.emplace_back(rowid, slot->entry);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::lock_guard rl(rowid_mu_);
  if (epoch != rowid_epoch_) return;
  const auto by_rowid = [](const std::pair<int64_t, const ScoringEntry*>& e, int64_t r) { return e.first < r; };
  const size_t before = by_rowid_.size();
  const size_t learnt_before = learnt_.size();
  for (const auto& [rowid, entry] : found) {
    auto at = std::lower_bound(by_rowid_.begin(), by_rowid_.begin() + static_cast<std::ptrdiff_t>(before), rowid,
                               by_rowid);
    if (at != by_rowid_.begin() + static_cast<std::ptrdiff_t>(before) && at->first == rowid) {
      // Known, or dropped since: a pair read at this epoch is the row's now.
      if (at->second == entry) continue;
      if (at->second == nullptr) --null_rowids_;
      at->second = entry;
      learnt_.push_back(rowid);
    } else if (by_rowid_.size() == before || by_rowid_.back().first != rowid) {
      by_rowid_.emplace_back(rowid, entry);
      learnt_.push_back(rowid);
    }
  }
  if (learnt_.size() != learnt_before) {
    std::sort(learnt_.begin() + static_cast<std::ptrdiff_t>(learnt_before), learnt_.end());
    std::inplace_merge(learnt_.begin(), learnt_.begin() + static_cast<std::ptrdiff_t>(learnt_before), learnt_.end());
    learnt_.erase(std::unique(learnt_.begin(), learnt_.end()), learnt_.end());
  }
  if (by_rowid_.size() != before) {
    std::inplace_merge(by_rowid_.begin(), by_rowid_.begin() + static_cast<std::ptrdiff_t>(before), by_rowid_.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
  }
}

void ScoringCache::forget_rowids() {
  std::lock_guard rl(rowid_mu_);
  RowidEntries().swap(by_rowid_);
  std::vector<int64_t>().swap(learnt_);
  std::vector<int64_t>().swap(written_);
  written_distinct_ = 0;
  std::vector<int64_t>().swap(tombstoned_);
  null_rowids_ = 0;
  ++rowid_epoch_;
}

void ScoringCache::confirm_rowids(std::span<const std::pair<int64_t, std::string>> pairs) {
  std::shared_lock lock(mu_);
  std::lock_guard rl(rowid_mu_);
  size_t at = 0;
  for (auto& [rowid, entry] : by_rowid_) {
    if (entry == nullptr) continue;
    while (at < pairs.size() && pairs[at].first < rowid) ++at;
    if (at < pairs.size() && pairs[at].first == rowid && pairs[at].second == entry->first) continue;
    entry = nullptr;
    ++null_rowids_;
  }
  std::vector<int64_t>().swap(tombstoned_);
  ++rowid_epoch_;
}

size_t ScoringCache::rows_changed_since_open() const {
  std::shared_lock lock(mu_);
  std::lock_guard rl(rowid_mu_);
  const size_t known = by_rowid_.size() - null_rowids_;
  return null_rowids_ + learnt_.size() + changed_.size() + (rows_.size() > known ? rows_.size() - known : 0);
}

bool ScoringCache::test_rowids(uint64_t epoch, std::span<const int64_t> rowids, const std::optional<std::string>& type,
                               const std::optional<std::string>& ns, std::vector<RowTest>& tests,
                               std::vector<double>& importance) const {
  std::shared_lock lock(mu_);
  std::lock_guard rl(rowid_mu_);
  if (epoch != rowid_epoch_) return false;
  tests.assign(rowids.size(), RowTest::Unknown);
  importance.assign(rowids.size(), 0.0);
  // First where each rowid's row is, then the rows themselves, each asked
  // for a few rows ahead: the rows lie all over the heap.
  std::vector<const ScoringEntry*> at(rowids.size(), nullptr);
  size_t known = 0;
  size_t learnt = 0;
  for (size_t i = 0; i < rowids.size(); ++i) {
    const int64_t rowid = rowids[i];
    // Rowids mostly come in ascending order and close together: each is
    // sought from the last, where the table's rowids run on without a gap
    // at the place they put it, else in growing steps.
    if (i > 0 && rowids[i - 1] > rowid) {
      known = 0;
      learnt = 0;
    }
    known = seek_rowid(by_rowid_, known, rowid);
    if (known == by_rowid_.size() || by_rowid_[known].first != rowid || by_rowid_[known].second == nullptr) continue;
    if (!learnt_.empty()) {
      learnt = gallop(learnt_, learnt, [&](int64_t r) { return r < rowid; });
      if (learnt != learnt_.size() && learnt_[learnt] == rowid) continue;
    }
    const ScoringEntry* entry = by_rowid_[known].second;
    if (!buried_at_.empty() && buried_at_.contains(entry)) continue;
    if (!changed_.empty() && changed_.contains(entry)) continue;
    at[i] = entry;
  }
  // The one copy of the text: a row's status is it when it is the same text.
  static const CachedText kActive("active");
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < rowids.size(); ++i) {
    if (i + kAhead < at.size() && at[i + kAhead] != nullptr) {
      __builtin_prefetch(at[i + kAhead]);
      __builtin_prefetch(reinterpret_cast<const char*>(at[i + kAhead]) + 64);
    }
    if (at[i] == nullptr) continue;
    const ScoringRow& row = at[i]->second;
    const bool in = row.consolidation_status == kActive && (!type || row.memory_type == *type) &&
                    (!ns || row.namespace_ == *ns);
    tests[i] = in ? RowTest::In : RowTest::Out;
    importance[i] = row.importance;
  }
  if (!tombstoned_.empty()) {
    for (size_t i = 0; i < rowids.size(); ++i)
      if (at[i] == nullptr && std::binary_search(tombstoned_.begin(), tombstoned_.end(), rowids[i]))
        tests[i] = RowTest::Out;
  }
  return true;
}

void ScoringCache::drop_rowid(int64_t rowid) {
  std::lock_guard rl(rowid_mu_);
  ++rowid_epoch_;
  written_.push_back(rowid);
  // Repeats (a row written again and again) are taken out whenever the list
  // has doubled since: it then holds at most twice the rows written.
  if (written_.size() >= 2 * std::max<size_t>(written_distinct_, kMinBuried)) {
    std::sort(written_.begin(), written_.end());
    written_.erase(std::unique(written_.begin(), written_.end()), written_.end());
    written_distinct_ = written_.size();
  }
  if (!tombstoned_.empty()) {
    auto t = std::lower_bound(tombstoned_.begin(), tombstoned_.end(), rowid);
    if (t != tombstoned_.end() && *t == rowid) tombstoned_.erase(t);
  }
  auto at = std::lower_bound(by_rowid_.begin(), by_rowid_.end(), rowid,
                             [](const std::pair<int64_t, const ScoringEntry*>& e, int64_t r) { return e.first < r; });
  if (at == by_rowid_.end() || at->first != rowid || at->second == nullptr) return;
  at->second = nullptr;
  ++null_rowids_;
}

void ScoringCache::changed_locked(const ScoringEntry* entry) {
  std::lock_guard rl(rowid_mu_);
  ++rowid_epoch_;
  changed_.insert(entry);
  recheck_.push_back(entry->first);
  // Without a vouch_for_written to take them (an engine whose keyword stage
  // never runs) the rids would pile up: past a share of the rows they are
  // let go, and their rows stay unknown, as they were before.
  // Repeats are taken out whenever the list has doubled since.
  if (recheck_.size() >= 2 * std::max(recheck_distinct_, kMinRecheck)) {
    std::sort(recheck_.begin(), recheck_.end());
    recheck_.erase(std::unique(recheck_.begin(), recheck_.end()), recheck_.end());
    if (recheck_.size() > std::max(kMinRecheck, rows_.size() / 4)) std::vector<std::string>().swap(recheck_);
    recheck_distinct_ = recheck_.size();
  }
}

namespace {
bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// Equal as a fresh read of the table gives the row, to the bit: == would take
// 0.0 for −0.0.
bool same_row(const ScoringRow& a, const ScoringRow& b) {
  return same_bits(a.created_at, b.created_at) && same_bits(a.importance, b.importance) &&
         same_bits(a.half_life, b.half_life) && same_bits(a.last_access, b.last_access) &&
         same_bits(a.valence, b.valence) && same_bits(a.certainty, b.certainty) &&
         a.consolidation_status == b.consolidation_status && a.memory_type == b.memory_type &&
         a.namespace_ == b.namespace_ && a.access_count == b.access_count && a.domain == b.domain &&
         a.source == b.source && a.emotional_state == b.emotional_state;
}

// One row as vouch_for_written read it; `row` none when the row is
// tombstoned, `found` false when there is no row the cache could hold.
struct ReadAgain {
  int64_t rowid = 0;
  std::string rid;
  bool found = false;
  std::optional<ScoringRow> row;
};

// The statement's next row; none past the last.
Result<std::optional<ReadAgain>> read_again(sql::Stmt& st) {
  KD_TRY(bool has, st.step());
  if (!has) return std::optional<ReadAgain>{};
  ReadAgain out;
  out.rowid = st.get_int(14);
  if (st.column_type(0) != SQLITE_TEXT) return std::optional<ReadAgain>{std::move(out)};
  out.rid = st.get_text(0);
  out.found = true;
  if (st.column_type(6) == SQLITE_TEXT && st.get_text_view(6) == "tombstoned")
    return std::optional<ReadAgain>{std::move(out)};
  // A row the open would refuse is left unknown.
  Result<ScoringRow> row = scoring_row_from(st);
  if (row.ok())
    out.row = std::move(*row);
  else
    out.found = false;
  return std::optional<ReadAgain>{std::move(out)};
}

// The rows at `rowids` (ascending, each listed, found or not), then those of
// `rids` not read already, in one snapshot: a rowid and a rid read apart
// could otherwise name one row twice. A run of consecutive rowids (a batch
// of records) is one read of the range.
Result<std::vector<ReadAgain>> read_all_again(sql::Connection& conn, std::span<const int64_t> rowids,
                                              std::span<const std::string> rids) {
  std::vector<ReadAgain> reads;
  reads.reserve(rowids.size() + rids.size());
  sql::ReadTransaction snapshot(conn);
  KD_TRY_STATUS(snapshot.begun());
  // Rowids from..to, none of them a row (to may be below from: none).
  const auto missing = [&](int64_t from, int64_t to) {
    if (from > to) return;
    for (int64_t r = from;; ++r) {
      reads.push_back(ReadAgain{r, {}, false, std::nullopt});
      if (r == to) break;
    }
  };
  for (size_t i = 0; i < rowids.size();) {
    size_t j = i + 1;
    while (j < rowids.size() && rowids[j - 1] < std::numeric_limits<int64_t>::max() && rowids[j] == rowids[j - 1] + 1)
      ++j;
    const int64_t first = rowids[i];
    const int64_t last = rowids[j - 1];
    KD_TRY(sql::Stmt st,
           conn.prepare(std::string(kScoringColumns) + "WHERE rowid >= ?1 AND rowid <= ?2 ORDER BY rowid"));
    st.bind(1, first);
    st.bind(2, last);
    int64_t next = first;  // the first rowid of the run not listed yet
    bool through = false;
    for (;;) {
      KD_TRY(std::optional<ReadAgain> r, read_again(st));
      if (!r) break;
      if (r->rowid < next || r->rowid > last) continue;
      if (r->rowid > next) missing(next, r->rowid - 1);
      const int64_t at = r->rowid;
      reads.push_back(std::move(*r));
      if (at == last) {
        through = true;
        break;
      }
      next = at + 1;
    }
    if (!through) missing(next, last);
    i = j;
  }
  std::vector<std::string> read_rids;
  for (const ReadAgain& r : reads)
    if (r.found) read_rids.push_back(r.rid);
  std::sort(read_rids.begin(), read_rids.end());
  for (const std::string& rid : rids) {
    if (std::binary_search(read_rids.begin(), read_rids.end(), rid)) continue;
    KD_TRY(sql::Stmt st, conn.prepare(std::string(kScoringColumns) + "WHERE rid = ?1"));
    st.bind(1, rid);
    KD_TRY(std::optional<ReadAgain> r, read_again(st));
    if (r && r->found) reads.push_back(std::move(*r));
  }
  return reads;
}
}  // namespace

Status ScoringCache::vouch_for_written(sql::Connection& writer) {
  std::vector<int64_t> rowids;
  std::vector<std::string> rids;
  {
    std::lock_guard rl(rowid_mu_);
    rids.swap(recheck_);
    recheck_distinct_ = 0;
    rowids.swap(written_);
    written_distinct_ = 0;
  }
  if (rowids.empty() && rids.empty()) return {};
  std::sort(rowids.begin(), rowids.end());
  rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
  std::sort(rids.begin(), rids.end());
  rids.erase(std::unique(rids.begin(), rids.end()), rids.end());
  // Every read first, with no lock of the cache held; then what they found,
  // row by row, against what the cache holds at that point.
  KD_TRY(std::vector<ReadAgain> reads, read_all_again(writer, rowids, rids));
  // Shared: the rows are only read, and a recall's own scans go on beside.
  std::shared_lock lock(mu_);
  std::lock_guard rl(rowid_mu_);
  const auto by_rowid = [](const std::pair<int64_t, const ScoringEntry*>& e, int64_t r) { return e.first < r; };
  // Rowids listed or unlisted all at once afterwards: one at a time would
  // move the whole list each time.
  std::vector<int64_t> unlisted;
  RowidEntries listed_now;
  std::vector<int64_t> out_now;
  std::vector<int64_t> vouched;
  for (const ReadAgain& r : reads) {
    auto at = std::lower_bound(by_rowid_.begin(), by_rowid_.end(), r.rowid, by_rowid);
    const bool listed = at != by_rowid_.end() && at->first == r.rowid;
    // What the rowid names now, unless it names a row the cache still holds.
    const bool free = !listed || at->second == nullptr || buried_at_.contains(at->second);
    if (!r.found) {
      // No row the cache could hold: a rowid dropped is no longer counted,
      // and stays unknown.
      if (listed && at->second == nullptr) {
        unlisted.push_back(r.rowid);
        vouched.push_back(r.rowid);
      }
      continue;
    }
    auto it = rows_.find(r.rid);
    if (!r.row) {
      // Tombstoned, and the cache holds none of it: out of every test.
      if (it != rows_.end() || !free) continue;
      if (listed) unlisted.push_back(r.rowid);
      out_now.push_back(r.rowid);
      vouched.push_back(r.rowid);
      continue;
    }
    if (it == rows_.end() || !same_row(it->second, *r.row)) continue;
    const ScoringEntry* entry = &*it;
    if (listed && at->second != entry) {
      if (!free) continue;
      if (at->second == nullptr) --null_rowids_;
      at->second = entry;
    } else if (!listed) {
      listed_now.emplace_back(r.rowid, entry);
    }
    vouched.push_back(r.rowid);
    changed_.erase(entry);
  }
  if (vouched.empty()) return {};
  ++rowid_epoch_;
  const auto ascending = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(unlisted.begin(), unlisted.end());
  std::sort(vouched.begin(), vouched.end());
  std::sort(out_now.begin(), out_now.end());
  std::sort(listed_now.begin(), listed_now.end(), ascending);
  if (!unlisted.empty()) {
    std::erase_if(by_rowid_, [&](const std::pair<int64_t, const ScoringEntry*>& e) {
      if (!std::binary_search(unlisted.begin(), unlisted.end(), e.first)) return false;
      if (e.second == nullptr) --null_rowids_;
      return true;
    });
  }
  if (!listed_now.empty()) {
    const size_t before = by_rowid_.size();
    by_rowid_.insert(by_rowid_.end(), listed_now.begin(), listed_now.end());
    std::inplace_merge(by_rowid_.begin(), by_rowid_.begin() + static_cast<std::ptrdiff_t>(before), by_rowid_.end(),
                       ascending);
  }
  std::erase_if(learnt_, [&](int64_t rowid) { return std::binary_search(vouched.begin(), vouched.end(), rowid); });
  if (!out_now.empty()) {
    const size_t before = tombstoned_.size();
    tombstoned_.insert(tombstoned_.end(), out_now.begin(), out_now.end());
    std::inplace_merge(tombstoned_.begin(), tombstoned_.begin() + static_cast<std::ptrdiff_t>(before),
                       tombstoned_.end());
    tombstoned_.erase(std::unique(tombstoned_.begin(), tombstoned_.end()), tombstoned_.end());
  }
  return {};
}

void ScoringCache::on_row_change(void* cache, int op, const char* db, const char* table, sqlite3_int64 rowid) {
  if (std::strcmp(table, "memories") != 0 || std::strcmp(db, "main") != 0) return;
  auto* self = static_cast<ScoringCache*>(cache);
  {
    std::lock_guard rl(self->rowid_mu_);
    if (self->access_rowid_) {
      const bool first = !std::exchange(self->access_seen_, true);
      if (first && op == SQLITE_UPDATE && rowid == *self->access_rowid_) return;
    }
  }
  self->drop_rowid(rowid);
}

ScoringCache::AccessWrite::AccessWrite(ScoringCache& cache, int64_t rowid) : cache_(cache) {
  std::lock_guard rl(cache_.rowid_mu_);
  cache_.access_rowid_ = rowid;
  cache_.access_seen_ = false;
}

ScoringCache::AccessWrite::~AccessWrite() {
  std::lock_guard rl(cache_.rowid_mu_);
  cache_.access_rowid_.reset();
  cache_.access_seen_ = false;
}

bool ScoringCache::note_access(const std::string& rid, double last_access, double half_life) {
  std::unique_lock lock(mu_);
  auto it = rows_.find(rid);
  if (it == rows_.end()) return false;
  ScoringRow& row = it->second;
  row.last_access = last_access;
  row.half_life = half_life;
  if (row.access_count < INT32_MAX) ++row.access_count;
  refresh_locked(table_.find(rid, cache_detail::RidTable::hash(rid))->pos);
  return true;
}

void ScoringCache::mark_consolidated(const std::string& rid, double factor) {
  update(rid, [&](ScoringRow& row) {
    row.consolidation_status = "consolidated";
    row.importance *= factor;
  });
}

bool ScoringCache::update(const std::string& rid, const std::function<void(ScoringRow&)>& fn) {
  std::unique_lock lock(mu_);
  auto it = rows_.find(rid);
  if (it == rows_.end()) return false;
  changed_locked(&*it);
  fn(it->second);
  refresh_locked(table_.find(rid, cache_detail::RidTable::hash(rid))->pos);
  return true;
}

std::optional<ScoringRow> ScoringCache::get(const std::string& rid) const {
  std::shared_lock lock(mu_);
  auto it = rows_.find(rid);
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

size_t ScoringCache::size() const {
  std::shared_lock lock(mu_);
  return rows_.size();
}

void ScoringCache::attach_index(const std::shared_ptr<const HnswIndex>& index) {
  std::unique_lock lock(mu_);
  if (attached_locked(index)) return;
  bool follow = index && index_id_ != 0 && index->parent_id() == index_id_ && cols_.qdim == index->dim();
  index_ = index;
  if (follow)
    follow_locked(*index);
  else
    rebuild_locked();
}

bool ScoringCache::attached_to(const std::shared_ptr<const HnswIndex>& index) const {
  std::shared_lock lock(mu_);
  return attached_locked(index);
}

bool ScoringCache::attached_locked(const std::shared_ptr<const HnswIndex>& index) const {
  return !index_.owner_before(index) && !index.owner_before(index_);
}

// Positions in slot order: a scan that compares the query with the rows'
// vectors then reads the index's storage front to back.
void ScoringCache::rebuild_locked() {
  std::vector<std::pair<uint32_t, const ScoringEntry*>> order;
  order.reserve(rows_.size());
  std::shared_ptr<const HnswIndex> index = index_.lock();
  for (const ScoringEntry& e : rows_)
    order.emplace_back(index ? live_slot(*index, e.first) : ScoringColumns::kNoSlot, &e);
  if (index) std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  cols_ = ScoringColumns{};
  cols_.qdim = index ? index->dim() : 0;
  // Sized once: grown row by row, each column left every smaller buffer it
  // outgrew behind in the heap, about as much again as the columns
  // themselves, resident for the engine's life.
  const size_t n = order.size();
  cols_.entry.reserve(n);
  cols_.importance.reserve(n);
  cols_.valence.reserve(n);
  cols_.created_at.reserve(n);
  cols_.last_access.reserve(n);
  cols_.half_life.reserve(n);
  cols_.status.reserve(n);
  cols_.slot.reserve(n);
  cols_.qvec.reserve(n * cols_.qdim);
  cols_.qscale.reserve(n);
  cols_.qerr.reserve(n);
  index_id_ = index ? index->id() : 0;
  pos_by_slot_.assign(index ? index->slot_count() : 0, kNoPosition);
  unslotted_.clear();
  table_.clear(order.size());
  for (const auto& [slot, e] : order) {
    append_locked(*e);
    set_slot_locked(static_cast<uint32_t>(cols_.size() - 1), slot, index.get(), false);
  }
  cols_.layout = next_layout();
  if (index) copy_positions(*index);
}

void ScoringCache::copy_positions(const HnswIndex& index) {
  const size_t n = cols_.size();
  auto copy_range = [&](size_t first, size_t end) {
    for (size_t pos = first; pos < end; ++pos) {
      const uint32_t slot = cols_.slot[pos];
      int8_t* q = cols_.qvec.data() + pos * cols_.qdim;
      std::span<const float> v;
      if (slot != ScoringColumns::kNoSlot && cols_.qdim != 0) v = index.vector_at(slot);
      if (!v.empty() && v.size() == cols_.qdim) {
        std::tie(cols_.qscale[pos], cols_.qerr[pos]) = quantize_vector(v, q);
      } else {
        std::fill_n(q, cols_.qdim, int8_t{0});
        cols_.qscale[pos] = cols_.qerr[pos] = std::numeric_limits<double>::quiet_NaN();
      }
    }
  };
  // A store of a million rows takes seconds on one thread, all of them under
  // the exclusive lock a recall waits for.
  const size_t threads =
      std::min<size_t>({std::max<unsigned>(1, std::thread::hardware_concurrency()), kMaxCopyThreads,
                        (n + kMinCopyRowsPerThread - 1) / kMinCopyRowsPerThread});
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(copy_range, n * t / threads, n * (t + 1) / threads);
    } catch (const std::system_error&) {
      // This thread makes the copies no helper took.
      for (size_t u = t; u < threads; ++u) copy_range(n * u / threads, n * (u + 1) / threads);
      break;
    }
  }
  copy_range(0, threads == 0 ? n : n / threads);
  for (std::thread& t : helpers) t.join();
}

// Only the rows a compaction changed get here again, so the slot's vector is
// read afresh every time: a slot can hold a new vector (a reused slot, a
// replaced vector) while its number stays the same.
void ScoringCache::follow_locked(const HnswIndex& index) {
  using cache_detail::RidTable;
  std::vector<uint32_t> touched;
  auto touch_rid = [&](std::string_view rid) {
    if (const cache_detail::RidSlot* s = table_.find(rid, RidTable::hash(rid))) touched.push_back(s->pos);
  };
  for (const std::string& rid : unslotted_) touch_rid(rid);
  // A rid that gained, lost or changed a slot or a vector has its new slot
  // or its old one (or both) among the changed slots: the old holder is
  // found by slot, the new one by the rid the slot now names.
  for (uint32_t slot : index.changed_slots()) {
    if (slot < pos_by_slot_.size() && pos_by_slot_[slot] != kNoPosition) touched.push_back(pos_by_slot_[slot]);
    if (slot < index.slot_count()) touch_rid(index.rid_at(slot));
  }
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  if (pos_by_slot_.size() < index.slot_count()) pos_by_slot_.resize(index.slot_count(), kNoPosition);
  for (uint32_t pos : touched) set_slot_locked(pos, live_slot(index, cols_.entry[pos]->first), &index);
  index_id_ = index.id();
  unslotted_.clear();
}

void ScoringCache::set_slot_locked(uint32_t pos, uint32_t slot, const HnswIndex* index, bool copy) {
  uint32_t old = cols_.slot[pos];
  // The slot may have passed to a position already set: only this
  // position's own entry is cleared.
  if (old != ScoringColumns::kNoSlot && old < pos_by_slot_.size() && pos_by_slot_[old] == pos)
    pos_by_slot_[old] = kNoPosition;
  cols_.slot[pos] = slot;
  int8_t* q = cols_.qvec.data() + static_cast<size_t>(pos) * cols_.qdim;
  double scale = std::numeric_limits<double>::quiet_NaN(), err = scale;
  if (slot != ScoringColumns::kNoSlot && index) {
    if (slot >= pos_by_slot_.size()) pos_by_slot_.resize(static_cast<size_t>(slot) + 1, kNoPosition);
    pos_by_slot_[slot] = pos;
  }
  if (!copy) return;
  std::span<const float> v;
  if (slot != ScoringColumns::kNoSlot && index && cols_.qdim != 0) v = index->vector_at(slot);
  if (!v.empty() && v.size() == cols_.qdim)
    std::tie(scale, err) = quantize_vector(v, q);
  else
    std::fill_n(q, cols_.qdim, int8_t{0});
  cols_.qscale[pos] = scale;
  cols_.qerr[pos] = err;
}

void ScoringCache::append_locked(const ScoringEntry& e) {
  auto pos = static_cast<uint32_t>(cols_.entry.size());
  cols_.entry.push_back(&e);
  cols_.importance.push_back(e.second.importance);
  cols_.valence.push_back(e.second.valence);
  cols_.created_at.push_back(e.second.created_at);
  cols_.last_access.push_back(e.second.last_access);
  cols_.half_life.push_back(e.second.half_life);
  cols_.status.push_back(cached_status(e.second.consolidation_status));
  cols_.slot.push_back(ScoringColumns::kNoSlot);
  cols_.qvec.resize(cols_.qvec.size() + cols_.qdim);
  cols_.qscale.push_back(std::numeric_limits<double>::quiet_NaN());
  cols_.qerr.push_back(std::numeric_limits<double>::quiet_NaN());
  count_band(cols_, pos, 1);
  table_.insert(&e, pos, cache_detail::RidTable::hash(e.first));
}

void ScoringCache::refresh_locked(uint32_t pos) {
  const ScoringRow& row = cols_.entry[pos]->second;
  count_band(cols_, pos, -1);
  cols_.importance[pos] = row.importance;
  cols_.valence[pos] = row.valence;
  cols_.created_at[pos] = row.created_at;
  cols_.last_access[pos] = row.last_access;
  cols_.half_life[pos] = row.half_life;
  cols_.status[pos] = cached_status(row.consolidation_status);
  count_band(cols_, pos, 1);
}

// The last position moves into the freed one.
void ScoringCache::erase_position_locked(uint32_t pos) {
  auto last = static_cast<uint32_t>(cols_.entry.size() - 1);
  count_band(cols_, pos, -1);
  if (uint32_t slot = cols_.slot[pos]; slot != ScoringColumns::kNoSlot && slot < pos_by_slot_.size())
    pos_by_slot_[slot] = kNoPosition;
  if (pos != last) {
    if (uint32_t slot = cols_.slot[last]; slot != ScoringColumns::kNoSlot && slot < pos_by_slot_.size())
      pos_by_slot_[slot] = pos;
    cols_.entry[pos] = cols_.entry[last];
    cols_.importance[pos] = cols_.importance[last];
    cols_.valence[pos] = cols_.valence[last];
    cols_.created_at[pos] = cols_.created_at[last];
    cols_.last_access[pos] = cols_.last_access[last];
    cols_.half_life[pos] = cols_.half_life[last];
    cols_.status[pos] = cols_.status[last];
    cols_.slot[pos] = cols_.slot[last];
    std::copy_n(cols_.qvec.data() + static_cast<size_t>(last) * cols_.qdim, cols_.qdim,
                cols_.qvec.data() + static_cast<size_t>(pos) * cols_.qdim);
    cols_.qscale[pos] = cols_.qscale[last];
    cols_.qerr[pos] = cols_.qerr[last];
    const std::string& moved = cols_.entry[pos]->first;
    table_.find(moved, cache_detail::RidTable::hash(moved))->pos = pos;
  }
  cols_.entry.pop_back();
  cols_.importance.pop_back();
  cols_.valence.pop_back();
  cols_.created_at.pop_back();
  cols_.last_access.pop_back();
  cols_.half_life.pop_back();
  cols_.status.pop_back();
  cols_.slot.pop_back();
  cols_.qvec.resize(cols_.qvec.size() - cols_.qdim);
  cols_.qscale.pop_back();
  cols_.qerr.pop_back();
  cols_.layout = next_layout();
}

void ScoringCache::insert_locked(const std::string& rid, ScoringRow row) {
  auto [it, inserted] = rows_.insert_or_assign(rid, std::move(row));
  changed_locked(&*it);
  if (!inserted) {
    refresh_locked(table_.find(rid, cache_detail::RidTable::hash(rid))->pos);
    return;
  }
  append_locked(*it);
  cols_.layout = next_layout();
  std::shared_ptr<const HnswIndex> index = index_.lock();
  if (index) {
    set_slot_locked(static_cast<uint32_t>(cols_.size() - 1), live_slot(*index, rid), index.get());
  } else if (index_id_ != 0) {
    // Its slot stays unknown until the next attach; more such rows than the
    // cache holds would make following a copy dearer than a full pass.
    unslotted_.push_back(rid);
    if (unslotted_.size() > rows_.size()) {
      index_id_ = 0;
      unslotted_.clear();
      unslotted_.shrink_to_fit();
    }
  }
}

// Three passes over the batch: hash every rid and fetch its probe's first
// slot; probe, and fetch the candidate row; confirm each candidate against
// its rid (a full look-up in the rare case a tag matched a foreign row).
void ScoringCache::find_many_locked(std::span<const std::string* const> rids, std::span<const uint64_t> hashes,
                                    std::vector<const cache_detail::RidSlot*>& found) const {
  using cache_detail::RidTable;
  std::vector<uint64_t> computed;
  if (hashes.empty() && !rids.empty()) {
    computed.resize(rids.size());
    for (size_t i = 0; i < rids.size(); ++i) computed[i] = RidTable::hash(*rids[i]);
    hashes = computed;
  }
  for (size_t i = 0; i < rids.size(); ++i)
    if (const cache_detail::RidSlot* home = table_.home(hashes[i])) __builtin_prefetch(home);
  for (size_t i = 0; i < rids.size(); ++i) {
    found[i] = table_.probe(hashes[i]);
    if (!found[i]) continue;
    const char* bytes = reinterpret_cast<const char*>(found[i]->entry);
    for (size_t off = 0; off < sizeof(ScoringEntry); off += 64) __builtin_prefetch(bytes + off);
  }
  for (size_t i = 0; i < rids.size(); ++i) {
    if (found[i] && found[i]->entry->first != *rids[i]) found[i] = table_.find(*rids[i], hashes[i]);
  }
}

std::vector<std::optional<uint32_t>> ScoringCache::slots_of(std::span<const std::string* const> rids,
                                                            const std::shared_ptr<const HnswIndex>& index) const {
  std::shared_lock lock(mu_);
  std::vector<std::optional<uint32_t>> out(rids.size());
  if (!attached_locked(index)) return out;
  std::vector<const cache_detail::RidSlot*> found(rids.size());
  find_many_locked(rids, {}, found);
  for (size_t i = 0; i < rids.size(); ++i)
    if (found[i]) out[i] = cols_.slot[found[i]->pos];
  return out;
}

namespace cache_detail {

void RidTable::clear(size_t expected) {
  size_t capacity = 16;
  while (capacity < expected * 2) capacity <<= 1;
  slots_.assign(capacity, RidSlot{});
  mask_ = capacity - 1;
  size_ = 0;
}

void RidTable::grow() {
  std::vector<RidSlot> old = std::move(slots_);
  slots_.assign(std::max<size_t>(16, old.size() * 2), RidSlot{});
  mask_ = slots_.size() - 1;
  for (const RidSlot& s : old) {
    if (!s.entry) continue;
    size_t i = s.tag & mask_;
    while (slots_[i].entry) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

void RidTable::insert(const ScoringEntry* entry, uint32_t pos, uint64_t h) {
  if ((size_ + 1) * 2 > slots_.size()) grow();
  uint32_t tag = tag_of(h);
  size_t i = tag & mask_;
  while (slots_[i].entry) i = (i + 1) & mask_;
  slots_[i] = RidSlot{entry, pos, tag};
  ++size_;
}

RidSlot* RidTable::find(std::string_view rid, uint64_t h) {
  if (slots_.empty()) return nullptr;
  uint32_t tag = tag_of(h);
  for (size_t i = tag & mask_;; i = (i + 1) & mask_) {
    RidSlot& s = slots_[i];
    if (!s.entry) return nullptr;
    if (s.tag == tag && s.entry->first == rid) return &s;
  }
}

const RidSlot* RidTable::probe(uint64_t h) const {
  if (slots_.empty()) return nullptr;
  uint32_t tag = tag_of(h);
  for (size_t i = tag & mask_;; i = (i + 1) & mask_) {
    const RidSlot& s = slots_[i];
    if (!s.entry) return nullptr;
    if (s.tag == tag) return &s;
  }
}

// Backward-shift deletion: every later slot of the run whose probe starts
// at or before the freed one moves into it, so no probe ever stops early.
void RidTable::erase(RidSlot* slot) {
  size_t i = static_cast<size_t>(slot - slots_.data());
  for (size_t j = (i + 1) & mask_; slots_[j].entry; j = (j + 1) & mask_) {
    size_t home = slots_[j].tag & mask_;
    bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = RidSlot{};
  --size_;
}

}  // namespace cache_detail

}  // namespace keldarium
