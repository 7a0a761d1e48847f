"""Replicas that receive the same operations in different orders end equal.

Each case builds its operations on real engines the way a host would (records,
consolidations, links, forgets, corrections, conflict resolutions), then feeds
them to fresh receivers in a table of arrival orders: the order that once left
replicas apart, clock order, reversed, and every operation twice. Every
receiver, and the engines that wrote the operations once they have exchanged
everything, must show the same state."""

import hashlib
import os
import signal
import struct
import subprocess
import sys
import textwrap
import time
import uuid

import _keldarium_native as native
import pytest

from memory_support import DIM, KEY, CountingEmbedder, axis, licence_sentences, open_engine, rows


# ---- helpers -------------------------------------------------------------------------------------------------


def stamp(wall_ms, counter=0, node=99):
    """A 16-byte clock stamp: wall milliseconds, counter and node, big-endian."""
    return struct.pack(">QII", wall_ms, counter, node)


def crafted(op_type, target, payload, wall_ms, origin="peer"):
    """An operation as a peer of this engine would send it."""
    return {
        "op_id": str(uuid.uuid4()),
        "op_type": op_type,
        "timestamp": wall_ms / 1000.0,
        "target_rid": target,
        "payload": payload,
        "actor_id": origin,
        "hlc": stamp(wall_ms),
        "embedding_hash": None,
        "origin_actor": origin,
    }


def clock_sorted(ops):
    return sorted(ops, key=lambda op: (op["hlc"], op["op_id"]))


def shipped(db):
    return db.extract_ops_since()


def exchange(*engines):
    """Every engine hands everything it holds to every other, until quiet."""
    while True:
        applied = 0
        for source in engines:
            ops = shipped(source)
            for target in engines:
                if target is not source:
                    applied += target.apply_ops(ops)["ops_applied"]
        if applied == 0:
            return


def deliver(db, ops, order):
    """One page per operation, in the order given by indices into `ops`."""
    for i in order:
        db.apply_ops([ops[i]])


def op_at(ops, kind, target):
    """Index of the operation of `kind` about `target`."""
    return next(i for i, op in enumerate(ops) if op["op_type"] == kind and op["target_rid"] == target)


def orders_for(n, named):
    """The case's own orders, then clock order, reversed, and everything twice."""
    clock = list(range(n))
    return named + [clock, clock[::-1], clock + clock[::-1]]


def memory_state(db, rid):
    m = db.get(rid)
    if m is None:
        return None
    keep = ["type", "text", "created_at", "importance", "valence", "half_life", "consolidation_status",
            "consolidated_into", "metadata", "namespace", "certainty", "domain", "source"]
    state = {k: m[k] for k in keep}
    state["importance"] = round(state["importance"], 9)
    return state


def updated_at(db, rid):
    return db._conn.execute("SELECT updated_at FROM memories WHERE rid = ?1", (rid,)).fetchone()["updated_at"]


def history_state(db, rid):
    return [(r["revision_num"], r["prior_text"], r["prior_metadata"], r["prior_importance"], r["reason"],
             r["applied_at"], r["origin_actor"]) for r in db.history(rid)]


def link_state(db):
    return sorted(tuple(r.values()) for r in db._conn.execute(
        "SELECT source_rid, target_rid, link_type, status FROM record_links").fetchall())


def membership_state(db):
    return sorted(tuple(r.values()) for r in db._conn.execute(
        "SELECT consolidation_rid, source_rid FROM consolidation_members").fetchall())


def conflict_state(db):
    return sorted((c["memory_a"], c["memory_b"], c["rel_type"], c["status"], c["strategy"])
                  for c in db.get_conflicts())


def snapshot(db, rids):
    return {
        "memories": {rid: memory_state(db, rid) for rid in rids},
        "history": {rid: history_state(db, rid) for rid in rids},
        "links": link_state(db),
        "members": membership_state(db),
        "conflicts": conflict_state(db),
    }


def all_rids(ops):
    rids = set()
    for op in ops:
        if op["op_type"] in ("record", "forget", "correct") and op["target_rid"]:
            rids.add(op["target_rid"])
        if op["op_type"] == "consolidate":
            rids.add(op["payload"]["consolidated_rid"])
            rids.update(op["payload"]["source_rids"])
    return sorted(rids)


# ---- case 4: a summary's times follow its record ---------------------------------------------------------


@pytest.fixture(scope="module")
def summary_case():
    origin = open_engine()
    for i in range(3):
        origin.record(f"we drank green tea in kyoto on day {i}", embedding=axis(0))
    time.sleep(0.01)
    assert len(native.consolidate(origin)) == 1
    ops = shipped(origin)
    yield origin, ops
    origin.close()


def _summary_orders(ops):
    kinds = [op["op_type"] for op in ops]
    consolidate = kinds.index("consolidate")
    summary_record = max(i for i, op in enumerate(ops) if op["op_type"] == "record"
                         and op["target_rid"] == ops[consolidate]["target_rid"])
    rest = [i for i in range(len(ops)) if i not in (consolidate, summary_record)]
    return [rest + [consolidate, summary_record], [consolidate] + rest + [summary_record],
            [consolidate, summary_record] + rest]


@pytest.mark.parametrize("which", range(6))
def test_summary_times_follow_its_record(summary_case, which):
    origin, ops = summary_case
    order = orders_for(len(ops), _summary_orders(ops))[which]
    rids = all_rids(ops)
    for encrypted in (False, True):
        receiver = open_engine(encrypted=encrypted)
        time.sleep(0.01)  # a receiver's own clock would show in the summary's times
        deliver(receiver, ops, order)
        assert snapshot(receiver, rids) == snapshot(origin, rids)
        summary = next(op["target_rid"] for op in ops if op["op_type"] == "consolidate")
        assert updated_at(receiver, summary) == updated_at(origin, summary)
        receiver.close()


# ---- case 5: a late membership of a forgotten summary ---------------------------------------------------


@pytest.fixture(scope="module")
def late_membership_case():
    origin = open_engine()
    for i in range(2):
        origin.record(f"it rained in paris on day {i}", embedding=axis(1))
    [x] = [c["consolidated_rid"] for c in native.consolidate(origin)]
    for i in range(2):
        origin.record(f"it rained in lyon on day {i}", embedding=axis(1))
    [y] = [c["consolidated_rid"] for c in native.consolidate(origin)]
    assert origin.get(x)["consolidated_into"] == y
    assert origin.forget(x)
    ops = shipped(origin)
    yield origin, ops, x, y
    origin.close()


@pytest.mark.parametrize("which", range(6))
def test_late_membership_of_a_forgotten_summary_is_kept(late_membership_case, which):
    origin, ops, x, y = late_membership_case

    named = [op_at(ops, kind, rid) for kind, rid in (("consolidate", x), ("forget", x), ("consolidate", y), ("record", x))]
    rest = [i for i in range(len(ops)) if i not in named]
    order = orders_for(len(ops), [rest + named, named + rest, rest[::-1] + named])[which]
    receiver = open_engine()
    deliver(receiver, ops, order)
    rids = all_rids(ops)
    assert snapshot(receiver, rids) == snapshot(origin, rids)
    got = receiver.get(x)
    assert (got["consolidation_status"], got["consolidated_into"]) == ("tombstoned", y)
    assert got["importance"] == pytest.approx(origin.get(x)["importance"])
    receiver.close()


# ---- case 6: a link's status follows its first link in clock order, not in arrival -----------------------


@pytest.fixture(scope="module")
def link_case():
    a, b = open_engine(), open_engine()
    m1 = a.record("alice drinks tea every morning", embedding=axis(2))
    m2 = a.record("tea is a drink made from leaves", embedding=axis(3))
    b.apply_ops(shipped(a))
    a.link(m1, m2, "supports")
    a.forget(m2)
    time.sleep(0.01)
    # B links the pair too, not yet told of the forget.
    b.link(m1, m2, "supports")
    ops_a, ops_b = shipped(a), [op for op in shipped(b) if op["origin_actor"] == b.actor_id]
    exchange(a, b)
    yield a, b, clock_sorted(ops_a + ops_b), m1, m2
    a.close()
    b.close()


@pytest.mark.parametrize("which", range(6))
def test_link_status_agrees_on_every_replica(link_case, which):
    a, b, ops, m1, m2 = link_case
    link_ops = [i for i, op in enumerate(ops) if op["op_type"] == "link"]
    forget = next(i for i, op in enumerate(ops) if op["op_type"] == "forget")
    records = [i for i, op in enumerate(ops) if op["op_type"] == "record"]
    named = [records + link_ops[::-1] + [forget], records + [link_ops[0], forget, link_ops[1]],
             [forget] + link_ops[::-1] + records]
    order = orders_for(len(ops), named)[which]
    receiver = open_engine(encrypted=which % 2 == 1)
    deliver(receiver, ops, order)
    rids = [m1, m2]
    assert snapshot(a, rids) == snapshot(b, rids) == snapshot(receiver, rids)
    # The link dates from A's, which the forget followed: broken everywhere,
    # B included, although B's own link came after the forget's stamp.
    assert [r[3] for r in link_state(receiver)] == ["broken_target_forgotten"]
    assert receiver.linked_records(m1) == a.linked_records(m1) == b.linked_records(m1) == []
    receiver.close()


# ---- case 6b: a link made again by a peer whose wall clock runs behind -------------------------------------
# A links and unlinks; B, having heard both, links the pair again. B's wall
# clock is a minute behind, so its link's time is earlier than A's although
# its clock stamp is later. The link that stands is B's, with B's time, on
# every replica whatever the order the three operations arrive in.

_X = "0190aaaa-0000-7000-8000-00000000000a"
_Y = "0190aaaa-0000-7000-8000-00000000000b"
_T0 = 1_700_000_000_000


def _link_op(created_ms, wall_ms, origin):
    return crafted("link", _X, {"source_rid": _X, "target_rid": _Y, "link_type": "supports",
                                "created_at": created_ms / 1000.0}, wall_ms, origin=origin)


_RELINK_OPS = [
    _link_op(_T0, _T0, "a"),
    crafted("unlink", _X, {"source_rid": _X, "target_rid": _Y, "link_type": "supports"}, _T0 + 10, origin="a"),
    _link_op(_T0 - 60_000, _T0 + 20, "b"),
]


@pytest.mark.parametrize("order", [(0, 1, 2), (0, 2, 1), (1, 0, 2), (1, 2, 0), (2, 0, 1), (2, 1, 0)])
def test_a_link_made_again_keeps_its_own_time_on_every_replica(order):
    db = open_engine(encrypted=order[0] == 2)
    deliver(db, _RELINK_OPS, order)
    assert [(r["rid"], r["link_type"], r["created_at"], r["direction"]) for r in db.linked_records(_X)] == [
        (_Y, "supports", (_T0 - 60_000) / 1000.0, "outbound")]
    db.close()


# ---- case 7: a resolution against a consolidation of its loser -------------------------------------------


def _conflict_detect(a_rid, b_rid, wall_ms):
    return crafted("conflict_detect", "k-" + a_rid[:8], {
        "conflict_id": "k-" + a_rid[:8], "conflict_type": "preference", "priority": "medium",
        "memory_a": a_rid, "memory_b": b_rid, "entity": None, "rel_type": None, "detected_at": wall_ms / 1000.0,
        "detected_by": "d", "detection_reason": "they disagree"}, wall_ms, origin="d")


def _resolution_case(consolidated_first, detected_before_loser=False):
    """A writes a and b (b with a twin); R holds a and the conflict but not b
    and resolves keep_a (logging no forget); A consolidates b with its twin,
    before or after the resolution. The conflict's detection may be stamped
    before b's record (a detector's clock a millisecond behind), so that in
    reversed clock order it arrives after b, bringing its resolution along."""
    a, r = open_engine(), open_engine(encrypted=True)
    keep = a.record("alice prefers coffee", embedding=axis(4))
    loser = a.record("alice prefers tea", embedding=axis(5))
    a.record("alice prefers tea with milk", embedding=axis(5))
    r.apply_ops([op for op in shipped(a) if op["target_rid"] == keep])
    detected_ms = int(time.time() * 1000)
    if detected_before_loser:
        loser_record = next(op for op in shipped(a) if op["op_type"] == "record" and op["target_rid"] == loser)
        detected_ms = struct.unpack(">Q", loser_record["hlc"][:8])[0] - 1
    detect = _conflict_detect(keep, loser, detected_ms)
    a.apply_ops([detect])
    r.apply_ops([detect])

    def consolidate():
        assert len(native.consolidate(a)) == 1

    def resolve():
        result = r.resolve_conflict(detect["target_rid"], "keep_a")
        assert result is not None

    steps = [consolidate, resolve] if consolidated_first else [resolve, consolidate]
    for step in steps:
        time.sleep(0.01)
        step()
    ops = clock_sorted(shipped(a) + [op for op in shipped(r) if op["origin_actor"] == r.actor_id])
    exchange(a, r)
    return a, r, ops, loser


@pytest.fixture(scope="module", params=[(False, False), (True, False), (False, True)],
                ids=["resolved-first", "consolidated-first", "resolved-first-detected-before-loser"])
def resolution_case(request):
    consolidated_first, detected_before_loser = request.param
    a, r, ops, loser = _resolution_case(consolidated_first, detected_before_loser)
    yield a, r, ops, loser, consolidated_first
    a.close()
    r.close()


@pytest.mark.parametrize("which", range(6))
def test_resolution_and_consolidation_of_the_loser_agree(resolution_case, which):
    a, r, ops, loser, consolidated_first = resolution_case
    resolve = next(i for i, op in enumerate(ops) if op["op_type"] == "conflict_resolve")
    consolidate = next(i for i, op in enumerate(ops) if op["op_type"] == "consolidate")
    rest = [i for i in range(len(ops)) if i not in (resolve, consolidate)]
    named = [rest + [consolidate, resolve], rest + [resolve, consolidate], [resolve, consolidate] + rest]
    order = orders_for(len(ops), named)[which]
    receiver = open_engine()
    deliver(receiver, ops, order)
    rids = all_rids(ops)
    assert snapshot(a, rids) == snapshot(r, rids) == snapshot(receiver, rids)
    # In clock order: a resolution tombstones only an active loser, and a
    # consolidation takes only an active source.
    expected = "consolidated" if consolidated_first else "tombstoned"
    assert receiver.get(loser)["consolidation_status"] == expected
    receiver.close()


# ---- case 8: concurrent corrections keep every revision --------------------------------------------------


