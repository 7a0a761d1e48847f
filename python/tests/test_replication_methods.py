"""The replication methods of `Keldarium`: operations handed out as dicts,
applied on another engine, and per-peer watermarks."""

import hashlib
import struct
import time
import uuid

import pytest

import _keldarium_native as native
from memory_support import CLOSED, KEY, exact
from rest_support import axis, open_engine

OP_KEYS = ["op_id", "op_type", "timestamp", "target_rid", "payload", "actor_id", "hlc", "embedding_hash",
           "origin_actor"]


@pytest.fixture
def pair():
    a, b = open_engine(), open_engine()
    yield a, b
    a.close()
    b.close()


def test_round_trip(pair):
    a, b = pair
    rid = a.record("shipped to the peer", embedding=axis(0))
    a.relate("Alice", "Bob")
    a.learn_category_members("drinks", [("tea", 0.9)])
    ops = a.extract_ops_since()
    kinds = [op["op_type"] for op in ops]
    assert "record" in kinds and "relate" in kinds and "category_create" in kinds
    for op in ops:
        assert list(op) == OP_KEYS
        assert type(op["hlc"]) is bytes and len(op["hlc"]) == 16 and type(op["timestamp"]) is float
        assert op["embedding_hash"] is None or type(op["embedding_hash"]) is bytes
        assert type(op["payload"]) is dict
    untargeted = next(op for op in ops if op["op_type"] == "category_create")
    assert untargeted["target_rid"] is None and untargeted["embedding_hash"] is None
    assert type(next(op for op in ops if op["op_type"] == "record")["embedding_hash"]) is bytes
    assert b.apply_ops(ops) == {"ops_applied": len(ops), "ops_skipped": 0}
    assert b.get(rid)["text"] == "shipped to the peer"
    assert b.apply_ops(tuple(ops)) == {"ops_applied": 0, "ops_skipped": len(ops)}
    # The peer's own extraction leaves out what came from `a` when asked to.
    assert b.extract_ops_since(exclude_actor=a.actor_id) == []


def test_extract_arguments(pair):
    a, _ = pair
    assert a.extract_ops_since() == []
    a.record("one", embedding=axis(0))
    a.record("two", embedding=axis(1))
    ops = a.extract_ops_since()
    assert len(ops) >= 2 and a.extract_ops_since(limit=0) == []
    assert a.extract_ops_since(limit=1) == ops[:1]
    last = ops[-1]
    assert a.extract_ops_since(last["hlc"], last["op_id"]) == []
    assert a.extract_ops_since(since_hlc=list(ops[0]["hlc"]), since_op_id=ops[0]["op_id"]) == ops[1:]
    assert a.extract_ops_since(limit=2**64 - 1) == ops
    with pytest.raises(TypeError, match="^argument 'since_hlc'"):
        a.extract_ops_since("0" * 16)
    with pytest.raises(TypeError, match="^argument 'limit'"):
        a.extract_ops_since(limit=None)
    with pytest.raises(OverflowError):
        a.extract_ops_since(limit=-1)


def op_dict(source, **changes):
    source.record("an op", embedding=axis(2))
    op = source.extract_ops_since()[-1]
    op.update(changes)
    return op


def test_apply_conversion_happens_before_anything_is_applied(pair):
    a, b = pair
    first = op_dict(a)
    second = op_dict(a)
    del second["hlc"]
    with pytest.raises(ValueError, match=exact("Each op must have 'hlc'")):
        b.apply_ops([first, second])
    assert b.apply_ops([first]) == {"ops_applied": 1, "ops_skipped": 0}


APPLY_ERRORS = [
    ("str", "ops", TypeError, "^argument 'ops'"),
    ("int item", [1], TypeError, "^argument 'ops'"),
    ("op_id int", dict(op_id=5), TypeError, None),
    ("target_rid int", dict(target_rid=5), TypeError, None),
    ("hlc str", dict(hlc="x" * 16), TypeError, None),
    ("origin None", dict(origin_actor=None), TypeError, None),
]


@pytest.mark.parametrize("ops, error, message", [c[1:] for c in APPLY_ERRORS], ids=[c[0] for c in APPLY_ERRORS])
def test_apply_refuses_malformed_ops(pair, ops, error, message):
    a, b = pair
    if isinstance(ops, dict):
        ops = [op_dict(a, **ops)]
    with pytest.raises(error, match=message):
        b.apply_ops(ops)
    assert b.stats()["active_memories"] == 0


