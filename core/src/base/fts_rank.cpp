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
//
// bm25_hits() reads what bm25() reads of a row (each phrase's weighted
// instances, the row's length) without ranking it, for statements that
// share the phrases' row counts: the ranks are then computed with the same
// steps (bm25_idf, bm25_avgdl, bm25_rank, which bm25() itself uses).
#include "base/fts_rank.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace keldarium::sql {

constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

double bm25_avgdl(int64_t table_rows, int64_t table_tokens) {
  return static_cast<double>(table_tokens) / static_cast<double>(table_rows);
}

double bm25_idf(int64_t table_rows, int64_t rows_with) {
  // A phrase in more than half the rows would get a negative IDF; it gets a
  // small positive one instead.
  double idf = std::log((static_cast<double>(table_rows - rows_with) + 0.5) / (static_cast<double>(rows_with) + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  return idf;
}

namespace {

// The row's part of every phrase's denominator: the same double the
// built-in computes afresh for each phrase.
double row_norm(double length, double avgdl) { return kK1 * (1 - kB + kB * length / avgdl); }

}  // namespace

double bm25_rank(const double* idf, const double* freq, int phrases, double length, double avgdl) {
  const double norm = row_norm(length, avgdl);
  // Most rows hold few of a long query's phrases. A phrase the row lacks
  // adds idf x (0 / norm), a zero, whenever norm is a number other than
  // zero and the IDF is finite; the sum never holds -0 (it starts at +0, and
  // a sum of two numbers that cancel is +0), so leaving such a zero out
  // leaves every bit of the sum as it is.
  const bool absent_adds_zero = norm != 0.0 && !std::isnan(norm);
  double score = 0.0;
  for (int p = 0; p < phrases; ++p) {
    const double f = freq[p];
    if (f == 0.0 && absent_adds_zero && std::isfinite(idf[p])) continue;
    score += idf[p] * ((f * (kK1 + 1.0)) / (f + norm));
  }
  return -1.0 * score;
}

double bm25_rank_held(const double* idf, int phrases, bool every_idf_finite, const uint32_t* held, const double* freq,
                      size_t n_held, double length, double avgdl) {
  const double norm = row_norm(length, avgdl);
  // bm25_rank() leaves out exactly the phrases whose counts are zero when
  // these hold, and adds the others in phrase order, as here; otherwise the
  // row's counts are laid out for it in full.
  if (norm == 0.0 || std::isnan(norm) || !every_idf_finite) {
    std::vector<double> all(static_cast<size_t>(std::max(phrases, 0)), 0.0);
    for (size_t k = 0; k < n_held; ++k) all[held[k]] = freq[k];
    return bm25_rank(idf, all.data(), phrases, length, avgdl);
  }
  double score = 0.0;
  for (size_t k = 0; k < n_held; ++k) {
    const double f = freq[k];
    if (f == 0.0) continue;
    score += idf[held[k]] * ((f * (kK1 + 1.0)) / (f + norm));
  }
  return -1.0 * score;
}

namespace {

// One varint of a size record as the full-text module reads it: up to nine
// bytes, seven bits from each of the first eight and all eight of the
// ninth; a value of four bytes or more keeps its low 31 bits. Zero when the
// bytes end inside the varint.
int size_varint(const unsigned char* p, int left, uint32_t* out) {
  uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    if (i >= left) return 0;
    if (i == 8) {
      v = (v << 8) | p[i];
    } else {
      v = (v << 7) | (p[i] & 0x7f);
      if ((p[i] & 0x80) == 0) {
        *out = i < 3 ? static_cast<uint32_t>(v) : static_cast<uint32_t>(v) & 0x7FFFFFFFu;
        return i + 1;
      }
      continue;
    }
    *out = static_cast<uint32_t>(v) & 0x7FFFFFFFu;
    return 9;
  }
  return 0;
}

}  // namespace

std::optional<int> docsize_tokens(const unsigned char* blob, int bytes, int columns) {
  int at = 0;
  uint32_t sum = 0;
  for (int c = 0; c < columns; ++c) {
    if (at >= bytes) return std::nullopt;
    uint32_t v = 0;
    const int n = size_varint(blob + at, bytes - at, &v);
    if (n == 0) return std::nullopt;
    at += n;
    sum += v;  // the module adds the columns' sizes as ints
  }
  if (at != bytes) return std::nullopt;
  return static_cast<int>(sum);
}

std::optional<DocsizeRecord> docsize_record(const unsigned char* blob, int bytes) {
  int at = 0;
  int varints = 0;
  uint32_t sum = 0;
  while (at < bytes) {
    uint32_t v = 0;
    const int n = size_varint(blob + at, bytes - at, &v);
    if (n == 0) return std::nullopt;
    at += n;
    sum += v;  // as docsize_tokens adds them
    ++varints;
  }
  return DocsizeRecord{varints, static_cast<int>(sum)};
}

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

int bm25_data(const Fts5ExtensionApi* api, Fts5Context* fts, Bm25Data** out) {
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
  if (rc == SQLITE_OK) d->avgdl = bm25_avgdl(rows, tokens);
  for (int i = 0; rc == SQLITE_OK && i < d->phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, count_row);
    if (rc == SQLITE_OK) d->idf[static_cast<size_t>(i)] = bm25_idf(rows, hits);
  }
  if (rc == SQLITE_OK) rc = api->xSetAuxdata(fts, d, free_data);  // frees d itself on failure
  else delete d;
  if (rc != SQLITE_OK) return rc;
  *out = d;
  return SQLITE_OK;
}