@pytest.fixture(scope="module")
def corrections_case():
    a, b = open_engine(), open_engine(encrypted=True)
    rid = a.record("the launch is on monday", embedding=axis(6), metadata={"team": "ops"})
    b.apply_ops(shipped(a))
    assert a.correct(rid, "A read the new plan", new_text="the launch is on tuesday")["revision_num"] == 1
    time.sleep(0.005)
    assert b.correct(rid, "B read the newer plan", new_text="the launch is on friday",
                     metadata_merge={"team": "launch"}, new_importance=0.9)["revision_num"] == 1
    ops = clock_sorted(shipped(a) + [op for op in shipped(b) if op["origin_actor"] == b.actor_id])
    exchange(a, b)
    yield a, b, ops, rid
    a.close()
    b.close()


@pytest.mark.parametrize("which", range(6))
def test_concurrent_corrections_keep_both_revisions(corrections_case, which):
    a, b, ops, rid = corrections_case
    fixes = [i for i, op in enumerate(ops) if op["op_type"] == "correct"]
    rest = [i for i in range(len(ops)) if i not in fixes]
    named = [rest + fixes[::-1], fixes[::-1] + rest, [fixes[1]] + rest + [fixes[0], fixes[1]]]
    order = orders_for(len(ops), named)[which]
    receiver = open_engine(encrypted=which % 2 == 0)
    deliver(receiver, ops, order)
    assert snapshot(a, [rid]) == snapshot(b, [rid]) == snapshot(receiver, [rid])
    revisions = receiver.history(rid)
    assert [(r["revision_num"], r["reason"], r["prior_text"]) for r in revisions] == [
        (1, "A read the new plan", "the launch is on monday"),
        (2, "B read the newer plan", "the launch is on tuesday"),
    ]
    assert receiver.get(rid)["text"] == "the launch is on friday"
    receiver.close()


# ---- case 9: a receiver killed after a relation never loses its conflict ----------------------------------


CHILD = textwrap.dedent("""
    import os, pickle, signal, sys
    import _keldarium_native as native
    db = native.Keldarium(sys.argv[1], 8, None, None)
    ops = pickle.load(open(sys.argv[2], "rb"))
    stop_at = sys.argv[3]
    for op in ops:
        if op["op_id"] == stop_at:
            # Stopped at the conflict check of this relation: the check fails
            # here, and the process dies right after.
            db._conn.execute("CREATE TEMP TRIGGER stop_check BEFORE INSERT ON conflicts "
                             "BEGIN SELECT RAISE(ABORT, 'stopped'); END")
            try:
                db.apply_ops([op])
            except RuntimeError:
                pass
            os.kill(os.getpid(), signal.SIGKILL)
        db.apply_ops([op])
        print(op["op_id"], flush=True)
    db.close()
""")


def _relation_ops():
    """Memories that each state where Alice lives, and their relations: every
    pair of them contradicts."""
    base = int(time.time() * 1000) - 10_000
    ops = []
    places = ["Paris", "Berlin", "Rome", "Oslo", "Lima", "Kyoto"]
    for i, place in enumerate(places):
        rid = f"m-{place.lower()}"
        ops.append(crafted("record", rid, {
            "rid": rid, "text": f"Alice lives in {place}", "created_at": 100.0 + i}, base + 2 * i))
        ops.append(crafted("relate", rid, {
            "edge_id": f"e-{place.lower()}", "src": "Alice", "dst": place, "rel_type": "lives_in",
            "weight": 1.0, "created_at": 100.0 + i}, base + 2 * i + 1))
    return ops


# ("stop", i): the receiver is stopped at the conflict check of the i-th
# relation and killed; ("kill", n): killed with SIGKILL wherever it is after n
# operations were reported applied.
@pytest.mark.parametrize("how,at", [("stop", 1), ("stop", 5), ("kill", 3), ("kill", 8)])
def test_a_receiver_killed_mid_apply_keeps_every_derived_conflict(tmp_path, how, at):
    import pickle

    ops = _relation_ops()
    reference = open_engine()
    reference.apply_ops(ops)
    expected = conflict_state(reference)
    assert len(expected) == 15  # every pair of the six places
    reference.close()

    path = str(tmp_path / "receiver.db")
    pages = tmp_path / "ops.pickle"
    pages.write_bytes(pickle.dumps(ops))
    relations = [op["op_id"] for op in ops if op["op_type"] == "relate"]
    stop_at = relations[at] if how == "stop" else "-"
    child = subprocess.Popen([sys.executable, "-c", CHILD, path, str(pages), stop_at], stdout=subprocess.PIPE,
                             env=dict(os.environ))
    if how == "kill":
        for _ in range(at):
            if not child.stdout.readline():
                break
        child.send_signal(signal.SIGKILL)
    child.wait()
    child.stdout.close()
    assert child.returncode == -signal.SIGKILL

    # The host sends everything again from its watermark's start.
    receiver = native.Keldarium(path, 8, None, None)
    receiver.apply_ops(ops)
    assert conflict_state(receiver) == expected
    receiver.close()


# ---- case 11: a stray record never becomes the memory ----------------------------------------------------


@pytest.mark.parametrize("order", [[0, 2, 1], [2, 0, 1], [2, 1, 0], [0, 2, 1, 0, 1, 2], [2, 1, 0, 2, 0]])
def test_a_stray_record_of_a_held_id_is_never_rebuilt_from(order):
    db = open_engine()
    rid = db.record("the key is under the mat", embedding=axis(7), importance=0.4)
    base = int(time.time() * 1000)
    stray = crafted("record", rid, {"rid": rid, "text": "a stray text", "created_at": 1.0, "importance": 0.1},
                    1000, origin="stray")
    fix1 = crafted("correct", rid, {"rid": rid, "new_importance": 0.7, "reason": "one", "revision_num": 1,
                                    "applied_at": 10.0}, base + 100)
    fix2 = crafted("correct", rid, {"rid": rid, "new_importance": 0.9, "reason": "two", "revision_num": 2,
                                    "applied_at": 11.0}, base + 200)
    ops = [stray, fix1, fix2]
    deliver(db, ops, order)
    got = db.get(rid)
    assert (got["text"], got["importance"]) == ("the key is under the mat", 0.9)
    assert [(r["revision_num"], r["reason"], r["prior_text"]) for r in db.history(rid)] == [
        (1, "one", "the key is under the mat"), (2, "two", "the key is under the mat")]
    db.close()


# ---- case 12: one contradiction is one conflict on every replica -----------------------------------------


def _concurrent_relations(a, b, c):
    """A and B each state where Alice lives before hearing of the other; each
    derives the contradiction when the other's relation arrives."""
    a.relate("Alice", "Paris", "lives_in")
    b.relate("Alice", "Rome", "lives_in")


def _relations_reach_two_receivers(a, b, c):
    """A states both places; B and C each derive the contradiction from A's
    relations before either hears of the other's."""
    a.relate("Bob", "Oslo", "lives_in")
    a.relate("Bob", "Lima", "lives_in")
    b.apply_ops(shipped(a))
    c.apply_ops(shipped(a))


def _scanned_on_both(a, b, c):
    """A's scan finds the contradiction of its own relations, which B derived
    when they arrived."""
    a.relate("Cleo", "Acme", "works_at")
    a.relate("Cleo", "Initech", "works_at")
    b.apply_ops(shipped(a))
    assert len(a.scan_conflicts()) == 1


def full_conflict_state(db):
    return sorted((c["conflict_id"], c["conflict_type"], c["priority"], c["memory_a"], c["memory_b"], c["entity"],
                   c["rel_type"], c["detected_at"],
                   c["detected_by"], c["detection_reason"], c["status"], c["strategy"], c["resolved_at"],
                   c["resolved_by"], c["winner_rid"], c["resolution_note"]) for c in db.get_conflicts())


@pytest.mark.parametrize("make", [_concurrent_relations, _relations_reach_two_receivers, _scanned_on_both])
def test_one_contradiction_is_one_conflict_on_every_replica(make):
    a, b, c = open_engine(), open_engine(encrypted=True), open_engine()
    make(a, b, c)
    exchange(a, b, c)
    states = [full_conflict_state(db) for db in (a, b, c)]
    assert states[0] == states[1] == states[2]
    assert len(states[0]) == 1, states[0]
    [conflict] = a.get_conflicts()
    pair = {conflict["memory_a"], conflict["memory_b"]}
    assert len(pair) == 2

    # Resolved on one replica, it is resolved everywhere: no twin stays open.
    b.dismiss_conflict(conflict["conflict_id"])
    exchange(a, b, c)
    for db in (a, b, c):
        assert [(k["conflict_id"], k["status"]) for k in db.get_conflicts()] == [(conflict["conflict_id"], "dismissed")]
    for db in (a, b, c):
        db.close()


# ---- case 13: a conflict closed on two replicas at once ---------------------------------------------------


def _keep_a(db, cid):
    db.resolve_conflict(cid, "keep_a", resolution_note="a is right")


def _keep_b(db, cid):
    db.resolve_conflict(cid, "keep_b", resolution_note="b is right")


def _keep_both(db, cid):
    db.resolve_conflict(cid, "keep_both", resolution_note="both hold")


def _dismiss(db, cid):
    db.dismiss_conflict(cid, "noise")


# Each replica closes the conflict before hearing of the other's closing. The
# one stamped first decides how the conflict reads everywhere, as on an engine
# that saw both (there the second is refused or changes nothing); the
# memories either closing forgot stay forgotten everywhere, except the loser
# of a second closing that keeps the first one's loser: forgetting it too
# would leave neither memory (case 21).
@pytest.mark.parametrize("first,second", [(_keep_both, _dismiss), (_dismiss, _keep_both), (_keep_a, _keep_b),
                                          (_keep_b, _keep_a), (_keep_b, _dismiss), (_dismiss, _keep_a)])
def test_a_conflict_closed_on_two_replicas_reads_the_same(first, second):
    a, b, c = open_engine(), open_engine(encrypted=True), open_engine()
    x = a.record("alice prefers coffee", embedding=axis(8))
    y = a.record("alice prefers tea", embedding=axis(9))
    detect = _conflict_detect(x, y, int(time.time() * 1000))
    a.apply_ops([detect])
    exchange(a, b)
    first(a, detect["target_rid"])
    time.sleep(0.005)
    second(b, detect["target_rid"])
    ops = clock_sorted(shipped(a) + [op for op in shipped(b) if op["origin_actor"] == b.actor_id])
    exchange(a, b)
    # A third replica hears everything, the later closing first.
    deliver(c, ops, list(range(len(ops)))[::-1])
    states = [full_conflict_state(db) for db in (a, b, c)]
    assert states[0] == states[1] == states[2]
    [conflict] = a.get_conflicts()
    want = {_keep_a: ("resolved", "keep_a", "a is right"), _keep_b: ("resolved", "keep_b", "b is right"),
            _keep_both: ("resolved", "keep_both", "both hold"), _dismiss: ("dismissed", "keep_both", "noise")}[first]
    assert (conflict["status"], conflict["strategy"], conflict["resolution_note"]) == want
    forgotten = {x: first is _keep_b or (second is _keep_b and first is not _keep_a),
                 y: first is _keep_a or (second is _keep_a and first is not _keep_b)}
    for db in (a, b, c):
        assert snapshot(db, [x, y]) == snapshot(a, [x, y])
        assert {rid: db.get(rid)["consolidation_status"] == "tombstoned" for rid in (x, y)} == forgotten
    for db in (a, b, c):
        db.close()


# ---- case 14: a relation restated behind a peer's clock ----------------------------------------------------


def claim_state(db):
    return sorted(tuple(r.values()) for r in db._conn.execute(
        "SELECT src, dst, rel_type, weight, created_at FROM claims WHERE extractor = 'manual'").fetchall())


# A peer whose clock runs ten seconds ahead (well within what a receiver
# accepts) states a relation; this engine hears of it and restates it with a
# new weight. The restatement is the later one on every replica, whichever
# order the two reach it in. Two engines that restate it so, before hearing
# of each other, give their statements the same time: every replica then
# keeps the same one of them (the larger weight).
@pytest.mark.parametrize("weights,order", [([0.9], [0, 1]), ([0.9], [1, 0]), ([0.9], [1, 0, 1]),
                                           ([0.6, 0.9], [0, 1, 2]), ([0.6, 0.9], [2, 1, 0]), ([0.9, 0.6], [1, 2, 0])])
def test_a_restated_relation_wins_whatever_the_clocks(weights, order):
    ahead = int(time.time() * 1000) + 10_000
    peer_relation = crafted("relate", "e-peer", {"edge_id": "e-peer", "src": "Ann", "dst": "Oslo",
                                                 "rel_type": "lives_in", "weight": 0.3,
                                                 "created_at": ahead / 1000.0}, ahead)
    engines = [open_engine() for _ in weights]
    restated = []
    for db, weight in zip(engines, weights):
        db.apply_ops([peer_relation])
        db.relate("Ann", "Oslo", "lives_in", weight)
        assert [e["weight"] for e in db.get_edges("Ann")] == [weight]
        restated += [op for op in shipped(db) if op["op_type"] == "relate" and op["origin_actor"] == db.actor_id]
    receiver = open_engine(encrypted=True)
    deliver(receiver, [peer_relation] + restated, order)
    exchange(*engines)
    for db in engines:
        assert claim_state(db) == claim_state(receiver)
    assert [e["weight"] for e in receiver.get_edges("Ann")] == [max(weights)]
    # The entity graph recall walks holds the weight the claims hold, on
    # every replica: a statement that arrived after the one that replaced it
    # changes neither.
    reached = [graph_proximity_of_a_place_note(db) for db in engines + [receiver]]
    assert reached == [reached[0]] * len(reached)
    for db in engines + [receiver]:
        db.close()


def graph_proximity_of_a_place_note(db):
    """How close recall finds a note about Oslo to a query naming Ann, through
    the graph the engine holds, and the same after the graph is built again
    from the tables (they must agree)."""
    note = db.record("Oslo has long dark winters", embedding=axis(2))
    db.link_memory_entity(note, "Oslo")

    def proximity():
        [hit] = [h for h in db.recall("Ann", query_embedding=axis(6), top_k=5) if h["rid"] == note]
        return hit["scores"]["graph_proximity"]

    held = proximity()
    db.rebuild_graph_index()
    assert proximity() == held
    return held


# ---- case 15: an episode split here stays split when a late event rebuilds it -----------------------------


