// Keyword statements and their merges. The keyword stage runs on one read
// connection; the cold pass takes its own. The graph look-ups that shape the
// terms happen before any statement, under the graph index's shared lock.
#include "engine/keyword.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "base/fts_rank.hpp"
#include "engine/cache.hpp"
#include "engine/keyword_snapshot.hpp"
#include "engine/mod.hpp"
#include "knowledge/extract.hpp"
#include "knowledge/graph_index.hpp"

namespace keldarium {

namespace {

// Every statement's rows: an active memory the match text finds.
constexpr const char* kStatementRows =
    " FROM memories m JOIN memories_fts ON memories_fts.rowid = m.rowid WHERE memories_fts MATCH ?1 AND "
    "m.consolidation_status = 'active'";

struct FamilyText {
  const char* condition;
  const char* type_with;   // type condition, numbered after the family's own values
  const char* ns_with_type;
  const char* ns_without_type;
  const char* tail;        // ends in "LIMIT " when the limit is formatted in
  bool formatted_limit;
};

// The most virtual-machine steps a read of what the statements test of
// every memory takes per row of the table (an index entry's columns, the
// row handed out, the next entry, and the OR of the status read), with room
// to spare.
constexpr uint64_t kMostStepsPerTestedRow = 16;
// The most matching rows whose tests the cache cannot give that the stage
// looks up one by one rather than reading every memory's: a look-up costs
// about what the read of a few hundred index entries does.
constexpr size_t kMostRowsLookedUp = 1024;

// The gated and per-term statements' own bounds, as their texts below state
// them, for the stage that applies them to rows it read once.
constexpr size_t kGatedLimit = 100;
constexpr size_t kPerTermLimit = 10;
constexpr double kPerTermFloor = 0.5;

FamilyText family_text(KeywordFamily family) {
  switch (family) {
    case KeywordFamily::Ranked:
      return {"", " AND m.type = ?2", "AND m.namespace = ?3", "AND m.namespace = ?2",
              " ORDER BY rank * (0.5 + m.importance) LIMIT ", true};
    case KeywordFamily::Gated:
      return {" AND m.importance > ?2", " AND m.type = ?3", "AND m.namespace = ?4", "AND m.namespace = ?3",
              " ORDER BY m.importance DESC LIMIT 100", false};
    case KeywordFamily::PerTerm:
      return {" AND m.importance > 0.5", " AND m.type = ?2", "AND m.namespace = ?3", "AND m.namespace = ?2",
              " ORDER BY m.importance DESC LIMIT 10", false};
    case KeywordFamily::Cold:
      break;
  }
  return {" AND m.access_count = 0", " AND m.type = ?2", "AND m.namespace = ?3", "AND m.namespace = ?2",
          " ORDER BY m.importance DESC LIMIT ", true};
}

using Param = std::variant<std::string_view, double>;

bool bind_param(sql::Stmt& st, int at, const Param& param) {
  if (const auto* s = std::get_if<std::string_view>(&param))
    return sqlite3_bind_text64(st.raw(), at, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
  return sqlite3_bind_double(st.raw(), at, std::get<double>(param)) == SQLITE_OK;
}

// Binds `params` in order after checking that the statement takes exactly
// that many.
bool bind_params(sql::Stmt& st, const std::vector<Param>& params) {
  if (sqlite3_bind_parameter_count(st.raw()) != static_cast<int>(params.size())) return false;
  for (size_t i = 0; i < params.size(); ++i)
    if (!bind_param(st, static_cast<int>(i) + 1, params[i])) return false;
  return true;
}

// Steps `st` to its end, handing every row to `each`; false when a step
// failed (or the connection's step budget ran out).
template <typename Each>
bool step_rows(sql::Stmt& st, Each&& each) {
  for (;;) {
    auto has = st.step();
    if (!has.ok()) return false;
    if (!*has) return true;
    each(st);
  }
}

// Hands every row to `each` under the statement budget.
template <typename Each>
bool each_row(sql::Stmt& st, Each&& each, uint64_t max_steps = kMaxKeywordStatementSteps) {
  StepBudget budget(sqlite3_db_handle(st.raw()), max_steps);
  return step_rows(st, each);
}

// The same, spending from a budget that statements on other connections
// spend too.
template <typename Each>
bool each_row(sql::Stmt& st, Each&& each, SharedStepBudget& shared) {
  StepBudget budget(sqlite3_db_handle(st.raw()), shared);
  return step_rows(st, each);
}

// Prepares through the connection's cache, binds, and checks that the
// statement takes exactly the values bound; any failure gives no ids.
std::vector<std::string> run_statement(sql::Connection& conn, const std::string& text, const std::vector<Param>& params) {
  auto prepared = conn.prepare(text);
  if (!prepared.ok() || !bind_params(*prepared, params)) return {};
  return collect_rid_column(*prepared);
}

// The values of the scope's filters beyond type and namespace, in the order
// row_conditions numbers them.
void append_row_filter_params(std::vector<Param>& params, const KeywordScope& scope) {
  if (scope.domain) params.emplace_back(std::string_view(*scope.domain));
  if (scope.source) params.emplace_back(std::string_view(*scope.source));
  if (scope.time_window) {
    params.emplace_back(scope.time_window->first);
    params.emplace_back(scope.time_window->second);
  }
  if (scope.certainty_min) params.emplace_back(*scope.certainty_min);
}

std::vector<Param> scoped_params(std::string_view match, std::optional<double> own, const KeywordScope& scope) {
  std::vector<Param> params{match};
  if (own) params.emplace_back(*own);
  if (scope.memory_type) params.emplace_back(std::string_view(*scope.memory_type));
  if (scope.namespace_) params.emplace_back(std::string_view(*scope.namespace_));
  append_row_filter_params(params, scope);
  return params;
}

std::string numbered(int at) { return "?" + std::to_string(at); }

// The test of row_conditions on a cached row.
bool in_scope(const KeywordScope& scope, const ScoringRow& row) {
  if (scope.domain && !(row.domain == *scope.domain)) return false;
  if (scope.source && !(row.source == *scope.source)) return false;
  if (scope.time_window && !(scope.time_window->first <= row.created_at && row.created_at <= scope.time_window->second))
    return false;
  return !scope.certainty_min || row.certainty >= *scope.certainty_min;
}

// The scope's domain, source, window and certainty conditions on the row
// `m`, joined by AND and numbered from ?`first`; empty without them.
std::string row_conditions(const KeywordScope& scope, int first) {
  std::vector<std::string> parts;
  int at = first;
  if (scope.domain) parts.push_back("m.domain = " + numbered(at++));
  if (scope.source) parts.push_back("m.source = " + numbered(at++));
  if (scope.time_window) {
    parts.push_back("m.created_at >= " + numbered(at++));
    parts.push_back("m.created_at <= " + numbered(at++));
  }
  if (scope.certainty_min) parts.push_back("m.certainty >= " + numbered(at++));
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " AND ") + p;
  return out;
}

std::vector<std::string> run_family(sql::Connection& conn, KeywordFamily family, std::string_view match,
                                    std::optional<double> own, const KeywordScope& scope, size_t limit) {
  return run_statement(conn, keyword_statement(family, scope, limit), scoped_params(match, own, scope));
}

// Appends the ids of `more` that are not in `seen` yet.
void append_new(std::vector<std::string>& out, std::unordered_set<std::string>& seen,
                const std::vector<std::string>& more) {
  for (const auto& rid : more) {
    if (seen.insert(rid).second) out.push_back(rid);
  }
}

}  // namespace

namespace {

// `select` over the family's rows, its own condition and the scope's, before
// any order or limit.
std::string scoped_rows(const char* select, const FamilyText& f, bool with_type, bool with_namespace) {
  std::string text = select;
  text += kStatementRows;
  text += f.condition;
  if (with_type) text += f.type_with;
  text += " ";
  if (with_namespace) text += with_type ? f.ns_with_type : f.ns_without_type;
  return text;
}

}  // namespace

std::string keyword_statement(KeywordFamily family, bool with_type, bool with_namespace, size_t limit) {
  return keyword_statement(family, KeywordScope{with_type ? std::optional<std::string>("") : std::nullopt,
                                                with_namespace ? std::optional<std::string>("") : std::nullopt},
                           limit);
}

std::string keyword_statement(KeywordFamily family, const KeywordScope& scope, size_t limit) {
  const FamilyText f = family_text(family);
  const bool with_type = scope.memory_type.has_value();
  const bool with_namespace = scope.namespace_.has_value();
  std::string text = scoped_rows("SELECT m.rid", f, with_type, with_namespace);
  if (scope.narrows_rows()) {
    // After ?1, the gated family's gate, the type and the namespace.
    const int first = 2 + (family == KeywordFamily::Gated ? 1 : 0) + (with_type ? 1 : 0) + (with_namespace ? 1 : 0);
    text += with_namespace ? " AND " : "AND ";
    text += row_conditions(scope, first);
  }
  text += f.tail;
  if (f.formatted_limit) text += std::to_string(limit);
  return text;
}


std::vector<std::string> collect_rid_column(sql::Stmt& st, uint64_t max_steps) {
  std::vector<std::string> out;
  each_row(
      st,
      [&](sql::Stmt& row) {
        if (row.column_type(0) == SQLITE_TEXT) out.push_back(row.get_text(0));
      },
      max_steps);
  return out;
}

std::vector<std::string> run_ranked_fts_query(sql::Connection& conn, std::string_view match, const KeywordScope& scope,
                                              size_t limit) {
  return run_family(conn, KeywordFamily::Ranked, match, std::nullopt, scope, limit);
}

std::vector<std::string> run_importance_gated_fts_query(sql::Connection& conn, std::string_view match,
                                                        double threshold, const KeywordScope& scope) {
  return run_family(conn, KeywordFamily::Gated, match, threshold, scope, 0);
}

std::vector<std::string> run_per_term_fts_query(sql::Connection& conn, std::string_view group,
                                                const KeywordScope& scope) {
  return run_family(conn, KeywordFamily::PerTerm, group, std::nullopt, scope, 0);
}

std::vector<std::string> run_cold_fts_query(sql::Connection& conn, std::string_view cold_text,
                                            const KeywordScope& scope) {
  return run_family(conn, KeywordFamily::Cold, cold_text, std::nullopt, scope, kColdLimit);
}

size_t ranked_fts_limit(size_t cached_rows) {
  return std::min(std::max(cached_rows / kRankedLimitDivisor, kRankedLimitMin), kRankedLimitMax);
}

double keyword_importance_gate(size_t cached_rows, double mean_importance) {
  if (cached_rows == 0) return kGateEmptyCache;
  return std::fmax(kGateShareOfMean * mean_importance, kGateFloor);
}

KeywordBounds keyword_bounds(const ScoringCache& cache) {
  KeywordBounds b;
  b.ranked_limit = ranked_fts_limit(cache.size());
  // The importance column holds every cached row's importance side by side:
  // the mean reads 8 bytes a row instead of walking the map's nodes.
  b.gate = cache.scan(nullptr, [](const ScoringMap&, const ScoringColumns& cols, bool) {
    const double* importance = cols.importance.data();
    size_t n = cols.size();
    double part[4] = {0.0, 0.0, 0.0, 0.0};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      for (size_t k = 0; k < 4; ++k) part[k] += importance[i + k];
    }
    double sum = (part[0] + part[1]) + (part[2] + part[3]);
    for (; i < n; ++i) sum += importance[i];
    return keyword_importance_gate(n, n == 0 ? 0.0 : sum / static_cast<double>(n));
  });
  return b;
}

