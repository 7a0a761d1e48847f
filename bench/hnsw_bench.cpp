// Cost of the vector index: the 64-bit distance kernel, building the HNSW
// index on one thread and on several, queries at several candidate-list sizes
// (with recall@10 against exact neighbours), folding 128 new vectors into an
// index of 10,000 and of 100,000 (and 128 copies of one vector into one of
// 10,000, with and without earlier copies), and sustained appends through the delta index with a compactor
// running.
//
// Data: when KELDARIUM_BENCH_DATA names a folder (written by
// compare_hnswlib.py) the vectors, queries and exact neighbours come from
// there, so that the peer runs on the same data; otherwise a fixed-seed
// mixture of Gaussian clusters is generated here, KELDARIUM_BENCH_N vectors
// (default 20,000) of dimension 384. KELDARIUM_BENCH_THREADS caps the threads
// of the parallel build (default 4).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vector/delta.hpp"
#include "vector/distance.hpp"
#include "vector/hnsw.hpp"

namespace {

using keldarium::DeltaIndex;
using keldarium::HnswIndex;

constexpr std::size_t kTopK = 10;
constexpr std::array<uint64_t, 4> kSeed = {0x9e3779b97f4a7c15ULL, 0xbf58476d1ce4e5b9ULL, 0x94d049bb133111ebULL,
                                          0x2545f4914f6cdd1dULL};

struct Data {
  std::size_t n = 0, dim = 0, nq = 0;
  std::vector<float> base;     // n * dim
  std::vector<float> queries;  // nq * dim
  std::vector<int32_t> truth;  // nq * kTopK, indices into base
  std::vector<std::string> rids;
  std::span<const float> vec(std::size_t i) const { return {base.data() + i * dim, dim}; }
  std::span<const float> query(std::size_t i) const { return {queries.data() + i * dim, dim}; }
};

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return static_cast<std::size_t>(std::strtoull(v, nullptr, 10));
}

template <typename T>
std::vector<T> read_file(const std::string& path, std::size_t count) {
  std::vector<T> out(count);
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count * sizeof(T)))) {
    std::fprintf(stderr, "cannot read %zu values from %s\n", count, path.c_str());
    std::exit(1);
  }
  return out;
}

void exact_truth(Data& d) {
  d.truth.assign(d.nq * kTopK, 0);
  std::vector<std::pair<double, int32_t>> all(d.n);
  for (std::size_t q = 0; q < d.nq; ++q) {
    for (std::size_t i = 0; i < d.n; ++i)
      all[i] = {keldarium::vec::cosine_distance(d.query(q), d.vec(i)), static_cast<int32_t>(i)};
    std::partial_sort(all.begin(), all.begin() + kTopK, all.end());
    for (std::size_t j = 0; j < kTopK; ++j) d.truth[q * kTopK + j] = all[j].second;
  }
}

const Data& data() {
  static const Data d = [] {
    Data d;
    if (const char* dir = std::getenv("KELDARIUM_BENCH_DATA"); dir && *dir) {
      std::ifstream meta(std::string(dir) + "/meta.txt");
      std::size_t k = 0;
      meta >> d.n >> d.dim >> d.nq >> k;
      if (!meta || k != kTopK) {
        std::fprintf(stderr, "bad meta.txt in %s\n", dir);
        std::exit(1);
      }
      d.base = read_file<float>(std::string(dir) + "/base.f32", d.n * d.dim);
      d.queries = read_file<float>(std::string(dir) + "/queries.f32", d.nq * d.dim);
      d.truth = read_file<int32_t>(std::string(dir) + "/truth.i32", d.nq * kTopK);
    } else {
      d.n = env_size("KELDARIUM_BENCH_N", 20000);
      d.dim = 384;
      d.nq = 200;
      std::mt19937_64 gen(42);
      std::normal_distribution<float> normal(0.0f, 1.0f);
      std::vector<float> centres(100 * d.dim);
      for (auto& x : centres) x = normal(gen);
      auto draw = [&](std::vector<float>& out, std::size_t count) {
        out.resize(count * d.dim);
        for (std::size_t i = 0; i < count; ++i) {
          const float* c = centres.data() + (gen() % 100) * d.dim;
          for (std::size_t j = 0; j < d.dim; ++j) out[i * d.dim + j] = c[j] + normal(gen);
        }
      };
      draw(d.base, d.n);
      draw(d.queries, d.nq);
      exact_truth(d);
    }
    d.rids.reserve(d.n);
    for (std::size_t i = 0; i < d.n; ++i) d.rids.push_back("mem-" + std::to_string(i));
    return d;
  }();
  return d;
}

std::size_t build_threads() { return std::max<std::size_t>(1, env_size("KELDARIUM_BENCH_THREADS", 4)); }

// The engine's indexes search with at least 200 candidates; these take their
// candidate-list size from the benchmark alone, so that the recall sweep can
// go below that floor to meet the peer at lower recall. The graph is the same.
constexpr std::size_t kBenchEfSearch = kTopK;

