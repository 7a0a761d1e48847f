"""Recall from Python: how `recall`, `recall_text` and `query` route their
arguments to the engine (which vector, whether the text reaches the engine as
the query text, reinforcement, filters), the "Must provide ..." refusals,
argument conversion, feedback and the learned weights."""

import time

import numpy as np
import pytest

import _keldarium_native as native
from memory_support import CLOSED, KEY, NO_EMBEDDER, CountingEmbedder, axis, exact, open_engine, rows

MISSING_QUERY = "Must provide either query or query_embedding"
MISSING_QUERY_OR_EMBEDDING = "Must provide either query or embedding"
WEIGHTS = {
    "w_sim": 0.5,
    "w_decay": 0.2,
    "w_recency": 0.3,
    "gate_tau": 0.25,
    "alpha_imp": 0.8,
    "keyword_boost": 0.31,
    "generation": 0,
}

TEXT = "alpha"
TEXT_AXIS = sum(map(ord, TEXT))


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
    """Four memories along the query's axis that differ in every filtered
    field, and one elsewhere; by name."""
    v = axis(TEXT_AXIS)
    ids = {
        "plain": db.record("alpha plain", embedding=v),
        "ns2": db.record("alpha ns2", embedding=v, namespace="ns2", certainty=0.95),
        "work": db.record("alpha work", embedding=v, domain="work", memory_type="semantic", certainty=0.9),
        "tool": db.record("alpha tool", embedding=v, source="tool", certainty=0.2),
        "far": db.record("unrelated", embedding=axis(TEXT_AXIS + 1)),
    }
    return ids


def demand(db):
    return [r[0] for r in rows(db, "SELECT sample_text FROM recall_demand ORDER BY sample_text")]


def reinforcements(db):
    return rows(db, "SELECT COALESCE(SUM(access_count), 0) FROM memories")[0][0]


V = axis(TEXT_AXIS)

# (call, embedder calls, query texts the engine noted, reinforced)
ROUTING = [
    ("recall(query)", lambda db: db.recall(TEXT), 1, [TEXT], True),
    ("recall(query, vector)", lambda db: db.recall(TEXT, V), 0, [TEXT], True),
    ("recall(vector)", lambda db: db.recall(query_embedding=V), 0, [], True),
    ("recall(query, skip)", lambda db: db.recall(TEXT, skip_reinforce=True), 1, [], False),
    ("recall_text(query)", lambda db: db.recall_text(TEXT), 1, [TEXT], True),
    ("recall_text(query, 5)", lambda db: db.recall_text(TEXT, 5), 1, [TEXT], True),
    ("query(query)", lambda db: db.query(TEXT), 1, [], True),
    ("query(query, expand)", lambda db: db.query(TEXT, expand_entities=True), 1, [TEXT], True),
    ("query(query, vector)", lambda db: db.query(TEXT, V), 0, [], True),
    ("query(vector, expand)", lambda db: db.query(embedding=V, expand_entities=True), 0, [], True),
    ("query(vector, skip)", lambda db: db.query(embedding=V, skip_reinforce=True), 0, [], False),
]


@pytest.mark.parametrize("name,call,calls,noted,reinforced", ROUTING, ids=[r[0] for r in ROUTING])
def test_argument_routing(db, embedder, stored, name, call, calls, noted, reinforced):
    embedder.calls.clear()
    results = call(db)
    assert results and results[0]["text"].startswith("alpha")
    assert len(embedder.calls) == calls
    if calls:
        assert embedder.calls == [TEXT]
    assert demand(db) == noted
    assert (reinforcements(db) > 0) == reinforced



# A question nothing answers is the plainest knowledge gap: every road that
# notes demand notes it also when the store has nothing to offer.
NOTHING_FOUND = [
    ("recall", lambda db, q: db.recall(q)),
    ("recall_text", lambda db, q: db.recall_text(q)),
    ("recall_with_links", lambda db, q: db.recall_with_links(q)),
]


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("name,call", NOTHING_FOUND, ids=[c[0] for c in NOTHING_FOUND])
def test_a_question_nothing_answers_is_a_knowledge_gap(encrypted, name, call):
    db = open_engine(encrypted=encrypted, embedder=CountingEmbedder())
    question = "Where did I leave my passport?"
    for _ in range(3):
        assert call(db, question) == []
    assert [(g["query"], g["count"], g["avg_top_score"], g["avg_results"]) for g in db.knowledge_gaps()] == [
        (question, 3, 0.0, 0.0)]
    db.close()


