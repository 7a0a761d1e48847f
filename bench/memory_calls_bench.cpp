// The memory calls of the Python benchmark (python_memory_bench.py) made
// straight from C++, so that the script can tell how much of each call's time
// the Python layer adds: argument conversion, the result dicts, the method
// machinery. Same store, same vectors, same order of calls, same counts.
//
// The script writes the data folder and a prefilled store, copies the store
// for this run, and starts the binary with:
//   KELDARIUM_BENCH_DATA  the data folder: meta.txt ("dim n_record n_batch
//                         n_recall"), record.f32, batch.f32 and query.f32
//                         (little-endian float32, one vector after another)
//   KELDARIUM_BENCH_DB    the database file to open (the copied store)
// The engine is opened once, with the background threads running as they run
// under a Python object, and the three benchmarks run on it in order:
//   BM_Record            `record` with a given vector, one per iteration
//   BM_RecordBatch256    `record_batch` of 256 items with given vectors
//   BM_Recall            `recall` with a given query vector, top_k 10, no
//                        query text, the other options at their defaults
// Each runs exactly as many iterations as the data folder names, so the store
// grows exactly as it does under the Python run. Besides the mean that Google
// Benchmark reports, each call is timed on its own and the counters p50_us
// and p99_us give the median and the 99th percentile, which a few slow
// writes (a checkpoint, a busy worker) do not drag as they drag a mean.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/batch.hpp"
#include "engine/mod.hpp"
#include "engine/recall.hpp"
#include "engine/record.hpp"
#include "engine/workers.hpp"

namespace {

using namespace keldarium;

constexpr size_t kBatchItems = 256;
constexpr size_t kTopK = 10;

struct Data {
  size_t dim = 0;
  size_t n_record = 0, n_batch = 0, n_recall = 0;
  std::vector<float> record, batch, query;
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') throw std::runtime_error(std::string(name) + " is not set");
  return v;
}

std::vector<float> read_f32(const std::string& path, size_t count) {
  std::vector<float> out(count);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count * sizeof(float)));
  if (!in) throw std::runtime_error("cannot read " + path);
  return out;
}

const Data& data() {
  static const Data d = [] {
    const std::string dir = env("KELDARIUM_BENCH_DATA");
    Data out;
    std::ifstream meta(dir + "/meta.txt");
    if (!(meta >> out.dim >> out.n_record >> out.n_batch >> out.n_recall)) {
      throw std::runtime_error("cannot read " + dir + "/meta.txt");
    }
    out.record = read_f32(dir + "/record.f32", out.n_record * out.dim);
    out.batch = read_f32(dir + "/batch.f32", out.n_batch * kBatchItems * out.dim);
    out.query = read_f32(dir + "/query.f32", out.n_recall * out.dim);
    return out;
  }();
  return d;
}

// The engine and its threads, opened on first use and kept for every
// benchmark of the run.
struct Store {
  std::shared_ptr<Keldarium> engine;
  std::unique_ptr<AllWorkerGuards> workers;
};

Store& store() {
  static Store s = [] {
    Store out;
    auto opened = Keldarium::open(env("KELDARIUM_BENCH_DB"), data().dim, std::nullopt);
    if (!opened.ok()) throw std::runtime_error(opened.error().display());
    out.engine = std::shared_ptr<Keldarium>(std::move(opened).value());
    auto workers = spawn_all_workers(out.engine, recommended_worker_count());
    if (!workers.ok()) throw std::runtime_error(workers.error().display());
    out.workers = std::move(workers).value();
    return out;
  }();
  return s;
}

// The text the Python run gives the same memory.
std::string text_of(const char* kind, size_t i) {
  return std::string(kind) + " note " + std::to_string(i) + ": the quarterly plan was discussed with the team";
}

std::vector<float> vector_at(const std::vector<float>& all, size_t i) {
  const size_t dim = data().dim;
  return std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(i * dim),
                            all.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim));
}

