"""Recall as a host uses it, on a store of a few hundred varied sentences
(people, places, decisions) with varied importance, valence, domain, source
and certainty, recorded with the built-in embedder: each memory is found by
its own words, the filters filter every candidate, a memory has one
similarity whichever stage found it, a refinement answers with as many
unseen memories as asked, a reinforcing recall inside a host transaction
writes nothing, the graph follows the links another process writes to the
file, and memories found by their words alone are filtered before the word
searches' bounds."""

import os
import random
import subprocess
import sys
import textwrap
import time

import pytest

import _keldarium_native as native
from memory_support import as_a_host

PEOPLE = ["Maria Okafor", "Tomas Lindqvist", "Priya Raman", "Jonas Weber", "Aiko Tanaka", "Carlos Mendes",
          "Fatima Zahra", "Liam O'Brien", "Sofia Rossi", "Dmitri Volkov", "Grace Mbeki", "Henrik Dahl"]
PLACES = ["Lisbon", "the Oslo office", "Nairobi", "the harbour warehouse", "Kyoto", "the downtown clinic",
          "Montreal", "the rooftop garden", "Valparaiso", "the county library", "Tallinn", "the old mill"]
DECISIONS = ["move the launch to March", "hire two more engineers", "drop the legacy billing system",
             "switch suppliers for the packaging", "postpone the audit until autumn",
             "open a second support line", "cancel the trade fair booth", "rewrite the onboarding guide",
             "lease a smaller van", "freeze the marketing budget", "adopt weekly planning calls",
             "sell the unused laptops"]
TEMPLATES = [
    "{p} decided to {d} after the meeting in {l}.",
    "In {l}, {p} argued that we should {d}.",
    "{p} called from {l} to say the board will {d}.",
    "We agreed with {p} to {d}, pending the numbers from {l}.",
    "{p} is worried about the plan to {d} and wants to revisit it in {l}.",
    "The team in {l} voted to {d}; {p} abstained.",
    "{p} booked a dentist appointment near {l} for next Tuesday.",
    "{p} moved to {l} last spring and now walks to work.",
    "Remember that {p} prefers tea over coffee when visiting {l}.",
    "{p} lost the keys to {l} twice this month.",
]
DOMAINS = ["work", "health", "family", "travel", "general"]
SOURCES = ["user", "agent", "tool"]


def make_sentences(count, seed=32):
    rng = random.Random(seed)
    seen, out = set(), []
    while len(out) < count:
        text = rng.choice(TEMPLATES).format(p=rng.choice(PEOPLE), l=rng.choice(PLACES), d=rng.choice(DECISIONS))
        if text in seen:
            continue
        seen.add(text)
        out.append({
            "text": text,
            "importance": round(rng.uniform(0.05, 0.95), 3),
            "valence": round(rng.uniform(-0.9, 0.9), 3),
            "domain": rng.choice(DOMAINS),
            "source": rng.choice(SOURCES),
            "certainty": round(rng.uniform(0.2, 1.0), 3),
        })
    return out


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("store") / "store.db")
    k = native.Keldarium.with_default(path)
    memories = make_sentences(320)
    for m in memories:
        # A host retries a write the full ingest buffer refuses; a busy
        # machine's compactor can fall behind 320 writes in a row.
        m["rid"] = as_a_host(lambda: k.record(m["text"], importance=m["importance"], valence=m["valence"],
                                              domain=m["domain"], source=m["source"], certainty=m["certainty"]))
    yield k, memories
    k.close()


def test_every_memory_is_found_by_its_own_words(store):
    k, memories = store
    missed = []
    for m in memories:
        got = [r["rid"] for r in k.recall(m["text"], top_k=10, skip_reinforce=True)]
        if m["rid"] not in got:
            missed.append(m["text"])
    assert missed == []


FILTERS = [
    ("domain", {"domain": "work"}),
    ("source", {"source": "tool"}),
    ("certainty", {"certainty_min": 0.7}),
    ("no such domain", {"domain": "no-such-domain"}),
    ("domain, source and certainty", {"domain": "health", "source": "agent", "certainty_min": 0.5}),
]


