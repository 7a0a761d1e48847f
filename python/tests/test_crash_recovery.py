"""A process killed right after a call returned leaves the file so that the
next open finishes what the call had left to the background work.

The child process makes its calls and then kills itself with SIGKILL, at a
fixed point: nothing of its close or of its background threads runs after
the call returned."""

import signal
import subprocess
import sys
import textwrap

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
