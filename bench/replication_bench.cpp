// Cost of bringing an empty engine up to date from a full one: engine A holds
// 10k or 100k memories (recorded in batches, with a few relations first so
// that the receiver has entity names to link), and a host moves A's log into
// an empty file engine B in pages of 1,000, setting B's watermark after each
// page. The source is built with `record_batch`, its pending entity pass run
// in between, as its workers would.
//
// Reported per size: operations applied per second and microseconds per
// operation (compare the sizes to read how the catch-up scales), extraction
// and application time of the first page and of a deep one (the page at nine
// tenths of the log), the longest time a probe thread had to wait for B's
// writer while pages were applied, and the share of the entity backfill that
// follows each page. The backfill share is measured by running the backfill
// once more, untimed, after each page: the repeat finds the same names and
// memories as the call inside `apply_ops`, and its links are already there.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "distributed/replication.hpp"
#include "engine/batch.hpp"
#include "engine/env.hpp"
#include "engine/graph_ops.hpp"
#include "engine/materializer.hpp"
#include "engine/mod.hpp"
#include "engine/record.hpp"

namespace {

using namespace keldarium;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kDim = 16;
constexpr uint64_t kPage = 1000;
constexpr size_t kBatch = 1000;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The run's folder and the source engines kept for the run.
struct BenchFiles {
  fs::path dir = fs::temp_directory_path() / ("kd-replication-bench-" + std::to_string(::getpid()));
  std::map<int64_t, std::unique_ptr<Keldarium>> sources;
  int receivers = 0;
  BenchFiles() { fs::create_directories(dir); }
  ~BenchFiles() {
    sources.clear();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

BenchFiles& files() {
  static BenchFiles f;
  return f;
}

// The source holds every vector in its delta buffer (no compactor runs here).
std::unique_ptr<Keldarium> open_file(const std::string& name) {
  setenv(kEnvDeltaMax, "1000000", 1);
  setenv(kEnvMaxDirtyAgeSecs, "1000000", 1);
  auto e = Keldarium::open((files().dir / name).string(), kDim, std::nullopt);
  unsetenv(kEnvDeltaMax);
  unsetenv(kEnvMaxDirtyAgeSecs);
  if (!e.ok()) return nullptr;
  return std::move(e).value();
}

Keldarium* source(int64_t n) {
  auto& kept = files().sources[n];
  if (kept) return kept.get();
  kept = open_file("a" + std::to_string(n) + ".db");
  if (!kept) return nullptr;
  static const char* kNames[] = {"Alice", "Bob", "Paris", "Acme", "Rome", "Oslo", "Lena", "Tokyo"};
  for (int i = 0; i < 8; ++i) {
    if (auto r = relate(*kept, kNames[i], kNames[(i + 3) % 8], "knows", 0.5); !r.ok()) {
      fprintf(stderr, "relate: %s\n", r.error().display().c_str());
      return nullptr;
    }
  }
  static const char* kWords[] = {"meeting", "notes", "garden", "river", "budget", "travel", "music", "code"};
  std::vector<RecordInput> batch;
  for (int64_t i = 0; i < n; ++i) {
    RecordInput in;
    in.text = std::string("entry ") + std::to_string(i) + " " + kWords[i % 8] + " with " + kNames[(i / 8) % 8] +
              " " + kWords[(i / 64) % 8];
    in.embedding.assign(kDim, 0.01f);
    in.embedding[static_cast<size_t>(i) % kDim] = 1.0f;
    in.metadata = {{"i", i}};
    batch.push_back(std::move(in));
    if (batch.size() == kBatch || i + 1 == n) {
      if (auto r = record_batch(*kept, batch); !r.ok()) {
        fprintf(stderr, "record_batch: %s\n", r.error().display().c_str());
        return nullptr;
      }
      // The entity pass that the workers would run, so that the pending
      // operations stay under their cap.
      for (;;) {
        auto done = apply_pending_ops_once(*kept, 2000);
        if (!done.ok() || *done == 0) break;
      }
      batch.clear();
    }
  }
  return kept.get();
}

// Takes B's writer again and again, keeping the longest wait.
class WriterProbe {
 public:
  explicit WriterProbe(Keldarium& e) : thread_([this, &e] {
      while (!stop_.load()) {
        const auto t0 = Clock::now();
        { auto c = e.conn(); }
        longest_ = std::max(longest_, ms_since(t0));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }) {}
  double finish() {
    stop_ = true;
    thread_.join();
    return longest_;
  }

 private:
  std::atomic<bool> stop_{false};
  double longest_ = 0.0;
  std::thread thread_;
};

void BM_CatchUpEmptyReceiver(benchmark::State& state) {
  const int64_t n = state.range(0);
  Keldarium* a = source(n);
  if (!a) {
    state.SkipWithError("could not build the source engine");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto b = open_file("b" + std::to_string(++files().receivers) + ".db");
    if (!b) {
      state.SkipWithError("could not open the receiver");
      return;
    }
    std::vector<double> extract_ms, apply_ms;
    double backfill_ms = 0.0;
    uint64_t applied = 0;
    std::optional<Bytes> since_hlc;
    std::optional<std::string> since_id;
    WriterProbe probe(*b);
    state.ResumeTiming();
    for (;;) {
      auto t0 = Clock::now();
      std::vector<replication::OplogEntry> page;
      {
        auto c = a->conn();
        auto r = replication::extract_ops_since(*c, a->provider(), since_hlc, since_id, std::nullopt, kPage);
        if (!r.ok()) {
          state.SkipWithError(r.error().display().c_str());
          break;
        }
        page = std::move(*r);
      }
      extract_ms.push_back(ms_since(t0));
      if (page.empty()) break;
      t0 = Clock::now();
      auto r = replication::apply_ops(*b, page);
      if (!r.ok()) {
        state.SkipWithError(r.error().display().c_str());
        break;
      }
      applied += r->ops_applied;
      {
        auto c = b->conn();
        if (!replication::set_peer_watermark(*c, a->actor_id(), ByteView(page.back().hlc), page.back().op_id).ok()) {
          state.SkipWithError("watermark");
          break;
        }
      }
      apply_ms.push_back(ms_since(t0));
      since_hlc = page.back().hlc;
      since_id = page.back().op_id;

      state.PauseTiming();
      t0 = Clock::now();
      (void)backfill_memory_entities(*b);
      backfill_ms += ms_since(t0);
      state.ResumeTiming();
    }
    state.PauseTiming();
    const double wait = probe.finish();
    double total = 0.0;
    for (double x : extract_ms) total += x;
    for (double x : apply_ms) total += x;
    const size_t deep = apply_ms.empty() ? 0 : apply_ms.size() * 9 / 10;
    state.counters["ops"] = static_cast<double>(applied);
    state.counters["ops_per_s"] = static_cast<double>(applied) / (total / 1000.0);
    state.counters["us_per_op"] = total * 1000.0 / static_cast<double>(std::max<uint64_t>(applied, 1));
    if (!apply_ms.empty()) {
      state.counters["first_extract_ms"] = extract_ms.front();
      state.counters["first_apply_ms"] = apply_ms.front();
      state.counters["deep_extract_ms"] = extract_ms[deep];
      state.counters["deep_apply_ms"] = apply_ms[deep];
    }
    state.counters["probe_max_wait_ms"] = wait;
    state.counters["backfill_share"] = backfill_ms / total;
    b.reset();
    std::error_code ec;
    for (const char* ext : {"", "-wal", "-shm"}) {
      fs::remove(files().dir / ("b" + std::to_string(files().receivers) + ".db" + ext), ec);
    }
    state.ResumeTiming();
  }
}

BENCHMARK(BM_CatchUpEmptyReceiver)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