// Phrase `p`'s instances in the row, each adding its column's weight, in
// position order, as the built-in adds them: the same sum to the last bit.
int phrase_freq(const Fts5ExtensionApi* api, Fts5Context* fts, int p, int n_weights, sqlite3_value** weights,
                double* out) {
  double f = 0.0;
  Fts5PhraseIter it;
  int col = 0;
  int off = 0;
  int rc = api->xPhraseFirst(fts, p, &it, &col, &off);
  for (; rc == SQLITE_OK && col >= 0; api->xPhraseNext(fts, &it, &col, &off)) {
    f += n_weights > col ? sqlite3_value_double(weights[col]) : 1.0;
  }
  *out = f;
  return rc;
}

// bm25(table [, weight per column ...]): negative, lower is better.
void bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_weights, sqlite3_value** weights) {
  Bm25Data* d = nullptr;
  int rc = bm25_data(api, fts, &d);
  for (int p = 0; rc == SQLITE_OK && p < d->phrases; ++p) {
    rc = phrase_freq(api, fts, p, n_weights, weights, &d->freq[static_cast<size_t>(p)]);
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
  sqlite3_result_double(ctx, bm25_rank(d->idf.data(), d->freq.data(), d->phrases, length, d->avgdl));
}

// bm25_hits(table, hits): the row's phrase instances and length, appended.
void bm25_hits(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_args, sqlite3_value** args) {
  auto* hits = n_args == 1 ? static_cast<PhraseHits*>(sqlite3_value_pointer(args[0], kPhraseHitsType)) : nullptr;
  if (hits == nullptr) {
    sqlite3_result_error(ctx, "bm25_hits: no hits to append to", -1);
    return;
  }
  int rc = SQLITE_OK;
  if (hits->phrases < 0) {
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc == SQLITE_OK) {
      hits->phrases = api->xPhraseCount(fts);
      hits->columns = api->xColumnCount(fts);
      hits->table_rows = rows;
      hits->table_tokens = tokens;
      hits->rows_with.assign(static_cast<size_t>(hits->phrases), 0);
    }
  }
  for (int p = 0; rc == SQLITE_OK && p < hits->phrases; ++p) {
    double f = 0.0;
    rc = phrase_freq(api, fts, p, 0, nullptr, &f);
    if (rc != SQLITE_OK) break;
    hits->freq.push_back(f);
    if (f > 0.0) ++hits->rows_with[static_cast<size_t>(p)];
  }
  int tokens = 0;
  if (rc == SQLITE_OK && hits->with_length) rc = api->xColumnSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  hits->length.push_back(static_cast<double>(tokens));
  sqlite3_result_null(ctx);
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
  // Preparing reads the file's schema first: a file that is not a database,
  // or a log that cannot be opened (a folder closed to writes), fails here,
  // and SQLite's own text says so.
  std::string failure = rc != SQLITE_OK ? sqlite3_errmsg(db) : std::string();
  sqlite3_finalize(st);
  if (rc != SQLITE_OK && rc != SQLITE_ERROR) return KeldariumError::database(std::move(failure));
  if (rc != SQLITE_OK || api == nullptr || api->iVersion < 2) {
    return KeldariumError::database("full-text search is not available in this SQLite");
  }
  // Registered after the built-in functions, so this one is found first.
  rc = api->xCreateFunction(api, "bm25", nullptr, bm25, nullptr);
  if (rc == SQLITE_OK) rc = api->xCreateFunction(api, "bm25_hits", nullptr, bm25_hits, nullptr);
  if (rc != SQLITE_OK) return KeldariumError::database(sqlite3_errstr(rc));
  return {};
}

}  // namespace keldarium::sql
