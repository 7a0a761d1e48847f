"""A caller's mistake through the whole surface of `Keldarium`: an unknown
id or name, a NaN where a number is clamped, a search text longer than
SQLite's pattern limit. Each is refused with a text that names what was
wrong (never the database's own words) and leaves every row and the
operation log as they were; a value the method accepts keeps working."""

import math
import re

import pytest

import _keldarium_native as native
from memory_support import axis, open_engine, rows
from rest_support import insert_conflict

NAN = float("nan")

# What a refused call must leave alone. The background workers only read the
# memories and write entities, so those stay out of the comparison.
WATCHED = [
    "SELECT rid, text, importance, certainty, valence, last_access, consolidation_status, metadata "
    "FROM memories ORDER BY rid",
    "SELECT op_type, target_rid, payload FROM oplog ORDER BY rowid",
    "SELECT session_id, status, ended_at, summary FROM sessions ORDER BY session_id",
    "SELECT trait_name, score, updated_at FROM personality_traits ORDER BY trait_name",
    "SELECT name, status FROM substitution_categories ORDER BY name",
    "SELECT category_id, token_normalized, confidence FROM substitution_members ORDER BY category_id, token_normalized",
]


def state(db):
    return [rows(db, sql) for sql in WATCHED]


@pytest.fixture
def db():
    engine = open_engine()
    engine.session_start("default", "c")
    engine.record("brew tea", embedding=axis(0))
    engine.relate("Alice", "Bob")
    yield engine
    engine.close()


def procedure(db):
    return db.record_procedural("brew tea slowly", embedding=axis(1))


def nothing(db):
    return None


def conflict(db):
    a = db.record("Alice likes tea", embedding=axis(5))
    b = db.record("Alice dislikes tea", embedding=axis(6))
    return insert_conflict(db, a, b)


def dismissed_conflict(db):
    cid = conflict(db)
    db.dismiss_conflict(cid, "noise")
    return cid


def unembedded(db):
    """A memory received from a peer, which an engine without an embedder
    keeps without a vector."""
    peer = open_engine()
    rid = peer.record("received before any embedder", embedding=axis(7))
    db.apply_ops(peer.extract_ops_since())
    peer.close()
    return rid


