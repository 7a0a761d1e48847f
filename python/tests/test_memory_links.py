"""Record links from Python: `record_with_links` and its partial form,
`link`, `unlink`, `reify_supersedes_links` and `linked_records`."""

import pytest

from memory_support import CLOSED, CountingEmbedder, axis, exact, open_engine, rows

SELF_LINK = "invalid input: link: a record cannot link to itself"
EMPTY_SOURCE = "invalid input: link: source_rid must be non-empty"
EMPTY_TARGET = "invalid input: link: target_rid must be non-empty"


@pytest.fixture
def embedder():
    return CountingEmbedder()


@pytest.fixture
def db(embedder):
    k = open_engine(embedder=embedder)
    yield k
    k.close()


@pytest.fixture
def a(db):
    return db.record("a", embedding=axis(0))


@pytest.fixture
def b(db):
    return db.record("b", embedding=axis(1))


def link_rows(db):
    return rows(db, "SELECT source_rid, target_rid, link_type, status FROM record_links ORDER BY created_at")


def active(db):
    return db.stats()["active_memories"]


# (links, exception type, message pattern, embedder calls before the failure)
LINK_LIST_ERRORS = [
    ("abc", TypeError, r"^argument 'links': ", 0),
    ([{"target_rid": "x", "link_type": "supports"}, "x"], TypeError, r"^argument 'links': ", 0),
    ([{"link_type": "supports"}], ValueError, exact("each link must have a 'target_rid' key"), 1),
    ([{"target_rid": "x"}], ValueError, exact("each link must have a 'link_type' key"), 1),
    ([{"target_rid": 7, "link_type": "supports"}], TypeError, r"^links\[0\]: target_rid: must be str", 1),
    ([{"target_rid": "x", "link_type": "supports"}, {"target_rid": "x", "link_type": None}], TypeError,
     r"^links\[1\]: link_type: must be str, not NoneType$", 1),
]


@pytest.mark.parametrize("method", ["record_with_links", "record_with_links_partial"])
@pytest.mark.parametrize("links,error,pattern,calls", LINK_LIST_ERRORS)
def test_link_descriptions_are_checked_after_embedding_and_before_writing(
    db, embedder, a, method, links, error, pattern, calls
):
    before = active(db)
    with pytest.raises(error, match=pattern):
        getattr(db, method)("new", links)
    assert len(embedder.calls) == calls
    assert active(db) == before and link_rows(db) == []


def test_metadata_is_converted_before_the_links(db, embedder):
    with pytest.raises(TypeError, match="^argument 'metadata': dict keys must be str"):
        db.record_with_links("new", [{"target_rid": "x"}], metadata={1: 2})
    assert len(embedder.calls) == 1


def test_record_with_links(db, a, b):
    rid = db.record_with_links(
        "c", [{"target_rid": a, "link_type": "supports", "note": "ignored"}, {"target_rid": b, "link_type": "x"}],
        embedding=axis(2), namespace="n",
    )
    assert db.get(rid)["namespace"] == "n"
    assert link_rows(db) == [(rid, a, "supports", "active"), (rid, b, "custom:x", "active")]
    plain = db.record_with_links("d", [], embedding=axis(3))
    assert db.get(plain)["text"] == "d" and len(link_rows(db)) == 2


def test_record_with_links_raises_a_refused_link(db, a):
    with pytest.raises(RuntimeError, match=exact(EMPTY_TARGET)):
        db.record_with_links("c", [{"target_rid": "", "link_type": "supports"}], embedding=axis(2))


def test_record_with_links_partial_reports_each_link(db, a, b):
    rid, outcomes = db.record_with_links_partial(
        "c",
        [
            {"target_rid": a, "link_type": "supports"},
            {"target_rid": a, "link_type": "supports"},
            {"target_rid": b, "link_type": "foo"},
            {"target_rid": "", "link_type": "custom:foo"},
        ],
        embedding=axis(2),
    )
    assert outcomes == [
        {"result": "inserted", "target_rid": a, "link_type": "supports"},
        {"result": "already_exists", "target_rid": a, "link_type": "supports"},
        {"result": "inserted", "target_rid": b, "link_type": "custom:foo"},
        {"result": "failed", "target_rid": "", "link_type": "custom:foo", "error": EMPTY_TARGET},
    ]
    assert db.get(rid)["text"] == "c"
    assert db.record_with_links_partial("d", [], embedding=axis(3))[1] == []


def test_closed_object(db, a):
    db.close()
    with pytest.raises(TypeError, match="^argument 'links'"):
        db.record_with_links("x", "not links")
    calls = [
        lambda: db.record_with_links("x", []),
        lambda: db.record_with_links_partial("x", []),
        lambda: db.link(a, "b", "supports"),
        lambda: db.unlink(a, "b", "supports"),
        lambda: db.reify_supersedes_links(),
        lambda: db.linked_records(a, "sideways"),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match=exact(CLOSED)):
            call()


