"""A write and the operation that records it stand or fall together.

When the last statement of a write fails (a full disk refuses the log row, or
the count that goes with a feedback report), the call raises and leaves the
store as it was, so the host's retry does the write once and logs it once.
Kept half, the write would reach no peer (a removed link or a dismissed
conflict that a retry no longer logs), refuse its own retry (a session left
active), count twice (a reinforcement or a feedback report stored again) or
count too little (members that a retry finds already learned).

The failure is made by a trigger on the writer connection that refuses the
one statement, where a full disk refuses it at commit."""

import pytest

from memory_support import axis, rows
from rest_support import insert_conflict, open_engine


def two_memories(db):
    return {"a": db.record("alpha note", embedding=axis(0)), "b": db.record("beta note", embedding=axis(1))}


def linked(db):
    ctx = two_memories(db)
    db.link(ctx["a"], ctx["b"], "supports")
    return ctx


def with_session(db):
    return {"sid": db.session_start(namespace="chat", client_id="cli")}


def procedural(db):
    return {"rid": db.record_procedural("Run the migration before the restart.", embedding=axis(2))}


def with_conflict(db):
    ctx = two_memories(db)
    insert_conflict(db, ctx["a"], ctx["b"])
    return ctx


def learned(db):
    db.learn_category_members("databases", [("Tidewater", 0.9)])
    return {}


def reclassifiable(db):
    ctx = {"a": db.record("We keep the sessions in Redis", embedding=axis(0)),
           "b": db.record("We keep the sessions in Quillmark", embedding=axis(1))}
    insert_conflict(db, ctx["a"], ctx["b"])
    return ctx


MEMBERS = ("SELECT c.name, m.token_normalized FROM substitution_members m "
           "JOIN substitution_categories c ON c.id = m.category_id ORDER BY 1, 2")


def refuse_op(op_type):
    return (f"CREATE TEMP TRIGGER refuse BEFORE INSERT ON oplog WHEN NEW.op_type = '{op_type}' "
            "BEGIN SELECT RAISE(ABORT, 'injected'); END")


REFUSE_COUNT = ("CREATE TEMP TRIGGER refuse BEFORE UPDATE OF feedback_count ON learned_weights "
                "BEGIN SELECT RAISE(ABORT, 'injected'); END")

# (name, set-up, call, refusal, operation type logged (or None), rows that
# show the write, what a retry returns)
CASES = [
    ("unlink", linked, lambda db, c: db.unlink(c["a"], c["b"], "supports"), refuse_op("unlink"), "unlink",
     "SELECT source_rid, target_rid, link_type, status FROM record_links", lambda r, c: r is True),
    ("relate", two_memories, lambda db, c: db.relate("Maya", "Lisbon", "lives_in", 0.7), refuse_op("relate"),
     "relate", "SELECT src, dst, rel_type, weight FROM claims WHERE src = 'Maya'", lambda r, c: isinstance(r, str)),
    ("session_start", two_memories, lambda db, c: db.session_start(namespace="chat", client_id="cli"),
     refuse_op("session_start"), "session_start", "SELECT namespace, client_id, status FROM sessions",
     lambda r, c: isinstance(r, str)),
    ("session_end", with_session, lambda db, c: db.session_end(c["sid"], summary="done"),
     refuse_op("session_end"), "session_end", "SELECT session_id, status, summary FROM sessions",
     lambda r, c: r["session_id"] == c["sid"]),
    ("reinforce_procedural", procedural, lambda db, c: db.reinforce_procedural(c["rid"], 1.0),
     refuse_op("reinforce_procedural"), "reinforce_procedural",
     "SELECT importance, certainty FROM memories WHERE type = 'procedural'", lambda r, c: r is True),
    ("dismiss_conflict", with_conflict, lambda db, c: db.dismiss_conflict("c1", note="fine"),
     refuse_op("conflict_resolve"), "conflict_resolve", "SELECT status, resolution_note FROM conflicts",
     lambda r, c: r is None),
    ("recall_feedback", two_memories, lambda db, c: db.recall_feedback(c["a"], "useful", query_text="alpha"),
     REFUSE_COUNT, None, "SELECT rid, feedback FROM recall_feedback", lambda r, c: r is None),
    ("learn_category_members", two_memories,
     lambda db, c: db.learn_category_members("coastal towns", [("Faro", 0.9), ("Nazare", 0.8)]),
     refuse_op("member_add"), "member_add", MEMBERS, lambda r, c: r == 2),
    ("reset_category_to_seed", learned, lambda db, c: db.reset_category_to_seed("databases"),
     refuse_op("category_reset"), "category_reset", MEMBERS, lambda r, c: r == 1),
    # The conflict's new kind and the vocabulary it teaches (a known word of
    # one side takes the other side's lone word into its category).
    ("reclassify_conflict", reclassifiable, lambda db, c: db.reclassify_conflict("c1", "temporal"),
     refuse_op("conflict_reclassify"), "conflict_reclassify",
     "SELECT conflict_type, priority FROM conflicts UNION ALL " + MEMBERS,
     lambda r, c: r["learned_members"] == [{"token": "quillmark", "category_name": "databases", "is_new": True}]),
]


def op_rows(db, op_type):
    return rows(db, "SELECT payload FROM oplog WHERE op_type = ?1", (op_type,)) if op_type else []


@pytest.mark.parametrize("name,setup,call,refusal,op_type,state,retried", CASES, ids=[c[0] for c in CASES])
def test_a_refused_last_statement_leaves_nothing_and_the_retry_writes_once(
        name, setup, call, refusal, op_type, state, retried):
    db = open_engine()
    ctx = setup(db)
    before, ops_before = rows(db, state), op_rows(db, op_type)

    db._conn.execute(refusal)
    with pytest.raises(RuntimeError, match="injected"):
        call(db, ctx)
    assert rows(db, state) == before
    assert op_rows(db, op_type) == ops_before

    db._conn.execute("DROP TRIGGER refuse")
    assert retried(call(db, ctx), ctx)
    assert rows(db, state) != before
    if op_type:
        assert len(op_rows(db, op_type)) == len(ops_before) + 1
    db.close()


def test_a_retried_reinforcement_blends_once():
    """The retry starts from the importance the memory had before the failed
    call, as one reinforcement would."""
    plain, failed = open_engine(), open_engine()
    rids = [procedural(e)["rid"] for e in (plain, failed)]
    plain.reinforce_procedural(rids[0], 1.0)
    failed._conn.execute(refuse_op("reinforce_procedural"))
    with pytest.raises(RuntimeError, match="injected"):
        failed.reinforce_procedural(rids[1], 1.0)
    failed._conn.execute("DROP TRIGGER refuse")
    failed.reinforce_procedural(rids[1], 1.0)
    assert plain.get(rids[0])["importance"] == failed.get(rids[1])["importance"]
    plain.close()
    failed.close()