# (case, set-up run before the snapshot, call given what the set-up returned,
# exception, start of the message)
REFUSED = [
    ("entity_profile of an unknown entity", nothing, lambda db, _: db.entity_profile("Nobody"),
     RuntimeError, "memory not found: entity: Nobody"),
    ("entity_profile of an unknown entity in a namespace", nothing,
     lambda db, _: db.entity_profile("Nobody", 30.0, "ns"), RuntimeError, "memory not found: entity: Nobody"),
    # the whole id is quoted back, past a NUL that a C string would end at
    ("correct of an id holding a NUL", nothing, lambda db, _: db.correct("a\x00b", "why", new_text="x"),
     RuntimeError, "memory not found: memory: a\x00b"),
    ("entity_profile of a name holding a NUL", nothing, lambda db, _: db.entity_profile("Alice\x00Bob"),
     RuntimeError, "memory not found: entity: Alice\x00Bob"),
    ("session_end of an unknown session", nothing, lambda db, _: db.session_end("no-such-session", "done"),
     RuntimeError, "memory not found: session: no-such-session"),
    ("session_end of a memory id", lambda db: db.list_memories()["memories"][0]["rid"],
     lambda db, rid: db.session_end(rid), RuntimeError, "memory not found: session: "),
    # a memory that has no vector yet has nothing to move to the cold tier
    ("archive of a memory without a vector", unembedded, lambda db, rid: db.archive(rid),
     RuntimeError, "invalid input: archive: memory "),
    # a blank name is no entity that a text could mention
    ("relate with an empty src", nothing, lambda db, _: db.relate("", "Bob"),
     RuntimeError, "invalid input: relate: src must not be blank"),
    ("relate with a white-space src", nothing, lambda db, _: db.relate(" \t\u3000", "Bob", "knows"),
     RuntimeError, "invalid input: relate: src must not be blank"),
    ("relate with a blank dst", nothing, lambda db, _: db.relate("Alice", "\n\u00a0"),
     RuntimeError, "invalid input: relate: dst must not be blank"),
    ("set_personality_trait NaN", nothing, lambda db, _: db.set_personality_trait("warmth", NAN),
     RuntimeError, "invalid input: set_personality_trait: score must be a number, got nan"),
    ("reinforce_procedural NaN", procedure, lambda db, rid: db.reinforce_procedural(rid, NAN),
     RuntimeError, "invalid input: reinforce_procedural: outcome must be a number, got nan"),
    ("record_procedural NaN effectiveness", nothing,
     lambda db, _: db.record_procedural("brew tea hot", embedding=axis(2), effectiveness=NAN),
     RuntimeError, "invalid input: record_procedural: effectiveness must be a number, got nan"),
    ("learn_category_members confidence above one", nothing,
     lambda db, _: db.learn_category_members("drinks", [("tea", 0.5), ("coffee", 1.5)]),
     RuntimeError, "invalid input: learn_category_members: members[1]: confidence must be between 0 and 1, got 1.5"),
    ("link_memory_entity with a blank name", lambda db: db.list_memories()["memories"][0]["rid"],
     lambda db, rid: db.link_memory_entity(rid, "\u3000"),
     RuntimeError, "invalid input: link_memory_entity: entity_name must not be blank"),
    ("learn_category_members with a blank category name", nothing,
     lambda db, _: db.learn_category_members(" ", [("tea", 0.5)]),
     RuntimeError, "invalid input: learn_category_members: category_name must not be blank"),
    ("learn_category_members with a blank token", nothing,
     lambda db, _: db.learn_category_members("drinks", [("tea", 0.5), ("\u2002", 0.5), ("coffee", 1.5)]),
     RuntimeError, "invalid input: learn_category_members: members[1]: token must not be blank"),
    # a blank merged text would forget both memories for an empty one
    ("resolve_conflict merge with an empty text", conflict,
     lambda db, cid: db.resolve_conflict(cid, "merge", new_text=""),
     RuntimeError, "sync error: merge strategy requires new_text"),
    ("resolve_conflict merge with a blank text", conflict,
     lambda db, cid: db.resolve_conflict(cid, "merge", new_text=" \n\u3000"),
     RuntimeError, "sync error: merge strategy requires new_text"),
    ("resolve_conflict merge with a text drawn as nothing", conflict,
     lambda db, cid: db.resolve_conflict(cid, "merge", new_text="\u200b\u2060 \ufeff"),
     RuntimeError, "sync error: merge strategy requires new_text"),
    # a NaN threshold, window or age would match nothing (or filter nothing) without a word
    ("recall NaN certainty_min", nothing, lambda db, _: db.recall(query_embedding=axis(0), certainty_min=NAN),
     RuntimeError, "invalid input: recall: certainty_min must be a number, got nan"),
    ("recall_with_links NaN time window", nothing,
     lambda db, _: db.recall_with_links(query_embedding=axis(0), time_window=(NAN, 1e12)),
     RuntimeError, "invalid input: recall: time_window start must be a number, got nan"),
    ("recall_with_response NaN time window end", nothing,
     lambda db, _: db.recall_with_response(query_embedding=axis(0), time_window=(0.0, NAN)),
     RuntimeError, "invalid input: recall: time_window end must be a number, got nan"),
    ("stale NaN days", nothing, lambda db, _: db.stale(days=NAN),
     RuntimeError, "invalid input: stale: days must be a number, got nan"),
    ("upcoming NaN days", nothing, lambda db, _: db.upcoming(NAN),
     RuntimeError, "invalid input: upcoming: days must be a number, got nan"),
    ("entity_profile NaN days", nothing, lambda db, _: db.entity_profile("Alice", NAN),
     RuntimeError, "invalid input: entity_profile: days must be a number, got nan"),
    ("session_abandon_stale NaN age", nothing, lambda db, _: db.session_abandon_stale(NAN),
     RuntimeError, "invalid input: session_abandon_stale: max_age_hours must be a number, got nan"),
    ("decay NaN threshold", nothing, lambda db, _: db.decay(NAN),
     RuntimeError, "invalid input: decay: threshold must be a number, got nan"),
    ("knowledge_gaps NaN score", nothing, lambda db, _: db.knowledge_gaps(max_avg_top_score=NAN),
     RuntimeError, "invalid input: knowledge_gaps: max_avg_top_score must be a number, got nan"),
    ("think with a NaN setting, before any pass", nothing,
     lambda db, _: db.think({"consolidation_sim_threshold": NAN, "min_active_memories": 0}),
     RuntimeError, "invalid input: think: consolidation_sim_threshold must be a number, got nan"),
    ("consolidate NaN similarity", nothing, lambda db, _: native.consolidate(db, sim_threshold=NAN),
     RuntimeError, "invalid input: consolidation: sim_threshold must be a number, got nan"),
    ("find_consolidation_candidates NaN window", nothing,
     lambda db, _: native.find_consolidation_candidates(db, time_window_days=NAN),
     RuntimeError, "invalid input: consolidation: time_window_days must be a number, got nan"),
    ("check_all_triggers NaN importance", nothing, lambda db, _: native.check_all_triggers(db, NAN),
     RuntimeError, "invalid input: decay triggers: importance_threshold must be a number, got nan"),
    # a value inside an argument is named by its place, one at the top by its argument
    ("record_batch item of the wrong type", nothing,
     lambda db, _: db.record_batch([{"text": "a", "embedding": axis(3)},
                                    {"text": "b", "embedding": axis(4), "namespace": None}]),
     TypeError, "inputs[1]: namespace: must be str, not NoneType"),
    ("record_with_links link of the wrong type", nothing,
     lambda db, _: db.record_with_links("c", [{"target_rid": "x", "link_type": 7}], embedding=axis(3)),
     TypeError, "links[0]: link_type: must be str, not int"),
    ("session_start metadata with a key that is not str", nothing,
     lambda db, _: db.session_start("other", "c", {"deep": {1: 2}}),
     TypeError, "argument 'metadata': dict keys must be str, not int"),
    ("correct metadata_merge with a key that is not str", lambda db: db.list_memories()["memories"][0]["rid"],
     lambda db, rid: db.correct(rid, "why", metadata_merge={(1,): 2}),
     TypeError, "argument 'metadata_merge': dict keys must be str, not tuple"),
]