std::optional<double> median_importance(const ScoringCache& cache) {
  return cache.scan(nullptr, [](const ScoringMap&, const ScoringColumns& cols, bool) -> std::optional<double> {
    const size_t n = cols.size();
    std::vector<double> sample;
    sample.reserve(std::min(n, kPivotSample));
    const size_t stride = std::max<size_t>(1, n / kPivotSample);
    for (size_t i = 0; i < n; i += stride)
      if (std::isfinite(cols.importance[i])) sample.push_back(cols.importance[i]);
    if (sample.empty()) return std::nullopt;
    const auto mid = sample.begin() + static_cast<std::ptrdiff_t>(sample.size() / 2);
    std::nth_element(sample.begin(), mid, sample.end());
    return *mid;
  });
}

KeywordTerms keyword_stage_terms(Keldarium& engine, std::string_view query_text) {
  KeywordTerms terms = keyword_terms(query_text);
  {
    std::shared_lock lock(engine.graph_lock());
    const GraphIndex* graph = engine.graph_index();
    if (graph != nullptr) {
      const auto mentioned = graph->entity_matches_query(knowledge::tokenize(query_text));
      terms = drop_person_name_terms(terms, mentioned);
    }
  }
  if (mentions_group(query_text)) {
    std::shared_lock lock(engine.graph_lock());
    if (const GraphIndex* graph = engine.graph_index()) add_group_member_terms(terms, query_text, *graph);
  }
  return bound_terms(std::move(terms));
}

