// The pending-operation materializer (see materializer.cpp).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"

namespace keldarium {

class Keldarium;

// How long a row whose application failed is passed over before a pass
// tries it again.
inline constexpr double kRetryFailedAfterSecs = 5.0;
// At most this many passed-over rows widen one batch query.
inline constexpr size_t kMaxPassedOver = 4096;
inline constexpr size_t kMaterializerBatch = 64;

// Rows being applied by some pass, and rows that failed recently.
class PendingClaims {
 public:
  // Ids a pass must skip now (in flight, or failed and not yet due).
  std::vector<std::string> passed_over(double now);
  // True when the caller now owns the row.
  bool claim(const std::string& op_id, double now);
  void release(const std::string& op_id, bool failed, double now);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> in_flight_;
  std::unordered_map<std::string, double> retry_at_;
};

// One pass over at most `limit` pending rows; returns how many this pass
// flipped to applied.
Result<size_t> apply_pending_ops_once(Keldarium& engine, size_t limit);

}  // namespace keldarium
