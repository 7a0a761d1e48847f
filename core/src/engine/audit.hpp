// The provenance audit: memories that appeared in the database without an
// operation that accounts for them. A memory created inside the window of the
// operation log (at or after its oldest row) should have been written by a
// local "record", "record_with_rid", "consolidate" or "correct" operation or
// been received from a peer; one that has neither most likely came in by
// direct SQL. The audit only reads. A log whose oldest rows were removed
// narrows the window rather than producing false candidates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace keldarium {

class Keldarium;

struct LeakAuditReport {
  // The oldest operation's time in seconds; absent when the log is empty.
  std::optional<double> window_floor{};
  int64_t candidate_count = 0;
  // At most the caller's limit, newest creation time first.
  std::vector<std::string> candidate_rids{};

  bool operator==(const LeakAuditReport&) const = default;
};

// Memories of every status and tier are considered. An empty or unreadable
// log gives the empty report, not an error.
Result<LeakAuditReport> audit_leak_candidates(Keldarium& engine, uint64_t max_rids);

}  // namespace keldarium
