"""What another process writes to an engine's file reaches that engine's
recall without a reopen: engine B is open on a store of real sentences
while a second process A records, forgets, corrects, consolidates,
reinforces, archives or recalibrates; B's next recall, by text and by
embedding, then gives what an engine opened on the file afterwards gives,
the same ids in the same order with the same scores and reasons."""

import json
import os
import shutil
import struct
import subprocess
import sys
import textwrap
import time

import pytest

import _keldarium_native as native
from memory_support import licence_sentences

KEY = bytes(range(32))
# The store's memories are made this old before B opens it, so that a
# reinforcement (last access now, a longer half-life) or a lowered importance
# moves their scores far more than the moments between two recalls do.
AGE_SECS = 3 * 86400.0
BASE = 80


def sentences():
    texts = licence_sentences()
    if len(texts) < BASE + 8:
        pytest.skip("no licence texts to take sentences from on this machine")
    return texts[: BASE + 8]


def open_engine(path, encrypted):
    if encrypted:
        return native.Keldarium(str(path), 64, encryption_key=KEY)
    return native.Keldarium.with_default(str(path))


@pytest.fixture(scope="module", params=[False, True], ids=["plain", "encrypted"])
def template(request, tmp_path_factory):
    texts = sentences()
    path = tmp_path_factory.mktemp("template") / "store.db"
    k = open_engine(path, request.param)
    rids = [k.record(t, importance=0.3 + 0.7 * (i % 7) / 6, valence=(i % 5 - 2) / 4) for i, t in enumerate(texts[:BASE])]
    # Three near-copies that a consolidation pass gathers into one summary.
    twins = [k.record(texts[0] + suffix, importance=0.7) for suffix in ("", " Again.", " Once more.")]
    k._conn.execute(
        "UPDATE memories SET created_at = created_at - ?1, last_access = last_access - ?1, "
        "updated_at = updated_at - ?1, created_at_unix_micros = created_at_unix_micros - ?2",
        (AGE_SECS, int(AGE_SECS * 1e6)))
    # The work queued behind each record is done before B opens, so that
    # B's looks are led by A's writes alone.
    for _ in range(3000):
        if k._conn.execute("SELECT COUNT(*) AS n FROM oplog WHERE applied = 0").fetchall()[0]["n"] == 0:
            break
        time.sleep(0.01)
    k.close()
    return path, request.param, texts, rids, twins


# The second process: opens the file, runs one step, prints what it made.
WRITER = textwrap.dedent("""
    import json, sys
    import _keldarium_native as native
    path, encrypted, step, arg = sys.argv[1], sys.argv[2] == "1", sys.argv[3], json.loads(sys.argv[4])
    if encrypted:
        k = native.Keldarium(path, 64, encryption_key=bytes(range(32)))
    else:
        k = native.Keldarium.with_default(path)
    out = None
    if step == "record":
        out = [k.record(t, importance=0.8) for t in arg]
    elif step == "record_text":
        out = [k.record_text(t, importance=0.8, domain="work") for t in arg]
    elif step == "record_batch":
        out = k.record_batch([{"text": t, "importance": 0.8, "valence": 0.3} for t in arg])
    elif step == "forget":
        for rid in arg:
            k.forget(rid)
    elif step == "correct":
        for rid in arg:
            k.correct(rid, "fixed", new_text="Corrected: the figures were checked twice.", new_importance=0.95,
                      new_valence=-0.5)
    elif step == "consolidate":
        out = len(native.consolidate(k))
    elif step == "forget_summaries":
        summaries = k._conn.execute("SELECT DISTINCT consolidated_into AS s FROM memories "
                                    "WHERE consolidated_into IS NOT NULL").fetchall()
        out = sum(k.forget(r["s"]) for r in summaries)
    elif step == "reinforce":
        out = [r["rid"] for r in k.recall(arg, top_k=5)]
    elif step == "archive":
        out = [k.archive(rid) for rid in arg]
    elif step == "recalibrate":
        out = k.recalibrate_unused_importance(dry_run=False)["adjusted"]
    elif step == "recalibrate_and_record":
        # The recalibration logs nothing; the record after it does.
        out = k.recalibrate_unused_importance(dry_run=False)["adjusted"]
        k.record(arg, importance=0.5)
    elif step == "relate":
        out = k.relate(*arg)
    elif step == "repair":
        out = k.repair_tool_call_artifacts(dry_run=False)["repaired"]
    k.close()
    print(json.dumps(out))
""")


