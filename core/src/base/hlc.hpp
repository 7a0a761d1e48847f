// Hybrid logical clock. A stamp is (wall milliseconds, counter, node) and is
// stored and exchanged as 16 big-endian bytes, so comparing the bytes orders
// stamps causally. One clock per engine, behind its own mutex, which is never
// held while any other lock is taken.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>

#include "base/error.hpp"

namespace keldarium {

struct HLC {
  uint64_t wall_ms = 0;
  uint32_t counter = 0;
  uint32_t node = 0;

  std::array<uint8_t, 16> to_bytes() const;
  static Result<HLC> from_bytes(std::span<const uint8_t> bytes);
  auto operator<=>(const HLC&) const = default;
};

class HlcClock {
 public:
  explicit HlcClock(uint32_t node = 0) : node_(node) {}

  void set_node(uint32_t node);
  uint32_t node() const;

  // Next local stamp.
  HLC tick();
  // Folds a peer's stamp into the clock and returns the new local stamp.
  HLC merge(const HLC& remote);

  // The same rules with the wall clock given, for tests and replay.
  HLC tick_at(uint64_t now_ms);
  HLC merge_at(const HLC& remote, uint64_t now_ms);

  HLC last() const;

  // Raises the last stamp to `floor` when it is below it, so that no later
  // stamp sorts below `floor` (the highest stamp an engine already wrote or
  // received, when it opens again). The node of new stamps stays this one's.
  void restore(const HLC& floor);

 private:
  mutable std::mutex mu_;
  HLC last_{};
  uint32_t node_;
};

}  // namespace keldarium