# Asked for its answers newest or surest first, a question is still tallied by
# its best answer: a well answered question is no knowledge gap because its
# newest answer is a weak one.
@pytest.mark.parametrize("order", [None, "recency", "certainty"])
@pytest.mark.parametrize("road", ["recall", "recall_with_links"])
def test_a_question_is_tallied_by_its_best_answer_in_any_order(db, stored, road, order):
    results = getattr(db, road)(TEXT, top_k=5, order=order)
    assert len(results) == 5
    best = max(r["score"] for r in results)
    assert rows(db, "SELECT count, sum_top_score FROM recall_demand") == [(1, pytest.approx(best))]

# (call, names of the expected results, in order when `ordered`)
FILTERS = [
    (lambda db: db.recall(query_embedding=V, namespace="ns2"), ["ns2"], False),
    (lambda db: db.recall(query_embedding=V, domain="work"), ["work"], False),
    (lambda db: db.recall(query_embedding=V, source="tool"), ["tool"], False),
    (lambda db: db.recall(query_embedding=V, memory_type="semantic"), ["work"], False),
    (lambda db: db.recall(query_embedding=V, certainty_min=0.85), ["ns2", "work"], False),
    (lambda db: db.recall(query_embedding=V, certainty_min=0.85, order="certainty"), ["ns2", "work"], True),
    (lambda db: db.recall(query_embedding=V, time_window=(0.0, 1.0)), [], False),
    (lambda db: db.recall(query_embedding=V, top_k=2), None, False),
    (lambda db: db.recall_text(TEXT, namespace="ns2"), ["ns2"], False),
    # Keyword hits are not filtered by domain or source, so the filtered vector
    # hit must be there but keyword hits of other domains may join it.
    (lambda db: db.recall_text(TEXT, domain="work", source="user"), ["work"], "contains"),
    (lambda db: db.query(embedding=V, namespace="ns2"), ["ns2"], False),
    (lambda db: db.query(embedding=V, memory_type="semantic", domain="work"), ["work"], False),
    (lambda db: db.query(embedding=V, source="tool"), ["tool"], False),
    (lambda db: db.query(embedding=V, time_window=(0.0, 1.0)), [], False),
]


@pytest.mark.parametrize("call,expected,ordered", FILTERS)
def test_filters_reach_the_engine(db, stored, call, expected, ordered):
    names = {rid: name for name, rid in stored.items()}
    found = [names[r["rid"]] for r in call(db)]
    if expected is None:
        assert len(found) == 2
    elif ordered == "contains":
        assert set(expected) <= set(found)
    elif ordered:
        assert found == expected
    else:
        assert sorted(found) == sorted(expected)


def test_time_window_and_order_pass_through(db, stored):
    now = time.time()
    window = (now - 3600.0, now + 3600.0)
    assert len(db.recall(query_embedding=V, time_window=window)) == 5
    assert len(db.query(embedding=V, time_window=window)) == 5
    newest_first = db.recall(query_embedding=V, order="recency", skip_reinforce=True)
    assert [r["rid"] for r in newest_first] == sorted(stored.values(), reverse=True)


# (call, exception type, message); the embedder must not run for any of them
MUST_PROVIDE = [
    (lambda db: db.recall(), ValueError, MISSING_QUERY),
    (lambda db: db.recall(None, None, top_k=3), ValueError, MISSING_QUERY),
    (lambda db: db.query(), ValueError, MISSING_QUERY_OR_EMBEDDING),
    (lambda db: db.query(top_k=1, expand_entities=True), ValueError, MISSING_QUERY_OR_EMBEDDING),
]


@pytest.mark.parametrize("call,error,message", MUST_PROVIDE)
def test_must_provide_refusals_touch_nothing(db, embedder, stored, call, error, message):
    with pytest.raises(error, match=exact(message)):
        call(db)
    assert embedder.calls == [] and demand(db) == [] and reinforcements(db) == 0


@pytest.mark.parametrize("call", [lambda db: db.recall(), lambda db: db.query(), lambda db: db.recall_text("x")])
def test_closed_check_comes_before_the_refusal(db, call):
    db.close()
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        call(db)
    with pytest.raises(TypeError, match="^argument 'top_k'"):
        db.recall(top_k="3")


