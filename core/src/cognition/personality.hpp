// The personality profile: four traits ("warmth", "depth", "energy",
// "attentiveness"), each a score in [0, 1] with a confidence and a count of
// derivations. A derivation reads seven statistics of the store, turns them
// into a target per trait and moves each stored score towards it. The profile
// belongs to one engine: nothing here is logged or replicated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace keldarium {

class Keldarium;

struct PersonalityTrait {
  std::string trait_name;
  double score = 0.0;
  double confidence = 0.0;
  int64_t sample_count = 0;
  double updated_at = 0.0;
};

struct PersonalityProfile {
  std::vector<PersonalityTrait> traits;
  double updated_at = 0.0;
};

namespace personality {

// Every trait row in name order; updated-at is the largest of the rows'.
Result<PersonalityProfile> get_personality(Keldarium& engine);

// One derivation; the four traits in the order warmth, depth, energy,
// attentiveness, updated-at the derivation's time. Traits written before a
// failure stay written.
Result<PersonalityProfile> derive_personality(Keldarium& engine);

// Sets one trait's score, clamped to [0, 1]; false when no trait has the name.
Result<bool> set_personality_trait(Keldarium& engine, const std::string& trait_name, double score);

}  // namespace personality
}  // namespace keldarium
