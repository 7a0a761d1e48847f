// Pattern mining: miners read what the engine has stored (the entity graph,
// the times, moods, vectors and domains of memories) and propose candidate
// patterns; a mining run writes them to the `patterns` store, where a pattern
// found again in a later run is confirmed instead of stored twice, and
// patterns not confirmed for 30 days go stale. A new pattern is logged as one
// "pattern_upsert" operation; confirmations and staleness are local.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace keldarium {

class Keldarium;
namespace sql {
class Connection;
}

// One finding of a miner, before it is written. `context` is an object; the
// store adds "dedup_key" to it.
struct RawPattern {
  std::string pattern_type;
  std::string description;
  std::vector<std::string> evidence_rids;
  std::vector<std::string> entity_names;
  std::string dedup_key;
  nlohmann::json context = nlohmann::json::object();
  double confidence = 0.0;
};

// The settings of one mining run; the defaults are the think cycle's values.
struct PatternMiningConfig {
  uint64_t co_occurrence_min_shared = 3;
  uint64_t temporal_min_events = 3;
  double valence_shift_threshold = 0.3;
  double topic_sim_threshold = 0.55;
  double topic_window_days = 30.0;
  uint64_t hub_min_degree = 5;
  uint64_t max_patterns = 50;
  uint64_t cross_domain_samples = 15;
  double cross_domain_min_similarity = 0.5;
  uint64_t cross_domain_pair_limit = 3;
  uint64_t bridge_min_domains = 2;
  uint64_t bridge_min_mentions = 3;
  bool cross_domain_enabled = true;
};

// One stored pattern.
struct Pattern {
  std::string pattern_id;
  std::string pattern_type;
  std::string status;
  double confidence = 0.0;
  std::string description;
  std::vector<std::string> evidence_rids;
  std::vector<std::string> entity_names;
  nlohmann::json context = nlohmann::json::object();
  double first_seen = 0.0;
  double last_confirmed = 0.0;
  int64_t occurrence_count = 0;
};

// What one mining run did.
struct MiningCounts {
  uint64_t inserted = 0;
  uint64_t confirmed = 0;
  uint64_t expired = 0;
};

namespace patterns {

// A condition on a `patterns` row: a pattern drawn from a memory that was
// forgotten since is no longer shown (listed or counted): its description
// and context can quote that memory's text (a topic cluster's summary) and
// its evidence names it. Decided from the memories' own state, so every
// replica shows the same whatever order the forget and the pattern reached
// it in. Mining does not confirm such a pattern either: a finding the live
// memories still support is stored afresh, with them as its evidence.
inline constexpr const char* kNoForgottenEvidence =
    "NOT EXISTS (SELECT 1 FROM pattern_evidence e JOIN memories m ON m.rid = e.rid WHERE e.pattern_id = "
    "patterns.pattern_id AND m.consolidation_status = 'tombstoned')";

inline constexpr const char* kPatternUpsertOpType = "pattern_upsert";
// The fields of a "pattern_upsert" payload that may quote memory texts and are
// sealed when encryption is on; the row's columns of the same names are too.
inline constexpr std::array<std::string_view, 2> kPatternUpsertSealedFields = {"context", "description"};
// Active patterns last confirmed longer ago than this go stale.
inline constexpr double kStaleAfterSecs = 2592000.0;
// Most entity-bridge candidates one run proposes.
inline constexpr size_t kMaxBridges = 10;

// Runs the miners in order, keeps the first `max_patterns` candidates and
// stores them, then marks stale patterns. A miner's error ends the run before
// anything is written; an upsert's error ends it with earlier upserts kept.
Result<MiningCounts> mine_patterns(Keldarium& engine, const PatternMiningConfig& config);

// The second half of a run: the first `max_patterns` candidates stored in
// order at time `now`, then the stale marking.
Result<MiningCounts> store_mined(Keldarium& engine, std::vector<RawPattern> candidates, uint64_t max_patterns,
                                 double now);

// Stores one candidate at time `now`: confirms the active pattern of the same
// type and dedup key, or inserts a new one together with its evidence and
// entity rows and its operation, as one unit. Returns true when inserted.
Result<bool> upsert_pattern(Keldarium& engine, const RawPattern& candidate, double now);

// Marks active patterns last confirmed before `now - max_age` stale; returns
// how many.
Result<uint64_t> expire_stale_patterns(Keldarium& engine, double now, double max_age);

// Engines that mine before they hear of each other store one pattern each
// under one kind and dedup key, and every replica would show it twice once
// they are in step. Of the active patterns of that kind and key, the one
// mined first (first seen, then the smaller id) stays active and the others
// go stale, so each replica, holding the same rows, keeps the same one
// whatever order they reached it in; a later mining confirms the one kept.
// Runs on the held writer when a received pattern is stored.
Status settle_received_twins(Keldarium& engine, sql::Connection& held, const std::string& pattern_type,
                             const std::string& dedup_key);

// Stored patterns, highest confidence first, optionally of one type and one
// status.
Result<std::vector<Pattern>> get_patterns(Keldarium& engine, const std::optional<std::string>& pattern_type,
                                          const std::optional<std::string>& status, uint64_t limit);

// The miners, each reading under the writer mutex and writing nothing.
Result<std::vector<RawPattern>> mine_co_occurrence(Keldarium& engine, uint64_t min_shared);
Result<std::vector<RawPattern>> mine_temporal_clusters(Keldarium& engine, uint64_t min_events);
Result<std::vector<RawPattern>> mine_valence_trend(Keldarium& engine, double shift_threshold);
Result<std::vector<RawPattern>> mine_topic_clusters(Keldarium& engine, double sim_threshold, double window_days);
Result<std::vector<RawPattern>> mine_entity_hubs(Keldarium& engine, uint64_t min_degree);
Result<std::vector<RawPattern>> mine_cross_domain_patterns(Keldarium& engine, const PatternMiningConfig& config);
Result<std::vector<RawPattern>> mine_entity_bridges(Keldarium& engine, uint64_t min_domains, uint64_t min_mentions);

}  // namespace patterns
}  // namespace keldarium
