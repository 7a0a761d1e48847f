// The maintenance cycle: the one call with which a host tidies a whole engine.
// It runs the maintenance passes of other areas in a fixed order, each for
// real, keeps them apart (a pass that fails is noted and the cycle goes on),
// gathers their outcomes into one report, stores the report's JSON text
// under the meta key "last_maintenance_cycle" and returns it. The cycle owns
// no pass of its own and holds no lock from one pass to the next.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cognition/triggers_store.hpp"
#include "engine/conflict_resolve.hpp"
#include "engine/importance_report.hpp"
#include "engine/repair.hpp"
#include "engine/split.hpp"

namespace keldarium {

class Keldarium;

inline constexpr const char* kLastMaintenanceCycleKey = "last_maintenance_cycle";

// The settings of one cycle; the defaults are the host's. There is no dry
// run: every pass that runs, runs for real.
struct MaintenanceConfig {
  bool run_think = true;
  bool burn_down_conflicts = true;
  bool prune_triggers = true;
  uint64_t max_pending_triggers = 64;
  bool recalibrate_importance = true;
  bool backfill_entities = true;
  bool auto_relate = true;
  uint64_t max_auto_relate_edges = 500;
  bool split_oversized = false;
  uint64_t split_min_chars = 1500;
  bool repair_artifacts = false;
};

// The outcome of one cycle. A step's fields are absent when it was switched
// off or failed; each failure adds one entry to `errors`, in step order.
struct MaintenanceCycleReport {
  // Wall-clock time before the first step, seconds since the epoch.
  double ran_at = 0.0;
  std::optional<uint64_t> think_consolidations;
  std::optional<uint64_t> think_conflicts_found;
  std::optional<uint64_t> think_triggers_expired;
  std::optional<uint64_t> entities_linked;
  std::optional<uint64_t> relations_upserted;
  std::optional<ConflictBurndownReport> conflicts;
  std::optional<TriggerPruneReport> triggers;
  std::optional<ImportanceRecalibrationReport> importance;
  std::optional<SplitReport> split;
  std::optional<RepairReport> repair;
  std::vector<std::string> errors;
};

// The report as a JSON object: every key present in field order, an absent
// count or report as null, a nested report in its own JSON form.
nlohmann::ordered_json maintenance_report_json(const MaintenanceCycleReport& report);

// Runs the enabled passes in this order: think, entity backfill (with a
// graph rebuild when it linked anything), auto-relate, conflict burn-down,
// trigger pruning, importance recalibration, the episode split and artifact
// repair. Stores the report's text under "last_maintenance_cycle" (a failure
// to store is ignored). Never fails.
MaintenanceCycleReport run_maintenance_cycle(Keldarium& engine, const MaintenanceConfig& config);

// The stored JSON text of the last report, or nothing when no cycle has
// stored one.
Result<std::optional<std::string>> last_maintenance_cycle(Keldarium& engine);

}  // namespace keldarium
