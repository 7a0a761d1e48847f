"""The session, temporal, procedural, graph, housekeeping, conversation and
task methods of `Keldarium`: defaults, argument kinds, the results of the
engine operations as the host sees them, and engine errors."""

import json
import time

import numpy as np

import _keldarium_native as native
import pytest

from memory_support import CLOSED, KEY, NO_EMBEDDER, as_a_host, exact, rows
from rest_support import DIM, axis, insert_conflict, insert_gap, open_engine, populated_engine


@pytest.fixture
def db():
    engine = open_engine()
    yield engine
    engine.close()


# ---- sessions ---------------------------------------------------------------------------------


def test_session_lifecycle(db):
    assert db.active_session() is None
    sid = db.session_start()
    assert db.active_session()["session_id"] == sid
    assert db.active_session()["metadata"] == {}
    with pytest.raises(RuntimeError, match="^session conflict: active session already exists for "
                                           "namespace=default, client_id=default$"):
        db.session_start()
    summary = db.session_end(sid, "done")
    assert summary["session_id"] == sid
    assert db.active_session() is None
    again = db.session_start()
    assert [s["session_id"] for s in db.session_history()] == [again, sid]
    assert db.session_history()[1]["summary"] == "done"
    assert db.session_abandon_stale(0.0) == 1
    assert db.session_history(limit=1)[0]["status"] == "abandoned"


def test_session_errors(db):
    with pytest.raises(RuntimeError, match="^memory not found: session: no-such-session$"):
        db.session_end("no-such-session")
    with pytest.raises(TypeError, match="^argument 'namespace'"):
        db.session_start(None)
    db.close()
    with pytest.raises(TypeError, match="^argument 'metadata'"):
        db.session_start(metadata=[1])


# A session started by a process whose clock ran ahead of this one (or before
# this clock was set back) ends, or is abandoned, no earlier than it started:
# its duration is never negative and its history stays in order.
SESSION_CLOSES = [
    ("end", lambda db, sid: db.session_end(sid, "done")),
    ("abandon", lambda db, sid: db.session_abandon_stale(-1000.0)),
]


@pytest.mark.parametrize("ahead", [1.0, 3600.0, 30 * 86400.0])
@pytest.mark.parametrize("close", [c[1] for c in SESSION_CLOSES], ids=[c[0] for c in SESSION_CLOSES])
def test_a_session_stamped_ahead_of_the_clock_never_ends_before_it_started(db, ahead, close):
    sid = db.session_start("chat", "cli")
    db.record("The staging deploy failed on migration 0042.", embedding=axis(1), namespace="chat")
    db._conn.execute("UPDATE sessions SET started_at = started_at + ?1 WHERE session_id = ?2", (ahead, sid))
    result = close(db, sid)
    (session,) = db.session_history("chat", "cli")
    assert session["status"] != "active"
    assert session["ended_at"] >= session["started_at"]
    if isinstance(result, dict):
        assert result["duration_secs"] >= 0.0
        (op,) = [o for o in db.extract_ops_since() if o["op_type"] == "session_end"]
        assert op["payload"]["ended_at"] == session["ended_at"]
        assert op["payload"]["duration_secs"] == result["duration_secs"]


# Another engine on the same file (another process of the host, say) changes a
# namespace's sessions; each case returns the session the next memory this
# engine records there belongs to, or None. Of two active sessions in one
# namespace, the one started last takes its memories.
def _started_there(here, other):
    return other.session_start("chat", "web")


def _ended_there(here, other):
    other.session_end(here.session_start("chat", "cli"))


def _abandoned_there(here, other):
    here.session_start("chat", "cli")
    assert other.session_abandon_stale(-1.0) == 1


def _later_one_started_there(here, other):
    here.session_start("chat", "cli")
    return other.session_start("chat", "web")


def _later_one_ended_there(here, other):
    mine = here.session_start("chat", "cli")
    other.session_end(other.session_start("chat", "web"))
    return mine


OTHER_ENGINE_SESSIONS = [
    ("started there", _started_there),
    ("ended there", _ended_there),
    ("abandoned there", _abandoned_there),
    ("a later one started there", _later_one_started_there),
    ("the later one ended there", _later_one_ended_there),
]
def _split_road(db, text):
    """An episode and the facts the split pass makes of it."""
    db.record(" ".join([text] * 40), namespace="chat")
    assert db.split_oversized_episodes(dry_run=False, min_chars=200)["atomic_facts_created"] > 1
    return [rid for (rid,) in rows(db, "SELECT rid FROM memories WHERE namespace = 'chat'")]


SESSION_ROADS = [
    ("record", lambda db, text: [db.record(text, namespace="chat")]),
    ("record_text", lambda db, text: [db.record_text(text, namespace="chat")]),
    ("record_batch", lambda db, text: db.record_batch([{"text": text, "namespace": "chat"}])),
    ("split", _split_road),
]


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("road", [r[1] for r in SESSION_ROADS], ids=[r[0] for r in SESSION_ROADS])
@pytest.mark.parametrize("move", [m[1] for m in OTHER_ENGINE_SESSIONS], ids=[m[0] for m in OTHER_ENGINE_SESSIONS])
def test_memories_join_the_session_the_file_holds(tmp_path, encrypted, road, move):
    path = str(tmp_path / "shared.db")
    key = KEY if encrypted else None
    here, other = native.Keldarium(path, 64, None, key), native.Keldarium(path, 64, None, key)
    expected = move(here, other)
    rids = road(here, "Maya moved to Lisbon in March and works at the harbour office.")
    placeholders = ", ".join("?" * len(rids))
    tagged = rows(here, f"SELECT DISTINCT session_id FROM memories WHERE rid IN ({placeholders})", tuple(rids))
    assert tagged == [(expected,)]
    # Only the session the memories joined counts them, and its end (by
    # either engine) reports them.
    counts = dict(rows(here, "SELECT session_id, memory_count FROM sessions WHERE status != 'active'"))
    assert set(counts.values()) <= {0}
    if expected is not None:
        assert here.session_end(expected)["memory_count"] == len(rids)
    here.close()
    other.close()


