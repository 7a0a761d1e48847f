// Keyword retrieval for recall: the keyword stage, which boosts results that
// contain the query's words and adds new full-text hits, and the cold pass,
// which adds never-accessed matches when the best score is still weak. Both
// read the full-text index and need the query text, and neither runs on an
// engine that encrypts at rest (the index then holds ciphertext). Which ids
// come back is decided in keyword.cpp; this file scores them. The statements
// already applied type, namespace and status, so only what they cannot see
// (the cache row, the window, the vector) is checked here.
#include <cmath>
#include <string>
#include <vector>

#include "engine/keyword.hpp"
#include "engine/mod.hpp"
#include "engine/recall_context.hpp"

namespace keldarium {

namespace {

KeywordScope scope_of(const RecallFilters& f) { return KeywordScope{f.memory_type, f.namespace_}; }

std::vector<std::string> new_ids(const std::vector<std::string>& hits, const ResultList& list) {
  RidViews seen = result_rid_views(list);
  std::vector<std::string> out;
  for (const std::string& id : hits)
    if (!seen.contains(id)) out.push_back(id);
  return out;
}

bool keyword_status_ok(const std::string& status, bool include_consolidated) {
  return status == "active" || (include_consolidated && status == "consolidated");
}

}  // namespace

Status keyword_stage(const RecallContext& ctx, ResultList& list) {
  if (!ctx.query_text || ctx.engine.is_encrypted()) return {};
  std::vector<std::string> hits = keyword_stage_hits(ctx.engine, *ctx.query_text, scope_of(ctx.filters));
  if (hits.empty()) return {};
  apply_keyword_boost(list, hits, ctx.weights.keyword_boost);

  std::vector<std::string> fresh = new_ids(hits, list);
  if (fresh.empty()) return {};
  KD_TRY(StoredVectors vectors, fetch_vectors(ctx, fresh));
  ctx.engine.scoring_cache().read([&](const ScoringMap& cache) {
    for (const std::string& rid : fresh) {
      auto it = cache.find(rid);
      if (it == cache.end()) continue;
      const ScoringRow& row = it->second;
      if (!keyword_status_ok(row.consolidation_status, ctx.filters.include_consolidated)) continue;
      if (!not_outside_time_window(ctx.filters.time_window, row.created_at)) continue;
      auto v = vectors.find(rid);
      if (!v) continue;
      double similarity = scoring::cosine_similarity(ctx.query, *v);
      if (similarity < kKeywordCosineFloor) continue;  // a NaN similarity passes
      RecallResult r = score_candidate(ctx, rid, row, similarity);
      r.score += keyword_boost_amount(similarity, ctx.weights.keyword_boost);
      r.why_retrieved.emplace_back(kKeywordMatchWhy);
      r.why_retrieved.emplace_back(kFtsSourcedWhy);
      list.push_back(std::move(r));
    }
    return 0;
  });
  return {};
}

Status cold_pass(const RecallContext& ctx, ResultList& list) {
  if (!ctx.query_text || ctx.engine.is_encrypted()) return {};
  double best = 0.0;
  for (const RecallResult& r : list)
    if (r.score > best) best = r.score;  // NaN scores never win the comparison
  if (!(best < kColdPassScoreCeiling)) return {};

  std::vector<std::string> fresh = new_ids(cold_pass_hits(ctx.engine, *ctx.query_text, scope_of(ctx.filters)), list);
  if (fresh.empty()) return {};
  KD_TRY(StoredVectors vectors, fetch_vectors(ctx, fresh));
  ctx.engine.scoring_cache().read([&](const ScoringMap& cache) {
    for (const std::string& rid : fresh) {
      auto it = cache.find(rid);
      auto v = vectors.find(rid);
      if (it == cache.end() || !v) continue;
      double similarity = scoring::cosine_similarity(ctx.query, *v);
      if (similarity < kColdCosineFloor) continue;  // a NaN similarity passes
      const ScoringRow& row = it->second;
      RecallResult r = score_candidate(ctx, rid, row, similarity);
      r.score += kColdImportanceBonus * row.importance;
      r.why_retrieved.emplace_back(kColdMemoryWhy);
      list.push_back(std::move(r));
    }
    return 0;
  });
  return {};
}

}  // namespace keldarium
