/*
 * Brings a database file of any recorded schema version up to the current tables. Each migration
 * is a text script built once; at open, the stored version picks where to start, each script is
 * split into single statements, and these run in order. A statement that fails because its change
 * is already present is logged and passed over, so a script can be run again after an
 * interruption. Only then is the full schema created, which fills in whatever the migrations did
 * not make and is the whole job for a file without a version.
 */
#include "engine/migrations.hpp"

#include <algorithm>
#include <initializer_list>

#include "base/diag.hpp"
#include "base/diag_targets.hpp"
#include "engine/schema.hpp"

namespace keldarium {

namespace {


// Failure texts of statements whose change is already in the file.
constexpr std::string_view kToleratedErrors[] = {
    "duplicate column name",                                    // ADD COLUMN of a column that exists
    "already exists",                                           // plain CREATE of an existing object
    "Cannot add a column to a view",                            // `edges` became a view
    "there is already another table or index with this name",  // RENAME onto an existing name
    "no such column",                                           // RENAME COLUMN already done
    "no such table",                                            // table renamed or dropped since
};

// Scripts are assembled from the schema's own statements wherever a
// migration creates a table, index or trigger "as a fresh file has it", and
// from literal statements for column additions, renames and data fixes.
class Script {
 public:
  // Adds the semicolon at which split_migration_script later cuts. Should a statement already end
  // in one, the extra empty statement is dropped there.
  Script& sql(std::string_view statement) {
    text_ += statement;
    text_ += ";\n";
    return *this;
  }
  // Schema statements by name.
  Script& objects(std::initializer_list<std::string_view> names) {
    // Appends in the order given, so a table must be named before its triggers and seed rows.
    for (std::string_view n : names) sql(schema_statement(n));
    return *this;
  }
  // A table and every index the schema defines on it.
  Script& table_with_indexes(std::string_view table) {
    sql(schema_statement(table));
    for (const SchemaStatement& s : schema_statements()) {
      // Only names starting with idx_ are taken. Triggers and seed statements are left out and
      // have to be requested through objects().
      if (s.table == table && s.name.starts_with("idx_")) sql(s.sql);
    }
    return *this;
  }
  // SQLite accepts a NOT NULL column here only with a non-null default, so each such declaration
  // carries one. That default is also the value rows already in the table show afterwards.
  Script& add_column(std::string_view table, std::string_view declaration) {
    text_ += "ALTER TABLE ";
    text_ += table;
    text_ += " ADD COLUMN ";
    text_ += declaration;
    text_ += ";\n";
    return *this;
  }
  // Moves the text out, so a Script serves one migration and is not used again.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// The relation ledger's columns before propositions and regimes were added,
// as migration 17 rebuilds it with the six-column uniqueness rule.
constexpr std::string_view kClaimsRebuild = R"sql(CREATE TABLE claims_new (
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
    UNIQUE(src, dst, rel_type, extractor, polarity, namespace)
))sql";

// Used both as the target list and as the SELECT list of the copy in migration 17, so values are
// matched by column name and do not depend on the column order of the old table.
constexpr std::string_view kClaimsColumns18 =
    "claim_id, src, dst, rel_type, weight, created_at, tombstoned, polarity, modality, valid_from, valid_to, "
    "extractor, extractor_version, confidence_band, source_memory_rid, span_start, span_end, namespace";

// The alias table as it was first created: its creation time had a default.
constexpr std::string_view kEntityAliasesFirst = R"sql(CREATE TABLE IF NOT EXISTS entity_aliases (
    alias TEXT NOT NULL,
    canonical_name TEXT NOT NULL,
    namespace TEXT NOT NULL DEFAULT 'default',
    source TEXT NOT NULL DEFAULT 'explicit',
    created_at REAL NOT NULL DEFAULT 0.0,
    PRIMARY KEY (alias, namespace)
))sql";

