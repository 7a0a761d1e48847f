// The think cycle: one pass of the engine's own cognition, run when the host
// asks or by the maintenance cycle. It expires overdue triggers, runs the
// trigger checks, optionally extracts attribute claims and scans for
// conflicts, consolidates similar memories when there are enough, optionally
// mines patterns, lets the scoring weights learn, makes triggers of its own,
// stores every trigger through the cooldown filter, optionally refreshes the
// personality profile, and records and logs the cycle. Each step commits its
// own writes; nothing is held from one step to the next.
//
// Also here: the engine's forwards of the cognition reads and writes that
// hosts call directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cognition/patterns.hpp"
#include "cognition/personality.hpp"
#include "cognition/triggers.hpp"

namespace keldarium {

class Keldarium;

struct ThinkConfig {
  double importance_threshold = 0.5;
  double decay_threshold = 0.1;
  uint64_t max_triggers = 10;
  double consolidation_sim_threshold = 0.6;
  double consolidation_time_window_days = 7.0;
  // Fixed: a host cannot set it.
  uint64_t consolidation_min_cluster_size = 2;
  uint64_t consolidation_limit = 5;
  int64_t min_active_memories = 10;
  bool run_consolidation = true;
  bool run_conflict_scan = true;
  bool run_pattern_mining = false;
  // Fixed: a host cannot set it.
  bool consolidation_with_entities = true;
  bool run_personality = true;
  bool extract_attribute_claims = false;
};

struct ThinkResult {
  std::vector<Trigger> triggers;
  uint64_t consolidation_count = 0;
  uint64_t conflicts_found = 0;
  uint64_t patterns_new = 0;
  uint64_t patterns_updated = 0;
  uint64_t expired_triggers = 0;
  bool personality_updated = false;
  uint64_t duration_ms = 0;
};

inline constexpr const char* kThinkOpType = "think";
inline constexpr const char* kLastThinkAtKey = "last_think_at";

// One cognition cycle. Writes made before an error stay.
Result<ThinkResult> think(Keldarium& engine, const ThinkConfig& config);

// `now` as the meta key stores it: the shortest decimal that reads back to
// the same value, never with an exponent.
std::string think_time_text(double now);

// Forwards.
Result<std::vector<Pattern>> get_patterns(Keldarium& engine, const std::optional<std::string>& pattern_type,
                                          const std::optional<std::string>& status, uint64_t limit);
Result<PersonalityProfile> get_personality(Keldarium& engine);
Result<PersonalityProfile> derive_personality(Keldarium& engine);
Result<bool> set_personality_trait(Keldarium& engine, const std::string& trait_name, double score);

}  // namespace keldarium
