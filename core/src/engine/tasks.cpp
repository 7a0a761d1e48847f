// Tasks: add, read, list, update and delete on the writer connection. Titles
// are sealed before the writer mutex is taken; a single read opens its title
// while still holding it, a listing after releasing it.
#include "engine/tasks.hpp"

#include "engine/mod.hpp"
#include "engine/sanitize.hpp"
#include "id.hpp"
#include "time.hpp"

namespace keldarium {

namespace {

// The column order is the one map_task_row reads by position, so a change here needs the same
// change there. The namespace is left out because every row shares the bound ?1; task_list fills
// it in afterwards. The text ends without a space, so whatever is appended must start with one.
constexpr const char* kListSelect =
    "SELECT id, title, status, priority, parent_id, created_at, updated_at FROM tasks WHERE namespace = ?1";
constexpr const char* kListStatusFilter = "AND status = ?2";
// Ranks critical 0, high 1, medium 2 and every other word (compared exactly,
// case included) 3.
constexpr const char* kListOrder =
    "ORDER BY CASE priority WHEN 'critical' THEN 0 WHEN 'high' THEN 1 WHEN 'medium' THEN 2 ELSE 3 END, "
    "created_at DESC";

}  // namespace

// The parent is read as an optional because a task without one stores NULL in that column.
Task map_task_row(const sql::Stmt& row) {
  Task t;
  t.id = row.get_text(0);
  t.title = row.get_text(1);
  t.status = row.get_text(2);
  t.priority = row.get_text(3);
  t.parent_id = row.get_text_opt(4);
  t.created_at = row.get_double(5);
  t.updated_at = row.get_double(6);
  return t;
}

// The id is made and the title sealed before anything is written, so a sealing error returns with
// no row added. Neither the priority word nor the parent id is checked here.
Result<std::string> task_add(Keldarium& engine, const std::string& ns, const std::string& title,
                             const std::string& priority, const std::optional<std::string>& parent_id) {
  const std::string effective = effective_namespace(ns);
  std::string id = new_id();
  KD_TRY(std::string stored_title, engine.encrypt_text(title));
  // Read before the wait for the mutex, so created_at can be slightly earlier than the moment the
  // row is written.
  const double now = now_secs();
  ConnGuard c = engine.conn();
  // ?6 is used twice, so a new task starts with created_at equal to updated_at.
  KD_TRY(auto n, c->execute("INSERT INTO tasks (id, namespace, title, status, priority, parent_id, created_at, "
                            "updated_at) VALUES (?1, ?2, ?3, 'open', ?4, ?5, ?6, ?6)",
                            id, effective, stored_title, priority, parent_id, now));
  (void)n;
  return id;
}

// Looks up by id alone, whatever the namespace. The row carries its namespace as column 1, which
// shifts the later columns by one, so map_task_row cannot read it.
Result<std::optional<Task>> task_get(Keldarium& engine, const std::string& id) {
  ConnGuard c = engine.conn();
  KD_TRY(auto row, c->query_opt("SELECT id, namespace, title, status, priority, parent_id, created_at, updated_at "
                                "FROM tasks WHERE id = ?1",
                                [](const sql::Stmt& s) {
                                  Task t;
                                  t.id = s.get_text(0);
                                  t.namespace_ = s.get_text(1);
                                  t.title = s.get_text(2);
                                  t.status = s.get_text(3);
                                  t.priority = s.get_text(4);
                                  t.parent_id = s.get_text_opt(5);
                                  t.created_at = s.get_double(6);
                                  t.updated_at = s.get_double(7);
                                  return t;
                                },
                                id));
  // An unknown id skips this and returns none without an error, while a title that does not open
  // fails the call.
  if (row) {
    KD_TRY(row->title, engine.decrypt_text(row->title));
  }
  return row;
}

Result<std::vector<Task>> task_list(Keldarium& engine, const std::string& ns,
                                    const std::optional<std::string>& status) {
  // Mapped the same way as in task_add, so a listing finds rows under the namespace they were
  // stored with.
  const std::string effective = effective_namespace(ns);
  std::string sql = kListSelect;
  if (status) sql += std::string(" ") + kListStatusFilter;
  sql += std::string(" ") + kListOrder;

  // Declared outside the block so that the rows outlive the guard, which releases the mutex at the
  // closing brace.
  std::vector<Task> tasks;
  {
    ConnGuard c = engine.conn();
    auto collect = [&](const sql::Stmt& s) { tasks.push_back(map_task_row(s)); };
    if (status) {
      KD_TRY_STATUS(c->query_each(sql, collect, effective, *status));
    } else {
      KD_TRY_STATUS(c->query_each(sql, collect, effective));
    }
  }
  // One title that does not open fails the whole listing; no partial list is returned.
  for (Task& t : tasks) {
    t.namespace_ = effective;
    KD_TRY(t.title, engine.decrypt_text(t.title));
  }
  return tasks;
}

// With neither value given no statement runs and the result is false. SQLite counts a matched row
// even when the new value equals the old one, so repeating a status still gives true and moves
// updated_at.
Result<bool> task_update(Keldarium& engine, const std::string& id, const std::optional<std::string>& status,
                         const std::optional<std::string>& priority) {
  bool changed = false;
  // One hold across both statements, so no other writer runs between them;
  // each commits on its own, so a failing priority update keeps the status.
  ConnGuard c = engine.conn();
  if (status) {
    KD_TRY(int64_t n, c->execute("UPDATE tasks SET status = ?1, updated_at = ?2 WHERE id = ?3", *status,
                                 now_secs(), id));
    changed = changed || n != 0;
  }
  if (priority) {
    KD_TRY(int64_t n, c->execute("UPDATE tasks SET priority = ?1, updated_at = ?2 WHERE id = ?3", *priority,
                                 now_secs(), id));
    changed = changed || n != 0;
  }
  return changed;
}

Result<bool> task_delete(Keldarium& engine, const std::string& id) {
  ConnGuard c = engine.conn();
  KD_TRY(int64_t n, c->execute("DELETE FROM tasks WHERE id = ?1", id));
  // An unknown id deletes nothing and gives false, not an error.
  return n != 0;
}

}  // namespace keldarium
