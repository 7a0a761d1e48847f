// Keyword terms, stemming and FTS5 match texts for recall's keyword stage and
// cold pass. Lengths are UTF-8 byte lengths throughout; lower-casing is full
// Unicode lower-casing.
#include "engine/keyword_terms.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <utility>

#include "base/unicode.hpp"
#include "knowledge/extract.hpp"

namespace keldarium {

namespace {

// A word piece must be at least this long to become a term.
constexpr size_t kMinTermBytes = 2;
constexpr size_t kMinStemmableBytes = 5;
constexpr size_t kMinStemBytes = 3;
constexpr uint8_t kGroupExpansionHops = 2;
constexpr size_t kTermGroupExpansionEntities = 30;
constexpr size_t kGroupExpansionPersons = 15;

// The cold pass stops at "them": the words after it ("most" to "also") still
// carry meaning when one looks for anything at all that matches.
constexpr std::array<std::string_view, 70> kKeywordStopWords = {
    "an",   "the",  "is",    "are",  "am",   "was",   "were", "be",   "been", "what",  "who",  "how",
    "when", "where", "which", "why",  "do",   "did",   "does", "have", "has",  "had",   "me",   "my",
    "mine", "we",   "our",   "you",  "your", "to",    "of",   "in",   "on",   "at",    "by",   "for",
    "with", "from", "about", "tell", "and",  "or",    "but",  "not",  "no",   "it",    "its",  "that",
    "this", "there", "she",  "her",  "he",   "his",   "they", "them", "most", "each",  "any",  "all",
    "every", "being", "up",  "out",  "so",   "if",    "than", "very", "just", "also"};
constexpr size_t kColdStopWordCount = 56;
static_assert(kKeywordStopWords.back() == "also" && kKeywordStopWords[kColdStopWordCount - 1] == "them");

constexpr std::array<std::string_view, 9> kTermGroupWords = {"team",    "group",   "colleagues", "coworkers", "friends",
                                                         "family",  "staff",   "members",    "people"};

constexpr std::array<std::string_view, 28> kStemSuffixes = {
    "ations", "ation", "tions", "ments", "tion", "sion", "ment", "ence", "ance", "ness", "ible", "able", "ful", "ous",
    "ive",    "ary",   "ery",   "ory",   "ing",  "ble",  "ity",  "ish",  "ed",   "er",   "ly",   "al",   "es",  "s"};

using FormsRow = std::pair<std::string_view, std::vector<std::string_view>>;

const std::vector<FormsRow>& irregular_table() {
  static const std::vector<FormsRow> table = {
      {"grow", {"grew", "grown", "growing"}},      {"grew", {"grow", "grown", "growing"}},
      {"go", {"went", "gone", "going"}},           {"went", {"go", "gone", "going"}},
      {"come", {"came", "coming"}},                {"came", {"come", "coming"}},
      {"run", {"ran", "running"}},                 {"ran", {"run", "running"}},
      {"eat", {"ate", "eaten", "eating"}},         {"ate", {"eat", "eaten", "eating"}},
      {"drink", {"drank", "drunk", "drinking"}},   {"drank", {"drink", "drunk", "drinking"}},
      {"write", {"wrote", "written", "writing"}},  {"wrote", {"write", "written", "writing"}},
      {"read", {"reading"}},                       {"speak", {"spoke", "spoken", "speaking"}},
      {"spoke", {"speak", "spoken", "speaking"}},  {"think", {"thought", "thinking"}},
      {"thought", {"think", "thinking"}},          {"buy", {"bought", "buying"}},
      {"bought", {"buy", "buying"}},               {"teach", {"taught", "teaching"}},
      {"taught", {"teach", "teaching"}},           {"feel", {"felt", "feeling"}},
      {"felt", {"feel", "feeling"}},               {"keep", {"kept", "keeping"}},
      {"kept", {"keep", "keeping"}},               {"leave", {"left", "leaving"}},
      {"left", {"leave", "leaving"}},              {"meet", {"met", "meeting"}},
      {"met", {"meet", "meeting"}},                {"take", {"took", "taken", "taking"}},
      {"took", {"take", "taken", "taking"}},       {"give", {"gave", "given", "giving"}},
      {"gave", {"give", "given", "giving"}},       {"know", {"knew", "known", "knowing"}},
      {"knew", {"know", "known", "knowing"}},      {"see", {"saw", "seen", "seeing"}},
      {"saw", {"see", "seen", "seeing"}},          {"begin", {"began", "begun", "beginning"}},
      {"began", {"begin", "begun", "beginning"}},  {"break", {"broke", "broken", "breaking"}},
      {"broke", {"break", "broken", "breaking"}},  {"drive", {"drove", "driven", "driving"}},
      {"drove", {"drive", "driven", "driving"}},   {"sing", {"sang", "sung", "singing"}},
      {"sang", {"sing", "sung", "singing"}},       {"swim", {"swam", "swum", "swimming"}},
      {"swam", {"swim", "swum", "swimming"}},      {"choose", {"chose", "chosen", "choosing"}},
      {"chose", {"choose", "chosen", "choosing"}}, {"lose", {"lost", "losing"}},
      {"lost", {"lose", "losing"}},                {"win", {"won", "winning"}},
      {"won", {"win", "winning"}},                 {"sleep", {"slept", "sleeping"}},
      {"slept", {"sleep", "sleeping"}},            {"build", {"built", "building"}},
      {"built", {"build", "building"}},            {"send", {"sent", "sending"}},
      {"sent", {"send", "sending"}},               {"spend", {"spent", "spending"}},
      {"spent", {"spend", "spending"}},            {"fall", {"fell", "fallen", "falling"}},
      {"fell", {"fall", "fallen", "falling"}},
  };
  return table;
}

// Decodes the code point at s[i] and advances i past it. A byte that does not
// start a well-formed sequence is read as U+FFFD, one byte long, so every
// input is consumed.
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<uint8_t>(s[i + k]) & 0xC0) == 0x80; };
  auto bits = [&](size_t k) { return static_cast<char32_t>(static_cast<uint8_t>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    char32_t c = (static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1);
    i += 2;
    return c;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    char32_t c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      i += 3;
      return c;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t c = (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      i += 4;
      return c;
    }
  }
  ++i;
  return 0xFFFD;
}

