"""The cognition methods of `Keldarium` besides conflicts: the lifecycle and
listings of stored triggers, trigger pruning, mined patterns and the
personality profile."""

import json

import numpy as np

import _keldarium_native as native
from memory_support import CLOSED, DIM, KEY, exact
import pytest

from rest_support import axis, insert_pattern, insert_trigger, open_engine


@pytest.fixture
def db():
    engine = open_engine()
    yield engine
    engine.close()


def test_trigger_lifecycle(db):
    insert_trigger(db, "t")
    assert db.acknowledge_trigger("t") is False
    assert db.get_pending_triggers()[0]["status"] == "pending"
    assert db.deliver_trigger("t") is True
    assert db.acknowledge_trigger("t") is True and db.acknowledge_trigger("t") is False
    assert db.act_on_trigger("t") is True
    assert db.dismiss_trigger("t") is False
    assert db.deliver_trigger("unknown") is False
    history = db.get_trigger_history()
    assert history[0]["status"] == "acted" and history[0]["acted_at"] is not None
    insert_trigger(db, "u")
    assert db.dismiss_trigger("u") is True


def test_trigger_listings(db):
    insert_trigger(db, "low", urgency=0.2)
    insert_trigger(db, "high", urgency=0.9, trigger_type="redundancy")
    insert_trigger(db, "done", status="acted")
    assert [t["trigger_id"] for t in db.get_pending_triggers()] == ["high", "low"]
    assert [t["trigger_id"] for t in db.get_pending_triggers(1)] == ["high"]
    assert {t["trigger_id"] for t in db.get_trigger_history()} == {"low", "high", "done"}
    assert [t["trigger_id"] for t in db.get_trigger_history("redundancy")] == ["high"]
    assert db.get_trigger_history("redundancy", 0) == []
    with pytest.raises(TypeError, match="^argument 'limit'"):
        db.get_pending_triggers(None)
    with pytest.raises(OverflowError):
        db.get_pending_triggers(-1)
    assert len(db.get_pending_triggers(2**64 - 1)) == 2


def test_prune_triggers(db):
    for i in range(3):
        insert_trigger(db, f"t{i}", urgency=i / 10)
    insert_trigger(db, "overdue", expires_in=-10)
    report = db.prune_triggers(max_pending=1)
    assert report == {"dry_run": True, "pending_before": 4, "expired_overdue": 1, "expired_over_cap": 2,
                      "pending_after": 1}
    assert len(db.get_pending_triggers()) == 4
    assert db.prune_triggers(np.bool_(False), 1)["pending_after"] == 1
    assert [t["trigger_id"] for t in db.get_pending_triggers()] == ["t2"]
    with pytest.raises(TypeError, match="^argument 'dry_run'"):
        db.prune_triggers(dry_run=1)


def test_patterns(db):
    assert db.get_patterns() == []
    insert_pattern(db, "p1", confidence=0.4)
    insert_pattern(db, "p2", pattern_type="entity_hub", confidence=0.8)
    assert [p["pattern_id"] for p in db.get_patterns()] == ["p2", "p1"]
    assert [p["pattern_id"] for p in db.get_patterns("entity_hub")] == ["p2"]
    assert db.get_patterns(status="stale") == [] and db.get_patterns(limit=1)[0]["pattern_id"] == "p2"


def test_personality(db):
    profile = db.get_personality()
    names = [t["trait_name"] for t in profile["traits"]]
    assert sorted(names) == ["attentiveness", "depth", "energy", "warmth"]
    assert db.set_personality_trait("warmth", 2) is True
    assert {t["trait_name"]: t["score"] for t in db.get_personality()["traits"]}["warmth"] == 1.0
    assert db.set_personality_trait("nonexistent", 0.5) is False
    derived = db.derive_personality()
    assert [t["trait_name"] for t in derived["traits"]] == ["warmth", "depth", "energy", "attentiveness"]
    with pytest.raises(TypeError, match="takes 0 positional arguments"):
        db.get_personality(1)
    with pytest.raises(TypeError, match="^argument 'score'"):
        db.set_personality_trait("warmth", "high")