# The split marks the episode consolidated on this engine alone (peers get
# the facts and their links). An event of the episode that arrives after a
# later one (a peer's correction or forget stamped before this engine's own
# correction) has the episode rebuilt from its events: it must not come back
# as an active memory beside its facts.
@pytest.mark.parametrize("late,status", [("correct", "consolidated"), ("forget", "tombstoned")])
def test_a_split_episode_stays_split_through_a_rebuild(late, status):
    db = native.Keldarium(":memory:", 64)
    episode = db.record(" ".join(f"On day {i} the crew of the harbour tug checked the mooring lines at pier {i}."
                                 for i in range(30)))
    [record] = [op for op in shipped(db) if op["op_type"] == "record"]
    time.sleep(0.01)
    db.correct(episode, "the log was reread", new_importance=0.9)
    report = db.split_oversized_episodes(dry_run=False, min_chars=1500)
    assert report["episodes_split"] == 1
    facts = report["atomic_facts_created"]
    assert db.get(episode)["consolidation_status"] == "consolidated"

    wall = struct.unpack(">QII", record["hlc"])[0] + 1
    payload = {"rid": episode, "reason": "peer", "new_importance": 0.2, "applied_at": wall / 1000.0,
               "updated_at_unix_micros": wall * 1000}
    db.apply_ops([crafted(late, episode, payload, wall)])
    got = db.get(episode)
    assert got["consolidation_status"] == status
    assert got["importance"] == 0.9  # this engine's correction is the later one
    # The active memories are the facts alone.
    live = [m["rid"] for m in db.list_memories(limit=1000)["memories"]]
    assert episode not in live and len(live) == facts
    db.close()


# A memory's importance that this engine lowered as stale and unused (the
# recalibration, which no operation carries) stays lowered when a peer's
# event of the memory, stamped before this engine's own correction, arrives
# late and has the memory rebuilt from its events; in clock order it would
# have come before the recalibration and changed nothing of it. A peer's
# correction that sets the importance still sets it.
LATE_PEER_EVENTS = [
    ("correct", {"metadata_merge": {"checked": True}}, "active", 0.7),
    ("correct", {"new_importance": 0.2}, "active", 0.2),
    ("forget", {}, "tombstoned", 0.7),
]


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("late,extra,status,importance", LATE_PEER_EVENTS, ids=["noted", "reweighed", "forgotten"])
def test_a_recalibrated_importance_survives_a_rebuild(encrypted, late, extra, status, importance):
    a, b = open_engine(encrypted=encrypted), open_engine(encrypted=encrypted)
    rid = a.record("The harbour tug checks the mooring lines at every pier before the storm.", embedding=axis(0),
                   importance=0.95)
    b.apply_ops(shipped(a))
    if late == "forget":
        assert b.forget(rid)
    else:
        b.correct(rid, "the peer's note", **extra)
    time.sleep(0.01)
    a.correct(rid, "the owner's note", metadata_merge={"owner": "carol"})
    a._conn.execute("UPDATE memories SET last_access = ?1 WHERE rid = ?2", (time.time() - 200 * 86400, rid))
    assert a.recalibrate_unused_importance(dry_run=False)["sample_rids"] == [rid]

    a.apply_ops([op for op in shipped(b) if op["op_type"] == late])
    assert rows(a, "SELECT consolidation_status, importance FROM memories WHERE rid = ?1", (rid,)) == [
        (status, pytest.approx(importance))]
    if status == "active":
        assert a.get(rid)["metadata"] == {**extra.get("metadata_merge", {}), "owner": "carol"}
        [found] = a.recall(query_embedding=axis(0), top_k=1, skip_reinforce=True)
        assert found["importance"] == pytest.approx(importance)
    a.close()
    b.close()


# ---- case 15b: an episode split on one engine is split on every replica -----------------------------------


# The split consolidates its episode with no operation of its own: receivers
# get the episode, the facts and their "derived_from" links. Each receiver,
# whatever order they come in, must hold the episode consolidated as the
# splitting engine does, not active beside its own facts (where its own split
# pass would cut it into a second set of facts that then reaches everyone).
@pytest.fixture(scope="module")
def split_case():
    origin = native.Keldarium(":memory:", 64)
    episode = origin.record(" ".join(licence_sentences()[:30]), memory_type="episodic")
    # A "derived_from" link made by hand does not make its target a split episode.
    other = origin.record(licence_sentences()[30], memory_type="episodic")
    note = origin.record(licence_sentences()[31], memory_type="semantic", source="consolidation",
                         metadata={"kind": "atomic_fact", "derived_from": episode})
    origin.link(note, other, "derived_from")
    report = origin.split_oversized_episodes(dry_run=False, min_chars=1500)
    assert report["episodes_split"] == 1 and report["atomic_facts_created"] > 1
    ops = shipped(origin)
    yield origin, ops, episode, other
    origin.close()


@pytest.mark.parametrize("which", range(6))
def test_a_split_episode_is_consolidated_on_every_replica(split_case, which):
    origin, ops, episode, other = split_case
    first = next(i for i, op in enumerate(ops) if op["target_rid"] == episode and op["op_type"] == "record")
    links = [i for i, op in enumerate(ops) if op["op_type"] == "link"]
    rest = [i for i in range(len(ops)) if i != first and i not in links]
    order = orders_for(len(ops), [rest + links + [first], links + rest + [first], [first] + links + rest])[which]
    rids = all_rids(ops)
    for encrypted in (False, True):
        receiver = native.Keldarium(":memory:", 64, encryption_key=KEY if encrypted else None)
        deliver(receiver, ops, order)
        assert receiver.get(episode)["consolidation_status"] == "consolidated"
        assert receiver.get(other)["consolidation_status"] == "active"
        assert snapshot(receiver, rids) == snapshot(origin, rids)
        # Its own split pass finds nothing left to cut.
        assert receiver.split_oversized_episodes(dry_run=False, min_chars=1500)["episodes_split"] == 0
        receiver.close()


# The links of a split may be taken away afterwards: the episode stays split
# on its engine. A receiver that meets an unlink before the link it undoes, or
# before the episode or a fact, holds no link row when the last of them comes,
# and must still hold the episode consolidated.
@pytest.fixture(scope="module")
def unlinked_split_case():
    origin = native.Keldarium(":memory:", 64)
    episode = origin.record(" ".join(licence_sentences()[:30]), memory_type="episodic")
    assert origin.split_oversized_episodes(dry_run=False, min_chars=1500)["episodes_split"] == 1
    for source, target, kind in rows(origin, "SELECT source_rid, target_rid, link_type FROM record_links"):
        origin.unlink(source, target, kind)
    ops = shipped(origin)
    yield origin, ops, episode
    origin.close()


@pytest.mark.parametrize("which", range(7))
def test_an_unlinked_split_episode_is_consolidated_on_every_replica(unlinked_split_case, which):
    origin, ops, episode = unlinked_split_case
    kinds = lambda *k: [i for i, op in enumerate(ops) if op["op_type"] in k and op["target_rid"] != episode]
    first = op_at(ops, "record", episode)
    facts, links, unlinks = kinds("record"), kinds("link"), kinds("unlink")
    order = orders_for(len(ops), [
        unlinks + [first] + facts + links,  # every unlink before its link
        facts + links + unlinks + [first],  # the episode after its links are gone
        [first] + links + unlinks + facts,  # the facts after their links are gone
        unlinks + links + facts + [first],  # both
    ])[which]
    assert origin.get(episode)["consolidation_status"] == "consolidated"
    rids = all_rids(ops)
    for encrypted in (False, True):
        receiver = native.Keldarium(":memory:", 64, encryption_key=KEY if encrypted else None)
        deliver(receiver, ops, order)
        assert receiver.get(episode)["consolidation_status"] == "consolidated"
        assert snapshot(receiver, rids) == snapshot(origin, rids)
        assert receiver.split_oversized_episodes(dry_run=False, min_chars=1500)["episodes_split"] == 0
        receiver.close()


# No operation carries a split either, yet it competes with the episode's
# other events: B, before hearing that A split an episode, consolidates it with
# its twin (or A splits it after B's consolidation, not yet heard of). Each
# split takes its place among the episode's events at its facts' stamps, so
# that on A, on B and on every receiver the earlier of the two takes the
# episode and the later finds it no longer active, whatever order the facts,
# their links and the consolidation arrive in. An episode that a forgotten
# summary gives back is split again, and stays split everywhere: the second
# split counts as well as the first.
def _split_against_consolidation(case, encrypted):
    a, b = (native.Keldarium(":memory:", 64, encryption_key=KEY if encrypted else None) for _ in range(2))
    text = " ".join(licence_sentences()[:30])
    episode = a.record(text, memory_type="episodic")
    a.record(text + " It was written down twice.", memory_type="episodic")
    b.apply_ops(shipped(a))
    assert settled(b, "SELECT COUNT(*) FROM memories WHERE embedding IS NULL")  # B's consolidation needs vectors

    def split():
        assert a.split_oversized_episodes(dry_run=False, min_chars=1500)["episodes_split"] == 2

    def consolidate():
        assert len(native.consolidate(b)) == 1

    def forget_summary():
        exchange(a, b)
        assert a.get(episode)["consolidated_into"] is not None
        assert a.forget(a.get(episode)["consolidated_into"])
        assert a.get(episode)["consolidation_status"] == "active"

    steps = {"split-first": [split, consolidate], "consolidated-first": [consolidate, split],
             "split-again": [consolidate, split, forget_summary, split]}[case]
    for step in steps:
        time.sleep(0.01)
        step()
    ops = {op["op_id"]: op for op in shipped(a) + shipped(b)}
    return a, b, clock_sorted(ops.values()), episode


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("case", ["split-first", "consolidated-first", "split-again"])
def test_a_split_and_a_consolidation_of_one_episode_agree(case, encrypted):
    a, b, ops, episode = _split_against_consolidation(case, encrypted)
    consolidation = next(i for i, op in enumerate(ops) if op["op_type"] == "consolidate")
    summary = ops[consolidation]["payload"]["consolidated_rid"]
    forgets = [i for i, op in enumerate(ops) if op["op_type"] == "forget"]
    facts = [i for i, op in enumerate(ops) if op["op_type"] in ("record", "link") and op["origin_actor"] == a.actor_id
             and op["target_rid"] not in (episode, summary)]
    rest = [i for i in range(len(ops)) if i != consolidation and i not in facts and i not in forgets]
    exchange(a, b)
    rids = all_rids(ops)
    want = snapshot(a, rids)
    assert want["memories"][episode]["consolidation_status"] == "consolidated"
    assert want["memories"][episode]["consolidated_into"] == (summary if case == "consolidated-first" else None)
    assert snapshot(b, rids) == want
    named = [rest + [consolidation] + facts + forgets, rest + facts + [consolidation] + forgets,
             rest + [consolidation] + forgets + facts]
    for order in orders_for(len(ops), named):
        receiver = native.Keldarium(":memory:", 64, encryption_key=KEY if encrypted else None)
        deliver(receiver, ops, order)
        assert snapshot(receiver, rids) == want, order
        receiver.close()
    a.close()
    b.close()


# ---- case 15c: a correction stores no leaked tool-call markup --------------------------------------------


# Every write road cuts leaked tool-call markup off its text, a correction's
# new text too: made here, received from a peer whose build sent it as its
# caller gave it, or replayed when an earlier event of the memory comes late
# (a replay that brought the markup back would undo the artifact repair).
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_a_correction_stores_no_leaked_markup(encrypted):
    first, second = licence_sentences()[40:42]
    leak = '\n</text>\n<invoke name="record"><parameter name="text">draft</parameter></invoke>'
    origin, receiver = open_engine(encrypted=encrypted), open_engine(encrypted=encrypted)
    rid = origin.record(first, embedding=axis(0))
    origin.correct(rid, "restated", new_text=first + leak)
    assert origin.get(rid)["text"] == first
    [record] = [op for op in shipped(origin) if op["op_type"] == "record"]
    [correction] = [op for op in shipped(origin) if op["op_type"] == "correct"]
    assert correction["payload"]["new_text"] == first

    wall = struct.unpack(">QII", correction["hlc"])[0] + 10
    from_older_build = crafted("correct", rid, {"rid": rid, "reason": "peer", "new_text": second + leak,
                                                "applied_at": wall / 1000.0}, wall)
    receiver.apply_ops([record, from_older_build])
    assert receiver.get(rid)["text"] == second
    # The origin's correction, stamped before the peer's, comes late: both are
    # replayed in clock order.
    receiver.apply_ops([correction])
    assert receiver.get(rid)["text"] == second
    assert [r["prior_text"] for r in receiver.history(rid)] == [first, first]
    origin.close()
    receiver.close()


# The artifact repair cleans a text that a peer's older build recorded with
# leaked markup. A late event of the memory has its events replayed from the
# text its "record" carried; the repair holds for the rebuilt memory, whose
# vector is already that of the cleaned text.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_a_repaired_text_stays_repaired_when_events_are_replayed(encrypted):
    text = licence_sentences()[43]
    leak = '\n</text>\n<invoke name="record"><parameter name="text">draft</parameter></invoke>'
    # The repair embeds the cleaned text: both engines carry the built-in embedder.
    origin, receiver = (native.Keldarium(":memory:", 64, None, KEY if encrypted else None) for _ in range(2))
    rid = origin.record(text)
    origin.correct(rid, "weighed again", new_importance=0.9)
    [record] = [op for op in shipped(origin) if op["op_type"] == "record"]
    [correction] = [op for op in shipped(origin) if op["op_type"] == "correct"]
    receiver.apply_ops([dict(record, payload=dict(record["payload"], text=text + leak))])
    assert receiver.repair_tool_call_artifacts(dry_run=False)["repaired"] == 1
    receiver.correct(rid, "weighed here", new_valence=0.3)
    # The origin's correction, stamped before the receiver's, comes late.
    receiver.apply_ops([correction])
    held = receiver.get(rid)
    assert (held["text"], held["importance"], held["valence"]) == (text, origin.get(rid)["importance"], 0.3)
    assert [r["prior_text"] for r in receiver.history(rid)] == [text, text]
    assert receiver.repair_tool_call_artifacts(dry_run=True)["artifacts_found"] == 0
    origin.close()
    receiver.close()


# ---- case 16: one conflict found by two detectors --------------------------------------------------------


# A finds x and y in conflict as a preference; B, before hearing of it, finds
# the same pair (so the same conflict) a minor one. The detection stamped
# first gives the conflict its kind and priority on every replica, whichever
# arrives first; only B's own reclassification, which peers do not apply,
# keeps B's kind.
@pytest.mark.parametrize("reclassified", [False, True], ids=["as-detected", "reclassified-on-b"])
def test_a_conflict_two_detectors_found_takes_the_first_kind(reclassified):
    a, b, c = open_engine(), open_engine(encrypted=True), open_engine()
    x = a.record("maya drinks tea in the morning", embedding=axis(10))
    y = a.record("maya drinks coffee in the morning", embedding=axis(11))
    exchange(a, b, c)
    first = _conflict_detect(x, y, int(time.time() * 1000))
    later = crafted("conflict_detect", first["target_rid"], dict(
        first["payload"], conflict_type="minor", priority="low", memory_a=y, memory_b=x, detected_by="e",
        detection_reason="a small difference"), int(time.time() * 1000) + 5, origin="e")
    a.apply_ops([first])
    b.apply_ops([later])
    if reclassified:
        assert b.reclassify_conflict(first["target_rid"], "temporal")["new_type"] == "temporal"
    exchange(a, b, c)
    kinds = [[(k["conflict_type"], k["priority"], k["memory_a"], k["detected_by"]) for k in db.get_conflicts()]
             for db in (a, b, c)]
    assert kinds[0] == kinds[2] == [("preference", "medium", x, "d")]
    assert kinds[1] == ([("temporal", "high", x, "d")] if reclassified else kinds[0])
    for db in (a, b, c):
        db.close()


