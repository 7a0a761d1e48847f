// Closing conflicts. An operator dismisses a conflict (nothing is forgotten)
// or resolves it with a strategy: keep one memory and forget the other, keep
// both, or merge both into a new memory and forget the two. The burn-down
// resolves, without an operator, the open conflicts that are low-stakes enough
// for the newer memory to win and that name what was substituted, and leaves
// the rest for an operator. Every closing is replicated as one
// "conflict_resolve" operation.
//
// A resolution is one unit: the conflict's row, the forgotten memories, the
// merged memory and the operation commit together, so a failure or a crash
// part-way leaves the conflict open with nothing of it done, resolvable
// again. The row is updated only while it is still open, so of two
// resolutions racing for one conflict the later is refused and writes
// nothing.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace keldarium {

class Keldarium;

inline constexpr const char* kConflictResolveOpType = "conflict_resolve";
// The new text of a merge repeats memory content, which encryption keeps out
// of the log in plain form as it does for the "record" operation beside it.
inline constexpr std::array<std::string_view, 1> kResolveSealedFields = {"new_text"};
// The burn-down's note on every conflict it resolves.
inline constexpr const char* kBurndownNote = "auto-resolved: newer value supersedes (task 26)";
inline constexpr uint64_t kBurndownLoadLimit = 10000;
inline constexpr size_t kBurndownSampleSize = 50;

struct ConflictResolutionResult {
  std::string conflict_id;
  std::string strategy;
  std::optional<std::string> winner_rid;  // for "merge" the new memory
  bool loser_tombstoned = false;  // false also when both memories are one
  std::optional<std::string> new_memory_rid;

  bool operator==(const ConflictResolutionResult&) const = default;
};

struct ConflictBurndownReport {
  bool dry_run = false;
  uint64_t open_before = 0;
  uint64_t auto_resolved = 0;
  uint64_t routed_to_operator = 0;
  std::vector<std::string> sample_resolved;  // the first 50
  std::vector<std::string> errors;           // every failed resolution

  bool operator==(const ConflictBurndownReport&) const = default;
};

// The report as a JSON object with its members in field order.
nlohmann::ordered_json burndown_report_json(const ConflictBurndownReport& report);

// Sets an open conflict to "dismissed" and logs the operation, also when the
// id names no open conflict (the row is then left alone).
Status dismiss_conflict(Keldarium& engine, const std::string& conflict_id, const std::optional<std::string>& note);

// Resolves an open conflict with "keep_a", "keep_b", "keep_both" or "merge".
// Refused before any write: a missing conflict (NotFound "conflict: {id}"),
// one that is not open, an unknown strategy, "merge" without a new text, and
// a winner id that is neither memory of the conflict (each Sync). "merge"
// embeds the new text with the engine's embedder when there is one (a
// failure ends the call before any write) and otherwise stores a zero vector,
// which vector search never returns. Refused after the reads, with nothing
// written: a conflict that another resolution closed meanwhile (Sync, as for
// one not open).
Result<ConflictResolutionResult> resolve_conflict(Keldarium& engine, const std::string& conflict_id,
                                                  const std::string& strategy,
                                                  const std::optional<std::string>& winner_rid,
                                                  const std::optional<std::string>& new_text,
                                                  const std::optional<std::string>& resolution_note);

// Resolves every open, eligible conflict for the newer memory; a dry run
// counts the same conflicts and writes nothing. Eligible: priority "low" or
// "medium", type "minor", "temporal", "preference" or "consolidation", and
// evidence that the newer memory replaces the older: the detection names the
// substitution (not the shared-entity detector's unlabelled "may contradict"
// form), or, for two consolidations, the newer consumed every source of the
// older. Every other conflict is routed to the operator. A failing
// resolution is listed in `errors`; a failing memory read ends the pass.
Result<ConflictBurndownReport> auto_resolve_conflicts(Keldarium& engine, bool dry_run);

}  // namespace keldarium
