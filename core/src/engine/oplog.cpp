// The operation log: the three writers of `oplog` rows and the pending count.
// The clock is ticked before the writer lock is taken, never while holding it,
// so rows may be inserted out of stamp order; every reader orders by
// (hlc, op_id).
#include <nlohmann/json.hpp>

#include "engine/mod.hpp"
#include "id.hpp"
#include "time.hpp"

namespace keldarium {

namespace {
Result<std::string> compact_json(const nlohmann::json& payload) {
  try {
    return payload.dump();
  } catch (const nlohmann::json::exception& ex) {
    return KeldariumError::serialization(ex.what());
  }
}
}  // namespace

Result<std::string> Keldarium::log_op(const std::string& op_type, const std::optional<std::string>& target_rid,
                                      const nlohmann::json& payload, const std::optional<Bytes>& embedding_hash) {
  std::string op_id = new_id();
  auto stamp = tick_hlc().to_bytes();
  KD_TRY(std::string body, compact_json(payload));
  uint64_t generation = current_generation();
  ConnGuard c = conn();
  double ts = now_secs();
  KD_TRY(auto n, c->execute("INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, "
                            "embedding_hash, origin_actor, applied, applied_generation) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1, ?10)",
                            op_id, op_type, ts, target_rid, body, actor_id_, ByteView(stamp), embedding_hash,
                            actor_id_, static_cast<int64_t>(generation)));
  (void)n;
  return op_id;
}

Result<std::string> Keldarium::log_op_pending(const std::string& op_type, const std::optional<std::string>& target_rid,
                                              const nlohmann::json& payload,
                                              const std::optional<Bytes>& embedding_hash,
                                              const std::optional<Bytes>& embedding) {
  std::string op_id = new_id();
  auto stamp = tick_hlc().to_bytes();
  KD_TRY(std::string body, compact_json(payload));
  int64_t pending = pending_ops_.load();
  if (pending >= kMaxPendingOps) {
    return KeldariumError::ingest_queue_full(pending, static_cast<uint64_t>(kMaxPendingOps), kPendingRetryAfterMs);
  }
  ConnGuard c = conn();
  double ts = now_secs();
  KD_TRY(auto changed, c->execute("INSERT OR IGNORE INTO oplog (op_id, op_type, timestamp, target_rid, payload, "
                                  "actor_id, hlc, embedding_hash, origin_actor, applied, embedding) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, ?10)",
                                  op_id, op_type, ts, target_rid, body, actor_id_, ByteView(stamp), embedding_hash,
                                  actor_id_, embedding));
  if (changed != 0) pending_ops_.fetch_add(1);
  return op_id;
}

Result<bool> Keldarium::mark_op_applied(const std::string& op_id) {
  ConnGuard c = conn();
  KD_TRY(auto changed, c->execute("UPDATE oplog SET applied = 1 WHERE op_id = ?1 AND applied = 0", op_id));
  if (changed != 0) pending_ops_.fetch_sub(1);
  return changed != 0;
}

}  // namespace keldarium
