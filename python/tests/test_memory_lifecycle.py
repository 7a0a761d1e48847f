"""Changing stored memories from Python, with encryption at rest off and on:
`forget`, `correct` with its revision `history`, and the `decay` report;
and what an encrypted database file holds after a correction."""

import json
import math
import os
import struct
import time
import uuid

import _keldarium_native as native
import pytest

from memory_support import CLOSED, axis, exact, open_engine, rows

NO_REASON = (
    "invalid input: correct: `reason` is required and must be non-empty; the audit trail is load-bearing"
)
NO_CHANGE = (
    "invalid input: correct: at least one of `new_text` / `metadata_merge` / `new_importance` / "
    "`new_valence` must be supplied; a correction with no changes is a no-op"
)


@pytest.fixture(params=[False, True], ids=["plain", "encrypted"])
def db(request):
    k = open_engine(encrypted=request.param)
    yield k
    k.close()


def op_types(db):
    return [r[0] for r in rows(db, "SELECT op_type FROM oplog ORDER BY rowid")]


def test_forget(db):
    rid = db.record("to forget", embedding=axis(0))
    kept = db.record("kept", embedding=axis(0))
    other = db.record("linked", embedding=axis(1))
    db.link(rid, other, "supports")
    db.link(other, rid, "advances")
    assert db.forget(rid) is True
    assert db.forget(rid) is False
    assert db.forget("no-such-id") is False
    assert op_types(db).count("forget") == 1
    assert db.get(rid)["consolidation_status"] == "tombstoned"
    recalled = [r["rid"] for r in db.recall(query_embedding=axis(0), skip_reinforce=True)]
    assert recalled[0] == kept and rid not in recalled
    assert sorted(r[0] for r in rows(db, "SELECT status FROM record_links")) == [
        "broken_source_forgotten",
        "broken_target_forgotten",
    ]
    stats = db.stats()
    assert (stats["active_memories"], stats["tombstoned_memories"]) == (2, 1)


def test_vec_index_entries_counts_what_recall_can_find(db):
    # Each step changes the vectors recall searches; the count follows them
    # whether the vector waits in the buffer or was folded into the index.
    a, b, c = (db.record(t, embedding=axis(i)) for i, t in enumerate(["alpha", "beta", "gamma"]))
    steps = [
        (lambda: db.forget(a), 2),
        (lambda: db.archive(b), 1),
        (lambda: db.hydrate(b), 2),
        (lambda: db.rebuild_vec_index(), 2),
        (lambda: db.forget(c), 1),
        (lambda: db.archive(b), 0),
        (lambda: db.record("delta", embedding=axis(3)), 1),
    ]
    for step, (change, searchable) in enumerate(steps):
        change()
        assert db.stats()["vec_index_entries"] == searchable, step


def test_a_damaged_archived_vector_leaves_recall_working(db):
    # Recall and the cognition cycle compare archived memories through their
    # stored vectors; one that no longer decodes is left out of that
    # comparison instead of failing every call, and its hydrate reports it.
    kept = db.record("the tea kettle", embedding=axis(0), importance=0.9)
    damaged = db.record("the coffee pot", embedding=axis(0), importance=0.9)
    hot = db.record("the garden hose", embedding=axis(1))
    assert db.archive(kept) and db.archive(damaged)
    db._conn.execute("UPDATE memories SET embedding = zeroblob(40) WHERE rid = ?1", (damaged,))
    for query, wanted in [(axis(0), kept), (axis(1), hot)]:
        recalled = [r["rid"] for r in db.recall(query_embedding=query, skip_reinforce=True)]
        assert wanted in recalled and damaged not in recalled
    assert [r["rid"] for r in db.recall_with_response(query_embedding=axis(0))["results"]][:1] == [kept]
    # The cognition cycle compares the newest memories by their vectors too.
    db.think()
    assert json.loads(db.run_maintenance_cycle())["errors"] == []
    damage = "decrypt failed" if db.is_encrypted else "zstd decompression failed"
    with pytest.raises(RuntimeError, match=damage):
        db.hydrate(damaged)
    assert db.get(damaged)["storage_tier"] == "cold"
    assert db.hydrate(kept) and db.get(kept)["storage_tier"] == "hot"


