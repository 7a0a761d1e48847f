/*
 * Reads the single weights row by its fixed id and decodes it column by column; the engine
 * overload only acquires the connection and hands it to the held one, which does all the work.
 */
#include "engine/learning.hpp"

#include "engine/mod.hpp"
#include "engine/row_read.hpp"

namespace keldarium {

Result<LearnedWeights> load_learned_weights(Keldarium& engine) {
  ConnGuard c = engine.conn();
  // The guard lives until this call returns, so the row is stepped and decoded under the lock.
  return load_learned_weights_held(*c);
}

Result<LearnedWeights> load_learned_weights_held(sql::Connection& c) {
  KD_TRY(auto row, c.query_opt(
                       "SELECT w_sim, w_decay, w_recency, gate_tau, alpha_imp, keyword_boost, generation "
                       "FROM learned_weights WHERE id = 1",
                       [](const sql::Stmt& st) -> Result<LearnedWeights> {
                         LearnedWeights w;
                         // Indexes follow the SELECT list's order, so a column added or moved
                         // there must be renumbered here.
                         KD_TRY(w.w_sim, row_read::f64(st, 0));
                         KD_TRY(w.w_decay, row_read::f64(st, 1));
                         KD_TRY(w.w_recency, row_read::f64(st, 2));
                         KD_TRY(w.gate_tau, row_read::f64(st, 3));
                         KD_TRY(w.alpha_imp, row_read::f64(st, 4));
                         KD_TRY(w.keyword_boost, row_read::f64(st, 5));
                         KD_TRY(w.generation, row_read::i64(st, 6));
                         return w;
                       }));
  // Reached only when the query succeeded; a failed statement or unreadable column has already
  // returned its error above.
  if (!row) return LearnedWeights{};
  return std::move(*row);
}

}  // namespace keldarium
