"""What an encrypted file keeps in the clear. Each feature that takes words
from the host, or quotes the words of memories, writes words of its own; with
encryption on, neither the raw file (with its -wal) nor an encrypted replica
may hold them, while a plain file holds every one, so the search is sound.
Everything written reads back as it does without encryption."""

import os
import time

import pytest

import _keldarium_native as native

from memory_support import KEY, rows

DIM = 64


def raw_hits(path, words):
    hits = set()
    for name in (path, path + "-wal"):
        if os.path.exists(name):
            data = open(name, "rb").read().lower()
            hits |= {w for w in words if w.lower().encode() in data}
    return hits


def unit(k, lean=0.0):
    """A vector along axis k, leaning towards axis 40 + k: two memories of one
    subject, close in meaning and worded apart."""
    v = [0.0] * DIM
    v[20 + k] = 1.0 - lean
    v[40 + k] = lean
    return v


def wait_for_extraction(db):
    deadline = time.monotonic() + 60
    while rows(db, "SELECT COUNT(*) FROM oplog WHERE applied = 0") != [(0,)]:
        assert time.monotonic() < deadline, "extraction did not finish"
        time.sleep(0.01)


# Each feature: a function that writes through it and returns what a host
# reads back, and the words it wrote that only the file could give away.
def recorded(db):
    rid = db.record("Ingrid keeps the quorvandel ledger in the attic.", metadata={"shelf": "metaplume"})
    batch = db.record_batch([{"text": "The brisketmoor orchard blooms every April."}])
    return [db.get(rid)["text"], db.get(rid)["metadata"], db.get(batch[0])["text"]]


def corrected(db):
    rid = db.record("The kettle sits by the window of the cottage.")
    db.correct(rid, "the reasonwort note was wrong about the window", new_text="The kettle sits by the vantagrove stove.")
    return [(r["prior_text"], r["reason"]) for r in db.history(rid)] + [db.get(rid)["text"]]


def session_ended(db):
    session = db.session_start("default", "desk", {"topic": "sessionquill"})
    db.session_end(session, "We agreed on the summarybrook plan.")
    return [(s["summary"], s["metadata"]) for s in db.session_history("default", "desk")]


def feedback_given(db):
    rid = db.record("The ferry timetable hangs at the pier.")
    db.recall_feedback(rid, "relevant", query_text="when does the feedbackfen ferry leave",
                       query_embedding=unit(3))
    return rows(db, "SELECT COUNT(*) FROM recall_feedback")


def recall_asked(db):
    # A question asked again, worded apart, is one tally with its last wording.
    db.record("The lighthouse keeper logs the tides every night.")
    for question in ("Where is the gapvellum ledger kept?", "where is the  GAPVELLUM ledger kept"):
        db.recall(question, top_k=3)
    return [(g["query"], g["count"]) for g in db.knowledge_gaps(min_count=1, max_avg_top_score=2.0)]


def reclassified(db):
    # Two differing words on each side: nothing is learned into the
    # vocabulary (whose words are stored plain), so only the operation that
    # lists the differing words could give them away.
    a = db.record("Dana parks at the quillhaven garage with oakspindle friends.", embedding=unit(1), importance=0.8)
    b = db.record("Dana parks at the marbleport garage with ashcrumb friends.", embedding=unit(1, 0.45),
                  importance=0.8)
    wait_for_extraction(db)
    db.scan_conflicts()
    found = [c for c in db.get_conflicts(limit=100) if {c["memory_a"], c["memory_b"]} == {a, b}]
    assert len(found) == 1
    return [db.reclassify_conflict(found[0]["conflict_id"], "preference")]


def turn_and_task(db):
    db.record_turn("default", "user", "Please remember the turnmarrow password hint.")
    task = db.task_add("default", "Renew the taskferrule permit")
    return [t["content"] for t in db.recent_turns("default")] + [db.task_get(task)["title"]]