// Warrant components before the bookkeeping columns of migration 20.
constexpr std::string_view kMobilityStateFirst = R"sql(CREATE TABLE IF NOT EXISTS mobility_state (
    proposition_id TEXT NOT NULL REFERENCES propositions(proposition_id),
    regime TEXT NOT NULL DEFAULT 'default',
    snapshot_ts REAL NOT NULL,
    support_mass REAL,
    attack_mass REAL,
    source_diversity REAL,
    effective_independence REAL,
    temporal_coherence REAL,
    transportability REAL,
    mutability REAL,
    load_bearingness REAL,
    modality_consilience REAL,
    self_gen_local REAL,
    self_gen_ancestral REAL,
    contamination_risk REAL,
    novelty_isolation REAL,
    tier_write_components TEXT NOT NULL DEFAULT '[]',
    tier_read_components TEXT NOT NULL DEFAULT '[]',
    tier_bg_components TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (proposition_id, regime, snapshot_ts)
))sql";

// The starter row for ceo_of reads: no overlap allowed, time required, medium severity when time
// is missing. OR IGNORE leaves a policy already stored under the same key as it is.
constexpr std::string_view kRelationPolicyStarters =
    "INSERT OR IGNORE INTO relation_policies "
    "(relation_type, namespace, overlap_allowed, temporal_required, missing_time_severity) VALUES "
    "('ceo_of', '*', 0, 1, 'medium'), "
    "('cto_of', '*', 0, 1, 'medium'), "
    "('cfo_of', '*', 0, 1, 'medium'), "
    "('founded', '*', 1, 0, 'low'), "
    "('leads', '*', 0, 1, 'medium'), "
    "('works_at', '*', 1, 0, 'low'), "
    "('born_in', '*', 0, 0, 'high'), "
    "('headquartered_in', '*', 0, 0, 'high'), "
    "('married_to', '*', 0, 1, 'medium'), "
    "('acquired', '*', 0, 0, 'high'), "
    "('subsidiary_of', '*', 0, 0, 'high'), "
    "('speaks', '*', 1, 0, 'low')";

// Kept with its parentheses so it can be pasted straight after NOT IN. The count and the update of
// migration 25 share it and therefore pick the same rows.
constexpr std::string_view kSourceEnum = "('user', 'inference', 'document', 'system')";

