// Reasoning moves as far as the engine acts on them: when the contest state
// of a proposition newly raises a conflict flag, every recorded move that
// produced one of its claims is filed once as a candidate adversarial
// instance. Moves and their edges are recorded by the host; the engine only
// reads `move_output_edge` and inserts into `move_adversarial_instance`.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace keldarium::sql {
class Connection;
}

namespace keldarium {

// Files a "candidate" instance, discovered via "contradiction", for every
// move behind a claim of the proposition that has no such instance yet (of
// any status). Runs on the caller's connection and locks nothing. A failed
// insert ends the call; instances filed before it stay.
Status auto_file_adversarial_for_proposition(sql::Connection& conn, std::string_view proposition_id);

}  // namespace keldarium
