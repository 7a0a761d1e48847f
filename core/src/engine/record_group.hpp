// The queue of `record` calls waiting for the writer. Whoever finds no leader
// becomes one: it takes the writer, then every record queued by then (up to
// a bound), writes them in one transaction, each in a savepoint of its own so
// that a refused record does not undo the others, commits once and wakes the
// callers. A caller returns only after the commit that holds its record.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace keldarium {

struct PendingRecord;

// The most records one commit takes.
inline constexpr std::size_t kMaxRecordGroup = 64;

// Each waiting record has its own condition variable, so that a finished
// group wakes its own callers and the next leader, not every waiter.
struct RecordGroup {
  std::mutex mu;
  std::vector<PendingRecord*> waiting;
  bool leader = false;
};

}  // namespace keldarium
