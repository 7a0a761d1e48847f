// The engine's notion of "now". Record times are seconds since the Unix epoch
// as doubles; clock stamps use whole milliseconds. A wall clock that reads a
// time before 1970 yields 0 rather than ending the process.
#pragma once

#include <cstdint>

namespace keldarium {

double now_secs();
uint64_t now_ms();
int64_t now_unix_micros();

}  // namespace keldarium