def _settle(db):
    while db._conn.execute("SELECT COUNT(*) AS n FROM oplog WHERE applied = 0").fetchall()[0]["n"]:
        time.sleep(0.01)


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("road", [r[1] for r in SESSION_ROADS[:2]], ids=[r[0] for r in SESSION_ROADS[:2]])
def test_session_ended_before_its_records_are_read_keeps_their_topics(tmp_path, encrypted, road):
    db = native.Keldarium(str(tmp_path / "topics.db"), 64, None, KEY if encrypted else None)
    sid = db.session_start("chat", "cli")
    rids = [rid for text in ("Maya moved to Lisbon in March.", "Carlos visited Berlin with Anna last week.")
            for rid in road(db, text)]
    _settle(db)
    expected = rows(db, "SELECT DISTINCT me.entity_name FROM memory_entities me JOIN memories m ON "
                        "m.rid = me.memory_rid WHERE m.session_id = ?1", (sid,))
    assert expected
    # The state the session is ended in when the background work on its
    # memories has not run yet: the work waiting, claimed by a worker of some
    # other process that is still alive, and no memory linked to its names.
    placeholders = ", ".join("?" * len(rids))
    db._conn.execute(f"UPDATE oplog SET applied = 0, applied_generation = ?1 WHERE op_type = "
                     f"'materialize_record_post' AND target_rid IN ({placeholders})",
                     (-int(time.time() * 1e6), *rids))
    db._conn.execute(f"DELETE FROM memory_entities WHERE memory_rid IN ({placeholders})", tuple(rids))
    ended = db.session_end(sid)
    assert sorted(ended["topics"]) == sorted(name for (name,) in expected)
    assert sorted(db.session_history("chat", "cli")[0]["topics"]) == sorted(ended["topics"])
    db.close()


# ---- temporal ----------------------------------------------------------------------------------


def test_stale_and_upcoming(db):
    old = db.record("old and important", embedding=axis(0), importance=0.9)
    db.record("old and minor", embedding=axis(1), importance=0.1)
    due = db.record("due tomorrow", embedding=axis(2), namespace="cal")
    db._conn.execute("UPDATE memories SET last_access = last_access - 40 * 86400 WHERE rid != ?1", (due,))
    db._conn.execute("UPDATE memories SET due_at = strftime('%s','now') + 86400 WHERE rid = ?1", (due,))
    assert [m["rid"] for m in db.stale()] == [old]
    assert db.stale(days=3) == db.stale(3.0)
    assert db.stale(50) == [] and db.stale(limit=0) == []
    assert [m["rid"] for m in db.upcoming()] == [due]
    assert db.upcoming(0.5) == [] and db.upcoming(namespace="default") == []
    assert db.upcoming(namespace=None) == db.upcoming()


def test_entity_views(db):
    db.relate("Alice", "Bob", "knows")
    db.link_memory_entity(db.record("Alice came by", embedding=axis(0), domain="social"), "Alice")
    profile = db.entity_profile("Alice")
    assert (profile["entity"], profile["window_days"], profile["mention_count"]) == ("Alice", 90.0, 1)
    depth = db.relationship_depth("Alice")
    assert depth["relationship_types"] == ["knows"] and depth["domains_spanning"] == ["social"]
    with pytest.raises(RuntimeError, match="^memory not found: entity: Nobody$"):
        db.entity_profile("Nobody")


# However a text writes a name's possessive or quotes it ("Dana's", "Dana’s",
# "'Dana'"), it names one entity, which every view and the graph walk of
# recall reach from each of those memories.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_possessive_and_quoted_names_are_one_entity(encrypted):
    db = open_engine(encrypted=encrypted)
    texts = ["Dana's brother lives in Bergen.", "Dana\u2019s sister lives in Oslo.", "They call her 'Dana' at work."]
    rids = [db.record(text, embedding=axis(i)) for i, text in enumerate(texts)]
    _settle(db)
    assert [e["name"] for e in db.search_entities("Dana")] == ["Dana"]
    assert db.entity_profile("Dana")["mention_count"] == db.relationship_depth("Dana")["memories_mentioning"] == 3
    found = db.recall("Dana's family", query_embedding=axis(5), top_k=3, skip_reinforce=True)
    assert sorted((r["rid"], "graph-connected via Dana" in r["why_retrieved"]) for r in found) == sorted(
        (rid, True) for rid in rids)
    db.close()


# A typographic apostrophe reads as the ASCII one: "O’Brien" is the name
# "O'Brien", and "isn’t" denies the relation it stands in, as "isn't" does.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_typographic_apostrophes_read_as_the_ascii_one(encrypted):
    db = open_engine(encrypted=encrypted)
    for i, text in enumerate(["Ravi O'Brien isn't employed by Initech.",
                              "Ravi O\u2019Brien isn\u2019t employed by Globex."]):
        db.record(text, embedding=axis(i))
    _settle(db)
    assert [e["name"] for e in db.search_entities("Brien")] == ["Ravi O'Brien"]
    assert rows(db, "SELECT src, rel_type, dst, polarity FROM claims ORDER BY dst") == [
        ("Ravi O'Brien", "works_at", "Globex", -1), ("Ravi O'Brien", "works_at", "Initech", -1)]
    db.close()


# The name a text wrote, searched as it was written, finds the entity drawn
# from it, held as its words joined by spaces.
def test_search_entities_finds_a_name_as_the_text_wrote_it(db):
    db.record("Jean-Luc Picard asked O\u2019Brien about the DB_HOST setting.", embedding=axis(0))
    _settle(db)
    for pattern, name in [("Jean-Luc Picard", "Jean Luc Picard"), ("O\u2019Brien", "O'Brien"), ("DB_HOST", "DB HOST")]:
        assert [e["name"] for e in db.search_entities(pattern)] == [name], pattern


