// Learned scoring weights: the one stored row of `learned_weights` that
// parametrises recall's composite score. Recall reads it at the start of
// every call; feedback and the learning pass that rewrite it live here too.
#pragma once

#include "base/error.hpp"
#include "base/scoring.hpp"

namespace keldarium {

class Keldarium;
namespace sql {
class Connection;
}

// The stored weights, or the defaults of `LearnedWeights` when the row is
// missing; any other failure is a database error. Takes the writer mutex for
// its one statement.
Result<LearnedWeights> load_learned_weights(Keldarium& engine);
// The same on a connection the caller holds.
Result<LearnedWeights> load_learned_weights_held(sql::Connection& conn);

}  // namespace keldarium
