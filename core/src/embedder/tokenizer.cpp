// Tokenizer runtime. A text goes through four stages, as in the published
// format: added tokens are cut out of the raw text (those marked
// "normalized": false), the rest is normalised and cut again for the added
// tokens marked "normalized": true, the pieces are pre-tokenised into words,
// and the model maps each word to ids. Work happens on code points; the
// model sees UTF-8 because vocabularies are keyed by it. Character classes of
// the BERT family are those of Unicode 8.0 (see the generated tables), since
// that is what files of that family were made and published with.
#include "embedder/tokenizer.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/unicode.hpp"
#include "embedder/tokenizer_models.hpp"

namespace keldarium::embedder {

using nlohmann::json;

namespace {

// Closed range of code points, with both lo and hi belonging to it. The tables included below are
// arrays of this type, and in_ranges searches them.
struct CodeRange {
  char32_t lo, hi;
};
#include "embedder/tokenizer_unicode_tables.inc"

// Binary search over a table that must be sorted by lo and free of overlaps. upper_bound finds the
// first range starting after c, so only the range before it can hold c. With ranges 10-20 and
// 30-40 and c = 25 it lands on the second, steps back to 10-20, and 25 > 20 gives false. A c below
// the first range stops at begin() and is never looked up.
template <size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const CodeRange& r) { return v < r.lo; });
  return it != std::begin(table) && c <= (it - 1)->hi;
}

bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}
bool is_bert_punctuation(char32_t c) {
  return c < 0x80 ? is_ascii_punctuation(c) : in_ranges(kLegacyPunctuation, c);
}
// The 0x300 test comes first so that Latin text skips the table search.
bool is_legacy_nonspacing_mark(char32_t c) { return c >= 0x300 && in_ranges(kLegacyNonspacingMark, c); }
bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return unicode::is_white_space(c);
}
// Ideographs only: Kana and Hangul lie outside these ranges, so the BERT normaliser does not put
// spaces around them.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}
// Word characters as regular expressions' \w know them.
bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  // The zero-width non-joiner and joiner count as word characters, so a word that holds one is not
  // cut there.
  if (c == 0x200C || c == 0x200D || unicode::is_alphabetic(c)) return true;
  std::string cat = unicode::general_category(c);
  return cat == "Mn" || cat == "Mc" || cat == "Me" || cat == "Nd" || cat == "Pc";
}

bool all_ascii(const std::u32string& s) {
  for (char32_t c : s)
    if (c >= 0x80) return false;
  return true;
}

