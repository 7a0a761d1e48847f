// The full-text ranking function registered on every connection.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.hpp"

struct sqlite3;

namespace keldarium::sql {

// Registers the connection's bm25(): the same scores as SQLite's own, at a
// cost that grows with a row's hits rather than hits times query phrases.
Status register_fts_rank(sqlite3* db);

// How many rows of the full-text table hold each phrase of a match text, in
// the order FTS5 numbers the text's phrases, counted at one read snapshot.
// bm25() counts them itself at the first row of every statement, each a
// pass over the phrase's documents (over every matching term's for a
// prefix); statements at one snapshot whose texts have the same phrases in
// the same order can count them once and hand them to
// kCountedBm25(table, counts) through a pointer bound as kPhraseRowsType.
// Its ranks are bm25()'s to the last bit; with no counts, or counts for
// another number of phrases than its text has, it counts them itself.
struct PhraseRows {
  std::vector<int64_t> rows;
};
inline constexpr const char* kPhraseRowsType = "keldarium_phrase_rows";
inline constexpr const char* kCountedBm25 = "bm25_counted";

}  // namespace keldarium::sql
