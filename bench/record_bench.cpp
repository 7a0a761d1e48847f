// Cost of the record road on a file database with the background workers (the
// materializer threads and the compactor) running and 384-dimension vectors.
//
//   BM_RecordWritePath/<stored>  `record` alone. The delta capacity and age
//       limit are raised so that no compaction runs while it is measured; the
//       <stored> memories written beforehand (by batches) are folded into the
//       HNSW index before the clock starts.
//   BM_RecordConcurrent/<threads>  the same with that many threads calling
//       `record` at once (1,000 stored); records that arrive together share
//       a commit.
//   BM_RecordSustained           `record` with the default delta capacity:
//       the compactor folds the buffer as it fills, and a write refused with
//       IngestQueueFull sleeps the retry-after interval and tries again. The
//       effective rate counts the sleeps; `refusals` counts the retries.
//   BM_RecordBatch256/<raised>   `record_batch` of 256 items, with the delta
//       capacity raised (1) or at its default (0, refusals retried as above).
//   BM_OversizedBatchFold/<stored>/<way>  the vector side of a batch of
//       1,024 items, four times the default delta capacity, on a cold index
//       of <stored> vectors: way 0 seals the batch with the buffer and folds
//       it in with one compaction (what `record_batch` does with a batch
//       larger than the buffer); way 1 appends a bufferful at a time and
//       compacts before each next one (compacting before the append). One
//       iteration folds one batch; the index grows from batch to batch.
//   BM_RecordBatchOversized      `record_batch` of 1,024 items with the
//       default delta capacity, end to end (workers running); the index
//       grows by one batch an iteration.
//   BM_StoreFloor/<stored>       what SQLite alone takes to store what one
//       `record` stores, one commit each: a copy of a recorded memory's row
//       (a new id and text), of its two operation rows and an update of the
//       namespace's calibration statistics, as plain statements on the
//       writer, with the same schema, triggers and pragmas (no workers). No
//       engine work is in it: it bounds what `record` can reach.
//
// Counters: `records_per_second` (memories stored per wall-clock second),
// `refusals`, and, for the write path, `prefill_s` and `fold_s` (time to
// write and to fold the stored memories, outside the measurement),
// `pending_at_start` (pending operations when the clock starts: batches log
// none for the materializer, so the workers begin with no backlog of the
// prefill), and the log counters of `report_wal`.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/batch.hpp"
#include "engine/checkpoint.hpp"
#include "engine/env.hpp"
#include "engine/mod.hpp"
#include "engine/record.hpp"
#include "engine/search_state.hpp"
#include "engine/workers.hpp"
#include "vector/delta.hpp"
#include "vector/hnsw.hpp"

namespace {

using namespace keldarium;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kDim = 384;
constexpr size_t kVectorPool = 4096;
constexpr size_t kBatchItems = 256;
constexpr const char* kRaisedDeltaMax = "4000000";
constexpr const char* kRaisedDirtyAge = "86400";

const std::vector<std::vector<float>>& vector_pool() {
  static const std::vector<std::vector<float>> pool = [] {
    std::mt19937_64 rng(42);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<std::vector<float>> out(kVectorPool, std::vector<float>(kDim));
    for (auto& v : out) {
      double norm = 0;
      for (float& x : v) {
        x = g(rng);
        norm += double(x) * x;
      }
      for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    }
    return out;
  }();
  return pool;
}

RecordInput item(size_t i) {
  RecordInput in;
  in.text = "note " + std::to_string(i) + ": the quarterly plan was discussed with the team over coffee";
  in.embedding = vector_pool()[i % kVectorPool];
  in.metadata = nlohmann::json{{"seq", i}};
  return in;
}

// A file engine in a fresh folder with its workers running; environment
// settings apply to its open only.
class BenchEngine {
 public:
  explicit BenchEngine(bool raised_delta, bool workers = true) {
    std::string tmpl = (fs::temp_directory_path() / "kd-record-bench-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    if (raised_delta) {
      setenv(kEnvDeltaMax, kRaisedDeltaMax, 1);
      setenv(kEnvMaxDirtyAgeSecs, kRaisedDirtyAge, 1);
    }
    auto opened = Keldarium::open((fs::path(dir_) / "bench.db").string(), kDim, std::nullopt);
    unsetenv(kEnvDeltaMax);
    unsetenv(kEnvMaxDirtyAgeSecs);
    if (!opened.ok()) throw std::runtime_error(opened.error().display());
    engine = std::shared_ptr<Keldarium>(std::move(opened).value());
    // KELDARIUM_BENCH_NO_WORKERS=1 leaves the workers out, to tell the write
    // path's own cost from the contention of the materializer and compactor.
    const char* no_workers = std::getenv("KELDARIUM_BENCH_NO_WORKERS");
    if (workers && (!no_workers || std::string(no_workers) != "1")) {
      auto w = spawn_all_workers(engine, recommended_worker_count());
      if (!w.ok()) throw std::runtime_error(w.error().display());
      workers_ = std::move(w).value();
    }
  }
  ~BenchEngine() {
    workers_.reset();
    engine.reset();
    fs::remove_all(dir_);
  }
  std::shared_ptr<Keldarium> engine;