// Full lower-case mapping of one code point. Mappings of the Basic
// Multilingual Plane that give one code point are remembered, because ICU
// round trips per character would dominate tokenising non-ASCII text.
void append_lower(std::u32string& out, char32_t c) {
  if (c < 0x80) {
    out += (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return;
  }
  // Cache entries hold the code point plus one, because static storage starts as zero and zero has
  // to mean "not looked up yet". U+00C9 maps to U+00E9 and is stored as 0xEA. kMulti lies above
  // every code point plus one, so it cannot clash with a stored mapping.
  constexpr uint32_t kUnknown = 0, kMulti = 0xFFFFFFFF;
  // Shared by all threads. Relaxed order is enough because each entry stands alone, and two
  // threads that race on one entry compute and store the same value.
  static std::atomic<uint32_t> cache[0x10000];
  if (c < 0x10000) {
    uint32_t v = cache[c].load(std::memory_order_relaxed);
    if (v != kUnknown && v != kMulti) {
      out += static_cast<char32_t>(v - 1);
      return;
    }
    std::u32string low = unicode::decode_utf8(unicode::lower_char(c));
    // A mapping to several code points is marked kMulti and computed again on each call, since an
    // entry has room for one code point. U+0130, which becomes i plus U+0307, is such a case.
    if (v == kUnknown) cache[c].store(low.size() == 1 ? low[0] + 1 : kMulti, std::memory_order_relaxed);
    out += low;
    return;
  }
  out += unicode::decode_utf8(unicode::lower_char(c));
}

std::u32string nf(const std::u32string& s, unicode::NormalForm form) {
  // ASCII is unchanged by all four Unicode normal forms, so the round trip through UTF-8 can be
  // skipped.
  if (all_ascii(s)) return s;
  return unicode::decode_utf8(unicode::normalize(unicode::encode_utf8(s), form));
}

std::u32string u32(std::string_view utf8) { return unicode::decode_utf8(utf8); }

KeldariumError bad(const std::string& what) { return KeldariumError::model_loading("tokenizer.json: " + what); }

// Gives nullptr for a missing key, for a JSON null and for a j that is not an object, so callers
// treat "normalizer": null like an absent normalizer. The pointer refers into j and must not
// outlive it.
const json* member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}
// A value of the wrong type yields the fallback as well, not an error; text_of does the same for
// strings.
bool flag(const json& j, const char* key, bool fallback) {
  const json* v = member(j, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}
std::string text_of(const json& j, const char* key, const std::string& fallback) {
  const json* v = member(j, key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

}  // namespace

// ---------------------------------------------------------------- normalisers

struct NormalizerStep {
  // One flat record serves all kinds; run_normalizer switches on kind and reads only the fields
  // that belong to it.
  enum Kind { Bert, Lowercase, Nfc, Nfd, Nfkc, Nfkd, StripAccents, Strip, Replace, Prepend, Nmt } kind;
  // Read for Bert only.
  bool clean_text = false, chinese = false, strip_accents = false, lowercase = false;
  // Read for Strip only: which ends lose their whitespace.
  bool left = false, right = false;
  // Replace uses both, Prepend only content. A Replace step in the list has a non-empty pattern,
  // because parse_normalizer drops the others.
  std::u32string pattern, content;
};

struct PreTokenizerStep {
  enum Kind { Bert, Whitespace, WhitespaceSplit, Punctuation, Digits, Metaspace, SplitText } kind;
  // Says where matched text goes when a word is split. Only Punctuation and SplitText read this
  // field; the other kinds pass a fixed behaviour to apply_behavior.
  enum Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous } behavior = Isolated;
  bool individual_digits = false;
  char32_t replacement = U'\u2581';
  // Metaspace only: whether a piece gets a leading replacement character always, only at the start
  // of the original text, or never.
  enum Prepend { Always, First, Never } prepend = Always;
  bool split = true;
  std::u32string pattern;
};

// from_json fills this by position, so the order of the fields matters. For a normalized token,
// content holds the text after normalising, not the text from the file.
struct Tokenizer::AddedToken {
  std::u32string content;
  uint32_t id;
  bool single_word, lstrip, rstrip, normalized;
};

// A stretch of text on its way through encode, also reused for the words that the pre-tokenisers
// cut. It is built by position in several places, so the order of the fields matters.
struct Tokenizer::Piece {
  std::u32string text;
  bool at_start;                   // begins at offset 0 of the original text
  std::optional<uint32_t> token;   // an added token already recognised
};

namespace {

// Appends steps to out in the order they are to run. A Sequence adds no step of its own: its
// children are parsed into the same list, so nested sequences come out flat.
Result<void> parse_normalizer(const json& j, std::vector<NormalizerStep>& out) {
  if (!j.is_object()) return bad("normalizer is not an object");
  std::string type = text_of(j, "type", "");
  NormalizerStep s{};
  if (type == "Sequence") {
    const json* list = member(j, "normalizers");
    if (!list || !list->is_array()) return bad("Sequence normalizer without a list");
    for (const auto& n : *list) KD_TRY_STATUS(parse_normalizer(n, out));
    return {};
  } else if (type == "BertNormalizer") {
    s.kind = NormalizerStep::Bert;
    s.clean_text = flag(j, "clean_text", true);
    s.chinese = flag(j, "handle_chinese_chars", true);
    s.lowercase = flag(j, "lowercase", true);
    // Without an explicit setting, accent stripping follows lowercase, so lowercase has to be read
    // first.
    s.strip_accents = flag(j, "strip_accents", s.lowercase);
  } else if (type == "Lowercase") {
    s.kind = NormalizerStep::Lowercase;
  } else if (type == "NFC") {
    s.kind = NormalizerStep::Nfc;
  } else if (type == "NFD") {
    s.kind = NormalizerStep::Nfd;
  } else if (type == "NFKC") {
    s.kind = NormalizerStep::Nfkc;
  } else if (type == "NFKD") {
    s.kind = NormalizerStep::Nfkd;
  } else if (type == "StripAccents") {
    s.kind = NormalizerStep::StripAccents;
  } else if (type == "Strip") {
    s.kind = NormalizerStep::Strip;
    s.left = flag(j, "strip_left", true);
    s.right = flag(j, "strip_right", true);
  } else if (type == "Prepend") {
    s.kind = NormalizerStep::Prepend;
    s.content = u32(text_of(j, "prepend", ""));
  } else if (type == "Nmt") {
    s.kind = NormalizerStep::Nmt;
  } else if (type == "Replace") {
    s.kind = NormalizerStep::Replace;
    const json* pat = member(j, "pattern");
    if (!pat || !member(*pat, "String")) return bad("Replace normalizer supports only a String pattern");
    s.pattern = u32(text_of(*pat, "String", ""));
    s.content = u32(text_of(j, "content", ""));
    // An empty pattern would match at every position without moving forward, and the Replace loop
    // in run_normalizer would never end, so the step is left out.
    if (s.pattern.empty()) return {};
  } else if (type == "Precompiled") {
    // A precompiled character map is not supported; an empty one is the identity.
    const json* map = member(j, "precompiled_charsmap");
    if (!map || (map->is_string() && map->get<std::string>().empty())) return {};
    return bad("normalizer Precompiled is not supported");
  } else {
    // An unknown type fails the load, because skipping the step would quietly produce different
    // token ids.
    return bad("normalizer " + type + " is not supported");
  }
  out.push_back(std::move(s));
  return {};
}

Result<PreTokenizerStep::Behavior> parse_behavior(const json& j) {
  std::string b = text_of(j, "behavior", "Isolated");
  if (b == "Removed") return PreTokenizerStep::Removed;
  if (b == "Isolated") return PreTokenizerStep::Isolated;
  if (b == "MergedWithPrevious") return PreTokenizerStep::MergedWithPrevious;
  if (b == "MergedWithNext") return PreTokenizerStep::MergedWithNext;
  if (b == "Contiguous") return PreTokenizerStep::Contiguous;
  return bad("split behavior " + b + " is not supported");
}

Result<void> parse_pre_tokenizer(const json& j, std::vector<PreTokenizerStep>& out) {
  if (!j.is_object()) return bad("pre_tokenizer is not an object");
  std::string type = text_of(j, "type", "");
  PreTokenizerStep s{};
  if (type == "Sequence") {
    const json* list = member(j, "pretokenizers");
    if (!list || !list->is_array()) return bad("Sequence pre_tokenizer without a list");
    for (const auto& p : *list) KD_TRY_STATUS(parse_pre_tokenizer(p, out));
    return {};
  } else if (type == "BertPreTokenizer") {
    s.kind = PreTokenizerStep::Bert;
  } else if (type == "Whitespace") {
    s.kind = PreTokenizerStep::Whitespace;
  } else if (type == "WhitespaceSplit") {
    s.kind = PreTokenizerStep::WhitespaceSplit;
  } else if (type == "Punctuation") {
    s.kind = PreTokenizerStep::Punctuation;
    KD_TRY(s.behavior, parse_behavior(j));
  } else if (type == "Digits") {
    s.kind = PreTokenizerStep::Digits;
    s.individual_digits = flag(j, "individual_digits", false);
  } else if (type == "Metaspace") {
    s.kind = PreTokenizerStep::Metaspace;
    std::u32string rep = u32(text_of(j, "replacement", "\xE2\x96\x81"));
    // The size is in code points: the default is three UTF-8 bytes but one character here.
    if (rep.size() != 1) return bad("Metaspace replacement must be one character");
    s.replacement = rep[0];
    s.split = flag(j, "split", true);
    // prepend_scheme wins when present. Only without it does add_prefix_space decide, and that can
    // express just always or never.
    if (const json* scheme = member(j, "prepend_scheme")) {
      std::string p = scheme->is_string() ? scheme->get<std::string>() : "";
      if (p == "always") s.prepend = PreTokenizerStep::Always;
      else if (p == "first") s.prepend = PreTokenizerStep::First;
      else if (p == "never") s.prepend = PreTokenizerStep::Never;
      else return bad("Metaspace prepend_scheme " + p + " is not supported");
    } else {
      s.prepend = flag(j, "add_prefix_space", true) ? PreTokenizerStep::Always : PreTokenizerStep::Never;
    }
  } else if (type == "Split") {
    s.kind = PreTokenizerStep::SplitText;
    const json* pat = member(j, "pattern");
    if (!pat || !member(*pat, "String")) return bad("Split pre_tokenizer supports only a String pattern");
    if (flag(j, "invert", false)) return bad("Split pre_tokenizer with invert is not supported");
    s.pattern = u32(text_of(*pat, "String", ""));
    KD_TRY(s.behavior, parse_behavior(j));
    // As with Replace, an empty pattern must not reach the splitting code: text_matches would find
    // it at the same offset forever.
    if (s.pattern.empty()) return {};
  } else {
    return bad("pre_tokenizer " + type + " is not supported");
  }
  out.push_back(std::move(s));
  return {};
}

// ------------------------------------------------------------- normalising

// `lead` counts the leading code points that stem from the text's first
// original character. The Metaspace pre-tokeniser's "first" scheme asks
// whether a piece still begins at the original start, and a normaliser that
// drops that character (a leading mark, control or space) makes it not.
template <typename Keep>
void filter(std::u32string& t, size_t& lead, Keep keep) {
  std::u32string out;
  out.reserve(t.size());
  size_t new_lead = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (!keep(t[i])) continue;
    out += t[i];
    if (i < lead) ++new_lead;
  }
  t.swap(out);
  lead = new_lead;
}

// Lowercasing can lengthen the text, so lead is taken from the output size once the last leading
// code point has been written. A lead of 0 never meets the test and stays 0.
void lowercase(std::u32string& t, size_t& lead) {
  std::u32string out;
  out.reserve(t.size());
  size_t new_lead = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    append_lower(out, t[i]);
    if (i + 1 == lead) new_lead = out.size();
  }
  t.swap(out);
  lead = new_lead;
}