# ---- think ------------------------------------------------------------------------------------------------

THINK = [
    ("triggers", [[("trigger_type", str), ("reason", str), ("urgency", float), ("source_rids", [str]),
                   ("suggested_action", str), ("context", dict)]]),
    ("consolidation_count", int), ("conflicts_found", int), ("patterns_new", int), ("patterns_updated", int),
    ("expired_triggers", int), ("personality_updated", bool), ("duration_ms", int),
]


def test_think_result_and_defaults(db):
    from test_memory_dicts import check

    for i in range(2):
        db.record(f"faded {i}", embedding=axis(i), importance=0.9, half_life=1.0)
    db._conn.execute("UPDATE memories SET last_access = last_access - 86400")
    result = db.think()
    check(result, THINK)
    assert result["triggers"] and result["personality_updated"] is True
    for config in (None, {}, {"unknown": object()}):
        check(db.think(config), THINK)
    assert db.think({"max_triggers": 0, "run_personality": np.bool_(False)})["triggers"] == []


THINK_CONFIG_ERRORS = [
    ("run_consolidation int", {"run_consolidation": 1}, TypeError),
    ("importance None", {"importance_threshold": None}, TypeError),
    ("max_triggers negative", {"max_triggers": -1}, OverflowError),
    ("max_triggers float", {"max_triggers": 2.0}, TypeError),
    ("consolidation_limit negative", {"consolidation_limit": -1}, OverflowError),
    ("early key first", {"decay_threshold": "x", "max_triggers": -1}, TypeError),
]


@pytest.mark.parametrize("config, error", [c[1:] for c in THINK_CONFIG_ERRORS], ids=[c[0] for c in THINK_CONFIG_ERRORS])
def test_think_config_errors(db, config, error):
    with pytest.raises(error):
        db.think(config)
    # Nothing ran: the cycle logs a "think" operation when it does.
    assert db._conn.execute("SELECT count(*) AS n FROM oplog WHERE op_type = 'think'").fetchone()["n"] == 0
    db.think()
    assert db._conn.execute("SELECT count(*) AS n FROM oplog WHERE op_type = 'think'").fetchone()["n"] == 1


def test_think_config_values(db):
    import collections

    assert db.think({"importance_threshold": 1, "min_active_memories": -5})["consolidation_count"] == 0
    calls = []
    lazy = collections.defaultdict(lambda: calls.append(1) or 3, {"max_triggers": 3})
    db.think(lazy)
    assert calls == []
    for wrong in ([], "config"):
        with pytest.raises(TypeError, match="^argument 'config'"):
            db.think(wrong)
    db.close()
    with pytest.raises(TypeError, match="^argument 'config'"):
        db.think([])
    for config in ({}, {"max_triggers": "x"}):
        with pytest.raises(RuntimeError, match=exact(CLOSED)):
            db.think(config)




