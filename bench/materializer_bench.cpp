// Cost of materializing one recorded memory (entity extraction, entity rows,
// memory-entity links, graph-index updates and the heuristic claims with
// their follow-up writes) against a file database that already holds
// <stored> active memories and 5,000 entities.
//
//   BM_MaterializeOne/<stored>  one "materialize_record_post" row applied by
//       one materializer pass. Writing the memory row and its pending
//       operation is outside the measurement. Each text names two known
//       entities and relates them ("reports to"), so every memory also writes a
//       heuristic claim.
//
//   BM_DrainBacklog/<stored>  how fast the background materializer workers
//       (as many as an engine starts by default) work off a backlog of
//       pending operations left by `record`, with <stored> memories written
//       beforehand by `record_batch`. The texts are those of the record
//       benchmark ("note <i>: the quarterly plan ..."), whose number makes a
//       new entity per memory, so the graph grows with the store. The writer
//       is idle meanwhile: the rate is what the workers can take, to be set
//       against the rate at which `record` writes.
//
// Counters: `prefill_s` (time to store the memories and entities beforehand,
// outside the measurement); for the drain, `rows_per_second` and `backlog`.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/batch.hpp"
#include "engine/env.hpp"
#include "engine/materializer.hpp"
#include "engine/mod.hpp"
#include "engine/record.hpp"
#include "engine/workers.hpp"