FEATURES = {
    "record": (recorded, ["quorvandel", "metaplume", "brisketmoor"]),
    "correct": (corrected, ["vantagrove", "reasonwort"]),
    "session": (session_ended, ["sessionquill", "summarybrook"]),
    "feedback": (feedback_given, ["feedbackfen"]),
    "recall_demand": (recall_asked, ["gapvellum"]),
    "reclassify": (reclassified, ["quillhaven", "oakspindle", "marbleport", "ashcrumb"]),
    "turn_and_task": (turn_and_task, ["turnmarrow", "taskferrule"]),
}


@pytest.mark.parametrize("feature", FEATURES)
def test_an_encrypted_file_and_its_replica_hold_no_words_of_the_host(tmp_path, feature):
    write, words = FEATURES[feature]
    plain_path, path, replica_path = (str(tmp_path / n) for n in ("plain.db", "sealed.db", "replica.db"))
    plain = native.Keldarium(plain_path, DIM)
    db = native.Keldarium(path, DIM, None, KEY)
    read_plain, read_sealed = write(plain), write(db)
    # Read back as without encryption (ids and times aside).
    if feature not in ("reclassify",):
        assert read_sealed == read_plain
    else:
        assert [(r["old_type"], r["new_type"], r["learned_members"]) for r in read_sealed] == [
            (r["old_type"], r["new_type"], r["learned_members"]) for r in read_plain]
    replica = native.Keldarium(replica_path, DIM, None, KEY)
    replica.apply_ops(db.extract_ops_since(None, None))
    # A replica hands on what it received as the sender hands it out.
    sent = {op["op_id"]: op["payload"] for op in db.extract_ops_since(None, None)}
    assert {op["op_id"]: op["payload"] for op in replica.extract_ops_since(None, None)
            if op["op_id"] in sent} == sent
    for engine in (plain, db, replica):
        engine.close()
    assert raw_hits(plain_path, words) == set(words)
    assert raw_hits(path, words) == set()
    assert raw_hits(replica_path, words) == set()


def test_rows_written_plain_before_encryption_still_read(tmp_path):
    # A session, a correction and a recall tally stored plain by a build that
    # did not seal them read back unchanged in an encrypted file.
    path = str(tmp_path / "older.db")
    db = native.Keldarium(path, DIM, None, KEY)
    rid = db.record("The kettle sits by the window of the cottage.")
    db.correct(rid, "moved", new_text="The kettle sits by the stove.")
    session = db.session_start("default", "desk", {"topic": "tea"})
    db.session_end(session, "We agreed on the plan.")
    db._conn.execute("UPDATE record_revisions SET reason = 'an older, plain reason'")
    db._conn.execute("UPDATE sessions SET summary = 'An older, plain summary.', metadata = '{\"topic\": \"tea\"}'")
    db._conn.execute("INSERT INTO recall_demand (query_norm, sample_text, count, sum_top_score, sum_results, "
                     "last_seen) VALUES ('where is the kettle', 'Where is the kettle?', 3, 0.3, 3, 1.0)")
    db.close()
    db = native.Keldarium(path, DIM, None, KEY)
    assert [r["reason"] for r in db.history(rid)] == ["an older, plain reason"]
    assert [(s["summary"], s["metadata"]) for s in db.session_history("default", "desk")] == [
        ("An older, plain summary.", {"topic": "tea"})]
    assert [(g["query"], g["count"]) for g in db.knowledge_gaps()] == [("Where is the kettle?", 3)]
    db.close()


@pytest.mark.parametrize("key", [None, KEY], ids=["plain", "encrypted"])
def test_a_lone_word_pair_seen_before_makes_its_category_here_and_on_a_replica(tmp_path, key):
    # The second reclassification showing the same lone word pair creates the
    # provisional category, whether the earlier one was made here or arrived
    # from a peer, and whether or not its differing words are sealed.
    origin = native.Keldarium(str(tmp_path / "origin.db"), DIM, None, key)
    a = origin.record("Dana parks at Quillhaven.", embedding=unit(2), importance=0.8)
    b = origin.record("Dana parks at Marbleport.", embedding=unit(2, 0.45), importance=0.8)
    wait_for_extraction(origin)
    origin.scan_conflicts()
    [found] = [c for c in origin.get_conflicts(limit=100) if {c["memory_a"], c["memory_b"]} == {a, b}]
    conflict = found["conflict_id"]
    word = {a: "quillhaven", b: "marbleport"}
    first = origin.reclassify_conflict(conflict, "preference")
    assert (first["learned_members"], first["category_created"]) == ([], None)

    replica = native.Keldarium(str(tmp_path / "replica.db"), DIM, None, key)
    replica.apply_ops(origin.extract_ops_since(None, None))
    for engine in (origin, replica):
        second = engine.reclassify_conflict(conflict, "preference")
        assert second["category_created"] == f"learned_{word[found['memory_a']]}_{word[found['memory_b']]}"
        assert sorted(m["token"] for m in second["learned_members"]) == ["marbleport", "quillhaven"]
        engine.close()