// The version given to add() is the one a file has before the script runs: a file stored at 25
// still needs script 25. The list must stay in ascending order, because run_migrations walks it
// from front to back and later scripts build on the tables and columns of earlier ones.
std::vector<Migration> build_migrations() {
  std::vector<Migration> list;
  auto add = [&](int32_t version, Script& s) { list.push_back({version, s.take()}); };

  {
    Script s;
    // Columns come before the indexes that use them. Existing log rows get applied = 1, so
    // operations logged before this column existed are not taken for pending ones.
    s.add_column("oplog", "hlc BLOB")
        .add_column("oplog", "embedding_hash BLOB")
        .add_column("oplog", "origin_actor TEXT NOT NULL DEFAULT 'local'")
        .add_column("oplog", "applied INTEGER NOT NULL DEFAULT 1")
        .objects({"idx_oplog_hlc", "idx_oplog_actor", "sync_peers", "consolidation_members",
                  "idx_consolidation_source"});
    add(1, s);
  }
  {
    Script s;
    s.table_with_indexes("conflicts");
    add(2, s);
  }
  {
    Script s;
    s.table_with_indexes("trigger_log").table_with_indexes("patterns");
    add(3, s);
  }
  {
    Script s;
    s.table_with_indexes("memory_entities");
    add(4, s);
  }
  {
    Script s;
    s.add_column("memories", "storage_tier TEXT NOT NULL DEFAULT 'hot'").objects({"idx_memories_storage_tier"});
    add(5, s);
  }
  {
    // The keyword index over texts written before it existed, and the
    // one-row-per-element tables behind the JSON id lists.
    Script s;
    // The rebuild command makes the index read all existing texts once, and the triggers are
    // created after it to follow later changes. In the list copies, json_each turns a pattern with
    // evidence ["a","b"] into two rows, while null and empty lists are filtered out. Malformed
    // JSON is not a tolerated error and stops the migration.
    s.objects({"memories_fts"})
        .sql("INSERT INTO memories_fts(memories_fts) VALUES('rebuild')")
        .objects({"memories_fts_insert", "memories_fts_delete", "memories_fts_update"})
        .table_with_indexes("trigger_source_rids")
        .table_with_indexes("pattern_evidence")
        .table_with_indexes("pattern_entities")
        .sql("INSERT OR IGNORE INTO trigger_source_rids (trigger_id, rid) "
             "SELECT t.trigger_id, j.value FROM trigger_log t, json_each(t.source_rids) j "
             "WHERE t.source_rids IS NOT NULL AND t.source_rids != '[]'")
        .sql("INSERT OR IGNORE INTO pattern_evidence (pattern_id, rid) "
             "SELECT p.pattern_id, j.value FROM patterns p, json_each(p.evidence_rids) j "
             "WHERE p.evidence_rids IS NOT NULL AND p.evidence_rids != '[]'")
        .sql("INSERT OR IGNORE INTO pattern_entities (pattern_id, entity_name) "
             "SELECT p.pattern_id, j.value FROM patterns p, json_each(p.entity_names) j "
             "WHERE p.entity_names IS NOT NULL AND p.entity_names != '[]'");
    add(6, s);
  }
  {
    Script s;
    s.add_column("memories", "namespace TEXT NOT NULL DEFAULT 'default'").objects({"idx_memories_namespace"});
    add(7, s);
  }
  {
    Script s;
    s.add_column("memories", "access_count INTEGER NOT NULL DEFAULT 0").objects({"idx_memories_access_count"});
    add(8, s);
  }
  {
    Script s;
    // The seed rows are listed by name after their table, since table_with_indexes would not pick
    // them up.
    s.add_column("memories", "certainty REAL NOT NULL DEFAULT 0.8")
        .add_column("memories", "domain TEXT NOT NULL DEFAULT 'general'")
        .add_column("memories", "source TEXT NOT NULL DEFAULT 'user'")
        .add_column("memories", "emotional_state TEXT")
        .objects({"idx_memories_domain", "idx_memories_source", "idx_memories_emotional_state"})
        .table_with_indexes("recall_feedback")
        .objects({"learned_weights", "learned_weights_seed"});
    add(9, s);
  }
  {
    Script s;
    s.objects({"personality_traits", "personality_traits_seed"});
    add(10, s);
  }
  {
    Script s;
    s.table_with_indexes("cognitive_nodes")
        .table_with_indexes("cognitive_edges")
        .table_with_indexes("cognitive_node_hwm");
    add(11, s);
  }
  {
    Script s;
    // The three added columns have no default and stay null on older memories, which matches their
    // optional fields in Memory.
    s.table_with_indexes("sessions")
        .add_column("memories", "session_id TEXT")
        .add_column("memories", "due_at REAL")
        .add_column("memories", "temporal_kind TEXT")
        .objects({"idx_memories_session", "idx_memories_due_at", "idx_memories_last_access"});
    add(12, s);
  }
  {
    Script s;
    s.table_with_indexes("substitution_categories").table_with_indexes("substitution_members");
    add(13, s);
  }
  {
    // Claim qualifiers, while the relation table was still named `edges`.
    Script s;
    // Older relations become positive, asserted, manually extracted claims in the default
    // namespace. The alias table is created from its first form here, not from the schema's
    // current statement.
    s.add_column("edges", "polarity INTEGER NOT NULL DEFAULT 1")
        .add_column("edges", "modality TEXT NOT NULL DEFAULT 'asserted'")
        .add_column("edges", "valid_from REAL")
        .add_column("edges", "valid_to REAL")
        .add_column("edges", "extractor TEXT NOT NULL DEFAULT 'manual'")
        .add_column("edges", "extractor_version TEXT")
        .add_column("edges", "confidence_band TEXT NOT NULL DEFAULT 'medium'")
        .add_column("edges", "source_memory_rid TEXT")
        .add_column("edges", "span_start INTEGER")
        .add_column("edges", "span_end INTEGER")
        .add_column("edges", "namespace TEXT NOT NULL DEFAULT 'default'")
        .sql(kEntityAliasesFirst)
        .objects({"idx_alias_canonical"});
    add(14, s);
  }
  {
    Script s;
    s.objects({"relation_policies"}).sql(kRelationPolicyStarters);
    add(15, s);
  }
  {
    Script s;
    // The table has to give up the name edges before a view can take it. When replayed, the first
    // rename meets an existing claims table and the second finds no edge_id column; both messages
    // are in the tolerated list.
    s.sql("ALTER TABLE edges RENAME TO claims")
        .sql("ALTER TABLE claims RENAME COLUMN edge_id TO claim_id")
        .objects({"edges"});
    add(16, s);
  }
  {
    // Rebuild the ledger with its uniqueness rule; SQLite cannot add a table
    // constraint in place.
    Script s;
    // The view goes first and returns last, because SQLite checks views during a rename and one
    // that names a missing table can make it fail. The copy is a plain INSERT on purpose of order:
    // if two old rows break the new uniqueness rule, its error is not tolerated and the run stops
    // before the old table is dropped. Dropping the table also drops its indexes, so they are
    // created again.
    s.sql("DROP VIEW IF EXISTS edges")
        .sql(kClaimsRebuild)
        .sql("INSERT INTO claims_new (" + std::string(kClaimsColumns18) + ") SELECT " + std::string(kClaimsColumns18) +
             " FROM claims")
        .sql("DROP TABLE claims")
        .sql("ALTER TABLE claims_new RENAME TO claims")
        .objects({"idx_claims_src", "idx_claims_dst", "idx_claims_rel", "edges"});
    add(17, s);
  }
  {
    // Propositions, backfilled from the live claims: one per distinct triple
    // and namespace.
    Script s;
    // DISTINCT sits in an inner query so that the random id is drawn once per triple; next to
    // randomblob it would see every row as different. Two live claims that ann works_at acme, from
    // different extractors, thus share one proposition, and the update gives both its id.
    // Propositions must be filled before that update looks them up. Tombstoned claims keep a null
    // proposition_id, and claims already linked are not touched on a replay.
    s.table_with_indexes("propositions")
        .table_with_indexes("variables")
        .table_with_indexes("state_assertions")
        .table_with_indexes("rule_edges")
        .table_with_indexes("scenario_specs")
        .add_column("claims", "proposition_id TEXT")
        .objects({"idx_claims_proposition"})
        .sql("INSERT OR IGNORE INTO propositions (proposition_id, src, rel_type, dst, namespace, created_at) "
             "SELECT lower(hex(randomblob(16))), src, rel_type, dst, namespace, strftime('%s','now') * 1.0 "
             "FROM (SELECT DISTINCT src, rel_type, dst, namespace FROM claims WHERE tombstoned = 0)")
        .sql("UPDATE claims SET proposition_id = (SELECT p.proposition_id FROM propositions p "
             "WHERE p.src = claims.src AND p.rel_type = claims.rel_type AND p.dst = claims.dst "
             "AND p.namespace = claims.namespace) "
             "WHERE proposition_id IS NULL AND tombstoned = 0");
    add(18, s);
  }
  {
    Script s;
    // Creates mobility_state in its earlier shape and names two indexes singly. The status index
    // is left to migration 20, which first adds state_status.
    s.sql(kMobilityStateFirst)
        .objects({"idx_mobility_prop", "idx_mobility_regime"})
        .table_with_indexes("actor_profile")
        .table_with_indexes("compression_artifact")
        .add_column("claims", "regime_tag TEXT NOT NULL DEFAULT 'default'")
        .add_column("claims", "self_generated INTEGER NOT NULL DEFAULT 0")
        .add_column("claims", "source_lineage TEXT NOT NULL DEFAULT '[]'")
        .add_column("claims", "modality_signal TEXT NOT NULL DEFAULT 'text'");
    add(19, s);
  }
  {
    Script s;
    // Snapshots taken before these columns existed are marked stale_formula, with a live claim
    // count of 0, so they can be told apart from newly computed ones.
    s.add_column("mobility_state", "formula_version INTEGER NOT NULL DEFAULT 1")
        .add_column("mobility_state", "content_hash TEXT NOT NULL DEFAULT ''")
        .add_column("mobility_state", "live_claim_count INTEGER NOT NULL DEFAULT 0")
        .add_column("mobility_state", "state_status TEXT NOT NULL DEFAULT 'stale_formula'")
        .add_column("mobility_state", "computed_at INTEGER NOT NULL DEFAULT 0")
        .objects({"idx_mobility_status"});
    add(20, s);
  }
  {
    Script s;
    s.table_with_indexes("contest_state");
    add(21, s);
  }
  {
    Script s;
    for (std::string_view t : {"move_events", "move_input_edge", "move_output_edge", "move_side_effect_edge",
                               "move_correction_event", "move_adversarial_instance", "move_type_registry",
                               "inference_basis_registry", "move_composition_rule", "move_type_profile"}) {
      s.table_with_indexes(t);
    }
    add(22, s);
  }
  {
    // The pending-operation index exists only in files upgraded through here.
    Script s;
    // A partial index holds only rows with applied = 0, so a row leaves it once it is flipped to
    // applied and its size follows the backlog, not the length of the log.
    s.add_column("oplog", "embedding BLOB")
        .sql("CREATE INDEX IF NOT EXISTS idx_oplog_pending ON oplog(applied) WHERE applied = 0");
    add(23, s);
  }
  {
    Script s;
    // Converts seconds to whole microseconds: 1700000000.25 becomes 1700000000250000, and the cast
    // drops any smaller fraction. The test for 0 limits the update to rows still holding the
    // column default, so values already filled in survive a replay.
    s.add_column("memories", "tombstone_reason TEXT")
        .add_column("memories", "created_at_unix_micros INTEGER NOT NULL DEFAULT 0")
        .add_column("memories", "embedding_model TEXT")
        .sql("UPDATE memories SET created_at_unix_micros = CAST(created_at * 1000000 AS INTEGER) "
             "WHERE created_at_unix_micros = 0")
        .objects({"idx_memories_created_at_micros", "idx_memories_embedding_model"});
    add(24, s);
  }
  {
    // Sources outside the four known labels become "user"; the count is
    // kept in meta as a record of the change.
    Script s;
    // The count has to run before the update, which leaves no row for it to find. COUNT gives a
    // row even when nothing matches, so the meta entry is written in that case too, with 0.
    s.add_column("memories", "prior_rid TEXT")
        .add_column("memories", "resolution_kind TEXT")
        .add_column("memories", "dismissal_reason TEXT")
        .add_column("memories", "confidence_at_write REAL")
        .sql("INSERT OR REPLACE INTO meta (key, value) SELECT 'source_normalization_log_v26', "
             "'normalized ' || COUNT(*) || ' rows from non-enum source to user' FROM memories "
             "WHERE source NOT IN " + std::string(kSourceEnum))
        .sql("UPDATE memories SET source = 'user' WHERE source NOT IN " + std::string(kSourceEnum))
        .objects({"idx_memories_prior_rid", "idx_memories_resolution_kind"});
    add(25, s);
  }
  {
    Script s;
    // All added columns are nullable, so existing memories start with no second embedding and
    // existing log rows with no generation.
    s.add_column("memories", "embedding_new BLOB")
        .add_column("memories", "embedding_new_model TEXT")
        .add_column("oplog", "embedding_model TEXT")
        .add_column("oplog", "applied_generation INTEGER")
        .table_with_indexes("reembed_events")
        .objects({"idx_oplog_applied_generation"});
    add(26, s);
  }
  {
    Script s;
    // OR IGNORE keeps an active generation that is already recorded; 0 is only the starting value.
    // Existing memories keep a null generation.
    s.add_column("memories", "embedding_generation INTEGER")
        .objects({"idx_memories_embedding_generation"})
        .sql("INSERT OR IGNORE INTO meta (key, value) VALUES ('active_generation', '0')");
    add(27, s);
  }
  {
    Script s;
    s.table_with_indexes("replication_apply_log");
    add(28, s);
  }
  {
    Script s;
    s.table_with_indexes("record_revisions");
    add(29, s);
  }
  {
    Script s;
    s.table_with_indexes("record_links");
    add(30, s);
  }
  {
    Script s;
    // SQLite can add a generated column to an existing table only as VIRTUAL. Metadata
    // {"kind":"task"} gives kind task, while metadata that is not valid JSON, as encrypted text
    // would be, gives null: the json_valid test keeps json_extract from raising an error on it.
    s.add_column("memories",
                 "kind TEXT GENERATED ALWAYS AS ( CASE WHEN json_valid(metadata) THEN "
                 "json_extract(metadata, '$.kind') END ) VIRTUAL")
        .add_column("memories",
                    "drive_id TEXT GENERATED ALWAYS AS ( CASE WHEN json_valid(metadata) THEN "
                    "json_extract(metadata, '$.drive_id') END ) VIRTUAL")
        .objects({"idx_memories_kind", "idx_memories_drive_id"});
    add(31, s);
  }
  {
    // The importance a member had before its consolidation, so that
    // forgetting the summary can hand the member back as it was.
    Script s;
    // Without a default, members consolidated earlier read null, meaning their former importance
    // is not known.
    s.add_column("consolidation_members", "prior_importance REAL");
    add(32, s);
  }
  return list;
}

