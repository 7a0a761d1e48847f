// Cost of the conflict passes on a file store, and how long each keeps other
// writers waiting. Stores are filled directly with SQL in one transaction:
// memories with vectors (dimension 32) linked to 1,000 entities, two log rows
// per memory as the write road leaves them, and single-valued relations with
// their "relate" operations.
//
//   BM_ScanConflicts/<memories>  `scan_conflicts` once the store's conflicts
//       are known (a first scan, outside the measurement, records them), so
//       the time is what each later scan, as the think cycle runs it, costs.
//
//   BM_ScanRelations/<relates>  the same scan on 10,000 memories with
//       <relates> "relate" operations logged (half as many subjects, each with
//       two objects of "lives_in"): what the relation detector adds as the
//       relations grow.
//
//   BM_Burndown/<conflicts>  `auto_resolve_conflicts` over <conflicts> open,
//       eligible conflicts between distinct pairs of 20,000 memories: each
//       resolution forgets the older memory, updates the conflict and logs.
//       Counter `per_conflict_ms`.
//
// Every benchmark runs a one-row write loop on another thread while it is
// measured (a write through the writer mutex every 200 µs); `max_write_ms` is
// that loop's worst latency, which bounds the longest time the pass held the
// writer mutex in one stretch.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/blob.hpp"
#include "distributed/conflict_scan.hpp"
#include "engine/conflict.hpp"
#include "engine/conflict_resolve.hpp"
#include "engine/mod.hpp"

namespace {

using namespace keldarium;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uint64_t kDim = 32;
constexpr int64_t kEntities = 1000;
constexpr int64_t kBaseRelates = 200;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kd-conflict-bench-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// A vector near one of a few directions, so that members of one entity are
// close in meaning without being copies.
Bytes vector_blob(int64_t i) {
  std::vector<float> v(kDim, 0.0f);
  v[static_cast<size_t>(i % 4)] = 2.0f;
  v[4 + static_cast<size_t>(i % (kDim - 4))] = 1.0f;
  return serialize_f32(v);
}

struct Store {
  TempDir dir;
  std::unique_ptr<Keldarium> engine;
};

// `memories` memories linked to the entities, `relates` relation rows with
// their operations, and two log rows per memory.
std::unique_ptr<Store> make_store(int64_t memories, int64_t relates) {
  auto s = std::make_unique<Store>();
  auto opened = Keldarium::open(s->dir.file("bench.db"), kDim, std::nullopt);
  if (!opened.ok()) return nullptr;
  s->engine = std::move(opened).value();
  Keldarium& e = *s->engine;
  ConnGuard c = e.conn();
  auto fill = sql::Savepoint::begin(*c, "bench_fill");
  if (!fill.ok()) return nullptr;
  int64_t op = 0;
  auto log_row = [&](const char* type, const std::string& target, const std::string& payload) {
    ++op;
    HLC stamp{static_cast<uint64_t>(1'000'000 + op), 0, 1};
    auto bytes = stamp.to_bytes();
    return c->execute("INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, hlc) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                      "op" + std::to_string(op), type, static_cast<double>(op), target, payload, ByteView(bytes))
        .ok();
  };
  for (int64_t i = 0; i < kEntities; ++i) {
    if (!c->execute("INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES (?1, 'concept', 0, 0)",
                    "E" + std::to_string(i))
             .ok()) {
      return nullptr;
    }
  }
  for (int64_t i = 0; i < memories; ++i) {
    const std::string rid = "m" + std::to_string(1'000'000 + i);
    const std::string entity = "E" + std::to_string(i % kEntities);
    const std::string text = "note " + std::to_string(i) + " about " + entity + " and plan " + std::to_string(i % 97);
    const double t = 1.0e9 + static_cast<double>(i);
    if (!c->execute("INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, importance, half_life, "
                    "last_access, access_count, valence, consolidation_status, metadata, namespace, certainty, "
                    "domain, source) VALUES (?1, 'episodic', ?2, ?3, ?4, ?4, 0.5, 604800.0, ?4, 0, 0.0, 'active', "
                    "'{}', 'default', 0.8, 'general', 'user')",
                    rid, text, vector_blob(i), t)
             .ok() ||
        !c->execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)", rid, entity).ok() ||
        !log_row("record", rid, "{\"text\":\"" + text + "\"}") ||
        !log_row("materialize_record_post", rid, "{}")) {
      return nullptr;
    }
  }
  for (int64_t i = 0; i < relates; ++i) {
    const std::string src = "S" + std::to_string(i / 2);
    const std::string dst = "city" + std::to_string(i % 2);
    const std::string memory = "m" + std::to_string(1'000'000 + (i % std::max<int64_t>(memories, 1)));
    if (!c->execute("INSERT INTO claims (claim_id, src, dst, rel_type, created_at) VALUES (?1, ?2, ?3, 'lives_in', 0)",
                    "c" + std::to_string(i), src, dst)
             .ok() ||
        !log_row("relate", memory, "{\"dst\":\"" + dst + "\",\"rel_type\":\"lives_in\",\"src\":\"" + src + "\"}")) {
      return nullptr;
    }
  }
  if (!fill->commit().ok()) return nullptr;
  return s;
}

// One-row writes through the writer mutex on another thread for as long as it
// lives; `worst_ms` is the slowest one.
class WriteProbe {
 public:
  explicit WriteProbe(Keldarium& e) : thread_([this, &e] { run(e); }) {}
  ~WriteProbe() { stop(); }
  double stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return worst_ms_;
  }

