"""Recall variants from Python: `recall_with_response` and `recall_refine`
(the response dict and its nested summary and hints, refinement leaving out
what was already seen) and `recall_with_links` (link expansion), with their
argument conversion, "Must provide ..." refusals and closed checks."""

import inspect
import time

import pytest

from memory_support import CLOSED, CountingEmbedder, axis, exact, open_engine, rows

MISSING_QUERY = "Must provide either query or query_embedding"
MISSING_REFINEMENT = "Must provide either refinement_text or refinement_embedding"
RESPONSE_KEYS = ["results", "confidence", "certainty_reasons", "retrieval_summary", "hints"]
SUMMARY_KEYS = ["top_similarity", "score_spread", "sources_used", "candidate_count"]
HINT_KEYS = ["hint_type", "suggestion", "related_entities"]

TEXT = "alpha"
V = axis(sum(map(ord, TEXT)))
FAR = axis(sum(map(ord, TEXT)) + 1)


@pytest.fixture
def embedder():
    return CountingEmbedder()


@pytest.fixture
def db(embedder):
    k = open_engine(embedder=embedder)
    yield k
    k.close()


@pytest.fixture
def stored(db):
    """Three memories along the query's axis, one elsewhere; ids in order."""
    return [
        db.record("alpha one", embedding=V),
        db.record("alpha two", embedding=V),
        db.record("alpha three", embedding=V),
        db.record("unrelated", embedding=FAR),
    ]


def reinforcements(db):
    return rows(db, "SELECT COALESCE(SUM(access_count), 0) FROM memories")[0][0]


def test_signatures():
    k = open_engine()
    expected = {
        "recall_with_response": "(query=None, query_embedding=None, top_k=10, time_window=None, memory_type=None, "
        "include_consolidated=False, expand_entities=True, skip_reinforce=False, namespace=None, domain=None, "
        "source=None)",
        "recall_refine": "(original_query_embedding, refinement_text=None, refinement_embedding=None, "
        "original_rids=Ellipsis, top_k=10, namespace=None, domain=None, source=None)",
        "recall_with_links": "(query=None, query_embedding=None, top_k=10, expand_links=1, time_window=None, "
        "memory_type=None, include_consolidated=False, expand_entities=True, skip_reinforce=False, namespace=None, "
        "domain=None, source=None, certainty_min=None, order=None)",
    }
    for name, signature in expected.items():
        assert str(inspect.signature(getattr(k, name))) == signature
    assert k.recall_with_response.__doc__.endswith(
        "Recall with response including confidence scoring and refinement hints.")
    assert k.recall_refine.__doc__.endswith("Refine a previous recall using a follow-up query.")
    assert "Recall with record-link expansion." in k.recall_with_links.__doc__
    k.close()


def test_response_layout_on_an_empty_store(db, embedder):
    response = db.recall_with_response(TEXT)
    assert embedder.calls == [TEXT]
    assert list(response) == RESPONSE_KEYS
    assert response["results"] == []
    assert isinstance(response["confidence"], float) and response["confidence"] < 0.6
    assert all(isinstance(reason, str) for reason in response["certainty_reasons"])
    summary = response["retrieval_summary"]
    assert list(summary) == SUMMARY_KEYS
    assert summary["sources_used"][0] == "hnsw" and "fts5" in summary["sources_used"]
    assert isinstance(summary["candidate_count"], int)
    hints = response["hints"]
    assert {h["hint_type"] for h in hints} >= {"specificity", "keyword"}
    for hint in hints:
        assert list(hint) == HINT_KEYS
        assert isinstance(hint["suggestion"], str) and hint["related_entities"] == []


def test_response_carries_recall_results(db, stored):
    vector_only = db.recall_with_response(query_embedding=V, top_k=3, expand_entities=False)
    assert sorted(r["rid"] for r in vector_only["results"]) == sorted(stored[:3])
    assert vector_only["results"][0]["scores"]["similarity"] == pytest.approx(1.0)
    assert vector_only["retrieval_summary"]["sources_used"] == ["hnsw"]
    assert reinforcements(db) > 0
    filtered = db.recall_with_response(query_embedding=V, namespace="elsewhere")
    assert filtered["results"] == []