// Comparing characters directly avoids the locale, and the undefined behaviour of the C function
// for negative char values such as UTF-8 bytes.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Narrows the half-open range from b to e from both ends. Input of white space alone ends with b
// equal to e and gives an empty string.
std::string trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Each line cut at its first "--", a "\r" before the line break dropped.
std::string strip_line_comments(std::string_view script) {
  // The cut ignores quoting, so script text must not contain two dashes inside a string literal.
  std::string out;
  out.reserve(script.size());
  size_t pos = 0;
  bool first = true;
  // The bound is inclusive so that the empty piece after a final line break is visited too: "a\n"
  // yields "a", then an empty line, and the break is kept. An empty script passes once and gives
  // an empty string.
  while (pos <= script.size()) {
    size_t nl = script.find('\n', pos);
    std::string_view line = script.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t dash = line.find("--");
    if (dash != std::string_view::npos) line = line.substr(0, dash);
    if (!first) out += '\n';
    out += line;
    first = false;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

}  // namespace

std::span<const Migration> migrations() {
  // Built on the first call and kept for the rest of the program, so the returned span stays
  // valid. C++ guarantees that concurrent first calls build it only once.
  static const std::vector<Migration> list = build_migrations();
  return list;
}

std::vector<std::string> split_migration_script(std::string_view script) {
  // Comments go first; otherwise a comment after the last statement would be returned as a
  // statement of its own.
  const std::string text = strip_line_comments(script);
  std::vector<std::string> out;
  std::string current;
  // In a trigger such as BEGIN UPDATE t SET a = 1; END; the first semicolon does not complete the
  // statement, so collecting goes on to the one after END. The text gathered so far is tested only
  // when a semicolon arrives.
  for (char c : text) {
    current += c;
    // SQLite's own completeness test knows string literals and trigger
    // bodies, so only a semicolon that really ends a statement splits.
    if (c == ';' && sqlite3_complete(current.c_str())) {
      // Takes off the semicolon just added. A lone semicolon leaves nothing and is skipped, so "A;
      // ;B;" gives A and B.
      current.pop_back();
      std::string stmt = trimmed(current);
      if (!stmt.empty()) out.push_back(std::move(stmt));
      current.clear();
    }
  }
  // A last statement without a semicolon is still returned.
  std::string rest = trimmed(current);
  if (!rest.empty()) out.push_back(std::move(rest));
  return out;
}

// Matches a fragment anywhere in the text, case included, so "duplicate column name: hlc" is found
// whatever surrounds it. The list applies to all migrations and to data statements as well as
// structural ones, so a new entry widens what is passed over everywhere.
bool is_tolerated_migration_error(std::string_view error_text) {
  return std::any_of(std::begin(kToleratedErrors), std::end(kToleratedErrors),
                     [&](std::string_view t) { return error_text.find(t) != std::string_view::npos; });
}

// Statements run one at a time because a script executed as a whole would stop at the first
// tolerated failure and lose the rest. No transaction is opened here: after a real error, earlier
// statements keep their effect unless the caller wraps the call in one.
Status run_migration_idempotent(sql::Connection& conn, std::string_view script) {
  for (const std::string& stmt : split_migration_script(script)) {
    Status st = conn.exec_batch(stmt);
    if (st.ok()) continue;
    std::string err = st.error().display();
    if (!is_tolerated_migration_error(err)) return std::move(st).error();
    KD_DEBUG(kEngineTarget, "migration: skipping already-applied statement (idempotent replay)",
             diag::Field{"statement", stmt}, diag::Field{"error", err});
  }
  return {};
}

Status run_migrations(sql::Connection& conn, int32_t stored_version) {
  for (const Migration& m : migrations()) {
    // A stored version of 17 skips scripts 1 to 16 and runs 17 to 32; a file at 33 or above runs
    // none.
    if (stored_version > m.version) continue;
    KD_TRY_STATUS(run_migration_idempotent(conn, m.script));
  }
  return {};
}

// Accepts one optional sign and then digits alone, so " 33", "3.0" and a bare "-" are refused
// while "007" is 7.
std::optional<int32_t> parse_schema_version(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  // The negative side reaches one further: -2147483648 is accepted and 2147483648 is not. Checking
  // after each digit keeps value within the limit before the next multiplication, so the 64-bit
  // arithmetic cannot overflow however long the text is.
  const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > limit) return std::nullopt;
  }
  // The sign is applied in 64 bits before narrowing, since 2147483648 does not fit in an int32_t.
  return static_cast<int32_t>(negative ? -value : value);
}

