// The importance rescue: important memories the vector search missed. It
// compares the query with every active memory whose importance reaches the
// floor, and once the store is large that floor is the default importance,
// so at scale the stage is a scan of the whole store. The scan therefore
// tests the scoring cache's columns rather than its rows, skips the store
// outright when the cache's importance bands show no row at the floor,
// splits the work across the engine's recall workers, and rules a memory
// out whenever a cheap estimate of its cosine is provably below the floor:
// from the cache's 8-bit copy of the cold index's vectors (read in slot
// order, a quarter of the bytes), else a single-precision SIMD dot product
// over the index's own vector. Only the memories no estimate can rule out
// get the exact 64-bit similarity that decides and scores them, from
// vectors held in memory rather than blobs read from SQLite, eight vectors
// at a time; where the estimates rule out next to nothing (nearly every
// memory a find), they are left out for a while. In a large store whose
// vectors lie close to a few directions, the engine's projected tier holds
// each vector's short code along them (engine/rescue_tier.hpp), which rules
// most memories out from a third of the 8-bit copy's bytes before the copy
// is read; the copies of the rest are fetched while the scan moves on. The caller, once its
// vector search is done, takes the shares' finds over in order as each
// share ends, working the shares nobody has taken meanwhile.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <type_traits>

#include "base/blob.hpp"
#include "engine/exact_cosines.hpp"
#include "engine/indices.hpp"
#include "engine/mod.hpp"
#include "engine/recall_context.hpp"
#include "engine/recall_parallel.hpp"
#include "engine/rescue_tier.hpp"
#include "engine/search_state.hpp"
#include "vector/delta.hpp"
#include "vector/distance.hpp"
#include "vector/projection.hpp"


