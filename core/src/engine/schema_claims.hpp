// The part of the fresh layout that holds reasoning about claims rather than
// the records themselves: propositions, variables and rules of the world
// model, warrant (mobility) and contest state, the cognitive-move tables and
// their vocabularies, actor profiles and compression artifacts. Most of these
// tables are part of the file layout only; the engine writes few of them.
#pragma once

#include <span>

#include "engine/schema.hpp"

namespace keldarium {

// These statements in schema-text order; schema.cpp splices them in after
// the sessions table.
std::span<const SchemaStatement> claim_schema_statements();

}  // namespace keldarium
