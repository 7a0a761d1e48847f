// Cost of keeping a proposition's derived state current: the contest
// recompute after a claim changed (load, hash, counters, one upsert), the
// same call when nothing changed (load, hash, one read), and the mobility
// snapshot. Claims are inserted directly, half supports and half attacks,
// with shared lineages, source memories and validity windows so that every
// counter has work to do.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "engine/mod.hpp"
#include "engine/warrant.hpp"

namespace {

using namespace keldarium;

constexpr const char* kProposition = "p-bench";

std::unique_ptr<Keldarium> engine_with_claims(int64_t n) {
  auto opened = Keldarium::open(":memory:", 4, std::nullopt);
  if (!opened.ok()) return nullptr;
  std::unique_ptr<Keldarium> e = std::move(opened).value();
  ConnGuard c = e->conn();
  if (!c->execute("INSERT INTO propositions (proposition_id, src, rel_type, dst, namespace, created_at) VALUES "
                  "(?1, 'S', 'r', 'D', 'default', 0)",
                  kProposition)
           .ok()) {
    return nullptr;
  }
  for (int64_t i = 0; i < n; ++i) {
    std::string id = "c" + std::to_string(1000 + i);
    int polarity = (i % 2 == 0) ? 1 : -1;
    std::string extractor = "extractor_" + std::to_string(i % 3);
    std::string lineage = "[\"stage_" + std::to_string(i % 4) + "\",\"origin_" + std::to_string(i % 7) + "\"]";
    std::string memory = "m" + std::to_string(i % 5);
    double from = static_cast<double>(i * 10), to = static_cast<double>(i * 10 + 25);
    auto r = c->execute("INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at, polarity, extractor, "
                        "source_memory_rid, valid_from, valid_to, proposition_id, source_lineage) VALUES (?1, ?2, "
                        "'D', 'r', 0.8, 0, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                        id, "S" + std::to_string(i), polarity, extractor, memory, from, to, kProposition, lineage);
    if (!r.ok()) return nullptr;
  }
  return e;
}

// A full recompute: each iteration finds one claim's weight changed, as after
// a claim write, so the stored row is fresh but its hash is not.
void BM_ContestRecomputeChanged(benchmark::State& state) {
  auto e = engine_with_claims(state.range(0));
  if (!e) return state.SkipWithError("set-up failed");
  ConnGuard c = e->conn();
  bool flip = false;
  for (auto _ : state) {
    state.PauseTiming();
    flip = !flip;
    (void)c->execute("UPDATE claims SET weight = ?1 WHERE claim_id = 'c1000'", flip ? 0.9 : 0.8);
    state.ResumeTiming();
    auto s = compute_contest_state_conn(*c, kProposition, "default");
    if (!s.ok()) return state.SkipWithError(s.error().display().c_str());
    benchmark::DoNotOptimize(s->heuristic_flags);
  }
}
BENCHMARK(BM_ContestRecomputeChanged)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);

// The reuse path: nothing changed, nothing is written.
void BM_ContestRecomputeUnchanged(benchmark::State& state) {
  auto e = engine_with_claims(state.range(0));
  if (!e) return state.SkipWithError("set-up failed");
  ConnGuard c = e->conn();
  if (!compute_contest_state_conn(*c, kProposition, "default").ok()) return state.SkipWithError("first recompute");
  for (auto _ : state) {
    auto s = compute_contest_state_conn(*c, kProposition, "default");
    if (!s.ok()) return state.SkipWithError(s.error().display().c_str());
    benchmark::DoNotOptimize(s->heuristic_flags);
  }
}
BENCHMARK(BM_ContestRecomputeUnchanged)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);

// A new mobility snapshot per iteration (the table grows by one row each).
void BM_MobilityRecomputeChanged(benchmark::State& state) {
  auto e = engine_with_claims(state.range(0));
  if (!e) return state.SkipWithError("set-up failed");
  ConnGuard c = e->conn();
  bool flip = false;
  for (auto _ : state) {
    state.PauseTiming();
    flip = !flip;
    (void)c->execute("UPDATE claims SET weight = ?1 WHERE claim_id = 'c1000'", flip ? 0.9 : 0.8);
    state.ResumeTiming();
    auto m = compute_write_tier_mobility_conn(*c, kProposition, "default");
    if (!m.ok()) return state.SkipWithError(m.error().display().c_str());
    benchmark::DoNotOptimize(m->support_mass);
  }
}
BENCHMARK(BM_MobilityRecomputeChanged)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
