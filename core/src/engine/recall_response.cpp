// Recall with response and refinement. The response is assembled after the
// recall has returned, so its counts reflect the scoring cache at that later
// moment. The sources list records which stages were switched on, not which
// ones found something. The scoring cache and the graph index are each read
// under their own shared lock, never both at once and never across the recall.
#include "engine/recall_response.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/scoring.hpp"
#include "base/unicode.hpp"
#include "engine/indices.hpp"
#include "engine/mod.hpp"
#include "engine/recall.hpp"
#include "engine/recall_filters.hpp"
#include "engine/sanitize.hpp"
#include "knowledge/extract.hpp"
#include "time.hpp"

namespace keldarium {

namespace {

// The reasons test these two with >=, so a top similarity of exactly 0.7 reads as strong and
// exactly 0.4 as moderate.
constexpr double kStrongSimilarity = 0.7;
constexpr double kModerateSimilarity = 0.4;
constexpr double kSparseCoverage = 0.5;
constexpr double kClearWinnerSpread = 0.3;
constexpr double kAmbiguousSpread = 0.05;
// Thirty days in seconds (30 × 86,400). The reason built from it spells out "30 days" as fixed
// text, so the two have to change together; the same goes for kLowCertainty and its "<50%".
constexpr double kOldSecs = 2'592'000.0;
constexpr double kLowCertainty = 0.5;
constexpr double kSentimentSource = 0.01;
constexpr size_t kMaxHintEntities = 5;
constexpr size_t kMaxHintDomains = 5;
constexpr double kWideRangeDays = 30.0;
constexpr double kKeywordHintSimilarity = 0.25;
constexpr float kRefineWeight = 0.6f;
constexpr float kOriginalWeight = 0.4f;

// Plain substring search with no regard for word borders, so "number of" is also found in "number
// often". The needles are lower-case, and callers must pass text that has already been lowered.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string::npos; });
}

// Rounds to a whole number and leaves the sign to the caller. Bands are chosen on the raw value,
// so 0.696 prints as "70" and is still reported as moderate.
std::string percent(double fraction) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", fraction * 100.0);
  return buf;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  return out;
}

