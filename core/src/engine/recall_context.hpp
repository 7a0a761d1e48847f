// What the stages of one recall share: the call's arguments, the weights,
// clock and mood fixed at its start, the search-state snapshot every stage
// reads, and the helpers that turn a scoring-cache row into a scored result
// and look up stored vectors. Internal to the recall files.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/scoring.hpp"
#include "engine/cache.hpp"
#include "engine/recall_filters.hpp"
#include "engine/recall_types.hpp"
#include "knowledge/graph_index.hpp"
#include "vector/hnsw.hpp"

namespace keldarium {

class Keldarium;
struct SearchState;

inline constexpr const char* kRecallTarget = "keldarium::engine::recall";

// a × b, or the largest size_t when the product does not fit.
inline size_t saturating_mul(size_t a, size_t b) {
  if (a != 0 && b > std::numeric_limits<size_t>::max() / a) return std::numeric_limits<size_t>::max();
  return a * b;
}

struct RecallContext {
  Keldarium& engine;
  std::span<const float> query;
  size_t top_k = 0;
  RecallFilters filters;
  std::optional<std::string> query_text;
  bool expand_entities = false;
  LearnedWeights weights;
  double now = 0.0;
  double mood = 0.0;
  // One snapshot for the whole call; its cold index also serves as the
  // in-memory copy of the stored vectors of the memories it holds.
  std::shared_ptr<SearchState> state;
  std::shared_ptr<const HnswIndex> cold;
};

// Ids copied into shared blocks, one allocation per block rather than one
// per id. A view it hands out stays valid while any arena holding its block
// lives: copies share the blocks, and absorb takes another arena's blocks.
// An arena may also hold the owner of ids it did not copy (an immutable
// index whose stored ids the views name), for as long as it holds blocks.
class RidArena {
 public:
  // Inline: a scan adds an id for nearly every row of the store.
  std::string_view add(std::string_view rid) {
    if (rid.size() > left_) grow(rid.size());
    if (!rid.empty()) std::memcpy(next_, rid.data(), rid.size());
    std::string_view out(next_, rid.size());
    next_ += rid.size();
    left_ -= rid.size();
    return out;
  }
  // Views of ids `owner` keeps unchanged while it lives stay valid while
  // this arena, or one that absorbs it, does.
  void hold(std::shared_ptr<const void> owner);
  void absorb(RidArena&& other);

 private:
  static constexpr size_t kBlockBytes = 64 * 1024;
  // A new block of at least `bytes`.
  void grow(size_t bytes);
  std::vector<std::shared_ptr<char[]>> blocks_;
  std::vector<std::shared_ptr<const void>> held_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

// A rescue hit before it becomes a result: its similarity and its composite
// score, computed as score_candidate computes them. At scale the rescue
// finds most of the store, and the early drop keeps only the few that can
// still reach the answer, so only those are built into results.
struct RescueHit {
  std::string_view rid;  // held by the hits' arena
  double similarity = 0.0;
  double score = 0.0;
};

// The ids of the results dropped from the list, in the order they were
// dropped. At scale nearly all are rescue hits that the early drop never
// built: those stay in the hits' own array, which is taken over whole with
// the places of the few that were built, rather than each id copied out
// again. Every view is held by the list's arena.
class DroppedIds {
 public:
  void push_back(std::string_view rid) { loose_.push_back(rid); }
  // Every one of `hits` but those at `built` (ascending places) is dropped,
  // after the ids dropped so far.
  void add_hits(std::vector<RescueHit> hits, std::vector<size_t> built);
  size_t size() const { return loose_.size() + hits_.size() - built_.size(); }
  bool empty() const { return size() == 0; }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;
    const_iterator() = default;
    std::string_view operator*() const {
      return in_hits_ ? owner_->hits_[at_].rid : owner_->loose_[at_];
    }
    const_iterator& operator++() {
      ++at_;
      settle();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& o) const { return in_hits_ == o.in_hits_ && at_ == o.at_; }

