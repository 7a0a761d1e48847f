// The report of the importance recalibration pass, which lowers the
// importance of stale, unused, highly rated memories: what it read, what it
// changed (or, in a dry run, would change) and by how much. The maintenance
// cycle's report carries it as JSON under "importance"; the host's own
// recalibration call returns the same five fields.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace keldarium {

struct ImportanceRecalibrationReport {
  bool dry_run = false;
  // Candidate memories the pass read.
  uint64_t scanned = 0;
  // Memories lowered (or to be lowered) by more than 1e-6.
  uint64_t adjusted = 0;
  // Sum of those reductions, old minus new importance.
  double total_drift = 0.0;
  // The first adjusted memories, in the order the pass met them.
  std::vector<std::string> sample_rids;

  bool operator==(const ImportanceRecalibrationReport&) const = default;
};

// How many adjusted ids the report keeps.
inline constexpr size_t kImportanceReportSampleLimit = 50;

// The report as a JSON object with its members in field order; a drift that
// is not finite is null.
nlohmann::ordered_json importance_report_json(const ImportanceRecalibrationReport& report);

// The compact JSON text of the report, with no white space.
std::string importance_report_text(const ImportanceRecalibrationReport& report);

}  // namespace keldarium
