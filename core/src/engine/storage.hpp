// Storage tiers. A memory's embedding lives either hot (the raw vector, in
// the vector index) or cold (the vector compressed, out of the vector index).
// `archive` moves one active hot memory to the cold tier, `hydrate` brings a
// cold one back, and `evict` keeps the number of active hot memories at or
// below a limit by archiving those least worth keeping hot.
//
// Only the embedding column, the tier, `updated_at` and the vector index
// change; the scoring cache keeps every memory that is not tombstoned,
// whichever its tier, so neither move touches it. Each move writes its row
// and its "archive" or "hydrate" operation in one unit, so peers hear of
// every move that stands and of no other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace keldarium {

class Keldarium;

inline constexpr const char* kArchiveOpType = "archive";
inline constexpr const char* kHydrateOpType = "hydrate";

// Age at which the recency term of the retention score has fallen to 1/e.
inline constexpr double kRetentionRecencySecs = 604800.0;
// ln 21: twenty accesses reach the full access term.
inline constexpr double kRetentionAccessLogCap = 3.044522437723423;
inline constexpr double kRetentionAccessWeight = 0.5;
inline constexpr double kRetentionRecencyWeight = 0.4;
inline constexpr double kRetentionDecayWeight = 0.6;

// How much an active hot memory is worth keeping hot at time `now`: its
// access count, recency and decayed importance, weighted. Higher keeps.
double retention_score(double importance, double half_life, double last_access, double created_at,
                       int64_t access_count, double now);

// The order evict archives in: ascending, a NaN after every number. A strict
// weak order, so a stable sort keeps the read order among equals.
bool retention_less(double a, double b);

// Archives the active hot memories with the lowest retention until at most
// `max_active` remain. Memories without an embedding (received from a peer)
// are neither counted nor picked: they cannot be archived and are not in the
// vector index anyway. A memory whose vector does not decode stays hot (with
// a warning naming it) and the next candidate is taken instead. Returns the
// archived ids, lowest retention first; any other archive error ends the
// pass, and what it archived before stays cold.
Result<std::vector<std::string>> evict(Keldarium& engine, uint64_t max_active);

// True when the memory was moved to the cold tier; false when no active hot
// memory has the id. A hot memory without an embedding is a database error.
Result<bool> archive(Keldarium& engine, const std::string& rid);

// True when the memory was moved to the hot tier; false when no cold memory
// has the id. A tombstoned memory changes tier but stays out of the vector
// index. A refused append to the vector index (wrong length, buffer full)
// fails the call and leaves the memory cold, so a later retry can succeed.
Result<bool> hydrate(Keldarium& engine, const std::string& rid);

}  // namespace keldarium
