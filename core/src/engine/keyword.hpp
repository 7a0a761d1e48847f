// Keyword retrieval over the full-text index `memories_fts`: the four
// statement families recall runs (ranked, importance-gated, per-term and
// cold), the runner that turns one statement into a list of memory ids, and
// the keyword stage's and cold pass's own merges of those lists. Recall
// scores the ids it gets here; what this area owns is which ids come back and
// in which order. A statement that fails for any reason (a bad match text
// included) gives no ids rather than an error, so a keyword problem never
// fails a recall. Nothing here runs on an engine that encrypts at rest: the
// index then holds ciphertext.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/fts_rank.hpp"
#include "base/sqlite.hpp"
#include "engine/keyword_terms.hpp"
#include "engine/recall_types.hpp"

namespace keldarium {

class Keldarium;
class ScoringCache;

// The filters the statements apply besides the active status. Each is
// applied before a statement's order and limit: a hit the caller's filters
// would turn away must not take the place of one they keep, or a filtered
// recall whose memories only their words find (received ones, not yet
// embedded) answers with fewer than the matches it holds, or none.
struct KeywordScope {
  std::optional<std::string> memory_type{};
  std::optional<std::string> namespace_{};
  std::optional<std::string> domain{};
  std::optional<std::string> source{};
  std::optional<TimeWindow> time_window{};  // created_at within, both ends included
  std::optional<double> certainty_min{};
  // Whether a filter beyond type and namespace is given.
  bool narrows_rows() const { return domain || source || time_window || certainty_min; }
};

enum class KeywordFamily { Ranked, Gated, PerTerm, Cold };

// The ranked LIMIT is 1 % of the cached memories, within these bounds.
inline constexpr size_t kRankedLimitMin = 30;
inline constexpr size_t kRankedLimitMax = 200;
inline constexpr size_t kRankedLimitDivisor = 100;
inline constexpr size_t kColdLimit = 30;
// An AND query that finds fewer ids than this is retried as an OR query.
inline constexpr size_t kRankedFallbackBelow = 5;
inline constexpr size_t kGatedFallbackBelow = 10;
// The gate is this share of the mean cached importance, never below the floor.
inline constexpr double kGateShareOfMean = 0.7;
inline constexpr double kGateFloor = 0.25;
inline constexpr double kGateEmptyCache = 0.5;

// Scoring constants of the two stages, for recall.
inline constexpr double kKeywordCosineFloor = 0.05;
inline constexpr double kKeywordBoostMinFactor = 0.2;
inline constexpr double kColdPassScoreCeiling = 0.55;
inline constexpr double kColdCosineFloor = 0.1;
inline constexpr double kColdImportanceBonus = 0.15;
inline constexpr const char* kKeywordMatchWhy = "keyword_match";
inline constexpr const char* kFtsSourcedWhy = "fts_sourced";
inline constexpr const char* kColdMemoryWhy = "cold_memory";
// A memory whose text is or holds the query's, found for a query whose
// vector is all zeros.
inline constexpr double kExactTextSimilarity = 1.0;
inline constexpr const char* kExactTextWhy = "exact_text";
inline constexpr const char* kTextContainsWhy = "text_contains";

// The statement text of a family; `limit` is used by the ranked and cold
// families only.
std::string keyword_statement(KeywordFamily family, bool with_type, bool with_namespace, size_t limit = kColdLimit);
// The same for a scope: its domain, source, window and certainty floor are
// tested after type and namespace, numbered after them in that order (the
// window's start and end each a value).
std::string keyword_statement(KeywordFamily family, const KeywordScope& scope, size_t limit = kColdLimit);

// What one keyword statement may cost, in SQLite virtual-machine steps. The
// busiest statement of a recall on 100,000 memories, an OR text of common
// words that matches nearly all of them, takes under a million
// (bench/long_query_bench.cpp); a statement still running at this budget is
// stopped like a failing one, with the ids read so far (none for a sorted
// statement), so that no single statement can hold a recall for long.
inline constexpr uint64_t kMaxKeywordStatementSteps = 20'000'000;

// The OR text's matches are read in one rowid range per this many rowids of
// the memory table's span, each range on a connection of its own when one is
// free. Each range repeats the full-text query's set-up (for a prefix, the
// merge of every matching term's documents) and joins the snapshot on a
// connection whose page cache the last write emptied: on smaller stores,
// where the whole read takes a few milliseconds, that costs about what the
// ranges save, and more on a busy machine.
inline constexpr uint64_t kKeywordRowsPerPart = 25000;

// Column 0 of every row as text, in row order. A row whose column 0 is not
// text is skipped; an error while stepping, or running past `max_steps`
// virtual-machine steps, ends the list with what was read.
std::vector<std::string> collect_rid_column(sql::Stmt& st, uint64_t max_steps = kMaxKeywordStatementSteps);

// The statements on a held connection. Each binds ?1 first, then the family's
// own value, then the scope's values in the order keyword_statement numbers
// them.
std::vector<std::string> run_ranked_fts_query(sql::Connection& conn, std::string_view match, const KeywordScope& scope,
                                              size_t limit);
std::vector<std::string> run_importance_gated_fts_query(sql::Connection& conn, std::string_view match,
                                                        double threshold, const KeywordScope& scope);
std::vector<std::string> run_per_term_fts_query(sql::Connection& conn, std::string_view group,
                                                const KeywordScope& scope);
std::vector<std::string> run_cold_fts_query(sql::Connection& conn, std::string_view cold_text,
                                            const KeywordScope& scope);

// min(max(⌊rows ÷ 100⌋, 30), 200).
size_t ranked_fts_limit(size_t cached_rows);
// max(0.7 × mean, 0.25); 0.5 for an empty cache. A NaN mean gives the floor.
double keyword_importance_gate(size_t cached_rows, double mean_importance);

struct KeywordBounds {
  size_t ranked_limit = kRankedLimitMin;
  double gate = kGateEmptyCache;
};
// Both bounds from the scoring cache, each under its own short shared hold.
KeywordBounds keyword_bounds(const ScoringCache& cache);

// How many cached importances the median is taken over, evenly spaced.
inline constexpr size_t kPivotSample = 257;
// The median of those of the cache's finite importances; none when it
// holds none. Where the keyword stage splits its read of every memory's
// importance: only how evenly the slices share it depends on the value.
std::optional<double> median_importance(const ScoringCache& cache);

// The keyword stage's terms for a query: stop words out, the names of people
// the query mentions out, and with a group word the names of the people
// around the entities it mentions in. Takes the graph index's shared lock.
KeywordTerms keyword_stage_terms(Keldarium& engine, std::string_view query_text);

// The merged hits of the ranked, gated and per-term statements, each id once,
// in merge order: ranked hits (the OR text's when the AND text finds fewer
// than 5), then new gated hits (the OR text's added when the AND text finds
// fewer than 10), then, with two terms or more, each term's new hits. The
// stage reads the OR text's matches once, with what the statements test of
// each from the memory table's indexes, and gives each statement's ids as its
// statement text orders and limits them. It takes one read connection and
// reads one snapshot on it (and, when the pool has others free and the file
// is in WAL mode, on those too beside it: the OR text's matches split in
// rowid ranges, one for every `rows_per_part` rowids of the memory table's
// span), so the caller must hold neither the writer connection nor a read
// connection; recall calls it on a thread of its own. With other connections
// the importance of every memory is read in slices beside the matches:
// above, at and below `importance_pivot` (by default the cache's
// median_importance), those at it split by rowid; a pivot that is not
// finite reads it whole.
std::vector<std::string> keyword_hits(Keldarium& engine, const KeywordMatchTexts& texts, const KeywordScope& scope,
                                      const KeywordBounds& bounds, uint64_t rows_per_part = kKeywordRowsPerPart,
                                      std::optional<double> importance_pivot = std::nullopt);


// The lengths of the full-text table's rows (in tokens, from their size
// records), held between recalls: the ranks of a query's matches need the
// lengths of every row that holds one of its words, which for common words
// is much of the store, and they change only when the index does. `stamp`
// is what the index looked like when they were read (its averages and
// structure records, which every write to the index rewrites, and the
// memory table's rowid span); a stage that finds the index otherwise reads
// them again. Held only when every record is whole and of one column count,
// over rowids dense enough: 4 bytes a rowid of the span.
struct FtsLengths {
  static constexpr int32_t kNoRecord = std::numeric_limits<int32_t>::min();
  std::string stamp;
  int64_t low = 0;
  int32_t columns = 0;
  std::vector<int32_t> tokens;  // by rowid - low; kNoRecord where no row is
};

// One phrase's matches in the full-text index, as the keyword stage reads a
// phrase on its own: the rowids in the index's order with each row's
// weighted count of the phrase (hits.freq; no lengths), and the table's
// statistics. `steps` is what the read cost in virtual-machine steps.
struct FtsPhraseRead {
  std::vector<int64_t> rowids;
  sql::PhraseHits hits;
  uint64_t steps = 0;
};

// Phrases' reads held between recalls: a common word's matches are much of
// the store, and most queries hold one. They are the index's, and kept only
// with `stamp` (FtsLengths's: every write to the index changes it); a
// stage that finds the index otherwise drops them all. At most
// kPhraseRowsHeldPerRow rows of reads for each row of the table are held,
// the phrases of the latest stages first: 16 bytes a row held.
struct FtsPhraseReads {
  static constexpr size_t kPhraseRowsHeldPerRow = 2;
  static constexpr size_t kMinPhraseRowsHeld = 4096;
  std::string stamp;
  std::unordered_map<std::string, std::shared_ptr<const FtsPhraseRead>> reads;
  size_t rows = 0;  // of every read held
};

// The whole statement side of the keyword stage for a query text: terms,
// texts, bounds and hits. Empty on an encrypting engine and when no term is
// left.
std::vector<std::string> keyword_stage_hits(Keldarium& engine, std::string_view query_text,
                                            const KeywordScope& scope);

// The cold pass's ids for a query text: active, never accessed memories
// matching any term or variant, most important first, at most 30. Empty on an
// encrypting engine and when no term is left.
std::vector<std::string> cold_pass_hits(Keldarium& engine, std::string_view query_text, const KeywordScope& scope);

// max(1 − similarity, 0.2) × keyword_boost: weak vector matches gain most.
double keyword_boost_amount(double similarity, double keyword_boost);

// A few ids (a stage's hits), each with a mark, looked up once for every
// result of a list that may hold thousands. Most results are not among
// them: a bit table over the ids' last bytes turns those away before any
// hash of the whole id is taken; the rest are confirmed in the map.
class FewRids {
 public:
  explicit FewRids(const std::vector<std::string>& rids);
  // The mark of `rid`, null when it is not one of the ids.
  bool* find(std::string_view rid);

 private:
  static constexpr size_t kBits = 4096;
  static size_t bit_of(std::string_view rid);
  std::vector<uint64_t> bits_;
  std::unordered_map<std::string_view, bool> marks_;
};

// Boosts each result whose id is among the hits and that is not boosted yet,
// tagging it "keyword_match", so a result is boosted once however often it is
// found. Returns the hits that are not among the results, in hit order: the
// new keyword candidates, found in the same walk over the results.
std::vector<std::string> apply_keyword_boost(std::vector<RecallResult>& results, const std::vector<std::string>& hits,
                                             double keyword_boost);

}  // namespace keldarium
