// Cost of the cognition passes on stores of 384-dimension vectors that fall
// into clusters (groups of four near one random direction, cosine about 0.9
// inside a group), written straight into a database file with SQL and then
// opened, so the vector index is built as it is for a host. Memories are
// spread over six domains and 90 days, each names the entity of its group,
// and a tenth of the texts state an attribute ("project N is blocked").
//
//   BM_Think/<n>/<mining>  one think cycle with the default settings
//       (consolidation limit 5), pattern mining off (0) or on (1). Counter
//       `think_ms`.
//   BM_MiningProbe/<n>  one mining run while a probe thread takes the writer
//       connection every millisecond; `probe_max_wait_ms` is the longest the
//       probe waited, `probe_takes` how often it got it.
//   BM_Consolidate/<limit>  one consolidation pass over a fresh store of
//       <limit> candidates; `us_per_candidate`. The store is rebuilt outside
//       the measurement for every iteration, since the pass consumes it;
//       the delta index is sized to hold every summary, as no compactor runs.
//   BM_DerivePersonality/<n>  one personality derivation.
//   BM_AttributePass/<n>  one attribute-claim pass (the 500 newest memories);
//       `oplog_rows_per_run` counts the operations it adds.
//
//   ./build-bench/bench/cognition_bench --benchmark_filter='/10000'
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/blob.hpp"
#include "cognition/attributes.hpp"
#include "cognition/consolidation.hpp"
#include "cognition/patterns.hpp"
#include "cognition/personality.hpp"
#include "cognition/think.hpp"
#include "engine/mod.hpp"
#include "time.hpp"

namespace {

using namespace keldarium;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kDim = 384;
constexpr size_t kGroupSize = 4;
constexpr float kNoise = 0.022f;  // per component; gives cosine ≈ 0.9 to the centre
constexpr double kSpreadSecs = 90.0 * 86400.0;
const char* const kDomains[] = {"general", "work", "home", "health", "travel", "finance"};

template <typename T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) throw std::runtime_error(std::string(what) + ": " + r.error().display());
  return std::move(r).value();
}

void must(Status s, const char* what) {
  if (!s.ok()) throw std::runtime_error(std::string(what) + ": " + s.error().display());
}

std::string temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "kd-cognition-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

// Writes n memories into the open engine's file. `spread` puts the groups
// over 90 days; without it every memory is from the last hour, so that
// consolidation's seven-day window holds all of them.
void fill(Keldarium& e, size_t n, bool spread, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  const double now = now_secs();
  ConnGuard c = e.conn();
  sql::Savepoint fill = must(sql::Savepoint::begin(*c, "bench_fill"), "begin");
  std::vector<float> centre(kDim), v(kDim);
  for (size_t i = 0; i < n; ++i) {
    const size_t group = i / kGroupSize;
    if (i % kGroupSize == 0) {
      double norm = 0;
      for (float& x : centre) {
        x = gauss(rng);
        norm += static_cast<double>(x) * x;
      }
      for (float& x : centre) x = static_cast<float>(x / std::sqrt(norm));
    }
    for (size_t d = 0; d < kDim; ++d) v[d] = centre[d] + kNoise * gauss(rng);
    char rid[32];
    std::snprintf(rid, sizeof rid, "mem-%08zu", i);
    std::string text = "note " + std::to_string(i) + " about topic " + std::to_string(group);
    if (i % 10 == 0) text += ". Project " + std::to_string(group % 50) + (i % 20 == 0 ? " is blocked" : " was on track");
    const double created = spread ? now - static_cast<double>(group % 2000) / 2000.0 * kSpreadSecs - (i % kGroupSize)
                                  : now - static_cast<double>(i % 3600);
    const char* domain = kDomains[group % 6];
    must(c->execute("INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access, importance, "
                    "valence, domain) VALUES (?1, ?2, ?3, ?4, ?4, ?4, ?5, ?6, ?7)",
                    std::string(rid), text, serialize_f32(v), created, 0.3 + 0.1 * static_cast<double>(i % 5),
                    (group % 3 == 0 ? 0.4 : -0.1), std::string(domain)),
         "insert memory");
    must(c->execute("INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)", std::string(rid),
                    "entity " + std::to_string(group % 500)),
         "insert link");
  }
  for (size_t k = 0; k < 500 && k * kGroupSize < n; ++k) {
    must(c->execute("INSERT OR IGNORE INTO entities (name, first_seen, last_seen, mention_count) VALUES (?1, ?2, ?2, ?3)",
                    "entity " + std::to_string(k), now, static_cast<int64_t>(n / 500 + 1)),
         "insert entity");
  }
  must(fill.commit(), "commit");
}

// One store per size, built once and opened again for each benchmark.
struct Store {
  std::string dir, path;
};

const Store& store_of(size_t n) {
  static std::map<size_t, Store> stores;
  auto it = stores.find(n);
  if (it != stores.end()) return it->second;
  Store s;
  s.dir = temp_dir();
  s.path = (fs::path(s.dir) / "m.db").string();
  {
    auto e = must(Keldarium::open(s.path, kDim, std::nullopt), "open for loading");
    fill(*e, n, true, n);
    must(Keldarium::close(std::move(e)), "close");
  }
  return stores.emplace(n, s).first->second;
}

