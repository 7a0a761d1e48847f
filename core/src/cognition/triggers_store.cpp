// The trigger store: storing through the cooldown, the storage pass, expiry,
// the host's state changes, pruning, and the two listings.
#include "cognition/triggers_store.hpp"

#include <algorithm>
#include <utility>

#include "cognition/json_lists.hpp"
#include "engine/mod.hpp"
#include "engine/oplog.hpp"
#include "engine/payload.hpp"
#include "engine/row_read.hpp"
#include "id.hpp"
#include "time.hpp"

namespace keldarium {

namespace {

// Turns computed triggers into rows of `trigger_log` and moves those rows from status to status.
// persist_trigger asks the cooldown question, inserts the row with its source ids and logs the
// operation in one savepoint; filter_and_persist_triggers runs it over a list and keeps what was
// stored. transition_trigger takes its guarded UPDATE from kTransitions and logs in the same way,
// while expiry and pruning only update rows. The pending listing, the pending count and pruning
// share offered_clause(), so they agree on which rows count. Both listings read through read_all
// and read_persisted, which open the sealed texts.
constexpr const char* kFireSavepoint = "trigger_fire";
constexpr const char* kTransitionSavepoint = "trigger_transition";
constexpr const char* kPruneSavepoint = "trigger_prune";

// One host transition: its guarded UPDATE, the operation type it logs, and the payload key for its
// time. Each statement binds the time as ?1 and the trigger id as ?2, so transition_trigger can
// run any of them with the same arguments. The payload key need not equal the column: a dismissal
// writes `acted_at` in the row but sends "dismissed_at".
struct TransitionInfo {
  const char* update_sql;
  const char* op_type;
  const char* time_key;
};
// Indexed by TriggerTransition. Dismissal stamps `acted_at`: the row keeps
// one time for leaving the active states, whichever way it left.
constexpr TransitionInfo kTransitions[] = {
    {"UPDATE trigger_log SET status = 'delivered', delivered_at = ?1 WHERE trigger_id = ?2 AND status = 'pending'",
     "trigger_deliver", "delivered_at"},
    {"UPDATE trigger_log SET status = 'acknowledged', acknowledged_at = ?1 WHERE trigger_id = ?2 "
     "AND status = 'delivered'",
     "trigger_ack", "acknowledged_at"},
    {"UPDATE trigger_log SET status = 'acted', acted_at = ?1 WHERE trigger_id = ?2 "
     "AND status IN ('delivered', 'acknowledged')",
     "trigger_act", "acted_at"},
    {"UPDATE trigger_log SET status = 'dismissed', acted_at = ?1 WHERE trigger_id = ?2 "
     "AND status IN ('pending', 'delivered', 'acknowledged')",
     "trigger_dismiss", "dismissed_at"},
};

// Expires every pending trigger past its expiry.
Result<int64_t> expire_overdue(sql::Connection& conn, double now) {
  // The comparison is strict, so a row whose expiry equals `now` stays pending, and a row without
  // an expiry is never overdue. No offered_clause() here: hidden rows expire as well.
  return conn.execute("UPDATE trigger_log SET status = 'expired' WHERE status = 'pending' "
                      "AND expires_at IS NOT NULL AND expires_at < ?1",
                      now);
}

// Counts only the overdue rows that are also offered, so that prune_triggers can subtract the
// result from count_offered_pending. Its time condition must stay the same as the one in
// expire_overdue, or the report would describe other rows than the update touches.
Result<int64_t> count_overdue(sql::Connection& conn, double now) {
  return conn.query_row("SELECT COUNT(*) FROM trigger_log WHERE status = 'pending' AND expires_at IS NOT NULL "
                        "AND expires_at < ?1 AND " + triggers::offered_clause(),
                        [](const sql::Stmt& st) { return st.get_int(0); }, now);
}

// Reads columns by name, so the order of a SELECT list does not matter, but every name looked up
// here must be in it. Reason and context are opened with the provider only after all columns have
// been read.
Result<PersistedTrigger> read_persisted(const sql::Stmt& st, const std::optional<EncryptionProvider>& provider) {
  using namespace row_read;
  ByName col(st);
  PersistedTrigger p;
  KD_TRY(p.trigger_id, text(st, col("trigger_id")));
  KD_TRY(p.trigger_type, text(st, col("trigger_type")));
  KD_TRY(p.urgency, f64(st, col("urgency")));
  KD_TRY(p.status, text(st, col("status")));
  KD_TRY(p.reason, text(st, col("reason")));
  KD_TRY(p.suggested_action, text(st, col("suggested_action")));
  KD_TRY(std::string rids, text(st, col("source_rids")));
  KD_TRY(std::string context, text(st, col("context")));
  KD_TRY(p.created_at, f64(st, col("created_at")));
  KD_TRY(p.delivered_at, f64_opt(st, col("delivered_at")));
  KD_TRY(p.acknowledged_at, f64_opt(st, col("acknowledged_at")));
  KD_TRY(p.acted_at, f64_opt(st, col("acted_at")));
  KD_TRY(p.expires_at, f64_opt(st, col("expires_at")));
  // One check after the last lookup covers all the names above.
  if (col.missing()) return KeldariumError::database("Invalid column name in trigger_log row");
  p.reason = open_derived_text(provider, std::move(p.reason));
  p.source_rids = json_string_list(rids);
  // With exceptions turned off, text that is not JSON gives a discarded value instead of throwing.
  // The next line turns that into an empty object, so one unreadable context does not fail the
  // whole listing.
  p.context = nlohmann::json::parse(open_derived_text(provider, std::move(context)), nullptr, false);
  if (p.context.is_discarded()) p.context = nlohmann::json::object();
  return p;
}

// Steps the statement until it has no more rows. An error in any row ends the read and returns
// that error, not the rows gathered so far.
Result<std::vector<PersistedTrigger>> read_all(sql::Stmt& st, const std::optional<EncryptionProvider>& provider) {
  std::vector<PersistedTrigger> out;
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) return out;
    KD_TRY(PersistedTrigger p, read_persisted(st, provider));
    out.push_back(std::move(p));
  }
}

}  // namespace

