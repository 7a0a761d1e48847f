"""Every operation reaches a host that walks an engine's log from its stored
watermark: rows written by several processes on one file and by the engine's
own background work, operations an engine received and hands on
(A <- B <- C), and operations written after a reopen whose clock had run
ahead. A receiver refuses a page with a timestamp that is not a number before
applying any of it, and an error that stops a page names its operation."""

import math
import os
import random
import struct
import subprocess
import sys
import textwrap
import time

import pytest

import _keldarium_native as native
from memory_support import DIM, as_a_host, axis, exact, licence_sentences, open_engine, rows

FIRST = ["Orla", "Bram", "Suki", "Tarek", "Ines", "Jonas", "Mara", "Pavel"]
LAST = ["Fenwick", "Okafor", "Lindqvist", "Moreau", "Haddad", "Kowalski"]
FIRMS = ["Brightwater", "Calloway", "Northgate", "Silverline", "Ardent"]

# A writer process: records memories whose relations its background workers
# turn into "claim" operations, then closes its engine.
WRITER = textwrap.dedent(
    """
    import sys
    import time
    import _keldarium_native as native
    path, tag, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    first = {first!r}
    last = {last!r}
    firms = {firms!r}
    db = native.Keldarium(path, {dim})
    for n in range(count):
        vec = [0.05] * {dim}
        vec[n % {dim}] = 1.0
        text = f"{{first[n % 8]}} {{last[n // 8 % 6]}} {{tag}} works at {{firms[n // 48 % 5]}} {{n // 240}}"
        while True:
            try:
                db.record(text, embedding=vec)
                break
            except RuntimeError as e:
                # A host waits out a full ingest queue and sends the write again.
                if "ingest queue full" not in str(e):
                    raise
                time.sleep(0.05)
    db.close()
    """
).format(first=FIRST, last=LAST, firms=FIRMS, dim=DIM)


def stamp(wall_ms, counter=0, node=99):
    return struct.pack(">QII", wall_ms, counter, node)


def now_ms():
    return int(time.time() * 1000)


def walk_page(src, dst, form="pair", limit=1000, exclude=False):
    """One page from `src` after `dst`'s watermark for it, applied, and the
    watermark moved to its last operation, as a host does."""
    mark = dst.get_peer_watermark(src.actor_id)
    hlc = op_id = None
    if mark is not None:
        hlc = mark["hlc"] if form != "id" else None
        op_id = mark["op_id"] if form != "stamp" else None
    page = src.extract_ops_since(hlc, op_id, dst.actor_id if exclude else None, limit)
    if page:
        dst.apply_ops(page)
        dst.set_peer_watermark(src.actor_id, page[-1]["hlc"], page[-1]["op_id"])
    return page


def walk_to_end(src, dst, form="pair", limit=1000, exclude=False):
    while walk_page(src, dst, form, limit, exclude):
        pass


def missed_by_walk(src, dst):
    """What a full extraction from the start still brings: nothing, when
    the walks delivered everything."""
    full = src.extract_ops_since(limit=2**63)
    result = dst.apply_ops(full)
    assert result["ops_applied"] + result["ops_skipped"] == len(full)
    return result["ops_applied"]


def pending(db):
    return db._conn.execute("SELECT COUNT(*) AS n FROM oplog WHERE applied = 0").fetchone()["n"]


def scalar(db, sql, params=None):
    return next(iter(db._conn.execute(sql, params).fetchone().values()))


@pytest.mark.parametrize("processes", [0, 3], ids=["one process", "three writer processes"])
def test_a_walking_host_receives_rows_in_whatever_order_they_committed(tmp_path, processes):
    path = str(tmp_path / "shared.db")
    src = native.Keldarium(path, DIM)
    receiver = open_engine(str(tmp_path / "receiver.db"))
    procs = [
        subprocess.Popen([sys.executable, "-c", WRITER, path, f"w{i}", "400"], env=os.environ.copy())
        for i in range(processes)
    ]
    rng = random.Random(7)
    n = 0
    # This process writes too, while its own workers log the claims of its
    # earlier memories; the host walks with small pages all along.
    while n < 300 or any(p.poll() is None for p in procs):
        for _ in range(3):
            text = f"{FIRST[n % 8]} {LAST[n // 8 % 6]} works at {FIRMS[n // 48 % 5]} {n // 240} since spring"
            as_a_host(lambda: src.record(text, embedding=axis(n)))
            n += 1
        walk_page(src, receiver, rng.choice(["pair", "id"]), rng.randint(1, 12))
    assert all(p.wait() == 0 for p in procs)
    deadline = time.time() + 30
    while pending(src) and time.time() < deadline:
        time.sleep(0.02)
    assert pending(src) == 0
    walk_to_end(src, receiver, "pair", 9)

    assert scalar(src, "SELECT COUNT(*) FROM oplog WHERE op_type = 'claim'") > 0
    assert missed_by_walk(src, receiver) == 0
    assert scalar(receiver, "SELECT COUNT(*) FROM memories") == scalar(src, "SELECT COUNT(*) FROM memories")
    assert scalar(receiver, "SELECT COUNT(*) FROM memories") == n + 400 * processes
    src.close()
    receiver.close()


