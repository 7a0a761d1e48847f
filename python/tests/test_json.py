"""Python values to the engine's JSON: each value goes into an operation-log
payload through `_log_op` and its stored text is read back through `_conn`."""

import decimal
import json
import math

import numpy as np
import pytest

import _keldarium_native as native


@pytest.fixture(scope="module")
def db():
    k = native.Keldarium()
    yield k
    k.close()


def stored(db, payload):
    """The payload text stored for `payload`."""
    op_id = db._log_op("json_case", None, payload)
    row = db._conn.execute("SELECT payload FROM oplog WHERE op_id = ?1", (op_id,)).fetchone()
    return row["payload"]


def operation_count(db):
    return db._conn.execute("SELECT COUNT(*) AS n FROM oplog").fetchone()["n"]


class IntSub(int):
    pass


class StrSub(str):
    pass


class ListSub(list):
    pass


class DictSub(dict):
    pass


class Printable:
    def __str__(self):
        return "printed ✓"


class Indexable:
    def __index__(self):
        return 12


class Floatable:
    def __float__(self):
        return 0.25


CASES = [
    ("none", None, "null"),
    ("true", True, "true"),
    ("false", False, "false"),
    ("numpy bool", np.bool_(True), "true"),
    ("int", 42, "42"),
    ("negative", -(2**63), "-9223372036854775808"),
    ("int max", 2**63 - 1, "9223372036854775807"),
    ("int subclass", IntSub(5), "5"),
    ("numpy int64", np.int64(-7), "-7"),
    ("numpy uint8", np.uint8(200), "200"),
    ("index protocol", Indexable(), "12"),
    ("2**63 is a float", 2**63, "9.223372036854776e+18"),
    ("numpy uint64 max", np.uint64(2**64 - 1), "1.8446744073709552e+19"),
    ("10**400 is text", 10**400, json.dumps(str(10**400))),
    ("float", 1.5, "1.5"),
    ("float whole", 2.0, "2.0"),
    ("numpy float32", np.float32(0.5), "0.5"),
    ("numpy float64", np.float64(0.1), "0.1"),
    ("float protocol", Floatable(), "0.25"),
    ("decimal", decimal.Decimal("1.25"), "1.25"),
    ("nan", math.nan, "null"),
    ("inf", math.inf, "null"),
    ("-inf", -math.inf, "null"),
    ("str", "héllo ✓", '"héllo ✓"'),
    ("str subclass", StrSub("sub"), '"sub"'),
    ("lone surrogate", "a\ud800b", '"a\ufffdb"'),
    ("list", [1, "a", None, [True]], '[1,"a",null,[true]]'),
    ("list subclass", ListSub([1]), "[1]"),
    ("empty list", [], "[]"),
    ("dict keys sorted", {"z": 1, "a": 2, "m": {"y": 0, "b": 1}}, '{"a":2,"m":{"b":1,"y":0},"z":1}'),
    ("dict keys by byte", {"é": 1, "z": 2, "Z": 3}, '{"Z":3,"z":2,"é":1}'),
    ("dict subclass", DictSub(b=1, a=2), '{"a":2,"b":1}'),
    ("tuple is text", (1, 2), '"(1, 2)"'),
    ("bytes is text", b"ab", '"b\'ab\'"'),
    ("set is text", {3}, '"{3}"'),
    ("complex is text", 1 + 2j, '"(1+2j)"'),
    ("object is text", Printable(), '"printed ✓"'),
]


