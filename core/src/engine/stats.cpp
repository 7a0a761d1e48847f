// Engine statistics: row counts from the database and the sizes of the
// in-memory caches and indexes. The namespace filter is bound as a parameter,
// never written into the statement text.
#include <shared_mutex>

#include "cognition/patterns.hpp"
#include "cognition/triggers_store.hpp"
#include "engine/mod.hpp"
#include "engine/sanitize.hpp"
#include "engine/search_state.hpp"
#include "knowledge/graph_index.hpp"
#include "vector/delta.hpp"

namespace keldarium {

namespace {
Result<int64_t> count(sql::Connection& c, const char* sql_all, const char* sql_ns, const std::optional<std::string>& ns) {
  auto read = [](const sql::Stmt& s) { return s.get_int(0); };
  if (ns && sql_ns) return c.query_row(sql_ns, read, *ns);
  return c.query_row(sql_all, read);
}
}  // namespace

Result<EngineStats> Keldarium::stats(const std::optional<std::string>& ns_given) {
  const std::optional<std::string> ns = namespace_filter(ns_given);
  // The sizes of the cache and the indexes describe the file as recall sees
  // it: what other writers committed is taken in first, as a recall does,
  // so that they agree with the counts read from the table. A look that
  // fails leaves them as they were; the counts are read all the same.
  (void)catch_up_other_writers();
  EngineStats s;
  {
    ConnGuard g = conn();
    sql::Connection& c = *g;
    KD_TRY(s.active_memories,
           count(c, "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active'",
                 "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active' AND namespace = ?1", ns));
    KD_TRY(s.consolidated_memories,
           count(c, "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'consolidated'",
                 "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'consolidated' AND namespace = ?1", ns));
    KD_TRY(s.tombstoned_memories,
           count(c, "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'tombstoned'",
                 "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'tombstoned' AND namespace = ?1", ns));
    KD_TRY(s.archived_memories,
           count(c, "SELECT COUNT(*) FROM memories WHERE storage_tier = 'cold'",
                 "SELECT COUNT(*) FROM memories WHERE storage_tier = 'cold' AND namespace = ?1", ns));
    KD_TRY(s.edges, count(c, "SELECT COUNT(*) FROM edges WHERE tombstoned = 0", nullptr, ns));
    KD_TRY(s.entities, count(c, "SELECT COUNT(*) FROM entities", nullptr, ns));
    KD_TRY(s.operations, count(c, "SELECT COUNT(*) FROM oplog", nullptr, ns));
    // As `get_conflicts` lists them: those naming a forgotten memory are left out.
    KD_TRY(s.open_conflicts,
           count(c, "SELECT COUNT(*) FROM conflicts c WHERE c.status = 'open' AND NOT EXISTS (SELECT 1 FROM "
                    "memories m WHERE m.rid IN (c.memory_a, c.memory_b) AND m.consolidation_status = 'tombstoned')",
                 nullptr, ns));
    KD_TRY(s.resolved_conflicts,
           count(c, "SELECT COUNT(*) FROM conflicts WHERE status IN ('resolved', 'dismissed')", nullptr, ns));
    // As `get_pending_triggers` lists them.
    const std::string pending_triggers =
        "SELECT COUNT(*) FROM trigger_log WHERE status = 'pending' AND " + triggers::offered_clause();
    KD_TRY(s.pending_triggers, count(c, pending_triggers.c_str(), nullptr, ns));
    // As `get_patterns` lists them: those drawn from a forgotten memory are left out.
    const std::string active_patterns =
        std::string("SELECT COUNT(*) FROM patterns WHERE status = 'active' AND ") + patterns::kNoForgottenEvidence;
    KD_TRY(s.active_patterns, count(c, active_patterns.c_str(), nullptr, ns));
  }
  // Graph index before scoring cache: the order recall takes them in. Neither
  // is held while the other is taken.
  {
    std::shared_lock lock(graph_mu_);
    if (graph_index_) {
      s.graph_index_entities = graph_index_->entity_count();
      s.graph_index_edges = graph_index_->edge_count();
    }
  }
  s.scoring_cache_entries = scoring_cache_.size();
  if (auto state = search_state(); state && state->delta) s.vec_index_entries = state->delta->live_len();
  return s;
}

}  // namespace keldarium
