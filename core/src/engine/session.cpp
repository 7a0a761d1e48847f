// Sessions: the table `sessions`, the engine's map of active sessions, and the
// "session_start" and "session_end" operations.
//
// Start releases the writer before it takes the map's lock; end and the
// abandon pass read the map again from the table and hold both, in the
// engine's lock order (writer, then map).
#include "engine/session.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "engine/mod.hpp"
#include "engine/materializer.hpp"
#include "engine/oplog.hpp"
#include "engine/payload.hpp"
#include "engine/record.hpp"
#include "engine/row_read.hpp"
#include "engine/sanitize.hpp"
#include "id.hpp"
#include "time.hpp"

namespace keldarium {

namespace {

// Only the partial unique index on active sessions can raise this.
constexpr int kConstraintUnique = SQLITE_CONSTRAINT_UNIQUE;
constexpr double kSecsPerHour = 3600.0;

constexpr const char* kSessionColumns =
    "SELECT session_id, namespace, client_id, status, started_at, ended_at, summary, avg_valence, memory_count, "
    "topics, metadata FROM sessions ";

// The names a session's memories will be linked to once their post-record
// work has run, for those whose work is still waiting: a session ended right
// after its last records would otherwise keep no topics from them, and its
// row is not written again. Derived as that work derives them, from the text
// its operation carries; a text that does not open adds nothing.
Status add_pending_topics(Keldarium& engine, sql::Connection& held, const std::string& session_id,
                          std::vector<std::string>& topics) {
  if (topics.size() >= static_cast<size_t>(kSessionTopicLimit)) return {};
  std::vector<std::string> texts;
  // Led by the session's memories, as the count of session_end reads them,
  // rather than by the whole log.
  KD_TRY_STATUS(held.query_each("SELECT json_extract(payload, '$.text') FROM oplog WHERE applied = 0 AND op_type = ?2 "
                                "AND target_rid IN (SELECT rid FROM memories WHERE session_id = ?1 AND "
                                "consolidation_status != 'tombstoned') ORDER BY rowid",
                                [&](const sql::Stmt& s) {
                                  if (auto t = s.get_text_opt(0)) texts.push_back(std::move(*t));
                                },
                                session_id, kRecordPostOpType));
  std::set<std::string> seen(topics.begin(), topics.end());
  for (const std::string& stored : texts) {
    auto text = engine.decrypt_text(stored);
    if (!text.ok()) continue;
    const MemoryEntities derived = derive_memory_entities(engine, *text);
    // The linked names in a fixed order: the extracted ones as found, then
    // the graph's own.
    std::vector<std::string> names = derived.extracted;
    std::vector<std::string> known;
    for (const std::string& name : derived.linked) {
      if (std::find(names.begin(), names.end(), name) == names.end()) known.push_back(name);
    }
    std::sort(known.begin(), known.end());
    names.insert(names.end(), known.begin(), known.end());
    for (std::string& name : names) {
      if (topics.size() >= static_cast<size_t>(kSessionTopicLimit)) return {};
      if (seen.insert(name).second) topics.push_back(std::move(name));
    }
  }
  return {};
}

}  // namespace

Result<ActiveSessionMap> load_active_sessions(sql::Connection& conn) {
  ActiveSessionMap map;
  // Of several active sessions in one namespace (one per client), the one
  // started last is kept, as session_start keeps it.
  KD_TRY_STATUS(conn.query_each("SELECT namespace, session_id FROM sessions WHERE status = 'active' "
                                "ORDER BY started_at, session_id",
                                [&](const sql::Stmt& s) { map[effective_namespace(s.get_text(0))] = s.get_text(1); }));
  return map;
}

Result<std::optional<std::string>> active_session_held(sql::Connection& held, const std::string& ns) {
  struct Candidate {
    double started_at;
    std::string session_id;
  };
  std::optional<Candidate> best;
  auto consider = [&](const sql::Stmt& s) {
    Candidate c{s.get_double(0), s.get_text(1)};
    if (!best || std::pair(c.started_at, c.session_id) > std::pair(best->started_at, best->session_id)) {
      best = std::move(c);
    }
  };
  KD_TRY_STATUS(held.query_each("SELECT started_at, session_id FROM sessions WHERE namespace = ?1 AND "
                                "status = 'active' ORDER BY started_at DESC, session_id DESC LIMIT 1",
                                consider, ns));
  if (ns == "default") {
    // A file written before blank namespaces became "default" may hold an
    // active session under a blank one, which the map loads as "default".
    // Blank texts sort below "!" unless they begin with a non-ASCII blank.
    KD_TRY_STATUS(held.query_each("SELECT started_at, session_id, namespace FROM sessions WHERE status = 'active' "
                                  "AND namespace < '!'",
                                  [&](const sql::Stmt& s) {
                                    if (is_blank(s.get_text(2))) consider(s);
                                  }));
  }
  if (!best) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(best->session_id));
}