# Asked within a namespace, both views of an entity speak of that namespace's
# memories alone: no tone or domain of another namespace shows through.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_entity_views_within_a_namespace_keep_to_it(encrypted):
    db = open_engine(encrypted=encrypted)
    db.relate("Alice Grant", "Bob Hale", "knows")
    for text, ns, domain, valence in [("Alice Grant planned the garden", "home", "hobby", 0.8),
                                      ("Alice Grant missed the deadline", "work", "projects", -0.6)]:
        db.link_memory_entity(db.record(text, embedding=axis(0), namespace=ns, domain=domain, valence=valence),
                              "Alice Grant")
    for ns, domain, valence in [("home", "hobby", 0.8), ("work", "projects", -0.6)]:
        profile = db.entity_profile("Alice Grant", namespace=ns)
        depth = db.relationship_depth("Alice Grant", namespace=ns)
        assert [d["domain"] for d in profile["domains"]] == depth["domains_spanning"] == [domain], ns
        assert profile["avg_valence"] == pytest.approx(valence) == depth["avg_valence"], ns
        assert profile["mention_count"] == depth["memories_mentioning"] == 1, ns
    depth = db.relationship_depth("Alice Grant", namespace="nobody")
    assert (depth["memories_mentioning"], depth["avg_valence"], depth["domains_spanning"]) == (0, 0.0, [])
    db.close()


# ---- counts --------------------------------------------------------------------------------------

COUNT_ARGUMENTS = [
    ("stale limit", lambda k, n: k.stale(limit=n), "limit"),
    ("upcoming limit", lambda k, n: k.upcoming(limit=n), "limit"),
    ("session_history", lambda k, n: k.session_history(limit=n), "limit"),
    ("surface_procedural", lambda k, n: k.surface_procedural(axis(0), top_k=n), "top_k"),
    ("search_entities", lambda k, n: k.search_entities(limit=n), "limit"),
    ("recent_turns", lambda k, n: k.recent_turns("x", n), "limit"),
    ("record_turn", lambda k, n: k.record_turn("x", "user", "hi", n), "max_turns"),
    ("knowledge_gaps min_count", lambda k, n: k.knowledge_gaps(min_count=n), "min_count"),
    ("knowledge_gaps limit", lambda k, n: k.knowledge_gaps(limit=n), "limit"),
    ("get_conflicts", lambda k, n: k.get_conflicts(limit=n), "limit"),
    ("auto_relate", lambda k, n: k.auto_relate(max_edges=n), "max_edges"),
    ("split_oversized_episodes", lambda k, n: k.split_oversized_episodes(min_chars=n), "min_chars"),
]


@pytest.mark.parametrize("call, name", [c[1:] for c in COUNT_ARGUMENTS], ids=[c[0] for c in COUNT_ARGUMENTS])
def test_count_arguments(db, call, name):
    with pytest.raises(OverflowError):
        call(db, -1)
    with pytest.raises(OverflowError):
        call(db, 2**64)
    with pytest.raises(TypeError, match=f"^argument '{name}'"):
        call(db, 2.0)
    with pytest.raises(TypeError, match=f"^argument '{name}'"):
        call(db, None)
    call(db, np.int64(3))
    # The largest counts clamp at the signed maximum instead of wrapping.
    call(db, 2**63)
    call(db, 2**64 - 1)


def test_huge_counts_never_wrap():
    db, _, a, b = populated_engine()
    insert_gap(db, "who is carol", 3, 0.2)
    assert [g["query"] for g in db.knowledge_gaps(limit=2**63)] == ["where is bob", "who is carol"]
    assert db.knowledge_gaps(min_count=2**63) == []
    assert db.knowledge_gaps(min_count=2**64 - 1) == []
    assert len(db.get_conflicts(limit=2**64 - 1)) == 1
    db._conn.execute("UPDATE memories SET last_access = last_access - 40 * 86400")
    assert len(db.stale(limit=2**63)) == 3 and db.stale(limit=2**63) == db.stale(limit=100)
    db.close()


# ---- procedural ----------------------------------------------------------------------------------


def test_procedural_round(db):
    rid = db.record_procedural("restart the service", axis(0))
    assert len(rid) == 36
    assert db.procedural_stats() == [{"domain": "general", "count": 1, "avg_effectiveness": 0.5}]
    assert [r["rid"] for r in db.surface_procedural(axis(0))] == [rid]
    assert db.reinforce_procedural(rid, 1) is True
    assert db.procedural_stats()[0]["avg_effectiveness"] == pytest.approx(0.65)
    other = db.record("not a procedure", embedding=axis(1))
    assert db.reinforce_procedural(other, 1.0) is False


def test_record_procedural_embeds_with_the_host_embedder():
    class Host:
        def encode(self, text):
            return axis(len(text))

    db = open_engine(embedder=Host())
    rid = db.record_procedural("abc")
    assert db.surface_procedural(axis(3))[0]["rid"] == rid
    db.close()


def test_record_procedural_without_embedder(db):
    with pytest.raises(TypeError, match="^argument 'embedding'"):
        db.record_procedural("x", "not a vector")
    with pytest.raises(RuntimeError, match=exact(NO_EMBEDDER)):
        db.record_procedural("x")
    with pytest.raises(RuntimeError, match="dimension"):
        db.record_procedural("x", [1.0] * (DIM + 1))
    db.close()
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        db.record_procedural("x")


# ---- substitution categories -------------------------------------------------------------------


