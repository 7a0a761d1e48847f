// Heuristic graph extraction: turns free text into graph material without any
// model. It finds capitalised names, guesses a coarse type for a name, finds
// relation phrases between two names of one text, measures a few surface
// features of a text, and matches entity names against word tokens.
//
// Everything here is pure: it reads its arguments and fixed word tables only,
// keeps no state, does no I/O and never fails, so any thread may call it at any
// time. Unicode properties and case mapping come from base/unicode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keldarium::knowledge {

// One relation found between two names of a text. Field names are those of
// the claims columns the candidate is written to.
struct RelationCandidate {
  std::string src;              // entity-list spelling
  std::string rel_type;
  std::string dst;              // entity-list spelling
  std::string modality;         // "reported" or "asserted"
  std::string confidence_band;  // always "medium"
  int32_t polarity = 1;         // -1 when the text between the names negates

  bool operator==(const RelationCandidate&) const = default;
};

// Surface features of one text; the field names double as the field names of
// the extraction audit event.
struct TextFeatures {
  uint64_t char_length = 0;  // Unicode scalar values
  uint64_t sentence_count = 1;
  uint64_t entity_count = 0;
  uint64_t negation_cue_count = 0;
  uint64_t temporal_cue_count = 0;
  uint64_t modality_cue_count = 0;
  bool has_compound_markers = false;
  bool likely_assertion = false;

  bool operator==(const TextFeatures&) const = default;
};

// Lower-cased word tokens of `text`, in order. A word is a maximal run of
// alphanumeric characters and ASCII apostrophes, read in the text's composed
// form (NFC), as names and relations are: a letter written decomposed and
// its precomposed form give one token.
std::vector<std::string> tokenize(std::string_view text);

// Whether `name`'s tokens occur as a contiguous run in `tokens` (a tokenize
// result). A name without tokens never matches.
bool entity_matches_text(std::string_view name, const std::vector<std::string>& tokens);

// The same test with the name already tokenized, for callers that match one
// name against many texts (or many names against one text) and keep the
// name's tokens.
bool tokens_match(const std::vector<std::string>& name_tokens, const std::vector<std::string>& tokens);

// Capitalised-phrase entity names, in order of first appearance, each once,
// spelled as the text's composed form (NFC) spells them.
std::vector<std::string> extract_heuristic_entities(std::string_view text);

// "tech", "person" or "unknown", from the name alone.
std::string classify_entity_type(std::string_view name);

// (source type, target type) of a relation, from the relation name where it
// says more than the names do.
std::pair<std::string, std::string> classify_with_relationship(std::string_view src, std::string_view dst,
                                                               std::string_view rel_type);

// Relation phrases between pairs of the given names as they occur in `text`.
std::vector<RelationCandidate> extract_heuristic_relations(std::string_view text,
                                                           const std::vector<std::string>& entities);

// Surface features of `text`; of the names only their number is used.
TextFeatures analyze_text_features(std::string_view text, const std::vector<std::string>& entities);

// The character classes the rules above are built on, exposed so that every
// caller draws the same lines.
bool is_word_char(char32_t c);
bool is_upper_char(char32_t c);
bool is_lower_char(char32_t c);
bool is_whitespace_char(char32_t c);
// Full default lower-casing of a whole string.
std::string lower(std::string_view text);

}  // namespace keldarium::knowledge