HnswIndex build(std::size_t count, std::size_t threads) {
  const Data& d = data();
  count = std::min(count, d.n);
  HnswIndex idx = HnswIndex::with_params_seeded(d.dim, 16, 200, kBenchEfSearch, kSeed);
  idx.insert_parallel(std::span(d.rids).first(count), std::span(d.base).first(count * d.dim), threads);
  return idx;
}

// Indexes over the first `count` vectors, built once on all build threads.
const HnswIndex& cached_index(std::size_t count) {
  static std::map<std::size_t, std::unique_ptr<HnswIndex>> cache;
  auto& slot = cache[count];
  if (!slot) slot = std::make_unique<HnswIndex>(build(count, build_threads()));
  return *slot;
}

void BM_DotKernel(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<float> a(n, 0.5f), b(n, 0.25f);
  const bool dispatched = state.range(1) != 0;
  for (auto _ : state) {
    double s = dispatched ? keldarium::vec::dot_f64(a.data(), b.data(), n)
                          : keldarium::vec::dot_f64_sequential(a.data(), b.data(), n);
    benchmark::DoNotOptimize(s);
  }
  state.SetLabel(dispatched ? keldarium::vec::dot_kernel_name() : "sequential");
}
BENCHMARK(BM_DotKernel)->Args({384, 1})->Args({384, 0})->Args({64, 1});

void BM_Build(benchmark::State& state) {
  const Data& d = data();
  std::size_t threads = state.range(0) == 0 ? build_threads() : static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    HnswIndex idx = build(d.n, threads);
    benchmark::DoNotOptimize(idx.live_count());
  }
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["vectors"] = static_cast<double>(d.n);
  state.counters["seconds"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate |
                                                                      benchmark::Counter::kInvert);
}
BENCHMARK(BM_Build)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Search(benchmark::State& state) {
  const Data& d = data();
  const HnswIndex& idx = cached_index(d.n);
  const std::size_t ef = static_cast<std::size_t>(state.range(0));
  std::vector<keldarium::HnswHit> hits;
  std::size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (std::size_t q = 0; q < d.nq; ++q) {
      idx.search_hits(d.query(q), kTopK, ef, hits);
      // Built from an empty index in data order: slot i holds vector i.
      const int32_t* t = d.truth.data() + q * kTopK;
      for (const auto& h : hits) found += std::count(t, t + kTopK, static_cast<int32_t>(h.slot));
    }
  }
  state.counters["ef"] = static_cast<double>(ef);
  state.counters["recall@10"] = static_cast<double>(found) / static_cast<double>(d.nq * kTopK);
  state.counters["qps"] = benchmark::Counter(static_cast<double>(state.iterations() * d.nq),
                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Search)
    ->Arg(10)->Arg(20)->Arg(40)->Arg(60)->Arg(100)->Arg(150)->Arg(200)->Arg(250)->Arg(300)->Arg(400)->Arg(500)->Arg(600)->Arg(800)->Arg(1000)->Arg(1200)->Arg(1600)
    ->Arg(2400)->Arg(3200)->Arg(4800)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// New vectors for appends: stored ones, slightly moved, under new rids.
std::vector<float> moved_vector(std::size_t i, std::mt19937& gen) {
  const Data& d = data();
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> v(d.vec(i % d.n).begin(), d.vec(i % d.n).end());
  for (auto& x : v) x += noise(gen);
  return v;
}

// Times compactions of `appends` vectors into `base`, each round on a fresh
// delta index over it; `next(round, i)` gives the i-th append's rid and
// vector. The delta index shares the base index's storage, as the
// compactor's copy shares the published one.
template <typename Next>
void time_compactions(benchmark::State& state, const HnswIndex& base, std::size_t appends, Next next) {
  uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto delta = DeltaIndex::from_cold_with_age(base, 256, 3600, 0);
    for (std::size_t i = 0; i < appends; ++i) {
      auto [rid, v] = next(round, i);
      if (!delta->append(rid, v, i + 1).ok()) std::abort();
    }
    ++round;
    state.ResumeTiming();
    auto applied = delta->compact();
    state.PauseTiming();
    if (!applied.ok() || *applied != appends) std::abort();
    delta.reset();
    state.ResumeTiming();
  }
}

