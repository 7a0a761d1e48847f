"""Reading stored memories from Python: `get`, the keyset pages of
`list_records`, the offset pages of `list_memories`, `chain_head` and the
provenance audit `audit_leak_candidates`."""

import pytest

import _keldarium_native as native

from memory_support import CLOSED, KEY, as_a_host, axis, exact, open_engine, rows


@pytest.fixture(params=[False, True], ids=["plain", "encrypted"])
def db(request):
    k = open_engine(encrypted=request.param)
    yield k
    k.close()


def record_many(db, n, **kwargs):
    return [db.record(f"memory {i}", embedding=axis(i), **kwargs) for i in range(n)]


def test_get(db):
    rid = db.record("kept", embedding=axis(0), metadata={"k": 1})
    assert db.get(rid)["text"] == "kept" and db.get(rid)["metadata"] == {"k": 1}
    assert db.get("no-such-id") is None
    db.forget(rid)
    assert db.get(rid)["consolidation_status"] == "tombstoned"


@pytest.mark.parametrize("order", ["asc", "desc", "DESC", "Desc", "descending", "anything"])
@pytest.mark.parametrize("count", [6, 7])
def test_list_records_pages(db, order, count):
    rids = record_many(db, count)
    newest_first = order.lower() == "desc"
    expected = sorted(rids, reverse=newest_first)
    seen, sizes, cursor = [], [], None
    while True:
        page = db.list_records(since_rid=cursor, limit=3, order=order)
        assert list(page) == ["records", "next_cursor", "limit"] and page["limit"] == 3
        seen += [r["rid"] for r in page["records"]]
        sizes.append(len(page["records"]))
        if page["next_cursor"] is None:
            break
        # A full page carries its last id as the cursor.
        assert page["next_cursor"] == seen[-1]
        cursor = page["next_cursor"]
    assert seen == expected
    # Six memories fill the last page exactly: it still carries a cursor, and
    # the page after it is empty.
    assert sizes == ([3, 3, 0] if count == 6 else [3, 3, 1])


def test_list_records_filters(db):
    kind = db.record("a", embedding=axis(0), metadata={"kind": "note", "drive_id": "d1"}, namespace="n")
    db.record("b", embedding=axis(1), metadata={"kind": "other"}, namespace="n", memory_type="semantic")
    db.record("c", embedding=axis(2), namespace="m", domain="work")
    gone = db.record("d", embedding=axis(3), namespace="n")
    db.forget(gone)

    def texts(**filters):
        return [r["text"] for r in db.list_records(**filters)["records"]]

    assert texts() == ["a", "b", "c"]
    assert texts(namespace="n") == ["a", "b"]
    assert texts(memory_type="semantic") == ["b"]
    assert texts(domain="work") == ["c"]
    assert texts(namespace="n", memory_type="episodic") == ["a"]
    # The metadata keys select alike whether the stored metadata is sealed or not.
    assert texts(kind="note") == ["a"]
    assert texts(drive_id="d1", kind="note") == ["a"]
    assert texts(drive_id="d1", kind="other") == []
    assert texts(kind="note", namespace="m") == []
    assert db.list_records(limit=0) == {"records": [], "next_cursor": None, "limit": 0}
    assert db.get(kind)["metadata"] == {"drive_id": "d1", "kind": "note"}


# (metadata "kind" value, the filter text that selects it): a key's value is
# compared as its text, as the listing reads it from the stored JSON.
KIND_VALUES = [
    ("note", "note"),
    (7, "7"),
    (1.5, "1.5"),
    (True, "1"),
    ({"a": [1, "b"]}, '{"a":[1,"b"]}'),
    ("", ""),
]


def test_list_records_metadata_key_values(db):
    rids = [db.record(f"m{i}", embedding=axis(i), metadata={"kind": v}) for i, (v, _) in enumerate(KIND_VALUES)]
    db.record("no kind", embedding=axis(7), metadata={"drive_id": "x"})
    db.record("null kind", embedding=axis(8), metadata={"kind": None})
    for rid, (_, text) in zip(rids, KIND_VALUES):
        assert [r["rid"] for r in db.list_records(kind=text)["records"]] == [rid], text
    assert db.list_records(kind="1.50")["records"] == []