@pytest.mark.parametrize("key", ["op_id", "op_type", "timestamp", "actor_id", "hlc", "origin_actor"])
def test_each_required_key(pair, key):
    a, b = pair
    op = op_dict(a)
    del op[key]
    with pytest.raises(ValueError, match=exact(f"Each op must have '{key}'")):
        b.apply_ops([op])


def test_lenient_keys(pair):
    a, b = pair
    assert b.apply_ops([]) == {"ops_applied": 0, "ops_skipped": 0}
    op = op_dict(a, timestamp=int(1e9), embedding_hash=None, extra="ignored")
    assert b.apply_ops([op])["ops_applied"] == 1
    bare = {k: v for k, v in op_dict(a).items() if k not in ("payload", "target_rid")}
    bare["op_type"] = "host_note"
    assert b.apply_ops([bare])["ops_applied"] == 1


def test_watermarks(pair):
    a, _ = pair
    assert a.get_peer_watermark("peer") is None
    for hlc in (bytes(range(16)), bytearray(range(16)), list(range(16))):
        assert a.set_peer_watermark("peer", hlc, "op-1") is None
        assert a.get_peer_watermark("peer") == {"hlc": bytes(range(16)), "op_id": "op-1"}
    a.set_peer_watermark("peer", b"\x00" * 16, "op-0")  # may move backwards
    assert a.get_peer_watermark("peer")["op_id"] == "op-0"
    with pytest.raises(TypeError, match="^argument 'hlc'"):
        a.set_peer_watermark("peer", "not bytes", "op")


def test_closed_engine():
    k = open_engine()
    k.close()
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        k.apply_ops([])
    with pytest.raises(TypeError):
        k.apply_ops(1)


# ---- received memories: found by their words at once, by meaning once embedded ----

RECEIVED_TEXTS = [
    "Maria moved to Lisbon in March to run the new design studio",
    "The quarterly budget review is scheduled for the second Tuesday of June",
    "Tomas prefers green tea over coffee in the afternoon",
    "We decided to migrate the billing service to the new cluster after the audit",
    "The dentist appointment was moved from Friday to Monday at nine",
    "Grandmother's recipe for plum dumplings needs farmer's cheese and breadcrumbs",
    "The hiking trail above the lake closes after the first heavy snowfall",
    "Priya's daughter starts violin lessons at the conservatory in September",
    "Our landlord agreed to replace the broken boiler before winter",
    "The server outage on Sunday was caused by an expired certificate",
    "Jonas lent me his copy of the history of the Hanseatic League",
    "The team chose Postgres over a document store for the reporting database",
]


class HashEmbedder:
    """A host embedder: a fixed pseudo-random unit vector for each text."""

    dim = 16

    def encode(self, text):
        digest = hashlib.sha256(text.encode()).digest()
        v = [b / 127.5 - 1.0 for b in digest[: self.dim]]
        n = sum(x * x for x in v) ** 0.5
        return [x / n for x in v]


def _embedded_count(engine, expected):
    # The engine's own embedder works on its compactor thread: wait for it.
    deadline = time.monotonic() + 30
    while True:
        count = engine.rebuild_vec_index()
        if count >= expected or time.monotonic() > deadline:
            return count
        time.sleep(0.05)


# How the receiver embeds: the built-in embedder of a 64-dimension engine (in
# the background), the host's own object (during apply_ops), or not at all.
RECEIVERS = ["built-in", "host object", "none"]


