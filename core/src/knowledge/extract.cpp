// Heuristic graph extraction: capitalised names, name types, relation phrases,
// text features and token matching, all driven by the fixed word tables below.
// The tables are small and searched linearly; every comparison against them is
// byte-exact, so case matters wherever the caller has not lower-cased first.
#include "knowledge/extract.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/unicode.hpp"

namespace keldarium::knowledge {

namespace {

using namespace std::string_view_literals;

constexpr std::array kTechKeywords = {
    "faiss"sv,  "onnx"sv,   "scann"sv,   "redis"sv,  "kafka"sv,     "docker"sv,     "kubernetes"sv, "react"sv,
    "python"sv, "rust"sv,   "java"sv,    "swift"sv,  "flutter"sv,   "pytorch"sv,    "tensorflow"sv, "numpy"sv,
    "pandas"sv, "spark"sv,  "hadoop"sv,  "nginx"sv,  "postgres"sv,  "mysql"sv,      "sqlite"sv,     "graphql"sv,
    "grpc"sv,   "oauth"sv,  "jwt"sv,     "html"sv,   "css"sv,       "api"sv,        "sdk"sv,        "ml"sv,
    "ai"sv,     "gpu"sv,    "cpu"sv,     "ram"sv,    "ssd"sv,       "aws"sv,        "gcp"sv,        "claude"sv,
    "openai"sv, "anthropic"sv, "gemini"sv, "llama"sv, "ollama"sv,
};
static_assert(kTechKeywords.size() == 45);

constexpr std::array kEntityStopWords = {
    "The"sv,  "A"sv,     "An"sv,    "I"sv,    "We"sv,    "You"sv,   "He"sv,   "She"sv,  "It"sv,   "They"sv,
    "This"sv, "That"sv,  "These"sv, "Those"sv, "My"sv,   "Your"sv,  "His"sv,  "Her"sv,  "Its"sv,  "Our"sv,
    "Their"sv, "But"sv,  "And"sv,   "Or"sv,   "So"sv,    "If"sv,    "When"sv, "Where"sv, "What"sv, "Who"sv,
    "Why"sv,  "How"sv,   "Is"sv,    "Are"sv,  "Was"sv,   "Were"sv,  "Be"sv,   "Been"sv, "Being"sv, "Have"sv,
    "Has"sv,  "Had"sv,   "Do"sv,    "Does"sv, "Did"sv,   "Of"sv,    "In"sv,   "On"sv,   "At"sv,   "To"sv,
    "For"sv,  "With"sv,  "From"sv,  "By"sv,   "As"sv,    "Than"sv,  "Then"sv, "Also"sv, "Just"sv, "Only"sv,
    "Very"sv, "Much"sv,
};
static_assert(kEntityStopWords.size() == 62);

constexpr std::array kGenericFirstWords = {
    "org"sv,     "the"sv,     "app"sv,        "api"sv,        "team"sv,     "task"sv,    "plan"sv,
    "tool"sv,    "code"sv,    "group"sv,      "agent"sv,      "model"sv,    "system"sv,  "server"sv,
    "client"sv,  "project"sv, "company"sv,    "service"sv,    "operation"sv, "department"sv, "database"sv,
    "db"sv,      "version"sv, "release"sv,    "build"sv,      "deploy"sv,   "config"sv,
};
static_assert(kGenericFirstWords.size() == 27);

constexpr std::array kNegationWords = {
    "not"sv,    "no"sv,      "never"sv,  "denied"sv,  "refuted"sv,  "isn't"sv,  "wasn't"sv,
    "aren't"sv, "weren't"sv, "doesn't"sv, "didn't"sv, "disputes"sv, "denies"sv,
};
static_assert(kNegationWords.size() == 13);

constexpr std::array kHedgeWords = {
    "may"sv,  "might"sv,  "allegedly"sv, "reportedly"sv, "rumor"sv,     "rumored"sv,
    "said"sv, "claims"sv, "according"sv, "stated"sv,     "announced"sv,
};
static_assert(kHedgeWords.size() == 11);

constexpr std::array kTemporalCueWords = {
    "was"sv,    "now"sv,     "ago"sv,     "were"sv,    "then"sv,     "until"sv,     "after"sv,
    "since"sv,  "later"sv,   "before"sv,  "during"sv,  "former"sv,   "current"sv,   "earlier"sv,
    "recently"sv, "tomorrow"sv, "currently"sv, "yesterday"sv, "previously"sv,
};
static_assert(kTemporalCueWords.size() == 19);

constexpr std::array kCompoundMarkers = {
    "; "sv, ", then "sv, ", subsequently "sv, " but "sv, " however "sv, " although "sv,
};

struct PatternGroup {
  std::string_view relation;
  std::vector<std::string_view> phrases;
};

// Order matters: every group is tried, and candidates come out in this order.
const PatternGroup kRelationPatterns[] = {
    {"ceo_of", {"is the ceo of", "is ceo of", "serves as ceo of"}},
    {"cto_of", {"is the cto of", "is cto of", "serves as cto of"}},
    {"cfo_of", {"is the cfo of", "is cfo of", "serves as cfo of"}},
    {"founded", {"is the founder of", "is founder of", "co-founded"}},
    {"founded", {"founded"}},
    {"leads", {"leads", "heads", "runs", "manages", "directs"}},
    {"works_at", {"works at", "works for", "employed at", "employed by", "joined"}},
    {"born_in", {"was born in", "born in"}},
    {"headquartered_in", {"is headquartered in", "headquartered in", "is based in", "based in", "located in"}},
    {"married_to", {"is married to", "married to", "wed to"}},
    {"acquired", {"acquired", "bought", "purchased", "took over"}},
    {"subsidiary_of", {"is a subsidiary of", "subsidiary of", "is owned by", "owned by"}},
    {"speaks", {"speaks", "is fluent in"}},
    {"member_of", {"is a member of", "member of", "belongs to", "part of"}},
    {"reports_to", {"reports to"}},
};

struct TitleRelation {
  std::string_view title;
  std::string_view relation;
};

constexpr TitleRelation kTitleRelations[] = {
    {"ceo", "ceo_of"},    {"cto", "cto_of"},        {"cfo", "cfo_of"}, {"founder", "founded"},
    {"president", "leads"}, {"director", "leads"}, {"head", "leads"},
};

// How the source side of a relation-type group is typed.
enum class SourceRule {
  Fixed,               // the group's own source type
  ClassifiedOrProject, // the name's own type, "unknown" read as "project"
  Classified,          // the name's own type, unchanged
};

struct TypeGroup {
  SourceRule rule;
  std::string_view src_type;  // for Fixed only
  std::string_view dst_type;
  std::vector<std::string_view> relations;
};

const TypeGroup kRelationTypeGroups[] = {
    {SourceRule::Fixed,
     "person",
     "person",
     {"met", "knows", "son_of", "dating", "called", "texted", "mentors", "manages", "child_of", "roommate",
      "neighbor", "messaged", "mother_of", "father_of", "sister_of", "parent_of", "married_to", "brother_of",
      "sibling_of", "engaged_to", "reports_to", "colleagues", "date_night", "daughter_of", "mentored_by",
      "friends_with"}},
    {SourceRule::Fixed,
     "person",
     "place",
     {"from", "born_in", "visited", "lives_in", "based_in", "moved_to", "grew_up_in", "located_in", "traveled_to"}},
    {SourceRule::Fixed,
     "person",
     "organization",
     {"founded", "works_at", "attended", "works_for", "member_of", "studied_at", "belongs_to", "employed_at",
      "employed_by", "enrolled_in", "graduated_from"}},
    {SourceRule::ClassifiedOrProject,
     "",
     "tech",
     {"uses", "runs_on", "requires", "coded_in", "built_with", "depends_on", "integrates", "written_in",
      "powered_by", "compiled_with", "implemented_with"}},
    {SourceRule::ClassifiedOrProject,
     "",
     "infrastructure",
     {"hosted_on", "hosted_at", "served_by", "deployed_on", "deployed_to", "runs_on_infra"}},
    {SourceRule::Fixed,
     "person",
     "project",
     {"owns", "leads", "built", "created", "designed", "works_on", "maintains", "architected", "contributes_to"}},
    {SourceRule::Fixed,
     "project",
     "project",
     {"forks", "extends", "replaces", "supersedes", "derived_from", "depends_on_project"}},
    {SourceRule::Classified,
     "",
     "event",
     {"spoke_at", "presented_at", "scheduled_for", "attended_event", "participated_in"}},
    {SourceRule::Fixed,
     "person",
     "concept",
     {"studies", "teaches", "learning", "expert_in", "researches", "interested_in", "specializes_in"}},
};

template <typename Table>
bool in_table(const Table& table, std::string_view word) {
  return std::find(std::begin(table), std::end(table), word) != std::end(table);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// One code point of UTF-8 at byte `i` and the number of bytes it takes. An
// ill-formed byte reads as U+FFFD and advances by one, so a scan never stalls.
struct CodePoint {
  char32_t c;
  size_t len;
};

CodePoint decode_at(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t c;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (i + len > s.size()) return {0xFFFD, 1};
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0xFFFD, 1};
  return {c, len};
}

// Calls fn(code point, byte offset, byte length) for every code point.
template <typename Fn>
void for_each_code_point(std::string_view s, Fn&& fn) {
  for (size_t i = 0; i < s.size();) {
    const CodePoint cp = decode_at(s, i);
    fn(cp.c, i, cp.len);
    i += cp.len;
  }
}

// Maximal runs of code points that satisfy `keep`, as views into `s`.
template <typename Pred>
std::vector<std::string_view> runs(std::string_view s, Pred&& keep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool open = false;
  for_each_code_point(s, [&](char32_t c, size_t at, size_t) {
    if (keep(c)) {
      if (!open) start = at, open = true;
    } else if (open) {
      out.push_back(s.substr(start, at - start));
      open = false;
    }
  });
  if (open) out.push_back(s.substr(start));
  return out;
}

// A word as names are read: apostrophes at either end are quotation marks
// ('Bob'), and a final "'s" is the possessive or "is" (Bob's), neither of
// which is part of the name, so that "Bob's", "'Bob'" and "Bob" are one name
// and one token, as "Bob’s" with a typographic apostrophe (no word
// character) already was. Inner apostrophes stay (O'Brien, don't). Sets
// `possessive` when a final "'s" went.
std::string_view word_core(std::string_view w, bool* possessive = nullptr) {
  const auto trim_quotes = [&w] {
    while (!w.empty() && w.front() == '\'') w.remove_prefix(1);
    while (!w.empty() && w.back() == '\'') w.remove_suffix(1);
  };
  trim_quotes();
  const bool owner = w.size() > 2 && w[w.size() - 2] == '\'' && (w.back() == 's' || w.back() == 'S');
  if (owner) {
    w.remove_suffix(2);
    trim_quotes();
  }
  if (possessive) *possessive = owner;
  return w;
}

// The words of `s`, each as `word_core` reads it; a run of apostrophes alone
// is no word.
std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::string_view run : runs(s, is_word_char)) {
    const std::string_view word = word_core(run);
    if (!word.empty()) out.push_back(word);
  }
  return out;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// The apostrophes that keyboards and editors write for "'" (the right single
// quotation mark, and the modifier letter apostrophe).
constexpr std::array kTypographicApostrophes = {"\u2019"sv, "\u02BC"sv};

// `text` with its characters composed (NFC) and its typographic apostrophes
// written as the ASCII one, in `buffer` when that changes it. A letter written
// as a base letter and combining accents ("u" + U+0308, as some keyboards and
// file systems write "ü") would otherwise end a word at the accent, which is
// no word character: "Müller" would read as "Mu" and "ller", and a name
// written one way would not match the other. Likewise "isn’t" would be no
// negation, and "O’Brien" another name than "O'Brien".
std::string_view composed(std::string_view text, std::string& buffer) {
  if (is_ascii(text)) return text;
  std::string_view out = text;
  if (!unicode::is_normalized(text, unicode::NormalForm::NFC)) {
    buffer = unicode::normalize(text, unicode::NormalForm::NFC);
    out = buffer;
  }
  if (std::none_of(kTypographicApostrophes.begin(), kTypographicApostrophes.end(),
                   [&](std::string_view a) { return contains(out, a); })) {
    return out;
  }
  std::string plain;
  plain.reserve(out.size());
  for (size_t i = 0; i < out.size();) {
    const auto typographic = std::find_if(kTypographicApostrophes.begin(), kTypographicApostrophes.end(),
                                          [&](std::string_view a) { return out.substr(i).starts_with(a); });
    if (typographic != kTypographicApostrophes.end()) {
      plain += '\'';
      i += typographic->size();
    } else {
      plain += out[i++];
    }
  }
  buffer = std::move(plain);
  return buffer;
}
std::vector<std::string_view> split_whitespace(std::string_view s) {
  return runs(s, [](char32_t c) { return !is_whitespace_char(c); });
}

std::string_view trim_whitespace(std::string_view s, bool both_ends) {
  size_t first = s.size(), end = 0;
  for_each_code_point(s, [&](char32_t c, size_t at, size_t len) {
    if (is_whitespace_char(c)) return;
    if (first == s.size()) first = at;
    end = at + len;
  });
  if (end == 0) return s.substr(0, 0);
  return both_ends ? s.substr(first, end - first) : s.substr(0, end);
}
std::string_view trim(std::string_view s) { return trim_whitespace(s, true); }
std::string_view trim_end(std::string_view s) { return trim_whitespace(s, false); }

bool has_lower_char(std::string_view s) {
  bool found = false;
  for_each_code_point(s, [&](char32_t c, size_t, size_t) { found = found || is_lower_char(c); });
  return found;
}

bool starts_upper(std::string_view s) { return !s.empty() && is_upper_char(decode_at(s, 0).c); }

size_t count_alphanumeric(std::string_view s) {
  size_t n = 0;
  for_each_code_point(s, [&](char32_t c, size_t, size_t) { n += unicode::is_alphanumeric(c) ? 1 : 0; });
  return n;
}

// A word may join a capitalised phrase: a lone A-Z, or a longer word that
// starts upper-case or has no lower-case letter at all (acronyms, years).
bool qualifies(std::string_view word) {
  if (word.size() == 1) return word[0] >= 'A' && word[0] <= 'Z';
  return starts_upper(word) || !has_lower_char(word);
}

void flush_phrase(std::vector<std::string_view>& phrase, std::vector<std::string>& out) {
  size_t first = 0, last = phrase.size();
  while (first < last && in_table(kEntityStopWords, phrase[first])) ++first;
  if (first < last) {
    // A one-letter stop word at the end ("Plan A") is part of the name.
    while (last - first > 1 && phrase[last - 1].size() >= 2 && in_table(kEntityStopWords, phrase[last - 1])) --last;
    std::string name;
    for (size_t k = first; k < last; ++k) {
      if (k > first) name += ' ';
      name.append(phrase[k]);
    }
    if (count_alphanumeric(name) >= 2) out.push_back(std::move(name));
  }
  phrase.clear();
}

size_t count_in(const std::vector<std::string>& tokens, auto const& table) {
  return static_cast<size_t>(
      std::count_if(tokens.begin(), tokens.end(), [&](const std::string& t) { return in_table(table, t); }));
}

// The first position of each needle in `text` (npos where it does not
// occur), as text.find(needle) gives it. Needles of one length are sought
// together in one pass with a rolling hash, so that a long text with many
// names (each found by its own scan before) takes time linear in its length
// for each distinct length rather than for each name.
std::vector<size_t> first_positions(std::string_view text, const std::vector<std::string>& needles) {
  constexpr uint64_t kBase = 1099511628211ULL;
  std::vector<size_t> out(needles.size(), std::string_view::npos);
  std::unordered_map<size_t, std::vector<size_t>> by_length;
  for (size_t i = 0; i < needles.size(); ++i) {
    if (needles[i].empty()) {
      out[i] = 0;  // find("") is 0
    } else if (needles[i].size() <= text.size()) {
      by_length[needles[i].size()].push_back(i);
    }
  }
  auto hash_of = [&](std::string_view piece) {
    uint64_t h = 0;
    for (unsigned char c : piece) h = h * kBase + c;
    return h;
  };
  for (const auto& [length, ids] : by_length) {
    std::unordered_map<uint64_t, std::vector<size_t>> pending;
    for (size_t i : ids) pending[hash_of(needles[i])].push_back(i);
    size_t left = ids.size();
    uint64_t top = 1;  // kBase^(length - 1), for the byte leaving the window
    for (size_t k = 1; k < length; ++k) top *= kBase;
    uint64_t h = hash_of(text.substr(0, length));
    for (size_t pos = 0;; ++pos) {
      auto it = pending.find(h);
      if (it != pending.end()) {
        std::vector<size_t>& waiting = it->second;
        for (size_t w = 0; w < waiting.size();) {
          if (text.compare(pos, length, needles[waiting[w]]) == 0) {
            out[waiting[w]] = pos;
            waiting[w] = waiting.back();
            waiting.pop_back();
            --left;
          } else {
            ++w;
          }
        }
        if (waiting.empty()) pending.erase(it);
      }
      if (left == 0 || pos + length >= text.size()) break;
      h = (h - top * static_cast<unsigned char>(text[pos])) * kBase + static_cast<unsigned char>(text[pos + length]);
    }
  }
  return out;
}

}  // namespace

bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '\'';
  return unicode::is_alphanumeric(c);
}

bool is_upper_char(char32_t c) {
  if (c < 0xC0) return c >= 'A' && c <= 'Z';
  return unicode::is_uppercase(c);
}

bool is_lower_char(char32_t c) {
  if (c < 0xAA) return c >= 'a' && c <= 'z';
  return unicode::is_alphabetic(c) && !is_upper_char(c);
}

bool is_whitespace_char(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return unicode::is_white_space(c);
}

std::string lower(std::string_view text) {
  const bool ascii =
      std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  if (!ascii) return unicode::to_lower(text);
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  if (!is_ascii(text)) {
    std::string buffer;
    for (std::string_view word : words_of(composed(text, buffer))) out.push_back(lower(word));
    return out;
  }
  // Plain ASCII, which most texts are, in one pass over the bytes: the same
  // word characters and the same lower-casing as above, without decoding.
  const auto word_byte = [](char ch) { return is_word_char(static_cast<unsigned char>(ch)); };
  for (size_t i = 0; i < text.size();) {
    if (!word_byte(text[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && word_byte(text[i])) ++i;
    const std::string_view core = word_core(text.substr(start, i - start));
    if (core.empty()) continue;
    std::string& word = out.emplace_back(core);
    for (char& ch : word) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
  }
  return out;
}

bool tokens_match(const std::vector<std::string>& name_tokens, const std::vector<std::string>& tokens) {
  if (name_tokens.empty()) return false;
  if (name_tokens.size() == 1) return std::find(tokens.begin(), tokens.end(), name_tokens[0]) != tokens.end();
  return std::search(tokens.begin(), tokens.end(), name_tokens.begin(), name_tokens.end()) != tokens.end();
}

bool entity_matches_text(std::string_view name, const std::vector<std::string>& tokens) {
  return tokens_match(tokenize(name), tokens);
}

std::vector<std::string> extract_heuristic_entities(std::string_view raw_text) {
  std::string buffer;
  const std::string_view text = composed(raw_text, buffer);
  std::vector<std::string> found;
  std::vector<std::string_view> phrase;
  for (std::string_view run : runs(text, is_word_char)) {
    bool possessive = false;
    const std::string_view word = word_core(run, &possessive);
    if (!word.empty() && qualifies(word)) {
      phrase.push_back(word);
      // "Acme's Zoe Park" names two: the owner ends its name.
      if (possessive) flush_phrase(phrase, found);
    } else {
      flush_phrase(phrase, found);
    }
  }
  flush_phrase(phrase, found);

  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string& name : found) {
    if (seen.insert(name).second) out.push_back(std::move(name));
  }
  return out;
}

std::string classify_entity_type(std::string_view name) {
  const std::string_view t = trim(name);
  if (t.empty()) return "unknown";
  if (in_table(kTechKeywords, lower(t))) return "tech";
  if (t.size() == 1) return "unknown";
  // Acronyms, version strings, numbers and all-capitals phrases.
  if (!has_lower_char(t)) return "tech";
  if (!contains(t, " ")) return "unknown";
  const std::vector<std::string_view> words = split_whitespace(t);
  if (words.size() != 2 || !starts_upper(words[0]) || !starts_upper(words[1])) return "unknown";
  if (in_table(kGenericFirstWords, lower(words[0]))) return "unknown";
  if (in_table(kTechKeywords, lower(words[0])) || in_table(kTechKeywords, lower(words[1]))) return "tech";
  return "person";
}

std::pair<std::string, std::string> classify_with_relationship(std::string_view src, std::string_view dst,
                                                               std::string_view rel_type) {
  const std::string rel = lower(rel_type);
  for (const TypeGroup& group : kRelationTypeGroups) {
    if (!in_table(group.relations, rel)) continue;
    std::string src_type;
    switch (group.rule) {
      case SourceRule::Fixed:
        src_type = group.src_type;
        break;
      case SourceRule::ClassifiedOrProject:
        src_type = classify_entity_type(src);
        if (src_type == "unknown") src_type = "project";
        break;
      case SourceRule::Classified:
        src_type = classify_entity_type(src);
        break;
    }
    return {std::move(src_type), std::string(group.dst_type)};
  }
  return {classify_entity_type(src), classify_entity_type(dst)};
}

std::vector<RelationCandidate> extract_heuristic_relations(std::string_view text,
                                                           const std::vector<std::string>& entities) {
  // Names further apart than this (in bytes of the lower-cased text) are not
  // paired: the phrase between them is unlikely to relate them.
  constexpr size_t kMaxPairDistance = 150;

  std::vector<RelationCandidate> out;
  if (entities.size() < 2) return out;
  std::string buffer;
  const std::string low = lower(composed(text, buffer));

  struct Located {
    size_t pos;
    size_t end;
    const std::string* name;
  };
  std::vector<std::string> needles;
  needles.reserve(entities.size());
  for (const std::string& entity : entities) {
    std::string entity_buffer;
    needles.push_back(lower(composed(entity, entity_buffer)));
  }
  const std::vector<size_t> positions = first_positions(low, needles);
  std::vector<Located> located;
  for (size_t i = 0; i < entities.size(); ++i) {
    const size_t pos = positions[i];
    if (pos != std::string::npos) located.push_back({pos, pos + needles[i].size(), &entities[i]});
  }
  std::stable_sort(located.begin(), located.end(),
                   [](const Located& a, const Located& b) { return a.pos < b.pos; });

  const std::string_view low_view(low);
  for (size_t i = 0; i < located.size(); ++i) {
    const Located& a = located[i];
    for (size_t j = i + 1; j < located.size(); ++j) {
      const Located& b = located[j];
      // Sorted by position: every later name is further away still.
      if (b.pos - a.pos > kMaxPairDistance) break;
      if (b.pos <= a.end) continue;  // overlapping names
      const std::string_view between = trim(low_view.substr(a.end, b.pos - a.end));
      if (between.empty()) continue;

      int32_t polarity = 1;
      std::string pattern;
      for (std::string_view token : split_whitespace(between)) {
        if (in_table(kNegationWords, token)) {
          polarity = -1;
          continue;
        }
        if (!pattern.empty()) pattern += ' ';
        pattern.append(token);
      }
      // Substring test on purpose: "mayor" reads as hedged through "may".
      const bool hedged =
          std::any_of(kHedgeWords.begin(), kHedgeWords.end(), [&](std::string_view h) { return contains(between, h); });
      const char* modality = hedged ? "reported" : "asserted";

      for (const PatternGroup& group : kRelationPatterns) {
        const bool hit = std::any_of(group.phrases.begin(), group.phrases.end(),
                                     [&](std::string_view phrase) { return contains(pattern, phrase); });
        if (hit) out.push_back({*a.name, std::string(group.relation), *b.name, modality, "medium", polarity});
      }
      // "Apple's CEO Tim Cook", "Acmes CEO Zoe": the title belongs to the
      // second name, so the relation runs backwards.
      for (const TitleRelation& title : kTitleRelations) {
        const std::string apostrophe_form = "'s " + std::string(title.title);
        const std::string plain_form = "s " + std::string(title.title);
        if (contains(pattern, apostrophe_form) || contains(pattern, plain_form)) {
          out.push_back({*b.name, std::string(title.relation), *a.name, modality, "medium", polarity});
          break;
        }
      }
    }
  }

  std::vector<RelationCandidate> unique;
  std::unordered_set<std::string> seen;
  for (RelationCandidate& c : out) {
    // NUL cannot occur inside the names' text, so it separates the triple.
    std::string key = c.src + '\0' + c.rel_type + '\0' + c.dst;
    if (seen.insert(std::move(key)).second) unique.push_back(std::move(c));
  }
  return unique;
}

TextFeatures analyze_text_features(std::string_view text, const std::vector<std::string>& entities) {
  TextFeatures f;
  const std::vector<std::string> tokens = tokenize(text);
  for_each_code_point(text, [&](char32_t, size_t, size_t) { ++f.char_length; });
  const auto stops =
      std::count_if(text.begin(), text.end(), [](char ch) { return ch == '.' || ch == '!' || ch == '?'; });
  f.sentence_count = std::max<uint64_t>(1, static_cast<uint64_t>(stops));
  f.entity_count = entities.size();
  f.negation_cue_count = count_in(tokens, kNegationWords);
  f.temporal_cue_count = count_in(tokens, kTemporalCueWords);
  f.modality_cue_count = count_in(tokens, kHedgeWords);
  const std::string low = lower(text);
  f.has_compound_markers = std::any_of(kCompoundMarkers.begin(), kCompoundMarkers.end(),
                                       [&](std::string_view m) { return contains(low, m); });
  const std::string_view body = trim_end(text);
  const bool question = !body.empty() && body.back() == '?';
  f.likely_assertion = !question && tokens.size() >= 2 && f.modality_cue_count == 0;
  return f;
}

}  // namespace keldarium::knowledge