# ---- case 17: the entities a relation names ---------------------------------------------------------------


def entity_kinds(db):
    return sorted((e["name"], e["entity_type"], e["mention_count"]) for e in db.search_entities(limit=50))


# The entities a relation names take the kinds it gives them (a person, an
# organization, a place) on every replica, as where it was stated, so that a
# search by kind finds them everywhere; a kind already known stays.
@pytest.mark.parametrize("order", [[0, 1, 2], [2, 1, 0]])
def test_entities_of_a_received_relation_keep_their_kinds(order):
    origin = open_engine()
    origin.relate("Orla Fenwick", "Calloway Inc", "works_at")
    origin.relate("Orla Fenwick", "Lisbon", "lives_in")
    origin.relate("Lisbon", "Calloway Inc", "related_to")
    ops = [op for op in shipped(origin) if op["op_type"] == "relate"]
    receivers = [open_engine(), open_engine(encrypted=True)]
    for db in receivers:
        deliver(db, ops, order)
    want = [("Calloway Inc", "organization", 2), ("Lisbon", "place", 2), ("Orla Fenwick", "person", 2)]
    assert entity_kinds(origin) == want
    for db in receivers:
        assert entity_kinds(db) == want
        assert [e["name"] for e in db.search_entities(entity_type="person")] == ["Orla Fenwick"]
    for db in [origin] + receivers:
        db.close()


# ---- case 18: forgetting a summary hands its members back on every replica --------------------------------


def _one_summary(a, b):
    """A consolidates two memories; B corrects one of them; A forgets the summary."""
    members = [a.record(t, embedding=axis(6), importance=i)
               for t, i in [("bo takes the 7:40 ferry to work", 0.93), ("bo rides the early ferry", 0.97)]]
    [summary] = [c["consolidated_rid"] for c in native.consolidate(a)]
    exchange(a, b)
    time.sleep(0.005)
    b.correct(members[1], "B heard it again", new_importance=0.8)
    exchange(a, b)
    time.sleep(0.005)
    assert a.forget(summary)
    return members, summary, {members[0]: ("active", None), members[1]: ("active", None)}, 6


def _two_summaries(a, b):
    """A and B each consolidate one cluster before hearing of the other's
    summary; A then forgets the summary the members point to."""
    members = [a.record(t, embedding=axis(7), importance=0.93)
               for t in ["cleo waters the ferns on sunday", "cleo waters her ferns every sunday"]]
    exchange(a, b)
    [first] = [c["consolidated_rid"] for c in native.consolidate(a)]
    time.sleep(0.005)
    [second] = [c["consolidated_rid"] for c in native.consolidate(b)]
    exchange(a, b)
    assert {a.get(m)["consolidated_into"] for m in members} == {first}
    time.sleep(0.005)
    assert a.forget(first)
    return members, first, {m: ("consolidated", second) for m in members}, 7


class _AlongSeven:
    """B's embedder: the memories it receives can be clustered there too."""

    def encode(self, text):
        return axis(7)


@pytest.fixture(scope="module", params=[_one_summary, _two_summaries], ids=["one-summary", "two-summaries"])
def released_case(request):
    a, b = open_engine(), open_engine(encrypted=True, embedder=_AlongSeven())
    members, summary, want, along = request.param(a, b)
    ops = clock_sorted(shipped(a) + [op for op in shipped(b) if op["origin_actor"] == b.actor_id])
    exchange(a, b)
    yield a, b, ops, members, summary, want, along
    a.close()
    b.close()


@pytest.mark.parametrize("which", range(6))
def test_forgetting_a_summary_hands_its_members_back(released_case, which):
    a, b, ops, members, summary, want, along = released_case
    forget = next(i for i, op in enumerate(ops) if op["op_type"] == "forget" and op["target_rid"] == summary)
    consolidations = [i for i, op in enumerate(ops) if op["op_type"] == "consolidate"]
    rest = [i for i in range(len(ops)) if i != forget and i not in consolidations]
    named = [[forget] + rest + consolidations, consolidations + [forget] + rest, rest[::-1] + [forget] + consolidations]
    order = orders_for(len(ops), named)[which]
    receiver = open_engine(encrypted=which % 2 == 1)
    deliver(receiver, ops, order)
    rids = all_rids(ops)
    assert snapshot(a, rids) == snapshot(b, rids) == snapshot(receiver, rids)
    for db in (a, b, receiver):
        assert {m: (db.get(m)["consolidation_status"], db.get(m)["consolidated_into"]) for m in members} == want
        # Bit for bit, not only to the rounding of the snapshot.
        assert [db.get(m)["importance"] for m in members] == [a.get(m)["importance"] for m in members]
    # The forgetting engine holds the members' vectors (receivers of a record
    # without an embedder do not): ordinary recall finds them when active.
    found = {h["rid"] for h in a.recall(query_embedding=axis(along), top_k=5, skip_reinforce=True)}
    active = want[members[0]][0] == "active"
    assert (set(members) & found) == (set(members) if active else set())
    if want[members[0]][0] == "active":
        assert [a.get(m)["importance"] for m in members] == [0.93, 0.8]
    receiver.close()


# ---- case 19: the entities, links and claims of a received memory ------------------------------------------

# Texts that name people, places and organizations, two of them stating a
# relation the extraction takes as a claim; the last three are recorded as
# one batch.
NAMED_TEXTS = [
    "Maya Lindqvist moved to Lisbon in March to open the new office.",
    "Maya Lindqvist works at Northwind Labs with Daniel Reyes.",
    "Daniel Reyes lives in Berlin and flies to Lisbon every month.",
    "The quarterly review for Northwind Labs is on Friday.",
    "Rain is expected over the harbour all weekend.",
    "Daniel Reyes reviewed the budget that Maya Lindqvist drafted.",
    "The Berlin team ships the release on Tuesday.",
    "Northwind Labs hired two engineers in Lisbon.",
]

NAMED_QUERIES = ["Maya Lindqvist", "Where does Daniel Reyes live?", "Northwind Labs office", "release in Berlin"]


def settled(db, sql):
    """Waits (for the background workers) until a count query gives 0."""
    deadline = time.monotonic() + 30
    while rows(db, sql)[0][0] and time.monotonic() < deadline:
        time.sleep(0.05)
    return rows(db, sql)[0][0] == 0


def entity_state(db):
    return (
        rows(db, "SELECT name, entity_type, mention_count, first_seen, last_seen FROM entities ORDER BY name"),
        rows(db, "SELECT memory_rid, entity_name FROM memory_entities ORDER BY 1, 2"),
        rows(db, "SELECT claim_id, src, rel_type, dst, weight, extractor, polarity, modality, namespace, "
                 "source_memory_rid, created_at FROM claims ORDER BY 1"),
    )


def answers(db):
    return {q: [(r["rid"], r["score"]) for r in db.recall(q, top_k=6, skip_reinforce=True)] for q in NAMED_QUERIES}


