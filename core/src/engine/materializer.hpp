// The pending-operation materializer (see materializer.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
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

// How often a pass reads the whole log for pending rows instead of starting
// at the scan floor, so that a row made pending behind the floor by some
// other writer of the log is not left behind for good.
inline constexpr double kFullScanEverySecs = 10.0;

// A row claimed in the file longer ago than this is taken to be the claim of
// a worker that died (its process was killed or crashed) and may be claimed
// again. Live passes renew their claims well within it.
inline constexpr double kStaleClaimSecs = 30.0;

// Rows being applied by some pass of this engine, rows that failed recently,
// and the scan floor: a rowid at or below every pending row of the log. The
// claims that hold across processes are kept in the file (materializer.cpp).
class PendingClaims {
 public:
  // Ids a pass must skip now (in flight, or failed and not yet due).
  std::vector<std::string> passed_over(double now);
  // True when the caller now owns the row.
  bool claim(const std::string& op_id, double now);
  void release(const std::string& op_id, bool failed, double now);

  // Where a pass starts reading the log; nothing when it must read all of it
  // (no floor known yet, or the periodic full read is due, which this call
  // then hands to its caller alone).
  std::optional<int64_t> scan_floor(double now);
  // A floor a pass found; one found by a full read replaces the floor, one
  // found above the floor only raises it.
  void found_floor(int64_t floor, bool full_read);

  // The age at which this engine's passes take another worker's claim on a
  // row for a dead one's. A host that knows every other process on the file
  // is gone (it waited for them after a crash) may lower it to take their
  // rows at once.
  void set_stale_after(double secs);
  double stale_after();

  // Names a write made known to the file without a pass (a batch writes its
  // entities itself), whose older memories the next pass links to them, as
  // it does for the names its own rows bring.
  void note_new_names(std::vector<std::string> names);
  std::vector<std::string> take_new_names();

 private:
  std::mutex mu_;
  std::unordered_set<std::string> in_flight_;
  std::unordered_map<std::string, double> retry_at_;
  std::optional<int64_t> floor_;
  double full_read_due_ = 0.0;
  double stale_after_ = kStaleClaimSecs;
  std::vector<std::string> new_names_;
};

// One pass over at most `limit` pending rows; returns how many this pass
// flipped to applied.
Result<size_t> apply_pending_ops_once(Keldarium& engine, size_t limit);

// The entities a memory's plain text names, and the names the memory is
// linked to: those, and every name the graph index already holds that the
// text mentions. A recorded memory's pending row derives them, and so does a
// replica that receives the memory, so both link it alike. Takes the graph
// index's read lock (after the writer, when the caller holds it).
struct MemoryEntities {
  std::vector<std::string> extracted;
  std::unordered_set<std::string> linked;
};
MemoryEntities derive_memory_entities(Keldarium& engine, const std::string& text);

}  // namespace keldarium
