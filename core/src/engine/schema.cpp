/*
 * Assembles the database schema as one ordered list of named SQL statements and applies it to a
 * connection. Two constant arrays here surround the statements fetched from
 * claim_schema_statements(), and schema_statements() joins the three groups once into a list that
 * stays fixed for the life of the process. Both consumers read that list: schema_statement() picks
 * out one statement by name, and schema_text() glues them all into a single script, which
 * create_schema() hands to the connection. List order is execution order, so a statement has to
 * stand after whatever it needs to exist already.
 */
#include "engine/schema.hpp"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "engine/schema_claims.hpp"

namespace keldarium {

namespace {

// The schema text runs the memory records and sessions first, then the claim
// and world-model tables (schema_claims.cpp), then the relation ledger and its
// older name, the operation log and engine tables, the secondary indexes, the
// full-text index and the remaining record-level and cognition tables.
constexpr SchemaStatement kRecordStatements[] = {
    {"memories", "memories", R"sql(CREATE TABLE IF NOT EXISTS memories (
    rid TEXT PRIMARY KEY,
    type TEXT NOT NULL DEFAULT 'episodic',
    text TEXT NOT NULL,
    embedding BLOB,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL,
    importance REAL NOT NULL DEFAULT 0.5,
    half_life REAL NOT NULL DEFAULT 604800.0,
    last_access REAL NOT NULL,
    access_count INTEGER NOT NULL DEFAULT 0,
    valence REAL NOT NULL DEFAULT 0.0,
    consolidated_into TEXT,
    consolidation_status TEXT DEFAULT 'active',
    storage_tier TEXT NOT NULL DEFAULT 'hot',
    metadata TEXT DEFAULT '{}',
    namespace TEXT NOT NULL DEFAULT 'default',
    certainty REAL NOT NULL DEFAULT 0.8,
    domain TEXT NOT NULL DEFAULT 'general',
    source TEXT NOT NULL DEFAULT 'user',
    emotional_state TEXT,
    session_id TEXT,
    due_at REAL,
    temporal_kind TEXT,
    tombstone_reason TEXT,
    created_at_unix_micros INTEGER NOT NULL DEFAULT 0,
    embedding_model TEXT,
    prior_rid TEXT,
    resolution_kind TEXT,
    dismissal_reason TEXT,
    confidence_at_write REAL,
    embedding_new BLOB,
    embedding_new_model TEXT,
    embedding_generation INTEGER,
    kind TEXT GENERATED ALWAYS AS ( CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.kind') END ) VIRTUAL,
    drive_id TEXT GENERATED ALWAYS AS ( CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.drive_id') END ) VIRTUAL
))sql"},
    {"idx_memories_embedding_generation", "memories",
     "CREATE INDEX IF NOT EXISTS idx_memories_embedding_generation ON memories(embedding_generation)"},
    {"idx_memories_prior_rid", "memories",
     "CREATE INDEX IF NOT EXISTS idx_memories_prior_rid ON memories(prior_rid) WHERE prior_rid IS NOT NULL"},
    {"idx_memories_resolution_kind", "memories",
     "CREATE INDEX IF NOT EXISTS idx_memories_resolution_kind ON memories(resolution_kind) "
     "WHERE resolution_kind IS NOT NULL"},

    {"sessions", "sessions", R"sql(CREATE TABLE IF NOT EXISTS sessions (
    session_id TEXT PRIMARY KEY,
    namespace TEXT NOT NULL DEFAULT 'default',
    client_id TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    started_at REAL NOT NULL,
    ended_at REAL,
    summary TEXT,
    avg_valence REAL,
    memory_count INTEGER NOT NULL DEFAULT 0,
    topics TEXT NOT NULL DEFAULT '[]',
    metadata TEXT NOT NULL DEFAULT '{}',
    hlc BLOB,
    origin_actor TEXT
))sql"},
};

// Rows give a statement's name, the table it belongs to and its SQL; a trigger or index carries
// the name of the table it is attached to, so memories_fts_insert is listed under memories.
// Creation here uses IF NOT EXISTS, so editing a column list changes new databases only: a table
// that already exists keeps its old columns, and an index naming a column it lacks makes SQLite
// report an error. The edges view spells out its columns, so one added to claims stays invisible
// there until it is listed too; proposition_id and regime_tag are among those it leaves out.
constexpr SchemaStatement kEngineStatements[] = {
    {"claims", "claims", R"sql(CREATE TABLE IF NOT EXISTS claims (
    claim_id TEXT PRIMARY KEY,
    src TEXT NOT NULL,
    dst TEXT NOT NULL,
    rel_type TEXT NOT NULL,
    weight REAL NOT NULL DEFAULT 1.0,
    created_at REAL NOT NULL,
    tombstoned INTEGER NOT NULL DEFAULT 0,
    polarity INTEGER NOT NULL DEFAULT 1,
    modality TEXT NOT NULL DEFAULT 'asserted',
    valid_from REAL,
    valid_to REAL,
    extractor TEXT NOT NULL DEFAULT 'manual',
    extractor_version TEXT,
    confidence_band TEXT NOT NULL DEFAULT 'medium',
    source_memory_rid TEXT,
    span_start INTEGER,
    span_end INTEGER,
    namespace TEXT NOT NULL DEFAULT 'default',
    proposition_id TEXT REFERENCES propositions(proposition_id),
    regime_tag TEXT NOT NULL DEFAULT 'default',
    self_generated INTEGER NOT NULL DEFAULT 0,
    source_lineage TEXT NOT NULL DEFAULT '[]',
    modality_signal TEXT NOT NULL DEFAULT 'text',
    UNIQUE(src, dst, rel_type, extractor, polarity, namespace)
))sql"},
    {"idx_claims_proposition", "claims",
     "CREATE INDEX IF NOT EXISTS idx_claims_proposition ON claims(proposition_id)"},
    // The relation ledger's older name, kept for the readers that still use it.
    {"edges", "edges",
     "CREATE VIEW IF NOT EXISTS edges AS SELECT claim_id AS edge_id, src, dst, rel_type, weight, created_at, "
     "tombstoned, polarity, modality, valid_from, valid_to, extractor, extractor_version, confidence_band, "
     "source_memory_rid, span_start, span_end, namespace FROM claims"},