def run_writer(path, encrypted, step, arg):
    done = subprocess.run([sys.executable, "-c", WRITER, str(path), "1" if encrypted else "0", step, json.dumps(arg)],
                          check=True, env=os.environ.copy(), timeout=120, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def answers(k, queries, expand_entities=False):
    # The entity graph follows other writers on its own terms (an entity it
    # holds keeps its count), so the exact comparison leaves its stage out.
    return [ask(k, kwargs, expand_entities)
            for q in queries for kwargs in (dict(query=q), dict(query_embedding=k.embed(q)))]


def ask(k, kwargs, expand_entities=False):
    got = k.recall(top_k=10, skip_reinforce=True, expand_entities=expand_entities, **kwargs)
    return [(r["rid"], r["score"], r["why_retrieved"]) for r in got]


def paired_answers(x, y, queries):
    # Each query asked of x, of y, and of x again, back to back: the scores
    # of memories reinforced a moment ago move only with the time between the
    # recalls, so y's lie between x's two, however long a busy machine takes
    # between them.
    out_x, out_y, out_x_again = [], [], []
    for q in queries:
        for kwargs in (dict(query=q), dict(query_embedding=x.embed(q))):
            out_x.append(ask(x, kwargs))
            out_y.append(ask(y, kwargs))
            out_x_again.append(ask(x, kwargs))
    return out_x, out_y, out_x_again


def same_answers(seen, fresh, seen_again=None):
    assert [[(rid, why) for rid, _, why in a] for a in seen] == [[(rid, why) for rid, _, why in a] for a in fresh]
    # The scores move only with the moments between the recalls: each of
    # fresh's lies within a millionth of seen's, or between seen's before and
    # after it.
    for i, (a, b) in enumerate(zip(seen, fresh)):
        if seen_again is None:
            assert [s for _, s, _ in a] == pytest.approx([s for _, s, _ in b], rel=1e-6, abs=1e-9)
            continue
        scores_between(a, b, seen_again[i])


def scores_between(first, got, again):
    """Each score of `got` (rid, score, ...) within a millionth of the
    interval that the same memory's scores in `first` and `again` span."""
    after = {r[0]: r[1] for r in again}
    outside = []
    for x, y in zip(first, got):
        then = after.get(x[0], x[1])
        low, high = min(x[1], then), max(x[1], then)
        if not low - max(1e-6 * abs(low), 1e-9) <= y[1] <= high + max(1e-6 * abs(high), 1e-9):
            outside.append((x[0], x[1], y[1], then))
    assert outside == []


def close_answers(a, b):
    try:
        same_answers(a, b)
    except AssertionError:
        return False
    return True


# step, what the step is given, the queries, whether the step's new ids must be found.
CASES = [
    ("record", lambda t, r, w: t[BASE:BASE + 3], lambda t, r, w: t[BASE:BASE + 3], True),
    ("record_text", lambda t, r, w: t[BASE + 3:BASE + 5], lambda t, r, w: t[BASE + 3:BASE + 5], True),
    ("record_batch", lambda t, r, w: t[BASE + 5:BASE + 8], lambda t, r, w: t[BASE + 5:BASE + 8], True),
    ("forget", lambda t, r, w: [r[3], r[10]], lambda t, r, w: [t[3], t[10]], False),
    ("correct", lambda t, r, w: [r[4]], lambda t, r, w: [t[4], "the figures were checked twice"], False),
    ("consolidate", lambda t, r, w: None, lambda t, r, w: [t[0], t[1]], False),
    # The summary of the file's consolidation (made before B opens) is forgotten, which hands its members back.
    ("forget_summaries", lambda t, r, w: None, lambda t, r, w: [t[0], t[1]], False),
    ("reinforce", lambda t, r, w: t[6], lambda t, r, w: [t[6], t[7]], False),
    ("archive", lambda t, r, w: [r[8]], lambda t, r, w: [t[8]], False),
    ("recalibrate", lambda t, r, w: None, lambda t, r, w: [t[12], t[20], t[33]], False),
    ("recalibrate_and_record", lambda t, r, w: t[BASE], lambda t, r, w: [t[12], t[20], t[33]], False),
    ("repair", lambda t, r, w: None, lambda t, r, w: [t[9], t[10]], False),
]

# A tool call's markup leaked into a stored memory, as older versions stored
# it. The repair gives the memory a new text and vector and logs nothing.
LEAK = '</text>\n<invoke name="record"><parameter name="text">draft</parameter></invoke>'


def leak_into(path, rid):
    # The vector is that of the leaked text, as it was embedded then; the
    # repair embeds the text again without it.
    k = native.Keldarium.with_default(str(path))
    text = k.get(rid)["text"] + LEAK
    blob = struct.pack(f"<{len(k.embed(text))}f", *k.embed(text))
    # The connection proxy binds no bytes: the blob goes in as a literal.
    k._conn.execute(f"UPDATE memories SET text = ?1, embedding = X'{blob.hex()}' WHERE rid = ?2", (text, rid))
    k.close()


@pytest.mark.parametrize("step,arg,queries,finds_new", CASES, ids=[c[0] for c in CASES])
def test_recall_sees_what_another_process_wrote(template, tmp_path, step, arg, queries, finds_new):
    source, encrypted, texts, rids, twins = template
    path = tmp_path / "shared.db"
    shutil.copy(source, path)
    if step == "repair":
        if encrypted:
            pytest.skip("the leak is written with raw SQL, which cannot seal a text")
        leak_into(path, rids[9])
    if step == "forget_summaries":
        assert run_writer(path, encrypted, "consolidate", None) > 0
    b = open_engine(path, encrypted)
    qs = queries(texts, rids, twins)
    before = answers(b, qs)

    made = run_writer(path, encrypted, step, arg(texts, rids, twins))
    if step in ("consolidate", "forget_summaries", "recalibrate", "recalibrate_and_record", "repair"):
        assert made > 0, "the step changed nothing"

    fresh_engine = open_engine(path, encrypted)
    seen, fresh, seen_again = paired_answers(b, fresh_engine, qs)
    fresh_engine.close()
    # The step changed what an engine opened now answers (an archived memory
    # can still come back through the pass over cold vectors).
    assert step == "archive" or not close_answers(before, fresh)
    same_answers(seen, fresh, seen_again)
    if finds_new:
        # Each new memory is among the answers to its own words, by text and
        # by meaning, with the graph stage too.
        want = [rid for rid in made for _ in (0, 1)]
        for got in (seen, answers(b, qs, expand_entities=True)):
            assert all(rid in [r for r, _, _ in a] for a, rid in zip(got, want))
    b.close()


def test_two_writers_take_turns(template, tmp_path):
    # B writes between A's steps: each side's writes and the other's meet in
    # B's cache and index as a fresh open builds them.
    source, encrypted, texts, rids, twins = template
    path = tmp_path / "shared.db"
    shutil.copy(source, path)
    b = open_engine(path, encrypted)
    mine = b.record(texts[BASE], importance=0.6)
    theirs = run_writer(path, encrypted, "record", texts[BASE + 1:BASE + 3])
    b.forget(rids[5])
    run_writer(path, encrypted, "forget", [mine, theirs[0]])
    b.record(texts[BASE + 3], importance=0.9)
    run_writer(path, encrypted, "reinforce", texts[BASE + 3])
    qs = [texts[BASE], texts[BASE + 1], texts[BASE + 2], texts[BASE + 3], texts[5]]
    fresh_engine = open_engine(path, encrypted)
    seen, fresh, seen_again = paired_answers(b, fresh_engine, qs)
    fresh_engine.close()
    same_answers(seen, fresh, seen_again)
    b.close()


# Holds the file's write lock from its own process until told to let go, so
# that the writers started meanwhile have read their memory and wait for it.
HOLDER = textwrap.dedent("""
    import sqlite3, sys
    c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)
    c.execute("BEGIN IMMEDIATE")
    print("held", flush=True)
    sys.stdin.readline()
    c.execute("COMMIT")
""")

# One write to one memory, in a process of its own: the calls of one process
# hold the interpreter lock while they wait for the file.
CHANGER = textwrap.dedent("""
    import json, sys
    import _keldarium_native as native
    path, encrypted, rid, call = sys.argv[1], sys.argv[2] == "1", sys.argv[3], json.loads(sys.argv[4])
    if encrypted:
        k = native.Keldarium(path, 64, encryption_key=bytes(range(32)))
    else:
        k = native.Keldarium.with_default(path)
    print("open", flush=True)
    sys.stdin.readline()
    if call["method"] == "correct":
        k.correct(rid, "reviewed", **call["kwargs"])
    elif call["method"] == "recall":
        assert rid in [r["rid"] for r in k.recall(k.get(rid)["text"], top_k=100)]
    elif call["method"] == "derive_personality":
        k.derive_personality()
    elif call["method"] == "record_with_links":
        k.record_with_links(call["text"], [], importance=call["importance"], namespace="calibrated")
    else:
        k.reinforce_procedural(rid, call["outcome"])
    k.close()
""")


def write_at_once(path, encrypted, rid, calls):
    """Runs each call in a process of its own so that all of them read the
    memory before any of them may write it."""
    writers = [subprocess.Popen([sys.executable, "-c", CHANGER, str(path), "1" if encrypted else "0", rid,
                                 json.dumps(call)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
               for call in calls]
    for w in writers:
        assert w.stdout.readline().strip() == "open"
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(path)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline().strip() == "held"
    for w in writers:
        w.stdin.write("go\n")
        w.stdin.flush()
    # The writers read the memory and then wait for the lock (the busy
    # timeout is 5 s); what they leave must not depend on which goes first.
    time.sleep(0.5)
    holder.stdin.write("go\n")
    holder.stdin.flush()
    assert holder.wait(timeout=60) == 0
    assert [w.wait(timeout=60) for w in writers] == [0] * len(writers)


def correct_call(**kwargs):
    return {"method": "correct", "kwargs": kwargs}


class OneOf:
    """Equal to any of the given values: which of two writes to one field
    commits last is the race's to decide."""

    def __init__(self, *values):
        self.values = values

    def __eq__(self, other):
        return other in self.values

    def __repr__(self):
        return f"OneOf{self.values!r}"


# The two writes, and what the memory holds after both, whichever wrote first.
AT_ONCE = [
    ("text vs importance",
     [correct_call(new_text="The figures were checked twice by the auditors."), correct_call(new_importance=0.42)],
     {"text": "The figures were checked twice by the auditors.", "importance": 0.42}),
    ("importance vs metadata",
     [correct_call(new_importance=0.9, new_valence=-0.25), correct_call(metadata_merge={"checked_by": "audit"})],
     {"importance": 0.9, "valence": -0.25, "metadata": {"checked_by": "audit"}}),
    ("metadata vs metadata",
     [correct_call(metadata_merge={"source_doc": "minutes"}),
      correct_call(metadata_merge={"checked_by": "audit"}, new_valence=0.5)],
     {"valence": 0.5, "metadata": {"source_doc": "minutes", "checked_by": "audit"}}),
    # The field both set ends as the one committed last, here and on every
    # replica (the replica orders them by their clock stamps).
    ("importance vs importance",
     [correct_call(new_importance=0.25), correct_call(new_importance=0.75)], {"importance": OneOf(0.25, 0.75)}),
    ("text vs text",
     [correct_call(new_text="The auditors checked the figures twice."),
      correct_call(new_text="Nobody has checked the figures yet.")],
     {"text": OneOf("The auditors checked the figures twice.", "Nobody has checked the figures yet.")}),
    # Two outcomes of 1.0 from 0.5: 0.7 * (0.7 * 0.5 + 0.3) + 0.3.
    ("procedural outcomes",
     [{"method": "reinforce_procedural", "outcome": 1.0}] * 2,
     {"importance": pytest.approx(0.755), "certainty": pytest.approx(0.755)}),
    # Each recall grows the half-life of what it returns by 1.2 from the one
    # stored when it writes.
    ("recalls", [{"method": "recall"}] * 2, {"half_life": 604800.0 * 1.2 * 1.2, "access_count": 2}),
]

# The fields a replica receives through "correct" operations.
REPLICATED = ("text", "importance", "valence", "metadata")


def replica_of(path, encrypted, tmp_path):
    """A fresh engine that has received every operation of the file."""
    source = open_engine(path, encrypted)
    replica = open_engine(tmp_path / "replica.db", encrypted)
    while True:
        mark = replica.get_peer_watermark(source.actor_id)
        ops = source.extract_ops_since(since_hlc=mark["hlc"] if mark else None,
                                       since_op_id=mark["op_id"] if mark else None, limit=500)
        if not ops:
            break
        replica.apply_ops(ops)
        replica.set_peer_watermark(source.actor_id, ops[-1]["hlc"], ops[-1]["op_id"])
    source.close()
    return replica


@pytest.mark.parametrize("case", AT_ONCE, ids=[c[0] for c in AT_ONCE])
def test_writes_to_one_memory_at_once_keep_each_other(template, tmp_path, case):
    # A write keeps the fields it was not asked to change as they are when it
    # writes, not as they were when it was called: the other process's write
    # committed in between stays, on this file and on every replica that
    # applies both operations. An engine open meanwhile recalls the memory as
    # it ends.
    source, encrypted, texts, rids, twins = template
    _, calls, want = case
    path = tmp_path / "shared.db"
    shutil.copy(source, path)
    b = open_engine(path, encrypted)
    if calls[0]["method"] == "reinforce_procedural":
        rid = b.record_procedural("Restart the worker after changing its settings.", domain="ops",
                                  effectiveness=0.5)
    else:
        rid = rids[7]
    query = b.get(rid)["text"]
    write_at_once(path, encrypted, rid, calls)
    fresh = open_engine(path, encrypted)
    for engine in (b, fresh):
        row = engine.get(rid)
        assert {key: row[key] for key in want} == want
        assert row["consolidation_status"] == "active"
    seen = [[(r["rid"], r["importance"], r["valence"])
             for r in e.recall(query_embedding=b.embed(query), top_k=80, skip_reinforce=True)] for e in (b, fresh)]
    assert seen[0] == seen[1]
    assert rid in [r for r, _, _ in seen[0]]
    if calls[0]["method"] == "correct":
        replica = replica_of(path, encrypted, tmp_path)
        mine, theirs = fresh.get(rid), replica.get(rid)
        assert {key: theirs[key] for key in REPLICATED} == {key: mine[key] for key in REPLICATED}
        replica.close()
    fresh.close()
    b.close()


def trait_samples(engine):
    return {t["trait_name"]: t["sample_count"] for t in engine.get_personality()["traits"]}


def namespace_average(engine):
    got = engine._conn.execute(
        "SELECT ewma, count FROM namespace_importance_stats WHERE namespace = 'calibrated'").fetchall()
    return [(r["ewma"], r["count"]) for r in got]


def average_after(*raws):
    # The namespace's running average of requested importances.
    average = raws[0]
    for raw in raws[1:]:
        average = 0.85 * average + 0.15 * raw
    return average


def linked_record(text, importance):
    return {"method": "record_with_links", "text": text, "importance": importance}


# Statistics that two processes update at once: (name, set-up on the file,
# the two calls, what to read, what it must read before and after).
SAMPLES_AT_ONCE = [
    ("personality derivations", lambda k: None, [{"method": "derive_personality"}] * 2, trait_samples,
     lambda before: {name: n + 2 for name, n in before.items()}),
    ("namespace importance average",
     lambda k: k.record_with_links("The first note of the day.", [], importance=0.5, namespace="calibrated"),
     [linked_record("A second note.", 0.9), linked_record("A third note.", 0.1)], namespace_average,
     lambda before: [OneOf((average_after(0.5, 0.9, 0.1), 3), (average_after(0.5, 0.1, 0.9), 3))]),
]


@pytest.mark.parametrize("case", SAMPLES_AT_ONCE, ids=[c[0] for c in SAMPLES_AT_ONCE])
def test_statistics_updated_at_once_take_each_sample(template, tmp_path, case):
    # Each process's update starts from what the other committed, never from
    # what both read before either wrote.
    source, encrypted, texts, rids, twins = template
    _, setup, calls, read, want = case
    path = tmp_path / "shared.db"
    shutil.copy(source, path)
    first = open_engine(path, encrypted)
    setup(first)
    before = read(first)
    first.close()
    write_at_once(path, encrypted, rids[0], calls)
    fresh = open_engine(path, encrypted)
    assert read(fresh) == want(before)
    fresh.close()


# ---- a cursor walk beside other writers ------------------------------------------------------------

# Records its share of sentences, one by one and in small batches.
RECORDER = textwrap.dedent("""
    import json, sys, time
    import _keldarium_native as native
    path, seed, texts = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
    k = native.Keldarium(path, 8)

    def sent(write):
        # A full write buffer is back-pressure: wait and send the same write again.
        while True:
            try:
                return write()
            except RuntimeError as e:
                if "ingest queue full" not in str(e):
                    raise
                time.sleep(0.05)

    for i, t in enumerate(texts):
        v = [float((seed + i + d) % 5) + 0.5 for d in range(8)]
        if i % 4 == 3:
            sent(lambda: k.record_batch([{"text": t, "embedding": v}, {"text": t + " Again.", "embedding": v}]))
        else:
            sent(lambda: k.record(t, embedding=v, importance=0.5))
    k.close()
""")

# Follows `list_records` with its cursor while the others record, and once
# told they are done, walks on to the end once more; prints every id handed out.
WALKER = textwrap.dedent("""
    import json, os, sys
    import _keldarium_native as native
    path, done = sys.argv[1], sys.argv[2]
    k = native.Keldarium(path, 8)
    seen, cursor = [], None
    while True:
        last = os.path.exists(done)
        page = k.list_records(since_rid=cursor, limit=5)
        seen += [r["rid"] for r in page["records"]]
        cursor = seen[-1] if seen else None
        if page["next_cursor"] is None and last:
            break
    k.close()
    print(json.dumps(seen))
""")


def test_a_cursor_walk_beside_other_writers_hands_out_every_memory(tmp_path):
    # A memory's id is minted before its writer holds the file; a writer that
    # waited longer commits a smaller id after the walk passed a greater one.
    texts = sentences() * 3
    path = tmp_path / "shared.db"
    native.Keldarium(str(path), 8).close()
    done = tmp_path / "done"
    walker = subprocess.Popen([sys.executable, "-c", WALKER, str(path), str(done)], stdout=subprocess.PIPE, text=True)
    writers = [subprocess.Popen([sys.executable, "-c", RECORDER, str(path), str(n), json.dumps(texts)])
               for n in range(4)]
    for w in writers:
        assert w.wait(timeout=300) == 0
    # Everything is committed before the walk's last round starts.
    done.touch()
    out, _ = walker.communicate(timeout=300)
    assert walker.returncode == 0
    seen = json.loads(out)
    k = native.Keldarium(str(path), 8)
    stored = [r["rid"] for r in k.list_records(limit=100000)["records"]]
    k.close()
    assert len(stored) == 4 * (len(texts) + len(texts) // 4)
    assert len(seen) == len(set(seen))
    assert sorted(seen) == stored


# ---- the entity graph beside other writers -----------------------------------------------------------------

GRAPH_TEXTS = ["Orla keeps the harbour log every morning.", "Maya Chen was born in Lisbon.",
               "Maya Chen works at Calloway Inc."]
GRAPH_QUERIES = ["What does Orla do for the team?", "Lisbon", "Maya Chen"]


def graph_answers(x, y):
    """Each query asked of x, of y and of x again, back to back (as
    paired_answers asks them), the graph stage on."""
    out_x, out_y, out_x_again = [], [], []
    for q in GRAPH_QUERIES:
        for k, out in ((x, out_x), (y, out_y), (x, out_x_again)):
            got = k.recall(q, top_k=10, skip_reinforce=True)
            out.append([(r["rid"], r["score"], r["scores"]["graph_proximity"]) for r in got])
    return out_x, out_y, out_x_again


# The other process changes graph rows in place, which new rows do not show:
# a relation settles the kind of an entity B holds (Orla, of unknown kind
# until she works somewhere, is then a person), or a forget withdraws the
# relation drawn from the forgotten memory alone (Maya Chen's birthplace).
# B's next recall, graph stage included, gives what an engine opened now
# gives.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("step", ["relate", "forget"])
def test_recall_follows_graph_rows_another_process_changed(tmp_path, encrypted, step):
    path = tmp_path / "shared.db"
    a = open_engine(path, encrypted)
    rids = [a.record(t) for t in GRAPH_TEXTS]
    a.relate("Orla", "harbour log", "related_to")
    for _ in range(3000):
        if a._conn.execute("SELECT COUNT(*) AS n FROM oplog WHERE applied = 0").fetchall()[0]["n"] == 0:
            break
        time.sleep(0.01)
    a.close()
    b = open_engine(path, encrypted)
    assert b.search_entities("Orla")[0]["entity_type"] == "unknown"
    graph_answers(b, b)

    if step == "relate":
        run_writer(path, encrypted, "relate", ["Orla", "Calloway Inc", "works_at"])
    else:
        run_writer(path, encrypted, "forget", [rids[1]])
    fresh_engine = open_engine(path, encrypted)
    seen, fresh, seen_again = graph_answers(b, fresh_engine)
    fresh_engine.close()
    assert [[(rid, reach) for rid, _, reach in a] for a in seen] == [[(rid, reach) for rid, _, reach in a]
                                                                      for a in fresh]
    for x, y, z in zip(seen, fresh, seen_again):
        scores_between(x, y, z)
    if step == "forget":
        # The note about her work is no longer reached from Lisbon through her.
        assert [reach for rid, _, reach in seen[1] if rid == rids[2]] == [0.0]
    b.close()


# Who records between the recalls: the engine itself, or another process on
# the same file. The names in the texts give relations, whose claims link the
# memories that mention them.
NAMED = [
    "Maya Chen works at Northwind Labs in Lisbon.",
    "Tomas Berg visited Kyoto with Maya Chen.",
    "Northwind Labs hired Tomas Berg as a consultant.",
]


def settled(k):
    # The work queued behind the records is done, and the links the claims
    # owe, written after the operation is marked done, are in.
    for _ in range(3000):
        if k._conn.execute("SELECT COUNT(*) AS n FROM oplog WHERE applied = 0").fetchall()[0]["n"] == 0:
            break
        time.sleep(0.01)
    seen, same = None, 0
    while same < 3:
        n = k._conn.execute("SELECT COUNT(*) AS n FROM memory_entities").fetchall()[0]["n"]
        same = same + 1 if n == seen else 0
        seen = n
        time.sleep(0.05)


@pytest.mark.parametrize("recorder", ["own", "other"])
def test_recalls_after_each_record_equal_a_fresh_open(template, tmp_path, recorder):
    source, encrypted, texts, rids, twins = template
    path = tmp_path / "shared.db"
    shutil.copy(source, path)
    b = open_engine(path, encrypted)
    qs = [texts[2], texts[15], texts[40], "Maya Chen at Northwind Labs", "Tomas Berg in Kyoto"]
    # B's recalls have run before the first record.
    answers(b, qs)
    for text in NAMED:
        if recorder == "own":
            b.record(text, importance=0.7)
        else:
            run_writer(path, encrypted, "record", [text])
        settled(b)
        fresh_engine = open_engine(path, encrypted)
        seen, fresh, seen_again = paired_answers(b, fresh_engine, qs + [text])
        fresh_engine.close()
        same_answers(seen, fresh, seen_again)
    b.close()