# (call, exception type, message pattern)
CONVERSION = [
    (lambda db: db.recall(query_embedding="abcdefgh"), TypeError, r"^argument 'query_embedding': "),
    (lambda db: db.recall(5), TypeError, r"^argument 'query': "),
    (lambda db: db.recall(TEXT, top_k=-1), OverflowError, r"^argument 'top_k': "),
    (lambda db: db.recall(TEXT, top_k=None), TypeError, r"^argument 'top_k': "),
    (lambda db: db.recall(TEXT, time_window=[1.0, 2.0]), TypeError, r"^argument 'time_window': "),
    (lambda db: db.recall(TEXT, time_window=(1.0, 2.0, 3.0)), TypeError, r"^argument 'time_window': "),
    (lambda db: db.recall(TEXT, include_consolidated=1), TypeError, r"^argument 'include_consolidated': "),
    (lambda db: db.recall(TEXT, certainty_min="high"), TypeError, r"^argument 'certainty_min': "),
    (lambda db: db.recall_text(None), TypeError, r"^argument 'query': "),
    (lambda db: db.recall_text(TEXT, 5, "ns"), TypeError, r"takes from 1 to 2 positional arguments"),
    (lambda db: db.query(embedding="abcdefgh"), TypeError, r"^argument 'embedding': "),
    (lambda db: db.query(TEXT, query_embedding=V), TypeError, r"unexpected keyword argument 'query_embedding'"),
    (lambda db: db.recall_feedback("r", "relevant", rank_at_retrieval=2**31), OverflowError,
     r"^argument 'rank_at_retrieval': "),
    (lambda db: db.recall_feedback("r", "relevant", query_embedding="ab"), TypeError,
     r"^argument 'query_embedding': "),
    (lambda db: db.recall_feedback("r", None), TypeError, r"^argument 'feedback': "),
]


@pytest.mark.parametrize("call,error,pattern", CONVERSION)
def test_argument_conversion(db, embedder, call, error, pattern):
    with pytest.raises(error, match=pattern):
        call(db)
    assert embedder.calls == []


@pytest.mark.parametrize("vector", [tuple(V), np.array(V), np.array(V, dtype=np.float32), [int(x) for x in V]])
def test_vector_kinds(db, stored, vector):
    assert db.recall(query_embedding=vector)[0]["text"].startswith("alpha")


def test_unknown_order_is_the_engines_error_after_embedding(db, embedder, stored):
    with pytest.raises(RuntimeError, match=r"^invalid input: .*sideways"):
        db.recall(TEXT, order="sideways")
    assert embedder.calls == [TEXT] and reinforcements(db) == 0


def test_no_embedder_for_a_text():
    db = open_engine()
    for call in (lambda: db.recall(TEXT), lambda: db.recall_text(TEXT), lambda: db.query(TEXT)):
        with pytest.raises(RuntimeError, match=exact(NO_EMBEDDER)):
            call()
    assert db.recall(query_embedding=V) == []
    db.close()


def test_feedback_and_learned_weights(db, stored):
    assert db.learned_weights() == WEIGHTS
    assert list(db.learned_weights()) == list(WEIGHTS)
    assert db.recall_feedback(stored["plain"], "relevant") is None
    assert db.recall_feedback("no-such-id", "whatever", TEXT, V, 0.7, -3) is None
    assert rows(db, "SELECT rid, feedback, query_text, score_at_retrieval, rank_at_retrieval FROM recall_feedback "
                "ORDER BY rowid") == [
        (stored["plain"], "relevant", None, None, None),
        ("no-such-id", "whatever", TEXT, 0.7, -3),
    ]
    db.close()
    for call in (lambda: db.learned_weights(), lambda: db.recall_feedback("r", "relevant")):
        with pytest.raises(RuntimeError, match=exact(CLOSED)):
            call()


def test_include_consolidated_routing(tmp_path, embedder):
    path = str(tmp_path / "store.db")
    db = open_engine(path, embedder=embedder)
    active = db.record("alpha active", embedding=V)
    folded = db.record("alpha folded", embedding=V)
    db._conn.execute("UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = ?1", (folded,))
    db.close()
    # Reopened, so that the scoring cache is loaded with the new status.
    db = open_engine(path, embedder=embedder)
    calls = [
        (lambda: db.recall(query_embedding=V), {active}),
        (lambda: db.recall(query_embedding=V, include_consolidated=True), {active, folded}),
        (lambda: db.recall_text(TEXT), {active}),
        (lambda: db.query(embedding=V), {active}),
        (lambda: db.query(embedding=V, include_consolidated=True), {active, folded}),
    ]
    for call, expected in calls:
        assert {r["rid"] for r in call()} == expected
    db.close()


