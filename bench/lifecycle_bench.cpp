// Cost of the maintenance passes against a file database of <stored> active
// memories with 384-component vectors.
//
//   BM_Evict/<stored>          evict to 90 % of the store: a tenth archived.
//   BM_Recalibrate/<stored>    the importance recalibration pass; about a
//       third of the memories are stale and highly rated and get lowered.
//   BM_SessionDigest/<stored>  one session digest with the defaults.
//   BM_RepairDryRun/<stored>   the artifact repair dry run; one memory in a
//       hundred carries leaked tool-call markup.
//   BM_MaintenanceCycle/<stored>  one maintenance cycle with the defaults.
//   BM_RecallAfterEvict/<stored>  one recall by meaning (top 10, no
//       reinforcement) once the store was evicted to a tenth: every archived
//       memory at the rescue's floor is compared through its stored vector.
//
// Each pass runs once on a fresh store (a pass changes what the next run of
// it would find). Counters: `us_per_memory` (the pass's time divided by the
// store size), `max_write_ms` (the worst latency, during the pass, of a
// concurrent loop of one-row writes through the writer connection: the
// longest the pass kept the writer from another caller) and `prefill_s`.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/blob.hpp"
#include "engine/digest.hpp"
#include "engine/importance.hpp"
#include "engine/maintenance.hpp"
#include "engine/mod.hpp"
#include "engine/recall.hpp"
#include "engine/repair.hpp"
#include "engine/storage.hpp"
#include "time.hpp"

namespace {

using namespace keldarium;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kDim = 384;
constexpr size_t kPrefillChunk = 5000;
constexpr double kDay = 86400.0;

template <typename R>
void check(const R& s, const char* what) {
  if (!s.ok()) throw std::runtime_error(std::string(what) + ": " + s.error().display());
}

std::string memory_text(size_t i) {
  std::string t = "note " + std::to_string(i) + ": the quarterly plan was discussed with the team over coffee";
  if (i % 100 == 7) t += "\n<function_calls>\n<invoke name=\"search\">";
  return t;
}

// A store of `stored` memories written straight into a file database, with
// their scoring rows, as open would load them. Ages, importances and access
// counts vary so that every pass has work of each kind.
class BenchStore {
 public:
  explicit BenchStore(size_t stored) {
    std::string tmpl = (fs::temp_directory_path() / "kd-life-bench-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    auto opened = Keldarium::open((fs::path(dir_) / "bench.db").string(), kDim, std::nullopt);
    if (!opened.ok()) throw std::runtime_error(opened.error().display());
    engine_ = std::shared_ptr<Keldarium>(std::move(opened).value());
    prefill(stored);
  }
  ~BenchStore() {
    engine_.reset();
    fs::remove_all(dir_);
  }
  Keldarium& engine() { return *engine_; }

 private:
  void prefill(size_t stored) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<float> component(-1.0f, 1.0f);
    const double now = now_secs();
    std::vector<float> v(kDim);
    for (size_t done = 0; done < stored;) {
      std::vector<std::pair<std::string, ScoringRow>> rows;
      {
        ConnGuard c = engine_->conn();
        auto fill = sql::Savepoint::begin(*c, "bench_fill");
        check(fill, "begin");
        for (size_t n = 0; n < kPrefillChunk && done < stored; ++n, ++done) {
          for (float& x : v) x = component(rng);
          const std::string rid = "m" + std::to_string(1000000 + done);
          ScoringRow row;
          row.importance = done % 3 == 0 ? 0.9 + 0.0001 * static_cast<double>(done % 997)
                                          : 0.4 + 0.001 * static_cast<double>(done % 300);
          row.created_at = now - static_cast<double>(done % 400) * kDay;
          row.last_access = now - static_cast<double>(done % 120) * kDay;
          row.half_life = 604800.0;
          row.access_count = static_cast<int32_t>(done % 25);
          row.consolidation_status = "active";
          row.memory_type = "episodic";
          row.namespace_ = done % 2 ? "default" : "work";
          row.domain = "general";
          row.source = "user";
          row.certainty = 0.8;
          check(c->execute("INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, importance, "
                           "half_life, last_access, access_count, namespace) VALUES (?1, 'episodic', ?2, ?3, ?4, ?4, "
                           "?5, ?6, ?7, ?8, ?9)",
                           rid, memory_text(done), serialize_f32(v), row.created_at, row.importance, row.half_life,
                           row.last_access, static_cast<int64_t>(row.access_count), row.namespace_.str()),
                "insert memory");
          rows.emplace_back(rid, std::move(row));
        }
        check(fill->commit(), "commit");
      }
      engine_->scoring_cache().insert_many(std::move(rows));
    }
  }