 private:
  std::string dir_;
  std::unique_ptr<AllWorkerGuards> workers_;
};

// KELDARIUM_BENCH_RECORDS sets how many records the single-record benchmarks
// write (default 20,000); the batch benchmark writes that many rounded up to
// whole batches.
int64_t records_to_write() {
  const char* v = std::getenv("KELDARIUM_BENCH_RECORDS");
  int64_t n = v ? std::atoll(v) : 0;
  return n > 0 ? n : 20000;
}

WalCounters wal_counters(Keldarium& e) {
  WalCheckpointer* c = e.wal_checkpointer();
  return c ? c->counters() : WalCounters{};
}

// What the measured writes cost the log: `wal_frames_per_record` counts
// every commit on the writer (the materializer's included), `commits_per_record`
// how many commits that took, and the checkpoint counts who copied the log
// back into the database.
void report_wal(benchmark::State& state, const WalCounters& a, const WalCounters& b, size_t records) {
  const double n = records ? double(records) : 1.0;
  state.counters["wal_frames_per_record"] = double(b.frames_appended - a.frames_appended) / n;
  state.counters["commits_per_record"] = double(b.commits - a.commits) / n;
  state.counters["bg_checkpoints"] = double(b.background_passes - a.background_passes);
  state.counters["writer_checkpoints"] = double(b.writer_checkpoints - a.writer_checkpoints);
}

bool queue_full(const KeldariumError& e) { return e.kind() == ErrorKind::IngestQueueFull; }

void sleep_retry_after(const KeldariumError& e) { std::this_thread::sleep_for(std::chrono::milliseconds(e.num(2))); }

// Writes `n` memories by batches, starting at index `first`; the delta
// capacity is raised, so nothing is refused.
void prefill(Keldarium& e, size_t first, size_t n) {
  for (size_t done = 0; done < n;) {
    std::vector<RecordInput> items;
    for (size_t i = 0; i < kBatchItems && done + i < n; ++i) items.push_back(item(first + done + i));
    auto rids = record_batch(e, items);
    if (!rids.ok()) throw std::runtime_error(rids.error().display());
    done += items.size();
  }
}

// A write refused this many times in a row means nothing drains the queue
// (the workers are off and the pending operations reached their cap).
constexpr int64_t kMaxRefusalsInARow = 400;

// One record, retried after the interval the refusal names; returns the
// number of refusals.
int64_t record_retrying(Keldarium& e, const RecordInput& in) {
  int64_t refusals = 0;
  for (;;) {
    auto rid = record(e, in);
    if (rid.ok()) return refusals;
    if (!queue_full(rid.error()) || refusals == kMaxRefusalsInARow) {
      throw std::runtime_error(rid.error().display());
    }
    ++refusals;
    sleep_retry_after(rid.error());
  }
}

void BM_RecordWritePath_body(benchmark::State& state) {
  const size_t stored = static_cast<size_t>(state.range(0));
  BenchEngine b(true);
  auto t0 = Clock::now();
  prefill(*b.engine, 0, stored);
  auto t1 = Clock::now();
  auto folded = b.engine->search_state()->delta->compact();
  if (!folded.ok()) throw std::runtime_error(folded.error().display());
  auto t2 = Clock::now();
  size_t i = stored;
  int64_t refusals = 0;
  const WalCounters wal0 = wal_counters(*b.engine);
  const int64_t pending_at_start = b.engine->pending_ops();
  auto start = Clock::now();
  for (auto _ : state) refusals += record_retrying(*b.engine, item(i++));
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["records_per_second"] = double(i - stored) / secs;
  state.counters["refusals"] = double(refusals);
  report_wal(state, wal0, wal_counters(*b.engine), i - stored);
  state.counters["pending_at_start"] = double(pending_at_start);
  state.counters["prefill_s"] = std::chrono::duration<double>(t1 - t0).count();
  state.counters["fold_s"] = std::chrono::duration<double>(t2 - t1).count();
}

// `record` from several threads at once, 1,000 memories stored and the
// delta capacity raised as for the write path: records that arrive together
// share a commit. One iteration writes the whole count.
void BM_RecordConcurrent_body(benchmark::State& state) {
  const size_t threads = static_cast<size_t>(state.range(0));
  const size_t stored = 1000;
  BenchEngine b(true);
  prefill(*b.engine, 0, stored);
  auto folded = b.engine->search_state()->delta->compact();
  if (!folded.ok()) throw std::runtime_error(folded.error().display());
  const size_t per_thread = static_cast<size_t>(records_to_write()) / threads;
  std::atomic<int64_t> refusals{0};
  std::atomic<bool> failed{false};
  std::string failure;
  std::mutex failure_mu;
  double secs = 0;
  WalCounters wal0 = wal_counters(*b.engine);
  for (auto _ : state) {
    auto start = Clock::now();
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        try {
          for (size_t k = 0; k < per_thread && !failed.load(); ++k) {
            refusals += record_retrying(*b.engine, item(stored + t * per_thread + k));
          }
        } catch (const std::exception& ex) {
          std::lock_guard<std::mutex> lock(failure_mu);
          failed = true;
          failure = ex.what();
        }
      });
    }
    for (auto& th : pool) th.join();
    secs += std::chrono::duration<double>(Clock::now() - start).count();
  }
  if (failed) throw std::runtime_error(failure);
  const size_t written = per_thread * threads * static_cast<size_t>(state.iterations());
  state.counters["records_per_second"] = double(written) / secs;
  state.counters["refusals"] = double(refusals.load());
  report_wal(state, wal0, wal_counters(*b.engine), written);
}

