"""The module's free functions: the trigger checks with the `Trigger` class
they return, and the consolidation functions over an engine or over memory
dicts the host describes."""

import collections
import inspect
import math
import sys

import numpy as np
import pytest

import _keldarium_native as native
from memory_support import CLOSED, exact
from rest_support import axis, open_engine

# OWN: a description of the module's own (test_docstrings requires one).
OWN = object()
SIGNATURES = [
    ("check_decay_triggers", "(db, importance_threshold=0.5, decay_threshold=0.1, max_triggers=5)", OWN),
    ("check_consolidation_triggers", "(db, min_active_memories=10)", OWN),
    ("check_all_triggers", "(db, importance_threshold=0.5, decay_threshold=0.1, max_triggers=5)", OWN),
    ("consolidate", "(db, sim_threshold=0.6, time_window_days=7.0, min_cluster_size=2, limit=100, dry_run=False)",
     "Run the full consolidation pipeline."),
    ("find_consolidation_candidates",
     "(db, sim_threshold=0.6, time_window_days=7.0, min_cluster_size=2, limit=100)", "Find consolidation candidates."),
    ("_cosine_similarity", "(a, b)", "Compute cosine similarity between two vectors."),
    ("_extractive_summary", "(memories)", "Generate an extractive summary from a list of memory dicts."),
    ("_find_clusters", "(memories, sim_threshold=0.6, time_window_days=7.0, min_cluster_size=2, max_cluster_size=10)",
     "Find clusters of related memories."),
]


