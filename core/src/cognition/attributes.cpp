// Attribute claims from copular clauses. The pass reads texts as stored and
// never decrypts: the think cycle does not run it when encryption is on, and
// a sealed text (Base64, no blanks) holds no copula anyway.
#include "cognition/attributes.hpp"

#include <array>
#include <vector>

#include "base/diag.hpp"
#include "base/diag_targets.hpp"
#include "base/unicode.hpp"
#include "engine/mod.hpp"
#include "engine/row_read.hpp"
#include "knowledge/claims.hpp"

namespace keldarium {

namespace {

// The blanks on both sides keep the "is" in "this" or "island" from matching; the searched text is
// padded to suit.
constexpr std::array<std::string_view, 4> kCopulas = {" is ", " are ", " was ", " were "};

// Decides only what is trimmed from the ends of a word, so an inner apostrophe, as in "bob's",
// stays.
bool keeps_in_word(char32_t c) { return c == U'-' || unicode::is_alphanumeric(c); }

// Counts blanks, which is right only for the output of normalize_phrase: single blanks between
// words and none at the ends.
size_t word_count(const std::string& phrase) {
  if (phrase.empty()) return 0;
  size_t n = 1;
  for (char ch : phrase) n += ch == ' ' ? 1 : 0;
  return n;
}

bool has_letter(const std::string& phrase) {
  for (char32_t c : unicode::decode_utf8(phrase)) {
    if ((c < 0x80 && ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'))) || unicode::is_alphabetic(c)) return true;
  }
  return false;
}

// The result is a view into the caller's buffer, which must outlive it.
std::u32string_view trim_white(std::u32string_view s) {
  while (!s.empty() && unicode::is_white_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && unicode::is_white_space(s.back())) s.remove_suffix(1);
  return s;
}

// Bytes of a word: ASCII letters, and any byte of a multi-byte UTF-8
// sequence (letters of other scripts); digits apart.
bool letter_byte(char ch) {
  // char may be signed, and then bytes from 0x80 up would compare as negative.
  const auto u = static_cast<unsigned char>(ch);
  return u >= 0x80 || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}
bool word_byte(char ch) { return letter_byte(ch) || (ch >= '0' && ch <= '9'); }

}  // namespace

// Needs i < text.size(). Looking at single bytes is sound in UTF-8, since these ASCII marks never
// occur inside a multi-byte sequence.
bool attribute_claims::ends_clause(std::string_view text, size_t i) {
  const char ch = text[i];
  if (ch == '\n' || ch == '!' || ch == ';' || ch == '?') return true;
  if (ch != '.') return false;
  // Inside a word: a number (3.5), an address (bob@mail.example.org), the
  // inner stops of an abbreviation (e.g).
  if (i > 0 && i + 1 < text.size() && word_byte(text[i - 1]) && word_byte(text[i + 1])) return false;
  // The closing stop of a dotted abbreviation: one letter after a stop that
  // was itself inside a word ("e.g.", "i.e.", "U.S.").
  if (i >= 3 && letter_byte(text[i - 1]) && text[i - 2] == '.' && letter_byte(text[i - 3]) &&
      (i < 4 || !word_byte(text[i - 4]) || text[i - 4] == '.'))
    return false;
  // A stop after an ordinary word or number gets here: in "It is 3.5." the last one follows a
  // digit, so it ends the clause, though the inner one did not.
  return true;
}

namespace attribute_claims {

// Splits at white space, trims punctuation from each word and joins the rest with single blanks:
// "(blue) #x sky!" becomes "blue sky". Drop words are compared exactly, so the caller lowers the
// phrase first.
std::string normalize_phrase(std::string_view phrase, std::span<const std::string_view> drop_words) {
  const std::u32string cps = unicode::decode_utf8(phrase);
  std::vector<std::string> words;
  size_t i = 0;
  while (i < cps.size()) {
    while (i < cps.size() && unicode::is_white_space(cps[i])) ++i;
    size_t start = i;
    while (i < cps.size() && !unicode::is_white_space(cps[i])) ++i;
    // Only trailing white space leads here, with i already at the end, so the loop stops.
    if (start == i) continue;
    std::u32string_view w(cps.data() + start, i - start);
    // Must come before the trimming, which would strip the "#" and keep the tag as a word.
    if (w.front() == U'#') continue;
    while (!w.empty() && !keeps_in_word(w.front())) w.remove_prefix(1);
    while (!w.empty() && !keeps_in_word(w.back())) w.remove_suffix(1);
    if (w.empty()) continue;
    words.push_back(unicode::encode_utf8(w));
  }
  // Drop words go only from the front; one further in stays. If nothing else is left the result is
  // empty, which the copula split refuses.
  size_t first = 0;
  if (!drop_words.empty()) {
    auto dropped = [&](const std::string& w) {
      for (std::string_view d : drop_words)
        if (w == d) return true;
      return false;
    };
    while (first < words.size() && dropped(words[first])) ++first;
  }
  std::string out;
  for (size_t k = first; k < words.size(); ++k) {
    if (!out.empty()) out += ' ';
    out += words[k];
  }
  return out;
}

std::vector<AttrClaim> of_text(std::string_view text) {
  std::vector<AttrClaim> claims;
  size_t start = 0;
  // Runs one past the last byte so that a tail without a closing mark is still tried as a clause;
  // `end` keeps ends_clause from reading there.
  for (size_t i = 0; i <= text.size(); ++i) {
    const bool end = i == text.size();
    if (!end && !ends_clause(text, i)) continue;
    if (auto claim = attribute_claims_split_copula(text.substr(start, i - start))) claims.push_back(std::move(*claim));
    start = i + 1;
  }
  return claims;
}

}  // namespace attribute_claims

// Splits at the earliest copula. "The sky is blue" becomes " the sky is blue ", where " is " is
// found at 8: the subject comes from the 8 bytes before it, the value from byte 12 on.
std::optional<AttrClaim> attribute_claims_split_copula(std::string_view clause) {
  const std::u32string cps = unicode::decode_utf8(clause);
  std::u32string_view trimmed = trim_white(cps);
  if (trimmed.empty()) return std::nullopt;
  const std::string lowered = unicode::to_lower(unicode::encode_utf8(trimmed));
  std::string text;
  text.reserve(lowered.size() + 2);
  // The padding lets a copula match at the very start. "Is what he said was true" then matches at
  // 0, has an empty subject and is refused, instead of being split at "was".
  text.push_back(' ');
  text.append(lowered);
  text.push_back(' ');
  size_t at = std::string::npos, len = 0;
  for (std::string_view copula : kCopulas) {
    const size_t pos = text.find(copula);
    // npos is the largest size_t, so a copula that is not found never wins and the first one found
    // always does.
    if (pos < at) {
      at = pos;
      len = copula.size();
    }
  }
  if (at == std::string::npos) return std::nullopt;
  // No drop words here: a leading article stays part of the subject.
  std::string subject = attribute_claims::normalize_phrase(std::string_view(text).substr(0, at), {});
  std::string value =
      attribute_claims::normalize_phrase(std::string_view(text).substr(at + len), attribute_claims::kValueDropWords);
  if (subject.empty() || value.empty()) return std::nullopt;
  // Counted after normalising, so tags, loose punctuation and leading drop words do not use up the
  // limit.
  if (word_count(subject) > attribute_claims::kMaxPhraseWords || word_count(value) > attribute_claims::kMaxPhraseWords)
    return std::nullopt;
  // Refuses subjects made of digits and hyphens alone, as in "42 is the answer".
  if (!has_letter(subject)) return std::nullopt;
  // The predicate is "is" whichever copula matched, so "was" and "were" lose their tense.
  return AttrClaim{std::move(subject), "is", std::move(value)};
}

// Reads the newest active memories, splits each into claims and records them under the memory's
// own namespace and rid. The rows are copied out first, so the connection guard is released before
// ingest_claim is called with the engine.
Result<uint64_t> ingest_attribute_claims(Keldarium& engine) {
  struct Row {
    std::string rid, text, ns;
  };
  std::vector<Row> rows;
  {
    ConnGuard c = engine.conn();
    KD_TRY(sql::Stmt st, c->prepare("SELECT rid, text, namespace FROM memories WHERE consolidation_status = 'active' "
                                    "ORDER BY created_at DESC LIMIT ?1"));
    st.bind(1, attribute_claims::kPassMemoryLimit);
    for (;;) {
      KD_TRY(bool has, st.step());
      if (!has) break;
      Row r;
      KD_TRY(r.rid, row_read::text(st, 0));
      KD_TRY(r.text, row_read::text(st, 1));
      KD_TRY(r.ns, row_read::text(st, 2));
      rows.push_back(std::move(r));
    }
  }
  uint64_t recorded = 0;
  for (const Row& r : rows) {
    for (const AttrClaim& a : attribute_claims::of_text(r.text)) {
      knowledge::ClaimInput in;
      in.source = a.subject;
      in.relation_type = a.predicate;
      in.target = a.value;
      in.ns = r.ns;
      in.polarity = 1;
      in.modality = "asserted";
      in.extractor = "attr_value_v1";
      in.extractor_version = "0.1.0";
      in.confidence_band = "medium";
      in.source_rid = r.rid;
      in.weight = 1.0;
      auto written = knowledge::ingest_claim(engine, in);
      // A claim that cannot be written is logged and passed over, so it does not stop the rest;
      // the returned count covers successful writes only.
      if (written.ok()) {
        ++recorded;
      } else {
        KD_WARN(kCognitionTarget, "ingest_attribute_claims: skipped a claim", diag::Field{"rid", r.rid},
                diag::Field{"error", written.error().display()});
      }
    }
  }
  return recorded;
}

}  // namespace keldarium