// Written by hand without escaping, which is enough because the values are only one boolean and
// four integers.
std::string TriggerPruneReport::to_json() const {
  return std::string("{\"dry_run\":") + (dry_run ? "true" : "false") +
         ",\"pending_before\":" + std::to_string(pending_before) +
         ",\"expired_overdue\":" + std::to_string(expired_overdue) +
         ",\"expired_over_cap\":" + std::to_string(expired_over_cap) +
         ",\"pending_after\":" + std::to_string(pending_after) + "}";
}

namespace triggers {

// Pruning counts and caps the pending triggers the host is offered: one
// about a memory forgotten since it fired is never listed, so it must not
// take a place under the cap from one that is.
const std::string& offered_clause() {
  // Built at the first call and kept for the life of the program, so the returned reference stays
  // valid and the text is assembled once.
  static const std::string clause = [] {
    // The cooldown of the row's kind, as persist_trigger reads it.
    std::string window = "CASE trigger_log.trigger_type";
    // Walks the enum by value, so it relies on the kinds being contiguous from DecayReview to
    // PatternDiscovered. A kind added outside that range would get the ELSE window below instead
    // of its own.
    for (int k = TriggerType::DecayReview; k <= TriggerType::PatternDiscovered; ++k) {
      const TriggerType kind{static_cast<TriggerType::Kind>(k)};
      window += std::string(" WHEN '") + kind.as_str() + "' THEN " + std::to_string(kind.cooldown_secs());
    }
    window += " ELSE " + std::to_string(TriggerType{}.cooldown_secs()) + " END";
    // The outer row is named `trigger_log` throughout, which is why callers must not alias the
    // table. The twin test never looks at the twin's status. For example, with a window of 3600, a
    // row created at 4000 is hidden by another engine's twin from 1000, since 1000 > 400, but not
    // by one from 300. Rows with an empty cooldown key skip the twin test.
    return "NOT EXISTS (SELECT 1 FROM trigger_source_rids s JOIN memories m ON m.rid = s.rid WHERE s.trigger_id = "
           "trigger_log.trigger_id AND m.consolidation_status = 'tombstoned') AND NOT (trigger_log.cooldown_key != '' "
           "AND EXISTS (SELECT 1 FROM trigger_log twin WHERE twin.cooldown_key = trigger_log.cooldown_key AND "
           "twin.origin_actor != trigger_log.origin_actor AND (twin.created_at < trigger_log.created_at OR "
           "(twin.created_at = trigger_log.created_at AND twin.trigger_id < trigger_log.trigger_id)) AND "
           "twin.created_at > trigger_log.created_at - (" + window + ")))";
  }();
  return clause;
}

Result<int64_t> count_offered_pending(sql::Connection& conn) {
  return conn.query_row("SELECT COUNT(*) FROM trigger_log WHERE status = 'pending' AND " + offered_clause(),
                        [](const sql::Stmt& st) { return st.get_int(0); });
}


Result<std::optional<std::string>> persist_trigger(Keldarium& engine, const Trigger& trigger, double now) {
  // The parsed kind supplies only the lifetime and the cooldown; the row and the payload keep the
  // trigger's own type string.
  const TriggerType kind = TriggerType::from_str(trigger.trigger_type);
  const std::string key = effective_cooldown_key(trigger);
  const std::string trigger_id = new_id();
  const double expires_at = now + kind.lifetime_secs();
  // Everything that can fail to serialise does so before anything is written.
  KD_TRY(std::string rids_text, payload_text(nlohmann::json(trigger.source_rids)));
  KD_TRY(std::string context_text, payload_text(trigger.context));
  KD_TRY(context_text, seal_derived_text(engine.provider(), context_text));
  KD_TRY(std::string reason_text, seal_derived_text(engine.provider(), trigger.reason));
  // Built from the plain reason and context, because seal_payload below seals those two fields
  // itself. Using the already sealed row texts here would seal them twice.
  nlohmann::json payload = {{"context", trigger.context},
                            {"cooldown_key", key},
                            {"created_at", now},
                            {"expires_at", expires_at},
                            {"reason", trigger.reason},
                            {"source_rids", trigger.source_rids},
                            {"suggested_action", trigger.suggested_action},
                            {"trigger_id", trigger_id},
                            {"trigger_type", trigger.trigger_type},
                            {"urgency", trigger.urgency}};
  KD_TRY(payload, seal_payload(engine.provider(), std::move(payload), kTriggerFireSealedFields));
  KD_TRY(std::string body, payload_text(payload));
  const uint64_t generation = engine.current_generation();

  // The guard is held to the end of the function, so the stamp, the ticket, the cooldown query and
  // the writes all use this one connection.
  ConnGuard c = engine.conn();
  // The cooldown question and the insert share the unit, so two storers of
  // one key cannot both find the window empty.
  KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, kFireSavepoint));
  // Stamped under the file's write lock; a trigger that turns out to be
  // cooling down has spent two ticks for nothing.
  KD_TRY(HLC row_stamp, engine.tick_hlc_held(*c));
  const auto stamp = row_stamp.to_bytes();
  KD_TRY(const OpTicket ticket, draw_op_ticket(engine, *c));
  // A trigger the host dismissed also holds its key for the window, counted
  // from the dismissal: otherwise the next cycle would put the same
  // suggestion straight back in front of the agent that just turned it down.
  KD_TRY(bool cooling,
         c->query_row("SELECT COUNT(*) > 0 FROM trigger_log WHERE cooldown_key = ?1 AND ((status IN ('pending', "
                      "'delivered') AND created_at > ?2) OR (status = 'dismissed' AND COALESCE(acted_at, "
                      "created_at) > ?2))",
                      [](const sql::Stmt& st) { return st.get_int(0) != 0; }, key, now - kind.cooldown_secs()));
  // Acknowledged, acted and expired rows do not hold the key. With `now` 10000 and a cooldown of
  // 3600 the bound is 6400: a pending row created at 7000 blocks, one created at exactly 6400 does
  // not, and a row created at 5000 but dismissed at 8000 does. Returning here leaves the unit
  // uncommitted.
  if (cooling) return std::optional<std::string>{};
  KD_TRY(int64_t inserted,
         c->execute("INSERT INTO trigger_log (trigger_id, trigger_type, urgency, status, reason, suggested_action, "
                    "source_rids, context, created_at, expires_at, cooldown_key, hlc, origin_actor) VALUES (?1, ?2, "
                    "?3, 'pending', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                    trigger_id, trigger.trigger_type, trigger.urgency, reason_text, trigger.suggested_action,
                    rids_text, context_text, now, expires_at, key, ByteView(stamp), engine.actor_id()));
  (void)inserted;
  // offered_clause() joins on these rows to find forgotten memories, so they must be written with
  // the trigger. OR IGNORE lets a source id listed twice pass without an error.
  for (const std::string& rid : trigger.source_rids) {
    KD_TRY(int64_t n, c->execute("INSERT OR IGNORE INTO trigger_source_rids (trigger_id, rid) VALUES (?1, ?2)",
                                 trigger_id, rid));
    (void)n;
  }
  // Logged before the commit, so a failure here returns with the row still uncommitted.
  KD_TRY_STATUS(insert_op_held(engine, *c, ticket, "trigger_fire", trigger_id, body, std::nullopt, generation));
  KD_TRY_STATUS(unit.commit());
  return std::optional<std::string>{trigger_id};
}

