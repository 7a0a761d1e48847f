"""Recording from Python: `record`, `record_text`, `record_batch` and
`embed` — their signatures, argument conversion, the order of their checks
(conversion, closed check, embedding, metadata, engine) and what reaches the
engine."""

import inspect
import time

import numpy as np
import pytest

import _keldarium_native as native
from memory_support import (CLOSED, DIM, KEY, NO_EMBEDDER, CountingEmbedder, axis, exact, licence_sentences,
                            open_engine, rows)

RECORDING = (
    'memory_type="episodic", importance=0.5, valence=0.0, half_life=604800.0, metadata=None, '
    'embedding=None, namespace="default", certainty=0.8, domain="general", source="user", '
    "emotional_state=None"
)

# The text signature of every method of the memory group.
SIGNATURES = {
    "record": f"record($self, text, {RECORDING})",
    "record_text": "record_text($self, text, "
    + RECORDING.replace("embedding=None, ", "")
    + ")",
    "record_batch": "record_batch($self, inputs)",
    "embed": "embed($self, text)",
    "record_with_links": f"record_with_links($self, text, links, {RECORDING})",
    "record_with_links_partial": f"record_with_links_partial($self, text, links, {RECORDING})",
    "link": "link($self, source_rid, target_rid, link_type)",
    "unlink": "unlink($self, source_rid, target_rid, link_type)",
    "reify_supersedes_links": "reify_supersedes_links($self)",
    "linked_records": 'linked_records($self, rid, direction="both", link_type=None)',
    "forget": "forget($self, rid)",
    "correct": "correct($self, rid, reason, new_text=None, metadata_merge=None, new_importance=None, "
    "new_valence=None)",
    "history": "history($self, rid)",
    "decay": "decay($self, threshold=0.01)",
    "recall": "recall($self, query=None, query_embedding=None, top_k=10, time_window=None, memory_type=None, "
    "include_consolidated=False, expand_entities=True, skip_reinforce=False, namespace=None, domain=None, "
    "source=None, certainty_min=None, order=None)",
    "recall_text": "recall_text($self, query, top_k=10, *, namespace=None, domain=None, source=None)",
    "query": "query($self, query=None, embedding=None, top_k=10, memory_type=None, namespace=None, "
    "time_window=None, expand_entities=False, include_consolidated=False, skip_reinforce=False, domain=None, "
    "source=None)",
    "recall_feedback": "recall_feedback($self, rid, feedback, query_text=None, query_embedding=None, "
    "score_at_retrieval=None, rank_at_retrieval=None)",
    "learned_weights": "learned_weights($self)",
    "get": "get($self, rid)",
    "list_records": "list_records($self, namespace=None, kind=None, drive_id=None, memory_type=None, "
    'domain=None, since_rid=None, limit=50, order="asc")',
    "list_memories": "list_memories($self, limit=50, offset=0, domain=None, memory_type=None, namespace=None, "
    'sort_by="created_at")',
    "chain_head": "chain_head($self, namespace)",
    "audit_leak_candidates": "audit_leak_candidates($self, max_rids=100)",
}

# Docstrings the interface fixes word for word (after the signature).
DOCSTRINGS = {
    "recall_feedback": "Record feedback on a recall result for adaptive learning.",
    "learned_weights": "Get the current learned scoring weights.",
}


@pytest.fixture
def embedder():
    return CountingEmbedder()


@pytest.fixture
def db(embedder):
    k = open_engine(embedder=embedder)
    yield k
    k.close()


def active(db):
    return db.stats()["active_memories"]


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_text_signatures(name):
    method = getattr(native.Keldarium, name)
    assert name + method.__text_signature__ == SIGNATURES[name]
    if name in DOCSTRINGS:
        assert (method.__doc__ or "") == DOCSTRINGS[name]
    parameters = inspect.signature(getattr(native.Keldarium, name)).parameters
    assert list(parameters)[0] == "self"


