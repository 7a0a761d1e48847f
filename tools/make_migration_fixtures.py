#!/usr/bin/env python3
"""Writes the database fixtures of older layouts used by the migration tests.

Each fixture core/tests/fixtures/schema_vNN.sql is the SQL text of a small
database at layout version NN: the first layout (the tables no migration
creates, with the columns no migration adds), then what migrations 1 to NN-1
added, in order, then a handful of rows that use the columns of that layout,
and meta "schema_version" = NN. The migration test loads the text into a
database, opens it and checks that it reaches the current layout with its
rows intact.

Tables and indexes that a migration creates "as a fresh file has them" are
taken from the golden dump of a fresh file (core/tests/golden/schema_v32.txt),
which is checked by hand; the older forms of the tables that migrations widen
are written out here.

Run from anywhere: python3 tools/make_migration_fixtures.py
"""

import pathlib
import sqlite3

ROOT = pathlib.Path(__file__).resolve().parent.parent
GOLDEN = ROOT / "core" / "tests" / "golden" / "schema_v32.txt"
OUT = ROOT / "core" / "tests" / "fixtures"
VERSIONS = (5, 14, 16, 31)


def load_golden():
    """Maps object name -> (type, tbl_name, sql) from the golden dump."""
    objects = {}
    text = "\n".join(l for l in GOLDEN.read_text().split("\n") if not l.startswith("#"))
    for block in text.strip().split("\n\n"):
        lines = block.strip("\n").split("\n")
        kind, name, table = lines[0].split(" ")
        objects[name] = (kind, table, "\n".join(lines[1:]))
    return objects


G = load_golden()


def obj(name):
    return G[name][2]


def table_with_indexes(table):
    out = [obj(table)]
    out += sorted(sql for name, (kind, tbl, sql) in G.items()
                  if kind == "index" and tbl == table and name.startswith("idx_"))
    return out


def add(table, decl):
    return f"ALTER TABLE {table} ADD COLUMN {decl}"


# The first layout: the memory records, the relation table under its first
# name, entities, the operation log and meta, each with the columns that no
# migration adds, and the indexes that no migration creates on them.
BASE = [
    """CREATE TABLE memories (
    rid TEXT PRIMARY KEY,
    type TEXT NOT NULL DEFAULT 'episodic',
    text TEXT NOT NULL,
    embedding BLOB,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL,
    importance REAL NOT NULL DEFAULT 0.5,
    half_life REAL NOT NULL DEFAULT 604800.0,
    last_access REAL NOT NULL,
    valence REAL NOT NULL DEFAULT 0.0,
    consolidated_into TEXT,
    consolidation_status TEXT DEFAULT 'active',
    metadata TEXT DEFAULT '{}'
)""",
    """CREATE TABLE edges (
    edge_id TEXT PRIMARY KEY,
    src TEXT NOT NULL,
    dst TEXT NOT NULL,
    rel_type TEXT NOT NULL,
    weight REAL NOT NULL DEFAULT 1.0,
    created_at REAL NOT NULL,
    tombstoned INTEGER NOT NULL DEFAULT 0
)""",
    obj("entities"),
    """CREATE TABLE oplog (
    op_id TEXT PRIMARY KEY,
    op_type TEXT NOT NULL,
    timestamp REAL NOT NULL,
    target_rid TEXT,
    payload TEXT NOT NULL DEFAULT '{}',
    actor_id TEXT DEFAULT 'local'
)""",
    obj("meta"),
    obj("idx_memories_type"),
    obj("idx_memories_created"),
    obj("idx_memories_importance"),
    obj("idx_memories_consolidation"),
    obj("idx_oplog_timestamp"),
    obj("idx_oplog_target"),
    obj("idx_entities_type"),
]

KIND_DECL = ("TEXT GENERATED ALWAYS AS ( CASE WHEN json_valid(metadata) THEN "
             "json_extract(metadata, '$.{}') END ) VIRTUAL")

