// The attribute-claim pass: simple copular statements in recent memories
// ("my sister is a doctor", "the meeting was on Tuesday") become claims of
// the knowledge graph with the relation "is", so that two memories giving one
// subject different values meet in the claim conflict scan. The clause
// splitter and the phrase normaliser decide what a statement becomes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace keldarium {

class Keldarium;

// One candidate: subject, predicate (always "is") and value.
struct AttrClaim {
  std::string subject;
  std::string predicate;
  std::string value;
  bool operator==(const AttrClaim&) const = default;
};

namespace attribute_claims {

// Words dropped from the front of a value.
inline constexpr std::string_view kValueDropWords[] = {"now",  "currently", "presently", "still",
                                                       "also", "the",       "a",         "an"};
// How many of the newest active memories one pass reads.
inline constexpr int64_t kPassMemoryLimit = 500;
// Most words a subject or a value may have.
inline constexpr size_t kMaxPhraseWords = 6;

// Words split at Unicode white space; words starting with '#' left out; each
// trimmed of characters that are neither alphanumeric nor '-'; empty words
// left out; leading drop words removed; joined with single blanks.
std::string normalize_phrase(std::string_view phrase, std::span<const std::string_view> drop_words);

// Whether the byte at `i` of a memory text ends a clause: a line feed, "!",
// ";", "?", or a full stop that is not inside a word. A stop between two
// letters or digits (3.5, an e-mail address) and the closing stop of a dotted
// abbreviation (e.g., U.S.) belong to their word.
bool ends_clause(std::string_view text, size_t i);

}  // namespace attribute_claims

// The claim one clause states, if any: the clause lower-cased and split at
// the earliest " is ", " are ", " was " or " were ".
std::optional<AttrClaim> attribute_claims_split_copula(std::string_view clause);

namespace attribute_claims {

// The claims a text states, in text order: the text split into clauses at
// `ends_clause`, each given to `attribute_claims_split_copula`.
std::vector<AttrClaim> of_text(std::string_view text);

}  // namespace attribute_claims

// Reads the 500 newest active memories, splits their texts into clauses
// (`ends_clause`) and records every attribute claim found (extractor
// "attr_value_v1"). A claim that fails to record is skipped with a warning.
// Returns the number of claims recorded; Database when the memories cannot be
// read.
Result<uint64_t> ingest_attribute_claims(Keldarium& engine);

}  // namespace keldarium
