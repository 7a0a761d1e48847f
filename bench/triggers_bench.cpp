// Cost of the trigger checks and the trigger store on a file store of 10k and
// 100k memories: the runner of all eight checks and each check alone, the
// storage pass of 100 triggers in front of 10k and 100k stored rows, pruning
// over 10k and 100k pending rows, and how long the checks keep other writers
// waiting (the worst latency of a one-row write loop running beside them).
//
// Stores are built once per size with direct inserts in one unit: a mix of
// episodic and semantic memories over 400 days with 64-dimensional vectors,
// a tenth as many relations, and a few conflicts. Compare a size's time with
// the other size's to read how a check scales.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/blob.hpp"
#include "cognition/triggers.hpp"
#include "cognition/triggers_store.hpp"
#include "engine/mod.hpp"
#include "time.hpp"

namespace {

using namespace keldarium;
namespace tr = keldarium::triggers;
namespace fs = std::filesystem;

constexpr uint64_t kDim = 64;
constexpr double kDay = 86400.0;

// The run's folder of store files and the memory stores kept for the run;
// the folder goes when the run ends, after the stores are closed.
struct BenchFiles {
  fs::path dir = fs::temp_directory_path() / ("kd-triggers-bench-" + std::to_string(::getpid()));
  std::map<int64_t, std::unique_ptr<Keldarium>> stores;
  BenchFiles() { fs::create_directories(dir); }
  ~BenchFiles() {
    stores.clear();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

BenchFiles& bench_files() {
  static BenchFiles files;
  return files;
}

fs::path bench_dir() { return bench_files().dir; }

bool fill_memories(Keldarium& e, int64_t n) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  const double now = now_secs();
  ConnGuard c = e.conn();
  auto unit_of_work = sql::Savepoint::begin(*c, "bench_fill");
  if (!unit_of_work.ok()) return false;
  std::vector<float> v(kDim);
  for (int64_t i = 0; i < n; ++i) {
    for (float& x : v) x = gauss(rng);
    const double age = unit(rng) * 400 * kDay;
    const double since = unit(rng) * age;
    const char* type = i % 4 == 0 ? "semantic" : "episodic";
    std::string text = "memory " + std::to_string(i) + " about topic " + std::to_string(i % 97) + " and item " +
                       std::to_string(i % 13);
    auto r = c->execute("INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, importance, "
                        "half_life, last_access, valence) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7, ?8, ?9)",
                        "m" + std::to_string(1000000 + i), type, text, serialize_f32(v), now - age, unit(rng),
                        604800.0 * (1 + unit(rng) * 4), now - since, unit(rng) * 2 - 1);
    if (!r.ok()) return false;
  }
  for (int64_t i = 0; i < n / 10; ++i) {
    const char* rel = i % 5 == 0 ? "lives_in" : "co_occurs_with";
    auto r = c->execute("INSERT OR IGNORE INTO claims (claim_id, src, dst, rel_type, created_at) VALUES (?1, ?2, ?3, "
                        "?4, 0)",
                        "c" + std::to_string(i), "e" + std::to_string(i % (n / 100 + 1)),
                        "e" + std::to_string((i * 7919) % (n / 10 + 1)), rel);
    if (!r.ok()) return false;
  }
  for (int i = 0; i < 8; ++i) {
    auto r = c->execute("INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, memory_b, "
                        "detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES (?1, 'minor', "
                        "'critical', 'open', 'm1000000', 'm1000001', ?2, 'x', 'r', x'00', 'x')",
                        "k" + std::to_string(i), now - 5 * kDay);
    if (!r.ok()) return false;
  }
  return unit_of_work->commit().ok();
}

// One engine per store size, built on first use and kept for the run.
Keldarium* store_of(int64_t n) {
  auto& stores = bench_files().stores;
  auto it = stores.find(n);
  if (it != stores.end()) return it->second.get();
  const std::string path = (bench_dir() / ("store-" + std::to_string(n) + ".db")).string();
  fs::remove(path);
  auto opened = Keldarium::open(path, kDim, std::nullopt);
  if (!opened.ok()) return nullptr;
  std::unique_ptr<Keldarium> e = std::move(opened).value();
  if (!fill_memories(*e, n)) return nullptr;
  return (stores[n] = std::move(e)).get();
}

using Check = Result<std::vector<Trigger>> (*)(Keldarium&);

Result<std::vector<Trigger>> run_all(Keldarium& e) { return tr::check_all_triggers(e, 0.5, 0.1, 5); }
Result<std::vector<Trigger>> run_decay(Keldarium& e) { return tr::check_decay_triggers(e, 0.5, 0.1, 5); }
Result<std::vector<Trigger>> run_ready(Keldarium& e) { return tr::check_consolidation_triggers(e, 10); }

template <Check check>
void BM_Check(benchmark::State& state) {
  Keldarium* e = store_of(state.range(0));
  if (!e) return state.SkipWithError("set-up failed");
  for (auto _ : state) {
    auto got = check(*e);
    if (!got.ok()) return state.SkipWithError(got.error().display().c_str());
    benchmark::DoNotOptimize(got->size());
  }
}
#define TRIGGER_CHECK_BENCH(fn) \
  BENCHMARK_TEMPLATE(BM_Check, fn)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)
TRIGGER_CHECK_BENCH(run_all);
TRIGGER_CHECK_BENCH(run_decay);
TRIGGER_CHECK_BENCH(run_ready);
TRIGGER_CHECK_BENCH(tr::check_conflict_escalation);
TRIGGER_CHECK_BENCH(tr::check_temporal_drift);
TRIGGER_CHECK_BENCH(tr::check_redundancy);
TRIGGER_CHECK_BENCH(tr::check_relationship_insight);
TRIGGER_CHECK_BENCH(tr::check_valence_trend);
TRIGGER_CHECK_BENCH(tr::check_entity_anomaly);
TRIGGER_CHECK_BENCH(tr::check_gossip_triggers);

// A store with `rows` stored triggers (pending ones with distinct keys, most
// of them long past their cooldown) and no memories.
std::unique_ptr<Keldarium> trigger_store(int64_t rows, const std::string& name) {
  const std::string path = (bench_dir() / (name + std::to_string(rows) + ".db")).string();
  fs::remove(path);
  auto opened = Keldarium::open(path, kDim, std::nullopt);
  if (!opened.ok()) return nullptr;
  std::unique_ptr<Keldarium> e = std::move(opened).value();
  const double now = now_secs();
  ConnGuard c = e->conn();
  auto unit = sql::Savepoint::begin(*c, "bench_triggers");
  if (!unit.ok()) return nullptr;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit_dist(0.0, 1.0);
  for (int64_t i = 0; i < rows; ++i) {
    const double created = now - unit_dist(rng) * 30 * kDay;
    const std::string id = "t" + std::to_string(1000000 + i);
    auto r = c->execute("INSERT INTO trigger_log (trigger_id, trigger_type, urgency, reason, suggested_action, "
                        "source_rids, context, created_at, expires_at, cooldown_key, hlc, origin_actor) VALUES (?1, "
                        "'decay_review', ?2, 'r', 'a', ?3, '{}', ?4, ?5, ?6, x'00', 'x')",
                        id, unit_dist(rng), "[\"m" + std::to_string(i) + "\"]", created, created + 7 * kDay,
                        "decay_review:m" + std::to_string(i));
    if (!r.ok()) return nullptr;
  }
  if (!unit->commit().ok()) return nullptr;
  return e;
}

void BM_StoragePass100(benchmark::State& state) {
  auto e = trigger_store(state.range(0), "stored-");
  if (!e) return state.SkipWithError("set-up failed");
  std::vector<Trigger> batch;
  for (int i = 0; i < 100; ++i) {
    Trigger t;
    t.trigger_type = i % 2 ? "redundancy" : "decay_review";
    t.reason = "Two memories are 91% similar and may be redundant";
    t.urgency = 0.5 + i * 0.001;
    t.source_rids = {"new" + std::to_string(i), "other" + std::to_string(i)};
    t.suggested_action = "consolidate_or_forget";
    t.context = {{"similarity", 0.91}, {"rid_a", t.source_rids[0]}, {"rid_b", t.source_rids[1]}};
    batch.push_back(std::move(t));
  }
  for (auto _ : state) {
    auto kept = tr::filter_and_persist_triggers(*e, batch, now_secs());
    if (!kept.ok() || kept->size() != batch.size()) return state.SkipWithError("storage pass failed");
    state.PauseTiming();
    {
      ConnGuard c = e->conn();
      (void)c->exec_batch("DELETE FROM trigger_source_rids WHERE rid LIKE 'new%' OR rid LIKE 'other%'; "
                          "DELETE FROM trigger_log WHERE cooldown_key LIKE '%:new%'; "
                          "DELETE FROM oplog WHERE op_type = 'trigger_fire'");
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StoragePass100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_PruneTriggers(benchmark::State& state) {
  const int64_t rows = state.range(0);
  auto e = trigger_store(rows, "pending-");
  if (!e) return state.SkipWithError("set-up failed");
  for (auto _ : state) {
    auto r = tr::prune_triggers(*e, false, static_cast<uint64_t>(rows / 4));
    if (!r.ok()) return state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r->pending_after);
    state.PauseTiming();
    {
      ConnGuard c = e->conn();
      (void)c->exec_batch("UPDATE trigger_log SET status = 'pending'");
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PruneTriggers)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);

// How long other writers wait on the writer mutex while the checks run: a
// thread writes one row at a time through the writer (one write every 0.2 ms)
// beside the runner of all checks on the 100k store, beside pruning 100k
// pending rows, or beside nothing (the floor the file and the machine set);
// the counters give the worst and the median wait of a single write.
enum class Beside { Nothing, AllChecks, Prune };

template <Beside beside>
void BM_WriterWait(benchmark::State& state) {
  Keldarium* e = store_of(100000);
  if (!e) return state.SkipWithError("set-up failed");
  std::unique_ptr<Keldarium> pending;
  if (beside == Beside::Prune) {
    pending = trigger_store(100000, "beside-");
    if (!pending) return state.SkipWithError("set-up failed");
    e = pending.get();
  }
  {
    ConnGuard c = e->conn();
    (void)c->exec_batch("CREATE TABLE IF NOT EXISTS bench_beside (k INTEGER PRIMARY KEY, v REAL)");
  }
  std::atomic<bool> stop{false};
  // Odd while an untimed reset (which holds the writer too) runs: a write
  // that overlapped one is not counted.
  std::atomic<uint64_t> epoch{0};
  std::vector<double> waits;
  std::thread writer([&] {
    int64_t k = 0;
    while (!stop.load()) {
      const uint64_t seen = epoch.load();
      auto t0 = std::chrono::steady_clock::now();
      {
        ConnGuard c = e->conn();
        (void)c->execute("INSERT OR REPLACE INTO bench_beside (k, v) VALUES (?1, ?2)", k++ % 1000, 1.0);
      }
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (seen % 2 == 0 && epoch.load() == seen) waits.push_back(ms);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (auto _ : state) {
    if (beside == Beside::Nothing) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } else if (beside == Beside::AllChecks) {
      auto got = tr::check_all_triggers(*e, 0.5, 0.1, 5);
      if (!got.ok()) break;
    } else {
      auto r = tr::prune_triggers(*e, false, 25000);
      if (!r.ok()) break;
      state.PauseTiming();
      // Lets the write that waited on the pass finish before the reset.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      epoch.fetch_add(1);
      {
        ConnGuard c = e->conn();
        (void)c->exec_batch("UPDATE trigger_log SET status = 'pending'");
      }
      epoch.fetch_add(1);
      state.ResumeTiming();
    }
  }
  stop = true;
  writer.join();
  if (waits.empty()) return;
  std::sort(waits.begin(), waits.end());
  state.counters["write_wait_max_ms"] = waits.back();
  state.counters["write_wait_p50_ms"] = waits[waits.size() / 2];
  state.counters["writes"] = static_cast<double>(waits.size());
}
BENCHMARK_TEMPLATE(BM_WriterWait, Beside::Nothing)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_TEMPLATE(BM_WriterWait, Beside::AllChecks)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_TEMPLATE(BM_WriterWait, Beside::Prune)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
