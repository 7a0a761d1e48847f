"""The dicts of the session, graph, housekeeping, conversation and cognition
groups: every key present, in its fixed order, with its value type; absent
optional fields as None."""

import pytest

from rest_support import axis, populated_engine
from test_memory_dicts import JSON, MEMORY, OPT_FLOAT, OPT_STR, RECALL_RESULT, check

SESSION = [
    ("session_id", str), ("namespace", str), ("client_id", str), ("status", str), ("started_at", float),
    ("ended_at", OPT_FLOAT), ("summary", OPT_STR), ("avg_valence", OPT_FLOAT), ("memory_count", int),
    ("topics", [str]), ("metadata", JSON),
]
SESSION_SUMMARY = [
    ("session_id", str), ("duration_secs", float), ("memory_count", int), ("avg_valence", float),
    ("topics", [str]),
]
ENTITY_PROFILE = [
    ("entity", str), ("entity_type", str), ("mention_count", int), ("session_count", int),
    ("domains", [[("domain", str), ("count", int)]]), ("avg_valence", float), ("valence_trend", float),
    ("dominant_emotion", OPT_STR), ("interaction_frequency", float), ("last_mentioned_at", float),
    ("first_seen", float), ("window_days", float),
]
RELATIONSHIP_DEPTH = [
    ("entity", str), ("entity_type", str), ("sessions_together", int), ("memories_mentioning", int),
    ("avg_valence", float), ("domains_spanning", [str]), ("relationship_types", [str]), ("connection_count", int),
    ("depth_score", float), ("first_seen", float), ("last_seen", float), ("interaction_frequency", float),
]
PROCEDURAL_STAT = [("domain", str), ("count", int), ("avg_effectiveness", float)]
EDGE = [("edge_id", str), ("src", str), ("dst", str), ("rel_type", str), ("weight", float)]
ENTITY = [("name", str), ("entity_type", str), ("first_seen", float), ("last_seen", float), ("mention_count", int)]
TURN = [("role", str), ("content", str), ("created_at", float)]
TASK = [
    ("id", str), ("namespace", str), ("title", str), ("status", str), ("priority", str), ("parent_id", OPT_STR),
    ("created_at", float), ("updated_at", float),
]
KNOWLEDGE_GAP = [
    ("query", str), ("count", int), ("avg_top_score", float), ("avg_results", float), ("last_seen", float),
]
CONFLICT = [
    ("conflict_id", str), ("conflict_type", str), ("priority", str), ("status", str), ("memory_a", str),
    ("memory_b", str), ("entity", OPT_STR), ("rel_type", OPT_STR), ("detected_at", float), ("detected_by", str),
    ("detection_reason", str), ("resolved_at", OPT_FLOAT), ("resolved_by", OPT_STR), ("strategy", OPT_STR),
    ("winner_rid", OPT_STR), ("resolution_note", OPT_STR),
]
PERSISTED_TRIGGER = [
    ("trigger_id", str), ("trigger_type", str), ("urgency", float), ("status", str), ("reason", str),
    ("suggested_action", str), ("source_rids", [str]), ("context", JSON), ("created_at", float),
    ("delivered_at", OPT_FLOAT), ("acknowledged_at", OPT_FLOAT), ("acted_at", OPT_FLOAT), ("expires_at", OPT_FLOAT),
]
PATTERN = [
    ("pattern_id", str), ("pattern_type", str), ("status", str), ("confidence", float), ("description", str),
    ("evidence_rids", [str]), ("entity_names", [str]), ("context", JSON), ("first_seen", float),
    ("last_confirmed", float), ("occurrence_count", int),
]
PERSONALITY = [
    ("traits", [[("trait_name", str), ("score", float), ("confidence", float), ("sample_count", int),
                 ("updated_at", float)]]),
    ("updated_at", float),
]
PRUNE = [
    ("dry_run", bool), ("pending_before", int), ("expired_overdue", int), ("expired_over_cap", int),
    ("pending_after", int),
]
REPAIR = [
    ("dry_run", bool), ("scanned", int), ("artifacts_found", int), ("repaired", int),
    ("skipped_concurrent_modification", int), ("stripped_bytes", int), ("sample_rids", [str]),
    ("errors", [[("rid", str), ("message", str)]]),
]
RECALIBRATION = [
    ("dry_run", bool), ("scanned", int), ("adjusted", int), ("total_drift", float), ("sample_rids", [str]),
]
SUBSTITUTION_CATEGORY = [("id", str), ("name", str), ("conflict_mode", str), ("status", str), ("member_count", int)]
SUBSTITUTION_MEMBER = [
    ("id", str), ("category_name", str), ("token_normalized", str), ("token_display", str), ("confidence", float),
    ("source", str), ("status", str),
]
BURNDOWN = [
    ("dry_run", bool), ("open_before", int), ("auto_resolved", int), ("routed_to_operator", int),
    ("sample_resolved", [str]), ("errors", [str]),
]
RECLASSIFY = [
    ("conflict_id", str), ("old_type", str), ("new_type", str),
    ("learned_members", [[("token", str), ("category_name", str), ("is_new", bool)]]), ("category_created", OPT_STR),
]
RESOLVE = [
    ("conflict_id", str), ("strategy", str), ("winner_rid", OPT_STR), ("loser_tombstoned", bool),
    ("new_memory_rid", OPT_STR),
]
AUTO_RELATE = [("dry_run", bool), ("pairs_considered", int), ("edges_upserted", int)]
SPLIT = [
    ("dry_run", bool), ("episodes_scanned", int), ("episodes_split", int), ("atomic_facts_created", int),
    ("sample_parent_rids", [str]), ("errors", [str]),
]


