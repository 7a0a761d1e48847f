// Recall's finishing steps after the candidate stages: places kept for
// strong keyword hits that the score alone would cut, the cut to `top_k`
// (diversified by maximal marginal relevance when there are many
// candidates), hydration of the chosen memories' texts and metadata, and
// reinforcement of what recall returns.
#include <algorithm>
#include <cstdint>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/diag.hpp"
#include "base/order.hpp"
#include "engine/keyword.hpp"
#include "engine/memory_row.hpp"
#include "engine/mod.hpp"
#include "engine/oplog.hpp"
#include "engine/recall_context.hpp"
#include "time.hpp"
#include "vector/distance.hpp"

namespace keldarium {

namespace {

constexpr size_t kReservedPlaces = 3;
constexpr double kReservationLift = 0.001;
constexpr size_t kPlainCutFactor = 3;
constexpr size_t kPlainCutMinimum = 20;
constexpr size_t kPoolFactor = 10;
constexpr double kRelevanceWeight = 0.7;
constexpr double kDiversityWeight = 1.0 - kRelevanceWeight;  // 0.30000000000000004
constexpr double kNearDuplicate = 0.98;
constexpr double kHalfLifeGrowth = 1.2;
constexpr double kHalfLifeCap = 31536000.0;
constexpr double kHalfLifeWithoutRow = 604800.0;

// One pool member: its stored vector (empty when there is none) and that
// vector's sequential norm.
struct PoolVector {
  std::span<const float> v;
  double norm = 0.0;
  bool present = false;
};

// Cosine similarity of two vectors whose norms are known; the same value as
// scoring::cosine_similarity, the dot product summed left to right.
double pair_cosine(const PoolVector& a, const PoolVector& b, double dot) {
  if (a.norm == 0.0 || b.norm == 0.0) return 0.0;
  return dot / (a.norm * b.norm);
}

// Left-to-right dot products of `x` with up to four vectors at once: four
// independent sums keep the adder busy, and each is still the sequential sum.
void dots4(const PoolVector& x, const PoolVector* const* ys, size_t count, double* out) {
  double s[4] = {0, 0, 0, 0};
  size_t n[4] = {0, 0, 0, 0};
  const float* p[4] = {x.v.data(), x.v.data(), x.v.data(), x.v.data()};
  size_t common = SIZE_MAX;
  for (size_t k = 0; k < count; ++k) {
    p[k] = ys[k]->v.data();
    n[k] = std::min(x.v.size(), ys[k]->v.size());
    common = std::min(common, n[k]);
  }
  if (count == 0) return;
  const float* a = x.v.data();
  size_t i = 0;
  for (; i < common; ++i) {
    double ai = static_cast<double>(a[i]);
    s[0] += ai * static_cast<double>(p[0][i]);
    s[1] += ai * static_cast<double>(p[1][i]);
    s[2] += ai * static_cast<double>(p[2][i]);
    s[3] += ai * static_cast<double>(p[3][i]);
  }
  for (size_t k = 0; k < count; ++k) {
    for (size_t j = i; j < n[k]; ++j) s[k] += static_cast<double>(a[j]) * static_cast<double>(p[k][j]);
    out[k] = s[k];
  }
}

// The pool's vectors side by side, component-major: comp[i·stride + k] is
// component i of member k (0 beyond the members, up to the stride). Built
// only when every present vector has the same length. The kernels below
// take each member's sum left to right, one component at a time, exactly as
// a dot product of two vectors does; only the members advance side by side.
struct PoolColumns {
  size_t len = 0;
  size_t stride = 0;
  std::vector<float> comp;
};

constexpr size_t kColumnBlock = 8;

std::optional<PoolColumns> pool_columns(const std::vector<PoolVector>& vectors) {
  PoolColumns c;
  bool any = false;
  for (const PoolVector& v : vectors) {
    if (!v.present) continue;
    if (any && v.v.size() != c.len) return std::nullopt;
    c.len = v.v.size();
    any = true;
  }
  if (!any) return std::nullopt;
  c.stride = (vectors.size() + kColumnBlock - 1) / kColumnBlock * kColumnBlock;
  c.comp.assign(c.len * c.stride, 0.0f);
  for (size_t k = 0; k < vectors.size(); ++k) {
    if (!vectors[k].present) continue;
    const float* v = vectors[k].v.data();
    for (size_t i = 0; i < c.len; ++i) c.comp[i * c.stride + k] = v[i];
  }
  return c;
}


// Maximal marginal relevance over the pool. Each member's greatest
// similarity to the selected vectors is kept up to date as vectors join, so
// every step compares each member with the newest selection only; fmax over
// the same similarities gives the same maximum as comparing with all.
//
// `held` marks the pool members that keep their places: the keyword matches
// reserved within the first `top_k`, lifted there or already there. A
// reserved match is there because the words of the query are its own, and
// the diversity penalty (a reserved match is often close to what the vector
// stage put first) must not undo that. Held
// members count as selected from the start, so the free places are chosen
// against them too, and each comes back at its place in the ranking.
}  // namespace

Status diversify_results(const RecallContext& ctx, ResultList& list, const std::vector<bool>& held) {
  size_t pool = std::min(saturating_mul(kPoolFactor, ctx.top_k), list.size());
  list.resize(pool);
  if (pool == 0) return {};
  std::vector<std::string> rids;
  for (const RecallResult& r : list) rids.push_back(r.rid);
  KD_TRY(StoredVectors stored, fetch_vectors(ctx, rids));
  std::vector<PoolVector> vectors(pool);
  for (size_t i = 0; i < pool; ++i) {
    if (auto v = stored.find(list[i].rid)) vectors[i] = {*v, 0.0, true};
  }
  std::optional<PoolColumns> columns = pool_columns(vectors);
  const vec::ColumnDotsFn column_dots = vec::column_dots_kernel();
  std::vector<double> dots_by_member(columns ? columns->stride : 0);
  if (columns) {
    column_dots(nullptr, columns->comp.data(), columns->len, columns->stride, dots_by_member.data());
    for (size_t i = 0; i < pool; ++i)
      if (vectors[i].present) vectors[i].norm = std::sqrt(dots_by_member[i]);
  } else {
    for (PoolVector& v : vectors)
      if (v.present) v.norm = scoring::sequential_norm(v.v);
  }

  std::vector<bool> selected(pool, false);
  std::vector<double> max_similarity(pool, 0.0);
  std::vector<size_t> order;
  auto select = [&](size_t i) {
    selected[i] = true;
    order.push_back(i);
    if (!vectors[i].present) return;
    if (columns) {
      column_dots(vectors[i].v.data(), columns->comp.data(), columns->len, columns->stride,
                    dots_by_member.data());
      for (size_t j = 0; j < pool; ++j) {
        if (selected[j] || !vectors[j].present) continue;
        max_similarity[j] = std::fmax(max_similarity[j], pair_cosine(vectors[j], vectors[i], dots_by_member[j]));
      }
      return;
    }
    std::vector<size_t> open;
    for (size_t j = 0; j < pool; ++j)
      if (!selected[j] && vectors[j].present) open.push_back(j);
    for (size_t at = 0; at < open.size(); at += 4) {
      size_t count = std::min<size_t>(4, open.size() - at);
      const PoolVector* ys[4];
      double dots[4];
      for (size_t k = 0; k < count; ++k) ys[k] = &vectors[open[at + k]];
      dots4(vectors[i], ys, count, dots);
      for (size_t k = 0; k < count; ++k) {
        size_t j = open[at + k];
        max_similarity[j] = std::fmax(max_similarity[j], pair_cosine(vectors[j], vectors[i], dots[k]));
      }
    }
  };
  size_t held_count = 0;
  if (!held[0]) select(0);
  for (size_t i = 0; i < pool; ++i) {
    if (!held[i]) continue;
    select(i);
    ++held_count;
  }
  // Selection order of the free places; the held members are placed below.
  order.erase(std::remove_if(order.begin(), order.end(), [&](size_t i) { return held[i]; }), order.end());
  while (order.size() + held_count < ctx.top_k) {
    std::optional<size_t> best;
    double best_value = 0.0;
    for (size_t j = 0; j < pool; ++j) {
      if (selected[j] || max_similarity[j] > kNearDuplicate) continue;
      double value = kRelevanceWeight * list[j].score - kDiversityWeight * max_similarity[j];
      if (std::isnan(value)) continue;
      if (!best || value > best_value) {
        best = j;
        best_value = value;
      }
    }
    if (!best) break;
    select(*best);
  }
  ResultList chosen;
  chosen.reserve(order.size() + held_count);
  size_t next_free = 0;
  for (size_t i = 0; i < pool; ++i) {
    if (!held[i]) continue;
    // Free picks fill the places before the held member's rank; when too few
    // were found, it moves up.
    while (chosen.size() < i && next_free < order.size()) chosen.push_back(std::move(list[order[next_free++]]));
    chosen.push_back(std::move(list[i]));
  }
  while (next_free < order.size()) chosen.push_back(std::move(list[order[next_free++]]));
  list = std::move(chosen);
  return {};
}

namespace {

// A result's place in the order by score: higher scores first, NaN after
// every number, equal scores in list order. A strict total order, so a
// partial sort under it gives exactly the prefix a stable sort of the whole
// list gives.
struct Ranked {
  double score = 0.0;
  size_t at = 0;
};

bool ranks_before(const Ranked& a, const Ranked& b) {
  if (descending(a.score, b.score)) return true;
  if (descending(b.score, a.score)) return false;
  return a.at < b.at;
}

bool has_keyword_match(const RecallResult& r) {
  return std::find(r.why_retrieved.begin(), r.why_retrieved.end(), kKeywordMatchWhy) != r.why_retrieved.end();
}

}  // namespace

// At scale the stages leave thousands of results, of which only the first
// few by score can be returned: the answer is decided by the best
// min(10 × top_k, n) results, the strong keyword matches (whatever their
// score) and the list's length. So the list is never sorted whole: only its
// best min(10 × top_k + 3, n) are put in order (the three spare places
// cover the reserved matches lifted from below), and only the results that
// can still be returned are kept.
namespace {

// The score of the (10 × top_k + 3)-th best of the numeric scores of a
// list (NaN ones left out), below which a result may be dropped; none when
// there are too few. The best ones seen so far are kept in a heap whose top
// is the least of them: at scale the list is the whole store, and nearly
// every score is turned away by that one comparison.
std::optional<double> unreachable_floor(const RecallContext& ctx, const std::vector<double>& scores) {
  size_t best = drop_floor_rank(ctx);
  if (scores.size() < best) return std::nullopt;
  auto first = scores.begin() + static_cast<std::ptrdiff_t>(best);
  std::vector<double> heap(scores.begin(), first);
  std::make_heap(heap.begin(), heap.end(), std::greater<>());
  for (auto it = first; it != scores.end(); ++it) {
    if (!(*it > heap.front())) continue;
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    heap.back() = *it;
    std::push_heap(heap.begin(), heap.end(), std::greater<>());
  }
  return heap.front();
}

}  // namespace

bool droppable(const RecallContext& ctx, size_t n) {
  size_t widest = std::max(saturating_mul(kPoolFactor, ctx.top_k), ctx.top_k);
  return widest <= n && n - widest > kReservedPlaces;
}

size_t drop_floor_rank(const RecallContext& ctx) {
  return std::max(saturating_mul(kPoolFactor, ctx.top_k), ctx.top_k) + kReservedPlaces;
}

void drop_unreachable_rescued(const RecallContext& ctx, ResultList& list, RescueHits rescued,
                              const std::function<ReachBounds(size_t, std::string_view, double, bool)>& bounds) {
  size_t n = list.size() + rescued.hits.size();
  if (!droppable(ctx, n)) {
    build_rescue_results(ctx, std::move(rescued), list);
    return;
  }
  std::vector<ReachBounds> reach;
  reach.reserve(n);
  std::vector<double> least;
  least.reserve(n);
  for (const RecallResult& r : list) reach.push_back(bounds(reach.size(), r.rid, r.score, false));
  for (const RescueHit& h : rescued.hits) reach.push_back(bounds(reach.size(), h.rid, h.score, true));
  for (const ReachBounds& b : reach)
    if (!std::isnan(b.least)) least.push_back(b.least);
  // At least 10 × top_k + 3 results end at the floor or above, so one whose
  // score cannot reach it is never among them (a NaN bound stays).
  std::optional<double> floor = unreachable_floor(ctx, least);
  if (!floor) {
    build_rescue_results(ctx, std::move(rescued), list);
    return;
  }
  auto unreachable = [&](const ReachBounds& b) { return !b.keep && b.most < *floor; };
  auto drop = [&](std::string_view rid, const ReachBounds& b) {
    list.dropped.push_back(rid);
    if (b.dropped_mark) *b.dropped_mark = true;
  };
  size_t out = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (unreachable(reach[i])) {
      drop(list.ids.add(list[i].rid), reach[i]);
      continue;
    }
    if (out != i) list[out] = std::move(list[i]);
    ++out;
  }
  size_t listed = list.size();
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(out), list.end());
  // The hits' ids move to the list's arena with the hits, dropped or built.
  out = 0;
  for (size_t i = 0; i < rescued.hits.size(); ++i) {
    const RescueHit& h = rescued.hits[i];
    if (unreachable(reach[listed + i])) {
      drop(h.rid, reach[listed + i]);
      continue;
    }
    rescued.hits[out++] = h;
  }
  rescued.hits.resize(out);
  build_rescue_results(ctx, std::move(rescued), list);
}