def test_a_damaged_archived_vector_does_not_hold_back_a_peers_operations(db):
    # A peer hydrates a memory whose archived vector is damaged here: the
    # memory turns hot without it (for the embedder to make again) and the
    # peer's later operations apply, instead of the hydrate failing every
    # delivery from then on.
    rid = db.record("the tea kettle", embedding=axis(0))
    other = db.record("the garden hose", embedding=axis(1))
    assert db.archive(rid)
    peer = open_engine()
    try:
        peer.apply_ops(db.extract_ops_since(limit=100))
        db._conn.execute("UPDATE memories SET embedding = zeroblob(40) WHERE rid = ?1", (rid,))
        assert peer.hydrate(rid) and peer.forget(other)
        ops = peer.extract_ops_since(exclude_actor=db.actor_id, limit=100)
        assert db.apply_ops(ops)["ops_applied"] == len(ops) == 2
    finally:
        peer.close()
    assert db.get(rid)["storage_tier"] == "hot"
    assert db.get(other)["consolidation_status"] == "tombstoned"
    assert rows(db, "SELECT embedding IS NULL FROM memories WHERE rid = ?1", (rid,)) == [(1,)]


def test_correct_and_history(db):
    rid = db.record("first text", embedding=axis(0), importance=0.4, valence=0.1, metadata={"a": 1, "b": 2})
    one = db.correct(rid, "fix the text", new_text="second text", metadata_merge={"b": 3, "c": None})
    assert one == {"original_rid": rid, "corrected_rid": rid, "original_tombstoned": False, "revision_num": 1}
    two = db.correct(rid, "  re-rate  ", new_importance=0.9, new_valence=-0.5)
    assert two["revision_num"] == 2 and two["corrected_rid"] == two["original_rid"] == rid
    three = db.correct(rid, "empty merge counts", metadata_merge={})
    assert three["revision_num"] == 3

    m = db.get(rid)
    assert (m["text"], m["importance"], m["valence"]) == ("second text", 0.9, -0.5)
    assert m["metadata"] == {"a": 1, "b": 3, "c": None}
    history = db.history(rid)
    assert [h["revision_num"] for h in history] == [1, 2, 3]
    assert [h["prior_text"] for h in history] == ["first text", "second text", "second text"]
    assert history[0]["prior_metadata"] == {"a": 1, "b": 2}
    assert (history[0]["prior_importance"], history[0]["prior_valence"]) == (0.4, 0.1)
    assert history[1]["prior_metadata"] == {"a": 1, "b": 3, "c": None}
    assert [h["reason"] for h in history] == ["fix the text", "re-rate", "empty merge counts"]
    assert all(h["rid"] == rid and h["origin_actor"] == db.actor_id for h in history)
    assert op_types(db).count("correct") == 3
    assert db.history("no-such-id") == []


def test_correct_replaces_metadata_that_is_not_an_object(db):
    rid = db.record_batch([{"text": "t", "embedding": axis(0), "metadata": [1, 2]}])[0]
    db.correct(rid, "why", metadata_merge={"k": "v"})
    assert db.get(rid)["metadata"] == {"k": "v"}


# (arguments after the id, exception type, message pattern)
CORRECT_ERRORS = [
    ({"reason": "   ", "new_text": "x"}, RuntimeError, exact(NO_REASON)),
    ({"reason": "", "new_text": "x"}, RuntimeError, exact(NO_REASON)),
    ({"reason": "   "}, RuntimeError, exact(NO_REASON)),
    ({"reason": "why"}, RuntimeError, exact(NO_CHANGE)),
    ({"reason": "why", "new_text": None, "metadata_merge": None}, RuntimeError, exact(NO_CHANGE)),
    ({"reason": "why", "new_importance": math.inf}, RuntimeError, r"^invalid input: correct: `new_importance`"),
    ({"reason": "why", "new_valence": math.nan}, RuntimeError, r"^invalid input: correct: `new_valence`"),
    ({"reason": "why", "metadata_merge": "text"}, TypeError, r"^argument 'metadata_merge': "),
    ({"reason": "why", "metadata_merge": {1: 2}}, TypeError, r"^argument 'metadata_merge': dict keys must be str"),
    ({"reason": "why", "new_importance": "high"}, TypeError, r"^argument 'new_importance': "),
    ({"reason": None, "new_text": "x"}, TypeError, r"^argument 'reason': "),
    ({"new_text": "x"}, TypeError, r"missing 1 required positional argument: 'reason'"),
]


