// The tool-call artifact sanitiser and the blank-namespace rule.
//
// A leak looks like the prose the agent meant to store, then a closing text
// tag and the markup of an invocation. The cut is either the first closing
// tag that such markup follows, or an opening marker of that markup that sits
// close to the end of the text with no paragraph break after it; a marker far
// from the end, or one followed by more prose, is taken to be quoted on
// purpose and kept.
#include "engine/sanitize.hpp"

#include <array>
#include <span>

#include "base/diag.hpp"
#include "base/unicode.hpp"

namespace keldarium {

namespace {

constexpr const char* kIngestAuditTarget = "keldarium::audit::ingest";
constexpr std::string_view kClosingTag = "</text>";
constexpr std::array<std::string_view, 5> kAfterClosingTag = {"<parameter", "<invoke", "</invoke>",
                                                               "<function_calls>", "</function_calls>"};
constexpr std::array<std::string_view, 3> kTailMarkers = {"<parameter name=", "<invoke name=", "<function_calls>"};
constexpr size_t kTailWindowBytes = 256;
constexpr std::string_view kBlankLine = "\n\n";

// Length in bytes of the well-formed UTF-8 sequence at `pos` and its code
// point; an ill-formed byte counts as one non-space character.
size_t decode_at(std::string_view s, size_t pos, char32_t* cp) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > s.size()) {
    *cp = 0xFFFD;
    return 1;
  }
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b >> 6) != 0x2) {
      *cp = 0xFFFD;
      return 1;
    }
    c = (c << 6) | (b & 0x3F);
  }
  *cp = c;
  return len;
}

size_t skip_white_space(std::string_view s, size_t pos) {
  while (pos < s.size()) {
    char32_t c;
    size_t len = decode_at(s, pos, &c);
    if (!unicode::is_white_space(c)) break;
    pos += len;
  }
  return pos;
}

// End of the text once its trailing white space is removed.
size_t trimmed_end(std::string_view s) {
  size_t end = 0;
  for (size_t pos = 0; pos < s.size();) {
    char32_t c;
    size_t len = decode_at(s, pos, &c);
    pos += len;
    if (!unicode::is_white_space(c)) end = pos;
  }
  return end;
}

bool starts_with_any(std::string_view s, size_t pos, std::span<const std::string_view> prefixes) {
  std::string_view rest = s.substr(pos);
  for (std::string_view p : prefixes) {
    if (rest.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

std::optional<size_t> artifact_cut_index(std::string_view text) {
  std::optional<size_t> cut;
  for (size_t pos = 0;;) {
    size_t i = text.find(kClosingTag, pos);
    if (i == std::string_view::npos) break;
    pos = i + kClosingTag.size();
    if (starts_with_any(text, skip_white_space(text, pos), kAfterClosingTag)) {
      cut = i;
      break;
    }
  }
  const size_t n = text.size();
  for (std::string_view marker : kTailMarkers) {
    // Only the first occurrence counts: a later one is never looked at.
    size_t j = text.find(marker);
    if (j == std::string_view::npos) continue;
    if (cut && j >= *cut) continue;
    if (n - j <= kTailWindowBytes && text.find(kBlankLine, j) == std::string_view::npos) cut = j;
  }
  return cut;
}

std::string sanitize_tool_call_artifacts(std::string text) {
  std::optional<size_t> cut = artifact_cut_index(text);
  if (!cut) return text;
  std::string_view kept(text.data(), *cut);
  std::string cleaned(kept.substr(0, trimmed_end(kept)));
  KD_WARN(kIngestAuditTarget, "stripped leaked tool-call serialization artifact from write",
          diag::Field{"original_len", static_cast<uint64_t>(text.size())},
          diag::Field{"cleaned_len", static_cast<uint64_t>(cleaned.size())},
          diag::Field{"stripped_bytes", static_cast<uint64_t>(text.size() - cleaned.size())});
  return cleaned;
}

bool is_blank(std::string_view text) { return skip_white_space(text, 0) == text.size(); }

bool shows_nothing(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c;
    pos += decode_at(text, pos, &c);
    if (!unicode::is_white_space(c) && !unicode::is_default_ignorable(c)) return false;
  }
  return true;
}

std::string effective_namespace(std::string_view ns) {
  if (is_blank(ns)) return "default";
  return std::string(ns);
}

std::optional<std::string> namespace_filter(const std::optional<std::string>& ns) {
  if (!ns) return std::nullopt;
  return effective_namespace(*ns);
}

}  // namespace keldarium
