// The case-blind substring test that statements can call on every
// connection, as kd_folded_contains(text, part). SQLite's own LIKE folds the
// ASCII letters only, so "émile" never finds "Émile"; a statement puts this
// test beside its LIKE to match under the full lower-case mapping as well.
#pragma once

#include <string_view>

#include "base/error.hpp"

struct sqlite3;

namespace keldarium::sql {

// Whether the full lower-case mapping of `part` occurs in that of `text`
// (an empty `part` occurs everywhere).
bool folded_contains(std::string_view text, std::string_view part);

// Registers kd_folded_contains(text, part): 1 or 0, NULL when either is NULL.
Status register_text_match(sqlite3* db);

}  // namespace keldarium::sql
