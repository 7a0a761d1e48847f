"""Upkeep as a host runs it on a file: consolidation and the episode split
beside another process that forgets or consolidates the same memories, and
what an encrypted file (and a replica of it) holds after recording, mining,
conflict scans and a think cycle."""

import os
import random
import subprocess
import sys
import time

import _keldarium_native as native

from memory_support import KEY, rows

DIM = 64
TOPICS = 40
PER_TOPIC = 5

# A second process on the same file: "forget" forgets the listed memories in
# a random order and prints each forget that was acknowledged; "consolidate"
# runs consolidation passes.
CHILD = r"""
import random, sys
import _keldarium_native as native
path, mode, listing = sys.argv[1], sys.argv[2], sys.argv[3]
db = native.Keldarium(path, 64)
print("ready", flush=True)
if mode == "forget":
    rids = open(listing).read().split()
    random.Random(7).shuffle(rids)
    for rid in rids:
        if db.forget(rid):
            print("forgot", rid, flush=True)
else:
    for _ in range(int(listing)):
        native.consolidate(db, limit=1000)
db.close()
"""


def topic_vector(topic, j):
    v = [0.0] * DIM
    v[topic % DIM] = 1.0
    v[(topic + 1) % DIM] = 0.02 * j
    return v


def fill(path):
    """Clusters of five similar memories, and a few long episodes to split."""
    db = native.Keldarium(path, DIM)
    rids = []
    for t in range(TOPICS):
        for j in range(PER_TOPIC):
            rids.append(db.record(f"Observation {j} about subject {t} from the field notes.",
                                  embedding=topic_vector(t, j), importance=0.5))
    episodes = []
    for i in range(6):
        text = " ".join(f"Episode {i} went on with step {k} of the long afternoon walk by the river." for k in range(8))
        episodes.append(db.record(text, embedding=topic_vector(TOPICS + i, 0), memory_type="episodic",
                                  importance=0.5))
    return db, rids, episodes


def start_child(path, mode, listing):
    proc = subprocess.Popen([sys.executable, "-c", CHILD, path, mode, str(listing)], stdout=subprocess.PIPE,
                            text=True)
    assert proc.stdout.readline().strip() == "ready"
    return proc


def memberships(db):
    """The memberships of the summaries not forgotten (forgetting a summary,
    also with one of its members, hands the members back)."""
    return rows(db, "SELECT cm.source_rid, cm.consolidation_rid FROM consolidation_members cm JOIN memories s "
                    "ON s.rid = cm.consolidation_rid WHERE s.consolidation_status != 'tombstoned'")


def check_memberships(db):
    """No memory is in two live summaries, each member points at its summary,
    and each summary lists exactly its members."""
    pairs = memberships(db)
    sources = [m for m, _ in pairs]
    assert len(sources) == len(set(sources))
    into = dict(rows(db, "SELECT rid, consolidated_into FROM memories WHERE consolidated_into IS NOT NULL"))
    for member, summary in pairs:
        assert into.get(member) == summary
    for summary in {s for _, s in pairs}:
        listed = db.get(summary)["metadata"]["consolidated_from"]
        assert sorted(listed) == sorted(m for m, s in pairs if s == summary)
    return pairs


def test_a_forget_beside_consolidation_stays_forgotten(tmp_path):
    path = str(tmp_path / "upkeep.db")
    db, rids, episodes = fill(path)
    listing = tmp_path / "rids.txt"
    listing.write_text("\n".join(rids + episodes))
    child = start_child(path, "forget", listing)
    passes = 0
    while child.poll() is None or passes < 2:
        native.consolidate(db, limit=1000)
        db.split_oversized_episodes(False, 300)
        passes += 1
    out, _ = child.communicate()
    assert child.returncode == 0
    forgot = [line.split()[1] for line in out.splitlines() if line.startswith("forgot ")]
    assert forgot
    status = dict(rows(db, "SELECT rid, consolidation_status FROM memories"))
    # Every acknowledged forget stands, whatever the passes did around it.
    assert [rid for rid in forgot if status[rid] != "tombstoned"] == []
    check_memberships(db)
    # A split episode's facts exist only for episodes the split retired.
    split_parents = {r[0] for r in rows(db, "SELECT json_extract(metadata, '$.derived_from') FROM memories "
                                            "WHERE json_extract(metadata, '$.kind') = 'atomic_fact'")}
    for parent in split_parents:
        assert status[parent] in ("consolidated", "tombstoned")
    db.close()


