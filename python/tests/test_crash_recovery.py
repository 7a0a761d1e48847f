"""A process killed right after a call returned, or background work that
failed part way, leaves the file so that the next open finishes what was
left undone.

The child process makes its calls and then kills itself with SIGKILL, at a
fixed point: nothing of its close or of its background threads runs after
the call returned. A failure is made by a trigger on the writer connection
that refuses the one statement."""

import signal
import subprocess
import sys
import textwrap
import time

import pytest

import _keldarium_native as native
from memory_support import rows

KEY = bytes(range(32))

# The lease names the lab in lower case, which the extraction passes over;
# the office brings the name as an entity. A replica that receives the batch
# links the lease to it too.
LEASE = "we signed the lease with northwind labs yesterday."
OFFICE = "Northwind Labs opened an office in Lisbon."

KILLED_AFTER_BATCH = textwrap.dedent("""
    import os, signal, sys
    import _keldarium_native as native
    key = bytes(range(32)) if sys.argv[2] == "1" else None
    db = native.Keldarium(sys.argv[1], 64, None, key)
    early = db.record_batch([{"text": sys.argv[3]}, {"text": sys.argv[4]}])[0]
    print(early, flush=True)
    os.kill(os.getpid(), signal.SIGKILL)
""")


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_a_batch_killed_at_once_still_links_the_memories_before_its_names(tmp_path, encrypted):
    path = str(tmp_path / "origin.db")
    child = subprocess.run([sys.executable, "-c", KILLED_AFTER_BATCH, path, "1" if encrypted else "0", LEASE, OFFICE],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == -signal.SIGKILL, child.stderr
    early = child.stdout.split()[0]
    db = native.Keldarium(path, 64, None, KEY if encrypted else None)
    assert (early, "Northwind Labs") in rows(db, "SELECT memory_rid, entity_name FROM memory_entities")
    assert rows(db, "SELECT value FROM meta WHERE key = 'entity_names_to_link'") == []
    db.close()


def settled(db, sql):
    """Waits (for the background workers) until a count query gives 0."""
    deadline = time.monotonic() + 30
    while rows(db, sql)[0][0] and time.monotonic() < deadline:
        time.sleep(0.05)
    return rows(db, sql)[0][0] == 0


# The background work that takes in a single record makes the name's entity,
# then links the memories recorded before it in a step of its own. When that
# step fails, the name waits in the file, and the next open links it.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_a_failed_link_of_a_new_name_is_made_at_the_next_open(tmp_path, encrypted):
    path = str(tmp_path / "origin.db")
    key = KEY if encrypted else None
    db = native.Keldarium(path, 64, None, key)
    early = db.record(LEASE)
    assert settled(db, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    db._conn.execute("CREATE TEMP TRIGGER refuse BEFORE INSERT ON memory_entities "
                     f"WHEN NEW.memory_rid = '{early}' BEGIN SELECT RAISE(FAIL, 'refused'); END")
    db.record(OFFICE)
    assert settled(db, "SELECT COUNT(*) FROM oplog WHERE applied = 0")
    # Closing waits for the pass that applied the row to end, its link step
    # refused.
    db.close()
    db = native.Keldarium(path, 64, None, key)
    assert (early, "Northwind Labs") in rows(db, "SELECT memory_rid, entity_name FROM memory_entities")
    db.close()


# A receiver links the memories it held before a page brought a name to that
# name once the page is applied. When that step fails (or the process stops
# before it), the name waits in the file, and the next open links it: a
# resend would skip the operation as held.
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_a_received_name_whose_link_step_failed_is_linked_at_the_next_open(tmp_path, encrypted):
    key = KEY if encrypted else None
    origin = native.Keldarium(str(tmp_path / "origin.db"), 64, None, key)
    path = str(tmp_path / "receiver.db")
    receiver = native.Keldarium(path, 64, None, key)
    early = origin.record(LEASE)
    receiver.apply_ops(origin.extract_ops_since())
    held = len(rows(receiver, "SELECT op_id FROM oplog"))
    origin.record(OFFICE)
    receiver._conn.execute("CREATE TEMP TRIGGER refuse BEFORE INSERT ON memory_entities "
                           f"WHEN NEW.memory_rid = '{early}' BEGIN SELECT RAISE(FAIL, 'refused'); END")
    receiver.apply_ops(origin.extract_ops_since())
    assert len(rows(receiver, "SELECT op_id FROM oplog")) > held
    assert (early, "Northwind Labs") not in rows(receiver, "SELECT memory_rid, entity_name FROM memory_entities")
    receiver.close()
    receiver = native.Keldarium(path, 64, None, key)
    assert (early, "Northwind Labs") in rows(receiver, "SELECT memory_rid, entity_name FROM memory_entities")
    assert rows(receiver, "SELECT value FROM meta WHERE key = 'entity_names_to_link'") == []
    # Every replica holds the same links.
    assert sorted(rows(receiver, "SELECT memory_rid, entity_name FROM memory_entities")) == \
        sorted(rows(origin, "SELECT memory_rid, entity_name FROM memory_entities"))
    receiver.close()
    origin.close()