// Normalising gives no map from old to new positions, so lead shrinks to 1 if anything is left and
// the start was still intact, otherwise to 0.
void normal_form(std::u32string& t, size_t& lead, unicode::NormalForm form) {
  t = nf(t, form);
  lead = lead > 0 && !t.empty() ? 1 : 0;
}

void run_normalizer(const NormalizerStep& s, std::u32string& t, size_t& lead) {
  std::u32string out;
  switch (s.kind) {
    case NormalizerStep::Bert:
      if (all_ascii(t)) {
        // The common case in one pass: no CJK, no accents, simple case.
        size_t w = 0, new_lead = 0;
        // Compacts in place: w never passes i, so no character is overwritten before it is read.
        // "A", tab, "B", 0x01 becomes "a b" with w = 3. This path must agree with the general one
        // below; the CJK and accent settings are not consulted because they cannot affect ASCII.
        for (size_t i = 0; i < t.size(); ++i) {
          char32_t c = t[i];
          if (s.clean_text) {
            // Tab, line feed and carriage return are spared here so that the next line can turn
            // them into spaces. Vertical tab and form feed are dropped as controls before that
            // line sees them.
            if (c == 0 || (c != '\t' && c != '\n' && c != '\r' && (c < 0x20 || c == 0x7F))) continue;
            if (is_whitespace(c)) c = U' ';
          }
          if (s.lowercase && c >= 'A' && c <= 'Z') c += 32;
          t[w++] = c;
          if (i < lead) ++new_lead;
        }
        t.resize(w);
        lead = new_lead;
        return;
      }
      if (s.clean_text) {
        filter(t, lead, [](char32_t c) {
          return !(c == 0 || c == 0xFFFD || (c != '\t' && c != '\n' && c != '\r' && in_ranges(kLegacyOther, c)));
        });
        for (char32_t& c : t)
          if (is_whitespace(c)) c = U' ';
      }
      if (s.chinese) {
        bool any = false;
        // Looks first, so that text without ideographs is not copied.
        for (char32_t c : t) any = any || is_chinese_char(c);
        if (any) {
          size_t new_lead = 0;
          for (size_t i = 0; i < t.size(); ++i) {
            if (is_chinese_char(t[i])) {
              out += U' ';
              out += t[i];
              out += U' ';
            } else {
              out += t[i];
            }
            // Taken after the padding, so the added spaces count as coming from the first
            // character: a lone ideograph with lead 1 becomes three code points with lead 3.
            // Otherwise dropping the front space later would lose the start.
            if (i + 1 == lead) new_lead = out.size();
          }
          t.swap(out);
          out.clear();
          lead = new_lead;
        }
      }
      // Decomposing has to come first, because a composed é is one code point and no mark. NFD
      // makes it e plus U+0301, and the filter then removes the mark. The text is not composed
      // again afterwards.
      if (s.strip_accents && !all_ascii(t)) {
        normal_form(t, lead, unicode::NormalForm::NFD);
        filter(t, lead, [](char32_t c) { return !is_legacy_nonspacing_mark(c); });
      }
      if (s.lowercase) lowercase(t, lead);
      return;
    case NormalizerStep::Lowercase: lowercase(t, lead); return;
    case NormalizerStep::Nfc: normal_form(t, lead, unicode::NormalForm::NFC); return;
    case NormalizerStep::Nfd: normal_form(t, lead, unicode::NormalForm::NFD); return;
    case NormalizerStep::Nfkc: normal_form(t, lead, unicode::NormalForm::NFKC); return;
    case NormalizerStep::Nfkd: normal_form(t, lead, unicode::NormalForm::NFKD); return;
    // Unlike the Bert case this does not decompose, so a composed é passes unchanged unless an NFD
    // or NFKD step ran earlier in the list.
    case NormalizerStep::StripAccents:
      filter(t, lead, [](char32_t c) { return !is_legacy_nonspacing_mark(c); });
      return;
    case NormalizerStep::Strip: {
      size_t b = 0, e = t.size();
      if (s.left)
        while (b < e && is_whitespace(t[b])) ++b;
      if (s.right)
        while (e > b && is_whitespace(t[e - 1])) --e;
      t = t.substr(b, e - b);
      // Stripping the front uses up lead: "  ab" with lead 1 loses two spaces and gets lead 0. The
      // minimum covers the right end cutting into the leading part, and text made only of
      // whitespace ends with lead 0.
      lead = b < lead ? std::min(lead - b, t.size()) : 0;
      return;
    }
    case NormalizerStep::Prepend:
      // Empty text gets no prefix, so it still yields no tokens.
      if (!t.empty()) {
        t.insert(0, s.content);
        // The prefix counts as part of the original start, but only if that start was still
        // intact.
        if (lead > 0) lead += s.content.size();
      }
      return;
    case NormalizerStep::Replace: {
      size_t new_lead = lead;
      // Goes left to right without overlaps and does not search inserted content again: replacing
      // "aa" by "b" turns "aaa" into "ba". Near the end compare sees a shorter tail, which cannot
      // equal the pattern.
      for (size_t i = 0; i < t.size();) {
        if (t.compare(i, s.pattern.size(), s.pattern) == 0) {
          // A match at the very front swaps the first character for the content, so lead becomes
          // the content's length; with empty content the start is gone.
          if (i == 0 && lead > 0) new_lead = s.content.empty() ? 0 : s.content.size();
          out += s.content;
          i += s.pattern.size();
        } else {
          out += t[i++];
        }
      }
      t.swap(out);
      lead = std::min(new_lead, t.size());
      return;
    }
    case NormalizerStep::Nmt:
      // Controls that are to become spaces, such as tab and line feed, must survive this filter,
      // as the loop after it converts them. Zero-width characters and the byte order mark turn
      // into spaces too and are not deleted.
      filter(t, lead, [](char32_t c) {
        return !((c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F || c == 0x8F ||
                 c == 0x9F);
      });
      for (char32_t& c : t) {
        bool space = c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x1680 || (c >= 0x200B && c <= 0x200F) ||
                     c == 0x2028 || c == 0x2029 || c == 0x2581 || c == 0xFEFF || c == 0xFFFD;
        if (space) c = U' ';
      }
      return;
  }
}

// ---------------------------------------------------------- pre-tokenising

using Span = std::pair<size_t, size_t>;

// Splits [0, n) by the matched spans (sorted, disjoint) following a split
// behaviour, as the published pre-tokenisers do.
std::vector<Span> apply_behavior(const std::vector<std::pair<Span, bool>>& parts, PreTokenizerStep::Behavior b) {
  std::vector<Span> out;
  switch (b) {
    case PreTokenizerStep::Removed:
      for (const auto& [sp, m] : parts)
        if (!m) out.push_back(sp);
      break;
    case PreTokenizerStep::Isolated:
      for (const auto& [sp, m] : parts) out.push_back(sp);
      break;
    case PreTokenizerStep::Contiguous: {
      // Neighbours with the same flag join. For digits in "12ab" the parts 1, 2, ab give "12" and
      // "ab". The empty() test is needed because prev starts as false and the first part may be a
      // non-match.
      bool prev = false;
      for (const auto& [sp, m] : parts) {
        if (m == prev && !out.empty()) out.back().second = sp.second;
        else out.push_back(sp);
        prev = m;
      }
      break;
    }
    case PreTokenizerStep::MergedWithPrevious: {
      // A match joins the text before it, but not a match before it: splitting "a--b" at "-" gives
      // "a-", "-", "b".
      bool prev = false;
      for (const auto& [sp, m] : parts) {
        if (m && !prev && !out.empty()) out.back().second = sp.second;
        else out.push_back(sp);
        prev = m;
      }
      break;
    }
    case PreTokenizerStep::MergedWithNext: {
      // The mirror image, walked from the right so that the following text is already in out when
      // a match reaches it. "▁a▁▁b" split at "▁" gives "▁a", "▁", "▁b" once the order is reversed
      // back.
      bool prev = false;
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        const auto& [sp, m] = *it;
        if (m && !prev && !out.empty()) out.back().first = sp.first;
        else out.push_back(sp);
        prev = m;
      }
      std::reverse(out.begin(), out.end());
      break;
    }
  }
  return out;
}

