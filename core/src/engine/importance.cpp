// Write-time importance calibration and its per-namespace statistics, and
// the recalibration pass.
//
// The pass reads its candidates under the writer, computes without any lock,
// and writes in one savepoint; the scoring cache follows only after the
// writer is released, and only for the rows that were really written.
#include "engine/importance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/diag.hpp"
#include "engine/mod.hpp"
#include "engine/other_writers.hpp"
#include "engine/row_read.hpp"
#include "engine/sanitize.hpp"
#include "time.hpp"

namespace keldarium {

namespace {
constexpr const char* kImportanceAuditTarget = "keldarium::audit::importance";
constexpr const char* kRecalibrationSavepoint = "importance_recal";
constexpr const char* kCalibrationSavepoint = "importance_calibration";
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
  ConnGuard c = engine.conn();
  return calibrate_importance_unit(*c, effective_namespace(ns), raw);
}

Result<double> calibrate_importance_unit(sql::Connection& c, const std::string& name, double raw) {
  // The read and the upsert share one unit under the file's write lock, so
  // that concurrent writes of one namespace, from any process, never lose a
  // sample of the average.
  KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(c, kCalibrationSavepoint));
  KD_TRY(double calibrated, calibrate_importance_held(c, name, raw));
  KD_TRY_STATUS(unit.commit());
  return calibrated;
}

Result<double> calibrate_importance_held(sql::Connection& c, const std::string& name, double raw) {
  KD_TRY(auto stored, c.query_opt("SELECT ewma, count FROM namespace_importance_stats WHERE namespace = ?1",
                                  [](const sql::Stmt& s) { return std::pair<double, int64_t>(s.get_double(0), s.get_int(1)); },
                                  name));
  // The average takes each request within [0, 1]: one request far outside
  // it (1e308) would otherwise hold the average saturated, or far below, for
  // thousands of later writes. NaN stays NaN and is refused below.
  const double sample = std::isnan(raw) ? raw : std::clamp(raw, 0.0, 1.0);
  double average = stored ? stored->first : sample;
  int64_t count = stored ? stored->second : 0;
  double calibrated = deflate_importance(raw, average, count);
  double next_average = next_importance_average(sample, average, count);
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
    KD_DEBUG(kImportanceAuditTarget, "deflated saturated importance", diag::Field{"namespace", name}, diag::Field{"raw", raw},
             diag::Field{"calibrated", calibrated}, diag::Field{"ewma", next_average},
             diag::Field{"count", count + 1});
  }
  return calibrated;
}

double recalibrated_importance(double importance, int64_t access_count, double last_access, double now) {
  const double staleness = std::min(std::max(now - last_access, 0.0) / kRecalibrationStalenessSecs, 1.0);
  const double uses = static_cast<double>(std::max<int64_t>(access_count, 0));
  const double penalty =
      std::clamp(staleness * kRecalibrationPenaltyCap / (std::log(1.0 + uses) + 1.0), 0.0, kRecalibrationPenaltyCap);
  const double target = kRecalibrationFloor + kRecalibrationFloor * (1.0 - penalty);
  return std::min(importance, target);
}

Result<ImportanceRecalibrationReport> recalibrate_unused_importance(Keldarium& engine, bool dry_run) {
  return recalibrate_unused_importance_with(engine, dry_run, nullptr);
}

Result<ImportanceRecalibrationReport> recalibrate_unused_importance_with(Keldarium& engine, bool dry_run,
                                                                         const std::function<void()>& between) {
  const double now = now_secs();
  struct Candidate {
    std::string rid;
    double importance;
    int64_t access_count;
    double last_access;
  };
  std::vector<Candidate> candidates;
  {
    ConnGuard c = engine.conn();
    KD_TRY(sql::Stmt st, c->prepare("SELECT rid, importance, access_count, last_access FROM memories "
                                    "WHERE consolidation_status = 'active' AND importance > ?1"));
    st.bind(1, kRecalibrationFloor);
    for (;;) {
      KD_TRY(bool has, st.step());
      if (!has) break;
      Candidate cand;
      KD_TRY(cand.rid, row_read::text(st, 0));
      KD_TRY(cand.importance, row_read::f64(st, 1));
      KD_TRY(cand.access_count, row_read::i64(st, 2));
      KD_TRY(cand.last_access, row_read::f64(st, 3));
      candidates.push_back(std::move(cand));
    }
  }

  ImportanceRecalibrationReport report;
  report.dry_run = dry_run;
  report.scanned = candidates.size();
  struct Change {
    std::string rid;
    double read;
    double lowered;
  };
  std::vector<Change> changes;
  for (Candidate& cand : candidates) {
    const double lowered = recalibrated_importance(cand.importance, cand.access_count, cand.last_access, now);
    const double drift = cand.importance - lowered;
    if (!(drift > kRecalibrationMinChange)) continue;
    ++report.adjusted;
    report.total_drift += drift;
    if (report.sample_rids.size() < kImportanceReportSampleLimit) report.sample_rids.push_back(cand.rid);
    changes.push_back({std::move(cand.rid), cand.importance, lowered});
  }
  if (dry_run || changes.empty()) return report;
  if (between) between();

  std::vector<const Change*> written;
  written.reserve(changes.size());
  {
    ConnGuard c = engine.conn();
    KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, kRecalibrationSavepoint));
    for (const Change& ch : changes) {
      // Guarded by the value read: a value another writer set meanwhile is
      // newer than what this pass computed from, and stays.
      KD_TRY(int64_t n, c->execute("UPDATE memories SET importance = ?1 WHERE rid = ?2 AND importance = ?3",
                                   ch.lowered, ch.rid, ch.read));
      if (n > 0) written.push_back(&ch);
    }
    if (!written.empty()) KD_TRY_STATUS(note_unlogged_memory_write(*c));
    KD_TRY_STATUS(unit.commit());
    // Under the writer: a look at other writers' commits that takes in a
    // newer importance of one of these rows comes wholly after this.
    for (const Change* ch : written) {
      engine.scoring_cache().update(ch->rid, [&](ScoringRow& row) { row.importance = ch->lowered; });
    }
  }
  // The report of a real run tells what it lowered: a row another writer
  // changed meanwhile kept its value and is neither counted nor sampled.
  if (written.size() != changes.size()) {
    report.adjusted = written.size();
    report.total_drift = 0.0;
    report.sample_rids.clear();
    for (const Change* ch : written) {
      report.total_drift += ch->read - ch->lowered;
      if (report.sample_rids.size() < kImportanceReportSampleLimit) report.sample_rids.push_back(ch->rid);
    }
  }
  KD_INFO(kImportanceAuditTarget, "unused-importance recalibration complete", diag::Field{"scanned", report.scanned},
          diag::Field{"adjusted", report.adjusted}, diag::Field{"total_drift", report.total_drift});
  return report;
}

}  // namespace keldarium
