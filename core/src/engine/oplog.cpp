// The operation log: the writers of `oplog` rows and the pending count.
// Every stamp is drawn inside the unit that writes its row, after the file's
// write lock was taken, and above every stamp the log already holds; so rows
// of one file commit in stamp order, from whichever thread, engine or process
// they come, and a receiver ordering by (hlc, op_id) applies a memory's
// operations in the order the file applied them. `log_op` and
// `log_op_pending` commit their row on their own; the `_held` writers put it
// into a unit the caller holds on the writer.
#include "engine/oplog.hpp"

#include <limits>
#include <utility>

#include "distributed/replication.hpp"
#include "engine/mod.hpp"
#include "engine/payload.hpp"
#include "id.hpp"
#include "time.hpp"

namespace keldarium {

Status Keldarium::catch_up_clock_held(sql::Connection& held) {
  // SQLite's data version moves only when another connection committed; this
  // engine's own stamps are in its clock already. Both values are read under
  // the writer mutex, which guards the mark.
  KD_TRY(int64_t version, held.query_row("PRAGMA data_version", [](const sql::Stmt& s) { return s.get_int(0); }));
  if (clock_file_version_ != version) {
    KD_TRY(std::optional<HLC> highest, highest_log_stamp(held, now_ms(), actor_id_));
    if (highest) clock_.restore(*highest);
    clock_file_version_ = version;
  }
  return {};
}

Result<HLC> Keldarium::tick_hlc_held(sql::Connection& held) {
  KD_TRY_STATUS(catch_up_clock_held(held));
  return clock_.tick();
}

Result<OpTicket> draw_op_ticket(Keldarium& engine, sql::Connection& held) {
  OpTicket t;
  t.op_id = new_id();
  KD_TRY(HLC stamp, engine.tick_hlc_held(held));
  t.stamp = stamp.to_bytes();
  return t;
}

Result<std::vector<OpTicket>> draw_op_tickets(Keldarium& engine, sql::Connection& held, size_t count) {
  KD_TRY_STATUS(engine.catch_up_clock_held(held));
  std::vector<OpTicket> out(count);
  for (OpTicket& t : out) {
    t.op_id = new_id();
    t.stamp = engine.clock().tick().to_bytes();
  }
  return out;
}

Result<std::string> payload_text(const nlohmann::json& payload) {
  try {
    return payload.dump();
  } catch (const nlohmann::json::exception& ex) {
    return KeldariumError::serialization(ex.what());
  }
}

Status check_pending_capacity(Keldarium& engine, sql::Connection& held, int64_t adding) {
  if (engine.pending_ops() + adding <= kMaxPendingOps) return {};
  // The count rises with this engine's writes but falls only for the rows
  // this engine's workers apply; other engines on the file apply rows too.
  // Before refusing, the count is taken from the file. Every change of the
  // count happens under the writer mutex, which the caller holds, so the
  // stored value is exact when it is stored.
  auto counted = held.query_row("SELECT COUNT(*) FROM oplog WHERE applied = 0",
                                [](const sql::Stmt& s) { return s.get_int(0); });
  if (counted.ok()) engine.pending_ops_counter().store(*counted);
  const int64_t pending = engine.pending_ops();
  if (pending + adding > kMaxPendingOps) {
    return KeldariumError::ingest_queue_full(pending, static_cast<uint64_t>(kMaxPendingOps), kPendingRetryAfterMs);
  }
  return {};
}

Status insert_op_held(Keldarium& engine, sql::Connection& held, const OpTicket& ticket, const std::string& op_type,
                      const std::optional<std::string>& target_rid, const std::string& payload,
                      const std::optional<Bytes>& embedding_hash, uint64_t generation) {
  double ts = now_secs();
  KD_TRY(auto n, held.execute("INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, "
                              "embedding_hash, origin_actor, applied, applied_generation) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1, ?10)",
                              ticket.op_id, op_type, ts, target_rid, payload, engine.actor_id(),
                              ByteView(ticket.stamp), embedding_hash, engine.actor_id(),
                              static_cast<int64_t>(generation)));
  (void)n;
  return {};
}

Result<sql::Stmt> prepare_op_inserts(sql::Connection& held) {
  return held.prepare("INSERT OR FAIL INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, "
                      "embedding_hash, origin_actor, applied, applied_generation) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?6, 1, ?8)");
}

Status insert_op_held(Keldarium& engine, sql::Stmt& insert, const OpTicket& ticket, const std::string& op_type,
                      const std::optional<std::string>& target_rid, const std::string& payload, uint64_t generation) {
  double ts = now_secs();
  insert.bind_all(ticket.op_id, op_type, ts, target_rid, payload, engine.actor_id(), ByteView(ticket.stamp),
                  static_cast<int64_t>(generation));
  auto n = insert.run();
  insert.reset();
  if (!n.ok()) return std::move(n).error();
  return {};
}

Result<bool> insert_pending_op_held(Keldarium& engine, sql::Connection& held, const OpTicket& ticket,
                                    const std::string& op_type, const std::optional<std::string>& target_rid,
                                    const std::string& payload, const std::optional<Bytes>& embedding_hash,
                                    const std::optional<Bytes>& embedding) {
  double ts = now_secs();
  // Only a row with this id already there is passed over; a constraint the
  // row itself breaks fails the write.
  KD_TRY(auto changed, held.execute("INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, "
                                    "actor_id, hlc, embedding_hash, origin_actor, applied, embedding) "
                                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, ?10) "
                                    "ON CONFLICT(op_id) DO NOTHING",
                                    ticket.op_id, op_type, ts, target_rid, payload, engine.actor_id(),
                                    ByteView(ticket.stamp), embedding_hash, engine.actor_id(), embedding));
  if (changed == 0) return false;
  engine.pending_ops_counter().fetch_add(1);
  return true;
}

