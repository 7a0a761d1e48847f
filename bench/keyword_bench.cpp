// What the keyword stage's statements and the cold pass's statement cost on
// a store a host built (for example bench/user_compare.py's store of real
// sentences), one query text a line:
//
//   keyword_bench --db FILE --queries FILE [--dim 64] [--reps 3]
//
// For each query, `keyword_stage_hits` (terms, bounds and statements: what
// recall runs on its own thread beside the vector search) and
// `cold_pass_hits` (which recall runs only when the best score so far is
// weak), each timed on the wall clock and, for the stage, on the thread's
// CPU clock, which a busy machine inflates less. Prints the median and mean
// of each over every query and repetition, and the hits per query. The file
// is opened read-write as an engine opens it; run it on a copy.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/keyword.hpp"
#include "engine/mod.hpp"

namespace {

using namespace keldarium;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void report(const char* what, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  double sum = 0.0;
  for (double x : v) sum += x;
  std::printf("%-22s median %8.3f ms  mean %8.3f ms\n", what, v[v.size() / 2], sum / static_cast<double>(v.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string db, queries;
  uint64_t dim = 64;
  int reps = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--db") db = v;
    else if (k == "--queries") queries = v;
    else if (k == "--dim") dim = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--reps") reps = std::atoi(v.c_str());
  }
  if (db.empty() || queries.empty()) {
    std::fprintf(stderr, "usage: keyword_bench --db FILE --queries FILE [--dim 64] [--reps 3]\n");
    return 2;
  }
  std::vector<std::string> texts;
  std::ifstream f(queries);
  for (std::string line; std::getline(f, line);)
    if (!line.empty()) texts.push_back(line);
  auto opened = Keldarium::open(db, dim, std::nullopt);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().display().c_str());
    return 1;
  }
  Keldarium& engine = **opened;
  std::vector<double> stage, stage_cpu, cold;
  size_t hits = 0;
  for (int r = 0; r < reps; ++r) {
    for (const std::string& q : texts) {
      const double c0 = thread_cpu_ms();
      auto t0 = Clock::now();
      hits += keyword_stage_hits(engine, q, KeywordScope{}).size();
      stage.push_back(ms_since(t0));
      stage_cpu.push_back(thread_cpu_ms() - c0);
      t0 = Clock::now();
      (void)cold_pass_hits(engine, q, KeywordScope{});
      cold.push_back(ms_since(t0));
    }
  }
  report("keyword statements", stage);
  report("  on the thread's CPU", stage_cpu);
  report("cold pass statement", cold);
  std::printf("hits per query %.1f over %zu queries x %d\n", stage.empty() ? 0.0 : double(hits) / double(stage.size()),
              texts.size(), reps);
  return 0;
}
