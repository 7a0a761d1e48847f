// Recall with long query texts: what the keyword stage, the cold pass and the
// other text stages cost when the host passes a whole document as the query.
//
//   BM_LongQuery/<query bytes>      recall (top_k 10, entity expansion and
//       reinforcement on, as the Python `recall` runs by default) with a
//       query text of that many bytes, on a store of 100,000 memories.
//   BM_QueryWithHugeMemory/<memory bytes>  recall with a 2,000-byte query
//       text on a store of 1,000 memories plus one memory of that many bytes
//       whose words are the query's words.
//
// The texts are words of a made-up vocabulary of 5,000 words drawn with a
// skewed (Zipf-like) frequency, so that frequent words match many memories
// and rare ones few, as in prose. The stores are written straight into a
// database file (rows and their full-text index, one transaction), closed
// and opened again, so that the engine builds its index as it does for a
// host; vectors have 32 dimensions to keep that build short. Counters:
// `results` (memories returned by the last recall), `big_returned` (1 when
// the one large memory is among them: returning it means reading its text
// and, with reinforcement, rewriting its row) and `store_s` (time to write
// and open the store, outside the measurement).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/blob.hpp"
#include "engine/mod.hpp"
#include "engine/recall.hpp"
#include "time.hpp"

namespace {

using namespace keldarium;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kDim = 32;
constexpr size_t kVocabulary = 5000;
constexpr size_t kWordsPerMemory = 14;
constexpr size_t kLargeStore = 100000;
constexpr size_t kSmallStore = 1000;
constexpr size_t kShortQueryBytes = 2000;

// Pronounceable made-up words of 4 to 9 letters, all distinct.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    const char* onsets[] = {"b", "d", "f", "g", "k", "l", "m", "n", "p", "r", "s", "t", "v", "z", "br", "st", "tr"};
    const char* vowels[] = {"a", "e", "i", "o", "u", "ai", "ou"};
    std::mt19937_64 rng(7);
    std::vector<std::string> out;
    std::map<std::string, bool> seen;
    while (out.size() < kVocabulary) {
      std::string w;
      const size_t syllables = 2 + rng() % 2;
      for (size_t s = 0; s < syllables; ++s) {
        w += onsets[rng() % std::size(onsets)];
        w += vowels[rng() % std::size(vowels)];
      }
      if (rng() % 2) w += "n";
      if (!seen[w]) {
        seen[w] = true;
        out.push_back(w);
      }
    }
    return out;
  }();
  return words;
}

// Draws word indexes with probability falling as 1 / (rank + 10).
class WordDraw {
 public:
  explicit WordDraw(uint64_t seed) : rng_(seed) {
    std::vector<double> weights(kVocabulary);
    for (size_t i = 0; i < kVocabulary; ++i) weights[i] = 1.0 / (static_cast<double>(i) + 10.0);
    dist_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
  }
  const std::string& next() { return vocabulary()[dist_(rng_)]; }

 private:
  std::mt19937_64 rng_;
  std::discrete_distribution<size_t> dist_;
};

std::string text_of_bytes(WordDraw& draw, size_t bytes) {
  std::string out;
  out.reserve(bytes + 16);
  size_t words = 0;
  while (out.size() < bytes) {
    if (!out.empty()) out += (++words % 12 == 0) ? ". " : " ";
    out += draw.next();
  }
  out.resize(bytes);
  return out;
}

std::vector<float> unit_vector(std::mt19937_64& rng) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> v(kDim);
  double norm = 0;
  for (float& x : v) {
    x = g(rng);
    norm += double(x) * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

template <typename T>
T must(Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.error().display());
  return std::move(r).value();
}

void must(Status s) {
  if (!s.ok()) throw std::runtime_error(s.error().display());
}

