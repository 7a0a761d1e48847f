"""Raw SQL through `Keldarium._conn`: `ConnectionProxy.execute`,
`executescript` and `commit`, the `CursorProxy` results, parameter binding
and every error text."""

import inspect
import re

import numpy as np
import pytest

import _keldarium_native as native
from memory_support import CountingEmbedder


def exact(message):
    return "^" + re.escape(message) + "$"


@pytest.fixture
def db():
    k = native.Keldarium()
    yield k
    k.close()


@pytest.fixture
def conn(db):
    c = db._conn
    c.executescript("CREATE TABLE t (id INTEGER PRIMARY KEY, v)")
    return c


def test_proxy_types_exist_only_as_results(db):
    conn = db._conn
    cursor = conn.execute("SELECT 1")
    assert type(conn).__name__ == "ConnectionProxy" and type(cursor).__name__ == "CursorProxy"
    assert type(conn).__module__ == "_keldarium_native"
    assert not hasattr(native, "ConnectionProxy") and not hasattr(native, "CursorProxy")
    assert db._conn is not conn and type(db._conn) is type(conn)
    for t in (type(conn), type(cursor)):
        with pytest.raises(TypeError):
            t()
    assert type(cursor).__doc__ == (
        "A cursor-like object returned by ConnectionProxy.execute().\n"
        "Holds the result rows so fetchall()/fetchone() can return them."
    )
    signatures = {
        conn.execute: "(sql, params=None)",
        conn.executescript: "(sql)",
        conn.commit: "()",
        cursor.fetchall: "()",
        cursor.fetchone: "()",
    }
    for method, signature in signatures.items():
        assert str(inspect.signature(method)) == signature


def test_query_rows_and_cursor(conn):
    conn.execute("INSERT INTO t (v) VALUES (?1)", ("a",))
    conn.execute("INSERT INTO t (v) VALUES (?1)", ("b",))
    cursor = conn.execute("SELECT id, v FROM t ORDER BY id")
    assert cursor.rowcount == 0
    rows = cursor.fetchall()
    assert rows == [{"id": 1, "v": "a"}, {"id": 2, "v": "b"}]
    # No read position: the same first row every time.
    assert cursor.fetchone() == {"id": 1, "v": "a"}
    assert cursor.fetchone() is cursor.fetchone()
    # fetchall() gives a new list of the same dicts.
    again = cursor.fetchall()
    assert again is not rows and again[0] is rows[0]
    rows[0]["v"] = "changed"
    assert cursor.fetchone()["v"] == "changed"
    empty = conn.execute("SELECT * FROM t WHERE id = 99")
    assert empty.fetchone() is None and empty.fetchall() == []
    with pytest.raises(AttributeError):
        cursor.rowcount = 3


def test_value_types_both_ways(conn):
    params = (None, 7, True, 2.5, "héllo ✓", 2**63, np.int64(-3), np.float32(0.5), np.bool_(True))
    placeholders = ", ".join(f"?{i}" for i in range(1, len(params) + 1))
    row = conn.execute(f"SELECT {placeholders}", params).fetchone()
    assert list(row.values()) == [None, 7, 1, 2.5, "héllo ✓", float(2**63), -3, 0.5, 1.0]
    assert [type(v) for v in row.values()] == [type(None), int, int, float, str, float, int, float, float]
    blob = conn.execute("SELECT x'00ff' AS b, typeof(?1) AS t", (True,)).fetchone()
    assert blob == {"b": b"\x00\xff", "t": "integer"}


