// Recall's early drop. At scale the rescue finds most of the store, and only
// the few results that can still reach the answer are worth building into
// results and walking in the later stages. Each result's bound of what it
// can still gain (nothing, the graph boost's cap, or its own boost in the
// graph stage's expansion) and the floor the bounds must reach are taken
// over shares of the list on the recall workers. Only which results are
// keyword hits, which stay whatever their bound, waits for the keyword
// thread: so the drop is planned while that thread still reads, and applied
// once its ids are in. Internal to the recall files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/kept_threads.hpp"
#include "engine/recall_context.hpp"
#include "engine/recall_graph.hpp"

namespace keldarium {

// What a result can still gain between the drop and selection.
struct DropGains {
  enum class Kind {
    Nothing,  // only the keyword boost, which the keyword hits keep for
    Cap,      // up to the graph boost's cap, whatever the result
    Graph,    // its own boost in the expansion below, none when unlinked
  };
  Kind kind = Kind::Nothing;
  // For Graph: the graph stage's expansion and weight, read (under the
  // graph index's shared lock) while the plan is made.
  const knowledge::GraphIndex* graph = nullptr;
  const GraphReach* reach = nullptr;
  GraphLinks* links = nullptr;
  double weight = 0.0;
  // For Graph, when the scan kept them: the hits' positions in the scoring
  // cache's columns and the columns' layout they were taken under
  // (RescueHits::positions and layout), by which the hits' links are found
  // through the graph index's memory numbers.
  std::span<const uint32_t> positions = {};
  uint64_t layout = 0;
};

// The drop over a list followed by the rescue's hits, decided but for the
// keyword hits. The bounds of a result are as drop_unreachable_rescued asks
// them (a rescue hit was active when the scan found it, and is taken to gain
// the boost of an active memory; a result of the list may be consolidated,
// and is held to the smaller boost), and so are the floor and the cut. The
// plan does the work of every result; applying it, only that of the few
// dropped keyword hits, which stay after all.
class DropPlan {
 public:
  // Drops nothing: every hit is built.
  DropPlan() = default;
  // The bounds and the floor over `shares` even shares (0: as many as the
  // length is worth on the recall workers), then the cut. With the
  // expansion, a dropped result that its links name is marked listed in
  // them, as the graph stage would mark it. The list and the hits must be
  // those apply is given; `hit_tails`, when as long as the hits, are the
  // tails of their ids (RescueHits::tails), and `hit_best`, when given, the
  // greatest of the hits' scores (RescueHits::best, covering every hit),
  // which a plan without the expansion takes instead of walking the hits.
  DropPlan(const RecallContext& ctx, const ResultList& list, std::span<const RescueHit> hits, const DropGains& gains,
           size_t shares, std::span<const uint64_t> hit_tails = {}, const BestLeast* hit_best = nullptr);

  // Drops from the list and the hits every result the plan dropped that is
  // not one of `keyword_hits` (whose mark in the links is taken back): its
  // id joins `dropped`, the list's first, then the hits', in order. The hits
  // that stay are built and appended in order.
  void apply(const RecallContext& ctx, const std::vector<std::string>& keyword_hits, RescueHits rescued,
             ResultList& list);

  // What apply can do before the keyword hits are in, done while the
  // keyword thread still reads: the hits that stay whatever they are are
  // built now, and with `index` the dropped hits are indexed by their ids'
  // tails, so that apply looks up each keyword hit rather than asking every
  // dropped one. `hits` must be those apply is given.
  void prepare(const RecallContext& ctx, const RescueHits& hits, bool index);
  // The index of prepare alone, after a prepare without it.
  void index_dropped(const RescueHits& hits);

 private:
  // A hit built, or none when its cache row was gone.
  using Built = std::vector<std::optional<RecallResult>>;
  // The results of `hits` at `places` (ascending), as build_rescue_results
  // scores them.
  static Built build_hits(const RecallContext& ctx, const std::vector<RescueHit>& hits,
                          const std::vector<size_t>& places);
  // The places of the dropped hits that are keyword hits, ascending.
  std::vector<size_t> dropped_keyword_hits(const RescueHits& rescued, const std::vector<std::string>& keyword_hits,
                                           const TailFilter& maybe_hit, const RidViews& hit_set) const;