def test_refine_leaves_out_what_was_seen(db, embedder, stored):
    seen = stored[:2]
    refined = db.recall_refine(V, refinement_embedding=V, original_rids=seen, top_k=3)
    assert list(refined) == RESPONSE_KEYS
    rids = [r["rid"] for r in refined["results"]]
    # The places of the seen ones go to the others, the unrelated one too.
    assert rids == [stored[2], stored[3]]
    # Nothing is reinforced, and the refinement vector was the caller's.
    assert reinforcements(db) == 0 and embedder.calls == []
    # The summary describes the recall before the seen ids were removed.
    assert refined["retrieval_summary"]["top_similarity"] == pytest.approx(1.0)

    everything = db.recall_refine(V, refinement_text=TEXT, top_k=3)
    assert sorted(r["rid"] for r in everything["results"]) == sorted(stored[:3])
    assert embedder.calls == [TEXT]


def test_refine_blends_towards_the_refinement(db, stored):
    # 0.6 of the refinement outweighs 0.4 of the original.
    refined = db.recall_refine(V, refinement_embedding=FAR, top_k=1)
    assert [r["rid"] for r in refined["results"]] == [stored[3]]


def entity_hint(response):
    named = [h["related_entities"] for h in response["hints"] if h["hint_type"] == "entity"]
    return sorted(named[0]) if named else []


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_entity_hint_names_only_what_the_namespace_holds(encrypted):
    """A low-confidence answer kept to one namespace suggests only the people
    that namespace's memories mention: Bob, whom only the office's memories
    mention, is never suggested in the clinic, nor the clinic's people in the
    office."""
    db = open_engine(encrypted=encrypted, embedder=CountingEmbedder())
    db.record("Alice booked the follow-up visit for Tuesday.", embedding=axis(0), namespace="clinic")
    db.record("Carol moved the blood test to Friday.", embedding=axis(1), namespace="clinic")
    db.record("Bob signed the lease for the new office.", embedding=axis(2), namespace="office")
    # Their names reach the graph once the notes are materialised.
    deadline = time.monotonic() + 60
    while rows(db, "SELECT COUNT(*) FROM oplog WHERE applied = 0") != [(0,)]:
        assert time.monotonic() < deadline, "extraction did not finish"
        time.sleep(0.01)
    # Weakly like Alice's note alone, so that hers is the one answer.
    query = [0.3 if i == 0 else 0.0 for i in range(8)]
    query[5] = 0.95
    question = "What did Alice, Bob and Carol arrange?"
    for namespace, named in [("clinic", ["Carol"]), ("office", []), (None, ["Bob", "Carol"])]:
        response = db.recall_with_response(question, query_embedding=query, top_k=1, namespace=namespace)
        assert response["confidence"] < 0.6
        assert entity_hint(response) == named, namespace
    db.close()


@pytest.fixture
def linked(db):
    """A memory in namespace "a" on the query's axis that supports another
    of namespace "a", archived so that recall cannot find it by itself, and
    a newer record of namespace "c" superseding the first one."""
    source = db.record("alpha source", embedding=V, namespace="a")
    target = db.record("supported fact", embedding=FAR, namespace="a")
    newer = db.record("newer fact", embedding=FAR, namespace="c")
    db.link(source, target, "supports")
    db.link(newer, source, "supersedes")
    assert db.archive(target)
    return source, target


def same_results(got, expected):
    """Ids and why-texts equal, scores close: recency moves the last digits
    between two recalls a moment apart."""
    assert [(r["rid"], r["why_retrieved"]) for r in got] == [(r["rid"], r["why_retrieved"]) for r in expected]
    assert [r["score"] for r in got] == pytest.approx([r["score"] for r in expected])


def test_link_expansion_adds_a_linked_memory(db, linked):
    source, target = linked
    plain = db.recall(query_embedding=V, namespace="a", skip_reinforce=True)
    assert [r["rid"] for r in plain] == [source]
    same_results(db.recall_with_links(query_embedding=V, namespace="a", expand_links=0, skip_reinforce=True), plain)

    expanded = db.recall_with_links(query_embedding=V, namespace="a", skip_reinforce=True)
    assert [r["rid"] for r in expanded] == [source, target]
    assert "demoted: superseded by a newer record" in expanded[0]["why_retrieved"]
    assert expanded[0]["score"] == pytest.approx(plain[0]["score"] * 0.5)
    assert expanded[1]["why_retrieved"] == [f"linked via supports from {source}"]
    assert expanded[1]["score"] == pytest.approx(expanded[0]["score"] * 0.25)
    same_results(db.recall_with_links(query_embedding=V, namespace="a", expand_links=2, skip_reinforce=True),
                 expanded)
    assert [r["rid"] for r in db.recall_with_links(query_embedding=V, namespace="a", top_k=1)] == [source]