def passes(result, filters):
    return (result["domain"] == filters.get("domain", result["domain"])
            and result["source"] == filters.get("source", result["source"])
            and result["certainty"] >= filters.get("certainty_min", 0.0))


@pytest.mark.parametrize("name,filters", FILTERS, ids=[f[0] for f in FILTERS])
def test_filters_hold_for_every_candidate(store, name, filters):
    k, memories = store
    # Queries that reach the keyword stage and the cold pass (exact words,
    # a few words, a mood) and the graph (a person's name), and the same
    # vectors without a query text.
    queries = [memories[i]["text"] for i in range(0, len(memories), 40)]
    queries += ["dentist appointment", "Priya Raman", "I am so happy about the great news from Lisbon",
                "terrible worrying audit", "tea"]
    returned = 0
    for q in queries:
        for kwargs in ({"query": q}, {"query_embedding": k.embed(q)}):
            got = k.recall(top_k=10, skip_reinforce=True, **kwargs, **filters)
            returned += len(got)
            wrong = [(r["text"], r["domain"], r["source"], r["certainty"]) for r in got if not passes(r, filters)]
            assert wrong == [], (q, "text" if "query" in kwargs else "vector")
    if "no-such-domain" in filters.values():
        assert returned == 0
    else:
        assert returned > 0


# How far the vector search fetches (20 memories per result asked for)
# decides which memories it reaches and which the importance rescue or the
# word search finds instead; so do the index's links, which each open builds
# anew. A memory comes back with the same similarity whichever found it.
def test_a_memory_has_one_similarity_whichever_stage_found_it(store):
    k, memories = store
    queries = [memories[i]["text"] for i in range(0, len(memories), 32)]
    queries += ["dentist appointment", "Priya Raman", "terrible worrying audit"]
    differing = []
    for q in queries:
        for kwargs in ({"query": q}, {"query_embedding": k.embed(q)}):
            first = {}
            for top_k in (1, 3, 10, 40):
                for r in k.recall(top_k=top_k, skip_reinforce=True, **kwargs):
                    similarity = first.setdefault(r["rid"], r["scores"]["similarity"])
                    if r["scores"]["similarity"] != similarity:
                        differing.append((q, top_k, r["text"], similarity, r["scores"]["similarity"]))
    assert differing == []


# A follow-up query whose vector leans towards the first one finds much of
# what the agent has already seen again; the refinement leaves those out and
# still answers with as many others as were asked for.
REFINEMENTS = [
    ("Who decided to hire two more engineers?", "the meeting in Lisbon"),
    ("dentist appointment", "next Tuesday near the clinic"),
    ("Who moved last spring?", "now walks to work"),
]


@pytest.mark.parametrize("query,refinement", REFINEMENTS)
def test_refinement_answers_with_as_many_unseen_memories_as_asked(store, query, refinement):
    k, memories = store
    seen = [r["rid"] for r in k.recall(query, top_k=5, skip_reinforce=True)]
    for namespace in (None, "default"):
        refined = k.recall_refine(k.embed(query), refinement_text=refinement, original_rids=seen, top_k=5,
                                  namespace=namespace)
        rids = [r["rid"] for r in refined["results"]]
        assert set(rids).isdisjoint(seen)
        assert len(rids) == 5


def test_reinforcing_recall_inside_a_host_transaction_writes_nothing(tmp_path):
    k = native.Keldarium.with_default(str(tmp_path / "tx.db"))
    for m in make_sentences(40, seed=6):
        k.record(m["text"], importance=m["importance"])
    query = "Who decided to hire two more engineers?"

    def state():
        accessed = k._conn.execute("SELECT rid, access_count, half_life FROM memories ORDER BY rid").fetchall()
        ops = k._conn.execute("SELECT COUNT(*) AS n FROM oplog WHERE op_type = 'reinforce'").fetchone()["n"]
        return accessed, ops

    before = state()
    k._conn.execute("BEGIN")
    with pytest.raises(RuntimeError, match="transaction begun with raw SQL"):
        k.recall(query, top_k=5)
    k._conn.execute("ROLLBACK")
    assert state() == before

    # Once the host's transaction is over, the same recall reinforces each
    # result once, each with its operation.
    got = [r["rid"] for r in k.recall(query, top_k=5)]
    assert got
    accessed, ops = state()
    counts = {row["rid"]: row["access_count"] for row in accessed}
    assert {rid: counts[rid] for rid in got} == {rid: 1 for rid in got}
    assert sum(counts.values()) == len(got)
    assert ops == len(got)
    k.close()