def test_two_consolidating_processes_put_each_memory_in_one_summary(tmp_path):
    path = str(tmp_path / "upkeep.db")
    db, rids, _ = fill(path)
    before = dict(rows(db, "SELECT rid, importance FROM memories"))
    child = start_child(path, "consolidate", 3)
    passes = 0
    while child.poll() is None or passes < 3:
        native.consolidate(db, limit=1000)
        passes += 1
    child.communicate()
    assert child.returncode == 0
    pairs = check_memberships(db)
    members = {m for m, _ in pairs}
    assert set(rids) <= members
    after = dict(rows(db, "SELECT rid, importance FROM memories"))
    # Retired once, so lowered once.
    assert [rid for rid in rids if abs(after[rid] - before[rid] * 0.3) > 1e-9] == []
    db.close()


MARKED = [
    "The quillwort lantern glows beside the north window every evening.",
    "At dusk the quillwort lantern glows beside the north window again.",
    "The quillwort lantern still glows beside the north window tonight.",
    "Yesterday the quillwort lantern glowed beside the north window too.",
    "Each evening the quillwort lantern glows by the north window.",
    "A marbleflax kettle hums softly in the corner of the workshop.",
    "The marbleflax kettle hummed softly in the workshop corner today.",
]
MARKERS = [b"quillwort", b"marbleflax", b"lantern glows", b"kettle hum"]


def raw_hits(path, markers=MARKERS):
    found = {}
    for name in (path, path + "-wal"):
        if os.path.exists(name):
            data = open(name, "rb").read()
            for marker in markers:
                if marker in data:
                    found.setdefault(marker, []).append(os.path.basename(name))
    return found


def test_an_encrypted_file_holds_no_memory_text_after_mining_and_thinking(tmp_path):
    path = str(tmp_path / "sealed.db")
    db = native.Keldarium(path, DIM, None, KEY)
    rng = random.Random(3)
    rids = []
    for i, text in enumerate(MARKED):
        topic = 0 if i < 5 else 1
        v = topic_vector(topic, i % 5)
        v[10 + i] = 0.01 * rng.random()
        rids.append(db.record(text, embedding=v, importance=0.9))
    for i in range(12):
        db.record(f"Unrelated entry number {i} for the weekly log.", importance=0.3)
    # Spread the lantern memories over ten days (the topic miner needs a
    # week), and let two of them fade (the decay check quotes them).
    day = 86400.0
    for i, rid in enumerate(rids[:5]):
        db._conn.execute("UPDATE memories SET created_at = created_at - ?1 WHERE rid = ?2", (i * 2.5 * day, rid))
    db._conn.execute("UPDATE memories SET last_access = last_access - ?1 WHERE rid IN (?2, ?3)",
                     (200 * day, rids[5], rids[6]))
    result = db.think({"run_pattern_mining": True, "run_consolidation": False})
    assert result["patterns_new"] >= 1
    db.think({"run_pattern_mining": True})
    db.run_maintenance_cycle()

    # The derived records exist and read back opened.
    topics = [p for p in db.get_patterns(limit=100) if p["pattern_type"] == "topic_cluster"]
    assert topics and "quillwort lantern" in topics[0]["description"]
    assert "quillwort lantern" in topics[0]["context"]["summary"]
    history = db.get_trigger_history()
    kinds = {t["trigger_type"] for t in history}
    assert {"redundancy", "decay_review", "pattern_discovered"} <= kinds
    assert any("quillwort" in t["reason"] for t in history if t["trigger_type"] == "pattern_discovered")
    assert any("marbleflax" in t["context"].get("text", "") for t in history if t["trigger_type"] == "decay_review")

    assert raw_hits(path) == {}
    db.close()
    assert raw_hits(path) == {}


