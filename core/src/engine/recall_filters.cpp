/*
 * Decides which memories may enter each recall stage, ranks candidates and results, and reads the
 * few database rows that hydration and trust notes need. The stage filters share one status test,
 * two window tests and one template for the caller's filters; each stage adds its own floors and
 * its check against results already found. For the graph stage, control runs from
 * graph_candidate_rids through graph_candidate_key, which may reject an id, to
 * sort_keyed_candidates. The cache functions take no lock themselves and hold references into the
 * map while they run.
 */
#include "engine/recall_filters.hpp"

#include <algorithm>
#include <cmath>

#include "base/order.hpp"
#include "base/scoring.hpp"
#include "base/unicode.hpp"
#include "engine/row_read.hpp"

namespace keldarium {

namespace {


// An absent filter admits every value, while a present filter holding an empty text admits only
// rows whose field is empty.
bool text_filter(const std::optional<std::string>& want, const std::string& have) { return !want || *want == have; }

}  // namespace

bool in_time_window(const std::optional<TimeWindow>& window, double created_at) {
  return !window || (window->first <= created_at && created_at <= window->second);
}

bool not_outside_time_window(const std::optional<TimeWindow>& window, double created_at) {
  // Not interchangeable with in_time_window: a NaN makes both comparisons false, so the negation
  // admits it. A NaN window start likewise leaves that side open here, but makes in_time_window
  // refuse every row.
  return !window || !(window->first > created_at || created_at > window->second);
}

bool status_admits(const RecallFilters& f, const ScoringRow& row) {
  // Any third status, such as "tombstoned", is refused whatever include_consolidated says.
  return row.consolidation_status == "active" || (f.include_consolidated && row.consolidation_status == "consolidated");
}

namespace {

// One test for a cached row and for a memory read from the file, whose
// fields carry the same names.
template <class Row>
bool query_filters_hold(const Row& row, const RecallFilters& f) {
  if (!text_filter(f.memory_type, row.memory_type)) return false;
  if (!not_outside_time_window(f.time_window, row.created_at)) return false;
  if (!text_filter(f.namespace_, row.namespace_) || !text_filter(f.domain, row.domain) ||
      !text_filter(f.source, row.source))
    return false;
  // The minimum is inclusive: with 0.6, a certainty of 0.6 passes and 0.59 fails. A NaN on either
  // side makes the comparison false, so the row passes.
  return !(f.certainty_min && *f.certainty_min > row.certainty);
}

}  // namespace

bool has_row_filters(const RecallFilters& f) {
  // Presence is what counts, not the value: a certainty_min of 0.0 is still a filter.
  // include_consolidated is left out because it concerns status.
  return f.memory_type || f.namespace_ || f.domain || f.source || f.time_window || f.certainty_min;
}

bool passes_query_filters(const ScoringRow& row, const RecallFilters& f) { return query_filters_hold(row, f); }

bool passes_query_filters(const Memory& m, const RecallFilters& f) { return query_filters_hold(m, f); }

bool vector_candidate_filter(const ScoringRow& row, const RecallFilters& f) {
  return status_admits(f, row) && passes_query_filters(row, f);
}

bool rescue_candidate_filter(std::string_view rid, const ScoringRow& row, const RecallFilters& f, const TextSet& seen,
                             double min_importance) {
  if (!(row.importance >= min_importance)) return false;
  if (row.consolidation_status != "active") return false;
  if (seen.contains(rid)) return false;
  // Both window tests run, and the stricter one decides: whatever passes in_time_window also
  // passes the looser test inside passes_query_filters. Without the first call, rows with a NaN
  // time would get in.
  return in_time_window(f.time_window, row.created_at) && passes_query_filters(row, f);
}

bool sentiment_candidate_filter(std::string_view rid, const ScoringRow& row, const RecallFilters& f,
                                const TextSet& seen, double sentiment) {
  if (row.consolidation_status != "active") return false;
  // A look-up by view hashes the id even in an empty set.
  if (!seen.empty() && seen.contains(rid)) return false;
  if (!(std::fabs(row.valence) >= kSentimentValenceFloor)) return false;
  // The product is positive only when both signs agree: valence -0.6 with sentiment -0.5 gives 0.3
  // and passes, with sentiment 0.5 it gives -0.3 and fails. A sentiment of zero or NaN therefore
  // admits no row.
  if (!(row.valence * sentiment > 0.0)) return false;
  if (!(row.importance >= kSentimentImportanceFloor)) return false;
  return in_time_window(f.time_window, row.created_at) && passes_query_filters(row, f);
}

double sentiment_candidate_key(const ScoringRow& row) {
  // The sign can be dropped because sentiment_candidate_filter has already kept only valences on
  // the mood's side; strongly negative and strongly positive memories rank alike.
  return std::fabs(scoring::scored_valence(row.valence)) * scoring::scored_importance(row.importance);
}

std::vector<std::string> graph_candidate_rids(const TextSet& linked, const TextSet& seen) {
  std::vector<std::string> out;
  for (const std::string& rid : linked)
    if (!seen.contains(rid)) out.push_back(rid);
  return out;
}

std::optional<KeyedCandidate> graph_candidate_key(std::string rid, const ScoringMap& cache, const RecallFilters& f,
                                                  const knowledge::GraphIndex& graph,
                                                  const knowledge::ProximityMap& reached) {
  auto it = cache.find(rid);
  // A linked id need not have a cached row; such an id is passed over, not reported as an error.
  if (it == cache.end()) return std::nullopt;
  const ScoringRow& row = it->second;
  if (!vector_candidate_filter(row, f)) return std::nullopt;
  double proximity = graph.graph_proximity(rid, reached);
  // With proximity 0.5 and importance 0.8 the key is (0.35 + 0.3) * 0.8 = 0.52. The base keeps a
  // memory of proximity 0 ranked by its importance instead of falling to zero.
  double key = (kGraphKeyProximityWeight * proximity + kGraphKeyBase) * row.importance;
  // The id is moved only now, since the look-up and the proximity above still read it.
  return KeyedCandidate{std::move(rid), key};
}

std::unordered_map<std::string, double> entity_specificity_weights(
    const std::vector<knowledge::EntityMatch>& entities) {
  std::unordered_map<std::string, double> weights;
  for (const knowledge::EntityMatch& e : entities) {
    // Raising a count of 0 to 1 avoids log(0), which is minus infinity and would turn the weight
    // into zero. One mention gives weight 1, ten give 1 / (1 + 2.303), about 0.30.
    double mentions = static_cast<double>(std::max<uint32_t>(e.mention_count, 1));
    weights[unicode::to_lower(e.name)] = 1.0 / (1.0 + std::log(mentions));
  }
  return weights;
}

std::vector<ReservationCandidate> keyword_reservation_candidates(const std::vector<RecallResult>& results) {
  std::vector<ReservationCandidate> out;
  for (size_t i = 0; i < results.size(); ++i) {
    const RecallResult& r = results[i];
    if (std::find(r.why_retrieved.begin(), r.why_retrieved.end(), "keyword_match") == r.why_retrieved.end()) continue;
    if (!(r.scores.similarity >= kReservationSimilarityFloor)) continue;
    // The position is an index into `results` as it stands, so sorting the list or removing from
    // it afterwards makes the candidates point at the wrong results.
    out.push_back({i, r.scores.similarity});
  }
  return out;
}

void drop_original_results(std::vector<RecallResult>& results, const TextSet& original_rids) {
  if (original_rids.empty()) return;
  std::erase_if(results, [&](const RecallResult& r) { return original_rids.contains(r.rid); });
}

void sort_recall_results_by_score(std::vector<RecallResult>& results) {
  stable_sort_desc(results, [](const RecallResult& r) { return r.score; });
}
void sort_keyed_candidates(std::vector<KeyedCandidate>& candidates) {
  stable_sort_desc(candidates, [](const KeyedCandidate& c) { return c.key; });
}
void sort_reservation_candidates(std::vector<ReservationCandidate>& cands) {
  stable_sort_desc(cands, [](const ReservationCandidate& c) { return c.similarity; });
}
void sort_recall_results_by_certainty(std::vector<RecallResult>& results) {
  // Being stable, this sort keeps the previous order among equal certainties, so a list already
  // sorted by score stays in score order within each certainty.
  stable_sort_desc(results, [](const RecallResult& r) { return r.certainty; });
}
void sort_recall_results_by_recency(std::vector<RecallResult>& results) {
  stable_sort_desc(results, [](const RecallResult& r) { return r.created_at; });
}

size_t count_response_candidates(const ScoringMap& cache, const RecallFilters& f) {
  size_t n = 0;
  for (const auto& [rid, row] : cache) {
    // The window is applied as in the vector stage, but certainty_min is not consulted, so the
    // count can exceed the number of rows vector_candidate_filter admits.
    if (status_admits(f, row) && text_filter(f.memory_type, row.memory_type) &&
        text_filter(f.namespace_, row.namespace_) && text_filter(f.domain, row.domain) &&
        text_filter(f.source, row.source) && not_outside_time_window(f.time_window, row.created_at))
      ++n;
  }
  return n;
}

TextSet cache_domains(const ScoringMap& cache, const std::optional<std::string>& ns) {
  TextSet out;
  for (const auto& [rid, row] : cache)
    if (text_filter(ns, row.namespace_)) out.insert(row.domain);
  return out;
}

size_t count_procedural(const ScoringMap& cache, const std::optional<std::string>& ns) {
  return static_cast<size_t>(std::count_if(cache.begin(), cache.end(), [&](const auto& kv) {
    return kv.second.memory_type == "procedural" && text_filter(ns, kv.second.namespace_);
  }));
}

std::vector<std::string> hint_domains(const TextSet& domains, const TextSet& result_domains) {
  std::vector<std::string> out;
  for (const std::string& d : domains)
    if (d != "general" && !result_domains.contains(d)) out.push_back(d);
  return out;
}

std::vector<std::string> numbered_placeholders(size_t start, size_t end) {
  std::vector<std::string> out;
  // `start` is the number of parameters already used: start 2 and end 4 give "?3" and "?4". When
  // end is not above start the list is empty.
  for (size_t i = start + 1; i <= end; ++i) {
    std::string p(1, '?');
    p += std::to_string(i);
    out.push_back(std::move(p));
  }
  return out;
}

Result<HydrateRow> read_hydrate_row(const sql::Stmt& row) {
  // Looking columns up by name leaves the query free to order them as it likes; a missing column
  // becomes a database error, not an empty field.
  auto text_by_name = [&](std::string_view name) -> Result<std::string> {
    int c = row.column_index(name);
    if (c < 0) return KeldariumError::database("Invalid column name: " + std::string(name));
    return row_read::text(row, c);
  };
  HydrateRow out;
  const int rowid = row.column_index("rowid");
  if (rowid < 0) return KeldariumError::database("Invalid column name: rowid");
  KD_TRY(out.rowid, row_read::i64(row, rowid));
  KD_TRY(out.rid, text_by_name("rid"));
  KD_TRY(out.text, text_by_name("text"));
  KD_TRY(out.metadata, text_by_name("metadata"));
  KD_TRY(out.status, text_by_name("consolidation_status"));
  return out;
}

Result<std::pair<double, int64_t>> read_trust_age_row(sql::Connection& conn, const std::string& rid) {
  KD_TRY(auto row, conn.query_row(kTrustAgeStatement,
                                  [](const sql::Stmt& st) -> Result<std::pair<double, int64_t>> {
                                    // Read by position, so these indexes must follow the column
                                    // order in kTrustAgeStatement.
                                    KD_TRY(double created_at, row_read::f64(st, 0));
                                    KD_TRY(int64_t access_count, row_read::i64(st, 1));
                                    return std::pair{created_at, access_count};
                                  },
                                  rid));
  return row;
}

Result<int64_t> count_inbound_supersedes(sql::Connection& conn, const std::string& rid) {
  // COUNT(*) yields a row even when nothing matches, so an unknown id gives 0 here, where
  // read_trust_age_row would give an error.
  KD_TRY(auto n, conn.query_row(kInboundSupersedesStatement,
                                [](const sql::Stmt& st) { return row_read::i64(st, 0); }, rid));
  return n;
}

}  // namespace keldarium
