// Cost of tying the scoring cache's slot column to a newly published cold
// index, as the first recall after a compaction does: the cache holds a row
// for every one of 100,000 indexed vectors (dimension 384), writers add 256
// rows and vectors, the compactor folds those into a copy of the index and
// publishes it, and the cache is attached to the copy. Timed: the attach
// alone. For comparison, the same after two compactions between attaches,
// where the cache cannot follow the change and passes over every row.
//
// KELDARIUM_BENCH_N overrides the store size, KELDARIUM_BENCH_THREADS the
// threads that build the first index (default 4).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/cache.hpp"
#include "vector/delta.hpp"
#include "vector/hnsw.hpp"

namespace {

using namespace keldarium;

constexpr std::size_t kDim = 384;
constexpr std::size_t kBatch = 256;
constexpr std::size_t kMaxDelta = 1 << 16;

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return static_cast<std::size_t>(std::strtoull(v, nullptr, 10));
}

ScoringRow bench_row(double importance) {
  ScoringRow r;
  r.created_at = 1000.0;
  r.importance = importance;
  r.consolidation_status = "active";
  r.memory_type = "episodic";
  r.namespace_ = "default";
  r.domain = "general";
  r.source = "user";
  return r;
}

// A store whose cache is attached to its delta index's cold index.
struct Store {
  std::shared_ptr<DeltaIndex> delta;
  ScoringCache cache;
  std::mt19937_64 rng{42};
  std::size_t next_rid = 0;
  uint64_t seq = 0;

  std::vector<float> random_vectors(std::size_t n) {
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> out(n * kDim);
    for (float& x : out) x = g(rng);
    return out;
  }

  Store() {
    std::size_t n = env_size("KELDARIUM_BENCH_N", 100'000);
    std::vector<std::string> rids(n);
    for (std::string& rid : rids) rid = "m" + std::to_string(next_rid++);
    // A small construction list: the graph's quality does not matter here,
    // only the number of slots and rows.
    HnswIndex index = HnswIndex::with_params_seeded(kDim, 16, 40, 40, {1, 2, 3, 4});
    index.insert_parallel(rids, random_vectors(n), env_size("KELDARIUM_BENCH_THREADS", 4));
    delta = DeltaIndex::from_cold_with_age(std::move(index), kMaxDelta, 3600, 0);
    ScoringMap rows;
    for (std::size_t i = 0; i < n; ++i) rows[rids[i]] = bench_row(0.3 + 0.5 * static_cast<double>(i % 7) / 7.0);
    cache.reset(std::move(rows));
    cache.attach_index(delta->cold());
  }

  // Writers record kBatch memories (rows in the cache, vectors in the
  // buffer), then the compactor publishes them.
  void compaction() {
    std::vector<float> v = random_vectors(kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) {
      std::string rid = "m" + std::to_string(next_rid++);
      cache.insert(rid, bench_row(0.5));
      if (!delta->append(rid, std::span<const float>(v).subspan(i * kDim, kDim), ++seq)) std::abort();
    }
    if (!delta->compact()) std::abort();
  }
};

Store& store() {
  static Store* s = new Store();
  return *s;
}

double attach_seconds(Store& s) {
  auto cold = s.delta->cold();
  auto start = std::chrono::steady_clock::now();
  s.cache.attach_index(cold);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_AttachAfterCompaction(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    s.compaction();
    state.SetIterationTime(attach_seconds(s));
  }
  state.counters["rows"] = static_cast<double>(s.cache.size());
}
BENCHMARK(BM_AttachAfterCompaction)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_AttachAfterTwoCompactions(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    s.compaction();
    s.compaction();
    state.SetIterationTime(attach_seconds(s));
  }
  state.counters["rows"] = static_cast<double>(s.cache.size());
}
BENCHMARK(BM_AttachAfterTwoCompactions)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