// Each matching character becomes a part of its own, even within a run, while unmatched characters
// between them stay together. Testing "a, b" for whitespace gives [0,2) false, [2,3) true, [3,4)
// false. Empty text gives no parts.
template <typename Pred>
std::vector<std::pair<Span, bool>> char_matches(const std::u32string& t, Pred pred) {
  std::vector<std::pair<Span, bool>> parts;
  size_t last = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (!pred(t[i])) continue;
    if (last < i) parts.push_back({{last, i}, false});
    parts.push_back({{i, i + 1}, true});
    last = i + 1;
  }
  if (last < t.size()) parts.push_back({{last, t.size()}, false});
  return parts;
}

// The same list for a literal string, which must not be empty. Matches do not overlap, as each
// search resumes behind the last one.
std::vector<std::pair<Span, bool>> text_matches(const std::u32string& t, const std::u32string& pat) {
  std::vector<std::pair<Span, bool>> parts;
  size_t last = 0;
  for (size_t i = t.find(pat); i != std::u32string::npos; i = t.find(pat, i + pat.size())) {
    if (last < i) parts.push_back({{last, i}, false});
    parts.push_back({{i, i + pat.size()}, true});
    last = i + pat.size();
  }
  if (last < t.size()) parts.push_back({{last, t.size()}, false});
  return parts;
}

}  // namespace

