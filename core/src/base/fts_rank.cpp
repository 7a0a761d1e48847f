// The full-text ranking function every connection uses for `rank`.
//
// It computes exactly what the built-in bm25() computes (the same IDF, the
// same average length, the same formula and order of operations, so the same
// doubles), and takes its place under the same name. What differs is how a
// row's hits are counted: the built-in merges the position lists of all the
// query's phrases into one ordered list of instances and counts from that,
// which costs (hits x phrases) per row. A long memory that holds the query's
// words hundreds of thousands of times then costs tens of milliseconds per
// statement to rank. Here each phrase's own position list is walked once,
// which costs only the hits, and gives the same counts.
#include "base/fts_rank.hpp"

#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace keldarium::sql {

namespace {

// Per-statement values, computed at the first row ranked.
struct Bm25Data {
  int phrases = 0;
  double avgdl = 0.0;
  std::vector<double> idf;
  std::vector<double> freq;
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* user) {
  ++*static_cast<sqlite3_int64*>(user);
  return SQLITE_OK;
}

void free_data(void* p) { delete static_cast<Bm25Data*>(p); }

// With `counted` holding a count for each of the statement's phrases, those
// are the phrases' row counts; without, each phrase's rows are counted.
int bm25_data(const Fts5ExtensionApi* api, Fts5Context* fts, const PhraseRows* counted, Bm25Data** out) {
  *out = static_cast<Bm25Data*>(api->xGetAuxdata(fts, 0));
  if (*out != nullptr) return SQLITE_OK;
  auto* d = new (std::nothrow) Bm25Data;
  if (d == nullptr) return SQLITE_NOMEM;
  d->phrases = api->xPhraseCount(fts);
  d->idf.assign(static_cast<size_t>(d->phrases), 0.0);
  d->freq.assign(static_cast<size_t>(d->phrases), 0.0);
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc == SQLITE_OK) d->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  if (counted != nullptr && counted->rows.size() != static_cast<size_t>(d->phrases)) counted = nullptr;
  for (int i = 0; rc == SQLITE_OK && i < d->phrases; ++i) {
    sqlite3_int64 hits = 0;
    if (counted != nullptr) {
      hits = counted->rows[static_cast<size_t>(i)];
    } else {
      rc = api->xQueryPhrase(fts, i, &hits, count_row);
    }
    if (rc == SQLITE_OK) {
      // A phrase in more than half the rows would get a negative IDF; it
      // gets a small positive one instead.
      double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
      if (idf <= 0.0) idf = 1e-6;
      d->idf[static_cast<size_t>(i)] = idf;
    }
  }
  if (rc == SQLITE_OK) rc = api->xSetAuxdata(fts, d, free_data);  // frees d itself on failure
  else delete d;
  if (rc != SQLITE_OK) return rc;
  *out = d;
  return SQLITE_OK;
}

void rank_row(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, const PhraseRows* counted,
              int n_weights, sqlite3_value** weights) {
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  Bm25Data* d = nullptr;
  int rc = bm25_data(api, fts, counted, &d);
  for (int p = 0; rc == SQLITE_OK && p < d->phrases; ++p) {
    // Each instance adds its column's weight, in position order, as the
    // built-in adds them: the same sum to the last bit.
    double f = 0.0;
    Fts5PhraseIter it;
    int col = 0;
    int off = 0;
    rc = api->xPhraseFirst(fts, p, &it, &col, &off);
    for (; rc == SQLITE_OK && col >= 0; api->xPhraseNext(fts, &it, &col, &off)) {
      f += n_weights > col ? sqlite3_value_double(weights[col]) : 1.0;
    }
    if (rc == SQLITE_OK) d->freq[static_cast<size_t>(p)] = f;
  }
  double length = 0.0;
  if (rc == SQLITE_OK) {
    int tokens = 0;
    rc = api->xColumnSize(fts, -1, &tokens);
    length = static_cast<double>(tokens);
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  double score = 0.0;
  for (int p = 0; p < d->phrases; ++p) {
    const double f = d->freq[static_cast<size_t>(p)];
    score += d->idf[static_cast<size_t>(p)] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * length / d->avgdl)));
  }
  sqlite3_result_double(ctx, -1.0 * score);
}

// bm25(table [, weight per column ...]): negative, lower is better.
void bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_weights, sqlite3_value** weights) {
  rank_row(api, fts, ctx, nullptr, n_weights, weights);
}

// bm25_counted(table, phrase rows [, weight per column ...]).
void bm25_counted(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_args,
                  sqlite3_value** args) {
  const PhraseRows* counted = n_args > 0 ? static_cast<const PhraseRows*>(sqlite3_value_pointer(args[0], kPhraseRowsType)) : nullptr;
  rank_row(api, fts, ctx, counted, n_args > 0 ? n_args - 1 : 0, n_args > 0 ? args + 1 : args);
}

}  // namespace

Status register_fts_rank(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    rc = sqlite3_step(st);
    rc = (rc == SQLITE_ROW || rc == SQLITE_DONE) ? SQLITE_OK : rc;
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_OK || api == nullptr || api->iVersion < 2) {
    return KeldariumError::database("full-text search is not available in this SQLite");
  }
  // Registered after the built-in functions, so this one is found first.
  rc = api->xCreateFunction(api, "bm25", nullptr, bm25, nullptr);
  if (rc == SQLITE_OK) rc = api->xCreateFunction(api, kCountedBm25, nullptr, bm25_counted, nullptr);
  if (rc != SQLITE_OK) return KeldariumError::database(sqlite3_errstr(rc));
  return {};
}

}  // namespace keldarium::sql