def test_memory_forgotten_by_another_engine_is_not_returned(tmp_path):
    """Two engines on one file: what one forgets, the other's recall no longer
    returns, although its own index still holds the vector."""
    path = str(tmp_path / "shared.db")
    writer = open_engine(path)
    kept = writer.record("alpha kept", embedding=axis(0))
    gone = writer.record("alpha forgotten", embedding=axis(0))
    reader = open_engine(path)
    assert {r["rid"] for r in reader.recall(query_embedding=axis(0))} == {kept, gone}
    assert writer.forget(gone) is True
    assert [r["rid"] for r in reader.recall(query_embedding=axis(0))] == [kept]
    assert [r["rid"] for r in reader.recall("alpha", axis(0))] == [kept]
    # A memory the other engine wrote after this one opened is read through
    # reads, but its vector reaches this engine's search only after it reopens.
    later = writer.record("alpha later", embedding=axis(0))
    assert reader.get(later)["text"] == "alpha later"
    writer.close()
    reader.close()


SUPERSEDED = "\u26a0 superseded by a newer record \u2014 likely outdated"


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_a_forgotten_newer_record_no_longer_outdates_the_older(encrypted):
    """A memory that a newer record supersedes is marked outdated in recall
    while that record lives; once the newer record is forgotten nothing
    outdates it any more."""
    db = open_engine(encrypted=encrypted, embedder=CountingEmbedder())
    older = db.record("The team standup is at nine every morning.", embedding=axis(0))
    newer = db.record("The team standup moved to half past nine.", embedding=axis(1))
    db.link(newer, older, "supersedes")

    def outdated():
        [found] = [r for r in db.recall(query_embedding=axis(0), top_k=5) if r["rid"] == older]
        return SUPERSEDED in found["why_retrieved"]

    assert outdated()
    assert db.forget(newer) is True
    assert not outdated()
    db.close()


# A valence is an emotional weight in [-1, 1]. A memory recorded, batched or
# received with one far outside it weighs as its bound: it neither buries the
# answers a question is about nor overflows the tally of a question's best
# answers. The stored value is kept as given.
OUT_OF_RANGE_WRITES = [
    ("record", lambda db, text, v: db.record(text, valence=v)),
    ("record_batch", lambda db, text, v: db.record_batch([{"text": text, "valence": v}])[0]),
    ("correct", lambda db, text, v: db.correct(db.record(text), new_valence=v, reason="felt stronger")["corrected_rid"]),
]
LARGEST_MULTIPLIER = (1 + 0.3) * 1.2


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("valence", [1e308, -1e308, 1e300, 40.0])
@pytest.mark.parametrize("road,write", OUT_OF_RANGE_WRITES, ids=[w[0] for w in OUT_OF_RANGE_WRITES])
def test_a_valence_far_outside_its_range_weighs_as_its_bound(tmp_path, encrypted, valence, road, write):
    key = KEY if encrypted else None
    a, b = (native.Keldarium(str(tmp_path / name), 64, None, key) for name in ("a.db", "b.db"))
    dentist = a.record("The dentist appointment moved to Tuesday at nine in the morning.")
    a.record("We planted tomatoes and basil in the back garden on Saturday.")
    loud = write(a, "I was angry and upset about the cancelled flight to Boston.", valence)
    b.apply_ops(a.extract_ops_since())
    for db in (a, b):
        assert db.get(loud)["valence"] == valence
        for _ in range(6):
            answers = db.recall("When is my dentist appointment?", top_k=3)
            if answers:
                assert answers[0]["rid"] == dentist
            for r in answers + db.recall("Why was I so angry and upset about the flight?", top_k=3):
                assert r["scores"]["valence_multiplier"] <= LARGEST_MULTIPLIER + 1e-12
                assert 0 <= r["score"] < 10
        gaps = db.knowledge_gaps(1, 1e300)
        assert len(gaps) == 2 and all(0 <= g["avg_top_score"] < 10 for g in gaps)
    a.close()
    b.close()