@pytest.mark.parametrize("exclude", [False, True], ids=["all", "excluding own"])
@pytest.mark.parametrize("form", ["pair", "id", "stamp"])
def test_a_relay_hands_on_what_it_received_late(tmp_path, form, exclude):
    a = open_engine(str(tmp_path / "a.db"))
    b = open_engine(str(tmp_path / "b.db"), encrypted=True)
    c = open_engine(str(tmp_path / "c.db"))
    far = c.record("the far spoke's note about the river", embedding=axis(1))
    time.sleep(0.003)
    b.record("the hub's own note", embedding=axis(2))
    near = a.record("a spoke's note about the garden", embedding=axis(3))
    # A and the hub B are in step before B hears from C, whose memory is
    # stamped before B's last operation.
    walk_to_end(a, b, form, 2, exclude)
    walk_to_end(b, a, form, 2, exclude)
    assert c.extract_ops_since()[0]["hlc"] < b.extract_ops_since()[-1]["hlc"]
    walk_to_end(c, b, form, 2, exclude)
    walk_to_end(b, a, form, 2, exclude)
    walk_to_end(b, c, form, 2, exclude)
    assert a.get(far)["text"] == "the far spoke's note about the river"
    assert c.get(near)["text"] == "a spoke's note about the garden"
    assert missed_by_walk(c, a) == 0 and missed_by_walk(a, c) == 0
    for db in (a, b, c):
        db.close()