  std::string dir_;
  std::shared_ptr<Keldarium> engine_;
};

// Runs one-row writes through the writer connection until stopped and keeps
// the worst latency seen.
class WriteProbe {
 public:
  explicit WriteProbe(Keldarium& engine) : engine_(engine) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const auto start = Clock::now();
        {
          ConnGuard c = engine_.conn();
          (void)c->execute("UPDATE memories SET access_count = access_count WHERE rid = ?1",
                           std::string("m1000000"));
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (ms > worst_ms_) worst_ms_ = ms;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  double stop() {
    stop_.store(true);
    thread_.join();
    return worst_ms_;
  }

 private:
  Keldarium& engine_;
  std::atomic<bool> stop_{false};
  double worst_ms_ = 0.0;
  std::thread thread_;
};

void run_pass(benchmark::State& state, const std::function<void(Keldarium&, size_t)>& pass) {
  const size_t stored = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const auto prefill_start = Clock::now();
    BenchStore store(stored);
    state.counters["prefill_s"] = std::chrono::duration<double>(Clock::now() - prefill_start).count();
    WriteProbe probe(store.engine());
    state.ResumeTiming();
    const auto start = Clock::now();
    pass(store.engine(), stored);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();
    state.counters["max_write_ms"] = probe.stop();
    state.counters["us_per_memory"] = secs * 1e6 / static_cast<double>(stored);
    state.ResumeTiming();
  }
}

void BM_Evict(benchmark::State& state) {
  run_pass(state, [](Keldarium& e, size_t stored) {
    auto archived = evict(e, stored - stored / 10);
    check(archived, "evict");
    if (archived->size() != stored / 10) throw std::runtime_error("evict archived a different count");
  });
}

void BM_Recalibrate(benchmark::State& state) {
  run_pass(state, [](Keldarium& e, size_t) { check(recalibrate_unused_importance(e, false), "recalibrate"); });
}

void BM_SessionDigest(benchmark::State& state) {
  run_pass(state, [](Keldarium& e, size_t) { check(session_digest(e, DigestConfig{}), "digest"); });
}

void BM_RepairDryRun(benchmark::State& state) {
  run_pass(state, [](Keldarium& e, size_t) { check(repair_tool_call_artifacts(e, true), "repair"); });
}

void BM_MaintenanceCycle(benchmark::State& state) {
  run_pass(state, [](Keldarium& e, size_t) {
    MaintenanceCycleReport report = run_maintenance_cycle(e, MaintenanceConfig{});
    if (!report.errors.empty()) throw std::runtime_error("maintenance cycle: " + report.errors.front());
  });
}

void BM_RecallAfterEvict(benchmark::State& state) {
  const size_t stored = static_cast<size_t>(state.range(0));
  const auto prefill_start = Clock::now();
  BenchStore store(stored);
  Keldarium& e = store.engine();
  check(e.rebuild_vec_index(), "index");
  check(evict(e, stored / 10), "evict");
  // As the engine opened again finds it: the archived vectors out of the
  // index, not only masked in front of it (no compactor runs here).
  check(e.rebuild_vec_index(), "index after evict");
  state.counters["prefill_s"] = std::chrono::duration<double>(Clock::now() - prefill_start).count();
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> component(-1.0f, 1.0f);
  std::vector<std::vector<float>> queries(16, std::vector<float>(kDim));
  for (auto& q : queries)
    for (float& x : q) x = component(rng);
  size_t next = 0;
  for (auto _ : state) {
    const std::vector<float>& q = queries[next++ % queries.size()];
    auto got = recall(e, q, 10, std::nullopt, std::nullopt, false, false, std::nullopt, true, std::nullopt,
                      std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    check(got, "recall");
    benchmark::DoNotOptimize(got->size());
  }
}

#define LIFECYCLE_BENCH(name) \
  BENCHMARK(name)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()

LIFECYCLE_BENCH(BM_Evict);
LIFECYCLE_BENCH(BM_Recalibrate);
LIFECYCLE_BENCH(BM_SessionDigest);
LIFECYCLE_BENCH(BM_RepairDryRun);
LIFECYCLE_BENCH(BM_MaintenanceCycle);
BENCHMARK(BM_RecallAfterEvict)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