@pytest.mark.parametrize("receiver", RECEIVERS)
def test_received_memories_are_recalled(tmp_path, receiver):
    if receiver == "built-in":
        dim, embedder = 64, None
    else:
        dim, embedder = HashEmbedder.dim, (HashEmbedder() if receiver == "host object" else None)
    vector_of = None if receiver == "built-in" else HashEmbedder().encode
    sender = native.Keldarium(str(tmp_path / "a.db"), dim)
    rids = [sender.record(t) if vector_of is None else sender.record(t, embedding=vector_of(t)) for t in RECEIVED_TEXTS]
    path = str(tmp_path / "b.db")
    b = native.Keldarium(path, dim, embedder)
    assert b.apply_ops(sender.extract_ops_since())["ops_applied"] > 0
    sender.close()

    def query_vector(engine, text):
        return engine.embed(text) if vector_of is None else vector_of(text)

    def check(engine):
        for rid, text in zip(rids, RECEIVED_TEXTS):
            # By its own words: the keyword stage finds it with or without a vector.
            found = engine.recall(text, query_embedding=query_vector(engine, text), top_k=10, skip_reinforce=True)
            assert rid in [r["rid"] for r in found], text
            if receiver != "none":
                # By meaning alone (no words to match): its vector is in the index.
                found = engine.recall(query_embedding=query_vector(engine, text), top_k=3, skip_reinforce=True)
                assert rid in [r["rid"] for r in found], text

    expected = 0 if receiver == "none" else len(RECEIVED_TEXTS)
    assert _embedded_count(b, expected) == expected
    check(b)
    b.close()
    b = native.Keldarium(path, dim, embedder)
    assert b.rebuild_vec_index() == expected
    check(b)
    b.close()


class FlakyEmbedder(HashEmbedder):
    """A host embedder whose model is unreachable while `down` is set."""

    down = False

    def encode(self, text):
        if self.down and text != "__keldarium_probe__":
            raise ConnectionError("model server unreachable")
        return super().encode(text)


def _received_while_the_model_was_down(path, ops):
    embedder = FlakyEmbedder()
    b = native.Keldarium(path, HashEmbedder.dim, embedder)
    embedder.down = True
    assert b.apply_ops(ops)["ops_applied"] > 0
    embedder.down = False
    return b


def _assert_found_by_meaning(engine, rids, vector_of, recall=None):
    recall = recall or (lambda e, v: e.recall(query_embedding=v, top_k=3, skip_reinforce=True))
    for rid, text in zip(rids, RECEIVED_TEXTS):
        assert rid in [r["rid"] for r in recall(engine, vector_of(text))], text


# Received memories that the host embedder could not embed when they came
# (its encode() failed) get their vectors at the next apply_ops, also when
# that brings nothing new: a quiet peer sends nothing new for a long time.
# (Those received while the engine had no embedder get them as soon as it
# has one: see test_received_memories_are_embedded_once_an_embedder_comes.)
LEFT_WITHOUT_VECTORS = [
    ("encode() failed", _received_while_the_model_was_down),
]


@pytest.mark.parametrize("receive", [c[1] for c in LEFT_WITHOUT_VECTORS], ids=[c[0] for c in LEFT_WITHOUT_VECTORS])
def test_received_memories_left_without_vectors_get_them_at_the_next_page(tmp_path, receive):
    _, _, vector_of, sender, rids = _sender_of_received_texts(tmp_path, "host object")
    ops = sender.extract_ops_since()
    b = receive(str(tmp_path / "b.db"), ops)
    assert _stored_vectors(b) == 0
    assert b.apply_ops(ops) == {"ops_applied": 0, "ops_skipped": len(ops)}
    assert _stored_vectors(b) == len(RECEIVED_TEXTS)
    _assert_found_by_meaning(b, rids, vector_of)
    b.close()
    sender.close()


def _sender_of_received_texts(tmp_path, receiver):
    """The receiver's dimension, embedder and vector function (None for the
    built-in one), and a sender that recorded RECEIVED_TEXTS, with their ids."""
    if receiver == "built-in":
        dim, embedder, vector_of = 64, None, None
    else:
        dim, embedder, vector_of = HashEmbedder.dim, HashEmbedder(), HashEmbedder().encode
    sender = native.Keldarium(str(tmp_path / "a.db"), dim)
    rids = [sender.record(t) if vector_of is None else sender.record(t, embedding=vector_of(t)) for t in RECEIVED_TEXTS]
    return dim, embedder, vector_of, sender, rids


