// The layout of a fresh database: the golden dump of sqlite_master, running
// the schema and seeding twice, the full-text triggers and generated columns,
// the constraints the layout promises, and the seed rows.
#include <gtest/gtest.h>

#include "distributed/seed_categories.hpp"
#include "engine/migrations.hpp"
#include "engine/schema.hpp"
#include "schema_dump.hpp"

namespace schema_tests {

namespace {

using namespace keldarium;
using namespace keldarium::testing;

// Gives each test its own in-memory database with the schema in place and foreign keys enforced.
// The rows of write_seed_rows are not written here, so a test that needs them must call it. The
// checks are EXPECTs because a function that returns a value cannot use ASSERT; a failed setup is
// reported but the test goes on.
std::unique_ptr<sql::Connection> fresh_db() {
  auto db = open_db();
  int32_t version = 0;
  Status st = prepare_schema(*db, &version);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().display());
  EXPECT_EQ(version, kSchemaVersion);
  return db;
}

// Any change to a table, index, trigger or view must come with a matching change to the golden
// file, since names, owning tables and SQL text are compared exactly, line breaks included.
TEST(SchemaTest, FreshLayoutMatchesGolden) {
  auto db = fresh_db();
  MasterDump golden = parse_golden(read_file(data_path("golden/schema_v33.txt")));
  // A golden file that is empty or cut short stops the test here, instead of reporting hundreds of
  // entries as unexpected.
  ASSERT_GT(golden.size(), 200u);
  expect_same_master(golden, dump_master(*db));
}

TEST(SchemaTest, EveryStatementIsNamedOnceAndCreatesOrSeedsItsObject) {
  std::set<std::string_view> names;
  for (const SchemaStatement& s : schema_statements()) {
    EXPECT_TRUE(names.insert(s.name).second) << "twice: " << s.name;
    // The statements run again on a database that already has the objects, so each must be
    // harmless the second time: either it creates with IF NOT EXISTS or it inserts with OR IGNORE.
    const bool idempotent = s.sql.find(" IF NOT EXISTS ") != std::string_view::npos ||
                            s.sql.starts_with("INSERT OR IGNORE INTO ");
    EXPECT_TRUE(idempotent) << s.name;
    if (!s.sql.starts_with("INSERT")) {
      // The spaces on both sides make this a whole-word match, so a name that is only the
      // beginning of a longer one does not pass. For INSERT statements the name is not looked up
      // in the SQL.
      EXPECT_NE(s.sql.find(std::string(" ") + std::string(s.name) + " "), std::string_view::npos) << s.name;
    }
  }
  // Raising the schema version means updating this number and the golden file that the first test
  // reads.
  EXPECT_EQ(kSchemaVersion, 33);
}

// Everything a later run could touch: the layout and every table's rows.
std::map<std::string, std::vector<Row>> snapshot(sql::Connection& db) {
  std::map<std::string, std::vector<Row>> out;
  for (const auto& [key, e] : dump_master(db)) {
    // Only the full-text table itself is skipped. Its shadow tables are listed in sqlite_master as
    // tables under longer names, so the stored index still goes into the snapshot. Views are left
    // out by the type check.
    if (e.type == "table" && e.name != "memories_fts") out[e.name] = table_rows(db, e.name);
  }
  return out;
}

// Takes the layout and all rows after one full setup, repeats both steps, and expects no
// difference. Timestamps are among the compared cells, so a second run that rewrote a row only to
// refresh its time would fail too.
TEST(SchemaTest, SchemaAndSeedsTwiceChangeNothing) {
  auto db = fresh_db();
  ASSERT_TRUE(write_seed_rows(*db).ok());
  MasterDump layout = dump_master(*db);
  auto rows = snapshot(*db);

  // Starting again from 0 makes the later check show that the second call reports the version as
  // well, rather than passing on a value left from the first.
  int32_t version = 0;
  ASSERT_TRUE(prepare_schema(*db, &version).ok());
  ASSERT_TRUE(write_seed_rows(*db).ok());
  EXPECT_EQ(version, kSchemaVersion);
  expect_same_master(layout, dump_master(*db));
  EXPECT_EQ(rows, snapshot(*db));

  struct Count {
    const char* what;
    const char* sql;
    int64_t expected;
  };
  // The zero counts matter as much as the others: they pin tables that setup must leave empty, an
  // index that must not exist yet, and that the schema version is not kept in SQLite's
  // user_version.
  const Count counts[] = {
      {"one weights row", "SELECT COUNT(*) FROM learned_weights WHERE id = 1 AND w_sim = 0.5 AND keyword_boost = 0.31", 1},
      {"four traits", "SELECT COUNT(*) FROM personality_traits WHERE score = 0.5 AND confidence = 0.0", 4},
      {"categories", "SELECT COUNT(*) FROM substitution_categories", 8},
      {"members", "SELECT COUNT(*) FROM substitution_members", 80},
      {"move types", "SELECT COUNT(*) FROM move_type_registry", 13},
      {"bases", "SELECT COUNT(*) FROM inference_basis_registry", 5},
      {"no policies", "SELECT COUNT(*) FROM relation_policies", 0},
      {"no aliases", "SELECT COUNT(*) FROM entity_aliases", 0},
      {"no moves", "SELECT COUNT(*) FROM move_events", 0},
      {"no cognitive nodes", "SELECT COUNT(*) FROM cognitive_nodes", 0},
      {"meta left to open", "SELECT COUNT(*) FROM meta", 0},
      {"no pending-op index", "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_oplog_pending'", 0},
      {"user version unused", "SELECT user_version FROM pragma_user_version", 0},
  };
  // count_rows gives -1 when a query fails, and no expected count is negative, so a broken query
  // cannot pass as an empty table.
  for (const Count& c : counts) EXPECT_EQ(count_rows(*db, c.sql), c.expected) << c.what;
}

// Follows one row through insert, text change, unrelated change and delete, searching the index
// after each step. The second row is a control: its term must still be found at the end, which
// shows that the triggers touch only the row that changed.
TEST(SchemaTest, FullTextIndexFollowsTheTextColumn) {
  auto db = fresh_db();
  auto hits = [&](const char* term) {
    return count_rows(*db, std::string("SELECT COUNT(*) FROM memories_fts WHERE memories_fts MATCH '") + term + "'");
  };
  ASSERT_TRUE(db->exec_batch("INSERT INTO memories (rid, text, created_at, updated_at, last_access) "
                             "VALUES ('a', 'amber falcon', 1, 1, 1), ('b', 'blue heron', 1, 1, 1)")
                  .ok());
  EXPECT_EQ(hits("falcon"), 1);
  EXPECT_EQ(hits("heron"), 1);

  // An update has to take out the old terms as well as add the new ones. If only the adding half
  // worked, 'kite' would be found but 'falcon' would still count 1.
  ASSERT_TRUE(db->exec_batch("UPDATE memories SET text = 'crimson kite' WHERE rid = 'a'").ok());
  EXPECT_EQ(hits("falcon"), 0);
  EXPECT_EQ(hits("kite"), 1);

  // Other columns leave the index alone: the 'delete' command would fail
  // loudly on a mismatch, and the term stays findable.
  ASSERT_TRUE(db->exec_batch("UPDATE memories SET importance = 0.9, metadata = '{\"kind\":\"x\"}' WHERE rid = 'a'").ok());
  EXPECT_EQ(hits("kite"), 1);
  // The integrity-check command reports a damaged index as an SQL error, so the ok() of this batch
  // is itself the test.
  ASSERT_TRUE(db->exec_batch("INSERT INTO memories_fts(memories_fts) VALUES ('integrity-check')").ok());

  ASSERT_TRUE(db->exec_batch("DELETE FROM memories WHERE rid = 'a'").ok());
  EXPECT_EQ(hits("kite"), 0);
  EXPECT_EQ(hits("heron"), 1);
  ASSERT_TRUE(db->exec_batch("INSERT INTO memories_fts(memories_fts) VALUES ('integrity-check')").ok());
}

// The kind and drive_id columns are computed from the metadata column and never inserted directly.
// A missing key, metadata that is not JSON and a NULL must all read as NULL, and none of them may
// make the insert or the read fail.
TEST(SchemaTest, GeneratedColumnsReadMetadata) {
  auto db = fresh_db();
  struct Case {
    // Spliced into the INSERT as it stands, so text cases carry their own quotes and the last case
    // stores a real NULL instead of the word.
    const char* metadata;  // SQL literal
    const char* kind;
    const char* drive_id;
  };
  const Case cases[] = {
      {"'{\"kind\":\"note\",\"drive_id\":\"d1\"}'", "t:note", "t:d1"},
      {"'{\"kind\":\"todo\"}'", "t:todo", "NULL"},
      {"'{}'", "NULL", "NULL"},
      {"'c2VhbGVkIGJ5dGVz'", "NULL", "NULL"},  // sealed metadata is Base64, not JSON
      {"NULL", "NULL", "NULL"},
  };
  int i = 0;
  for (const Case& c : cases) {
    // The rows of earlier cases stay in the table, so each case gets its own rid, g0 to g4, and
    // reads back only its own row.
    std::string rid = "g" + std::to_string(i++);
    ASSERT_TRUE(db->exec_batch("INSERT INTO memories (rid, text, created_at, updated_at, last_access, metadata) "
                               "VALUES ('" + rid + "', 'x', 1, 1, 1, " + c.metadata + ")")
                    .ok())
        << c.metadata;
    auto row = db->query_row("SELECT kind, drive_id FROM memories WHERE rid = ?1",
                             [](const sql::Stmt& s) { return std::make_pair(cell(s, 0), cell(s, 1)); }, rid);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->first, c.kind) << c.metadata;
    EXPECT_EQ(row->second, c.drive_id) << c.metadata;
  }
  // Checks that a generated column also works as a filter: of the five rows, only the first has
  // the kind 'note'.
  EXPECT_EQ(count_rows(*db, "SELECT COUNT(*) FROM memories WHERE kind = 'note'"), 1);
}

