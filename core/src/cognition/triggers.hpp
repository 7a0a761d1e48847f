// Triggers: the proactive suggestions the engine offers the agent host (an
// important memory has faded, conflicts are piling up, the episodic store is
// ripe for consolidation, two memories say the same thing, ...). This area
// owns the `Trigger` value and its kinds with their cooldowns and lifetimes,
// the cooldown key and the reason snippet, the urgency ordering, and the
// checks that compute triggers from the database: decay, consolidation-ready,
// conflict escalation, temporal drift, redundancy (with its substitution-pair
// look-up), relationship insight, valence trend, entity anomaly, and the
// gossip check that proposes growing a substitution category.
//
// Checks only compute: none stores a trigger (the store is
// cognition/triggers_store.hpp), and only the redundancy check writes at all
// (the conflicts it finds). Each check holds the writer mutex for its own
// queries and releases it before returning; the runner holds nothing between
// checks, so they do not see one snapshot.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"

namespace keldarium {

class Keldarium;
namespace sql {
class Connection;
}

// The kinds whose cooldown and lifetime differ; every other kind text
// (a redundancy check's "potential_conflict", the think cycle's own kinds,
// the gossip kind) counts as decay_review for both.
struct TriggerType {
  enum Kind : uint8_t {
    DecayReview,
    ConsolidationReady,
    ConflictEscalation,
    TemporalDrift,
    Redundancy,
    RelationshipInsight,
    ValenceTrend,
    EntityAnomaly,
    PatternDiscovered,
  };
  Kind kind = DecayReview;

  // Exact, case-sensitive; any other text is DecayReview.
  static TriggerType from_str(std::string_view text);
  const char* as_str() const;
  // How long a stored trigger blocks another with the same cooldown key.
  double cooldown_secs() const;
  // Added to a stored trigger's creation time to give its expiry.
  double lifetime_secs() const;

  bool operator==(const TriggerType&) const = default;
};

// One suggestion. A plain value: it gains an id, a status and an expiry only
// when the store keeps it.
struct Trigger {
  std::string trigger_type;
  std::string reason;
  double urgency = 0.0;
  std::vector<std::string> source_rids;
  std::string suggested_action;
  // The check's figures: a JSON object whose key order means nothing.
  nlohmann::json context = nlohmann::json::object();
  // Stored in place of `build_cooldown_key` when present: a producer whose
  // triggers carry no source memories but must not block one another (one
  // gossip trigger per category) keys them itself.
  std::optional<std::string> cooldown_key{};

  bool operator==(const Trigger&) const = default;
};

namespace triggers {

// The kind text alone without source memories; otherwise the kind, ":" and
// the source ids sorted byte-wise and joined with "," (duplicates stay).
std::string build_cooldown_key(const Trigger& trigger);
// The key the store files a trigger under: its override, else the built one.
std::string effective_cooldown_key(const Trigger& trigger);

// At most 120 Unicode scalar values; a longer text is cut to its first 120
// followed by "…".
std::string snippet_for_trigger(std::string_view text);

// Urgency descending, stable, NaN after every number.
void sort_by_urgency(std::vector<Trigger>& list);

// Active memories at least `importance_threshold` important whose decayed
// importance fell strictly below `decay_threshold`; most urgent first, at
// most `max_triggers`.
Result<std::vector<Trigger>> check_decay_triggers(Keldarium& engine, double importance_threshold,
                                                  double decay_threshold, uint64_t max_triggers);
// The number of active memories: the one figure of the engine's statistics
// the consolidation-ready check and the think cycle's consolidation step ask.
Result<int64_t> count_active_memories(Keldarium& engine);
// One trigger when at least `min_active_memories` memories are active and as
// many of them are episodic.
Result<std::vector<Trigger>> check_consolidation_triggers(Keldarium& engine, int64_t min_active_memories);

// The store-wide checks.
Result<std::vector<Trigger>> check_conflict_escalation(Keldarium& engine);
Result<std::vector<Trigger>> check_temporal_drift(Keldarium& engine);
Result<std::vector<Trigger>> check_relationship_insight(Keldarium& engine);
// Never fails: a query that fails counts as no trend.
Result<std::vector<Trigger>> check_valence_trend(Keldarium& engine);
Result<std::vector<Trigger>> check_entity_anomaly(Keldarium& engine);

// Pairs of the 30 newest active memories with a vector: near-duplicates,
// near-duplicates about the same entities, and pairs that differ by two
// members of one exclusive substitution category (recorded as conflicts).
// At most five triggers.
Result<std::vector<Trigger>> check_redundancy(Keldarium& engine);

// (category name, token only in `a`, token only in `b`) when the texts differ
// by two confirmed members of one active exclusive category. Runs on the
// connection the caller holds locked; a failing look-up counts as a miss.
std::optional<std::tuple<std::string, std::string, std::string>> check_substitution_category_pair(
    sql::Connection& conn, std::string_view a, std::string_view b);

// One "gossip_expand_category" trigger per substitution category with at
// least three active seed or user-confirmed members, one of them not from the
// seed, unless a stored trigger keyed "gossip_{name}" is younger than a week.
// Holds the writer mutex throughout; writes nothing.
Result<std::vector<Trigger>> check_gossip_triggers(Keldarium& engine);

// All eight checks in their fixed order, their triggers in the order the
// checks produce them, neither sorted nor cut; stores nothing. The first
// failing check ends it.
Result<std::vector<Trigger>> run_checks(Keldarium& engine, double importance_threshold, double decay_threshold,
                                        uint64_t max_triggers, int64_t min_active_memories);

// `run_checks` with a consolidation-ready minimum of 10, most urgent first,
// cut to `max_triggers`.
Result<std::vector<Trigger>> check_all_triggers(Keldarium& engine, double importance_threshold,
                                                double decay_threshold, uint64_t max_triggers);

}  // namespace triggers
}  // namespace keldarium
