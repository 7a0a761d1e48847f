// Latency of recall on a store of stored vectors, driven by recall_bench.py,
// which times its peers (hnswlib's knn_query and numpy brute force) on the
// same vectors in blocks alternating with these measurements, so that the
// machine's load weighs on both sides alike.
//
// The store is written straight into a fresh database file (rows with their
// embedding blobs, no other work), closed and opened again, so that the HNSW
// index is built at open as it is for a host. Then the driver answers
// commands on its standard input, one a line, each with one line:
//   importance X   sets every memory's importance (database and cache)
//   recall I       recall of query I, top_k 10, no query text, no
//                  reinforcement: milliseconds and the number of results
//   reinforce I    the same with reinforcement
//   recall_text I  recall of query I with its query text (the keyword stage
//                  and the cold pass run), no reinforcement
//   reinforce_text I  the same with reinforcement
//   search I       the index search alone (recall's fetch count)
//   rescue I       the rescue stage alone: milliseconds and memories rescued
//   quit
// It prints "ready" with the load and open times once the store is open.
//
//   recall_bench --data DIR --db FILE [--reuse 1]
//
// DIR holds meta.txt ("n dim nq"), base.f32 and queries.f32 (little-endian
// float32, row after row), and optionally texts.txt and query_texts.txt (one
// text a line: the memories' texts and the queries' texts). Without
// texts.txt every memory's text is "memory <i>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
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
  bool reuse = false;  // keep an existing database file instead of loading again
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--data") a.data = v;
    else if (k == "--db") a.db = v;
    else if (k == "--reuse") a.reuse = v == "1";
  }
  if (a.data.empty() || a.db.empty()) {
    std::fprintf(stderr, "usage: recall_bench --data DIR --db FILE [--reuse 1]\n");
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

// One text a line; an absent file gives an empty list.
std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

void load(const std::string& db, size_t n, size_t dim, const std::vector<float>& base,
          const std::vector<std::string>& texts) {
  auto engine = must(Keldarium::open(db, dim, std::nullopt), "open for loading");
  {
    ConnGuard c = engine->conn();
    sql::Savepoint fill = must(sql::Savepoint::begin(*c, "bench_fill"), "begin");
    double now = now_secs();
    for (size_t i = 0; i < n; ++i) {
      char rid[32], fallback[48];
      std::snprintf(rid, sizeof rid, "mem-%07zu", i);
      std::snprintf(fallback, sizeof fallback, "memory %zu", i);
      std::string text = i < texts.size() ? texts[i] : std::string(fallback);
      std::span<const float> v(base.data() + i * dim, dim);
      // Spread over the last 100 days so decay and recency vary.
      double created = now - static_cast<double>(i % 100000) * 86.4;
      must(c->execute("INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access, importance) "
                      "VALUES (?1, ?2, ?3, ?4, ?4, ?4, 0.3)",
                      std::string(rid), text, serialize_f32(v), created),
           "insert");
    }
    must(fill.commit(), "commit");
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

// Answers one command; false on "quit" or end of input.
bool serve_one(Keldarium& e, size_t dim, size_t nq, const std::vector<float>& queries,
               const std::vector<std::string>& query_texts) {
  std::string cmd;
  if (!(std::cin >> cmd) || cmd == "quit") return false;
  if (cmd == "importance") {
    double x = 0;
    std::cin >> x;
    set_importance(e, x);
    std::printf("ok\n");
    return true;
  }
  size_t i = 0;
  std::cin >> i;
  std::span<const float> q(queries.data() + (i % nq) * dim, dim);
  auto t0 = Clock::now();
  size_t count = 0;
  if (cmd == "recall" || cmd == "reinforce" || cmd == "recall_text" || cmd == "reinforce_text") {
    bool with_text = cmd.ends_with("_text");
    if (with_text && query_texts.empty()) {
      std::fprintf(stderr, "%s needs query_texts.txt\n", cmd.c_str());
      std::exit(2);
    }
    std::optional<std::string> text;
    if (with_text) text = query_texts[i % query_texts.size()];
    bool skip_reinforce = cmd.starts_with("recall");
    t0 = Clock::now();
    auto got = must(recall(e, q, kTopK, std::nullopt, std::nullopt, false, false, text, skip_reinforce, std::nullopt,
                           std::nullopt, std::nullopt, std::nullopt, std::nullopt),
                    "recall");
    count = got.size();
  } else if (cmd == "search") {
    count = must(e.search_state()->delta->search(q, std::min<size_t>(20 * kTopK, 500)), "search").size();
  } else if (cmd == "rescue") {
    auto state = e.search_state();
    RecallContext ctx{.engine = e,
                      .query = q,
                      .top_k = kTopK,
                      .filters = RecallFilters{},
                      .query_text = std::nullopt,
                      .expand_entities = false,
                      .weights = LearnedWeights{},
                      .now = now_secs(),
                      .mood = 0.0,
                      .state = state,
                      .cold = state->delta->cold()};
    t0 = Clock::now();
    ResultList list;
    must(rescue_stage(ctx, list), "rescue");
    count = list.size();
  } else {
    std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
    std::exit(2);
  }
  std::printf("%.6f %zu\n", ms_since(t0), count);
  return true;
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
    load(args.db, n, dim, base, read_lines(args.data + "/texts.txt"));
  }
  double load_ms = ms_since(t0);
  t0 = Clock::now();
  auto engine = must(Keldarium::open(args.db, dim, std::nullopt), "reopen");
  double open_ms = ms_since(t0);
  std::fprintf(stderr, "loaded %zu memories in %.1f s, reopened in %.1f s (index %zu)\n", n, load_ms / 1e3,
               open_ms / 1e3, engine->search_state()->delta->len());

  std::printf("ready %.3f %.3f %u\n", load_ms, open_ms, std::thread::hardware_concurrency());
  std::fflush(stdout);
  std::vector<std::string> query_texts = read_lines(args.data + "/query_texts.txt");
  while (serve_one(*engine, dim, nq, queries, query_texts)) std::fflush(stdout);
  must(Keldarium::close(std::move(engine)), "close");
  return 0;
}
