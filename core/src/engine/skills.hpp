// Skill outcomes: the `skill_outcomes` table, where a host keeps what became
// of the skills it offered ("accepted", "succeeded", "failed", "rejected")
// under a deduplication key. The engine writes no row of it itself; rows
// arrive through the host's own SQL, and the engine only counts them.
#pragma once

#include <cstdint>

#include "base/error.hpp"

namespace keldarium {

class Keldarium;

// The number of rows of `skill_outcomes`.
Result<int64_t> skill_outcome_count(Keldarium& engine);

}  // namespace keldarium
