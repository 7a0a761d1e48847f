// Opening a store of 100,000 memories (384-dimension vectors written directly
// with SQL), with the time of each step of open reported as counters taken
// from the engine's own spans.
//
//   make bench && ./build-bench/bench/open_bench --benchmark_min_time=1x
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>

#include "base/blob.hpp"
#include "base/diag.hpp"
#include "engine/mod.hpp"
#include "id.hpp"

namespace {

using namespace keldarium;
namespace fs = std::filesystem;

constexpr size_t kMemories = 100000;
constexpr size_t kDim = 384;

// Start times are kept per span name and each exit adds its elapsed time to that name's total, so
// total_ms sums over repeated opens. The mutex guards both maps.
struct SpanTimer : diag::Sink {
  std::mutex mu;
  std::map<std::string, std::chrono::steady_clock::time_point> open;
  std::map<std::string, double> total_ms;
  void event(const diag::Event&) override {}
  void span_enter(std::string_view, std::string_view name) override {
    std::lock_guard<std::mutex> l(mu);
    open[std::string(name)] = std::chrono::steady_clock::now();
  }
  void span_exit(std::string_view, std::string_view name) override {
    std::lock_guard<std::mutex> l(mu);
    auto it = open.find(std::string(name));
    // An exit whose entry this sink never saw has no start time and is dropped.
    if (it == open.end()) return;
    total_ms[it->first] += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - it->second).count();
  }
};

// The static initializer fills the database on the first call only; later calls return the same
// path. Its engine goes out of scope before the path is returned.
const std::string& store_path() {
  static std::string path = [] {
    std::string p = (fs::temp_directory_path() / ("kd-open-bench-" + std::to_string(getpid()) + ".db")).string();
    auto e = Keldarium::open(p, kDim, std::nullopt);
    if (!e.ok()) std::abort();
    // The fixed seed gives the same vectors on every run.
    std::mt19937 rng(42);
    std::normal_distribution<float> gauss;
    auto c = (*e)->conn();
    // One savepoint spans all the inserts, so they are committed together instead of row by row.
    auto fill = sql::Savepoint::begin(*c, "bench_fill");
    std::vector<float> v(kDim);
    for (size_t i = 0; i < kMemories; ++i) {
      for (auto& x : v) x = gauss(rng);
      (void)c->execute(
          "INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access, namespace) "
          "VALUES (?1, ?2, ?3, 1.0, 1.0, 1.0, 'default')",
          new_id(), "memory number " + std::to_string(i), serialize_f32(v));
    }
    if (fill.ok()) (void)fill->commit();
    return p;
  }();
  return path;
}

void BM_Open100k(benchmark::State& state) {
  // Must come before set_sink, or the spans of the filling open would be added to the totals.
  const std::string& path = store_path();
  auto timer = std::make_shared<SpanTimer>();
  diag::set_sink(timer, diag::Level::Warn);
  for (auto _ : state) {
    auto e = Keldarium::open(path, kDim, std::nullopt);
    if (!e.ok()) state.SkipWithError(e.error().display().c_str());
    // The engine is destroyed at the end of each pass, inside the timed loop.
    benchmark::DoNotOptimize(e);
  }
  diag::set_sink(nullptr);
  // Totals become means per open: 600 ms over 3 iterations is reported as 200.
  for (auto& [name, ms] : timer->total_ms) state.counters[name + "_ms"] = ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Open100k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
