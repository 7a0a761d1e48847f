// The sync group of `Keldarium`, shared between its files: sync.cpp (storage
// tiers, index rebuilds, the hygiene passes, the maintenance cycle and the
// session digest, and the group's one method table), conversation.cpp
// (conversation turns, tasks, knowledge gaps, the skill-outcome count) and
// replication.cpp (the operation exchange and peer watermarks).
#pragma once

#include <Python.h>

#include "py_engine/group.hpp"

namespace keldarium::python::sync {

using group::Method;
using pylayer::MethodSpec;

// replication.cpp
extern const MethodSpec kExtractOpsSinceSpec;
Method extract_ops_since;
extern const MethodSpec kApplyOpsSpec;
Method apply_ops;
extern const MethodSpec kGetPeerWatermarkSpec;
Method get_peer_watermark;
extern const MethodSpec kSetPeerWatermarkSpec;
Method set_peer_watermark;
// conversation.cpp
extern const MethodSpec kSkillOutcomeCountSpec;
Method skill_outcome_count;
extern const MethodSpec kRecordTurnSpec;
Method record_turn;
extern const MethodSpec kRecentTurnsSpec;
Method recent_turns;
extern const MethodSpec kClearTurnsSpec;
Method clear_turns;
extern const MethodSpec kKnowledgeGapsSpec;
Method knowledge_gaps;
extern const MethodSpec kTaskAddSpec;
Method task_add;
extern const MethodSpec kTaskUpdateSpec;
Method task_update;
extern const MethodSpec kTaskListSpec;
Method task_list;
extern const MethodSpec kTaskGetSpec;
Method task_get;
extern const MethodSpec kTaskDeleteSpec;
Method task_delete;

}  // namespace keldarium::python::sync
