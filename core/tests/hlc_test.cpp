#include <gtest/gtest.h>

#include "base/hlc.hpp"

namespace hlc_tests {

namespace {

using keldarium::HLC;
using keldarium::HlcClock;

TEST(HlcTest, ByteFormIsBigEndianAndOrdersCausally) {
  HLC h{0x0102030405060708ULL, 0x090a0b0c, 0x0d0e0f10};
  auto b = h.to_bytes();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(b[i], i + 1);
  auto back = HLC::from_bytes(b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, h);
  EXPECT_GT(HLC({1, 0, 0}).to_bytes(), HLC({0, 4294967295u, 4294967295u}).to_bytes());
  std::vector<uint8_t> short_form(15, 0);
  auto bad = HLC::from_bytes(short_form);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), keldarium::ErrorKind::InvalidHlc);
}

// Each step: wall clock now, then either a tick or a merge of `remote`.
struct Step {
  uint64_t now;
  bool merge;
  HLC remote;
  HLC expect;
};

TEST(HlcTest, TickAndMergeTable) {
  const uint32_t node = 7;
  const Step steps[] = {
      {1000, false, {}, {1000, 0, node}},              // first tick: (now, 0, node)
      {1000, false, {}, {1000, 1, node}},              // same millisecond counts up
      {1001, false, {}, {1001, 0, node}},              // clock advanced: counter resets
      {990, false, {}, {1001, 1, node}},               // clock went back: keep wall, count up
      {990, false, {}, {1001, 2, node}},
      {1002, true, {5000, 9, 3}, {5000, 10, node}},    // remote ahead: remote counter + 1, local node
      {1003, false, {}, {5000, 11, node}},             // later ticks stay above it
      {1004, true, {5000, 20, 3}, {5000, 21, node}},   // equal walls ahead of clock: max counter + 1
      {1005, true, {4000, 50, 3}, {5000, 22, node}},   // remote behind: local counter + 1
      {9000, true, {4000, 50, 3}, {9000, 0, node}},    // local clock ahead of both: 0
  };
  HlcClock clock(node);
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    HLC got = s.merge ? clock.merge_at(s.remote, s.now) : clock.tick_at(s.now);
    EXPECT_EQ(got, s.expect) << "step " << i;
    EXPECT_EQ(clock.last(), got);
  }
}

TEST(HlcTest, StampsNeverDecrease) {
  HlcClock clock(1);
  HLC prev = clock.tick();
  for (int i = 0; i < 10000; ++i) {
    HLC next = clock.tick();
    EXPECT_GT(next.to_bytes(), prev.to_bytes());
    prev = next;
  }
}

TEST(HlcTest, CounterOverflowMovesToNextMillisecond) {
  HlcClock clock(1);
  clock.merge_at({100, 4294967295u, 2}, 50);  // remote counter at max: wraps into 101
  HLC h = clock.last();
  EXPECT_EQ(h, (HLC{101, 0, 1}));
}

}  // namespace

}  // namespace hlc_tests