Result<std::vector<Trigger>> filter_and_persist_triggers(Keldarium& engine, std::vector<Trigger> list, double now) {
  std::vector<Trigger> kept;
  for (Trigger& t : list) {
    // Each trigger commits in its own savepoint, so a later one with the same key already sees the
    // earlier row and can be held back by it.
    KD_TRY(std::optional<std::string> id, persist_trigger(engine, t, now));
    if (id) kept.push_back(std::move(t));
  }
  return kept;
}

Result<uint64_t> expire_triggers(Keldarium& engine, double now) {
  ConnGuard c = engine.conn();
  // A single UPDATE is atomic by itself, so no savepoint is opened.
  KD_TRY(int64_t n, expire_overdue(*c, now));
  return static_cast<uint64_t>(n);
}

Result<bool> transition_trigger(Keldarium& engine, TriggerTransition transition, const std::string& trigger_id) {
  // The enum value is the index, so the order of kTransitions must follow the order of
  // TriggerTransition.
  const TransitionInfo& info = kTransitions[static_cast<size_t>(transition)];
  const double now = now_secs();
  // The same `now` goes into the payload and the row, so both carry one time for the change.
  KD_TRY(std::string body, payload_text({{"trigger_id", trigger_id}, {info.time_key, now}}));
  const uint64_t generation = engine.current_generation();
  ConnGuard c = engine.conn();
  KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, kTransitionSavepoint));
  KD_TRY(const OpTicket ticket, draw_op_ticket(engine, *c));
  KD_TRY(int64_t changed, c->execute(info.update_sql, now, trigger_id));
  // Zero rows means an unknown id or a status the UPDATE does not accept. Leaving before the
  // insert and the commit keeps such a request out of the operation log.
  if (changed == 0) return false;
  KD_TRY_STATUS(insert_op_held(engine, *c, ticket, info.op_type, trigger_id, body, std::nullopt, generation));
  KD_TRY_STATUS(unit.commit());
  return true;
}