@pytest.mark.parametrize("setup, call, error, message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_a_refused_call_names_the_mistake_and_writes_nothing(db, setup, call, error, message):
    given = setup(db)
    before = state(db)
    with pytest.raises(error) as raised:
        call(db, given)
    assert str(raised.value).startswith(message)
    assert not re.search(r"database error|no rows|constraint", str(raised.value))
    assert state(db) == before


# A call that finds nothing to change answers as it always does, changes
# nothing and sends nothing to the peers.
UNCHANGED = [
    # the peers were sent a dismissal of a conflict this engine never had
    ("dismiss_conflict of an unknown conflict", nothing, lambda db, _: db.dismiss_conflict("no-such-conflict"), None),
    ("dismiss_conflict of a dismissed conflict", dismissed_conflict,
     lambda db, cid: db.dismiss_conflict(cid, "again"), None),
    ("dismiss_conflict of a resolved conflict", lambda db: db.resolve_conflict(conflict(db), "keep_both")["conflict_id"],
     lambda db, cid: db.dismiss_conflict(cid), None),
    ("evict passes over a memory without a vector", unembedded, lambda db, rid: db.evict(1), []),
]


@pytest.mark.parametrize("setup, call, answer", [c[1:] for c in UNCHANGED], ids=[c[0] for c in UNCHANGED])
def test_a_call_with_nothing_to_change_writes_nothing(db, setup, call, answer):
    given = setup(db)
    before = state(db)
    assert call(db, given) == answer
    assert state(db) == before


def test_no_blank_entity_is_made(db):
    for src, dst in [("", "Bob"), ("Alice", " "), ("\u2003", "\t")]:
        with pytest.raises(RuntimeError, match="^invalid input: relate: "):
            db.relate(src, dst)
    rid = db.list_memories()["memories"][0]["rid"]
    graph = db.stats()["graph_index_entities"]
    for name in ("", " \n"):
        with pytest.raises(RuntimeError, match="^invalid input: link_memory_entity: "):
            db.link_memory_entity(rid, name)
    assert sorted(e["name"] for e in db.search_entities()) == ["Alice", "Bob"]
    assert [e["dst"] for e in db.get_edges("Alice")] == ["Bob"]
    assert db.stats()["graph_index_entities"] == graph
    assert rows(db, "SELECT entity_name FROM memory_entities WHERE TRIM(entity_name) = ''") == []


# A number a clamping method takes is clamped, infinities included; only
# NaN, which has no place in [0, 1], is refused. An infinite threshold or age
# is a number like any other.
CLAMPED = [
    ("set_personality_trait inf", lambda db: db.set_personality_trait("warmth", math.inf),
     lambda db: [t["score"] for t in db.get_personality()["traits"] if t["trait_name"] == "warmth"], [1.0]),
    ("set_personality_trait -inf", lambda db: db.set_personality_trait("warmth", -math.inf),
     lambda db: [t["score"] for t in db.get_personality()["traits"] if t["trait_name"] == "warmth"], [0.0]),
    ("reinforce_procedural inf", lambda db: db.reinforce_procedural(procedure(db), math.inf),
     lambda db: [m["importance"] for m in db.list_memories(memory_type="procedural")["memories"]], [1.0]),
    ("reinforce_procedural -inf", lambda db: db.reinforce_procedural(procedure(db), -math.inf),
     lambda db: [m["importance"] for m in db.list_memories(memory_type="procedural")["memories"]], [0.0]),
]


@pytest.mark.parametrize("call, read, expected", [c[1:] for c in CLAMPED], ids=[c[0] for c in CLAMPED])
def test_an_infinite_number_is_clamped(db, call, read, expected):
    assert call(db) is True
    assert read(db) == expected


# (case, call, what it answers)
INFINITE = [
    ("recall certainty_min -inf keeps all", lambda db: len(db.recall(query_embedding=axis(0), certainty_min=-math.inf)), 1),
    ("recall certainty_min inf keeps none", lambda db: len(db.recall(query_embedding=axis(0), certainty_min=math.inf)), 0),
    ("recall over all time", lambda db: len(db.recall(query_embedding=axis(0), time_window=(-math.inf, math.inf))), 1),
    ("stale with no age", lambda db: db.stale(days=math.inf), []),
    ("decay above every memory", lambda db: len(db.decay(math.inf)), 1),
    ("abandon sessions of any age", lambda db: db.session_abandon_stale(-math.inf), 1),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in INFINITE], ids=[c[0] for c in INFINITE])
