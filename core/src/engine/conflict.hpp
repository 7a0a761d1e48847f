// Conflict records: recorded contradictions between two memories (or two
// claims, or two consolidations of one source), kept in `conflicts`,
// replicated through "conflict_detect" operations and shown to the agent on
// the memories recall returns. This area owns the record and its kinds, the
// one creation road every detector uses, the pair test detectors ask first,
// the reads, and the open-conflict warnings stamped on recall results.
// Resolution, reclassification and the scans live in their own areas.
//
// With encryption on, a conflict's detection reason is sealed in its row and
// in its "conflict_detect" operation: the reasons quote the words in which
// two memories differ, and the values and subjects of the relations and
// claims they compare. Kind, priority, status, the memory ids, entity and
// relation type stay plain, so the listings' filters, the pair test and the
// recall warnings never need to open a row.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "engine/recall_types.hpp"

namespace keldarium {

class Keldarium;

enum class ConflictType : uint8_t { IdentityFact, Preference, Temporal, Consolidation, Minor };

// The fields of a "conflict_detect" payload sealed when encryption is on.
inline constexpr std::array<std::string_view, 1> kConflictDetectSealedFields = {"detection_reason"};

// The id of the conflict between two memories, in the 36-character UUID text
// form (version 8), the same whichever way round they are given. A pair has
// at most one conflict, ever (`conflict_exists`), so the id follows from the
// pair: two engines that each detect it, a peer deriving it from received
// relations or its own scan, record one conflict and not two.
std::string conflict_pair_id(const std::string& a, const std::string& b);

// The text stored in `conflict_type` and the priority each kind is born with.
const char* conflict_type_text(ConflictType t);
const char* conflict_type_priority(ConflictType t);

struct Conflict {
  std::string conflict_id;
  std::string conflict_type;
  std::string priority;
  std::string status;
  std::string memory_a;
  std::string memory_b;
  std::optional<std::string> entity;
  std::optional<std::string> rel_type;
  double detected_at = 0.0;
  std::string detected_by;
  std::string detection_reason;
  std::optional<double> resolved_at;
  std::optional<std::string> resolved_by;
  std::optional<std::string> strategy;
  std::optional<std::string> winner_rid;
  std::optional<std::string> resolution_note;

  bool operator==(const Conflict&) const = default;
};

// Records an open conflict and logs its "conflict_detect" operation. Checks
// nothing about its inputs; asking `conflict_exists` first is the caller's
// job. A failed log leaves the inserted row in place. The priority is the
// kind's own unless the detector brings a severity of its own, which the row,
// the record and the payload then all carry.
Result<Conflict> create_conflict(Keldarium& engine, ConflictType type, const std::string& memory_a,
                                 const std::string& memory_b, const std::optional<std::string>& entity,
                                 const std::optional<std::string>& rel_type, const std::string& detection_reason,
                                 const std::optional<std::string>& priority = std::nullopt);

// Whether any conflict, whatever its status, pairs the two in either order.
Result<bool> conflict_exists(Keldarium& engine, const std::string& a, const std::string& b);

// `create_conflict` and `conflict_exists` inside a unit the caller holds on
// the writer connection, so that a conflict derived from a received
// operation commits with it.
Result<Conflict> create_conflict_held(Keldarium& engine, sql::Connection& held, ConflictType type,
                                      const std::string& memory_a, const std::string& memory_b,
                                      const std::optional<std::string>& entity,
                                      const std::optional<std::string>& rel_type,
                                      const std::string& detection_reason,
                                      const std::optional<std::string>& priority = std::nullopt);
Result<bool> conflict_exists_held(sql::Connection& held, const std::string& a, const std::string& b);

// The kind of a conflict about a relation type (exact, case-sensitive).
ConflictType classify_conflict(std::string_view rel_type);

Result<std::optional<Conflict>> get_conflict(Keldarium& engine, const std::string& conflict_id);
// `get_conflict` on the writer connection the caller holds; the reason is
// opened with `provider`.
Result<std::optional<Conflict>> get_conflict_held(sql::Connection& held,
                                                  const std::optional<EncryptionProvider>& provider,
                                                  const std::string& conflict_id);

// Filters compare exactly; a conflict is in a namespace when either of its
// memories is. Ordered by priority rank, then newest first. Asked for open
// conflicts, it leaves out those naming a forgotten memory (their reason may
// quote it) unless `with_forgotten`: decided from the memories' state alone,
// so every replica lists the same whatever order the forget and the
// detection reached it in. Other statuses, or none, list them all.
Result<std::vector<Conflict>> get_conflicts(Keldarium& engine, const std::optional<std::string>& status,
                                            const std::optional<std::string>& conflict_type,
                                            const std::optional<std::string>& entity,
                                            const std::optional<std::string>& priority,
                                            const std::optional<std::string>& ns, uint64_t limit,
                                            bool with_forgotten = false);

// Appends to each result's why-texts one warning per open conflict of its
// memory, at most three, highest priority first. Holds the writer mutex for
// the whole list and stops at the first failure.
Status stamp_open_conflicts(Keldarium& engine, std::vector<RecallResult>& results);

}  // namespace keldarium