def test_graph_follows_links_another_process_writes(tmp_path):
    path = str(tmp_path / "shared.db")
    k = native.Keldarium.with_default(path)
    mentions = [k.record(f"we checked the harbour survey figures again, round {i}", importance=0.6)
                for i in range(30)]
    for m in make_sentences(60, seed=9):
        k.record(m["text"], importance=m["importance"])
    # Another process relates the survey to a project: its write links this
    # engine's memories that name the survey.
    other = textwrap.dedent(f"""
        import _keldarium_native as native
        k = native.Keldarium.with_default({path!r})
        k.relate("harbour survey", "Tidewater Project", "part_of")
        k.close()
    """)
    subprocess.run([sys.executable, "-c", other], check=True, env=os.environ.copy(), timeout=60)
    linked = {r["memory_rid"] for r in k._conn.execute(
        "SELECT memory_rid FROM memory_entities WHERE entity_name = 'harbour survey'").fetchall()}
    assert linked == set(mentions)

    got = k.recall("harbour survey figures", top_k=10, skip_reinforce=True)
    via = {r["rid"] for r in got if "graph-connected via harbour survey" in r["why_retrieved"]}
    assert via
    assert via == {r["rid"] for r in got} & linked
    k.close()


# Memories received from a peer and not embedded (the receiver has no
# embedder) are found by their words alone. Most of those that hold the
# query's words are important ones outside the caller's filters; a filtered
# recall must still answer with the few within them, whatever the keyword
# statements' and the text search's bounds would have kept unfiltered.
WORDS_FILTERS = [
    ("domain", {"domain": "work"}),
    ("source", {"source": "tool"}),
    ("certainty", {"certainty_min": 0.7}),
    ("window", "window"),
    ("domain and source", {"domain": "work", "source": "tool"}),
]
WORDS_ROADS = [
    # (engine, query vector): a vector the engine has no match for leaves
    # the keyword stage and the cold pass; an all-zero one, the text search.
    ("plain, keyword", False, [1.0] + [0.0] * 7),
    ("plain, text", False, [0.0] * 8),
    ("encrypted, text", True, [0.0] * 8),
]
KEY = bytes(range(32))
LONG_AGO = 1_500_000_000.0


def received_store(path, encrypted):
    """A receiver of 8 dimensions (so never embedding what it receives)
    holding 140 memories from a sender: 120 important ones outside the
    filters, 20 of little importance inside them, created long ago."""
    sender = native.Keldarium(":memory:", 64)
    inside = set()
    for i in range(140):
        fits = i >= 120
        rid = sender.record(f"Invoice {i} from the harbour supplier was paid late.",
                            importance=0.2 if fits else 0.9, domain="work" if fits else "health",
                            source="tool" if fits else "user", certainty=0.9 if fits else 0.3)
        if fits:
            inside.add(rid)
    ops = sender.extract_ops_since(limit=10000)
    sender.close()
    key = KEY if encrypted else None
    receiver = native.Keldarium(path, 8, None, key)
    receiver.apply_ops(ops)
    marks = ",".join("?%d" % (i + 2) for i in range(len(inside)))
    receiver._conn.execute(f"UPDATE memories SET created_at = ?1 WHERE rid IN ({marks})", (LONG_AGO, *inside))
    receiver.close()
    # Reopened, so that the scoring cache holds the changed times.
    return native.Keldarium(path, 8, None, key), inside