# A correction keeps the memory's vector, made from the words it was recorded
# with. A receiver that hears of the record and its corrections together,
# before it embeds the memory, embeds those same words: its vector is the
# sender's, and recall by meaning finds the memory by its earlier wording on
# both sides.
@pytest.mark.parametrize("receiver", RECEIVERS[:2])
def test_received_corrected_memory_keeps_its_recorded_wording(tmp_path, receiver):
    dim, embedder, vector_of, sender, rids = _sender_of_received_texts(tmp_path, receiver)
    corrected = {rids[1]: ["Grandma's lasagne needs three layers of pasta", "Grandma's lasagne needs four layers"],
                 rids[4]: ["The dentist is now on Wednesday"]}
    for rid, texts in corrected.items():
        for n, text in enumerate(texts):
            sender.correct(rid, reason=f"fix {n}", new_text=text)
    b = native.Keldarium(str(tmp_path / "b.db"), dim, embedder)
    assert b.apply_ops(sender.extract_ops_since())["ops_applied"] > 0
    assert _embedded_count(b, len(RECEIVED_TEXTS)) == len(RECEIVED_TEXTS)

    def stored_vector(engine, rid):
        return engine._conn.execute("SELECT embedding FROM memories WHERE rid = ?1", (rid,)).fetchall()[0]["embedding"]

    for rid, text in zip(rids, RECEIVED_TEXTS):
        assert b.get(rid)["text"] == sender.get(rid)["text"]
        assert stored_vector(b, rid) == stored_vector(sender, rid), text
    for rid in corrected:
        text = RECEIVED_TEXTS[rids.index(rid)]
        query = b.embed(text) if vector_of is None else vector_of(text)
        for engine in (sender, b):
            found = engine.recall(query_embedding=query, top_k=3, skip_reinforce=True)
            assert rid in [r["rid"] for r in found], text
    sender.close()
    b.close()


def _stored_vectors(engine):
    return engine._conn.execute("SELECT COUNT(*) AS n FROM memories WHERE embedding IS NOT NULL").fetchone()["n"]


# A page that stops at an operation (here one stamped hours ahead, which a
# host may go on resending) leaves the operations before it applied: the
# memories among them get their vectors as after any page, and are found by
# meaning without waiting for a later page to get through.
@pytest.mark.parametrize("receiver", RECEIVERS[:2])
def test_memories_before_a_refused_operation_are_embedded(tmp_path, receiver):
    dim, embedder, vector_of, sender, rids = _sender_of_received_texts(tmp_path, receiver)
    ops = sender.extract_ops_since()
    b = native.Keldarium(str(tmp_path / "b.db"), dim, embedder)
    # A first page gets through and is embedded, so the engine's own pass at
    # opening is behind it.
    assert b.apply_ops(ops[:1])["ops_applied"] == 1
    assert _embedded_count(b, 1) == 1

    ahead = struct.pack(">QII", int(time.time() * 1000) + 3 * 3600 * 1000, 0, 7)
    refused = dict(ops[0], op_id=str(uuid.uuid4()), hlc=ahead)
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^invalid HLC timestamp: operation " + refused["op_id"]):
            b.apply_ops(ops[1:] + [refused])
    # Counted from the table: `rebuild_vec_index` would embed them itself.
    deadline = time.monotonic() + 30
    while _stored_vectors(b) < len(RECEIVED_TEXTS) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert _stored_vectors(b) == len(RECEIVED_TEXTS)
    for rid, text in zip(rids, RECEIVED_TEXTS):
        query = b.embed(text) if vector_of is None else vector_of(text)
        found = b.recall(query_embedding=query, top_k=3, skip_reinforce=True)
        assert rid in [r["rid"] for r in found], text
    sender.close()
    b.close()


@pytest.mark.parametrize("ns", ["", "  ", "\u3000", "default"])
def test_a_received_blank_namespace_is_default(pair, ns):
    # A peer of an earlier version sends a batch's blank namespace as given;
    # the receiver files it where its own record would, and its readers find it.
    a, b = pair
    rid = a.record("shipped with a blank namespace", embedding=axis(0))
    ops = a.extract_ops_since()
    for op in ops:
        if op["op_type"] == "record":
            op["payload"]["namespace"] = ns
    assert b.apply_ops(ops)["ops_applied"] == len(ops)
    assert b.get(rid)["namespace"] == "default"
    for want in ["", "default"]:
        assert [m["rid"] for m in b.list_records(namespace=want)["records"]] == [rid]


