// Several engines and processes on one store file: opening waits for another
// process's lock, the pending cap counts the file's rows, each pending row is
// applied once per file, a crash at any point loses nothing acknowledged, and
// writers in several processes keep the counts balanced.
//
// The processes are store_writer (tools/store_writer.cpp), spawned and killed
// here; each keeps a journal of its calls that the checks replay.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include "engine/materializer.hpp"
#include "engine/mod.hpp"
#include "engine/oplog.hpp"
#include "engine/recall.hpp"
#include "engine/record.hpp"
#include "knowledge/graph_index.hpp"
#include "knowledge/extract.hpp"
#include "write_fixtures.hpp"
#include "writer_process.hpp"

namespace multiprocess_tests {

extern char** environ;

namespace {

using namespace keldarium;
using namespace write_fixtures;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kWriterDim = 8;  // as store_writer opens the file

using writer_process::spawn;

int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::vector<std::vector<std::string>> read_journal(const std::string& path) {
  std::vector<std::vector<std::string>> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, '\t')) fields.push_back(f);
    if (!fields.empty()) lines.push_back(std::move(fields));
  }
  return lines;
}

// Until the writer journals that it is open (or a few seconds pass).
void wait_ready(const std::string& journal) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    for (const auto& f : read_journal(journal)) {
      if (f[0] == "R") return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string text_or_empty(Keldarium& e, const std::string& sql, const std::string& arg) {
  auto c = e.conn();
  auto v = c->query_opt(sql, [](const sql::Stmt& s) { return s.get_text(0); }, arg);
  return v.ok() && *v ? **v : std::string();
}

int64_t count_of(Keldarium& e, const std::string& sql, const std::string& arg) {
  auto c = e.conn();
  auto v = c->query_row(sql, [](const sql::Stmt& s) { return s.get_int(0); }, arg);
  EXPECT_TRUE(v.ok()) << sql << (v.ok() ? "" : v.error().display());
  return v.ok() ? *v : -1;
}

// Applies pending rows until none is left, taking over the claims of the
// processes that are gone (the caller waited for them).
void drain(Keldarium& e) {
  e.pending_claims().set_stale_after(0.0);
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (scalar(e, "SELECT COUNT(*) FROM oplog WHERE applied = 0") > 0 && Clock::now() < until) {
    auto n = apply_pending_ops_once(e, kMaterializerBatch);
    ASSERT_TRUE(n.ok()) << n.error().display();
    if (*n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(scalar(e, "SELECT COUNT(*) FROM oplog WHERE applied = 0"), 0) << "the pending backlog did not drain";
  EXPECT_EQ(scalar(e, "SELECT COUNT(*) FROM oplog WHERE applied = 0 AND applied_generation IS NOT NULL"), 0);
}

// ---- opening waits ----

// A file locked by another connection (here a rollback-journal transaction,
// which keeps readers out as a checkpoint or log recovery of another process
// does) is waited for: the open succeeds once the lock goes.
TEST(MultiProcessTest, OpenWaitsForAnotherConnectionsLock) {
  TempDir dir;
  const std::string path = dir.file("locked.db");
  auto holder = sql::Connection::open(path);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE((*holder)->exec_batch("PRAGMA journal_mode=DELETE; CREATE TABLE held (x); BEGIN EXCLUSIVE; "
                                    "INSERT INTO held VALUES (1);")
                  .ok());
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE((*holder)->exec_batch("COMMIT").ok());
  });
  auto opened = Keldarium::open(path, kWriterDim, std::nullopt);
  release.join();
  ASSERT_TRUE(opened.ok()) << opened.error().display();
}

// ---- the pending cap follows the file ----

TEST(MultiProcessTest, PendingCapCountsTheFileBeforeRefusing) {
  TempDir dir;
  auto e = open_engine(dir.file("cap.db"), kWriterDim, false);
  // Another engine applied this engine's rows: the count here stayed high.
  e->pending_ops_counter().store(kMaxPendingOps);
  auto accepted = record(*e, input("counted from the file", kWriterDim, 1));
  ASSERT_TRUE(accepted.ok()) << accepted.error().display();
  EXPECT_EQ(e->pending_ops(), 1);
  // A file that really holds the cap's worth refuses, and says how many.
  fill_pending(*e, kMaxPendingOps - 2);
  ASSERT_TRUE(record(*e, input("fills the queue to the cap", kWriterDim, 2)).ok());
  auto refused = record(*e, input("one too many", kWriterDim, 3));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "ingest queue full (10000 pending ops, max=10000); retry after 50ms");
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memories WHERE text = 'one too many'"), 0);
}

// ---- one application per file ----

