// The case-blind substring test that statements can call on every
// connection, as kd_folded_contains(text, sought). SQLite's own LIKE folds the
// ASCII letters only, so "émile" never finds "Émile"; a statement puts this
// test beside its LIKE to match under full case mapping and folding as well.
#pragma once

#include <string_view>

#include "base/error.hpp"

struct sqlite3;

namespace keldarium::sql {

// Whether the full lower-case mapping of `sought` occurs in that of `text`,
// as written or with both composed (NFC), so that a letter typed decomposed
// finds it precomposed and the other way round, or its full case folding in
// that of `text` ("STRASSE" finds "Straße", "istanbul" finds "İstanbul"); an
// empty `sought` occurs everywhere.
bool folded_contains(std::string_view text, std::string_view sought);

// Registers kd_folded_contains(text, sought): 1 or 0, NULL when either is NULL.
Status register_text_match(sqlite3* db);

}  // namespace keldarium::sql
