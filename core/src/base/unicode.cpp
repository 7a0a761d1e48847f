/*
 * Answers Unicode questions by handing them to ICU. The single-code-point tests read ICU's
 * property tables, while case mapping and normalisation turn UTF-8 into UTF-16, the form ICU works
 * in, and turn the result back. Nothing is kept between calls, so they need no order or set-up. A
 * failure inside ICU is not reported: the mapping and normalising functions then return their
 * input as it came. Ill-formed bytes become U+FFFD on the way through.
 */
#include "base/unicode.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstring>

namespace keldarium::unicode {

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
bool is_lowercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }
bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool is_default_ignorable(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// Goes by category, so "½" (No) and "Ⅷ" (Nl) count, while the ideograph "三" is a letter (Lo) and
// does not.
bool is_numeric(char32_t c) {
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }
bool is_control(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR; }
bool is_nonspacing_mark(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK; }
bool is_private_use(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_PRIVATE_USE_CHAR; }

bool is_punctuation(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

std::string general_category(char32_t c) {
  // Indexed by the value u_charType returns, so the order must stay that of ICU's UCharCategory
  // enum: 0 is "Cn", 1 is "Lu", 29 is "Pf".
  static const char* const kNames[] = {
      "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Me", "Mc", "Nd", "Nl", "No", "Zs", "Zl", "Zp",
      "Cc", "Cf", "Co", "Cs", "Pd", "Ps", "Pe", "Pc", "Po", "Sm", "Sc", "Sk", "So", "Pi", "Pf"};
  int8_t t = u_charType(static_cast<UChar32>(c));
  // A category number beyond the table reads as unassigned instead of indexing past its end.
  if (t < 0 || t >= static_cast<int8_t>(sizeof kNames / sizeof kNames[0])) return "Cn";
  return kNames[t];
}

// The lead byte carries the length and the top bits, and each following byte six more bits. U+00E9
// takes the second branch: 0xC0 | 3 gives 0xC3, then 0x80 | 0x29 gives 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is an upper bound and the string does
  // not grow again.
  out.reserve(s.size());
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves i past the sequence it read, ill-formed or not, so the loop always ends; a
    // negative c marks an ill-formed one.
    U8_NEXT(p, i, n, c);
    out += c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
  }
  return out;
}

std::string encode_utf8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

bool first_utf8_error(std::string_view s, size_t* valid_up_to, size_t* error_len) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    // Kept because U8_NEXT has already moved i when the error shows. For "ab", the byte 0xFF and
    // "cd", start is 2 and i is 3, giving offset 2 and length 1.
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      // Either pointer may be null, as is_valid_utf8 passes them; for valid input neither target
      // is written.
      if (valid_up_to) *valid_up_to = static_cast<size_t>(start);
      if (error_len) *error_len = static_cast<size_t>(i - start);
      return true;
    }
  }
  return false;
}

bool is_valid_utf8(std::string_view s) { return !first_utf8_error(s, nullptr, nullptr); }

namespace {

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  int32_t len = 0;
  UErrorCode st = U_ZERO_ERROR;
  // This call has no buffer and only measures: it sets len and leaves an overflow status. ICU
  // functions return at once when handed a failed status, hence the reset before the real call.
  u_strFromUTF8WithSub(nullptr, 0, &len, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &st);
  out.resize(static_cast<size_t>(len));
  st = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), len, &len, s.data(), static_cast<int32_t>(s.size()),
                       0xFFFD, nullptr, &st);
  return out;
}

std::string from_utf16(const std::u16string& s) {
  std::string out;
  int32_t len = 0;
  UErrorCode st = U_ZERO_ERROR;
  // Measures first and converts second, as to_utf16 does; an unpaired surrogate comes out as
  // U+FFFD.
  u_strToUTF8WithSub(nullptr, 0, &len, reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()),
                     0xFFFD, nullptr, &st);
  out.resize(static_cast<size_t>(len));
  st = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), len, &len, reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()),
                     0xFFFD, nullptr, &st);
  return out;
}

// Runs one ICU case function over a UTF-8 string. `fn` must take the arguments of u_strToLower and
// return the length it needs even when the buffer is too small, since the retry is sized by it.
template <typename Fn>
std::string map_case(std::string_view s, Fn fn) {
  if (s.empty()) return {};
  std::u16string in = to_utf16(s);
  // Mapping can lengthen text, and the 16 spare units usually spare a second pass. Twenty "ß" in
  // upper case need 40 units but get 36, so the first call overflows, returns 40, and the second
  // fits exactly.
  std::u16string out(in.size() + 16, u'\0');
  UErrorCode st = U_ZERO_ERROR;
  int32_t len = fn(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                   reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()), "", &st);
  if (st == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(len), u'\0');
    st = U_ZERO_ERROR;
    len = fn(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
             reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()), "", &st);
  }
  if (U_FAILURE(st)) return std::string(s);
  out.resize(static_cast<size_t>(len));
  return from_utf16(out);
}

}  // namespace

std::string to_lower(std::string_view s) { return map_case(s, u_strToLower); }
std::string to_upper(std::string_view s) { return map_case(s, u_strToUpper); }

bool changes_when_casefolded(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // An ill-formed byte counts because fold_case would replace it with U+FFFD.
    if (c < 0 || u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_CASEFOLDED)) return true;
  }
  return false;
}

std::string fold_case(std::string_view s) {
  // Adapts u_strFoldCase to map_case: folding takes an option where the case mappings take a
  // locale, so the locale is ignored.
  return map_case(s, [](UChar* dest, int32_t cap, const UChar* src, int32_t len, const char*, UErrorCode* st) {
    return u_strFoldCase(dest, cap, src, len, U_FOLD_CASE_DEFAULT, st);
  });
}

// Goes through a string because one code point can map to several: "İ" (U+0130) becomes "i"
// followed by U+0307.
std::string lower_char(char32_t c) {
  std::string one;
  append_utf8(one, c);
  return to_lower(one);
}

namespace {

// The instances are ICU's shared ones and must not be deleted. A value outside the enum gives
// nullptr with no error in st, so callers test both.
const icu::Normalizer2* normalizer(NormalForm form, UErrorCode& st) {
  switch (form) {
    case NormalForm::NFC: return icu::Normalizer2::getNFCInstance(st);
    case NormalForm::NFD: return icu::Normalizer2::getNFDInstance(st);
    case NormalForm::NFKC: return icu::Normalizer2::getNFKCInstance(st);
    case NormalForm::NFKD: return icu::Normalizer2::getNFKDInstance(st);
  }
  return nullptr;
}

}  // namespace

bool is_normalized(std::string_view s, NormalForm form) {
  UErrorCode st = U_ZERO_ERROR;
  const icu::Normalizer2* n = normalizer(form, st);
  // Without a normaliser the answer is true, in step with normalize, which then returns its input
  // unchanged.
  if (U_FAILURE(st) || n == nullptr) return true;
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  const bool yes = n->isNormalized(in, st);
  return U_FAILURE(st) || yes;
}

std::string normalize(std::string_view s, NormalForm form) {
  UErrorCode st = U_ZERO_ERROR;
  const icu::Normalizer2* n = normalizer(form, st);
  if (U_FAILURE(st) || n == nullptr) return std::string(s);
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString out = n->normalize(in, st);
  if (U_FAILURE(st)) return std::string(s);
  std::string result;
  out.toUTF8String(result);
  return result;
}

}  // namespace keldarium::unicode
