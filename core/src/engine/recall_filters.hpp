// The small decisions recall applies between its stages: which scoring-cache
// rows may become candidates of the stages that scan the cache, which rows
// the graph stage adds and with what priority, which keyword hits are lifted
// above the cut-off, the stable orderings of candidate and result lists, the
// counts and domain hints of a recall with response, and the row readers of
// hydration and the trust notes. Everything except the row readers is pure
// over its inputs; the cache scans and the graph key run while the caller
// holds the scoring cache's (and for the graph key the graph index's) shared
// lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "engine/cache.hpp"
#include "engine/memory_row.hpp"
#include "engine/recall_types.hpp"
#include "knowledge/graph_index.hpp"

namespace keldarium {

// A keyword match below this similarity is not lifted above the cut-off.
inline constexpr double kReservationSimilarityFloor = 0.25;
// The graph stage's priority of a memory: (weight * proximity + base) * importance.
inline constexpr double kGraphKeyProximityWeight = 0.7;
inline constexpr double kGraphKeyBase = 0.3;

using knowledge::TextSet;

// The caller's filters as every stage reads them. A present text filter
// must equal the row's field byte for byte; the window is inclusive.
struct RecallFilters {
  std::optional<std::string> memory_type{};
  std::optional<std::string> namespace_{};
  std::optional<std::string> domain{};
  std::optional<std::string> source{};
  std::optional<TimeWindow> time_window{};
  bool include_consolidated = false;
  std::optional<double> certainty_min{};
};

// A candidate with its sort key; a keyword hit's place in the result list
// with its similarity.
struct KeyedCandidate {
  std::string rid;
  double key = 0.0;
  bool operator==(const KeyedCandidate&) const = default;
};
struct ReservationCandidate {
  size_t position = 0;
  double similarity = 0.0;
  bool operator==(const ReservationCandidate&) const = default;
};

// Window tests. The scans test start ≤ created_at ≤ end, so a NaN time
// fails; the vector and graph stages reject start > created_at or
// created_at > end, so a NaN time passes.
bool in_time_window(const std::optional<TimeWindow>& window, double created_at);
bool not_outside_time_window(const std::optional<TimeWindow>& window, double created_at);
// "active", or also "consolidated" when the filters let consolidated through.
bool status_admits(const RecallFilters& f, const ScoringRow& row);

// The caller's filters other than status, which every candidate stage
// applies alike: type, window, namespace, domain, source and the minimum
// certainty. A host filtering by domain or source for a user or a purpose
// must never get another's memories from any stage.
// Whether the caller gave any filter on a memory's fields (status aside).
bool has_row_filters(const RecallFilters& f);
bool passes_query_filters(const ScoringRow& row, const RecallFilters& f);
// The same test over a memory read from its row: the memories that recall
// with links adds are held to the caller's filters like every candidate.
bool passes_query_filters(const Memory& m, const RecallFilters& f);
// The vector stage's test: an admitted status and the query filters.
bool vector_candidate_filter(const ScoringRow& row, const RecallFilters& f);
// The rescue stage's test: importance floor (NaN fails), status exactly
// "active", not yet a result, start ≤ created_at ≤ end, and the query
// filters.
bool rescue_candidate_filter(std::string_view rid, const ScoringRow& row, const RecallFilters& f, const TextSet& seen,
                             double min_importance);
inline constexpr double kSentimentValenceFloor = 0.4;
inline constexpr double kSentimentImportanceFloor = 0.5;
// The mood stage's test: status exactly "active", not yet a result,
// |valence| ≥ 0.4 with the mood's sign, importance ≥ 0.5, start ≤
// created_at ≤ end, and the query filters.
bool sentiment_candidate_filter(std::string_view rid, const ScoringRow& row, const RecallFilters& f,
                                const TextSet& seen, double sentiment);
double sentiment_candidate_key(const ScoringRow& row);

// The linked memories that are not yet results, in the set's order.
std::vector<std::string> graph_candidate_rids(const TextSet& linked, const TextSet& seen);
// (rid, (0.7 × proximity + 0.3) × importance) for a row that exists, has an
// admitted status and passes the query filters.
std::optional<KeyedCandidate> graph_candidate_key(std::string rid, const ScoringMap& cache, const RecallFilters& f,
                                                  const knowledge::GraphIndex& graph,
                                                  const knowledge::ProximityMap& reached);
// Lower-cased name → 1 / (1 + ln(max(mentions, 1))); a later record with the
// same lower-cased name replaces the earlier weight.
std::unordered_map<std::string, double> entity_specificity_weights(const std::vector<knowledge::EntityMatch>& entities);

// The strong keyword matches: results tagged "keyword_match" with similarity
// ≥ 0.25, whatever their score, in list order.
std::vector<ReservationCandidate> keyword_reservation_candidates(const std::vector<RecallResult>& results);
// Removes the results whose rid is in the set; the others keep their order.
void drop_original_results(std::vector<RecallResult>& results, const TextSet& original_rids);

// Stable descending sorts on one key. Equal keys keep their order; NaN keys
// go after every number, among themselves in input order.
void sort_recall_results_by_score(std::vector<RecallResult>& results);      // ordering A
void sort_keyed_candidates(std::vector<KeyedCandidate>& candidates);        // ordering B
void sort_reservation_candidates(std::vector<ReservationCandidate>& cands);  // ordering C
void sort_recall_results_by_certainty(std::vector<RecallResult>& results);  // ordering D
void sort_recall_results_by_recency(std::vector<RecallResult>& results);    // ordering E

// Recall with response: admitted status and type, namespace, domain and
// source filters (no window, no certainty).
size_t count_response_candidates(const ScoringMap& cache, const RecallFilters& f);
// The domains, and the number of procedural memories, a recall kept to `ns`
// (every namespace when none) could be pointed to.
TextSet cache_domains(const ScoringMap& cache, const std::optional<std::string>& ns);
size_t count_procedural(const ScoringMap& cache, const std::optional<std::string>& ns);
// The domains of `domains` in its order, without those of the results and
// without "general"; the caller keeps the first five.
std::vector<std::string> hint_domains(const TextSet& domains, const TextSet& result_domains);

// "?start+1" .. "?end".
std::vector<std::string> numbered_placeholders(size_t start, size_t end);

struct HydrateRow {
  int64_t rowid = 0;
  std::string rid;
  std::string text;
  std::string metadata;
  std::string status;
};
// Columns "rowid" (an integer) and "rid", "text", "metadata" and
// "consolidation_status" by name, each as text.
Result<HydrateRow> read_hydrate_row(const sql::Stmt& row);
inline constexpr const char* kTrustAgeStatement = "SELECT created_at, access_count FROM memories WHERE rid = ?1";
inline constexpr const char* kInboundSupersedesStatement =
    "SELECT COUNT(*) FROM record_links l WHERE l.target_rid = ?1 AND l.link_type = 'supersedes' AND EXISTS "
    "(SELECT 1 FROM memories m WHERE m.rid = l.source_rid AND m.consolidation_status != 'tombstoned')";
// created_at and access_count of the memory; no row is the no-rows error.
Result<std::pair<double, int64_t>> read_trust_age_row(sql::Connection& conn, const std::string& rid);
// Links of type "supersedes" pointing at the memory, whatever their status,
// from a newer memory that is held here and not forgotten: once the newer
// record is forgotten, nothing says the older one is outdated.
Result<int64_t> count_inbound_supersedes(sql::Connection& conn, const std::string& rid);

}  // namespace keldarium
