// Splitting recall's scans of the scoring cache's columns across the
// engine's recall workers. The scans run while the caller holds the cache's
// shared lock; the workers only read, and each share fills its own part,
// which the caller joins in share order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>

#include "engine/recall_pool.hpp"

namespace keldarium {

// Rows per share below which another thread costs more than it saves.
inline constexpr size_t kRecallRowsPerShare = 8192;

// A small store is scanned by the caller alone, and never starts the workers.
inline size_t recall_scan_shares(RecallPool& pool, size_t rows) {
  size_t wanted = rows / kRecallRowsPerShare;
  return wanted <= 1 ? 1 : std::min(wanted, pool.parallelism());
}

// fn(share, first, end) for each of `shares` even splits of [0, rows).
inline void recall_split_rows(RecallPool& pool, size_t rows, size_t shares,
                              const std::function<void(size_t, size_t, size_t)>& fn) {
  pool.run(shares, [&](size_t t) { fn(t, rows * t / shares, rows * (t + 1) / shares); });
}

}  // namespace keldarium
