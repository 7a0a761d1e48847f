// The cognition group of `Keldarium`, shared between its files:
// cognition.cpp (the think cycle, the conflicts, and the group's one method
// table) and cognition_state.cpp (the lifecycle and listings of stored
// triggers, mined patterns, the personality profile).
#pragma once

#include <Python.h>

#include "py_engine/group.hpp"

namespace keldarium::python::cognition {

using group::Method;
using pylayer::MethodSpec;

// cognition_state.cpp
extern const MethodSpec kDeliverTriggerSpec;
Method deliver_trigger;
extern const MethodSpec kAcknowledgeTriggerSpec;
Method acknowledge_trigger;
extern const MethodSpec kActOnTriggerSpec;
Method act_on_trigger;
extern const MethodSpec kDismissTriggerSpec;
Method dismiss_trigger;
extern const MethodSpec kGetPendingTriggersSpec;
Method get_pending_triggers;
extern const MethodSpec kGetTriggerHistorySpec;
Method get_trigger_history;
extern const MethodSpec kGetPatternsSpec;
Method get_patterns;
extern const MethodSpec kGetPersonalitySpec;
Method get_personality;
extern const MethodSpec kDerivePersonalitySpec;
Method derive_personality;
extern const MethodSpec kSetPersonalityTraitSpec;
Method set_personality_trait;

}  // namespace keldarium::python::cognition