# (arguments, exception type, message pattern, embedder calls before the failure)
RECORD_ERRORS = [
    ({"text": 1}, TypeError, r"^argument 'text': ", 0),
    ({"text": "t", "importance": "high"}, TypeError, r"^argument 'importance': ", 0),
    ({"text": "t", "half_life": None}, TypeError, r"^argument 'half_life': ", 0),
    ({"text": "t", "metadata": [1]}, TypeError, r"^argument 'metadata': ", 0),
    ({"text": "t", "embedding": "abcdefgh"}, TypeError, r"^argument 'embedding': ", 0),
    ({"text": "t", "embedding": [1.0, "x"]}, TypeError, r"^argument 'embedding': ", 0),
    ({"text": "t", "namespace": None}, TypeError, r"^argument 'namespace': ", 0),
    ({"text": "t", "emotional_state": 3}, TypeError, r"^argument 'emotional_state': ", 0),
    ({"text": "t", "colour": "red"}, TypeError, r"unexpected keyword argument 'colour'", 0),
    # The metadata is converted after the embedder ran.
    ({"text": "t", "metadata": {1: "x"}}, TypeError, r"^argument 'metadata': dict keys must be str", 1),
    (
        {"text": "t", "embedding": [0.5] * 3},
        RuntimeError,
        exact(f"invalid input: embedding dimension mismatch: expected {DIM}, got 3"),
        0,
    ),
]


@pytest.mark.parametrize("method", ["record", "record_text"])
@pytest.mark.parametrize("kwargs,error,pattern,calls", RECORD_ERRORS)
def test_record_argument_errors(db, embedder, method, kwargs, error, pattern, calls):
    if method == "record_text" and "embedding" in kwargs:
        pattern, error = r"unexpected keyword argument 'embedding'", TypeError
        calls = 0
    with pytest.raises(error, match=pattern):
        getattr(db, method)(**kwargs)
    assert len(embedder.calls) == calls
    assert active(db) == 0


def test_record_without_any_embedder_writes_nothing():
    db = open_engine()
    with pytest.raises(RuntimeError, match=exact(NO_EMBEDDER)):
        db.record("t")
    with pytest.raises(RuntimeError, match=exact(NO_EMBEDDER)):
        db.record_text("t")
    # A given vector needs no embedder at all.
    rid = db.record("t", embedding=axis(0))
    assert active(db) == 1 and db.get(rid)["text"] == "t"


def test_closed_object_reports_conversion_errors_first(embedder):
    db = open_engine(embedder=embedder)
    db.close()
    with pytest.raises(TypeError, match="^argument 'text'"):
        db.record(5)
    for call in (lambda: db.record("t"), lambda: db.record_text("t"), lambda: db.record_batch([])):
        with pytest.raises(RuntimeError, match=exact(CLOSED)):
            call()
    assert embedder.calls == []
    # embed skips the closed check and still uses the host embedder.
    assert db.embed("abc") == axis(sum(map(ord, "abc")))


def test_embedding_kinds_and_given_values_reach_the_row(db, embedder):
    given = [
        axis(1),
        tuple(axis(2)),
        np.array(axis(3), dtype=np.float32),
        [True, False, 0, 0, 0, 0, 0, 0],
    ]
    for vector in given:
        db.record("t", embedding=vector)
    assert embedder.calls == []
    rid = db.record(
        "full",
        "semantic",
        0.9,
        -0.4,
        3600.0,
        {"z": 1, "a": [1, None]},
        axis(4),
        "ns",
        0.6,
        "work",
        "tool",
        "calm",
    )
    m = db.get(rid)
    assert (m["type"], m["half_life"], m["valence"], m["namespace"]) == ("semantic", 3600.0, -0.4, "ns")
    assert (m["certainty"], m["domain"], m["source"], m["emotional_state"]) == (0.6, "work", "tool", "calm")
    assert list(m["metadata"].items()) == [("a", [1, None]), ("z", 1)]
    assert db.get(db.record("plain", embedding=axis(0)))["metadata"] == {}


def test_record_text_writes_what_record_without_embedding_writes(db, embedder):
    kwargs = dict(memory_type="semantic", importance=0.7, metadata={"k": "v"}, namespace="n", domain="d")
    a = db.get(db.record("same text", **kwargs))
    b = db.get(db.record_text("same text", **kwargs))
    assert embedder.calls == ["same text", "same text"]
    varying = {"rid", "created_at", "last_access"}
    assert {k: v for k, v in a.items() if k not in varying} == {k: v for k, v in b.items() if k not in varying}
    hits = db.recall(query_embedding=embedder.encode("same text"), top_k=5, skip_reinforce=True)
    assert {h["rid"] for h in hits} >= {a["rid"], b["rid"]}