# A received summary is made from its members' stored vectors. One member
# whose stored vector is damaged (it no longer opens on an encrypted store, or
# is not of the index's length on a plain one) is made from its words instead:
# the summary and every received memory waiting behind it still get vectors,
# now and after a reopen, and are found by meaning.
@pytest.mark.parametrize("key", [None, KEY], ids=["plain", "encrypted"])
def test_a_damaged_member_vector_holds_back_no_received_memory(tmp_path, key):
    path = str(tmp_path / "b.db")
    b = native.Keldarium(path, 64, None, key)
    first = b.record("Maria moved to Lisbon in March to run the new design studio")
    second = b.record("The design studio in Lisbon opened with twelve people in April")
    assert _embedded_count(b, 2) == 2
    b._conn.execute("UPDATE memories SET embedding = randomblob(300) WHERE rid = ?1", (first,)).fetchall()
    summary = str(uuid.uuid4())
    wall_ms = int(time.time() * 1000)

    def op(op_type, target, payload, n):
        return {"op_id": str(uuid.uuid4()), "op_type": op_type, "timestamp": (wall_ms + n) / 1000.0,
                "target_rid": target, "payload": payload, "actor_id": "peer",
                "hlc": struct.pack(">QII", wall_ms + n, 0, 7), "embedding_hash": None, "origin_actor": "peer"}

    ops = [op("consolidate", summary, {"consolidated_rid": summary, "source_rids": [first, second],
                                       "text": "Maria runs the Lisbon design studio", "importance": 0.6}, 0)]
    rids = [str(uuid.uuid4()) for _ in RECEIVED_TEXTS]
    for n, (rid, text) in enumerate(zip(rids, RECEIVED_TEXTS), start=1):
        ops.append(op("record", rid, {"rid": rid, "text": text, "created_at": (wall_ms + n) / 1000.0}, n))
    assert b.apply_ops(ops)["ops_applied"] == len(ops)

    def check(engine):
        deadline = time.monotonic() + 30
        while _stored_vectors(engine) < len(rids) + 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert _stored_vectors(engine) == len(rids) + 3
        for rid, text in zip(rids, RECEIVED_TEXTS):
            found = engine.recall(query_embedding=engine.embed(text), top_k=3, skip_reinforce=True)
            assert rid in [r["rid"] for r in found], text

    check(b)
    b.close()
    b = native.Keldarium(path, 64, None, key)
    check(b)
    b.close()


# A summary of a summary one of whose members has not arrived waits for it.
# It is passed over: the received memories recorded after it in the same
# page get their vectors now, not only once a later page comes.
@pytest.mark.parametrize("key", [None, KEY], ids=["plain", "encrypted"])
def test_a_waiting_summary_holds_back_no_received_memory(tmp_path, key):
    b = native.Keldarium(str(tmp_path / "b.db"), 64, None, key)
    wall_ms = int(time.time() * 1000)

    def op(op_type, target, payload, n):
        return {"op_id": str(uuid.uuid4()), "op_type": op_type, "timestamp": (wall_ms + n) / 1000.0,
                "target_rid": target, "payload": payload, "actor_id": "peer",
                "hlc": struct.pack(">QII", wall_ms + n, 0, 7), "embedding_hash": None, "origin_actor": "peer"}

    # More memories than one pass of the embedder takes.
    texts = [f"{text} (note {i} of the week)" for i in range(8) for text in RECEIVED_TEXTS]
    rids = [str(uuid.uuid4()) for _ in texts]
    records = [op("record", rid, {"rid": rid, "text": text, "created_at": (wall_ms + n) / 1000.0}, n)
               for n, (rid, text) in enumerate(zip(rids, texts))]
    inner, outer, missing = str(uuid.uuid4()), str(uuid.uuid4()), str(uuid.uuid4())
    summaries = [op("consolidate", inner, {"consolidated_rid": inner, "source_rids": [rids[0], missing],
                                           "text": "Maria's move and a note still on its way"}, len(texts)),
                 op("consolidate", outer, {"consolidated_rid": outer, "source_rids": [inner, rids[1]],
                                           "text": "What changed for Maria and the budget"}, len(texts) + 1)]
    assert b.apply_ops(records[:2] + summaries + records[2:])["ops_applied"] == len(texts) + 2
    deadline = time.monotonic() + 30
    while _stored_vectors(b) < len(texts) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert _stored_vectors(b) == len(texts)
    for rid, text in list(zip(rids, texts))[-len(RECEIVED_TEXTS):]:
        found = b.recall(query_embedding=b.embed(text), top_k=3, skip_reinforce=True)
        assert rid in [r["rid"] for r in found], text
    b.close()