// Has three outcomes: a version, an empty optional when none is stored as text, and an error when
// the stored text is not a number.
Result<std::optional<int32_t>> read_schema_version(sql::Connection& conn) {
  auto stmt = conn.prepare("SELECT value FROM meta WHERE key = 'schema_version'");
  if (!stmt.ok()) return std::optional<int32_t>{};  // no meta table yet
  auto has = stmt->step();
  // The order of the tests matters: the step must have succeeded before its result is read, and a
  // row must exist before its column type is asked for.
  if (!has.ok() || !*has || stmt->column_type(0) != SQLITE_TEXT) return std::optional<int32_t>{};
  std::string text = stmt->get_text(0);
  std::optional<int32_t> version = parse_schema_version(text);
  if (!version) {
    // An error is raised instead of assuming a version, because the number decides which scripts
    // run. Nothing has been written at this point, as prepare_schema reads the version first.
    return KeldariumError::database("stored schema_version " + debug_quote(text) +
                                    " is not a decimal number; the file was left unchanged");
  }
  return version;
}

Status prepare_schema(sql::Connection& conn, int32_t* recorded_version) {
  KD_TRY(std::optional<int32_t> stored, read_schema_version(conn));
  // Migrations must come before create_schema. If an empty claims table already existed, renaming
  // edges to claims would fail with a tolerated message and the old relations would stay behind
  // under the former name.
  if (stored) KD_TRY_STATUS(run_migrations(conn, *stored));
  KD_TRY_STATUS(create_schema(conn));
  // The larger number is reported, so a file from a newer schema does not have its version
  // lowered. The pointer may be null when the caller does not need it, and it is set only on
  // success.
  if (recorded_version) *recorded_version = stored ? std::max(*stored, kSchemaVersion) : kSchemaVersion;
  return {};
}

}  // namespace keldarium