   private:
    friend class DroppedIds;
    // The first id, or the end (past the last loose id) when `at` is given.
    explicit const_iterator(const DroppedIds* owner) : owner_(owner) { settle(); }
    const_iterator(const DroppedIds* owner, size_t at) : owner_(owner), at_(at) {}
    // Onto the next id at or after the place: the built hits are passed
    // over, and the loose ids dropped before the hits lead to the hits.
    void settle() {
      if (!in_hits_) {
        if (at_ != owner_->loose_before_hits_ || owner_->hits_.empty()) return;
        in_hits_ = true;
        at_ = 0;
      }
      const std::vector<size_t>& built = owner_->built_;
      while (at_ < owner_->hits_.size() && built_ < built.size() && built[built_] == at_) {
        ++at_;
        ++built_;
      }
      if (at_ == owner_->hits_.size()) {
        in_hits_ = false;
        at_ = owner_->loose_before_hits_;
      }
    }
    const DroppedIds* owner_ = nullptr;
    bool in_hits_ = false;
    size_t at_ = 0;     // in loose_ or hits_
    size_t built_ = 0;  // the first of built_ not yet passed
  };
  const_iterator begin() const { return const_iterator(this); }
  const_iterator end() const { return const_iterator(this, loose_.size()); }

 private:
  std::vector<std::string_view> loose_;
  // The place in loose_ at which the hits' ids come in the order.
  size_t loose_before_hits_ = 0;
  std::vector<RescueHit> hits_;
  std::vector<size_t> built_;
};

// The working list: the results so far, in the order the stages appended
// them. Results that can no longer reach the answer may be dropped from it
// (drop_unreachable_rescued); their ids stay in `dropped`, because a later
// stage adds only memories that are not yet results, and selection counts
// them in the list's length.
struct EarlyGraph;

struct ResultList : std::vector<RecallResult> {
  using std::vector<RecallResult>::vector;
  // Held by `ids`.
  DroppedIds dropped;
  RidArena ids;
  // The graph stage's expansion as the early drop found it, which the stage
  // uses again while the graph index is unchanged.
  std::shared_ptr<EarlyGraph> early_graph;

  // Results and dropped results together.
  size_t total() const { return size() + dropped.size(); }
};

// A query mood clearer than this runs the mood stage.
inline constexpr double kMoodStageThreshold = 0.5;

// The `rank` greatest of the numbers offered (NaN left out) and how many
// were offered: a heap whose top is the least of them, so that nearly every
// number is turned away by one comparison. The early drop's floor is the
// least of the greatest over several of these, which those of each hold.
class BestLeast {
 public:
  explicit BestLeast(size_t rank) : rank_(rank) {}
  // The turning away, taken by nearly every number, is kept apart from the
  // rest so that it is inlined into the loops that offer every find (which
  // the compiler, left to itself, does not do in the scan's hand-over).
  __attribute__((always_inline)) void offer(double v) {
    if (full_ && !(v > heap_.front())) {
      offered_ += std::isnan(v) ? 0 : 1;
      return;
    }
    take(v);
  }
  size_t rank() const { return rank_; }
  size_t offered() const { return offered_; }
  const std::vector<double>& held() const { return heap_; }

 private:
  void take(double v) {
    if (std::isnan(v)) return;
    ++offered_;
    if (heap_.size() < rank_) {
      heap_.push_back(v);
      if (heap_.size() == rank_) {
        std::make_heap(heap_.begin(), heap_.end(), std::greater<>());
        full_ = true;
      }
      return;
    }
    if (!(v > heap_.front())) return;
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
    heap_.back() = v;
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  }

