// Latency of recall on a store of stored vectors, for recall_bench.py, which
// runs it next to its peers (hnswlib's knn_query and numpy brute force) on the
// same vectors and prints the comparison.
//
// The store is written straight into a fresh database file (rows with their
// embedding blobs, no other work), closed and opened again, so that the HNSW
// index is built at open as it is for a host. Then, for every query vector of
// the data folder, in several rounds after a warm-up:
//   a) every importance 0.3: the rescue finds nothing to compare;
//   b) every importance 0.5, the default, with more than 5,000 memories: the
//      rescue compares the query with every memory;
// each once without reinforcement and once with it (`top_k` 10, no query
// text). For the breakdown it also times the index search alone (the fetch
// count recall asks for) and the rescue stage alone.
//
//   recall_bench --data DIR --db FILE [--rounds N] [--warmup N] [--reuse 1] [--only a|b]
//
// DIR holds meta.txt ("n dim nq"), base.f32 and queries.f32 (little-endian
// float32, row after row). Prints one JSON object with every latency in
// milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/blob.hpp"
#include "engine/mod.hpp"
#include "engine/recall.hpp"
#include "engine/recall_context.hpp"
#include "engine/search_state.hpp"
#include "time.hpp"
#include "vector/delta.hpp"

namespace {

using namespace keldarium;
using Clock = std::chrono::steady_clock;

constexpr size_t kTopK = 10;

struct Args {
  std::string data, db;
  int rounds = 3;
  int warmup = 20;
  bool reuse = false;  // keep an existing database file instead of loading again
  std::string only;    // "a" or "b": run one store only
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--data") a.data = v;
    else if (k == "--db") a.db = v;
    else if (k == "--rounds") a.rounds = std::atoi(v.c_str());
    else if (k == "--warmup") a.warmup = std::atoi(v.c_str());
    else if (k == "--reuse") a.reuse = v == "1";
    else if (k == "--only") a.only = v;
  }
  if (a.data.empty() || a.db.empty()) {
    std::fprintf(stderr, "usage: recall_bench --data DIR --db FILE [--rounds N] [--warmup N]\n");
    std::exit(2);
  }
  return a;
}

std::vector<float> read_f32(const std::string& path, size_t count) {
  std::vector<float> out(count);
  std::ifstream f(path, std::ios::binary);
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count * sizeof(float)));
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return out;
}

template <typename T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

void must(Status s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().display().c_str());
    std::exit(1);
  }
}

void load(const std::string& db, size_t n, size_t dim, const std::vector<float>& base) {
  auto engine = must(Keldarium::open(db, dim, std::nullopt), "open for loading");
  {
    ConnGuard c = engine->conn();
    must(c->exec_batch("BEGIN"), "begin");
    double now = now_secs();
    for (size_t i = 0; i < n; ++i) {
      char rid[32];
      std::snprintf(rid, sizeof rid, "mem-%07zu", i);
      std::span<const float> v(base.data() + i * dim, dim);
      // Spread over the last 100 days so decay and recency vary.
      double created = now - static_cast<double>(i % 100000) * 86.4;
      must(c->execute("INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access, importance) "
                      "VALUES (?1, ?2, ?3, ?4, ?4, ?4, 0.3)",
                      std::string(rid), "memory " + std::to_string(i), serialize_f32(v), created),
           "insert");
    }
    must(c->exec_batch("COMMIT"), "commit");
  }
  must(Keldarium::close(std::move(engine)), "close");
}