@pytest.mark.parametrize("kwargs,error,pattern", CORRECT_ERRORS)
def test_correct_refusals_change_nothing(db, kwargs, error, pattern):
    rid = db.record("original", embedding=axis(0), importance=0.4)
    before = db.get(rid)
    with pytest.raises(error, match=pattern):
        db.correct(rid, **kwargs)
    assert db.get(rid) == before and db.history(rid) == []
    assert "correct" not in op_types(db)


def test_correct_of_an_unknown_id(db):
    with pytest.raises(RuntimeError, match=r"^memory not found: .*no-such-id$"):
        db.correct("no-such-id", "why", new_text="x")


def test_correct_of_an_unknown_id_names_the_memory(db):
    with pytest.raises(RuntimeError, match=exact("memory not found: memory: no-such-id")):
        db.correct("no-such-id", "why", new_text="x")


def test_decay(db):
    conn = db._conn
    stale = db.record("stale", embedding=axis(0), importance=0.8, half_life=3600.0)
    fresh = db.record("fresh", embedding=axis(1), importance=0.8)
    never = db.record("no half-life", embedding=axis(2), importance=0.8, half_life=0.0, memory_type="semantic")
    gone = db.record("gone", embedding=axis(3), half_life=0.0)
    db.forget(gone)
    # Ten half-lives since the last access.
    conn.execute("UPDATE memories SET last_access = last_access - 36000.0 WHERE rid = ?1", (stale,))

    listed = {d["rid"]: d for d in db.decay()}
    assert set(listed) == {stale, never}
    assert listed[stale]["text"] == "stale" and listed[never]["type"] == "semantic"
    # The seconds that pass between the update and the report decay it a little further.
    assert listed[stale]["current_score"] == pytest.approx(0.8 / 1024, rel=1e-3)
    assert listed[stale]["days_since_access"] == pytest.approx(36000.0 / 86400, rel=1e-3)
    assert (listed[never]["current_score"], listed[never]["original_importance"]) == (0.0, 0.8)
    # Strictly below the threshold: a score of exactly 0 is not below 0.
    assert [d["rid"] for d in db.decay(0.0)] == []
    assert [d["rid"] for d in db.decay(1e-12)] == [never]
    assert {d["rid"] for d in db.decay(threshold=1.0)} == {stale, fresh, never}
    with pytest.raises(TypeError, match="^argument 'threshold'"):
        db.decay(None)


def test_closed_object(db):
    rid = db.record("x", embedding=axis(0))
    db.close()
    with pytest.raises(TypeError, match="^argument 'metadata_merge'"):
        db.correct(rid, "why", metadata_merge=[])
    calls = [
        lambda: db.forget(rid),
        lambda: db.correct(rid, "why", new_text="y"),
        lambda: db.history(rid),
        lambda: db.decay(),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match=exact(CLOSED)):
            call()


def file_bytes(folder):
    data = b""
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            data += f.read()
    return data


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_database_file_after_a_correction(tmp_path, encrypted):
    old, new = b"zebra-plan-4471", b"quokka-plan-9083"
    db = open_engine(str(tmp_path / "memories.db"), encrypted=encrypted)
    rid = db.record(f"the {old.decode()} is final", embedding=axis(0), metadata={"code": old.decode()})
    db.correct(rid, "plans changed", new_text=f"the {new.decode()} replaces it", metadata_merge={"c": new.decode()})
    assert new.decode() in db.get(rid)["text"]
    while_open = file_bytes(tmp_path)
    db.close()
    after_close = file_bytes(tmp_path)
    for data in (while_open, after_close):
        # Without encryption both texts are there in the clear (the row and
        # the revision), so the search itself is sound.
        assert (old in data, new in data) == ((False, False) if encrypted else (True, True))


# ---- forgetting a consolidation summary hands its members back ----


def _nothing(db, members, summary):
    pass