namespace {

// The merge of the statements' lists, shared by both ways of running them.
using RunStatement = std::function<std::vector<std::string>(KeywordFamily, const std::string&)>;

std::vector<std::string> merge_hits(const KeywordMatchTexts& texts, const RunStatement& run) {
  // Few memories hold every word: the OR text widens the list, after them.
  // The OR list is cut at the ranked limit by importance-weighted rank, and
  // would drop a memory of low importance whose own words are the query.
  std::vector<std::string> ranked = run(KeywordFamily::Ranked, texts.primary());
  if (texts.and_text && ranked.size() < kRankedFallbackBelow) {
    std::unordered_set<std::string> in_ranked(ranked.begin(), ranked.end());
    append_new(ranked, in_ranked, run(KeywordFamily::Ranked, texts.or_text));
  }

  std::vector<std::string> gated = run(KeywordFamily::Gated, texts.primary());
  if (texts.and_text && gated.size() < kGatedFallbackBelow) {
    std::unordered_set<std::string> in_gated(gated.begin(), gated.end());
    append_new(gated, in_gated, run(KeywordFamily::Gated, texts.or_text));
  }

  std::vector<std::string> hits;
  std::unordered_set<std::string> seen;
  append_new(hits, seen, ranked);
  append_new(hits, seen, gated);
  if (texts.groups.size() >= 2) {
    for (const auto& group : texts.groups) append_new(hits, seen, run(KeywordFamily::PerTerm, group));
  }
  return hits;
}

// The full-text matches of one text, in the index's order; none when the
// statement fails or runs out of its budget, as a sorted statement gives.
std::vector<int64_t> matching_rowids(sql::Connection& conn, const std::string& match) {
  std::vector<int64_t> out;
  auto st = conn.prepare("SELECT rowid FROM memories_fts WHERE memories_fts MATCH ?1");
  if (!st.ok() || !bind_params(*st, {std::string_view(match)})) return {};
  if (!each_row(*st, [&](sql::Stmt& row) { out.push_back(row.get_int(0)); })) return {};
  return out;
}

// Binds `match` to ?1 and where the rows' hits go to the last parameter,
// ?`at`.
bool bind_hits(sql::Stmt& st, const std::string& match, sql::PhraseHits& hits, int at) {
  return sqlite3_bind_parameter_count(st.raw()) == at &&
         sqlite3_bind_text64(st.raw(), 1, match.data(), match.size(), SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK &&
         sqlite3_bind_pointer(st.raw(), at, &hits, sql::kPhraseHitsType, nullptr) == SQLITE_OK;
}

// bm25's per-phrase IDF and average length from the phrases' row counts.
struct RankStats {
  std::vector<double> idf;
  double avgdl = 0.0;

  bool every_idf_finite = true;

  RankStats(int64_t table_rows, int64_t table_tokens, const std::vector<int64_t>& rows_with)
      : avgdl(sql::bm25_avgdl(table_rows, table_tokens)) {
    idf.reserve(rows_with.size());
    for (int64_t n : rows_with) idf.push_back(sql::bm25_idf(table_rows, n));
    every_idf_finite = std::all_of(idf.begin(), idf.end(), [](double x) { return std::isfinite(x); });
  }

  // The same, for rows whose phrases are listed (row i holds phrase[k] with
  // count freq[k] for k from from[i] to from[i + 1]), with the lengths of
  // `hits`.
  std::vector<double> ranks(const sql::PhraseHits& hits, const std::vector<uint32_t>& from,
                            const std::vector<uint32_t>& phrase, const std::vector<double>& freq) const {
    std::vector<double> out(hits.size());
    const int phrases = static_cast<int>(idf.size());
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = sql::bm25_rank_held(idf.data(), phrases, every_idf_finite, phrase.data() + from[i],
                                   freq.data() + from[i], from[i + 1] - from[i], hits.length[i], avgdl);
    return out;
  }

  // Every row's rank in `hits`, read with a text of these phrases, in order.
  std::vector<double> ranks(const sql::PhraseHits& hits) const {
    std::vector<double> out(hits.size());
    const int phrases = static_cast<int>(idf.size());
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = sql::bm25_rank(idf.data(), hits.freq.data() + i * idf.size(), phrases, hits.length[i], avgdl);
    return out;
  }
};

// Range `i` of `parts` of a rowid span, both ends included: the span cut
// evenly, the first range open below and the last open above, so that
// together they hold every rowid whatever lies outside the span.
std::pair<int64_t, int64_t> part_bounds(std::pair<int64_t, int64_t> span, size_t i, size_t parts) {
  const auto cut = [&](size_t k) {
    // width × k ÷ parts without overflow, in unsigned arithmetic.
    const uint64_t width = static_cast<uint64_t>(span.second) - static_cast<uint64_t>(span.first);
    const uint64_t n = parts;
    const uint64_t step = width / n * k + width % n * k / n;
    return static_cast<int64_t>(static_cast<uint64_t>(span.first) + step);
  };
  const int64_t low = i == 0 ? std::numeric_limits<int64_t>::min() : cut(i) + 1;
  const int64_t high = i + 1 == parts ? std::numeric_limits<int64_t>::max() : cut(i + 1);
  return {low, high};
}

// A slice of the importance index, read apart from the others: every entry
// (Whole), or those above, at or below a pivot, the ones at it within a
// rowid range. Entries of equal importance follow each other in rowid
// order, so a store whose memories mostly share one importance still splits
// evenly. Every value that is not NULL is above, at or below a number (text
// and blobs sort above every number), so the slices of one pivot hold every
// entry but the NULL ones once; the NULL ones are a slice of their own.
struct ImportanceSlice {
  enum class Kind { Whole, Above, At, Below, Null };
  Kind kind = Kind::Whole;
  double pivot = 0.0;
  std::pair<int64_t, int64_t> rowids{0, 0};  // At: both ends included
  std::vector<std::pair<int64_t, double>> rows;
  bool ok = false;

  // False when the read failed or ran out of its step budget: its own for
  // the whole index, `shared` for a slice.
  bool read(sql::Connection& conn, SharedStepBudget& shared) {
    const auto each = [&](sql::Stmt& r) { rows.emplace_back(r.get_int(0), r.get_double(1)); };
    if (kind == Kind::Whole) {
      auto st = conn.prepare("SELECT rowid, importance FROM memories INDEXED BY idx_memories_importance");
      return st.ok() && each_row(*st, each);
    }
    if (kind == Kind::Null) {
      auto st = conn.prepare(
          "SELECT rowid, importance FROM memories INDEXED BY idx_memories_importance WHERE importance IS NULL");
      return st.ok() && each_row(*st, each, shared);
    }
    const char* text = kind == Kind::Above ? "SELECT rowid, importance FROM memories INDEXED BY "
                                             "idx_memories_importance WHERE importance > ?1"
                       : kind == Kind::Below
                           ? "SELECT rowid, importance FROM memories INDEXED BY idx_memories_importance WHERE "
                             "importance < ?1"
                           : "SELECT rowid, importance FROM memories INDEXED BY idx_memories_importance WHERE "
                             "importance = ?1 AND rowid >= ?2 AND rowid <= ?3";
    auto st = conn.prepare(text);
    if (!st.ok() || sqlite3_bind_double(st->raw(), 1, pivot) != SQLITE_OK) return false;
    if (kind == Kind::At && (sqlite3_bind_int64(st->raw(), 2, rowids.first) != SQLITE_OK ||
                             sqlite3_bind_int64(st->raw(), 3, rowids.second) != SQLITE_OK))
      return false;
    return each_row(*st, each, shared);
  }
};

// What the statements test of every memory, read from the memory table's
// indexes: importance in slices of the importance index, the rowids whose
// status is not 'active', and those of the scope's type and namespace.
struct MemoryTests {
  std::vector<ImportanceSlice> importance;
  std::vector<int64_t> inactive;
  std::optional<std::vector<int64_t>> of_type;
  std::optional<std::vector<int64_t>> in_namespace;
  bool ok = false;

  // The whole importance index in one slice; with a finite `pivot`, the
  // entries above it, below it, at it in `at_parts` rowid ranges of `span`,
  // and the NULL ones.
  void plan_importance(std::optional<double> pivot, std::pair<int64_t, int64_t> span, size_t at_parts) {
    if (!pivot || !std::isfinite(*pivot) || at_parts == 0) {
      importance.emplace_back();
      return;
    }
    const auto add = [&](ImportanceSlice::Kind kind, std::pair<int64_t, int64_t> rowids) {
      ImportanceSlice& slice = importance.emplace_back();
      slice.kind = kind;
      slice.pivot = *pivot;
      slice.rowids = rowids;
    };
    add(ImportanceSlice::Kind::Above, {});
    for (size_t i = 0; i < at_parts; ++i) add(ImportanceSlice::Kind::At, part_bounds(span, i, at_parts));
    add(ImportanceSlice::Kind::Below, {});
    add(ImportanceSlice::Kind::Null, {});
  }

  bool importance_ok() const {
    return std::all_of(importance.begin(), importance.end(), [](const ImportanceSlice& p) { return p.ok; });
  }

  // All but the importance slices. False when a read failed or ran out of
  // its step budget.
  bool read_rest(sql::Connection& conn, const KeywordScope& scope) {
    // The rows whose status is not 'active' (NULL, below or above it in the
    // column's order): few, and found by the status index.
    auto st = conn.prepare(
        "SELECT rowid FROM memories WHERE consolidation_status IS NULL OR consolidation_status < 'active' OR "
        "consolidation_status > 'active'");
    if (!st.ok() || !each_row(*st, [&](sql::Stmt& r) { inactive.push_back(r.get_int(0)); })) return false;
    if (scope.memory_type &&
        !rowids_of(conn, "SELECT rowid FROM memories WHERE type = ?1", *scope.memory_type, of_type.emplace()))
      return false;
    if (scope.namespace_ &&
        !rowids_of(conn, "SELECT rowid FROM memories WHERE namespace = ?1", *scope.namespace_, in_namespace.emplace()))
      return false;
    return true;
  }

 private:
  static bool rowids_of(sql::Connection& conn, const char* sql, const std::string& value, std::vector<int64_t>& out) {
    auto st = conn.prepare(sql);
    if (!st.ok() || !bind_params(*st, {std::string_view(value)})) return false;
    return each_row(*st, [&](sql::Stmt& r) { out.push_back(r.get_int(0)); });
  }
};

// The memories the stage may return, read once for all its statements: the
// active ones in scope that match any term (the OR text), which every other
// match text of the stage narrows. Each statement then needs only the
// full-text index for its own matches.
//
// What the statements test of a memory (status, type, namespace, importance)
// is read from the memory table's indexes on those columns, not from its
// rows: a common word matches a large share of the store, and its rows lie
// all over the table's pages, each read through the file system when the
// connection's page cache does not hold it (it holds a few hundred pages).
// The indexes are small and read in order. The ids of the memories a
// statement returns come from the rowids the scoring cache knows; only the
// others are looked up by row.
class StageRows {
 public:
  struct Row {
    double importance = 0.0;
    double rank = 0.0;      // read with the matches when asked for
    bool present = false;   // the memory table holds the row
    bool excluded = false;  // not active, or out of scope
    // Whether the row passes the scope's filters beyond type and namespace,
    // once a statement needed to know.
    enum class Scope : uint8_t { Untested, In, Out } scope = Scope::Untested;
  };

  // False when a read failed or ran out of its step budget. With `ranked`
  // the matches are read with their hits and ranked once every range is in,
  // from the phrases' row counts the ranges give together (or_counts()); the
  // ranked OR list orders by the rank, which costs a walk of every matching
  // memory's hits. The matches are read in `wanted` rowid
  // ranges of the memory table's `span` (as many as the team has
  // connections at most), and what the statements test of every memory
  // beside them, on the team's connections at the stage's snapshot, before
  // the matches are known; then `beside`, more reads of the stage at its
  // snapshot. With `ranked` and `group_phrases` (how many phrases of the OR
  // text each of its groups joins), each group's matches and the AND text's
  // are found among the OR text's rows as well (group_matches()). With more
  // than one connection and a finite `importance_pivot`, the importance
  // index is read in slices around it (ImportanceSlice), one at the pivot
  // for each connection: it is the longest read but the matches', and in
  // slices it ends with them.
  bool read(ReadTeam& team, sql::Connection& conn, std::pair<int64_t, int64_t> span, size_t wanted,
            const std::string& or_text, const KeywordScope& scope, bool ranked, std::vector<ReadTeam::Read> beside,
            const std::vector<size_t>* group_phrases = nullptr, std::optional<double> importance_pivot = std::nullopt,
            const ScoringCache* cache = nullptr, uint64_t cache_epoch = 0,
            const std::vector<std::string>* phrase_texts = nullptr) {
    // With the OR text's phrases one by one, each is read on its own (all
    // the team's connections sharing them) and their rows merged: a row of
    // the OR text is one that holds any, and its hits of each are the
    // phrase's own. The OR text's read tests every phrase at every row it
    // holds (the OR's merge, then each phrase's position list), which costs
    // rows times phrases; the phrases' own reads cost only their rows.
    scope_ = &scope;
    const bool by_phrase = ranked && phrase_texts != nullptr && !phrase_texts->empty() && team.connections() > 1;
    const size_t parts = by_phrase ? 1 : std::min(wanted, team.connections());
    MemoryTests tests;
    if (cache == nullptr)
      tests.plan_importance(importance_pivot, span, team.connections() > 1 ? team.connections() : 0);
    // The slices of the importance index spend from one budget, as the
    // whole read did from its own.
    SharedStepBudget importance_budget(kMaxKeywordStatementSteps);
    SharedStepBudget budget(kMaxKeywordStatementSteps);
    std::vector<MatchPart> matched(parts);
    // Read in one range, the matches are the stage's longest read, and the
    // other connections have time to spare: the rows' lengths, for their
    // ranks, come from one ordered read of the table's sizes beside them
    // rather than from a look-up per match (a statement each) while they are
    // read. The size records of every row cost more than the look-ups of the
    // matches, which the ranges' own connections do better on a large store.
    const bool lengths_beside = ranked && parts == 1 && team.connections() > 1;
    // Lengths held from an earlier stage, of the index as it is now, are not
    // read again.
    const FtsLengths* packed = lengths_beside ? held_lengths_.get() : nullptr;
    std::vector<ReadTeam::Read> reads;
    std::vector<MatchPart> by_phrase_read(by_phrase ? phrase_texts->size() : 0);
    // Phrases read by an earlier stage of the index as it is now are not
    // read again.
    std::vector<std::shared_ptr<const FtsPhraseRead>> phrase_reads(by_phrase_read.size());
    reads.reserve(parts + by_phrase_read.size() + tests.importance.size() + 2 + beside.size());
    for (size_t p = 0; p < by_phrase_read.size(); ++p) {
      if (held_phrases_ != nullptr) {
        const auto it = held_phrases_->reads.find((*phrase_texts)[p]);
        if (it != held_phrases_->reads.end()) {
          phrase_reads[p] = it->second;
          continue;
        }
      }
      reads.push_back([&, p](sql::Connection& c) {
        by_phrase_read[p].ok =
            read_part(c, (*phrase_texts)[p], true, true, std::nullopt, budget, by_phrase_read[p]);
      });
    }
    for (size_t i = 0; i < parts && !by_phrase; ++i) {
      reads.push_back([&, i](sql::Connection& c) {
        matched[i].ok = read_part(c, or_text, ranked, lengths_beside,
                                  parts == 1 ? std::optional<std::pair<int64_t, int64_t>>() : part_bounds(span, i, parts),
                                  budget, matched[i]);
      });
    }
    // The tests last: the stage's own connection starts on the matches at
    // once, while the others may come late, the recall workers running the
    // vector search first.
    for (ImportanceSlice& slice : tests.importance) {
      reads.push_back([&, at = &slice](sql::Connection& c) {
        at->ok = at->read(c, importance_budget);
      });
    }
    if (cache == nullptr) reads.push_back([&](sql::Connection& c) { tests.ok = tests.read_rest(c, scope); });
    // Beside the phrases' reads, which keep every connection busy, the
    // sizes are read in as many rowid ranges as there are connections.
    std::vector<RangeLengths> length_parts(!lengths_beside || packed != nullptr ? 0
                                           : by_phrase                        ? team.connections()
                                                                              : 1);
    for (size_t i = 0; i < length_parts.size(); ++i) {
      reads.push_back([&, i](sql::Connection& c) {
        length_parts[i].ok =
            read_lengths(c,
                         length_parts.size() == 1 ? std::optional<std::pair<int64_t, int64_t>>()
                                                  : part_bounds(span, i, length_parts.size()),
                         length_parts[i]);
      });
    }
    for (auto& more : beside) reads.push_back(std::move(more));
    team.run(conn, std::move(reads));
    std::optional<RangeLengths> lengths;
    if (lengths_beside && packed == nullptr) {
      lengths = join_lengths(length_parts);
      // Packed, they serve this stage and the next ones until the index
      // changes; the few stores they do not pack into are read each time.
      read_lengths_ = pack_lengths(*lengths);
      if (read_lengths_) {
        packed = read_lengths_.get();
        lengths.reset();
      }
    }
    if (by_phrase) {
      std::vector<const FtsPhraseRead*> phrases(phrase_reads.size(), nullptr);
      for (size_t p = 0; p < phrase_reads.size(); ++p) {
        if (phrase_reads[p]) {
          // A held read spends the steps it took, as read again it would.
          if (budget.spend_steps(phrase_reads[p]->steps)) phrases[p] = phrase_reads[p].get();
          continue;
        }
        MatchPart& read = by_phrase_read[p];
        if (!read.ok) continue;
        auto kept = std::make_shared<FtsPhraseRead>();
        kept->rowids = std::move(read.rowids);
        kept->hits = std::move(read.hits);
        // The lengths are the merge's to fill in, from the table's sizes.
        kept->hits.length = {};
        kept->steps = read.steps;
        phrase_reads[p] = std::move(kept);
        phrases[p] = phrase_reads[p].get();
      }
      matched.front().ok = merge_phrases(phrases, matched.front());
      if (matched.front().ok) {
        for (size_t p = 0; p < phrase_reads.size(); ++p)
          used_phrases_.emplace_back((*phrase_texts)[p], phrase_reads[p]);
      }
    }
    if (by_phrase && !matched.front().ok) {
      // A phrase's read failed or ran out of its budget (the phrases' reads
      // together can take more steps than the OR text's, which visits a row
      // once), or gave what the OR text's would not: the OR text's matches
      // are read whole instead, as without the phrases.
      matched.front() = MatchPart();
      lengths.reset();
      packed = nullptr;
      SharedStepBudget again(kMaxKeywordStatementSteps);
      matched.front().ok = read_part(conn, or_text, ranked, false, std::nullopt, again, matched.front());
    }
    for (const MatchPart& part : matched)
      if (!part.ok) return false;
    if (ranked && !rank_parts(matched, lengths ? &*lengths : nullptr, packed)) return false;
    if (ranked && group_phrases != nullptr) by_group_ = matches_by_group(matched, *group_phrases);
    take_matches(matched, ranked);
    ranked_ = ranked;
    if (rows_.empty()) return true;
    if (cache != nullptr) {
      if (tests_from_cache(conn, *cache, cache_epoch, scope)) return true;
      // The cache changed since the snapshot, or knows too few of the rows:
      // the tests are read now.
      tests.plan_importance(std::nullopt, span, 0);
      tests.importance.front().ok = tests.importance.front().read(conn, importance_budget);
      tests.ok = tests.read_rest(conn, scope);
    }
    if (!tests.ok || !tests.importance_ok()) return false;
    // The slices hold each entry of the index once.
    for (const ImportanceSlice& slice : tests.importance) {
      for (const auto& [rowid, importance] : slice.rows) {
        if (Row* row = find_mut(rowid)) {
          row->importance = importance;
          row->present = true;
        }
      }
    }
    for (int64_t rowid : tests.inactive) exclude(rowid);
    if (tests.of_type) keep_only(*tests.of_type);
    if (tests.in_namespace) keep_only(*tests.in_namespace);
    keep_rows([&](size_t i) { return rows_[i].present && !rows_[i].excluded; });
    index_rows();
    return true;
  }

  // Tests the rows at `places` (of rows_) against the scope's filters beyond
  // type and namespace, which no index answers for. A row the scoring cache
  // knows by its rowid is tested on its cached fields, those recall holds
  // every hit to in the end; the others are looked up, a placeholder list at
  // a time, at the stage's snapshot. False when a look-up failed.
  bool test_scope(sql::Connection& conn, const std::vector<size_t>& places) {
    if (places.empty()) return true;
    std::vector<size_t> unknown;
    if (filter_cache_ != nullptr) {
      std::vector<int64_t> rowids;
      rowids.reserve(places.size());
      for (size_t at : places) rowids.push_back(order_[at]);
      std::vector<std::optional<std::string>> rids(rowids.size());
      filter_cache_->rids_of_rowids(rowids, rids);
      filter_cache_->read([&](const ScoringMap& cached) {
        for (size_t i = 0; i < places.size(); ++i) {
          auto it = rids[i] ? cached.find(*rids[i]) : cached.end();
          if (it == cached.end()) {
            unknown.push_back(places[i]);
          } else {
            rows_[places[i]].scope = in_scope(*scope_, it->second) ? Row::Scope::In : Row::Scope::Out;
          }
        }
        return 0;
      });
    } else {
      unknown = places;
    }
    for (size_t at = 0; at < unknown.size(); at += sql::kMaxIdsPerStatement) {
      const size_t n = std::min(sql::kMaxIdsPerStatement, unknown.size() - at);
      std::string in;
      for (size_t i = 1; i <= n; ++i) in += (i == 1 ? "" : ",") + numbered(static_cast<int>(i));
      // A row whose conditions are not all true (a NULL among them
      // included) is out.
      auto st = conn.prepare("SELECT m.rowid FROM memories m WHERE m.rowid IN (" + in + ") AND (" +
                             row_conditions(*scope_, static_cast<int>(n) + 1) + ") IS NOT 1");
      if (!st.ok()) return false;
      for (size_t i = 0; i < n; ++i)
        if (sqlite3_bind_int64(st->raw(), static_cast<int>(i) + 1, order_[unknown[at + i]]) != SQLITE_OK)
          return false;
      std::vector<Param> values;
      append_row_filter_params(values, *scope_);
      for (size_t k = 0; k < values.size(); ++k)
        if (!bind_param(*st, static_cast<int>(n + k) + 1, values[k])) return false;
      std::vector<int64_t> out_of_scope;
      if (!each_row(*st, [&](sql::Stmt& r) { out_of_scope.push_back(r.get_int(0)); })) return false;
      for (size_t i = 0; i < n; ++i) rows_[unknown[at + i]].scope = Row::Scope::In;
      for (int64_t rowid : out_of_scope)
        if (Row* row = find_mut(rowid)) row->scope = Row::Scope::Out;
    }
    return true;
  }

  const Row* find(int64_t rowid) const {
    const size_t at = place_of(rowid);
    return at == kNoPlace ? nullptr : &rows_[at];
  }

  // Where the rows' cached fields are read for the scope's filters beyond
  // type and namespace.
  void filter_with(const ScoringCache& cache) { filter_cache_ = &cache; }

  // Lengths of the full-text table's rows held from an earlier stage, read
  // at a snapshot whose index was this stage's: its ranks take them rather
  // than reading every row's size record.
  void hold_lengths(std::shared_ptr<const FtsLengths> lengths) { held_lengths_ = std::move(lengths); }
  // The lengths this stage read of every row, packed, for the stages after
  // it; none when it read none, or they did not pack.
  std::shared_ptr<FtsLengths> take_read_lengths() { return std::move(read_lengths_); }

  // Phrases' reads held from earlier stages, read at a snapshot whose index
  // was this stage's: a phrase among them is not read again.
  void hold_phrase_reads(std::shared_ptr<const FtsPhraseReads> reads) { held_phrases_ = std::move(reads); }
  // Each phrase's read this stage used, held or read, in the text's order;
  // none when it read the OR text whole.
  std::vector<std::pair<std::string, std::shared_ptr<const FtsPhraseRead>>> take_used_phrases() {
    return std::move(used_phrases_);
  }

  // Whether any row passes `keep`: a statement whose rows all fail its own
  // condition finds nothing, whatever its match text.
  template <typename Keep>
  bool any(Keep keep) const {
    for (const Row& row : rows_)
      if (keep(row)) return true;
    return false;
  }

  // Takes the ids of the memories it returns from `cache` where it knows
  // them.
  void take_rids_from(const ScoringCache& cache) { cache_ = &cache; }
  // The (rowid, id) pairs read by statement since.
  const std::vector<std::pair<int64_t, std::string>>& read_rids() const { return read_rids_; }

  // The rows that match the OR text, in the full-text index's order.
  const std::vector<int64_t>& or_matches() const { return order_; }

  // Each group's matches and the AND text's, in the full-text index's order,
  // as their own statements would read them: the groups are joined by OR
  // into the OR text, so a row that matches one is among its rows. A row
  // matches a group when it holds one of the group's phrases (the hits
  // count an instance of each), and the AND text when it matches every
  // group. The AND text's phrases are the OR text's in the same order, so
  // its rows' ranks, from the same counts, are their ranks here.
  struct GroupMatches {
    std::vector<std::vector<int64_t>> groups;
    std::vector<std::pair<int64_t, double>> and_ranked;  // with two groups or more
  };
  // None when not asked for, or when the OR text's phrases were not the
  // groups' one for one, or its rows not each once in ascending order.
  // Taken once.
  std::optional<GroupMatches> take_group_matches() { return std::exchange(by_group_, std::nullopt); }
  // With ranks read, how many rows of the full-text table hold each of the
  // OR text's phrases (every row that holds one matches the OR text), and
  // the table's statistics: all the ranks of the AND text need, its phrases
  // being the same.
  const std::optional<sql::PhraseHits>& or_counts() const { return or_counts_; }
  // The same with their ranks, when they were read with them.
  bool has_ranks() const { return ranked_; }
  std::vector<std::pair<int64_t, double>> ranked_or_matches() const {
    std::vector<std::pair<int64_t, double>> out;
    out.reserve(order_.size());
    for (size_t i = 0; i < order_.size(); ++i) out.emplace_back(order_[i], rows_[i].rank);
    return out;
  }

  // One statement's ids, as its SQL orders and limits them: `matched` in the
  // full-text index's order (rowid, with a rank for the ranked family), kept
  // when `keep` says so, stably sorted by `key` ascending (the statements'
  // sorts keep rows of equal keys in the order they were found), then cut.
  // A memory whose id is not text fills its place and is left out, as the
  // statement's runner leaves it out.
  template <typename Item, typename Keep, typename Key>
  std::vector<std::string> pick(sql::Connection& conn, const std::vector<Item>& matched, Keep keep, Key key,
                                size_t limit) {
    struct Keyed {
      double key;
      uint32_t at;  // in `kept`
    };
    std::vector<int64_t> kept;
    std::vector<Keyed> keyed;
    bool comparable = true;
    for (const auto& item : matched) {
      const Row* row = find(rowid_of(item));
      if (row == nullptr || !keep(*row)) continue;
      const double k = key(*row, item);
      comparable = comparable && !std::isnan(k);
      keyed.push_back({k, static_cast<uint32_t>(kept.size())});
      kept.push_back(rowid_of(item));
    }
    const auto in_order = [](const Keyed& x, const Keyed& y) {
      return x.key < y.key || (x.key == y.key && x.at < y.at);
    };
    const bool narrowed = scope_ != nullptr && scope_->narrows_rows();
    if (narrowed) {
      // The scope's other filters are tested in key order, a batch at a
      // time, until `limit` rows pass: the statement's rows are the first
      // that pass, and a common word's thousands of matches are not all
      // tested for a limit of a few dozen.
      if (comparable) {
        std::sort(keyed.begin(), keyed.end(), in_order);
      } else {
        std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& x, const Keyed& y) { return x.key < y.key; });
      }
      std::vector<Keyed> passing;
      for (size_t next = 0; next < keyed.size() && passing.size() < limit;) {
        const size_t end = std::min(keyed.size(), next + std::max(limit - passing.size(), kScopeBatch));
        std::vector<size_t> untested;
        for (size_t j = next; j < end; ++j) {
          const size_t at = place_of(kept[keyed[j].at]);
          if (rows_[at].scope == Row::Scope::Untested) untested.push_back(at);
        }
        if (!test_scope(conn, untested)) return {};
        for (size_t j = next; j < end && passing.size() < limit; ++j)
          if (rows_[place_of(kept[keyed[j].at])].scope == Row::Scope::In) passing.push_back(keyed[j]);
        next = end;
      }
      keyed = std::move(passing);
    }
    const size_t cut = std::min(limit, keyed.size());
    if (!narrowed && comparable) {
      // Equal keys in found order, as the stable sort leaves them: the first
      // `cut` of the order (key, place found) are the stable sort's first.
      std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(cut), keyed.end(), in_order);
    } else if (!narrowed) {
      std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& x, const Keyed& y) { return x.key < y.key; });
    }
    std::vector<std::string> out;
    known_rids(kept, keyed, cut);
    for (size_t i = 0; i < cut; ++i) {
      if (const std::string* rid = rid_of(conn, kept[keyed[i].at])) out.push_back(*rid);
    }
    return out;
  }

 private:
  static int64_t rowid_of(int64_t rowid) { return rowid; }
  static int64_t rowid_of(const std::pair<int64_t, double>& ranked) { return ranked.first; }

  // The matches of one rowid range, in the full-text index's order.
  struct MatchPart {
    std::vector<int64_t> rowids;
    sql::PhraseHits hits;       // beside the rowids, when read with ranks
    std::vector<double> ranks;  // from the hits, once every part is read
    // In place of the hits' counts, when merged from the phrases' reads: row
    // i holds the phrases held_phrase[k], ascending, with counts
    // held_freq[k], for k from held_from[i] to held_from[i + 1]; none hold
    // the others.
    std::vector<uint32_t> held_from;
    std::vector<uint32_t> held_phrase;
    std::vector<double> held_freq;
    uint64_t steps = 0;  // what the read cost, in virtual-machine steps
    bool ok = false;
  };

  // The size records of the full-text table's rows, in rowid order.
  struct RangeLengths {
    std::vector<int64_t> rowids;
    // Each row's record read whole (docsize_record): its varints, -1 when
    // it ends inside one, and their sum.
    std::vector<int32_t> varints;
    std::vector<int32_t> tokens;
    bool ok = false;
  };

  // The lowest and highest rowid of the memory table, (0, 0) when it is
  // empty; none when the read failed.
 public:
  static std::optional<std::pair<int64_t, int64_t>> rowid_span(sql::Connection& conn) {
    auto st = conn.prepare("SELECT (SELECT min(rowid) FROM memories), (SELECT max(rowid) FROM memories)");
    if (!st.ok()) return std::nullopt;
    auto has = st->step();
    if (!has.ok()) return std::nullopt;
    if (!*has || st->column_type(0) != SQLITE_INTEGER) return std::pair<int64_t, int64_t>{0, 0};
    return std::pair<int64_t, int64_t>{st->get_int(0), st->get_int(1)};
  }

  // Whether the reads of what the statements test of every memory would
  // end within their step budgets on a table of this rowid span, whose rows
  // are at most its width: the cache, which answers instead, runs no step.
  static bool tests_within_budget(std::pair<int64_t, int64_t> span) {
    const uint64_t width = static_cast<uint64_t>(span.second) - static_cast<uint64_t>(span.first);
    return width < kMaxKeywordStatementSteps / kMostStepsPerTestedRow;
  }

  static size_t parts_wanted(std::pair<int64_t, int64_t> span, uint64_t rows_per_part, size_t most) {
    const uint64_t width = static_cast<uint64_t>(span.second) - static_cast<uint64_t>(span.first);
    const uint64_t parts = rows_per_part == 0 ? most : width / rows_per_part;
    return static_cast<size_t>(std::clamp<uint64_t>(parts, 1, most));
  }

 private:
  // What the statements test of the matching rows, from the cache's rows
  // unchanged since open, and for the others a look-up of the row at the
  // stage's snapshot on `conn`; then only the rows that pass are kept.
  // False, nothing changed, when the cache's epoch has moved since `epoch`,
  // when more rows than kMostRowsLookedUp are not the cache's to tell, or
  // when a look-up failed.
  bool tests_from_cache(sql::Connection& conn, const ScoringCache& cache, uint64_t epoch, const KeywordScope& scope) {
    std::vector<ScoringCache::RowTest> tested;
    std::vector<double> importance;
    if (!cache.test_rowids(epoch, order_, scope.memory_type, scope.namespace_, tested, importance)) return false;
    std::vector<size_t> unknown;
    for (size_t i = 0; i < tested.size(); ++i) {
      if (tested[i] != ScoringCache::RowTest::Unknown) continue;
      if (unknown.size() == kMostRowsLookedUp) return false;
      unknown.push_back(i);
    }
    const auto bind_or_null = [](sql::Stmt& st, int at, const std::optional<std::string>& value) {
      return value ? sqlite3_bind_text64(st.raw(), at, value->data(), value->size(), SQLITE_TRANSIENT, SQLITE_UTF8)
                   : sqlite3_bind_null(st.raw(), at);
    };
    for (size_t i : unknown) {
      // As the reads of every memory test them: the importance index holds
      // every row's importance, and a row is active when its status is
      // neither NULL nor below or above 'active'.
      auto st = conn.prepare(
          "SELECT importance, consolidation_status = 'active', ?2 IS NULL OR type = ?2, "
          "?3 IS NULL OR namespace = ?3 FROM memories WHERE rowid = ?1");
      if (!st.ok() || sqlite3_bind_int64(st->raw(), 1, order_[i]) != SQLITE_OK ||
          bind_or_null(*st, 2, scope.memory_type) != SQLITE_OK || bind_or_null(*st, 3, scope.namespace_) != SQLITE_OK)
        return false;
      auto has = st->step();
      if (!has.ok()) return false;
      if (!*has) continue;  // no such row: Unknown, not kept
      importance[i] = st->get_double(0);
      tested[i] = st->get_int(1) == 1 && st->get_int(2) == 1 && st->get_int(3) == 1 ? ScoringCache::RowTest::In
                                                                                   : ScoringCache::RowTest::Out;
    }
    for (size_t i = 0; i < rows_.size(); ++i) {
      rows_[i].importance = importance[i];
      rows_[i].present = tested[i] != ScoringCache::RowTest::Unknown;
      rows_[i].excluded = tested[i] != ScoringCache::RowTest::In;
    }
    keep_rows([&](size_t i) { return rows_[i].present && !rows_[i].excluded; });
    index_rows();
    return true;
  }

  // The OR text's matches, all or those of a rowid range; with `ranked`,
  // with their hits, to rank them by once every range is read.
  static bool read_part(sql::Connection& conn, const std::string& or_text, bool ranked, bool lengths_beside,
                        std::optional<std::pair<int64_t, int64_t>> range, SharedStepBudget& budget, MatchPart& out) {
    const char* text = nullptr;
    if (range) {
      text = ranked ? "SELECT rowid, bm25_hits(memories_fts, ?4) FROM memories_fts WHERE memories_fts MATCH ?1 AND "
                      "rowid >= ?2 AND rowid <= ?3"
                    : "SELECT rowid FROM memories_fts WHERE memories_fts MATCH ?1 AND rowid >= ?2 AND rowid <= ?3";
    } else {
      text = ranked ? "SELECT rowid, bm25_hits(memories_fts, ?2) FROM memories_fts WHERE memories_fts MATCH ?1"
                    : "SELECT rowid FROM memories_fts WHERE memories_fts MATCH ?1";
    }
    auto st = conn.prepare(text);
    if (!st.ok()) return false;
    if (ranked) {
      out.hits.with_length = !lengths_beside;
      if (!bind_hits(*st, or_text, out.hits, range ? 4 : 2)) return false;
    } else if (sqlite3_bind_parameter_count(st->raw()) != (range ? 3 : 1) ||
               sqlite3_bind_text64(st->raw(), 1, or_text.data(), or_text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
                   SQLITE_OK) {
      return false;
    }
    if (range && (sqlite3_bind_int64(st->raw(), 2, range->first) != SQLITE_OK ||
                  sqlite3_bind_int64(st->raw(), 3, range->second) != SQLITE_OK))
      return false;
    // The statement is the connection's cached one: its step count runs on
    // over every earlier read, and is counted from zero for this one.
    (void)sqlite3_stmt_status(st->raw(), SQLITE_STMTSTATUS_VM_STEP, 1);
    const bool read = each_row(
        *st,
        [&](sql::Stmt& r) {
          out.rowids.push_back(r.get_int(0));
        },
        budget);
    out.steps = static_cast<uint64_t>(sqlite3_stmt_status(st->raw(), SQLITE_STMTSTATUS_VM_STEP, 0));
    return read;
  }

  // The OR text's matches from its phrases' own, in rowid order, with each
  // phrase's hits where the phrase's read found them and none elsewhere, as
  // the OR text's read would give them but for the rows' lengths, which are
  // read beside. False when a read failed, gave rows out of order or of
  // more than one phrase, or the reads saw different tables. A read that
  // failed is null.
  static bool merge_phrases(const std::vector<const FtsPhraseRead*>& reads, MatchPart& out) {
    sql::PhraseHits& sum = out.hits;
    sum.with_length = false;
    size_t total = 0;
    int64_t low = std::numeric_limits<int64_t>::max();
    int64_t high = std::numeric_limits<int64_t>::min();
    for (const FtsPhraseRead* at : reads) {
      if (at == nullptr) return false;
      const FtsPhraseRead& read = *at;
      if (read.rowids.empty()) continue;
      const sql::PhraseHits& hits = read.hits;
      if (hits.phrases != 1 || hits.freq.size() != read.rowids.size() || hits.rows_with.size() != 1) return false;
      if (!std::is_sorted(read.rowids.begin(), read.rowids.end()) ||
          std::adjacent_find(read.rowids.begin(), read.rowids.end()) != read.rowids.end())
        return false;
      if (sum.phrases < 0) {
        sum.phrases = static_cast<int>(reads.size());
        sum.columns = hits.columns;
        sum.table_rows = hits.table_rows;
        sum.table_tokens = hits.table_tokens;
      } else if (hits.columns != sum.columns || hits.table_rows != sum.table_rows ||
                 hits.table_tokens != sum.table_tokens) {
        return false;
      }
      total += read.rowids.size();
      low = std::min(low, read.rowids.front());
      high = std::max(high, read.rowids.back());
    }
    // No phrase is held by any row: no match, as the OR text's read gives.
    if (sum.phrases < 0) return true;
    // Every rowid once, ascending; where they lie densely, marked in a
    // table over their range rather than sorted.
    std::vector<int64_t>& rowids = out.rowids;
    const uint64_t width = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
    std::vector<uint32_t> place;  // by rowid - low: 1 + the row's place, 0 for none
    if (width < kDenseRowsPerMatch * total) {
      place.assign(static_cast<size_t>(width + 1), 0);
      for (const FtsPhraseRead* read : reads)
        for (int64_t rowid : read->rowids) place[static_cast<size_t>(rowid - low)] = 1;
      for (size_t k = 0; k < place.size(); ++k) {
        if (place[k] == 0) continue;
        rowids.push_back(low + static_cast<int64_t>(k));
        place[k] = static_cast<uint32_t>(rowids.size());
      }
    } else {
      rowids.reserve(total);
      for (const FtsPhraseRead* read : reads) rowids.insert(rowids.end(), read->rowids.begin(), read->rowids.end());
      std::sort(rowids.begin(), rowids.end());
      rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
    }
    const size_t phrases = reads.size();
    sum.length.assign(rowids.size(), 0.0);
    sum.rows_with.assign(phrases, 0);
    // Each read's rows' places among the merged rows; then how many phrases
    // each row holds, where its list starts, and the lists, filled phrase by
    // phrase so that each is ascending.
    std::vector<std::vector<uint32_t>> places(phrases);
    std::vector<uint32_t>& from = out.held_from;
    from.assign(rowids.size() + 1, 0);
    for (size_t p = 0; p < phrases; ++p) {
      const FtsPhraseRead& read = *reads[p];
      if (read.rowids.empty()) continue;
      sum.rows_with[p] = read.hits.rows_with.front();
      places[p].resize(read.rowids.size());
      size_t next = 0;
      for (size_t i = 0; i < read.rowids.size(); ++i) {
        size_t at = 0;
        if (!place.empty()) {
          at = place[static_cast<size_t>(read.rowids[i] - low)] - 1;
        } else {
          // Both ascending: each is found after the last.
          at = static_cast<size_t>(
              std::lower_bound(rowids.begin() + static_cast<std::ptrdiff_t>(next), rowids.end(), read.rowids[i]) -
              rowids.begin());
          next = at + 1;
        }
        places[p][i] = static_cast<uint32_t>(at);
        ++from[at + 1];
      }
    }
    for (size_t i = 0; i < rowids.size(); ++i) from[i + 1] += from[i];
    out.held_phrase.resize(total);
    out.held_freq.resize(total);
    std::vector<uint32_t> fill(from.begin(), from.end() - 1);
    for (size_t p = 0; p < phrases; ++p) {
      const FtsPhraseRead& read = *reads[p];
      for (size_t i = 0; i < read.rowids.size(); ++i) {
        const uint32_t k = fill[places[p][i]]++;
        out.held_phrase[k] = static_cast<uint32_t>(p);
        out.held_freq[k] = read.hits.freq[i];
      }
    }
    return true;
  }

  // The size records of every row of the full-text table, or of those of
  // a rowid range.
  static bool read_lengths(sql::Connection& conn, std::optional<std::pair<int64_t, int64_t>> range,
                           RangeLengths& out) {
    auto st = conn.prepare(range ? "SELECT id, sz FROM memories_fts_docsize WHERE id >= ?1 AND id <= ?2"
                                 : "SELECT id, sz FROM memories_fts_docsize");
    if (!st.ok()) return false;
    if (range && (sqlite3_bind_int64(st->raw(), 1, range->first) != SQLITE_OK ||
                  sqlite3_bind_int64(st->raw(), 2, range->second) != SQLITE_OK))
      return false;
    return each_row(*st, [&](sql::Stmt& r) {
      out.rowids.push_back(r.get_int(0));
      // As the rank reads the record: the column's bytes as a blob.
      const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(r.raw(), 1));
      const int bytes = blob == nullptr ? 0 : sqlite3_column_bytes(r.raw(), 1);
      const auto record = sql::docsize_record(blob, bytes);
      out.varints.push_back(record ? record->varints : -1);
      out.tokens.push_back(record ? record->tokens : 0);
    });
  }

  // The ranges' records as one read of them all, the ranges being in rowid
  // order; not ok when any range's read failed.
  static RangeLengths join_lengths(std::vector<RangeLengths>& parts) {
    if (parts.size() == 1) return std::move(parts.front());
    RangeLengths out;
    out.ok = true;
    size_t rows = 0;
    for (const RangeLengths& part : parts) {
      out.ok = out.ok && part.ok;
      rows += part.rowids.size();
    }
    if (!out.ok) return out;
    out.rowids.reserve(rows);
    out.varints.reserve(rows);
    out.tokens.reserve(rows);
    for (const RangeLengths& part : parts) {
      out.rowids.insert(out.rowids.end(), part.rowids.begin(), part.rowids.end());
      out.varints.insert(out.varints.end(), part.varints.begin(), part.varints.end());
      out.tokens.insert(out.tokens.end(), part.tokens.begin(), part.tokens.end());
    }
    return out;
  }

  // Fills in the lengths of a part's rows from lengths held packed; false
  // when a row has no record, or the records' column count is not the
  // table's (the rank finds such a record corrupt).
  static bool fill_lengths(MatchPart& part, const FtsLengths& sizes) {
    sql::PhraseHits& hits = part.hits;
    if (!part.rowids.empty() && sizes.columns != hits.columns) return false;
    for (size_t i = 0; i < part.rowids.size(); ++i) {
      const uint64_t at = static_cast<uint64_t>(part.rowids[i]) - static_cast<uint64_t>(sizes.low);
      if (at >= sizes.tokens.size() || sizes.tokens[at] == FtsLengths::kNoRecord) return false;
      hits.length[i] = static_cast<double>(sizes.tokens[at]);
    }
    return true;
  }

  // The records of a whole read packed by rowid; none when a record is
  // corrupt or of another column count than the first, or the rowids are
  // too sparse (kMostRowidsPerLength rowids of the span a record or more).
  static std::shared_ptr<FtsLengths> pack_lengths(const RangeLengths& read) {
    if (!read.ok) return nullptr;
    auto out = std::make_shared<FtsLengths>();
    if (read.rowids.empty()) {
      // No record: every match fails, whatever its columns.
      out->columns = -1;
      return out;
    }
    const int64_t low = read.rowids.front();
    const uint64_t width = static_cast<uint64_t>(read.rowids.back()) - static_cast<uint64_t>(low);
    if (read.rowids.back() < low || width >= kMostRowidsPerLength * read.rowids.size()) return nullptr;
    out->low = low;
    out->columns = read.varints.front();
    out->tokens.assign(static_cast<size_t>(width + 1), FtsLengths::kNoRecord);
    for (size_t i = 0; i < read.rowids.size(); ++i) {
      if (i > 0 && read.rowids[i] <= read.rowids[i - 1]) return nullptr;
      if (read.varints[i] != out->columns || read.tokens[i] == FtsLengths::kNoRecord) return nullptr;
      out->tokens[static_cast<size_t>(read.rowids[i] - low)] = read.tokens[i];
    }
    return out;
  }

  // The same from the size records as read; false when a row has none, or
  // one the rank would find corrupt.
  static bool fill_lengths(MatchPart& part, const RangeLengths& sizes) {
    sql::PhraseHits& hits = part.hits;
    size_t from = 0;
    for (size_t i = 0; i < part.rowids.size(); ++i) {
      const int64_t rowid = part.rowids[i];
      // The matches come in rowid order: each is found after the last.
      if (from > 0 && sizes.rowids[from - 1] > rowid) from = 0;
      // Sought from the last in growing steps, then halved: the matches lie
      // a few records apart.
      size_t low = from;
      size_t high = from + 1;
      while (high <= sizes.rowids.size() && sizes.rowids[high - 1] < rowid) {
        low = high;
        high = from + 2 * (high - from);
      }
      high = std::min(high, sizes.rowids.size());
      const auto at = std::lower_bound(sizes.rowids.begin() + static_cast<std::ptrdiff_t>(low),
                                       sizes.rowids.begin() + static_cast<std::ptrdiff_t>(high), rowid);
      if (at == sizes.rowids.end() || *at != rowid) return false;
      const size_t k = static_cast<size_t>(at - sizes.rowids.begin());
      // A record of other than the table's columns is corrupt to the rank.
      if (sizes.varints[k] != hits.columns) return false;
      hits.length[i] = static_cast<double>(sizes.tokens[k]);
      from = k + 1;
    }
    return true;
  }

  // Ranks the parts' rows, with the phrases' row counts the parts read
  // together, and the lengths read beside them when given; false when they
  // read texts of different phrases, or a length could not be read.
  bool rank_parts(std::vector<MatchPart>& parts, const RangeLengths* lengths, const FtsLengths* packed) {
    sql::PhraseHits& sum = or_counts_.emplace();
    for (MatchPart& part : parts) {
      const sql::PhraseHits& hits = part.hits;
      if (hits.phrases < 0) continue;  // no row in its range
      if (lengths != nullptr && (!lengths->ok || !fill_lengths(part, *lengths))) return false;
      if (packed != nullptr && !fill_lengths(part, *packed)) return false;
      if (sum.phrases < 0) {
        sum.phrases = hits.phrases;
        sum.table_rows = hits.table_rows;
        sum.table_tokens = hits.table_tokens;
        sum.rows_with.assign(static_cast<size_t>(hits.phrases), 0);
      }
      if (hits.phrases != sum.phrases || hits.table_rows != sum.table_rows || hits.table_tokens != sum.table_tokens)
        return false;
      for (size_t p = 0; p < sum.rows_with.size(); ++p) sum.rows_with[p] += hits.rows_with[p];
    }
    if (sum.phrases < 0) return true;
    const RankStats stats(sum.table_rows, sum.table_tokens, sum.rows_with);
    for (MatchPart& part : parts) {
      if (part.hits.phrases < 0) continue;
      part.ranks = part.held_from.empty()
                       ? stats.ranks(part.hits)
                       : stats.ranks(part.hits, part.held_from, part.held_phrase, part.held_freq);
    }
    return true;
  }

  static std::optional<GroupMatches> matches_by_group(const std::vector<MatchPart>& parts,
                                                      const std::vector<size_t>& group_phrases) {
    size_t phrases = 0;
    for (size_t n : group_phrases) {
      if (n == 0) return std::nullopt;
      phrases += n;
    }
    GroupMatches out;
    const size_t groups = group_phrases.size();
    out.groups.resize(groups);
    const bool with_and = groups >= 2;
    // Each phrase's group, and the last row each group was found in (1 +
    // its place in its part), for the rows whose phrases are listed.
    std::vector<uint32_t> group_of;
    group_of.reserve(phrases);
    for (size_t g = 0; g < groups; ++g) group_of.insert(group_of.end(), group_phrases[g], static_cast<uint32_t>(g));
    std::vector<size_t> found_at(groups, 0);
    std::optional<int64_t> last;
    for (const MatchPart& part : parts) {
      if (part.rowids.empty()) continue;
      const sql::PhraseHits& hits = part.hits;
      const bool listed = !part.held_from.empty();
      if (hits.phrases < 0 || static_cast<size_t>(hits.phrases) != phrases ||
          part.ranks.size() != part.rowids.size())
        return std::nullopt;
      if (listed ? part.held_from.size() != part.rowids.size() + 1 ||
                       part.held_from.back() != part.held_phrase.size() ||
                       part.held_phrase.size() != part.held_freq.size()
                 : hits.freq.size() != part.rowids.size() * phrases)
        return std::nullopt;
      std::fill(found_at.begin(), found_at.end(), 0);
      for (size_t i = 0; i < part.rowids.size(); ++i) {
        const int64_t rowid = part.rowids[i];
        if (last && rowid <= *last) return std::nullopt;
        last = rowid;
        bool in_all = true;
        if (listed) {
          size_t in_groups = 0;
          for (uint32_t k = part.held_from[i]; k < part.held_from[i + 1]; ++k) {
            if (!(part.held_freq[k] > 0.0) || part.held_phrase[k] >= phrases) continue;
            const uint32_t g = group_of[part.held_phrase[k]];
            if (found_at[g] == i + 1) continue;
            found_at[g] = i + 1;
            out.groups[g].push_back(rowid);
            ++in_groups;
          }
          in_all = in_groups == groups;
        } else {
          const double* freq = hits.freq.data() + i * phrases;
          for (size_t g = 0, at = 0; g < groups; at += group_phrases[g], ++g) {
            bool in_group = false;
            for (size_t p = at; p < at + group_phrases[g] && !in_group; ++p) in_group = freq[p] > 0.0;
            if (in_group) out.groups[g].push_back(rowid);
            in_all = in_all && in_group;
          }
        }
        if (with_and && in_all) out.and_ranked.emplace_back(rowid, part.ranks[i]);
      }
    }
    return out;
  }

  // The parts' matches, in range order: the index's order.
  void take_matches(std::vector<MatchPart>& parts, bool ranked) {
    size_t total = 0;
    for (const MatchPart& part : parts) total += part.rowids.size();
    order_.reserve(total);
    rows_.reserve(total);
    bool ascending = true;
    for (const MatchPart& part : parts) {
      for (size_t i = 0; i < part.rowids.size(); ++i) {
        const int64_t rowid = part.rowids[i];
        ascending = ascending && (order_.empty() || order_.back() < rowid);
        order_.push_back(rowid);
        rows_.emplace_back();
        if (ranked) rows_.back().rank = part.ranks[i];
      }
    }
    // The index gives each rowid once, in ascending order; should a rowid
    // come again, its first row stands.
    if (!ascending) {
      std::unordered_set<int64_t> seen;
      keep_rows([&](size_t i) { return seen.insert(order_[i]).second; });
    }
    index_rows();
  }

  // Keeps the rows `keep` says yes to (asked once each, in order), in their
  // order.
  template <typename Keep>
  void keep_rows(Keep&& keep) {
    size_t kept = 0;
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (!keep(i)) continue;
      order_[kept] = order_[i];
      rows_[kept] = rows_[i];
      ++kept;
    }
    order_.resize(kept);
    rows_.resize(kept);
  }

  // Where each rowid's row is. The matches' rowids mostly lie in a dense
  // range: a table over it finds them without hashing.
  void index_rows() {
    dense_.clear();
    sparse_.clear();
    if (order_.empty()) return;
    const auto [lowest, highest] = std::minmax_element(order_.begin(), order_.end());
    low_ = *lowest;
    const uint64_t width = static_cast<uint64_t>(*highest) - static_cast<uint64_t>(low_);
    if (width < kDenseRowsPerMatch * order_.size()) {
      dense_.assign(static_cast<size_t>(width + 1), kNoPlace);
      for (size_t i = 0; i < order_.size(); ++i) dense_[static_cast<size_t>(order_[i] - low_)] = i;
    } else {
      for (size_t i = 0; i < order_.size(); ++i) sparse_.emplace(order_[i], i);
    }
  }

  size_t place_of(int64_t rowid) const {
    if (!dense_.empty()) {
      const uint64_t off = static_cast<uint64_t>(rowid) - static_cast<uint64_t>(low_);
      return off < dense_.size() ? dense_[static_cast<size_t>(off)] : kNoPlace;
    }
    auto it = sparse_.find(rowid);
    return it == sparse_.end() ? kNoPlace : it->second;
  }

  Row* find_mut(int64_t rowid) {
    const size_t at = place_of(rowid);
    return at == kNoPlace ? nullptr : &rows_[at];
  }

  void exclude(int64_t rowid) {
    if (Row* row = find_mut(rowid)) row->excluded = true;
  }

  // Excludes every row that `in` does not hold.
  void keep_only(const std::vector<int64_t>& in) {
    std::vector<bool> held(rows_.size(), false);
    for (int64_t rowid : in) {
      const size_t at = place_of(rowid);
      if (at != kNoPlace) held[at] = true;
    }
    for (size_t i = 0; i < rows_.size(); ++i)
      if (!held[i]) rows_[i].excluded = true;
  }

  // The ids the cache knows of the first `cut` rows of a pick not looked up
  // yet, asked for at once.
  template <typename Keyed>
  void known_rids(const std::vector<int64_t>& kept, const std::vector<Keyed>& keyed, size_t cut) {
    if (cache_ == nullptr) return;
    std::vector<int64_t> unknown;
    for (size_t i = 0; i < cut; ++i) {
      const int64_t rowid = kept[keyed[i].at];
      if (!rids_.contains(rowid)) unknown.push_back(rowid);
    }
    if (unknown.empty()) return;
    std::vector<std::optional<std::string>> known(unknown.size());
    if (cache_->rids_of_rowids(unknown, known) == 0) return;
    for (size_t j = 0; j < unknown.size(); ++j)
      if (known[j]) rids_.emplace(unknown[j], std::move(known[j]));
  }

  // The id of a memory the stage returns, read once; null when it is not
  // text (or the row is gone).
  const std::string* rid_of(sql::Connection& conn, int64_t rowid) {
    auto [it, fresh] = rids_.try_emplace(rowid);
    if (fresh) {
      auto st = conn.prepare("SELECT rid FROM memories WHERE rowid = ?1");
      if (st.ok()) {
        st->bind(1, rowid);
        auto has = st->step();
        if (has.ok() && *has && st->column_type(0) == SQLITE_TEXT) {
          it->second = st->get_text(0);
          if (cache_ != nullptr) read_rids_.emplace_back(rowid, *it->second);
        }
      }
    }
    return it->second ? &*it->second : nullptr;
  }

  // A table over the matches' rowid range when it spans at most this many
  // rowids per match: a place per rowid of the range, for the stage only.
  static constexpr size_t kDenseRowsPerMatch = 16;

  static constexpr size_t kNoPlace = static_cast<size_t>(-1);

  // The rows that match, in the full-text index's order, and their rowids.
  std::vector<Row> rows_;
  std::vector<int64_t> order_;
  int64_t low_ = 0;
  std::vector<size_t> dense_;  // by rowid - low_: a place in rows_, or kNoPlace
  std::unordered_map<int64_t, size_t> sparse_;
  bool ranked_ = false;
  std::optional<sql::PhraseHits> or_counts_;
  std::optional<GroupMatches> by_group_;
  std::unordered_map<int64_t, std::optional<std::string>> rids_;
  // Where the ids come from before a statement is asked, and the ids the
  // statements read, for it to learn.
  const ScoringCache* cache_ = nullptr;
  const ScoringCache* filter_cache_ = nullptr;
  const KeywordScope* scope_ = nullptr;
  // How many rows a statement's pick tests against the scope at least at a
  // time.
  static constexpr size_t kScopeBatch = 256;
  std::vector<std::pair<int64_t, std::string>> read_rids_;
  std::shared_ptr<const FtsLengths> held_lengths_;
  // Lengths are held packed over rowids at most this sparse: 8 bytes a
  // record at most.
  static constexpr uint64_t kMostRowidsPerLength = 2;
  std::shared_ptr<FtsLengths> read_lengths_;
  std::shared_ptr<const FtsPhraseReads> held_phrases_;
  std::vector<std::pair<std::string, std::shared_ptr<const FtsPhraseRead>>> used_phrases_;
};