// A store in a fresh folder: `small` memories of ordinary length plus, when
// `huge_bytes` is not 0, one memory of that many bytes.
class Store {
 public:
  Store(size_t small, size_t huge_bytes) {
    auto t0 = Clock::now();
    std::string tmpl = (fs::temp_directory_path() / "kd-long-query-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    const std::string path = (fs::path(dir_) / "store.db").string();
    std::mt19937_64 rng(11);
    WordDraw draw(13);
    {
      auto e = must(Keldarium::open(path, kDim, std::nullopt));
      ConnGuard c = e->conn();
      sql::Savepoint fill = must(sql::Savepoint::begin(*c, "bench_fill"));
      const double now = now_secs();
      auto insert = [&](const std::string& rid, const std::string& text, double age) {
        must(c->execute("INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access, importance) "
                        "VALUES (?1, ?2, ?3, ?4, ?4, ?4, ?5)",
                        rid, text, serialize_f32(unit_vector(rng)), now - age, 0.3 + 0.4 * double(rng() % 100) / 100));
      };
      for (size_t i = 0; i < small; ++i) {
        std::string text;
        for (size_t w = 0; w < kWordsPerMemory; ++w) text += (w ? " " : "") + draw.next();
        insert("mem-" + std::to_string(i), text, double(i % 1000) * 600.0);
      }
      if (huge_bytes > 0) {
        WordDraw huge_draw(17);
        insert("huge", text_of_bytes(huge_draw, huge_bytes), 60.0);
      }
      must(fill.commit());
    }
    engine = must(Keldarium::open(path, kDim, std::nullopt));
    store_s = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  ~Store() {
    engine.reset();
    fs::remove_all(dir_);
  }
  std::unique_ptr<Keldarium> engine;
  double store_s = 0;

 private:
  std::string dir_;
};

// The large store is built once and shared by every query length.
Store& large_store() {
  static Store store(kLargeStore, 0);
  return store;
}

std::vector<RecallResult> run_recall(Keldarium& e, const std::vector<float>& q, const std::string& text) {
  auto got = recall(e, q, 10, std::nullopt, std::nullopt, false, true, text, false, std::nullopt, std::nullopt,
                    std::nullopt, std::nullopt, std::nullopt);
  if (!got.ok()) throw std::runtime_error(got.error().display());
  return std::move(got).value();
}

void BM_LongQuery_body(benchmark::State& state) {
  Store& store = large_store();
  WordDraw draw(23);
  const std::string text = text_of_bytes(draw, static_cast<size_t>(state.range(0)));
  std::mt19937_64 rng(29);
  const std::vector<float> q = unit_vector(rng);
  size_t results = 0;
  for (auto _ : state) results = run_recall(*store.engine, q, text).size();
  state.counters["results"] = double(results);
  state.counters["store_s"] = store.store_s;
}

void BM_QueryWithHugeMemory_body(benchmark::State& state) {
  Store store(kSmallStore, static_cast<size_t>(state.range(0)));
  // The query's words come from the same draw as the huge memory's.
  WordDraw draw(17);
  const std::string text = text_of_bytes(draw, kShortQueryBytes);
  std::mt19937_64 rng(31);
  const std::vector<float> q = unit_vector(rng);
  std::vector<RecallResult> got;
  for (auto _ : state) got = run_recall(*store.engine, q, text);
  state.counters["results"] = double(got.size());
  state.counters["big_returned"] =
      std::any_of(got.begin(), got.end(), [](const RecallResult& r) { return r.rid == "huge"; }) ? 1 : 0;
  state.counters["store_s"] = store.store_s;
}

template <void (*Body)(benchmark::State&)>
void guarded(benchmark::State& state) {
  try {
    Body(state);
  } catch (const std::exception& ex) {
    state.SkipWithError(ex.what());
  }
}

void BM_LongQuery(benchmark::State& state) { guarded<BM_LongQuery_body>(state); }
void BM_QueryWithHugeMemory(benchmark::State& state) { guarded<BM_QueryWithHugeMemory_body>(state); }

BENCHMARK(BM_LongQuery)
    ->Arg(100)
    ->Arg(2000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_QueryWithHugeMemory)
    ->Arg(10000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