def test_substitution_categories(db):
    categories = db.substitution_categories()
    assert categories and [c["name"] for c in categories] == sorted(c["name"] for c in categories)
    assert db.substitution_members("no such category") == []
    assert db.learn_category_members("drinks", []) == 0
    assert db.learn_category_members("drinks", [("Tea", 0.9), ("coffee", 1)]) == 2
    members = db.substitution_members("drinks")
    assert [m["confidence"] for m in members] == [1.0, 0.9] and {m["source"] for m in members} == {"llm_suggested"}
    assert db.learn_category_members("drinks", (("juice", 0.8),), source="user_confirmed") == 1
    assert db.reset_category_to_seed("drinks") == 3 and db.substitution_members("drinks") == []
    with pytest.raises(RuntimeError, match="^memory not found: category: nowhere$"):
        db.reset_category_to_seed("nowhere")


MEMBER_ERRORS = [
    ("list item", [["a", 0.9]], TypeError, "^argument 'members'"),
    ("str", "ab", TypeError, "^argument 'members'"),
    ("token not str", [(1, 0.9)], TypeError, "^argument 'members'"),
    ("confidence not float", [("a", "high")], TypeError, "^argument 'members'"),
    ("one item", [("a",)], ValueError, "^expected tuple of length 2, but got tuple of length 1$"),
    ("three items", [("a", 0.5, 1)], ValueError, "^expected tuple of length 2, but got tuple of length 3$"),
    # the engine refuses a confidence outside 0..1 before writing the members ahead of it
    ("confidence above one", [("a", 0.5), ("b", 1.5)], RuntimeError,
     r"^invalid input: learn_category_members: members\[1\]: confidence must be between 0 and 1, got 1\.5$"),
    ("confidence below zero", [("a", 0.5), ("b", -0.5)], RuntimeError,
     r"^invalid input: learn_category_members: members\[1\]: confidence must be between 0 and 1, got -0\.5$"),
    ("confidence nan", [("a", 0.5), ("b", float("nan"))], RuntimeError,
     r"^invalid input: learn_category_members: members\[1\]: confidence must be between 0 and 1, got nan$"),
]


@pytest.mark.parametrize("members, error, message", [c[1:] for c in MEMBER_ERRORS], ids=[c[0] for c in MEMBER_ERRORS])
def test_learn_category_members_refuses_malformed_members(db, members, error, message):
    with pytest.raises(error, match=message):
        db.learn_category_members("drinks", members)
    assert db.substitution_members("drinks") == []
    assert "drinks" not in [c["name"] for c in db.substitution_categories()]


# ---- graph -----------------------------------------------------------------------------------------


def test_graph_methods(db):
    edge_id = db.relate("A", "B")
    assert isinstance(edge_id, str)
    for name in ("A", "B"):
        assert [(e["src"], e["dst"], e["rel_type"], e["weight"]) for e in db.get_edges(name)] == [
            ("A", "B", "related_to", 1.0)]
    db.relate("A", "C", "likes", 2)
    assert db.get_edges("A")[-1]["weight"] == 2.0 or db.get_edges("A")[0]["weight"] == 2.0
    assert db.get_edges("Z") == []
    assert {e["name"] for e in db.search_entities()} == {"A", "B", "C"}
    assert db.search_entities(limit=0) == []
    assert db.search_entities(None) == db.search_entities()
    assert db.link_memory_entity("no-such-memory", "A") is None
    assert db.link_memory_entity("no-such-memory", "A") is None
    assert db.backfill_memory_entities() == 0
    for name, value in (("rel_type", dict(rel_type=None)), ("weight", dict(weight=None))):
        with pytest.raises(TypeError, match=f"^argument '{name}'"):
            db.relate("A", "B", **value)


@pytest.mark.parametrize("weight, shown", [(float("nan"), "nan"), (float("inf"), "inf"), (float("-inf"), "-inf")])
def test_relate_refuses_a_weight_that_is_not_finite(db, weight, shown):
    with pytest.raises(RuntimeError, match=exact(f"invalid input: weight must be a finite number, got {shown}")):
        db.relate("Alice", "Bob", "knows", weight)
    assert db.get_edges("Alice") == [] and db.stats()["operations"] == 0


# A correction to a long text (about 10 MB here) whose words often start a
# known name that it holds nowhere, or only at its very end, links it to the
# names it holds in time linear in its length; each name was searched for in
# the whole text again at every word that starts it.
@pytest.mark.parametrize("tail, linked", [("", []), (" the clerk filed the shelf", ["the clerk filed the shelf"])],
                         ids=["name_absent", "name_at_the_end"])
def test_a_long_correction_is_linked_to_its_names_in_linear_time(db, tail, linked):
    db.relate("the clerk filed the shelf", "archive")
    rid = db.record("A short note.", embedding=axis(0))
    db.correct(rid, "the whole log", new_text="the clerk filed the report on the shelf. " * 240_000 + tail)
    names = [r["entity_name"] for r in db._conn.execute(
        "SELECT entity_name FROM memory_entities WHERE memory_rid = ?1 ORDER BY 1", (rid,)).fetchall()]
    assert names == linked


# A correction to a long text (about 10 MB) that names many people, each
# once, reads the relations between them in time linear in its length; each
# name was sought by its own scan of the whole text before.
def test_a_long_correction_naming_many_people_is_read_in_linear_time(db):
    text = " ".join(f"Clerk Number{i} filed the Report on the Shelf." for i in range(200_000))
    rid = db.record("A short note.", embedding=axis(0))
    db.correct(rid, "the whole log", new_text=text)
    assert db.get(rid)["text"] == text


def test_backfill_links_memories_to_known_entities(db):
    db.relate("Alice", "Bob")
    rid = db.record("Alice met Bob", embedding=axis(0))
    db._conn.execute("DELETE FROM memory_entities")
    assert db.backfill_memory_entities() == 2
    linked = [r["entity_name"] for r in db._conn.execute(
        "SELECT entity_name FROM memory_entities WHERE memory_rid = ?1 ORDER BY 1", (rid,)).fetchall()]
    assert linked == ["Alice", "Bob"]