Result<TriggerPruneReport> prune_triggers(Keldarium& engine, bool dry_run, uint64_t max_pending) {
  const double now = now_secs();
  TriggerPruneReport r;
  r.dry_run = dry_run;
  ConnGuard c = engine.conn();
  // A real pass counts inside its unit, so its counts describe exactly the
  // rows its updates see.
  std::optional<sql::Savepoint> unit;
  if (!dry_run) {
    KD_TRY(sql::Savepoint begun, sql::Savepoint::begin(*c, kPruneSavepoint));
    unit.emplace(std::move(begun));
  }
  KD_TRY(int64_t before, count_offered_pending(*c));
  KD_TRY(int64_t overdue, count_overdue(*c, now));
  r.pending_before = static_cast<uint64_t>(std::max<int64_t>(before, 0));
  r.expired_overdue = static_cast<uint64_t>(std::max<int64_t>(overdue, 0));
  // The comparison keeps the unsigned subtraction from wrapping. For example, 12 offered rows with
  // 3 overdue and a cap of 5 leave 9 remaining, so 4 are over the cap and a dry run reports 5
  // pending after.
  const uint64_t remaining = r.pending_before > r.expired_overdue ? r.pending_before - r.expired_overdue : 0;
  r.expired_over_cap = remaining > max_pending ? remaining - max_pending : 0;
  if (dry_run) {
    r.pending_after = remaining - r.expired_over_cap;
    return r;
  }
  // Must run before the cap: overdue rows still pending would take places in the LIMIT below, and
  // fewer live rows would be expired than were counted. The number returned may exceed
  // `expired_overdue`, since it includes rows that are not offered.
  KD_TRY(int64_t expired, expire_overdue(*c, now));
  (void)expired;
  if (r.expired_over_cap > 0) {
    KD_TRY(int64_t capped, c->execute("UPDATE trigger_log SET status = 'expired' WHERE trigger_id IN "
                                      "(SELECT trigger_id FROM trigger_log WHERE status = 'pending' AND " +
                                          offered_clause() + " ORDER BY urgency ASC, created_at ASC LIMIT ?1)",
                                      static_cast<int64_t>(r.expired_over_cap)));
    (void)capped;
  }
  // Counted again inside the unit, so the report gives the real result, not the arithmetic of the
  // dry run. Expiring a row does not bring its hidden twin into this count, because
  // offered_clause() ignores the status of twins.
  KD_TRY(int64_t after, count_offered_pending(*c));
  r.pending_after = static_cast<uint64_t>(std::max<int64_t>(after, 0));
  // `unit` is always set here, as a dry run has already returned.
  KD_TRY_STATUS(unit->commit());
  return r;
}

