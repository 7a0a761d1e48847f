// The engine's trigger methods, forwarded to cognition/.
#include "engine/triggers.hpp"

namespace keldarium {

// This and the next three methods differ only in the TriggerTransition value they pass.
// transition_trigger does the work, and its bool or error comes back unchanged.
Result<bool> deliver_trigger(Keldarium& engine, const std::string& trigger_id) {
  return triggers::transition_trigger(engine, TriggerTransition::Deliver, trigger_id);
}

Result<bool> acknowledge_trigger(Keldarium& engine, const std::string& trigger_id) {
  return triggers::transition_trigger(engine, TriggerTransition::Acknowledge, trigger_id);
}

Result<bool> act_on_trigger(Keldarium& engine, const std::string& trigger_id) {
  return triggers::transition_trigger(engine, TriggerTransition::Act, trigger_id);
}

Result<bool> dismiss_trigger(Keldarium& engine, const std::string& trigger_id) {
  return triggers::transition_trigger(engine, TriggerTransition::Dismiss, trigger_id);
}

// Both arguments go through as given, so what a dry run leaves undone and how the pending cap
// applies are settled in cognition/.
Result<TriggerPruneReport> prune_triggers(Keldarium& engine, bool dry_run, uint64_t max_pending) {
  return triggers::prune_triggers(engine, dry_run, max_pending);
}

// The limit is not checked or clamped here, zero and negative values included.
Result<std::vector<PersistedTrigger>> get_pending_triggers(Keldarium& engine, int64_t limit) {
  return triggers::get_pending_triggers(engine, limit);
}

// An absent trigger_type is passed on as absent; no default word is put in its place.
Result<std::vector<PersistedTrigger>> get_trigger_history(Keldarium& engine,
                                                          const std::optional<std::string>& trigger_type,
                                                          int64_t limit) {
  return triggers::get_trigger_history(engine, trigger_type, limit);
}

Result<std::vector<Trigger>> check_gossip_triggers(Keldarium& engine) {
  return triggers::check_gossip_triggers(engine);
}

}  // namespace keldarium
