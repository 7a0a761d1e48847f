// Serialisation of the importance recalibration report.
#include "engine/importance_report.hpp"

#include <cmath>

namespace keldarium {

nlohmann::ordered_json importance_report_json(const ImportanceRecalibrationReport& r) {
  nlohmann::ordered_json j;
  j["dry_run"] = r.dry_run;
  j["scanned"] = r.scanned;
  j["adjusted"] = r.adjusted;
  // Written explicitly: JSON has no NaN or infinity.
  j["total_drift"] = std::isfinite(r.total_drift) ? nlohmann::ordered_json(r.total_drift) : nlohmann::ordered_json();
  j["sample_rids"] = r.sample_rids;
  return j;
}

std::string importance_report_text(const ImportanceRecalibrationReport& report) {
  // Replacing rather than throwing on ill-formed UTF-8: no exception leaves
  // the core.
  return importance_report_json(report).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace keldarium