# A memory's entities, mentions, memory-entity links and extracted claims are
# made from its text by the engine that records it; a replica that receives
# the memory makes the same ones (and applies the claims' own operations), so
# search_entities, the entity methods and recall's graph stage read the same
# on every replica, whatever order the operations come in. (Encrypted files
# recall without the keyword stage: origin and replicas encrypt alike here.)
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_received_memories_have_the_entities_of_their_origin(tmp_path, encrypted):
    key = KEY if encrypted else None
    origin = native.Keldarium(str(tmp_path / "origin.db"), 64, None, key)
    rids = [origin.record(text) for text in NAMED_TEXTS[:-3]]
    origin.record_batch([{"text": t} for t in NAMED_TEXTS[-3:]])
    assert settled(origin, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    # A corrected text names people and places its first text did not: the
    # backfill links it to them, on every replica whenever the names came.
    origin.correct(rids[4], "it was not the weather", new_text="Daniel Reyes stayed in Lisbon all weekend.")
    # What the maintenance cycle does: link earlier memories to names learnt since.
    origin.backfill_memory_entities()
    ops = shipped(origin)
    assert {"record", "claim"} <= {op["op_type"] for op in ops}
    want = entity_state(origin)
    assert [e["mention_count"] for e in origin.search_entities("Maya Lindqvist")] == [5]

    def answers_agree(db, name):
        # Asked of both back to back: the scores move only with the recency
        # of the moment each recall runs at, about 1e-6 of a score a second
        # (half-lives of a week); a loaded machine can take seconds between
        # the two sets, and a wrong kind or link moves a score by percents.
        want_answers, got = answers(origin), answers(db)
        for q in NAMED_QUERIES:
            assert [rid for rid, _ in got[q]] == [rid for rid, _ in want_answers[q]], (name, q)
            assert [s for _, s in got[q]] == pytest.approx([s for _, s in want_answers[q]], rel=2e-5), (name, q)

    # Extraction calls "Northwind Labs" a person and the claim of the memory
    # that names it an organization: the memory is stamped first, so the
    # entity is a person, also where the claim arrives first ("reversed",
    # "claims first"), in the running graph as in the table.
    claims = [i for i, op in enumerate(ops) if op["op_type"] == "claim"]
    orders = {"clock": list(range(len(ops))), "reversed": list(reversed(range(len(ops)))),
              "twice": list(range(len(ops))) * 2,
              "claims first": claims + [i for i in range(len(ops)) if i not in claims]}
    receivers = {}
    for name, order in orders.items():
        path = str(tmp_path / f"{name}.db")
        db = native.Keldarium(path, 64, None, key)
        deliver(db, ops, order)
        assert entity_state(db) == want, name
        assert settled(db, "SELECT COUNT(*) FROM memories WHERE embedding IS NULL")
        answers_agree(db, name)
        db.close()
        receivers[name] = db = native.Keldarium(path, 64, None, key)
        assert entity_state(db) == want, f"{name}, reopened"
    for name, db in receivers.items():
        answers_agree(db, f"{name}, reopened")
        assert db.search_entities("Maya Lindqvist") == origin.search_entities("Maya Lindqvist"), name
        db.close()
    origin.close()


# ---- case 20: archive and hydrate -------------------------------------------------------------------------


def tiers(db):
    return rows(db, "SELECT rid, storage_tier FROM memories ORDER BY rid")


# An archived memory leaves the vector index for the cold tier on its
# origin; a replica that receives the archive moves it there too (with the
# vector it embedded for it, in the cold form), and back on a hydrate, so
# recall by meaning gives the same answers everywhere. The last move by the clock
# decides, whatever order the moves and the memory arrive in.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_a_received_archive_or_hydrate_moves_the_memory_alike(tmp_path, encrypted):
    key = KEY if encrypted else None
    origin = native.Keldarium(str(tmp_path / "origin.db"), 64, None, key)
    rids = [origin.record(t) for t in NAMED_TEXTS]
    for rid in rids[:3]:
        assert origin.archive(rid)
    assert origin.hydrate(rids[1])
    ops = shipped(origin)
    assert [op["op_type"] for op in ops].count("archive") == 3
    want = tiers(origin)
    assert [tier for rid, tier in want if rid in rids[:3]] == ["cold", "hot", "cold"]

    def by_meaning(db):
        return [[r["rid"] for r in db.recall(query_embedding=db.embed(t), top_k=3, skip_reinforce=True)]
                for t in NAMED_TEXTS]

    # Opened again, as the replicas are below: the cold tier is searched
    # from its own compressed vectors, which an open reads at once.
    origin.close()
    origin = native.Keldarium(str(tmp_path / "origin.db"), 64, None, key)
    answers = by_meaning(origin)
    orders = {"clock": list(range(len(ops))), "reversed": list(reversed(range(len(ops)))),
              "twice": list(range(len(ops))) * 2}
    for name, order in orders.items():
        path = str(tmp_path / f"{name}.db")
        db = native.Keldarium(path, 64, None, key)
        deliver(db, ops, order)
        assert tiers(db) == want, name
        assert settled(db, "SELECT COUNT(*) FROM memories WHERE embedding IS NULL"), name
        db.close()
        db = native.Keldarium(path, 64, None, key)
        assert tiers(db) == want, f"{name}, reopened"
        assert by_meaning(db) == answers, f"{name}, reopened"
        db.close()
    # A replica with no embedder holds the archived memory cold without a
    # vector; hydrating it there brings it back hot.
    bare = open_engine(encrypted=encrypted)
    deliver(bare, ops, range(len(ops)))
    assert tiers(bare) == want
    assert bare.hydrate(rids[0])
    assert dict(tiers(bare))[rids[0]] == "hot"
    bare.close()
    origin.close()


# ---- case 21: a resolution that keeps a memory another replica forgot ------------------------------------


# A forgets x while R, not yet told, resolves x's conflict with y "keep_a"
# (keep x, forget y). An engine that saw the forget first refuses that
# resolution: forgetting y as well would leave neither memory. So when the
# forget is stamped first, y stays on every replica, R included once the
# forget reaches it, with its link and (on R, which holds its vector) its
# place in recall by meaning; the conflict reads as R closed it. When the
# resolution is stamped first, the forget is a later decision and both go.
def _kept_forgotten_case(forget_first):
    a, r = open_engine(), open_engine(encrypted=True)
    x = a.record("alice prefers coffee", embedding=axis(4))
    y = r.record("alice prefers tea", embedding=axis(5))
    note = r.record("tea is brewed from leaves", embedding=axis(6))
    r.link(y, note, "supports")
    detect = _conflict_detect(x, y, int(time.time() * 1000))
    a.apply_ops([detect])
    exchange(a, r)

    def forget():
        assert a.forget(x)

    def resolve():
        assert r.resolve_conflict(detect["target_rid"], "keep_a")["loser_tombstoned"]
        assert r.get(y)["consolidation_status"] == "tombstoned"

    for step in ([forget, resolve] if forget_first else [resolve, forget]):
        time.sleep(0.005)
        step()
    ops = clock_sorted(shipped(a) + [op for op in shipped(r) if op["origin_actor"] == r.actor_id])
    exchange(a, r)
    return a, r, ops, x, y, note


@pytest.fixture(scope="module", params=[True, False], ids=["forgotten-first", "resolved-first"])
def kept_forgotten_case(request):
    a, r, ops, x, y, note = _kept_forgotten_case(request.param)
    yield a, r, ops, x, y, note, request.param
    a.close()
    r.close()


@pytest.mark.parametrize("which", range(8))
def test_a_resolution_keeping_a_forgotten_memory_loses_neither(kept_forgotten_case, which):
    a, r, ops, x, y, note, forget_first = kept_forgotten_case

    forget_x, forget_y, link = op_at(ops, "forget", x), op_at(ops, "forget", y), op_at(ops, "link", y)
    resolve = next(i for i, op in enumerate(ops) if op["op_type"] == "conflict_resolve")
    rest = [i for i in range(len(ops)) if i not in (forget_x, forget_y, resolve, link)]
    named = [rest + [link, forget_y, resolve, forget_x], [link] + rest + [resolve, forget_x, forget_y],
             [resolve, forget_y] + rest + [link, forget_x], [forget_x, resolve] + rest + [link, forget_y],
             # The link and every closing step before the conflict and the memories.
             [resolve, forget_y, forget_x, link] + rest]
    order = orders_for(len(ops), named)[which]
    receiver = open_engine(encrypted=which % 2 == 1)
    deliver(receiver, ops, order)
    rids = [x, y, note]
    assert snapshot(a, rids) == snapshot(r, rids) == snapshot(receiver, rids)
    kept = "active" if forget_first else "tombstoned"
    link = "active" if forget_first else "broken_source_forgotten"
    for db in (a, r, receiver):
        assert (db.get(x)["consolidation_status"], db.get(y)["consolidation_status"]) == ("tombstoned", kept)
        assert [row[3] for row in link_state(db)] == [link]
        assert [(k["status"], k["strategy"], k["winner_rid"]) for k in db.get_conflicts()] == [("resolved", "keep_a", x)]
    found = [h["rid"] for h in r.recall(query_embedding=axis(5), top_k=3, skip_reinforce=True)]
    assert (y in found) == forget_first
    receiver.close()


# ---- case 21b: the other end of a kept loser's link forgotten afterwards -----------------------------------
# As case 21, then `note`, which y links to, is forgotten after everything
# else. When the resolution turns out void, y stays and its link was broken
# by the note's forget alone; the loser's forget that the void resolution
# logged says nothing about which end went first.
def _kept_loser_link_case(forget_first):
    a, r, ops, x, y, note = _kept_forgotten_case(forget_first)
    time.sleep(0.005)
    assert r.forget(note)
    ops = ops + [op for op in shipped(r) if op["op_type"] == "forget" and op["target_rid"] == note]
    exchange(a, r)
    return a, r, ops, x, y, note


@pytest.fixture(scope="module", params=[True, False], ids=["forgotten-first", "resolved-first"])
def kept_loser_link_case(request):
    a, r, ops, x, y, note = _kept_loser_link_case(request.param)
    yield a, r, ops, x, y, note, request.param
    a.close()
    r.close()


@pytest.mark.parametrize("which", range(6))
def test_a_kept_losers_link_is_broken_by_the_end_that_went(kept_loser_link_case, which):
    a, r, ops, x, y, note, forget_first = kept_loser_link_case

    forget_x, forget_y, forget_note = (op_at(ops, "forget", rid) for rid in (x, y, note))
    resolve = next(i for i, op in enumerate(ops) if op["op_type"] == "conflict_resolve")
    rest = [i for i in range(len(ops)) if i not in (forget_x, forget_y, forget_note, resolve)]
    named = [rest + [forget_y, resolve, forget_x, forget_note], rest + [forget_x, forget_y, resolve, forget_note],
             [forget_note] + rest + [forget_y, resolve, forget_x]]
    order = orders_for(len(ops), named)[which]
    receiver = open_engine(encrypted=which % 2 == 1)
    deliver(receiver, ops, order)
    rids = [x, y, note]
    assert snapshot(a, rids) == snapshot(r, rids) == snapshot(receiver, rids)
    kept = "active" if forget_first else "tombstoned"
    link = "broken_target_forgotten" if forget_first else "broken_source_forgotten"
    for db in (a, r, receiver):
        assert (db.get(y)["consolidation_status"], db.get(note)["consolidation_status"]) == (kept, "tombstoned")
        assert [row[3] for row in link_state(db)] == [link]
    receiver.close()


# ---- case 21c: a resolution that keeps the loser of a void resolution --------------------------------------
# P forgets u. Q, not yet told, resolves u's conflict with v "keep u" and
# forgets v: void, so v stays. S then resolves v's conflict with w "keep v"
# and forgets w. v was never forgotten where it counts, so that resolution
# stands and w goes, on every replica, whatever order the steps arrive in.
# With `chained`, T then resolves w's conflict with x "keep w" and forgets x:
# void again, so x stays. Each step is stamped a millisecond after the one
# before it, on its own engine.
_T21C = 1_700_000_000_000


def _record_op(rid, text, wall_ms, node):
    op = crafted("record", rid, {"rid": rid, "type": "episodic", "text": text, "created_at": wall_ms / 1000.0,
                                 "importance": 0.5, "metadata": {}, "namespace": "default"}, wall_ms, origin=f"n{node}")
    op["hlc"] = stamp(wall_ms, 0, node)
    return op


def _stamped(op, wall_ms, counter, node):
    op["hlc"] = stamp(wall_ms, counter, node)
    op["origin_actor"] = op["actor_id"] = f"n{node}"
    return op


def _forget_op(rid, wall_ms, counter, node):
    return _stamped(crafted("forget", rid, {"reason": None, "rid": rid,
                                            "updated_at_unix_micros": wall_ms * 1000 + 7}, wall_ms), wall_ms, counter,
                    node)


def _keep_op(conflict_id, winner, loser, wall_ms, node):
    """A "keep" resolution and the forget of its loser its engine logs with it."""
    resolve = _stamped(crafted("conflict_resolve", conflict_id, {
        "conflict_id": conflict_id, "loser_rid": loser, "winner_rid": winner, "strategy": "keep_a",
        "resolved_at": (wall_ms * 1000 + 7.5) / 1e6, "resolved_by": f"n{node}", "new_text": None,
        "resolution_note": None}, wall_ms), wall_ms, 1, node)
    return [_forget_op(loser, wall_ms, 0, node), resolve]


def _void_chain_ops(chained):
    names = ["u", "v", "w", "x"] if chained else ["u", "v", "w"]
    rids = {n: f"{i + 1}0000000-0000-7000-8000-00000000000{i + 1}" for i, n in enumerate(names)}
    ops = [_record_op(rids[n], f"{n} holds the key to the archive room", _T21C + i, 1) for i, n in enumerate(names)]
    pairs = list(zip(names, names[1:]))
    conflicts = {pair: "k-" + rids[pair[0]][:8] for pair in pairs}
    ops += [_conflict_detect(rids[a], rids[b], _T21C + 10 + i) for i, (a, b) in enumerate(pairs)]
    ops.append(_forget_op(rids["u"], _T21C + 20, 0, 2))
    for i, (a, b) in enumerate(pairs):
        ops += _keep_op(conflicts[(a, b)], rids[a], rids[b], _T21C + 21 + i, 3 + i)
    return clock_sorted(ops), rids


@pytest.mark.parametrize("chained", [False, True], ids=["one-step", "two-steps"])
@pytest.mark.parametrize("which", range(6))
def test_a_resolution_keeping_a_void_resolutions_loser_stands(chained, which):
    ops, rids = _void_chain_ops(chained)
    kinds = [op["op_type"] for op in ops]
    closings = [i for i, kind in enumerate(kinds) if kind in ("conflict_resolve", "forget")]
    rest = [i for i in range(len(ops)) if i not in closings]
    # The later closings before the earlier ones, and every closing before
    # the memories and conflicts it names.
    named = [rest + closings[::-1], closings[::-1] + rest, closings + rest]
    order = orders_for(len(ops), named)[which]
    receiver = open_engine(encrypted=which % 2 == 1)
    deliver(receiver, ops, order)
    reference = open_engine()
    deliver(reference, ops, list(range(len(ops))))
    assert snapshot(receiver, sorted(rids.values())) == snapshot(reference, sorted(rids.values()))
    want = {"u": "tombstoned", "v": "active", "w": "tombstoned", "x": "active"}
    assert {n: receiver.get(rid)["consolidation_status"] for n, rid in rids.items()} == {n: want[n] for n in rids}
    receiver.close()
    reference.close()


# ---- case 21d: a resolution kept a memory whose forget was here before it ---------------------------------
# R holds m, its conflict with P's w, and P's forget of w, but not w itself,
# when it resolves "keep w": nothing here shows w forgotten, so R forgets m.
# Every replica that holds the resolution and the forget finds the
# resolution void (w was forgotten before it) and keeps m; so does R once w
# comes.
def test_a_resolution_keeping_a_memory_forgotten_before_it_came_is_void_once_it_comes():
    r = open_engine()
    m = r.record("bob keeps the spare key under the mat", embedding=axis(10))
    w = "w0000000-0000-7000-8000-000000000001"
    now = int(time.time() * 1000)
    record_w = _record_op(w, "bob keeps the spare key in the shed", now - 3000, 1)
    detect = _conflict_detect(m, w, now - 2000)
    forget_w = _forget_op(w, now - 1000, 0, 1)
    r.apply_ops([detect])
    r.apply_ops([forget_w])
    assert r.resolve_conflict(detect["target_rid"], "keep_b")["loser_tombstoned"]
    r.apply_ops([record_w])
    assert r.get(m)["consolidation_status"] == "active"
    assert r.get(w)["consolidation_status"] == "tombstoned"
    ops = shipped(r)
    for order in orders_for(len(ops), []):
        receiver = open_engine()
        deliver(receiver, ops, order)
        assert snapshot(receiver, [m, w]) == snapshot(r, [m, w]), order
        receiver.close()
    r.close()


# ---- case 22: a late correction keeps what this engine alone holds ---------------------------------------


# Outcomes of using a procedural memory and recall's reinforcement stay on
# the engine where they happen. A peer's correction stamped before this
# engine's own correction arrives late and has the memory replayed from its
# record: the outcomes reported here blend in again in their place (from
# the peer's importance, when it set one), and the last access stays. An
# infinite outcome (accepted, as any clamped number) blends in again too.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("peer_importance", [None, 0.2], ids=["text-only", "with-importance"])
@pytest.mark.parametrize("outcomes", [(1.0, 0.9), (float("inf"),), (float("-inf"), 0.9)],
                         ids=["finite", "inf", "-inf-then-finite"])
def test_a_late_correction_keeps_the_outcomes_reported_here(encrypted, peer_importance, outcomes):
    text = "To rotate the logs, run the cleanup script before midnight."
    db, reference = open_engine(encrypted=encrypted), open_engine()
    rid = db.record_procedural(text, embedding=axis(1))
    [record] = [op for op in shipped(db) if op["op_type"] == "record"]
    time.sleep(0.01)
    db.correct(rid, "noted the host", metadata_merge={"host": "web1"})
    for outcome in outcomes:
        assert db.reinforce_procedural(rid, outcome)
    assert [h["rid"] for h in db.recall(query_embedding=axis(1), top_k=1)] == [rid]
    accessed = db.get(rid)["last_access"]

    # What the operations give in clock order.
    ref = reference.record_procedural(text, embedding=axis(1))
    if peer_importance is not None:
        reference.correct(ref, "peer", new_importance=peer_importance)
    for outcome in outcomes:
        reference.reinforce_procedural(ref, outcome)
    want = reference.get(ref)["importance"]
    assert want != (0.5 if peer_importance is None else peer_importance)

    wall = struct.unpack(">QII", record["hlc"])[0] + 1
    db.apply_ops([crafted("correct", rid, {
        "rid": rid, "reason": "peer", "new_text": "To rotate the logs, run the cleanup script before 11pm.",
        "new_importance": peer_importance, "revision_num": 1, "applied_at": wall / 1000.0}, wall)])
    got = db.get(rid)
    assert got["text"] == "To rotate the logs, run the cleanup script before 11pm."
    assert got["metadata"]["host"] == "web1"
    assert (got["importance"], got["certainty"]) == (pytest.approx(want), pytest.approx(want))
    assert got["last_access"] == accessed
    db.close()
    reference.close()


def receivers_reach(ops, first, state, want, tmp_path, key):
    """Fresh receivers fed `ops` in clock order, reversed, twice, and with the
    operations of type `first` ahead of the rest each end with `state` equal to
    `want`, and keep it after a reopen."""
    n = len(ops)
    ahead = [i for i, op in enumerate(ops) if op["op_type"] == first]
    orders = {"clock": list(range(n)), "reversed": list(reversed(range(n))), "twice": list(range(n)) * 2,
              f"{first} first": ahead + [i for i in range(n) if i not in ahead]}
    for name, order in orders.items():
        path = str(tmp_path / f"{name}.db")
        db = native.Keldarium(path, 64, None, key)
        deliver(db, ops, order)
        assert settled(db, "SELECT COUNT(*) FROM memories WHERE embedding IS NULL AND consolidation_status = 'active'")
        assert state(db) == want, name
        db.close()
        db = native.Keldarium(path, 64, None, key)
        assert state(db) == want, f"{name}, reopened"
        db.close()


# ---- case 23: what only a forgotten memory said, on every replica -----------------------------------------

BORN = "Maya Chen was born in Lisbon."
WORKS = "Maya Chen works at Calloway Inc."
BORN_TOO = "As her passport shows, Maya Chen was born in Lisbon."


def said_of_maya(db):
    """The claims drawn from the memories (live or withdrawn, and from which
    memory), her live relations, and how close recall finds the note about
    her work to the word Lisbon through the graph."""
    claims = rows(db, "SELECT src, rel_type, dst, tombstoned, source_memory_rid FROM claims ORDER BY 1, 2, 3")
    edges = sorted((e["rel_type"], e["dst"]) for e in db.get_edges("Maya Chen"))
    reach = [h["scores"]["graph_proximity"] for h in db.recall("Lisbon", top_k=10, skip_reinforce=True)
             if h["text"] == WORKS]
    return claims, edges, reach


# The origin forgets the memory a relation was drawn from. Alone in saying it,
# the relation is withdrawn there, and every replica withdraws it from the
# same "forget", whatever order the record, its claims and the forget come
# in. A memory that says it too (recorded before the forget, or after it)
# keeps it, or brings it back, everywhere.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("restated", [None, "before", "after"], ids=["alone", "said-before", "said-after"])
def test_what_only_a_forgotten_memory_said_is_withdrawn_on_every_replica(tmp_path, encrypted, restated):
    key = KEY if encrypted else None
    origin = native.Keldarium(str(tmp_path / "origin.db"), 64, None, key)
    born = origin.record(BORN)
    origin.record(WORKS)
    if restated == "before":
        origin.record(BORN_TOO)
    assert settled(origin, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    assert origin.forget(born)
    if restated == "after":
        origin.record(BORN_TOO)
        assert settled(origin, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    want = said_of_maya(origin)
    kept = restated is not None
    assert (("born_in", "Lisbon") in want[1]) == kept
    assert want[2] == [0.25 if kept else 0.0]

    receivers_reach(shipped(origin), "forget", said_of_maya, want, tmp_path, key)
    origin.close()


# ---- case 23b: what only a corrected text said, on every replica ------------------------------------------

BORN_IN_PORTO = "Maya Chen was born in Porto."


# The origin corrects the memory a relation was drawn from to a text that
# says another. Unless another memory says it too (recorded before the
# correction, or after it), the old relation is withdrawn there and the new
# one drawn, and the memory's links follow its
# text; every replica ends the same from the same operations, whatever order
# they come in (the correction before the record or its claims too).
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("restated", [None, "before", "after"], ids=["alone", "said-before", "said-after"])
def test_what_only_a_corrected_text_said_is_withdrawn_on_every_replica(tmp_path, encrypted, restated):
    key = KEY if encrypted else None
    origin = native.Keldarium(str(tmp_path / "origin.db"), 64, None, key)
    born = origin.record(BORN)
    origin.record(WORKS)
    if restated == "before":
        origin.record(BORN_TOO)
    assert settled(origin, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    origin.correct(born, "she was born in Porto", new_text=BORN_IN_PORTO)
    if restated == "after":
        origin.record(BORN_TOO)
    assert settled(origin, "SELECT COUNT(*) FROM oplog WHERE applied = 0")

    def state(db):
        links = rows(db, "SELECT entity_name FROM memory_entities WHERE memory_rid = ?1 ORDER BY 1", (born,))
        depth = db.relationship_depth("Maya Chen")
        return said_of_maya(db), links, sorted(depth["relationship_types"]), depth["connection_count"]

    want = state(origin)
    kept = restated is not None
    assert (("born_in", "Lisbon") in want[0][1]) == kept
    assert ("born_in", "Porto") in want[0][1]
    assert want[0][2] == [0.25 if kept else 0.0]
    assert want[1] == [("Maya Chen",), ("Porto",)]

    receivers_reach(shipped(origin), "correct", state, want, tmp_path, key)
    origin.close()


# ---- case 23d: an attribute drawn by a think cycle, on every replica ---------------------------------------

WING = "The office is in the north wing."
WING_MOVED = "The office is in the east wing."


def attributes_of_the_office(db):
    """The office's live edges and its attribute claims (live or withdrawn,
    and from which memory)."""
    edges = sorted((e["rel_type"], e["dst"]) for e in db.get_edges("the office"))
    claims = rows(db, "SELECT rel_type, dst, tombstoned, source_memory_rid FROM claims WHERE src = 'the office' "
                      "AND extractor = 'attr_value_v1' ORDER BY dst")
    return edges, claims


def _think(db):
    db.think({"extract_attribute_claims": True, "run_conflict_scan": True})


# A think cycle (the origin's own, or a peer's whose claim the origin
# received) draws an attribute from a memory, which the origin then forgets
# or corrects to say something else. The attribute goes with it there, and
# every replica, plain or encrypted, withdraws it from the same operations
# whatever order they come in (the forget or correction before the record or
# the claim too). The attribute pass never runs on an encrypted engine; one
# that receives its claims treats them alike.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("drawn_by", ["origin", "peer"])
@pytest.mark.parametrize("how", ["forget", "correct"])
def test_an_attribute_goes_with_its_memory_on_every_replica(tmp_path, encrypted, drawn_by, how):
    origin = native.Keldarium(str(tmp_path / "origin.db"), 64)
    office = origin.record(WING)
    assert settled(origin, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    if drawn_by == "origin":
        _think(origin)
    else:
        peer = native.Keldarium(str(tmp_path / "peer.db"), 64)
        exchange(origin, peer)
        _think(peer)
        exchange(origin, peer)
        peer.close()
    assert attributes_of_the_office(origin)[0] == [("is", "in the north wing")]
    if how == "forget":
        assert origin.forget(office)
    else:
        origin.correct(office, "the office moved", new_text=WING_MOVED)
    assert settled(origin, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    want = attributes_of_the_office(origin)
    assert want == ([], [("is", "in the north wing", 1, office)])

    receivers_reach(shipped(origin), how, attributes_of_the_office, want, tmp_path, KEY if encrypted else None)
    origin.close()


# ---- case 23c: a correction made before the background work on its record -----------------------------

def hold_background_work(db, rid):
    """The record's background work waiting, claimed by a live worker of some
    other process; returns the function that lets it go."""
    db._conn.execute("UPDATE oplog SET applied_generation = ?1 WHERE op_type = 'materialize_record_post' AND "
                     "target_rid = ?2 AND applied = 0", (-int(time.time() * 1e6), rid))

    def release(engine):
        engine._conn.execute("UPDATE oplog SET applied_generation = NULL WHERE target_rid = ?1 AND applied = 0",
                             (rid,))
    return release


def said_now(db, born):
    """What the memories say now: the live claims, the relations, the links of
    the corrected memory and the graph's reach from the word Lisbon."""
    claims, edges, reach = said_of_maya(db)
    live = sorted((src, rel, dst) for src, rel, dst, tombstoned, _ in claims if not tombstoned)
    links = rows(db, "SELECT entity_name FROM memory_entities WHERE memory_rid = ?1 ORDER BY 1", (born,))
    depth = db.relationship_depth("Maya Chen")
    return live, edges, reach, links, sorted(depth["relationship_types"]), depth["connection_count"]


# A memory corrected to a new text before the background work on its record
# has run (at once after recording it, or with the engine closed and opened
# again in between): when the work runs, the memory says what its text says
# now, as if the correction had come after the work. Nothing of the old text
# (its relation, the link to the place it named, the graph's reach from that
# place) comes back, here or on any replica, whatever order the operations
# reach it in.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("reopened", [False, True], ids=["open", "reopened"])
def test_a_correction_before_the_background_work_keeps_its_text(tmp_path, encrypted, reopened):
    key = KEY if encrypted else None
    path = str(tmp_path / "origin.db")
    origin = native.Keldarium(path, 64, None, key)
    origin.record(WORKS)
    assert settled(origin, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    born = origin.record(BORN)
    release = hold_background_work(origin, born)
    origin.correct(born, "she was born in Porto", new_text=BORN_IN_PORTO)
    if reopened:
        origin.close()
        origin = native.Keldarium(path, 64, None, key)
    release(origin)
    assert settled(origin, "SELECT COUNT(*) FROM oplog WHERE applied = 0")

    # The same memories, corrected once the work had run.
    reference = native.Keldarium(str(tmp_path / "reference.db"), 64, None, key)
    reference.record(WORKS)
    ref_born = reference.record(BORN)
    assert settled(reference, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    reference.correct(ref_born, "she was born in Porto", new_text=BORN_IN_PORTO)
    assert settled(reference, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    reference_state = said_now(reference, ref_born)
    reference.close()

    want = said_now(origin, born)
    assert want == reference_state
    assert want[1] == [("born_in", "Porto"), ("works_at", "Calloway Inc")]
    assert want[2] == [0.0]
    assert want[3] == [("Maya Chen",), ("Porto",)]
    receivers_reach(shipped(origin), "correct", lambda db: said_now(db, born), want, tmp_path, key)
    origin.close()


# ---- case 24: a memory that mentions a name before the name is known --------------------------------------

LEASE = "we signed the lease with northwind labs yesterday."
OFFICE = "Northwind Labs opened an office in Lisbon."


def _named_later_by_a_record(db):
    early = db.record(LEASE)
    assert settled(db, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    db.record(OFFICE)
    return early


def _mentioned_by_a_correction(db):
    early = db.record("we signed the lease yesterday.")
    db.record(OFFICE)
    assert settled(db, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    db.correct(early, "it names the landlord", new_text=LEASE)
    return early


def _named_later_by_a_batch(db):
    early = db.record_batch([{"text": LEASE}])[0]
    db.record_batch([{"text": OFFICE}])
    return early


def _named_by_another_item_of_its_batch(db):
    return db.record_batch([{"text": LEASE}, {"text": OFFICE}])[0]


def mentions_of_northwind(db):
    """The memory-entity links, and how recall reaches the memories through
    the name."""
    links = rows(db, "SELECT memory_rid, entity_name FROM memory_entities ORDER BY 1, 2")
    reach = sorted((h["rid"], h["scores"]["graph_proximity"])
                   for h in db.recall("Northwind Labs", top_k=10, skip_reinforce=True))
    return links, reach


# The first memory mentions Northwind Labs before any memory made it a known
# name, or comes to mention it by a correction. It is linked to the name once
# the name is known and the text mentions it, on the engine that wrote both as
# on every replica, whatever order the operations came in: otherwise the
# entity graph and recall's graph stage would read differently on replicas
# that hold the same memories.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("write", [_named_later_by_a_record, _mentioned_by_a_correction, _named_later_by_a_batch,
                                   _named_by_another_item_of_its_batch],
                         ids=["later-record", "correction", "later-batch", "same-batch"])
def test_a_memory_is_linked_to_every_known_name_it_mentions(tmp_path, encrypted, write):
    key = KEY if encrypted else None
    origin = native.Keldarium(str(tmp_path / "origin.db"), 64, None, key)
    early = write(origin)
    assert settled(origin, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    # The link a name new to the file owes older memories is made by the
    # background work after the write that brought the name.
    assert settled(origin, f"SELECT COUNT(*) = 0 FROM memory_entities WHERE memory_rid = '{early}' AND "
                           "entity_name = 'Northwind Labs'")
    want = mentions_of_northwind(origin)
    ops = shipped(origin)
    n = len(ops)
    orders = {"clock": list(range(n)), "reversed": list(reversed(range(n))), "twice": list(range(n)) * 2}
    for name, order in orders.items():
        db = native.Keldarium(str(tmp_path / f"{name}.db"), 64, None, key)
        deliver(db, ops, order)
        assert settled(db, "SELECT COUNT(*) FROM memories WHERE embedding IS NULL")
        assert mentions_of_northwind(db) == want, name
        db.close()
    origin.close()


# A batch that brings a name leaves the links of the memories recorded before
# it to the background work; an engine closed at once still makes them, as
# the replicas that receive the batch do.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_a_batch_closed_at_once_still_links_the_memories_before_its_names(tmp_path, encrypted):
    key = KEY if encrypted else None
    path = str(tmp_path / "origin.db")
    db = native.Keldarium(path, 64, None, key)
    early = db.record_batch([{"text": LEASE}, {"text": OFFICE}])[0]
    db.close()
    db = native.Keldarium(path, 64, None, key)
    assert (early, "Northwind Labs") in rows(db, "SELECT memory_rid, entity_name FROM memory_entities")
    db.close()


# ---- case 25: a summary's vector, on every replica ---------------------------------------------------------

WINDOWSILL = ["The cat sat on the warm windowsill all afternoon.",
              "Our cat sleeps on the windowsill in the afternoon sun.",
              "The cat likes the sunny windowsill after lunch.",
              "Shipping containers were stacked high at the harbour."]
WINDOWSILL_LATER = ["The cat naps on the windowsill every afternoon.",
                    "In the afternoon the cat lies in the sun on the windowsill."]


def vectors(db):
    """The vector of every active memory that has one, as recall compares it."""
    return {m["rid"]: m["embedding"]
            for cluster in native.find_consolidation_candidates(db, sim_threshold=-2.0, min_cluster_size=1)
            for m in cluster}


class _WholeText:
    """A host embedder that tells every text apart (the members, their
    summary and its text's embedding all differ)."""

    def encode(self, text):
        digest = hashlib.sha256(text.encode()).digest()
        return [1.0] + [b / 255.0 for b in digest[:DIM - 1]]


# A summary's vector is the mean of its members' vectors on the engine that
# consolidated them; replication carries no vectors, so a replica embeds the
# memories it receives. It makes the summary's from its members' too, not
# from the summary's text, so recall by meaning ranks alike on every replica:
# also when the summary's record came, and was embedded, before its
# consolidation. A summary of summaries takes the mean of its members' means,
# also when its consolidation came, and was embedded, before its members'.
# An engine with a host embedder embeds during apply_ops, the same way.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("embedder, passes", [("built-in", 1), ("built-in", 2), ("host", 1)],
                         ids=["summary", "summary-of-a-summary", "host-embedder"])
def test_a_summary_has_its_members_mean_on_every_replica(tmp_path, encrypted, embedder, passes):
    key = KEY if encrypted else None

    def engine(name):
        if embedder == "host":
            return native.Keldarium(str(tmp_path / name), DIM, _WholeText(), key)
        return native.Keldarium(str(tmp_path / name), 64, None, key)

    origin = engine("origin.db")
    for text in WINDOWSILL:
        origin.record(text)
    [outcome] = native.consolidate(origin, sim_threshold=0.5)
    assert outcome["cluster_size"] >= 3
    if passes == 2:
        for text in WINDOWSILL_LATER:
            origin.record(text)
        first = outcome["consolidated_rid"]
        [outcome] = native.consolidate(origin, sim_threshold=0.5)
        assert outcome["cluster_size"] == 3 and outcome["source_rids"][0] == first
    summary = outcome["consolidated_rid"]
    want = vectors(origin)
    ranked = [h["rid"] for h in origin.recall("a cat asleep by the window", top_k=4, skip_reinforce=True)]
    assert summary in want and summary in ranked

    ops = shipped(origin)
    n = len(ops)
    consolidation = [i for i, op in enumerate(ops) if op["op_type"] == "consolidate"]
    rest = [i for i in range(n) if i not in consolidation]
    # None: wait until every memory here has its vector.
    orders = {"clock": list(range(n)), "reversed": list(reversed(range(n))), "twice": list(range(n)) * 2,
              "consolidation first": consolidation + rest, "summary embedded first": rest + [None] + consolidation,
              "later consolidation embedded first": rest + [None] + [s for i in reversed(consolidation)
                                                                     for s in (i, None)]}
    for name, order in orders.items():
        db = engine(f"{name}.db")
        for i in order:
            if i is None:
                assert settled(db, "SELECT COUNT(*) FROM memories WHERE embedding IS NULL")
            else:
                db.apply_ops([ops[i]])
        assert settled(db, "SELECT COUNT(*) FROM memories WHERE embedding IS NULL"), name
        assert vectors(db) == want, name
        assert [h["rid"] for h in db.recall("a cat asleep by the window", top_k=4, skip_reinforce=True)] == ranked
        db.close()
        db = engine(f"{name}.db")
        assert vectors(db) == want, f"{name}, reopened"
        db.close()
    origin.close()


# ---- case 26: a name a correction made, once its memory leaves the active ones ----------------------------

NEAR_THE_RIVER = ["Maya Chen was born in Lisbon and lives near the river.",
                  "Maya Chen was born in Lisbon, near the old river.",
                  "Maya Chen, born in Lisbon, lives by the river."]


# A correction that names a place the file did not know makes the name (by
# the claim drawn from it), and the memory is linked to it. Consolidated or
# forgotten right after, the memory keeps that link on every replica, however
# the operations were paged: the names a page makes are linked to a memory
# before an operation of the same page takes it out of the active ones, as on
# the engine that made them, where it was still active. Also when the
# correction and the consolidation both came before the background work on
# the memory's record: that work links the memory, consolidated by then, to
# the names its text now holds, and a replica links it when the claim drawn
# from it arrives. A consolidated memory corrected later is linked alike.
LEAVING = {  # what happens to the memory, in order, and whether its background work waits until after
    "corrected, consolidated": (["correct", "consolidate"], False),
    "corrected, forgotten": (["correct", "forget"], False),
    "consolidated, corrected": (["consolidate", "correct"], False),
    "work held: corrected, consolidated": (["correct", "consolidate"], True),
    "work held: consolidated, corrected": (["consolidate", "correct"], True),
}


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("case", list(LEAVING))
def test_a_name_a_correction_made_stays_linked_once_its_memory_leaves(tmp_path, encrypted, case):
    steps, held = LEAVING[case]
    key = KEY if encrypted else None
    for attempt in range(10):
        origin = native.Keldarium(str(tmp_path / f"origin {attempt}.db"), 64, None, key)
        rids = [origin.record(NEAR_THE_RIVER[0])]
        if not held:
            break
        release = hold_background_work(origin, rids[0])
        # Held unless a worker took the row first: then again, on a new file.
        if rows(origin, "SELECT COUNT(*) FROM oplog WHERE target_rid = ?1 AND applied = 0", (rids[0],))[0][0]:
            break
        origin.close()
    rids += [origin.record(text) for text in NEAR_THE_RIVER[1:]]
    for step in steps:
        assert settled(origin, "SELECT COUNT(*) FROM oplog WHERE applied = 0 AND applied_generation IS NULL")
        if step == "correct":
            origin.correct(rids[0], "she moved", new_text="Maya Chen was born in Porto and lives near the river.")
        elif step == "consolidate":
            [outcome] = native.consolidate(origin, sim_threshold=0.5)
            assert rids[0] in outcome["source_rids"]
        else:
            origin.forget(rids[0])
    if held:
        release(origin)
    assert settled(origin, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    want = entity_state(origin)
    assert (rids[0], "Porto") in want[1]
    ops = shipped(origin)
    for size in (len(ops), 4, 1):
        db = native.Keldarium(str(tmp_path / f"pages of {size}.db"), 64, None, key)
        for start in range(0, len(ops), size):
            db.apply_ops(ops[start:start + size])
        assert settled(db, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
        assert entity_state(db) == want, f"pages of {size}"
        db.close()
    origin.close()


# ---- case 27: a member forgotten before its forgetter heard of the summary ----------------------------------


def _forget_member(a, member, other):
    assert a.forget(member)


def _member_loses_a_conflict(a, member, other):
    detect = _conflict_detect(other, member, int(time.time() * 1000))
    a.apply_ops([detect])
    assert a.resolve_conflict(detect["target_rid"], "keep_a") is not None


# B summarises three memories it received from A; A forgets one of them (by
# the user, or as the loser of a conflict) before it hears of the summary. A
# summary quotes its members, so, as where the member was consolidated when
# forgotten, the summary goes with it and hands the other members back: on B,
# whose summary it is, on A once the summary reaches it, and on a third
# replica whatever order the operations come in.
@pytest.fixture(scope="module", params=[_forget_member, _member_loses_a_conflict], ids=["forgotten", "lost"])
def forgotten_member_case(request):
    a, b = open_engine(), open_engine(encrypted=True, embedder=_AlongSeven())
    members = [a.record(t, embedding=axis(7), importance=0.9) for t in
               ["dara feeds the cat at seven", "dara feeds her cat at seven", "dara feeds the cat each morning"]]
    other = a.record("dara has no cat", embedding=axis(3))
    recorded = [a.get(m)["importance"] for m in members]
    exchange(a, b)
    [summary] = [c["consolidated_rid"] for c in native.consolidate(b)]
    time.sleep(0.005)
    request.param(a, members[0], other)
    ops = clock_sorted([op for op in shipped(a) if op["origin_actor"] == a.actor_id] + [
        op for op in shipped(b) if op["origin_actor"] == b.actor_id])
    exchange(a, b)
    yield a, b, ops, members, summary, recorded
    a.close()
    b.close()


@pytest.mark.parametrize("which", range(6))
def test_a_summary_goes_with_a_member_forgotten_elsewhere(forgotten_member_case, which):
    a, b, ops, members, summary, recorded = forgotten_member_case
    forget = next(i for i, op in enumerate(ops) if op["op_type"] == "forget" and op["target_rid"] == members[0])
    consolidation = next(i for i, op in enumerate(ops) if op["op_type"] == "consolidate")
    rest = [i for i in range(len(ops)) if i not in (forget, consolidation)]
    named = [rest + [consolidation, forget], rest + [forget, consolidation], [forget, consolidation] + rest]
    order = orders_for(len(ops), named)[which]
    receiver = open_engine(encrypted=which % 2 == 1)
    deliver(receiver, ops, order)
    exchange(a, b, receiver)
    rids = all_rids(ops)
    assert snapshot(a, rids) == snapshot(b, rids) == snapshot(receiver, rids)
    assert updated_at(a, summary) == updated_at(b, summary) == updated_at(receiver, summary)
    for db in (a, b, receiver):
        assert db.get(summary)["consolidation_status"] == "tombstoned"
        assert db.get(members[0])["consolidation_status"] == "tombstoned"
        assert [(db.get(m)["consolidation_status"], db.get(m)["importance"]) for m in members[1:]] == [
            ("active", i) for i in recorded[1:]]
        assert db.stats()["active_memories"] == 3
        found = {h["rid"] for h in db.recall("dara feeds the cat", query_embedding=axis(7), top_k=5,
                                             skip_reinforce=True)}
        assert summary not in found and members[0] not in found
    receiver.close()


# B holds a summary of three memories; A forgets one of them and B applies
# that forget. A process killed after the page's commit, before it forgot the
# summary quoting the member, left the summary standing over its members, and
# no later page names it again: the next open forgets it, hands the other
# members back and logs the forget, so B and every replica agree with the
# engines that were not interrupted.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_a_summary_left_standing_by_a_killed_apply_is_forgotten_at_open(tmp_path, encrypted):
    path = str(tmp_path / "b.db")
    key = KEY if encrypted else None
    a = open_engine(encrypted=encrypted)
    b = native.Keldarium(path, DIM, _AlongSeven(), key)
    texts = ["dara's locker code at the gym is 4471", "dara goes to the gym on tuesdays", "dara swims at the gym"]
    members = [a.record(t, embedding=axis(7), importance=0.9) for t in texts]
    exchange(a, b)
    [summary] = [c["consolidated_rid"] for c in native.consolidate(b)]
    exchange(a, b)
    assert a.forget(members[0])
    b.apply_ops(shipped(a))
    want = {rid: (b.get(rid)["consolidation_status"], b.get(rid)["importance"]) for rid in [*members, summary]}
    assert want[summary][0] == "tombstoned"
    # What the killed process left on the file.
    b._conn.execute("DELETE FROM oplog WHERE op_type = 'forget' AND target_rid = ?1", (summary,))
    b._conn.execute("UPDATE memories SET consolidation_status = 'active' WHERE rid = ?1", (summary,))
    for rid in members[1:]:
        b._conn.execute("UPDATE memories SET consolidation_status = 'consolidated', consolidated_into = ?1, "
                        "importance = importance * 0.3 WHERE rid = ?2", (summary, rid))
    b.close()
    b = native.Keldarium(path, DIM, _AlongSeven(), key)
    assert {rid: (b.get(rid)["consolidation_status"], b.get(rid)["importance"]) for rid in want} == want
    hits = b.recall("dara at the gym", query_embedding=axis(7), top_k=5, skip_reinforce=True)
    assert sorted(h["rid"] for h in hits) == sorted(members[1:])
    assert not any("4471" in h["text"] for h in hits)
    assert [op["target_rid"] for op in shipped(b) if op["op_type"] == "forget"].count(summary) == 1
    ops = shipped(b)
    replica = open_engine(encrypted=not encrypted)
    deliver(replica, ops, range(len(ops))[::-1])
    exchange(a, b, replica)
    rids = all_rids(ops)
    assert snapshot(a, rids) == snapshot(b, rids) == snapshot(replica, rids)
    for db in (a, b, replica):
        db.close()


# ---- case 28: a memory that denies what another states, on every replica ---------------------------------

NOT_BORN_THERE = "Maya Chen was not born in Lisbon."


def contested(db):
    """The claims on Maya Chen's birthplace by sign (live or withdrawn), and
    the contest state of that proposition."""
    claims = rows(db, "SELECT polarity, tombstoned, source_memory_rid FROM claims WHERE src = 'Maya Chen' AND "
                      "rel_type = 'born_in' AND dst = 'Lisbon' ORDER BY 1")
    state = rows(db, "SELECT s.support_mass, s.attack_mass, s.live_claim_count FROM contest_state s JOIN "
                     "propositions p ON p.proposition_id = s.proposition_id WHERE p.src = 'Maya Chen' AND "
                     "p.rel_type = 'born_in' AND p.dst = 'Lisbon'")
    return claims, state


# The origin holds a memory that states a relation and one that denies it:
# the denial's claim reaches every replica, which weighs the proposition as
# contested as the origin does, whatever order the operations come in; once
# the origin forgets the denial, every replica withdraws it alike.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("forgotten", [False, True], ids=["standing", "forgotten"])
def test_a_denial_contests_the_relation_on_every_replica(tmp_path, encrypted, forgotten):
    key = KEY if encrypted else None
    origin = native.Keldarium(str(tmp_path / "origin.db"), 64, None, key)
    origin.record(BORN)
    assert settled(origin, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    denial = origin.record(NOT_BORN_THERE)
    assert settled(origin, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    if forgotten:
        assert origin.forget(denial)
    want = contested(origin)
    assert [(sign, dropped) for sign, dropped, _ in want[0]] == [(-1, int(forgotten)), (1, 0)]
    [(support, attack, live)] = want[1]
    assert (support > 0, attack > 0, live) == (True, not forgotten, 1 if forgotten else 2)

    receivers_reach(shipped(origin), "forget" if forgotten else "claim", contested, want, tmp_path, key)
    origin.close()


# ---- case 29: a closing that arrives before the contradiction it closes ------------------------------------


def _closed_relations(close):
    """A states two workplaces for one person, which is a contradiction, and
    closes it."""
    a = open_engine()
    a.relate("Dara", "Acme", "works_at")
    a.relate("Dara", "Initech", "works_at")
    [conflict] = a.scan_conflicts()
    close(a, conflict["conflict_id"])
    return a, shipped(a)


# A receiver that hears of the closing first finds the contradiction itself
# when the relations come, and the conflict it finds is the one A closed (its
# id follows from the pair): it reads closed, as A's does, whatever order the
# rest comes in.
@pytest.mark.parametrize("close", [_keep_both, _dismiss, _keep_a])
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_a_closing_that_comes_first_closes_the_conflict_found_later(close, encrypted):
    a, ops = _closed_relations(close)
    kinds = [op["op_type"] for op in ops]
    closing = kinds.index("conflict_resolve")
    rest = [i for i in range(len(ops)) if i != closing]
    for order in [[closing] + rest, [closing] + rest[::-1], [closing] + rest + [closing] + rest]:
        b = open_engine(encrypted=encrypted)
        deliver(b, ops, order)
        assert full_conflict_state(b) == full_conflict_state(a), order
        exchange(a, b)
        assert full_conflict_state(b) == full_conflict_state(a), order
        b.close()
    a.close()


# ---- case 30: a relation drawn from a correction of a memory a peer forgot ---------------------------------


def live_claims(db):
    return rows(db, "SELECT src, rel_type, dst FROM claims WHERE tombstoned = 0 ORDER BY 1, 2, 3")


# A forgets a memory that B, not yet knowing, corrects to a text that states
# a new relation. Whatever order the operations reach a third replica in, the
# relation drawn from the corrected text goes with the forgotten memory, as on
# A and B: also when it comes before the forget and the correction comes after
# (then the forgotten memory still holds the old text, which does not state it).
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_a_relation_drawn_from_a_forgotten_memory_goes_with_it_in_any_order(tmp_path, encrypted):
    key = KEY if encrypted else None
    a = native.Keldarium(str(tmp_path / "a.db"), 64, None, key)
    b = native.Keldarium(str(tmp_path / "b.db"), 64, None, key)
    rid = b.record("Oren works at the library in Ashford on weekdays.")
    assert settled(b, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    a.apply_ops(shipped(b))
    a.forget(rid)
    b.correct(rid, "she moved", new_text="Lucia works at the library in Marbleport on weekdays.")
    assert settled(b, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    ops = clock_sorted(shipped(b) + [op for op in shipped(a) if op["origin_actor"] == a.actor_id])
    kinds = [op["op_type"] for op in ops]
    assert kinds == ["record", "claim", "forget", "correct", "claim"], kinds
    exchange(a, b)
    assert live_claims(a) == live_claims(b) == []
    for order in orders_for(len(ops), [[0, 1, 4, 2, 3], [0, 4, 1, 2, 3], [4, 3, 0, 1, 2]]):
        db = open_engine(encrypted=encrypted)
        deliver(db, ops, order)
        assert settled(db, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
        assert live_claims(db) == [], order
        assert db.get(rid)["consolidation_status"] == "tombstoned"
        db.close()
    a.close()
    b.close()


# ---- case 31: a relation stated again by a batch ------------------------------------------------------------


# A relation withdrawn with the memory it was drawn from stands again when a
# memory of a later batch states it, on the engine that wrote the batch as on
# its replicas, which have it stand when the batch's records arrive.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("namespace", ["default", "work"])
def test_a_batch_that_states_a_withdrawn_relation_again_agrees_with_its_replicas(tmp_path, encrypted, namespace):
    key = KEY if encrypted else None
    a = native.Keldarium(str(tmp_path / "a.db"), 64, None, key)
    rid = a.record("Maya works at the library in Marbleport on weekdays.", namespace=namespace)
    assert settled(a, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    assert live_claims(a) == [("Maya", "works_at", "Marbleport")]
    a.forget(rid)
    assert live_claims(a) == []
    a.record_batch([{"text": "Maya said the garden was lovely this spring.", "namespace": namespace},
                    {"text": "Maya works at the library in Marbleport on weekdays.", "namespace": namespace}])
    assert settled(a, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    assert live_claims(a) == [("Maya", "works_at", "Marbleport")]
    assert [(e["dst"], e["rel_type"]) for e in a.get_edges("Maya")] == [("Marbleport", "works_at")]
    ops = shipped(a)
    for order in orders_for(len(ops), []):
        db = open_engine(encrypted=encrypted)
        deliver(db, ops, order)
        assert settled(db, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
        assert live_claims(db) == live_claims(a), order
        db.close()
    a.close()


# ---- case 32: a relation two memories state, both changed on different engines -----------------------------


# A and B each hold two memories stating one relation; A changes the one its
# claim was drawn from, B the other, before either hears of the other's
# change. Neither text states the relation any more, so it is withdrawn on
# each engine, and on a third, whichever of the two changes each hears last:
# the relation goes with the last memory to stop saying it, not only with
# the one it was drawn from.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("other_change", ["correct", "forget"])
def test_a_relation_two_changed_memories_stated_is_withdrawn_on_every_replica(tmp_path, encrypted, other_change):
    key = KEY if encrypted else None
    a = native.Keldarium(str(tmp_path / "a.db"), 64, None, key)
    b = native.Keldarium(str(tmp_path / "b.db"), 64, None, key)
    drawn = a.record("Oren works at the library in Marbleport on weekdays.")
    assert settled(a, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    other = b.record("Oren works at the library in Marbleport, his sister says.")
    assert settled(b, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    exchange(a, b)
    assert live_claims(a) == live_claims(b) == [("Oren", "works_at", "Marbleport")]
    a.correct(drawn, "moved", new_text="Oren prefers tea over coffee when visiting Brightwater.")
    if other_change == "correct":
        b.correct(other, "moved", new_text="Oren sings in the choir at Quillhaven on Sundays.")
    else:
        b.forget(other)
    assert settled(b, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    ops = clock_sorted(shipped(a) + [op for op in shipped(b) if op["origin_actor"] == b.actor_id])
    exchange(a, b)
    assert live_claims(a) == live_claims(b) == []
    for order in orders_for(len(ops), []):
        db = open_engine(encrypted=encrypted)
        deliver(db, ops, order)
        assert settled(db, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
        assert live_claims(db) == [], order
        db.close()
    a.close()
    b.close()


# ---- case 33: members a forgotten summary hands back, and names made while they were consolidated -------------


def active_linked_to(db, name):
    return rows(db, "SELECT memory_rid FROM memory_entities JOIN memories ON rid = memory_rid WHERE entity_name = ?1 "
                    "AND consolidation_status = 'active' ORDER BY 1", (name,))


# A consolidates two memories that mention maya in lower case (no entity of
# their own), then hears from B of a memory that makes "Maya" an entity, and
# forgets the summary: the members come back active. Every active memory is
# linked to the names it mentions, so they are linked to "Maya" on A as on B,
# which heard of the name while they were active, and on receivers in any
# order.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_members_handed_back_are_linked_to_names_made_while_they_were_consolidated(tmp_path, encrypted):
    key = KEY if encrypted else None
    a = native.Keldarium(str(tmp_path / "a.db"), 64, None, key)
    b = native.Keldarium(str(tmp_path / "b.db"), 64, None, key)
    members = [a.record("we met maya at the station on friday and took the train to the coast."),
               a.record("we met maya at the station on friday and took the late train to the coast.")]
    assert settled(a, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    b.apply_ops(shipped(a))
    named = b.record("Maya teaches music at the school in Ashford.")
    assert settled(b, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    native.consolidate(a, sim_threshold=0.5, min_cluster_size=2)
    [summary] = {r[0] for r in rows(a, "SELECT consolidation_rid FROM consolidation_members")}
    a.apply_ops(shipped(b))
    a.forget(summary)
    assert settled(a, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    ops = clock_sorted(shipped(a) + [op for op in shipped(b) if op["origin_actor"] == b.actor_id])
    exchange(a, b)
    expected = sorted([(rid,) for rid in members + [named]])
    for db in (a, b):
        assert [db.get(rid)["consolidation_status"] for rid in members] == ["active", "active"]
        assert active_linked_to(db, "Maya") == expected
        assert db.entity_profile("Maya")["mention_count"] == 3
    first, forget = op_at(ops, "record", named), op_at(ops, "forget", summary)
    rest = [i for i in range(len(ops)) if i not in (first, forget)]
    for order in orders_for(len(ops), [rest + [first, forget], rest + [forget, first]]):
        db = open_engine(encrypted=encrypted)
        deliver(db, ops, order)
        assert active_linked_to(db, "Maya") == expected, order
        db.close()
    a.close()
    b.close()


# ---- case 34: a claim altered on its way -------------------------------------------------------------------


def claim_op(claim_id, wall_ms, **given):
    """A "claim" that Ann lives in Oslo, as an extraction on a peer logs it,
    with the fields `given` changed."""
    payload = {"claim_id": claim_id, "src": "Ann", "dst": "Oslo", "rel_type": "lives_in", "weight": 0.8,
               "polarity": 1, "modality": "asserted", "valid_from": None, "valid_to": None,
               "extractor": "heuristic_v1", "confidence_band": "medium", "source_memory_rid": None,
               "namespace": "default", "created_at": wall_ms / 1000.0}
    payload.update(given)
    return crafted("claim", claim_id, payload, wall_ms)


def relate_op(edge_id, src, dst, rel_type, wall_ms, weight=0.5):
    return crafted("relate", edge_id, {"edge_id": edge_id, "src": src, "dst": dst, "rel_type": rel_type,
                                       "weight": weight, "created_at": wall_ms / 1000.0}, wall_ms)


def without(op, key):
    payload = {k: v for k, v in op["payload"].items() if k != key}
    return {**op, "payload": payload}


def propositions_state(db):
    """Every claim, and each proposition's contest state and latest standing,
    named by its statement rather than by this engine's ids for it."""
    claims = rows(db, "SELECT c.claim_id, c.src, c.rel_type, c.dst, c.polarity, c.extractor, c.namespace, c.weight, "
                      "c.created_at, c.tombstoned, p.src AS p_src, p.rel_type AS p_rel_type, p.dst AS p_dst "
                      "FROM claims c LEFT JOIN propositions p USING (proposition_id) ORDER BY 1")
    contest = rows(db, "SELECT p.src, p.rel_type, p.dst, p.namespace, s.regime, s.support_mass, s.attack_mass, "
                       "s.support_effective_independence, s.attack_effective_independence, "
                       "s.support_distinct_source_count, s.attack_distinct_source_count, "
                       "s.same_source_opposite_polarity_count, s.same_artifact_extractor_polarity_conflict_count, "
                       "s.temporal_overlap_conflict_count, s.temporal_separable_opposition_count, "
                       "s.referent_schema_heterogeneity_count, s.heuristic_flags, s.content_hash, "
                       "s.live_claim_count, s.state_status FROM contest_state s JOIN propositions p "
                       "USING (proposition_id) ORDER BY 1, 2, 3, 4")
    standing = rows(db, "SELECT p.src, p.rel_type, p.dst, m.content_hash, m.live_claim_count, m.state_status "
                        "FROM propositions p LEFT JOIN mobility_state m ON m.proposition_id = p.proposition_id AND "
                        "m.snapshot_ts = (SELECT MAX(snapshot_ts) FROM mobility_state WHERE proposition_id = "
                        "p.proposition_id) ORDER BY 1, 2, 3")
    return claims, contest, standing


# The receiver already holds two claims on "Ann lives in Oslo" (for and
# against) and a relation. A page then brings an altered operation followed
# by good ones, two of them more claims on that proposition. The whole page
# applies, and the claims and the proposition's states read as on a receiver
# that got the operation as its origin would have sent it: a polarity past
# 32 bits as the default a missing one takes, and an operation giving a
# claim's id to another claim not at all.
ALTERED_CLAIMS = {
    # name: (the altered operation, stamped at t; the key it counts as without, or None for none of it)
    "polarity-2**40": (lambda t: claim_op("c-5", t, extractor="peer_writer", polarity=2**40), "polarity"),
    "polarity--2**40": (lambda t: claim_op("c-5", t, extractor="peer_writer", polarity=-2**40), "polarity"),
    "polarity-2**31": (lambda t: claim_op("c-5", t, extractor="peer_writer", polarity=2**31), "polarity"),
    "claim-id-on-another-proposition": (lambda t: claim_op("c-1", t, dst="Bergen"), None),
    "claim-id-on-the-other-polarity": (lambda t: claim_op("c-1", t, polarity=-1), None),
    "claim-id-onto-a-held-claim": (lambda t: claim_op("c-1", t, extractor="attribute_v1", polarity=-1), None),
    "claim-taking-a-relation-id": (lambda t: claim_op("e-1", t, extractor="peer_writer"), None),
    "relate-taking-a-claim-id": (lambda t: relate_op("c-1", "Ann", "Cara", "knows", t), None),
    "relate-id-onto-a-held-relation": (lambda t: relate_op("c-1", "Ann", "Bergen", "visited", t, 0.9), None),
    "the-same-claim-again": (lambda t: claim_op("c-1", t - 10_000), None),  # as held, sent once more
}


@pytest.mark.parametrize("case", list(ALTERED_CLAIMS))
def test_an_altered_claim_neither_stops_a_page_nor_its_proposition(case):
    make_altered, counts_as = ALTERED_CLAIMS[case]
    t = int(time.time() * 1000) - 60_000
    held = [claim_op("c-1", t + 10_000), claim_op("c-2", t + 10_000, extractor="attribute_v1", polarity=-1),
            relate_op("e-1", "Ann", "Bergen", "visited", t + 10_000)]
    altered = make_altered(t + 20_000)
    good = [claim_op("c-3", t + 30_000, extractor="peer_reader", weight=0.6),
            claim_op("c-4", t + 30_000, extractor="peer_reader", polarity=-1),
            relate_op("e-2", "Bob", "Ann", "knows", t + 30_000)]
    sent_as = [] if counts_as is None else [without(altered, counts_as)]
    receiver, untouched = open_engine(), open_engine()
    receiver.apply_ops(held)
    untouched.apply_ops(held)
    receiver.apply_ops([altered] + good)
    untouched.apply_ops(sent_as + good)
    assert set(rows(receiver, "SELECT op_id FROM oplog")) >= {(op["op_id"],) for op in held + [altered] + good}
    assert propositions_state(receiver) == propositions_state(untouched)
    receiver.close()
    untouched.close()


# ---- case 35: a recall that starts from a few of many names ------------------------------------------------

TEAM = ["Alice Martin", "Bruno Keller", "Carla Diaz", "Daniel Okafor", "Elena Rossi", "Felix Braun",
        "Greta Nilsson", "Hugo Laurent", "Irene Novak", "Jonas Weber", "Klara Svensson", "Liam Murphy"]

TEAM_QUERIES = {
    "a group, no name": "who is on the team",
    "a group around a name": "the Acme team",
    "more names than seeds": "what did " + ", ".join(TEAM[:10]) + " review",
}


@pytest.mark.parametrize("query", list(TEAM_QUERIES))
def test_a_recall_from_many_names_reads_the_same_on_every_replica(query):
    origin = open_engine(embedder=CountingEmbedder())
    for person in TEAM:
        origin.record(f"{person} reviewed the quarterly budget on Monday.")
        origin.relate("Acme", person, "employs")
    ops = shipped(origin)
    answers = []
    for order in (list(range(len(ops))), list(range(len(ops)))[::-1]):
        receiver = open_engine(embedder=CountingEmbedder())
        deliver(receiver, ops, order)
        answers.append([(r["rid"], r["why_retrieved"])
                        for r in receiver.recall(TEAM_QUERIES[query], top_k=len(TEAM), skip_reinforce=True)])
        receiver.close()
    assert answers[0] == answers[1]
    origin.close()


# ---- case 36: two relations between the same two names ------------------------------------------------------


def test_two_relations_between_two_names_weigh_alike_in_any_order_and_after_reopening(tmp_path):
    first, second = open_engine(embedder=CountingEmbedder()), open_engine(embedder=CountingEmbedder())
    first.record("Python runs the nightly data export.")
    first.relate("Berlin", "Python", "knows", 1.9)
    second.relate("Python", "Berlin", "lives_in", 0.2)
    ops = shipped(first) + shipped(second)
    reads = []
    for name, order in (("a", range(len(ops))), ("b", reversed(range(len(ops))))):
        path = str(tmp_path / name)
        receiver = open_engine(path, embedder=CountingEmbedder())
        deliver(receiver, ops, order)
        for reopened in (False, True):
            if reopened:
                receiver.close()
                receiver = open_engine(path, embedder=CountingEmbedder())
            reads.append([(r["rid"], r["scores"]["graph_proximity"])
                          for r in receiver.recall("Berlin", top_k=3, skip_reinforce=True)])
        receiver.close()
    assert reads[0][0][1] > 0
    assert reads[1:] == reads[:1] * 3
    first.close()
    second.close()


# ---- case 37: a name whose first memory was corrected away from it -----------------------------------------


def kind_of(db, name):
    return [e["entity_type"] for e in db.search_entities(pattern=name) if e["name"] == name]


# A name keeps, on every replica, the kind its first statement gave it: here
# the memory it was extracted from, since corrected to a text that no longer
# holds it, while a later memory of another replica states a relation that
# gives it another kind. That replica writes its memory before or after it
# hears of the first one.
@pytest.mark.parametrize("heard_first", [False, True], ids=["unheard", "heard"])
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_a_name_keeps_its_first_kind_after_its_memory_is_corrected_away(heard_first, encrypted):
    pending = "SELECT COUNT(*) FROM oplog WHERE applied = 0"
    a = open_engine(embedder=CountingEmbedder(), encrypted=encrypted)
    c = open_engine(embedder=CountingEmbedder(), encrypted=encrypted)
    rid = a.record("Zope Corporation is a sponsoring member of the PSF")
    assert settled(a, pending)
    [first] = kind_of(a, "PSF")
    a.correct(rid, "noted under the wrong project", new_text="The library is released under the lesser licence.")
    if heard_first:
        exchange(a, c)
    c.record("Zope Corporation is a sponsoring member of the PSF")
    assert settled(c, pending)
    exchange(a, c)
    assert kind_of(a, "PSF") == kind_of(c, "PSF") == [first]
    a.close()
    c.close()