    {"entity_aliases", "entity_aliases", R"sql(CREATE TABLE IF NOT EXISTS entity_aliases (
    alias TEXT NOT NULL,
    canonical_name TEXT NOT NULL,
    namespace TEXT NOT NULL DEFAULT 'default',
    source TEXT NOT NULL DEFAULT 'explicit',
    created_at REAL NOT NULL,
    PRIMARY KEY (alias, namespace)
))sql"},
    {"idx_alias_canonical", "entity_aliases",
     "CREATE INDEX IF NOT EXISTS idx_alias_canonical ON entity_aliases(canonical_name, namespace)"},

    {"relation_policies", "relation_policies", R"sql(CREATE TABLE IF NOT EXISTS relation_policies (
    relation_type TEXT NOT NULL,
    namespace TEXT NOT NULL DEFAULT '*',
    uniqueness_scope TEXT NOT NULL DEFAULT '["dst"]',
    overlap_allowed INTEGER NOT NULL DEFAULT 0,
    temporal_required INTEGER NOT NULL DEFAULT 0,
    missing_time_severity TEXT NOT NULL DEFAULT 'medium',
    qualifier_exceptions TEXT,
    PRIMARY KEY (relation_type, namespace)
))sql"},

    {"entities", "entities", R"sql(CREATE TABLE IF NOT EXISTS entities (
    name TEXT PRIMARY KEY,
    entity_type TEXT DEFAULT 'unknown',
    first_seen REAL NOT NULL,
    last_seen REAL NOT NULL,
    mention_count INTEGER NOT NULL DEFAULT 1,
    metadata TEXT DEFAULT '{}'
))sql"},

    {"oplog", "oplog", R"sql(CREATE TABLE IF NOT EXISTS oplog (
    op_id TEXT PRIMARY KEY,
    op_type TEXT NOT NULL,
    timestamp REAL NOT NULL,
    target_rid TEXT,
    payload TEXT NOT NULL DEFAULT '{}',
    actor_id TEXT DEFAULT 'local',
    hlc BLOB,
    embedding_hash BLOB,
    origin_actor TEXT NOT NULL DEFAULT 'local',
    applied INTEGER NOT NULL DEFAULT 1,
    embedding BLOB,
    embedding_model TEXT,
    applied_generation INTEGER
))sql"},
    {"idx_oplog_applied_generation", "oplog",
     "CREATE INDEX IF NOT EXISTS idx_oplog_applied_generation ON oplog(applied_generation, op_id)"},

    {"meta", "meta", R"sql(CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
))sql"},

    {"reembed_events", "reembed_events", R"sql(CREATE TABLE IF NOT EXISTS reembed_events (
    generation INTEGER NOT NULL,
    phase TEXT NOT NULL,
    timestamp REAL NOT NULL,
    payload_json TEXT NOT NULL DEFAULT '{}'
))sql"},
    {"idx_reembed_events_generation", "reembed_events",
     "CREATE INDEX IF NOT EXISTS idx_reembed_events_generation ON reembed_events(generation)"},

    {"replication_apply_log", "replication_apply_log", R"sql(CREATE TABLE IF NOT EXISTS replication_apply_log (
    rid TEXT PRIMARY KEY,
    op_type TEXT NOT NULL,
    source_actor TEXT NOT NULL,
    applied_at REAL NOT NULL
))sql"},
    {"idx_replication_apply_log_source_actor", "replication_apply_log",
     "CREATE INDEX IF NOT EXISTS idx_replication_apply_log_source_actor ON replication_apply_log(source_actor, "
     "applied_at)"},

    {"record_revisions", "record_revisions", R"sql(CREATE TABLE IF NOT EXISTS record_revisions (
    revision_id TEXT PRIMARY KEY,
    rid TEXT NOT NULL,
    revision_num INTEGER NOT NULL,
    prior_text TEXT NOT NULL,
    prior_metadata TEXT NOT NULL,
    prior_importance REAL NOT NULL,
    prior_valence REAL NOT NULL,
    reason TEXT NOT NULL,
    applied_at REAL NOT NULL,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL,
    UNIQUE(rid, revision_num)
))sql"},
    {"idx_record_revisions_rid", "record_revisions",
     "CREATE INDEX IF NOT EXISTS idx_record_revisions_rid ON record_revisions(rid, revision_num)"},

    {"record_links", "record_links", R"sql(CREATE TABLE IF NOT EXISTS record_links (
    link_id TEXT PRIMARY KEY,
    source_rid TEXT NOT NULL,
    target_rid TEXT NOT NULL,
    link_type TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    created_at REAL NOT NULL,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL,
    UNIQUE(source_rid, target_rid, link_type)
))sql"},
    {"idx_record_links_source", "record_links",
     "CREATE INDEX IF NOT EXISTS idx_record_links_source ON record_links(source_rid, link_type, status)"},
    {"idx_record_links_target", "record_links",
     "CREATE INDEX IF NOT EXISTS idx_record_links_target ON record_links(target_rid, link_type, status)"},

    {"sync_peers", "sync_peers", R"sql(CREATE TABLE IF NOT EXISTS sync_peers (
    peer_actor TEXT PRIMARY KEY,
    last_synced_hlc BLOB NOT NULL,
    last_synced_op_id TEXT NOT NULL,
    last_sync_time REAL NOT NULL
))sql"},

    {"consolidation_members", "consolidation_members", R"sql(CREATE TABLE IF NOT EXISTS consolidation_members (
    consolidation_rid TEXT NOT NULL,
    source_rid TEXT NOT NULL,
    hlc BLOB NOT NULL,
    actor_id TEXT NOT NULL,
    prior_importance REAL,
    PRIMARY KEY (consolidation_rid, source_rid)
))sql"},

    {"conflicts", "conflicts", R"sql(CREATE TABLE IF NOT EXISTS conflicts (
    conflict_id TEXT PRIMARY KEY,
    conflict_type TEXT NOT NULL,
    priority TEXT NOT NULL DEFAULT 'medium',
    status TEXT NOT NULL DEFAULT 'open',
    memory_a TEXT NOT NULL,
    memory_b TEXT NOT NULL,
    entity TEXT,
    rel_type TEXT,
    detected_at REAL NOT NULL,
    detected_by TEXT NOT NULL,
    detection_reason TEXT NOT NULL,
    resolved_at REAL,
    resolved_by TEXT,
    strategy TEXT,
    winner_rid TEXT,
    resolution_note TEXT,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL
))sql"},

    {"trigger_log", "trigger_log", R"sql(CREATE TABLE IF NOT EXISTS trigger_log (
    trigger_id TEXT PRIMARY KEY,
    trigger_type TEXT NOT NULL,
    urgency REAL NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    reason TEXT NOT NULL,
    suggested_action TEXT NOT NULL,
    source_rids TEXT NOT NULL DEFAULT '[]',
    context TEXT NOT NULL DEFAULT '{}',
    created_at REAL NOT NULL,
    delivered_at REAL,
    acknowledged_at REAL,
    acted_at REAL,
    expires_at REAL,
    cooldown_key TEXT,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL
))sql"},

    {"patterns", "patterns", R"sql(CREATE TABLE IF NOT EXISTS patterns (
    pattern_id TEXT PRIMARY KEY,
    pattern_type TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    confidence REAL NOT NULL,
    description TEXT NOT NULL,
    evidence_rids TEXT NOT NULL DEFAULT '[]',
    entity_names TEXT NOT NULL DEFAULT '[]',
    context TEXT NOT NULL DEFAULT '{}',
    first_seen REAL NOT NULL,
    last_confirmed REAL NOT NULL,
    occurrence_count INTEGER NOT NULL DEFAULT 1,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL
))sql"},

    // Secondary indexes of the tables above.
    {"idx_memories_type", "memories", "CREATE INDEX IF NOT EXISTS idx_memories_type ON memories(type)"},
    {"idx_memories_created", "memories", "CREATE INDEX IF NOT EXISTS idx_memories_created ON memories(created_at)"},
    {"idx_memories_importance", "memories",
     "CREATE INDEX IF NOT EXISTS idx_memories_importance ON memories(importance DESC)"},
    {"idx_memories_consolidation", "memories",
     "CREATE INDEX IF NOT EXISTS idx_memories_consolidation ON memories(consolidation_status)"},
    {"idx_memories_storage_tier", "memories",
     "CREATE INDEX IF NOT EXISTS idx_memories_storage_tier ON memories(storage_tier)"},
    {"idx_memories_namespace", "memories", "CREATE INDEX IF NOT EXISTS idx_memories_namespace ON memories(namespace)"},
    {"idx_memories_access_count", "memories",
     "CREATE INDEX IF NOT EXISTS idx_memories_access_count ON memories(access_count)"},
    {"idx_memories_kind", "memories", "CREATE INDEX IF NOT EXISTS idx_memories_kind ON memories(kind)"},
    {"idx_memories_drive_id", "memories", "CREATE INDEX IF NOT EXISTS idx_memories_drive_id ON memories(drive_id)"},
    {"idx_memories_domain", "memories", "CREATE INDEX IF NOT EXISTS idx_memories_domain ON memories(domain)"},
    {"idx_memories_source", "memories", "CREATE INDEX IF NOT EXISTS idx_memories_source ON memories(source)"},
    {"idx_memories_emotional_state", "memories",
     "CREATE INDEX IF NOT EXISTS idx_memories_emotional_state ON memories(emotional_state)"},
    {"idx_memories_session", "memories",
     "CREATE INDEX IF NOT EXISTS idx_memories_session ON memories(namespace, session_id)"},
    {"idx_memories_due_at", "memories",
     "CREATE INDEX IF NOT EXISTS idx_memories_due_at ON memories(namespace, due_at) WHERE due_at IS NOT NULL"},
    {"idx_memories_last_access", "memories",
     "CREATE INDEX IF NOT EXISTS idx_memories_last_access ON memories(last_access)"},
    {"idx_memories_created_at_micros", "memories",
     "CREATE INDEX IF NOT EXISTS idx_memories_created_at_micros ON memories(created_at_unix_micros)"},
    {"idx_memories_embedding_model", "memories",
     "CREATE INDEX IF NOT EXISTS idx_memories_embedding_model ON memories(embedding_model) "
     "WHERE embedding_model IS NOT NULL"},
    // At most one active session per namespace and client.
    {"idx_sessions_one_active", "sessions",
     "CREATE UNIQUE INDEX IF NOT EXISTS idx_sessions_one_active ON sessions(namespace, client_id) "
     "WHERE status = 'active'"},
    {"idx_sessions_client_started", "sessions",
     "CREATE INDEX IF NOT EXISTS idx_sessions_client_started ON sessions(namespace, client_id, started_at DESC)"},
    {"idx_claims_src", "claims", "CREATE INDEX IF NOT EXISTS idx_claims_src ON claims(src)"},
    {"idx_claims_dst", "claims", "CREATE INDEX IF NOT EXISTS idx_claims_dst ON claims(dst)"},
    {"idx_claims_rel", "claims", "CREATE INDEX IF NOT EXISTS idx_claims_rel ON claims(rel_type)"},
    {"idx_oplog_timestamp", "oplog", "CREATE INDEX IF NOT EXISTS idx_oplog_timestamp ON oplog(timestamp)"},
    {"idx_oplog_target", "oplog", "CREATE INDEX IF NOT EXISTS idx_oplog_target ON oplog(target_rid)"},
    {"idx_oplog_hlc", "oplog", "CREATE INDEX IF NOT EXISTS idx_oplog_hlc ON oplog(hlc)"},
    {"idx_oplog_actor", "oplog", "CREATE INDEX IF NOT EXISTS idx_oplog_actor ON oplog(origin_actor)"},
    {"idx_entities_type", "entities", "CREATE INDEX IF NOT EXISTS idx_entities_type ON entities(entity_type)"},
    {"idx_consolidation_source", "consolidation_members",
     "CREATE INDEX IF NOT EXISTS idx_consolidation_source ON consolidation_members(source_rid)"},
    {"idx_conflicts_status", "conflicts", "CREATE INDEX IF NOT EXISTS idx_conflicts_status ON conflicts(status)"},
    {"idx_conflicts_type", "conflicts", "CREATE INDEX IF NOT EXISTS idx_conflicts_type ON conflicts(conflict_type)"},
    {"idx_conflicts_priority", "conflicts",
     "CREATE INDEX IF NOT EXISTS idx_conflicts_priority ON conflicts(priority)"},
    {"idx_conflicts_entity", "conflicts", "CREATE INDEX IF NOT EXISTS idx_conflicts_entity ON conflicts(entity)"},
    {"idx_conflicts_memory_a", "conflicts",
     "CREATE INDEX IF NOT EXISTS idx_conflicts_memory_a ON conflicts(memory_a)"},
    {"idx_conflicts_memory_b", "conflicts",
     "CREATE INDEX IF NOT EXISTS idx_conflicts_memory_b ON conflicts(memory_b)"},
    {"idx_trigger_log_status", "trigger_log",
     "CREATE INDEX IF NOT EXISTS idx_trigger_log_status ON trigger_log(status)"},
    {"idx_trigger_log_type", "trigger_log",
     "CREATE INDEX IF NOT EXISTS idx_trigger_log_type ON trigger_log(trigger_type)"},
    {"idx_trigger_log_created", "trigger_log",
     "CREATE INDEX IF NOT EXISTS idx_trigger_log_created ON trigger_log(created_at)"},
    {"idx_trigger_log_cooldown", "trigger_log",
     "CREATE INDEX IF NOT EXISTS idx_trigger_log_cooldown ON trigger_log(cooldown_key)"},
    {"idx_trigger_log_urgency", "trigger_log",
     "CREATE INDEX IF NOT EXISTS idx_trigger_log_urgency ON trigger_log(urgency DESC)"},
    {"idx_patterns_type", "patterns", "CREATE INDEX IF NOT EXISTS idx_patterns_type ON patterns(pattern_type)"},
    {"idx_patterns_status", "patterns", "CREATE INDEX IF NOT EXISTS idx_patterns_status ON patterns(status)"},
    {"idx_patterns_confidence", "patterns",
     "CREATE INDEX IF NOT EXISTS idx_patterns_confidence ON patterns(confidence DESC)"},

    {"memory_entities", "memory_entities", R"sql(CREATE TABLE IF NOT EXISTS memory_entities (
    memory_rid TEXT NOT NULL,
    entity_name TEXT NOT NULL,
    PRIMARY KEY (memory_rid, entity_name)
))sql"},
    {"idx_memory_entities_entity", "memory_entities",
     "CREATE INDEX IF NOT EXISTS idx_memory_entities_entity ON memory_entities(entity_name)"},
    {"idx_memory_entities_rid", "memory_entities",
     "CREATE INDEX IF NOT EXISTS idx_memory_entities_rid ON memory_entities(memory_rid)"},

    // Keyword index over memory texts. It reads the texts from `memories` by
    // rowid; the triggers keep it in step, and the 'delete' command needs the
    // old text exactly as it was indexed.
    {"memories_fts", "memories_fts",
     "CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(text, content=memories, content_rowid=rowid)"},
    {"memories_fts_insert", "memories", R"sql(CREATE TRIGGER IF NOT EXISTS memories_fts_insert AFTER INSERT ON memories BEGIN
    INSERT INTO memories_fts(rowid, text) VALUES (new.rowid, new.text);
END)sql"},
    {"memories_fts_delete", "memories", R"sql(CREATE TRIGGER IF NOT EXISTS memories_fts_delete BEFORE DELETE ON memories BEGIN
    INSERT INTO memories_fts(memories_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
END)sql"},
    {"memories_fts_update", "memories", R"sql(CREATE TRIGGER IF NOT EXISTS memories_fts_update AFTER UPDATE OF text ON memories BEGIN
    INSERT INTO memories_fts(memories_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
    INSERT INTO memories_fts(rowid, text) VALUES (new.rowid, new.text);
END)sql"},

    {"trigger_source_rids", "trigger_source_rids", R"sql(CREATE TABLE IF NOT EXISTS trigger_source_rids (
    trigger_id TEXT NOT NULL,
    rid TEXT NOT NULL,
    PRIMARY KEY (trigger_id, rid)
))sql"},
    {"idx_trigger_source_rids_rid", "trigger_source_rids",
     "CREATE INDEX IF NOT EXISTS idx_trigger_source_rids_rid ON trigger_source_rids(rid)"},

    {"pattern_evidence", "pattern_evidence", R"sql(CREATE TABLE IF NOT EXISTS pattern_evidence (
    pattern_id TEXT NOT NULL,
    rid TEXT NOT NULL,
    PRIMARY KEY (pattern_id, rid)
))sql"},
    {"idx_pattern_evidence_rid", "pattern_evidence",
     "CREATE INDEX IF NOT EXISTS idx_pattern_evidence_rid ON pattern_evidence(rid)"},

    {"pattern_entities", "pattern_entities", R"sql(CREATE TABLE IF NOT EXISTS pattern_entities (
    pattern_id TEXT NOT NULL,
    entity_name TEXT NOT NULL,
    PRIMARY KEY (pattern_id, entity_name)
))sql"},
    {"idx_pattern_entities_entity", "pattern_entities",
     "CREATE INDEX IF NOT EXISTS idx_pattern_entities_entity ON pattern_entities(entity_name)"},

    {"substitution_categories", "substitution_categories", R"sql(CREATE TABLE IF NOT EXISTS substitution_categories (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    conflict_mode TEXT NOT NULL DEFAULT 'exclusive',
    status TEXT NOT NULL DEFAULT 'active',
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL
))sql"},
    {"substitution_members", "substitution_members", R"sql(CREATE TABLE IF NOT EXISTS substitution_members (
    id TEXT PRIMARY KEY,
    category_id TEXT NOT NULL REFERENCES substitution_categories(id),
    token_normalized TEXT NOT NULL,
    token_display TEXT NOT NULL,
    confidence REAL NOT NULL CHECK (confidence >= 0.0 AND confidence <= 1.0),
    source TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    context_hint TEXT,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL,
    UNIQUE(category_id, token_normalized)
))sql"},
    {"idx_sub_categories_name", "substitution_categories",
     "CREATE INDEX IF NOT EXISTS idx_sub_categories_name ON substitution_categories(name)"},
    {"idx_sub_members_token", "substitution_members",
     "CREATE INDEX IF NOT EXISTS idx_sub_members_token ON substitution_members(token_normalized)"},
    {"idx_sub_members_category", "substitution_members",
     "CREATE INDEX IF NOT EXISTS idx_sub_members_category ON substitution_members(category_id)"},
    {"idx_sub_members_source_status", "substitution_members",
     "CREATE INDEX IF NOT EXISTS idx_sub_members_source_status ON substitution_members(source, status)"},

    {"recall_feedback", "recall_feedback", R"sql(CREATE TABLE IF NOT EXISTS recall_feedback (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    query_text TEXT,
    query_embedding BLOB,
    rid TEXT NOT NULL,
    feedback TEXT NOT NULL,
    score_at_retrieval REAL,
    rank_at_retrieval INTEGER,
    created_at REAL NOT NULL
))sql"},
    {"idx_feedback_created", "recall_feedback",
     "CREATE INDEX IF NOT EXISTS idx_feedback_created ON recall_feedback(created_at)"},

    {"learned_weights", "learned_weights", R"sql(CREATE TABLE IF NOT EXISTS learned_weights (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    w_sim REAL NOT NULL DEFAULT 0.50,
    w_decay REAL NOT NULL DEFAULT 0.20,
    w_recency REAL NOT NULL DEFAULT 0.30,
    gate_tau REAL NOT NULL DEFAULT 0.25,
    alpha_imp REAL NOT NULL DEFAULT 0.80,
    keyword_boost REAL NOT NULL DEFAULT 0.31,
    updated_at REAL,
    feedback_count INTEGER DEFAULT 0,
    generation INTEGER DEFAULT 0
))sql"},
    {"learned_weights_seed", "learned_weights", "INSERT OR IGNORE INTO learned_weights (id) VALUES (1)"},

    {"namespace_importance_stats", "namespace_importance_stats",
     R"sql(CREATE TABLE IF NOT EXISTS namespace_importance_stats (
    namespace TEXT PRIMARY KEY,
    ewma REAL NOT NULL,
    count INTEGER NOT NULL,
    updated_at REAL NOT NULL
))sql"},

    {"skill_outcomes", "skill_outcomes", R"sql(CREATE TABLE IF NOT EXISTS skill_outcomes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    dedup_key TEXT NOT NULL,
    outcome TEXT NOT NULL,
    created_at REAL NOT NULL
))sql"},
    {"idx_skill_outcomes_key", "skill_outcomes",
     "CREATE INDEX IF NOT EXISTS idx_skill_outcomes_key ON skill_outcomes(dedup_key)"},

    {"conversation_turns", "conversation_turns", R"sql(CREATE TABLE IF NOT EXISTS conversation_turns (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    namespace TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at REAL NOT NULL
))sql"},
    {"idx_conversation_turns_ns", "conversation_turns",
     "CREATE INDEX IF NOT EXISTS idx_conversation_turns_ns ON conversation_turns(namespace, id)"},

    {"recall_demand", "recall_demand", R"sql(CREATE TABLE IF NOT EXISTS recall_demand (
    query_norm TEXT PRIMARY KEY,
    sample_text TEXT NOT NULL,
    count INTEGER NOT NULL,
    sum_top_score REAL NOT NULL,
    sum_results INTEGER NOT NULL,
    last_seen REAL NOT NULL
))sql"},
    {"idx_recall_demand_count", "recall_demand",
     "CREATE INDEX IF NOT EXISTS idx_recall_demand_count ON recall_demand(count)"},

    {"tasks", "tasks", R"sql(CREATE TABLE IF NOT EXISTS tasks (
    id TEXT PRIMARY KEY,
    namespace TEXT NOT NULL,
    title TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'open',
    priority TEXT NOT NULL DEFAULT 'medium',
    parent_id TEXT,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL
))sql"},
    {"idx_tasks_ns_status", "tasks", "CREATE INDEX IF NOT EXISTS idx_tasks_ns_status ON tasks(namespace, status)"},

    {"personality_traits", "personality_traits", R"sql(CREATE TABLE IF NOT EXISTS personality_traits (
    trait_name TEXT PRIMARY KEY,
    score REAL NOT NULL DEFAULT 0.5,
    confidence REAL NOT NULL DEFAULT 0.0,
    sample_count INTEGER NOT NULL DEFAULT 0,
    updated_at REAL NOT NULL DEFAULT 0.0
))sql"},
    {"personality_traits_seed", "personality_traits",
     "INSERT OR IGNORE INTO personality_traits (trait_name, score, confidence, sample_count, updated_at) VALUES "
     "('warmth', 0.5, 0.0, 0, 0.0), ('depth', 0.5, 0.0, 0, 0.0), ('energy', 0.5, 0.0, 0, 0.0), "
     "('attentiveness', 0.5, 0.0, 0, 0.0)"},

    {"cognitive_nodes", "cognitive_nodes", R"sql(CREATE TABLE IF NOT EXISTS cognitive_nodes (
    node_id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL,
    label TEXT NOT NULL,
    confidence REAL NOT NULL DEFAULT 0.5,
    activation REAL NOT NULL DEFAULT 0.0,
    salience REAL NOT NULL DEFAULT 0.5,
    persistence REAL NOT NULL DEFAULT 0.5,
    valence REAL NOT NULL DEFAULT 0.0,
    urgency REAL NOT NULL DEFAULT 0.0,
    novelty REAL NOT NULL DEFAULT 1.0,
    volatility REAL NOT NULL DEFAULT 0.1,
    provenance TEXT NOT NULL DEFAULT 'observed',
    evidence_count INTEGER NOT NULL DEFAULT 1,
    last_updated_ms INTEGER NOT NULL,
    payload TEXT NOT NULL DEFAULT '{}',
    metadata TEXT NOT NULL DEFAULT '{}',
    created_at REAL NOT NULL,
    tombstoned INTEGER NOT NULL DEFAULT 0,
    hlc BLOB,
    origin_actor TEXT
))sql"},
    {"idx_cognitive_nodes_kind", "cognitive_nodes",
     "CREATE INDEX IF NOT EXISTS idx_cognitive_nodes_kind ON cognitive_nodes(kind)"},
    {"idx_cognitive_nodes_activation", "cognitive_nodes",
     "CREATE INDEX IF NOT EXISTS idx_cognitive_nodes_activation ON cognitive_nodes(activation)"},
    {"idx_cognitive_nodes_urgency", "cognitive_nodes",
     "CREATE INDEX IF NOT EXISTS idx_cognitive_nodes_urgency ON cognitive_nodes(urgency)"},

    {"cognitive_edges", "cognitive_edges", R"sql(CREATE TABLE IF NOT EXISTS cognitive_edges (
    src_id INTEGER NOT NULL,
    dst_id INTEGER NOT NULL,
    kind TEXT NOT NULL,
    weight REAL NOT NULL DEFAULT 0.5,
    confidence REAL NOT NULL DEFAULT 0.5,
    observation_count INTEGER NOT NULL DEFAULT 1,
    created_at_ms INTEGER NOT NULL,
    last_confirmed_ms INTEGER NOT NULL,
    tombstoned INTEGER NOT NULL DEFAULT 0,
    hlc BLOB,
    origin_actor TEXT,
    PRIMARY KEY (src_id, dst_id, kind)
))sql"},
    {"idx_cognitive_edges_dst", "cognitive_edges",
     "CREATE INDEX IF NOT EXISTS idx_cognitive_edges_dst ON cognitive_edges(dst_id)"},
    {"idx_cognitive_edges_kind", "cognitive_edges",
     "CREATE INDEX IF NOT EXISTS idx_cognitive_edges_kind ON cognitive_edges(kind)"},

    {"cognitive_node_hwm", "cognitive_node_hwm", R"sql(CREATE TABLE IF NOT EXISTS cognitive_node_hwm (
    kind TEXT PRIMARY KEY,
    high_water_mark INTEGER NOT NULL DEFAULT 0
))sql"},
};

}  // namespace