def _forget_first_member(db, members, summary):
    db.forget(members[0])


def _correct_first_member(db, members, summary):
    db.correct(members[0], "the agent rated it again", new_importance=0.7)


def _membership_of_an_older_build(db, members, summary):
    # Builds before the prior importance was kept left it empty.
    db._conn.execute("UPDATE consolidation_members SET prior_importance = NULL")


FORGET_SUMMARY_CASES = [
    # what happens between the consolidation and the forget of the summary; what the first member ends as
    ("untouched", _nothing, "active"),
    ("member forgotten meanwhile", _forget_first_member, "tombstoned"),
    ("member corrected meanwhile", _correct_first_member, "active"),
    ("membership of an older build", _membership_of_an_older_build, "active"),
]


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("what,between,first_status", FORGET_SUMMARY_CASES, ids=[c[0] for c in FORGET_SUMMARY_CASES])
def test_forgetting_a_summary_hands_its_members_back(tmp_path, encrypted, what, between, first_status):
    path = str(tmp_path / "memories.db")
    db = open_engine(path, encrypted=encrypted)
    # Importances whose factor cannot be divided away exactly.
    texts = [("alice takes her tea with lemon", 0.93), ("alice likes lemon in her tea", 0.97)]
    members = [db.record(t, embedding=axis(2), importance=i) for t, i in texts]
    other = db.record("the printer on floor two is broken", embedding=axis(5))
    before = {rid: db.get(rid)["importance"] for rid in members}
    [outcome] = native.consolidate(db)
    summary = outcome["consolidated_rid"]
    assert sorted(outcome["source_rids"]) == sorted(members)
    between(db, members, summary)
    # A member's forget has taken the summary quoting it with it already.
    assert db.forget(summary) is (what != "member forgotten meanwhile")

    def check(db):
        assert db.get(summary)["consolidation_status"] == "tombstoned"
        for n, rid in enumerate(members):
            got = db.get(rid)
            status = first_status if n == 0 else "active"
            assert (got["consolidation_status"], got["consolidated_into"]) == (
                status, None if status == "active" else summary), what
            want = before[rid] if status == "active" else before[rid] * 0.3
            if n == 0 and what == "member corrected meanwhile":
                want = 0.7
            if what == "membership of an older build":
                want = before[rid] * 0.3 / 0.3  # the factor undone, to the last bit it can be
            assert got["importance"] == want, what
        # Ordinary recall finds what the members said again.
        found = [h["rid"] for h in db.recall(query_embedding=axis(2), top_k=5)]
        live = [rid for n, rid in enumerate(members) if n > 0 or first_status == "active"]
        assert sorted(r for r in found if r != other) == sorted(live), what

    check(db)
    # Forgetting it again hands nothing back a second time.
    assert db.forget(summary) is False
    check(db)
    db.close()
    db = open_engine(path, encrypted=encrypted)
    check(db)
    db.close()


def _forget_member(db, member, other):
    assert db.forget(member) is True


def _member_loses_a_conflict(db, member, other):
    _lose_a_conflict(db, member, other)


