/*
 * Exercises the engine end to end against real SQLite databases, held in memory or in a fresh
 * temporary directory: opening, keys, dimensions, interrupted re-embedding, statistics, the
 * scoring cache, the operation log, embedders and the vector index. The usual path is to open an
 * engine, plant rows or meta values by direct SQL, let the engine go out of scope, then open the
 * same path again and check what the new engine loaded, repaired or refused. Closing before
 * reopening matters, because much of the tested behaviour runs only at open. Tests share no files,
 * but the read pool variable belongs to the whole process, so tests that depend on it set or clear
 * it themselves.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/hlc.hpp"
#include "base/blob.hpp"
#include "engine/env.hpp"
#include "engine/indices.hpp"
#include "engine/lifecycle.hpp"
#include "engine/recall.hpp"
#include "engine/record.hpp"
#include "vector/delta.hpp"
#include "embedder/embedder.hpp"
#include "engine/mod.hpp"
#include "engine/search_state.hpp"
#include "schema_dump.hpp"
#include "write_fixtures.hpp"

namespace engine_tests {

namespace {

using namespace keldarium;
namespace fs = std::filesystem;

// Declared first in the tests that use it, so it is destroyed after the engines that have files
// inside it and the directory is removed once they are closed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing X characters in place, so it needs a writable named string.
    // The pointer it returns refers to that same buffer, which is why path_ takes a copy before
    // tmpl goes away.
    std::string tmpl = (fs::temp_directory_path() / "kd-engine-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // Only builds a path; nothing is created until something opens it.
  std::string file(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// Reports failure with EXPECT because the ASSERT macros need a function that returns void. The
// default dimension of 8 matches the literal 8 passed by tests that call open directly on files
// made here.
std::unique_ptr<Keldarium> must_open(const std::string& path, std::optional<Key> key = std::nullopt,
                                     uint64_t dim = 8) {
  auto e = Keldarium::open(path, dim, key);
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().display());
  return std::move(e).value();
}

// Reads raw bytes so two snapshots can be compared exactly, embedded zero bytes included. A file
// that cannot be opened yields an empty string.
std::string contents_of(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A key that is absent comes back as nullopt, which lets tests check that a marker was not
// written, while a failed read is reported by the EXPECT.
std::optional<std::string> meta(Keldarium& e, const std::string& key) {
  auto c = e.conn();
  auto v = Keldarium::get_meta(*c, key);
  EXPECT_TRUE(v.ok());
  return *v;
}

// Writes the row by SQL instead of through record(), so it has no embedding and adds nothing to
// the operation log. Columns left out take their schema defaults, and the scoring cache test reads
// some of those back. A failed ASSERT here leaves this helper only, not the calling test.
void insert_memory(Keldarium& e, const std::string& rid, const std::string& ns, const std::string& status,
                   const std::string& tier = "hot") {
  auto c = e.conn();
  auto n = c->execute(
      "INSERT INTO memories (rid, text, created_at, updated_at, last_access, namespace, consolidation_status, "
      "storage_tier) VALUES (?1, 'text', 1.0, 1.0, 1.0, ?2, ?3, ?4)",
      rid, ns, status, tier);
  ASSERT_TRUE(n.ok()) << n.error().display();
}

TEST(EngineSettingsTest, UnsignedParsingTable) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  // One leading plus is accepted, then digits to the end of the string; spaces on either side, a
  // minus, a lone plus or a decimal point reject the whole text. 18446744073709551615 is the
  // largest 64-bit value, and one more must give nullopt, not wrap to 0.
  const Case cases[] = {{"0", 0},         {"+3", 3},        {"42", 42},          {"abc", std::nullopt},
                        {"-1", std::nullopt}, {" 2", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
                        {"2 ", std::nullopt}, {"18446744073709551615", 18446744073709551615ull},
                        {"18446744073709551616", std::nullopt}, {"1.5", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text), c.want) << '"' << c.text << '"';
  // 4294967296 is 2^32, one past the 32-bit range, so it must be refused and not cut down to 0;
  // the next line takes the largest value that still fits.
  EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
  EXPECT_EQ(parse_u32("+4294967295"), 4294967295u);
}

TEST(EngineOpenTest, ReadPoolSizeFollowsEnvironment) {
  TempDir dir;
  struct Case {
    const char* value;
    size_t pool;
  };
  // Text that does not parse falls back to a pool of 4, whereas "0" is a valid setting that asks
  // for no pool at all. The two must not be confused.
  const Case cases[] = {{"0", 0}, {"+3", 3}, {"abc", 4}, {"-1", 4}, {" 2", 4}, {"", 4}};
  for (const auto& c : cases) {
    // Set before the open, since each round expects the new engine to follow the current value.
    // The engine dies at the end of the round, so the same file can be used again.
    setenv(kEnvReadPool, c.value, 1);
    auto e = must_open(dir.file("pool.db"));
    EXPECT_EQ(e->read_pool_size(), c.pool) << c.value;
  }
  // Cleared so later tests do not inherit the last value, and so that the zeros expected below
  // come from the kind of database and not from the variable.
  unsetenv(kEnvReadPool);
  auto mem = must_open(":memory:");
  EXPECT_EQ(mem->read_pool_size(), 0u);
  auto uri = must_open("file::memory:?cache=shared");
  EXPECT_EQ(uri->read_pool_size(), 0u);
}

TEST(EngineOpenTest, FreshFileMetaSurvivesReopen) {
  TempDir dir;
  std::string path = dir.file("a.db");
  // Kept outside the inner scope so the identity made by the first open can be compared with the
  // one the second open reports.
  std::string actor, node;
  {
    auto e = must_open(path);
    EXPECT_EQ(meta(*e, "schema_version"), "33");
    EXPECT_EQ(meta(*e, "active_generation"), "0");
    EXPECT_EQ(meta(*e, "encrypted_dek"), std::nullopt);
    EXPECT_EQ(meta(*e, "encryption_enabled"), std::nullopt);
    actor = *meta(*e, "actor_id");
    node = *meta(*e, "node_id");
    EXPECT_EQ(actor, e->actor_id());
    EXPECT_EQ(actor.size(), 36u);
    // The node is stored in meta as decimal text but held by the clock as a number, hence the
    // conversion.
    EXPECT_EQ(std::to_string(e->clock().node()), node);
    // close takes ownership of the engine, so e is null afterwards and the end of the scope has
    // nothing left to destroy.
    ASSERT_TRUE(Keldarium::close(std::move(e)).ok());
  }
  auto again = must_open(path);
  EXPECT_EQ(again->actor_id(), actor);
  EXPECT_EQ(meta(*again, "node_id"), node);
  EXPECT_FALSE(again->is_encrypted());
}

TEST(EngineOpenTest, NewerSchemaVersionIsKept) {
  TempDir dir;
  std::string path = dir.file("v34.db");
  {
    auto e = must_open(path);
    auto c = e->conn();
    // 34 is one above the 33 that a fresh file receives. The next open must leave it alone;
    // writing 33 back would mislabel a file that a newer engine has already changed.
    ASSERT_TRUE(c->execute("UPDATE meta SET value = '34' WHERE key = 'schema_version'").ok());
  }
  auto e = must_open(path);
  EXPECT_EQ(meta(*e, "schema_version"), "34");
}

TEST(EngineOpenTest, EncryptionKeysOnReopen) {
  TempDir dir;
  Key key{}, other{};
  key.fill(7);
  other.fill(9);
  std::string path = dir.file("enc.db");
  {
    auto e = must_open(path, key);
    EXPECT_TRUE(e->is_encrypted());
    EXPECT_EQ(meta(*e, "encrypted_dek")->size(), 80u);
    EXPECT_EQ(meta(*e, "encryption_enabled"), "1");
    // The sealed text goes into the file and is opened by a second engine given the same key. That
    // shows decryption depends on what the file and the key supply, not on anything held in the
    // first engine's memory.
    auto sealed = e->encrypt_text("secret");
    ASSERT_TRUE(sealed.ok());
    auto c = e->conn();
    ASSERT_TRUE(c->execute("INSERT INTO meta (key, value) VALUES ('probe', ?1)", *sealed).ok());
  }
  {
    auto e = must_open(path, key);
    auto stored = meta(*e, "probe");
    auto plain = e->decrypt_text(*stored);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain, "secret");
  }
  // A wrong key and a missing key are told apart: the first fails while decrypting, the second is
  // reported as an encrypted database opened without a key.
  auto wrong = Keldarium::open(path, 8, other);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().display(), "encryption error: decrypt failed (wrong key?)");
  auto none = Keldarium::open(path, 8, std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "encryption error: database is encrypted but no master_key provided");
}

TEST(EngineOpenTest, KeyOnFileWithPlainDataIsRefusedBeforeAnyWrite) {
  TempDir dir;
  Key key{};
  key.fill(1);
  std::string path = dir.file("plain.db");
  {
    auto e = must_open(path);
    // A single stored memory is enough for the file to count as holding plain data.
    insert_memory(*e, "m1", "default", "active");
  }
  auto refused = Keldarium::open(path, 8, key);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
  auto e = must_open(path);  // still opens without a key
  // Neither marker may remain after the refusal, or the plain file could be taken for an encrypted
  // one on its next open.
  EXPECT_EQ(meta(*e, "encrypted_dek"), std::nullopt);
  EXPECT_EQ(meta(*e, "encryption_enabled"), std::nullopt);
  // An empty plain file does become encrypted.
  std::string empty = dir.file("empty.db");
  { auto p = must_open(empty); }
  auto enc = must_open(empty, key);
  EXPECT_TRUE(enc->is_encrypted());
}

// A file whose indexed memories carry vectors of another length than the
// engine's dimension is refused at open, before the open writes anything;
// it opens with its own dimension, plain or sealed.
TEST(EngineOpenTest, DimensionOtherThanTheStoredVectorsIsRefusedBeforeAnyWrite) {
  TempDir dir;
  Key key{};
  key.fill(2);
  // Seals the vector when the engine has a key, so the stored bytes match the file's mode. The
  // direct insert also lets a test store a length that differs from the engine's dimension.
  auto store = [](Keldarium& e, const std::string& rid, size_t dim, const std::string& tier) {
    Bytes blob = serialize_f32(std::vector<float>(dim, 0.5f));
    if (e.is_encrypted()) blob = *e.encrypt_embedding(blob);
    auto c = e.conn();
    auto n = c->execute("INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access, "
                        "storage_tier) VALUES (?1, 't', ?2, 1.0, 1.0, 1.0, ?3)",
                        rid, blob, tier);
    ASSERT_TRUE(n.ok()) << n.error().display();
  };
  auto file_bytes = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    const std::optional<Key> k = encrypted ? std::optional<Key>(key) : std::nullopt;
    std::string path = dir.file(encrypted ? "sealed.db" : "plain.db");
    {
      auto e = must_open(path, k, 6);
      store(*e, "a", 6, "hot");
      store(*e, "b", 6, "hot");
      // A stray vector of the other length, and an archived one, do not
      // decide the file's dimension.
      store(*e, "stray", 4, "hot");
      // Hot rows hold length 6 twice and length 4 once. Counting this cold row as well would make
      // it two of each, so its tier matters to the result.
      store(*e, "archived", 4, "cold");
    }
    // Taken after the scope has closed the engine, so its own writes are finished and a later
    // difference can only come from the refused open.
    const std::string before = file_bytes(path);
    auto refused = Keldarium::open(path, 4, k);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(),
              "invalid input: embedding_dim 4 does not match this database, whose stored vectors have 6 "
              "dimensions; open it with embedding_dim=6");
    EXPECT_EQ(file_bytes(path), before);
    // Writes could sit in the write-ahead log while the main file looks unchanged, so a log with
    // content fails too. The existence test comes first because file_size throws for a missing
    // file.
    EXPECT_FALSE(fs::exists(path + "-wal") && fs::file_size(path + "-wal") > 0);
    auto e = must_open(path, k, 6);
    // Four vectors were stored, but only the two hot ones of length 6 are loaded.
    EXPECT_EQ(e->search_state()->delta->len(), 2u);
  }
  // A new file, or one without vectors, opens with any dimension.
  std::string empty = dir.file("empty.db");
  { auto e = must_open(empty, std::nullopt, 6); }
  // The file was created with dimension 6 and takes 384 here: while no vectors are stored, the
  // earlier dimension binds nothing.
  auto e = must_open(empty, std::nullopt, 384);
  EXPECT_EQ(e->search_state()->delta->len(), 0u);
}

// Files written by earlier versions, some from before memories had a
// storage tier: their vectors' length is checked before any upgrade runs, and
// a refused open leaves them as they were.
TEST(EngineOpenTest, AFileFromBeforeStorageTiersIsRefusedAnotherDimension) {
  for (const char* fixture : {"schema_v05.sql", "schema_v14.sql", "schema_v16.sql", "schema_v31.sql"}) {
    SCOPED_TRACE(fixture);
    TempDir dir;
    const std::string path = dir.file("old.db");
    {
      namespace t = keldarium::testing;
      auto db = t::open_db(path);
      // The script is loaded through a bare database handle, so the old schema is still in place
      // when the engine first sees it. One surrounding transaction makes the whole fixture commit
      // together.
      Status loaded =
          db->exec_batch("BEGIN;\n" + t::read_file(t::data_path(std::string("fixtures/") + fixture)) + "COMMIT;");
      ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    }
    const std::string before = contents_of(path);
    auto refused = Keldarium::open(path, 8, std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(),
              "invalid input: embedding_dim 8 does not match this database, whose stored vectors have 4 "
              "dimensions; open it with embedding_dim=4");
    EXPECT_EQ(contents_of(path), before);
    auto e = must_open(path, std::nullopt, 4);
    EXPECT_EQ(e->search_state()->delta->len(), 3u);
  }
}

// A database that only this engine's connection can see (a temporary file, or
// a private in-memory database): every read goes through that connection.
TEST(EngineOpenTest, ReadsOfAPrivateDatabaseSeeItsWrites) {
  // With the variable cleared, the pool setting is the engine's default, so the test covers how
  // the engine itself treats these paths.
  unsetenv(kEnvReadPool);
  // SQLite gives each connection to one of these names its own empty database. A read sent through
  // a second connection would therefore miss the memory recorded just before it.
  for (const char* path : {"", "file:", "file:?mode=memory", ":memory:", "file::memory:"}) {
    SCOPED_TRACE(std::string("path \"") + path + "\"");
    auto e = must_open(path);
    RecordInput in = write_fixtures::input("The kettle is on the left shelf.", 8, 3);
    auto rid = record(*e, in);
    ASSERT_TRUE(rid.ok()) << rid.error().display();
    // Searches with the very embedding that was stored, so the new memory must be the single hit.
    // The get below checks the other way of reading it, by its identifier.
    auto found = query(*e, RecallQuery(in.embedding, 1));
    ASSERT_TRUE(found.ok()) << found.error().display();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().rid, *rid);
    EXPECT_EQ(found->front().text, in.text);
    auto got = get(*e, *rid);
    ASSERT_TRUE(got.ok()) << got.error().display();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->text, in.text);
  }
}

TEST(EngineOpenTest, InterruptedReembedRecovery) {
  TempDir dir;
  struct Case {
    const char* state;
    const char* active;
    const char* phase;  // nullptr: no recovery, state left in place
  };
  // Generation 3 with active generation 2 is expected to end as Aborted, and generation 3 with 3
  // already active as Completed. A generation that is text, negative or absent, or a state that is
  // not JSON, triggers no recovery.
  const Case cases[] = {
      {R"({"generation":3,"phase":"Encoding"})", "2", "Aborted"},
      {R"({"generation":3})", "3", "Completed"},
      {R"({"generation":"3"})", "0", nullptr},
      {R"({"generation":-1})", "0", nullptr},
      {R"({"phase":"Encoding"})", "0", nullptr},
      {"not json", "0", nullptr},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string path = dir.file("re" + std::to_string(i++) + ".db");
    {
      auto e = must_open(path);
      auto g = e->conn();
      // Planted after this engine has opened, so it is the next open that finds it and has to act.
      ASSERT_TRUE(g->execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('reembed_state', ?1)", c.state).ok());
      ASSERT_TRUE(g->execute("UPDATE meta SET value = ?1 WHERE key = 'active_generation'", c.active).ok());
      // Gives recovery something to discard: the staged count falls from 1 to 0 when recovery runs
      // and stays at 1 when it does not.
      ASSERT_TRUE(g->execute("INSERT INTO memories (rid, text, created_at, updated_at, last_access, embedding_new) "
                             "VALUES ('m', 't', 1, 1, 1, x'00')")
                      .ok());
    }
    auto e = must_open(path);
    auto g = e->conn();
    // An aggregate query returns a row even for an empty table, so zero events can still be read.
    // With a count of 1, MAX(phase) is simply the phase of that one event.
    auto events = g->query_row("SELECT COUNT(*), MAX(phase) FROM reembed_events",
                               [](const sql::Stmt& s) { return std::make_pair(s.get_int(0), s.get_text(1)); });
    auto staged = g->query_row("SELECT COUNT(*) FROM memories WHERE embedding_new IS NOT NULL",
                               [](const sql::Stmt& s) { return s.get_int(0); });
    auto left = Keldarium::get_meta(*g, "reembed_state");
    if (c.phase) {
      EXPECT_EQ(events->first, 1) << c.state;
      EXPECT_EQ(events->second, c.phase) << c.state;
      EXPECT_EQ(*staged, 0) << c.state;
      EXPECT_FALSE(left->has_value()) << c.state;
    } else {
      // A state that cannot be interpreted is left whole: no event is logged and neither the
      // staged vector nor the state is removed.
      EXPECT_EQ(events->first, 0) << c.state;
      EXPECT_EQ(*staged, 1) << c.state;
      EXPECT_TRUE(left->has_value()) << c.state;
    }
  }
}

// An open refused for its key leaves a pending re-embedding recovery to the
// engine that holds the key: the staged vectors, the state and the event log
// are as they were until that engine opens the file.
TEST(EngineOpenTest, RefusedKeyLeavesInterruptedReembedInPlace) {
  TempDir dir;
  Key key{}, other{};
  key.fill(7);
  other.fill(9);
  const std::pair<const char*, std::optional<Key>> refusals[] = {{"wrong key", other}, {"no key", std::nullopt}};
  int i = 0;
  // Each refusal gets its own file, because the successful open at the end of a round uses up the
  // pending state.
  for (const auto& [name, refused_key] : refusals) {
    SCOPED_TRACE(name);
    std::string path = dir.file("refused" + std::to_string(i++) + ".db");
    {
      auto e = must_open(path, key);
      auto g = e->conn();
      ASSERT_TRUE(g->execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('reembed_state', "
                             "'{\"generation\":1,\"phase\":\"Encoding\"}')")
                      .ok());
      ASSERT_TRUE(g->execute("INSERT INTO memories (rid, text, created_at, updated_at, last_access, embedding_new) "
                             "VALUES ('m', 't', 1, 1, 1, x'00')")
                      .ok());
    }
    auto refused = Keldarium::open(path, 8, refused_key);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Encryption);
    {
      // Looks at the file through a plain connection. Opening it with an engine and the right key
      // would run the recovery and hide whether the refused open had changed anything.
      auto raw = sql::Connection::open(path);
      ASSERT_TRUE(raw.ok());
      auto left = Keldarium::get_meta(**raw, "reembed_state");
      ASSERT_TRUE(left.ok());
      EXPECT_TRUE(left->has_value());
      auto counts = (*raw)->query_row(
          "SELECT (SELECT COUNT(*) FROM memories WHERE embedding_new IS NOT NULL), "
          "(SELECT COUNT(*) FROM reembed_events)",
          [](const sql::Stmt& s) { return std::make_pair(s.get_int(0), s.get_int(1)); });
      ASSERT_TRUE(counts.ok());
      EXPECT_EQ(counts->first, 1);
      EXPECT_EQ(counts->second, 0);
    }
    auto e = must_open(path, key);
    auto g = e->conn();
    auto events = g->query_row("SELECT COUNT(*), MAX(phase) FROM reembed_events",
                               [](const sql::Stmt& s) { return std::make_pair(s.get_int(0), s.get_text(1)); });
    ASSERT_TRUE(events.ok());
    EXPECT_EQ(events->first, 1);
    // The state names generation 1 while a fresh file has generation 0 active, so the switch had
    // not happened.
    EXPECT_EQ(events->second, "Aborted");
    auto left = Keldarium::get_meta(*g, "reembed_state");
    EXPECT_FALSE(left->has_value());
  }
}

TEST(EngineStatsTest, CountsAndNamespaceWithQuote) {
  auto e = must_open(":memory:");
  auto zero = e->stats(std::nullopt);
  ASSERT_TRUE(zero.ok());
  // Signed counters are summed here and unsigned ones below, each against a zero of its own kind,
  // which avoids comparisons between mixed types.
  EXPECT_EQ(zero->active_memories + zero->consolidated_memories + zero->tombstoned_memories +
                zero->archived_memories + zero->edges + zero->entities + zero->operations + zero->open_conflicts +
                zero->resolved_conflicts + zero->pending_triggers + zero->active_patterns,
            0);
  EXPECT_EQ(zero->scoring_cache_entries + zero->vec_index_entries + zero->graph_index_entities +
                zero->graph_index_edges,
            0u);
  // The apostrophe would end a string literal early if the namespace were pasted into the SQL
  // text, so the filtered statistics below must handle it as a value.
  insert_memory(*e, "a", "o'brien", "active");
  insert_memory(*e, "b", "o'brien", "consolidated", "cold");
  insert_memory(*e, "c", "other", "tombstoned");
  // Status and tier are counted independently: d is both active and archived, b both consolidated
  // and archived. That gives two active and two archived in total, and for o'brien one active (a),
  // one consolidated and one archived (both b).
  insert_memory(*e, "d", "other", "active", "cold");
  // The one logged operation, since the direct inserts above leave no trace in the log. It is
  // counted although it is still pending.
  ASSERT_TRUE(e->log_op_pending("materialize_record_post", std::string("a"), nlohmann::json::object(), std::nullopt,
                                std::nullopt)
                  .ok());
  auto all = e->stats(std::nullopt);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->active_memories, 2);
  EXPECT_EQ(all->consolidated_memories, 1);
  EXPECT_EQ(all->tombstoned_memories, 1);
  EXPECT_EQ(all->archived_memories, 2);
  EXPECT_EQ(all->operations, 1);
  auto ns = e->stats(std::string("o'brien"));
  ASSERT_TRUE(ns.ok()) << ns.error().display();
  EXPECT_EQ(ns->active_memories, 1);
  EXPECT_EQ(ns->consolidated_memories, 1);
  EXPECT_EQ(ns->tombstoned_memories, 0);
  EXPECT_EQ(ns->archived_memories, 1);
}

TEST(EngineScoringCacheTest, LoadedAtOpenExceptTombstonedAndNull) {
  TempDir dir;
  std::string path = dir.file("cache.db");
  {
    auto e = must_open(path);
    insert_memory(*e, "active", "default", "active");
    insert_memory(*e, "consolidated", "default", "consolidated");
    insert_memory(*e, "cold", "default", "active", "cold");
    insert_memory(*e, "gone", "default", "tombstoned");
    auto c = e->conn();
    // In SQL a NULL compares neither equal nor unequal to 'tombstoned'. The checks below expect
    // such a row to stay out of the cache.
    ASSERT_TRUE(c->execute("INSERT INTO memories (rid, text, created_at, updated_at, last_access, "
                           "consolidation_status) VALUES ('nullstatus', 't', 1, 1, 1, NULL)")
                    .ok());
  }
  auto e = must_open(path);
  auto& cache = e->scoring_cache();
  // Three of the five rows are loaded: storage tier does not matter, so the cold one is included.
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_TRUE(cache.get("active"));
  EXPECT_TRUE(cache.get("consolidated"));
  EXPECT_TRUE(cache.get("cold"));
  EXPECT_FALSE(cache.get("gone"));
  EXPECT_FALSE(cache.get("nullstatus"));
  auto row = *cache.get("active");
  // insert_memory did not set these fields, so the values come from the defaults for a new row.
  EXPECT_EQ(row.importance, 0.5);
  EXPECT_EQ(row.half_life, 604800.0);
  EXPECT_EQ(row.certainty, 0.8);
  EXPECT_EQ(row.domain, "general");
  row.importance = 0.5;
  cache.insert("x", row);
  // The factor multiplies the current importance, so repeated calls compound: 0.5 * 0.3 = 0.15,
  // then 0.15 * 0.3 = 0.045. Marking the same memory twice is not the same as marking it once.
  cache.mark_consolidated("x", 0.3);
  EXPECT_DOUBLE_EQ(cache.get("x")->importance, 0.15);
  cache.mark_consolidated("x", 0.3);
  EXPECT_DOUBLE_EQ(cache.get("x")->importance, 0.045);
  EXPECT_EQ(cache.get("x")->consolidation_status, "consolidated");
  // Marking an unknown rid must not create an entry for it.
  cache.mark_consolidated("unknown", 0.3);
  EXPECT_FALSE(cache.get("unknown"));
}

TEST(EngineOplogTest, RowsCarryIncreasingStamps) {
  auto e = must_open(":memory:");
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    // The keys are given as b then a on purpose, so the stored payload can show that they are
    // written in sorted order.
    auto id = e->log_op("relate", std::nullopt, nlohmann::json{{"b", 1}, {"a", i}}, std::nullopt);
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
  }
  auto c = e->conn();
  std::vector<Bytes> stamps;
  std::string payload0;
  // Row order is the order of insertion, so the stamps are compared in the order the operations
  // were logged. The comparisons in the select list come back as 0 or 1.
  ASSERT_TRUE(c->query_each("SELECT hlc, applied, origin_actor = actor_id, embedding IS NULL, payload, "
                            "applied_generation FROM oplog ORDER BY rowid",
                            [&](const sql::Stmt& s) {
                              stamps.push_back(s.get_blob(0));
                              EXPECT_EQ(s.get_int(1), 1);
                              EXPECT_EQ(s.get_int(2), 1);
                              EXPECT_EQ(s.get_int(3), 1);
                              EXPECT_EQ(s.get_int(5), 0);
                              if (payload0.empty()) payload0 = s.get_text(4);
                            })
                  .ok());
  ASSERT_EQ(stamps.size(), 50u);
  // Strictly increasing as raw bytes, so a repeated stamp fails as well. Operations logged this
  // quickly can fall on the same clock reading and must still be kept apart.
  for (size_t i = 1; i < stamps.size(); ++i) EXPECT_LT(stamps[i - 1], stamps[i]);
  EXPECT_EQ(stamps[0].size(), 16u);
  EXPECT_EQ(payload0, R"({"a":0,"b":1})");  // compact, keys in byte order
  auto h = HLC::from_bytes(stamps[0]);
  EXPECT_EQ(h->node, e->clock().node());
}

TEST(EngineOplogTest, PendingCapAndMarkApplied) {
  auto e = must_open(":memory:");
  // Stops one short of the cap: the next entry brings the count to 10000 and is accepted, and the
  // one after it is refused without changing the count.
  write_fixtures::fill_pending(*e, 9999);
  auto ok = e->log_op_pending("materialize_record_post", std::string("m"), nlohmann::json::object(), std::nullopt,
                              std::nullopt);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(e->pending_ops(), 10000);
  auto refused = e->log_op_pending("materialize_record_post", std::string("m"), nlohmann::json::object(),
                                   std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "ingest queue full (10000 pending ops, max=10000); retry after 50ms");
  EXPECT_EQ(e->pending_ops(), 10000);
  {
    auto c = e->conn();
    auto row = c->query_row("SELECT applied, applied_generation IS NULL, embedding_model IS NULL FROM oplog",
                            [](const sql::Stmt& s) { return s.get_int(0) * 100 + s.get_int(1) * 10 + s.get_int(2); });
    // Three flags are packed into decimal digits: 0 * 100 + 1 * 10 + 1 = 11 means not applied, no
    // generation recorded and no embedding model recorded.
    EXPECT_EQ(*row, 11);
  }
  // Returns true only for the call that moves the entry from pending to applied. Repeating it or
  // naming an unknown id returns false and leaves the counter alone; otherwise the count would
  // drift below the real backlog.
  EXPECT_EQ(*e->mark_op_applied(*ok), true);
  EXPECT_EQ(e->pending_ops(), 9999);
  EXPECT_EQ(*e->mark_op_applied(*ok), false);
  EXPECT_EQ(*e->mark_op_applied("unknown"), false);
  EXPECT_EQ(e->pending_ops(), 9999);
}

TEST(EngineOplogTest, PendingCountReadAtOpen) {
  TempDir dir;
  std::string path = dir.file("p.db");
  {
    auto e = must_open(path);
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(e->log_op_pending("materialize_record_post", std::nullopt, nlohmann::json::object(), std::nullopt,
                                    std::nullopt)
                      .ok());
  }
  auto e = must_open(path);
  // The new engine saw none of the three calls, so its count has to come from the stored entries.
  EXPECT_EQ(e->pending_ops(), 3);
}

}  // namespace

namespace {

// Gives every text the same vector of ones, since these tests depend only on an embedder's
// dimension and fingerprint. Without a fingerprint it reports nullopt, meaning its model cannot be
// identified.
struct FixedEmbedder : keldarium::Embedder {
  size_t d;
  std::optional<std::string> fp;
  explicit FixedEmbedder(size_t dim) : d(dim) {}
  FixedEmbedder(size_t dim, std::string f) : d(dim), fp(std::move(f)) {}
  keldarium::EmbedResult<std::vector<float>> embed(const std::string&) const override {
    return std::vector<float>(d, 1.0f);
  }
  keldarium::EmbedResult<std::vector<std::vector<float>>> embed_batch(const std::vector<std::string>& t) const override {
    // One vector per input text, so an empty batch yields an empty result.
    return std::vector<std::vector<float>>(t.size(), std::vector<float>(d, 1.0f));
  }
  size_t dim() const override { return d; }
  std::optional<std::string> fingerprint() const override { return fp; }
};

TEST(EngineEmbedderTest, BuiltInModelAtDimension64) {
  auto e = keldarium::Keldarium::with_default(":memory:");
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE((*e)->has_embedder());
  auto v = (*e)->embed("Alice prefers green tea in the morning.");
  ASSERT_TRUE(v.ok()) << v.error().display();
  ASSERT_EQ(v->size(), 64u);
  // Sums squares in double to limit rounding. The vector should have length 1, and a squared
  // length of 1 says the same, so no square root is taken.
  double norm = 0;
  for (float x : *v) norm += double(x) * x;
  EXPECT_NEAR(norm, 1.0, 1e-4);
  auto state = (*e)->search_state();
  EXPECT_EQ(state->provenance.kind, keldarium::EmbeddingProvenance::Kind::Anonymous);
  EXPECT_EQ(state->provenance.dim, 64u);
}

TEST(EngineEmbedderTest, AttachmentChecks) {
  auto opened = keldarium::Keldarium::open_plain(":memory:", 384);
  ASSERT_TRUE(opened.ok());
  auto& e = **opened;
  EXPECT_FALSE(e.has_embedder());
  auto none = e.embed("x");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), keldarium::ErrorKind::NoEmbedder);

  // A dimension of 256 against the engine's 384 is refused even though no memory has been stored
  // yet.
  auto dim = e.set_embedder(std::make_shared<FixedEmbedder>(256));
  ASSERT_FALSE(dim.ok());
  EXPECT_EQ(dim.error(), keldarium::KeldariumError::embedder_dim_change(384, 256, 0));

  // Empty index: a fingerprinted embedder names the vector space.
  ASSERT_TRUE(e.set_embedder(std::make_shared<FixedEmbedder>(384, "digest-a")).ok());
  EXPECT_EQ(e.search_state()->provenance.kind, keldarium::EmbeddingProvenance::Kind::Named);
  {
    auto c = e.conn();
    // Inserted by SQL after the embedder was attached, so it does not pass through the live index.
    // The 1 in the error expected below agrees with this stored row; from here on, another
    // fingerprint is refused while the same one may be attached again.
    ASSERT_TRUE(c->execute("INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access) "
                           "VALUES ('m', 't', x'00000000', 1, 1, 1)")
                    .ok());
  }
  auto other = e.set_embedder(std::make_shared<FixedEmbedder>(384, "digest-b"));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), keldarium::KeldariumError::embedder_model_change(384, 1, "digest-a", "digest-b"));
  EXPECT_TRUE(e.set_embedder(std::make_shared<FixedEmbedder>(384, "digest-a")).ok());

  // Publication refuses an older generation and accepts an equal one.
  auto s = std::make_shared<keldarium::SearchState>(*e.search_state());
  ASSERT_TRUE(e.try_publish_search_state(s).ok());
  auto newer = std::make_shared<keldarium::SearchState>(*s);
  newer->generation = 5;
  ASSERT_TRUE(e.try_publish_search_state(newer).ok());
  auto stale = e.try_publish_search_state(s);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), keldarium::KeldariumError::stale_search_generation(5, 0));
}

}  // namespace

namespace {

TEST(EngineIndexTest, RebuildInstallsStoredVectorsOfTheEngineDimension) {
  auto opened = keldarium::Keldarium::open(":memory:", 4, std::nullopt);
  ASSERT_TRUE(opened.ok());
  auto& e = **opened;
  // With nothing stored, a rebuild succeeds and reports zero vectors instead of failing.
  auto empty = e.rebuild_vec_index();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, 0u);
  {
    auto c = e.conn();
    const char* ins = "INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access, "
                      "consolidation_status, storage_tier) VALUES (?1, 't', ?2, 1, 1, 1, ?3, ?4)";
    // Each four-value vector lies on its own axis, so a search along one axis has a single clear
    // best match.
    ASSERT_TRUE(c->execute(ins, "hot", keldarium::serialize_f32(std::vector<float>{1, 0, 0, 0}), "active", "hot").ok());
    ASSERT_TRUE(c->execute(ins, "cons", keldarium::serialize_f32(std::vector<float>{0, 1, 0, 0}), "consolidated", "hot").ok());
    ASSERT_TRUE(c->execute(ins, "cold", keldarium::serialize_f32(std::vector<float>{0, 0, 1, 0}), "active", "cold").ok());
    ASSERT_TRUE(c->execute(ins, "gone", keldarium::serialize_f32(std::vector<float>{0, 0, 0, 1}), "tombstoned", "hot").ok());
    // Two values in an engine of dimension 4: the rebuild must skip this row, not fail on it.
    ASSERT_TRUE(c->execute(ins, "wrongdim", keldarium::serialize_f32(std::vector<float>{1, 1}), "active", "hot").ok());
  }
  auto n = e.rebuild_vec_index();
  ASSERT_TRUE(n.ok());
  // Only hot and cons qualify. The cold tier, the tombstoned status and the wrong length each rule
  // out one of the other three rows.
  EXPECT_EQ(*n, 2u);
  // Asks for 10 results, more than the index holds, so the two hits also show that none of the
  // skipped rows got in.
  auto hits = e.search_state()->delta->search(std::vector<float>{0, 1, 0, 0}, 10);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].first, "cons");
}


// One sealed vector damaged on disk (a flipped byte, a host's raw write) is
// left out of the index, while the store still opens, rebuilds and reads
// the others.
TEST(EngineIndexTest, ASealedVectorThatDoesNotDecryptIsLeftOutNotFatal) {
  TempDir dir;
  const std::string path = dir.file("sealed.db");
  Key key{};
  key.fill(7);
  {
    auto e = must_open(path, key, 4);
    // Both vectors are sealed with the same engine and key, so the flipped byte is the only reason
    // one of them cannot be read later.
    auto good = e->encrypt_embedding(serialize_f32(std::vector<float>{1, 0, 0, 0}));
    auto spoilt = e->encrypt_embedding(serialize_f32(std::vector<float>{0, 1, 0, 0}));
    ASSERT_TRUE(good.ok() && spoilt.ok());
    (*spoilt)[spoilt->size() / 2] ^= 0x5a;
    auto c = e->conn();
    const char* ins = "INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access) "
                      "VALUES (?1, 't', ?2, 1, 1, 1)";
    ASSERT_TRUE(c->execute(ins, "good", *good).ok());
    ASSERT_TRUE(c->execute(ins, "spoilt", *spoilt).ok());
  }
  auto reopened = Keldarium::open(path, 4, key);
  ASSERT_TRUE(reopened.ok()) << reopened.error().display();
  Keldarium& e = **reopened;
  // Covers the load at open; the rebuild and the read by rid that follow must leave out the
  // damaged vector in the same way.
  EXPECT_EQ(e.search_state()->delta->cold()->live_count(), 1u);
  auto rebuilt = e.rebuild_vec_index();
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().display();
  EXPECT_EQ(*rebuilt, 1u);
  // Asks for both rids and gets one back: a vector that does not decrypt is absent from the result
  // and is not reported as an error.
  auto read = read_embeddings_for_rids(e, {"good", "spoilt"});
  ASSERT_TRUE(read.ok()) << read.error().display();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->begin()->first, "good");
}

}  // namespace

}  // namespace engine_tests
