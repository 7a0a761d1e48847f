"""Default maintenance over true facts about people: the conflict burn-down
forgets a memory only when a later memory contradicts it by a recognised
substitution, and true contradictions still reach the operator or the
burn-down. Resolving a conflict is one unit, also when the process dies in
the middle of it."""

import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import _keldarium_native as native
import pytest

from memory_support import as_a_host, axis, rows

CAROL = [
    "Carol lives in Lisbon.",
    "Carol works at Initech as an engineer.",
    "Carol likes ramen for dinner.",
    "The weekly sync with Carol is on Friday morning.",
    "Carol's daughter starts school in September.",
    "Carol is allergic to peanuts.",
]

PEOPLE = ["Alice", "Bruno", "Dmitri", "Elena", "Farid", "Greta", "Hiro", "Ines", "Jonas", "Kemal", "Lena", "Marta"]
CITIES = ["Tokyo", "Berlin", "Madrid", "Oslo", "Cairo", "Lima", "Seoul", "Dublin", "Prague", "Quito", "Nairobi",
          "Perth", "Porto", "Riga"]
FACTS = [
    "{p} works at {org} as a {job}.",
    "{p} likes {food} for lunch.",
    "{p} plays {sport} on weekends.",
    "{p} has a dog called {pet}.",
    "{p} is allergic to {allergen}.",
    "{p}'s birthday is in {month}.",
    "{p} drives a {colour} car.",
    "{p} speaks {language} at home.",
    "{p} reads {genre} novels before bed.",
    "{p} studied {subject} at university.",
    "{p} prefers tea over coffee in the {daypart}.",
    "{p} grows {plant} on the balcony.",
    "{p}'s sister is a {job}.",
    "{p} takes the {transport} to the office.",
    "{p} volunteers at the {place} every month.",
    "The project review with {p} is on {weekday} afternoon.",
    "{p} collects old {collectible}.",
    "{p} wants to visit {city} next year.",
    "{p} plays the {instrument} in a band.",
    "{p} keeps a journal about {topic}.",
    "{p} runs five kilometres before breakfast.",
    "{p} mentors two junior colleagues.",
    "{p} bakes {bread} bread on Sundays.",
]
WORDS = {
    "org": ["Initech", "Globex", "Umbrella", "Hooli", "Vandelay", "Stark"],
    "job": ["engineer", "designer", "nurse", "teacher", "pilot", "chemist"],
    "food": ["ramen", "salad", "curry", "tacos", "soup", "sushi"],
    "sport": ["tennis", "football", "chess", "squash", "volleyball"],
    "pet": ["Rex", "Bella", "Max", "Luna", "Otto"],
    "allergen": ["peanuts", "pollen", "shellfish", "cats"],
    "month": ["March", "July", "October", "January"],
    "colour": ["red", "blue", "green", "silver"],
    "language": ["Portuguese", "Turkish", "Japanese", "Greek"],
    "genre": ["crime", "fantasy", "history", "poetry"],
    "subject": ["physics", "law", "biology", "music"],
    "daypart": ["morning", "evening"],
    "plant": ["tomatoes", "basil", "lemons", "peppers"],
    "transport": ["tram", "bus", "ferry", "train"],
    "place": ["library", "shelter", "food bank", "hospital"],
    "weekday": ["Monday", "Tuesday", "Thursday"],
    "collectible": ["maps", "stamps", "coins", "records"],
    "city": CITIES,
    "instrument": ["cello", "drums", "flute", "guitar"],
    "topic": ["birds", "dreams", "travel", "cooking"],
    "bread": ["rye", "sourdough", "corn", "olive"],
}


def wait_materialized(db):
    """The background extraction (entities, links, relations) of every
    memory recorded so far, awaited."""
    deadline = time.monotonic() + 60
    while rows(db, "SELECT COUNT(*) FROM oplog WHERE applied = 0") != [(0,)]:
        assert time.monotonic() < deadline, "extraction did not finish"
        time.sleep(0.01)


def facts_about(person, rng):
    values = {k: rng.choice(v) for k, v in WORDS.items()}
    return [t.format(p=person, **values) for t in FACTS]


def carol_store(path):
    """The six Carol facts alone: nothing to contradict."""
    db = native.Keldarium.with_default(path)
    for text in CAROL:
        db.record(text)
    wait_materialized(db)
    return db, []