void set_importance(Keldarium& e, double importance) {
  {
    ConnGuard c = e.conn();
    must(c->execute("UPDATE memories SET importance = ?1", importance), "update importance");
  }
  e.scoring_cache().write([&](ScoringMap& rows) {
    for (auto& [rid, row] : rows) row.importance = importance;
    return 0;
  });
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

nlohmann::json run_scenario(Keldarium& e, const Args& args, size_t dim, size_t nq, const std::vector<float>& queries) {
  auto query = [&](size_t i) { return std::span<const float>(queries.data() + (i % nq) * dim, dim); };
  auto run = [&](size_t i, bool skip) {
    return must(recall(e, query(i), kTopK, std::nullopt, std::nullopt, false, false, std::nullopt, skip, std::nullopt,
                       std::nullopt, std::nullopt, std::nullopt, std::nullopt),
                "recall");
  };
  for (int i = 0; i < args.warmup; ++i) run(static_cast<size_t>(i), true);

  nlohmann::json out;
  std::vector<double> skip, reinforce, search, rescue;
  double rescued = 0, results = 0;
  size_t fetch = std::min<size_t>(20 * kTopK, 500);
  for (int r = 0; r < args.rounds; ++r) {
    for (size_t i = 0; i < nq; ++i) {
      auto t0 = Clock::now();
      auto got = run(i, true);
      skip.push_back(ms_since(t0));
      results += static_cast<double>(got.size());
    }
    for (size_t i = 0; i < nq; ++i) {
      auto t0 = Clock::now();
      auto state = e.search_state();
      auto hits = must(state->delta->search(query(i), fetch), "search");
      search.push_back(ms_since(t0));
      (void)hits;
    }
    for (size_t i = 0; i < nq; ++i) {
      auto state = e.search_state();
      RecallContext ctx{.engine = e,
                        .query = query(i),
                        .top_k = kTopK,
                        .filters = RecallFilters{},
                        .query_text = std::nullopt,
                        .expand_entities = false,
                        .skip_reinforce = true,
                        .weights = LearnedWeights{},
                        .now = now_secs(),
                        .mood = 0.0,
                        .state = state,
                        .cold = state->delta->cold()};
      ResultList list;
      auto t0 = Clock::now();
      must(rescue_stage(ctx, list), "rescue");
      rescue.push_back(ms_since(t0));
      rescued += static_cast<double>(list.size());
    }
  }
  // Reinforcement writes; one round is enough to see its cost.
  for (size_t i = 0; i < nq; ++i) {
    auto t0 = Clock::now();
    run(i, false);
    reinforce.push_back(ms_since(t0));
  }
  out["skip_ms"] = skip;
  out["reinforce_ms"] = reinforce;
  out["search_ms"] = search;
  out["rescue_ms"] = rescue;
  out["avg_results"] = results / static_cast<double>(skip.size());
  out["avg_rescued"] = rescued / static_cast<double>(rescue.size());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Args args = parse(argc, argv);
  size_t n = 0, dim = 0, nq = 0;
  {
    std::ifstream meta(args.data + "/meta.txt");
    meta >> n >> dim >> nq;
    if (!meta || n == 0 || dim == 0 || nq == 0) {
      std::fprintf(stderr, "bad meta.txt in %s\n", args.data.c_str());
      return 1;
    }
  }
  std::vector<float> base = read_f32(args.data + "/base.f32", n * dim);
  std::vector<float> queries = read_f32(args.data + "/queries.f32", nq * dim);
  auto t0 = Clock::now();
  if (!args.reuse || !std::filesystem::exists(args.db)) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(args.db + suffix);
    load(args.db, n, dim, base);
  }
  double load_ms = ms_since(t0);
  t0 = Clock::now();
  auto engine = must(Keldarium::open(args.db, dim, std::nullopt), "reopen");
  double open_ms = ms_since(t0);
  std::fprintf(stderr, "loaded %zu memories in %.1f s, reopened in %.1f s (index %zu)\n", n, load_ms / 1e3,
               open_ms / 1e3, engine->search_state()->delta->len());

  nlohmann::json out;
  out["n"] = n;
  out["dim"] = dim;
  out["queries"] = nq;
  out["load_ms"] = load_ms;
  out["open_ms"] = open_ms;
  out["threads"] = std::thread::hardware_concurrency();
  if (args.only != "b") {
    set_importance(*engine, 0.3);
    out["a"] = run_scenario(*engine, args, dim, nq, queries);
  }
  if (args.only != "a") {
    set_importance(*engine, 0.5);
    out["b"] = run_scenario(*engine, args, dim, nq, queries);
  }
  std::printf("%s\n", out.dump().c_str());
  must(Keldarium::close(std::move(engine)), "close");
  return 0;
}