// Returns a view of the joined list rather than a copy, so callers may iterate it as often as they
// like at no cost beyond the first call. The order is a contract: record statements, then claim
// statements, then engine statements, with the order inside each group untouched. Moving a row or
// a group changes what exists at the moment a later statement runs. The span does not own the
// rows, and callers can't alter them through it because its element type is const.
std::span<const SchemaStatement> schema_statements() {
  // A function-local static is initialised on the first call, and C++ makes concurrent first
  // callers wait until that has finished, so no lock is needed here. Running the lambda at that
  // point also lets it call into schema_claims.cpp without depending on the order in which globals
  // of different source files are initialised. The vector is const once built, so nothing can
  // reallocate it and leave an earlier span dangling.
  static const std::vector<SchemaStatement> all = [] {
    // The record group goes first because later rows put indexes and triggers on memories and
    // sessions. In memories, kind and drive_id are VIRTUAL generated columns: they are computed
    // from metadata, can't be written by an INSERT, and are indexed further down. Their json_valid
    // test matters because json_extract raises an error on malformed JSON, which would then fail
    // the write that has to update the index. With metadata '{"kind":"x"}' the column reads 'x';
    // with text that is not JSON, or with NULL, it reads NULL and the row is still accepted.
    std::vector<SchemaStatement> out(std::begin(kRecordStatements), std::end(kRecordStatements));
    // The result is held in a local so that begin() and end() in the insert below come from one
    // and the same call. Calling the function twice in the argument list would give a mismatched
    // iterator pair if it returned a container by value.
    auto claims = claim_schema_statements();
    // Appending at out.end() keeps the claim statements in their own order and places them between
    // the two local arrays. The end iterator is asked for afresh at each insert, because growing
    // the vector may move its storage and invalidate one saved earlier.
    out.insert(out.end(), claims.begin(), claims.end());
    // The engine group comes last since it holds the secondary indexes and full-text triggers on
    // memories, and SQLite refuses to create either on a missing table. Its claims table refers to
    // propositions, which neither local array creates; SQLite accepts such a reference at CREATE
    // TABLE time and needs the parent only when foreign keys are enforced on writes. The two seed
    // rows follow their tables and use INSERT OR IGNORE, so running them again keeps stored
    // values: learned_weights gets its row with id 1 from the column defaults, and its CHECK (id =
    // 1) rules out a second row.
    out.insert(out.end(), std::begin(kEngineStatements), std::end(kEngineStatements));
    // The finished vector is moved or built in place into the static, and no row is added after
    // this point. A new statement therefore belongs in one of the source groups, where both the
    // lookup and the script will pick it up.
    return out;
  }();
  // The const vector converts implicitly to a span over its contiguous storage. That span stays
  // usable until static objects are destroyed at program exit, so it may be kept by ordinary code.
  return all;
}

