// Closing conflicts. An operator dismisses a conflict (nothing is forgotten)
// or resolves it with a strategy: keep one memory and forget the other, keep
// both, or merge both into a new memory and forget the two. The burn-down
// resolves, without an operator, the open conflicts that are low-stakes enough
// for the newer memory to win, and leaves the rest for an operator. Every
// closing is replicated as one "conflict_resolve" operation.
//
// A resolution is not one unit: the memory writes come first and the
// conflict's row last, so a failure part-way leaves the conflict open and
// resolvable again. Everything that can be refused is refused before the
// first write.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace keldarium {

class Keldarium;

inline constexpr const char* kConflictResolveOpType = "conflict_resolve";
// The burn-down's note on every conflict it resolves.
inline constexpr const char* kBurndownNote = "auto-resolved: newer value supersedes (task 26)";
inline constexpr uint64_t kBurndownLoadLimit = 10000;
inline constexpr size_t kBurndownSampleSize = 50;

struct ConflictResolutionResult {
  std::string conflict_id;
  std::string strategy;
  std::optional<std::string> winner_rid;  // for "merge" the new memory
  bool loser_tombstoned = false;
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
// which vector search never returns.
Result<ConflictResolutionResult> resolve_conflict(Keldarium& engine, const std::string& conflict_id,
                                                  const std::string& strategy,
                                                  const std::optional<std::string>& winner_rid,
                                                  const std::optional<std::string>& new_text,
                                                  const std::optional<std::string>& resolution_note);

// Resolves every open, eligible conflict (priority "low" or "medium", type
// "minor", "temporal", "preference" or "consolidation") for the newer memory;
// a dry run counts the same conflicts and writes nothing. A failing
// resolution is listed in `errors`; a failing memory read ends the pass.
Result<ConflictBurndownReport> auto_resolve_conflicts(Keldarium& engine, bool dry_run);

}  // namespace keldarium
