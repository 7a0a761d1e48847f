// Tasks: a simple task list per namespace for the agent host, rows beside the
// memories with a title, a status word, a priority word and an optional
// parent. Listing runs most urgent first (critical, high, medium, then every
// other word), newest first within a rank. Neither word is checked: any text
// is stored, filtered on and returned as given. Tasks are not embedded,
// scored, tied to sessions or logged, so they never replicate. With
// encryption on, only the title is sealed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace keldarium {

class Keldarium;

struct Task {
  std::string id;
  std::string namespace_;
  std::string title;  // opened
  std::string status;
  std::string priority;
  std::optional<std::string> parent_id;
  double created_at = 0.0;
  double updated_at = 0.0;

  bool operator==(const Task&) const = default;
};

// Adds an "open" task; returns its new id.
Result<std::string> task_add(Keldarium& engine, const std::string& ns, const std::string& title,
                             const std::string& priority, const std::optional<std::string>& parent_id);
// The task with this id, or none.
Result<std::optional<Task>> task_get(Keldarium& engine, const std::string& id);
// Every task of the namespace (only those whose status is exactly `status`,
// when given), by priority rank and then newest first.
Result<std::vector<Task>> task_list(Keldarium& engine, const std::string& ns, const std::optional<std::string>& status);
// Sets the status and/or the priority; true when a row changed.
Result<bool> task_update(Keldarium& engine, const std::string& id, const std::optional<std::string>& status,
                         const std::optional<std::string>& priority);
// True when a row was removed. Tasks naming it as parent keep the id.
Result<bool> task_delete(Keldarium& engine, const std::string& id);

// Reads the columns id, title, status, priority, parent_id, created_at,
// updated_at (in that order) of a listing row. The title is still as stored
// and the namespace is left empty.
Task map_task_row(const sql::Stmt& row);

}  // namespace keldarium