// Looks up the SQL of one statement by its exact, case-sensitive name, for a caller that needs a
// single table or index instead of the whole schema. The name must exist: an unknown or empty one
// finds no row in the local arrays, and if the claim group has none either, the process ends
// instead of returning an empty view that could be run as if it were SQL.
std::string_view schema_statement(std::string_view name) {
  // A linear scan from the front on each call, over the same list the full script is made from. A
  // statement fetched by name therefore has the same text as the one create_schema() executes, and
  // there is no second index to keep in step.
  for (const SchemaStatement& s : schema_statements()) {
    // The first match wins, so names have to be unique across all three groups: a later row with a
    // repeated name could not be reached here, though schema_text() would still include it. The
    // name is the first string of a row and not its table, so "memories" yields the CREATE TABLE,
    // while "idx_memories_type" yields only that index. The returned text has no closing
    // semicolon, as the rows in this file are written without one.
    if (s.name == name) return s.sql;
  }
  // A string_view need not end in a zero byte, so the precision in %.*s limits the read to the
  // length of the name. The precision argument must be an int, while size() returns a size_t,
  // which can be wider; without the cast the variadic call would have undefined behaviour.
  std::fprintf(stderr, "keldarium: no schema statement named %.*s\n", static_cast<int>(name.size()), name.data());
  // An unmatched name is treated as a programming error, not as a Status for the caller to handle.
  // Since abort() does not return, the function needs no return statement after the loop, and
  // callers need no check for a missing result.
  std::abort();
}