@pytest.fixture(scope="module")
def made():
    """One populated engine and what each method returned, with the shape
    its result must have."""
    db, session, a, _ = populated_engine()
    db.record("Alice will visit", embedding=axis(3), importance=0.9)
    db._conn.execute("UPDATE memories SET due_at = strftime('%s','now') + 3600 WHERE text = 'Alice will visit'")
    db._conn.execute("UPDATE memories SET last_access = last_access - 90 * 86400")
    out = {
        "active_session": (db.active_session("default", "c"), SESSION),
        "session_history": (db.session_history("default", "c"), [SESSION]),
        "session_end": (db.session_end(session), SESSION_SUMMARY),
        "stale": (db.stale(), [MEMORY]),
        "upcoming": (db.upcoming(), [MEMORY]),
        "entity_profile": (db.entity_profile("Alice"), ENTITY_PROFILE),
        "relationship_depth": (db.relationship_depth("Alice"), RELATIONSHIP_DEPTH),
        "surface_procedural": (db.surface_procedural(axis(2)), [RECALL_RESULT]),
        "procedural_stats": (db.procedural_stats(), [PROCEDURAL_STAT]),
        "get_edges": (db.get_edges("Alice"), [EDGE]),
        "search_entities": (db.search_entities(), [ENTITY]),
        "recent_turns": (db.recent_turns("default"), [TURN]),
        "task_list": (db.task_list("default"), [TASK]),
        "knowledge_gaps": (db.knowledge_gaps(), [KNOWLEDGE_GAP]),
        "get_conflicts": (db.get_conflicts(), [CONFLICT]),
        "get_conflict": (db.get_conflict("c1"), CONFLICT),
        "auto_relate": (db.auto_relate(), AUTO_RELATE),
        "split_oversized_episodes": (db.split_oversized_episodes(), SPLIT),
        "get_pending_triggers": (db.get_pending_triggers(), [PERSISTED_TRIGGER]),
        "get_trigger_history": (db.get_trigger_history(), [PERSISTED_TRIGGER]),
        "get_patterns": (db.get_patterns(), [PATTERN]),
        "get_personality": (db.get_personality(), PERSONALITY),
        "derive_personality": (db.derive_personality(), PERSONALITY),
        "prune_triggers": (db.prune_triggers(), PRUNE),
        "substitution_categories": (db.substitution_categories(), [SUBSTITUTION_CATEGORY]),
        "auto_resolve_conflicts": (db.auto_resolve_conflicts(), BURNDOWN),
        "repair_tool_call_artifacts": (db.repair_tool_call_artifacts(), REPAIR),
        "recalibrate_unused_importance": (db.recalibrate_unused_importance(), RECALIBRATION),
    }
    db.learn_category_members("drinks", [("tea", 0.9)])
    out["substitution_members"] = (db.substitution_members("drinks"), [SUBSTITUTION_MEMBER])
    out["reclassify_conflict"] = (db.reclassify_conflict("c1", "minor"), RECLASSIFY)
    out["resolve_conflict"] = (db.resolve_conflict("c1", "keep_a", a), RESOLVE)
    out["task_get"] = (db.task_get(out["task_list"][0][0]["id"]), TASK)
    yield out
    db.close()


NAMES = [
    "active_session", "session_history", "session_end", "stale", "upcoming", "entity_profile",
    "relationship_depth", "surface_procedural", "procedural_stats", "get_edges", "search_entities",
    "recent_turns", "task_list", "task_get", "knowledge_gaps", "get_conflicts", "get_conflict", "auto_relate",
    "split_oversized_episodes", "get_pending_triggers", "get_trigger_history", "get_patterns", "get_personality",
    "derive_personality", "prune_triggers", "repair_tool_call_artifacts", "recalibrate_unused_importance",
    "substitution_categories", "substitution_members", "auto_resolve_conflicts", "reclassify_conflict",
    "resolve_conflict",
]


@pytest.mark.parametrize("name", NAMES)
def test_key_order_and_types(made, name):
    value, shape = made[name]
    if isinstance(shape, list) and not isinstance(shape[0], tuple):
        assert value, f"{name} returned nothing to check"
    check(value, shape)


def test_absent_optional_fields_are_none(made):
    active = made["active_session"][0]
    assert active["ended_at"] is None and active["summary"] is None and active["avg_valence"] is None
    assert active["metadata"] == {"k": 1}
    conflict = made["get_conflict"][0]
    assert [conflict[k] for k in ("rel_type", "resolved_at", "resolved_by", "strategy", "winner_rid",
                                  "resolution_note")] == [None] * 6
    assert made["task_get"][0]["parent_id"] is None
    trigger = made["get_pending_triggers"][0][0]
    assert trigger["delivered_at"] is None and trigger["acted_at"] is None
    assert trigger["context"] == {"a": [2], "b": 1} and list(trigger["context"]) == ["a", "b"]