void BM_RecordSustained_body(benchmark::State& state) {
  BenchEngine b(false);
  size_t i = 0;
  int64_t refusals = 0;
  auto start = Clock::now();
  for (auto _ : state) refusals += record_retrying(*b.engine, item(i++));
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["records_per_second"] = double(i) / secs;
  state.counters["refusals"] = double(refusals);
}

void BM_RecordBatch256_body(benchmark::State& state) {
  BenchEngine b(state.range(0) != 0);
  size_t i = 0;
  int64_t refusals = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    std::vector<RecordInput> items;
    items.reserve(kBatchItems);
    for (size_t k = 0; k < kBatchItems; ++k) items.push_back(item(i + k));
    for (int64_t in_a_row = 0;; ++in_a_row) {
      auto rids = record_batch(*b.engine, items);
      if (rids.ok()) break;
      if (!queue_full(rids.error()) || in_a_row == kMaxRefusalsInARow) {
        throw std::runtime_error(rids.error().display());
      }
      ++refusals;
      sleep_retry_after(rids.error());
    }
    i += kBatchItems;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["records_per_second"] = double(i) / secs;
  state.counters["refusals"] = double(refusals);
}

constexpr size_t kOversizedBatch = 1024;
constexpr size_t kDefaultDeltaMax = 256;

