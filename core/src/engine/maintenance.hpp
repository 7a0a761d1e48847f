// The maintenance cycle: the one call with which a host tidies a whole engine.
// It runs the maintenance passes of other areas in a fixed order, each for
// real, keeps them apart (a pass that fails is noted and the cycle goes on),
// gathers their outcomes into one report, stores the report's JSON text
// under the meta key "last_maintenance_cycle" and returns it. The cycle owns
// no pass of its own and holds no lock from one pass to the next.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"

namespace keldarium {

class Keldarium;

inline constexpr const char* kLastMaintenanceCycleKey = "last_maintenance_cycle";

// The stored JSON text of the last report, or nothing when no cycle has
// stored one.
Result<std::optional<std::string>> last_maintenance_cycle(Keldarium& engine);

}  // namespace keldarium
