#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/importance.hpp"
#include "write_fixtures.hpp"

namespace importance_tests {

namespace {

using namespace keldarium;
using namespace write_fixtures;

TEST(ImportanceCalibrationTest, DeflationTable) {
  struct Case {
    double raw, average;
    int64_t count;
    double want;
  };
  const Case cases[] = {
      {0.95, 0.95, 0, 0.95},               // no history
      {1.0, 1.0, 8, 0.75},                 // fully saturated: ceiling 0.75
      {0.7, 1.0, 8, 0.7},                  // the band test is strict
      {0.85, 1.0, 20, 0.725},              // 0.7 + 0.5 * 0.05
      {1.5, 1.0, 8, 0.7 + 0.8 / 0.30000000000000004 * 0.05},  // linear beyond 1.0, not cut at the ceiling
      {1.0, 0.8, 50, 1.0},                 // average exactly at the threshold
      {1.0, 1.0, 7, 1.0},                  // history too short
      {2.0, 0.85, 8, 1.0},                 // mapped to about 1.73, clamped
      {2.0, 0.5, 100, 2.0},                // not saturated: returned unchanged, even above 1
      {0.3, 1.0, 100, 0.3},                // below the band
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(deflate_importance(c.raw, c.average, c.count), c.want, 1e-12)
        << c.raw << " avg " << c.average << " n " << c.count;
  }
  EXPECT_EQ(next_importance_average(0.4, 0.9, 0), 0.4);
  EXPECT_DOUBLE_EQ(next_importance_average(0.4, 0.9, 3), 0.85 * 0.9 + 0.15 * 0.4);
}

TEST(ImportanceCalibrationTest, StatisticsFollowTheRawRequest) {
  SinkScope scope;
  auto e = open_engine(":memory:", 4, false);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(*calibrate_importance(*e, "ns", 1.0), 1.0);
  auto got = calibrate_importance(*e, "ns", 1.0);
  ASSERT_TRUE(got.ok());
  EXPECT_DOUBLE_EQ(*got, 0.75);
  auto c = e->conn();
  auto stats = namespace_importance_stats(*c, "ns");
  ASSERT_TRUE(stats.ok() && stats->has_value());
  EXPECT_EQ((*stats)->count, 9);
  EXPECT_DOUBLE_EQ((*stats)->ewma, 1.0);  // the deflated value never reaches the average
  auto seen = scope.sink->with_message("deflated saturated importance");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "keldarium::audit::importance");
  EXPECT_EQ(seen[0].fields["count"], "9");
  EXPECT_EQ(seen[0].fields["namespace"], "ns");
}

// One request far outside [0, 1] counts in the average as its bound: it
// neither holds a namespace saturated for thousands of ordinary writes (and
// deflates their high marks) nor hides a namespace that is saturated.
TEST(ImportanceCalibrationTest, AnOutOfRangeRequestCountsAsItsBound) {
  struct Case {
    const char* name;
    double first, then;
    int ordinary;
    double last, want_last;
  };
  const Case cases[] = {
      {"a huge first request", 1e308, 0.5, 8, 0.95, 0.95},
      {"a request of 40", 40.0, 0.5, 8, 0.95, 0.95},
      {"a huge negative request among high marks", -1e308, 1.0, 60, 1.0, 0.75},
  };
  for (const Case& c : cases) {
    auto e = open_engine(":memory:", 4, false);
    ASSERT_TRUE(calibrate_importance(*e, "ns", c.first).ok()) << c.name;
    for (int i = 0; i < c.ordinary; ++i) ASSERT_TRUE(calibrate_importance(*e, "ns", c.then).ok()) << c.name;
    auto got = calibrate_importance(*e, "ns", c.last);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_NEAR(*got, c.want_last, 1e-3) << c.name;
    auto conn = e->conn();
    auto stats = namespace_importance_stats(*conn, "ns");
    ASSERT_TRUE(stats.ok() && stats->has_value()) << c.name;
    EXPECT_GE((*stats)->ewma, 0.0) << c.name;
    EXPECT_LE((*stats)->ewma, 1.0) << c.name;
  }
}

TEST(ImportanceCalibrationTest, NamespacesAndRefusals) {
  auto e = open_engine(":memory:", 4, false);
  ASSERT_TRUE(calibrate_importance(*e, "", 0.2).ok());
  ASSERT_TRUE(calibrate_importance(*e, "  ", 0.4).ok());
  ASSERT_TRUE(calibrate_importance(*e, " team", 0.9).ok());
  ASSERT_TRUE(calibrate_importance(*e, "team", 0.95).ok());
  auto nan = calibrate_importance(*e, "team", std::numeric_limits<double>::quiet_NaN());
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().kind(), ErrorKind::Database);

  auto c = e->conn();
  auto def = namespace_importance_stats(*c, "default");
  ASSERT_TRUE(def.ok() && def->has_value());
  EXPECT_EQ((*def)->count, 2);
  EXPECT_DOUBLE_EQ((*def)->ewma, 0.85 * 0.2 + 0.15 * 0.4);
  auto lead = namespace_importance_stats(*c, " team");
  auto plain = namespace_importance_stats(*c, "team");
  ASSERT_TRUE(lead.ok() && lead->has_value() && plain.ok() && plain->has_value());
  EXPECT_EQ((*lead)->count, 1);
  EXPECT_EQ((*plain)->count, 1);  // the refused NaN request counted nothing
  EXPECT_DOUBLE_EQ((*plain)->ewma, 0.95);
}

}  // namespace

}  // namespace importance_tests
