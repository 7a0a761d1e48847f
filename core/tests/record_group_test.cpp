// Records that share a commit, and the checkpoint thread that keeps the
// write-ahead log short: a refused record in a group leaves the others
// whole, and nothing committed is lost when the engine is closed and opened
// again, whatever the checkpoints did meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "engine/checkpoint.hpp"
#include "engine/env.hpp"
#include "engine/mod.hpp"
#include "engine/oplog.hpp"
#include "engine/record.hpp"
#include "engine/record_group.hpp"
#include "engine/search_state.hpp"
#include "vector/delta.hpp"
#include "write_fixtures.hpp"

namespace record_group_tests {

namespace {

using namespace keldarium;
using namespace write_fixtures;

constexpr uint64_t kDim = 4;

size_t queued(Keldarium& e) {
  std::lock_guard<std::mutex> lock(e.record_group().mu);
  return e.record_group().waiting.size();
}

// Waits, without any deadline of its own, until `ready` holds; a test that
// never gets there is stopped by the runner.
void wait_until(const std::function<bool()>& ready) {
  while (!ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::set<std::string> stored_texts(Keldarium& e) {
  std::set<std::string> out;
  auto c = e.conn();
  EXPECT_TRUE(c->query_each("SELECT text FROM memories", [&](const sql::Stmt& s) { out.insert(s.get_text(0)); }).ok());
  return out;
}

// Several callers queued while the writer was busy go in as one group; the
// refused ones fail alone and the rest are committed, also after a reopen.
TEST(RecordGroupTest, RefusedRecordsDoNotUndoTheirGroup) {
  constexpr int kCallers = 8;
  struct Case {
    std::string name;
    std::set<int> wrong_dimension;            // callers whose vector has the wrong length
    std::function<void(Keldarium&)> arrange;  // before the callers start
    int expected_refused;
  };
  const Case cases[] = {
      {"all accepted", {}, [](Keldarium&) {}, 0},
      {"one wrong dimension", {3}, [](Keldarium&) {}, 1},
      {"first and last of the callers refused", {0, kCallers - 1}, [](Keldarium&) {}, 2},
      {"pending cap reached within the group", {},
       [](Keldarium& e) { fill_pending(e, kMaxPendingOps - 5 - e.pending_ops()); }, kCallers - 5},
      {"a statement fails for one record", {},
       [](Keldarium& e) {
         auto c = e.conn();
         ASSERT_TRUE(c->exec_batch("CREATE TRIGGER fail_one BEFORE INSERT ON memories WHEN NEW.text = 'caller 5' "
                                   "BEGIN SELECT RAISE(ABORT, 'injected'); END")
                         .ok());
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("g.db");
    std::set<std::string> accepted;
    {
      auto e = open_engine(path, kDim, false);
      ASSERT_TRUE(record(*e, input("before", kDim, 100)).ok());
      c.arrange(*e);
      const int64_t pending_before = e->pending_ops();
      const size_t delta_before = e->search_state()->delta->len();
      const uint64_t commits_before = e->wal_checkpointer()->counters().commits;

      std::vector<Result<std::string>> results(kCallers, KeldariumError::invalid_input("not run"));
      std::vector<std::thread> callers;
      {
        // The writer is held until every caller has queued.
        ConnGuard busy = e->conn();
        for (int i = 0; i < kCallers; ++i) {
          callers.emplace_back([&, i] {
            RecordInput in = input("caller " + std::to_string(i), kDim, i);
            if (c.wrong_dimension.count(i)) in.embedding.push_back(1.0f);
            results[i] = record(*e, in);
          });
        }
        wait_until([&] { return queued(*e) == static_cast<size_t>(kCallers); });
      }
      for (auto& t : callers) t.join();

      int refused = 0;
      for (int i = 0; i < kCallers; ++i) {
        if (results[i].ok()) {
          accepted.insert("caller " + std::to_string(i));
        } else {
          ++refused;
          if (c.wrong_dimension.count(i)) {
            EXPECT_EQ(results[i].error().kind(), ErrorKind::InvalidInput);
          }
        }
      }
      EXPECT_EQ(refused, c.expected_refused);
      const int64_t kept = kCallers - refused;
      EXPECT_EQ(e->wal_checkpointer()->counters().commits - commits_before, 1u) << "one commit for the group";
      EXPECT_EQ(e->pending_ops(), pending_before + kept);
      EXPECT_EQ(e->search_state()->delta->len(), delta_before + static_cast<size_t>(kept));
      EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'record'"), 1 + kept);
      EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'materialize_record_post'"), 1 + kept);
      // Every caller's importance was calibrated, refused or not.
      EXPECT_EQ(scalar(*e, "SELECT count FROM namespace_importance_stats WHERE namespace = 'default'"),
                1 + kCallers);
      EXPECT_EQ(queued(*e), 0u);
    }
    auto reopened = open_engine(path, kDim, false);
    std::set<std::string> expected = accepted;
    expected.insert("before");
    EXPECT_EQ(stored_texts(*reopened), expected);
  }
}

// With the checkpoint thread running, or paused so that only the writer's
// own fallback bounds the log, the log stays within its limits and every
// record is there after a reopen.
TEST(WalCheckpointTest, LogStaysBoundedAndNothingIsLost) {
  constexpr int kRecords = 300;
  constexpr int64_t kSoft = 64, kHard = 256;
  struct Case {
    std::string name;
    bool paused;
  };
  for (const Case& c : {Case{"thread running", false}, Case{"thread paused", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("w.db");
    int64_t most_frames = 0;
    int64_t largest_commit = 0;
    {
      EnvScope room(kEnvDeltaMax, "100000");
      auto e = open_engine(path, kDim, false);
      WalCheckpointer* ckpt = e->wal_checkpointer();
      ASSERT_NE(ckpt, nullptr);
      ckpt->set_limits(kSoft, kHard);
      ckpt->set_paused(c.paused);
      // The log file keeps its largest size; opening a new file made it this
      // long already.
      const auto wal_at_open = std::filesystem::file_size(path + "-wal");
      for (int i = 0; i < kRecords; ++i) {
        const WalCounters before = ckpt->counters();
        auto rid = record(*e, input("memo " + std::to_string(i), kDim, i));
        ASSERT_TRUE(rid.ok()) << rid.error().display();
        const WalCounters after = ckpt->counters();
        largest_commit = std::max<int64_t>(largest_commit, int64_t(after.frames_appended - before.frames_appended));
        most_frames = std::max(most_frames, after.log_frames);
      }
      const WalCounters done = ckpt->counters();
      EXPECT_EQ(done.commits, static_cast<uint64_t>(kRecords));
      if (c.paused) {
        EXPECT_EQ(done.background_passes, 0u);
        EXPECT_GT(done.writer_checkpoints, 0u);
        // Past the hard size the writer copies the log back, and the next
        // commit starts it over.
        EXPECT_LE(most_frames, kHard + largest_commit);
      } else {
        EXPECT_GT(done.background_passes, 0u);
        // Once a pass has copied the log through past the last write, the
        // next write starts it over from the top.
        wait_until([&] {
          const WalCounters now = ckpt->counters();
          return now.frames_at_last_pass == now.frames_appended;
        });
        ASSERT_TRUE(record(*e, input("after the pass", kDim, 1)).ok());
        EXPECT_LE(ckpt->counters().log_frames, largest_commit);
      }
      const auto wal_bytes = std::filesystem::file_size(path + "-wal");
      EXPECT_LE(wal_bytes, std::max<uintmax_t>(wal_at_open, static_cast<uintmax_t>(kHard + 2 * largest_commit) *
                                                                 (4096 + 24) + 32));
    }
    auto reopened = open_engine(path, kDim, false);
    EXPECT_EQ(scalar(*reopened, "SELECT COUNT(*) FROM memories"), kRecords + (c.paused ? 0 : 1));
    EXPECT_EQ(scalar(*reopened, "SELECT COUNT(*) FROM oplog WHERE op_type = 'record'"), kRecords + (c.paused ? 0 : 1));
    auto conn = reopened->conn();
    EXPECT_EQ(*conn->query_row("PRAGMA integrity_check", [](const sql::Stmt& s) { return s.get_text(0); }), "ok");
  }
}

}  // namespace

}  // namespace record_group_tests
