// Reclassification: a host says a recorded conflict is of another kind than
// the detector chose. The conflict takes the new kind and its priority, and
// the engine learns from the correction: it compares the words only one of
// the two memories has and teaches the substitution vocabulary (confirming
// members that already share a category, bringing a lone candidate word into
// its counterpart's category, or, the second time a lone word pair is seen,
// creating a provisional category for the pair). The "conflict_reclassify"
// operations are also the memory of earlier reclassifications that the last
// rule counts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace keldarium {

class Keldarium;

inline constexpr const char* kConflictReclassifyOpType = "conflict_reclassify";

// The fields of a "conflict_reclassify" operation that encryption seals: the
// differing words of the two memories are their texts, word by word.
inline constexpr std::array<std::string_view, 2> kReclassifySealedFields = {"diff_a", "diff_b"};

struct LearnedMember {
  std::string token;
  std::string category_name;
  bool is_new = false;  // false: an existing member confirmed

  bool operator==(const LearnedMember&) const = default;
};

struct ReclassifyResult {
  std::string conflict_id;
  std::string old_type;
  std::string new_type;
  std::vector<LearnedMember> learned_members;
  std::optional<std::string> category_created;

  bool operator==(const ReclassifyResult&) const = default;
};

// Whether a differing word may be learned: at least 3 bytes and not a stop
// word. Confirmation of members that already share a category ignores this.
bool is_meaningful_reclassify_word(std::string_view word);

// The priority a reclassified conflict takes: the kind's own, "low" for any
// text that is not a kind.
const char* reclassify_priority(std::string_view new_type);

// Any text is accepted as the new type. An unknown conflict id is NotFound
// "conflict: {id}" with nothing written. The call is one unit: a failing step
// leaves nothing behind, the members learned before it included.
Result<ReclassifyResult> reclassify_conflict(Keldarium& engine, const std::string& conflict_id,
                                             const std::string& new_type);

// How many "conflict_reclassify" operations (local or received) list both
// words among their differing words, each as a whole listed word. Never
// fails: an error counts 0.
int64_t count_reclassify_pair_occurrences(Keldarium& engine, const std::string& token_a, const std::string& token_b);

}  // namespace keldarium
