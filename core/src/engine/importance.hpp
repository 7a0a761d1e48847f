// Importance calibration. Writers that mark nearly everything as critical
// leave the importance scale without meaning; the write roads therefore pass
// every requested importance through `calibrate_importance`, which keeps a
// moving average of the requests per namespace and, once a namespace is
// saturated with high marks, deflates further marks in the top band so that
// 1.0 stays rare. The recalibration pass lowers, after the fact, the
// importance of active memories marked high that have gone unused for long.
// Both stay local: nothing here is logged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "engine/importance_report.hpp"

namespace keldarium {

class Keldarium;

// Only requests above the band floor can be deflated.
inline constexpr double kImportanceBandFloor = 0.7;
// A namespace needs this many earlier writes before it can count as saturated.
inline constexpr int64_t kImportanceMinHistory = 8;
// ... and a stored average above this.
inline constexpr double kImportanceSaturation = 0.8;
// The top of the band sinks from 1.0 to as low as 1.0 minus this.
inline constexpr double kImportanceDeflationDepth = 0.25;
inline constexpr double kImportanceAverageKeep = 0.85;
inline constexpr double kImportanceAverageTake = 0.15;

// One namespace's row of `namespace_importance_stats`.
struct ImportanceStats {
  std::string namespace_;
  double ewma = 0.0;
  int64_t count = 0;
  double updated_at = 0.0;

  bool operator==(const ImportanceStats&) const = default;
};

// The calibrated value of `raw` given the namespace's stored average and
// count (before this write). Pure.
double deflate_importance(double raw, double average, int64_t count);

// The average after a write of `raw` (count is the stored count before it).
double next_importance_average(double raw, double average, int64_t count);

// Calibrates one requested importance and updates the namespace's statistics
// (also when the write that follows later fails). A blank namespace counts as
// "default". Takes the writer mutex itself: the caller must not hold it.
Result<double> calibrate_importance(Keldarium& engine, std::string_view ns, double raw);

// The same on a writer the caller already holds, so that the statistics can
// share the caller's commit; `name` is the effective namespace.
Result<double> calibrate_importance_held(sql::Connection& c, const std::string& name, double raw);

// `calibrate_importance_held` in a unit of its own on a writer the caller
// holds outside any unit.
Result<double> calibrate_importance_unit(sql::Connection& c, const std::string& name, double raw);

// Only memories above this importance are recalibration candidates.
inline constexpr double kRecalibrationFloor = 0.5;
// Time since the last access at which staleness reaches 1 (90 days).
inline constexpr double kRecalibrationStalenessSecs = 7776000.0;
// Weight and cap of the penalty.
inline constexpr double kRecalibrationPenaltyCap = 0.6;
// Smaller decreases are neither written nor counted.
inline constexpr double kRecalibrationMinChange = 1e-6;

// The importance a memory is lowered to (never raised): stale and seldom
// accessed memories sink toward 0.7, recently used ones stay at 1.0.
double recalibrated_importance(double importance, int64_t access_count, double last_access, double now);

// Lowers the importance of stale, unused, highly rated active memories. A
// dry run writes nothing and reports what a real run would change. The write
// only replaces a value still equal to the one read, so a change made by
// another writer meanwhile is kept (database and scoring cache); the report
// counts what the pass computed.
Result<ImportanceRecalibrationReport> recalibrate_unused_importance(Keldarium& engine, bool dry_run);

// The same with a hook run after the candidates are read and before the
// write phase, with no lock held (tests put a concurrent write there).
Result<ImportanceRecalibrationReport> recalibrate_unused_importance_with(Keldarium& engine, bool dry_run,
                                                                         const std::function<void()>& between);

// The statistics of a namespace exactly as named, or none.
Result<std::optional<ImportanceStats>> namespace_importance_stats(sql::Connection& conn, std::string_view ns);

}  // namespace keldarium