Status select_results(const RecallContext& ctx, ResultList& list) {
  // The length counts the dropped results, which rank below every result
  // that can be returned.
  size_t n = list.total();
  size_t pool_size = std::min(saturating_mul(kPoolFactor, ctx.top_k), n);
  size_t widest = std::max(saturating_mul(kPoolFactor, ctx.top_k), ctx.top_k);
  size_t ranked_size = widest > n ? n : std::min(n, widest + kReservedPlaces);
  ranked_size = std::min(ranked_size, list.size());
  size_t listed = list.size();
  std::vector<Ranked> by_score(listed);
  for (size_t i = 0; i < listed; ++i) by_score[i] = {list[i].score, i};
  if (ranked_size < listed) std::nth_element(by_score.begin(), by_score.begin() + ranked_size, by_score.end(), ranks_before);
  by_score.resize(ranked_size);
  std::sort(by_score.begin(), by_score.end(), ranks_before);

  double cutoff = 0.0;
  if (n > 0) cutoff = list[by_score[std::max<size_t>(std::min(ctx.top_k, n), 1) - 1].at].score;
  // Places within `top_k` are kept for the strong keyword matches of
  // greatest similarity: at most three and, with a `top_k` of two or more,
  // at most `top_k` - 1, so that the best of the others stays in the
  // answer. With a `top_k` of 1 the one place is kept all the same: the
  // cut-off is then the best score itself, and a strong match below it is
  // lifted above the best and returned in its stead. A match the score
  // alone would cut is lifted into its place; one already within keeps its
  // score. Either way it keeps its place through the cut and the
  // diversification: an exact match of the query's words is often close to
  // the best result, and the diversity penalty must not drop it for
  // something less similar.
  std::vector<Ranked> strong;  // (similarity, place in the list)
  for (size_t i = 0; i < listed; ++i) {
    const RecallResult& r = list[i];
    if (r.scores.similarity >= kReservationSimilarityFloor && has_keyword_match(r))
      strong.push_back({r.scores.similarity, i});
  }
  // By similarity, equal ones in score order.
  std::sort(strong.begin(), strong.end(), [&](const Ranked& a, const Ranked& b) {
    if (descending(a.score, b.score)) return true;
    if (descending(b.score, a.score)) return false;
    return ranks_before({list[a.at].score, a.at}, {list[b.at].score, b.at});
  });
  size_t places = std::min({kReservedPlaces, strong.size(), std::max<size_t>(ctx.top_k, 2) - 1});
  std::vector<size_t> reserved;  // places in the list
  TextSet reserved_rids;
  for (size_t i = 0; i < places; ++i) {
    reserved.push_back(strong[i].at);
    reserved_rids.insert(list[strong[i].at].rid);
  }
  auto is_reserved = [&](size_t at) { return std::find(reserved.begin(), reserved.end(), at) != reserved.end(); };
  // The first other result that the places push out of `top_k`: every
  // reserved match not already above it is lifted just above it, so the
  // answer holds the reserved matches and the best of the others.
  size_t free_places = ctx.top_k > places ? ctx.top_k - places : 0;
  std::optional<size_t> first_cut;
  for (size_t i = 0, others = 0; i < by_score.size() && places > 0; ++i) {
    if (is_reserved(by_score[i].at)) continue;
    if (others++ == free_places) {
      first_cut = by_score[i].at;
      break;
    }
  }
  // The order after the lift: lifted matches (from anywhere in the list)
  // among the ranked ones, by their new score, ties in the former order.
  std::vector<Ranked> ranked = by_score;  // former score and place
  if (first_cut) {
    double bound = list[*first_cut].score;
    if (std::isnan(bound)) bound = cutoff;
    for (size_t at : reserved) {
      RecallResult& r = list[at];
      if (r.score > bound) continue;
      bool listed = std::any_of(by_score.begin(), by_score.end(), [&](const Ranked& k) { return k.at == at; });
      if (!listed) ranked.push_back({r.score, at});
      r.score = bound + kReservationLift;
      r.why_retrieved.emplace_back("keyword_reserved");
    }
  }
  std::sort(ranked.begin(), ranked.end(), [&](const Ranked& a, const Ranked& b) {
    if (descending(list[a.at].score, list[b.at].score)) return true;
    if (descending(list[b.at].score, list[a.at].score)) return false;
    return ranks_before(a, b);
  });

  size_t keep = n <= ctx.top_k                                                          ? n
                : n < std::max(saturating_mul(kPlainCutFactor, ctx.top_k), kPlainCutMinimum) ? ctx.top_k
                                                                                           : pool_size;
  ResultList kept;
  kept.reserve(keep);
  for (size_t i = 0; i < keep; ++i) kept.push_back(std::move(list[ranked[i].at]));
  list = std::move(kept);
  if (n < std::max(saturating_mul(kPlainCutFactor, ctx.top_k), kPlainCutMinimum)) return {};
  std::vector<bool> held(pool_size, false);
  if (!reserved_rids.empty()) {
    for (size_t i = 0; i < std::min(ctx.top_k, held.size()); ++i) held[i] = reserved_rids.contains(list[i].rid);
  }
  return diversify_results(ctx, list, held);
}