// The cases run in order on one database and build on each other. Session s1 must be in place for
// s2 to clash with it, and claim c1 for c4 to repeat it, so moving or removing a case can change
// the result of later ones.
TEST(SchemaTest, ConstraintsHold) {
  auto db = fresh_db();
  // The seeds supply the seed_databases category and the next insert supplies proposition p1. With
  // both parents present, the rows with confidence 1.5 and state 'done' can fail only on those
  // values and not on a foreign key.
  ASSERT_TRUE(write_seed_rows(*db).ok());
  ASSERT_TRUE(db->exec_batch("INSERT INTO propositions (proposition_id, src, rel_type, dst, created_at) "
                             "VALUES ('p1', 'a', 'r', 'b', 1)")
                  .ok());
  struct Case {
    const char* what;
    const char* sql;
    bool accepted;
  };
  const Case cases[] = {
      {"active session", "INSERT INTO sessions (session_id, client_id, started_at) VALUES ('s1', 'c', 1)", true},
      {"second active session, same client",
       "INSERT INTO sessions (session_id, client_id, started_at) VALUES ('s2', 'c', 1)", false},
      {"ended sessions coexist",
       "INSERT INTO sessions (session_id, client_id, status, started_at) VALUES ('s3', 'c', 'ended', 1), "
       "('s4', 'c', 'ended', 1)",
       true},
      {"active session, other client", "INSERT INTO sessions (session_id, client_id, started_at) VALUES ('s5', 'd', 1)",
       true},
      {"second weights row", "INSERT INTO learned_weights (id) VALUES (2)", false},
      {"claim", "INSERT INTO claims (claim_id, src, dst, rel_type, created_at) VALUES ('c1', 'a', 'b', 'r', 1)", true},
      {"claim differing in polarity",
       "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, polarity) VALUES ('c2', 'a', 'b', 'r', 1, -1)",
       true},
      {"claim differing in extractor",
       "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, extractor) VALUES ('c3', 'a', 'b', 'r', 1, 'x')",
       true},
      {"claim repeating all six",
       "INSERT INTO claims (claim_id, src, dst, rel_type, created_at) VALUES ('c4', 'a', 'b', 'r', 1)", false},
      {"claim of a missing proposition",
       "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, proposition_id) "
       "VALUES ('c5', 'q', 'b', 'r', 1, 'nope')",
       false},
      {"member confidence 1.5",
       "INSERT INTO substitution_members (id, category_id, token_normalized, token_display, confidence, source, "
       "created_at, updated_at, hlc, origin_actor) VALUES ('m1', 'seed_databases', 'x', 'X', 1.5, 'u', 1, 1, x'', 'a')",
       false},
      {"member of a missing category",
       "INSERT INTO substitution_members (id, category_id, token_normalized, token_display, confidence, source, "
       "created_at, updated_at, hlc, origin_actor) VALUES ('m2', 'nope', 'x', 'X', 0.5, 'u', 1, 1, x'', 'a')",
       false},
      {"mobility state done",
       "INSERT INTO mobility_state (proposition_id, snapshot_ts, state_status) VALUES ('p1', 1, 'done')", false},
      {"mobility state fresh",
       "INSERT INTO mobility_state (proposition_id, snapshot_ts, state_status) VALUES ('p1', 1, 'fresh')", true},
      {"writing through the old name", "INSERT INTO edges (edge_id, src, dst, rel_type, weight, created_at) "
                                       "VALUES ('e1', 'a', 'b', 'r', 1, 1)",
       false},
  };
  for (const Case& c : cases) {
    // SQLite undoes a statement that breaks a constraint, so a rejected case leaves no row behind
    // for the cases after it.
    Status st = db->exec_batch(c.sql);
    EXPECT_EQ(st.ok(), c.accepted) << c.what << (st.ok() ? "" : ": " + st.error().display());
  }

  // The old name shows every claim, withdrawn ones too, under its old id
  // column and without the later columns.
  ASSERT_TRUE(db->exec_batch("UPDATE claims SET tombstoned = 1 WHERE claim_id = 'c3'").ok());
  // Claims c1, c2 and c3 were accepted and c4 and c5 refused, which leaves three rows. The
  // withdrawn c3 is still among them, and sorting by edge_id puts c1 first.
  auto rows = table_rows(*db, "edges", "edge_id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("edge_id"), "t:c1");
  EXPECT_EQ(rows[0].size(), 18u);
  for (const char* hidden : {"claim_id", "proposition_id", "regime_tag", "self_generated", "source_lineage",
                             "modality_signal"}) {
    EXPECT_EQ(rows[0].count(hidden), 0u) << hidden;
  }

  // A NULL status matches none of the status filters.
  ASSERT_TRUE(db->exec_batch("INSERT INTO memories (rid, text, created_at, updated_at, last_access, "
                             "consolidation_status) VALUES ('n', 'x', 1, 1, 1, NULL)")
                  .ok());
  // In SQL a comparison with NULL yields NULL, even with !=, and WHERE keeps only true rows. Code
  // that filters with != 'tombstoned' therefore misses such a row too.
  for (const char* filter : {"consolidation_status = 'active'", "consolidation_status = 'consolidated'",
                             "consolidation_status = 'tombstoned'", "consolidation_status != 'tombstoned'"}) {
    EXPECT_EQ(count_rows(*db, std::string("SELECT COUNT(*) FROM memories WHERE rid = 'n' AND ") + filter), 0)
        << filter;
  }
}

// Spot-checks the seeded rows and then their totals. Category ids are 'seed_' plus the name, and
// member ids add the token, as in seed_editors_tools_vscode, whose display text is 'VS Code'.
// Renaming a category or token therefore gives a new id, and seeding an existing database would
// treat it as a new row.
TEST(SeedRowsTest, RowsAsListed) {
  auto db = fresh_db();
  ASSERT_TRUE(write_seed_rows(*db).ok());
  struct Case {
    const char* sql;
    const char* expected;  // cell text
  };
  // The horizons are in milliseconds: 2592000000 is 30 days and 604800000 is 7 days. Three move
  // types have no default horizon and must hold NULL, not 0. The counts of 80, 8 and 13 equal the
  // table totals, so those conditions hold for every seeded row.
  const Case cases[] = {
      {"SELECT token_display FROM substitution_members WHERE id = 'seed_programming_languages_c++'", "t:C++"},
      {"SELECT token_display FROM substitution_members WHERE id = 'seed_editors_tools_vscode'", "t:VS Code"},
      {"SELECT context_hint FROM substitution_members WHERE id = 'seed_programming_languages_go'",
       R"(t:["language","backend","compile","golang"])"},
      {"SELECT context_hint FROM substitution_members WHERE id = 'seed_roles_mobile'",
       R"(t:["engineer","developer","ios","android","role"])"},
      {"SELECT context_hint FROM substitution_members WHERE id = 'seed_databases_postgresql'", "NULL"},
      {"SELECT COUNT(*) FROM substitution_members WHERE context_hint IS NOT NULL", "i:16"},
      {"SELECT COUNT(*) FROM substitution_members WHERE category_id = 'seed_databases'", "i:15"},
      {"SELECT COUNT(*) FROM substitution_members WHERE confidence = 0.95 AND source = 'seed' AND status = 'active' "
       "AND origin_actor = 'seed' AND hlc = zeroblob(16) AND created_at = updated_at",
       "i:80"},
      {"SELECT COUNT(*) FROM substitution_categories WHERE conflict_mode = 'exclusive' AND status = 'active' "
       "AND origin_actor = 'seed' AND hlc = zeroblob(16) AND id = 'seed_' || name",
       "i:8"},
      {"SELECT default_expected_evaluation_horizon_ms FROM move_type_registry WHERE move_type = "
       "'hypothesis_generation'",
       "i:2592000000"},
      {"SELECT default_expected_evaluation_horizon_ms FROM move_type_registry WHERE move_type = 'compression'",
       "i:604800000"},
      {"SELECT COUNT(*) FROM move_type_registry WHERE default_expected_evaluation_horizon_ms IS NULL AND move_type "
       "IN ('source_downgrade', 'source_upgrade', 'quarantine')",
       "i:3"},
      {"SELECT description FROM move_type_registry WHERE move_type = 'source_audit'",
       "t:Inspect and reweight claims from a shared source (requires ψ_ancestral < 1.0)"},
      {"SELECT COUNT(*) FROM move_type_registry WHERE status = 'active'", "i:13"},
      {"SELECT description FROM inference_basis_registry WHERE basis_type = 'human_annotation'",
       "t:A curator declared the move retrospectively"},
  };
  for (const Case& c : cases) {
    auto v = db->query_row(c.sql, [](const sql::Stmt& s) { return cell(s, 0); });
    ASSERT_TRUE(v.ok()) << c.sql << ": " << v.error().display();
    EXPECT_EQ(*v, c.expected) << c.sql;
  }

  // Insertion order of the registries is the listed order.
  std::vector<std::string> order;
  // Rowids grow with each insert into a table that has had no deletions, so sorting by them gives
  // back the order in which the rows were written.
  ASSERT_TRUE(db->query_each("SELECT move_type FROM move_type_registry ORDER BY rowid",
                             [&](const sql::Stmt& s) { order.push_back(s.get_text(0)); })
                  .ok());
  // Must stop the test on a mismatch, because the loop below uses the same index for both lists.
  ASSERT_EQ(order.size(), seed_move_types().size());
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], seed_move_types()[i].move_type);
  EXPECT_EQ(find_seed_category("roles")->members.size(), 10u);
  EXPECT_EQ(find_seed_category("pets"), nullptr);
  EXPECT_EQ(seed_context_hint("llm_providers", "go"), std::nullopt);  // hints belong to their own category
}