# (memories on the query's axis, top_k): more found than the answer holds,
# and fewer, so that a linked memory joins the answer.
LINK_ANSWERS = [(12, 3), (2, 3)]


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("on_axis,top_k", LINK_ANSWERS, ids=["cut", "with-linked"])
def test_link_recall_reinforces_and_notes_only_its_answer(encrypted, on_axis, top_k):
    """Recall is asked for fifty results more than the answer holds: only
    the memories returned count as recalled, so those cut stay stale, and
    the question's tally counts the answer the host got."""
    db = open_engine(encrypted=encrypted, embedder=CountingEmbedder())
    found = [db.record(f"alpha note {i}", embedding=V) for i in range(on_axis)]
    linked = db.record("supported fact", embedding=FAR)
    db.link(found[0], linked, "supports")
    assert db.archive(linked)  # reached through the link alone
    db._conn.execute("UPDATE memories SET last_access = last_access - 40 * 86400")
    everything = set(found) | {linked}
    assert {m["rid"] for m in db.stale()} == everything

    answer = db.recall_with_links(TEXT, top_k=top_k)
    assert len(answer) == min(top_k, on_axis + 1)
    assert (linked in [r["rid"] for r in answer]) == (on_axis < top_k)
    recalled = {r["rid"] for r in answer} - {linked}
    assert {r[0] for r in rows(db, "SELECT rid FROM memories WHERE access_count > 0")} == recalled
    assert rows(db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'reinforce'") == [(len(recalled),)]
    assert {m["rid"] for m in db.stale()} == everything - recalled
    [gap] = db.knowledge_gaps(min_count=1, max_avg_top_score=100.0)
    assert (gap["query"], gap["count"], gap["avg_results"]) == (TEXT, 1, len(answer))
    assert gap["avg_top_score"] == pytest.approx(answer[0]["score"])
    db.close()

# (filter, value the source and the fitting memory have, value of the one
# kept out)
LINK_FILTERS = [
    ("namespace", "a", "b"),
    ("memory_type", "episodic", "semantic"),
    ("domain", "work", "home"),
    ("source", "user", "inference"),
]


@pytest.mark.parametrize("name, fits, other", LINK_FILTERS)
def test_linked_memories_are_held_to_the_filters(db, name, fits, other):
    """A link never carries in a memory that the caller's filter leaves out:
    a namespace-"a" recall returns no memory of namespace "b", whichever
    stage (or link) would have found it."""
    base = {"namespace": "a", "memory_type": "episodic", "domain": "work", "source": "user"}
    source = db.record("alpha source", embedding=V, **base)
    fitting = db.record("fitting fact", embedding=FAR, **base)
    kept_out = db.record("other fact", embedding=FAR, **{**base, name: other})
    for rid in (fitting, kept_out):
        db.link(source, rid, "supports")
        assert db.archive(rid)  # out of vector search: reached through the link alone

    got = db.recall_with_links(query_embedding=V, skip_reinforce=True, **{name: fits})
    assert [r["rid"] for r in got] == [source, fitting]
    assert all(r["type" if name == "memory_type" else name] == fits for r in got)
    unfiltered = db.recall_with_links(query_embedding=V, skip_reinforce=True)
    assert sorted(r["rid"] for r in unfiltered[1:]) == sorted([fitting, kept_out])


# (order, the answer's key that falls from first to last)
LINK_ORDERS = [(None, "score"), ("relevance", "score"), ("certainty", "certainty"), ("recency", "created_at")]


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("order,key", LINK_ORDERS, ids=[str(o) for o, _ in LINK_ORDERS])
def test_link_recall_answers_in_the_asked_order(encrypted, order, key):
    """The order asked for holds for the answer after the expansion as it
    does for recall's: the selection is by score, then the answer (the
    linked memory with it) is laid out by certainty or by creation time."""
    db = open_engine(encrypted=encrypted)
    notes = [db.record(f"alpha note {i}", embedding=V, certainty=c) for i, c in enumerate([0.2, 0.9, 0.5])]
    linked = db.record("supported fact", embedding=FAR, certainty=0.7)  # newest, lowest score
    db.link(notes[0], linked, "supports")
    assert db.archive(linked)  # reached through the link alone

    for top_k in (10, 2):
        got = db.recall_with_links(query_embedding=V, top_k=top_k, order=order, skip_reinforce=True)
        by_score = db.recall_with_links(query_embedding=V, top_k=top_k, skip_reinforce=True)
        assert sorted(r["rid"] for r in got) == sorted(r["rid"] for r in by_score)
        assert [r[key] for r in got] == sorted((r[key] for r in got), reverse=True)
        assert len(got) == min(top_k, 4) and (linked in [r["rid"] for r in got]) == (top_k > 3)
        unexpanded = db.recall_with_links(query_embedding=V, top_k=top_k, order=order, expand_links=0,
                                          skip_reinforce=True)
        plain = db.recall(query_embedding=V, top_k=top_k, order=order, skip_reinforce=True)
        assert [r["rid"] for r in unexpanded] == [r["rid"] for r in plain]
    db.close()


# (call, exception type, message pattern); the embedder must not run
ARGUMENT_ERRORS = [
    (lambda db: db.recall_with_response(), ValueError, exact(MISSING_QUERY)),
    (lambda db: db.recall_with_response(top_k=2, expand_entities=False), ValueError, exact(MISSING_QUERY)),
    (lambda db: db.recall_with_links(), ValueError, exact(MISSING_QUERY)),
    (lambda db: db.recall_refine(V), ValueError, exact(MISSING_REFINEMENT)),
    (lambda db: db.recall_refine(V, None, None, ["r"]), ValueError, exact(MISSING_REFINEMENT)),
    (lambda db: db.recall_with_response(query_embedding="abcdefgh"), TypeError, r"^argument 'query_embedding': "),
    (lambda db: db.recall_with_response(TEXT, time_window=[1.0, 2.0]), TypeError, r"^argument 'time_window': "),
    (lambda db: db.recall_with_response(TEXT, certainty_min=0.5), TypeError,
     r"unexpected keyword argument 'certainty_min'"),
    (lambda db: db.recall_with_response(TEXT, order="recency"), TypeError, r"unexpected keyword argument 'order'"),
    (lambda db: db.recall_refine(), TypeError, r"original_query_embedding"),
    (lambda db: db.recall_refine("abc", refinement_text=TEXT), TypeError, r"^argument 'original_query_embedding': "),
    (lambda db: db.recall_refine(V, TEXT, original_rids="r1"), TypeError, r"^argument 'original_rids': "),
    (lambda db: db.recall_refine(V, TEXT, original_rids=None), TypeError, r"^argument 'original_rids': "),
    (lambda db: db.recall_refine(V, TEXT, original_rids=[1]), TypeError, r"^argument 'original_rids': "),
    (lambda db: db.recall_refine(V, TEXT, top_k=-1), OverflowError, r"^argument 'top_k': "),
    (lambda db: db.recall_with_links(TEXT, expand_links=-1), OverflowError, r"^argument 'expand_links': "),
    (lambda db: db.recall_with_links(TEXT, expand_links=None), TypeError, r"^argument 'expand_links': "),
    (lambda db: db.recall_with_links(TEXT, certainty_min="high"), TypeError, r"^argument 'certainty_min': "),
]


@pytest.mark.parametrize("call,error,pattern", ARGUMENT_ERRORS)
def test_argument_errors_touch_nothing(db, embedder, stored, call, error, pattern):
    with pytest.raises(error, match=pattern):
        call(db)
    assert embedder.calls == [] and reinforcements(db) == 0


def test_unknown_order_is_the_engines_error(db, stored):
    with pytest.raises(RuntimeError, match=r"^invalid input: .*sideways"):
        db.recall_with_links(query_embedding=V, order="sideways")


CLOSED_CALLS = [
    lambda db: db.recall_with_response(),
    lambda db: db.recall_with_response(query_embedding=V),
    lambda db: db.recall_refine(V),
    lambda db: db.recall_refine(V, refinement_embedding=V),
    lambda db: db.recall_with_links(),
    lambda db: db.recall_with_links(TEXT),
]


def test_closed_object(db):
    db.close()
    for call in CLOSED_CALLS:
        with pytest.raises(RuntimeError, match=exact(CLOSED)):
            call(db)
    # Conversion comes before the closed check.
    with pytest.raises(TypeError, match="^argument 'original_rids'"):
        db.recall_refine(V, original_rids="r1")