# A summary quotes its members' texts. Once one of them is forgotten (by the
# user, or by losing a conflict), the summary would keep telling it: it is
# forgotten too, and hands the other members back, so what they said is
# recalled from them again.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("how", [_forget_member, _member_loses_a_conflict], ids=["forgotten", "lost-a-conflict"])
def test_forgetting_a_summarised_memory_takes_the_summary_quoting_it(tmp_path, encrypted, how):
    path = str(tmp_path / "memories.db")
    db = open_engine(path, encrypted=encrypted)
    texts = [("maya's locker code at the pool is 4471", 0.9), ("maya swims at the pool on tuesdays", 0.8),
             ("maya swims forty laps at the pool", 0.7)]
    members = [db.record(t, embedding=axis(2), importance=i) for t, i in texts]
    other = db.record("tom bakes sourdough on sundays", embedding=axis(5))
    before = [db.get(m)["importance"] for m in members]
    [outcome] = native.consolidate(db)
    summary = outcome["consolidated_rid"]
    assert "4471" in db.get(summary)["text"]
    how(db, members[0], other)

    def state(db):
        return {rid: (db.get(rid)["consolidation_status"], db.get(rid)["consolidated_into"], db.get(rid)["importance"])
                for rid in [*members, summary, other]}

    want = state(db)
    assert {rid: s[0] for rid, s in want.items()} == {
        members[0]: "tombstoned", members[1]: "active", members[2]: "active", summary: "tombstoned",
        other: "active"}
    assert [want[m][2] for m in members[1:]] == before[1:]
    hits = db.recall(query_embedding=axis(2), top_k=5)
    assert sorted(h["rid"] for h in hits if h["rid"] != other) == sorted(members[1:])
    assert not any("4471" in h["text"] for h in db.recall(query_embedding=axis(2), top_k=5))
    ops = db.extract_ops_since()
    db.close()
    db = open_engine(path, encrypted=encrypted)
    assert state(db) == want
    db.close()
    # Replicas end the same whatever order the operations reach them in.
    for order in (ops, ops[::-1]):
        replica = open_engine(encrypted=encrypted)
        for op in order:
            replica.apply_ops([op])
        got = state(replica)
        assert {rid: s[:2] for rid, s in got.items()} == {rid: s[:2] for rid, s in want.items()}
        replica.close()


class _AlongTheirCluster:
    """The replica's embedder: each text along the axis its cluster was recorded on."""

    def encode(self, text):
        return axis(2 if "tea" in text else 3)


# Versions before members were handed back left them consolidated into the
# summary they forgot (also when such a version opened a file this one had
# used). Opening the file hands them back, as the summary's "forget" does on
# every replica it reaches, so the file and its replicas agree; a member
# forgotten since stays forgotten, and a summary tombstoned with no forget in
# the log keeps its members, as on a replica.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_members_a_summary_forgotten_by_an_earlier_version_kept_come_back_at_open(tmp_path, encrypted):
    path = str(tmp_path / "memories.db")
    db = open_engine(path, encrypted=encrypted)
    clusters = [[("alice takes her tea with lemon", 0.93), ("alice likes lemon in her tea", 0.97),
                 ("alice wants lemon with her tea", 0.71)],
                [("bo takes the 7:40 ferry to work", 0.6), ("bo rides the early ferry", 0.8)]]
    members = [[db.record(t, embedding=axis(n + 2), importance=i) for t, i in texts]
               for n, texts in enumerate(clusters)]
    outcomes = native.consolidate(db)
    summaries = [next(o["consolidated_rid"] for o in outcomes if set(o["source_rids"]) == set(group))
                 for group in members]
    # The member's forget takes the first summary, which quotes it, along.
    assert db.forget(members[0][2])
    assert db.get(summaries[0])["consolidation_status"] == "tombstoned"
    assert db.forget(summaries[1])
    # What the earlier version left: the members still consolidated, and the
    # second summary tombstoned without a forget in the log.
    for summary, group in zip(summaries, members):
        for rid in group:
            db._conn.execute("UPDATE memories SET consolidation_status = 'consolidated', consolidated_into = ?1, "
                             "importance = importance * 0.3 WHERE rid = ?2 AND consolidation_status = 'active'",
                             (summary, rid))
    db._conn.execute("DELETE FROM oplog WHERE op_type = 'forget' AND target_rid = ?1", (summaries[1],))
    ops = db.extract_ops_since()
    db.close()

    replica = open_engine(encrypted=encrypted, embedder=_AlongTheirCluster())
    replica.apply_ops(ops)
    db = open_engine(path, encrypted=encrypted)
    deadline = time.monotonic() + 30  # the replica embeds what it received in the background
    while (rows(replica, "SELECT rid FROM memories WHERE embedding IS NULL AND consolidation_status = 'active'")
           and time.monotonic() < deadline):
        time.sleep(0.02)
    for engine in (db, replica):
        got = [[(engine.get(rid)["consolidation_status"], engine.get(rid)["importance"]) for rid in group]
               for group in members]
        assert got == [[("active", 0.93), ("active", 0.97), ("tombstoned", 0.71 * 0.3)],
                       [("consolidated", 0.6 * 0.3), ("consolidated", 0.8 * 0.3)]]
        found = {h["rid"] for h in engine.recall(query_embedding=axis(2), top_k=5, skip_reinforce=True)}
        assert found & set(members[0] + members[1]) == set(members[0][:2])
    db.close()
    db = open_engine(path, encrypted=encrypted)
    assert [db.get(rid)["consolidation_status"] for rid in members[0]] == ["active", "active", "tombstoned"]
    replica.close()

    # An engine open on the file while an earlier version strands the members
    # again and this version then opens the file and writes: it reads the
    # members back as well, though the opener also logged a record since.
    def found(engine):
        hits = engine.recall(query_embedding=axis(2), top_k=5, skip_reinforce=True)
        return {h["rid"] for h in hits} & set(members[0])

    earlier = open_engine(path, encrypted=encrypted)
    earlier._conn.execute("UPDATE memories SET consolidation_status = 'consolidated', consolidated_into = ?1, "
                          "importance = importance * 0.3 WHERE consolidation_status = 'active' AND rid IN (?2, ?3)",
                          (summaries[0], members[0][0], members[0][1]))
    earlier.close()
    assert found(db) == set()
    opener = open_engine(path, encrypted=encrypted)
    opener.record("the printer on floor two is broken", embedding=axis(5))
    opener.close()
    assert found(db) == set(members[0][:2])
    db.close()