// With encryption on, a session's summary and metadata (the host's words
// about what went on) are kept sealed like memory texts; rows written before
// encryption was set up read as they are.
Result<Session> row_to_session(const sql::Stmt& s, const std::optional<EncryptionProvider>& provider) {
  Session out;
  KD_TRY(out.session_id, row_read::text(s, 0));
  KD_TRY(out.namespace_, row_read::text(s, 1));
  KD_TRY(out.client_id, row_read::text(s, 2));
  KD_TRY(out.status, row_read::text(s, 3));
  KD_TRY(out.started_at, row_read::f64(s, 4));
  KD_TRY(out.ended_at, row_read::f64_opt(s, 5));
  KD_TRY(out.summary, row_read::text_opt(s, 6));
  if (out.summary) out.summary = open_derived_text(provider, std::move(*out.summary));
  KD_TRY(out.avg_valence, row_read::f64_opt(s, 7));
  KD_TRY(out.memory_count, row_read::i64(s, 8));
  KD_TRY(std::string topics, row_read::text(s, 9));
  KD_TRY(std::string metadata, row_read::text(s, 10));
  metadata = open_derived_text(provider, std::move(metadata));
  nlohmann::json t = nlohmann::json::parse(topics, nullptr, false);
  if (t.is_array() && std::all_of(t.begin(), t.end(), [](const nlohmann::json& v) { return v.is_string(); })) {
    for (const auto& v : t) out.topics.push_back(v.get<std::string>());
  }
  nlohmann::json m = nlohmann::json::parse(metadata, nullptr, false);
  out.metadata = m.is_discarded() ? nlohmann::json::object() : std::move(m);
  return out;
}

Result<std::string> session_start(Keldarium& engine, const std::string& ns_given, const std::string& client_id,
                                  const nlohmann::json& metadata) {
  // The namespace `record` files a blank one's memories under.
  const std::string ns = effective_namespace(ns_given);
  std::string id = new_id();
  double now = now_secs();
  KD_TRY(std::string metadata_text, payload_text(metadata));
  KD_TRY(metadata_text, seal_derived_text(engine.provider(), metadata_text));
  nlohmann::json payload{{"session_id", id}, {"namespace", ns}, {"client_id", client_id}, {"started_at", now}};
  KD_TRY(std::string body, payload_text(payload));
  // The row and its operation commit together: a session left active by a
  // start that reported a failure would refuse every retry as a conflict.
  const uint64_t generation = engine.current_generation();
  {
    ConnGuard c = engine.conn();
    KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, "session_start"));
    KD_TRY(HLC row_stamp, engine.tick_hlc_held(*c));
    const auto stamp = row_stamp.to_bytes();
    KD_TRY(const OpTicket ticket, draw_op_ticket(engine, *c));
    auto inserted = c->execute("INSERT INTO sessions (session_id, namespace, client_id, status, started_at, metadata, "
                               "hlc, origin_actor) VALUES (?1, ?2, ?3, 'active', ?4, ?5, ?6, ?7)",
                               id, ns, client_id, now, metadata_text, ByteView(stamp), engine.actor_id());
    if (!inserted.ok()) {
      if (sqlite3_extended_errcode(c->raw()) == kConstraintUnique) {
        return KeldariumError::session_conflict("active session already exists for namespace=" + ns +
                                                ", client_id=" + client_id);
      }
      return std::move(inserted).error();
    }
    KD_TRY_STATUS(insert_op_held(engine, *c, ticket, kSessionStartOpType, id, body, std::nullopt, generation));
    KD_TRY_STATUS(unit.commit());
  }
  {
    std::unique_lock lock(engine.sessions_lock());
    engine.active_sessions()[ns] = id;
  }
  return id;
}

