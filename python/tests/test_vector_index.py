"""Recall through the vector index on clustered embeddings: memories whose
vectors crowd around a few far-apart centres, as sentence embeddings crowd
by topic. Recorded below the importance of the rescue stage, a memory is
found only if the index finds it, so each one must come back first when
recalled by its own vector, from the index grown by compactions and from the
one built anew at open."""

import numpy as np
import pytest

import _keldarium_native as native
from memory_support import as_a_host

CLUSTERS = 30
PER_CLUSTER = 120
DIM = 48
BATCH = 100


def clustered_vectors():
    rng = np.random.default_rng(18)
    centres = rng.standard_normal((CLUSTERS, DIM))
    labels = np.arange(CLUSTERS * PER_CLUSTER) % CLUSTERS
    return (centres[labels] + 0.05 * rng.standard_normal((len(labels), DIM))).astype(np.float32)


def record_all(db, vectors):
    """Records in batches the write buffer takes, waiting out a full buffer as
    a host would: the index grows through compactions as it goes."""
    rids = []
    for start in range(0, len(vectors), BATCH):
        batch = [{"text": f"note {start + i:05d} on topic {(start + i) % CLUSTERS}", "embedding": v.tolist(), "importance": 0.3}
                 for i, v in enumerate(vectors[start:start + BATCH])]
        rids += as_a_host(lambda: db.record_batch(batch))
    return rids


def not_found_first(db, rids, vectors):
    lost = []
    for rid, v in zip(rids, vectors):
        hits = db.recall(query_embedding=v.tolist(), top_k=1, skip_reinforce=True)
        if not hits or hits[0]["rid"] != rid:
            lost.append(rid)
    return lost


def test_every_memory_below_the_rescue_floor_is_recalled_by_its_own_vector_while_open_and_after_a_reopen(tmp_path):
    path = str(tmp_path / "memories.db")
    vectors = clustered_vectors()
    db = native.Keldarium(path, DIM, None, None)
    try:
        rids = record_all(db, vectors)
        # Batches the buffer refused were taken back and recorded again, so
        # the index grown by compactions reuses freed slots.
        lost = not_found_first(db, rids, vectors)
        assert lost == [], f"{len(lost)} of {len(rids)} not recalled first while open"
    finally:
        db.close()

    db = native.Keldarium(path, DIM, None, None)
    try:
        lost = not_found_first(db, rids, vectors)
        assert lost == [], f"{len(lost)} of {len(rids)} not recalled first"
    finally:
        db.close()


NOTES = [
    "The quarterly budget review moved to Thursday afternoon.",
    "Maria prefers green tea over coffee in the mornings.",
    "The deployment pipeline failed because of an expired certificate.",
    "Our office in Lisbon opens at nine on weekdays.",
]


def test_an_encrypted_store_with_one_damaged_vector_still_opens_and_recalls_the_others(tmp_path):
    path = str(tmp_path / "sealed.db")
    key = bytes(range(32))
    db = native.Keldarium(path, 64, None, key)
    rids = [db.record(t) for t in NOTES]
    damaged = rids[1]
    conn = db._conn
    blob = bytearray(conn.execute("SELECT embedding FROM memories WHERE rid = ?", (damaged,)).fetchone()["embedding"])
    blob[len(blob) // 2] ^= 0x5A
    conn.execute("UPDATE memories SET embedding = X'" + blob.hex() + "' WHERE rid = ?", (damaged,))
    assert db.rebuild_vec_index() == len(NOTES) - 1
    del conn
    db.close()

    db = native.Keldarium(path, 64, None, key)
    try:
        assert db.stats()["vec_index_entries"] == len(NOTES) - 1
        for text, rid in zip(NOTES, rids):
            hits = [m["rid"] for m in db.recall(text, top_k=len(NOTES))]
            if rid != damaged:
                assert hits[0] == rid
        assert db.get(damaged)["text"] == NOTES[1]
        assert db.forget(damaged)
    finally:
        db.close()


# The smallest vector buffers: 0 reads as the smallest that holds a vector,
# so a store opened with it takes writes as one opened with 1 does.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("delta_max", ["0", "+0", "1"])
def test_a_store_with_the_smallest_vector_buffer_takes_and_recalls_every_write(tmp_path, monkeypatch, delta_max,
                                                                                encrypted):
    monkeypatch.setenv("KELDARIUM_DELTA_MAX", delta_max)
    path = str(tmp_path / "small.db")
    key = bytes(range(32)) if encrypted else None
    db = native.Keldarium(path, 64, None, key)
    try:
        rids = [as_a_host(lambda: db.record(t)) for t in NOTES]
        for text, rid in zip(NOTES, rids):
            assert db.recall(text, top_k=1)[0]["rid"] == rid
    finally:
        db.close()
    db = native.Keldarium(path, 64, None, key)
    try:
        for text, rid in zip(NOTES, rids):
            assert db.recall(text, top_k=1)[0]["rid"] == rid
    finally:
        db.close()


WALKS = [
    "I walked the dog along the river this morning before work.",
    "I walked the dog along the river this evening after dinner.",
    "I walked the dog along the river on Sunday with my brother.",
    "The dog and I walked along the river again on Monday morning.",
]


def damage_vector(db, rid):
    conn = db._conn
    blob = bytearray(conn.execute("SELECT embedding FROM memories WHERE rid = ?", (rid,)).fetchone()["embedding"])
    blob[len(blob) // 2] ^= 0x5A
    conn.execute("UPDATE memories SET embedding = X'" + blob.hex() + "' WHERE rid = ?", (rid,))


def test_one_damaged_sealed_vector_leaves_think_and_evict_working_for_every_other_memory(tmp_path):
    """Maintenance passes over a memory whose sealed vector no longer opens, as
    open and recall do: the memory stays hot and readable, the others are
    clustered, mined, compared and archived."""
    path = str(tmp_path / "sealed.db")
    key = bytes(range(32))
    db = native.Keldarium(path, 64, None, key)
    try:
        walks = [db.record(t, domain="pets") for t in WALKS]
        notes = [db.record(t, domain="work") for t in NOTES]
        damaged = walks[1]
        damage_vector(db, damaged)
        for config in ({"min_active_memories": 0}, {"min_active_memories": 0, "consolidation_sim_threshold": 0.1}):
            db.think(config)
        assert db.get(damaged)["text"] == WALKS[1]
        hot = db._conn.execute("SELECT COUNT(*) AS n FROM memories WHERE consolidation_status = 'active' AND "
                               "storage_tier = 'hot' AND embedding IS NOT NULL").fetchone()["n"]
        archived = db.evict(2)
        assert damaged not in archived and len(archived) == hot - 2
        assert db.get(damaged)["storage_tier"] == "hot"
        assert all(db.get(r)["storage_tier"] == "cold" for r in archived)
    finally:
        db.close()
