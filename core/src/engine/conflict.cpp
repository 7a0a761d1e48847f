/*
 * Records contradictions between two memories, lists them and warns about them in recall results.
 * Each conflict is one row in the conflicts table plus a "conflict_detect" operation for peers.
 * Creation goes from new_conflict, which only fills in a record, to store_conflict_held, which
 * inserts the row, applies a closing received earlier and then writes the operation. The id is
 * derived from the two memory ids, so a pair detected twice, or on two engines, lands on the same
 * id. Functions ending in _held work on a connection the caller already holds, while their
 * counterparts take it from the engine first.
 */
#include "engine/conflict.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "engine/mod.hpp"
#include "engine/oplog.hpp"
#include "engine/payload.hpp"
#include "engine/row_read.hpp"
#include "engine/sanitize.hpp"
#include "time.hpp"

namespace keldarium {

namespace {

// The stored name of a conflict type and the priority it gets when the caller names none.
struct ConflictKindInfo {
  const char* text;
  const char* priority;
};
// Indexed by the numeric value of ConflictType, so the rows must stay in the order of that enum.
// The texts are written to the database and sent to peers, and the priority words are matched
// literally by the ORDER BY clauses below.
constexpr ConflictKindInfo kConflictKinds[] = {
    {"identity_fact", "critical"}, {"preference", "high"}, {"temporal", "high"},
    {"consolidation", "medium"},   {"minor", "low"},
};

// Relations tested first by classify_conflict; a match makes the conflict an identity fact, hence
// critical by default.
constexpr std::string_view kIdentityRelations[] = {"age",      "email",    "phone",    "spouse",   "birthday",
                                                   "lives_in", "works_at", "hometown", "full_name"};
constexpr std::string_view kPreferenceRelations[] = {"likes", "prefers", "favorite", "dislikes"};

// The sixteen columns of the record, read by name: the table's column order
// differs between fresh and upgraded files. A reason stored before encryption
// was set up reads as it is.
Result<Conflict> read_conflict(const sql::Stmt& st, const std::optional<EncryptionProvider>& provider) {
  using namespace row_read;
  // Remembers whether a name was not found, so that one test after the last field covers all
  // sixteen look-ups.
  ByName col(st);
  Conflict c;
  KD_TRY(c.conflict_id, text(st, col("conflict_id")));
  KD_TRY(c.conflict_type, text(st, col("conflict_type")));
  KD_TRY(c.priority, text(st, col("priority")));
  KD_TRY(c.status, text(st, col("status")));
  KD_TRY(c.memory_a, text(st, col("memory_a")));
  KD_TRY(c.memory_b, text(st, col("memory_b")));
  KD_TRY(c.entity, text_opt(st, col("entity")));
  KD_TRY(c.rel_type, text_opt(st, col("rel_type")));
  KD_TRY(c.detected_at, f64(st, col("detected_at")));
  KD_TRY(c.detected_by, text(st, col("detected_by")));
  KD_TRY(c.detection_reason, text(st, col("detection_reason")));
  KD_TRY(c.resolved_at, f64_opt(st, col("resolved_at")));
  KD_TRY(c.resolved_by, text_opt(st, col("resolved_by")));
  KD_TRY(c.strategy, text_opt(st, col("strategy")));
  KD_TRY(c.winner_rid, text_opt(st, col("winner_rid")));
  KD_TRY(c.resolution_note, text_opt(st, col("resolution_note")));
  if (col.missing()) return KeldariumError::database("Invalid column name in conflicts row");
  // Opened last, once the row is known to be complete. The provider is optional, as an engine may
  // run without encryption.
  c.detection_reason = open_derived_text(provider, std::move(c.detection_reason));
  return c;
}

}  // namespace

// Derives the same UUID-shaped id for a pair in either order, without asking the database. Both
// ("m2", "m1") and ("m1", "m2") hash the key "conflict:2:m1:2:m2". Changing the key format would
// give known pairs new ids, so they would no longer meet their stored rows or the closings peers
// sent for them.
std::string conflict_pair_id(const std::string& a, const std::string& b) {
  const std::string& lo = std::min(a, b);
  const std::string& hi = std::max(a, b);
  // The lengths keep ("ab", "c") and ("a", "bc") apart.
  std::string key = "conflict:" + std::to_string(lo.size()) + ":" + lo + ":" + std::to_string(hi.size()) + ":" + hi;
  const Digest d = sha256(ByteView(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  uint8_t b16[16];
  // SHA-256 yields 32 bytes; the first 16 are kept, and six of their bits are then overwritten by
  // the version and variant.
  std::copy_n(d.begin(), 16, b16);
  // The high four bits become 8 and the low four stay: 0xf3 turns into 0x83.
  b16[6] = static_cast<uint8_t>(0x80 | (b16[6] & 0x0f));  // version 8: laid out by this system
  // The top two bits become binary 10 and the other six stay: 0xff turns into 0xbf, so this byte's
  // first hex digit is 8, 9, a or b.
  b16[8] = static_cast<uint8_t>(0x80 | (b16[8] & 0x3f));  // variant 10
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4
    // hyphens fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b16[i] >> 4]);
    out.push_back(kHex[b16[i] & 0x0f]);
  }
  return out;
}

const char* conflict_type_text(ConflictType t) { return kConflictKinds[static_cast<int>(t)].text; }
const char* conflict_type_priority(ConflictType t) { return kConflictKinds[static_cast<int>(t)].priority; }

namespace {

// Fills in an open conflict in memory and writes nothing, so create_conflict can call it before
// taking the connection. The reason stays in plain text here; it is sealed when stored.
Conflict new_conflict(Keldarium& engine, ConflictType type, const std::string& memory_a, const std::string& memory_b,
                      const std::optional<std::string>& entity, const std::optional<std::string>& rel_type,
                      const std::string& detection_reason, const std::optional<std::string>& priority) {
  Conflict c;
  c.conflict_id = conflict_pair_id(memory_a, memory_b);
  c.detected_at = now_secs();
  c.conflict_type = conflict_type_text(type);
  // A caller's priority is taken as given, without a check against the four known words. Another
  // word sorts first in get_conflicts and level with "low" in stamp_open_conflicts.
  c.priority = priority.value_or(conflict_type_priority(type));
  c.status = "open";
  c.memory_a = memory_a;
  c.memory_b = memory_b;
  c.entity = entity;
  c.rel_type = rel_type;
  c.detected_by = engine.actor_id();
  c.detection_reason = detection_reason;
  return c;
}

// A peer closed this conflict and its closing came here before the
// conflict itself did: the conflict found here is the same one (its id
// follows from the pair), so it reads as closed, by the closing stamped
// first, as on every engine that held the conflict when the closings came.
// What a closing does to its loser was done when it arrived.
Status close_as_received_held(Keldarium& engine, sql::Connection& held, const std::string& conflict_id) {
  std::optional<std::string> stored;
  // Several peers may have closed the same conflict. Taking the lowest stamp, with op_id to break
  // ties, makes the choice independent of the order in which the closings arrived. Operations
  // without a stamp cannot be ordered and are left out.
  KD_TRY_STATUS(held.query_each("SELECT payload FROM oplog WHERE target_rid = ?1 AND op_type = 'conflict_resolve' "
                                "AND hlc IS NOT NULL ORDER BY hlc, op_id LIMIT 1",
                                [&](const sql::Stmt& st) { stored = st.get_text(0); }, conflict_id));
  if (!stored) return {};
  // With exceptions turned off, malformed JSON comes back as a discarded value, which is not an
  // object either; the conflict then simply stays open.
  nlohmann::json p = nlohmann::json::parse(*stored, nullptr, false);
  if (!p.is_object()) return {};
  // Must come before the fields are read, since some of them may be sealed.
  KD_TRY(p, open_payload(engine.provider(), std::move(p)));
  // Gives nothing for a field that is absent or not a string. The update below turns that into an
  // empty string for resolved_by and strategy, but leaves winner_rid and resolution_note without a
  // value.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = p.find(key);
    if (it == p.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto dismissed = p.find("dismissed");
  // Only a boolean true counts as dismissed; an absent field or one of another type reads as
  // resolved.
  const char* status =
      dismissed != p.end() && dismissed->is_boolean() && dismissed->get<bool>() ? "dismissed" : "resolved";
  auto at = p.find("resolved_at");
  const double resolved_at = at != p.end() && at->is_number() ? at->get<double>() : 0.0;
  // The test on status keeps a conflict that is already closed as it is. Matching no row is no
  // error, so the count is dropped.
  KD_TRY(auto n, held.execute("UPDATE conflicts SET status = ?1, resolved_at = ?2, resolved_by = ?3, strategy = ?4, "
                              "winner_rid = ?5, resolution_note = ?6 WHERE conflict_id = ?7 AND status = 'open'",
                              status, resolved_at, text("resolved_by").value_or(""), text("strategy").value_or(""),
                              text("winner_rid"), text("resolution_note"), conflict_id));
  (void)n;
  return {};
}

// The row and its operation, on the held writer.
Status store_conflict_held(Keldarium& engine, sql::Connection& held, const Conflict& c, const OpTicket& ticket) {
  // The column gets the sealed reason, while c keeps the plain one for the payload below.
  KD_TRY(std::string reason, seal_derived_text(engine.provider(), c.detection_reason));
  // The row carries the same ticket's stamp as the operation written below. OR IGNORE makes a
  // second insert of the same conflict_id change nothing, which shows as a count of 0.
  KD_TRY(auto n, held.execute("INSERT OR IGNORE INTO conflicts (conflict_id, conflict_type, priority, status, "
                              "memory_a, memory_b, entity, rel_type, detected_at, detected_by, detection_reason, "
                              "hlc, origin_actor) VALUES (?1, ?2, ?3, 'open', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                              c.conflict_id, c.conflict_type, c.priority, c.memory_a, c.memory_b, c.entity,
                              c.rel_type, c.detected_at, c.detected_by, reason, ByteView(ticket.stamp),
                              engine.actor_id()));
  // The pair already has its conflict (a detector raced the existence test):
  // there is nothing new to tell peers.
  if (n == 0) return {};
  // Has to follow the insert, as it updates the row just written. The detection is still recorded
  // for peers below, even when the row is closed at once.
  KD_TRY_STATUS(close_as_received_held(engine, held, c.conflict_id));
  // Built from the plain reason rather than the sealed column text, because seal_payload does the
  // sealing for the payload; passing the sealed text would seal it twice.
  nlohmann::json payload = {
      {"conflict_id", c.conflict_id},   {"conflict_type", c.conflict_type}, {"priority", c.priority},
      {"memory_a", c.memory_a},         {"memory_b", c.memory_b},           {"entity", optional_text(c.entity)},
      {"rel_type", optional_text(c.rel_type)}, {"detected_at", c.detected_at}, {"detected_by", c.detected_by},
      {"detection_reason", c.detection_reason}};
  KD_TRY(payload, seal_payload(engine.provider(), std::move(payload), kConflictDetectSealedFields));
  KD_TRY(std::string body, payload_text(payload));
  // Row and operation belong to one unit: an error returned here reaches create_conflict before
  // its commit, and a caller of create_conflict_held must likewise not commit after a failure.
  return insert_op_held(engine, held, ticket, "conflict_detect", c.conflict_id, body, std::nullopt,
                        engine.current_generation());
}

}  // namespace

// For callers that do not hold the connection; it opens and commits its own savepoint. Code
// already inside a unit uses create_conflict_held instead.
Result<Conflict> create_conflict(Keldarium& engine, ConflictType type, const std::string& memory_a,
                                 const std::string& memory_b, const std::optional<std::string>& entity,
                                 const std::optional<std::string>& rel_type, const std::string& detection_reason,
                                 const std::optional<std::string>& priority) {
  Conflict c = new_conflict(engine, type, memory_a, memory_b, entity, rel_type, detection_reason, priority);
  {
    // Declared before the savepoint, so it is destroyed after it: the savepoint ends while the
    // connection is still held, on error paths too.
    ConnGuard conn = engine.conn();
    KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*conn, "create_conflict"));
    KD_TRY(const OpTicket ticket, draw_op_ticket(engine, *conn));
    KD_TRY_STATUS(store_conflict_held(engine, *conn, c, ticket));
    KD_TRY_STATUS(unit.commit());
  }
  return c;
}

// Neither opens nor commits anything: the row and its operation last only if the caller's unit
// commits.
Result<Conflict> create_conflict_held(Keldarium& engine, sql::Connection& held, ConflictType type,
                                      const std::string& memory_a, const std::string& memory_b,
                                      const std::optional<std::string>& entity,
                                      const std::optional<std::string>& rel_type,
                                      const std::string& detection_reason,
                                      const std::optional<std::string>& priority) {
  Conflict c = new_conflict(engine, type, memory_a, memory_b, entity, rel_type, detection_reason, priority);
  // Drawn inside the caller's unit, under the file's write lock.
  KD_TRY(const OpTicket ticket, draw_op_ticket(engine, held));
  KD_TRY_STATUS(store_conflict_held(engine, held, c, ticket));
  return c;
}

// Finds the pair in either order and whatever its status, so a resolved or dismissed conflict
// counts as existing too.
Result<bool> conflict_exists_held(sql::Connection& held, const std::string& a, const std::string& b) {
  KD_TRY(auto found, held.query_row("SELECT COUNT(*) > 0 FROM conflicts WHERE (memory_a = ?1 AND memory_b = ?2) "
                                    "OR (memory_a = ?2 AND memory_b = ?1)",
                                    [](const sql::Stmt& st) { return row_read::boolean(st, 0); }, a, b));
  return found;
}

// The connection is released on return, so the answer may be outdated by the time a conflict is
// created; the ignored insert in store_conflict_held settles that race.
Result<bool> conflict_exists(Keldarium& engine, const std::string& a, const std::string& b) {
  ConnGuard conn = engine.conn();
  return conflict_exists_held(*conn, a, b);
}

// Matches whole names, case included: "lives_in" is an identity fact, "prefers" a preference, and
// "Likes" falls through to minor. The temporal and consolidation types never come from here; a
// caller has to name them.
ConflictType classify_conflict(std::string_view rel_type) {
  for (std::string_view r : kIdentityRelations)
    if (rel_type == r) return ConflictType::IdentityFact;
  for (std::string_view r : kPreferenceRelations)
    if (rel_type == r) return ConflictType::Preference;
  return ConflictType::Minor;
}

Result<std::optional<Conflict>> get_conflict(Keldarium& engine, const std::string& conflict_id) {
  ConnGuard conn = engine.conn();
  return get_conflict_held(*conn, engine.provider(), conflict_id);
}

// An unknown id gives an empty optional, not an error. Failures come from two levels: the query
// itself, and the reading of the row it found, which is unwrapped separately below.
Result<std::optional<Conflict>> get_conflict_held(sql::Connection& held,
                                                  const std::optional<EncryptionProvider>& provider,
                                                  const std::string& conflict_id) {
  KD_TRY(auto row, held.query_opt("SELECT * FROM conflicts WHERE conflict_id = ?1",
                                  [&](const sql::Stmt& st) { return read_conflict(st, provider); }, conflict_id));
  if (!row) return std::optional<Conflict>{};
  KD_TRY(Conflict c, std::move(*row));
  return std::optional<Conflict>{std::move(c)};
}

Result<std::vector<Conflict>> get_conflicts(Keldarium& engine, const std::optional<std::string>& status,
                                            const std::optional<std::string>& conflict_type,
                                            const std::optional<std::string>& entity,
                                            const std::optional<std::string>& priority,
                                            const std::optional<std::string>& ns, uint64_t limit,
                                            bool with_forgotten) {
  // The always-true condition lets each filter be appended with a leading AND, whichever filters
  // are given.
  std::string sql = "SELECT c.* FROM conflicts c WHERE 1=1";
  // Holds pointers, not copies, so the strings must live until they are bound.
  std::vector<const std::string*> params;
  // Adds a filter only when its value is given, numbering the placeholder by its position in
  // params. With just status and entity set, they become ?1 and ?2.
  auto add = [&](const std::optional<std::string>& v, const char* head, const char* tail) {
    if (!v) return;
    params.push_back(&*v);
    sql += head;
    sql += std::to_string(params.size());
    sql += tail;
  };
  add(status, " AND c.status = ?", "");
  // Applies only when open conflicts are asked for by name. With no status filter, open conflicts
  // that involve a forgotten memory are listed as well.
  if (status == "open" && !with_forgotten) {
    sql += " AND NOT EXISTS (SELECT 1 FROM memories m WHERE m.rid IN (c.memory_a, c.memory_b) AND "
           "m.consolidation_status = 'tombstoned')";
  }
  add(conflict_type, " AND c.conflict_type = ?", "");
  add(entity, " AND c.entity = ?", "");
  add(priority, " AND c.priority = ?", "");
  // Kept in a named local because add stores a pointer to its text, which is bound further down.
  const std::optional<std::string> memory_ns = namespace_filter(ns);
  // One of the two memories in the namespace is enough.
  add(memory_ns, " AND EXISTS (SELECT 1 FROM memories m WHERE (m.rid = c.memory_a OR m.rid = c.memory_b) AND m.namespace = ?",
      ")");
  // No ELSE branch: a priority outside the four ranks as NULL, ahead of them.
  sql += " ORDER BY CASE c.priority WHEN 'critical' THEN 0 WHEN 'high' THEN 1 WHEN 'medium' THEN 2 "
         "WHEN 'low' THEN 3 END ASC, c.detected_at DESC LIMIT " +
         std::to_string(limit);
  ConnGuard conn = engine.conn();
  KD_TRY(sql::Stmt st, conn->prepare(sql));
  // SQLite numbers parameters from 1, the vector from 0.
  for (size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), *params[i]);
  std::vector<Conflict> out;
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) break;
    // One unreadable row fails the whole list rather than being skipped.
    KD_TRY(Conflict c, read_conflict(st, engine.provider()));
    out.push_back(std::move(c));
  }
  return out;
}

