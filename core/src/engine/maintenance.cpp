// The maintenance cycle and the read of its stored report.
//
// Each step is run through one helper that turns its error into the step's
// prefixed entry, so that no failure of a pass reaches the caller or stops a
// later pass. The report is stored as one unit under the writer; a failure to
// store it joins the errors of the report returned.
#include "engine/maintenance.hpp"

#include <utility>

#include "base/diag.hpp"
#include "cognition/think.hpp"
#include "engine/graph_ops.hpp"
#include "engine/importance.hpp"
#include "engine/mod.hpp"
#include "engine/row_read.hpp"
#include "engine/triggers.hpp"
#include "time.hpp"

namespace keldarium {

namespace {

constexpr const char* kMaintenanceTarget = "keldarium::engine::maintenance";
constexpr const char* kMaintenanceAuditTarget = "keldarium::audit::maintenance";

template <typename T>
nlohmann::ordered_json optional_json(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

template <typename T, typename ToJson>
nlohmann::ordered_json optional_report(const std::optional<T>& v, ToJson&& to_json) {
  return v ? to_json(*v) : nlohmann::ordered_json();
}

// Runs one step: its value goes to `fill`, its error becomes "<prefix>: ..."
// in the report.
template <typename Step, typename Fill>
void run_step(MaintenanceCycleReport& report, const char* prefix, Step&& step, Fill&& fill) {
  auto outcome = step();
  if (outcome.ok()) {
    fill(std::move(outcome).value());
  } else {
    report.errors.push_back(std::string(prefix) + ": " + outcome.error().display());
  }
}

}  // namespace

nlohmann::ordered_json maintenance_report_json(const MaintenanceCycleReport& r) {
  nlohmann::ordered_json j;
  j["ran_at"] = r.ran_at;
  j["think_consolidations"] = optional_json(r.think_consolidations);
  j["think_conflicts_found"] = optional_json(r.think_conflicts_found);
  j["think_triggers_expired"] = optional_json(r.think_triggers_expired);
  j["entities_linked"] = optional_json(r.entities_linked);
  j["relations_upserted"] = optional_json(r.relations_upserted);
  j["conflicts"] = optional_report(r.conflicts, burndown_report_json);
  j["triggers"] = optional_report(r.triggers, [](const TriggerPruneReport& t) {
    // The pruning report writes its own JSON; a text that does not parse
    // (never expected) stands as null rather than throwing.
    return nlohmann::ordered_json::parse(t.to_json(), nullptr, false);
  });
  j["importance"] = optional_report(r.importance, importance_report_json);
  j["split"] = optional_report(r.split, split_report_json);
  j["repair"] = optional_report(r.repair, repair_report_json);
  j["errors"] = r.errors;
  return j;
}

MaintenanceCycleReport run_maintenance_cycle(Keldarium& engine, const MaintenanceConfig& config) {
  diag::Span span(kMaintenanceTarget, "run_maintenance_cycle");
  MaintenanceCycleReport report;
  report.ran_at = now_secs();

  if (config.run_think) {
    // The think cycle's own defaults; its triggers and other figures are
    // not part of the report.
    run_step(
        report, "think", [&] { return think(engine, ThinkConfig{}); },
        [&](const ThinkResult& r) {
          report.think_consolidations = r.consolidation_count;
          report.think_conflicts_found = r.conflicts_found;
          report.think_triggers_expired = r.expired_triggers;
        });
  }
  if (config.backfill_entities) {
    run_step(
        report, "entities", [&] { return backfill_memory_entities(engine); },
        [&](uint64_t linked) {
          report.entities_linked = linked;
          // The links are in the database already; a graph that fails to
          // rebuild only lags until the next rebuild.
          if (linked > 0) (void)engine.rebuild_graph_index();
        });
  }
  if (config.auto_relate) {
    run_step(
        report, "auto_relate", [&] { return auto_relate(engine, false, config.max_auto_relate_edges); },
        [&](const AutoRelateReport& r) { report.relations_upserted = r.edges_upserted; });
  }
  if (config.burn_down_conflicts) {
    run_step(
        report, "conflicts", [&] { return auto_resolve_conflicts(engine, false); },
        [&](ConflictBurndownReport r) { report.conflicts = std::move(r); });
  }
  if (config.prune_triggers) {
    run_step(
        report, "triggers", [&] { return prune_triggers(engine, false, config.max_pending_triggers); },
        [&](TriggerPruneReport r) { report.triggers = std::move(r); });
  }
  if (config.recalibrate_importance) {
    run_step(
        report, "importance", [&] { return recalibrate_unused_importance(engine, false); },
        [&](ImportanceRecalibrationReport r) { report.importance = std::move(r); });
  }
  if (config.split_oversized) {
    run_step(
        report, "split", [&] { return split_oversized_episodes(engine, false, config.split_min_chars); },
        [&](SplitReport r) { report.split = std::move(r); });
  }
  if (config.repair_artifacts) {
    run_step(
        report, "repair", [&] { return repair_tool_call_artifacts(engine, false); },
        [&](RepairReport r) { report.repair = std::move(r); });
  }

  // Serialising with replacement cannot fail; the stored text is exactly
  // what the caller's report serialises to.
  const std::string text =
      maintenance_report_json(report).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  {
    // A report that cannot be stored is still returned, with the failure
    // among its errors (the previous report stays stored). As one unit the
    // write is refused inside a transaction the host began with raw SQL,
    // where it would last only if the host committed.
    ConnGuard c = engine.conn();
    Status saved = [&]() -> Status {
      KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, "maintenance_report"));
      KD_TRY(int64_t n, c->execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('last_maintenance_cycle', ?1)", text));
      (void)n;
      return unit.commit();
    }();
    if (!saved.ok()) report.errors.push_back("report: " + saved.error().display());
  }
  KD_INFO(kMaintenanceAuditTarget, "maintenance cycle complete", diag::Field{"ran_at", report.ran_at},
          diag::Field{"errors", static_cast<uint64_t>(report.errors.size())});
  return report;
}

Result<std::optional<std::string>> last_maintenance_cycle(Keldarium& engine) {
  ConnGuard c = engine.conn();
  KD_TRY(sql::Stmt st, c->prepare("SELECT value FROM meta WHERE key = 'last_maintenance_cycle'"));
  KD_TRY(bool has, st.step());
  if (!has) return std::optional<std::string>{};
  KD_TRY(std::string value, row_read::text(st, 0));
  return std::optional<std::string>{std::move(value)};
}

}  // namespace keldarium