LEAKED = '</text>\n<invoke name="record"><parameter name="text">draft</parameter></invoke>'
# (text given, text the embedder is handed): the tail of a leaked tool call,
# which the engine cuts off, is not embedded, so that the vector is that of
# the text the memory keeps; any other text is embedded as given.
EMBEDDED_TEXTS = [
    ('note <tool_call>{"name": "x"}</tool_call> done', 'note <tool_call>{"name": "x"}</tool_call> done'),
    ("Renew the passport before March." + LEAKED, "Renew the passport before March."),
]


@pytest.mark.parametrize("road", ["record", "record_text", "record_batch"])
@pytest.mark.parametrize("raw,kept", EMBEDDED_TEXTS, ids=["kept", "leaked"])
def test_the_text_the_memory_keeps_is_what_is_embedded(db, embedder, road, raw, kept):
    rid = db.record_batch([{"text": raw}])[0] if road == "record_batch" else getattr(db, road)(raw)
    assert embedder.calls == [kept]
    assert db.get(rid)["text"] == kept


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_leaked_markup_does_not_pull_a_memory_away_from_its_words(encrypted):
    db = native.Keldarium(":memory:", 64, None, KEY if encrypted else None)
    try:
        raw, kept = EMBEDDED_TEXTS[1]
        leaked, clean = db.record(raw), db.record(kept)
        # A query that carries the same leak is read as the memory is.
        for query in ("passport", kept, raw):
            hits = {r["rid"]: r["scores"]["similarity"] for r in db.recall(query, top_k=2, skip_reinforce=True)}
            assert hits[leaked] == hits[clean], query
    finally:
        db.close()


def _facts_of(db, road, prose, leak):
    """The texts a fact-cutting road stores for `prose` followed by `leak`."""
    if road == "draft":
        return [db.get(rid)["text"] for rid in db.draft_memories_from_summary(prose + leak)]
    # An episode whose stored text carries a leak (a correction stores its new
    # text as given; older builds stored leaks too).
    episode = db.record(prose)
    db.correct(episode, "restated", new_text=prose + leak)
    assert db.split_oversized_episodes(dry_run=False, min_chars=200)["episodes_split"] == 1
    facts = db.list_records(limit=1000)["records"]
    return [m["text"] for m in facts if m["metadata"].get("derived_from") == episode]


# The roads that cut a text into facts (drafting from a session summary, the
# episode split) cut leaked markup from the whole text first: cut fact by
# fact, the closing tag stayed on the fact before the markup, and the
# markup's own piece became a memory with no text.
# A short call, and one whose parameter is longer than a fact.
FACT_LEAKS = [LEAKED, '</text>\n<invoke name="record"><parameter name="text">' + "the draft, " * 40 +
              "</parameter></invoke>"]


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("leak", FACT_LEAKS, ids=["short", "long"])
@pytest.mark.parametrize("road", ["draft", "split"])
def test_fact_roads_store_the_facts_without_the_leak(encrypted, leak, road):
    prose = " ".join(licence_sentences()[:12])
    dbs = [native.Keldarium(":memory:", 64, None, KEY if encrypted else None) for _ in range(2)]
    try:
        leaked, clean = _facts_of(dbs[0], road, prose, "\n" + leak), _facts_of(dbs[1], road, prose, "")
        assert len(clean) > 1
        assert leaked == clean
    finally:
        for db in dbs:
            db.close()


# Episodes whose prose quotes tool-call markup; the write road keeps such a
# quote (it lies far from the end of the text). Cut into short facts, each
# quote fell within the tail window of its fact, and the fact's own cleaning
# dropped the prose after it or the whole fact, while the episode left recall.
EPISODE_NOTES = [
    "On Monday we reviewed the new agent integration with Dr. Patel and the U.S. team.",
    "The onboarding guide explains that the planner writes {quote} before each tool call.",
    "Dr. Patel said this format is required by the orchestrator and must be kept intact.",
    "We measured latency at 3.5 seconds on average, which is too slow for the demo.",
    "Maria will profile the retriever on Tuesday and report back to the group by Friday afternoon.",
    "Everyone agreed to migrate the nightly jobs before the end of the quarter, i.e. by March 31st.",
    "The budget for the pilot was approved at $12,500 for the first phase of the rollout in Europe.",
    "Café Zürich will host the offsite, and the naïve plan is to book twenty rooms for the team.",
]
QUOTES = ['<invoke name="search">', '<parameter name="query"> tags', "<function_calls> blocks", "no markup at all"]


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("quote", QUOTES, ids=["invoke", "parameter", "function_calls", "none"])
def test_split_keeps_every_word_of_an_episode_in_recall(encrypted, quote):
    db = native.Keldarium(":memory:", 64, None, KEY if encrypted else None)
    try:
        prose = " ".join(EPISODE_NOTES).format(quote=quote)
        episode = db.record(prose)
        db.split_oversized_episodes(dry_run=False, min_chars=200)
        facts = [m["text"] for m in db.list_records(limit=1000)["records"]
                 if m["metadata"].get("derived_from") == episode]
        if db.get(episode)["consolidation_status"] == "active":
            assert facts == []
        else:
            assert " ".join(facts) == prose
        assert db.get(episode)["text"] == prose
        # Nothing stored is left for the repair pass to cut.
        assert db.repair_tool_call_artifacts(dry_run=True)["artifacts_found"] == 0
    finally:
        db.close()