@pytest.mark.parametrize("value, text", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_value_to_json(db, value, text):
    assert stored(db, {"v": value}) == '{"v":' + text + "}"


def test_payload_keys_come_out_in_byte_order(db):
    payload = {}
    payload["b"] = 1
    payload["a"] = 2
    assert stored(db, payload) == '{"a":2,"b":1}'
    assert json.loads(stored(db, {"k": [1.5, {"x": None}]})) == {"k": [1.5, {"x": None}]}


class StrRaises:
    def __str__(self):
        raise ValueError("no text")


class Mutator:
    """Changes the container it sits in while it is converted."""

    def __init__(self, container, change):
        self.container = container
        self.change = change

    def __str__(self):
        self.change(self.container)
        return "m"


def self_referencing():
    items = []
    items.append(items)
    return {"v": items}


def mutating_list():
    items = []
    items.append(Mutator(items, lambda c: c.append(1)))
    return {"v": items}


def replacing_list():
    items = [0]
    items.append(Mutator(items, lambda c: c.__setitem__(0, 5)))
    return {"v": items}


def mutating_dict():
    inner = {}
    inner["a"] = Mutator(inner, lambda c: c.__setitem__("b", 1))
    return {"v": inner}


FAILURES = [
    ("int key", lambda: {1: "a"}, TypeError, "dict keys must be str, not int"),
    ("nested tuple key", lambda: {"v": {(1,): 2}}, TypeError, "dict keys must be str, not tuple"),
    ("str() raises", lambda: {"v": [StrRaises()]}, ValueError, "no text"),
    ("list grows", mutating_list, RuntimeError, "list changed during conversion to JSON"),
    ("list item replaced", replacing_list, RuntimeError, "list changed during conversion to JSON"),
    ("dict grows", mutating_dict, RuntimeError, "dict changed during conversion to JSON"),
    ("self reference", self_referencing, RecursionError, None),
]


@pytest.mark.parametrize("make, error, message", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_conversion_failures_write_nothing(db, make, error, message):
    before = operation_count(db)
    with pytest.raises(error) as info:
        db._log_op("json_case", None, make())
    if message is not None:
        assert str(info.value) == message
    assert operation_count(db) == before


# Run in a child: the host raises the interpreter's recursion limit, as a
# program with deep recursion of its own does, and a conversion that followed
# that limit alone ran off the C stack and killed the process.
DEEP_HOST = r"""
import sys
import _keldarium_native as native
road, depth = sys.argv[1], int(sys.argv[2])
sys.setrecursionlimit(1_000_000)

def nested(n):
    top = cur = []
    for _ in range(n - 1):
        cur.append([])
        cur = cur[0]
    return top

k = native.Keldarium(":memory:", 64)
rid = k.record("Mia learned to knit a scarf over the winter.")
try:
    if road == "payload":
        k._log_op("deep", None, {"v": nested(depth)})
    elif road == "metadata":
        k.record("Mia gave the scarf to her brother.", metadata={"v": nested(depth)})
    elif road == "stored":
        k._conn.execute("UPDATE memories SET metadata = ?1 WHERE rid = ?2", ("[" * depth + "]" * depth, rid))
        k.get(rid)
    elif road == "round trip":
        # As deep as a write takes: it still reaches a peer and reads back there.
        other = k.record("Mia's scarf was blue.", metadata={"v": nested(depth)})
        peer = native.Keldarium(":memory:", 64, None, bytes(range(32)))
        peer.apply_ops(k.extract_ops_since())
        assert k.get(other)["metadata"] == peer.get(other)["metadata"] == {"v": nested(depth)}
        print("equal")
except RecursionError as error:
    print(type(error).__name__, error)
after = k.record("Mia started a second scarf in green.", metadata={"v": nested(3)})
assert k.get(after)["metadata"] == {"v": [[[]]]}
k.close()
"""


@pytest.mark.parametrize(
    "road, depth, expected",
    [
        ("payload", 100_000, "RecursionError maximum recursion depth exceeded while converting to JSON"),
        ("metadata", 100_000, "RecursionError maximum recursion depth exceeded while converting to JSON"),
        ("stored", 100_000, "RecursionError maximum recursion depth exceeded while converting a JSON array"),
        ("round trip", 4_999, "equal"),
    ],
    ids=["payload", "metadata", "stored", "round trip"],
)
def test_deep_nesting_under_a_raised_recursion_limit(road, depth, expected):
    import subprocess
    import sys

    out = subprocess.run(
        [sys.executable, "-c", DEEP_HOST, road, str(depth)], capture_output=True, text=True, timeout=120
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == expected


def deep_list(n):
    top = cur = []
    for _ in range(n - 1):
        cur.append([])
        cur = cur[0]
    return top


def at_stack_depth(n, call):
    return at_stack_depth(n - 1, call) if n else call()


READS = [
    ("get", lambda k, rid: k.get(rid)["rid"] == rid),
    ("recall", lambda k, rid: k.recall("climbing Kilimanjaro", top_k=1, skip_reinforce=True)[0]["rid"] == rid),
    ("list_memories", lambda k, rid: k.list_memories()["memories"][0]["rid"] == rid),
    ("extract_ops_since", lambda k, rid: k.extract_ops_since()[0]["target_rid"] == rid),
    ("apply_ops", lambda k, rid: applied_on_a_peer(k.extract_ops_since(), rid)),
]


def applied_on_a_peer(ops, rid):
    peer = native.Keldarium(":memory:", 64)
    peer.apply_ops(ops)
    return peer.get(rid) is not None


@pytest.mark.parametrize("read", [r[1] for r in READS], ids=[r[0] for r in READS])
def test_stored_metadata_reads_back_from_deep_in_the_host_stack(read):
    # Written near the interpreter's limit from a shallow stack, read from a
    # deeper one: what was accepted stays readable.
    k = native.Keldarium(":memory:", 64)
    rid = k.record("Xavier climbed Mount Kilimanjaro last summer.", metadata={"route": deep_list(900)})
    assert at_stack_depth(200, lambda: read(k, rid))
    k.close()