@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_a_dismissed_trigger_is_not_raised_again_by_the_next_cycles(tmp_path, encrypted):
    path = str(tmp_path / "agent.db")
    db = open_engine(path, encrypted=encrypted)
    db.record("Maya's locker code at the pool is 4471", embedding=axis(3), importance=0.9)
    db.record("Maya's locker code at the pool is 4471 again", embedding=axis(3), importance=0.9)
    db.record("Tom's gym opens at six", embedding=axis(4), importance=0.9)
    db.think()

    def offered(engine):
        return {(t["trigger_type"], tuple(sorted(t["source_rids"]))) for t in engine.get_pending_triggers()}

    dismissed = offered(db)
    assert any(kind == "redundancy" for kind, _ in dismissed)
    for t in db.get_pending_triggers():
        assert db.dismiss_trigger(t["trigger_id"])
    db.think()
    assert not offered(db) & dismissed
    db.close()
    db = open_engine(path, encrypted=encrypted)
    db.think()
    assert not offered(db) & dismissed
    db.close()


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_a_trigger_about_a_forgotten_memory_is_no_longer_offered(encrypted):
    import json

    db = open_engine(encrypted=encrypted)
    twin = db.record("my locker code is 4471", embedding=axis(3), importance=0.9)
    db.record("my locker code is 4471 again", embedding=axis(3), importance=0.9)
    db.record("the gym opens at six", embedding=axis(4), importance=0.9)
    db.think()
    quoting = [t for t in db.get_pending_triggers() if twin in t["source_rids"]]
    assert quoting and "4471" in json.dumps(quoting[0]["context"])
    offered = {t["trigger_id"] for t in db.get_pending_triggers()}
    count = json.loads(db.session_digest())["pending_trigger_count"]
    assert db.forget(twin)
    hidden = {t["trigger_id"] for t in quoting}
    assert {t["trigger_id"] for t in db.get_pending_triggers()} == offered - hidden
    assert json.loads(db.session_digest())["pending_trigger_count"] == count - len(hidden)
    # The history still lists what happened.
    assert hidden <= {t["trigger_id"] for t in db.get_trigger_history()}
    # A replica decides the same whichever of the forget and the trigger
    # reaches it first.
    ops = db.extract_ops_since()
    for order in (ops, ops[::-1]):
        replica = open_engine(encrypted=not encrypted)
        for op in order:
            replica.apply_ops([op])
        assert {t["trigger_id"] for t in replica.get_pending_triggers()} == offered - hidden
        replica.close()
    db.close()


# Two notes saying the same thing make a redundancy suggestion; the third is
# apart from them.
TWINS = {"my locker code is 4471": 3, "my locker code is 4471 again": 3, "the gym opens at six": 4}


class TwinEmbedder:
    def encode(self, text):
        return axis(TWINS.get(text, 7))


def exchange(a, b):
    b.apply_ops(a.extract_ops_since(exclude_actor=b.actor_id, limit=10000))
    a.apply_ops(b.extract_ops_since(exclude_actor=a.actor_id, limit=10000))


def offered(db):
    return sorted((t["trigger_type"], tuple(sorted(t["source_rids"])), t["trigger_id"])
                  for t in db.get_pending_triggers())


# What the agent does with the suggestion it was offered, on the replica
# that offered it.
FATES = [
    ("left pending", []),
    ("delivered", ["deliver_trigger"]),
    ("acted on", ["deliver_trigger", "act_on_trigger"]),
    ("dismissed", ["dismiss_trigger"]),
]


@pytest.mark.parametrize("name,steps", FATES, ids=[f[0] for f in FATES])
def test_a_suggestion_two_replicas_made_is_offered_once(name, steps):
    a = native.Keldarium(":memory:", DIM, TwinEmbedder(), KEY)
    b = native.Keldarium(":memory:", DIM, TwinEmbedder())
    for text in TWINS:
        a.record(text, importance=0.9)
    exchange(a, b)
    # Each runs its cycle before it hears of the other's.
    for db in (a, b):
        db.think({"run_consolidation": False})
    made = [t for t in a.get_trigger_history() if t["trigger_type"] == "redundancy"]
    exchange(a, b)
    assert len([t for t in a.get_trigger_history() if t["trigger_type"] == "redundancy"]) == 2 * len(made) > 0

    # Each suggestion once, the same one on both replicas, and counted as
    # listed.
    shown = offered(a)
    assert offered(b) == shown
    assert len({(kind, sources) for kind, sources, _ in shown}) == len(shown)
    assert {t[0] for t in shown} >= {"redundancy"}
    for db in (a, b):
        assert db.stats()["pending_triggers"] == len(shown)
        assert json.loads(db.session_digest())["pending_trigger_count"] == len(shown)
        report = db.prune_triggers(dry_run=True, max_pending=100)
        assert report["pending_before"] == report["pending_after"] == len(shown)

    # Once the agent has handled it, the other replica's copy does not come
    # up in its place.
    first = next(t for t in shown if t[0] == "redundancy")
    for step in steps:
        assert getattr(b, step)(first[2]) is True
    exchange(a, b)
    still = [t for t in offered(a) if t[0] == "redundancy"]
    assert still == ([first] if not steps else [])
    assert offered(b) == offered(a)
    a.close()
    b.close()