// The same with their ranks; none when the statement fails or runs out of
// its budget.
std::optional<std::vector<std::pair<int64_t, double>>> ranked_rowids_read(sql::Connection& conn,
                                                                          const std::string& match) {
  std::vector<std::pair<int64_t, double>> out;
  auto st = conn.prepare("SELECT rowid, rank FROM memories_fts WHERE memories_fts MATCH ?1");
  if (!st.ok() || !bind_params(*st, {std::string_view(match)})) return std::nullopt;
  if (!each_row(*st, [&](sql::Stmt& row) { out.emplace_back(row.get_int(0), row.get_double(1)); })) return std::nullopt;
  return out;
}

// The same, empty when the statement fails, as a sorted statement gives.
std::vector<std::pair<int64_t, double>> ranked_rowids(sql::Connection& conn, const std::string& match) {
  auto read = ranked_rowids_read(conn, match);
  return read ? std::move(*read) : std::vector<std::pair<int64_t, double>>{};
}

// The matches of one text with the hits their ranks are computed from, in
// the index's order.
struct HitsRead {
  std::vector<int64_t> rowids;
  sql::PhraseHits hits;
};

// None when the statement fails or runs out of its budget.
std::optional<HitsRead> hits_read(sql::Connection& conn, const std::string& match) {
  HitsRead out;
  auto st = conn.prepare("SELECT rowid, bm25_hits(memories_fts, ?2) FROM memories_fts WHERE memories_fts MATCH ?1");
  if (!st.ok() || !bind_hits(*st, match, out.hits, 2)) return std::nullopt;
  if (!each_row(*st, [&](sql::Stmt& row) { out.rowids.push_back(row.get_int(0)); })) return std::nullopt;
  return out;
}


