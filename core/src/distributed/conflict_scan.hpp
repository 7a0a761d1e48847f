// Conflict detection over what the engine already stores. The memory and
// edge scan runs three detectors in one call: single-valued relations with
// two live objects (two `lives_in` places), memories that share an entity and
// are close in meaning yet worded differently, and two consolidations that
// consumed one source. The claim scan looks at claims: one subject with two
// objects for one relation, and a triple both stated and denied. Every
// detector asks `conflict_exists` first and records through
// `create_conflict`; nothing here resolves or changes a conflict, a memory or
// a relation, except that the claim scan closes the window of a claim that a
// later, non-overlapping claim replaced.
//
// Each pass gathers its candidates under the writer mutex and lets it go
// before recording, since the existence test and the creation take it
// themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "engine/conflict.hpp"

namespace keldarium {

class Keldarium;

namespace conflict {

// The limit `scan_conflicts` passes. The shared-entity detector reads
// between 50 and 200 candidate rows (ten per unit of limit) and compares at
// most the 20 newest members of one entity pairwise.
inline constexpr uint64_t kDefaultScanLimit = 50;

// The thirteen relation types that allow only one object (exact case).
bool is_single_valued_relation(std::string_view rel_type);

// `scan_conflicts_limited` with the limit 50.
Result<std::vector<Conflict>> scan_conflicts(Keldarium& engine);

// The conflicts this call recorded: the relation detector's first, then the
// shared-entity detector's, then the consolidation detector's. The limit
// bounds the shared-entity detector only, checked before each entity group;
// a group once begun is finished.
Result<std::vector<Conflict>> scan_conflicts_limited(Keldarium& engine, uint64_t limit);

// Checks one relation against the other live objects of its subject and
// relation type; `memory` is the memory that stated it, when the caller knows
// it. A relation type outside the thirteen reads nothing. Takes the writer
// mutex itself.
Result<std::vector<Conflict>> detect_edge_conflicts(Keldarium& engine, const std::string& src,
                                                    const std::string& dst, const std::string& rel_type,
                                                    const std::optional<std::string>& memory);
// The same check inside a unit the caller holds on the writer connection: the
// conflicts it records commit or roll back with the caller's writes.
Result<std::vector<Conflict>> detect_edge_conflicts_held(Keldarium& engine, sql::Connection& held,
                                                         const std::string& src, const std::string& dst,
                                                         const std::string& rel_type,
                                                         const std::optional<std::string>& memory);

// The memory of a relation: the target of its newest "relate" operation.
// Runs on the given connection, whose lock the caller holds.
Result<std::optional<std::string>> find_memory_for_edge(sql::Connection& conn, const std::string& src,
                                                        const std::string& dst, const std::string& rel_type);

// Records the conflict unless the pair already has one (in either order) and
// appends it to `out`; `priority` as `create_conflict` takes it.
Status record_unless_known(Keldarium& engine, std::vector<Conflict>& out, ConflictType type, const std::string& a,
                           const std::string& b, const std::optional<std::string>& entity,
                           const std::optional<std::string>& rel_type, const std::string& reason,
                           const std::optional<std::string>& priority = std::nullopt);

// The claim scan: distinct objects first (under the relation policies and
// validity windows), then polarity contradictions while the limit allows.
// Each conflict is created with its final severity as priority.
Result<std::vector<Conflict>> scan_claim_conflicts(Keldarium& engine, uint64_t limit);

}  // namespace conflict
}  // namespace keldarium
