"""Seeded, time-bounded fuzzing of the Python surface: every memory method of
`Keldarium` and the raw SQL proxies are called with random Unicode, bytes,
huge and empty strings, non-finite and extreme floats, wrong-length vectors
and values of the wrong type.

Each call must return or raise one of the exceptions the module documents
(TypeError, ValueError, OverflowError, RuntimeError). A value the engine
refuses in one place is refused everywhere: a vector of the wrong length or
with a component that is not finite as a 32-bit float, wherever a method
takes a vector, and a record's fields alike through `record`, `record_text`
and `record_batch`. What a record accepts reads back unchanged.

KELDARIUM_FUZZ_SEED and KELDARIUM_FUZZ_SECONDS change the seed and the time
spent (3 seconds by default); a failure names the seed and the call."""

import inspect
import math
import os
import random
import time

import numpy as np
import pytest

import _keldarium_native as native
from memory_support import CountingEmbedder

SEED = int(os.environ.get("KELDARIUM_FUZZ_SEED", "20261214"))
SECONDS = float(os.environ.get("KELDARIUM_FUZZ_SECONDS", "3"))
DIM = 16
ALLOWED = (TypeError, ValueError, OverflowError, RuntimeError)
# Methods that change the engine itself rather than its memories.
SKIPPED = {"close", "set_embedder", "set_embedder_named", "with_default"}
FLOAT32_MAX = 3.4028234663852886e38
NAN, INF = float("nan"), float("inf")

VECTOR_PARAMS = {"embedding", "query_embedding", "refinement_embedding", "original_query_embedding"}
STR_PARAMS = {
    "text", "query", "refinement_text", "query_text", "rid", "source_rid", "target_rid", "feedback",
    "memory_type", "namespace", "domain", "source", "emotional_state", "link_type", "reason", "new_text",
    "sort_by", "order", "direction", "kind", "drive_id", "since_rid", "op_type",
}
FLOAT_PARAMS = {
    "importance", "valence", "half_life", "certainty", "certainty_min", "threshold", "score_at_retrieval",
    "new_importance", "new_valence",
}
INT_PARAMS = {"top_k", "limit", "offset", "expand_links", "rank_at_retrieval", "max_rids"}
BOOL_PARAMS = {"include_consolidated", "expand_entities", "skip_reinforce"}
DICT_PARAMS = {"metadata", "metadata_merge", "payload"}
RECORD_FIELDS = ["memory_type", "importance", "valence", "half_life", "metadata", "namespace", "certainty",
                 "domain", "source", "emotional_state"]

ODD_FLOATS = [NAN, INF, -INF, 1e308, -1e308, 5e-324, -0.0, 0.0, 1.0, FLOAT32_MAX * 2, 1e38]
ODD_INTS = [0, -1, 1, 2**31, 2**63 - 1, 2**63, -(2**63) - 1, 10**40, True]
CHARS = ["a", "Z", " ", "\t", "\n", "\x00", "é", "ß", "İ", "ǅ", "\u0301", "\u200b", "\u202e", "😀", "𝔘", "中",
         "\ufeff", "\uffff", "'", '"', "%", "\\", "\ud800"]


def rand_text(rng):
    pick = rng.random()
    if pick < 0.08:
        return ""
    if pick < 0.12:
        return "x" * rng.choice([65536, 300000])
    return "".join(rng.choice(CHARS) for _ in range(rng.randint(1, 40)))


def rand_vector(rng):
    pick = rng.random()
    if pick < 0.4:
        v = [rng.uniform(-1, 1) for _ in range(DIM)]
    elif pick < 0.6:
        v = [rng.uniform(-1, 1) for _ in range(rng.choice([0, 1, DIM - 1, DIM + 1, 4 * DIM]))]
    else:
        v = [rng.uniform(-1, 1) for _ in range(DIM)]
        v[rng.randrange(DIM)] = rng.choice(ODD_FLOATS)
    form = rng.random()
    if form < 0.15:
        return np.array(v, dtype=np.float64)
    if form < 0.25:
        # Values beyond float32 become infinities on purpose.
        with np.errstate(over="ignore"):
            return np.array(v, dtype=np.float32)
    if form < 0.3:
        return tuple(v)
    return v


def vector_is_refusable(v):
    """A vector every method must refuse: wrong length, or a component that
    is not a finite 32-bit float."""
    values = list(v)
    return len(values) != DIM or any(not math.isfinite(x) or abs(x) > FLOAT32_MAX for x in values)


def wrong_type(rng):
    return rng.choice([None, b"bytes", bytearray(b"x"), {}, [], (1, 2), object(), 1.5, 7, "text", [b"x"],
                       {"k": NAN}, {"k": b"x"}, {1: 2}, np.float32(1.0), np.int64(3), ["a"] * DIM,
                       [[0.0] * DIM], np.zeros((2, DIM))])