# ---- what only a forgotten memory said is no longer asserted ----

BORN = "Maya Chen was born in Lisbon."
WORKS = "Maya Chen works at Calloway Inc."
BORN_TOO = "As her passport shows, Maya Chen was born in Lisbon."


def materialized(db):
    """Waits until the records' entities, links and claims are written."""
    for _ in range(1000):
        if not rows(db, "SELECT 1 FROM oplog WHERE applied = 0 AND op_type LIKE 'materialize%'"):
            return db
        time.sleep(0.01)
    raise AssertionError("the records were not materialized")


def settled(db, want, seconds=10.0):
    """What `asserted` says once it says `want`, or after `seconds`: the
    materializer marks a row applied before it hands the row's claims to the
    in-memory graph, so for a moment after the mark recall may not reach
    through them yet."""
    deadline = time.monotonic() + seconds
    while True:
        got = asserted(db)
        if got == want or time.monotonic() > deadline:
            return got
        time.sleep(0.01)


def asserted(db):
    """What the engine says about Maya Chen: her live relations, the same as
    a relationship-depth report counts them, and how close recall finds the
    note about her work to the word Lisbon (through the graph: one hop
    through her when she was born there, nothing otherwise)."""
    edges = sorted((e["rel_type"], e["dst"]) for e in db.get_edges("Maya Chen"))
    depth = db.relationship_depth("Maya Chen")
    hits = db.recall("Lisbon", top_k=10, skip_reinforce=True)
    reach = [h["scores"]["graph_proximity"] for h in hits if h["text"] == WORKS]
    return edges, sorted(depth["relationship_types"]), depth["connection_count"], reach


def _forget(db, rid, other):
    assert db.forget(rid) is True


def _lose_a_conflict(db, rid, other):
    # A peer found the two memories in conflict; the resolution that keeps
    # the other one forgets this one.
    wall_ms = int(time.time() * 1000)
    db.apply_ops([{
        "op_id": str(uuid.uuid4()), "op_type": "conflict_detect", "timestamp": wall_ms / 1000.0, "target_rid": "k-1",
        "payload": {"conflict_id": "k-1", "conflict_type": "factual", "priority": "medium", "memory_a": other,
                    "memory_b": rid, "entity": None, "rel_type": None, "detected_at": wall_ms / 1000.0,
                    "detected_by": "d", "detection_reason": "they disagree"},
        "actor_id": "d", "hlc": struct.pack(">QII", wall_ms, 0, 99), "embedding_hash": None, "origin_actor": "d"}])
    db.resolve_conflict("k-1", "keep_a")
    assert db.get(rid)["consolidation_status"] == "tombstoned"


STILL_BORN = ([("born_in", "Lisbon"), ("works_at", "Calloway Inc")], ["born_in", "works_at"], 2, [0.25])
NOT_BORN = ([("works_at", "Calloway Inc")], ["works_at"], 1, [0.0])


