"""The `Keldarium` class: construction, closing, statistics, the operation-log
hook, the embedder members, the properties, the access state and the
background threads.

The background threads are native threads, invisible to `threading`; they are
counted by their OS names under /proc/self/task.
"""

import gc
import inspect
import json
import os
import re
import shutil
import time
from collections import Counter
from pathlib import Path

import numpy as np
import pytest

import _keldarium_native as native

Keldarium = native.Keldarium

CLOSED = "Keldarium is closed"
NO_EMBEDDER = "No embedder configured. Pass an embedder to Keldarium() or call set_embedder()."
NON_NUMERIC = (
    "embedder.encode(text) must return list[float] or numpy.ndarray; got non-numeric. "
    "Common cause: passing a str (str.encode is a charset codec, not an embedder)."
)
SOLE_OWNERSHIP = (
    "set_embedder_named requires exclusive access to the engine; drop any ConnectionProxy / "
    "cloned Keldarium references before calling"
)
STATS_KEYS = [
    "active_memories",
    "consolidated_memories",
    "tombstoned_memories",
    "archived_memories",
    "edges",
    "entities",
    "operations",
    "open_conflicts",
    "resolved_conflicts",
    "pending_triggers",
    "active_patterns",
    "scoring_cache_entries",
    "vec_index_entries",
    "graph_index_entities",
    "graph_index_edges",
]
PROBE = "__keldarium_probe__"
# Half the processors, clamped to 2..16, plus the compactor.
WORKERS = max(2, min(16, (os.cpu_count() or 4) // 2))


def exact(message):
    return "^" + re.escape(message) + "$"


class Encoder:
    """A host embedder whose encode() returns a fixed value (or raises it)."""

    def __init__(self, result):
        self.result = result
        self.calls = []

    def encode(self, text):
        self.calls.append(text)
        return give(self.result)


def give(result):
    """Returns result, or raises a fresh copy of it when it is an exception:
    a raised exception keeps the frames it passed through, and a shared one
    would keep a test's engine alive past the test."""
    if isinstance(result, BaseException):
        raise type(result)(*result.args)
    return result


def engine_threads():
    """OS names of this process's engine threads, counted."""
    names = Counter()
    for comm in Path("/proc/self/task").glob("*/comm"):
        try:
            name = comm.read_text().strip()
        except OSError:  # the thread ended meanwhile
            continue
        if name.startswith("keldarium-"):
            names[name] += 1
    return names


def expected_threads(engines=1):
    names = Counter({"keldarium-comp": engines, "keldarium-tier": engines})
    for i in range(WORKERS):
        names[f"keldarium-m-{i}"] = engines
    return names


def running(before, engines=1):
    """Whether the threads of `engines` engines run besides those of `before`.
    A thread names itself once it runs, so this waits for the names."""
    return wait_for(lambda: engine_threads() - before == expected_threads(engines))


def wait_for(condition, limit=10.0):
    """Polls until condition() holds; the limit only keeps a fault from hanging the run."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def joined(before):
    """Whether the engine threads are back to `before`. A joined thread can
    still be listed for a moment (the kernel wakes the joiner before it drops
    the thread from /proc), so this looks again for a short while: shorter
    than any wait after which a thread that nobody joined ends on its own."""
    return wait_for(lambda: engine_threads() == before, limit=0.05)


@pytest.fixture(autouse=True)
def no_engine_left_behind():
    gc.collect()
    before = engine_threads()
    yield
    gc.collect()
    assert joined(before)


# ---- the class ---------------------------------------------------------------

SIGNATURES = [
    (Keldarium, "(db_path=':memory:', embedding_dim=384, embedder=None, encryption_key=None, model_dir=None)"),
    (Keldarium.with_default, "(db_path)"),
    (Keldarium.close, "(self, /)"),
    (Keldarium.stats, "(self, /, namespace=None)"),
    (Keldarium._log_op, "(self, /, op_type, target_rid, payload)"),
    (Keldarium.has_embedder, "(self, /)"),
    (Keldarium.set_embedder, "(self, /, embedder)"),
    (Keldarium.set_embedder_named, "(self, /, name)"),
    (Keldarium.embed, "(self, /, text)"),
]


@pytest.mark.parametrize("member, signature", SIGNATURES, ids=[s[1] for s in SIGNATURES])
def test_text_signatures(member, signature):
    assert str(inspect.signature(member)) == signature


def test_class_shape_and_documentation():
    assert Keldarium.__module__ == "_keldarium_native"
    assert Keldarium.__doc__ == "Python wrapper for the Keldarium engine."
    assert isinstance(inspect.getattr_static(Keldarium, "with_default"), staticmethod)
    docs = {
        "_log_op": "Exposed for Python consolidate.py compatibility.",
        "is_encrypted": "Whether this instance has encryption enabled.",
        "_conn": "The _conn property \u2014 returns a ConnectionProxy for test compatibility.",
        "actor_id": "The actor_id of this Keldarium instance (read-only).",
    }
    for name, doc in docs.items():
        assert inspect.getdoc(getattr(Keldarium, name)) == doc
    # Only a constructor among the special methods.
    assert "__init__" not in vars(Keldarium) and "__enter__" not in vars(Keldarium)
    assert "__repr__" not in vars(Keldarium)
    k = Keldarium()
    for prop in ("is_encrypted", "actor_id", "_conn"):
        with pytest.raises(AttributeError):
            setattr(k, prop, None)


# ---- construction -------------------------------------------------------------

KEY = bytes(range(32))

CONSTRUCTOR_ERRORS = [
    (dict(encryption_key=bytes(31)), ValueError, "encryption_key must be exactly 32 bytes"),
    (dict(encryption_key=bytes(33)), ValueError, "encryption_key must be exactly 32 bytes"),
    (dict(encryption_key=b""), ValueError, "encryption_key must be exactly 32 bytes"),
    (dict(encryption_key="k" * 32), TypeError, "argument 'encryption_key'"),
    (dict(encryption_key=[256] * 32), OverflowError, "argument 'encryption_key'"),
    (dict(embedding_dim=-1), OverflowError, "argument 'embedding_dim'"),
    (dict(embedding_dim=2**64), OverflowError, "argument 'embedding_dim'"),
    (dict(embedding_dim="384"), TypeError, "argument 'embedding_dim'"),
    (dict(model_dir=5), TypeError, "argument 'model_dir'"),
    (dict(nonsense=1), TypeError, "Keldarium() got an unexpected keyword argument 'nonsense'"),
]


@pytest.mark.parametrize("kwargs, error, message", CONSTRUCTOR_ERRORS, ids=[str(c[0])[:40] for c in CONSTRUCTOR_ERRORS])
def test_constructor_argument_errors_open_nothing(tmp_path, kwargs, error, message):
    path = tmp_path / "k.db"
    with pytest.raises(error) as info:
        Keldarium(str(path), **kwargs)
    assert str(info.value).startswith(message)
    assert not path.exists()


def test_db_path_is_read_first():
    with pytest.raises(TypeError, match="^argument 'db_path': "):
        Keldarium(5, embedding_dim=-1)


@pytest.mark.parametrize("key", [KEY, bytearray(KEY), list(KEY), tuple(KEY)], ids=["bytes", "bytearray", "list", "tuple"])
def test_accepted_encryption_keys(key):
    k = Keldarium(encryption_key=key)
    assert k.is_encrypted is True


def test_model_dir_is_refused_after_the_file_is_made(tmp_path):
    path = tmp_path / "m.db"
    with pytest.raises(RuntimeError) as info:
        Keldarium(str(path), model_dir="")
    message = str(info.value)
    assert "built without" in message and "cmake" in message and "=ON" in message
    assert path.exists()
    # The refused engine went away: the file opens again at once.
    Keldarium(str(path)).close()


def test_positional_arguments_and_file_reopen(tmp_path):
    path = str(tmp_path / "p.db")
    first = Keldarium(path, 8, None, None, None)
    actor = first.actor_id
    assert len(actor) == 36 and actor.count("-") == 4
    first.close()
    again = Keldarium(path, 8)
    assert again.actor_id == actor
    assert again.is_encrypted is False


def test_encrypted_file_needs_its_key(tmp_path):
    path = str(tmp_path / "e.db")
    Keldarium(path, encryption_key=KEY).close()
    with pytest.raises(RuntimeError):
        Keldarium(path)
    reopened = Keldarium(path, encryption_key=KEY)
    assert reopened.is_encrypted is True


def test_dimension_other_than_the_stored_vectors_is_refused_before_any_write(tmp_path):
    path = tmp_path / "built_in.db"
    db = Keldarium.with_default(str(path))
    db.record("The kettle is on the left shelf.")
    db.close()
    del db
    gc.collect()
    before = path.read_bytes()
    with pytest.raises(RuntimeError) as refused:
        Keldarium(str(path))
    assert str(refused.value) == (
        "invalid input: embedding_dim 384 does not match this database, whose stored vectors have 64 "
        "dimensions; open it with embedding_dim=64"
    )
    assert path.read_bytes() == before
    again = Keldarium(str(path), 64)
    assert [r["text"] for r in again.recall("kettle", top_k=1)] == ["The kettle is on the left shelf."]


@pytest.mark.parametrize("key", [None, KEY], ids=["plain", "encrypted"])
def test_a_store_whose_vectors_are_all_archived_keeps_its_dimension(tmp_path, key):
    path = tmp_path / "archived.db"
    db = Keldarium(str(path), 8, encryption_key=key)
    kettle = db.record("The kettle is on the left shelf.", embedding=[1.0] + [0.0] * 7)
    other = db.record("The garden gate is blue.", embedding=[0.0, 1.0] + [0.0] * 6)
    assert db.archive(kettle) and db.archive(other)
    assert db.stats()["archived_memories"] == 2
    db.close()
    del db
    gc.collect()
    before = path.read_bytes()
    with pytest.raises(RuntimeError) as refused:
        Keldarium(str(path), 16, encryption_key=key)
    assert str(refused.value) == (
        "invalid input: embedding_dim 16 does not match this database, whose stored vectors have 8 "
        "dimensions; open it with embedding_dim=8"
    )
    assert path.read_bytes() == before
    again = Keldarium(str(path), 8, encryption_key=key)
    assert again.hydrate(kettle)
    found = again.recall(query_embedding=[1.0] + [0.0] * 7, top_k=1, skip_reinforce=True)
    assert [r["rid"] for r in found] == [kettle]
    again.close()


@pytest.mark.parametrize(
    "make, has",
    [
        (lambda: Keldarium(), False),
        (lambda: Keldarium(":memory:", 64), True),
        (lambda: Keldarium.with_default(":memory:"), True),
        (lambda: Keldarium(embedder=Encoder([0.0])), True),
        (lambda: Keldarium(embedder=42), True),  # stored unprobed
    ],
    ids=["default", "dim64", "with_default", "host", "unprobed"],
)
def test_has_embedder(make, has):
    assert make().has_embedder() is has


def test_with_default_builds_the_callers_class():
    k = Keldarium.with_default(":memory:")
    assert type(k) is Keldarium and k.is_encrypted is False
    assert len(k.embed("hello world")) == 64
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'db_path'"):
        Keldarium.with_default()


# ---- closing -------------------------------------------------------------------


def test_close_twice_returns_none():
    k = Keldarium()
    assert k.close() is None
    assert k.close() is None


CLOSED_CALLS = [
    ("stats", lambda k: k.stats()),
    ("stats(namespace)", lambda k: k.stats("ns")),
    ("_log_op", lambda k: k._log_op("x", None, {})),
    ("has_embedder", lambda k: k.has_embedder()),
    ("set_embedder_named", lambda k: k.set_embedder_named("potion-base-8M")),
    ("is_encrypted", lambda k: k.is_encrypted),
    ("actor_id", lambda k: k.actor_id),
    ("_conn", lambda k: k._conn),
]


@pytest.mark.parametrize("call", [c[1] for c in CLOSED_CALLS], ids=[c[0] for c in CLOSED_CALLS])
def test_closed_object_refuses_its_members(call):
    k = Keldarium(embedder=Encoder([1.0]))
    k.close()
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        call(k)


ARGUMENT_ERRORS_FIRST = [
    ("stats", lambda k: k.stats(5), "argument 'namespace'"),
    ("_log_op op_type", lambda k: k._log_op(1, None, {}), "argument 'op_type'"),
    ("_log_op target", lambda k: k._log_op("x", 1, {}), "argument 'target_rid'"),
    ("_log_op payload", lambda k: k._log_op("x", None, [1]), "argument 'payload'"),
    ("set_embedder_named", lambda k: k.set_embedder_named(None), "argument 'name'"),
    ("has_embedder", lambda k: k.has_embedder(1), "has_embedder() takes 0 positional arguments but 1 was given"),
    ("embed", lambda k: k.embed(b"x"), "argument 'text'"),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in ARGUMENT_ERRORS_FIRST], ids=[c[0] for c in ARGUMENT_ERRORS_FIRST])
def test_argument_errors_come_before_the_closed_check(call, message):
    k = Keldarium()
    k.close()
    with pytest.raises(TypeError) as info:
        call(k)
    assert str(info.value).startswith(message)


def test_set_embedder_and_embed_work_on_a_closed_object():
    k = Keldarium()
    k.close()
    with pytest.raises(RuntimeError, match=exact(NO_EMBEDDER)):
        k.embed("text")
    encoder = Encoder([1, 2.5])
    assert k.set_embedder(encoder) is None
    assert k.embed("text") == [1.0, 2.5]
    assert encoder.calls == [PROBE, "text"]
    with pytest.raises(TypeError, match="embedder must implement"):
        k.set_embedder(Encoder(ValueError("no")))


# ---- stats and _log_op ------------------------------------------------------------


def test_stats_of_a_new_engine():
    k = Keldarium()
    for stats in (k.stats(), k.stats("some-namespace"), k.stats(namespace=None)):
        assert list(stats) == STATS_KEYS
        assert all(type(v) is int and v == 0 for v in stats.values())


def test_log_op_writes_an_applied_row():
    k = Keldarium()
    payload = {"b": 2, "a": [1, None, True]}
    op_id = k._log_op("host_note", None, payload)
    assert isinstance(op_id, str) and len(op_id) == 36
    op_id2 = k._log_op(op_type="other", target_rid="rid-1", payload={})
    row = k._conn.execute(
        "SELECT op_type, target_rid, payload, applied, actor_id, origin_actor FROM oplog WHERE op_id = ?1", (op_id,)
    ).fetchone()
    assert row == {
        "op_type": "host_note",
        "target_rid": None,
        "payload": '{"a":[1,null,true],"b":2}',
        "applied": 1,
        "actor_id": k.actor_id,
        "origin_actor": k.actor_id,
    }
    assert k._conn.execute("SELECT target_rid FROM oplog WHERE op_id = ?1", (op_id2,)).fetchone() == {
        "target_rid": "rid-1"
    }
    assert k.stats()["operations"] == 2


def test_log_op_payload_conversion_error_writes_nothing():
    k = Keldarium()
    with pytest.raises(TypeError, match="int"):
        k._log_op("x", None, {1: "a"})
    assert k.stats()["operations"] == 0


# ---- embedders -----------------------------------------------------------------------


class Unprintable(Exception):
    def __str__(self):
        return "unprintable detail"


PROBE_FAILURES = [
    ("str", "abc", "LookupError: unknown encoding: __keldarium_probe__"),
    ("raises", Encoder(ValueError("boom")), "ValueError: boom"),
    ("custom", Encoder(Unprintable()), "Unprintable: unprintable detail"),
    ("no encode", object(), "AttributeError: 'object' object has no attribute 'encode'"),
]


@pytest.mark.parametrize("embedder, described", [p[1:] for p in PROBE_FAILURES], ids=[p[0] for p in PROBE_FAILURES])
def test_set_embedder_probe_that_raises(embedder, described):
    k = Keldarium()
    with pytest.raises(TypeError) as info:
        k.set_embedder(embedder)
    assert str(info.value) == (
        "embedder must implement encode(text: str) -> list[float] "
        f"(calling .encode('__keldarium_probe__') raised: {described}). "
        "Hint: pass a sentence-transformers SentenceTransformer or any object with a compatible encode() "
        "method, OR use Keldarium.with_default(path) for the bundled embedder."
    )
    assert k.has_embedder() is False


class ToList:
    def __init__(self, result):
        self.result = result

    def tolist(self):
        return give(self.result)


@pytest.mark.parametrize(
    "result",
    [
        "short",
        5,
        [1, "x"],
        ToList("still a str"),
        ToList(AttributeError("gone")),
        {"a": 1},
        np.array([[1.0, 2.0]]),  # rows are not numbers, and tolist() gives lists
    ],
    ids=["str", "int", "mixed", "tolist-str", "tolist-raises", "dict", "2d"],
)
def test_set_embedder_non_numeric_result(result):
    k = Keldarium()
    with pytest.raises(TypeError) as info:
        k.set_embedder(Encoder(result))
    assert str(info.value) == NON_NUMERIC


@pytest.mark.parametrize(
    "result, vector",
    [
        ([0.5, 1, True], [0.5, 1.0, 1.0]),
        ([], []),
        ((0.25,), [0.25]),
        (np.array([0.1, 0.2], dtype=np.float32), [np.float32(0.1), np.float32(0.2)]),
        (np.arange(3), [0.0, 1.0, 2.0]),
        (ToList([1.5, 2]), [1.5, 2.0]),
        (b"\x01\x02", [1.0, 2.0]),  # a sequence of ints like any other
    ],
    ids=["list", "empty", "tuple", "ndarray32", "ndarray-int", "tolist", "bytes"],
)
def test_set_embedder_accepts_numeric_results(result, vector):
    k = Keldarium()
    encoder = Encoder(result)
    assert k.set_embedder(encoder) is None
    assert encoder.calls == [PROBE]
    assert k.has_embedder() is True
    assert k.embed("x") == pytest.approx(vector)


def test_failed_probe_keeps_the_previous_embedder():
    k = Keldarium()
    k.set_embedder(Encoder([3.0]))
    with pytest.raises(TypeError):
        k.set_embedder(Encoder("nope"))
    assert k.embed("x") == [3.0]


def test_embed_text_reads_the_host_result():
    # Through the constructor nothing is probed; a str result has no tolist().
    k = Keldarium(embedder=Encoder("short"))
    with pytest.raises(AttributeError, match="tolist"):
        k.embed("x")
    raising = Keldarium(embedder=Encoder(KeyError("k")))
    with pytest.raises(KeyError):
        raising.embed("x")
    bad_tolist = Keldarium(embedder=Encoder(ToList(["a"])))
    with pytest.raises(TypeError):
        bad_tolist.embed("x")
    ok = Keldarium(embedder=Encoder(np.array([1, 2], dtype=np.int64)))
    assert ok.embed("x") == [1.0, 2.0]


def test_engine_embedder_takes_precedence_over_the_host_one():
    encoder = Encoder([9.0])
    k = Keldarium.with_default(":memory:")
    k.set_embedder(encoder)
    vector = k.embed("the engine embeds this")
    assert len(vector) == 64 and vector != [9.0]
    assert encoder.calls == [PROBE]


# ---- access state ----------------------------------------------------------------------


class Reentrant:
    """An embedder whose encode() calls back into the engine object."""

    def __init__(self, action):
        self.action = action
        self.db = None
        self.seen = None

    def encode(self, text):
        try:
            self.action(self.db)
        except RuntimeError as e:
            self.seen = str(e)
            raise
        return [0.0]


def test_reentrant_shared_call_during_set_embedder():
    k = Keldarium()
    encoder = Reentrant(lambda db: db.stats())
    encoder.db = k
    with pytest.raises(TypeError) as info:
        k.set_embedder(encoder)
    assert encoder.seen == "Already mutably borrowed"
    assert "raised: RuntimeError: Already mutably borrowed)" in str(info.value)
    k.stats()  # the exclusive access was given back


@pytest.mark.parametrize(
    "action",
    [lambda db: db.close(), lambda db: db.set_embedder(Encoder([1.0])), lambda db: db.set_embedder_named("x")],
    ids=["close", "set_embedder", "set_embedder_named"],
)
def test_reentrant_exclusive_call_during_embed(action):
    encoder = Reentrant(action)
    k = Keldarium(embedder=encoder)
    encoder.db = k
    # encode()'s own exception comes through embed unchanged.
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        k.embed("x")
    assert k.close() is None  # the shared access was given back


def test_shared_calls_nest():
    encoder = Reentrant(lambda db: db.stats())
    k = Keldarium(embedder=encoder)
    encoder.db = k
    assert k.embed("x") == [0.0] and encoder.seen is None


# ---- background threads ----------------------------------------------------------------


def test_threads_start_with_the_object_and_stop_with_its_release():
    before = engine_threads()
    k = Keldarium()
    assert running(before)
    del k
    assert joined(before)  # the release joined every thread


def test_close_lets_the_threads_end_on_their_own():
    before = engine_threads()
    k = Keldarium()
    k.close()
    assert wait_for(lambda: engine_threads() == before)
    del k


def test_proxy_keeps_the_engine_alive_after_close(tmp_path):
    k = Keldarium(str(tmp_path / "alive.db"))
    conn = k._conn
    k._log_op("before", None, {})
    assert k.close() is None
    assert conn.execute("SELECT op_type FROM oplog").fetchall() == [{"op_type": "before"}]
    conn.execute("INSERT INTO meta (key, value) VALUES ('host', 'x')")
    del k
    assert conn.execute("SELECT value FROM meta WHERE key = 'host'").fetchone() == {"value": "x"}
    del conn
    assert Keldarium(str(tmp_path / "alive.db"))._conn.execute(
        "SELECT value FROM meta WHERE key = 'host'"
    ).fetchone() == {"value": "x"}


def test_set_embedder_named_refused_while_a_proxy_lives():
    before = engine_threads()
    k = Keldarium()
    conn = k._conn
    with pytest.raises(RuntimeError, match=exact(SOLE_OWNERSHIP)):
        k.set_embedder_named("potion-base-8M")
    assert running(before)
    del conn
    with pytest.raises(RuntimeError, match="^invalid input: unknown embedder name"):
        k.set_embedder_named("no-such-model")
    assert running(before)
    assert k.has_embedder() is False


def widened_model(folder, dest, times):
    """The model of `folder` with each token row repeated `times` times: a
    static model that gives vectors `times` as long, pointing as the
    original's do."""
    shutil.copytree(folder, dest)
    raw = (folder / "model.safetensors").read_bytes()
    size = int.from_bytes(raw[:8], "little")
    header = json.loads(raw[8:8 + size])
    rows, cols = header["embeddings"]["shape"]
    start, end = header["embeddings"]["data_offsets"]
    matrix = np.frombuffer(raw[8 + size + start:8 + size + end], dtype="<f4").reshape(rows, cols)
    wide = np.ascontiguousarray(np.tile(matrix, (1, times)))
    header["embeddings"] = {"dtype": "F32", "shape": [rows, cols * times], "data_offsets": [0, wide.nbytes]}
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    (dest / "model.safetensors").write_bytes(len(text).to_bytes(8, "little") + text + wide.tobytes())


def built_in_model_folder():
    carrier = Keldarium.with_default(":memory:")
    carrier.embed("write the built-in model out")
    return carrier, Path(os.environ.get("TMPDIR") or "/tmp") / "keldarium" / f"potion-2M-{os.getpid()}"


def test_set_embedder_named_swaps_a_cached_model(tmp_path, monkeypatch):
    # The built-in model widened to the 256 dimensions the named model is
    # registered with, placed where a downloaded model is cached, stands in
    # for a download.
    carrier, built_in = built_in_model_folder()
    cache = tmp_path / "cache"
    widened_model(built_in, cache / "keldarium" / "models" / "potion-base-8M-v0.1.0", 4)
    monkeypatch.setenv("XDG_CACHE_HOME", str(cache))

    before = engine_threads()
    k = Keldarium(":memory:", 256)
    assert k.has_embedder() is False
    assert k.set_embedder_named("potion-base-8M") is None
    assert k.has_embedder() is True
    assert np.allclose(k.embed("hello"), np.tile(carrier.embed("hello"), 4) / 2, atol=1e-6)
    assert running(before)

    mismatched = Keldarium(":memory:", 64)
    with pytest.raises(RuntimeError, match=r'^invalid input: embedder "potion-base-8M" dim=256 but engine was opened with dim=64;'):
        mismatched.set_embedder_named("potion-base-8M")
    assert running(before, 2)


def test_set_embedder_named_refuses_a_cached_model_of_another_length(tmp_path, monkeypatch):
    # Model files of another model placed by hand under a name: attached,
    # they would take every text and fail each write with vectors of the
    # wrong length. The engine keeps what it had and keeps running.
    _, built_in = built_in_model_folder()
    cache = tmp_path / "cache"
    shutil.copytree(built_in, cache / "keldarium" / "models" / "potion-base-8M-v0.1.0")
    monkeypatch.setenv("XDG_CACHE_HOME", str(cache))

    before = engine_threads()
    k = Keldarium(":memory:", 256, Encoder([0.5] * 256))
    with pytest.raises(RuntimeError, match=r'^invalid input: embedder "potion-base-8M" should give vectors of 256 '
                                           r'dimensions, but the model in the cache gives 64;'):
        k.set_embedder_named("potion-base-8M")
    assert running(before)
    rid = k.record("The deployment pipeline failed because of an expired certificate.")
    assert [m["rid"] for m in k.recall("expired certificate", top_k=1)] == [rid]
    k.close()


def test_many_engines_leave_nothing_behind(tmp_path):
    """Opens and releases 200 engines (half of them files, closed first) with
    their threads running; threads and descriptors return to where they were
    and memory stays within noise."""

    def fds():
        return len(os.listdir("/proc/self/fd"))

    def rss_kib():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

    def cycle(i):
        if i % 2:
            k = Keldarium(str(tmp_path / f"s{i}.db"))
            k._log_op("stress", None, {"i": i})
            k.close()
        else:
            k = Keldarium()
            k._log_op("stress", None, {"i": i})
        del k

    for i in range(20):  # warm-up: allocator pools, caches, first-use paths
        cycle(i)
    gc.collect()
    threads, descriptors, memory = engine_threads(), fds(), rss_kib()
    for i in range(20, 220):
        cycle(i)
    gc.collect()
    assert joined(threads)
    assert fds() == descriptors
    growth = rss_kib() - memory
    print(f"200 engines: rss growth {growth} KiB, fds {descriptors}, engine threads {sum(threads.values())}")
    # A sanitizer keeps freed memory in quarantine, so only a plain build can
    # tell growth from noise.
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        assert growth < 16 * 1024


def test_close_returns_with_the_threads_ended_and_the_file_complete(tmp_path):
    """A host may copy or back up the file as soon as close() returns: the
    last reference was given up inside close(), not later on a background
    thread, so the file alone (no -wal beside it) holds every row."""
    before = engine_threads()
    path = tmp_path / "complete.db"
    k = Keldarium(str(path), 64)
    rids = k.record_batch([{"text": f"note number {i} about the garden"} for i in range(200)])
    k.close()
    assert engine_threads() == before
    copy = tmp_path / "copy.db"
    shutil.copyfile(path, copy)
    import sqlite3

    with sqlite3.connect(copy) as raw:
        assert raw.execute("SELECT COUNT(*) FROM memories").fetchone() == (len(rids),)
    del k


OPENER = r"""
import os, sys, time
import _keldarium_native as native
path, go = sys.argv[1], sys.argv[2]
while not os.path.exists(go):
    time.sleep(0.001)
try:
    db = native.Keldarium(path, 8)
    db.record("written by process %d" % os.getpid(), embedding=[0.5] * 8)
    print("actor", db.actor_id)
    db.close()
except Exception as e:
    print("error", type(e).__name__, e)
"""


def test_processes_creating_one_new_file_share_one_actor(tmp_path):
    import subprocess
    import sys

    for trial in range(3):
        path = tmp_path / f"shared{trial}.db"
        go = tmp_path / f"go{trial}"
        children = [
            subprocess.Popen([sys.executable, "-c", OPENER, str(path), str(go)], stdout=subprocess.PIPE, text=True)
            for _ in range(6)
        ]
        time.sleep(0.5)  # let every child import the module and wait
        go.touch()
        outputs = [child.communicate(timeout=60)[0].strip() for child in children]
        assert all(out.startswith("actor ") for out in outputs), outputs
        actors = {out.split()[1] for out in outputs}
        k = Keldarium(str(path), 8)
        assert actors == {k.actor_id}
        assert k.stats()["active_memories"] == 6
        k.close()


# ---- a process forked from the one that opened the engine ---------------------------------

FORKED = (
    "Keldarium was opened in the process this one was forked from and cannot be used here; "
    "open the database again in this process"
)

# Runs one case in a child forked while the engine's threads work through a
# batch, lets the child end as a script does (the interpreter finalizes it,
# releasing every object), then goes on with the engine in the parent. One
# JSON line out: what the child saw and did, and what the parent found.
FORK_HOST = r"""
import gc, json, os, sys, time
import _keldarium_native as native
path, case = sys.argv[1], sys.argv[2]
db = native.Keldarium(path, 8)
conn = db._conn
db.record_batch([{"text": "kept by the parent %d" % i, "embedding": [0.5] * 8} for i in range(300)])
if case == "during a call":
    # A call of another thread is inside the host's encode(), which let the
    # interpreter go, when the fork happens; that thread does not exist in
    # the child, where the call therefore never ends.
    import threading
    class Slow:
        def encode(self, text):
            time.sleep(0.3)
            return [0.5] * 8
    db.set_embedder(Slow())
    caller = threading.Thread(target=db.record, args=("recorded across the fork",))
    caller.start()
    time.sleep(0.1)
if case == "reopen during a write":
    # Another connection of the parent is inside a write when the fork
    # happens: the child's own connection must wait for the parent's
    # commit like any other writer, not take the write for its own.
    holder = native.Keldarium(path, 8)
    holder._conn.execute("BEGIN IMMEDIATE")
    holder._conn.execute("CREATE TABLE IF NOT EXISTS held_across_fork(x)")
read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(read_end)
    seen = []
    def attempt(name, call):
        try:
            seen.append([name, "ok", repr(call())])
        except Exception as e:
            seen.append([name, type(e).__name__, str(e)])
    if case == "calls":
        attempt("record", lambda: db.record("child", embedding=[0.5] * 8))
        attempt("recall", lambda: db.recall(query_embedding=[0.5] * 8))
        attempt("stats", lambda: db.stats())
        attempt("embed", lambda: db.embed("child"))
        attempt("_conn", lambda: db._conn)
        attempt("set_embedder_named", lambda: db.set_embedder_named("potion-base-8M"))
        attempt("execute", lambda: conn.execute("SELECT 1"))
        attempt("close", lambda: db.close())
        attempt("stats after close", lambda: db.stats())
    elif case in ("close", "during a call"):
        attempt("close", lambda: db.close())
        attempt("stats after close", lambda: db.stats())
    elif case == "release":
        del db, conn
        gc.collect()
    elif case in ("reopen", "reopen during a write"):
        own = native.Keldarium(path, 8)
        attempt("record", lambda: own.record("written by the child", embedding=[0.5] * 8))
        own.close()
    os.write(write_end, json.dumps(seen).encode())
    os.close(write_end)
    sys.exit(0)
os.close(write_end)
if case == "reopen during a write":
    time.sleep(0.5)
    holder._conn.execute("COMMIT")
    holder.close()
deadline = time.monotonic() + 60
status = None
while status is None and time.monotonic() < deadline:
    done, code = os.waitpid(pid, os.WNOHANG)
    status = code if done else None
    time.sleep(0.01)
if status is None:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
child = json.loads(os.read(read_end, 1 << 16) or b"null")
if case == "during a call":
    caller.join()
after = db.record("after the fork", embedding=[0.5] * 8)
db.close()
del conn
db = native.Keldarium(path, 8)
print(json.dumps({
    "status": "hung" if status is None else ("signal %d" % os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)),
    "child": child,
    "memories": db.stats()["active_memories"],
    "after": db.get(after) is not None,
}))
db.close()
"""

FORK_CASES = [
    (
        "calls",
        [
            ["record", "RuntimeError", FORKED],
            ["recall", "RuntimeError", FORKED],
            ["stats", "RuntimeError", FORKED],
            ["embed", "RuntimeError", FORKED],
            ["_conn", "RuntimeError", FORKED],
            ["set_embedder_named", "RuntimeError", FORKED],
            ["execute", "RuntimeError", FORKED],
            ["close", "ok", "None"],
            ["stats after close", "RuntimeError", CLOSED],
        ],
        301,
    ),
    ("close", [["close", "ok", "None"], ["stats after close", "RuntimeError", CLOSED]], 301),
    ("during a call", [["close", "ok", "None"], ["stats after close", "RuntimeError", CLOSED]], 302),
    ("release", [], 301),
    ("exit", [], 301),
    ("reopen", [["record", "ok", None]], 302),
    ("reopen during a write", [["record", "ok", None]], 302),
]


@pytest.mark.parametrize("case, child, memories", FORK_CASES, ids=[c[0] for c in FORK_CASES])
def test_forked_child_neither_uses_nor_tears_down_the_parents_engine(tmp_path, case, child, memories):
    """A child of os.fork() has a copy of the engine but none of its threads:
    joining them crashed the child when it released the object (even just by
    ending), and a lock that one of them held at the fork left the child
    waiting for ever in its first write. The child is refused with a clear
    error, lets the engine go without touching it, and may open the file
    again itself, which once hung on a lock of SQLite's that a thread of the
    parent held at the fork, or took the parent's record of the file's locks
    for its own (never getting the write a parent's connection held); the
    parent goes on unharmed."""
    import json
    import sqlite3
    import subprocess
    import sys

    path = tmp_path / "forked.db"
    out = subprocess.run(
        [sys.executable, "-c", FORK_HOST, str(path), case],
        capture_output=True, text=True, timeout=120,
    )
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert report["status"] == 0
    if case.startswith("reopen"):
        assert [entry[:2] for entry in report["child"]] == [entry[:2] for entry in child]
    else:
        assert report["child"] == child
    assert report["memories"] == memories
    assert report["after"] is True
    # Read once no engine has the file open: another copy of SQLite in the
    # same process would not see the engine's locks.
    raw = sqlite3.connect(path)
    try:
        assert raw.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    finally:
        raw.close()