# What migration v adds, as the statements that produce it on a file at
# version v. Data that a migration writes into its own new tables is part of
# the layout; backfills of existing rows are not needed, since the fixture
# rows are written afterwards in the form of their version.
STEPS = {
    1: [add("oplog", "hlc BLOB"), add("oplog", "embedding_hash BLOB"),
        add("oplog", "origin_actor TEXT NOT NULL DEFAULT 'local'"),
        add("oplog", "applied INTEGER NOT NULL DEFAULT 1"),
        obj("idx_oplog_hlc"), obj("idx_oplog_actor"), obj("sync_peers"),
        obj("consolidation_members"), obj("idx_consolidation_source")],
    2: table_with_indexes("conflicts"),
    3: table_with_indexes("trigger_log") + table_with_indexes("patterns"),
    4: table_with_indexes("memory_entities"),
    5: [add("memories", "storage_tier TEXT NOT NULL DEFAULT 'hot'"), obj("idx_memories_storage_tier")],
    6: [obj("memories_fts"), obj("memories_fts_insert"), obj("memories_fts_delete"),
        obj("memories_fts_update")]
       + table_with_indexes("trigger_source_rids") + table_with_indexes("pattern_evidence")
       + table_with_indexes("pattern_entities"),
    7: [add("memories", "namespace TEXT NOT NULL DEFAULT 'default'"), obj("idx_memories_namespace")],
    8: [add("memories", "access_count INTEGER NOT NULL DEFAULT 0"), obj("idx_memories_access_count")],
    9: [add("memories", "certainty REAL NOT NULL DEFAULT 0.8"),
        add("memories", "domain TEXT NOT NULL DEFAULT 'general'"),
        add("memories", "source TEXT NOT NULL DEFAULT 'user'"),
        add("memories", "emotional_state TEXT"),
        obj("idx_memories_domain"), obj("idx_memories_source"), obj("idx_memories_emotional_state")]
       + table_with_indexes("recall_feedback")
       + [obj("learned_weights"), "INSERT INTO learned_weights (id) VALUES (1)"],
    10: [obj("personality_traits"),
         "INSERT INTO personality_traits (trait_name, score, confidence, sample_count, updated_at) VALUES "
         "('warmth', 0.5, 0.0, 0, 0.0), ('depth', 0.5, 0.0, 0, 0.0), ('energy', 0.5, 0.0, 0, 0.0), "
         "('attentiveness', 0.5, 0.0, 0, 0.0)"],
    11: table_with_indexes("cognitive_nodes") + table_with_indexes("cognitive_edges")
        + table_with_indexes("cognitive_node_hwm"),
    12: table_with_indexes("sessions")
        + [add("memories", "session_id TEXT"), add("memories", "due_at REAL"),
           add("memories", "temporal_kind TEXT"),
           obj("idx_memories_session"), obj("idx_memories_due_at"), obj("idx_memories_last_access")],
    13: table_with_indexes("substitution_categories") + table_with_indexes("substitution_members"),
    14: [add("edges", "polarity INTEGER NOT NULL DEFAULT 1"),
         add("edges", "modality TEXT NOT NULL DEFAULT 'asserted'"),
         add("edges", "valid_from REAL"), add("edges", "valid_to REAL"),
         add("edges", "extractor TEXT NOT NULL DEFAULT 'manual'"),
         add("edges", "extractor_version TEXT"),
         add("edges", "confidence_band TEXT NOT NULL DEFAULT 'medium'"),
         add("edges", "source_memory_rid TEXT"), add("edges", "span_start INTEGER"),
         add("edges", "span_end INTEGER"), add("edges", "namespace TEXT NOT NULL DEFAULT 'default'"),
         obj("entity_aliases").replace("created_at REAL NOT NULL", "created_at REAL NOT NULL DEFAULT 0.0"),
         obj("idx_alias_canonical")],
    15: [obj("relation_policies"),
         "INSERT INTO relation_policies (relation_type, namespace, overlap_allowed, temporal_required, "
         "missing_time_severity) VALUES "
         "('ceo_of', '*', 0, 1, 'medium'), ('cto_of', '*', 0, 1, 'medium'), ('cfo_of', '*', 0, 1, 'medium'), "
         "('founded', '*', 1, 0, 'low'), ('leads', '*', 0, 1, 'medium'), ('works_at', '*', 1, 0, 'low'), "
         "('born_in', '*', 0, 0, 'high'), ('headquartered_in', '*', 0, 0, 'high'), "
         "('married_to', '*', 0, 1, 'medium'), ('acquired', '*', 0, 0, 'high'), "
         "('subsidiary_of', '*', 0, 0, 'high'), ('speaks', '*', 1, 0, 'low')"],
    16: ["ALTER TABLE edges RENAME TO claims",
         "ALTER TABLE claims RENAME COLUMN edge_id TO claim_id",
         obj("edges")],
    # The ledger rebuilt with its six-column uniqueness rule: the fresh
    # table's first eighteen columns.
    17: ["DROP VIEW edges", "DROP TABLE claims",
         obj("claims").split("    proposition_id")[0] + "    UNIQUE(src, dst, rel_type, extractor, polarity, namespace)\n)",
         obj("idx_claims_src"), obj("idx_claims_dst"), obj("idx_claims_rel"), obj("edges")],
    18: table_with_indexes("propositions") + table_with_indexes("variables")
        + table_with_indexes("state_assertions") + table_with_indexes("rule_edges")
        + table_with_indexes("scenario_specs")
        + [add("claims", "proposition_id TEXT"), obj("idx_claims_proposition")],
    19: [obj("mobility_state").split("    formula_version")[0] + "    PRIMARY KEY (proposition_id, regime, snapshot_ts)\n)",
         obj("idx_mobility_prop"), obj("idx_mobility_regime")]
        + table_with_indexes("actor_profile") + table_with_indexes("compression_artifact")
        + [add("claims", "regime_tag TEXT NOT NULL DEFAULT 'default'"),
           add("claims", "self_generated INTEGER NOT NULL DEFAULT 0"),
           add("claims", "source_lineage TEXT NOT NULL DEFAULT '[]'"),
           add("claims", "modality_signal TEXT NOT NULL DEFAULT 'text'")],
    20: [add("mobility_state", "formula_version INTEGER NOT NULL DEFAULT 1"),
         add("mobility_state", "content_hash TEXT NOT NULL DEFAULT ''"),
         add("mobility_state", "live_claim_count INTEGER NOT NULL DEFAULT 0"),
         add("mobility_state", "state_status TEXT NOT NULL DEFAULT 'stale_formula'"),
         add("mobility_state", "computed_at INTEGER NOT NULL DEFAULT 0"),
         obj("idx_mobility_status")],
    21: table_with_indexes("contest_state"),
    22: sum((table_with_indexes(t) for t in (
        "move_events", "move_input_edge", "move_output_edge", "move_side_effect_edge",
        "move_correction_event", "move_adversarial_instance", "move_type_registry",
        "inference_basis_registry", "move_composition_rule", "move_type_profile")), []),
    23: [add("oplog", "embedding BLOB"),
         "CREATE INDEX idx_oplog_pending ON oplog(applied) WHERE applied = 0"],
    24: [add("memories", "tombstone_reason TEXT"),
         add("memories", "created_at_unix_micros INTEGER NOT NULL DEFAULT 0"),
         add("memories", "embedding_model TEXT"),
         obj("idx_memories_created_at_micros"), obj("idx_memories_embedding_model")],
    25: [add("memories", "prior_rid TEXT"), add("memories", "resolution_kind TEXT"),
         add("memories", "dismissal_reason TEXT"), add("memories", "confidence_at_write REAL"),
         "INSERT INTO meta (key, value) VALUES "
         "('source_normalization_log_v26', 'normalized 0 rows from non-enum source to user')",
         obj("idx_memories_prior_rid"), obj("idx_memories_resolution_kind")],
    26: [add("memories", "embedding_new BLOB"), add("memories", "embedding_new_model TEXT"),
         add("oplog", "embedding_model TEXT"), add("oplog", "applied_generation INTEGER")]
        + table_with_indexes("reembed_events") + [obj("idx_oplog_applied_generation")],
    27: [add("memories", "embedding_generation INTEGER"), obj("idx_memories_embedding_generation"),
         "INSERT INTO meta (key, value) VALUES ('active_generation', '0')"],
    28: table_with_indexes("replication_apply_log"),
    29: table_with_indexes("record_revisions"),
    30: table_with_indexes("record_links"),
    31: [add("memories", "kind " + KIND_DECL.format("kind")),
         add("memories", "drive_id " + KIND_DECL.format("drive_id")),
         obj("idx_memories_kind"), obj("idx_memories_drive_id")],
}

