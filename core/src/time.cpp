#include "time.hpp"

#include <chrono>

namespace keldarium {

namespace {
// Nanoseconds since the epoch, clamped at 0 for a clock set before 1970.
int64_t since_epoch_ns() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ns < 0 ? 0 : static_cast<int64_t>(ns);
}
}  // namespace

double now_secs() {
  int64_t ns = since_epoch_ns();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

uint64_t now_ms() { return static_cast<uint64_t>(since_epoch_ns() / 1000000); }

int64_t now_unix_micros() { return since_epoch_ns() / 1000; }

}  // namespace keldarium
