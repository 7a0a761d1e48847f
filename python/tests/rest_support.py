"""Shared pieces of the tests of the session, graph, housekeeping, conversation
and cognition groups: an engine with a little of everything those groups read,
built by code, and raw SQL helpers for rows that no Python method writes."""

import time

from memory_support import DIM, axis, open_engine


def insert_conflict(db, a, b, conflict_id="c1", entity="Alice", status="open"):
    """A conflict row as a detector would leave it (the detectors are not
    reachable from Python on their own)."""
    db._conn.execute(
        "INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, memory_b, entity, "
        "rel_type, detected_at, detected_by, detection_reason, hlc, origin_actor) "
        "VALUES (?1, 'preference', 'medium', ?2, ?3, ?4, ?5, NULL, ?6, 'test', 'because', x'00', 'a')",
        (conflict_id, status, a, b, entity, time.time()),
    )
    return conflict_id


def insert_gap(db, query, count, avg_top_score):
    """A recall-demand tally as `count` recalls of `query` would leave it."""
    db._conn.execute(
        "INSERT INTO recall_demand (query_norm, sample_text, count, sum_top_score, sum_results, last_seen) "
        "VALUES (?1, ?1, ?2, ?3, ?4, ?5)",
        (query, count, avg_top_score * count, 2 * count, time.time()),
    )


def insert_trigger(db, trigger_id, urgency=0.5, status="pending", trigger_type="decay_review", expires_in=3600.0):
    """A stored trigger as the think cycle's storage pass would leave it."""
    now = time.time()
    db._conn.execute(
        "INSERT INTO trigger_log (trigger_id, trigger_type, urgency, status, reason, suggested_action, context, "
        "created_at, expires_at, cooldown_key, hlc, origin_actor) "
        "VALUES (?1, ?2, ?3, ?4, 'why', 'do', '{\"b\": 1, \"a\": [2]}', ?5, ?6, ?1, x'00', 'a')",
        (trigger_id, trigger_type, urgency, status, now, now + expires_in),
    )
    return trigger_id


def insert_pattern(db, pattern_id, pattern_type="co_occurrence", confidence=0.7):
    db._conn.execute(
        "INSERT INTO patterns (pattern_id, pattern_type, confidence, description, context, first_seen, "
        "last_confirmed, hlc, origin_actor) VALUES (?1, ?2, ?3, 'seen together', '{\"k\": 1}', ?4, ?4, x'00', 'a')",
        (pattern_id, pattern_type, confidence, time.time()),
    )
    return pattern_id


def populated_engine():
    """An engine with a session, two memories about Alice, a relation, a
    procedure, a conflict, a turn, a task and a knowledge gap."""
    db = open_engine()
    session = db.session_start("default", "c", {"k": 1})
    a = db.record("Alice likes tea", embedding=axis(0), importance=0.9)
    b = db.record("Alice dislikes tea", embedding=axis(1), importance=0.9)
    db.relate("Alice", "Bob")
    db.record_procedural("brew tea", embedding=axis(2))
    insert_conflict(db, a, b)
    db.record_turn("default", "user", "hello")
    db.task_add("default", "write tests")
    insert_gap(db, "where is bob", 5, 0.1)
    insert_trigger(db, "t1")
    insert_pattern(db, "p1")
    return db, session, a, b


__all__ = [
    "DIM", "axis", "open_engine", "insert_conflict", "insert_gap", "insert_trigger", "insert_pattern",
    "populated_engine",
]