// The maximal runs of characters for which `keep` holds, as byte slices of
// `text`, in order.
template <typename Keep>
std::vector<std::string_view> runs_of(std::string_view text, Keep keep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < text.size()) {
    const size_t at = i;
    const char32_t c = next_code_point(text, i);
    if (keep(c)) {
      if (start == std::string_view::npos) start = at;
    } else if (start != std::string_view::npos) {
      out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// The first occurrence of each term (compared lower-cased, as the full-text
// index compares words), in order; `seen` receives the lower-cased forms.
KeywordTerms distinct_terms(KeywordTerms terms, std::unordered_set<std::string>& seen) {
  KeywordTerms out;
  for (std::string& t : terms) {
    if (seen.insert(unicode::to_lower(t)).second) out.push_back(std::move(t));
  }
  return out;
}

// The block of combining diacritical marks, the accents of decomposed Latin,
// Greek and Cyrillic letters.
constexpr char32_t kFirstCombiningDiacritic = 0x0300;
constexpr char32_t kLastCombiningDiacritic = 0x036F;

// Whether `c` belongs to a word piece, `open` telling whether a piece has
// begun. The full-text index reads a word on across the combining accents it
// folds away ("Mu" + U+0308 + "ller" is one word, "muller", as the precomposed
// "Müller" is) and counts private-use characters as letters; a query cut
// there would look for words the index never holds. An accent of the block
// that the index does not fold away is safe on a piece too: the index cuts
// the quoted piece there, as it cut the stored text. Accents never begin a
// piece, as they never begin a word of the index.
bool is_piece_char(char32_t c, bool open) {
  if (unicode::is_alphanumeric(c)) return true;
  if (c < 0x80) return false;
  if (open && c >= kFirstCombiningDiacritic && c <= kLastCombiningDiacritic) return true;
  return unicode::is_private_use(c);
}

// The characters that join word pieces into one compound term when they
// stand alone between two: identifiers ("user_id", "keldarium-core"),
// versions and addresses ("2.3.1", "10.0.3.17"), paths, e-mail addresses and
// times. The index cuts the stored text at them too, but its words keep their
// order, so the compound is sought as one phrase: the words next to each
// other. Sought word by word, "2.3.1" would leave no term of two bytes, and
// "user_id" would match every memory that says "user" and "id" anywhere,
// level with the one that holds the identifier. An apostrophe joins nothing:
// "Anna's" is sought as "Anna".
bool is_compound_connector(char32_t c) {
  switch (c) {
    case U'_':
    case U'-':
    case U'.':
    case U'/':
    case U'\\':
    case U':':
    case U'@':
    case U'\u2010':  // hyphen
    case U'\u2011':  // non-breaking hyphen
      return true;
    default:
      return false;
  }
}

std::vector<std::string_view> white_space_pieces(std::string_view text) {
  return runs_of(text, [](char32_t c) { return !unicode::is_white_space(c); });
}

KeywordTerms terms_with_stop_list(std::string_view query, size_t stop_words) {
  const auto stops = std::span(kKeywordStopWords).first(stop_words);
  KeywordTerms out;
  // Lower-cased forms of the distinct terms, filled once the query has
  // proved longer than the bound; the scan then ends at the bound-th one.
  std::unordered_set<std::string> distinct;
  size_t i = 0;
  size_t start = std::string_view::npos;
  auto take = [&](std::string_view piece) {
    if (piece.size() < kMinTermBytes) return true;
    std::string lower = unicode::to_lower(piece);
    if (std::find(stops.begin(), stops.end(), lower) != stops.end()) return true;
    if (distinct.empty() && out.size() < kMaxQueryTerms) {
      out.emplace_back(piece);
      return true;
    }
    if (distinct.empty()) {
      out = distinct_terms(std::move(out), distinct);
      if (out.size() == kMaxQueryTerms) return false;
    }
    if (distinct.insert(std::move(lower)).second) out.emplace_back(piece);
    return out.size() < kMaxQueryTerms;
  };
  // `start` opens a compound, `in_piece` tells whether the last character
  // read belongs to a piece (and not to a connector between two).
  bool in_piece = false;
  while (i < query.size()) {
    const size_t at = i;
    const char32_t c = next_code_point(query, i);
    if (is_piece_char(c, in_piece)) {
      if (start == std::string_view::npos) start = at;
      in_piece = true;
      continue;
    }
    if (in_piece && is_compound_connector(c) && i < query.size()) {
      size_t after = i;
      if (is_piece_char(next_code_point(query, after), false)) {
        in_piece = false;
        continue;
      }
    }
    in_piece = false;
    if (start != std::string_view::npos) {
      if (!take(query.substr(start, at - start))) return out;
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) take(query.substr(start));
  return out;
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<uint8_t>(ch) < 0x80; });
}

std::string without_double_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch != '"') out.push_back(ch);
  }
  return out;
}