class Fuzzer:
    def __init__(self, rng, db):
        self.rng = rng
        self.db = db
        self.rids = []

    def value(self, name, typed=False):
        rng = self.rng
        if not typed and rng.random() < 0.2:
            return wrong_type(rng)
        if name in VECTOR_PARAMS:
            return rand_vector(rng)
        if name in ("rid", "source_rid", "target_rid", "since_rid") and self.rids and rng.random() < 0.6:
            return rng.choice(self.rids)
        if name in STR_PARAMS:
            return rand_text(rng)
        if name in FLOAT_PARAMS:
            return rng.choice(ODD_FLOATS + [rng.uniform(-2, 2)])
        if name in INT_PARAMS:
            return rng.choice(ODD_INTS + [rng.randint(0, 20)])
        if name in BOOL_PARAMS:
            return rng.choice([True, False, 0, 1, None, "yes"])
        if name in DICT_PARAMS:
            return rng.choice([{}, {"k": rand_text(rng)}, {"n": rng.choice(ODD_FLOATS)}, {"deep": {"x": [1, 2]}}])
        if name == "time_window":
            return rng.choice([(0.0, 1e12), (NAN, 1.0), (INF, -INF), (1.0,), (1.0, 2.0, 3.0), ("a", "b")])
        if name in ("original_rids", "links"):
            return [rng.choice(self.rids)] if self.rids and rng.random() < 0.5 else [rand_text(rng)]
        if name == "inputs":
            return [self.record_fields({"text": rand_text(rng)}, typed=False) for _ in range(rng.randint(0, 3))]
        return wrong_type(rng)

    def record_fields(self, fields, typed=True):
        # Typed: a signature and a batch item convert their arguments by
        # rules of their own (a batch item's metadata may be any JSON value);
        # what must agree is what the engine makes of the values.
        for name in RECORD_FIELDS:
            if self.rng.random() < 0.3:
                fields[name] = self.value(name, typed)
        if self.rng.random() < 0.5:
            fields["embedding"] = rand_vector(self.rng)
        return fields

    def call(self, label, fn, *args, **kwargs):
        try:
            return True, fn(*args, **kwargs)
        except ALLOWED as exc:
            return False, exc
        except Exception as exc:  # noqa: BLE001 - anything else is the fault under test
            pytest.fail(f"seed {SEED}: {label}{args!r:.300}{kwargs!r:.300} raised {type(exc).__name__}: {exc}")

    def fuzz_method(self, name):
        method = getattr(self.db, name)
        params = [p for p in inspect.signature(method).parameters.values()]
        kwargs = {}
        for p in params:
            if p.default is not inspect.Parameter.empty and self.rng.random() < 0.5:
                continue
            kwargs[p.name] = self.value(p.name)
        ok, result = self.call(name, method, **kwargs)
        for vname in VECTOR_PARAMS & kwargs.keys():
            v = kwargs[vname]
            if ok and v is not None and _sequence_of_numbers(v) and vector_is_refusable(v):
                pytest.fail(f"seed {SEED}: {name} accepted the vector {vname}={list(v)!r:.200}")
        if ok and name.startswith("record") and isinstance(result, str):
            self.rids.append(result)

    def fuzz_record_parity(self):
        """The same fields through record, record_text and record_batch:
        accepted by all or refused by all, and read back as given."""
        fields = self.record_fields({"text": rand_text(self.rng)})
        with_vector = "embedding" in fields
        ok_one, rid = self.call("record", self.db.record, **fields)
        ok_batch, rids = self.call("record_batch", self.db.record_batch, [fields])
        assert ok_one == ok_batch, f"seed {SEED}: record {'accepted' if ok_one else 'refused'} and record_batch " \
            f"{'accepted' if ok_batch else 'refused'} {fields!r:.400}: {rid if not ok_one else rids}"
        if not with_vector:
            ok_text, _ = self.call("record_text", self.db.record_text, **fields)
            assert ok_text == ok_one, f"seed {SEED}: record and record_text disagree on {fields!r:.400}"
        if ok_one:
            self.rids.append(rid)
            text = fields["text"]
            if isinstance(text, str) and not any(c in text for c in "<{[`"):
                assert self.db.get(rid)["text"] == text, f"seed {SEED}: {text!r:.200} did not read back"

    def fuzz_proxy(self):
        conn = self.db._conn
        value = self.rng.choice([rand_text(self.rng), self.rng.choice(ODD_INTS), self.rng.choice(ODD_FLOATS),
                                 wrong_type(self.rng), np.float64(2.5), np.bool_(True)])
        sql = self.rng.choice(["SELECT ?1 AS v", "INSERT INTO fuzz (v) VALUES (?1)", "SELECT ?1, ?2",
                               "SELECT * FROM fuzz WHERE v = ?1 LIMIT 1", rand_text(self.rng)])
        params = self.rng.choice([(value,), None, (value, value), [value], value])
        ok, result = self.call("execute", conn.execute, sql, params)
        if ok and sql == "SELECT ?1 AS v" and isinstance(value, str):
            assert result.fetchone() == {"v": value}
        self.call("executescript", conn.executescript, rand_text(self.rng))


def _sequence_of_numbers(v):
    try:
        return all(isinstance(x, (int, float, np.floating, np.integer)) and not isinstance(x, bool) for x in v)
    except TypeError:
        return False


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_random_calls_are_answered_or_refused_alike(tmp_path, encrypted):
    rng = random.Random(SEED + encrypted)
    db = native.Keldarium(str(tmp_path / "fuzz.db"), DIM, CountingEmbedder(DIM), bytes(range(32)) if encrypted else None)
    db._conn.executescript("CREATE TABLE fuzz (v)")
    fuzzer = Fuzzer(rng, db)
    methods = sorted(n for n in dir(db) if not n.startswith("__") and n not in SKIPPED and callable(getattr(db, n)))
    deadline = time.monotonic() + SECONDS / 2
    calls = 0
    while time.monotonic() < deadline:
        pick = rng.random()
        if pick < 0.25:
            fuzzer.fuzz_record_parity()
        elif pick < 0.35:
            fuzzer.fuzz_proxy()
        else:
            fuzzer.fuzz_method(rng.choice(methods))
        calls += 1
    assert calls > 0
    # The engine is still whole: it answers and its file checks out.
    assert db._conn.execute("SELECT * FROM pragma_integrity_check").fetchall() == [{"integrity_check": "ok"}]
    assert isinstance(db.stats(), dict)
    db.close()