def restore(path, backup):
    """Puts an older copy of a closed engine's file back in its place."""
    for suffix in ("-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    with open(backup, "rb") as src, open(path, "wb") as dst:
        dst.write(src.read())


def walk_from_start(src, dst, exclude):
    """Every shippable operation of `src` applied to `dst`, its watermark
    moved to the last."""
    page = src.extract_ops_since(None, None, dst.actor_id if exclude else None, 2**63)
    dst.apply_ops(page)
    dst.set_peer_watermark(src.actor_id, page[-1]["hlc"], page[-1]["op_id"])


# What an engine did after its file was copied: each leaves a mark that the
# copy put back in place does not hold, and that only its peer kept.
AFTER_THE_COPY = [
    ("a new memory", lambda db, rids: db.record("written after the copy", embedding=axis(5)),
     lambda db, rids, new: (db.get(new) or {}).get("text") == "written after the copy"),
    ("a forget", lambda db, rids: db.forget(rids[0]),
     lambda db, rids, new: db.get(rids[0])["consolidation_status"] == "tombstoned"),
    ("a correction", lambda db, rids: db.correct(rids[1], reason="moved", new_text="corrected after the copy"),
     lambda db, rids, new: db.get(rids[1])["text"] == "corrected after the copy"),
]


@pytest.mark.parametrize("form", ["pair", "id"])
@pytest.mark.parametrize("name,change,holds", AFTER_THE_COPY, ids=[c[0] for c in AFTER_THE_COPY])
def test_a_file_restored_from_an_older_copy_is_told_and_gets_its_own_operations_back(tmp_path, name, change, holds,
                                                                                     form):
    path, backup = str(tmp_path / "a.db"), str(tmp_path / "a.db.bak")
    peer = open_engine(str(tmp_path / "peer.db"))
    db = open_engine(path)
    rids = [db.record(text, embedding=axis(i)) for i, text in enumerate(licence_sentences()[:2])]
    peer.record("the peer's own note", embedding=axis(3))
    walk_to_end(db, peer, form, exclude=True)
    walk_to_end(peer, db, form, exclude=True)
    db.close()
    with open(path, "rb") as src, open(backup, "wb") as dst:
        dst.write(src.read())

    db = open_engine(path)
    new = change(db, rids)
    walk_to_end(db, peer, form, exclude=True)
    assert holds(peer, rids, new)
    db.close()
    restore(path, backup)
    db = open_engine(path)
    walk_to_end(peer, db, form, exclude=True)
    assert not holds(db, rids, new), "the peer left out what the copy lost, as the host asked"

    # The peer's watermark names an operation the copy no longer holds: the
    # walk says so rather than carry on as if the two were in step.
    with pytest.raises(RuntimeError, match=r"unknown watermark op_id .*restored from an older copy"):
        walk_page(db, peer, form, exclude=True)
    # Doing as the message says brings the two back in step.
    walk_from_start(peer, db, exclude=False)
    walk_from_start(db, peer, exclude=True)
    assert holds(db, rids, new)
    walk_to_end(db, peer, form, exclude=True)
    walk_to_end(peer, db, form, exclude=True)
    assert missed_by_walk(peer, db) == 0 and missed_by_walk(db, peer) == 0
    db.close()
    peer.close()


def ahead_by_peer(db, ahead_ms):
    """A peer's relation stamped ahead of this engine's clock, within the
    tolerance, merged into it."""
    peer = open_engine()
    peer.relate("Ann", "Ben")
    op = peer.extract_ops_since()[-1]
    op["hlc"] = stamp(ahead_ms)
    db.apply_ops([op])
    peer.close()


def test_a_reopened_engine_never_stamps_below_what_it_handed_out(tmp_path):
    path = str(tmp_path / "ahead.db")
    host = open_engine(str(tmp_path / "host.db"))
    ahead = now_ms() + 20 * 60 * 1000
    db = open_engine(path)
    db.record("written before the clock ran ahead", embedding=axis(0))
    ahead_by_peer(db, ahead)
    walk_to_end(db, host, "stamp")
    db.close()

    db = open_engine(path)
    rid = db.record("written after the reopen", embedding=axis(1))
    newest = db.extract_ops_since()[-1]
    assert newest["op_type"] == "record" and newest["target_rid"] == rid
    assert struct.unpack(">QII", newest["hlc"])[0] >= ahead
    walk_to_end(db, host, "stamp")
    assert host.get(rid)["text"] == "written after the reopen"
    assert missed_by_walk(db, host) == 0
    db.close()
    host.close()


def page_with_relation(peer, timestamp):
    peer.record("a note about the weather", embedding=axis(0))
    peer.relate("Ann", "Ben", "knows", 0.5)
    page = peer.extract_ops_since()
    relation = next(op for op in page if op["op_type"] == "relate")
    relation["timestamp"] = timestamp
    return page, relation


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf], ids=["nan", "inf", "-inf"])
def test_a_timestamp_that_is_not_a_number_is_refused_before_anything_applies(bad):
    peer, receiver = open_engine(), open_engine()
    page, relation = page_with_relation(peer, bad)
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^invalid input: operation " + relation["op_id"] + r" \(relate\): "):
            receiver.apply_ops(page)
        assert scalar(receiver, "SELECT COUNT(*) FROM oplog") == 0
        assert scalar(receiver, "SELECT COUNT(*) FROM memories") == 0
    relation["timestamp"] = time.time()
    assert receiver.apply_ops(page) == {"ops_applied": len(page), "ops_skipped": 0}
    assert receiver.apply_ops(page) == {"ops_applied": 0, "ops_skipped": len(page)}
    assert scalar(receiver, "SELECT mention_count FROM entities WHERE name = 'Ann'") == 1
    assert missed_by_walk(peer, receiver) == 0


def refuse_second_memory(receiver, page):
    receiver._conn.execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON memories WHEN NEW.rid = '" + page[1]["target_rid"] + "' "
        "BEGIN SELECT RAISE(ABORT, 'refused here'); END"
    )
    return "database error: operation {id} (record): refused here"


def stamp_second_far_ahead(receiver, page):
    page[1]["hlc"] = stamp(now_ms() + 2 * 3600 * 1000)
    return "invalid HLC timestamp: operation {id} (record): stamped "


def stamp_second_unreadable(receiver, page):
    # Fifteen bytes of 0xFF would sort after every real stamp and win every
    # later comparison, had they been stored.
    page[1]["hlc"] = b"\xff" * 15
    return "invalid HLC timestamp: operation {id} (record): expected 16 bytes, got 15"