# (source, target, link type, message) with "A" standing for a stored memory
LINK_ERRORS = [
    ("", "A", "supports", EMPTY_SOURCE),
    ("A", "", "supports", EMPTY_TARGET),
    ("A", "A", "supports", SELF_LINK),
    ("", "", "supports", EMPTY_SOURCE),
]


@pytest.mark.parametrize("source,target,link_type,message", LINK_ERRORS)
def test_link_refusals(db, a, source, target, link_type, message):
    pick = {"A": a, "": ""}
    with pytest.raises(RuntimeError, match=exact(message)):
        db.link(pick[source], pick[target], link_type)
    assert link_rows(db) == []


@pytest.mark.parametrize(
    "args", [(1, "b", "supports"), ("a", None, "supports"), ("a", "b", b"supports"), ("a", "b")]
)
def test_link_argument_errors(db, args):
    with pytest.raises(TypeError):
        db.link(*args)
    with pytest.raises(TypeError):
        db.unlink(*args)


def test_link_and_unlink(db, a, b):
    first = db.link(a, b, "supersedes")
    second = db.link(a, b, "supersedes")
    assert isinstance(first, str) and len(first) == 36 and isinstance(second, str)
    db.link(a, b, "Supersedes")
    db.link(b, "nowhere", "advances")
    assert link_rows(db) == [
        (a, b, "supersedes", "active"),
        (a, b, "custom:Supersedes", "active"),
        (b, "nowhere", "advances", "active"),
    ]
    assert db.unlink(a, b, "supersedes") is True
    assert db.unlink(a, b, "supersedes") is False
    assert db.unlink(a, b, "custom:Supersedes") is True
    # A link broken by forgetting its source is still deleted.
    assert db.forget(b) is True
    assert link_rows(db) == [(b, "nowhere", "advances", "broken_source_forgotten")]
    assert db.unlink(b, "nowhere", "advances") is True and link_rows(db) == []


def test_reify_supersedes_links(db, a):
    newer = db.record("newer", embedding=axis(2), metadata={"supersedes": a})
    db.record("self", embedding=axis(3), metadata={"supersedes": ""})
    db.record("list", embedding=axis(4), metadata={"supersedes": [a]})
    assert db.reify_supersedes_links() == 1
    assert db.reify_supersedes_links() == 1
    assert link_rows(db) == [(newer, a, "supersedes", "active")]


# (direction, link type filter, expected (name, link type, direction) list);
# "a" links to b (supports), c (contradicts) and f (mine), in that order; d
# (advances) and e (contradicts) link to "a".
LINKED = [
    ("both", None, [("b", "supports", "outbound"), ("c", "contradicts", "outbound"),
                    ("f", "custom:mine", "outbound"), ("d", "advances", "inbound"),
                    ("e", "contradicts", "inbound")]),
    ("outbound", None, [("b", "supports", "outbound"), ("c", "contradicts", "outbound"),
                        ("f", "custom:mine", "outbound"), ("e", "contradicts", "inbound")]),
    ("inbound", None, [("d", "advances", "inbound"), ("e", "contradicts", "inbound"),
                       ("c", "contradicts", "outbound")]),
    ("outbound", "contradicts", [("c", "contradicts", "outbound"), ("e", "contradicts", "inbound")]),
    ("outbound", "supports", [("b", "supports", "outbound")]),
    ("both", "custom:mine", [("f", "custom:mine", "outbound")]),
    ("both", "mine", [("f", "custom:mine", "outbound")]),
    ("both", "Supports", []),
]


@pytest.mark.parametrize("direction,link_type,expected", LINKED)
def test_linked_records(db, direction, link_type, expected):
    rid = {key: db.record(key, embedding=axis(i)) for i, key in enumerate("abcdef")}
    db.link(rid["a"], rid["b"], "supports")
    db.link(rid["a"], rid["c"], "contradicts")
    db.link(rid["d"], rid["a"], "advances")
    db.link(rid["e"], rid["a"], "contradicts")
    db.link(rid["a"], rid["f"], "mine")
    found = db.linked_records(rid["a"], direction, link_type)
    name = {v: k for k, v in rid.items()}
    assert [(name[r["rid"]], r["link_type"], r["direction"]) for r in found] == expected
    for r in found:
        assert list(r) == ["rid", "link_type", "created_at", "direction"] and isinstance(r["created_at"], float)


@pytest.mark.parametrize("direction", ["Both", "OUTBOUND", "", "in bound", 'say "hi"\n'])
def test_linked_records_direction_errors(db, direction):
    quoted = '"' + direction.replace('"', '\\"').replace("\n", "\\n") + '"'
    message = f'linked_records: invalid direction {quoted}; expected "outbound" | "inbound" | "both"'
    with pytest.raises(ValueError, match=exact(message)):
        db.linked_records("x", direction)


def test_linked_records_of_unknown_ids(db):
    assert db.linked_records("no-such-id") == []
    with pytest.raises(TypeError, match="^argument 'direction'"):
        db.linked_records("x", None)