@pytest.mark.parametrize("keys", [(None, None), (KEY, None), (KEY, KEY)], ids=["plain", "one sealed", "both sealed"])
def test_a_pattern_two_replicas_mined_is_shown_once(keys):
    a, b = (native.Keldarium(":memory:", DIM, TwinEmbedder(), key) for key in keys)
    for i in range(12):
        a.record(f"Weekly report {i} was filed by Tom.", importance=0.3)
    exchange(a, b)
    # Each mines before it hears of the other's patterns.
    for db in (a, b):
        db.think({"run_pattern_mining": True, "run_consolidation": False})
    exchange(a, b)

    def shown(db):
        return sorted((p["pattern_type"], p["context"]["dedup_key"], p["pattern_id"])
                      for p in db.get_patterns(status="active", limit=100))

    assert shown(a) and shown(b) == shown(a)
    assert len({(kind, key) for kind, key, _ in shown(a)}) == len(shown(a))
    assert a.stats()["active_patterns"] == b.stats()["active_patterns"] == len(shown(a))
    # Mining again confirms the one shown rather than bringing the other back.
    a.think({"run_pattern_mining": True, "run_consolidation": False})
    exchange(a, b)
    assert shown(a) == shown(b)
    a.close()
    b.close()


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_a_pattern_drawn_from_a_forgotten_memory_is_no_longer_shown(encrypted):
    # Five notes on one topic, a week apart, make a topic cluster whose
    # description quotes the most important of them, the locker note; with
    # ten reports written in the same hour of the week they make a temporal
    # cluster that names it as evidence.
    db = open_engine(encrypted=encrypted)
    notes = ["Maya's locker at the city pool is number 4471.",
             "Maya swims at the city pool on Tuesday evenings.",
             "Maya went swimming at the city pool on Tuesday.",
             "Maya swam forty laps at the city pool this Tuesday.",
             "Maya met her coach at the city pool on Tuesday."]
    rids = []
    for i, text in enumerate(notes):
        v = [0.0] * len(axis(0))
        v[5], v[6] = 1.0, 0.02 * i
        rids.append(db.record(text, embedding=v, importance=0.9 - 0.1 * i))
    for i, rid in enumerate(rids):
        db._conn.execute("UPDATE memories SET created_at = created_at - ?1 WHERE rid = ?2", (i * 7 * 86400, rid))
    reports = [db.record(f"Weekly report {i} was filed by Tom.", embedding=axis(20 + i), importance=0.3)
               for i in range(10)]
    db.think({"run_pattern_mining": True, "run_consolidation": False})
    shown = {p["pattern_id"]: p for p in db.get_patterns(limit=100)}
    quoting = {pid for pid, p in shown.items() if "4471" in p["description"]}
    naming = {pid for pid, p in shown.items() if rids[0] in p["evidence_rids"]}
    assert quoting and quoting < naming
    assert db.stats()["active_patterns"] == len(shown)

    assert db.forget(rids[0])
    kept = set(shown) - naming
    assert {p["pattern_id"] for p in db.get_patterns(limit=100)} == kept
    assert {p["pattern_id"] for p in db.get_patterns(status="active", limit=100)} == kept
    assert db.stats()["active_patterns"] == len(kept)

    # A replica shows the same whichever of the forget and the patterns
    # reaches it first.
    ops = db.extract_ops_since()
    for order in (ops, ops[::-1]):
        replica = open_engine(encrypted=not encrypted)
        for op in order:
            replica.apply_ops([op])
        assert {p["pattern_id"] for p in replica.get_patterns(limit=100)} == kept
        replica.close()

    # What the live memories still show is found again, drawn from them alone.
    db.think({"run_pattern_mining": True, "run_consolidation": False})
    found = db.get_patterns(limit=100)
    assert all(rids[0] not in p["evidence_rids"] and "4471" not in p["description"] for p in found)
    assert any(p["pattern_type"] == "temporal_cluster" and set(p["evidence_rids"]) == set(reports + rids[1:])
               for p in found)
    db.close()
