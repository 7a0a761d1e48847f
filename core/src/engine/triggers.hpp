// The engine's trigger methods: the host's state changes of a stored trigger,
// pruning, the two listings and the gossip check. Each forwards to the
// trigger store or the checks in cognition/, which own the statements.
// Several share their name with the function they forward to; code inside
// `keldarium::triggers` names these with `keldarium::`, since argument-
// dependent lookup finds both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cognition/triggers.hpp"
#include "cognition/triggers_store.hpp"

namespace keldarium {

class Keldarium;

// pending → delivered.
Result<bool> deliver_trigger(Keldarium& engine, const std::string& trigger_id);
// delivered → acknowledged.
Result<bool> acknowledge_trigger(Keldarium& engine, const std::string& trigger_id);
// delivered or acknowledged → acted.
Result<bool> act_on_trigger(Keldarium& engine, const std::string& trigger_id);
// pending, delivered or acknowledged → dismissed (stamping `acted_at`).
Result<bool> dismiss_trigger(Keldarium& engine, const std::string& trigger_id);

Result<TriggerPruneReport> prune_triggers(Keldarium& engine, bool dry_run, uint64_t max_pending);
Result<std::vector<PersistedTrigger>> get_pending_triggers(Keldarium& engine, int64_t limit);
Result<std::vector<PersistedTrigger>> get_trigger_history(Keldarium& engine,
                                                          const std::optional<std::string>& trigger_type,
                                                          int64_t limit);
Result<std::vector<Trigger>> check_gossip_triggers(Keldarium& engine);

}  // namespace keldarium
