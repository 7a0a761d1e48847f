// The log-gathering file layer: every commit made through it is in the log
// file when the commit returns, so a plain SQLite connection sees it at once
// and a copy of the files recovers exactly the committed rows (recovery
// checks every frame's checksum); a write the file system refuses fails the
// commit instead of being lost after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "base/wal_gather.hpp"
#include "write_fixtures.hpp"

namespace wal_gather_tests {

namespace {

using namespace keldarium;
namespace fs = std::filesystem;

using write_fixtures::TempDir;

// A connection on SQLite's own file layer, for reading what the layer wrote.
struct PlainDb {
  explicit PlainDb(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, "unix"), SQLITE_OK);
  }
  ~PlainDb() { sqlite3_close_v2(db); }
  std::string text(const char* sql) const {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    } else {
      out = std::string("error: ") + sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    return out;
  }
  sqlite3* db = nullptr;
};

// What the table holds, in a form two connections can compare.
constexpr const char* kDigestSql =
    "SELECT count(*) || ':' || coalesce(sum(id), 0) || ':' || coalesce(sum(length(body)), 0) || ':' || "
    "coalesce(sum(unicode(substr(body, 1 + id % 50, 1))), 0) FROM t";

struct Writer {
  explicit Writer(const std::string& path) {
    auto c = sql::Connection::open(path);
    EXPECT_TRUE(c.ok());
    conn = std::move(c).value();
    EXPECT_TRUE(conn->exec_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                                 "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, body TEXT); "
                                 "CREATE INDEX IF NOT EXISTS t_body ON t(body);")
                    .ok());
  }
  void run(const std::string& sql) {
    Status st = conn->exec_batch(sql);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error().display();
  }
  std::string digest() const {
    auto d = conn->query_row(kDigestSql, [](const sql::Stmt& s) { return s.get_text(0); });
    return d.ok() ? *d : "error";
  }
  std::unique_ptr<sql::Connection> conn;
};

// Copies the database and its log (not the shared index) elsewhere and
// opens the copy, which rebuilds its index from the log's frames.
std::string recovered_digest(const TempDir& dir, const std::string& path, int n) {
  const std::string copy = dir.file("copy" + std::to_string(n) + ".db");
  fs::copy_file(path, copy);
  if (fs::exists(path + "-wal")) fs::copy_file(path + "-wal", copy + "-wal");
  PlainDb db(copy);
  std::string check = db.text("PRAGMA integrity_check");
  if (check != "ok") return "integrity: " + check;
  return db.text(kDigestSql);
}

std::string rows_sql(int first, int count, int width) {
  return "WITH RECURSIVE s(v) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT v + 1 FROM s WHERE v < " +
         std::to_string(first + count - 1) + ") INSERT INTO t (id, body) SELECT v, printf('%08d', v * 7919) || hex(zeroblob(" +
         std::to_string(width / 2) + ")) FROM s";
}

TEST(WalGatherTest, RegisteredLayerOpensConnections) {
  ASSERT_NE(sql::wal_gather_vfs_name(), nullptr);
  EXPECT_NE(sqlite3_vfs_find(sql::wal_gather_vfs_name()), nullptr);
  // The default layer stays SQLite's own.
  EXPECT_STRNE(sqlite3_vfs_find(nullptr)->zName, sql::wal_gather_vfs_name());
}

// After every commit: a plain connection on the live files sees it, and a
// copy of the files recovers it with every frame's checksum intact.
TEST(WalGatherTest, EveryCommitIsInTheLogWhenItReturns) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> scenarios = {
      {"one small row per commit",
       {rows_sql(1, 1, 20), rows_sql(2, 1, 20), rows_sql(3, 1, 20), "UPDATE t SET body = body || 'x' WHERE id = 2",
        "DELETE FROM t WHERE id = 1"}},
      // A cache of a few pages makes the transaction spill pages to the log
      // before its commit and rewrite some of them again, so SQLite rewrites
      // the checksums of earlier frames after the commit frame.
      {"spilling transaction that rewrites its own frames",
       {"PRAGMA cache_size=4; BEGIN; " + rows_sql(1, 3000, 300) + "; UPDATE t SET body = body || 'y' WHERE id % 3 = 0; "
        "UPDATE t SET body = substr(body, 2) WHERE id % 5 = 0; COMMIT; PRAGMA cache_size=-2000",
        rows_sql(5000, 1, 20)}},
      {"rolled-back spill, then small commits",
       {rows_sql(1, 10, 20),
        "PRAGMA cache_size=4; BEGIN; " + rows_sql(100, 3000, 300) + "; ROLLBACK; PRAGMA cache_size=-2000",
        rows_sql(20, 1, 20), rows_sql(21, 1, 20)}},
      // Restarting the log rewrites its header at the start of the file.
      {"log restarted after a checkpoint",
       {rows_sql(1, 200, 100), "PRAGMA wal_checkpoint(RESTART)", rows_sql(300, 1, 20), rows_sql(301, 5, 20),
        "PRAGMA wal_checkpoint(TRUNCATE)", rows_sql(400, 1, 20)}},
      // More than the layer holds in memory at once.
      {"commit larger than the held limit", {rows_sql(1, 40, 200000), rows_sql(100, 1, 20)}},
  };
  for (const auto& [name, steps] : scenarios) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string path = dir.file("g.db");
    Writer w(path);
    PlainDb plain(path);
    int n = 0;
    for (const std::string& step : steps) {
      w.run(step);
      // The files first: the writer's own reads would write what it holds.
      const std::string recovered = recovered_digest(dir, path, n);
      const std::string seen = plain.text(kDigestSql);
      const std::string expected = w.digest();
      EXPECT_EQ(recovered, expected) << "after step " << n;
      EXPECT_EQ(seen, expected) << "after step " << n;
      ++n;
    }
  }
}

// The file system refuses to grow the log (a file-size limit): the commit
// that needs more room fails, and the database holds exactly the commits
// that were reported done. Runs in a child, whose limits it changes.
TEST(WalGatherTest, RefusedLogWriteFailsTheCommit) {
  TempDir dir;
  const std::string path = dir.file("full.db");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    {
      signal(SIGXFSZ, SIG_IGN);
      Writer w(path);
      w.run("PRAGMA wal_autocheckpoint=0");
      rlimit lim{};
      getrlimit(RLIMIT_FSIZE, &lim);
      const rlimit small{2u << 20, lim.rlim_max};
      setrlimit(RLIMIT_FSIZE, &small);
      int done = 0;
      bool refused = false;
      for (int i = 1; i <= 200 && !refused; ++i) {
        if (w.conn->exec_batch(rows_sql(i, 1, 60000)).ok()) {
          ++done;
        } else {
          refused = true;
        }
      }
      setrlimit(RLIMIT_FSIZE, &lim);
      if (!refused) code = 2;
      if (done == 0) code = 3;
      w.conn.reset();
      PlainDb db(path);
      if (db.text("PRAGMA integrity_check") != "ok") code = 4;
      if (db.text("SELECT count(*) FROM t") != std::to_string(done)) code = 5;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: never refused, 3: nothing written, 4: damaged, 5: rows differ";
}

}  // namespace

}  // namespace wal_gather_tests