void BM_Compact(benchmark::State& state) {
  const std::size_t stored = std::min<std::size_t>(static_cast<std::size_t>(state.range(0)), data().n);
  constexpr std::size_t kAppends = 128;
  const HnswIndex& base = cached_index(stored);
  std::mt19937 gen(7);
  time_compactions(state, base, kAppends, [&](uint64_t round, std::size_t i) {
    return std::pair("new-" + std::to_string(round) + "-" + std::to_string(i), moved_vector(gen(), gen));
  });
  state.counters["stored"] = static_cast<double>(stored);
}
BENCHMARK(BM_Compact)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The same with every appended vector one and the same (an agent recording
// one note again and again; the built-in embedder gives one text one
// vector): 128 copies under new rids folded into an index of 10,000, which
// holds the second argument's number of copies of that vector already (from
// earlier compactions of 128).
const HnswIndex& index_with_copies(std::size_t stored, std::size_t held, const std::vector<float>& note) {
  static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<HnswIndex>> cache;
  auto& slot = cache[{stored, held}];
  if (slot) return *slot;
  HnswIndex idx(cached_index(stored));
  std::vector<std::string> rids;
  for (std::size_t i = 0; i < held; ++i) rids.push_back("held-" + std::to_string(i));
  for (std::size_t first = 0; first < held; first += 128) {
    std::vector<HnswIndex::FoldItem> items;
    for (std::size_t i = first; i < std::min(held, first + 128); ++i) items.push_back({rids[i], note, false});
    idx.fold(items, build_threads());
  }
  slot = std::make_unique<HnswIndex>(std::move(idx));
  return *slot;
}

void BM_CompactCopies(benchmark::State& state) {
  const std::size_t stored = std::min<std::size_t>(static_cast<std::size_t>(state.range(0)), data().n);
  const std::size_t held = static_cast<std::size_t>(state.range(1));
  constexpr std::size_t kAppends = 128;
  std::mt19937 gen(7);
  const std::vector<float> note = moved_vector(gen(), gen);
  const HnswIndex& base = index_with_copies(stored, held, note);
  time_compactions(state, base, kAppends, [&](uint64_t round, std::size_t i) {
    return std::pair("copy-" + std::to_string(round) + "-" + std::to_string(i), note);
  });
  state.counters["stored"] = static_cast<double>(stored);
  state.counters["held_copies"] = static_cast<double>(held);
}
BENCHMARK(BM_CompactCopies)->Args({10000, 0})->Args({10000, 2048})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// What a compaction would cost if it copied the whole index: the copy itself
// (shared chunks) against taking sole ownership of every chunk.
void BM_CopyIndex(benchmark::State& state) {
  const std::size_t stored = std::min<std::size_t>(static_cast<std::size_t>(state.range(0)), data().n);
  const bool deep = state.range(1) != 0;
  const HnswIndex& base = cached_index(stored);
  for (auto _ : state) {
    HnswIndex copy(base);
    // Replacing a vector of every slot with itself writes to every vector
    // chunk, so each is copied once: the cost of a full copy.
    if (deep)
      for (uint32_t s = 0; s < copy.slot_count(); s += 64) {
        auto v = copy.vector_at(s);
        std::vector<float> same(v.begin(), v.end());
        copy.insert(copy.rid_at(s), same);
      }
    benchmark::DoNotOptimize(copy.live_count());
  }
  state.counters["stored"] = static_cast<double>(stored);
  state.SetLabel(deep ? "every vector chunk copied" : "shared copy");
}
BENCHMARK(BM_CopyIndex)->Args({10000, 0})->Args({100000, 0})->Args({10000, 1})->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// One writer appends through the delta index while a compactor folds it in
// (the compactor's loop: compact when due, then wait up to 250 ms for a
// wake-up); a refused append is retried after the retry-after interval.
// With the second argument 1 the compactor checks again before it waits, so
// a wake-up sent while it was compacting is not lost.
void BM_SustainedAppends(benchmark::State& state) {
  const Data& d = data();
  const std::size_t total = static_cast<std::size_t>(state.range(0));
  const bool recheck = state.range(1) != 0;
  std::size_t refusals = 0;
  std::size_t compactions = 0;
  std::mt19937 gen(11);
  std::vector<std::vector<float>> vectors;
  for (std::size_t i = 0; i < total; ++i) vectors.push_back(moved_vector(gen(), gen));
  for (auto _ : state) {
    state.PauseTiming();
    auto delta = DeltaIndex::from_cold_with_age(cached_index(d.n), 256, 60, 0);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> folded{0};
    std::thread compactor([&] {
      while (!stop) {
        if (delta->should_compact()) {
          auto n = delta->compact();
          if (n.ok() && *n > 0) ++compactions, folded += *n;
        }
        if (recheck && delta->should_compact()) continue;
        delta->wait_for_compaction_signal(std::chrono::milliseconds(250));
      }
    });
    state.ResumeTiming();
    for (std::size_t i = 0; i < total; ++i) {
      std::string rid = "stream-" + std::to_string(i);
      for (;;) {
        auto r = delta->append(rid, vectors[i], i + 1);
        if (r.ok()) break;
        ++refusals;
        std::this_thread::sleep_for(std::chrono::milliseconds(DeltaIndex::kRetryAfterMs));
      }
    }
    state.PauseTiming();
    stop = true;
    compactor.join();
    state.ResumeTiming();
  }
  state.counters["stored"] = static_cast<double>(d.n);
  state.counters["appends_per_s"] =
      benchmark::Counter(static_cast<double>(total * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["refusals"] = static_cast<double>(refusals);
  state.counters["compactions"] = static_cast<double>(compactions);
}
BENCHMARK(BM_SustainedAppends)->Args({5000, 0})->Args({5000, 1})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
