// Splitting recall's scans of the whole scoring cache (and of the whole
// vector index) across threads. The scans run while the caller holds the
// cache's shared lock; the threads only read, and each fills its own part,
// which the caller joins in part order.
#pragma once

#include <algorithm>
#include <barrier>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace keldarium {

// Rows per scanning thread below which another thread costs more than it saves.
inline constexpr size_t kRecallRowsPerThread = 8192;
inline constexpr size_t kRecallMaxScanThreads = 16;

inline size_t recall_scan_threads(size_t rows) {
  size_t hw = std::max<unsigned>(1, std::thread::hardware_concurrency());
  return std::clamp<size_t>(rows / kRecallRowsPerThread, 1, std::min(hw, kRecallMaxScanThreads));
}

// Runs fn(t) for t in [0, n): n − 1 new threads and this one. A thread that
// cannot be started leaves its share to this thread.
template <typename Fn>
void recall_run_parallel(size_t n, Fn&& fn) {
  std::vector<size_t> inline_parts{0};
  std::vector<std::jthread> workers;
  for (size_t t = 1; t < n; ++t) {
    try {
      workers.emplace_back([&fn, t] { fn(t); });
    } catch (const std::system_error&) {
      inline_parts.push_back(t);
    }
  }
  for (size_t t : inline_parts) fn(t);
}

// Runs `phases` phases over n shares: work(phase, t) for every share t, a
// barrier after each phase whose completion calls between(phase) on one
// thread while the others wait. One set of threads serves every phase. A
// share whose thread cannot be started is worked by this thread.
template <typename Work, typename Between>
void recall_run_phases(size_t n, size_t phases, Work&& work, Between&& between) {
  size_t completed = 0;
  auto on_phase_end = [&]() noexcept { between(completed++); };
  std::barrier sync(static_cast<std::ptrdiff_t>(n), on_phase_end);
  std::vector<size_t> mine{0};
  std::vector<std::jthread> workers;
  for (size_t t = 1; t < n; ++t) {
    try {
      workers.emplace_back([&, t] {
        for (size_t p = 0; p < phases; ++p) {
          work(p, t);
          sync.arrive_and_wait();
        }
      });
    } catch (const std::system_error&) {
      mine.push_back(t);
    }
  }
  // A share without its own thread leaves the barrier; its work is done here.
  for (size_t i = 1; i < mine.size(); ++i) sync.arrive_and_drop();
  for (size_t p = 0; p < phases; ++p) {
    for (size_t t : mine) work(p, t);
    sync.arrive_and_wait();
  }
}

// fn(part, first_bucket, end_bucket) for each of `parts` even shares of the
// buckets of an unordered map, one thread a share.
template <typename Map, typename Fn>
void recall_split_buckets(const Map& map, size_t parts, Fn&& fn) {
  size_t buckets = map.bucket_count();
  recall_run_parallel(parts, [&](size_t t) { fn(t, buckets * t / parts, buckets * (t + 1) / parts); });
}

}  // namespace keldarium