def test_engine_embedder_wins_over_the_host_embedder():
    host = CountingEmbedder(64)
    db = native.Keldarium.with_default(":memory:")
    db.set_embedder(host)
    host.calls.clear()
    db.record("one")
    db.record_text("two")
    db.record_batch([{"text": "three"}])
    assert len(db.embed("four")) == 64
    assert host.calls == []
    db.close()


# (inputs, exception type, message pattern, embedder calls before the failure)
BATCH_ERRORS = [
    ("abc", TypeError, r"^argument 'inputs': ", 0),
    ([{"text": "a"}, 3], TypeError, r"^argument 'inputs': ", 0),
    (None, TypeError, r"^argument 'inputs': ", 0),
    ([{"text": "a"}, {"memory_type": "x"}], ValueError, exact("Each input must have a 'text' key"), 1),
    # A value that does not convert is named by its place in `inputs`.
    ([{"text": 5}], TypeError, r"^inputs\[0\]: text: must be str", 0),
    ([{"text": "a", "importance": "x"}], TypeError, r"^inputs\[0\]: importance: must be real number, not str$", 0),
    ([{"text": "a", "metadata": {2: 1}}], TypeError, r"^inputs\[0\]: metadata: dict keys must be str", 0),
    ([{"text": "a", "embedding": None}], TypeError, r"^inputs\[0\]: embedding: .*sequence of numbers", 0),
    ([{"text": "a", "embedding": "abcdefgh"}], TypeError, r"^inputs\[0\]: embedding: a str is not accepted", 0),
    # Items without "embedding" are embedded after "metadata", before "namespace".
    ([{"text": "a"}, {"text": "b", "namespace": None}], TypeError, r"^inputs\[1\]: namespace: must be str, not NoneType$", 2),
    ([{"text": "a", "emotional_state": 1}], TypeError, r"^inputs\[0\]: emotional_state: must be str", 1),
    ([{"text": "a", "importance": 10**400}], OverflowError, r"^inputs\[0\]: importance: int too large", 0),
    ([{"text": "a", "embedding": [1.0]}], RuntimeError, r"^invalid input: embedding dimension mismatch", 0),
]


@pytest.mark.parametrize("inputs,error,pattern,calls", BATCH_ERRORS)
def test_record_batch_errors_write_nothing(db, embedder, inputs, error, pattern, calls):
    with pytest.raises(error, match=pattern) as raised:
        db.record_batch(inputs)
    if error is TypeError and not pattern.startswith("^argument"):
        assert "argument" not in str(raised.value)
    assert len(embedder.calls) == calls
    assert active(db) == 0


def test_record_batch_items(db, embedder):
    items = [
        {"text": "first", "embedding": axis(0), "metadata": [1, 2], "emotional_state": None},
        {"text": "second", "metadata": None, "namespace": "n2", "importance": 1, "colour": "ignored"},
        {"text": "third", "emotional_state": "glad", "memory_type": "semantic", "certainty": 0.3},
    ]
    rids = db.record_batch(tuple(items))
    assert len(rids) == 3 and len(set(rids)) == 3
    assert embedder.calls == ["second", "third"]
    first, second, third = (db.get(r) for r in rids)
    assert first["metadata"] == [1, 2] and first["emotional_state"] is None
    assert second["metadata"] is None and second["namespace"] == "n2"
    assert third["metadata"] == {} and third["emotional_state"] == "glad"
    assert (third["type"], third["certainty"]) == ("semantic", 0.3)
    assert db.record_batch([]) == []
    assert active(db) == 3