// -------------------------------------------------------------- the tokenizer

Tokenizer::Tokenizer() = default;
// The moves and the destructor are defaulted here, after the step types and AddedToken are
// defined, because destroying a vector's elements needs their complete type.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

// The order matters: normalizer_ is filled before the added tokens, whose texts may run through
// it, and the model and the added tokens are in place before the unknown token is looked up.
Result<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  // With exceptions turned off, bad syntax gives a discarded value, which the next line turns into
  // an error.
  json j = json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return bad("not a JSON object");
  Tokenizer t;
  if (const json* n = member(j, "normalizer")) KD_TRY_STATUS(parse_normalizer(*n, t.normalizer_));
  if (const json* p = member(j, "pre_tokenizer")) KD_TRY_STATUS(parse_pre_tokenizer(*p, t.pre_tokenizer_));
  const json* model = member(j, "model");
  if (!model) return bad("no model section");
  KD_TRY(t.model_, parse_token_model(*model));
  if (const json* added = member(j, "added_tokens")) {
    if (!added->is_array()) return bad("added_tokens is not a list");
    for (const auto& a : *added) {
      const json* id = member(a, "id");
      const json* content = member(a, "content");
      if (!id || !id->is_number_unsigned() || !content || !content->is_string())
        return bad("added token without id or content");
      AddedToken tok{u32(content->get<std::string>()), id->get<uint32_t>(), flag(a, "single_word", false),
                     flag(a, "lstrip", false), flag(a, "rstrip", false), flag(a, "normalized", true)};
      if (tok.content.empty()) continue;
      // A normalised added token is matched in normalised text, so its own
      // text is normalised the same way.
      if (tok.normalized) t.normalize(tok.content);
      (tok.normalized ? t.has_normalized_added_ : t.has_raw_added_) = true;
      t.added_.push_back(std::move(tok));
    }
    // Collected after normalising, so the set holds the first code points as they will appear in
    // the text being searched. split_added uses it to skip most positions cheaply.
    for (const auto& a : t.added_) t.added_first_.insert(a.content[0]);
    // Longest first, so the first match at a position is the longest one.
    std::stable_sort(t.added_.begin(), t.added_.end(),
                     [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
  }
  // A model may name its unknown token by text. That name goes through token_to_id, so an added
  // token can supply the id.
  if (std::optional<std::string> unk = t.model_->unk_token()) {
    t.unk_id_ = t.token_to_id(*unk);
  } else {
    t.unk_id_ = t.model_->unk_id();
  }
  return t;
}

// Runs all steps on text in place and tells whether the result still begins with what came from
// its first character. encode needs that answer for Metaspace's "first" scheme; from_json ignores
// it.
bool Tokenizer::normalize(std::u32string& text) const {
  size_t lead = text.empty() ? 0 : 1;
  for (const auto& s : normalizer_) run_normalizer(s, text, lead);
  return lead > 0;
}

// Added tokens take precedence over the model's vocabulary. If two have the same text, the first
// in added_ wins, and the stable sort keeps that the one listed first in the file.
std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  std::u32string u = u32(token);
  for (const auto& a : added_)
    if (a.content == u) return a.id;
  return model_->token_to_id(token);
}