// A refused write (the pending-operation queue is full) waits the interval the
// refusal names and tries again, as the Python run does.
template <class F>
auto retrying(F write) {
  for (;;) {
    auto result = write();
    if (result.ok()) return result;
    if (result.error().kind() != ErrorKind::IngestQueueFull) throw std::runtime_error(result.error().display());
    std::this_thread::sleep_for(std::chrono::milliseconds(result.error().num(2)));
  }
}

// Per-call durations of one benchmark, reported as percentile counters.
class CallTimes {
 public:
  template <class F>
  void time(F call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    samples_.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  void report(benchmark::State& state) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    auto at = [&](double q) { return samples_[static_cast<size_t>(q * double(samples_.size() - 1) + 0.5)]; };
    state.counters["p50_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
  }

 private:
  std::vector<double> samples_;
};

// The inputs are built before the clock starts: the Python run builds its
// argument lists and dicts beforehand too, and what is measured there is the
// call, its conversions included.
std::vector<RecordInput> record_inputs(const char* kind, const std::vector<float>& vectors, size_t first,
                                       size_t count) {
  std::vector<RecordInput> out(count);
  for (size_t k = 0; k < count; ++k) {
    out[k].text = text_of(kind, first + k);
    out[k].embedding = vector_at(vectors, first + k);
  }
  return out;
}

void BM_Record_body(benchmark::State& state) {
  Keldarium& engine = *store().engine;
  const std::vector<RecordInput> inputs = record_inputs("record", data().record, 0, data().n_record);
  CallTimes times;
  size_t i = 0;
  for (auto _ : state) {
    times.time([&] { benchmark::DoNotOptimize(retrying([&] { return record(engine, inputs[i]); })); });
    ++i;
  }
  times.report(state);
}

void BM_RecordBatch256_body(benchmark::State& state) {
  Keldarium& engine = *store().engine;
  std::vector<std::vector<RecordInput>> batches;
  for (size_t b = 0; b < data().n_batch; ++b) {
    batches.push_back(record_inputs("batch", data().batch, b * kBatchItems, kBatchItems));
  }
  CallTimes times;
  size_t b = 0;
  for (auto _ : state) {
    times.time([&] { benchmark::DoNotOptimize(retrying([&] { return record_batch(engine, batches[b]); })); });
    ++b;
  }
  times.report(state);
}

void BM_Recall_body(benchmark::State& state) {
  Keldarium& engine = *store().engine;
  std::vector<std::vector<float>> queries;
  for (size_t i = 0; i < data().n_recall; ++i) queries.push_back(vector_at(data().query, i));
  CallTimes times;
  size_t i = 0;
  for (auto _ : state) {
    times.time([&] {
      auto results = recall(engine, queries[i], kTopK, std::nullopt, std::nullopt, false, true, std::nullopt, false,
                            std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
      if (!results.ok()) throw std::runtime_error(results.error().display());
      benchmark::DoNotOptimize(results);
    });
    ++i;
  }
  times.report(state);
}

template <void (*Body)(benchmark::State&)>
void guarded(benchmark::State& state) {
  try {
    Body(state);
  } catch (const std::exception& ex) {
    state.SkipWithError(ex.what());
  }
}

void BM_Record(benchmark::State& state) { guarded<BM_Record_body>(state); }
void BM_RecordBatch256(benchmark::State& state) { guarded<BM_RecordBatch256_body>(state); }
void BM_Recall(benchmark::State& state) { guarded<BM_Recall_body>(state); }

// The iteration counts come from the data folder; without one the benchmarks
// register with a count of 1 and report the missing setting as their error.
int64_t count_of(size_t Data::*field) {
  try {
    return static_cast<int64_t>(data().*field);
  } catch (const std::exception&) {
    return 1;
  }
}

BENCHMARK(BM_Record)->Iterations(count_of(&Data::n_record))->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RecordBatch256)->Iterations(count_of(&Data::n_batch))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Recall)->Iterations(count_of(&Data::n_recall))->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