def _batch_item(i, text):
    """A batch item whose every stored value tells it from its neighbours."""
    return {"text": text, "embedding": axis(i), "importance": (i % 10) / 10, "valence": (i % 7) / 7 - 0.5,
            "half_life": 3600.0 * (1 + i % 5), "metadata": {"at": i} if i % 3 else {},
            "namespace": ("default", "", "n2")[i % 3], "certainty": (i % 9) / 9,
            "domain": ("general", "code")[i % 2], "source": ("user", "agent", "tool")[i % 3],
            "memory_type": ("episodic", "semantic")[i % 2], "emotional_state": ("glad", None)[i % 2]}


def _record_one_at_a_time(db, item):
    for _ in range(200):
        try:
            return db.record(**item)
        except RuntimeError as e:
            assert "ingest queue full" in str(e), e
            time.sleep(0.05)
    pytest.fail(f"{item['text']!r} was refused every time")


ROW_COLUMNS = ("type, text, embedding, importance, half_life, valence, metadata, namespace, certainty, domain, "
               "source, emotional_state, embedding_generation")
KEYWORD_QUERIES = ["license", "software", "copyright OR warranty", "distribute", "\"source code\"", "program",
                   "free NOT software", "patent"]


def _rows_and_keyword_answers(db):
    stored = rows(db, f"SELECT {ROW_COLUMNS} FROM memories ORDER BY rowid")
    first = rows(db, "SELECT MIN(rowid) FROM memories")[0][0]
    answers = {q: rows(db, "SELECT f.rowid - ?, m.text, f.rank FROM memories_fts f JOIN memories m "
                          "ON m.rowid = f.rowid WHERE memories_fts MATCH ? ORDER BY f.rank, f.rowid", (first, q))
               for q in KEYWORD_QUERIES}
    return stored, answers


# Sizes about the statement chunks the batch writes its rows in, and past the
# whole vector buffer (256).
@pytest.mark.parametrize("size", [1, 31, 32, 33, 64, 255, 256, 257])
def test_record_batch_rows_follow_input_order_in_the_text_index(tmp_path, monkeypatch, size):
    texts = licence_sentences()[:size]
    if len(texts) < size:
        pytest.skip("no licence texts to take sentences from on this machine")
    items = [_batch_item(i, t) for i, t in enumerate(texts)]
    batch = native.Keldarium(str(tmp_path / "batch.db"), DIM, None, None)
    monkeypatch.setenv("KELDARIUM_DELTA_MAX", "1024")
    single = native.Keldarium(str(tmp_path / "single.db"), DIM, None, None)
    try:
        rids = batch.record_batch(items)
        assert rids == sorted(rids)
        assert [batch.get(r)["text"] for r in rids] == texts
        for item in items:
            _record_one_at_a_time(single, item)
        stored, answers = _rows_and_keyword_answers(batch)
        assert [r[1] for r in stored] == texts
        assert _rows_and_keyword_answers(single) == (stored, answers)
        assert any(answers.values())
    finally:
        batch.close()
        single.close()


# Every write road refuses a NaN or infinite number before it writes
# anything, the calibration statistics included.
def _write(db, road, field, value):
    kwargs = {field: value}
    if road == "record":
        return db.record("refused", embedding=axis(1), **kwargs)
    if road == "record_text":
        return db.record_text("refused", **kwargs)
    links = [{"target_rid": "elsewhere", "link_type": "supports"}]
    if road in ("record_with_links", "record_with_links_partial"):
        return getattr(db, road)("refused", links, embedding=axis(1), **kwargs)
    return db.record_batch([{"text": "fine", "embedding": axis(2)}, {"text": "refused", **kwargs}])


@pytest.mark.parametrize("road", ["record", "record_text", "record_with_links", "record_with_links_partial",
                                  "record_batch"])
@pytest.mark.parametrize("field", ["importance", "valence", "half_life", "certainty"])
@pytest.mark.parametrize("value,shown", [(float("inf"), "inf"), (float("-inf"), "-inf"), (float("nan"), "nan")])
def test_non_finite_numbers_are_refused_before_any_write(db, road, field, value, shown):
    prefix = "inputs[1]: " if road == "record_batch" else ""
    with pytest.raises(RuntimeError, match=exact(f"invalid input: {prefix}{field} must be a finite number, "
                                                 f"got {shown}")):
        _write(db, road, field, value)
    for table in ("memories", "oplog", "record_links", "namespace_importance_stats"):
        assert rows(db, f"SELECT COUNT(*) FROM {table}") == [(0,)], table