def test_query_detection():
    k = native.Keldarium()
    conn = k._conn
    assert conn.execute("  \n\t select 1 as x").fetchall() == [{"x": 1}]
    assert conn.execute("SeLeCt 2 AS y").fetchall() == [{"y": 2}]
    for text in ("WITH a AS (SELECT 1) SELECT * FROM a", "VALUES (1)", "PRAGMA user_version", "EXPLAIN SELECT 1"):
        with pytest.raises(RuntimeError, match=exact("Execute returned results - did you mean to call query?")):
            conn.execute(text)
    conn.executescript("CREATE TABLE z (x); INSERT INTO z VALUES (1), (2)")
    cursor = conn.execute("PRAGMA user_version = 5")
    assert cursor.fetchall() == [] and cursor.rowcount == 2  # the count of the write before it
    assert conn.execute("SELECT * FROM pragma_user_version").fetchone() == {"user_version": 5}


def test_commands_and_rowcount(conn):
    assert conn.execute("INSERT INTO t (v) VALUES (1)").rowcount == 1
    conn.execute("INSERT INTO t (v) VALUES (2)")
    assert conn.execute("UPDATE t SET v = v + 1").rowcount == 2
    # A statement that changes no rows reports the write before it.
    assert conn.execute("CREATE TABLE u (x)").rowcount == 2
    assert conn.execute("DELETE FROM t WHERE id = 1").rowcount == 1
    cursor = conn.execute("INSERT INTO u VALUES (1)")
    assert cursor.fetchall() == [] and cursor.fetchone() is None


def test_duplicate_column_names_keep_the_first_place_and_the_last_value(conn):
    row = conn.execute("SELECT 1 AS rid, 2 AS other, 3 AS rid").fetchone()
    assert list(row.items()) == [("rid", 3), ("other", 2)]


def test_sql_goes_past_the_engine(db, conn):
    conn.execute("INSERT INTO oplog (op_id, op_type, timestamp) VALUES ('x', 'host', 0)")
    # Seen by the engine's own SQL reads at once, and no operation is logged for it.
    assert db.stats()["operations"] == 1
    assert conn.execute("SELECT op_id FROM oplog").fetchall() == [{"op_id": "x"}]


HOST_TRANSACTION = (
    "database error: a transaction begun with raw SQL is open on the writer connection; the engine does not "
    "write inside it (end it with COMMIT or ROLLBACK first)"
)


def test_transactions_are_the_hosts(db, conn):
    assert conn.commit() is None
    conn.execute("BEGIN")
    conn.execute("INSERT INTO t (v) VALUES ('in tx')")
    # The engine does not write inside the host's transaction: its write is
    # refused and leaves nothing, rather than being undone by the ROLLBACK.
    with pytest.raises(RuntimeError, match=exact(HOST_TRANSACTION)):
        db._log_op("engine_write", None, {})
    conn.commit()  # does nothing: the transaction is still open
    conn.execute("ROLLBACK")
    assert conn.execute("SELECT COUNT(*) AS n FROM t").fetchone() == {"n": 0}
    assert db.stats()["operations"] == 0
    db._log_op("engine_write", None, {})
    assert db.stats()["operations"] == 1


def test_a_record_acknowledged_beside_a_host_transaction_is_committed(tmp_path):
    path = str(tmp_path / "tx.db")
    db = native.Keldarium(path, 8, CountingEmbedder())
    conn = db._conn
    kept = db.record("kept before the transaction")
    conn.execute("BEGIN")
    conn.execute("SELECT COUNT(*) FROM memories")
    for write in (lambda: db.record("inside the host transaction"), lambda: db.forget(kept)):
        with pytest.raises(RuntimeError, match=exact(HOST_TRANSACTION)):
            write()
    conn.execute("ROLLBACK")
    after = db.record("after the transaction")
    db.close()
    del conn
    reopened = native.Keldarium(path, 8, CountingEmbedder())
    texts = sorted(m["text"] for m in reopened.list_memories()["memories"])
    assert texts == ["after the transaction", "kept before the transaction"]
    assert reopened.get(after)["text"] == "after the transaction"
    reopened.close()