# Pairs of memories about one person, close in meaning and worded apart, each
# pair a contradiction that the shared-entity scan names in its own way: a
# change of time words, of dates, a substitution within a category of the
# vocabulary, of two known names (which the burn-down settles), and one it
# cannot name.
CONTRADICTING = [
    ("Maya's ferry leaves in June.", "Maya's ferry leaves in March."),
    ("Ingrid pays on the 14th.", "Ingrid pays on the 21st."),
    ("Tomas hosts fernwhistle on aws.", "Tomas hosts fernwhistle on gcp."),
    ("Dana parks at Quillhaven.", "Dana parks at Marbleport."),
    ("Oskar wrote the cinderpane patch previously.", "Oskar will add gravelmint notes later."),
]
# Words of the memories that only the conflict reasons quote (alone or as the
# pair a label names), and the wording
# of each kind of reason (relation values and entity names are stored plain
# in their own tables, so the reasons of relations and claims are found by
# their wording).
REASON_MARKERS = [b"{june} vs {march}", b"{14th} vs {21st}", b"quillhaven", b"marbleport",
                  b"contradict via",
                  b"may contradict", b"category substitution", b"has conflicting", b"Claim conflict"]


def contradicting_store(path, key):
    db = native.Keldarium(path, DIM, None, key)
    for k, pair in enumerate(CONTRADICTING):
        # Similar enough to be one subject, far enough not to be one memory.
        near = [0.0] * DIM
        near[20 + k], near[40 + k] = 0.9, 0.4358898943540674
        for text, v in zip(pair, (topic_vector(20 + k, 0), near)):
            db.record(text, embedding=v, importance=0.8)
    db.relate("Beatrix", "Zanzibarville", "lives_in")
    db.relate("Beatrix", "Quixotetown", "lives_in")
    deadline = time.monotonic() + 60
    while rows(db, "SELECT COUNT(*) FROM oplog WHERE applied = 0") != [(0,)]:
        assert time.monotonic() < deadline, "extraction did not finish"
        time.sleep(0.01)
    db.scan_conflicts()
    db.think({"run_pattern_mining": False, "run_consolidation": False})
    return db


def reasons_of(db):
    return sorted((c["conflict_type"], c["detection_reason"]) for c in db.get_conflicts(limit=100))


def test_conflict_reasons_are_sealed_in_an_encrypted_file_and_its_replica(tmp_path):
    plain = contradicting_store(str(tmp_path / "plain.db"), None)
    path = str(tmp_path / "sealed.db")
    db = contradicting_store(path, KEY)
    # Found and read back as without encryption, and settled alike.
    want = reasons_of(plain)
    kinds = " ".join(reason for _, reason in want)
    for wording in ("temporal substitution: {", "date substitution: {", "cloud_providers category substitution",
                    "unknown substitution: {", "may contradict", "has conflicting lives_in",
                    "Claim conflict: Beatrix"):
        assert wording in kinds
    assert reasons_of(db) == want

    def burn_down(engine):
        report = engine.auto_resolve_conflicts(dry_run=True)
        report["sample_resolved"] = len(report["sample_resolved"])
        return report

    assert burn_down(db) == burn_down(plain)
    assert burn_down(db)["auto_resolved"] == 1
    # Without encryption the reasons are there in the clear, so the search
    # itself is sound.
    assert set(raw_hits(str(tmp_path / "plain.db"), REASON_MARKERS)) != set()
    plain.close()

    replica_path = str(tmp_path / "replica.db")
    replica = native.Keldarium(replica_path, DIM, None, KEY)
    replica.apply_ops(db.extract_ops_since(None, None))
    assert {c["conflict_id"]: c["detection_reason"] for c in replica.get_conflicts(limit=100)} == {
        c["conflict_id"]: c["detection_reason"] for c in db.get_conflicts(limit=100)}
    # The replica hands them on as the sender did.
    sent = {op["op_id"]: op["payload"] for op in db.extract_ops_since(None, None)
            if op["op_type"] == "conflict_detect"}
    passed_on = {op["op_id"]: op["payload"] for op in replica.extract_ops_since(None, None)
                 if op["op_id"] in sent}
    assert sent and passed_on == sent

    for p in (path, replica_path):
        assert raw_hits(p, REASON_MARKERS) == {}
    db.close()
    replica.close()
    for p in (path, replica_path):
        assert raw_hits(p, REASON_MARKERS) == {}