// The phrases' reads to hold after a stage that used `used` (each phrase's
// read, in its text's order) at an index of `stamp`: those first, then the
// ones held before (of the same index) while the rows held stay within
// the bound. None when nothing new was read: what is held stays.
std::shared_ptr<const FtsPhraseReads> phrase_reads_to_hold(
    const FtsPhraseReads* held, const std::vector<std::pair<std::string, std::shared_ptr<const FtsPhraseRead>>>& used,
    const std::string& stamp) {
  bool fresh = false;
  int64_t table_rows = 0;
  for (const auto& [text, read] : used) {
    fresh = fresh || held == nullptr || !held->reads.contains(text);
    table_rows = std::max(table_rows, read->hits.table_rows);
  }
  if (!fresh) return nullptr;
  const size_t most =
      std::max(FtsPhraseReads::kMinPhraseRowsHeld,
               FtsPhraseReads::kPhraseRowsHeldPerRow * static_cast<size_t>(std::max<int64_t>(table_rows, 0)));
  auto out = std::make_shared<FtsPhraseReads>();
  out->stamp = stamp;
  const auto add = [&](const std::string& text, const std::shared_ptr<const FtsPhraseRead>& read) {
    // An empty read counts as a row, for its place in the map.
    const size_t rows = read->rowids.size() + 1;
    if (out->rows + rows > most || out->reads.contains(text)) return;
    out->reads.emplace(text, read);
    out->rows += rows;
  };
  for (const auto& [text, read] : used) add(text, read);
  if (held != nullptr)
    for (const auto& [text, read] : held->reads) add(text, read);
  return out;
}