// The rows are read again at this point, and only those still active (or
// consolidated, when the recall includes them) are returned: another engine
// or process writing the same file may have forgotten a memory that this
// engine's index and scoring cache still hold. The cache learns the row's
// status, so later recalls of this engine pass over it without reading it.
Status hydrate_results(const RecallContext& ctx, ResultList& list) {
  diag::Span span(kRecallTarget, "hydrate");
  if (list.empty()) return {};
  std::vector<HydrateRow> rows;
  {
    // The writer connection when it is free and in no transaction: its page
    // cache outlives its own commits (this engine's reinforcement writes
    // after every recall), while a pooled reader's cache is dropped
    // whenever the file changed since its last read, and the index and
    // table pages above the rows are read from the file again.
    std::optional<ConnGuard> writer = ctx.engine.try_conn();
    if (writer && (*writer)->in_transaction()) writer.reset();
    ConnGuard conn = writer ? std::move(*writer) : ctx.engine.read_conn();
    writer.reset();
    for (size_t at = 0; at < list.size(); at += sql::kMaxIdsPerStatement) {
      size_t n = std::min(sql::kMaxIdsPerStatement, list.size() - at);
      std::string in;
      for (const std::string& p : numbered_placeholders(0, n)) in += (in.empty() ? "" : ",") + p;
      KD_TRY(sql::Stmt st, conn->prepare("SELECT rowid, rid, type, text, metadata, consolidation_status "
                                         "FROM memories WHERE rid IN (" + in + ")"));
      for (size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), list[at + i].rid);
      for (;;) {
        KD_TRY(bool has, st.step());
        if (!has) break;
        KD_TRY(HydrateRow row, read_hydrate_row(st));
        rows.push_back(std::move(row));
      }
    }
  }
  struct Hydrated {
    int64_t rowid = 0;
    std::string text, metadata, status;
  };
  knowledge::TextMap<Hydrated> by_rid;
  for (HydrateRow& row : rows) {
    if (ctx.engine.is_encrypted()) {
      KD_TRY(row.text, ctx.engine.decrypt_text(row.text));
      KD_TRY(row.metadata, ctx.engine.decrypt_text(row.metadata));
    }
    by_rid.insert_or_assign(std::move(row.rid), Hydrated{row.rowid, std::move(row.text), std::move(row.metadata),
                                                         std::move(row.status)});
  }
  ResultList kept;
  kept.reserve(list.size());
  for (RecallResult& r : list) {
    auto it = by_rid.find(r.rid);
    if (it == by_rid.end()) {
      ctx.engine.scoring_cache().remove(r.rid);
      continue;
    }
    const std::string& status = it->second.status;
    if (status != "active" && !(ctx.filters.include_consolidated && status == "consolidated")) {
      ctx.engine.scoring_cache().update(r.rid, [&](ScoringRow& row) { row.consolidation_status = status; });
      continue;
    }
    r.text = std::move(it->second.text);
    r.metadata = parse_metadata(it->second.metadata);
    r.stored_rowid = it->second.rowid;
    kept.push_back(std::move(r));
  }
  list = std::move(kept);
  return {};
}