// Two engines on one file (as two processes would have) run their passes
// over the same pending rows at once: each row is applied by one of them,
// and an entity's mention count is the number of memories that name it.
TEST(MultiProcessTest, TwoEnginesApplyEachPendingRowOnce) {
  TempDir dir;
  const std::string path = dir.file("two.db");
  auto a = open_engine(path, kWriterDim, false);
  auto b = open_engine(path, kWriterDim, false);
  constexpr int kRecords = 240;
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_TRUE(record(*a, input("Zephyr Quorra met nobody " + std::to_string(i), kWriterDim, i)).ok());
  }
  std::vector<std::thread> passes;
  for (Keldarium* e : {a.get(), b.get(), a.get(), b.get(), a.get(), b.get()}) {
    passes.emplace_back([e] {
      for (int round = 0; round < 40; ++round) {
        auto n = apply_pending_ops_once(*e, 8);
        ASSERT_TRUE(n.ok()) << n.error().display();
      }
    });
  }
  for (auto& t : passes) t.join();
  drain(*a);
  EXPECT_EQ(scalar(*a, "SELECT mention_count FROM entities WHERE name = 'Zephyr Quorra'"), kRecords);
}

// Another engine's workers may apply this engine's pending rows: this
// engine's graph index must still learn the entities, relations and memory
// links they wrote, at its next recall, and then hold what a rebuild from
// the file would.
TEST(MultiProcessTest, GraphIndexFollowsLinksAnotherEngineWrites) {
  TempDir dir;
  const std::string path = dir.file("graph.db");
  auto a = open_engine(path, kWriterDim, false);
  auto b = open_engine(path, kWriterDim, false);
  constexpr int kRecords = 60;
  std::vector<std::string> rids;
  for (int i = 0; i < kRecords; ++i) {
    auto rid = record(*a, input("Orla Venn works with Tobin Marsh on the harbour survey " + std::to_string(i),
                                kWriterDim, i));
    ASSERT_TRUE(rid.ok());
    rids.push_back(*rid);
  }
  drain(*b);
  auto linked_in_a = [&] {
    std::shared_lock lock(a->graph_lock());
    std::vector<std::string> names = {"Orla Venn"};
    return a->graph_index()->memories_for_entities(names).size();
  };
  EXPECT_EQ(linked_in_a(), 0u);  // nothing of b's work reached a yet

  auto got = recall(*a, test_vector(kWriterDim, 0), 10, std::nullopt, std::nullopt, false, true,
                    std::string("Orla Venn"), true, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(linked_in_a(), static_cast<size_t>(kRecords));
  size_t graph_connected = 0;
  for (const RecallResult& r : *got) {
    for (const std::string& why : r.why_retrieved) graph_connected += why.rfind("graph-connected via", 0) == 0;
  }
  EXPECT_GT(graph_connected, 0u);

  auto rebuilt = [&] {
    auto c = a->conn();
    return knowledge::GraphIndex::build_from_db(*c);
  }();
  ASSERT_TRUE(rebuilt.ok());
  std::shared_lock lock(a->graph_lock());
  const knowledge::GraphIndex& have = *a->graph_index();
  std::set<std::string> have_names(have.names().begin(), have.names().end());
  std::set<std::string> want_names(rebuilt->names().begin(), rebuilt->names().end());
  EXPECT_EQ(have_names, want_names);
  for (const std::string& rid : rids) {
    std::vector<std::string> h = have.entities_for_memory(rid), w = rebuilt->entities_for_memory(rid);
    EXPECT_EQ(std::set<std::string>(h.begin(), h.end()), std::set<std::string>(w.begin(), w.end())) << rid;
  }
  for (const std::string& name : want_names) {
    std::vector<std::string> seed = {name};
    auto reach = [&](const knowledge::GraphIndex& g) {
      std::set<std::string> out;
      for (const auto& hit : g.expand_bfs(seed, 1, 100)) out.insert(hit.name);
      return out;
    };
    EXPECT_EQ(reach(have), reach(*rebuilt)) << name;
  }
}

// A claim whose process died is taken over once it is stale; a live claim
// is not.
TEST(MultiProcessTest, StaleClaimsAreTakenOverAndLiveOnesAreNot) {
  TempDir dir;
  auto e = open_engine(dir.file("stale.db"), kWriterDim, false);
  ASSERT_TRUE(record(*e, input("Lumen Varga wrote once", kWriterDim, 1)).ok());
  // Claimed by a pass that is gone: a token drawn two minutes ago.
  const int64_t old_token = -(std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count() -
                              120'000'000);
  {
    auto c = e->conn();
    ASSERT_TRUE(c->execute("UPDATE oplog SET applied_generation = ?1 WHERE applied = 0", old_token).ok());
  }
  e->pending_claims().set_stale_after(600.0);
  EXPECT_EQ(*apply_pending_ops_once(*e, 64), 0u);  // two minutes is live under a ten-minute rule
  e->pending_claims().set_stale_after(kStaleClaimSecs);
  EXPECT_EQ(*apply_pending_ops_once(*e, 64), 1u);
  EXPECT_EQ(scalar(*e, "SELECT mention_count FROM entities WHERE name = 'Lumen Varga'"), 1);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog WHERE applied_generation < 0"), 0);
}

// ---- crash test ----

struct CrashFigures {
  int kills = 0;
  int64_t acknowledged = 0;
  int64_t lost = 0;
  int64_t corrupt = 0;
};

// Replays one run's journal against the file: every acknowledged call is
// there whole, the call in flight at the kill is all or nothing.
void check_run(Keldarium& e, const std::string& journal, CrashFigures& fig) {
  auto lines = read_journal(journal);
  std::map<std::string, std::vector<std::string>> intent;  // seq -> fields
  std::map<std::string, std::string> text_of_rid;           // expected text
  std::map<std::string, int64_t> revisions;                 // acknowledged corrections per rid
  std::set<std::string> forgotten;
  std::map<std::string, std::string> maybe_text;            // an in-flight correction's new text
  auto lose = [&](const std::string& what) {
    ++fig.lost;
    ADD_FAILURE() << "lost: " << what;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& f = lines[i];
    if (f[0] == "I") {
      intent[f[1]] = f;
      continue;
    }
    if (f[0] != "A") continue;
    const auto& in = intent[f[1]];
    ++fig.acknowledged;
    const std::string& op = in[2];
    if (op == "record") {
      text_of_rid[f[2]] = in[3];
    } else if (op == "batch") {
      for (size_t k = 2; k < f.size(); ++k) text_of_rid[f[k]] = in[k + 1];
      if (count_of(e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'record_batch' AND instr(payload, ?1) > 0",
                   f[2]) != 1) {
        lose("batch operation of " + f[2]);
      }
    } else if (op == "forget") {
      if (f[2] == "1") forgotten.insert(in[3]);
    } else if (op == "correct") {
      text_of_rid[in[3]] = in[4];
      ++revisions[in[3]];
    }
  }
  // The call in flight: the last intent without an answer.
  std::optional<std::vector<std::string>> flight;
  if (!lines.empty() && lines.back()[0] == "I") flight = lines.back();
  if (flight) {
    const auto& in = *flight;
    if (in[2] == "record" || in[2] == "batch") {
      int64_t present = 0;
      for (size_t k = 3; k < in.size(); ++k) {
        present += count_of(e, "SELECT COUNT(*) FROM memories WHERE text = ?1", in[k]);
      }
      const int64_t items = static_cast<int64_t>(in.size()) - 3;
      if (present != 0 && present != items) {
        ++fig.corrupt;
        ADD_FAILURE() << "in-flight " << in[2] << " " << in[1] << " left " << present << " of " << items;
      }
    } else if (in[2] == "correct") {
      maybe_text[in[3]] = in[4];
    }
  }
  for (const auto& [rid, text] : text_of_rid) {
    const std::string stored = text_or_empty(e, "SELECT text FROM memories WHERE rid = ?1", rid);
    const int64_t revs = count_of(e, "SELECT COUNT(*) FROM record_revisions WHERE rid = ?1", rid);
    const int64_t correct_ops =
        count_of(e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'correct' AND target_rid = ?1", rid);
    const int64_t want = revisions[rid];
    auto in_flight = maybe_text.find(rid);
    const bool as_acknowledged = stored == text && revs == want && correct_ops == want;
    const bool with_flight = in_flight != maybe_text.end() && stored == in_flight->second && revs == want + 1 &&
                             correct_ops == want + 1;
    if (stored.empty()) {
      lose("memory " + rid);
    } else if (!as_acknowledged && !with_flight) {
      ++fig.corrupt;
      ADD_FAILURE() << "memory " << rid << " holds '" << stored << "' with " << revs << " revisions and "
                    << correct_ops << " correct operations; expected '" << text << "' and " << want;
    }
  }
  for (const auto& [rid, text] : text_of_rid) {
    (void)text;
    // Batch items too carry a "record" operation of their own.
    if (count_of(e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'record' AND target_rid = ?1", rid) != 1) {
      lose("record operation of " + rid);
    }
  }
  for (const auto& rid : forgotten) {
    if (text_or_empty(e, "SELECT consolidation_status FROM memories WHERE rid = ?1", rid) != "tombstoned" ||
        count_of(e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'forget' AND target_rid = ?1", rid) != 1) {
      lose("forget of " + rid);
    }
  }
}

int crash_kills() {
  const char* v = std::getenv("KELDARIUM_CRASH_KILLS");
  return v && *v ? std::max(1, std::atoi(v)) : 4;
}

// A writer process records, batches, forgets and corrects in a loop and is
// killed with SIGKILL at a random moment; a fresh engine in this process then
// checks the file, drains the backlog, and the next writer goes on with the
// same file. KELDARIUM_CRASH_KILLS sets the number of kills (4 by default;
// `make crash KILLS=n` runs a longer one).
TEST(MultiProcessTest, CrashAtRandomPointsLosesNothingAcknowledged) {
  TempDir dir;
  const std::string path = dir.file("crash.db");
  const int kills = crash_kills();
  std::mt19937 rng(20261214);
  CrashFigures fig;
  for (int run = 0; run < kills; ++run) {
    const std::string journal = dir.file("run-" + std::to_string(run) + ".log");
    pid_t pid = spawn({path, journal, std::to_string(rng()), "r" + std::to_string(run), "crash"});
    ASSERT_GT(pid, 0);
    // One kill in four may land while the writer is still opening the file;
    // the others once it writes.
    if (rng() % 4 != 0) wait_ready(journal);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(rng)));
    kill(pid, SIGKILL);
    const int status = wait_exit(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before the kill: status " << status;
    ++fig.kills;

    auto opened = Keldarium::open(path, kWriterDim, std::nullopt);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    std::shared_ptr<Keldarium> e(std::move(opened).value());
    EXPECT_EQ(text_or_empty(*e, "PRAGMA integrity_check", std::string()), "ok");
    check_run(*e, journal, fig);
    drain(*e);
    if (HasFailure()) break;
  }
  std::printf("crash test: %d kills, %lld acknowledged calls, %lld lost, %lld corrupt\n", fig.kills,
              static_cast<long long>(fig.acknowledged), static_cast<long long>(fig.lost),
              static_cast<long long>(fig.corrupt));
  EXPECT_EQ(fig.lost, 0);
  EXPECT_EQ(fig.corrupt, 0);
}

// ---- several writers ----

// Three writer processes record into one file for a short while, beside a
// fourth that keeps opening and closing it. Nothing fails (a record refused
// for back-pressure, which a loaded machine brings when the compactor is not
// scheduled in time, is made again after the refusal's wait and leaves
// nothing behind), every acknowledged memory is there, each pending row was
// applied once, and each entity's mention count is the number of mentions in
// the memories.
TEST(MultiProcessTest, SeveralWriterProcessesKeepTheCountsBalanced) {
  TempDir dir;
  const std::string path = dir.file("writers.db");
  {
    auto created = open_engine(path, kWriterDim, false);  // schema in place before the race
  }
  constexpr int kWriters = 3;
  const std::string millis = "1500";
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    pids.push_back(spawn({path, dir.file("w" + std::to_string(w) + ".log"), std::to_string(w + 1),
                                 "w" + std::to_string(w), "write", millis}));
  }
  pids.push_back(spawn({path, dir.file("opener.log"), "9", "o", "reopen", millis}));
  for (pid_t pid : pids) {
    const int status = wait_exit(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  auto e = open_engine(path, kWriterDim, false);
  drain(*e);
  std::map<std::string, int64_t> mentions;
  int64_t acknowledged = 0, failures = 0, refusals = 0;
  for (const std::string log : {"w0.log", "w1.log", "w2.log", "opener.log"}) {
    std::map<std::string, std::string> texts;
    for (const auto& f : read_journal(dir.file(log))) {
      if (f[0] == "I") texts[f[1]] = f[3];
      if (f[0] == "E") {
        ++failures;
        ADD_FAILURE() << log << ": " << f[2];
      }
      if (f[0] == "Q") {
        ++refusals;
        EXPECT_EQ(f[2].rfind("ingest queue full (", 0), 0u) << log << ": " << f[2];
      }
      if (f[0] != "A") continue;
      ++acknowledged;
      const std::string& text = texts[f[1]];
      EXPECT_EQ(text_or_empty(*e, "SELECT text FROM memories WHERE rid = ?1", f[2]), text);
      const auto names = knowledge::extract_heuristic_entities(text);
      ASSERT_TRUE(knowledge::extract_heuristic_relations(text, names).empty()) << text;
      for (const auto& n : names) ++mentions[n];
    }
  }
  ASSERT_GT(acknowledged, 0);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memories"), acknowledged);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'materialize_record_post'"), acknowledged);
  for (const auto& [name, n] : mentions) {
    EXPECT_EQ(count_of(*e, "SELECT mention_count FROM entities WHERE name = ?1", name), n) << name;
  }
  std::printf("several writers: %d processes, %lld acknowledged records, %lld refusals waited out, %lld failures\n",
              kWriters + 1, static_cast<long long>(acknowledged), static_cast<long long>(refusals),
              static_cast<long long>(failures));
}

}  // namespace

}  // namespace multiprocess_tests