TokenMap Tokenizer::vocabulary() const {
  TokenMap v = model_->vocabulary();
  for (const auto& a : added_) v[unicode::encode_utf8(a.content)] = a.id;
  return v;
}

// Cuts the added tokens of one class out of the pieces. encode calls it with false before
// normalising and with true afterwards. Pieces already recognised as tokens pass through
// untouched, so the second pass cannot split them.
void Tokenizer::split_added(std::vector<Piece>& pieces, bool normalized_tokens) const {
  std::vector<Piece> out;
  for (Piece& p : pieces) {
    if (p.token) {
      out.push_back(std::move(p));
      continue;
    }
    const std::u32string& t = p.text;
    size_t start = 0;  // start of the text not yet emitted
    size_t i = 0;
    while (i < t.size()) {
      if (!added_first_.contains(t[i])) {
        ++i;
        continue;
      }
      const AddedToken* hit = nullptr;
      for (const auto& a : added_) {
        // added_ also holds tokens of the other class, which have to wait for their own pass.
        if (a.normalized != normalized_tokens || t.compare(i, a.content.size(), a.content) != 0) continue;
        hit = &a;
        break;
      }
      if (!hit) {
        ++i;
        continue;
      }
      size_t b = i, e = i + hit->content.size();
      // Moved on before the single_word test, so a rejected match is stepped over and no shorter
      // token is tried at that position. With a single_word token "cat" in "cats cat", the match
      // at 0 fails, the scan goes on at 3, and the match at 5 counts. As start has not moved,
      // "cats " is emitted as plain text.
      i = e;
      if (hit->single_word) {
        bool left_ok = b == 0 || !is_word_char(t[b - 1]);
        bool right_ok = e == t.size() || !is_word_char(t[e]);
        if (!left_ok || !right_ok) continue;
      }
      // Whitespace is taken in only back to start, so it cannot reach into a token already
      // emitted. In "a  [X]" the match at 3 widens to 1, leaving "a" as the text before it.
      if (hit->lstrip)
        while (b > start && is_whitespace(t[b - 1])) --b;
      if (hit->rstrip)
        while (e < t.size() && is_whitespace(t[e])) ++e;
      if (start < b) out.push_back({t.substr(start, b - start), p.at_start && start == 0, std::nullopt});
      out.push_back({t.substr(b, e - b), false, hit->id});
      start = i = e;
    }
    // Nothing was cut out, so the piece moves over whole and keeps its at_start. Otherwise only a
    // non-empty tail remains, and it no longer begins the text.
    if (start == 0) {
      out.push_back(std::move(p));
    } else if (start < t.size()) {
      out.push_back({t.substr(start), false, std::nullopt});
    }
  }
  pieces.swap(out);
}