# A new store opened without a key by one engine and, before anything was
# written, with a key by another, which marks the file encrypted under the
# first one's feet. What the keyless engine wrote from then on would lie in the
# clear in an encrypted file, and the keyed engine could not read it back; it
# is refused as an open without the key is.
KEYLESS_WRITES = [
    ("record", lambda k, rid: k.record("The backup passphrase is orangekite.")),
    ("record_batch", lambda k, rid: k.record_batch([{"text": "The backup passphrase is orangekite."}])),
    ("correct", lambda k, rid: k.correct(rid, "fix", new_text="The lockbox moved to the orangekite shed.")),
    ("turn", lambda k, rid: k.record_turn("default", "user", "The hint is orangekite.")),
    ("task", lambda k, rid: k.task_add("default", "Renew the orangekite permit")),
    ("session", lambda k, rid: k.session_start("default", "desk", {"topic": "orangekite"})),
    ("recall_question", lambda k, rid: k.recall("Where is the orangekite passphrase?", top_k=3)),
    ("feedback", lambda k, rid: k.recall_feedback(rid, "useful", query_text="Where is the orangekite passphrase?")),
]


@pytest.mark.parametrize("write", [w[1] for w in KEYLESS_WRITES], ids=[w[0] for w in KEYLESS_WRITES])
def test_an_engine_without_the_key_writes_nothing_once_another_sealed_the_file(tmp_path, write):
    path = str(tmp_path / "new.db")
    keyless = native.Keldarium(path, DIM)
    keyed = native.Keldarium(path, DIM, None, KEY)
    rid = keyed.record("The vault code sits in the lockbox.")
    with pytest.raises(RuntimeError, match="database is encrypted but no master_key provided"):
        write(keyless, rid)
    keyless.close()
    assert [(r["rid"], r["text"]) for r in keyed.list_records(limit=10)["records"]] == [
        (rid, "The vault code sits in the lockbox.")]
    assert keyed.recent_turns("default") == [] and keyed.task_list("default") == []
    assert keyed.active_session("default", "desk") is None
    keyed.close()
    assert raw_hits(path, ["orangekite", "lockbox"]) == set()


# The same two engines, the other way round: what the keyed engine wrote is
# sealed, and the keyless one, which cannot open it, read it as if the
# ciphertext were the words. Each of its reads meets the refusal an open
# without the key meets, while a plain file's reads go on until the file is
# sealed and the keyed engine reads back what it wrote. (A question recalled
# with reinforcement is kept for knowledge gaps: words that bar the key, so
# the reads here leave that out.)
KEYLESS_READS = [
    ("get", lambda k, ids: k.get(ids["rid"])),
    ("recall", lambda k, ids: k.recall("Where is the backup passphrase?", top_k=3, skip_reinforce=True)),
    ("recall_by_vector", lambda k, ids: k.recall("", top_k=3, query_embedding=unit(2))),
    ("list_memories", lambda k, ids: k.list_memories()),
    ("list_records", lambda k, ids: k.list_records(limit=10)),
    ("history", lambda k, ids: k.history(ids["rid"])),
    ("recent_turns", lambda k, ids: k.recent_turns("default")),
    ("task_list", lambda k, ids: k.task_list("default")),
    ("task_get", lambda k, ids: k.task_get(ids["task"])),
    ("stale", lambda k, ids: k.stale()),
    ("extract_ops_since", lambda k, ids: k.extract_ops_since(None, None)),
    ("stats", lambda k, ids: k.stats()),
]


