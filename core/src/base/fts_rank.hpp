// The full-text ranking function registered on every connection.
#pragma once

#include "base/error.hpp"

struct sqlite3;

namespace keldarium::sql {

// Registers the connection's bm25(): the same scores as SQLite's own, at a
// cost that grows with a row's hits rather than hits times query phrases.
Status register_fts_rank(sqlite3* db);

}  // namespace keldarium::sql
