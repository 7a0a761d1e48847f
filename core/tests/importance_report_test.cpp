// The JSON form of the importance recalibration report: member order, number
// forms, and the values JSON cannot hold.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/importance_report.hpp"

namespace importance_report_tests {

namespace {

using namespace keldarium;

TEST(ImportanceReport, JsonTable) {
  struct Case {
    ImportanceRecalibrationReport report;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{true, 12, 2, 0.25, {"r1", "r2"}},
       R"({"dry_run":true,"scanned":12,"adjusted":2,"total_drift":0.25,"sample_rids":["r1","r2"]})"},
      {{false, 0, 0, 0.0, {}}, R"({"dry_run":false,"scanned":0,"adjusted":0,"total_drift":0.0,"sample_rids":[]})"},
      // Shortest form that reads back as the same double.
      {{false, 3, 3, 0.1 + 0.2, {"a\"b"}},
       R"({"dry_run":false,"scanned":3,"adjusted":3,"total_drift":0.30000000000000004,"sample_rids":["a\"b"]})"},
      {{false, 18446744073709551615ull, 1, std::nan(""), {}},
       R"({"dry_run":false,"scanned":18446744073709551615,"adjusted":1,"total_drift":null,"sample_rids":[]})"},
      {{true, 1, 1, std::numeric_limits<double>::infinity(), {}},
       R"({"dry_run":true,"scanned":1,"adjusted":1,"total_drift":null,"sample_rids":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(importance_report_text(c.report), c.json);
    // The numbers read back exactly.
    const auto parsed = nlohmann::json::parse(c.json);
    EXPECT_EQ(parsed["scanned"].get<uint64_t>(), c.report.scanned);
    if (std::isfinite(c.report.total_drift)) {
      EXPECT_EQ(parsed["total_drift"].get<double>(), c.report.total_drift);
    } else {
      EXPECT_TRUE(parsed["total_drift"].is_null());
    }
  }
}

}  // namespace

}  // namespace importance_report_tests