void uncount_pending(Keldarium& engine, int64_t rows) {
  if (rows > 0) engine.pending_ops_counter().fetch_sub(rows);
}

Status note_commit_order_start(sql::Connection& writer) {
  KD_TRY(auto n, writer.execute("INSERT OR IGNORE INTO meta (key, value) "
                                "SELECT ?1, CAST(COALESCE(MAX(rowid), 0) AS TEXT) FROM oplog",
                                kCommitOrderMetaKey));
  (void)n;
  return {};
}

namespace {
// The highest stamp a clock that read `wall_ms` could have accepted.
HLC tolerance_above(uint64_t wall_ms) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t top = wall_ms > kMax - replication::kMaxHlcSkewMs ? kMax : wall_ms + replication::kMaxHlcSkewMs;
  return HLC{top, std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max()};
}
}  // namespace

Result<std::optional<HLC>> highest_log_stamp(sql::Connection& conn, uint64_t now, const std::string& own_actor) {
  auto ceiling = tolerance_above(now).to_bytes();
  // This engine's own rows beyond the tolerance: rows there are rare, and
  // the stamp index walks only them (the `+` keeps the planner off the actor
  // index, which would visit every row this engine ever wrote).
  KD_TRY(std::optional<Bytes> own,
         conn.query_opt("SELECT hlc FROM oplog WHERE hlc > ?1 AND +origin_actor = ?2 AND length(hlc) = 16 "
                        "ORDER BY hlc DESC LIMIT 1",
                        [](const sql::Stmt& s) { return s.get_blob(0); }, ByteView(ceiling), own_actor));
  if (own) {
    KD_TRY(HLC own_top, HLC::from_bytes(*own));
    ceiling = tolerance_above(own_top.wall_ms).to_bytes();
  }
  KD_TRY(std::optional<Bytes> top,
         conn.query_opt("SELECT hlc FROM oplog WHERE hlc <= ?1 AND length(hlc) = 16 ORDER BY hlc DESC LIMIT 1",
                        [](const sql::Stmt& s) { return s.get_blob(0); }, ByteView(ceiling)));
  if (!top) return std::optional<HLC>{};
  KD_TRY(HLC stamp, HLC::from_bytes(*top));
  return std::optional<HLC>{stamp};
}

Result<std::string> Keldarium::log_op(const std::string& op_type, const std::optional<std::string>& target_rid,
                                      const nlohmann::json& payload, const std::optional<Bytes>& embedding_hash) {
  // A payload given from outside never carries the sealed-fields marker:
  // extraction would try to open its fields (which do not open under this
  // engine's key, or there is no key), and from this row on no extraction
  // could ship anything of this log to any peer.
  if (is_sealed_payload(payload)) {
    return KeldariumError::invalid_input("payload holds the key \"" + std::string(kSealedMarkerKey) +
                                         "\", which only a sealed payload in an engine's own log carries");
  }
  KD_TRY(std::string body, payload_text(payload));
  uint64_t generation = current_generation();
  ConnGuard c = conn();
  KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, "log_op"));
  KD_TRY(OpTicket ticket, draw_op_ticket(*this, *c));
  KD_TRY_STATUS(insert_op_held(*this, *c, ticket, op_type, target_rid, body, embedding_hash, generation));
  KD_TRY_STATUS(unit.commit());
  return ticket.op_id;
}

Result<std::string> Keldarium::log_op_pending(const std::string& op_type, const std::optional<std::string>& target_rid,
                                              const nlohmann::json& payload,
                                              const std::optional<Bytes>& embedding_hash,
                                              const std::optional<Bytes>& embedding) {
  KD_TRY(std::string body, payload_text(payload));
  ConnGuard c = conn();
  KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, "log_op_pending"));
  KD_TRY_STATUS(check_pending_capacity(*this, *c));
  KD_TRY(OpTicket ticket, draw_op_ticket(*this, *c));
  KD_TRY(bool counted, insert_pending_op_held(*this, *c, ticket, op_type, target_rid, body, embedding_hash, embedding));
  if (auto st = unit.commit(); !st.ok()) {
    if (counted) uncount_pending(*this, 1);
    return std::move(st).error();
  }
  return ticket.op_id;
}

Result<bool> Keldarium::mark_op_applied(const std::string& op_id) {
  ConnGuard c = conn();
  // A claim a materializer pass left on the row goes with the mark.
  KD_TRY(auto changed, c->execute("UPDATE oplog SET applied = 1, applied_generation = NULL WHERE op_id = ?1 AND "
                                  "applied = 0",
                                  op_id));
  if (changed != 0) pending_ops_.fetch_sub(1);
  return changed != 0;
}

}  // namespace keldarium