Result<SessionSummary> session_end(Keldarium& engine, const std::string& session_id,
                                   const std::optional<std::string>& summary) {
  double now = now_secs();
  SessionSummary out;
  out.session_id = session_id;
  double started_at = 0.0;
  std::optional<std::string> stored_summary;
  if (summary) {
    KD_TRY(stored_summary, seal_derived_text(engine.provider(), *summary));
  }
  // The end and its operation commit together (see session_start).
  const uint64_t generation = engine.current_generation();
  {
    ConnGuard c = engine.conn();
    KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, "session_end"));
    KD_TRY(const OpTicket ticket, draw_op_ticket(engine, *c));
    // A memory forgotten during the session counts for nothing in its
    // summary: not in the count, the valence or the topics, which are kept
    // in plain form even in an encrypted file. Each valence counts as recall
    // weighs it, within [-1, 1]: one recorded far outside would otherwise
    // make the mean infinite.
    KD_TRY(auto totals, c->query_row("SELECT COUNT(*), COALESCE(AVG(MIN(MAX(valence, -1.0), 1.0)), 0.0) FROM memories "
                                     "WHERE session_id = ?1 "
                                     "AND consolidation_status != 'tombstoned'",
                                     [](const sql::Stmt& s) { return std::pair<int64_t, double>(s.get_int(0), s.get_double(1)); },
                                     session_id));
    out.memory_count = totals.first;
    out.avg_valence = totals.second;
    KD_TRY_STATUS(c->query_each("SELECT DISTINCT e.name FROM entities e JOIN memory_entities me ON me.entity_name = "
                                "e.name JOIN memories m ON m.rid = me.memory_rid WHERE m.session_id = ?1 AND "
                                "m.consolidation_status != 'tombstoned' LIMIT 20",
                                [&](const sql::Stmt& s) { out.topics.push_back(s.get_text(0)); }, session_id));
    KD_TRY_STATUS(add_pending_topics(engine, *c, session_id, out.topics));
    KD_TRY(auto started, c->query_opt("SELECT started_at FROM sessions WHERE session_id = ?1",
                                      [](const sql::Stmt& s) { return s.get_double(0); }, session_id));
    // An unknown id is the caller's mistake: "memory not found: session:
    // <id>", nothing written, rather than the database's no-rows text.
    if (!started) return KeldariumError::not_found("session: " + session_id);
    started_at = *started;
    // A start stamped ahead of this clock (by a process whose clock ran fast,
    // or before this one was set back) ends when it started: a session never
    // ends before its start nor lasts a negative time.
    const double ended_at = std::fmax(now, started_at);
    KD_TRY(std::string topics_text, payload_text(out.topics));
    KD_TRY(auto n, c->execute("UPDATE sessions SET status = 'ended', ended_at = ?1, avg_valence = ?2, memory_count = ?3, "
                              "topics = ?4, summary = ?5 WHERE session_id = ?6 AND status = 'active'",
                              ended_at, out.avg_valence, out.memory_count, topics_text, stored_summary, session_id));
    (void)n;
    out.duration_secs = ended_at - started_at;
    nlohmann::json payload{{"session_id", session_id},
                           {"ended_at", ended_at},
                           {"memory_count", out.memory_count},
                           {"avg_valence", out.avg_valence},
                           {"duration_secs", out.duration_secs}};
    KD_TRY(std::string body, payload_text(payload));
    KD_TRY_STATUS(insert_op_held(engine, *c, ticket, kSessionEndOpType, session_id, body, std::nullopt, generation));
    // Another client's session may still be active in the namespace: the
    // map is read again from the table, as at open, so that the memories
    // recorded there go to it rather than to no session until a reopen.
    KD_TRY(ActiveSessionMap fresh, load_active_sessions(*c));
    KD_TRY_STATUS(unit.commit());
    std::unique_lock lock(engine.sessions_lock());
    engine.active_sessions() = std::move(fresh);
  }
  return out;
}

Result<std::optional<Session>> active_session(Keldarium& engine, const std::string& ns_given,
                                              const std::string& client_id) {
  const std::string ns = effective_namespace(ns_given);
  ConnGuard c = engine.conn();
  KD_TRY(sql::Stmt st, c->prepare(std::string(kSessionColumns) +
                                  "WHERE namespace = ?1 AND client_id = ?2 AND status = 'active'"));
  st.bind_all(ns, client_id);
  KD_TRY(bool has, st.step());
  if (!has) return std::optional<Session>{};
  KD_TRY(Session s, row_to_session(st, engine.provider()));
  return std::optional<Session>(std::move(s));
}

Result<std::vector<Session>> session_history(Keldarium& engine, const std::string& ns_given,
                                             const std::string& client_id, uint64_t limit) {
  const std::string ns = effective_namespace(ns_given);
  ConnGuard c = engine.conn();
  KD_TRY(sql::Stmt st, c->prepare(std::string(kSessionColumns) +
                                  "WHERE namespace = ?1 AND client_id = ?2 ORDER BY started_at DESC LIMIT ?3"));
  // A limit beyond the signed range means "no limit" to SQLite's -1.
  int64_t bound = limit > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(limit);
  st.bind_all(ns, client_id, bound);
  std::vector<Session> out;
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) break;
    KD_TRY(Session s, row_to_session(st, engine.provider()));
    out.push_back(std::move(s));
  }
  return out;
}

Result<uint64_t> session_abandon_stale(Keldarium& engine, double max_age_hours) {
  KD_TRY_STATUS(refuse_nan("session_abandon_stale: max_age_hours", max_age_hours));
  double now = now_secs();
  double cutoff = now - max_age_hours * kSecsPerHour;
  ConnGuard c = engine.conn();
  // As at an end, never before the start.
  KD_TRY(int64_t changed, c->execute("UPDATE sessions SET status = 'abandoned', ended_at = MAX(?1, started_at) "
                                     "WHERE status = 'active' AND started_at < ?2",
                                     now, cutoff));
  if (changed > 0) {
    KD_TRY(ActiveSessionMap fresh, load_active_sessions(*c));
    std::unique_lock lock(engine.sessions_lock());
    engine.active_sessions() = std::move(fresh);
  }
  return static_cast<uint64_t>(changed);
}

}  // namespace keldarium
