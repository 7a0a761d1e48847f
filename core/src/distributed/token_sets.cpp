// Token sets for the substitution tests and the conflict scan's word overlap.
#include "distributed/token_sets.hpp"

#include <unordered_set>

#include "base/unicode.hpp"

namespace keldarium {

namespace {

std::string composed(std::string_view text) {
  if (unicode::is_normalized(text, unicode::NormalForm::NFC)) return std::string(text);
  return unicode::normalize(text, unicode::NormalForm::NFC);
}

TokenSet words_of(std::string_view text, bool lower) {
  // Composed before splitting: a decomposed accent at the end of a word is a
  // mark the trimming below would cut off.
  const std::u32string cps = unicode::decode_utf8(composed(text));
  TokenSet out;
  std::unordered_set<std::string> seen;
  size_t i = 0;
  while (i < cps.size()) {
    while (i < cps.size() && unicode::is_white_space(cps[i])) ++i;
    size_t end = i;
    while (end < cps.size() && !unicode::is_white_space(cps[end])) ++end;
    size_t first = i, last = end;
    while (first < last && !unicode::is_alphanumeric(cps[first])) ++first;
    while (last > first && !unicode::is_alphanumeric(cps[last - 1])) --last;
    i = end;
    if (first == last) continue;
    std::string word = unicode::encode_utf8(std::u32string_view(cps).substr(first, last - first));
    if (lower) word = composed(unicode::to_lower(word));
    if (word.empty()) continue;
    if (seen.insert(word).second) out.push_back(std::move(word));
  }
  return out;
}

}  // namespace

TokenSet token_set(std::string_view text) { return words_of(text, true); }

TokenSet word_set(std::string_view text) { return words_of(text, false); }

std::vector<std::string> token_difference_sets(const TokenSet& x, const TokenSet& y) {
  const std::unordered_set<std::string_view> in_y(y.begin(), y.end());
  std::vector<std::string> out;
  for (const std::string& t : x)
    if (!in_y.contains(t)) out.push_back(t);
  return out;
}

}  // namespace keldarium