// What the full-text index looks like at the connection's snapshot, as far
// as the rows' lengths go: its averages record (the table's row and token
// counts) and its structure record (its segments, with a counter of the
// writes that made them), which every write to the index rewrites, with the
// memory table's rowid span. None when a read failed or a record is missing.
std::optional<std::string> fts_lengths_stamp(sql::Connection& conn, std::pair<int64_t, int64_t> span) {
  auto st = conn.prepare("SELECT id, block FROM memories_fts_data WHERE id IN (1, 10) ORDER BY id");
  if (!st.ok()) return std::nullopt;
  std::string stamp = std::to_string(span.first) + ":" + std::to_string(span.second);
  int records = 0;
  const bool read = each_row(*st, [&](sql::Stmt& r) {
    const auto* blob = static_cast<const char*>(sqlite3_column_blob(r.raw(), 1));
    const int bytes = blob == nullptr ? 0 : sqlite3_column_bytes(r.raw(), 1);
    stamp += ":" + std::to_string(r.get_int(0)) + ":" + std::to_string(bytes) + ":";
    stamp.append(blob == nullptr ? "" : blob, static_cast<size_t>(bytes));
    ++records;
  });
  if (!read || records != 2) return std::nullopt;
  return stamp;
}

}  // namespace

std::vector<std::string> keyword_hits(Keldarium& engine, const KeywordMatchTexts& texts, const KeywordScope& scope,
                                      const KeywordBounds& bounds, uint64_t rows_per_part,
                                      std::optional<double> importance_pivot) {
  // Taken before the stage's snapshot: the ids its statements read are
  // learnt only if no write since could have made them wrong.
  const uint64_t rowid_epoch = engine.scoring_cache().rowid_epoch();
  ConnGuard c = engine.read_conn();
  // What the statements test of the memories can come from the scoring
  // cache's rows that nothing has changed since open (test_rowids) when no
  // other connection had committed by the stage's snapshot. The writer,
  // taken only when free and between transactions, holds off this engine's
  // own writes while the snapshot is opened, the cache's epoch read before
  // it, and the writer's data version read after it: any change to the
  // cache from then on moves the epoch, and the cache is not used then.
  std::optional<ConnGuard> writer;
  if (engine.read_pool_size() > 0 && sqlite3_get_autocommit(c->raw()) != 0) writer = engine.try_conn();
  if (writer) {
    sql::Connection& held = writer->get();
    // The rows this engine wrote since are read again first, so that the
    // cache answers for those it holds as written; a failure leaves them
    // unknown.
    if (sqlite3_get_autocommit(held.raw()) == 0)
      writer.reset();
    else
      (void)engine.scoring_cache().vouch_for_written(held);
  }
  const uint64_t held_epoch = engine.scoring_cache().rowid_epoch();
  // The statements of the stage read one snapshot of the file; a failure to
  // begin leaves each statement on its own, as without this.
  sql::ReadTransaction snapshot(*c);
  // Taken before the first read, which it opens: what the statements test
  // of every memory is read on another connection at this snapshot.
  SharedReadSnapshot shared(*c);
  // The statements one by one, each joining the rows itself: what they give
  // is the stage's answer whatever stopped the shared reads.
  const auto one_by_one = [&] {
    return merge_hits(texts, [&](KeywordFamily family, const std::string& match) {
      switch (family) {
        case KeywordFamily::Ranked:
          return run_ranked_fts_query(*c, match, scope, bounds.ranked_limit);
        case KeywordFamily::Gated:
          return run_importance_gated_fts_query(*c, match, bounds.gate, scope);
        default:
          return run_per_term_fts_query(*c, match, scope);
      }
    });
  };
  // The OR text's matches are read with their hits and ranked, which the
  // ranked OR list needs when the AND text finds fewer than 5 (or there is
  // no AND text); as they read every row that holds one of the phrases, they
  // count the phrases' rows. The AND text's matches and each term's (for
  // the per-term statements, run with two terms or more) are found among
  // them by the phrases each row holds: the AND text's ranked with those
  // counts, its phrases being the OR text's in the same order. Where the
  // texts' phrases are not known group by group, or the OR text's rows do
  // not give them, they are read with statements of their own.
  std::optional<HitsRead> and_read;
  const auto span = StageRows::rowid_span(*c);
  std::optional<uint64_t> cache_epoch;
  // A cache whose rows have mostly been written since open leaves too many
  // rows to look up: every memory's tests are read beside the matches then.
  if (writer && span && snapshot.begun().ok() && StageRows::tests_within_budget(*span) &&
      engine.scoring_cache().rows_changed_since_open() <= kMostRowsLookedUp) {
    auto others = engine.others_committed_since_look_held(**writer);
    if (others.ok() && !*others) cache_epoch = held_epoch;
  }
  writer.reset();
  if (!span) return one_by_one();
  const size_t wanted = StageRows::parts_wanted(*span, rows_per_part, std::max<size_t>(engine.read_pool_size(), 1));
  const bool by_group = texts.group_phrases.size() == texts.groups.size();
  std::vector<std::vector<int64_t>> group_matches(texts.groups.size() >= 2 ? texts.groups.size() : 0);
  const auto read_and = [&](sql::Connection& conn) { and_read = hits_read(conn, *texts.and_text); };
  const auto read_group = [&](sql::Connection& conn, size_t g) {
    group_matches[g] = matching_rowids(conn, texts.groups[g]);
  };
  // Without the groups' phrases, read beside the OR text's matches.
  std::vector<ReadTeam::Read> beside;
  if (!by_group) {
    if (texts.and_text) beside.push_back(read_and);
    for (size_t g = 0; g < group_matches.size(); ++g)
      beside.push_back([&, g](sql::Connection& conn) { read_group(conn, g); });
  }
  // One connection for each range, the other reads going to whichever is
  // free first; with one range, one other for those, two with an AND text.
  const bool by_phrase = by_group && texts.phrases.size() == std::accumulate(texts.group_phrases.begin(),
                                                                             texts.group_phrases.end(), size_t{0});
  const size_t others = by_phrase ? std::max<size_t>(engine.read_pool_size(), 1)
                                  : std::max<size_t>(wanted > 1 ? wanted : 1, texts.and_text ? 2 : 1);
  ReadTeam team(engine, shared, others);
  StageRows rows;
  rows.filter_with(engine.scoring_cache());
  // The rows' lengths, read beside the matches, are kept for the stages
  // after this one while the index stays as it is at this snapshot (and so
  // only when the stage's reads all see it).
  std::optional<std::string> stamp;
  if (snapshot.begun().ok()) stamp = fts_lengths_stamp(*c, *span);
  if (stamp) {
    std::shared_ptr<const FtsLengths> held = engine.fts_lengths();
    if (held && held->stamp == *stamp) rows.hold_lengths(std::move(held));
  }
  std::shared_ptr<const FtsPhraseReads> held_phrases;
  if (stamp) {
    held_phrases = engine.fts_phrase_reads();
    if (held_phrases && held_phrases->stamp != *stamp) held_phrases.reset();
    rows.hold_phrase_reads(held_phrases);
  }
  if (!rows.read(team, *c, *span, wanted, texts.or_text, scope, true, std::move(beside),
                 by_group ? &texts.group_phrases : nullptr,
                 importance_pivot ? importance_pivot : median_importance(engine.scoring_cache()),
                 cache_epoch ? &engine.scoring_cache() : nullptr, cache_epoch.value_or(0),
                 by_phrase ? &texts.phrases : nullptr))
    return one_by_one();
  if (stamp) {
    auto used = rows.take_used_phrases();
    if (auto kept = phrase_reads_to_hold(held_phrases.get(), used, *stamp))
      engine.store_fts_phrase_reads(std::move(kept));
  }
  if (std::shared_ptr<FtsLengths> read = rows.take_read_lengths(); read && stamp) {
    read->stamp = std::move(*stamp);
    engine.store_fts_lengths(std::move(read));
  }
  std::optional<StageRows::GroupMatches> found;
  if (by_group) {
    found = rows.take_group_matches();
    if (found) {
      if (!group_matches.empty()) group_matches = std::move(found->groups);
    } else {
      if (texts.and_text) read_and(*c);
      for (size_t g = 0; g < group_matches.size(); ++g) read_group(*c, g);
    }
  }

  // The AND text's ranks, from its hits and the phrases' row counts, which
  // are the OR text's phrases' in the same order.
  std::optional<std::vector<std::pair<int64_t, double>>> and_ranked;
  // The AND text's matches, in the index's order, when its ranked statement
  // ran to its end: the gated statement's matches for the same text.
  std::optional<std::vector<int64_t>> and_matches;
  if (texts.and_text && found) {
    and_matches.emplace();
    and_matches->reserve(found->and_ranked.size());
    for (const auto& [rowid, rank] : found->and_ranked) and_matches->push_back(rowid);
    and_ranked = std::move(found->and_ranked);
  } else if (texts.and_text) {
    and_ranked.emplace();
    const size_t and_rows = and_read ? and_read->rowids.size() : 0;
    if (and_rows > 0) {
      const sql::PhraseHits& hits = and_read->hits;
      std::optional<RankStats> stats;
      if (const auto& counted = rows.or_counts(); counted && counted->phrases == hits.phrases &&
                                                  counted->table_rows == hits.table_rows &&
                                                  counted->table_tokens == hits.table_tokens) {
        stats.emplace(hits.table_rows, hits.table_tokens, counted->rows_with);
      }
      if (stats) {
        const std::vector<double> ranks = stats->ranks(hits);
        and_ranked->reserve(and_rows);
        for (size_t i = 0; i < and_rows; ++i) and_ranked->emplace_back(and_read->rowids[i], ranks[i]);
      } else {
        // Counts that do not fit the AND text's phrases: its rank counts
        // them itself.
        auto ranked = ranked_rowids_read(*c, *texts.and_text);
        if (!ranked) return one_by_one();
        and_ranked = std::move(*ranked);
      }
    }
    if (and_read) and_matches = std::move(and_read->rowids);
  }
  // Most important first: the negated importance orders as the
  // statements' `importance DESC` does.
  const auto by_importance = [](const StageRows::Row& r, int64_t) { return -r.importance; };
  const auto above_gate = [&](const StageRows::Row& r) { return r.importance > bounds.gate; };
  const auto above_floor = [](const StageRows::Row& r) { return r.importance > kPerTermFloor; };
  // Every match text of the stage narrows the OR text, so a condition that
  // no row of the OR text passes leaves its statements nothing to find.
  const bool any_gated = rows.any(above_gate);
  const bool any_per_term = rows.any(above_floor);
  rows.take_rids_from(engine.scoring_cache());
  const auto run = [&](KeywordFamily family, const std::string& match) -> std::vector<std::string> {
    switch (family) {
      case KeywordFamily::Ranked:
        return rows.pick(
            *c,
            and_ranked && match == *texts.and_text       ? *and_ranked
            : rows.has_ranks() && match == texts.or_text ? rows.ranked_or_matches()
                                                         : ranked_rowids(*c, match),
            [](const StageRows::Row&) { return true; },
            [](const StageRows::Row& r, const std::pair<int64_t, double>& ranked) {
              return ranked.second * (0.5 + r.importance);
            },
            bounds.ranked_limit);
      case KeywordFamily::Gated:
        if (!any_gated) return {};
        // The OR text's matches are the rows read, in the index's order.
        return rows.pick(*c,
                         match == texts.or_text                     ? rows.or_matches()
                         : and_matches && match == *texts.and_text ? *and_matches
                                                                    : matching_rowids(*c, match),
                         above_gate, by_importance, kGatedLimit);
      default:
        if (!any_per_term) return {};
        const auto group = std::find(texts.groups.begin(), texts.groups.end(), match);
        if (group != texts.groups.end() && group_matches.size() == texts.groups.size()) {
          return rows.pick(*c, group_matches[static_cast<size_t>(group - texts.groups.begin())], above_floor,
                           by_importance, kPerTermLimit);
        }
        return rows.pick(*c, matching_rowids(*c, match), above_floor, by_importance, kPerTermLimit);
    }
  };
  std::vector<std::string> hits = merge_hits(texts, run);
  // What the statements read of rows the cache did not know.
  engine.scoring_cache().learn_rowids(rowid_epoch, rows.read_rids());
  return hits;
}