@pytest.mark.parametrize("road,encrypted,vector", WORDS_ROADS, ids=[r[0] for r in WORDS_ROADS])
def test_filters_apply_before_the_word_searches_bounds(tmp_path, road, encrypted, vector):
    k, inside = received_store(str(tmp_path / "received.db"), encrypted)
    for name, filters in WORDS_FILTERS:
        if filters == "window":
            filters = {"time_window": (LONG_AGO - 60.0, LONG_AGO + 60.0)}
        got = k.recall("paid late", query_embedding=vector, top_k=5, skip_reinforce=True, **filters)
        assert [r["rid"] for r in got if r["rid"] not in inside] == [], name
        assert len(got) == 5, name
    k.close()


# A memory whose text names an entity the store holds, without yielding it
# as a name of its own (here in lower case), is linked to it but is no new
# mention of it: the entity table does not count it, and the graph a live
# engine keeps must not either, or the entity weighs less in the live
# engine's text recall than in a fresh open of the same file.
NAMED = "Alice Morgan reviewed the Apache License before the release."
MATCHED = ["Later the apache license text was copied into every source file by alice morgan.",
           "We asked alice morgan whether the apache license allows redistribution."]


def matching_written(k, peer):
    for text in MATCHED:
        k.record(text, importance=0.6)


def matching_in_a_batch(k, peer):
    k.record_batch([{"text": t, "importance": 0.6} for t in MATCHED])


def matching_received(k, peer):
    done = len(peer.extract_ops_since(limit=10000))
    for text in MATCHED:
        peer.record(text, importance=0.6)
    k.apply_ops(peer.extract_ops_since(limit=10000)[done:])


MATCHING_ROADS = [("record", matching_written), ("record_batch", matching_in_a_batch),
                  ("apply_ops", matching_received)]


def text_answers(k):
    return [[(r["rid"], r["score"]) for r in k.recall(q, top_k=5, skip_reinforce=True)]
            for q in ("apache license", "what did Alice Morgan review", "license redistribution")]


def answers_agree(live, fresh):
    return all([r for r, _ in a] == [r for r, _ in b] and all(abs(x - y) < 1e-4 for (_, x), (_, y) in zip(a, b))
               for a, b in zip(live, fresh))


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("road,write", MATCHING_ROADS, ids=[r[0] for r in MATCHING_ROADS])
def test_live_text_recall_matches_a_fresh_open_after_matching_names(tmp_path, road, write, encrypted):
    key = KEY if encrypted else None
    path = str(tmp_path / "live.db")
    peer = native.Keldarium(":memory:", 64)
    k = native.Keldarium(path, 64, None, key)
    if road == "apply_ops":
        peer.record(NAMED, importance=0.6)
        k.apply_ops(peer.extract_ops_since(limit=10000))
    else:
        k.record(NAMED, importance=0.6)
    k.record("The release notes list three fixes to the installer.", importance=0.5)
    # The named memory's entities come from the file, as after any restart.
    k.close()
    k = native.Keldarium(path, 64, None, key)
    write(k, peer)
    for _ in range(1000):
        if not k._conn.execute("SELECT 1 FROM oplog WHERE applied = 0 AND op_type LIKE 'materialize%'").fetchall():
            break
        time.sleep(0.01)
    linked = k._conn.execute("SELECT COUNT(*) AS n FROM memory_entities WHERE entity_name = 'Apache License'")
    assert linked.fetchall()[0]["n"] == 3
    # The live graph takes a written row's links a moment after its mark,
    # and a received memory its vector a moment after it arrives.
    deadline = time.monotonic() + 10.0
    while time.monotonic() < deadline:
        got = k.recall("apache license", top_k=5, skip_reinforce=True)
        if (sum("graph-connected via Apache License" in r["why_retrieved"] for r in got) == 3
                and k.stats()["vec_index_entries"] == 4):
            break
        time.sleep(0.05)
    fresh = native.Keldarium(path, 64, None, key)
    want = text_answers(fresh)
    got = text_answers(k)
    assert sum("graph-connected via Apache License" in r["why_retrieved"]
               for r in fresh.recall("apache license", top_k=5, skip_reinforce=True)) == 3
    assert answers_agree(got, want), (got, want)
    fresh.close()
    k.close()
    peer.close()