  size_t rank_;
  size_t offered_ = 0;
  std::vector<double> heap_;
  // Holds `rank_` numbers (never, for a rank of 0).
  bool full_ = false;
};

struct RescueHits {
  std::vector<RescueHit> hits;
  RidArena ids;
  // knowledge::tail_word of each hit's id, as the scan took it, so that the
  // early drop need not read the ids again; empty when not kept in step
  // with `hits`.
  std::vector<uint64_t> tails;
  // The position in the scoring cache's columns of each hit, as the scan
  // found it under the columns' `layout`, kNoPosition for a hit found
  // otherwise (its vector read from the database), so that the early drop
  // finds a hit's graph links by position rather than by id; empty when not
  // kept in step with `hits`.
  static constexpr uint32_t kNoPosition = UINT32_MAX;
  std::vector<uint32_t> positions;
  uint64_t layout = 0;
  // The greatest scores of the first `best_of` hits at the early drop's
  // rank, taken while the scan's finds were taken over, so that the drop
  // need not walk the hits for its floor; used only while it covers every
  // hit.
  std::optional<BestLeast> best;
  size_t best_of = 0;
};

// The decay, recency and composite score of a cache row at a similarity, as
// every stage scores a candidate.
struct CandidateScore {
  double decay = 0.0;
  double recency = 0.0;
  double score = 0.0;
};
// Inline: the rescue scan scores nearly every memory of a large store. The
// form on the row's own numbers serves the scan, which reads them from the
// scoring cache's columns rather than from the row.
inline CandidateScore candidate_score(const RecallContext& ctx, double importance, double last_access,
                                      double half_life, double created_at, double valence, double similarity) {
  CandidateScore s;
  s.decay = scoring::decay(importance, last_access, half_life, ctx.now);
  s.recency = scoring::recency(created_at, ctx.now);
  s.score = scoring::adaptive_composite_score(ctx.weights, similarity, s.decay, s.recency, importance, valence,
                                              ctx.mood);
  return s;
}
inline CandidateScore candidate_score(const RecallContext& ctx, const ScoringRow& row, double similarity) {
  return candidate_score(ctx, row.importance, row.last_access, row.half_life, row.created_at, row.valence,
                         similarity);
}

// A result scored with the plain composite score and its why-texts.
RecallResult score_candidate(const RecallContext& ctx, const std::string& rid, const ScoringRow& row,
                             double similarity);
// The ids of the results so far, the dropped ones included.
TextSet result_rids(const ResultList& list);
// The same as views into the list, without a copy of each id: valid until
// the list changes.
using RidViews = std::unordered_set<std::string_view, knowledge::TextHash, std::equal_to<>>;
RidViews result_rid_views(const ResultList& list);

// A set of ids that answers "certainly not here" for most others without
// hashing them whole: one bit per id, picked from the id's last bytes (the
// random tail of a generated id). A set bit only means "ask the map".
class TailFilter {
 public:
  explicit TailFilter(size_t expected) {
    size_t bits = 64;
    while (bits < saturating_mul(expected, 16) && bits < (size_t{1} << 30)) bits <<= 1;
    shift_ = 64 - std::countr_zero(bits);
    words_.assign(bits / 64, 0);
  }
  void add(std::string_view rid) { add_tail(knowledge::tail_word(rid)); }
  // add of an id whose knowledge::tail_word is known, without reading it.
  void add_tail(uint64_t tail) {
    uint64_t b = spot(tail);
    words_[b >> 6] |= uint64_t{1} << (b & 63);
  }
  bool may_hold(std::string_view rid) const { return may_hold_tail(knowledge::tail_word(rid)); }
  // may_hold of an id whose knowledge::tail_word is known, without reading it.
  bool may_hold_tail(uint64_t tail) const {
    uint64_t b = spot(tail);
    return (words_[b >> 6] >> (b & 63) & 1) != 0;
  }

 private:
  uint64_t spot(uint64_t tail) const { return (tail * 0x9E3779B97F4A7C15ull) >> shift_; }
  int shift_ = 58;
  std::vector<uint64_t> words_;
};

// Stored vectors of a set of memories. A memory the cold index holds live is
// read from the index, which keeps exactly the vector the write stored (the
// embedding column is only rewritten by passes that rebuild the index);
// every other memory's blob is read from the database and decoded. A memory
// without a stored vector is absent.
class StoredVectors {
 public:
  std::optional<std::span<const float>> find(std::string_view rid) const;
  void put_view(std::string rid, std::span<const float> v) { map_.insert_or_assign(std::move(rid), v); }
  void put_owned(std::string rid, std::vector<float> v);

