// The case-blind substring test that statements can call on every
// connection, as kd_folded_contains(text, sought). SQLite's own LIKE folds the
// ASCII letters only, so "émile" never finds "Émile"; a statement puts this
// test beside its LIKE to match under full case mapping and folding as well.
#pragma once

#include <string>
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

// The full lower-case mapping of `text`, composed (NFC): the form a word of a
// memory takes in the token sets, so that a stored name can be compared with
// such a word ("Örebro" and "örebro"; SQLite's LOWER leaves the "Ö").
std::string lower_composed(std::string_view text);

// Registers kd_folded_contains(text, sought): 1 or 0, NULL when either is NULL;
// and kd_lower(text): `lower_composed`, NULL for NULL.
Status register_text_match(sqlite3* db);

}  // namespace keldarium::sql