// Counts each step from white space into a word, so leading, trailing and repeated spaces add
// nothing: "  who  left " gives 2. The text is decoded first so that white space outside ASCII
// separates words too.
size_t word_count(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  for (char32_t c : unicode::decode_utf8(text)) {
    bool space = unicode::is_white_space(c);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// Expects lowered text and gives at most one hint, the first that matches: "how many of the
// latest" is answered as a count, not as a recency question. "count " is tested only at the start,
// since elsewhere it would also match inside "account " or "discount ".
std::optional<RefinementHint> structural_hint(const std::string& lowered) {
  if (contains_any(lowered, {"how many", "number of"}) || lowered.starts_with("count "))
    return RefinementHint{"structural",
                          "This looks like a count. recall returns a ranked sample, not a total — enumerate with "
                          "list_records(...) and count.",
                          {}};
  if (contains_any(lowered, {"most recent", "latest", "last entry", "newest", "chain head"}))
    return RefinementHint{"structural",
                          "This looks like a recency question. recall ranks by similarity, not time — for the exact "
                          "latest entry use chain_head(namespace) or list_records(order=\"desc\", limit=1).",
                          {}};
  if (contains_any(lowered, {"list all", "all records", "all memories", "enumerate", "every record"}))
    return RefinementHint{"structural",
                          "This looks like an enumeration. recall returns a ranked top-k, not the full set — use "
                          "list_records(kind/namespace/..., order, since_rid) to page all matching records exactly.",
                          {}};
  return std::nullopt;
}

// The matched entities that no result mentions. A recall kept to a
// namespace names only entities that a memory of that namespace mentions: one
// that only other namespaces' memories mention is nothing a recall there can
// find, and naming it would show one namespace what another holds.
std::vector<std::string> entities_missing_from_results(Keldarium& engine, const std::string& query_text,
                                                       const std::vector<RecallResult>& results,
                                                       const std::optional<std::string>& ns) {
  std::vector<std::string> tokens = knowledge::tokenize(query_text);
  TextSet result_ids;
  for (const RecallResult& r : results) result_ids.insert(r.rid);
  std::vector<std::string> names;
  // With a namespace, each unmentioned entity with its memories, for the
  // scoring cache to tell which namespaces they are in once the graph's lock
  // is let go.
  std::vector<std::pair<std::string, TextSet>> unmentioned;
  {
    std::shared_lock lock(engine.graph_lock());
    const knowledge::GraphIndex* graph = engine.graph_index();
    // Without a graph index there is simply no entity hint; it is not an error.
    if (!graph) return names;
    for (const knowledge::EntityMatch& m : graph->entity_matches_query(tokens)) {
      // The cap takes effect here only without a namespace. With one, `names` stays empty during
      // this loop and every unmentioned entity is gathered, because the namespace check below may
      // still reject some and the cap must count only those that pass.
      if (names.size() >= kMaxHintEntities) break;
      std::vector<std::string> one{m.name};
      TextSet linked = graph->memories_for_entities(std::span<const std::string>(one));
      // An entity linked to no memory counts as missing from the results. Without a namespace it
      // is therefore named; with one it is rejected below, as no memory of that namespace holds
      // it.
      bool in_results =
          std::any_of(linked.begin(), linked.end(), [&](const auto& id) { return result_ids.contains(id); });
      if (in_results) continue;
      if (ns) unmentioned.emplace_back(m.name, std::move(linked));
      else names.push_back(m.name);
    }
  }
  if (!ns) return names;
  engine.scoring_cache().read([&](const ScoringMap& cache) {
    for (auto& [name, linked] : unmentioned) {
      if (names.size() >= kMaxHintEntities) break;
      // One linked memory in the namespace is enough. Ids that have no row in the scoring cache
      // are passed over, so they cannot vouch for an entity.
      bool held_here = std::any_of(linked.begin(), linked.end(), [&](const std::string& id) {
        auto row = cache.find(id);
        return row != cache.end() && row->second.namespace_ == *ns;
      });
      if (held_here) names.push_back(std::move(name));
    }
    return 0;
  });
  return names;
}

}  // namespace

// Expects `results` best first, since the top and the spreads are read by position, and `now` in
// the same seconds as `created_at`. The steps build on each other: the sources and spreads feed
// the confidence, and the confidence decides whether hints are worked out at all. An empty result
// list is valid input.
RecallResponse build_recall_response(Keldarium& engine, const ResponseInputs& in, std::vector<RecallResult> results,
                                     double now) {
  RecallResponse resp;
  RetrievalSummary& sum = resp.retrieval_summary;

  sum.sources_used.emplace_back("hnsw");
  if (in.query_text && !engine.is_encrypted()) sum.sources_used.emplace_back("fts5");
  if (in.expand_entities) sum.sources_used.emplace_back("graph");
  // The absolute value lets negative sentiment count as much as positive.
  if (in.query_text && std::fabs(scoring::detect_query_sentiment(*in.query_text)) > kSentimentSource)
    sum.sources_used.emplace_back("valence");

  // Repeats the recall's own conditions so that the candidate count covers the same memories. Its
  // namespace value is also the one handed to the hints below, which keeps them within the same
  // namespace.
  RecallFilters filters;
  filters.memory_type = in.memory_type;
  filters.namespace_ = namespace_filter(in.ns);
  filters.domain = in.domain;
  filters.source = in.source;
  filters.include_consolidated = in.include_consolidated;
  filters.time_window = in.time_window;
  sum.candidate_count = engine.scoring_cache().read(
      [&](const ScoringMap& cache) { return static_cast<uint64_t>(count_response_candidates(cache, filters)); });

  const size_t n = results.size();
  // Similarity of the best-ranked result, which need not be the greatest similarity in the list,
  // as ranking goes by score.
  sum.top_similarity = n ? results.front().scores.similarity : 0.0;
  // First to last, for the summary only. The reasons and the confidence use `spread2` instead.
  sum.score_spread = n >= 2 ? results.front().score - results.back().score : 0.0;
  // The lead of the first result over the third, or over the second when there are just two.
  // Scores 0.9, 0.8, 0.5 give 0.4, a clear winner; 0.9 and 0.8 alone give 0.1. A single result has
  // nothing to lead and gets 0.
  double spread2 = n >= 3 ? results[0].score - results[2].score : n == 2 ? results[0].score - results[1].score : 0.0;
  // Share of the requested places that were filled: 3 results for a `top_k` of 10 give 0.3. A
  // `top_k` of 0 counts as full, which avoids dividing by zero.
  double coverage = in.top_k == 0 ? 1.0 : std::fmin(static_cast<double>(n) / static_cast<double>(in.top_k), 1.0);
  double sources = static_cast<double>(sum.sources_used.size());

  std::vector<std::string>& why = resp.certainty_reasons;
  const double top = sum.top_similarity;
  if (top >= kStrongSimilarity) {
    why.push_back("Strong semantic match (top similarity: " + percent(top) + "%)");
  } else if (top >= kModerateSimilarity) {
    why.push_back("Moderate semantic match (top similarity: " + percent(top) + "%)");
  } else if (top > 0.0) {
    why.push_back("Weak semantic match (top similarity: " + percent(top) +
                  "%) — query may be outside stored knowledge");
  } else {
    why.emplace_back("No matching memories found");
  }
  // An empty list gets its own reason, and the else keeps it from being called sparse as well.
  if (n == 0) {
    why.push_back("No results from " + std::to_string(sum.candidate_count) + " candidates");
  } else if (coverage < kSparseCoverage) {
    why.push_back("Sparse results: only " + std::to_string(n) + "/" + std::to_string(in.top_k) + " slots filled");
  }
  if (spread2 > kClearWinnerSpread) {
    // A spread from 0.05 to 0.3 earns no remark either way. The `n >= 2` test below is needed
    // because zero or one result also has a spread of 0 without being ambiguous.
    why.emplace_back("Clear winner: top result stands out from the rest");
  } else if (spread2 < kAmbiguousSpread && n >= 2) {
    why.emplace_back("Ambiguous: multiple results scored similarly — consider refining query");
  }
  if (in.expand_entities) why.emplace_back("Graph expansion contributed entity-linked memories");
  if (n > 0) {
    size_t old = static_cast<size_t>(std::count_if(results.begin(), results.end(), [&](const RecallResult& r) {
      return now - r.created_at > kOldSecs;
    }));
    // Needs a strict majority: 3 old results out of 5, and also 3 out of 4. Low certainty below is
    // reported from the first such result on.
    if (old > n / 2)
      why.push_back("Note: " + std::to_string(old) + "/" + std::to_string(n) +
                    " results are older than 30 days — information may be outdated");
    size_t low = static_cast<size_t>(std::count_if(results.begin(), results.end(),
                                                   [](const RecallResult& r) { return r.certainty < kLowCertainty; }));
    if (low > 0)
      why.push_back(std::to_string(low) + "/" + std::to_string(n) +
                    " results have low memory certainty (<50%) — treat with caution");
  }

  // The weights add up to 1, and four sources make the source term full. With a top similarity of
  // 0.8, a spread of 0.2, full coverage and two sources this is 0.28 + 0.05 + 0.1 + 0.2 = 0.63, so
  // no hints; with one source it is 0.58 and hints follow.
  double confidence = 0.35 * top + 0.25 * spread2 + 0.2 * (sources * 0.25) + 0.2 * coverage;
  // A NaN confidence stays NaN through min/max; it counts as low.
  resp.confidence = confidence < 0.0 ? 0.0 : confidence > 1.0 ? 1.0 : confidence;

  // Written as a negated >= because comparisons with NaN are false: a plain < would let a NaN
  // confidence skip the hints.
  if (!(resp.confidence >= kHintConfidenceBelow)) {
    std::vector<RefinementHint>& hints = resp.hints;
    std::string lowered = in.query_text ? unicode::to_lower(*in.query_text) : std::string();
    if (in.query_text) {
      if (auto h = structural_hint(lowered)) hints.push_back(std::move(*h));
      // An empty query text has zero words and gets this hint too.
      if (word_count(*in.query_text) <= 3)
        hints.push_back({"specificity", "Try adding more context — who, when, or where?", {}});
      std::vector<std::string> names =
          entities_missing_from_results(engine, *in.query_text, results, filters.namespace_);
      if (!names.empty())
        hints.push_back(
            {"entity", "Related entities found but not in results: " + join(names) + ". Try mentioning them.", names});
    }
    if (n >= 2) {
      // Results come in relevance order, so the oldest and newest have to be searched for. The
      // iterators are valid only because the list is known to be non-empty here.
      auto [lo, hi] = std::minmax_element(results.begin(), results.end(), [](const RecallResult& a, const RecallResult& b) {
        return a.created_at < b.created_at;
      });
      if ((hi->created_at - lo->created_at) / 86400.0 > kWideRangeDays)
        hints.push_back({"time_range", "Results span a wide time range. Try specifying a time period.", {}});
    }
    // Not tied to a query text, so it also covers recalls by vector alone, and an empty result
    // list, whose top is 0.
    if (top < kKeywordHintSimilarity)
      hints.push_back({"keyword",
                       "The query may use different words than the stored memories. Try rephrasing with synonyms or "
                       "related terms.",
                       {}});
    if (n >= 3 && std::all_of(results.begin(), results.end(),
                              [&](const RecallResult& r) { return r.domain == results.front().domain; })) {
      // A reference into `results`, so the list must not be moved away before the message below is
      // built.
      const std::string& only = results.front().domain;
      std::vector<std::string> others = engine.scoring_cache().read(
          [&](const ScoringMap& cache) { return hint_domains(cache_domains(cache, filters.namespace_), TextSet{only}); });
      if (others.size() > kMaxHintDomains) others.resize(kMaxHintDomains);
      if (!others.empty())
        hints.push_back({"domain",
                         "Results only from '" + only + "' domain. Other domains available: " + join(others) +
                             ". Consider cross-domain search if relevant.",
                         {}});
    }
    // The procedural test is also true of an empty list, so a how-to question that found nothing
    // can still be pointed to procedural memories.
    if (in.query_text &&
        (lowered.starts_with("how ") || contains_any(lowered, {"how do", "how to", "best way", "approach", "strategy"})) &&
        std::none_of(results.begin(), results.end(),
                     [](const RecallResult& r) { return r.memory_type == "procedural"; })) {
      // Narrowed by namespace only: the recall's domain, source and time window are not passed on,
      // so the number may include memories those conditions shut out.
      size_t procedural = engine.scoring_cache().read(
          [&](const ScoringMap& cache) { return count_procedural(cache, filters.namespace_); });
      if (procedural > 0)
        hints.push_back({"memory_type",
                         std::to_string(procedural) +
                             " procedural memories exist but weren't retrieved. Try filtering by "
                             "memory_type='procedural'.",
                         {}});
    }
  }

  // Moved last, since everything above still reads the list.
  resp.results = std::move(results);
  return resp;
}

Result<RecallResponse> recall_with_response(Keldarium& engine, std::span<const float> query_embedding, size_t top_k,
                                            const std::optional<TimeWindow>& time_window,
                                            const std::optional<std::string>& memory_type, bool include_consolidated,
                                            bool expand_entities, const std::optional<std::string>& query_text,
                                            bool skip_reinforce, const std::optional<std::string>& ns,
                                            const std::optional<std::string>& domain,
                                            const std::optional<std::string>& source) {
  // A failed recall returns its error here and no response is built.
  KD_TRY(std::vector<RecallResult> results,
         recall(engine, query_embedding, top_k, time_window, memory_type, include_consolidated, expand_entities,
                query_text, skip_reinforce, ns, domain, source, std::nullopt, std::nullopt));
  // Filled by position, so the order must follow the fields of ResponseInputs, where the time
  // window comes last, unlike in the parameters above. `ns`, `domain` and `source` share a type,
  // so the compiler would not notice a swap.
  ResponseInputs in{top_k, memory_type, include_consolidated, expand_entities, query_text, ns, domain, source,
                    time_window};
  return build_recall_response(engine, in, std::move(results), now_secs());
}

std::vector<float> refine_vector(std::span<const float> original, std::span<const float> refinement) {
  size_t m = std::min(original.size(), refinement.size());
  std::vector<float> out(m);
  // Original (1, 0) and refinement (0, 1) blend to (0.4, 0.6), whose norm is about 0.721, and so
  // come out as roughly (0.555, 0.832).
  for (size_t i = 0; i < m; ++i) out[i] = kRefineWeight * refinement[i] + kOriginalWeight * original[i];
  float sq = 0.0f;
  for (float x : out) sq += x * x;
  float norm = std::sqrt(sq);
  // Vectors that cancel out, such as an original of -1.5 times the refinement, leave a norm near
  // zero. The blend is then returned as it is rather than divided by almost nothing.
  if (norm > 1e-9f)
    for (float& x : out) x /= norm;
  return out;
}

Result<RecallResponse> recall_refine(Keldarium& engine, std::span<const float> original_embedding,
                                     std::span<const float> refinement_embedding,
                                     const std::vector<std::string>& original_rids, size_t top_k,
                                     const std::optional<std::string>& ns, const std::optional<std::string>& domain,
                                     const std::optional<std::string>& source) {
  // The blend would cut a longer vector to the shorter one's length; a
  // vector that recall would refuse is refused instead.
  for (std::span<const float> v : {original_embedding, refinement_embedding}) {
    // Both vectors are checked before any blending, and the first that fails ends the call.
    KD_TRY_STATUS(check_vector_dimension(v, engine.embedding_dim(), "query"));
  }
  std::vector<float> refined = refine_vector(original_embedding, refinement_embedding);
  // The ids seen before leave the answer, not its places: the recall asks
  // for as many more results as there are such ids, so that the answer holds
  // the best `top_k` of the others rather than what the seen ones left of
  // the first `top_k`. The response describes those first `top_k`, before
  // the removal, as a recall of `top_k` does.
  const TextSet seen(original_rids.begin(), original_rids.end());
  // With a `top_k` of 5 and 3 distinct seen ids this asks for 8. If the sum wraps round it falls
  // below `top_k`, and the max then falls back to `top_k`. Ids listed twice count once, because
  // `seen` is a set.
  const size_t wider = top_k == 0 ? 0 : std::max(top_k, top_k + seen.size());
  KD_TRY(std::vector<RecallResult> found, recall(engine, refined, wider, std::nullopt, std::nullopt, false, false,
                                                 std::nullopt, true, ns, domain, source, std::nullopt, std::nullopt));
  // Copied rather than moved, because `found` still supplies the answer below. The min covers a
  // recall that found fewer than `top_k`.
  std::vector<RecallResult> first(found.begin(),
                                  found.begin() + static_cast<std::ptrdiff_t>(std::min(top_k, found.size())));
  // Mirrors the recall's settings but with `top_k` instead of `wider`, so coverage is measured
  // against what the caller asked for. Without a query text "hnsw" is the only source, and the
  // structural, specificity, entity and memory-type hints cannot arise.
  const ResponseInputs in{top_k, std::nullopt, false, false, std::nullopt, ns, domain, source, std::nullopt};
  RecallResponse resp = build_recall_response(engine, in, std::move(first), now_secs());
  // Removal has to come before the cut. If all 3 seen ids are among 8 results, 5 remain and
  // nothing is cut; if none of them is, the resize trims 8 to 5. Cutting first would leave gaps
  // where seen results stood.
  drop_original_results(found, seen);
  if (found.size() > top_k) found.resize(top_k);
  // Replaces the list that the response was built from, so the summary's top similarity may belong
  // to a result that is no longer in the answer.
  resp.results = std::move(found);
  return resp;
}

}  // namespace keldarium
