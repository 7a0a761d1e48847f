#include "base/text_match.hpp"

#include <algorithm>
#include <sqlite3.h>
#include <string>

#include "base/unicode.hpp"

namespace keldarium::sql {

namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void folded_contains_sql(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int text_len = sqlite3_value_bytes(argv[0]);
  const auto* sought = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  const int sought_len = sqlite3_value_bytes(argv[1]);
  if (text == nullptr || sought == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  bool found = folded_contains(std::string_view(text, static_cast<size_t>(text_len)),
                               std::string_view(sought, static_cast<size_t>(sought_len)));
  sqlite3_result_int(ctx, found ? 1 : 0);
}

void lower_composed_sql(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (text == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  const std::string lower =
      lower_composed(std::string_view(text, static_cast<size_t>(sqlite3_value_bytes(argv[0]))));
  sqlite3_result_text(ctx, lower.data(), static_cast<int>(lower.size()), SQLITE_TRANSIENT);
}

// The form compared when lower case is not enough, made from the lower-case
// form (folding a letter's lower case gives what folding the letter gives):
// fully case-folded, without the combining dot above that the capital I with
// dot above leaves after its i (so "İstanbul" finds "istanbul"), composed.
// An i followed by a combining dot above: the lower case and the folding of
// the capital I with dot above.
constexpr std::string_view kIWithDot = "i\u0307";

std::string caseless_of_lower(std::string_view lower) {
  std::string folded = unicode::fold_case(lower);
  for (size_t at = folded.find(kIWithDot); at != std::string::npos; at = folded.find(kIWithDot, at + 1)) {
    folded.erase(at + 1, kIWithDot.size() - 1);
  }
  if (unicode::is_normalized(folded, unicode::NormalForm::NFC)) return folded;
  return unicode::normalize(folded, unicode::NormalForm::NFC);
}

// The forms of a sought text that `folded_contains` compares.
struct SoughtForms {
  SoughtForms() = default;
  explicit SoughtForms(std::string_view s)
      : made(true),
        sought(s),
        lower(unicode::to_lower(s)),
        lower_composed(unicode::is_normalized(lower, unicode::NormalForm::NFC)),
        lower_nfc(lower_composed ? lower : unicode::normalize(lower, unicode::NormalForm::NFC)),
        caseless(caseless_of_lower(lower)) {}
  bool made = false;
  std::string sought, lower;
  bool lower_composed = true;
  std::string lower_nfc, caseless;
};

}  // namespace

bool folded_contains(std::string_view text, std::string_view sought) {
  if (sought.empty()) return true;
  if (is_ascii(text) && is_ascii(sought)) {
    // Only ASCII letters change: no call into ICU for the common case.
    auto it = std::search(text.begin(), text.end(), sought.begin(), sought.end(),
                          [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
    return it != text.end();
  }
  // A statement asks for one sought text row after row: its forms are made
  // once per thread.
  thread_local SoughtForms forms;
  if (!forms.made || forms.sought != sought) forms = SoughtForms(sought);
  const std::string lower_text = unicode::to_lower(text);
  if (lower_text.find(forms.lower) != std::string::npos) return true;
  // A letter may be written composed on one side and decomposed (base letter
  // and combining accents) on the other: compare the composed forms too.
  const bool text_composed = unicode::is_normalized(lower_text, unicode::NormalForm::NFC);
  if (!text_composed || !forms.lower_composed) {
    if (unicode::normalize(lower_text, unicode::NormalForm::NFC).find(forms.lower_nfc) != std::string::npos)
      return true;
  }
  // Lower case keeps letters apart that differ in case alone: "ß" is "SS"
  // in capitals, a final sigma is a sigma. Full case folding joins them.
  // When folding changes neither side it is the composed test just made.
  if (forms.caseless == forms.lower_nfc && !unicode::changes_when_casefolded(lower_text) &&
      lower_text.find(kIWithDot) == std::string::npos)
    return false;
  return caseless_of_lower(lower_text).find(forms.caseless) != std::string::npos;
}

std::string lower_composed(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
  }
  // Composed before and after: a decomposed capital lowers to a decomposed
  // letter, and some lower-case mappings leave combining marks of their own.
  const std::string composed = unicode::is_normalized(text, unicode::NormalForm::NFC)
                                   ? std::string(text)
                                   : unicode::normalize(text, unicode::NormalForm::NFC);
  std::string lower = unicode::to_lower(composed);
  if (unicode::is_normalized(lower, unicode::NormalForm::NFC)) return lower;
  return unicode::normalize(lower, unicode::NormalForm::NFC);
}

Status register_text_match(sqlite3* db) {
  int rc = sqlite3_create_function_v2(db, "kd_folded_contains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                      folded_contains_sql, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function_v2(db, "kd_lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    lower_composed_sql, nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) return KeldariumError::database(sqlite3_errstr(rc));
  return {};
}

}  // namespace keldarium::sql
