// The two helpers for the edges of an agent's session. The session digest is
// what an agent reads when a session starts: the newest record of a chosen
// namespace, the most important live memories, the open conflicts, the
// pending triggers and the last maintenance report, as one JSON document.
// Drafting from a summary is what it calls when a session ends: the summary
// is cut into short facts, each recorded as a provisional semantic memory.
// Neither keeps state of its own.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace keldarium {

class Keldarium;

struct DigestConfig {
  // Namespace whose newest record becomes the narrative head; none: no head.
  std::optional<std::string> narrative_namespace{};
  uint64_t max_decisions = 8;
  uint64_t max_conflicts = 5;
  uint64_t max_triggers = 5;
  // Length of every snippet in Unicode scalar values.
  uint64_t snippet_chars = 240;
};

struct DigestEntry {
  std::string rid;
  std::string snippet;
  double importance = 0.0;
  double created_at = 0.0;
  std::string namespace_;

  bool operator==(const DigestEntry&) const = default;
};

struct DigestConflict {
  std::string conflict_id;
  std::string conflict_type;
  std::string priority;
  std::string memory_a;
  std::string memory_b;

  bool operator==(const DigestConflict&) const = default;
};

struct DigestTrigger {
  std::string trigger_id;
  std::string trigger_type;
  double urgency = 0.0;
  std::string reason;

  bool operator==(const DigestTrigger&) const = default;
};

struct SessionDigest {
  std::optional<DigestEntry> narrative_head;
  std::vector<DigestEntry> top_decisions;
  std::vector<DigestConflict> open_conflicts;
  // Every open conflict, whatever the list shows.
  uint64_t open_conflict_count = 0;
  std::vector<DigestTrigger> pending_triggers;
  uint64_t pending_trigger_count = 0;
  // The stored text of the last maintenance report, carried as one string.
  std::optional<std::string> last_maintenance;

  bool operator==(const SessionDigest&) const = default;
};

// Active memories at least this important are decisions.
inline constexpr double kDigestDecisionFloor = 0.7;

// Drafted facts: at most this many, each of about this length.
inline constexpr size_t kDraftMaxFactChars = 120;
inline constexpr size_t kDraftMaxFacts = 60;
inline constexpr double kDraftImportance = 0.5;
inline constexpr double kDraftHalfLifeSecs = 604800.0;
inline constexpr double kDraftCertainty = 0.7;
inline constexpr const char* kDraftSource = "session_auto_capture";

// The first `chars` Unicode scalar values of the text, nothing appended.
std::string digest_snippet(std::string_view text, uint64_t chars);

// The digest as a JSON object with its members in field order, every key
// present (an absent head or report as null).
nlohmann::ordered_json session_digest_json(const SessionDigest& digest);
// Its compact text.
std::string session_digest_text(const SessionDigest& digest);

// Builds the digest; the first failing part fails the call. A decision whose
// text does not decrypt is left out (and reported as a WARN event) rather
// than shown as ciphertext.
Result<SessionDigest> session_digest(Keldarium& engine, const DigestConfig& config);

// Records each fact of the summary as a provisional semantic memory,
// embedded by the engine's embedder; returns the new ids in order. The facts
// are recorded as one unit: a failure leaves none of them.
Result<std::vector<std::string>> draft_memories_from_summary(Keldarium& engine, const std::string& summary,
                                                             const std::string& ns, const std::string& domain);

}  // namespace keldarium