def build_store(path):
    """The six Carol facts, a few hundred facts about a dozen people, where
    each lives, then some of them moving house: (the engine, [(old rid, new
    rid, whether the new text only swaps the place)])."""
    rng = random.Random(31)
    db = native.Keldarium.with_default(path)
    for text in CAROL:
        as_a_host(lambda: db.record(text))
    facts = [f for p in PEOPLE for f in facts_about(p, rng)]
    rng.shuffle(facts)
    for text in facts:
        as_a_host(lambda: db.record(text))
    homes = {p: rng.choice(CITIES) for p in PEOPLE}
    for p in PEOPLE:
        as_a_host(lambda: db.record(f"{p} lives in {homes[p]}."))
    moves = []
    for i, p in enumerate(PEOPLE[:6]):
        old = rows(db, "SELECT rid FROM memories WHERE text = ?1", (f"{p} lives in {homes[p]}.",))[0][0]
        new_city = rng.choice([c for c in CITIES if c != homes[p]])
        # Two restate the fact with the place swapped; the others say more.
        restated = i < 2
        text = f"{p} lives in {new_city}." if restated else f"{p} moved and lives in {new_city}."
        moves.append((old, as_a_host(lambda: db.record(text)), restated))
    wait_materialized(db)
    return db, moves


def conflicts_of(db, rid):
    return [c for c in db.get_conflicts(limit=10000) if rid in (c["memory_a"], c["memory_b"])]


def names_substitution(reason):
    return (" contradict via " in reason or " has conflicting " in reason
            or reason.startswith(("Claim conflict: ", "Polarity contradiction: ")))


@pytest.mark.parametrize("store", [carol_store, build_store], ids=["carol", "people"])
def test_default_maintenance_forgets_only_contradicted_memories(tmp_path, store):
    db, moves = store(str(tmp_path / "people.db"))
    try:
        created = dict(rows(db, "SELECT rid, created_at FROM memories"))
        texts = dict(rows(db, "SELECT rid, text FROM memories"))
        for _ in range(10):
            report = json.loads(db.run_maintenance_cycle())
            assert report["errors"] == []

        forgotten = [r for (r,) in rows(db, "SELECT rid FROM memories WHERE consolidation_status = 'tombstoned'")]
        for rid in forgotten:
            # Each forgotten memory lost a resolved conflict, named by its
            # substitution, to a memory recorded after it.
            evidence = [c for c in conflicts_of(db, rid) if c["status"] == "resolved" and c["winner_rid"] != rid
                        and names_substitution(c["detection_reason"])
                        and created.get(c["winner_rid"], 0) >= created[rid]]
            assert evidence, f"forgotten without evidence: {texts[rid]!r}"
        for text in CAROL:
            assert rows(db, "SELECT consolidation_status FROM memories WHERE text = ?1", (text,)) != [("tombstoned",)]

        # Every link the data calls for is counted, also when it is there
        # already, so the graph is rebuilt from them.
        assert report["entities_linked"] > 0
        # No conflict pairs a memory with itself.
        assert rows(db, "SELECT COUNT(*) FROM conflicts WHERE memory_a = memory_b") == [(0,)]
        # People named side by side (auto-relate's co-occurrences) contradict nothing.
        assert rows(db, "SELECT COUNT(*) FROM conflicts WHERE rel_type = 'co_occurs_with'") == [(0,)]
        # Every move reaches the operator (an open conflict) or the burn-down
        # (a resolution in favour of the newer memory); the old home is never
        # kept over the new one.
        # A move restated with only the place swapped is settled by the
        # burn-down for the newer memory.
        for old, new, restated in moves:
            pair = [c for c in conflicts_of(db, old) if new in (c["memory_a"], c["memory_b"])]
            assert pair, f"move not detected: {texts[old]!r} -> {texts[new]!r}"
            for c in pair:
                assert c["status"] == "open" or c["winner_rid"] == new, c
            if restated:
                assert any(c["status"] == "resolved" for c in pair), pair
                assert rows(db, "SELECT consolidation_status FROM memories WHERE rid = ?1", (old,)) == [("tombstoned",)]
    finally:
        db.close()


