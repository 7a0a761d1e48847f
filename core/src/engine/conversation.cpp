// Conversation turns: append with trim as one unit, newest-first read reversed into
// chronological order, and clearing, all on the writer connection. Sealing
// happens before the writer mutex is taken and opening after it is released,
// so the mutex covers only the statements.
#include "engine/conversation.hpp"

#include <algorithm>
#include <limits>

#include "engine/mod.hpp"
#include "engine/sanitize.hpp"
#include "time.hpp"

namespace keldarium {

Result<int64_t> record_turn(Keldarium& engine, const std::string& ns, const std::string& role,
                            const std::string& content, uint64_t max_turns) {
  const std::string effective = effective_namespace(ns);
  KD_TRY(std::string stored, engine.encrypt_text(content));
  const double now = now_secs();

  // Insert and trim as one unit under one hold, so two appends to a
  // namespace cannot interleave between them, and a trim that fails (a full
  // disk, the write lock held past the busy timeout) takes the new turn with
  // it: the call reports the failure, and a host that sends the turn again
  // must not find it twice.
  ConnGuard c = engine.conn();
  KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, "record_turn"));
  KD_TRY(auto inserted, c->execute("INSERT INTO conversation_turns (namespace, role, content, created_at) "
                                   "VALUES (?1, ?2, ?3, ?4)",
                                   effective, role, stored, now));
  (void)inserted;
  const int64_t id = c->last_insert_rowid();
  if (max_turns > 0) {
    KD_TRY(auto trimmed, c->execute("DELETE FROM conversation_turns WHERE namespace = ?1 AND id NOT IN "
                                    "(SELECT id FROM conversation_turns WHERE namespace = ?1 ORDER BY id DESC LIMIT ?2)",
                                    effective, sql::count(max_turns)));
    (void)trimmed;
  }
  KD_TRY_STATUS(unit.commit());
  return id;
}

Result<std::vector<Turn>> recent_turns(Keldarium& engine, const std::string& ns, uint64_t limit) {
  const std::string effective = effective_namespace(ns);
  std::vector<Turn> turns;
  {
    ConnGuard c = engine.conn();
    KD_TRY_STATUS(c->query_each(
        "SELECT role, content, created_at FROM conversation_turns WHERE namespace = ?1 ORDER BY id DESC LIMIT ?2",
        [&](const sql::Stmt& s) { turns.push_back(Turn{s.get_text(0), s.get_text(1), s.get_double(2)}); },
        effective, sql::count(limit)));
  }
  for (Turn& t : turns) {
    KD_TRY(t.content, engine.decrypt_text(t.content));
  }
  std::reverse(turns.begin(), turns.end());
  return turns;
}

Result<uint64_t> clear_turns(Keldarium& engine, const std::string& ns) {
  const std::string effective = effective_namespace(ns);
  ConnGuard c = engine.conn();
  KD_TRY(int64_t removed, c->execute("DELETE FROM conversation_turns WHERE namespace = ?1", effective));
  return static_cast<uint64_t>(removed);
}

}  // namespace keldarium