@pytest.mark.parametrize("name, signature, doc", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_signatures_and_docstrings(name, signature, doc):
    function = getattr(native, name)
    assert function.__text_signature__ == "($module, " + signature[1:]
    assert str(inspect.signature(function)) == signature
    if doc is OWN:
        assert function.__doc__ and not function.__doc__.startswith(name + "(")
    else:
        assert function.__doc__ == doc


@pytest.fixture
def faded():
    """An engine with two important memories that have faded away."""
    db = open_engine()
    rids = [db.record(f"faded {i}", embedding=axis(i), importance=0.9, half_life=1.0) for i in range(2)]
    db._conn.execute("UPDATE memories SET last_access = last_access - 86400")
    yield db, rids
    db.close()


# ---- the trigger checks -------------------------------------------------------------------------------


def test_decay_check_returns_trigger_objects(faded):
    db, rids = faded
    found = native.check_decay_triggers(db)
    assert len(found) == 2 and all(type(t) is native.Trigger for t in found)
    t = found[0]
    assert t.trigger_type == "decay_review" and isinstance(t.reason, str) and isinstance(t.suggested_action, str)
    assert type(t.urgency) is float and set(t.source_rids) <= set(rids) and len(t.source_rids) == 1
    assert native.check_decay_triggers(db, max_triggers=0) == []
    assert native.check_all_triggers(db, 1) == [] and len(native.check_all_triggers(db, 0, max_triggers=1)) == 1


def test_trigger_objects_are_read_only_copies(faded):
    db, _ = faded
    t = native.check_decay_triggers(db)[0]
    db.close()  # a trigger stays readable without its engine
    urgency = t.urgency
    with pytest.raises(AttributeError):
        t.urgency = 0.0
    with pytest.raises(AttributeError):
        del t.reason
    assert t.urgency == urgency
    first, second = t.context, t.context
    assert first == second and first is not second
    first["added"] = 1
    assert "added" not in t.context
    rids = t.source_rids
    rids.append("x")
    assert t.source_rids == rids[:-1]
    with pytest.raises(TypeError):
        native.Trigger()
    assert native.Trigger.__doc__ == "Python-visible Trigger class."
    names = [n for n, v in vars(native.Trigger).items() if inspect.isdatadescriptor(v) and not n.startswith("__")]
    assert names == ["trigger_type", "reason", "urgency", "source_rids", "suggested_action", "context"]


def test_consolidation_check(faded):
    db, _ = faded
    assert native.check_consolidation_triggers(db) == []
    assert [t.trigger_type for t in native.check_consolidation_triggers(db, 2)] == ["consolidation_ready"]
    assert native.check_consolidation_triggers(db, min_active_memories=-1) != []
    with pytest.raises(TypeError, match="^argument 'min_active_memories'"):
        native.check_consolidation_triggers(db, 1.5)


FUNCTIONS_WITH_DB = [
    ("check_decay_triggers", native.check_decay_triggers),
    ("check_consolidation_triggers", native.check_consolidation_triggers),
    ("check_all_triggers", native.check_all_triggers),
    ("consolidate", native.consolidate),
    ("find_consolidation_candidates", native.find_consolidation_candidates),
]


@pytest.mark.parametrize("function", [f[1] for f in FUNCTIONS_WITH_DB], ids=[f[0] for f in FUNCTIONS_WITH_DB])
def test_db_argument_and_closed_engine(function):
    for wrong in (None, {}, 1):
        with pytest.raises(TypeError, match="^argument 'db': "):
            function(wrong)
    db = open_engine()
    db.close()
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        function(db)
    with pytest.raises(TypeError):
        function(db, None)


ARGUMENT_ERRORS = [
    ("decay max_triggers", lambda db: native.check_decay_triggers(db, max_triggers=-1), OverflowError),
    ("all importance None", lambda db: native.check_all_triggers(db, None), TypeError),
    ("consolidate dry_run int", lambda db: native.consolidate(db, dry_run=1), TypeError),
    ("candidates limit", lambda db: native.find_consolidation_candidates(db, limit=-1), OverflowError),
]


@pytest.mark.parametrize("call, error", [c[1:] for c in ARGUMENT_ERRORS], ids=[c[0] for c in ARGUMENT_ERRORS])
def test_argument_errors_come_before_the_closed_check(call, error):
    db = open_engine()
    db.close()
    with pytest.raises(error):
        call(db)


# ---- consolidation over an engine -------------------------------------------------------------------

MEMORY_DICT_KEYS = [
    "rid", "type", "text", "embedding", "created_at", "importance", "valence", "half_life", "last_access", "metadata",
]


@pytest.fixture
def similar():
    db = open_engine()
    rids = [db.record(f"the cat sat on mat {i}", embedding=axis(0), metadata={"b": 1, "a": i}) for i in range(3)]
    yield db, rids
    db.close()


def test_candidates_and_dry_run(similar):
    db, rids = similar
    clusters = native.find_consolidation_candidates(db)
    assert len(clusters) == 1 and sorted(m["rid"] for m in clusters[0]) == sorted(rids)
    memory = clusters[0][0]
    assert list(memory) == MEMORY_DICT_KEYS and list(memory["metadata"]) == ["a", "b"]
    assert all(type(x) is float for x in memory["embedding"])
    # Written dicts read back unchanged.
    assert native._find_clusters(clusters[0]) == [clusters[0]]
    assert native._extractive_summary(clusters[0]).startswith("the cat sat on mat")
    previews = native.consolidate(db, dry_run=np.bool_(True))
    assert len(previews) == 1 and type(previews[0]) is dict
    assert db.stats()["consolidated_memories"] == 0
    done = native.consolidate(db)
    assert len(done) == 1 and db.stats()["consolidated_memories"] == 3
    assert native.find_consolidation_candidates(db) == []


def replicas_agree(db, encrypted, rid, columns):
    """`columns` of `rid` on `db` and on a replica fed its operations in
    log order and in reverse, which must all be the same."""
    sql = f"SELECT {columns} FROM memories WHERE rid = ?1"
    seen = [tuple(db._conn.execute(sql, (rid,)).fetchone().values())]
    ops = db.extract_ops_since()
    for order in (ops, ops[::-1]):
        replica = open_engine(encrypted=encrypted)
        for op in order:
            replica.apply_ops([op])
        seen.append(tuple(replica._conn.execute(sql, (rid,)).fetchone().values()))
        replica.close()
    assert len(set(seen)) == 1, seen
    return seen[0]


# Two notes on one subject with the domain, source and certainty each was
# recorded with, and the domain, source and certainty of their summary (None:
# they are not summarised together, since a recall filtered by one's domain
# or source would then find the other's text).
LABELS = [
    ("one domain and source", [("work", "agent", 0.9), ("work", "agent", 0.9)], ("work", "agent", 0.8)),
    ("mixed domains", [("work", "agent", 0.9), ("travel", "agent", 0.9)], None),
    ("mixed sources", [("work", "user", 0.9), ("work", "agent", 0.9)], None),
    ("the defaults", [("general", "user", 0.8), ("general", "user", 0.8)], ("general", "user", 0.8)),
    ("one doubtful member", [("work", "web", 0.9), ("work", "web", 0.2)], ("work", "web", 0.2)),
]


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("members, summary", [c[1:] for c in LABELS], ids=[c[0] for c in LABELS])
def test_a_summary_is_found_by_the_domain_and_source_of_its_members(encrypted, members, summary):
    db = open_engine(encrypted=encrypted)
    texts = ["Alice moved to Berlin in March to start a new job at the bakery.",
             "Alice started working at a bakery in Berlin this spring."]
    v = axis(0)
    rids = [db.record(t, embedding=v, domain=d, source=s, certainty=c) for t, (d, s, c) in zip(texts, members)]
    db.record("Bob adopted a grey cat named Pixel last weekend.", embedding=axis(1), domain="home")
    before = {m["domain"]: {r["rid"] for r in db.recall(query_embedding=v, domain=m["domain"])} for m in
              (db.get(rid) for rid in rids)}
    if summary is None:
        assert native.consolidate(db) == []
        # Each note is still found by its own domain and source, and by no
        # filter of the other's.
        for rid, (domain, source, _) in zip(rids, members):
            by_domain = {r["rid"] for r in db.recall(query_embedding=v, domain=domain)}
            by_source = {r["rid"] for r in db.recall(query_embedding=v, source=source)}
            assert rid in by_domain and rid in by_source
            assert by_domain & set(rids) == {r for r, m in zip(rids, members) if m[0] == domain}
            assert by_source & set(rids) == {r for r, m in zip(rids, members) if m[1] == source}
        db.close()
        return
    [done] = native.consolidate(db)
    assert done["source_rids"] == rids
    rid = done["consolidated_rid"]
    assert replicas_agree(db, encrypted, rid, "domain, source, certainty") == summary
    # A recall asking for more certainty than the least certain note had
    # finds neither the notes nor their summary.
    floor = min(c for _, _, c in members) + 0.05
    assert not {r["rid"] for r in db.recall(query_embedding=v, certainty_min=floor)} & (set(rids) | {rid})
    # Each filter that found a member finds the summary in its place.
    for domain, found in before.items():
        assert found & set(rids)
        got = {r["rid"] for r in db.recall(query_embedding=v, domain=domain)}
        assert (rid in got) == (domain == summary[0]), (domain, got)
    assert rid in {r["rid"] for r in db.recall(query_embedding=v, source=summary[1])}
    db.close()


# Members whose numbers are finite but at the edge of their range, and what
# the summary holds: a half-life kept "for ever" with the largest number, a
# valence whose sum overflows, a vector whose components' sum overflows in
# single precision.
EXTREMES = [
    ("half-life", dict(half_life=sys.float_info.max), "half_life", sys.float_info.max),
    ("valence", dict(valence=1e308), "valence", 1e308),
    ("vector", dict(embedding=[3e38, 3e38] + [0.0] * 6), "valence", 0.0),
]


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("given, column, expected", [c[1:] for c in EXTREMES], ids=[c[0] for c in EXTREMES])
def test_a_summary_of_members_at_the_edge_of_their_range(encrypted, given, column, expected):
    db = open_engine(encrypted=encrypted)
    given = dict(given)
    given.setdefault("embedding", axis(0))
    rids = [db.record(text, **given) for text in ("The lighthouse keeper lit the lamp at dusk.",
                                                  "At dusk the keeper of the lighthouse lit its lamp.")]
    [done] = native.consolidate(db)
    assert done["source_rids"] == rids
    assert replicas_agree(db, encrypted, done["consolidated_rid"], column) == (expected,)
    [hit] = db.recall(query_embedding=given["embedding"], top_k=1)
    assert hit["rid"] == done["consolidated_rid"]
    # The next pass has nothing left to do, and the cycle that runs it ends.
    assert native.consolidate(db) == []
    assert db.think({"min_active_memories": 0})["consolidation_count"] == 0
    db.close()


# ---- functions over memory dicts ----------------------------------------------------------------------


def memory(rid, vector, created_at=0.0, **more):
    return dict(rid=rid, text=f"text {rid}", embedding=vector, created_at=created_at, **more)


def test_find_clusters_returns_the_callers_dicts():
    a, b, c = memory("a", [1.0, 0.0]), memory("b", (1, 0)), memory("c", [0.0, 1.0])
    assert native._find_clusters([]) == []
    clusters = native._find_clusters((a, b, c))
    assert clusters == [[a, b]] and clusters[0][0] is a and clusters[0][1] is b
    assert native._find_clusters([a, b], min_cluster_size=3) == []


def test_memory_dict_reading():
    # A dict without keys is an empty episodic memory; the summary of one is its text.
    assert native._extractive_summary([{}]) == ""
    assert native._extractive_summary([]) == ""
    assert native._extractive_summary([dict(text="x", metadata=None, namespace=5, extra=object())]) == "x"

    class Missing(collections.defaultdict):
        pass

    factory_calls = []
    lazy = Missing(lambda: factory_calls.append(1), text="y")
    assert native._extractive_summary([lazy]) == "y" and factory_calls == []
    for bad in (dict(rid=None), dict(embedding="abc"), dict(importance="high"), dict(text=1)):
        with pytest.raises(TypeError):
            native._extractive_summary([bad])
    with pytest.raises(TypeError, match="^argument 'memories'"):
        native._find_clusters(["not a dict"])
    with pytest.raises(TypeError, match="^argument 'memories'"):
        native._extractive_summary("text")


def test_cosine_similarity():
    assert native._cosine_similarity([1, 0], [1, 0]) == pytest.approx(1.0)
    assert native._cosine_similarity([1.0, 0.0], [0.0, 2.0]) == 0.0
    assert native._cosine_similarity([], []) == 0.0
    with pytest.raises(TypeError, match="^argument 'a'"):
        native._cosine_similarity("ab", [1.0])
    with pytest.raises(TypeError, match="^argument 'b'"):
        native._cosine_similarity([1.0], [None])


# Components outside single precision's range, each as the host gave it:
# (a, b, cosine). Norms are still over each whole vector.
BEYOND_SINGLE_PRECISION = [
    ([1e39, 0.0], [1e39, 0.0], 1.0),
    ([1e39, 0.0], [2e39, 2e39], math.sqrt(0.5)),
    ([1e300, -1e300], [1e300, 1e300], 0.0),
    ([1e300, 1e300], [-3.0, -3.0], -1.0),
    ([1e-50, -1e-50], [-1e-50, 1e-50], -1.0),
    ([1e-50, 1e-50], [1e-50, 0.0], math.sqrt(0.5)),
    ([1e-320, 0.0], [1e-320, 1e-320], math.sqrt(0.5)),
    ([3e39, 4e39, 5e39], [3e39, 4e39], math.sqrt(0.5)),
]


@pytest.mark.parametrize("a,b,expected", BEYOND_SINGLE_PRECISION)
def test_cosine_similarity_of_components_beyond_single_precision(a, b, expected):
    assert native._cosine_similarity(a, b) == pytest.approx(expected, abs=1e-12)
    assert native._cosine_similarity(np.array(a), np.array(b)) == pytest.approx(expected, abs=1e-12)


def test_cosine_similarity_of_ordinary_vectors_is_unchanged():
    # Components single precision holds exactly: the cosine is the one formed
    # from the sums of their products, left to right, to the last bit.
    rng = np.random.default_rng(7)
    for n_a, n_b in [(64, 64), (8, 5), (3, 9), (1, 1)]:
        a = [float(x) for x in rng.standard_normal(n_a).astype(np.float32)]
        b = [float(x) for x in rng.standard_normal(n_b).astype(np.float32)]
        dot = sq_a = sq_b = 0.0
        for x, y in zip(a, b):
            dot += x * y
        for x in a:
            sq_a += x * x
        for y in b:
            sq_b += y * y
        expected = dot / (math.sqrt(sq_a) * math.sqrt(sq_b))
        assert native._cosine_similarity(a, b) == expected
        assert native._cosine_similarity(np.array(a, dtype=np.float32), b) == expected
    assert native._cosine_similarity([0.0, 0.0], [1.0, 2.0]) == 0.0