std::string join_with(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

KeywordTerms keyword_terms(std::string_view query_text) {
  return terms_with_stop_list(query_text, kKeywordStopWords.size());
}

KeywordTerms cold_keyword_terms(std::string_view query_text) {
  return terms_with_stop_list(query_text, kColdStopWordCount);
}

KeywordTerms bound_terms(KeywordTerms terms) {
  if (terms.size() <= kMaxQueryTerms) return terms;
  std::unordered_set<std::string> seen;
  terms = distinct_terms(std::move(terms), seen);
  if (terms.size() > kMaxQueryTerms) terms.resize(kMaxQueryTerms);
  return terms;
}

KeywordTerms drop_person_name_terms(const KeywordTerms& terms, const std::vector<knowledge::EntityMatch>& mentioned) {
  // Lower-cased and composed: the graph matched the query's words to the
  // names in their composed form, so a name typed decomposed is the name.
  auto folded = [](std::string_view text) {
    std::string lower = unicode::to_lower(text);
    if (is_ascii(lower)) return lower;
    return unicode::normalize(lower, unicode::NormalForm::NFC);
  };
  std::unordered_set<std::string> name_words;
  bool any_person = false;
  for (const auto& m : mentioned) {
    if (m.entity_type != "person") continue;
    any_person = true;
    name_words.insert(folded(m.name));
    for (std::string_view w : white_space_pieces(m.name)) name_words.insert(folded(w));
  }
  if (!any_person) return terms;
  KeywordTerms kept;
  for (const auto& t : terms) {
    if (!name_words.contains(folded(t))) kept.push_back(t);
  }
  // A query that is nothing but a name still searches for the name.
  if (kept.empty()) return terms;
  return kept;
}

bool mentions_group(std::string_view query_text) {
  const std::string lower = unicode::to_lower(query_text);
  return std::any_of(kTermGroupWords.begin(), kTermGroupWords.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

void add_group_member_terms(KeywordTerms& terms, std::string_view query_text, const knowledge::GraphIndex& graph) {
  if (!mentions_group(query_text)) return;
  const auto matches = graph.entity_matches_query(knowledge::tokenize(query_text));
  if (matches.empty()) return;
  // In name order, and the people reached by hops then name, not in the
  // order the names reached this engine: replicas add the same terms.
  std::vector<std::string> seeds;
  seeds.reserve(matches.size());
  for (const auto& m : matches) seeds.push_back(m.name);
  std::sort(seeds.begin(), seeds.end());
  std::vector<knowledge::BfsHit> reached =
      graph.expand_bfs(std::span<const std::string>(seeds), kGroupExpansionHops, kTermGroupExpansionEntities);
  std::stable_sort(reached.begin(), reached.end(), [](const knowledge::BfsHit& a, const knowledge::BfsHit& b) {
    return a.hops != b.hops ? a.hops < b.hops : a.name < b.name;
  });
  size_t persons = 0;
  for (const auto& hit : reached) {
    if (hit.hops == 0) continue;
    const auto type = graph.entity_type(hit.name);
    if (!type || *type != "person") continue;
    for (std::string_view piece : white_space_pieces(hit.name)) {
      if (piece.size() < kMinTermBytes) continue;
      const bool known = std::any_of(terms.begin(), terms.end(),
                                     [&](const std::string& t) { return equals_ascii_case_insensitive(t, piece); });
      if (!known) terms.emplace_back(piece);
    }
    if (++persons == kGroupExpansionPersons) break;
  }
}

std::optional<std::string> simple_stem(std::string_view lower_word) {
  if (lower_word.size() < kMinStemmableBytes) return std::nullopt;
  for (std::string_view suffix : kStemSuffixes) {
    if (lower_word.ends_with(suffix) && lower_word.size() - suffix.size() >= kMinStemBytes) {
      return std::string(lower_word.substr(0, lower_word.size() - suffix.size()));
    }
  }
  return std::nullopt;
}

const std::vector<std::string_view>& irregular_forms(std::string_view lower_word) {
  static const std::vector<std::string_view> none;
  for (const auto& [word, forms] : irregular_table()) {
    if (word == lower_word) return forms;
  }
  return none;
}

bool is_fts_bare_word(std::string_view text) {
  if (text.empty()) return false;
  if (text == "AND" || text == "OR" || text == "NOT" || text == "NEAR") return false;
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto b = static_cast<uint8_t>(ch);
    return b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_' ||
           b == 0x1A;
  });
}

std::string fts_quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"') out.push_back('"');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

namespace {

// A text in double quotes, as one FTS5 phrase; the caller has dropped any
// double quote inside.
std::string fts_phrase(std::string_view inner) {
  std::string out;
  out.reserve(inner.size() + 2);
  out.push_back('"');
  out.append(inner);
  out.push_back('"');
  return out;
}

// The combining accents the index drops inside a word (its diacritic
// removal): a word stored with a base letter and these accents is held as
// the bare letters. Any other mark ends the word there.
constexpr std::array<char32_t, 25> kIndexDroppedAccents = {
    0x0300, 0x0301, 0x0302, 0x0303, 0x0304, 0x0306, 0x0307, 0x0308, 0x0309, 0x030A, 0x030B, 0x030C, 0x030F,
    0x0311, 0x031B, 0x0323, 0x0324, 0x0325, 0x0326, 0x0327, 0x0328, 0x032D, 0x032E, 0x0330, 0x0331};

// Whether the index reads the precomposed letter `c`, which decomposes into
// `parts`, as the bare base letter, as it reads the decomposed form: it folds
// only a Latin letter with one accent ("é", "ü", "ñ"; the long s counts as
// "s") to its base, and keeps every other precomposed letter whole.
bool index_folds_to_base(std::u32string_view parts) {
  if (parts.size() != 2) return false;
  if (std::find(kIndexDroppedAccents.begin(), kIndexDroppedAccents.end(), parts[1]) == kIndexDroppedAccents.end()) {
    return false;
  }
  std::string base;
  unicode::append_utf8(base, parts[0]);
  base = unicode::to_lower(unicode::normalize(base, unicode::NormalForm::NFKC));
  return base.size() == 1 && base[0] >= 'a' && base[0] <= 'z';
}

// Whether the index reads `text` otherwise than its decomposition (NFD): when
// it holds a precomposed letter or number the index keeps whole, as it keeps
// "ά", "й", "ế" or a Hangul syllable, while it reads the decomposed form as
// the base letter (the accent dropped) or as other letters (Hangul jamo).
bool reads_apart_from_decomposed(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const char32_t c = next_code_point(text, i);
    if (c < 0x80) continue;
    const std::string category = unicode::general_category(c);
    if (category[0] != 'L' && category[0] != 'N' && category != "Co") continue;
    std::string one;
    unicode::append_utf8(one, c);
    const std::u32string parts = unicode::decode_utf8(unicode::normalize(one, unicode::NormalForm::NFD));
    if (parts.size() == 1 && parts[0] == c) continue;
    if (!index_folds_to_base(parts)) return true;
  }
  return false;
}

// The other spelling of a lower-cased word with the sharp s: "ß" written
// "ss", or "ss" written "ß"; none when it holds neither.
std::optional<std::string> sharp_s_spelling(std::string_view lower) {
  constexpr std::string_view kSharpS = "\u00DF";
  const bool sharp = lower.find(kSharpS) != std::string_view::npos;
  const std::string_view from = sharp ? kSharpS : "ss";
  const std::string_view to = sharp ? "ss" : kSharpS;
  if (!sharp && lower.find(from) == std::string_view::npos) return std::nullopt;
  std::string out;
  size_t at = 0;
  for (size_t hit = lower.find(from); hit != std::string_view::npos; hit = lower.find(from, at)) {
    out.append(lower.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
  out.append(lower.substr(at));
  return out;
}

}  // namespace

std::vector<std::string> fts_alternatives(std::string_view term) {
  const std::string lower = unicode::to_lower(term);
  std::vector<std::string> out;
  out.push_back(fts_phrase(without_double_quotes(term)));
  // A term written decomposed (a base letter and combining accents, as some
  // keyboards and file systems write) is also sought precomposed. The index
  // folds a single accent away from either form alike, but keeps a letter
  // that carries two ("ế" of "Tiếng") whole, while it drops both accents of
  // the decomposed form: a text stored precomposed holds "tiếng", one stored
  // decomposed "tieng".
  //
  // The other way round, a term typed precomposed is also sought decomposed
  // (NFD) when the index reads the two forms apart: a text stored decomposed
  // holds "καλημερα" for "καλημέρα", "и" for "й", "tieng" for "tiếng". A
  // term whose letters the index folds alike in both forms ("café") keeps
  // its alternatives as they were.
  if (!is_ascii(term)) {
    std::string composed = unicode::normalize(term, unicode::NormalForm::NFC);
    if (composed != term) out.push_back(fts_phrase(without_double_quotes(composed)));
    if (reads_apart_from_decomposed(term) && reads_apart_from_decomposed(composed)) {
      out.push_back(fts_phrase(without_double_quotes(unicode::normalize(term, unicode::NormalForm::NFD))));
    }
    // Fullwidth letters and digits (as Japanese and Chinese input methods
    // type Latin words), ligatures and other compatibility forms are kept
    // whole by the index: a term holding them is also sought in its plain
    // letters ("ＡＷＳ" as "AWS", "ﬁle" as "file").
    std::string compat = unicode::normalize(composed, unicode::NormalForm::NFKC);
    if (compat != composed) out.push_back(fts_phrase(without_double_quotes(compat)));
  }
  // The index folds letter case but keeps "ß" whole, while German writes the
  // same word with "ss" in capitals ("STRASSE"), in Switzerland and wherever
  // the key is missing: a term with the one spelling is sought with the
  // other too.
  if (auto other = sharp_s_spelling(lower)) out.push_back(fts_phrase(without_double_quotes(*other)));
  if (auto stem = simple_stem(lower)) {
    // A stem of a name piece can hold an apostrophe, a hyphen or a bracket,
    // which FTS5 refuses in a bare prefix and which would silence the whole
    // statement; as a quoted prefix it is tokenized like the stored texts.
    out.push_back((is_fts_bare_word(*stem) ? *stem : fts_quote(*stem)) + "*");
  }
  for (std::string_view form : irregular_forms(lower)) out.push_back(fts_phrase(form));
  return out;
}

std::optional<KeywordMatchTexts> keyword_match_texts(const KeywordTerms& terms) {
  if (terms.empty()) return std::nullopt;
  KeywordMatchTexts texts;
  for (const auto& term : terms) {
    auto alternatives = fts_alternatives(term);
    texts.group_phrases.push_back(alternatives.size());
    texts.phrases.insert(texts.phrases.end(), alternatives.begin(), alternatives.end());
    if (alternatives.size() == 1) {
      texts.groups.push_back(std::move(alternatives.front()));
    } else {
      std::string group = "(";
      group += join_with(alternatives, " OR ");
      group += ')';
      texts.groups.push_back(std::move(group));
    }
  }
  if (texts.groups.size() >= 2) texts.and_text = join_with(texts.groups, " AND ");
  texts.or_text = join_with(texts.groups, " OR ");
  return texts;
}

std::optional<std::string> cold_match_text(const KeywordTerms& terms) {
  if (terms.empty()) return std::nullopt;
  std::vector<std::string> all;
  for (const auto& term : terms) {
    for (auto& alt : fts_alternatives(term)) all.push_back(std::move(alt));
  }
  return join_with(all, " OR ");
}

}  // namespace keldarium