Result<std::vector<PersistedTrigger>> get_pending_triggers(Keldarium& engine, int64_t limit) {
  // Which pending triggers are offered is offered_clause()'s to say.
  ConnGuard c = engine.conn();
  // The cap in prune_triggers expires from the low end of this same urgency order, so the rows
  // listed first here are the last it removes.
  KD_TRY(sql::Stmt st, c->prepare("SELECT trigger_id, trigger_type, urgency, status, reason, suggested_action, "
                                  "source_rids, context, created_at, delivered_at, acknowledged_at, acted_at, "
                                  "expires_at FROM trigger_log WHERE status = 'pending' AND " + offered_clause() +
                                  " ORDER BY urgency DESC LIMIT ?1"));
  st.bind(1, limit);
  return read_all(st, engine.provider());
}

Result<std::vector<PersistedTrigger>> get_trigger_history(Keldarium& engine,
                                                          const std::optional<std::string>& trigger_type,
                                                          int64_t limit) {
  // History does not apply offered_clause(), so it also returns triggers that the pending listing
  // hides.
  ConnGuard c = engine.conn();
  if (trigger_type) {
    KD_TRY(sql::Stmt st, c->prepare("SELECT trigger_id, trigger_type, urgency, status, reason, suggested_action, "
                                    "source_rids, context, created_at, delivered_at, acknowledged_at, acted_at, "
                                    "expires_at FROM trigger_log WHERE trigger_type = ?1 ORDER BY created_at DESC "
                                    "LIMIT ?2"));
    st.bind(1, *trigger_type).bind(2, limit);
    return read_all(st, engine.provider());
  }
  KD_TRY(sql::Stmt st, c->prepare("SELECT trigger_id, trigger_type, urgency, status, reason, suggested_action, "
                                  "source_rids, context, created_at, delivered_at, acknowledged_at, acted_at, "
                                  "expires_at FROM trigger_log ORDER BY created_at DESC LIMIT ?1"));
  st.bind(1, limit);
  return read_all(st, engine.provider());
}

}  // namespace triggers
}  // namespace keldarium