// Appends up to three warnings, most urgent first, to the why_retrieved of each result that has
// open conflicts. Results are neither removed nor reordered.
Status stamp_open_conflicts(Keldarium& engine, std::vector<RecallResult>& results) {
  if (results.empty()) return {};
  ConnGuard conn = engine.conn();
  // One read transaction around every result's look-up: the database's read
  // locks are taken once rather than once per result. Where the connection
  // is in a transaction already, that one serves.
  sql::ReadTransaction read(*conn);
  // Most stores hold no open conflict: one look at the status index then
  // answers for every result.
  KD_TRY(bool any_open, conn->query_row("SELECT EXISTS (SELECT 1 FROM conflicts WHERE status = 'open')",
                                        [](const sql::Stmt& st) { return st.get_int(0) != 0; }));
  if (!any_open) return {};
  for (RecallResult& r : results) {
    // Prepared per result through the statement cache: the cached statement is
    // the same one each time, reset between results.
    // A conflict whose other memory was forgotten warns of nothing any more:
    // the note would send the agent to verify against a memory recall no
    // longer returns.
    KD_TRY(sql::Stmt st, conn->prepare("SELECT conflict_type, priority, memory_a, memory_b FROM conflicts c "
                                       "WHERE status = 'open' AND (memory_a = ?1 OR memory_b = ?1) "
                                       "AND NOT EXISTS (SELECT 1 FROM memories m WHERE m.rid = CASE WHEN "
                                       "c.memory_a = ?1 THEN c.memory_b ELSE c.memory_a END AND "
                                       "m.consolidation_status = 'tombstoned') "
                                       "ORDER BY CASE priority WHEN 'critical' THEN 0 WHEN 'high' THEN 1 "
                                       "WHEN 'medium' THEN 2 ELSE 3 END LIMIT 3"));
    // The one parameter serves all uses of ?1: both sides of the match and the choice of the other
    // memory.
    st.bind(1, r.rid);
    // Collected apart and appended after the last row, so a failure midway leaves this result
    // without a partial set of notes.
    std::vector<std::string> notes;
    for (;;) {
      KD_TRY(bool has, st.step());
      if (!has) break;
      KD_TRY(std::string type, row_read::text(st, 0));
      KD_TRY(std::string priority, row_read::text(st, 1));
      KD_TRY(std::string a, row_read::text(st, 2));
      KD_TRY(std::string b, row_read::text(st, 3));
      // The result may be on either side of the pair; the note names the opposite one. For result
      // m2 and the row (m1, m2) that is m1.
      const std::string& other = a == r.rid ? b : a;
      notes.push_back("\u26A0 unresolved " + priority + " conflict (" + type + ") with " + other +
                      " \u2014 verify before relying");
    }
    for (std::string& n : notes) r.why_retrieved.push_back(std::move(n));
  }
  return {};
}

// Engine forwards.
Result<std::optional<Conflict>> Keldarium::get_conflict(const std::string& conflict_id) {
  // The namespace is spelled out because the bare name would find this member function instead of
  // the free one.
  return keldarium::get_conflict(*this, conflict_id);
}
// Offers no with_forgotten argument, so the free function's default applies.
Result<std::vector<Conflict>> Keldarium::get_conflicts(const std::optional<std::string>& status,
                                                       const std::optional<std::string>& conflict_type,
                                                       const std::optional<std::string>& entity,
                                                       const std::optional<std::string>& priority,
                                                       const std::optional<std::string>& ns, uint64_t limit) {
  return keldarium::get_conflicts(*this, status, conflict_type, entity, priority, ns, limit);
}

}  // namespace keldarium