@pytest.mark.parametrize("order", ["asc", "desc"])
def test_list_records_metadata_keys_page_through_many(db, order):
    # More memories than the listing reads at a time, the matches sparse among
    # them: every page is full until the last, and the pages hold each match once.
    meta = [{"kind": "note" if i % 7 == 0 else "other", "drive_id": f"d{i % 3}"} for i in range(600)]
    rids = [as_a_host(lambda: db.record(f"m{i}", embedding=axis(i), metadata=meta[i])) for i in range(600)]
    want = sorted((r for i, r in enumerate(rids) if i % 7 == 0 and i % 3 == 1), reverse=order == "desc")
    seen, cursor = [], None
    while True:
        page = db.list_records(kind="note", drive_id="d1", limit=10, order=order, since_rid=cursor)
        seen += [r["rid"] for r in page["records"]]
        if page["next_cursor"] is None:
            break
        assert len(page["records"]) == 10 and page["next_cursor"] == seen[-1]
        cursor = page["next_cursor"]
    assert seen == want
    assert [r["rid"] for r in db.list_records(kind="other", limit=3, order=order)["records"]] == sorted(
        (r for i, r in enumerate(rids) if i % 7), reverse=order == "desc"
    )[:3]


def test_list_memories(db):
    low = db.record("low", embedding=axis(0), importance=0.1, domain="d")
    high = db.record("high", embedding=axis(1), importance=0.9)
    mid = db.record("mid", embedding=axis(2), importance=0.5, namespace="n", memory_type="semantic")
    db.recall(query_embedding=axis(0), top_k=1)  # touches "low" last

    def listing(**kwargs):
        result = db.list_memories(**kwargs)
        assert list(result) == ["memories", "total", "offset"]
        return [m["rid"] for m in result["memories"]], result["total"], result["offset"]

    assert listing() == ([mid, high, low], 3, 0)
    assert listing(sort_by="importance")[0][0] == high
    assert listing(sort_by="last_access")[0][0] == low
    assert listing(sort_by="Importance") == ([mid, high, low], 3, 0)
    assert listing(limit=1, offset=1) == ([high], 3, 1)
    assert listing(offset=10) == ([], 3, 10)
    assert listing(domain="d") == ([low], 1, 0)
    assert listing(namespace="n", memory_type="semantic") == ([mid], 1, 0)
    assert listing(namespace="n", memory_type="episodic") == ([], 0, 0)


def test_chain_head(db):
    assert db.chain_head("n") is None
    first, second = record_many(db, 2, namespace="n")
    db.record("elsewhere", embedding=axis(5), namespace="m")
    assert db.chain_head("n")["rid"] == second
    db.forget(second)
    assert db.chain_head("n")["rid"] == first
    db.forget(first)
    assert db.chain_head("n") is None


def test_audit_leak_candidates(db):
    assert db.audit_leak_candidates() == {"window_floor": None, "candidate_count": 0, "candidate_rids": []}
    rid = db.record("logged", embedding=axis(0))
    report = db.audit_leak_candidates()
    assert isinstance(report["window_floor"], float) and report["candidate_count"] == 0
    # Rows written behind the engine's back, inside the log's window.
    conn = db._conn
    for n, suffix in enumerate(["1", "2"]):
        conn.execute(
            "INSERT INTO memories (rid, type, text, created_at, updated_at, importance, valence, half_life, "
            "last_access, metadata, namespace) "
            "SELECT 'zz-leak-' || ?1, type, 'x', created_at + ?2, updated_at, importance, valence, half_life, "
            "last_access, metadata, namespace FROM memories WHERE rid = ?3",
            (suffix, float(n + 1), rid),
        )
    report = db.audit_leak_candidates()
    assert list(report) == ["window_floor", "candidate_count", "candidate_rids"]
    assert report["candidate_count"] == 2 and report["candidate_rids"] == ["zz-leak-2", "zz-leak-1"]
    assert db.audit_leak_candidates(1)["candidate_rids"] == ["zz-leak-2"]
    assert db.audit_leak_candidates(max_rids=0)["candidate_count"] == 2
    assert db.audit_leak_candidates(max_rids=0)["candidate_rids"] == []


# (call, exception type, message pattern)
READ_ERRORS = [
    (lambda db: db.get(None), TypeError, r"^argument 'rid': "),
    (lambda db: db.list_records(limit=-1), OverflowError, r"^argument 'limit': "),
    (lambda db: db.list_records(order=None), TypeError, r"^argument 'order': "),
    (lambda db: db.list_records(namespace=1), TypeError, r"^argument 'namespace': "),
    (lambda db: db.list_memories(offset=-1), OverflowError, r"^argument 'offset': "),
    (lambda db: db.list_memories(sort_by=None), TypeError, r"^argument 'sort_by': "),
    (lambda db: db.chain_head(None), TypeError, r"^argument 'namespace': "),
    (lambda db: db.chain_head(), TypeError, r"missing 1 required positional argument: 'namespace'"),
    (lambda db: db.audit_leak_candidates(-1), OverflowError, r"^argument 'max_rids': "),
]