# Two agents sharing one file, each in its own namespace, telling different
# (and some the same) things about the same people.
AGENT_FACTS = {
    "alice": ["Dana lives in Lisbon.", "Dana works at Acme Corp.",
              "My favourite cloud provider for the billing service is AWS.",
              "The quarterly review with Dana is on Monday.", "Dana likes green tea."],
    "bob": ["Dana lives in Porto.", "Dana works at Acme Corp.", "Dana works at Globex.",
            "My favourite cloud provider for the billing service is GCP.",
            "The quarterly review with Dana is on Thursday.", "Dana likes green tea."],
}


@pytest.mark.parametrize("key", [None, bytes(range(32))], ids=["plain", "encrypted"])
def test_namespaces_never_contradict_each_other(tmp_path, key):
    db = native.Keldarium(str(tmp_path / "agents.db"), 64, None, key)
    try:
        ns_of = {}
        for ns, texts in AGENT_FACTS.items():
            for text in texts:
                ns_of[db.record(text, namespace=ns)] = ns
        wait_materialized(db)
        for _ in range(3):
            assert json.loads(db.run_maintenance_cycle())["errors"] == []
        db.think({"extract_attribute_claims": True})
        assert db.scan_conflicts() == []
        ns_of.update(rows(db, "SELECT rid, namespace FROM memories"))
        for c in db.get_conflicts(limit=1000):
            assert ns_of[c["memory_a"]] == ns_of[c["memory_b"]], c
        for t in db.get_trigger_history(limit=1000):
            assert len({ns_of[r] for r in t["source_rids"]}) <= 1, t
        assert rows(db, "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'tombstoned'") == [(0,)]
        for ns in AGENT_FACTS:
            for hit in db.recall("Where does Dana live and work?", top_k=5, namespace=ns):
                warned = [why.split(" with ")[1].split(" ")[0] for why in hit["why_retrieved"] if "conflict" in why]
                assert all(ns_of[other] == ns for other in warned), hit["why_retrieved"]
        # Within one namespace a move is still a contradiction.
        moved = db.record("Dana lives in Madrid.", namespace="alice")
        wait_materialized(db)
        db.think()
        lisbon = next(r for r, ns in ns_of.items() if ns == "alice" and db.get(r)["text"] == "Dana lives in Lisbon.")
        assert any({lisbon, moved} == {c["memory_a"], c["memory_b"]} for c in db.get_conflicts(limit=1000))
    finally:
        db.close()


def test_claim_scan_skips_self_pairs_and_forgotten_memories():
    db = native.Keldarium.with_default(":memory:")
    try:
        acme = db.record("Alice works at Acme Corp.")
        globex = db.record("Alice works at Globex.")
        wait_materialized(db)
        db.forget(acme)
        # Read as two employers: works_at Initech and works_at March.
        joined = db.record("Alice joined Initech in March.")
        wait_materialized(db)
        assert rows(db, "SELECT dst FROM edges WHERE source_memory_rid = ?1 ORDER BY dst", (joined,)) == [
            ("Initech",), ("March",)]
        db.think()
        conflicts = db.get_conflicts(limit=100)
        pairs = {frozenset((c["memory_a"], c["memory_b"])) for c in conflicts}
        assert all(c["memory_a"] != c["memory_b"] for c in conflicts)
        assert all(acme not in p for p in pairs)
        # The two live employers still meet.
        assert frozenset((globex, joined)) in pairs
    finally:
        db.close()


def test_entity_search_is_literal_and_backfill_counts_every_match():
    db = native.Keldarium.with_default(":memory:")
    try:
        for name in ("50% off", "500 club", "snake_case", "snakeXcase"):
            db.relate(name, "Carol")
        cases = [("%", ["50% off"]), ("50%", ["50% off"]), ("50", ["50% off", "500 club"]), ("_", ["snake_case"]),
                 ("e_c", ["snake_case"]), ("CAROL", ["Carol"])]
        for pattern, names in cases:
            assert sorted(e["name"] for e in db.search_entities(pattern)) == sorted(names), pattern
        db.record("Carol met the snake_case fans.")
        first = db.backfill_memory_entities()
        assert first >= 1
        assert db.backfill_memory_entities() == first
    finally:
        db.close()


# ---- a resolution is one unit ----------------------------------------------------------------------