# How the memory goes, and which other memory says the same, and when.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("how,restated,want", [
    (_forget, None, NOT_BORN),
    (_lose_a_conflict, None, NOT_BORN),
    (_forget, "before", STILL_BORN),
    (_forget, "after", STILL_BORN),
], ids=["forgotten", "lost-a-conflict", "said-again-before", "said-again-after"])
def test_what_only_a_forgotten_memory_said_is_no_longer_asserted(tmp_path, encrypted, how, restated, want):
    path = str(tmp_path / "store.db")
    key = bytes(range(32)) if encrypted else None
    db = native.Keldarium(path, 64, encryption_key=key)
    born = db.record(BORN)
    works = db.record(WORKS)
    if restated == "before":
        db.record(BORN_TOO)
    assert settled(materialized(db), STILL_BORN) == STILL_BORN
    how(db, born, works)
    if restated == "after":
        db.record(BORN_TOO)
        materialized(db)
    assert settled(db, want) == want
    db.close()
    # The file says the same to the next engine that opens it.
    db = native.Keldarium(path, 64, encryption_key=key)
    assert asserted(db) == want
    db.close()


BORN_IN_PORTO = "Maya Chen was born in Porto."
PORTO_TOO = ([("born_in", "Lisbon"), ("born_in", "Porto"), ("works_at", "Calloway Inc")], ["born_in", "works_at"], 3,
             [0.25])
ONLY_PORTO = ([("born_in", "Porto"), ("works_at", "Calloway Inc")], ["born_in", "works_at"], 2, [0.0])


def links_of(db, rid):
    return sorted(r[0] for r in rows(db, "SELECT entity_name FROM memory_entities WHERE memory_rid = ?1", (rid,)))


# A correction gives the memory a new text: what its old text alone said (a
# relation, a mention) is no longer asserted, and what the new text says is; a
# memory that says the old relation too keeps it. The host's own relation
# stays whatever the text says.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("restated,at_once,want", [
    (None, False, ONLY_PORTO),
    ("before", False, PORTO_TOO),
    ("after", False, PORTO_TOO),
], ids=["alone", "said-again-before", "said-again-after"])
def test_what_only_a_corrected_text_said_is_no_longer_asserted(tmp_path, encrypted, restated, at_once, want):
    path = str(tmp_path / "store.db")
    key = bytes(range(32)) if encrypted else None
    db = native.Keldarium(path, 64, encryption_key=key)
    born = db.record(BORN)
    db.record(WORKS)
    db.relate("Maya Chen", "Ada Ruiz", "friend_of")
    if restated == "before":
        db.record(BORN_TOO)
    if not at_once:
        assert asserted(materialized(db))[0][0] == ("born_in", "Lisbon")
    db.correct(born, "she was born in Porto", new_text=BORN_IN_PORTO)
    if restated == "after":
        db.record(BORN_TOO)
    materialized(db)
    edges, types, count, reach = want
    want = (sorted(edges + [("friend_of", "Ada Ruiz")]), sorted(types + ["friend_of"]), count + 1, reach)
    assert settled(db, want) == want
    assert links_of(db, born) == ["Maya Chen", "Porto"]
    db.close()
    db = native.Keldarium(path, 64, encryption_key=key)
    assert asserted(db) == want
    assert links_of(db, born) == ["Maya Chen", "Porto"]
    db.close()


NOT_BORN_THERE = "Maya Chen was not born in Lisbon."


def weighed(db):
    """The live heuristic claims on Maya Chen's birthplace by sign, and the
    contest state of that proposition: its support, whether it is attacked,
    and how many claims it weighed."""
    signs = sorted(r[0] for r in rows(db, "SELECT polarity FROM claims WHERE src = 'Maya Chen' AND rel_type = "
                                          "'born_in' AND dst = 'Lisbon' AND tombstoned = 0"))
    state = rows(db, "SELECT s.support_mass > 0, s.attack_mass > 0, s.live_claim_count FROM contest_state s JOIN "
                     "propositions p ON p.proposition_id = s.proposition_id WHERE p.src = 'Maya Chen' AND "
                     "p.rel_type = 'born_in' AND p.dst = 'Lisbon'")
    return signs, [tuple(r) for r in state]