// A copy of the store, so that the passes that write leave the original.
std::unique_ptr<Keldarium> open_copy(size_t n, const std::string& into) {
  const Store& s = store_of(n);
  fs::copy_file(s.path, into, fs::copy_options::overwrite_existing);
  return must(Keldarium::open(into, kDim, std::nullopt), "open copy");
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void BM_Think(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string dir = temp_dir();
  auto e = open_copy(n, (fs::path(dir) / "t.db").string());
  ThinkConfig config;
  config.run_pattern_mining = state.range(1) != 0;
  double total_ms = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(must(think(*e, config), "think"));
    total_ms += ms_since(t0);
  }
  state.counters["think_ms"] = total_ms / static_cast<double>(state.iterations());
  e.reset();
  fs::remove_all(dir);
}

void BM_MiningProbe(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string dir = temp_dir();
  auto e = open_copy(n, (fs::path(dir) / "p.db").string());
  double longest = 0, takes = 0;
  for (auto _ : state) {
    std::atomic<bool> running{true};
    double worst = 0;
    uint64_t got = 0;
    std::thread probe([&] {
      while (running.load()) {
        auto t0 = Clock::now();
        { ConnGuard c = e->conn(); }
        worst = std::max(worst, ms_since(t0));
        ++got;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    benchmark::DoNotOptimize(must(patterns::mine_patterns(*e, PatternMiningConfig{}), "mine"));
    running = false;
    probe.join();
    longest = std::max(longest, worst);
    takes += static_cast<double>(got);
  }
  state.counters["probe_max_wait_ms"] = longest;
  state.counters["probe_takes"] = takes / static_cast<double>(state.iterations());
  e.reset();
  fs::remove_all(dir);
}

// Each miner alone, for where a mining run's time (and the probe's wait)
// goes: milliseconds per miner as counters.
void BM_Miners(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string dir = temp_dir();
  auto e = open_copy(n, (fs::path(dir) / "m.db").string());
  const PatternMiningConfig cfg;
  using Miner = std::function<Result<std::vector<RawPattern>>()>;
  const std::pair<const char*, Miner> miners[] = {
      {"co_occurrence_ms", [&] { return patterns::mine_co_occurrence(*e, cfg.co_occurrence_min_shared); }},
      {"temporal_ms", [&] { return patterns::mine_temporal_clusters(*e, cfg.temporal_min_events); }},
      {"valence_ms", [&] { return patterns::mine_valence_trend(*e, cfg.valence_shift_threshold); }},
      {"topic_ms", [&] { return patterns::mine_topic_clusters(*e, cfg.topic_sim_threshold, cfg.topic_window_days); }},
      {"hub_ms", [&] { return patterns::mine_entity_hubs(*e, cfg.hub_min_degree); }},
      {"cross_domain_ms", [&] { return patterns::mine_cross_domain_patterns(*e, cfg); }},
      {"bridge_ms", [&] { return patterns::mine_entity_bridges(*e, cfg.bridge_min_domains, cfg.bridge_min_mentions); }},
  };
  std::map<std::string, double> total;
  for (auto _ : state) {
    for (const auto& [name, run] : miners) {
      auto t0 = Clock::now();
      benchmark::DoNotOptimize(must(run(), name));
      total[name] += ms_since(t0);
    }
  }
  for (const auto& [name, ms] : total) state.counters[name] = ms / static_cast<double>(state.iterations());
  e.reset();
  fs::remove_all(dir);
}

void BM_Consolidate(benchmark::State& state) {
  const size_t limit = static_cast<size_t>(state.range(0));
  const std::string dir = temp_dir();
  // No compactor runs here, so the delta index must hold every summary.
  setenv("KELDARIUM_DELTA_MAX", "1000000", 1);
  double total_ms = 0;
  uint64_t clusters = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = (fs::path(dir) / ("c" + std::to_string(round++) + ".db")).string();
    auto e = must(Keldarium::open(path, kDim, std::nullopt), "open");
    fill(*e, limit, false, 7 + limit);
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto out = must(consolidate::consolidate(*e, 0.6, 7.0, 2, limit, true, false), "consolidate");
    total_ms += ms_since(t0);
    clusters += out.size();
    state.PauseTiming();
    e.reset();
    fs::remove(path);
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["us_per_candidate"] = total_ms * 1000.0 / runs / static_cast<double>(limit);
  state.counters["clusters"] = static_cast<double>(clusters) / runs;
  fs::remove_all(dir);
}

void BM_DerivePersonality(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string dir = temp_dir();
  auto e = open_copy(n, (fs::path(dir) / "d.db").string());
  for (auto _ : state) benchmark::DoNotOptimize(must(personality::derive_personality(*e), "derive"));
  e.reset();
  fs::remove_all(dir);
}

int64_t oplog_rows(Keldarium& e) {
  ConnGuard c = e.conn();
  return must(c->query_row("SELECT COUNT(*) FROM oplog", [](const sql::Stmt& s) { return s.get_int(0); }), "count");
}

void BM_AttributePass(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string dir = temp_dir();
  auto e = open_copy(n, (fs::path(dir) / "a.db").string());
  int64_t added = 0;
  uint64_t claims = 0;
  for (auto _ : state) {
    const int64_t before = oplog_rows(*e);
    claims += must(ingest_attribute_claims(*e), "attribute pass");
    state.PauseTiming();
    added += oplog_rows(*e) - before;
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["oplog_rows_per_run"] = static_cast<double>(added) / runs;
  state.counters["claims_per_run"] = static_cast<double>(claims) / runs;
  e.reset();
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_Think)->ArgsProduct({{10000, 100000}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MiningProbe)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Miners)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Consolidate)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DerivePersonality)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttributePass)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
