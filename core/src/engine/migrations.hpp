// Bringing files of older layouts forward. The stored version lives in meta
// key "schema_version"; entry v of the migration list takes a file from
// version v to v + 1. Open reads the stored version, replays every entry from
// that version on, then runs the full schema text, which adds whatever is
// still missing.
//
// A script may be replayed on a file that already holds some or all of its
// changes (a run that stopped half-way is simply started again at the next
// open), so statements failing because their change is already there are
// skipped rather than ending the open.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace keldarium {

struct Migration {
  int32_t version;
  std::string script;
};

// The fixed list, versions 1 to kSchemaVersion - 1 in ascending order.
std::span<const Migration> migrations();

// The statements of a script: comments ("--" to the end of a line) removed,
// split at every semicolon that ends a statement (those inside a trigger body
// belong to the trigger), trimmed, empty ones dropped.
std::vector<std::string> split_migration_script(std::string_view script);

// True when a failure text says the statement's change is already there.
bool is_tolerated_migration_error(std::string_view error_text);

// Runs one script statement by statement, each committing on its own. A
// tolerated failure is skipped; any other ends the run with that error, and
// the statements before it stay applied.
Status run_migration_idempotent(sql::Connection& conn, std::string_view script);

// Runs every entry whose version is not below `stored_version`.
Status run_migrations(sql::Connection& conn, int32_t stored_version);

// The stored schema version: nullopt when none can be read (no meta table,
// no row, a value that is not text). A text value that is not a decimal
// number is an error: guessing a version could replay migrations that
// rebuild tables from older column sets and lose stored data.
Result<std::optional<int32_t>> read_schema_version(sql::Connection& conn);

// A signed 32-bit decimal: optional "+" or "-", then digits only.
std::optional<int32_t> parse_schema_version(std::string_view text);

// The "migrations and full schema" step of open: reads the stored version,
// runs the migrations when one was read, then the schema text. On success
// `recorded_version` (when given) receives the version open records: the
// larger of the stored one and kSchemaVersion, or kSchemaVersion for a file
// that had none. Writes nothing to meta itself except what a migration
// script writes.
Status prepare_schema(sql::Connection& conn, int32_t* recorded_version = nullptr);

}  // namespace keldarium