STRATEGIES = ["keep_a", "keep_b", "merge"]

RESOLVER = textwrap.dedent("""
    import sys
    import _keldarium_native as native
    db = native.Keldarium(sys.argv[1], 8, None, None)
    open_ids = [c["conflict_id"] for c in db.get_conflicts(status="open", limit=10000)]
    print("ready", flush=True)
    for cid in sorted(open_ids):
        strategy = {strategies}[int(cid[1:]) % 3]
        db.resolve_conflict(cid, strategy, new_text="merged " + cid if strategy == "merge" else None)
    db.close()
""").format(strategies=STRATEGIES)


def resolution_state(path, n):
    """Per conflict: its status, its "conflict_resolve" operations, the state
    of its two memories and the merged memories written for it."""
    import sqlite3
    con = sqlite3.connect(path)
    try:
        status = {m: s for m, s in con.execute("SELECT rid, consolidation_status FROM memories")}
        out = {}
        for i in range(n):
            cid = f"c{i}"
            st, a, b = con.execute("SELECT status, memory_a, memory_b FROM conflicts WHERE conflict_id = ?",
                                   (cid,)).fetchone()
            ops = con.execute("SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_resolve' AND target_rid = ?",
                              (cid,)).fetchone()[0]
            forgets = con.execute("SELECT COUNT(*) FROM oplog WHERE op_type = 'forget' AND target_rid IN (?, ?)",
                                  (a, b)).fetchone()[0]
            merged = [s for (s,) in con.execute(
                "SELECT consolidation_status FROM memories WHERE json_extract(metadata, '$.conflict_id') = ?",
                (cid,))]
            out[cid] = (st, ops, status[a], status[b], forgets, merged)
        return out
    finally:
        con.close()


def test_killed_resolutions_are_untouched_or_complete(tmp_path):
    path = str(tmp_path / "resolve.db")
    n = 90
    db = native.Keldarium(path, 8, None, None)
    for i in range(n):
        a = db.record(f"Person {i} lives in the old town.", embedding=axis(i))
        b = db.record(f"Person {i} lives in the new town.", embedding=axis(i + 1))
        db._conn.execute(
            "INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, memory_b, entity, "
            "rel_type, detected_at, detected_by, detection_reason, hlc, origin_actor) "
            "VALUES (?1, 'minor', 'low', 'open', ?2, ?3, NULL, NULL, ?4, 'test', 'because', x'00', 'a')",
            (f"c{i}", a, b, time.time()))
    db.close()

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)

    def checked_state():
        state = resolution_state(path, n)
        for i in range(n):
            cid = f"c{i}"
            st, ops, a, b, forgets, merged = state[cid]
            if st == "open":
                assert (ops, a, b, forgets, merged) == (0, "active", "active", 0, []), (cid, state[cid])
                continue
            assert st == "resolved" and ops == 1, (cid, state[cid])
            strategy = STRATEGIES[i % 3]
            want = {"keep_a": ("active", "tombstoned", 1, []),
                    "keep_b": ("tombstoned", "active", 1, []),
                    "merge": ("tombstoned", "tombstoned", 2, ["active"])}[strategy]
            assert (a, b, forgets, merged) == want, (cid, strategy, state[cid])
        return state

    rng = random.Random(9)
    kills = 0
    for _ in range(60):
        child = subprocess.Popen([sys.executable, "-c", RESOLVER, path], stdout=subprocess.PIPE, env=env)
        assert child.stdout.readline().strip() == b"ready"
        time.sleep(rng.uniform(0.0, 0.03))
        if child.poll() is None:
            os.kill(child.pid, signal.SIGKILL)
            kills += 1
        child.wait()
        child.stdout.close()
        state = checked_state()
        if all(s[0] == "resolved" for s in state.values()):
            break
    assert kills > 0
    # How far the killed runs got depends on how busy the machine was: on a
    # loaded one they may leave conflicts open. A last run, not killed, takes
    # up what they left, and the store must then hold every resolution whole.
    if not all(s[0] == "resolved" for s in state.values()):
        subprocess.run([sys.executable, "-c", RESOLVER, path], stdout=subprocess.DEVNULL, env=env, check=True)
        state = checked_state()
    assert all(s[0] == "resolved" for s in state.values())