// Gives the entire schema as one SQL script, built on first use and handed out by reference
// afterwards, so repeated calls neither join the rows again nor copy the string. Whatever
// schema_statements() lists is included in the same order, seed inserts as well as tables, so no
// separate list has to be maintained here.
const std::string& schema_text() {
  // This initialiser calls schema_statements(), so the vector there is complete before this string
  // is. Statics are destroyed in reverse order of completed construction, which means the string
  // goes first and the rows it was made from outlive it.
  static const std::string text = [] {
    std::string out;
    // Keep this a plain walk in list order. Sorting or grouping the rows by table here would break
    // the dependencies that the list order expresses, for instance a trigger on memories that must
    // come after the table itself.
    for (const SchemaStatement& s : schema_statements()) {
      // Rows are joined verbatim. The first one ends in ")" and the second starts with CREATE
      // INDEX, so the script reads ");", a line break, then "CREATE INDEX IF NOT EXISTS
      // idx_memories_embedding_generation" and so on. The full-text triggers also contain
      // semicolons between BEGIN and END, so the script can't be cut into statements at every
      // semicolon; it has to be parsed the way SQLite does, which treats a trigger body as part of
      // its CREATE TRIGGER.
      out += s.sql;
      // The separator supplies the terminator that the rows leave out, and without it two
      // neighbouring statements would run together into a syntax error. A row must not end in a
      // "--" comment, because the semicolon would land on that same line and be read as part of
      // the comment.
      out += ";\n";
    }
    // The last statement gets its terminator too, so the script ends in a semicolon and a line
    // break, and more SQL could be appended without a separator.
    return out;
  }();
  // The reference points at the static string itself, so it stays valid between calls, and callers
  // may keep it without copying the text.
  return text;
}

// Runs the whole script through one exec_batch() call and passes its Status back unchanged, so the
// caller has to check it to learn whether the schema is in place. No transaction is opened here.
// The statements of this file can be run again on a database that already has them: existing
// tables, indexes, triggers and the view are skipped, and the seed inserts ignore rows already
// present. Being skipped also means not being upgraded, so adding a column to an existing table
// takes a separate ALTER TABLE, done before any new index on that column runs.
Status create_schema(sql::Connection& conn) { return conn.exec_batch(schema_text()); }

}  // namespace keldarium
