"""An agent that records and recalls in turn, on one engine, past the
number of records the keyword stage would look up one by one: every recall
then answers as an engine opened on the file afterwards does, the same ids
in the same order with the same reasons, whatever this engine wrote in
between (records, reinforcements, corrections, forgets)."""

import pytest

import _keldarium_native as native
from memory_support import as_a_host, licence_sentences

# Past the 1,024 changed rows beyond which the keyword stage stops taking
# what it tests from the cache and reads every memory's instead.
ROUNDS = 1100


def sentences(need):
    texts = licence_sentences()
    if len(texts) < 200:
        pytest.skip("no licence texts to take sentences from on this machine")
    # Two sentences a memory, paired differently each time round the list:
    # as many distinct texts of real words as the rounds need.
    n = len(texts)
    return [texts[i % n] + " " + texts[(7 * i + i // n + 1) % n] for i in range(need)]


def ask(k, query):
    # Without reinforcement, which would move the scores between the two
    # engines, and without the entity graph, which a fresh engine builds on
    # its own terms.
    got = k.recall(query, top_k=10, skip_reinforce=True, expand_entities=False)
    return [(r["rid"], r["score"], r["why_retrieved"]) for r in got]


def test_recalls_between_records_answer_as_a_fresh_engine(tmp_path):
    texts = sentences(ROUNDS + 40)
    path = tmp_path / "turns.db"
    k = native.Keldarium.with_default(str(path))
    rids = []
    for i in range(ROUNDS):
        rids.append(as_a_host(lambda: k.record(texts[i], importance=0.2 + 0.6 * (i % 5) / 4)))
        # A recall with every default, reinforcing what it returns.
        assert k.recall(texts[i // 2], top_k=10)
        if i % 97 == 0 and i > 0:
            k.correct(rids[i // 3], new_text=texts[ROUNDS + i % 40], new_importance=0.95, reason="turn")
        if i % 89 == 0 and i > 0:
            assert k.forget(rids[i // 4])
    queries = [texts[i] for i in range(0, ROUNDS, 55)] + texts[ROUNDS:ROUNDS + 5]
    # The engine's answers before any other connection touches the file.
    seen = [ask(k, q) for q in queries]
    fresh_engine = native.Keldarium.with_default(str(path))
    fresh = [ask(fresh_engine, q) for q in queries]
    fresh_engine.close()
    k.close()
    assert [[(rid, why) for rid, _, why in a] for a in seen] == [[(rid, why) for rid, _, why in a] for a in fresh]
    # The scores move only with the moments between the two engines' recalls.
    for a, b in zip(seen, fresh):
        assert [s for _, s, _ in a] == pytest.approx([s for _, s, _ in b], rel=1e-5, abs=1e-9)
    assert any(a for a in seen)
