// The layout of a freshly created database file: every table, index, trigger,
// view and seed row, kept as an ordered list of statements. Running the list
// is idempotent (CREATE ... IF NOT EXISTS, INSERT OR IGNORE), so open runs it
// on every file after the migrations and it only adds what is missing.
//
// The migrations build their scripts from the same statements, so a table
// that a migration creates has exactly the layout a fresh file gets.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace keldarium {

// The layout version this build creates and migrates to.
inline constexpr int kSchemaVersion = 33;

// One statement of the schema text. `name` is the object it creates (seed
// statements are named after their table with a "_seed" suffix); `table` is
// the table it belongs to (the object itself for tables and views).
struct SchemaStatement {
  std::string_view name;
  std::string_view table;
  std::string_view sql;
};

// The statements in the order the schema text runs them.
std::span<const SchemaStatement> schema_statements();

// The SQL of the statement that creates `name`. The names are fixed at
// compile time, so an unknown one is a programming error and aborts.
std::string_view schema_statement(std::string_view name);

// The whole schema text, statements separated by ";\n".
const std::string& schema_text();

// Runs the schema text as one batch; each statement commits on its own.
Status create_schema(sql::Connection& conn);

}  // namespace keldarium
