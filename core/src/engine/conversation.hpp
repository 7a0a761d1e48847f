// Conversation turns: a short working memory of the latest turns of each
// namespace, kept apart from the memory records. A host appends each turn,
// reads back the latest few to rebuild its prompt, and may clear them; every
// append trims the namespace to its newest turns, so the table is a ring per
// namespace. Turns are never embedded, scored, tied to sessions or logged, so
// they never replicate. With encryption on, a turn's content is sealed; its
// role is not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace keldarium {

class Keldarium;

struct Turn {
  std::string role;
  std::string content;  // opened
  double created_at = 0.0;

  bool operator==(const Turn&) const = default;
};

// Appends a turn and keeps only the namespace's `max_turns` newest (0: keep
// all). Returns the new row's id; a higher id is a later turn.
Result<int64_t> record_turn(Keldarium& engine, const std::string& ns, const std::string& role,
                            const std::string& content, uint64_t max_turns);
// The namespace's newest `limit` turns, oldest first.
Result<std::vector<Turn>> recent_turns(Keldarium& engine, const std::string& ns, uint64_t limit);
// Removes every turn of the namespace; returns how many went.
Result<uint64_t> clear_turns(Keldarium& engine, const std::string& ns);

}  // namespace keldarium