def test_an_infinite_threshold_is_a_number(db, call, expected):
    assert call(db) == expected


LIKE_LIMIT = 50000  # SQLite's default longest LIKE pattern, in bytes

# (case, entity names, search pattern, names found)
LONG_SEARCHES = [
    ("a long name by its whole self", ["Ada" * 20000], "ada" * 20000, ["Ada" * 20000]),
    ("a long name by a long part of it", ["Ada" * 20000], "Ada" * 17000, ["Ada" * 20000]),
    ("nothing for a long text no name holds", ["Ada" * 20000], "x" * (LIKE_LIMIT + 1), []),
    ("wildcard characters stay literal", ["under_score"], "_" * (LIKE_LIMIT // 2), []),
    ("a short search still works beside it", ["Ada" * 20000, "Grace"], "grace", ["Grace"]),
]


@pytest.mark.parametrize("names, pattern, found", [c[1:] for c in LONG_SEARCHES], ids=[c[0] for c in LONG_SEARCHES])
def test_search_entities_past_the_pattern_limit(names, pattern, found):
    db = open_engine()
    for name in names:
        db.relate(name, "Bob")
    assert [e["name"] for e in db.search_entities(pattern)] == found
    assert [e["name"] for e in db.search_entities(pattern, entity_type="unknown")] == found
    db.close()