  bool cut_ = false;  // false: nothing is dropped
  size_t listed_ = 0;
  GraphLinks* links_ = nullptr;
  // The places of the results that stay whatever the keyword hits (the
  // list's, then the hits' counted from the first hit), in order.
  std::vector<size_t> list_stays_;
  std::vector<size_t> hit_stays_;
  // The ids of the list's results that do not stay, in order, held by
  // `ids_`. The hits that do not stay are known by hit_stays_ alone.
  std::vector<std::string_view> dropped_;
  RidArena ids_;
  // Set by prepare: the hits at hit_stays_, built.
  std::optional<Built> stays_built_;
  // Set by prepare with an index: 1 + the place of a dropped hit, 0: free,
  // at the spot of its id's tail and the slots after it.
  std::vector<uint32_t> tail_index_;
  int tail_shift_ = 64;
};

struct EarlyGraph;

// drop_unreachable_early in two steps: plan_early_drop does all that does
// not depend on the keyword hits, finish_early_drop the rest. Defined with
// the graph stage, whose expansion the plan builds.
struct EarlyDrop {
  RescueHits rescued;
  DropPlan plan;
  // The expansion the plan bounded with, which the graph stage uses again.
  std::shared_ptr<EarlyGraph> early;
  // Planned for a call without a query text, whose keyword stage finds
  // nothing: were keyword hits given all the same, the plan does not hold.
  bool planned_without_keyword_hits = false;
  size_t shares = 0;
};

// The expansion of the query text's seeds that the early drop bounds with
// depends only on the text and the graph index, not on what the vector
// search and the rescue find: it is built on a kept thread while they run.
// The drop takes it when the index is still the one it was built from, and
// builds its own otherwise, as without this. Started only for a call whose
// drop would build it (a query text, the graph stage on, a keyword boost
// that does not lower scores). `ctx` must outlive this object.
class PendingExpansion {
 public:
  explicit PendingExpansion(const RecallContext& ctx);
  // A build no thread has begun is not begun any more; one under way is
  // waited for.
  ~PendingExpansion();
  PendingExpansion(const PendingExpansion&) = delete;
  PendingExpansion& operator=(const PendingExpansion&) = delete;

  // The expansion, once: built here when the thread has not begun it
  // (or none could be had); null without one (no graph index, no seeds, or
  // nothing started).
  std::shared_ptr<EarlyGraph> take();
  // True once the thread has built an expansion (not null), before take():
  // the early drop then bounds the hits by it, not by the hits' greatest
  // scores alone. Never blocks; false while the build is not known done.
  bool built();

 private:
  void build();

  const RecallContext* ctx_ = nullptr;
  // Set by whichever of the thread and take() begins the build first.
  std::atomic<bool> claimed_{false};
  std::shared_ptr<EarlyGraph> early_;
  // Declared after what it writes, so that it is waited for before they go.
  std::optional<KeptThreads::Task> task_;
};

// The dropped hits are indexed for the keyword hits (DropPlan::prepare) only
// while `still_reading` (when given) says the keyword thread reads: once its
// ids are in, the walk over the hits that apply then takes costs less than
// the index. `built`, when given, is the query text's expansion built
// beforehand (PendingExpansion::take): taken while the graph index is still
// the one it was built from, and built again otherwise.
EarlyDrop plan_early_drop(const RecallContext& ctx, RescueHits rescued, const ResultList& list, size_t shares = 0,
                          const std::function<bool()>& still_reading = {}, std::shared_ptr<EarlyGraph> built = nullptr);
Status finish_early_drop(const RecallContext& ctx, const std::vector<std::string>& keyword_hits, EarlyDrop drop,
                         ResultList& list);

}  // namespace keldarium
