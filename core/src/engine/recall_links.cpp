// Recall with links. Recall is asked for more than `top_k` results when
// expanding, so that demoted results can make room for linked ones; the whole
// list is then reordered by score and cut, and the answer put in the order
// the caller asked for. Links out of an added memory are
// not followed: the expansion is one step deep. A linked memory joins only
// when it is active and passes the caller's filters.
#include "engine/recall_links.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include "base/diag.hpp"
#include "engine/lifecycle.hpp"
#include "engine/recall.hpp"
#include "engine/recall_context.hpp"
#include "engine/recall_filters.hpp"
#include "engine/sanitize.hpp"

namespace keldarium {

namespace {

constexpr double kLinkWeights[] = {1.0, 1.0, 0.3, 1.0, 0.3, 0.6, 0.5};
static_assert(std::size(kLinkWeights) == static_cast<size_t>(LinkType::Kind::Custom) + 1);

RecallResult linked_result(const Memory& m, double s, const std::string& link_type, const std::string& parent) {
  RecallResult r;
  r.rid = m.rid;
  r.memory_type = m.memory_type;
  r.text = m.text;
  r.created_at = m.created_at;
  r.importance = m.importance;
  r.valence = m.valence;
  r.metadata = m.metadata;
  r.namespace_ = m.namespace_;
  r.certainty = m.certainty;
  r.domain = m.domain;
  r.source = m.source;
  r.emotional_state = m.emotional_state;
  r.score = s;
  r.scores.importance = m.importance;
  r.scores.graph_proximity = s;
  r.scores.valence_multiplier = 1.0;
  r.scores.contributions = scoring::Contributions{};
  r.scores.contributions.graph_proximity = s;
  r.why_retrieved.push_back("linked via " + link_type + " from " + parent);
  return r;
}

}  // namespace

double link_weight(const LinkType& type) { return kLinkWeights[type.index()]; }

Result<std::vector<RecallResult>> recall_with_links(
    Keldarium& engine, std::span<const float> query_embedding, size_t top_k,
    const std::optional<TimeWindow>& time_window, const std::optional<std::string>& memory_type,
    bool include_consolidated, bool expand_entities, const std::optional<std::string>& query_text,
    bool skip_reinforce, const std::optional<std::string>& ns, const std::optional<std::string>& domain,
    const std::optional<std::string>& source, std::optional<double> certainty_min,
    const std::optional<std::string>& order, uint32_t expand_links) {
  size_t fetch = top_k;
  if (expand_links != 0) {
    fetch = top_k > std::numeric_limits<size_t>::max() - kLinkExtraFetch ? std::numeric_limits<size_t>::max()
                                                                          : top_k + kLinkExtraFetch;
  }
  if (expand_links == 0) {
    KD_TRY(std::vector<RecallResult> results,
           recall(engine, query_embedding, fetch, time_window, memory_type, include_consolidated, expand_entities,
                  query_text, skip_reinforce, ns, domain, source, certainty_min, order));
    if (results.size() > top_k) results.resize(top_k);
    return results;
  }
  // Recall is asked for more than the call returns, so it is finished here,
  // on the answer: only the memories returned are reinforced and noted, as a
  // recall of `top_k` would. Fifty more marked as just recalled would no
  // longer be listed as stale, nor decay as memories nobody uses.
  diag::Span span(kRecallTarget, "recall");
  // The asked-for order is laid on the answer once it is cut, as recall lays
  // it on its own selection; the wider list is taken in relevance order.
  KD_TRY(RecallOrder answer_order, parse_recall_order(order));
  KD_TRY(std::vector<RecallResult> results,
         recall_unfinished(engine, query_embedding, fetch, time_window, memory_type, include_consolidated,
                           expand_entities, query_text, ns, domain, source, certainty_min, std::nullopt));

  // A linked memory answers the same question as the results: the caller's
  // filters (type, window, namespace, domain, source, minimum certainty)
  // hold for it too, so a link never carries another namespace's memory in.
  const RecallFilters filters{.memory_type = memory_type,
                              .namespace_ = namespace_filter(ns),
                              .domain = domain,
                              .source = source,
                              .time_window = time_window,
                              .include_consolidated = include_consolidated,
                              .certainty_min = certainty_min};
  TextSet seen;
  for (const RecallResult& r : results) seen.insert(r.rid);

  // The demotion's note comes after recall's own notes, which are written
  // once the answer is known.
  TextSet demoted;
  for (RecallResult& r : results) {
    KD_TRY(auto superseding, linked_records(engine, r.rid, LinkDirection::Inbound,
                                            LinkType(LinkType::Kind::Supersedes)));
    if (superseding.empty()) continue;
    r.score *= kSupersededFactor;
    demoted.insert(r.rid);
  }

  std::vector<std::pair<std::string, double>> parents;
  for (const RecallResult& r : results) parents.emplace_back(r.rid, r.score);

  std::vector<RecallResult> additions;
  size_t budget = kLinkExpansionBudget;
  for (const auto& [parent, parent_score] : parents) {
    if (budget == 0) break;
    KD_TRY(auto links, linked_records(engine, parent, LinkDirection::Outbound, std::nullopt));
    for (const LinkedRecord& link : links) {
      if (budget == 0) break;
      if (seen.contains(link.rid)) continue;
      LinkType type = LinkType::from_str_lenient(link.link_type);
      KD_TRY(std::optional<Memory> m, get(engine, link.rid));
      if (!m || m->consolidation_status != "active" || !passes_query_filters(*m, filters)) continue;
      double s = link_weight(type) * parent_score * kLinkedScoreFactor;
      seen.insert(link.rid);
      additions.push_back(linked_result(*m, s, link.link_type, parent));
      --budget;
    }
  }

  // Places below `recalled` hold what recall found, the others additions.
  const size_t recalled = results.size();
  for (RecallResult& a : additions) results.push_back(std::move(a));
  // The places are sorted, so that each keeps telling where its result came
  // from. A comparison with NaN is false both ways, so such results keep
  // their place.
  std::vector<size_t> order_of(results.size());
  for (size_t i = 0; i < order_of.size(); ++i) order_of[i] = i;
  std::stable_sort(order_of.begin(), order_of.end(),
                   [&](size_t a, size_t b) { return results[a].score > results[b].score; });
  if (order_of.size() > top_k) order_of.resize(top_k);

  // Recall's finishing steps on what it found and the answer keeps; linked
  // memories come from the store, not from a recall, and are left as they
  // are.
  std::vector<RecallResult> found;
  for (size_t i : order_of) {
    if (i < recalled) found.push_back(std::move(results[i]));
  }
  KD_TRY_STATUS(finish_recall(engine, found, skip_reinforce));
  for (RecallResult& r : found) {
    if (demoted.contains(r.rid)) r.why_retrieved.emplace_back(kSupersededWhy);
  }
  std::vector<RecallResult> answer;
  answer.reserve(order_of.size());
  size_t next_found = 0;
  for (size_t i : order_of) {
    answer.push_back(i < recalled ? std::move(found[next_found++]) : std::move(results[i]));
  }
  if (answer_order == RecallOrder::Certainty) sort_recall_results_by_certainty(answer);
  if (answer_order == RecallOrder::Recency) sort_recall_results_by_recency(answer);
  if (top_k > 0) note_recall_demand(engine, query_text, skip_reinforce, answer);
  return answer;
}

}  // namespace keldarium