# Importance is a weight in [0, 1] (a negative one lowers a score). A memory
# written or received with one far outside it scores as one written with the
# bound it passed: a huge one does not outweigh every other term, and a huge
# negative one does not turn the sign of its score and come first. The
# stored value is kept.
IMPORTANCE_WRITES = [
    ("record", lambda db, text, v: db.record(text, importance=v)),
    ("record_batch", lambda db, text, v: db.record_batch([{"text": text, "importance": v}])[0]),
    ("correct", lambda db, text, v: db.correct(db.record(text), new_importance=v, reason="matters")["corrected_rid"]),
]
FLIGHT = "The cancelled flight to Boston was rebooked for Friday evening."
FLIGHT_QUESTIONS = ["When is my dentist appointment?", "Was the flight to Boston rebooked?"]


def scores_of(db, rid):
    """The memory's score for each question, None where it is not returned.
    Without the entity stage, whose boost waits for the background workers."""
    return [next((r["score"] for r in db.recall(q, top_k=10, skip_reinforce=True, expand_entities=False)
                  if r["rid"] == rid), None)
            for q in FLIGHT_QUESTIONS]


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("importance,bound", [(1e308, 1.0), (-1e308, -1.0), (40.0, 1.0), (-40.0, -1.0)])
@pytest.mark.parametrize("road,write", IMPORTANCE_WRITES, ids=[w[0] for w in IMPORTANCE_WRITES])
def test_an_importance_far_outside_its_range_weighs_as_its_bound(tmp_path, encrypted, importance, bound, road, write):
    key = KEY if encrypted else None
    a, b, ref = (native.Keldarium(str(tmp_path / name), 64, None, key) for name in ("a.db", "b.db", "ref.db"))
    for db in (a, ref):
        db.record("The dentist appointment moved to Tuesday at nine in the morning.")
        db.record("We planted tomatoes and basil in the back garden on Saturday.")
    loud = write(a, FLIGHT, importance)
    plain = write(ref, FLIGHT, bound)
    b.apply_ops(a.extract_ops_since())
    # The replica embeds what it received in the background.
    deadline = time.time() + 30
    while b.stats()["vec_index_entries"] < 3 and time.time() < deadline:
        time.sleep(0.02)
    want = scores_of(ref, plain)
    for db in (a, b):
        assert db.get(loud)["importance"] == importance
        got = scores_of(db, loud)
        assert [g is None for g in got] == [w is None for w in want]
        assert [g for g in got if g is not None] == pytest.approx([w for w in want if w is not None], abs=1e-3)
        for q in FLIGHT_QUESTIONS:
            db.recall(q, top_k=3)
        gaps = db.knowledge_gaps(1, 1e300)
        assert len(gaps) == 2 and all(abs(g["avg_top_score"]) < 10 for g in gaps)
    for db in (a, b, ref):
        db.close()


# A memory stamped ahead of the reader's clock (written while a clock ran
# fast, or received from a peer whose clock did) is as fresh as one written
# now, no fresher: its age counts as 0, so it neither outranks the answer to
# every question nor overflows the score. The stored times are kept.
@pytest.mark.parametrize("ahead", [3600.0, 30 * 86400.0, 365 * 86400.0, 1e12, 1e300])
def test_a_memory_stamped_in_the_future_is_scored_as_new(tmp_path, ahead):
    a, b = (native.Keldarium(str(tmp_path / name), 64) for name in ("a.db", "b.db"))
    dentist = a.record("The dentist appointment moved to Tuesday at nine in the morning.")
    a.record("We planted tomatoes and basil in the back garden on Saturday.")
    early = a.record("The cancelled flight to Boston was rebooked for Friday evening.", half_life=3600.0)
    ops = a.extract_ops_since()
    stamp = min(time.time() + ahead, 1e300)
    for op in ops:
        if op["target_rid"] == early:
            op["payload"]["created_at"] = op["payload"]["updated_at"] = stamp
    b.apply_ops(ops)
    assert b.get(early)["created_at"] == stamp
    for _ in range(3):
        answers = b.recall("When is my dentist appointment?", top_k=3)
        assert answers[0]["rid"] == dentist
        for r in answers + b.recall("Was the flight to Boston rebooked?", top_k=3):
            assert r["scores"]["recency"] <= 1.0 and r["scores"]["decay"] <= 0.5
            assert abs(r["score"]) < 10
    a.close()
    b.close()
