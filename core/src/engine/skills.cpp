// Counting skill outcomes on the writer connection.
#include "engine/skills.hpp"

#include "engine/mod.hpp"
#include "engine/row_read.hpp"

namespace keldarium {

Result<int64_t> skill_outcome_count(Keldarium& engine) {
  ConnGuard c = engine.conn();
  KD_TRY(auto n, c->query_row("SELECT COUNT(*) FROM skill_outcomes",
                              [](const sql::Stmt& st) { return row_read::i64(st, 0); }));
  return n;
}

}  // namespace keldarium