 private:
  knowledge::TextMap<std::span<const float>> map_;
  std::deque<std::vector<float>> owned_;
};
Result<StoredVectors> fetch_vectors(const RecallContext& ctx, const std::vector<std::string>& rids);

// The stages, in the order recall runs them. Each appends to the list.
// The vector stage in two steps: the index search, which reads no cache row,
// then the scoring of its hits that pass the filters, in search order, from
// the cache's rows (the caller holds the cache's shared lock).
using VectorHits = std::vector<std::pair<std::string, double>>;
Result<VectorHits> vector_search(const RecallContext& ctx, size_t fetch);
// The index search of a recall whose caller filters its candidates: when too
// few of its hits pass the filters, the nearest `fetch` of the memories that
// pass (or as many as pass at all), by a widened search or, when few pass,
// by comparing each of them with the query (`rows` and `cols` are the
// cache's, under the caller's shared lock).
Result<VectorHits> filtered_vector_search(const RecallContext& ctx, const ScoringMap& rows,
                                          const ScoringColumns& cols, size_t fetch);
void score_vector_hits(const RecallContext& ctx, const VectorHits& hits, ResultList& list);
Status rescue_stage(const RecallContext& ctx, ResultList& list);
// The rescue's hits in their compact form, in the order rescue_stage would
// append them; drop_unreachable_early builds the ones that can still reach
// the answer. `best_wanted` as for vector_and_rescue_stages.
Status rescue_hits(const RecallContext& ctx, const ResultList& list, RescueHits& out,
                   const std::function<bool()>& best_wanted = {});
// Appends every hit to the list as a result, in order. A hit whose cache
// row is gone by now (forgotten meanwhile) counts as dropped.
void build_rescue_results(const RecallContext& ctx, RescueHits hits, ResultList& list);
// The vector stage followed by the rescue's hits, with the same results as
// the two run one after the other, but the rescue's scan of the cache runs on
// the recall workers while this thread searches the index; its finds are
// checked against the list once the vector stage has filled it. False when
// neither the search nor the rescue found anything. `best_wanted`, asked
// once the vector stage is done, tells whether the early drop may want the
// hits' greatest scores (RescueHits::best; none: always): false spares the
// scan's hand-over a look at every score when the drop bounds by the graph.
Result<bool> vector_and_rescue_stages(const RecallContext& ctx, size_t fetch, ResultList& list, RescueHits& rescued,
                                      const std::function<bool()>& best_wanted = {});
Status keyword_stage(const RecallContext& ctx, ResultList& list);
// The keyword stage in two steps: its hits, which do not depend on the list
// (empty when the stage does not run), then the boost and the new hits.
std::vector<std::string> keyword_hits(const RecallContext& ctx);
Status keyword_stage(const RecallContext& ctx, const std::vector<std::string>& hits, ResultList& list);
// Memories whose text is or holds the query's, for a query whose vector is
// all zeros.
Status text_match_stage(const RecallContext& ctx, ResultList& list);
Status sentiment_stage(const RecallContext& ctx, ResultList& list);
Status cold_pass(const RecallContext& ctx, ResultList& list);
Status graph_stage(const RecallContext& ctx, ResultList& list);

// Finishing steps.
// What a result can still become by the time of selection: its score will
// be at least `least` and at most `most`; `keep` holds it whatever they
// are; `dropped_mark`, when set, is set to true if the result is dropped
// (the graph stage's mark of a memory that is in the list, which a dropped
// result still is).
struct ReachBounds {
  double least = 0.0;
  double most = 0.0;
  bool keep = false;
  bool* dropped_mark = nullptr;
};
// Drops the results that no later step can bring into the answer, over the
// list followed by the rescue's hits, with each result's own bounds (asked
// once per result, in that order, with its place in it, its id, its score
// and whether it is a rescue hit, whose memory was active then): the floor
// is the (10 × top_k + 3)-th greatest `least`, and a result whose `most` is
// below it goes, unless kept. Its id joins `dropped`, and its `dropped_mark`
// is set. The hits that stay are built into results and appended, in order,
// after the results that stay. Sound only while no later step lowers a
// score and the bounds hold.
void drop_unreachable_rescued(const RecallContext& ctx, ResultList& list, RescueHits rescued,
                              const std::function<ReachBounds(size_t, std::string_view, double, bool)>& bounds);
// Whether a list of `n` results is long enough for any to be dropped, and
// the rank of the floor's `least` among them (10 × top_k + 3).
bool droppable(const RecallContext& ctx, size_t n);
size_t drop_floor_rank(const RecallContext& ctx);
// Runs right after the rescue stage (rescue_hits): the cut above over the
// list followed by the rescue's hits, with each result's own bound of what
// it can still gain; the hits that stay are built into results and
// appended, in order. A keyword hit (`keyword_hits`) and a NaN score always
// stay. The graph stage's expansion is known here: with a query text it
// depends only on the text, and without one on the best results, which
// stay, as long as no stage before the graph stage adds to the list (no
// keyword hits, no mood stage). A result that no memory of the expansion
// names then gains nothing there and a named one at most its own capped
// boost; otherwise any result may gain the cap.
Status drop_unreachable_early(const RecallContext& ctx, const std::vector<std::string>& keyword_hits,
                              RescueHits rescued, ResultList& list);
Status select_results(const RecallContext& ctx, ResultList& list);
// Maximal marginal relevance over the first min(10 × top_k, n) results, the
// `held` members keeping their places.
Status diversify_results(const RecallContext& ctx, ResultList& list, const std::vector<bool>& held);
Status hydrate_results(const RecallContext& ctx, ResultList& list);
Status reinforce_results(Keldarium& engine, const std::vector<RecallResult>& list);

}  // namespace keldarium