# ---- housekeeping -------------------------------------------------------------------------------------


def test_rebuilds_and_dry_run_defaults(db):
    db.record("one", embedding=axis(0))
    db.relate("A", "B")
    assert db.rebuild_vec_index() == 1
    assert db.rebuild_graph_index() == 2
    assert db.auto_relate()["dry_run"] is True
    assert db.split_oversized_episodes()["dry_run"] is True
    assert db.split_oversized_episodes(np.bool_(False))["dry_run"] is False
    for call in (lambda: db.auto_relate(1), lambda: db.split_oversized_episodes(dry_run=1)):
        with pytest.raises(TypeError, match="^argument 'dry_run'"):
            call()


def test_storage_tiers(db):
    a = db.record("one", embedding=axis(0))
    b = db.record("two", embedding=axis(1))
    assert db.evict(2) == [] and db.evict(5) == []
    assert db.archive(a) is True and db.archive(a) is False and db.archive("no-such-rid") is False
    assert db.get(a)["storage_tier"] == "cold"
    assert db.hydrate(b) is False and db.hydrate(a) is True and db.get(a)["storage_tier"] == "hot"
    assert sorted(db.evict(0)) == sorted([a, b])
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'max_active'"):
        db.evict()


@pytest.mark.parametrize("encrypted, found_cold", [(False, True), (True, False)], ids=["plain", "encrypted"])
def test_an_archived_memory_is_found_by_its_words_only_where_they_are_searchable(encrypted, found_cold):
    # A cold memory is out of vector search; its words still find it, unless
    # the file is encrypted, where recall has no words to search.
    db = open_engine(encrypted=encrypted)
    cold = db.record("lunch was a sandwich with pickles", embedding=axis(1), importance=0.1)
    db.record("the deploy runbook lives in the ops wiki", embedding=axis(2), importance=0.9)
    assert db.evict(1) == [cold]

    def found():
        return cold in [hit["rid"] for hit in db.recall("sandwich with pickles", query_embedding=axis(1),
                                                            skip_reinforce=True)]

    assert found() is found_cold
    assert db.get(cold)["text"] == "lunch was a sandwich with pickles"
    assert db.hydrate(cold) and found()
    db.close()


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("left_hot", [1, 0], ids=["one_hot", "all_archived"])
def test_important_archived_memories_are_found_by_meaning_however_many_are_archived(encrypted, left_hot):
    # Important memories out of the vector index are compared with their
    # stored vectors; archiving the last hot memory as well must not make
    # them unfindable.
    db = open_engine(encrypted=encrypted)
    texts = ["the boiler is serviced every October", "Priya's flight lands at gate 12",
             "the spare key is under the blue pot", "the invoice is due on the first Monday",
             "the router password is on the fridge"]
    rids = [db.record(t, embedding=axis(i), importance=0.9) for i, t in enumerate(texts)]
    assert len(db.evict(left_hot)) == len(rids) - left_hot
    for i, rid in enumerate(rids):
        found = [hit["rid"] for hit in db.recall(query_embedding=axis(i), top_k=1, skip_reinforce=True)]
        assert found == [rid], texts[i]
    db.close()


def test_a_forgotten_memory_stays_out_of_recall_through_the_tiers(tmp_path):
    path = str(tmp_path / "a.db")
    db = open_engine(path)
    beside = open_engine(path)  # another engine on the same file
    kept = db.record("the staging deploy failed on migration 41", embedding=axis(2))
    gone = db.record("the staging deploy failed on migration 42", embedding=axis(1))

    def found(engine):
        by_meaning = engine.recall(query_embedding=axis(1), skip_reinforce=True)
        by_words = engine.recall("staging deploy migration", query_embedding=axis(1), skip_reinforce=True)
        return sorted({hit["rid"] for hit in by_meaning + by_words})

    assert found(db) == sorted([kept, gone])
    assert db.archive(gone) and db.forget(gone) and db.hydrate(gone)
    assert (db.get(gone)["storage_tier"], db.get(gone)["consolidation_status"]) == ("hot", "tombstoned")
    assert found(db) == [kept] and found(beside) == [kept]
    assert db.rebuild_vec_index() == 1 and found(db) == [kept]
    ops = db.extract_ops_since()
    db.close()
    beside.close()
    db = open_engine(path)
    assert found(db) == [kept] and db.stats()["vec_index_entries"] == 1
    db.close()
    replica = open_engine()
    assert replica.apply_ops(ops)["ops_applied"] == len(ops)
    assert found(replica) == [kept] and replica.get(gone)["consolidation_status"] == "tombstoned"
    replica.close()


def test_repair_and_recalibration_passes(db):
    db.record("plain text", embedding=axis(0))
    report = db.repair_tool_call_artifacts()
    assert report["dry_run"] is True and report["errors"] == [] and report["scanned"] >= 0
    # The repair re-embeds with the engine's own embedder, which this engine lacks.
    with pytest.raises(RuntimeError, match=exact(NO_EMBEDDER)):
        db.repair_tool_call_artifacts(False)
    recalibrated = db.recalibrate_unused_importance()
    assert recalibrated["dry_run"] is True and recalibrated["adjusted"] == 0
    assert db.recalibrate_unused_importance(dry_run=False)["dry_run"] is False
    with pytest.raises(TypeError, match="^argument 'dry_run'"):
        db.recalibrate_unused_importance(0)