# Runs one call of the engine with the interpreter about to collect garbage:
# the collection starts inside the call, on the first object the call makes,
# and its callback (host code, as a finalizer would be) lets another thread
# in, which then calls into the same engine. One JSON line out.
COLLECTION_HOST = r"""
import gc, json, os, sys, threading, time
import _keldarium_native as native
path, call = sys.argv[1], sys.argv[2]
db = native.Keldarium(path, 8)
db.record("shipped to the peer", embedding=[0.5] * 8)
db.set_peer_watermark("peer", bytes(range(16)), "op-1")
calls = {
    "get_peer_watermark": lambda: db.get_peer_watermark("peer"),
    "extract_ops_since": lambda: db.extract_ops_since(),
    "execute": lambda: db._conn.execute("SELECT rid, text FROM memories").fetchall(),
}
inside = [False]
collected = [0]
def on_collection(phase, info):
    if phase == "start" and inside[0]:
        collected[0] += 1
        time.sleep(0.01)
class Plain:
    __slots__ = ()
stop = [False]
def other():
    while not stop[0]:
        db.stats()
threshold = 5000
gc.set_threshold(threshold)
worker = threading.Thread(target=other, daemon=True)
worker.start()
for _ in range(20):
    gc.collect()
    drained = [{} for _ in range(200)]  # no dict left in the interpreter's free list
    filler = []
    while gc.get_count()[0] < threshold:
        filler.append(Plain())
    gc.callbacks.append(on_collection)
    inside[0] = True
    calls[call]()
    inside[0] = False
    gc.callbacks.remove(on_collection)
stop[0] = True
worker.join()
print(json.dumps({"collected_inside": collected[0] > 0}))
"""