@pytest.mark.parametrize("call,error,pattern", READ_ERRORS)
def test_read_argument_errors_come_before_the_closed_check(db, call, error, pattern):
    with pytest.raises(error, match=pattern):
        call(db)
    db.close()
    with pytest.raises(error, match=pattern):
        call(db)


@pytest.mark.parametrize(
    "call",
    [
        lambda db: db.get("x"),
        lambda db: db.list_records(),
        lambda db: db.list_memories(),
        lambda db: db.chain_head("n"),
        lambda db: db.audit_leak_candidates(),
    ],
)
def test_read_on_a_closed_object(db, call):
    db.close()
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        call(db)


# ---- a blank namespace is "default" to every write road and every reader ----------------

BLANK_FILTERS = ["", "   ", "\t\u3000", "default"]


class LengthEmbedder:
    def encode(self, text):
        return axis(len(text))


def namespace_readers(db, ns):
    """The ids each reader returns for one namespace filter."""
    q = axis(0)
    ids = lambda found: sorted(r["rid"] for r in found)
    return {
        "recall": ids(db.recall(query_embedding=q, top_k=50, namespace=ns, skip_reinforce=True)),
        "query": ids(db.query(embedding=q, top_k=50, namespace=ns, skip_reinforce=True)),
        "recall_with_response": ids(
            db.recall_with_response(query_embedding=q, top_k=50, namespace=ns, skip_reinforce=True)["results"]),
        "recall_with_links": ids(db.recall_with_links(query_embedding=q, top_k=50, namespace=ns, skip_reinforce=True)),
        "recall_refine": ids(db.recall_refine(q, refinement_embedding=axis(1), top_k=50, namespace=ns)["results"]),
        "surface_procedural": ids(db.surface_procedural(q, top_k=50, namespace=ns)),
        "list_memories": ids(db.list_memories(namespace=ns)["memories"]),
        "list_records": ids(db.list_records(namespace=ns)["records"]),
        "stale": ids(db.stale(days=-1, namespace=ns)),
    }


def write_every_road(db, ns):
    kw = dict(memory_type="procedural", namespace=ns)
    return [db.record("written by record", embedding=axis(2), **kw),
            db.record_text("written by record_text", **kw),
            *db.record_batch([dict(text="written by a batch", embedding=axis(3), **kw)])]


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_blank_namespace_is_default_to_every_road_and_reader(encrypted):
    db = open_engine(encrypted=encrypted, embedder=LengthEmbedder())
    blank = write_every_road(db, "") + write_every_road(db, " \u00a0") + write_every_road(db, "default")
    for other in ["proj", " default", "Default"]:
        write_every_road(db, other)
    assert {db.get(rid)["namespace"] for rid in blank} == {"default"}
    for ns in BLANK_FILTERS:
        for reader, got in namespace_readers(db, ns).items():
            assert got == sorted(blank), (ns, reader)
        assert db.stats(namespace=ns)["active_memories"] == len(blank), ns
    session = db.session_start(namespace="  ")
    db.record("a note of the session", embedding=axis(4), namespace="")
    assert db.active_session(namespace="")["session_id"] == session
    assert db.active_session(namespace="default")["memory_count"] == 1
    assert [s["session_id"] for s in db.session_history(namespace="\t")] == [session]
    db.close()


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_blank_namespaces_stored_by_an_earlier_version_read_as_default(tmp_path, encrypted):
    path = str(tmp_path / "earlier.db")
    db = open_engine(path, encrypted=encrypted, embedder=LengthEmbedder())
    rids = write_every_road(db, "default")
    kept = write_every_road(db, "proj")
    # Earlier versions filed a batch's or a received record's blank namespace
    # as given, and a session's too.
    for rid, ns in zip(rids, ["", "  ", "\u3000"]):
        db._conn.execute("UPDATE memories SET namespace = ?1 WHERE rid = ?2", (ns, rid))
    session = db.session_start(namespace="default")
    db._conn.execute("UPDATE sessions SET namespace = '' WHERE session_id = ?1", (session,))
    db.close()

    db = open_engine(path, encrypted=encrypted, embedder=LengthEmbedder())
    for ns in BLANK_FILTERS:
        for reader, got in namespace_readers(db, ns).items():
            assert got == sorted(rids), (ns, reader)
        assert db.stats(namespace=ns)["active_memories"] == len(rids), ns
    assert namespace_readers(db, "proj")["recall"] == sorted(kept)
    assert db.active_session(namespace="")["session_id"] == session
    db.record("a note of the session", embedding=axis(4), namespace=" ")
    assert db.active_session(namespace="default")["memory_count"] == 1
    db.close()