// Each returned memory's update and its "reinforce" operation are written
// together, in one unit on the writer connection: a recall that fails to
// reinforce leaves nothing behind (a retry then reinforces once), and a
// reinforcement is never written without the operation that tells peers of
// it. Inside a transaction the host began through the raw connection the
// unit is refused before anything is written. The scoring cache follows
// once the unit is committed, before the writer is released. Each of the
// unit's statements is prepared once and run for every result.
Status reinforce_results(Keldarium& engine, const std::vector<RecallResult>& list) {
  if (list.empty()) return {};
  struct Reinforcement {
    double t = 0.0;
    double h = 0.0;
  };
  std::vector<Reinforcement> plan(list.size());
  for (Reinforcement& step : plan) step.t = now_secs();
  uint64_t generation = engine.current_generation();
  {
    ConnGuard conn = engine.conn();
    KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*conn, "reinforce"));
    KD_TRY(std::vector<OpTicket> tickets, draw_op_tickets(engine, *conn, list.size()));
    KD_TRY(sql::Stmt read_stored, conn->prepare("SELECT rowid, half_life FROM memories WHERE rid = ?1"));
    // Where hydration found the row: one look-up by rowid rather than two
    // (the ids' index, then the table). The id is compared, since the row
    // may have been deleted and its rowid given to another since hydration
    // read it; a row not found there is looked for again by its id.
    KD_TRY(sql::Stmt read_at_rowid, conn->prepare("SELECT rowid, half_life FROM memories WHERE rowid = ?1 AND rid = ?2"));
    // The row read under this unit's write lock is updated by its rowid; a
    // row the read did not find is looked for again by its id.
    KD_TRY(sql::Stmt update_rowid, conn->prepare("UPDATE memories SET last_access = ?1, half_life = ?2, "
                                                 "access_count = access_count + 1 WHERE rowid = ?3"));
    KD_TRY(sql::Stmt insert_op, prepare_op_inserts(*conn));
    nlohmann::json payload = {{"half_life", 0.0}, {"last_access", 0.0}, {"local_only", true}, {"rid", ""}};
    for (size_t i = 0; i < list.size(); ++i) {
      Reinforcement& step = plan[i];
      // A memory with a cache row grows from the half-life stored now, read
      // under the file's write lock: the cache may not yet hold a growth
      // another process committed since, which this one would then undo.
      const std::optional<double> cached = engine.scoring_cache().read([&](const ScoringMap& cache) {
        auto it = cache.find(list[i].rid);
        return it == cache.end() ? std::nullopt : std::optional<double>(it->second.half_life);
      });
      // The row's rowid, read with it: the update below keeps what the
      // keyword stage may take from the cache of that row.
      std::optional<int64_t> rowid;
      if (cached) {
        std::optional<double> stored;
        auto look = [&](sql::Stmt& st) -> Status {
          auto found = st.step();
          if (!found.ok()) return std::move(found).error();
          if (*found) {
            rowid = st.get_int(0);
            stored = st.get_double(1);
          }
          st.reset();
          return {};
        };
        if (list[i].stored_rowid) {
          read_at_rowid.bind_all(*list[i].stored_rowid, list[i].rid);
          KD_TRY_STATUS(look(read_at_rowid));
        }
        if (!rowid) {
          read_stored.bind(1, list[i].rid);
          KD_TRY_STATUS(look(read_stored));
        }
        // fmin: a NaN half-life grows to the cap.
        step.h = std::fmin(stored.value_or(*cached) * kHalfLifeGrowth, kHalfLifeCap);
      } else {
        step.h = kHalfLifeWithoutRow;
      }
      if (rowid) {
        ScoringCache::AccessWrite access(engine.scoring_cache(), *rowid);
        update_rowid.bind_all(step.t, step.h, *rowid);
        auto changed = update_rowid.run();
        update_rowid.reset();
        if (!changed.ok()) return std::move(changed).error();
      } else {
        KD_TRY(auto changed, conn->execute("UPDATE memories SET last_access = ?1, half_life = ?2, "
                                           "access_count = access_count + 1 WHERE rid = ?3",
                                           step.t, step.h, list[i].rid));
        (void)changed;
      }
      payload["half_life"] = step.h;
      payload["last_access"] = step.t;
      payload["rid"] = list[i].rid;
      KD_TRY(std::string body, payload_text(payload));
      KD_TRY_STATUS(insert_op_held(engine, insert_op, tickets[i], "reinforce", list[i].rid, body, generation));
    }
    KD_TRY_STATUS(unit.commit());
    // Still under the writer: a look at other writers' commits (which reads
    // these rows again under the writer) then comes wholly before this step
    // or wholly after it, and never counts the access twice.
    for (size_t i = 0; i < list.size(); ++i) {
      const Reinforcement& step = plan[i];
      engine.scoring_cache().note_access(list[i].rid, step.t, step.h);
    }
  }
  return {};
}

}  // namespace keldarium