@pytest.mark.parametrize("read", [r[1] for r in KEYLESS_READS], ids=[r[0] for r in KEYLESS_READS])
def test_an_engine_without_the_key_reads_nothing_once_another_sealed_the_file(tmp_path, read):
    path = str(tmp_path / "new.db")
    keyless = native.Keldarium(path, DIM)
    read(keyless, {"rid": "0", "task": "0"})
    keyed = native.Keldarium(path, DIM, None, KEY)
    rid = keyed.record("The backup passphrase is orange-kite-93.", embedding=unit(2))
    keyed.correct(rid, "fix", new_text="The backup passphrase is orange-kite-94.")
    keyed.record_turn("default", "user", "The hint is orange-kite.")
    ids = {"rid": rid, "task": keyed.task_add("default", "Renew the orange-kite permit")}
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^encryption error: database is encrypted but no master_key provided$"):
            read(keyless, ids)
    keyless.close()
    assert keyed.get(rid)["text"] == "The backup passphrase is orange-kite-94."
    assert [m["rid"] for m in keyed.recall("", top_k=3, query_embedding=unit(2))] == [rid]
    assert [t["content"] for t in keyed.recent_turns("default")] == ["The hint is orange-kite."]
    keyed.close()


def received_correction_alone():
    """A correction received before the record it corrects: the log holds its
    words while no memory does yet."""
    origin = native.Keldarium(":memory:", DIM)
    rid = origin.record("The kettle sits by the window.")
    origin.correct(rid, "moved", new_text="The kettle sits by the orangekite stove.")
    ops = [op for op in origin.extract_ops_since(None, None) if op["op_type"] == "correct"]
    origin.close()
    return ops


# Before any engine holds the key, a keyless one writes in the clear; a key
# given afterwards would mark the file encrypted while those words stay in
# the clear in it (and a sealed column's plain value stays unreadable). Such
# an open is refused and leaves the file plain, whatever kind of words it
# holds; a session without notes holds none, nor does feedback without its
# question.
PLAIN_BEFORE_KEY = [
    ("record", lambda k: k.record("The backup passphrase is orangekite."), True),
    ("turn", lambda k: k.record_turn("default", "user", "The hint is orangekite."), True),
    ("session_notes", lambda k: k.session_start("default", "desk", {"topic": "orangekite"}), True),
    ("session_summary", lambda k: k.session_end(k.session_start("default", "desk"), "Agreed on orangekite."), True),
    ("recall_question", lambda k: k.recall("Where did I leave the orangekite?", top_k=3), True),
    ("feedback_question", lambda k: k.recall_feedback("0", "useless", query_text="Where is the orangekite?"), True),
    ("feedback_vector", lambda k: k.recall_feedback("0", "useless", query_embedding=unit(2)), True),
    ("received_correction", lambda k: k.apply_ops(received_correction_alone()), True),
    ("bare_session", lambda k: k.session_start("default", "desk"), False),
    ("bare_feedback", lambda k: k.recall_feedback("0", "useless"), False),
]


@pytest.mark.parametrize("write,refused", [c[1:] for c in PLAIN_BEFORE_KEY], ids=[c[0] for c in PLAIN_BEFORE_KEY])
def test_a_key_is_refused_on_a_file_holding_words_written_without_one(tmp_path, write, refused):
    path = str(tmp_path / "new.db")
    keyless = native.Keldarium(path, DIM)
    write(keyless)
    if not refused:
        native.Keldarium(path, DIM, None, KEY).close()
        return
    with pytest.raises(RuntimeError, match="^invalid input: database holds unencrypted data; it cannot be opened "
                                           "with an encryption key$"):
        native.Keldarium(path, DIM, None, KEY)
    rid = keyless.record("The file stays plain.")
    keyless.close()
    reopened = native.Keldarium(path, DIM)
    assert reopened.get(rid)["text"] == "The file stays plain."
    reopened.close()
