// Settings the engine takes from its environment at open. Values are unsigned
// decimal numbers with an optional leading "+"; anything else, an empty value
// included, counts as unset.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace keldarium {

inline constexpr const char* kEnvReadPool = "KELDARIUM_READ_POOL";
inline constexpr const char* kEnvDeltaMax = "KELDARIUM_DELTA_MAX";
inline constexpr const char* kEnvMaxDirtyAgeSecs = "KELDARIUM_MAX_DIRTY_AGE_SECS";

inline constexpr uint64_t kDefaultReadPool = 4;
inline constexpr uint64_t kDefaultDeltaMax = 256;
// A buffer that holds no vector would refuse every write; the smallest one
// holds one, and the compactor is woken by every write into it.
inline constexpr uint64_t kMinDeltaMax = 1;
inline constexpr uint64_t kDefaultMaxDirtyAgeSecs = 60;

// "+12" -> 12; "", " 1", "-1", "1.0", overflow -> nullopt.
std::optional<uint64_t> parse_unsigned(std::string_view text);
std::optional<uint32_t> parse_u32(std::string_view text);
// The variable's parsed value, or `fallback` when unset or unparsable.
uint64_t env_unsigned(const char* name, uint64_t fallback);

}  // namespace keldarium
