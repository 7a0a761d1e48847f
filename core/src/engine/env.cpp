/*
 * Turns decimal text into bounded integers, with a strict digit parser beneath both the 32-bit
 * check and the environment look-up.
 */
#include "engine/env.hpp"

#include <cstdlib>
#include <limits>

#include "base/unicode.hpp"

namespace keldarium {

std::optional<uint64_t> parse_unsigned(std::string_view s) {
  // Drops one sign only: "++1" fails in the loop, a lone "+" just below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, because unsigned overflow wraps silently: after
    // 1844674407370955161 a 5 still fits, a 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<uint32_t> parse_u32(std::string_view s) {
  auto v = parse_unsigned(s);
  if (!v || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

uint64_t env_unsigned(const char* name, uint64_t fallback) {
  const char* raw = std::getenv(name);
  if (!raw || !unicode::is_valid_utf8(raw)) return fallback;
  return parse_unsigned(raw).value_or(fallback);
}

}  // namespace keldarium
