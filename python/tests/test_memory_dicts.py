"""The dicts of the memory methods: every key present, in its fixed order,
with its value type; absent optional fields as None."""

import pytest

from memory_support import axis, open_engine

JSON = object()  # any value json_to_py can make
OPT_STR = (str, type(None))
OPT_FLOAT = (float, type(None))

MEMORY = [
    ("rid", str), ("type", str), ("text", str), ("created_at", float), ("importance", float),
    ("valence", float), ("half_life", float), ("last_access", float), ("access_count", int),
    ("consolidation_status", str), ("storage_tier", str), ("consolidated_into", OPT_STR), ("metadata", JSON),
    ("namespace", str), ("certainty", float), ("domain", str), ("source", str), ("emotional_state", OPT_STR),
]
CONTRIBUTIONS = [
    ("similarity", float), ("decay", float), ("recency", float), ("importance", float),
    ("graph_proximity", float),
]
SCORES = [
    ("similarity", float), ("decay", float), ("recency", float), ("importance", float),
    ("graph_proximity", float), ("valence_multiplier", float), ("contributions", CONTRIBUTIONS),
]
RECALL_RESULT = [
    ("rid", str), ("type", str), ("text", str), ("created_at", float), ("importance", float),
    ("valence", float), ("score", float), ("scores", SCORES), ("why_retrieved", [str]), ("metadata", JSON),
    ("namespace", str), ("certainty", float), ("domain", str), ("source", str), ("emotional_state", OPT_STR),
]
DECAYED = [
    ("rid", str), ("text", str), ("type", str), ("original_importance", float), ("current_score", float),
    ("days_since_access", float),
]
LINKED_RECORD = [("rid", str), ("link_type", str), ("created_at", float), ("direction", str)]
LINK_RESULT = [("result", str), ("target_rid", str), ("link_type", str)]
LINK_FAILED = LINK_RESULT + [("error", str)]
REVISION = [
    ("revision_id", str), ("rid", str), ("revision_num", int), ("prior_text", str), ("prior_metadata", JSON),
    ("prior_importance", float), ("prior_valence", float), ("reason", str), ("applied_at", float),
    ("origin_actor", str),
]
CORRECTION = [("original_rid", str), ("corrected_rid", str), ("original_tombstoned", bool), ("revision_num", int)]
LIST_RECORDS = [("records", [MEMORY]), ("next_cursor", OPT_STR), ("limit", int)]
LIST_MEMORIES = [("memories", [MEMORY]), ("total", int), ("offset", int)]
AUDIT = [("window_floor", OPT_FLOAT), ("candidate_count", int), ("candidate_rids", [str])]
WEIGHTS = [
    ("w_sim", float), ("w_decay", float), ("w_recency", float), ("gate_tau", float), ("alpha_imp", float),
    ("keyword_boost", float), ("generation", int),
]


def check(value, shape):
    """Asserts that `value` has `shape`: a list of (key, shape) pairs for a
    dict in that key order, [shape] for a list of such values, a type or a
    tuple of types, or JSON for anything."""
    if shape is JSON:
        return
    if isinstance(shape, list) and shape and isinstance(shape[0], tuple):
        assert type(value) is dict
        assert list(value) == [key for key, _ in shape]
        for key, inner in shape:
            check(value[key], inner)
    elif isinstance(shape, list):
        assert type(value) is list
        for item in value:
            check(item, shape[0])
    elif shape is int:
        assert type(value) is int
    else:
        assert isinstance(value, shape) and (shape is bool or not isinstance(value, bool))


@pytest.fixture(scope="module")
def made():
    """One engine with a little of everything, and what each method returned."""
    db = open_engine()
    a = db.record("alpha", embedding=axis(0), metadata={"k": "v"}, emotional_state="calm")
    b = db.record("beta", embedding=axis(1), half_life=0.0)
    db.link(a, b, "supports")
    _, partial = db.record_with_links_partial(
        "gamma",
        [{"target_rid": a, "link_type": "advances"}, {"target_rid": a, "link_type": "advances"},
         {"target_rid": "", "link_type": "x"}],
        embedding=axis(2),
    )
    correction = db.correct(a, "why", new_text="alpha 2")
    fresh = open_engine()
    out = {
        "get": (db.get(a), MEMORY),
        "get (no emotional state)": (db.get(b), MEMORY),
        "chain_head": (db.chain_head("default"), MEMORY),
        "list_records": (db.list_records(limit=2), LIST_RECORDS),
        "list_records (last page)": (db.list_records(limit=10), LIST_RECORDS),
        "list_memories": (db.list_memories(), LIST_MEMORIES),
        "recall": (db.recall(query_embedding=axis(0))[0], RECALL_RESULT),
        "query": (db.query(embedding=axis(1))[0], RECALL_RESULT),
        "decay": (db.decay(0.5), [DECAYED]),
        "linked_records": (db.linked_records(a), [LINKED_RECORD]),
        "link_result inserted": (partial[0], LINK_RESULT),
        "link_result already_exists": (partial[1], LINK_RESULT),
        "link_result failed": (partial[2], LINK_FAILED),
        "history": (db.history(a), [REVISION]),
        "correct": (correction, CORRECTION),
        "audit_leak_candidates": (db.audit_leak_candidates(), AUDIT),
        "audit_leak_candidates (empty log)": (fresh.audit_leak_candidates(), AUDIT),
        "learned_weights": (db.learned_weights(), WEIGHTS),
    }
    db.close()
    fresh.close()
    return out


NAMES = [
    "get", "get (no emotional state)", "chain_head", "list_records", "list_records (last page)", "list_memories",
    "recall", "query", "decay", "linked_records", "link_result inserted", "link_result already_exists",
    "link_result failed", "history", "correct", "audit_leak_candidates", "audit_leak_candidates (empty log)",
    "learned_weights",
]


@pytest.mark.parametrize("name", NAMES)
def test_key_order_and_types(made, name):
    value, shape = made[name]
    if isinstance(shape, list) and not isinstance(shape[0], tuple):
        assert value, "the fixture must produce at least one item"
    check(value, shape)


def test_absent_optional_fields_are_none(made):
    plain = made["get (no emotional state)"][0]
    assert plain["emotional_state"] is None and plain["consolidated_into"] is None
    assert made["get"][0]["emotional_state"] == "calm"
    assert made["list_records (last page)"][0]["next_cursor"] is None
    assert made["list_records"][0]["next_cursor"] == made["list_records"][0]["records"][-1]["rid"]
    assert made["audit_leak_candidates (empty log)"][0]["window_floor"] is None
    assert made["link_result failed"][0]["error"] == "invalid input: link: target_rid must be non-empty"


def test_memory_dict_leaves_out_the_engine_side_fields():
    db = open_engine()
    rid = db.record("due", embedding=axis(0))
    db._conn.execute("UPDATE memories SET session_id = 's1', due_at = 1.0, temporal_kind = 'deadline' WHERE rid = ?1", (rid,))
    memory = db.get(rid)
    assert len(memory) == 18
    assert not {"session_id", "due_at", "temporal_kind"} & set(memory)
    db.close()