@pytest.mark.parametrize("spoil", [refuse_second_memory, stamp_second_far_ahead, stamp_second_unreadable])
def test_an_error_that_stops_a_page_names_its_operation(spoil):
    peer, receiver = open_engine(), open_engine()
    for i in range(3):
        peer.record(f"note {i} about the harbour", embedding=axis(i))
    page = [op for op in peer.extract_ops_since() if op["op_type"] == "record"]
    want = spoil(receiver, page).format(id=page[1]["op_id"])
    with pytest.raises(RuntimeError) as refused:
        receiver.apply_ops(page)
    assert str(refused.value).startswith(want)
    # The operation before it stays; nothing of it is left.
    assert scalar(receiver, "SELECT COUNT(*) FROM memories") == 1
    assert scalar(receiver, "SELECT COUNT(*) FROM oplog") == 1
    receiver._conn.execute("DROP TRIGGER IF EXISTS refuse")
    assert receiver.apply_ops(peer.extract_ops_since())["ops_applied"] >= 2
    assert scalar(receiver, "SELECT COUNT(*) FROM memories") == 3


def entity_links(db):
    return set(rows(db, "SELECT memory_rid, entity_name FROM memory_entities"))


# A page that stops at an operation keeps the ones before it. The names they
# brought are linked to the memories held before them right away: the host
# resends the page, whose first operations are then skipped as known, and the
# links would otherwise never be made here while every other replica has them.
@pytest.mark.parametrize("spoil", [refuse_second_memory, stamp_second_far_ahead], ids=["refused", "far ahead"])
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_a_page_stopped_by_an_error_links_the_names_it_brought(spoil, encrypted):
    peer = open_engine()
    texts = licence_sentences()[:40]
    peer.record_batch([{"text": t, "embedding": axis(i)} for i, t in enumerate(texts)])
    page = [op for op in peer.extract_ops_since() if op["op_type"] == "record"]
    whole = open_engine(encrypted=encrypted)
    whole.apply_ops(page)
    want = entity_links(whole)
    assert len(want) > len(texts)

    receiver = open_engine(encrypted=encrypted)
    # The page as the host first sends it stops at its last operation.
    last = dict(page[-1])
    spoil(receiver, [page[0], last])
    spoiled = page[:-1] + [last]
    with pytest.raises(RuntimeError):
        receiver.apply_ops(spoiled)
    receiver._conn.execute("DROP TRIGGER IF EXISTS refuse")
    assert receiver.apply_ops(page) == {"ops_applied": 1, "ops_skipped": len(page) - 1}
    assert entity_links(receiver) == want


# Payloads travel opened. A forged one holding the sealed marker, once stored,
# would fail every later extraction that reaches it, so the receiver could
# ship nothing more to any peer: it is refused before anything applies.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_a_payload_holding_the_sealed_marker_is_refused(encrypted):
    peer = open_engine()
    receiver = open_engine(encrypted=encrypted)
    peer.record("note about the harbour", embedding=axis(0))
    page = [op for op in peer.extract_ops_since() if op["op_type"] == "record"]
    forged = dict(page[0], payload=dict(page[0]["payload"], _sealed=["text"], text="not sealed"))
    with pytest.raises(RuntimeError, match=exact(
        "invalid input: operation " + forged["op_id"] + ' (record): payload holds the key "_sealed", '
        "which only a sealed payload in an engine's own log carries")):
        receiver.apply_ops([forged])
    assert scalar(receiver, "SELECT COUNT(*) FROM oplog") == 0
    mine = receiver.record("the receiver's own note", embedding=axis(1))
    assert receiver.apply_ops(page)["ops_applied"] == 1
    shipped = {op["target_rid"] for op in receiver.extract_ops_since() if op["op_type"] == "record"}
    assert shipped == {mine, page[0]["target_rid"]}
    receiver.close()


# The same marker given to `_log_op` by the host: stored, it would stop every
# extraction that reaches the row, and this engine could ship nothing more.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("payload", [
    {"_sealed": ["note"], "note": "plain text"},
    {"_sealed": "note", "note": "plain text"},
    {"_sealed": []},
], ids=["listed field", "marker not a list", "empty marker"])
def test_log_op_refuses_a_payload_holding_the_sealed_marker(encrypted, payload):
    db, peer = open_engine(encrypted=encrypted), open_engine()
    rid = db.record("note about the harbour", embedding=axis(0))
    before = scalar(db, "SELECT COUNT(*) FROM oplog")
    with pytest.raises(RuntimeError, match=exact(
        'invalid input: payload holds the key "_sealed", which only a sealed payload in an engine\'s own log '
        "carries")):
        db._log_op("host_note", None, payload)
    assert scalar(db, "SELECT COUNT(*) FROM oplog") == before
    db._log_op("host_note", None, {"note": "plain text"})
    page = db.extract_ops_since()
    assert {"record", "host_note"} <= {op["op_type"] for op in page}
    peer.apply_ops(page)
    assert peer.get(rid)["text"] == "note about the harbour"
    db.close()
