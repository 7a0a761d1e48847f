// The early drop's plan, over shares of the list on the recall workers, and
// its application once the keyword hits are in (see recall_drop.hpp).
#include "engine/recall_drop.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>

#include "engine/mod.hpp"
#include "engine/recall_parallel.hpp"

namespace keldarium {

namespace {

// Results per share of the plan. The plan runs beside the keyword thread,
// and only gains by the workers once it would outlast that thread: below
// this many results per share, waking a worker costs more than it saves.
constexpr size_t kDropRowsPerShare = 16384;

// Ids looked up in the links together, so that their memory reads overlap.
constexpr size_t kLookupBatch = 32;

// How many hits ahead the loop asks for a hit's graph number.
constexpr size_t kNumbersAhead = 16;

// The keyword hits' filter is sized as for this many ids per hit (about a
// thousand bits each), so that a dropped id passes it by chance about once
// in a thousand.
constexpr size_t kKeywordFilterSpread = 64;

// The rank-th greatest of all the shares' numbers; none when they offered
// fewer. Only compared with (`<`), so which of +0 and −0 it is does not
// matter.
std::optional<double> merged_floor(const std::vector<BestLeast>& parts, size_t rank) {
  size_t offered = 0;
  std::vector<double> all;
  for (const BestLeast& p : parts) {
    offered += p.offered();
    all.insert(all.end(), p.held().begin(), p.held().end());
  }
  if (offered < rank) return std::nullopt;
  auto at = all.begin() + static_cast<std::ptrdiff_t>(rank - 1);
  std::nth_element(all.begin(), at, all.end(), std::greater<>());
  return *at;
}

}  // namespace

DropPlan::DropPlan(const RecallContext& ctx, const ResultList& list, std::span<const RescueHit> hits,
                   const DropGains& gains, size_t shares, std::span<const uint64_t> hit_tails,
                   const BestLeast* hit_best)
    : listed_(list.size()) {
  const size_t n = listed_ + hits.size();
  if (!droppable(ctx, n)) return;
  const size_t rank = drop_floor_rank(ctx);
  RecallPool& pool = ctx.engine.recall_pool();
  const bool graph = gains.kind == DropGains::Kind::Graph;
  if (shares == 0) {
    // Without the expansion a bound is a score, or a score plus the cap: a
    // comparison a result, cheaper done here than handed to the workers.
    size_t wanted = graph ? n / kDropRowsPerShare : 1;
    shares = wanted <= 1 ? 1 : std::min(wanted, pool.parallelism());
  }
  shares = std::min(shares, n);
  if (hit_tails.size() != hits.size()) hit_tails = {};
  auto rid_at = [&](size_t i) -> std::string_view { return i < listed_ ? list[i].rid : hits[i - listed_].rid; };
  auto score_at = [&](size_t i) { return i < listed_ ? list[i].score : hits[i - listed_].score; };
  // The scan's tails of the hits, when it kept them: their ids are not read.
  auto tail_at = [&](size_t i) {
    return i >= listed_ && !hit_tails.empty() ? hit_tails[i - listed_] : knowledge::tail_word(rid_at(i));
  };
  // With the expansion, each result's bound; without, a bound is worked out
  // from the score when asked. Every place is written before it is read.
  std::unique_ptr<double[]> most;
  // With the expansion: each result's link, read once for the links' filter
  // and kept for the dropped ones.
  std::unique_ptr<GraphLinks::Linked*[]> link;
  std::vector<BestLeast> parts;
  const bool cap = gains.kind == DropGains::Kind::Cap;
  if (!graph && hit_best && hit_best->rank() == rank) {
    // The hits' greatest scores came with them: only the list's are taken.
    parts.assign(1, BestLeast(rank));
    for (size_t i = 0; i < listed_; ++i) parts[0].offer(list[i].score);
    parts.push_back(*hit_best);
  } else if (!graph) {
    parts.assign(shares, BestLeast(rank));
    recall_split_rows(pool, n, shares, [&](size_t t, size_t first, size_t end) {
      BestLeast best(rank);
      for (size_t i = first; i < end; ++i) best.offer(score_at(i));
      parts[t] = std::move(best);
    });
  } else {
    most = std::make_unique_for_overwrite<double[]>(n);
    parts.assign(shares, BestLeast(rank));
    GraphLinks& links = *gains.links;
    links_ = &links;
    // A hit the scan found at a position of the columns is linked as the
    // memory of the number held for that position, while the numbers are
    // for this graph index and the layout the scan saw; the list's results
    // and any other hit are looked up by id.
    std::shared_ptr<const GraphNumbers> numbers;
    if (!hits.empty() && gains.positions.size() == hits.size())
      numbers = graph_numbers(ctx, *gains.graph, gains.layout);
    std::span<const uint32_t> number_of;
    if (numbers) number_of = numbers->memory;
    // Without the numbers, most ids are turned away by their tails (from
    // the index's: the linked ids themselves are not read); with them, the
    // few ids left are looked up.
    std::optional<TailFilter> maybe_linked;
    if (!numbers) {
      maybe_linked.emplace(links.size());
      links.each(
          [&](const GraphLinks::Linked& l) { maybe_linked->add_tail(gains.graph->memory_rid_tail(l.memory)); });
    }
    link = std::make_unique_for_overwrite<GraphLinks::Linked*[]>(n);
    recall_split_rows(pool, n, shares, [&](size_t t, size_t first, size_t end) {
      std::string_view asked[kLookupBatch];
      size_t places[kLookupBatch];
      GraphLinks::Linked* found[kLookupBatch];
      size_t hashes[kLookupBatch];
      size_t k = 0;
      auto settle = [&] {
        links.find_each({asked, k}, {found, k}, {hashes, k});
        for (size_t j = 0; j < k; ++j) link[places[j]] = found[j];
        k = 0;
      };
      for (size_t i = first; i < end; ++i) {
        link[i] = nullptr;
        // The hits' numbers lie far apart in their array: each is asked for
        // a few hits ahead rather than waited for in turn.
        if (const size_t ahead = i + kNumbersAhead; numbers && ahead >= listed_ && ahead < end) {
          const uint32_t pos = gains.positions[ahead - listed_];
          if (pos < number_of.size()) __builtin_prefetch(number_of.data() + pos);
        }
        if (numbers && i >= listed_) {
          const uint32_t pos = gains.positions[i - listed_];
          if (pos != RescueHits::kNoPosition) {
            const uint32_t m = pos < number_of.size() ? number_of[pos] : GraphNumbers::kNone;
            if (m != GraphNumbers::kNone) link[i] = links.at_memory(m);
            continue;
          }
        }
        if (maybe_linked && !maybe_linked->may_hold_tail(tail_at(i))) continue;
        asked[k] = rid_at(i);
        places[k] = i;
        if (++k == kLookupBatch) settle();
      }
      settle();
      // The graph stage finds the same expansion and boosts each result it
      // names as graph_boost_range tells; the others gain nothing there.
      BestLeast best(rank);
      for (size_t i = first; i < end; ++i) {
        double score = score_at(i);
        const GraphLinks::Linked* l = link[i];
        if (!l) {
          best.offer(score);
          most[i] = score;
          continue;
        }
        GraphBoostRange boost = graph_boost_range(*gains.graph, *gains.reach, *l, gains.weight);
        double least = i >= listed_ ? boost.active : std::fmin(boost.active, boost.consolidated);
        best.offer(score + least);
        most[i] = score + std::fmax(boost.active, boost.consolidated);
      }
      parts[t] = std::move(best);
    });
  }
  // At least `rank` results end at the floor or above, so one whose score
  // cannot reach it is never among them (a NaN bound stays).
  std::optional<double> floor = merged_floor(parts, rank);
  if (!floor) return;
  cut_ = true;
  auto goes = [&](size_t i) {
    if (graph) return most[i] < *floor;
    return (cap ? score_at(i) + kGraphBoostCap : score_at(i)) < *floor;
  };
  auto mark = [&](size_t i) {
    if (graph && link[i]) link[i]->listed = true;
  };
  for (size_t i = 0; i < listed_; ++i) {
    if (!goes(i)) {
      list_stays_.push_back(i);
      continue;
    }
    dropped_.push_back(ids_.add(list[i].rid));
    mark(i);
  }
  // The hits in one pass on this thread: only which stay is written down.
  // The dropped ones are nearly all of them, and stay where they are until
  // the list takes the hits over whole. Split over the workers, the same
  // work takes two passes and two hand-overs, and costs more than it saves.
  for (size_t j = 0; j < hits.size(); ++j) {
    if (!goes(listed_ + j)) {
      hit_stays_.push_back(j);
      continue;
    }
    mark(listed_ + j);
  }
}

namespace {

// The spot of an id's tail in an index of 2^(64 − shift) slots.
size_t tail_spot(uint64_t tail, int shift) { return static_cast<size_t>((tail * 0x9E3779B97F4A7C15ull) >> shift); }

}  // namespace

DropPlan::Built DropPlan::build_hits(const RecallContext& ctx, const std::vector<RescueHit>& hits,
                                     const std::vector<size_t>& places) {
  Built out(places.size());
  if (places.empty()) return out;
  std::vector<std::string> rids;
  rids.reserve(places.size());
  for (size_t j : places) rids.emplace_back(hits[j].rid);
  std::vector<const std::string*> ptrs;
  ptrs.reserve(rids.size());
  for (const std::string& rid : rids) ptrs.push_back(&rid);
  ctx.engine.scoring_cache().find_many(ptrs, [&](size_t i, const ScoringEntry& entry) {
    out[i] = score_candidate(ctx, rids[i], entry.second, hits[places[i]].similarity);
  });
  return out;
}

void DropPlan::prepare(const RecallContext& ctx, const RescueHits& rescued, bool index) {
  if (!cut_) return;
  const std::vector<RescueHit>& hits = rescued.hits;
  stays_built_ = build_hits(ctx, hits, hit_stays_);
  if (index) index_dropped(rescued);
}

void DropPlan::index_dropped(const RescueHits& rescued) {
  if (!cut_ || !tail_index_.empty()) return;
  const std::vector<RescueHit>& hits = rescued.hits;
  const size_t dropped = hits.size() - hit_stays_.size();
  size_t slots = 16;
  while (slots < 2 * dropped) slots <<= 1;
  tail_shift_ = 64 - std::countr_zero(slots);
  tail_index_.assign(slots, 0);
  const size_t mask = slots - 1;
  const bool scan_tails = rescued.tails.size() == hits.size();
  auto stay = hit_stays_.begin();
  for (size_t j = 0; j < hits.size(); ++j) {
    if (stay != hit_stays_.end() && *stay == j) {
      ++stay;
      continue;
    }
    const uint64_t tail = scan_tails ? rescued.tails[j] : knowledge::tail_word(hits[j].rid);
    size_t p = tail_spot(tail, tail_shift_);
    while (tail_index_[p] != 0) p = (p + 1) & mask;
    tail_index_[p] = static_cast<uint32_t>(j + 1);
  }
}

std::vector<size_t> DropPlan::dropped_keyword_hits(const RescueHits& rescued,
                                                   const std::vector<std::string>& keyword_hits,
                                                   const TailFilter& maybe_hit, const RidViews& hit_set) const {
  const std::vector<RescueHit>& hits = rescued.hits;
  const bool scan_tails = rescued.tails.size() == hits.size();
  std::vector<size_t> out;
  if (!tail_index_.empty()) {
    // Each keyword hit looked up among the dropped hits of its tail.
    const size_t mask = tail_index_.size() - 1;
    for (const std::string& rid : keyword_hits) {
      const uint64_t tail = knowledge::tail_word(rid);
      for (size_t p = tail_spot(tail, tail_shift_); tail_index_[p] != 0; p = (p + 1) & mask) {
        const size_t j = tail_index_[p] - 1;
        if ((scan_tails ? rescued.tails[j] : knowledge::tail_word(hits[j].rid)) == tail && hits[j].rid == rid) {
          out.push_back(j);
          break;
        }
      }
    }
    // A keyword hit named twice is found twice.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  // Every hit is asked, by the tail the scan took when it kept them, and
  // the few that pass are then looked up among those that stay.
  for (size_t j = 0; j < hits.size(); ++j) {
    const uint64_t tail = scan_tails ? rescued.tails[j] : knowledge::tail_word(hits[j].rid);
    if (!maybe_hit.may_hold_tail(tail) || !hit_set.contains(hits[j].rid)) continue;
    if (!std::binary_search(hit_stays_.begin(), hit_stays_.end(), j)) out.push_back(j);
  }
  return out;
}

void DropPlan::apply(const RecallContext& ctx, const std::vector<std::string>& keyword_hits, RescueHits rescued,
                     ResultList& list) {
  if (!cut_) {
    build_rescue_results(ctx, std::move(rescued), list);
    return;
  }
  std::vector<RescueHit>& hits = rescued.hits;
  // The dropped keyword hits, which stay after all. Their marks in the
  // links are taken back: the plan alone set them. Their places, in order:
  // in dropped_ (the list's), in the list, and in the hits.
  std::vector<size_t> back, list_back, hits_back;
  if (!keyword_hits.empty()) {
    // Most dropped ids are turned away by their tails; the set is asked
    // only of the few that pass.
    TailFilter maybe_hit(saturating_mul(keyword_hits.size(), kKeywordFilterSpread));
    RidViews hit_set;
    for (const std::string& rid : keyword_hits) {
      maybe_hit.add(rid);
      hit_set.insert(rid);
    }
    auto list_stay = list_stays_.begin();
    for (size_t i = 0, k = 0; i < listed_; ++i) {
      if (list_stay != list_stays_.end() && *list_stay == i) {
        ++list_stay;
        continue;
      }
      if (maybe_hit.may_hold(dropped_[k]) && hit_set.contains(dropped_[k])) {
        back.push_back(k);
        list_back.push_back(i);
      }
      ++k;
    }
    hits_back = dropped_keyword_hits(rescued, keyword_hits, maybe_hit, hit_set);
  }
  if (links_) {
    for (size_t k : back)
      if (GraphLinks::Linked* l = links_->find(dropped_[k])) l->listed = false;
    for (size_t j : hits_back)
      if (GraphLinks::Linked* l = links_->find(hits[j].rid)) l->listed = false;
  }
  auto stays = [](const std::vector<size_t>& planned, const std::vector<size_t>& more) {
    if (more.empty()) return planned;
    std::vector<size_t> out;
    out.reserve(planned.size() + more.size());
    std::merge(planned.begin(), planned.end(), more.begin(), more.end(), std::back_inserter(out));
    return out;
  };
  size_t out = 0;
  for (size_t i : stays(list_stays_, list_back)) {
    if (out != i) list[out] = std::move(list[i]);
    ++out;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(out), list.end());
  auto came_back = back.begin();
  for (size_t k = 0; k < dropped_.size(); ++k) {
    if (came_back != back.end() && *came_back == k) {
      ++came_back;
      continue;
    }
    list.dropped.push_back(dropped_[k]);
  }
  list.ids.absorb(std::move(ids_));
  list.ids.absorb(std::move(rescued.ids));
  // The hits that stay, built in order: those that stay whatever the
  // keyword hits are (built ahead when prepared) among those that came
  // back. The others, with their ids, which the list's arena now holds,
  // are dropped; so is a hit whose cache row is gone by now (forgotten
  // meanwhile), after them.
  Built planned = stays_built_ ? std::move(*stays_built_) : build_hits(ctx, hits, hit_stays_);
  stays_built_.reset();
  Built more = build_hits(ctx, hits, hits_back);
  std::vector<std::string_view> gone;
  list.reserve(list.size() + planned.size() + more.size());
  size_t a = 0, b = 0;
  while (a < planned.size() || b < more.size()) {
    const bool from_planned = b == more.size() || (a < planned.size() && hit_stays_[a] < hits_back[b]);
    std::optional<RecallResult>& r = from_planned ? planned[a] : more[b];
    const size_t j = from_planned ? hit_stays_[a++] : hits_back[b++];
    if (r) {
      list.push_back(std::move(*r));
    } else {
      gone.push_back(hits[j].rid);
    }
  }
  list.dropped.add_hits(std::move(hits), stays(hit_stays_, hits_back));
  for (std::string_view rid : gone) list.dropped.push_back(rid);
}

}  // namespace keldarium
