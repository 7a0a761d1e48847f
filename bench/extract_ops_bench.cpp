// The engine's side of one operation-exchange call as the Python method
// `extract_ops_since(limit=1000)` makes it: the writer connection locked,
// the first 1000 shippable operations read and their payloads parsed, the
// lock released. bench/python_rest_bench.py runs it on the same store file
// to tell the engine's time from the time the Python layer spends building
// the operation dicts.
//
//   KELDARIUM_BENCH_DB    the database file to open (read only here)
//   KELDARIUM_BENCH_DIM   its embedding dimension (default 384)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "distributed/replication.hpp"
#include "engine/mod.hpp"

namespace {

using keldarium::Keldarium;

Keldarium& engine() {
  static std::unique_ptr<Keldarium> opened = [] {
    const char* path = std::getenv("KELDARIUM_BENCH_DB");
    const char* dim = std::getenv("KELDARIUM_BENCH_DIM");
    auto result = Keldarium::open(path != nullptr ? path : ":memory:",
                                  dim != nullptr ? std::strtoull(dim, nullptr, 10) : 384, std::nullopt);
    if (!result.ok()) std::abort();
    return std::move(result).value();
  }();
  return *opened;
}

void BM_ExtractOpsSince1000(benchmark::State& state) {
  Keldarium& e = engine();
  size_t count = 0;
  for (auto _ : state) {
    auto conn = e.conn();
    auto ops = keldarium::replication::extract_ops_since(*conn, e.provider(), std::nullopt, std::nullopt,
                                                         std::nullopt, 1000);
    if (!ops.ok()) {
      state.SkipWithError(ops.error().display().c_str());
      return;
    }
    count = ops->size();
    benchmark::DoNotOptimize(ops);
  }
  state.counters["ops"] = static_cast<double>(count);
}
BENCHMARK(BM_ExtractOpsSince1000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
