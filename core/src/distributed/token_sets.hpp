// The words of a text as the conflict and trigger code compare them: the
// substitution tests (classification, reclassification, the trigger pair
// check) look at the lower-cased tokens only one of two texts has, and the
// conflict scan's word overlap counts the same words with their case kept.
// One splitting rule serves all of them, so that two areas never disagree
// about which words two texts share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace keldarium {

// The distinct words of a text, each once, in the order of first occurrence:
// the text composed (NFC), so that a word typed decomposed is the same word,
// then split at runs of Unicode White_Space, every character that is
// neither alphabetic nor numeric stripped from both ends of each piece (inner
// punctuation such as a hyphen stays), empty pieces dropped.
using TokenSet = std::vector<std::string>;

// Words lower-cased with the full Unicode mapping: "Monday," and "monday"
// are one token.
TokenSet token_set(std::string_view text);
// Words with their case kept: "Paris" and "paris" are two words.
TokenSet word_set(std::string_view text);

// The tokens of `x` that are not in `y`, in `x`'s order.
std::vector<std::string> token_difference_sets(const TokenSet& x, const TokenSet& y);

}  // namespace keldarium