def test_maintenance_report_and_session_digest(db):
    import json

    assert db.last_maintenance_cycle() is None
    digest = json.loads(db.session_digest())
    assert digest["narrative_head"] is None and digest["last_maintenance"] is None
    assert digest["top_decisions"] == [] and digest["open_conflicts"] == [] and digest["pending_triggers"] == []
    assert digest["open_conflict_count"] == 0 and digest["pending_trigger_count"] == 0
    assert db.session_digest(None) == db.session_digest()
    assert ": " not in db.session_digest()  # compact
    a = db.record("we chose postgres", embedding=axis(0), importance=0.9, namespace="story")
    b = db.record("we chose sqlite", embedding=axis(1), importance=0.8)
    insert_conflict(db, a, b)
    digest = json.loads(db.session_digest("story", 2**64 - 1, 2**64 - 1, 2**64 - 1, 2**64 - 1))
    assert digest["narrative_head"]["rid"] == a and digest["open_conflict_count"] == 1
    assert [d["rid"] for d in digest["top_decisions"]] == [a, b]
    assert json.loads(db.session_digest(max_decisions=1))["top_decisions"][0]["rid"] == a
    with pytest.raises(TypeError, match="^argument 'max_decisions'"):
        db.session_digest(max_decisions=None)


def test_maintenance_cycle(db):
    import json

    text = db.run_maintenance_cycle(False, False, False, 64, False, False, False)
    report = json.loads(text)
    assert report["errors"] == [] and report["importance"] is None and report["conflicts"] is None
    assert db.last_maintenance_cycle() == text
    full = json.loads(db.run_maintenance_cycle())
    assert full["importance"] is not None and full["triggers"] is not None
    with pytest.raises(TypeError, match="^argument 'run_think'"):
        db.run_maintenance_cycle(1)
    with pytest.raises(TypeError, match="^argument 'max_pending_triggers'"):
        db.run_maintenance_cycle(max_pending_triggers=None)
    assert json.loads(db.last_maintenance_cycle()) == full


def test_maintenance_cycle_inside_a_host_transaction_reports_the_unsaved_report(db):
    import json

    before = db.run_maintenance_cycle(False, False, False, 64, False, False, False)
    conn = db._conn
    conn.execute("BEGIN")
    report = json.loads(db.run_maintenance_cycle(False, False, False, 64, False, False, False))
    conn.execute("ROLLBACK")
    assert len(report["errors"]) == 1
    assert report["errors"][0].startswith("report: database error: a transaction begun with raw SQL is open")
    assert db.last_maintenance_cycle() == before  # the earlier report stays stored


def test_draft_memories_from_summary():
    plain = open_engine()
    with pytest.raises(RuntimeError, match=exact(NO_EMBEDDER)):
        plain.draft_memories_from_summary("We picked a database. The team agreed on the schedule.")
    with pytest.raises(TypeError, match="^argument 'namespace'"):
        plain.draft_memories_from_summary("x", None)
    plain.close()
    db = native.Keldarium.with_default(":memory:")
    rids = db.draft_memories_from_summary("We picked postgres for the store. The team agreed to ship in May.")
    assert rids and all(db.get(r)["namespace"] == "default" and db.get(r)["domain"] == "general" for r in rids)
    db.close()


def test_draft_sent_again_after_back_pressure_records_each_fact_once(monkeypatch):
    """A host that meets "ingest queue full" sends the same call again, as the
    error asks: the facts drafted before the refusal must not be recorded
    twice. A small vector buffer, mostly filled by a batch, has no room for
    the six facts; however the background compactor runs meanwhile, each fact
    ends up stored once."""
    monkeypatch.setenv("KELDARIUM_DELTA_MAX", "8")
    db = native.Keldarium.with_default(":memory:")
    summary = ("We agreed to move the launch to the second week of March next year. "
               "The design review found two blocking faults in the storage layer today. "
               "Alice will own the migration plan and report back to the team on Friday. "
               "Bob asked for a second pair of eyes on the replication changes this week. "
               "The staging cluster ran out of disk twice while the load test was running. "
               "Nobody has yet answered the question about the licence of the parser code.")
    db.record_batch([{"text": f"filler {i}"} for i in range(5)])
    rids = as_a_host(lambda: db.draft_memories_from_summary(summary, namespace="team"), tries=100)
    texts = [r[0] for r in rows(db, "SELECT text FROM memories WHERE namespace = 'team' ORDER BY rid")]
    assert len(texts) == 6 and texts == [db.get(r)["text"] for r in rids]
    db.close()


def test_split_without_engine_embedder_reports_each_episode(db):
    db.record("A first sentence that is long enough. " * 50, embedding=axis(0))
    report = db.split_oversized_episodes(dry_run=False)
    assert report["episodes_scanned"] == 1 and report["episodes_split"] == 0
    assert report["errors"] and all(NO_EMBEDDER in e for e in report["errors"])


def test_auto_relate_relates_co_occurring_entities(db):
    db.relate("Alice", "Bob")
    db.relate("Carol", "Dave")
    db.record("Alice and Carol", embedding=axis(0))
    db.backfill_memory_entities()
    assert db.auto_relate()["edges_upserted"] == 0
    report = db.auto_relate(False, 10)
    assert report["dry_run"] is False and report["edges_upserted"] >= 1
    assert "co_occurs_with" in {e["rel_type"] for e in db.get_edges("Alice")}


# ---- conversation, tasks, knowledge gaps -----------------------------------------------------------------


def test_turns(db):
    for i in range(11):
        assert isinstance(db.record_turn("ns", "user", f"t{i}"), int)
    assert [t["content"] for t in db.recent_turns("ns", 20)] == [f"t{i}" for i in range(1, 11)]
    for i in range(3):
        db.record_turn("all", "user", f"a{i}", max_turns=0)
    db.record_turn("all", "user", "a3", 0)
    assert len(db.recent_turns("all", 100)) == 4
    assert db.recent_turns("empty") == [] and db.clear_turns("empty") == 0
    db.record_turn("", "user", "blank")
    assert db.recent_turns("   ")[-1]["content"] == "blank"
    assert db.recent_turns("default")[-1]["content"] == "blank"
    assert db.clear_turns("ns") == 10


