/*
 * Implements the stamp's byte form and the two ways the clock advances, by local time or by a
 * peer's stamp. The wall time is read before the mutex is taken, so a thread may arrive with an
 * older reading than last_ already holds. That is harmless: the wall time can only push a stamp
 * forward, and otherwise the counter grows. Computing the stamp and storing it in last_ happen
 * under one lock, so two callers can't get the same stamp.
 */
#include "base/hlc.hpp"

#include <algorithm>
#include <limits>

#include "time.hpp"

namespace keldarium {

std::array<uint8_t, 16> HLC::to_bytes() const {
  std::array<uint8_t, 16> b{};
  // Most significant byte first: i = 0 shifts by 56 and i = 7 by 0. The fields follow in the order
  // operator<=> compares them.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(wall_ms >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(node >> (24 - 8 * i));
  return b;
}

Result<HLC> HLC::from_bytes(std::span<const uint8_t> b) {
  if (b.size() != 16) {
    return KeldariumError::invalid_hlc("expected 16 bytes, got " + std::to_string(b.size()));
  }
  HLC h;
  for (int i = 0; i < 8; ++i) h.wall_ms = (h.wall_ms << 8) | b[i];
  for (int i = 0; i < 4; ++i) h.counter = (h.counter << 8) | b[8 + i];
  for (int i = 0; i < 4; ++i) h.node = (h.node << 8) | b[12 + i];
  return h;
}

namespace {
// A counter that would wrap moves the stamp into the next millisecond instead,
// so stamps keep increasing.
HLC bump(uint64_t wall, uint32_t counter_before, uint32_t node) {
  if (counter_before == std::numeric_limits<uint32_t>::max()) return HLC{wall + 1, 0, node};
  return HLC{wall, counter_before + 1, node};
}
}  // namespace

void HlcClock::set_node(uint32_t node) {
  std::lock_guard<std::mutex> lock(mu_);
  node_ = node;
}

uint32_t HlcClock::node() const {
  std::lock_guard<std::mutex> lock(mu_);
  return node_;
}

HLC HlcClock::last() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_;
}

void HlcClock::restore(const HLC& floor) {
  std::lock_guard<std::mutex> lock(mu_);
  if (last_ < floor) last_ = floor;
}

HLC HlcClock::tick() { return tick_at(now_ms()); }
HLC HlcClock::merge(const HLC& remote) { return merge_at(remote, now_ms()); }

HLC HlcClock::tick_at(uint64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  HLC next;
  if (last_.wall_ms < now) {
    next = HLC{now, 0, node_};
  } else {
    // The wall time stands still or went back: last_ at (100, 4) and now = 98 give (100, 5).
    next = bump(last_.wall_ms, last_.counter, node_);
  }
  last_ = next;
  return next;
}

HLC HlcClock::merge_at(const HLC& r, uint64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t wall = std::max(std::max(now, last_.wall_ms), r.wall_ms);
  HLC next;
  // The counter continues from whichever stamp holds the winning wall time, so the result sorts
  // above both. With last_ (100, 4) and r (100, 7), now = 90 gives (100, 8), while now = 120 gives
  // (120, 0).
  if (wall == last_.wall_ms && wall == r.wall_ms) {
    next = bump(wall, std::max(last_.counter, r.counter), node_);
  } else if (wall == last_.wall_ms) {
    next = bump(wall, last_.counter, node_);
  } else if (wall == r.wall_ms) {
    next = bump(wall, r.counter, node_);
  } else {
    next = HLC{wall, 0, node_};
  }
  last_ = next;
  return next;
}

}  // namespace keldarium