void BM_OversizedBatchFold_body(benchmark::State& state) {
  const size_t stored = static_cast<size_t>(state.range(0));
  const bool bufferfuls = state.range(1) != 0;
  const auto& pool = vector_pool();
  HnswIndex cold = HnswIndex::with_params(kDim, 16, 200, 200);
  {
    std::vector<std::string> rids;
    std::vector<float> flat;
    for (size_t i = 0; i < stored; ++i) {
      rids.push_back("stored-" + std::to_string(i));
      flat.insert(flat.end(), pool[i % kVectorPool].begin(), pool[i % kVectorPool].end());
    }
    if (!rids.empty()) cold.insert_parallel(rids, flat, std::max(1u, std::thread::hardware_concurrency()));
  }
  auto delta = DeltaIndex::from_cold_with_age(std::move(cold), kDefaultDeltaMax, 60, 0);
  uint64_t seq = 0;
  size_t next = stored;
  for (auto _ : state) {
    std::vector<DeltaEntry> batch;
    for (size_t k = 0; k < kOversizedBatch; ++k, ++next) {
      batch.push_back(DeltaEntry{"batch-" + std::to_string(next), pool[next % kVectorPool], ++seq, false});
    }
    if (!bufferfuls) {
      if (auto st = delta->seal_batch(std::move(batch)); !st.ok()) throw std::runtime_error(st.error().display());
      (void)delta->compact();
      continue;
    }
    for (size_t at = 0; at < batch.size(); at += kDefaultDeltaMax) {
      (void)delta->compact();
      for (size_t k = at; k < std::min(batch.size(), at + kDefaultDeltaMax); ++k) {
        if (auto st = delta->append(batch[k].rid, batch[k].embedding, batch[k].seq); !st.ok()) {
          throw std::runtime_error(st.error().display());
        }
      }
    }
    (void)delta->compact();
  }
  state.counters["vectors_per_second"] =
      benchmark::Counter(double(kOversizedBatch) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RecordBatchOversized_body(benchmark::State& state) {
  BenchEngine b(false);
  size_t i = 0;
  for (auto _ : state) {
    std::vector<RecordInput> items;
    items.reserve(kOversizedBatch);
    for (size_t k = 0; k < kOversizedBatch; ++k) items.push_back(item(i + k));
    auto rids = record_batch(*b.engine, items);
    if (!rids.ok()) throw std::runtime_error(rids.error().display());
    i += kOversizedBatch;
  }
  state.counters["records_per_second"] = benchmark::Counter(double(i), benchmark::Counter::kIsRate);
  state.counters["index_len"] = double(b.engine->search_state()->delta->len());
}

// The columns of `table` as a select list, with the named ones replaced.
std::string select_list(Keldarium& e, const std::string& table, const std::map<std::string, std::string>& replaced,
                        std::string* names) {
  std::string out;
  auto c = e.conn();
  auto st = c->query_each("SELECT name FROM pragma_table_info(?1)", [&](const sql::Stmt& s) {
    const std::string name = s.get_text(0);
    auto it = replaced.find(name);
    if (!out.empty()) {
      out += ", ";
      *names += ", ";
    }
    out += it == replaced.end() ? name : it->second;
    *names += name;
  }, table);
  if (!st.ok()) throw std::runtime_error(st.error().display());
  return out;
}

void BM_StoreFloor_body(benchmark::State& state) {
  const size_t stored = static_cast<size_t>(state.range(0));
  BenchEngine b(true, false);
  Keldarium& e = *b.engine;
  prefill(e, 0, stored);
  auto tmpl = record(e, item(stored));
  if (!tmpl.ok()) throw std::runtime_error(tmpl.error().display());
  std::string mem_cols, op_cols;
  const std::string mem_sel = select_list(e, "memories", {{"rid", "?1"}, {"text", "?2"}}, &mem_cols);
  const std::string op_sel =
      select_list(e, "oplog", {{"op_id", "?1 || op_type"}, {"target_rid", "?1"}}, &op_cols);
  const std::string copy_memory = "INSERT INTO memories (" + mem_cols + ") SELECT " + mem_sel +
                                  " FROM memories WHERE rid = ?3";
  const std::string copy_ops =
      "INSERT INTO oplog (" + op_cols + ") SELECT " + op_sel + " FROM oplog WHERE target_rid = ?2";
  const std::string stats =
      "UPDATE namespace_importance_stats SET count = count + 1, updated_at = ?1 WHERE namespace = 'default'";
  size_t i = stored + 1;
  const WalCounters wal0 = wal_counters(e);
  auto start = Clock::now();
  for (auto _ : state) {
    const std::string rid = "floor-" + std::to_string(i);
    auto c = e.conn();
    auto unit = sql::Savepoint::begin(*c, "store_floor");
    if (!unit.ok()) throw std::runtime_error(unit.error().display());
    auto m = c->execute(copy_memory, rid, item(i).text, *tmpl);
    auto o = c->execute(copy_ops, rid, *tmpl);
    auto u = c->execute(stats, double(i));
    if (!m.ok() || !o.ok() || !u.ok() || *m != 1 || *o != 2 || *u != 1) {
      throw std::runtime_error("the floor's copies did not each write their rows");
    }
    if (auto done = unit->commit(); !done.ok()) throw std::runtime_error(done.error().display());
    ++i;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["records_per_second"] = double(i - stored - 1) / secs;
  report_wal(state, wal0, wal_counters(e), i - stored - 1);
}

// A failed set-up or a write that cannot go in ends the benchmark with the
// error instead of the process.
template <void (*Body)(benchmark::State&)>
void guarded(benchmark::State& state) {
  try {
    Body(state);
  } catch (const std::exception& ex) {
    state.SkipWithError(ex.what());
  }
}

void BM_RecordWritePath(benchmark::State& state) { guarded<BM_RecordWritePath_body>(state); }
void BM_RecordSustained(benchmark::State& state) { guarded<BM_RecordSustained_body>(state); }
void BM_RecordConcurrent(benchmark::State& state) { guarded<BM_RecordConcurrent_body>(state); }
void BM_RecordBatch256(benchmark::State& state) { guarded<BM_RecordBatch256_body>(state); }
void BM_StoreFloor(benchmark::State& state) { guarded<BM_StoreFloor_body>(state); }
void BM_OversizedBatchFold(benchmark::State& state) { guarded<BM_OversizedBatchFold_body>(state); }
void BM_RecordBatchOversized(benchmark::State& state) { guarded<BM_RecordBatchOversized_body>(state); }


const int64_t kRecords = records_to_write();
BENCHMARK(BM_RecordWritePath)->Arg(1000)->Arg(100000)->Iterations(kRecords)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RecordConcurrent)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecordSustained)->Iterations(kRecords)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RecordBatch256)
    ->Arg(1)
    ->Arg(0)
    ->Iterations((kRecords + int64_t(kBatchItems) - 1) / int64_t(kBatchItems))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OversizedBatchFold)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RecordBatchOversized)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreFloor)->Arg(1000)->Arg(100000)->Iterations(kRecords)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
