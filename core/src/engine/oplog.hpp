// Operation-log rows written inside a unit that the caller already holds on
// the writer connection. `Keldarium::log_op` and `log_op_pending` take the
// writer mutex themselves and commit their row in a unit of its own; a write
// that must stand or fall together with its operations (a memory and its
// "record" and "materialize_record_post" rows, a batch and its "record_batch"
// row) takes the writer, begins its unit, and only then draws each
// operation's ticket and inserts the rows on the connection it holds. A stamp
// drawn before the file's write lock could sort below a write of another
// process that commits first, and a replica would apply the two in the other
// order. The clock's own mutex is taken and released inside the draw, never
// held while waiting for another lock.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/hlc.hpp"
#include "base/sqlite.hpp"

namespace keldarium {

class Keldarium;

// An operation's id and clock stamp.
struct OpTicket {
  std::string op_id;
  std::array<uint8_t, 16> stamp{};
};

// Draws a new operation id and the next stamp (`Keldarium::tick_hlc_held`).
// Call it inside a unit begun on the held writer.
Result<OpTicket> draw_op_ticket(Keldarium& engine, sql::Connection& held);
// `count` tickets in ascending stamp order, the file's log looked at once.
Result<std::vector<OpTicket>> draw_op_tickets(Keldarium& engine, sql::Connection& held, size_t count);

// The compact JSON text of a payload (keys in byte order), or Serialization.
Result<std::string> payload_text(const nlohmann::json& payload);

// IngestQueueFull (pending, 10000, 50) when `adding` more pending operations
// would take the pending count past the cap. A count that says so is first
// taken again from the file on the held writer, so a refusal means that many
// rows are really pending, whichever engine applies them. A write that will
// queue pending operations checks this before its first statement, so a
// refusal leaves nothing behind.
Status check_pending_capacity(Keldarium& engine, sql::Connection& held, int64_t adding = 1);

// An applied ("replicated") operation row on a connection the caller holds.
Status insert_op_held(Keldarium& engine, sql::Connection& held, const OpTicket& ticket, const std::string& op_type,
                      const std::optional<std::string>& target_rid, const std::string& payload,
                      const std::optional<Bytes>& embedding_hash, uint64_t generation);

// The same insert prepared once, for a unit that writes many applied rows
// (a recall's reinforcements): each row is bound over the last and the
// statement reset after it. A row that fails fails the unit, which the
// caller rolls back whole; the insert keeps no journal of its own to undo
// just itself (OR FAIL, and the keyless guard's RAISE(FAIL)), where with one
// every page the row changes would be copied before it changed.
Result<sql::Stmt> prepare_op_inserts(sql::Connection& held);
Status insert_op_held(Keldarium& engine, sql::Stmt& insert, const OpTicket& ticket, const std::string& op_type,
                      const std::optional<std::string>& target_rid, const std::string& payload, uint64_t generation);

// A pending operation row on a connection the caller holds. Does not check
// the cap. Returns true when a row was inserted, in which case the pending
// count has been raised by one and a caller that rolls its unit back must
// lower it again (`uncount_pending`).
Result<bool> insert_pending_op_held(Keldarium& engine, sql::Connection& held, const OpTicket& ticket,
                                    const std::string& op_type, const std::optional<std::string>& target_rid,
                                    const std::string& payload, const std::optional<Bytes>& embedding_hash,
                                    const std::optional<Bytes>& embedding);

// Lowers the pending count after a rolled-back unit had counted its rows.
void uncount_pending(Keldarium& engine, int64_t rows);

// Meta key: the last log rowid of the file when this build of the engine
// first opened it. Every write takes the file's write lock before its first
// statement, so rows get ascending rowids in the order they commit, from
// whichever thread, process or peer they come; a row that commits later never
// sorts before one already read. Extraction hands out the rows after this
// rowid in that order. The rows at or before it were handed out by earlier
// builds in (hlc, op_id) order, and a watermark among them is still read in
// that order, so a host's stored watermark keeps its meaning.
inline constexpr const char* kCommitOrderMetaKey = "oplog_commit_order_from";

// Records `kCommitOrderMetaKey` when the file has none yet (0 for a new
// file). One statement, so two processes opening one file agree.
Status note_commit_order_start(sql::Connection& writer);

// The stamp a clock resumes from: the highest 16-byte stamp in the log
// (written here or received) within the skew peers accept of the later of
// `now` and the highest stamp `own_actor` wrote itself; none for an empty
// log. Opening, and every write after another engine wrote to the file,
// restore the clock to it, so an engine whose stamps ran ahead of the wall
// clock (a fast clock since put right, a peer's stamp merged) never stamps
// below what it already wrote or took in then: a later write stamped below
// an earlier one of the same memory would lose to it on every replica, while
// it won in the file. Peers refuse such stamps until their own clocks come
// within the skew, and stop at the earlier ones in any case. A stamp beyond
// that tolerance (which only an older build, or raw SQL, could have stored)
// is not followed, or every later stamp would be refused too.
Result<std::optional<HLC>> highest_log_stamp(sql::Connection& conn, uint64_t now, const std::string& own_actor);


}  // namespace keldarium