def _deny_after(db):
    db.record(BORN)
    materialized(db)
    return db.record(NOT_BORN_THERE)


def _deny_first(db):
    denial = db.record(NOT_BORN_THERE)
    materialized(db)
    db.record(BORN)
    return denial


def _deny_by_correction(db):
    db.record(BORN)
    note = db.record("Maya Chen talked about Lisbon.")
    materialized(db)
    db.correct(note, "she said she was not born there", new_text=NOT_BORN_THERE)
    return note


# A memory that denies what another states is a claim of its own: the
# proposition is contested while it stands, whichever was written first and
# whether the denial came with a record or a correction; forgetting the denial
# leaves the statement uncontested.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("deny", [_deny_after, _deny_first, _deny_by_correction],
                         ids=["denied-after", "denied-first", "denied-by-correction"])
def test_a_denial_contests_what_another_memory_states(tmp_path, encrypted, deny):
    path = str(tmp_path / "store.db")
    key = bytes(range(32)) if encrypted else None
    db = native.Keldarium(path, 64, encryption_key=key)
    denial = deny(db)
    assert weighed(materialized(db)) == ([-1, 1], [(1, 1, 2)])
    assert db.forget(denial) is True
    assert weighed(db) == ([1], [(1, 0, 1)])
    db.close()
    db = native.Keldarium(path, 64, encryption_key=key)
    assert weighed(db) == ([1], [(1, 0, 1)])
    db.close()


OFFICE = "The office is in the north wing."
OFFICE_TOO = "Visitors ask at the front desk; the office is in the north wing."
OFFICE_MOVED = "The office is in the east wing."
NORTH, EAST = ("is", "in the north wing"), ("is", "in the east wing")


def attributes_of_the_office(db):
    """The live attribute claims on the office (as its edges and as claim
    rows), and the memory each was drawn from."""
    edges = sorted((e["rel_type"], e["dst"]) for e in db.get_edges("the office"))
    live = rows(db, "SELECT rel_type, dst, source_memory_rid FROM claims WHERE src = 'the office' AND extractor = "
                    "'attr_value_v1' AND tombstoned = 0 ORDER BY dst")
    return edges, live


def _think(db):
    db.think({"extract_attribute_claims": True, "run_conflict_scan": True})


def _forget_office(db, rid):
    assert db.forget(rid) is True


def _correct_office(db, rid):
    db.correct(rid, "the office moved", new_text=OFFICE_MOVED)


def _correct_office_and_back(db, rid):
    _correct_office(db, rid)
    _think(db)
    db.correct(rid, "it did not move after all", new_text=OFFICE)


# An attribute the think cycle drew from a memory goes with that memory: once
# it is forgotten, or corrected to say something else, the attribute is no
# longer asserted (the next cycle draws what the corrected text says), and it
# stands again when the memory is corrected back to saying it. A memory that
# says it too gives it back on the next cycle, as its source.
@pytest.mark.parametrize("how,restated,want_edges,want_source", [
    (_forget_office, False, [], None),
    (_correct_office, False, [EAST], "office"),
    (_correct_office_and_back, False, [NORTH], "office"),
    (_forget_office, True, [NORTH], "too"),
], ids=["forgotten", "corrected", "corrected-back", "forgotten-said-elsewhere"])
def test_an_attribute_goes_with_the_memory_it_was_drawn_from(tmp_path, how, restated, want_edges, want_source):
    path = str(tmp_path / "store.db")
    db = native.Keldarium(path, 64)
    office = db.record(OFFICE)
    too = db.record(OFFICE_TOO) if restated else None
    _think(db)
    assert attributes_of_the_office(db)[0] == [NORTH]
    how(db, office)
    if how is not _correct_office_and_back:
        # Until a cycle draws it again, a forgotten or corrected source
        # asserts nothing.
        assert attributes_of_the_office(db) == ([], [])
    _think(db)
    sources = {"office": office, "too": too}
    want = (want_edges, [(rel, dst, sources[want_source]) for rel, dst in want_edges])
    assert attributes_of_the_office(db) == want
    db.close()
    db = native.Keldarium(path, 64)
    assert attributes_of_the_office(db) == want
    db.close()
