// Cost of the per-operation primitives every write pays: a new id and a clock stamp.
#include <benchmark/benchmark.h>

#include "base/hlc.hpp"
#include "id.hpp"

static void BM_NewId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(keldarium::new_id());
}
BENCHMARK(BM_NewId);

static void BM_HlcTick(benchmark::State& state) {
  keldarium::HlcClock clock(1);
  for (auto _ : state) benchmark::DoNotOptimize(clock.tick());
}
BENCHMARK(BM_HlcTick);