std::vector<std::string> keyword_stage_hits(Keldarium& engine, std::string_view query_text,
                                            const KeywordScope& scope) {
  if (engine.is_encrypted()) return {};
  const auto texts = keyword_match_texts(keyword_stage_terms(engine, query_text));
  if (!texts) return {};
  return keyword_hits(engine, *texts, scope, keyword_bounds(engine.scoring_cache()));
}

std::vector<std::string> cold_pass_hits(Keldarium& engine, std::string_view query_text, const KeywordScope& scope) {
  if (engine.is_encrypted()) return {};
  const auto text = cold_match_text(cold_keyword_terms(query_text));
  if (!text) return {};
  ConnGuard c = engine.read_conn();
  return run_cold_fts_query(*c, *text, scope);
}

double keyword_boost_amount(double similarity, double keyword_boost) {
  return std::fmax(1.0 - similarity, kKeywordBoostMinFactor) * keyword_boost;
}

FewRids::FewRids(const std::vector<std::string>& rids) : bits_(kBits / 64, 0) {
  marks_.reserve(rids.size());
  for (const std::string& rid : rids) {
    marks_.try_emplace(rid, false);
    const size_t b = bit_of(rid);
    bits_[b / 64] |= uint64_t{1} << (b % 64);
  }
}

size_t FewRids::bit_of(std::string_view rid) {
  // The last bytes of an id differ most (the random tail of a UUID).
  uint64_t tail = 0;
  const size_t n = std::min<size_t>(rid.size(), sizeof(tail));
  std::memcpy(&tail, rid.data() + rid.size() - n, n);
  tail ^= rid.size();
  tail *= 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(tail >> 52) % kBits;
}

bool* FewRids::find(std::string_view rid) {
  const size_t b = bit_of(rid);
  if ((bits_[b / 64] >> (b % 64) & 1) == 0) return nullptr;
  auto it = marks_.find(rid);
  return it == marks_.end() ? nullptr : &it->second;
}

std::vector<std::string> apply_keyword_boost(std::vector<RecallResult>& results, const std::vector<std::string>& hits,
                                             double keyword_boost) {
  FewRids listed(hits);
  for (auto& r : results) {
    bool* mark = listed.find(r.rid);
    if (!mark) continue;
    *mark = true;
    if (std::find(r.why_retrieved.begin(), r.why_retrieved.end(), kKeywordMatchWhy) != r.why_retrieved.end()) continue;
    r.score += keyword_boost_amount(r.scores.similarity, keyword_boost);
    r.why_retrieved.emplace_back(kKeywordMatchWhy);
  }
  std::vector<std::string> fresh;
  for (const std::string& rid : hits)
    if (!*listed.find(rid)) fresh.push_back(rid);
  return fresh;
}

}  // namespace keldarium