# A write that fails inside record_turn: the trim of the ring buffer (a full
# disk, say, or another process holding the file's write lock past the busy
# timeout) or the insert itself.
FAILING_TURN_WRITES = ["DELETE", "INSERT"]


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("write", FAILING_TURN_WRITES)
def test_a_turn_whose_write_fails_is_not_kept(tmp_path, write, encrypted):
    db = native.Keldarium(str(tmp_path / "turns.db"), DIM, None, KEY if encrypted else None)
    for i in range(3):
        db.record_turn("chat", "user", f"turn {i}", max_turns=3)
    db._conn.execute(f"CREATE TEMP TRIGGER refuse_turn_write BEFORE {write} ON conversation_turns "
                     "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END")
    with pytest.raises(RuntimeError, match="refused by the test"):
        db.record_turn("chat", "user", "turn 3", max_turns=3)
    db._conn.execute("DROP TRIGGER refuse_turn_write")
    # Reported as failed, so nothing of it stays: the host's retry adds it once.
    assert [t["content"] for t in db.recent_turns("chat", 10)] == ["turn 0", "turn 1", "turn 2"]
    db.record_turn("chat", "user", "turn 3", max_turns=3)
    assert [t["content"] for t in db.recent_turns("chat", 10)] == ["turn 1", "turn 2", "turn 3"]
    db.close()


def test_tasks(db):
    with pytest.raises(TypeError, match="^argument 'priority'"):
        db.task_add("ns", "x", None)
    low = db.task_add("ns", "low one", "low")
    top = db.task_add("ns", "urgent", "critical", parent_id=low)
    mid = db.task_add(" ", "default one")
    assert db.task_get(mid)["priority"] == "medium" and db.task_get(mid)["namespace"] == "default"
    assert db.task_get(mid)["parent_id"] is None and db.task_get(top)["parent_id"] == low
    assert [t["id"] for t in db.task_list("ns")] == [top, low]
    before = db.task_get(low)["updated_at"]
    assert db.task_update(low) is False
    assert db.task_update(low, "done") is True and db.task_get(low)["updated_at"] >= before
    assert [t["id"] for t in db.task_list("ns", "done")] == [low]
    assert db.task_list("ns", None) == db.task_list("ns")
    assert db.task_delete(low) is True and db.task_delete(low) is False
    assert db.task_get(low) is None and db.task_update("nope", "x") is False


def test_knowledge_gaps_and_skill_outcomes(db):
    insert_gap(db, "often and poorly", 5, 0.1)
    insert_gap(db, "rare", 2, 0.1)
    insert_gap(db, "well answered", 9, 0.9)
    assert [g["query"] for g in db.knowledge_gaps()] == ["often and poorly"]
    assert [g["query"] for g in db.knowledge_gaps(2, 1)] == ["well answered", "often and poorly", "rare"]
    gap = db.knowledge_gaps()[0]
    assert gap["count"] == 5 and gap["avg_top_score"] == pytest.approx(0.1)
    assert db.skill_outcome_count() == 0


# ---- conflicts ---------------------------------------------------------------------------------------------


def test_conflict_reads(db):
    a = db.record("Tea is best", embedding=axis(0), namespace="n1")
    b = db.record("Coffee is best", embedding=axis(1), namespace="n1")
    insert_conflict(db, a, b, "c1")
    insert_conflict(db, a, b, "c2", status="resolved", entity=None)
    assert db.get_conflict("c1")["memory_a"] == a
    assert db.get_conflict("nope") is None
    assert {c["conflict_id"] for c in db.get_conflicts()} == {"c1", "c2"}
    assert [c["conflict_id"] for c in db.get_conflicts(status="open")] == ["c1"]
    assert [c["conflict_id"] for c in db.get_conflicts(entity="Alice")] == ["c1"]
    assert db.get_conflicts(namespace="other") == [] and len(db.get_conflicts(namespace="n1")) == 2
    assert db.get_conflicts(limit=0) == []


def test_conflict_resolution(db):
    a = db.record("Alice likes tea", embedding=axis(0))
    b = db.record("Alice likes coffee", embedding=axis(1))
    insert_conflict(db, a, b, "c1")
    insert_conflict(db, a, b, "c2")
    insert_conflict(db, a, b, "c3")
    result = db.resolve_conflict("c1", "keep_both")
    assert result == {"conflict_id": "c1", "strategy": "keep_both", "winner_rid": None, "loser_tombstoned": False,
                      "new_memory_rid": None}
    with pytest.raises(RuntimeError, match="^memory not found: conflict: nope$"):
        db.resolve_conflict("nope", "keep_a")
    assert db.resolve_conflict("c2", "keep_a", a, resolution_note="a wins")["loser_tombstoned"] is True
    assert db.get_conflict("c2")["resolution_note"] == "a wins"
    assert db.dismiss_conflict("c3", "not a real conflict") is None
    assert db.get_conflict("c3")["status"] == "dismissed"
    assert db.dismiss_conflict("nope") is None
    assert db.scan_conflicts() == []


KEEP_A_FORGOTTEN_SIDE = [
    # which side was forgotten before the resolution; the outcome (None: refused, nothing changes)
    ("the winner", "a", None),
    ("the loser", "b", "resolved"),
    ("both", "ab", "resolved"),
]


