// Warrant arithmetic over the claims of one proposition, and the two states
// derived from it: the contest state (one current row per proposition and
// regime in `contest_state`) and the write-tier mobility snapshot (a time
// series in `mobility_state`).
//
// Every operation here runs on a connection its caller passes and takes no
// lock: the claim write holds the engine's writer lock across the claim row
// and both recomputes, so a recompute sees a claim set nobody else changes.
// Each state carries a BLAKE3 hash of the claim set it was computed from; a
// recompute whose hash matches a fresh stored state writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace keldarium::sql {
class Connection;
}

namespace keldarium {

// One live claim as the warrant computations read it.
struct ClaimRow {
  std::string claim_id;
  int32_t polarity = 0;
  double weight = 0.0;
  std::string extractor;
  std::vector<std::string> source_lineage;  // normalised: unique, byte-sorted
  bool self_generated = false;
  std::string modality_signal;
  std::optional<std::string> source_memory_rid;
  std::string ns;
  std::optional<double> valid_from;
  std::optional<double> valid_to;
};

// Contest flag bits.
inline constexpr int64_t kFlagDuplicationRisk = 1;
inline constexpr int64_t kFlagSameSourceConflict = 2;
inline constexpr int64_t kFlagReferentHeterogeneityPresent = 4;
inline constexpr int64_t kFlagSameArtifactExtractorConflict = 8;
inline constexpr int64_t kFlagPresentTenseConflict = 16;

inline constexpr int32_t kContestDerivationVersion = 1;
inline constexpr int32_t kMobilityFormulaVersion = 1;

struct ContestState {
  std::string proposition_id;
  std::string regime;
  double support_mass = 0.0;
  double attack_mass = 0.0;
  double support_effective_independence = 0.0;
  double attack_effective_independence = 0.0;
  int64_t support_distinct_source_count = 0;
  int64_t attack_distinct_source_count = 0;
  int64_t same_source_opposite_polarity_count = 0;
  int64_t same_artifact_extractor_polarity_conflict_count = 0;
  int64_t temporal_overlap_conflict_count = 0;
  int64_t temporal_separable_opposition_count = 0;
  int64_t referent_schema_heterogeneity_count = 0;
  int64_t heuristic_flags = 0;
  int32_t derivation_version = kContestDerivationVersion;
  std::string content_hash;
  int64_t live_claim_count = 0;
  std::string state_status;
  int64_t computed_at = 0;

  bool operator==(const ContestState&) const = default;
};

struct MobilityState {
  std::string proposition_id;
  std::string regime;
  double snapshot_ts = 0.0;
  std::optional<double> support_mass;
  std::optional<double> attack_mass;
  std::optional<double> source_diversity;
  std::optional<double> effective_independence;
  std::optional<double> temporal_coherence;
  std::optional<double> transportability;
  std::optional<double> mutability;
  std::optional<double> load_bearingness;
  std::optional<double> modality_consilience;
  std::optional<double> self_gen_local;
  std::optional<double> self_gen_ancestral;
  std::optional<double> contamination_risk;
  std::optional<double> novelty_isolation;
  std::vector<std::string> tier_write_components;
  std::vector<std::string> tier_read_components;
  std::vector<std::string> tier_bg_components;
  int32_t formula_version = kMobilityFormulaVersion;
  std::string content_hash;
  int64_t live_claim_count = 0;
  std::string state_status;
  int64_t computed_at = 0;

  bool operator==(const MobilityState&) const = default;
};

// ---- Claim rows and warrant weights ----

// The live (not tombstoned) claims of a proposition in one regime, claim id
// ascending. A column of the wrong storage class fails the whole load.
Result<std::vector<ClaimRow>> fetch_claims_for_mobility(sql::Connection& conn, std::string_view proposition_id,
                                                        std::string_view regime);
// A stored lineage text as a set of tokens; anything but a JSON array of
// strings is an empty lineage.
std::vector<std::string> normalize_lineage(std::string_view stored);
// ω of each claim of one side, in input order.
std::vector<double> compute_omegas(std::span<const ClaimRow* const> side);
// Σ ω × weight over one side; 0 for an empty side.
double accumulate_mass(std::span<const ClaimRow* const> side);
// Size of the union of the side's lineage token sets.
int64_t distinct_source_count(std::span<const ClaimRow* const> side);

// round(value × 1000), halves away from zero, saturated to 64 bits; NaN is 0.
int64_t to_thousandths(double value);
// Whole seconds since the epoch, 0 before 1970.
int64_t unix_seconds_now();

// ---- Contest state ----

// Content hash of a claim set as 64 lowercase hex characters.
std::string contest_content_hash(std::span<const ClaimRow> claims);
// The state computed from the claims, without the hash, status and time.
ContestState derive_contest_state(std::string_view proposition_id, std::string_view regime,
                                  std::span<const ClaimRow> claims);
Result<std::optional<ContestState>> read_contest_state(sql::Connection& conn, std::string_view proposition_id,
                                                       std::string_view regime);
// Recomputes and stores the contest state, or returns the stored one when its
// claim set is unchanged. A newly set conflict flag files adversarial
// candidates; when that filing fails the row is stored as "failed", so that
// the next recompute runs in full and files again, and the error is returned.
Result<ContestState> compute_contest_state_conn(sql::Connection& conn, std::string_view proposition_id,
                                                std::string_view regime);

// ---- Write-tier mobility ----

std::string mobility_content_hash(std::span<const ClaimRow> claims);
// The newest snapshot of a proposition and regime.
Result<std::optional<MobilityState>> read_latest_state(sql::Connection& conn, std::string_view proposition_id,
                                                       std::string_view regime);
Status upsert_mobility_state_inner(sql::Connection& conn, const MobilityState& state);
// Stores a new snapshot unless the newest one is fresh and was computed from
// the same claim set, which is then returned as it is.
Result<MobilityState> compute_write_tier_mobility_conn(sql::Connection& conn, std::string_view proposition_id,
                                                       std::string_view regime);

}  // namespace keldarium