 private:
  void run(Keldarium& e) {
    int64_t i = 0;
    while (!stop_) {
      auto t0 = Clock::now();
      {
        ConnGuard c = e.conn();
        (void)c->execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('bench_probe', ?1)", std::to_string(++i));
      }
      worst_ms_ = std::max(worst_ms_, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::atomic<bool> stop_{false};
  double worst_ms_ = 0.0;
  std::thread thread_;
};

void scan_steady(benchmark::State& state, int64_t memories, int64_t relates) {
  auto s = make_store(memories, relates);
  if (!s) return state.SkipWithError("set-up failed");
  Keldarium& e = *s->engine;
  auto first = conflict::scan_conflicts(e);
  if (!first.ok()) return state.SkipWithError(first.error().display().c_str());
  state.counters["recorded_first"] = static_cast<double>(first->size());
  WriteProbe probe(e);
  for (auto _ : state) {
    auto found = conflict::scan_conflicts(e);
    if (!found.ok()) return state.SkipWithError(found.error().display().c_str());
    benchmark::DoNotOptimize(found->size());
  }
  state.counters["max_write_ms"] = probe.stop();
}

void BM_ScanConflicts(benchmark::State& state) { scan_steady(state, state.range(0), kBaseRelates); }
BENCHMARK(BM_ScanConflicts)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScanRelations(benchmark::State& state) { scan_steady(state, 10'000, state.range(0)); }
BENCHMARK(BM_ScanRelations)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Burndown(benchmark::State& state) {
  const int64_t conflicts = state.range(0);
  double total_s = 0.0;
  double worst_ms = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = make_store(20'000, 0);
    if (!s) return state.SkipWithError("set-up failed");
    Keldarium& e = *s->engine;
    {
      ConnGuard c = e.conn();
      auto fill = sql::Savepoint::begin(*c, "bench_fill");
      if (!fill.ok()) return;
      for (int64_t i = 0; i < conflicts; ++i) {
        const std::string a = "m" + std::to_string(1'000'000 + 2 * i);
        const std::string b = "m" + std::to_string(1'000'000 + 2 * i + 1);
        auto bytes = e.clock().tick().to_bytes();
        (void)c->execute("INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, memory_b, "
                         "detected_at, detected_by, detection_reason, hlc, origin_actor) "
                         "VALUES (?1, 'minor', 'low', 'open', ?2, ?3, ?4, 'bench', 'r', ?5, 'bench')",
                         "k" + std::to_string(i), a, b, static_cast<double>(i), ByteView(bytes));
      }
      (void)fill->commit();
    }
    WriteProbe probe(e);
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto report = auto_resolve_conflicts(e, false);
    total_s += std::chrono::duration<double>(Clock::now() - t0).count();
    state.PauseTiming();
    worst_ms = std::max(worst_ms, probe.stop());
    if (!report.ok()) return state.SkipWithError(report.error().display().c_str());
    if (report->auto_resolved != static_cast<uint64_t>(conflicts)) return state.SkipWithError("not all resolved");
    s.reset();
    state.ResumeTiming();
  }
  state.counters["per_conflict_ms"] =
      total_s * 1000.0 / static_cast<double>(conflicts * static_cast<int64_t>(state.iterations()));
  state.counters["max_write_ms"] = worst_ms;
}
BENCHMARK(BM_Burndown)->Arg(1'000)->Arg(10'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