// Returns at most limit ids and stops working once they are reached, so a long text is not
// tokenised to its end for nothing.
std::vector<uint32_t> Tokenizer::encode(std::string_view text, size_t limit) const {
  std::vector<uint32_t> ids;
  if (limit == 0) return ids;
  std::vector<Piece> pieces;
  pieces.push_back({u32(text), true, std::nullopt});
  if (has_raw_added_) split_added(pieces, false);
  // normalize must stay on the left of the &&: with the operands swapped, pieces away from the
  // start would skip the call and keep their raw text.
  for (Piece& p : pieces)
    if (!p.token) p.at_start = normalize(p.text) && p.at_start;
  if (has_normalized_added_) split_added(pieces, true);

  std::vector<Piece> words;
  std::string utf8;
  for (Piece& p : pieces) {
    if (p.token) {
      ids.push_back(*p.token);
      // Ids are added one at a time here, so the size can only equal the limit and needs no
      // trimming.
      if (ids.size() >= limit) return ids;
      continue;
    }
    words.clear();
    // An empty piece makes no word, so Metaspace cannot turn it into a lone replacement character.
    if (!p.text.empty()) words.push_back(std::move(p));
    // Each step splits the words left by the one before. Without any steps the whole piece goes to
    // the model as one word.
    for (const auto& step : pre_tokenizer_) {
      std::vector<Piece> next;
      for (Piece& w : words) {
        std::vector<std::pair<Span, bool>> parts;
        std::vector<Span> spans;
        switch (step.kind) {
          case PreTokenizerStep::Bert: {
            std::vector<Span> coarse = apply_behavior(char_matches(w.text, is_whitespace), PreTokenizerStep::Removed);
            // Spans found inside sub are relative to it, hence the added c.first. "hi, yo" gives
            // the coarse spans [0,3) and [4,6); the first splits into [0,2) and [2,3), so the
            // words are "hi", "," and "yo".
            for (const Span& c : coarse) {
              std::u32string sub = w.text.substr(c.first, c.second - c.first);
              for (const Span& f : apply_behavior(char_matches(sub, is_bert_punctuation), PreTokenizerStep::Isolated))
                spans.push_back({c.first + f.first, c.first + f.second});
            }
            break;
          }
          case PreTokenizerStep::Whitespace: {
            // \w+ | [^\w\s]+ runs are kept; whitespace between them is dropped.
            const std::u32string& t = w.text;
            for (size_t i = 0; i < t.size();) {
              if (is_whitespace(t[i])) {
                ++i;
                continue;
              }
              bool word = is_word_char(t[i]);
              // A run continues while characters stay on the same side of the word test, so
              // "don't!?" gives "don", "'", "t" and "!?".
              size_t j = i + 1;
              while (j < t.size() && !is_whitespace(t[j]) && is_word_char(t[j]) == word) ++j;
              spans.push_back({i, j});
              i = j;
            }
            break;
          }
          case PreTokenizerStep::WhitespaceSplit:
            spans = apply_behavior(char_matches(w.text, is_whitespace), PreTokenizerStep::Removed);
            break;
          case PreTokenizerStep::Punctuation:
            spans = apply_behavior(char_matches(w.text, is_bert_punctuation), step.behavior);
            break;
          case PreTokenizerStep::Digits:
            spans = apply_behavior(char_matches(w.text, unicode::is_numeric),
                                   step.individual_digits ? PreTokenizerStep::Isolated : PreTokenizerStep::Contiguous);
            break;
          case PreTokenizerStep::SplitText:
            spans = apply_behavior(text_matches(w.text, step.pattern), step.behavior);
            break;
          case PreTokenizerStep::Metaspace: {
            // Edits the word itself, so the spans must be computed afterwards. Spaces are replaced
            // before the prefix test, so " hi" becomes "▁hi" and gets no second prefix.
            for (char32_t& c : w.text)
              if (c == U' ') c = step.replacement;
            bool starts = !w.text.empty() && w.text[0] == step.replacement;
            // With Always, "hello world" becomes "▁hello▁world" and splits into "▁hello" and
            // "▁world". With First, text that follows an added token gets no prefix.
            if (!starts && (step.prepend == PreTokenizerStep::Always ||
                            (step.prepend == PreTokenizerStep::First && w.at_start)))
              w.text.insert(w.text.begin(), step.replacement);
            if (step.split) {
              char32_t r = step.replacement;
              spans = apply_behavior(char_matches(w.text, [r](char32_t c) { return c == r; }),
                                     PreTokenizerStep::MergedWithNext);
            } else {
              spans.push_back({0, w.text.size()});
            }
            break;
          }
        }
        for (const Span& s : spans) {
          if (s.second <= s.first) continue;
          // Only the first part of a word that was at the start stays at the start, so a later
          // Metaspace step sees the right at_start.
          next.push_back({w.text.substr(s.first, s.second - s.first), w.at_start && s.first == 0, std::nullopt});
        }
      }
      words.swap(next);
    }
    for (const Piece& w : words) {
      utf8 = unicode::encode_utf8(w.text);
      model_->tokenize(utf8, ids);
      // One word can add several ids and overshoot: with limit 5 and 4 ids so far, a word of three
      // makes 7, which is cut back to 5.
      if (ids.size() >= limit) {
        ids.resize(limit);
        return ids;
      }
    }
  }
  return ids;
}

}  // namespace keldarium::embedder
