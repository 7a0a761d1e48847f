// The full-text ranking function registered on every connection.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.hpp"

struct sqlite3;

namespace keldarium::sql {

// Registers the connection's bm25(): the same scores as SQLite's own, at a
// cost that grows with a row's hits rather than hits times query phrases.
// Registers bm25_hits() beside it.
Status register_fts_rank(sqlite3* db);

// What bm25() reads of each row of a statement, gathered for the rank to be
// computed once the phrases' row counts are known. bm25() counts each
// phrase's rows at the first row of every statement, in a pass over the
// phrase's documents (over every matching term's for a prefix); statements
// at one snapshot whose texts have the same phrases in the same order can
// share one count, and a statement whose text is their OR reads every row
// that holds any of them, so it counts them as it reads.
//
// bm25_hits(table, hits) appends the row to the PhraseHits bound to `hits`
// as kPhraseHitsType, and gives NULL.
//
// A row's length is a look-up of its own in the table's sizes (a statement
// run per row); a reader that has the sizes from elsewhere clears
// `with_length`, and every row's length is then 0 until it fills them in.
struct PhraseHits {
  bool with_length = true;
  int phrases = -1;            // of the statement's text; -1 until a row is read
  int columns = 0;             // of the full-text table, once a row is read
  int64_t table_rows = 0;      // rows of the full-text table
  int64_t table_tokens = 0;    // tokens of all its rows
  std::vector<double> freq;    // `phrases` per row read: bm25()'s weighted count of the phrase's instances
  std::vector<double> length;  // per row read: its tokens
  std::vector<int64_t> rows_with;  // per phrase: the rows read that hold it

  size_t size() const { return length.size(); }
};
inline constexpr const char* kPhraseHitsType = "keldarium_phrase_hits";

// bm25()'s arithmetic, step by step, for ranks computed from PhraseHits:
// the same doubles as bm25() gives for the row.
double bm25_avgdl(int64_t table_rows, int64_t table_tokens);
double bm25_idf(int64_t table_rows, int64_t rows_with);
double bm25_rank(const double* idf, const double* freq, int phrases, double length, double avgdl);
// The same for a row whose counts are zero but at the `n_held` phrases
// `held` (ascending, each with its count in `freq`), at a cost that grows
// with those rather than with every phrase. `every_idf_finite` says whether
// all `phrases` IDFs are finite numbers.
double bm25_rank_held(const double* idf, int phrases, bool every_idf_finite, const uint32_t* held, const double* freq,
                      size_t n_held, double length, double avgdl);

// A row's length as the rank reads it, from the row's record in the
// table's sizes (`<table>_docsize.sz`: one varint per column): the sum over
// the table's `columns`; none when the record is not exactly that many
// varints, which the rank reports as a corrupt table.
std::optional<int> docsize_tokens(const unsigned char* blob, int bytes, int columns);

// A size record read whole, before the table's columns are known: how many
// varints it holds and the sum the rank reads of them; none when it ends
// inside a varint. docsize_tokens(blob, bytes, columns) is `tokens` when
// `varints` is `columns`, and none otherwise.
struct DocsizeRecord {
  int varints = 0;
  int tokens = 0;
};
std::optional<DocsizeRecord> docsize_record(const unsigned char* blob, int bytes);

}  // namespace keldarium::sql
