// The trigger store: computed triggers kept in `trigger_log` (their source
// memories also in `trigger_source_rids`) behind a per-key cooldown, carried
// through their lifecycle (pending, delivered, acknowledged, acted,
// dismissed, expired), expired and pruned, and read back.
//
// Storing a trigger and each state change a host asks for commit together
// with their operation ("trigger_fire", "trigger_deliver", "trigger_ack",
// "trigger_act", "trigger_dismiss") in one unit on the writer, so a peer
// hears of every change that stands and of none that does not. Expiry and
// pruning are local and log nothing. Every transition is an UPDATE guarded by
// the prior statuses it accepts, so replaying one is harmless.
//
// With encryption on, a trigger's reason and context are sealed in its row
// and in its "trigger_fire" operation: several kinds quote memory texts there
// (a faded or drifting memory, the two texts of a redundant pair, a pattern's
// description). Kind, action, urgency, times, cooldown key and source ids
// stay plain, so the store's own queries never need to open a row.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cognition/triggers.hpp"

namespace keldarium {

class Keldarium;

// One stored trigger as read back.
struct PersistedTrigger {
  std::string trigger_id;
  std::string trigger_type;
  double urgency = 0.0;
  std::string status;
  std::string reason;
  std::string suggested_action;
  std::vector<std::string> source_rids;
  nlohmann::json context = nlohmann::json::object();
  double created_at = 0.0;
  std::optional<double> delivered_at{};
  std::optional<double> acknowledged_at{};
  std::optional<double> acted_at{};
  std::optional<double> expires_at{};

  bool operator==(const PersistedTrigger&) const = default;
};

// The result of one pruning pass; nested in the maintenance report.
struct TriggerPruneReport {
  bool dry_run = false;
  uint64_t pending_before = 0;
  uint64_t expired_overdue = 0;
  uint64_t expired_over_cap = 0;
  uint64_t pending_after = 0;

  // One compact object, the fields as keys in declaration order.
  std::string to_json() const;
  bool operator==(const TriggerPruneReport&) const = default;
};

// A state change a host asks for.
enum class TriggerTransition : uint8_t { Deliver, Acknowledge, Act, Dismiss };

namespace triggers {

// The fields of a "trigger_fire" payload sealed when encryption is on.
inline constexpr std::array<std::string_view, 2> kTriggerFireSealedFields = {"context", "reason"};

// Stores the trigger unless a pending or delivered row with its cooldown key
// is younger than its kind's cooldown, or one with that key was dismissed
// within it; the new id, or nothing when it is cooling down.
Result<std::optional<std::string>> persist_trigger(Keldarium& engine, const Trigger& trigger, double now);

// The triggers that were stored, in the given order; the first error ends
// the pass (those stored before it stay).
Result<std::vector<Trigger>> filter_and_persist_triggers(Keldarium& engine, std::vector<Trigger> list, double now);

// Pending rows whose expiry is strictly before `now` become 'expired';
// returns how many.
Result<uint64_t> expire_triggers(Keldarium& engine, double now);

// True when the row changed state; false (and nothing logged) when no row
// with the id is in a status the transition accepts.
Result<bool> transition_trigger(Keldarium& engine, TriggerTransition transition, const std::string& trigger_id);

// The condition, on a row of `trigger_log` named so (not aliased), that a
// pending trigger meets to be offered to the host. Left out are:
// - a trigger about a memory forgotten since it fired: it would hand the host
//   that memory's text again (its reason and context quote it);
// - a trigger that another engine's trigger with the same cooldown key made
//   before it within its kind's cooldown: two replicas whose cycles ran
//   before they heard of each other both make the same suggestion, and the
//   agent would be shown it twice, and shown the second copy again once it
//   handled the first. Of such twins the one made first (then the smaller
//   id) is offered, whatever became of it since. An engine never stores a
//   twin of its own (persist_trigger's cooldown), so alone it offers what it
//   stored.
// Both are decided from replicated state alone, so every replica offers the
// same, whatever order the operations reached it in.
const std::string& offered_clause();

// The pending triggers `get_pending_triggers` offers.
Result<int64_t> count_offered_pending(sql::Connection& conn);

// Expires the overdue pending rows, then the lowest-urgency (oldest first
// among equals) pending rows beyond `max_pending`; a dry run only counts.
Result<TriggerPruneReport> prune_triggers(Keldarium& engine, bool dry_run, uint64_t max_pending);

// Pending rows, most urgent first; a negative limit means all.
Result<std::vector<PersistedTrigger>> get_pending_triggers(Keldarium& engine, int64_t limit);
// Rows of every status (of one kind, compared exactly, when given), newest
// first; a negative limit means all.
Result<std::vector<PersistedTrigger>> get_trigger_history(Keldarium& engine,
                                                          const std::optional<std::string>& trigger_type,
                                                          int64_t limit);

}  // namespace triggers
}  // namespace keldarium