@pytest.mark.parametrize("call", ["get_peer_watermark", "extract_ops_since", "execute"])
def test_a_collection_inside_a_call_never_blocks_another_thread_for_good(tmp_path, call):
    """A call on the writer connection made its result while it still held
    the writer: a garbage collection that making the result started runs host
    code (finalizers, collection callbacks), which may hand the interpreter
    to another thread; that thread then waited for the writer with the
    interpreter held, and the process hung for good."""
    import json
    import subprocess
    import sys

    try:
        out = subprocess.run([sys.executable, "-c", COLLECTION_HOST, str(tmp_path / "gc.db"), call],
                             capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{call}() hung with another thread waiting for the engine")
    assert out.returncode == 0, out.stderr
    if sys.version_info < (3, 12):
        # Later interpreters start a collection between two Python steps,
        # never inside an allocation, so only here is this the case tested.
        assert json.loads(out.stdout) == {"collected_inside": True}


@pytest.mark.parametrize("sort_by", ["importance", "last_access", "created_at"])
def test_a_listing_of_equal_values_reads_the_same_on_every_replica(pair, sort_by):
    a, b = pair
    rids = a.record_batch([{"text": f"note {i} on the licence terms", "embedding": axis(i), "importance": 0.5}
                           for i in range(6)])
    if sort_by != "importance":
        # Equal times as well: the batch's memories are stamped apart.
        a._conn.execute("UPDATE memories SET created_at = 1.0e9, last_access = 1.0e9")
    ops = a.extract_ops_since()
    # The receiver inserts the memories in the other order.
    assert b.apply_ops([op for op in reversed(ops) if op["op_type"] == "record"])["ops_applied"] == len(rids)
    if sort_by != "importance":
        b._conn.execute("UPDATE memories SET created_at = 1.0e9, last_access = 1.0e9")
    listed = [[m["rid"] for m in e.list_memories(sort_by=sort_by)["memories"]] for e in (a, b)]
    assert listed[0] == listed[1] == sorted(rids, reverse=True)
    pages = [m["rid"] for off in range(0, 6, 4) for m in b.list_memories(limit=4, offset=off, sort_by=sort_by)["memories"]]
    assert pages == listed[1]


def _received_before_set_embedder(path, ops):
    b = native.Keldarium(path, HashEmbedder.dim)
    assert b.apply_ops(ops)["ops_applied"] > 0
    assert _stored_vectors(b) == 0
    b.set_embedder(HashEmbedder())
    return b


def _received_before_a_reopen_with_an_embedder(path, ops):
    earlier = native.Keldarium(path, HashEmbedder.dim)
    assert earlier.apply_ops(ops)["ops_applied"] > 0
    assert _stored_vectors(earlier) == 0
    earlier.close()
    return native.Keldarium(path, HashEmbedder.dim, HashEmbedder())


# Memories received while the engine had no embedder are found by meaning as
# soon as it has one, without another apply_ops: the host's sync loop calls
# apply_ops only when a peer has something new.
EMBEDDER_CAME_LATER = [
    ("set_embedder", _received_before_set_embedder),
    ("reopened with an embedder", _received_before_a_reopen_with_an_embedder),
]


@pytest.mark.parametrize("receive", [c[1] for c in EMBEDDER_CAME_LATER], ids=[c[0] for c in EMBEDDER_CAME_LATER])
def test_received_memories_are_embedded_once_an_embedder_comes(tmp_path, receive):
    _, _, vector_of, sender, rids = _sender_of_received_texts(tmp_path, "host object")
    b = receive(str(tmp_path / "b.db"), sender.extract_ops_since())
    assert _stored_vectors(b) == len(RECEIVED_TEXTS)
    _assert_found_by_meaning(b, rids, vector_of)
    b.close()
    sender.close()


# A listing whose order key ties for many rows (the names one memory brings
# share its time; importances repeat) lists alike on a replica that received
# the rows in another order, and cuts at a limit there the same ones.
TIED_LISTINGS = [
    ("stale", lambda e: [x["rid"] for x in e.stale(-1.0, limit=5)]),
    ("stale in a namespace", lambda e: [x["rid"] for x in e.stale(-1.0, limit=5, namespace="default")]),
    ("search_entities", lambda e: [x["name"] for x in e.search_entities(None, limit=5)]),
    ("search_entities by pattern", lambda e: [x["name"] for x in e.search_entities("e", limit=5)]),
]
TIED_NAMES = ["Maya Patel", "Oren Vance", "Lucia Moreno", "Tomas Berg"]


@pytest.mark.parametrize("listing", [c[1] for c in TIED_LISTINGS], ids=[c[0] for c in TIED_LISTINGS])
def test_a_tied_listing_reads_the_same_on_every_replica(pair, listing):
    a, b = pair
    for i in range(8):
        a.record(f"On 2027-01-{i + 10} {TIED_NAMES[i % 4]} meets {TIED_NAMES[(i + 1) % 4]} for the review.",
                 embedding=axis(i), importance=0.5)
    # Each memory brings a dated name of its own besides the four.
    deadline = time.monotonic() + 30
    while len(a.search_entities(None, limit=100)) < 12 and time.monotonic() < deadline:
        time.sleep(0.05)
    ops = a.extract_ops_since()
    backwards = list(reversed(ops))
    for i in range(0, len(backwards), 13):
        b.apply_ops(backwards[i:i + 13])
    expected = listing(a)
    assert len(expected) == 5
    assert listing(b) == expected


# Memories whose encode() failed when they came (the host's model was
# unreachable) are found by meaning once it is back, at the next recall of
# any kind, without waiting for a peer to send something new.
RECALLS_BY_MEANING = [
    ("recall", lambda e, v: e.recall(query_embedding=v, top_k=3, skip_reinforce=True)),
    ("recall_with_links", lambda e, v: e.recall_with_links(query_embedding=v, top_k=3, skip_reinforce=True)),
    ("query", lambda e, v: e.query(embedding=v, top_k=3)),
]


@pytest.mark.parametrize("recall", [c[1] for c in RECALLS_BY_MEANING], ids=[c[0] for c in RECALLS_BY_MEANING])
def test_received_memories_a_failed_encode_missed_are_found_once_the_model_is_back(tmp_path, recall):
    _, _, vector_of, sender, rids = _sender_of_received_texts(tmp_path, "host object")
    b = _received_while_the_model_was_down(str(tmp_path / "b.db"), sender.extract_ops_since())
    assert _stored_vectors(b) == 0
    _assert_found_by_meaning(b, rids, vector_of, recall)
    assert _stored_vectors(b) == len(RECEIVED_TEXTS)
    b.close()
    sender.close()
