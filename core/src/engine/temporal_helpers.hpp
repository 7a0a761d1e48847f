// Time-based listings that let an agent look after its memory without a
// query: `stale` lists important memories nobody has recalled for a while,
// most important first, for review; `upcoming` lists memories due within the
// next days, soonest first. Due times are set by the host's own SQL; the
// engine only reads them. Neither listing writes anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/memory_row.hpp"

namespace keldarium {

class Keldarium;

// Below this importance a memory is never stale.
inline constexpr double kStaleMinImportance = 0.3;

// Active memories of importance 0.3 or more last accessed strictly before
// now − days, most important first, at most `limit` (a negative limit lists
// them all). Texts and metadata come back opened.
Result<std::vector<Memory>> stale(Keldarium& engine, double days, int64_t limit, const std::optional<std::string>& ns);

// Active memories due between now and now + days (both bounds included),
// soonest first, at most `limit` (negative: all). Texts and metadata come
// back opened.
Result<std::vector<Memory>> upcoming(Keldarium& engine, double days, int64_t limit,
                                     const std::optional<std::string>& ns);

// The same two listings at a given instant `now` (seconds since the epoch).
Result<std::vector<Memory>> stale_at(Keldarium& engine, double now, double days, int64_t limit,
                                     const std::optional<std::string>& ns);
Result<std::vector<Memory>> upcoming_at(Keldarium& engine, double now, double days, int64_t limit,
                                        const std::optional<std::string>& ns);

}  // namespace keldarium
