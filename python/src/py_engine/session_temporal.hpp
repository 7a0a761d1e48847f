// The session and temporal group of `Keldarium`, shared between its files:
// session_temporal.cpp (sessions, temporal listings, entity views,
// procedural memories, and the group's one method table) and
// substitution.cpp (substitution categories and conflict reclassification),
// with the record converters those methods return.
#pragma once

#include <Python.h>

#include "engine/entity_profile.hpp"
#include "engine/procedural.hpp"
#include "engine/conflict_reclassify.hpp"
#include "engine/session.hpp"
#include "engine/substitution.hpp"
#include "py_engine/group.hpp"

namespace keldarium::python::session_temporal {

// Eleven keys, the session's metadata through json_to_py.
PyObject* session_to_dict(const Session& session);
PyObject* session_summary_to_dict(const SessionSummary& summary);
// Twelve keys; "domains" is a list of {"domain", "count"} dicts.
PyObject* entity_profile_to_dict(const EntityProfile& profile);
PyObject* relationship_depth_to_dict(const RelationshipDepth& depth);
// "domain", "count", "avg_effectiveness".
PyObject* procedural_stat_to_dict(const ProceduralStats& stats);
PyObject* reclassify_result_to_dict(const ReclassifyResult& result);
PyObject* substitution_category_to_dict(const SubstitutionCategory& category);
PyObject* substitution_member_to_dict(const SubstitutionMember& member);

using group::Method;
using pylayer::MethodSpec;

// substitution.cpp
extern const MethodSpec kReclassifyConflictSpec;
Method reclassify_conflict;
extern const MethodSpec kSubstitutionCategoriesSpec;
Method substitution_categories;
extern const MethodSpec kSubstitutionMembersSpec;
Method substitution_members;
extern const MethodSpec kLearnCategoryMembersSpec;
Method learn_category_members;
extern const MethodSpec kResetCategoryToSeedSpec;
Method reset_category_to_seed;

}  // namespace keldarium::python::session_temporal
