// What the memory store knows about one entity of the knowledge graph.
// `entity_profile` looks at the active memories that mention it within a
// recent window: how often, in how many sessions, in which domains, with what
// emotional tone and where that tone is heading. `relationship_depth` rates
// the whole relationship from every active memory that mentions the entity
// and from its live relations, condensed into a score between 0 and 1. Both
// only read, on the writer connection, with the entity name used as given,
// or composed (NFC) when only the composed name is an entity
// (held_entity_name).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace keldarium {

class Keldarium;

struct DomainCount {
  std::string domain;
  uint64_t count = 0;

  bool operator==(const DomainCount&) const = default;
};

struct EntityProfile {
  std::string entity;
  std::string entity_type;
  uint64_t mention_count = 0;
  uint64_t session_count = 0;
  std::vector<DomainCount> domains;  // largest count first
  double avg_valence = 0.0;
  // Mean valence of the later half minus that of the earlier half; 0 with
  // fewer than four memories.
  double valence_trend = 0.0;
  std::optional<std::string> dominant_emotion;
  double interaction_frequency = 0.0;  // mentions per day of the window
  double last_mentioned_at = 0.0;
  double first_seen = 0.0;
  double window_days = 0.0;

  bool operator==(const EntityProfile&) const = default;
};

struct RelationshipDepth {
  std::string entity;
  std::string entity_type;
  int64_t sessions_together = 0;
  int64_t memories_mentioning = 0;
  double avg_valence = 0.0;
  std::vector<std::string> domains_spanning;  // other than "general"
  std::vector<std::string> relationship_types;
  int64_t connection_count = 0;
  double depth_score = 0.0;
  double first_seen = 0.0;
  double last_seen = 0.0;
  double interaction_frequency = 0.0;  // memories per day known, at least one day

  bool operator==(const RelationshipDepth&) const = default;
};

// The profile over the memories created in the last `days` days (the
// namespace, when given, filters every figure). An entity without a row is a
// database error.
Result<EntityProfile> entity_profile(Keldarium& engine, const std::string& entity, double days,
                                     const std::optional<std::string>& ns);
Result<EntityProfile> entity_profile_at(Keldarium& engine, double now, const std::string& entity, double days,
                                        const std::optional<std::string>& ns);

// The depth of the relationship; the namespace, when given, filters only the
// memory and session counts. An entity without a row is NotFound naming it.
Result<RelationshipDepth> relationship_depth(Keldarium& engine, const std::string& entity,
                                             const std::optional<std::string>& ns);
Result<RelationshipDepth> relationship_depth_at(Keldarium& engine, double now, const std::string& entity,
                                                const std::optional<std::string>& ns);

// Each part reaches its weight at 3 sessions, 19 memories, 3 domains, 9
// connections and 4 relation types; only the sum is clamped to [0, 1], so a
// long history can make up for a narrow one.
double relationship_depth_score(int64_t sessions, int64_t memories, size_t domains, int64_t connections,
                                size_t relation_types);

// (later half mean − earlier half mean) of valences in time order, the
// earlier half being the first ⌊n ÷ 2⌋; 0 for fewer than four.
double valence_trend(const std::vector<double>& valences);

}  // namespace keldarium
