// Write-time importance calibration and its per-namespace statistics.
#include "engine/importance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/diag.hpp"
#include "engine/mod.hpp"
#include "engine/sanitize.hpp"
#include "time.hpp"

namespace keldarium {

namespace {
constexpr const char* kAuditTarget = "keldarium::audit::importance";
}  // namespace

double deflate_importance(double raw, double average, int64_t count) {
  if (!(raw > kImportanceBandFloor && count >= kImportanceMinHistory && average > kImportanceSaturation)) return raw;
  // The divisors are the binary64 differences (1.0 - 0.8 is not exactly 0.2),
  // so the mapping is written with them rather than with rounded constants.
  double pressure = std::clamp((average - kImportanceSaturation) / (1.0 - kImportanceSaturation), 0.0, 1.0);
  double ceiling = 1.0 - kImportanceDeflationDepth * pressure;
  double calibrated = kImportanceBandFloor +
                      (raw - kImportanceBandFloor) / (1.0 - kImportanceBandFloor) * (ceiling - kImportanceBandFloor);
  return std::clamp(calibrated, 0.0, 1.0);
}

double next_importance_average(double raw, double average, int64_t count) {
  if (count == 0) return raw;
  return kImportanceAverageKeep * average + kImportanceAverageTake * raw;
}

Result<std::optional<ImportanceStats>> namespace_importance_stats(sql::Connection& conn, std::string_view ns) {
  return conn.query_opt(
      "SELECT namespace, ewma, count, updated_at FROM namespace_importance_stats WHERE namespace = ?1",
      [](const sql::Stmt& s) { return ImportanceStats{s.get_text(0), s.get_double(1), s.get_int(2), s.get_double(3)}; },
      ns);
}

Result<double> calibrate_importance(Keldarium& engine, std::string_view ns, double raw) {
  // Held across the read and the upsert so that concurrent writes of one
  // namespace never lose a count.
  ConnGuard c = engine.conn();
  return calibrate_importance_held(*c, effective_namespace(ns), raw);
}

Result<double> calibrate_importance_held(sql::Connection& c, const std::string& name, double raw) {
  KD_TRY(auto stored, c.query_opt("SELECT ewma, count FROM namespace_importance_stats WHERE namespace = ?1",
                                  [](const sql::Stmt& s) { return std::pair<double, int64_t>(s.get_double(0), s.get_int(1)); },
                                  name));
  double average = stored ? stored->first : raw;
  int64_t count = stored ? stored->second : 0;
  double calibrated = deflate_importance(raw, average, count);
  double next_average = next_importance_average(raw, average, count);
  // A NaN request binds as NULL, which the NOT NULL column refuses: the
  // calibration then fails rather than storing a meaningless average.
  std::optional<double> bound_average;
  if (!std::isnan(next_average)) bound_average = next_average;
  KD_TRY(auto n, c.execute("INSERT INTO namespace_importance_stats (namespace, ewma, count, updated_at) "
                           "VALUES (?1, ?2, 1, ?3) ON CONFLICT(namespace) DO UPDATE SET ewma = ?2, "
                           "count = count + 1, updated_at = ?3",
                           name, bound_average, now_secs()));
  (void)n;
  if (std::fabs(calibrated - raw) > std::numeric_limits<double>::epsilon()) {
    KD_DEBUG(kAuditTarget, "deflated saturated importance", diag::Field{"namespace", name}, diag::Field{"raw", raw},
             diag::Field{"calibrated", calibrated}, diag::Field{"ewma", next_average},
             diag::Field{"count", count + 1});
  }
  return calibrated;
}

}  // namespace keldarium