ZERO_HLC = "X'" + "00" * 16 + "'"
HLC_A = "X'0000019000000000000000010000002a'"
VEC = "X'0000803f000000400000404000008040'"  # four little-endian floats 1, 2, 3, 4


def rows(v):
    """Rows written in the form of layout v."""
    out = []

    def ins(table, values):
        cols = ", ".join(values)
        vals = ", ".join(values.values())
        out.append(f"INSERT INTO {table} ({cols}) VALUES ({vals})")

    # Memories: a plain one, one whose metadata carries the generated
    # members, and a consolidated one. The second has a source label outside
    # the four known ones, which the source normalisation turns into "user".
    for rid, text, meta, status, extra in (
        ("m1", "The quick brown fox jumps", "'{}'", "'active'", {}),
        ("m2", "Postgres replaced MySQL in spring", "'{\"kind\":\"note\",\"drive_id\":\"d7\"}'", "'active'",
         {"source": "'chat'"}),
        ("m3", "Old duplicate about the fox", "'{}'", "'consolidated'", {"consolidated_into": "'m1'"}),
    ):
        r = {"rid": f"'{rid}'", "type": "'episodic'", "text": f"'{text}'", "embedding": VEC,
             "created_at": "1700000000.5", "updated_at": "1700000001.0", "importance": "0.7",
             "half_life": "86400.0", "last_access": "1700000002.0", "valence": "0.25",
             "consolidation_status": status, "metadata": meta}
        r.update({k: x for k, x in extra.items() if k == "consolidated_into"})
        if v > 5:
            r["storage_tier"] = "'hot'"
        if v > 7:
            r["namespace"] = "'team'"
        if v > 8:
            r["access_count"] = "3"
        if v > 9:
            r.update({"certainty": "0.9", "domain": "'work'", "source": extra.get("source", "'user'"),
                      "emotional_state": "'calm'"})
            if v > 25:
                r["source"] = "'user'"
        if v > 12:
            r.update({"session_id": "'s1'", "due_at": "1700100000.0", "temporal_kind": "'deadline'"})
        if v > 24:
            r.update({"created_at_unix_micros": "1700000000500000", "embedding_model": "'tiny-64'"})
        if v > 27:
            r["embedding_generation"] = "0"
        ins("memories", r)

    ins("entities", {"name": "'Alice'", "entity_type": "'person'", "first_seen": "1700000000.0",
                     "last_seen": "1700000005.0", "mention_count": "4", "metadata": "'{}'"})
    ins("entities", {"name": "'Acme'", "entity_type": "'unknown'", "first_seen": "1700000000.0",
                     "last_seen": "1700000000.0"})

    # Relations: two live ones and a withdrawn one; where polarity exists, a
    # withdrawn denial of a live claim's triple, which gets no proposition.
    ledger = "edges" if v <= 16 else "claims"
    id_col = "edge_id" if v <= 16 else "claim_id"
    claims = [("c1", "Alice", "Acme", "works_at", "0", "1"),
              ("c2", "Alice", "Bob", "knows", "0", "1"),
              ("c3", "Bob", "Paris", "lives_in", "1", "1")]
    if v > 14:
        claims.append(("c4", "Alice", "Acme", "works_at", "1", "-1"))
    for cid, src, dst, rel, tomb, polarity in claims:
        r = {id_col: f"'{cid}'", "src": f"'{src}'", "dst": f"'{dst}'", "rel_type": f"'{rel}'",
             "weight": "0.8", "created_at": "1700000003.0", "tombstoned": tomb}
        if v > 14:
            r.update({"polarity": polarity, "modality": "'asserted'", "extractor": "'heuristic_v1'",
                      "confidence_band": "'high'", "source_memory_rid": "'m1'", "span_start": "0",
                      "span_end": "5", "namespace": "'team'"})
        if v > 18 and tomb == "0":
            r["proposition_id"] = f"'p_{cid}'"
        if v > 19:
            r.update({"regime_tag": "'lab'", "self_generated": "1", "source_lineage": "'[\"ingest\"]'",
                      "modality_signal": "'text'"})
        ins(ledger, r)

    ins("oplog", {"op_id": "'op1'", "op_type": "'record'", "timestamp": "1700000000.5", "target_rid": "'m1'",
                  "payload": "'{\"rid\":\"m1\"}'", "actor_id": "'actor-old'",
                  **({"hlc": HLC_A, "embedding_hash": ZERO_HLC, "origin_actor": "'actor-old'",
                      "applied": "0"} if v > 1 else {})})
    meta = {"actor_id": "actor-old", "node_id": "77", "last_think_at": "1700000009.0"}
    for k, val in meta.items():
        ins("meta", {"key": f"'{k}'", "value": f"'{val}'"})
    ins("meta", {"key": "'schema_version'", "value": f"'{v}'"})

    if v > 1:
        ins("sync_peers", {"peer_actor": "'peer-1'", "last_synced_hlc": HLC_A, "last_synced_op_id": "'op0'",
                           "last_sync_time": "1700000004.0"})
        ins("consolidation_members", {"consolidation_rid": "'m1'", "source_rid": "'m3'", "hlc": HLC_A,
                                      "actor_id": "'actor-old'"})
    if v > 2:
        ins("conflicts", {"conflict_id": "'k1'", "conflict_type": "'preference'", "memory_a": "'m1'",
                          "memory_b": "'m2'", "detected_at": "1700000006.0", "detected_by": "'actor-old'",
                          "detection_reason": "'it''s contradictory'", "hlc": HLC_A,
                          "origin_actor": "'actor-old'"})
    if v > 3:
        ins("trigger_log", {"trigger_id": "'t1'", "trigger_type": "'stale'", "urgency": "0.6",
                            "reason": "'r'", "suggested_action": "'a'", "source_rids": "'[\"m1\",\"m2\"]'",
                            "created_at": "1700000007.0", "hlc": HLC_A, "origin_actor": "'actor-old'"})
        ins("patterns", {"pattern_id": "'pt1'", "pattern_type": "'routine'", "confidence": "0.5",
                         "description": "'d'", "evidence_rids": "'[\"m1\"]'", "entity_names": "'[\"Alice\"]'",
                         "first_seen": "1700000000.0", "last_confirmed": "1700000008.0", "hlc": HLC_A,
                         "origin_actor": "'actor-old'"})
    if v > 4:
        ins("memory_entities", {"memory_rid": "'m1'", "entity_name": "'Alice'"})
    if v > 6:
        ins("trigger_source_rids", {"trigger_id": "'t1'", "rid": "'m1'"})
        ins("trigger_source_rids", {"trigger_id": "'t1'", "rid": "'m2'"})
        ins("pattern_evidence", {"pattern_id": "'pt1'", "rid": "'m1'"})
        ins("pattern_entities", {"pattern_id": "'pt1'", "entity_name": "'Alice'"})
    if v > 9:
        ins("recall_feedback", {"query_text": "'fox'", "rid": "'m1'", "feedback": "'relevant'",
                                "created_at": "1700000010.0"})
        out.append("UPDATE learned_weights SET w_sim = 0.55, feedback_count = 1 WHERE id = 1")
    if v > 10:
        out.append("UPDATE personality_traits SET score = 0.7, sample_count = 5 WHERE trait_name = 'warmth'")
    if v > 11:
        ins("cognitive_nodes", {"node_id": "268435457", "kind": "'goal'", "label": "'ship it'",
                                "last_updated_ms": "1700000000000", "created_at": "1700000000.0"})
    if v > 12:
        ins("sessions", {"session_id": "'s1'", "namespace": "'team'", "client_id": "'cli'",
                         "started_at": "1700000000.0"})
    if v > 13:
        ins("substitution_categories", {"id": "'cat_pets'", "name": "'pets'", "created_at": "1700000000.0",
                                        "updated_at": "1700000000.0", "hlc": ZERO_HLC,
                                        "origin_actor": "'actor-old'"})
        ins("substitution_members", {"id": "'cat_pets_cat'", "category_id": "'cat_pets'",
                                     "token_normalized": "'cat'", "token_display": "'Cat'", "confidence": "0.9",
                                     "source": "'user'", "created_at": "1700000000.0",
                                     "updated_at": "1700000000.0", "hlc": ZERO_HLC,
                                     "origin_actor": "'actor-old'"})
    if v > 14:
        ins("entity_aliases", {"alias": "'Ali'", "canonical_name": "'Alice'"})
    if v > 15:
        ins("relation_policies", {"relation_type": "'owns'", "namespace": "'team'", "overlap_allowed": "1"})
    if v > 18:
        for pid, src, rel, dst in (("p_c1", "Alice", "works_at", "Acme"), ("p_c2", "Alice", "knows", "Bob")):
            ins("propositions", {"proposition_id": f"'{pid}'", "src": f"'{src}'", "rel_type": f"'{rel}'",
                                 "dst": f"'{dst}'", "namespace": "'team'", "created_at": "1700000003.0"})
    if v > 20:
        ins("mobility_state", {"proposition_id": "'p_c1'", "snapshot_ts": "1700000011.0",
                               "support_mass": "1.5", "state_status": "'fresh'"})
    if v > 21:
        ins("contest_state", {"proposition_id": "'p_c1'", "support_mass": "1.5", "heuristic_flags": "3"})
    if v > 22:
        ins("move_type_registry", {"move_type": "'custom_move'", "introduced_at": "1700000000.0"})
    if v > 26:
        ins("reembed_events", {"generation": "1", "phase": "'Completed'", "timestamp": "1700000012.0"})
    if v > 28:
        ins("replication_apply_log", {"rid": "'m2'", "op_type": "'record'", "source_actor": "'peer-1'",
                                      "applied_at": "1700000013.0"})
    if v > 29:
        ins("record_revisions", {"revision_id": "'rv1'", "rid": "'m1'", "revision_num": "1",
                                 "prior_text": "'The slow fox'", "prior_metadata": "'{}'",
                                 "prior_importance": "0.5", "prior_valence": "0.0", "reason": "'typo'",
                                 "applied_at": "1700000014.0", "hlc": HLC_A, "origin_actor": "'actor-old'"})
    if v > 30:
        ins("record_links", {"link_id": "'l1'", "source_rid": "'m1'", "target_rid": "'m2'",
                             "link_type": "'supports'", "created_at": "1700000015.0", "hlc": HLC_A,
                             "origin_actor": "'actor-old'"})
    return out


def layout(v):
    statements = list(BASE)
    for step in range(1, v):
        statements += STEPS[step]
    return statements


def write(v):
    statements = layout(v) + rows(v)
    db = sqlite3.connect(":memory:")
    db.execute("PRAGMA foreign_keys=ON")
    for s in statements:
        db.execute(s)
    version = db.execute("SELECT value FROM meta WHERE key = 'schema_version'").fetchone()[0]
    assert version == str(v)
    header = (f"-- A database at layout version {v}, as written by tools/make_migration_fixtures.py.\n"
              "-- Generated: edit the script, not this file.\n")
    (OUT / f"schema_v{v:02d}.sql").write_text(header + "".join(s + ";\n" for s in statements))


def main():
    assert sorted(STEPS) == list(range(1, 32))
    OUT.mkdir(parents=True, exist_ok=True)
    for v in VERSIONS:
        write(v)


if __name__ == "__main__":
    main()
