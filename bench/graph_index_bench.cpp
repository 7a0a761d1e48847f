// The in-memory entity graph on a large store: building it from the tables,
// adding edges to it one at a time, and the breadth-first expansion recall
// runs (two hops, 50 entities) from a few seeds.
//
//   make bench && ./build-bench/bench/graph_index_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "knowledge/graph_index.hpp"

namespace {

using namespace keldarium;
using knowledge::GraphIndex;

constexpr int kEntities = 100000;
constexpr int kEdges = 300000;
constexpr int kHubs = 50;  // each with about 1,000 more neighbours

std::string name_of(int i) { return "entity " + std::to_string(i); }

struct Edge {
  int a, b;
  double weight;
};

std::vector<Edge> edges() {
  // The fixed seed makes every call return the same edge list, so the stored claims and the edges
  // BM_AddEdges inserts are the same graph.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> any(0, kEntities - 1);
  std::uniform_int_distribution<int> hub(0, kHubs - 1);
  std::vector<Edge> out;
  for (int i = 0; i < kEdges; ++i) {
    // Every sixth edge starts at one of the first kHubs entities: 300,000 / 6 = 50,000 edges over
    // 50 hubs, about 1,000 each. The other end is drawn from all entities, so self-loops and
    // repeated pairs can occur.
    const int a = i % 6 == 0 ? hub(rng) : any(rng);
    // Weights cycle through 0.25, 0.5, 0.75 and 1.0.
    out.push_back({a, any(rng), 0.25 * (1 + i % 4)});
  }
  return out;
}

// A bench on a store that failed to fill would time nothing.
template <typename R>
void check(const R& r) {
  if (r.ok()) return;
  std::fprintf(stderr, "%s\n", r.error().display().c_str());
  std::abort();
}

std::unique_ptr<sql::Connection> store() {
  auto conn = std::move(sql::Connection::open(":memory:")).value();
  // Only entities and claims get rows below; the two memory tables stay empty. Claims leave
  // tombstoned at its default of 0, so the edges view shows each of them as live.
  check(conn->exec_batch(R"sql(
    CREATE TABLE entities (name TEXT PRIMARY KEY, entity_type TEXT, mention_count INTEGER);
    CREATE TABLE claims (src TEXT, dst TEXT, weight REAL, tombstoned INTEGER DEFAULT 0);
    CREATE VIEW edges AS SELECT src, dst, weight, tombstoned FROM claims;
    CREATE TABLE memory_entities (memory_rid TEXT, entity_name TEXT);
    CREATE TABLE memories (rid TEXT PRIMARY KEY, consolidation_status TEXT);
  )sql"));
  for (int i = 0; i < kEntities; ++i) {
    check(conn->execute("INSERT INTO entities VALUES (?1, 'unknown', 1)", name_of(i)));
  }
  for (const Edge& e : edges()) {
    check(conn->execute("INSERT INTO claims (src, dst, weight) VALUES (?1, ?2, ?3)", name_of(e.a), name_of(e.b),
                        e.weight));
  }
  return conn;
}

sql::Connection& shared_store() {
  // Filled once, on the first call. Callers fetch it before their timed loop, so the inserts are
  // never measured.
  static auto conn = store();
  return *conn;
}

void BM_BuildFromDb(benchmark::State& state) {
  sql::Connection& conn = shared_store();
  for (auto _ : state) {
    auto g = GraphIndex::build_from_db(conn);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_BuildFromDb)->Unit(benchmark::kMillisecond);

void BM_AddEdges(benchmark::State& state) {
  const std::vector<Edge> all = edges();
  // Built ahead so that string formatting is not timed; position i holds the name of entity i,
  // which lets an edge's ends index it directly.
  std::vector<std::string> names;
  for (int i = 0; i < kEntities; ++i) names.push_back(name_of(i));
  for (auto _ : state) {
    // Each iteration starts from an empty graph, and destroying it at the end of the body is part
    // of the measured time.
    GraphIndex g;
    for (const Edge& e : all) {
      const double w[] = {e.weight};
      g.set_pair_edges(names[e.a], names[e.b], w);
    }
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_AddEdges)->Unit(benchmark::kMillisecond);

void BM_ExpandBfs(benchmark::State& state) {
  auto built = GraphIndex::build_from_db(shared_store());
  const GraphIndex& g = *built;
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> any(0, kEntities - 1);
  std::vector<std::vector<std::string>> seeds;
  // Every third set starts from a hub, for example i = 51 gives entity 1, so 86 of the 256 sets
  // meet a high-degree node at once.
  for (int i = 0; i < 256; ++i) seeds.push_back({name_of(i % 3 == 0 ? i % kHubs : any(rng)), name_of(any(rng))});
  size_t at = 0;
  for (auto _ : state) {
    // Cycling through the sets averages hub and ordinary starts.
    auto hits = g.expand_bfs(seeds[at++ % seeds.size()], 2, 50);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_ExpandBfs)->Unit(benchmark::kMicrosecond);

}  // namespace