namespace keldarium {

namespace {

// At least this many scoring-cache rows make the cache large, which lowers
// both floors.
constexpr size_t kLargeCacheRows = 5001;
constexpr double kLargeImportanceFloor = 0.5;
constexpr double kLargeCosineFloor = 0.15;
constexpr double kSmallImportanceFloor = 0.7;
constexpr double kSmallCosineFloor = 0.2;

// The single-precision estimate is trusted only between these bounds of
// ‖q‖·‖v‖: inside them no product or partial sum can overflow, and the
// absolute error of underflowing products is negligible against the margin.
constexpr double kMinEstimateNorm = 1e-30;
constexpr double kMaxEstimateNorm = 1e37;
constexpr double kFloatUnitRoundoff = 0x1p-24;

// The query as the scan needs it: its exact norm for the 64-bit similarity,
// and the error margin of the single-precision estimate. Whatever the order
// in which a kernel adds, the rounding error of a float dot product of n
// terms stays below about n·u·Σ|aᵢbᵢ| ≤ n·u·‖a‖·‖b‖; twice that, plus room
// for the norms' own rounding, bounds the error of the estimated cosine.
struct ScanQuery {
  std::span<const float> v;
  double norm = 0.0;
  double margin = 0.0;
  // For the 8-bit copies: 1/‖x‖ and ‖x‖₁/‖x‖, or NaN when the query's norm
  // lies outside the range where the copies' error bound holds.
  double inv_norm = 0.0;
  double l1_ratio = 0.0;
  // The query rounded to 8 bits for the integer comparison with the copies
  // (empty when the processor has no fast form of it or the copies' bound
  // does not hold): x ≈ step·(signed mag), each |mag| ≤ 255, and `residual`
  // bounds ‖x − step·(signed mag)‖/‖x‖.
  std::vector<uint8_t> mag;
  std::vector<uint64_t> neg;
  // The same rounded query as signed 16-bit components, where the processor
  // compares faster with the query widened once (empty otherwise).
  std::vector<int16_t> wide;
  double step_over_norm = 0.0;
  double residual = 0.0;
  double half_sqrt_dim = 0.0;
};

// Absolute room for every 64-bit rounding on the way from the 8-bit estimate
// to the exact similarity it stands for (each of order 10⁻¹³ at most).
constexpr double kQuantizedSlack = 1e-9;

// Rounds the query to 8-bit magnitudes with signs. With x = step·m + r
// (m the signed integers), a copy v ≈ s·c and its integer sum I = Σ mᵢ·cᵢ:
//   x·v = s·step·I + s·(r·c) + x·(v − s·c),
// where |r·c| ≤ ‖r‖·‖c‖ and ‖c‖ ≤ ‖v‖/s + ½√n (each cᵢ is vᵢ/s rounded), and
// |x·(v − s·c)| is within what qerr already bounds for the float sum. Over
// ‖x‖·‖v‖ the cosine is thus within
//   l1_ratio·qerr + (1 + ½√n·qscale)·‖r‖/‖x‖
// of qscale·I·step/‖x‖. The rounding of these 64-bit steps is of order
// 10⁻¹⁵ of the terms, far inside the slack; `residual` takes extra room.
void quantize_query(ScanQuery& out) {
  std::span<const float> q = out.v;
  double max_abs = 0.0;
  for (float x : q) max_abs = std::max(max_abs, std::fabs(static_cast<double>(x)));
  double step = max_abs / 255.0;
  size_t padded = (q.size() + 63) / 64 * 64;
  out.mag.assign(padded, 0);
  out.neg.assign(padded / 64, 0);
  double sq_residual = 0.0;
  for (size_t i = 0; i < q.size(); ++i) {
    double x = static_cast<double>(q[i]);
    double m = std::min(std::round(std::fabs(x) / step), 255.0);
    out.mag[i] = static_cast<uint8_t>(m);
    if (x < 0.0) out.neg[i / 64] |= uint64_t{1} << (i % 64);
    double r = std::fabs(x) - step * m;
    sq_residual += r * r;
  }
  if (vec::dot_q8_wide_kernel()) {
    out.wide.assign(padded, 0);
    for (size_t i = 0; i < q.size(); ++i)
      out.wide[i] = static_cast<int16_t>(((out.neg[i / 64] >> (i % 64)) & 1) != 0 ? -int{out.mag[i]} : int{out.mag[i]});
  }
  out.step_over_norm = step * out.inv_norm;
  out.residual = std::sqrt(sq_residual) * out.inv_norm * (1.0 + 1e-9);
  out.half_sqrt_dim = 0.5 * std::sqrt(static_cast<double>(q.size()));
}

ScanQuery make_scan_query(std::span<const float> q) {
  ScanQuery out;
  out.v = q;
  out.norm = scoring::sequential_norm(q);
  out.margin = 2.0 * static_cast<double>(q.size() + 4) * kFloatUnitRoundoff;
  double l1 = 0.0;
  for (float x : q) l1 += std::fabs(static_cast<double>(x));
  // Inside these bounds no float product or sum of the 8-bit comparison can
  // overflow, and underflowing products are far below the slack.
  bool usable = out.norm >= kMinEstimateNorm && out.norm <= 1e30;
  out.inv_norm = usable ? 1.0 / out.norm : std::numeric_limits<double>::quiet_NaN();
  out.l1_ratio = usable ? l1 / out.norm : std::numeric_limits<double>::quiet_NaN();
  if (usable && vec::dot_q8_int_kernel() && q.size() <= vec::kQ8IntMaxLength) quantize_query(out);
  return out;
}

// What one share of the scan finds.
struct ScanPart {
  RescueHits hits;                         // compared with the index's vector
  std::vector<uint64_t> tails;             // knowledge::tail_word of each hit's id
  std::vector<uint32_t> positions;         // the position of each hit in the columns
  std::vector<const std::string*> stored;  // vector to be read from the database
};

struct ScanParams {
  const RecallContext& ctx;
  const ScanQuery& query;
  const HnswIndex* cold;
  bool slots_attached;  // the cache's slot column describes `cold`
  const RecallFilters& filters;
  bool row_filters;  // a filter only the full row can answer
  double importance_floor;
  double cosine_floor;
  // The projected tier of `cold` (null when it has none yet) and the query
  // made ready for it (unusable when there is none).
  const ProjectedTier* tier;
  const vec::ProjectedQuery& projected;
  bool positions;  // each hit's position is kept (ScanPart::positions)
};

// Marks an estimate that cannot be trusted; the exact similarity decides.
constexpr float kNoEstimate = std::numeric_limits<float>::quiet_NaN();

// The single-precision cosine estimate, or kNoEstimate.
float estimate(const ScanQuery& q, std::span<const float> v, double v_sq_norm) {
  if (v.size() != q.v.size() || !(v_sq_norm > 0.0)) return kNoEstimate;
  double denom = q.norm * std::sqrt(v_sq_norm);
  if (!(denom >= kMinEstimateNorm && denom <= kMaxEstimateNorm)) return kNoEstimate;
  float dot = vec::dot_f32_kernel()(q.v.data(), v.data(), v.size());
  if (!std::isfinite(dot)) return kNoEstimate;
  return static_cast<float>(static_cast<double>(dot) / denom);
}

// True only when the similarity is certainly below the floor. The estimate
// went through a float, whose rounding (relative 2⁻²⁴ of a value at most 1
// in magnitude) the margin also covers.
bool provably_below(float estimated, const ScanQuery& q, double floor) {
  return !std::isnan(estimated) && static_cast<double>(estimated) < floor - q.margin;
}

// An estimate rules a row out only when its exact similarity is below the
// floor, so whether a row takes one changes no find; it pays when it rules
// out many. Where nearly every row clears the floor (short vectors, the low
// floor of a large store), it costs about what the exact similarity it would
// spare costs, for nothing. A share therefore estimates in rounds: when
// fewer than one in kEstimateWorth of a round's rows were ruled out, the
// next kEstimateRest rows go straight to the exact similarity.
constexpr size_t kEstimateRound = 256;
constexpr size_t kEstimateWorth = 8;
constexpr size_t kEstimateRest = 4096;

// While rows skip the estimate nearly every one is a find, and its vector
// sits somewhere else in memory: the scan asks for it this many rows ahead
// rather than waiting for each in turn. (The index's copies of the finds'
// ids, in slot order as the positions are, stream.)
constexpr size_t kPrefetchRows = 16;
// The first bytes of a vector asked for ahead; the rest streams.
constexpr size_t kPrefetchVectorBytes = 256;
constexpr size_t kCacheLine = 64;
// Rows that passed the projected tier waiting for their 8-bit copies, and
// how far ahead the tier's codes are asked for.
constexpr size_t kCopyQueue = 8;
constexpr size_t kCodesAhead = 8;

// Positions [first, end) of the columns. Importance and status come from the
// columns; the full row is read only for the rows that pass them (and only
// when a filter needs it). A row that passes every filter is compared first
// through the cache's 8-bit copy of its vector (or, without one, through a
// single-precision estimate), and only the rows those cannot rule out read
// the index's vector for the exact similarity. "Not yet a result" is asked
// by the caller, of the few rows whose similarity reaches the floor, once
// the scan is done (it runs alongside the vector search).
void scan_positions(const ScoringColumns& cols, size_t first, size_t end, const ScanParams& p, ScanPart& out) {
  static const TextSet kNoneSeen;
  const double* importance = cols.importance.data();
  const CachedStatus* status = cols.status.data();
  const size_t dim = p.query.v.size();
  // A find is named by the id the index keeps at its slot, which is the
  // row's own (the slot is the row's live one), and scored by the columns:
  // neither the row nor its id, each somewhere else in memory, is read.
  // The index, immutable once published, is held by the finds' arena.
  if (p.cold) out.hits.ids.hold(p.ctx.cold);
  auto decide = [&](size_t pos, uint32_t slot, double similarity) {
    if (similarity < p.cosine_floor) return;  // a NaN similarity passes
    const std::string_view rid = p.cold->rid_at(slot);
    out.hits.hits.push_back({rid, similarity,
                             candidate_score(p.ctx, importance[pos], cols.last_access[pos], cols.half_life[pos],
                                             cols.created_at[pos], cols.valence[pos], similarity)
                                 .score});
    out.tails.push_back(knowledge::tail_word(rid));
    if (p.positions) out.positions.push_back(static_cast<uint32_t>(pos));
  };
  // Rows of the query's length whose exact similarity is still to be taken:
  // a lane each in one pass of the kernel, then decided in scan order.
  struct Pending {
    size_t pos;
    uint32_t slot;
  };
  auto pending = exact_cosines<Pending>(
      p.query.v.data(), dim, p.query.norm,
      [&](const Pending& row, double similarity) { decide(row.pos, row.slot, similarity); });
  auto flush = [&] { pending.flush(); };
  const bool copies = p.slots_attached && cols.qdim == dim;
  // The projected tier goes first; like the estimates it rests while it
  // rules out too few rows.
  const ProjectedTier* tier = p.tier;
  const bool projected = copies && tier && p.projected.usable;
  size_t projected_tried = 0, projected_excluded = 0, projected_resting = 0;
  auto projected_out = [&](uint32_t slot) {
    if (!projected || slot >= tier->slot_count()) return false;
    const vec::ProjectedRow& row = tier->row(slot);
    if (std::isnan(row.scale)) return false;
    if (projected_resting > 0) {
      --projected_resting;
      return false;
    }
    double bound = tier->projection().bound(p.projected, tier->code(slot), row);
    bool below = bound + kQuantizedSlack < p.cosine_floor;
    projected_excluded += below;
    if (++projected_tried == kEstimateRound) {
      if (projected_excluded * kEstimateWorth < kEstimateRound) projected_resting = kEstimateRest;
      projected_tried = projected_excluded = 0;
    }
    return below;
  };
  // The kernels are looked up once, not once a row.
  const vec::Q8IntDotFn dot_q8_int = p.query.mag.empty() ? nullptr : vec::dot_q8_int_kernel();
  const vec::Q8WideDotFn dot_q8_wide = p.query.wide.empty() ? nullptr : vec::dot_q8_wide_kernel();
  const vec::Q8DotFn dot_q8 = vec::dot_q8_kernel();
  // True only when the row's similarity is certainly below the floor.
  auto ruled_out = [&](size_t pos, uint32_t slot) {
    if (copies && dot_q8_int && !std::isnan(cols.qscale[pos])) {
      // The 8-bit copy against the 8-bit query (see quantize_query).
      const int8_t* copy = cols.qvec.data() + pos * cols.qdim;
      int32_t sum = dot_q8_wide ? dot_q8_wide(p.query.wide.data(), copy, cols.qdim)
                                : dot_q8_int(p.query.mag.data(), p.query.neg.data(), copy, cols.qdim);
      double qscale = cols.qscale[pos];
      double estimated = qscale * static_cast<double>(sum) * p.query.step_over_norm;
      double bound = p.query.l1_ratio * cols.qerr[pos] + (1.0 + p.query.half_sqrt_dim * qscale) * p.query.residual;
      return estimated + bound + kQuantizedSlack < p.cosine_floor;
    }
    if (copies && !std::isnan(cols.qscale[pos])) {
      // The 8-bit copy: a cosine within l1_ratio·qerr of this estimate.
      float sum = dot_q8(p.query.v.data(), cols.qvec.data() + pos * cols.qdim, cols.qdim);
      double estimated = cols.qscale[pos] * static_cast<double>(sum) * p.query.inv_norm;
      return estimated + p.query.l1_ratio * cols.qerr[pos] + kQuantizedSlack < p.cosine_floor;
    }
    return provably_below(estimate(p.query, p.cold->vector_at(slot), p.cold->sq_norm_at(slot)), p.query,
                          p.cosine_floor);
  };
  auto admitted = [&](size_t pos) {
    return importance[pos] >= p.importance_floor && status[pos] == CachedStatus::Active;
  };
  auto prefetch = [&](size_t pos) {
    if (size_t ahead = pos + kPrefetchRows; ahead < end && admitted(ahead)) {
      // The row itself only where a filter reads it.
      if (p.row_filters) {
        const char* row = reinterpret_cast<const char*>(cols.entry[ahead]);
        __builtin_prefetch(row);
        __builtin_prefetch(row + kCacheLine);
      }
      if (uint32_t slot = p.slots_attached ? cols.slot[ahead] : ScoringColumns::kNoSlot;
          slot != ScoringColumns::kNoSlot) {
        std::span<const float> v = p.cold->vector_at(slot);
        const char* bytes = reinterpret_cast<const char*>(v.data());
        size_t n = std::min(v.size_bytes(), kPrefetchVectorBytes);
        for (size_t off = 0; off < n; off += kCacheLine) __builtin_prefetch(bytes + off);
      }
    }
  };
  size_t estimated = 0, excluded = 0, unestimated = 0;
  // A row the cheaper tests could not rule out: the 8-bit copy, or else the
  // exact similarity.
  auto compare = [&](size_t pos, uint32_t slot) {
    if (unestimated > 0) {
      --unestimated;
    } else {
      bool below = ruled_out(pos, slot);
      excluded += below;
      if (++estimated == kEstimateRound) {
        if (excluded * kEstimateWorth < kEstimateRound) unestimated = kEstimateRest;
        estimated = excluded = 0;
      }
      if (below) return;
    }
    std::span<const float> v = p.cold->vector_at(slot);
    if (v.size() != dim) {
      flush();
      decide(pos, slot, scoring::cosine_similarity_with_norm(p.query.v, p.query.norm, v));
      return;
    }
    pending.add(v.data(), Pending{pos, slot});
  };
  // The rows the projected tier lets through are few and scattered, so that
  // nothing fetches their 8-bit copies ahead of the scan: each waits here,
  // in scan order, while its copy is asked for. The tier's own codes are
  // asked for a few rows ahead as well.
  size_t waiting[kCopyQueue];
  size_t n_waiting = 0, oldest = 0;
  const size_t copy_bytes = copies ? cols.qdim : 0;
  const size_t code_bytes = projected ? tier->rank() : 0;
  // One loop for each case, so that a scan without the tier runs as it did.
  auto run = [&](auto with_tier) {
    constexpr bool kTier = decltype(with_tier)::value;
    for (size_t pos = first; pos < end; ++pos) {
      if (unestimated > kPrefetchRows) prefetch(pos);
      if constexpr (kTier) {
        if (pos + kCodesAhead < end) {
          if (uint32_t ahead = cols.slot[pos + kCodesAhead]; ahead < tier->slot_count()) {
            const char* code = reinterpret_cast<const char*>(tier->code(ahead));
            for (size_t off = 0; off < code_bytes; off += kCacheLine) __builtin_prefetch(code + off);
            __builtin_prefetch(&tier->row(ahead));
          }
        }
      }
      if (!admitted(pos)) continue;
      const ScoringEntry& entry = *cols.entry[pos];
      if (p.row_filters &&
          !rescue_candidate_filter(entry.first, entry.second, p.filters, kNoneSeen, p.importance_floor))
        continue;
      uint32_t slot = ScoringColumns::kNoSlot;
      if (p.slots_attached) {
        slot = cols.slot[pos];
      } else if (p.cold) {
        slot = p.cold->slot_of(entry.first).value_or(ScoringColumns::kNoSlot);
      }
      if (slot == ScoringColumns::kNoSlot || (!p.slots_attached && p.cold->is_deleted(slot))) {
        out.stored.push_back(&entry.first);
        continue;
      }
      if constexpr (!kTier) {
        compare(pos, slot);
      } else {
        if (projected_out(slot)) continue;
        const char* copy = reinterpret_cast<const char*>(cols.qvec.data() + pos * copy_bytes);
        for (size_t off = 0; off < copy_bytes; off += kCacheLine) __builtin_prefetch(copy + off);
        if (n_waiting == kCopyQueue) {
          size_t next = waiting[oldest];
          compare(next, cols.slot[next]);
          waiting[oldest] = pos;
          oldest = (oldest + 1) % kCopyQueue;
        } else {
          waiting[(oldest + n_waiting++) % kCopyQueue] = pos;
        }
      }
    }
    if constexpr (kTier) {
      for (size_t i = 0; i < n_waiting; ++i) {
        size_t next = waiting[(oldest + i) % kCopyQueue];
        compare(next, cols.slot[next]);
      }
    }
  };
  if (projected)
    run(std::true_type{});
  else
    run(std::false_type{});
  flush();
}

// The filter that passes most finds without a look-up gets at least a bit
// for every find (it sets aside 16 bits an expected id): with a few hundred
// results, a few hundred finds at most are looked up in vain.
constexpr size_t kAsksPerSeenBit = 16;
// Room beyond what the first share foretells: an eighth more.
constexpr size_t kReserveSlack = 8;

// Rows that pass the column tests cost a vector comparison each; the others
// almost nothing. Below this many such rows a share is not worth waking a
// worker for.
constexpr size_t kComparisonsPerShare = 1024;

// Shares per thread: finer shares even out the threads when some start late
// (the caller joins only after its vector search).
constexpr size_t kSharesPerThread = 2;

size_t rescue_shares(RecallPool& pool, size_t passing) {
  size_t wanted = passing / kComparisonsPerShare;
  return wanted <= 1 ? 1 : std::min(wanted, kSharesPerThread * pool.parallelism());
}

// The scan of the cache under one shared lock, with `alongside(rows, cols)`
// run on this thread while the recall workers scan (it must not take the
// cache's lock again; it reads rows through `rows`, `cols` or the cache's
// *_held look-ups).
// When it yields true, the finds that are not yet results of the list
// (as `alongside` left it) are appended, in scan order, and the ids whose
// vector is not in the cold index go to `stored`; false or an error drops
// them. The floors depend on the number of rows seen under the same lock.
// `best_wanted`, asked once `alongside` is done (none: always), tells
// whether the finds' greatest scores are taken for the early drop.
Result<bool> scan_cache(const RecallContext& ctx, const ScanQuery& query, const ResultList& list,
                        RescueHits& out, std::vector<std::string>& stored, double& cosine_floor,
                        const std::function<Result<bool>(const ScoringMap&, const ScoringColumns&)>& alongside,
                        const std::function<bool()>& best_wanted = {}) {
  ScoringCache& cache = ctx.engine.scoring_cache();
  // Taken before the cache's lock: the tier's codes describe the cold index
  // alone, whatever the cache holds.
  std::shared_ptr<const ProjectedTier> tier = ctx.cold ? ctx.engine.rescue_tier().for_index(*ctx.cold) : nullptr;
  Result<bool> keep = true;
  bool attached = cache.scan(ctx.cold, [&](const ScoringMap& rows, const ScoringColumns& cols, bool slots_attached) {
    bool large = rows.size() >= kLargeCacheRows;
    double importance_floor = large ? kLargeImportanceFloor : kSmallImportanceFloor;
    cosine_floor = large ? kLargeCosineFloor : kSmallCosineFloor;
    // No row reaches the importance floor: nothing to compare. Otherwise the
    // bound sizes the work.
    size_t passing = cols.active_at_least_bound(importance_floor);
    if (passing == 0) {
      keep = alongside(rows, cols);
      return slots_attached;
    }
    // Only the early drop's graph bounds read the positions.
    const bool positions_wanted = ctx.expand_entities;
    vec::ProjectedQuery projected;
    if (slots_attached && tier) projected = tier->projection().prepare(query.v);
    ScanParams params{ctx,
                      query,
                      ctx.cold.get(),
                      slots_attached,
                      ctx.filters,
                      has_row_filters(ctx.filters),
                      importance_floor,
                      cosine_floor,
                      slots_attached ? tier.get() : nullptr,
                      projected,
                      positions_wanted};
    RecallPool& pool = ctx.engine.recall_pool();
    size_t shares = rescue_shares(pool, passing);
    std::vector<ScanPart> parts(shares);
    // Set by each share as it ends: its finds are taken over while later
    // shares still run.
    std::unique_ptr<std::atomic<bool>[]> ended(new std::atomic<bool>[shares]());
    size_t n = cols.size();
    RecallPool::Job job(shares, [&](size_t t) {
      size_t first = n * t / shares, end = n * (t + 1) / shares;
      // At scale nearly every row that passes the columns is a find: room
      // for them all up front, rather than growing the finds as they come.
      ScanPart& part = parts[t];
      size_t room = std::min(end - first, passing);
      part.hits.hits.reserve(room);
      part.tails.reserve(room);
      if (positions_wanted) part.positions.reserve(room);
      scan_positions(cols, first, end, params, part);
      ended[t].store(true, std::memory_order_release);
    });
    pool.post(job);
    // Joins the shares nobody has taken, and waits for the others, however
    // this scope is left.
    struct Join {
      RecallPool& pool;
      RecallPool::Job& job;
      ~Join() { pool.wait(job); }
    } join{pool, job};
    keep = alongside(rows, cols);
    if (!keep.ok() || !*keep) return slots_attached;
    // At scale nearly every memory is a find and few are results: most ids
    // are passed by their last bytes, taken by the scan, without reading the
    // ids at all. The filter is made sparse for that many asks, so that few
    // ids are hashed whole; the runs of finds between the results go over
    // in one copy each.
    RidViews seen = result_rid_views(list);
    // Only the early drop reads the tails, and only for the graph stage's
    // links or the keyword hits: without either they are not taken over.
    const bool tails_wanted = ctx.expand_entities || ctx.query_text;
    const bool tails_in_step = tails_wanted && out.tails.size() == out.hits.size();
    if (!tails_wanted) out.tails.clear();
    // Positions are kept only under one layout of the columns.
    const bool positions_in_step = positions_wanted && out.positions.size() == out.hits.size() &&
                                   (out.hits.empty() || out.layout == cols.layout);
    if (!positions_in_step) out.positions.clear();
    out.layout = cols.layout;
    TailFilter maybe_seen(std::max(seen.size(), passing / kAsksPerSeenBit));
    for (std::string_view rid : seen) maybe_seen.add(rid);
    // The early drop's floor is taken over the finds here, while each is at
    // hand, rather than in another pass over them all; not when the drop is
    // known to bound them by the graph expansion instead, which takes its
    // own floor (and would take the same one from the finds).
    BestLeast* best = nullptr;
    out.best.reset();
    if (out.hits.empty() && (!best_wanted || best_wanted())) best = &out.best.emplace(drop_floor_rank(ctx));
    for (size_t t = 0; t < shares; ++t) {
      // Until share t has ended, this thread works the shares nobody has
      // taken, or else waits for the next share to end.
      for (;;) {
        size_t finished = pool.finished(job);
        if (ended[t].load(std::memory_order_acquire)) break;
        if (!pool.help(job)) pool.wait_finished(job, finished);
      }
      ScanPart& part = parts[t];
      const std::vector<RescueHit>& hits = part.hits.hits;
      // The shares are equal runs of positions: the first one's finds
      // foretell the others', so that the finds are seldom moved again.
      if (t == 0) {
        size_t expected = saturating_mul(hits.size(), shares);
        out.hits.reserve(out.hits.size() + expected + expected / kReserveSlack);
        if (tails_in_step) out.tails.reserve(out.hits.capacity());
        if (positions_in_step) out.positions.reserve(out.hits.capacity());
      }
      // The tails go along with the finds, for the early drop.
      auto take_run = [&](size_t from, size_t to) {
        out.hits.insert(out.hits.end(), hits.begin() + static_cast<std::ptrdiff_t>(from),
                        hits.begin() + static_cast<std::ptrdiff_t>(to));
        if (tails_in_step)
          out.tails.insert(out.tails.end(), part.tails.begin() + static_cast<std::ptrdiff_t>(from),
                           part.tails.begin() + static_cast<std::ptrdiff_t>(to));
        if (positions_in_step)
          out.positions.insert(out.positions.end(), part.positions.begin() + static_cast<std::ptrdiff_t>(from),
                               part.positions.begin() + static_cast<std::ptrdiff_t>(to));
      };
      size_t run = 0;
      for (size_t i = 0; i < hits.size(); ++i) {
        if (maybe_seen.may_hold_tail(part.tails[i]) && seen.contains(hits[i].rid)) {
          take_run(run, i);
          run = i + 1;
        } else if (best) {
          best->offer(hits[i].score);
        }
      }
      take_run(run, hits.size());
      out.ids.absorb(std::move(part.hits.ids));
      for (const std::string* rid : part.stored)
        if (!seen.contains(*rid)) stored.push_back(*rid);
    }
    if (best) out.best_of = out.hits.size();
    return slots_attached;
  });
  // The first recall over a newly published index ties the slot column to it,
  // so that the next ones read slots instead of looking rids up.
  if (!attached && ctx.cold && ctx.state->delta->cold() == ctx.cold) cache.attach_index(ctx.cold);
  return keep;
}

// Memories the cold index does not hold live (buffered in the delta index,
// archived, or written without a vector) are compared with their blobs.
Status rescue_stored(const RecallContext& ctx, const ScanQuery& query, const std::vector<std::string>& stored,
                     double cosine_floor, RescueHits& out) {
  if (stored.empty()) return {};

  // Memories the cold index does not hold live (buffered in the delta index,
  // archived, or written without a vector) are compared with their blobs.
  KD_TRY(auto blobs, read_embeddings_for_rids(ctx.engine, stored));
  ctx.engine.scoring_cache().read([&](const ScoringMap& map) {
    for (const std::string& rid : stored) {
      auto row = map.find(rid);
      auto blob = blobs.find(rid);
      if (row == map.end() || blob == blobs.end()) continue;
      std::vector<float> v = deserialize_f32(blob->second.blob);
      double similarity = scoring::cosine_similarity_with_norm(ctx.query, query.norm, v);
      if (similarity < cosine_floor) continue;
      if (out.tails.size() == out.hits.size()) out.tails.push_back(knowledge::tail_word(rid));
      if (out.positions.size() == out.hits.size()) out.positions.push_back(RescueHits::kNoPosition);
      const bool best_in_step = out.best && out.best_of == out.hits.size();
      out.hits.push_back({out.ids.add(rid), similarity, candidate_score(ctx, row->second, similarity).score});
      if (best_in_step) {
        out.best->offer(out.hits.back().score);
        out.best_of = out.hits.size();
      }
    }
    return 0;
  });
  return {};
}

}  // namespace

Status rescue_hits(const RecallContext& ctx, const ResultList& list, RescueHits& out,
                   const std::function<bool()>& best_wanted) {
  ScanQuery query = make_scan_query(ctx.query);
  std::vector<std::string> stored;
  double cosine_floor = 0.0;
  KD_TRY_STATUS(scan_cache(ctx, query, list, out, stored, cosine_floor,
                           [](const ScoringMap&, const ScoringColumns&) { return true; }, best_wanted));
  return rescue_stored(ctx, query, stored, cosine_floor, out);
}

Status rescue_stage(const RecallContext& ctx, ResultList& list) {
  RescueHits hits;
  KD_TRY_STATUS(rescue_hits(ctx, list, hits));
  build_rescue_results(ctx, std::move(hits), list);
  return {};
}

Result<bool> vector_and_rescue_stages(const RecallContext& ctx, size_t fetch, ResultList& list, RescueHits& rescued,
                                      const std::function<bool()>& best_wanted) {
  ScanQuery query = make_scan_query(ctx.query);
  std::vector<std::string> stored;
  double cosine_floor = 0.0;
  // An index that holds no vector is not a store that holds nothing: when
  // every memory is archived, the rescue's comparison with the stored
  // vectors is what finds them, as it does beside a single hot memory.
  bool searched = false;
  KD_TRY(bool scanned,
         scan_cache(ctx, query, list, rescued, stored, cosine_floor,
                    [&](const ScoringMap& rows, const ScoringColumns& cols) -> Result<bool> {
                      KD_TRY(VectorHits hits, filtered_vector_search(ctx, rows, cols, fetch));
                      searched = !hits.empty();
                      if (searched) score_vector_hits(ctx, hits, list);
                      return true;
                    },
                    best_wanted));
  if (!scanned) return false;
  KD_TRY_STATUS(rescue_stored(ctx, query, stored, cosine_floor, rescued));
  return searched || !rescued.hits.empty();
}

void build_rescue_results(const RecallContext& ctx, RescueHits hits, ResultList& list) {
  list.ids.absorb(std::move(hits.ids));
  if (hits.hits.empty()) return;
  std::vector<std::string> rids;
  rids.reserve(hits.hits.size());
  for (const RescueHit& h : hits.hits) rids.emplace_back(h.rid);
  std::vector<const std::string*> ptrs;
  ptrs.reserve(rids.size());
  for (const std::string& rid : rids) ptrs.push_back(&rid);
  list.reserve(list.size() + rids.size());
  size_t next = 0;
  ctx.engine.scoring_cache().find_many(ptrs, [&](size_t i, const ScoringEntry& entry) {
    for (; next < i; ++next) list.dropped.push_back(hits.hits[next].rid);
    list.push_back(score_candidate(ctx, rids[i], entry.second, hits.hits[i].similarity));
    ++next;
  });
  for (; next < rids.size(); ++next) list.dropped.push_back(hits.hits[next].rid);
}

}  // namespace keldarium