# ---- a cursor walk that reached the end finds every memory made after it ---------------------------

# An id that sorts after every id this engine mints for centuries: the memory
# of a writer whose clock ran ahead of ours (or that wrote before the clock
# was set back) left in the file.
AHEAD = "0fffffff-ffff-7fff-bfff-fffffffffff0"
EPISODE = " ".join(f"On day {i} the crew of the harbour tug checked the mooring lines at pier {i}." for i in range(30))


def open_conflict(db):
    a = db.record("Dana lives in the old town.", embedding=axis(4, 64))
    b = db.record("Dana lives in the new town.", embedding=axis(5, 64))
    db._conn.execute(
        "INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, memory_b, entity, "
        "rel_type, detected_at, detected_by, detection_reason, hlc, origin_actor) "
        "VALUES ('c1', 'minor', 'low', 'open', ?1, ?2, NULL, NULL, 0, 'test', 'because', x'00', 'a')", (a, b))


def consolidated_pair(db):
    for text in ("alice takes her tea with lemon", "alice likes lemon in her tea"):
        db.record(text, embedding=axis(2, 64))


# Each road that makes memories here: what it needs stored first, then the
# call, which returns the ids of the active memories it made.
MAKING_ROADS = [
    ("record", None, lambda db: [db.record("a new note", embedding=axis(1, 64))]),
    ("record_text", None, lambda db: [db.record_text("a new note by text")]),
    ("record_with_links", None,
     lambda db: [db.record_with_links("a linked note", [{"target_rid": AHEAD, "link_type": "supports"}], embedding=axis(1, 64))]),
    ("record_with_links_partial", None,
     lambda db: [db.record_with_links_partial("a linked note", [{"target_rid": AHEAD, "link_type": "supports"}], embedding=axis(1, 64))[0]]),
    ("record_batch", None, lambda db: db.record_batch([{"text": f"batch note {i}", "embedding": axis(i, 64)}
                                                       for i in range(3)])),
    ("record_procedural", None, lambda db: [db.record_procedural("restart the worker", embedding=axis(3, 64))]),
    ("draft_memories_from_summary", None,
     lambda db: db.draft_memories_from_summary("The deploy moved to Friday. Dana owns the rollback plan.")),
    ("merge", open_conflict,
     lambda db: [db.resolve_conflict("c1", "merge", new_text="Dana moved to the new town.")["new_memory_rid"]]),
    ("consolidate", consolidated_pair, lambda db: [native.consolidate(db)[0]["consolidated_rid"]]),
    ("split", lambda db: db.record_text(EPISODE),
     lambda db: [r["rid"] for r in db.list_records(since_rid=AHEAD, limit=100)["records"]]
     if db.split_oversized_episodes(dry_run=False, min_chars=1500)["episodes_split"] == 1 else []),
]


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("road,before,make", MAKING_ROADS, ids=[r[0] for r in MAKING_ROADS])
def test_a_walk_at_its_end_finds_what_is_made_after_a_greater_id(encrypted, road, before, make):
    # The built-in embedder of dimension 64: the split and the drafts embed in the engine.
    db = native.Keldarium(":memory:", 64, None, KEY if encrypted else None)
    if before:
        before(db)
    ahead = db.record("written by a writer whose clock ran ahead", embedding=axis(7, 64))
    db._conn.execute("UPDATE memories SET rid = ?1 WHERE rid = ?2", (AHEAD, ahead))
    walked = db.list_records(limit=100)["records"]
    assert walked[-1]["rid"] == AHEAD
    made = make(db)
    assert made and all(rid > AHEAD for rid in made), made
    # The walk goes on from where it ended and hands out what was made.
    assert [r["rid"] for r in db.list_records(since_rid=AHEAD, limit=100)["records"]] == sorted(made)
    # Everything stored and logged names the memory by the id it was stored under.
    for rid in made:
        assert db.get(rid)["consolidation_status"] == "active"
        assert rows(db, "SELECT DISTINCT json_extract(payload, '$.rid') FROM oplog WHERE "
                        "op_type IN ('record', 'materialize_record_post') AND target_rid = ?1", (rid,)) == [(rid,)]
    assert rows(db, "SELECT COUNT(*) FROM oplog WHERE op_type IN ('record', 'materialize_record_post') AND "
                    "target_rid NOT IN (SELECT rid FROM memories) AND target_rid != ?1", (ahead,)) == [(0,)]
    db.close()