@pytest.mark.parametrize("what,forgotten,outcome", KEEP_A_FORGOTTEN_SIDE, ids=[c[0] for c in KEEP_A_FORGOTTEN_SIDE])
def test_keeping_a_memory_of_a_conflict_after_a_forget(db, what, forgotten, outcome):
    pair = {"a": db.record("Alice lives in Paris", embedding=axis(0)),
            "b": db.record("Alice lives in Rome", embedding=axis(1))}
    insert_conflict(db, pair["a"], pair["b"], "c1")
    for side in forgotten:
        db.forget(pair[side])
    ops = len(db.extract_ops_since())
    if outcome is None:
        with pytest.raises(RuntimeError, match=exact(
                f"sync error: winner {pair['a']} of conflict c1 is forgotten; keeping it would forget both memories")):
            db.resolve_conflict("c1", "keep_a")
        assert db.get(pair["b"])["consolidation_status"] == "active"
        assert db.get_conflict("c1")["status"] == "open" and len(db.extract_ops_since()) == ops
    else:
        assert db.resolve_conflict("c1", "keep_a")["winner_rid"] == pair["a"]
        assert db.get_conflict("c1")["status"] == outcome
        assert db.get(pair["b"])["consolidation_status"] == "tombstoned"
    assert db.get(pair["a"])["consolidation_status"] == ("tombstoned" if "a" in forgotten else "active")


def test_burn_down_never_lets_a_forgotten_memory_win(db):
    old = db.record("Alice lives in Paris", embedding=axis(0))
    time.sleep(0.002)
    new = db.record("Alice lives in Rome", embedding=axis(1))
    insert_conflict(db, old, new, "c1")
    db._conn.execute("UPDATE conflicts SET detection_reason = ?1 WHERE conflict_id = 'c1'", (
        "Memories sharing entity 'Alice' contradict via place substitution: {paris} vs {rome}: similarity=80%, "
        "word_overlap=60%",))
    assert db.forget(new)
    report = db.auto_resolve_conflicts(False)
    assert (report["auto_resolved"], report["routed_to_operator"], report["errors"]) == (0, 1, [])
    assert db.get(old)["consolidation_status"] == "active" and db.get_conflict("c1")["status"] == "open"


# Two pairs of memories about one person, close in meaning and worded apart:
# the shared-entity scan finds a conflict in each and quotes the differing
# words in its reason.
CONTRADICTIONS = [("Dana parks at Quillhaven.", "Dana parks at Marbleport."),
                  ("Maya took the quillwort ferry in June.", "Maya took the marbleflax ferry in March.")]


def contradicting_engine(encrypted):
    db = native.Keldarium(":memory:", 64, None, KEY if encrypted else None)
    for k, pair in enumerate(CONTRADICTIONS):
        for text, (x, y) in zip(pair, ((1.0, 0.0), (0.9, 0.4358898943540674))):
            v = [0.0] * 64
            v[20 + k], v[40 + k] = x, y
            db.record(text, embedding=v, importance=0.8)
    # The scan reads the entities the background work derives.
    deadline = time.monotonic() + 60
    while db._conn.execute("SELECT COUNT(*) AS n FROM oplog WHERE applied = 0").fetchall()[0]["n"]:
        assert time.monotonic() < deadline, "the derivations did not finish"
        time.sleep(0.01)
    return db


def open_conflict_view(db):
    digest = json.loads(db.session_digest())
    return ({c["conflict_id"] for c in db.get_conflicts(status="open")}, db.stats()["open_conflicts"],
            {c["conflict_id"] for c in digest["open_conflicts"]}, digest["open_conflict_count"])


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("side", ["memory_a", "memory_b"])
def test_an_open_conflict_about_a_forgotten_memory_is_no_longer_listed_as_open(encrypted, side):
    db = contradicting_engine(encrypted)
    db.scan_conflicts()
    found = db.get_conflicts(status="open")
    assert len(found) == 2
    [dana] = [c for c in found if c["entity"] == "Dana"]
    assert "quillhaven" in dana["detection_reason"]
    everything = {c["conflict_id"] for c in found}
    assert open_conflict_view(db) == (everything, 2, everything, 2)
    assert db.forget(dana[side])
    rest = everything - {dana["conflict_id"]}
    assert open_conflict_view(db) == (rest, 1, rest, 1)
    # The history and a look-up by id still show it as it stands, and the
    # burn-down still loads it, to close it when the forgotten one lost.
    assert dana in db.get_conflicts()
    assert db.get_conflict(dana["conflict_id"]) == dana
    assert db.auto_resolve_conflicts(dry_run=True)["open_before"] == 2
    # A replica lists the same whichever of the forget, the memories and the
    # detection reaches it first.
    ops = db.extract_ops_since()
    for order in (ops, ops[::-1]):
        replica = native.Keldarium(":memory:", 64, None, None if encrypted else KEY)
        for op in order:
            replica.apply_ops([op])
        assert open_conflict_view(replica)[:2] == (rest, 1)
        replica.close()
    db.close()


def test_reclassify_and_burn_down(db):
    a = db.record("Alice lives in Paris", embedding=axis(0))
    b = db.record("Alice lives in Rome", embedding=axis(1))
    insert_conflict(db, a, b, "c1")
    result = db.reclassify_conflict("c1", "minor")
    assert (result["conflict_id"], result["old_type"], result["new_type"]) == ("c1", "preference", "minor")
    assert all(list(m) == ["token", "category_name", "is_new"] for m in result["learned_members"])
    with pytest.raises(RuntimeError, match="^memory not found: conflict: nope$"):
        db.reclassify_conflict("nope", "minor")
    # The burn-down settles only a conflict whose detection names the swap.
    assert db.auto_resolve_conflicts()["routed_to_operator"] == 1
    db._conn.execute("UPDATE conflicts SET detection_reason = ?1 WHERE conflict_id = 'c1'", (
        "Memories sharing entity 'Alice' contradict via place substitution: {paris} vs {rome}: similarity=80%, "
        "word_overlap=60%",))
    report = db.auto_resolve_conflicts()
    assert report["dry_run"] is True and report["open_before"] == 1 and report["auto_resolved"] == 1
    assert db.get_conflict("c1")["status"] == "open"
    assert db.auto_resolve_conflicts(False)["auto_resolved"] == 1
    assert db.get_conflict("c1")["status"] != "open"