// Seeding ignores rows whose id already exists, so edits to a seed row last but a deleted one
// returns. To get rid of a seed for good, its status has to change; deleting it is undone by the
// next seeding. For the same reason, a new default value in the seed list does not reach databases
// that already hold the row.
TEST(SeedRowsTest, ReseedingKeepsChangesAndRestoresDeletions) {
  auto db = fresh_db();
  ASSERT_TRUE(write_seed_rows(*db).ok());
  ASSERT_TRUE(db->exec_batch("UPDATE substitution_members SET status = 'retired', confidence = 0.5 "
                             "WHERE id = 'seed_databases_redis';"
                             "UPDATE substitution_members SET created_at = 5, updated_at = 6 "
                             "WHERE id = 'seed_databases_mysql';"
                             "DELETE FROM substitution_members WHERE id = 'seed_databases_sqlite';"
                             "DELETE FROM move_type_registry WHERE move_type = 'analogy';"
                             "UPDATE move_type_registry SET status = 'deprecated' WHERE move_type = 'quarantine';"
                             "INSERT INTO substitution_members (id, category_id, token_normalized, token_display, "
                             "confidence, source, created_at, updated_at, hlc, origin_actor) VALUES "
                             "('u1', 'seed_databases', 'duckdb', 'DuckDB', 0.7, 'user', 1, 1, x'00', 'me')")
                  .ok());
  ASSERT_TRUE(write_seed_rows(*db).ok());
  struct Case {
    const char* sql;
    const char* expected;
  };
  // The two times were set as the integers 5 and 6 but read back as 5.0 and 6.0, because the
  // columns store real numbers. The total of 81 is the 80 seeds, with the deleted one restored,
  // plus the user's own row.
  const Case cases[] = {
      {"SELECT status || ' ' || confidence FROM substitution_members WHERE id = 'seed_databases_redis'",
       "t:retired 0.5"},
      {"SELECT created_at || ' ' || updated_at FROM substitution_members WHERE id = 'seed_databases_mysql'",
       "t:5.0 6.0"},
      {"SELECT status || ' ' || confidence FROM substitution_members WHERE id = 'seed_databases_sqlite'",
       "t:active 0.95"},
      {"SELECT status FROM move_type_registry WHERE move_type = 'analogy'", "t:active"},
      {"SELECT status FROM move_type_registry WHERE move_type = 'quarantine'", "t:deprecated"},
      {"SELECT token_display FROM substitution_members WHERE id = 'u1'", "t:DuckDB"},
      {"SELECT COUNT(*) FROM substitution_members", "i:81"},
  };
  for (const Case& c : cases) {
    auto v = db->query_row(c.sql, [](const sql::Stmt& s) { return cell(s, 0); });
    ASSERT_TRUE(v.ok()) << c.sql;
    EXPECT_EQ(*v, c.expected) << c.sql;
  }
}

TEST(SeedRowsTest, CategoryNameTakenUnderAnotherIdFailsTheMembers) {
  // With foreign keys on, the seed category row is ignored (its name is
  // taken) and its first member then has no category: that error ends the
  // seeding, as INSERT OR IGNORE does not cover foreign keys.
  auto db = fresh_db();
  // Uses the name 'databases' under a different id, so the row with id seed_databases, which the
  // seed members refer to, can never be inserted.
  ASSERT_TRUE(db->exec_batch("INSERT INTO substitution_categories (id, name, created_at, updated_at, hlc, "
                             "origin_actor) VALUES ('mine', 'databases', 1, 1, x'00', 'me')")
                  .ok());
  Status st = write_seed_rows(*db);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::Database);
  // SQLite names the kind of constraint in its message, so this separates the expected foreign key
  // failure from other database errors.
  EXPECT_NE(st.error().display().find("FOREIGN KEY"), std::string::npos) << st.error().display();
}

}  // namespace

}  // namespace schema_tests