namespace {

using namespace keldarium;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kDim = 4;
constexpr size_t kEntities = 5000;
constexpr size_t kNamesPerWord = 71;  // kNamesPerWord^2 > kEntities

// A distinct two-word, capitalised name per index, built from syllables so
// that no name is a token of another.
std::string entity_name(size_t i) {
  static const char* const kFirst[] = {"Ka", "Lo", "Mi", "Ve", "Ta", "Ru", "So", "Ne", "Da", "Fi"};
  static const char* const kSecond[] = {"ran", "vel", "mor", "dis", "kan", "tes", "lur"};
  auto word = [](size_t k) {
    return std::string(kFirst[k % 10]) + kSecond[(k / 10) % 7] + std::to_string(k / 70);
  };
  return word(i % kNamesPerWord) + " " + word(i / kNamesPerWord + kNamesPerWord);
}

// The two entities memory `i` names; no pair repeats below kEntities^2 memories.
std::pair<size_t, size_t> named_pair(size_t i) { return {i % kEntities, (i + 1 + i / kEntities) % kEntities}; }

std::string memory_text(size_t i) {
  auto [a, b] = named_pair(i);
  return entity_name(a) + " reports to " + entity_name(b) + " about the quarterly plan over coffee";
}

template <typename R>
void check(const R& s, const char* what) {
  if (!s.ok()) throw std::runtime_error(std::string(what) + ": " + s.error().display());
}

class BenchEngine {
 public:
  explicit BenchEngine(size_t stored) {
    std::string tmpl = (fs::temp_directory_path() / "kd-mat-bench-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    auto opened = Keldarium::open((fs::path(dir_) / "bench.db").string(), kDim, std::nullopt);
    if (!opened.ok()) throw std::runtime_error(opened.error().display());
    engine_ = std::move(opened).value();
    prefill(stored);
  }
  ~BenchEngine() {
    engine_.reset();
    fs::remove_all(dir_);
  }
  Keldarium& engine() { return *engine_; }

  // Stores a memory row and its pending operation, as the record road does.
  void stage(size_t i) {
    std::string rid = "new-" + std::to_string(i);
    std::string text = memory_text(i);
    {
      ConnGuard c = engine_->conn();
      check(c->execute("INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES (?1, ?2, 0, 0, 0)",
                       rid, text)
                ,
            "insert memory");
    }
    auto op = engine_->log_op_pending("materialize_record_post", rid,
                                      nlohmann::json{{"rid", rid}, {"text", text}, {"ts_secs", 1.0}}, std::nullopt,
                                      std::nullopt);
    check(op, "pending op");
  }

 private:
  void prefill(size_t stored) {
    {
      ConnGuard c = engine_->conn();
      auto fill = sql::Savepoint::begin(*c, "bench_fill");
      check(fill, "begin");
      for (size_t k = 0; k < kEntities; ++k) {
        check(c->execute("INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES (?1, 'person', 0, 0)",
                         entity_name(k))
                  ,
              "insert entity");
      }
      for (size_t i = 0; i < stored; ++i) {
        std::string rid = "old-" + std::to_string(i);
        check(c->execute("INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES (?1, ?2, 0, 0, "
                         "0)",
                         rid, memory_text(i))
                  ,
              "insert memory");
        for (size_t k : {named_pair(i).first, named_pair(i).second}) {
          check(c->execute("INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)", rid,
                           entity_name(k))
                    ,
                "insert link");
        }
      }
      check(fill->commit(), "commit");
    }
    check(engine_->rebuild_graph_index(), "rebuild graph index");
  }

  std::string dir_;
  std::unique_ptr<Keldarium> engine_;
};

void BM_MaterializeOne(benchmark::State& state) {
  const size_t stored = static_cast<size_t>(state.range(0));
  auto start = Clock::now();
  BenchEngine bench(stored);
  state.counters["prefill_s"] = std::chrono::duration<double>(Clock::now() - start).count();
  size_t i = stored;
  for (auto _ : state) {
    state.PauseTiming();
    bench.stage(i++);
    state.ResumeTiming();
    auto applied = apply_pending_ops_once(bench.engine(), 1);
    if (!applied.ok() || *applied != 1) {
      state.SkipWithError("materializer pass did not apply the row");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_MaterializeOne)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Below the pending-operation cap, so that `record` is never refused while
// the workers are not running.
constexpr size_t kBacklog = 9000;
constexpr size_t kPrefillBatch = 256;

RecordInput note(size_t i) {
  RecordInput in;
  in.text = "note " + std::to_string(i) + ": the quarterly plan was discussed with the team over coffee";
  in.embedding = {1.0f, float(i % 7), float(i % 11), float(i % 13)};
  return in;
}

void BM_DrainBacklog(benchmark::State& state) {
  const size_t stored = static_cast<size_t>(state.range(0));
  std::string tmpl = (fs::temp_directory_path() / "kd-drain-bench-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  // The delta capacity is raised so that neither the prefill nor the backlog
  // is refused or folded.
  setenv(kEnvDeltaMax, "4000000", 1);
  auto opened = Keldarium::open((fs::path(dir) / "bench.db").string(), kDim, std::nullopt);
  unsetenv(kEnvDeltaMax);
  if (!opened.ok()) {
    state.SkipWithError(opened.error().display().c_str());
    return;
  }
  std::shared_ptr<Keldarium> engine(std::move(opened).value());
  try {
    auto start = Clock::now();
    for (size_t done = 0; done < stored;) {
      std::vector<RecordInput> items;
      for (size_t i = 0; i < kPrefillBatch && done + i < stored; ++i) items.push_back(note(done + i));
      check(record_batch(*engine, items), "prefill batch");
      done += items.size();
    }
    state.counters["prefill_s"] = std::chrono::duration<double>(Clock::now() - start).count();
    for (size_t i = 0; i < kBacklog; ++i) check(record(*engine, note(stored + i)), "record");
    const int64_t backlog = engine->pending_ops();
    double secs = 0;
    for (auto _ : state) {
      auto t0 = Clock::now();
      auto workers = spawn_materializers(engine, recommended_worker_count());
      check(workers, "spawn workers");
      while (engine->pending_ops() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      secs = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    state.counters["backlog"] = double(backlog);
    state.counters["rows_per_second"] = double(backlog) / secs;
  } catch (const std::exception& ex) {
    state.SkipWithError(ex.what());
  }
  engine.reset();
  fs::remove_all(dir);
}

BENCHMARK(BM_DrainBacklog)->Arg(1000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