def test_executescript(conn):
    assert conn.executescript("") is None
    assert conn.executescript("  -- nothing but a comment\n") is None
    conn.executescript("INSERT INTO t (v) VALUES ('a'); SELECT * FROM t; INSERT INTO t (v) VALUES ('b'); -- end")
    assert conn.execute("SELECT COUNT(*) AS n FROM t").fetchone() == {"n": 2}
    with pytest.raises(RuntimeError, match="no such table: missing"):
        conn.executescript("INSERT INTO t (v) VALUES ('c'); INSERT INTO missing VALUES (1); INSERT INTO t (v) VALUES ('d')")
    assert [r["v"] for r in conn.execute("SELECT v FROM t ORDER BY id").fetchall()] == ["a", "b", "c"]
    with pytest.raises(RuntimeError, match="UNIQUE constraint failed"):
        conn.executescript("INSERT INTO t (id, v) VALUES (1, 'dup')")


ERRORS = [
    ("params list", ("SELECT ?1", [1]), TypeError, "argument 'params': must be tuple, not list"),
    ("params str", ("SELECT ?1", "1"), TypeError, "argument 'params': must be tuple, not str"),
    ("sql bytes", (b"SELECT 1",), TypeError, "argument 'sql': must be str, not bytes"),
    ("bytes param", ("SELECT ?1", (b"x",)), RuntimeError, "Unsupported SQL parameter type: bytes"),
    ("list param", ("SELECT ?1", ([1],)), RuntimeError, "Unsupported SQL parameter type: list"),
    ("huge int", ("SELECT ?1", (10**400,)), RuntimeError, "Unsupported SQL parameter type: int"),
    ("surrogate", ("SELECT ?1", ("\ud800",)), RuntimeError, "Unsupported SQL parameter type: str"),
    ("two statements", ("SELECT 1; SELECT 2",), RuntimeError, "Multiple statements provided"),
    ("second is bad", ("SELECT 1; nonsense",), RuntimeError, "Multiple statements provided"),
    ("too few", ("SELECT ?1, ?2", (1,)), RuntimeError, "Wrong number of parameters passed to query. Got 1, needed 2"),
    ("too many", ("SELECT ?1", (1, 2, 3)), RuntimeError, "Wrong number of parameters passed to query. Got 2, needed 1"),
    ("none given", ("SELECT ?1",), RuntimeError, "Wrong number of parameters passed to query. Got 0, needed 1"),
    ("no such column", ("SELECT nocol FROM t",), RuntimeError, "no such column: nocol in SELECT nocol FROM t at offset 7"),
    # SQLite reports no position for a missing table.
    ("no such table", ("SELECT * FROM nowhere",), RuntimeError, "no such table: nowhere"),
    ("syntax", ("SELEC 1",), RuntimeError, 'near "SELEC": syntax error in SELEC 1 at offset 0'),
    ("constraint", ("INSERT INTO t (id) VALUES (NULL), (1), (1)",), RuntimeError, "UNIQUE constraint failed: t.id"),
]


@pytest.mark.parametrize("args, error, message", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_execute_errors(conn, args, error, message):
    with pytest.raises(error, match=exact(message)):
        conn.execute(*args)
    # The writer connection was released: the engine and the proxy go on.
    assert conn.execute("SELECT 1 AS ok").fetchone() == {"ok": 1}


def test_trailing_white_space_and_comments_are_one_statement(conn):
    assert conn.execute("SELECT 1 AS a;  -- note\n /* block */ ").fetchone() == {"a": 1}


def test_invalid_utf8_text_fails_and_releases_the_connection(db, conn):
    conn.execute("INSERT INTO t (v) VALUES (CAST(x'ff' AS TEXT))")
    with pytest.raises(UnicodeDecodeError):
        conn.execute("SELECT v FROM t")
    assert db._log_op("after", None, {})  # the engine can write again


def test_cursor_outlives_everything():
    k = native.Keldarium()
    cursor = k._conn.execute("SELECT 'kept' AS v")
    del k
    assert cursor.fetchall() == [{"v": "kept"}]
