// Procedural memories on top of the record road and recall. Reinforcement
// reads and updates the row and logs its operation in one unit under the
// writer mutex and the file's write lock, so two reinforcements of one
// memory, from this engine or another process, blend one after the other and
// a failed one changes nothing (a retry would otherwise blend twice); the
// scoring cache follows before the mutex is released.
#include "engine/procedural.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/mod.hpp"
#include "engine/oplog.hpp"
#include "engine/recall.hpp"
#include "engine/record.hpp"
#include "engine/row_read.hpp"
#include "engine/sanitize.hpp"
#include "time.hpp"

namespace keldarium {

namespace {
constexpr const char* kReinforceSavepoint = "reinforce_procedural";
}  // namespace

double clamp_unit(double value) {
  if (value < 0.0) return 0.0;
  if (value > 1.0) return 1.0;
  return value;
}

double blend_procedural_importance(double old_importance, double outcome) {
  return clamp_unit(kProceduralKeep * old_importance + kProceduralTake * outcome);
}

double logged_outcome(double outcome) {
  constexpr double kLargest = std::numeric_limits<double>::max();
  return std::clamp(outcome, -kLargest, kLargest);
}

std::optional<double> outcome_of_payload(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto outcome = payload.find("outcome");
  if (outcome == payload.end()) return std::nullopt;
  if (outcome->is_number()) return outcome->get<double>();
  // A NaN outcome was never logged (the update refused it), so a null one
  // was infinite: it took the importance to 0 or 1.
  auto reached = payload.find("new_importance");
  if (!outcome->is_null() || reached == payload.end() || !reached->is_number()) return std::nullopt;
  const double bound = reached->get<double>();
  if (bound == 1.0) return logged_outcome(std::numeric_limits<double>::infinity());
  if (bound == 0.0) return logged_outcome(-std::numeric_limits<double>::infinity());
  return std::nullopt;
}

Result<std::string> record_procedural(Keldarium& engine, const std::string& text, std::span<const float> embedding,
                                      const std::string& domain, const std::string& task_context,
                                      double effectiveness, const std::string& ns) {
  // The write road would refuse the NaN as an importance, a name the caller
  // never gave.
  if (std::isnan(effectiveness)) {
    return KeldariumError::invalid_input("record_procedural: effectiveness must be a number, got nan");
  }
  const double unit = clamp_unit(effectiveness);
  RecordInput input;
  input.text = text;
  input.memory_type = kProceduralType;
  input.importance = unit;
  input.valence = 0.0;
  input.half_life = kProceduralHalfLifeSecs;
  // The metadata keeps the effectiveness as given, beyond [0, 1] included.
  input.metadata = nlohmann::json::object();
  input.metadata["task_context"] = task_context;
  input.metadata["effectiveness"] = std::isfinite(effectiveness) ? nlohmann::json(effectiveness) : nlohmann::json();
  input.metadata["source_type"] = kProceduralType;
  input.embedding.assign(embedding.begin(), embedding.end());
  input.namespace_ = ns;
  input.certainty = unit;
  input.domain = domain;
  input.source = "inference";
  input.emotional_state = std::nullopt;
  return record(engine, input);
}

Result<std::vector<RecallResult>> surface_procedural(Keldarium& engine, std::span<const float> query_embedding,
                                                     const std::optional<std::string>& query_text,
                                                     const std::optional<std::string>& domain, size_t top_k,
                                                     const std::optional<std::string>& ns) {
  const std::optional<std::string> type = std::string(kProceduralType);
  return recall(engine, query_embedding, top_k, std::nullopt, type, /*include_consolidated=*/false,
                /*expand_entities=*/query_text.has_value(), query_text, /*skip_reinforce=*/true, ns, domain,
                std::nullopt, std::nullopt, std::nullopt);
}

Result<bool> reinforce_procedural(Keldarium& engine, const std::string& rid, double outcome) {
  // An infinite outcome blends to 0 or 1; a NaN would blend to NaN, which the
  // NOT NULL importance refuses with the database's words.
  if (std::isnan(outcome)) {
    return KeldariumError::invalid_input("reinforce_procedural: outcome must be a number, got nan");
  }
  const double now = now_secs();
  double old_importance = 0.0;
  double new_importance = 0.0;
  const uint64_t generation = engine.current_generation();
  {
    ConnGuard c = engine.conn();
    // The importance is read and written in one unit under the file's write
    // lock: two outcomes reported at once (here or by another process) then
    // blend one after the other instead of both starting from the same value.
    KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, kReinforceSavepoint));
    KD_TRY(const OpTicket ticket, draw_op_ticket(engine, *c));
    KD_TRY(auto found, c->query_opt("SELECT importance FROM memories WHERE rid = ?1 AND type = 'procedural' AND "
                                    "consolidation_status = 'active'",
                                    [](const sql::Stmt& st) { return row_read::f64(st, 0); }, rid));
    if (!found) return false;
    KD_TRY(old_importance, std::move(*found));
    new_importance = blend_procedural_importance(old_importance, outcome);
    KD_TRY(auto changed, c->execute("UPDATE memories SET importance = ?1, certainty = ?2, last_access = ?3 "
                                    "WHERE rid = ?4",
                                    new_importance, new_importance, now, rid));
    (void)changed;
    nlohmann::json payload = {{"rid", rid},
                              {"outcome", logged_outcome(outcome)},
                              {"old_importance", old_importance},
                              {"new_importance", new_importance}};
    KD_TRY(std::string body, payload_text(payload));
    KD_TRY_STATUS(insert_op_held(engine, *c, ticket, kReinforceProceduralOpType, rid, body, std::nullopt,
                                 generation));
    KD_TRY_STATUS(unit.commit());
    // Under the writer, so that the cache takes two reports in the order the
    // row took them.
    engine.scoring_cache().update(rid, [&](ScoringRow& row) {
      row.importance = new_importance;
      row.certainty = new_importance;
      row.last_access = now;
    });
  }
  return true;
}

Result<std::vector<ProceduralStats>> procedural_stats(Keldarium& engine,
                                                     const std::optional<std::string>& ns_given) {
  const std::optional<std::string> ns = namespace_filter(ns_given);
  ConnGuard c = engine.conn();
  sql::Stmt stmt;
  if (ns) {
    KD_TRY(stmt, c->prepare("SELECT domain, COUNT(*), AVG(importance) FROM memories WHERE type = 'procedural' AND "
                            "consolidation_status = 'active' AND namespace = ?1 GROUP BY domain ORDER BY COUNT(*) DESC"));
    stmt.bind(1, *ns);
  } else {
    KD_TRY(stmt, c->prepare("SELECT domain, COUNT(*), AVG(importance) FROM memories WHERE type = 'procedural' AND "
                            "consolidation_status = 'active' GROUP BY domain ORDER BY COUNT(*) DESC"));
  }
  std::vector<ProceduralStats> out;
  for (;;) {
    KD_TRY(bool has, stmt.step());
    if (!has) break;
    ProceduralStats s;
    KD_TRY(s.domain, row_read::text(stmt, 0));
    KD_TRY(s.count, row_read::i64(stmt, 1));
    KD_TRY(s.avg_importance, row_read::f64(stmt, 2));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace keldarium
