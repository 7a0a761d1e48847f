// The road of one recall: the start (order, clock, weights, mood), the vector
// stage over the delta index and the HNSW index behind it, then the other
// stages and the finishing steps in their fixed order. Also the helpers the
// stages share: scoring a cache row and looking up stored vectors.
#include "engine/recall.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "base/blob.hpp"
#include "base/diag.hpp"
#include "engine/conflict.hpp"
#include "engine/demand.hpp"
#include "engine/exact_cosines.hpp"
#include "engine/indices.hpp"
#include "engine/learning.hpp"
#include "engine/mod.hpp"
#include "engine/recall_context.hpp"
#include "engine/recall_drop.hpp"
#include "engine/recall_keyword.hpp"
#include "engine/sanitize.hpp"
#include "engine/search_state.hpp"
#include "knowledge/graph_index.hpp"
#include "time.hpp"
#include "vector/delta.hpp"

namespace keldarium {

namespace {

constexpr size_t kFetchPerResult = 20;
constexpr size_t kMaxFetch = 500;

}  // namespace

Result<RecallOrder> parse_recall_order(const std::optional<std::string>& order) {
  if (!order || *order == "relevance") return RecallOrder::Relevance;
  if (*order == "certainty") return RecallOrder::Certainty;
  if (*order == "recency") return RecallOrder::Recency;
  return KeldariumError::invalid_input("recall: invalid `order` value " + debug_quote(*order) +
                                       "; expected one of \"relevance\" (default) | \"certainty\" | \"recency\"");
}

RecallResult score_candidate(const RecallContext& ctx, const std::string& rid, const ScoringRow& row,
                             double similarity) {
  RecallResult r;
  r.rid = rid;
  r.memory_type = row.memory_type;
  r.created_at = row.created_at;
  r.importance = row.importance;
  r.valence = row.valence;
  r.namespace_ = row.namespace_;
  r.certainty = row.certainty;
  r.domain = row.domain;
  r.source = row.source;
  r.emotional_state = row.emotional_state;
  CandidateScore s = candidate_score(ctx, row, similarity);
  r.score = s.score;
  r.scores.similarity = similarity;
  r.scores.decay = s.decay;
  r.scores.recency = s.recency;
  r.scores.importance = row.importance;
  r.scores.contributions = scoring::composite_contributions(ctx.weights, similarity, s.decay, s.recency, row.importance);
  r.scores.valence_multiplier = scoring::valence_multiplier(row.valence, ctx.mood);
  r.why_retrieved = scoring::build_why(similarity, s.recency, s.decay, row.valence);
  return r;
}

void RidArena::grow(size_t bytes) {
  bytes = std::max(kBlockBytes, bytes);
  // Every byte handed out is written first.
  blocks_.push_back(std::make_shared_for_overwrite<char[]>(bytes));
  next_ = blocks_.back().get();
  left_ = bytes;
}

void RidArena::hold(std::shared_ptr<const void> owner) {
  if (owner && std::find(held_.begin(), held_.end(), owner) == held_.end()) held_.push_back(std::move(owner));
}

void RidArena::absorb(RidArena&& other) {
  blocks_.insert(blocks_.end(), std::make_move_iterator(other.blocks_.begin()),
                 std::make_move_iterator(other.blocks_.end()));
  other.blocks_.clear();
  for (std::shared_ptr<const void>& owner : other.held_) hold(std::move(owner));
  other.held_.clear();
  other.next_ = nullptr;
  other.left_ = 0;
}

void DroppedIds::add_hits(std::vector<RescueHit> hits, std::vector<size_t> built) {
  if (!hits_.empty()) {
    // Hits taken over before: these go one by one.
    auto next = built.begin();
    for (size_t j = 0; j < hits.size(); ++j) {
      if (next != built.end() && *next == j) {
        ++next;
        continue;
      }
      loose_.push_back(hits[j].rid);
    }
    return;
  }
  loose_before_hits_ = loose_.size();
  hits_ = std::move(hits);
  built_ = std::move(built);
}

TextSet result_rids(const ResultList& list) {
  TextSet seen;
  seen.reserve(list.total());
  for (const RecallResult& r : list) seen.insert(r.rid);
  for (std::string_view rid : list.dropped) seen.emplace(rid);
  return seen;
}

RidViews result_rid_views(const ResultList& list) {
  RidViews seen;
  seen.reserve(list.total());
  for (const RecallResult& r : list) seen.insert(r.rid);
  for (std::string_view rid : list.dropped) seen.insert(rid);
  return seen;
}

std::optional<std::span<const float>> StoredVectors::find(std::string_view rid) const {
  auto it = map_.find(rid);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void StoredVectors::put_owned(std::string rid, std::vector<float> v) {
  owned_.push_back(std::move(v));
  map_.insert_or_assign(std::move(rid), std::span<const float>(owned_.back()));
}

Result<StoredVectors> fetch_vectors(const RecallContext& ctx, const std::vector<std::string>& rids) {
  StoredVectors out;
  std::vector<std::string> from_db;
  std::vector<const std::string*> ptrs;
  ptrs.reserve(rids.size());
  for (const std::string& rid : rids) ptrs.push_back(&rid);
  // The cache's slot column answers for the rows it holds, without a look-up
  // in the index's own map.
  std::vector<std::optional<uint32_t>> known =
      ctx.cold ? ctx.engine.scoring_cache().slots_of(ptrs, ctx.cold) : std::vector<std::optional<uint32_t>>(rids.size());
  for (size_t i = 0; i < rids.size(); ++i) {
    const std::string& rid = rids[i];
    std::optional<uint32_t> slot;
    if (known[i]) {
      if (*known[i] != ScoringColumns::kNoSlot) slot = *known[i];
    } else if (ctx.cold) {
      slot = ctx.cold->slot_of(rid);
    }
    if (slot && !ctx.cold->is_deleted(*slot)) {
      out.put_view(rid, ctx.cold->vector_at(*slot));
    } else {
      from_db.push_back(rid);
    }
  }
  if (from_db.empty()) return out;
  KD_TRY(auto stored, read_embeddings_for_rids(ctx.engine, from_db));
  for (auto& [rid, emb] : stored) out.put_owned(rid, deserialize_f32(emb.blob));
  return out;
}

Result<VectorHits> vector_search(const RecallContext& ctx, size_t fetch) {
  diag::Span span(kRecallTarget, "hnsw_search");
  return ctx.state->delta->search(ctx.query, fetch);
}

constexpr double kWidenMargin = 1.5;

// A filter that few memories pass leaves few of the fetched neighbours
// standing, and the recall then answered with fewer (and worse) memories than
// the filtered ones it holds. When the first search falls short, the
// candidates become the nearest of the memories that pass, as an unfiltered
// recall over those memories alone would fetch them, by the cheaper of two
// ways. When the memories that pass are fewer than the nodes the first
// widening would search, each of them is compared with the query (an HNSW
// search with k in the tens of thousands costs far more than that many
// distances), and the hits are the `fetch` nearest of them. Otherwise the
// search widens, doubling, until `fetch` of its hits pass or every memory
// that passes is among them (or the index has no more), and the hits end at
// the last one needed. A search that came up full, or a recall without
// filters, keeps its hits as they were.
Result<VectorHits> filtered_vector_search(const RecallContext& ctx, const ScoringMap& rows,
                                          const ScoringColumns& cols, size_t fetch) {
  KD_TRY(VectorHits hits, vector_search(ctx, fetch));
  if (!has_row_filters(ctx.filters) || hits.size() < fetch) return hits;
  auto passes = [&](const std::string& rid) {
    auto it = rows.find(rid);
    return it != rows.end() && vector_candidate_filter(it->second, ctx.filters);
  };
  // Index of the hit after the `want`-th passing one, or none.
  auto cut_after = [&](const VectorHits& h, size_t want) -> std::optional<size_t> {
    size_t passing = 0;
    for (size_t i = 0; i < h.size(); ++i)
      if (passes(h[i].first) && ++passing == want) return i + 1;
    return std::nullopt;
  };
  if (cut_after(hits, fetch)) return hits;
  // Collected through the columns: their status and creation time turn most
  // rows away without reading them, and the rows read are independent loads
  // rather than a walk of the map's chain.
  std::vector<const std::string*> admitted;
  const std::optional<TimeWindow>& window = ctx.filters.time_window;
  const bool consolidated_too = ctx.filters.include_consolidated;
  for (size_t i = 0; i < cols.size(); ++i) {
    const CachedStatus status = cols.status[i];
    if (!(status == CachedStatus::Active || (consolidated_too && status == CachedStatus::Consolidated))) continue;
    if (!not_outside_time_window(window, cols.created_at[i])) continue;
    const ScoringEntry& entry = *cols.entry[i];
    if (vector_candidate_filter(entry.second, ctx.filters)) admitted.push_back(&entry.first);
  }
  const size_t want = std::min(fetch, admitted.size());
  if (want == 0) return hits;
  if (std::optional<size_t> cut = cut_after(hits, want)) {
    hits.resize(*cut);
    return hits;
  }
  const size_t indexed = ctx.state->delta->len();
  if (fetch >= indexed) return hits;
  // The first widening goes as far as the share of memories that pass
  // suggests (with half again for the index's spread); later ones double.
  const double expected = static_cast<double>(fetch) * kWidenMargin * static_cast<double>(indexed) /
                          static_cast<double>(admitted.size());
  const size_t first_k = std::min(
      std::max(expected >= static_cast<double>(indexed) ? indexed : static_cast<size_t>(expected),
               saturating_mul(fetch, size_t{2})),
      indexed);
  if (admitted.size() < first_k) {
    diag::Span span(kRecallTarget, "exact_among_filtered");
    return ctx.state->delta->search_among(ctx.query, admitted, want);
  }
  size_t k = first_k;
  for (;;) {
    KD_TRY(hits, vector_search(ctx, k));
    if (std::optional<size_t> cut = cut_after(hits, want)) {
      hits.resize(*cut);
      return hits;
    }
    if (hits.size() < k || k >= indexed) return hits;
    k = std::min(saturating_mul(k, size_t{2}), indexed);
  }
}

// A hit is scored by the 64-bit cosine of the vector the search compared it
// by, summed in order as every other stage sums it, not by the index's
// distance: that one is summed in whatever order the processor's kernel
// adds, and is 1 − cosine rounded. A memory the index reaches in one process
// and only the rescue or the keyword stage in another (the index's links
// differ from build to build) then scores the same in both, to the last
// digit, on any processor.
void score_vector_hits(const RecallContext& ctx, const VectorHits& hits, ResultList& list) {
  std::vector<const std::string*> rids;
  rids.reserve(hits.size());
  for (const auto& hit : hits) rids.push_back(&hit.first);
  std::vector<const ScoringEntry*> passing;
  std::vector<size_t> at;
  passing.reserve(hits.size());
  at.reserve(hits.size());
  ctx.engine.scoring_cache().find_many_held(rids, [&](size_t i, const ScoringEntry& entry) {
    if (!vector_candidate_filter(entry.second, ctx.filters)) return;
    passing.push_back(&entry);
    at.push_back(i);
  });
  std::vector<const std::string*> passing_rids;
  passing_rids.reserve(passing.size());
  // A hit whose vector went meanwhile (forgotten since the search) keeps the
  // search's distance; fmax: a NaN distance gives similarity 0.
  std::vector<double> similarity;
  similarity.reserve(passing.size());
  for (size_t j = 0; j < passing.size(); ++j) {
    passing_rids.push_back(&passing[j]->first);
    similarity.push_back(std::fmax(1.0 - hits[at[j]].second, 0.0));
  }
  ctx.state->delta->with_live_vectors(passing_rids, [&](std::span<const float* const> vectors) {
    auto exact = exact_cosines<size_t>(ctx.query.data(), ctx.query.size(), scoring::sequential_norm(ctx.query),
                                       [&](size_t j, double cosine) { similarity[j] = std::fmax(cosine, 0.0); });
    for (size_t j = 0; j < vectors.size(); ++j)
      if (vectors[j]) exact.add(vectors[j], j);
    exact.flush();
  });
  list.reserve(list.size() + passing.size());
  for (size_t j = 0; j < passing.size(); ++j)
    list.push_back(score_candidate(ctx, passing[j]->first, passing[j]->second, similarity[j]));
}

Result<std::vector<RecallResult>> recall_unfinished(Keldarium& engine, std::span<const float> query_embedding,
                                                    size_t top_k, const std::optional<TimeWindow>& time_window,
                                                    const std::optional<std::string>& memory_type,
                                                    bool include_consolidated, bool expand_entities,
                                                    const std::optional<std::string>& query_text,
                                                    const std::optional<std::string>& ns,
                                                    const std::optional<std::string>& domain,
                                                    const std::optional<std::string>& source,
                                                    std::optional<double> certainty_min,
                                                    const std::optional<std::string>& order) {
  KD_TRY(RecallOrder result_order, parse_recall_order(order));
  if (certainty_min) KD_TRY_STATUS(refuse_nan("recall: certainty_min", *certainty_min));
  if (time_window) {
    KD_TRY_STATUS(refuse_nan("recall: time_window start", time_window->first));
    KD_TRY_STATUS(refuse_nan("recall: time_window end", time_window->second));
  }
  // Candidates come from the scoring cache and the vector index: they take
  // in first what other writers of the file committed. A failed look leaves
  // them as they were, and the next recall looks again.
  //
  // The weights, and the graph's watermark when the graph is read, are read
  // in the same read transaction as that look: one rather than three.
  const bool graph_read = expand_entities || query_text.has_value();
  std::optional<Result<LearnedWeights>> weights_read;
  std::optional<knowledge::GraphWatermark> graph_file;
  auto in_snapshot = [&](sql::Connection& c, bool own) {
    weights_read = load_learned_weights_held(c);
    // The graph index takes only what was committed: inside a transaction
    // the host left open on the writer the watermark is read apart.
    if (graph_read && own) {
      if (auto mark = knowledge::GraphIndex::read_watermark(c); mark.ok()) graph_file = *mark;
    }
  };
  if (auto caught = engine.catch_up_other_writers(in_snapshot); !caught.ok()) {
    KD_WARN(kRecallTarget, "could not take in other writers' memories",
            diag::Field{"error", caught.error().display()});
  }
  double now = now_secs();

  if (!weights_read) weights_read = load_learned_weights(engine);
  KD_TRY(LearnedWeights weights, std::move(*weights_read));
  std::shared_ptr<SearchState> state = engine.search_state();
  std::shared_ptr<const HnswIndex> cold = state->delta->cold();
  RecallContext ctx{
      .engine = engine,
      .query = query_embedding,
      .top_k = top_k,
      .filters = RecallFilters{memory_type, namespace_filter(ns), domain, source, time_window, include_consolidated, certainty_min},
      .query_text = query_text,
      .expand_entities = expand_entities,
      .weights = weights,
      .now = now,
      .mood = query_text ? scoring::detect_query_sentiment(*query_text) : 0.0,
      .state = std::move(state),
      .cold = std::move(cold),
  };
  size_t fetch = std::min(saturating_mul(kFetchPerResult, top_k), kMaxFetch);

  // The keyword stage reads the graph index for the query's names, the graph
  // stage walks it. A failed look at the file leaves the index as it was.
  if (graph_read) (void)engine.catch_up_graph_index(graph_file ? &*graph_file : nullptr);
  // The keyword statements run beside the vector search and the rescue.
  PendingKeywordHits keyword(ctx);
  // The expansion the early drop bounds with is built beside them too.
  PendingExpansion expansion(ctx);
  ResultList list;
  RescueHits rescued;
  // Once the expansion is built, the drop bounds the hits by it: their
  // greatest scores alone are not wanted.
  KD_TRY(bool found, vector_and_rescue_stages(ctx, fetch, list, rescued, [&] { return !expansion.built(); }));
  if (found) {
    // The rescue can find most of the store; what cannot be returned goes
    // now, before it is built into results and the stages walk the list.
    // Only the keyword hits, which stay, are waited for: the drop is planned
    // while the keyword thread reads.
    EarlyDrop drop =
        plan_early_drop(ctx, std::move(rescued), list, 0, [&] { return !keyword.ready(); }, expansion.take());
    std::vector<std::string> hits = keyword.take();
    KD_TRY_STATUS(finish_early_drop(ctx, hits, std::move(drop), list));
    KD_TRY_STATUS(text_match_stage(ctx, list));
    KD_TRY_STATUS(keyword_stage(ctx, hits, list));
    if (std::fabs(ctx.mood) > kMoodStageThreshold) KD_TRY_STATUS(sentiment_stage(ctx, list));
    KD_TRY_STATUS(cold_pass(ctx, list));
    if (expand_entities) KD_TRY_STATUS(graph_stage(ctx, list));
  } else {
    // Nothing in the vector index, but memories received from a peer have
    // no vector until they are embedded: their words may still find them.
    KD_TRY_STATUS(text_match_stage(ctx, list));
    KD_TRY_STATUS(keyword_stage(ctx, keyword.take(), list));
    KD_TRY_STATUS(cold_pass(ctx, list));
    if (list.empty()) return std::vector<RecallResult>{};
  }

  KD_TRY_STATUS(select_results(ctx, list));
  if (result_order == RecallOrder::Certainty) sort_recall_results_by_certainty(list);
  if (result_order == RecallOrder::Recency) sort_recall_results_by_recency(list);
  KD_TRY_STATUS(hydrate_results(ctx, list));
  return std::vector<RecallResult>(std::move(list));
}

Status finish_recall(Keldarium& engine, std::vector<RecallResult>& results, bool skip_reinforce) {
  if (!skip_reinforce) KD_TRY_STATUS(reinforce_results(engine, results));
  KD_TRY_STATUS(stamp_open_conflicts(engine, results));
  return stamp_trust_metadata(engine, results);
}

void note_recall_demand(Keldarium& engine, const std::optional<std::string>& query_text, bool skip_reinforce,
                        const std::vector<RecallResult>& answer) {
  if (!query_text || skip_reinforce) return;
  // The best answer, wherever the asked-for order (recency, certainty) put it.
  double top = answer.empty() ? 0.0 : answer.front().score;
  for (const RecallResult& r : answer) top = std::fmax(top, r.score);
  (void)record_recall_demand(engine, *query_text, static_cast<int64_t>(answer.size()), top);
}

Result<std::vector<RecallResult>> recall(Keldarium& engine, std::span<const float> query_embedding, size_t top_k,
                                         const std::optional<TimeWindow>& time_window,
                                         const std::optional<std::string>& memory_type, bool include_consolidated,
                                         bool expand_entities, const std::optional<std::string>& query_text,
                                         bool skip_reinforce, const std::optional<std::string>& ns,
                                         const std::optional<std::string>& domain,
                                         const std::optional<std::string>& source, std::optional<double> certainty_min,
                                         const std::optional<std::string>& order) {
  diag::Span span(kRecallTarget, "recall");
  KD_TRY(std::vector<RecallResult> results,
         recall_unfinished(engine, query_embedding, top_k, time_window, memory_type, include_consolidated,
                           expand_entities, query_text, ns, domain, source, certainty_min, order));
  KD_TRY_STATUS(finish_recall(engine, results, skip_reinforce));
  // Also when nothing answered, the index holding no vector included: a
  // question nothing answers is the plainest knowledge gap. A caller asking
  // for no result asks no question.
  if (top_k > 0) note_recall_demand(engine, query_text, skip_reinforce, results);
  return results;
}

Result<std::vector<RecallResult>> query(Keldarium& engine, RecallQuery q) {
  return recall(engine, q.query_embedding, q.top_k, q.time_window, q.memory_type, q.include_consolidated,
                q.expand_entities, q.query_text, q.skip_reinforce, q.namespace_, q.domain, q.source, q.certainty_min,
                q.order);
}

}  // namespace keldarium
