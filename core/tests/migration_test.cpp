// Migrations: the statement splitter, the tolerated failures, reading the
// stored version, and files of older layouts (built from the SQL fixtures
// that tools/make_migration_fixtures.py writes) brought to the current layout
// with their rows intact.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/diag.hpp"
#include "distributed/seed_categories.hpp"
#include "engine/migrations.hpp"
#include "engine/schema.hpp"
#include "schema_dump.hpp"

namespace migration_tests {

namespace {

namespace fs = std::filesystem;
using namespace keldarium;
using namespace keldarium::testing;

TEST(MigrationScriptTest, SplitsAtStatementEnds) {
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> expected;
  };
  // Statements come back trimmed and without their closing semicolon. In the third case the text
  // from the dashes up to the line break goes, but the blank before it and the break itself stay,
  // which is why the expected text reads "a TEXT \n, b".
  const Case cases[] = {
      {"plain statements, blanks and empty ones dropped", "  CREATE TABLE a (x);\n\n;  ;\nCREATE TABLE b (y)  ;\n",
       {"CREATE TABLE a (x)", "CREATE TABLE b (y)"}},
      {"a last statement without semicolon", "SELECT 1;\nSELECT 2\n", {"SELECT 1", "SELECT 2"}},
      {"a comment holding a semicolon ends nothing",
       "ALTER TABLE t ADD COLUMN a TEXT -- first; then more\n, b;\nSELECT 3;",
       {"ALTER TABLE t ADD COLUMN a TEXT \n, b", "SELECT 3"}},
      {"a whole-line comment", "-- nothing here;\nSELECT 4;", {"SELECT 4"}},
      {"carriage returns before line breaks", "SELECT 5;\r\nSELECT 6;\r\n", {"SELECT 5", "SELECT 6"}},
      {"a trigger body keeps its semicolons",
       "CREATE TRIGGER t AFTER INSERT ON m BEGIN\n  INSERT INTO f VALUES (1);\n  DELETE FROM g;\nEND;\nSELECT 7;",
       {"CREATE TRIGGER t AFTER INSERT ON m BEGIN\n  INSERT INTO f VALUES (1);\n  DELETE FROM g;\nEND", "SELECT 7"}},
      {"a semicolon inside a string literal", "INSERT INTO t VALUES ('a;b');SELECT 8;",
       {"INSERT INTO t VALUES ('a;b')", "SELECT 8"}},
      {"nothing at all", " \n -- only a comment\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_migration_script(c.script), c.expected) << c.what;
}

TEST(MigrationScriptTest, TheListCoversEveryVersionAndSplitsCleanly) {
  auto list = migrations();
  // A file at version v needs the migrations v up to kSchemaVersion - 1, so the list holds one
  // entry fewer than there are versions.
  ASSERT_EQ(list.size(), static_cast<size_t>(kSchemaVersion - 1));
  for (size_t i = 0; i < list.size(); ++i) {
    // Entry i carries version i + 1. Other tests rely on this when they index the list by version
    // - 1, as list[5] does for version 6.
    EXPECT_EQ(list[i].version, static_cast<int32_t>(i + 1));
    auto statements = split_migration_script(list[i].script);
    EXPECT_FALSE(statements.empty()) << list[i].version;
    // sqlite3_complete wants a closing semicolon, which the splitter removed, so it is put back.
    // It knows trigger bodies: a CREATE TRIGGER cut at its first inner semicolon would count as
    // incomplete and fail here. It does not check the syntax otherwise.
    for (const std::string& s : statements) EXPECT_TRUE(sqlite3_complete((s + ";").c_str())) << s;
  }
  // The three triggers of version 6 survive the split whole.
  int triggers = 0;
  for (const std::string& s : split_migration_script(list[5].script)) {
    if (s.starts_with("CREATE TRIGGER")) {
      ++triggers;
      EXPECT_TRUE(s.ends_with("END")) << s;
    }
  }
  EXPECT_EQ(triggers, 3);
}

TEST(MigrationScriptTest, ToleratedFailureTexts) {
  struct Case {
    const char* text;
    bool tolerated;
  };
  // The decision rests on the message text alone. The tolerated texts are those a statement gives
  // when its change is already in place; a broken constraint or a syntax error must never be among
  // them, since skipping it would hide a failed migration.
  const Case cases[] = {
      {"database error: duplicate column name: kind", true},
      {"database error: table entity_aliases already exists", true},
      {"database error: Cannot add a column to a view", true},
      {"database error: there is already another table or index with this name: claims", true},
      {"database error: no such column: \"edge_id\"", true},
      {"database error: no such table: edges", true},
      {"database error: cannot add a column to a view", false},  // the match is case-sensitive
      {"database error: UNIQUE constraint failed: claims_new.src", false},
      {"database error: near \"CREAT\": syntax error", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_tolerated_migration_error(c.text), c.tolerated) << c.text;
}

TEST(MigrationScriptTest, ParsesStoredVersions) {
  struct Case {
    const char* text;
    std::optional<int32_t> expected;
  };
  // An optional sign followed by ASCII digits is accepted, with no blanks around it, and the value
  // must fit an int32. 2147483647 is the largest that passes; 2147483648 gives nullopt instead of
  // wrapping round.
  const Case cases[] = {
      {"32", 32},          {"5", 5},         {"+7", 7},          {"-1", -1},         {"0", 0},
      {"2147483647", INT32_MAX},             {"-2147483648", INT32_MIN},             {"2147483648", std::nullopt},
      {"", std::nullopt},  {"+", std::nullopt}, {" 5", std::nullopt}, {"5 ", std::nullopt}, {"3.0", std::nullopt},
      {"abc", std::nullopt}, {"0x10", std::nullopt}, {"٣", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_schema_version(c.text), c.expected) << c.text;
}

// Collects the DEBUG events of skipped statements.
struct SkipSink : diag::Sink {
  // Statements in the order they were skipped, which the replay test compares position by
  // position.
  std::vector<std::string> skipped;
  void event(const diag::Event& e) override {
    // Other events are ignored. The match is on the exact message, so rewording it in the engine
    // leaves the list empty and the tests that count skips fail.
    if (e.message != "migration: skipping already-applied statement (idempotent replay)") return;
    EXPECT_EQ(e.target, "keldarium::engine");
    std::string statement, error;
    // std::get throws if a field does not hold a string, so both fields have to be logged as text.
    for (const diag::Field& f : *e.fields) {
      if (f.name == "statement") statement = std::get<std::string>(f.value);
      if (f.name == "error") error = std::get<std::string>(f.value);
    }
    EXPECT_FALSE(error.empty());
    skipped.push_back(statement);
  }
};

// Installs a sink for one scope, also when an ASSERT leaves that scope early. The destructor sets
// the sink to null and does not bring back an earlier one, so guards must not be nested.
class SinkGuard {
 public:
  explicit SinkGuard(std::shared_ptr<diag::Sink> s) { diag::set_sink(std::move(s), diag::Level::Debug); }
  ~SinkGuard() { diag::set_sink(nullptr); }
};

// Gives an in-memory style starting point for comparisons: the current layout with no
// schema_version row, because prepare_schema leaves recording the version to its caller. EXPECT is
// used since ASSERT cannot appear in a function that returns a value.
std::unique_ptr<sql::Connection> fresh_db() {
  auto db = open_db();
  EXPECT_TRUE(prepare_schema(*db).ok());
  return db;
}

TEST(MigrationReplayTest, ReplayingOnTheCurrentLayoutSkipsWhatIsThere) {
  // Scripts whose changes are all present must run through, skipping the
  // statements that fail for that reason and changing nothing.
  struct Case {
    int32_t version;
    std::vector<std::string> skipped_prefixes;
  };
  // The first case demands exactly eleven skips, all with the same beginning. In the last case the
  // blank after embedding_new matters: without it the prefix would also match embedding_new_model,
  // and swapped statements could go unnoticed.
  const Case cases[] = {
      {14, std::vector<std::string>(11, "ALTER TABLE edges ADD COLUMN")},  // `edges` is a view now
      {16, {"ALTER TABLE edges RENAME TO claims", "ALTER TABLE claims RENAME COLUMN edge_id TO claim_id"}},
      {31, {"ALTER TABLE memories ADD COLUMN kind", "ALTER TABLE memories ADD COLUMN drive_id"}},
      {26, {"ALTER TABLE memories ADD COLUMN embedding_new ", "ALTER TABLE memories ADD COLUMN embedding_new_model",
            "ALTER TABLE oplog ADD COLUMN embedding_model", "ALTER TABLE oplog ADD COLUMN applied_generation"}},
  };
  for (const Case& c : cases) {
    auto db = fresh_db();
    // Taken before the replay, so that the comparison at the end of the loop shows any object the
    // script added, dropped or redefined.
    MasterDump before = dump_master(*db);
    auto sink = std::make_shared<SkipSink>();
    {
      SinkGuard guard(sink);
      Status st = run_migration_idempotent(*db, migrations()[c.version - 1].script);
      ASSERT_TRUE(st.ok()) << c.version << ": " << st.error().display();
    }
    // ASSERT, not EXPECT, because the loop below indexes the skipped list by the expected count.
    ASSERT_EQ(sink->skipped.size(), c.skipped_prefixes.size()) << c.version;
    for (size_t i = 0; i < c.skipped_prefixes.size(); ++i) {
      EXPECT_TRUE(sink->skipped[i].starts_with(c.skipped_prefixes[i])) << sink->skipped[i];
    }
    expect_same_master(before, dump_master(*db));
  }
}

TEST(MigrationReplayTest, AnUntoleratedFailureStopsTheScript) {
  auto db = open_db();
  ASSERT_TRUE(db->exec_batch("CREATE TABLE t (a)").ok());
  // The statements run in turn: column b is added, its duplicate skipped, one row inserted, then
  // the fourth statement fails and column c is never reached. The stray word "garbage" makes that
  // failure a syntax error; a missing table alone would give a "no such table" message, a kind
  // that can be tolerated.
  Status st = run_migration_idempotent(*db,
                                       "ALTER TABLE t ADD COLUMN b TEXT;\n"
                                       "ALTER TABLE t ADD COLUMN b TEXT;\n"  // tolerated
                                       "INSERT INTO t (a) VALUES (1);\n"
                                       "INSERT INTO nowhere VALUES (1) garbage;\n"
                                       "ALTER TABLE t ADD COLUMN c TEXT;");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::Database);
  EXPECT_EQ(count_rows(*db, "SELECT COUNT(*) FROM t"), 1);  // earlier statements stay
  EXPECT_EQ(count_rows(*db, "SELECT COUNT(*) FROM pragma_table_info('t') WHERE name = 'c'"), 0);
}

// --- Files of older layouts -------------------------------------------------

// Loads a fixture into a file under a fresh temporary folder.
class FixtureFile {
 public:
  // The process id in the folder name keeps test processes running side by side apart, and
  // remove_all clears what an aborted run left behind. Two live objects for the same fixture in
  // one process would share a folder, so only one may exist at a time.
  explicit FixtureFile(const std::string& name) {
    dir_ = fs::temp_directory_path() / ("keldarium_migration_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "store.db").string();
    auto db = open_db(path_);
    // One transaction around the whole script, so the fixture must not open its own and has to end
    // with a complete statement. A failure is only recorded here, since ASSERT cannot be used in a
    // constructor; the test body still runs.
    Status st = db->exec_batch("BEGIN;\n" + read_file(data_path("fixtures/" + name)) + "COMMIT;");
    EXPECT_TRUE(st.ok()) << name << ": " << (st.ok() ? "" : st.error().display());
  }
  ~FixtureFile() { fs::remove_all(dir_); }
  const std::string& path() const { return path_; }

 private:
  fs::path dir_;
  std::string path_;
};

// All rows of every ordinary table, the relation table under its current name.
std::map<std::string, std::vector<Row>> all_rows(sql::Connection& db) {
  std::map<std::string, std::vector<Row>> out;
  for (const auto& [key, e] : dump_master(db)) {
    // Full-text tables, including the ones SQLite keeps behind them, are left out because their
    // content is derived and is checked by queries instead. Views fail the type test, so an
    // upgraded file yields claims but not the view edges.
    if (e.type != "table" || e.name.starts_with("memories_fts") || e.name == "sqlite_sequence") continue;
    out[e.name] = table_rows(db, e.name);
  }
  return out;
}

// Keeps only the columns an older row had, renaming as the migrations did.
std::vector<Row> project(const std::vector<Row>& newer, const std::vector<Row>& older) {
  std::vector<Row> out;
  for (const Row& n : newer) {
    Row r;
    for (const auto& [col, value] : older.empty() ? Row{} : older.front()) {
      // The value is looked up under the new name but stored under the old one, so the result can
      // be compared directly with an older row. A claim_id of c1 thus comes back as edge_id c1.
      std::string from = col == "edge_id" ? "claim_id" : col;
      auto it = n.find(from);
      // A column that has vanished becomes a marker instead of being dropped, so the row no longer
      // equals its older self and the caller reports it as lost.
      r[col] = it == n.end() ? "<missing>" : it->second;
    }
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct FixtureCase {
  int32_t version;
  const char* file;
};

// Lets gtest print the file name instead of raw bytes. It is found through the argument's type, so
// it must stay in the namespace of FixtureCase.
void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.file; }

class OlderLayoutTest : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(OlderLayoutTest, ReachesTheCurrentLayoutWithRowsIntact) {
  const FixtureCase c = GetParam();
  // Declared before the connection, so the connection is destroyed first and the folder is removed
  // after it.
  FixtureFile file(c.file);
  auto db = open_db(file.path());
  // Guards against a fixture that does not hold the version its case claims, as the version
  // decides which expectations apply further down.
  ASSERT_EQ(read_schema_version(*db).value(), std::optional<int32_t>(c.version));
  auto before = all_rows(*db);
  // Migration 16 renames the table, so a file at version 16 still has edges and only later ones
  // have claims.
  ASSERT_TRUE(before.count(c.version <= 16 ? "edges" : "claims"));

  int32_t recorded = 0;
  Status st = prepare_schema(*db, &recorded);
  ASSERT_TRUE(st.ok()) << st.error().display();
  EXPECT_EQ(recorded, kSchemaVersion);
  ASSERT_TRUE(write_seed_rows(*db).ok());

  // Layout: every object of a fresh file, with the same SQL except for the
  // tables themselves (their columns are compared below), plus the one index
  // only upgraded files have.
  auto fresh = fresh_db();
  MasterDump want = dump_master(*fresh), got = dump_master(*db);
  // If the index is missing, operator[] creates an empty entry and the SQL check below fails
  // cleanly. The entry has to be erased afterwards, or the comparison with the fresh layout would
  // find one object too many.
  MasterEntry pending = got["index idx_oplog_pending"];
  EXPECT_EQ(pending.sql, "CREATE INDEX idx_oplog_pending ON oplog(applied) WHERE applied = 0");
  got.erase("index idx_oplog_pending");
  for (auto& [key, e] : want) {
    // ALTER TABLE edits the stored CREATE text, so an upgraded table rarely reads like a fresh
    // one. The count test keeps a missing table from being added to the dump, where it would hide
    // the loss.
    if (e.type == "table" && got.count(key)) got[key].sql = e.sql;
  }
  expect_same_master(want, got);
  for (const auto& [key, e] : want) {
    if (e.type != "table" || e.name == "memories_fts") continue;
    auto want_cols = table_columns(*fresh, e.name), got_cols = table_columns(*db, e.name);
    if (e.name == "entity_aliases") {
      // Created with a default creation time before the layout dropped it.
      want_cols.erase({"created_at", "REAL", 1, "NULL", 0, 0});
      want_cols.insert({"created_at", "REAL", 1, "0.0", 0, 0});
    }
    EXPECT_EQ(got_cols, want_cols) << e.name;
  }
  EXPECT_EQ(count_rows(*db, "SELECT COUNT(*) FROM pragma_foreign_key_list('claims')"), 0);
  // SQLite returns one row for each violated reference in the whole file, so zero means that no
  // rebuild left a reference dangling.
  EXPECT_EQ(count_rows(*db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);

  // Rows: every older row is still there with its values, except the source
  // labels that the normalisation of version 25 rewrote. Only meta and the
  // seeded tables gain rows.
  const std::set<std::string> may_grow = {"meta", "substitution_categories", "substitution_members",
                                          "move_type_registry", "inference_basis_registry"};
  auto after = all_rows(*db);
  // The rows are taken by mutable reference because the expected values are edited below before
  // the comparison.
  for (auto& [table, rows] : before) {
    std::string now = table == "edges" ? "claims" : table;
    ASSERT_TRUE(after.count(now)) << table;
    if (table == "memories" && c.version <= 25) {
      for (Row& r : rows) {
        // The key is tested first because operator[] would add a source column to rows that never
        // had one, and project would then not produce a match.
        if (r.count("source") && r["source"] == "t:chat") r["source"] = "t:user";
      }
    }
    std::vector<Row> kept = project(after[now], rows);
    for (const Row& r : rows) {
      EXPECT_TRUE(std::find(kept.begin(), kept.end(), r) != kept.end()) << table << " lost a row";
    }
    // Finding every older row does not show that none was added, so the counts must agree as well,
    // except in the tables that may grow.
    if (!may_grow.count(table)) {
      EXPECT_EQ(kept.size(), rows.size()) << table;
    }
  }

  // What the migrations the file had not seen yet wrote.
  struct Check {
    int32_t below;  // applies to files older than this version
    const char* sql;
    int64_t expected;
  };
  // A check applies when the file's version is strictly lower than its first number. With fixtures
  // at 5, 14, 16 and 31, a bound of 33 covers all four, 19 leaves out 31, and 11 leaves only 5.
  // Some expected values depend on the fixture: the tombstoned claims number 2 in files above
  // version 14 and 1 in the others.
  const Check checks[] = {
      {33, "SELECT COUNT(*) FROM memories_fts WHERE memories_fts MATCH 'fox'", 2},
      {33, "SELECT COUNT(*) FROM memories_fts WHERE memories_fts MATCH 'postgres'", 1},
      {33, "SELECT COUNT(*) FROM trigger_source_rids WHERE trigger_id = 't1' AND rid IN ('m1', 'm2')", 2},
      {33, "SELECT COUNT(*) FROM pattern_evidence WHERE pattern_id = 'pt1' AND rid = 'm1'", 1},
      {33, "SELECT COUNT(*) FROM pattern_entities WHERE pattern_id = 'pt1' AND entity_name = 'Alice'", 1},
      {33, "SELECT COUNT(*) FROM learned_weights", 1},
      {11, "SELECT COUNT(*) FROM personality_traits WHERE score = 0.5", 4},
      {33, "SELECT COUNT(*) FROM relation_policies WHERE namespace = '*'", 12},
      {33, "SELECT COUNT(*) FROM relation_policies WHERE relation_type = 'speaks' AND overlap_allowed = 1 "
           "AND missing_time_severity = 'low' AND uniqueness_scope = '[\"dst\"]'",
       1},
      {33, "SELECT COUNT(*) FROM propositions", 2},
      {19, "SELECT COUNT(*) FROM claims c JOIN propositions p ON p.proposition_id = c.proposition_id "
           "WHERE c.tombstoned = 0 AND length(p.proposition_id) = 32 AND p.src = c.src AND p.dst = c.dst "
           "AND p.rel_type = c.rel_type AND p.namespace = c.namespace",
       2},
      {33, "SELECT COUNT(*) FROM claims WHERE tombstoned = 1 AND proposition_id IS NULL", c.version > 14 ? 2 : 1},
      {33, "SELECT COUNT(*) FROM memories WHERE created_at_unix_micros = 1700000000500000", 3},
      {33, "SELECT COUNT(*) FROM memories WHERE source = 'user'", 3},
      {33, "SELECT COUNT(*) FROM meta WHERE key = 'active_generation' AND value = '0'", 1},
      {33, "SELECT COUNT(*) FROM memories WHERE rid = 'm2' AND kind = 'note' AND drive_id = 'd7'", 1},
      {33, "SELECT COUNT(*) FROM edges WHERE edge_id = 'c1' AND src = 'Alice'", 1},
      // Recording the new version is left to open.
      {33, "SELECT value FROM meta WHERE key = 'schema_version'", c.version},
  };
  for (const Check& k : checks) {
    if (c.version < k.below) {
      EXPECT_EQ(count_rows(*db, k.sql), k.expected) << k.sql;
    }
  }
  if (c.version <= 25) {
    auto log = db->query_row("SELECT value FROM meta WHERE key = 'source_normalization_log_v26'",
                             [](const sql::Stmt& s) { return s.get_text(0); });
    ASSERT_TRUE(log.ok());
    // The log row is written even when nothing was changed: the file at version 5 reports 0 rows,
    // those at 14 and 16 report 1.
    EXPECT_EQ(*log, std::string("normalized ") + (c.version > 9 ? "1" : "0") + " rows from non-enum source to user");
  }

  // The full-text triggers work on the upgraded file.
  ASSERT_TRUE(db->exec_batch("INSERT INTO memories (rid, text, created_at, updated_at, last_access) "
                             "VALUES ('new', 'zebra crossing', 1, 1, 1)")
                  .ok());
  EXPECT_EQ(count_rows(*db, "SELECT COUNT(*) FROM memories_fts WHERE memories_fts MATCH 'zebra'"), 1);
  // This special insert stores nothing; it makes the full-text engine check its index, and the
  // statement fails if the index is damaged.
  ASSERT_TRUE(db->exec_batch("INSERT INTO memories_fts(memories_fts) VALUES ('integrity-check')").ok());

  // A second open changes nothing more: the recorded version now skips
  // every migration.
  ASSERT_TRUE(db->execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('schema_version', ?1)",
                          std::to_string(recorded))
                  .ok());
  MasterDump layout = dump_master(*db);
  auto rows = all_rows(*db);
  ASSERT_TRUE(prepare_schema(*db, &recorded).ok());
  ASSERT_TRUE(write_seed_rows(*db).ok());
  expect_same_master(layout, dump_master(*db));
  // Equal rows also show that write_seed_rows can run again without adding duplicates or altering
  // what it wrote before.
  EXPECT_EQ(rows, all_rows(*db));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OlderLayoutTest,
                         ::testing::Values(FixtureCase{5, "schema_v05.sql"}, FixtureCase{14, "schema_v14.sql"},
                                           FixtureCase{16, "schema_v16.sql"}, FixtureCase{31, "schema_v31.sql"}),
                         [](const auto& info) { return "V" + std::to_string(info.param.version); });

// --- Stored versions that decide what runs ---------------------------------

Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(StoredVersionTest, NonDecimalVersionFailsAndLeavesTheFileAlone) {
  // The last value consists of digits only but exceeds an int32, and it is refused with the same
  // message as the others.
  for (const char* bad : {"abc", "", "3.0", " 16", "0x10", "99999999999"}) {
    FixtureFile file("schema_v16.sql");
    {
      auto db = open_db(file.path());
      ASSERT_TRUE(db->execute("UPDATE meta SET value = ?1 WHERE key = 'schema_version'", bad).ok());
      // Closed before the bytes are read, so that the snapshot holds the update and no open
      // connection can still write to the file.
      ASSERT_TRUE(db->close().ok());
    }
    const Bytes before = file_bytes(file.path());
    auto db = open_db(file.path());
    // An arbitrary starting value that shows the output argument is left untouched on failure.
    int32_t recorded = -7;
    Status st = prepare_schema(*db, &recorded);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error().kind(), ErrorKind::Database);
    EXPECT_EQ(st.error().display(), "database error: stored schema_version " + debug_quote(bad) +
                                        " is not a decimal number; the file was left unchanged");
    EXPECT_EQ(recorded, -7);
    // Both tables come from migrations after the fixture's version, so finding either would mean
    // that a script ran before the version was refused.
    EXPECT_EQ(count_rows(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('claims', 'propositions')"), 0);
    ASSERT_TRUE(db->close().ok());
    EXPECT_EQ(file_bytes(file.path()), before) << bad;
  }
}

TEST(StoredVersionTest, WhatRunsForEachStoredVersion) {
  struct Case {
    const char* what;
    const char* setup;  // run on a fresh layout
    int32_t recorded;
    bool last_migration_ran;
  };
  // The blob in the third case has bytes that spell 32, yet it is treated like a missing version
  // because its type is not text, so no migration runs. A stored 34 is returned as 34 and never
  // lowered to the current version.
  const Case cases[] = {
      {"no meta row: a fresh file, schema only", "", kSchemaVersion, false},
      {"no meta table", "DROP TABLE meta", kSchemaVersion, false},
      {"a value that is not text", "INSERT INTO meta VALUES ('schema_version', x'3332')", kSchemaVersion, false},
      {"current", "INSERT INTO meta VALUES ('schema_version', '33')", kSchemaVersion, false},
      {"newer is kept", "INSERT INTO meta VALUES ('schema_version', '34')", 34, false},
      {"one behind replays the last", "INSERT INTO meta VALUES ('schema_version', '32')", kSchemaVersion, true},
      {"signed", "INSERT INTO meta VALUES ('schema_version', '+32')", kSchemaVersion, true},
  };
  for (const Case& c : cases) {
    auto db = fresh_db();
    // Runs before the sink is installed, so only events from the second prepare_schema call are
    // counted.
    ASSERT_TRUE(db->exec_batch(c.setup).ok()) << c.what;
    auto sink = std::make_shared<SkipSink>();
    int32_t recorded = 0;
    {
      SinkGuard guard(sink);
      Status st = prepare_schema(*db, &recorded);
      ASSERT_TRUE(st.ok()) << c.what << ": " << st.error().display();
    }
    EXPECT_EQ(recorded, c.recorded) << c.what;
    // Replaying version 32 on a current layout skips its column addition.
    EXPECT_EQ(sink->skipped.size(), c.last_migration_ran ? 1u : 0u) << c.what;
    // Also covers the case that dropped meta: prepare_schema has to create it again.
    EXPECT_EQ(count_rows(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'meta'"), 1) << c.what;
  }
}

TEST(StoredVersionTest, CollidingClaimsFailTheRebuildAndKeepTheVersion) {
  // Two relations that agree on the six columns of the later uniqueness rule
  // cannot both be copied into the rebuilt ledger.
  FixtureFile file("schema_v16.sql");
  auto db = open_db(file.path());
  // The copy differs from c1 in its id, so the old table accepts it; the conflict appears only
  // when the rows are moved under the newer rule.
  ASSERT_TRUE(db->exec_batch("INSERT INTO edges (edge_id, src, dst, rel_type, created_at, extractor, namespace) "
                             "SELECT 'dup', src, dst, rel_type, created_at, extractor, namespace FROM edges "
                             "WHERE edge_id = 'c1'")
                  .ok());
  Status st = prepare_schema(*db);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::Database);
  EXPECT_NE(st.error().display().find("UNIQUE constraint failed"), std::string::npos) << st.error().display();
  // The rename from migration 16 has already happened, but the version still reads 16. A later run
  // therefore starts at 16 again and meets the rename as already done, which is why that failure
  // has to be tolerated.
  EXPECT_EQ(read_schema_version(*db).value(), std::optional<int32_t>(16));
  EXPECT_EQ(count_rows(*db, "SELECT COUNT(*) FROM claims"), 5);  // renamed by 16, not rebuilt
}

}  // namespace

}  // namespace migration_tests
