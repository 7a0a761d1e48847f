// Unicode for every area of the engine, through ICU: character properties
// (Alphabetic, Uppercase, White_Space, numeric, marks, punctuation), full
// case mapping of whole strings (special casings included), normalisation
// forms, and UTF-8 decoding. Nobody else calls ICU directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keldarium::unicode {

// Properties of one code point.
bool is_alphabetic(char32_t c);   // Alphabetic (includes Other_Alphabetic)
bool is_uppercase(char32_t c);    // Uppercase property
bool is_lowercase(char32_t c);    // Lowercase property
bool is_white_space(char32_t c);  // White_Space property
bool is_default_ignorable(char32_t c);  // Default_Ignorable_Code_Point (drawn as nothing)
bool is_numeric(char32_t c);      // general category Nd, Nl or No
bool is_alphanumeric(char32_t c); // alphabetic or numeric
bool is_control(char32_t c);      // general category Cc
bool is_nonspacing_mark(char32_t c);  // general category Mn
bool is_private_use(char32_t c);  // general category Co
bool is_punctuation(char32_t c);  // general category P*
// General category as ICU's two-letter abbreviation ("Lu", "Mn", "Cc", ...).
std::string general_category(char32_t c);

// Full default case mappings of a whole string (locale-independent root rules).
std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);
// Full lower-case mapping of one code point, as UTF-8 (may be several code points).
std::string lower_char(char32_t c);
// Full default case folding of a whole string, for caseless matching:
// "Straße" and "STRASSE" both fold to "strasse", final sigma to sigma.
std::string fold_case(std::string_view utf8);
// Whether `fold_case` would change any code point of `utf8`
// (Changes_When_Casefolded); ill-formed bytes count as changed.
bool changes_when_casefolded(std::string_view utf8);

enum class NormalForm { NFC, NFD, NFKC, NFKD };
std::string normalize(std::string_view utf8, NormalForm form);
// Whether `utf8` is already in `form` (normalize would return it unchanged).
bool is_normalized(std::string_view utf8, NormalForm form);

// UTF-8 handling. Decoding replaces ill-formed sequences with U+FFFD.
std::u32string decode_utf8(std::string_view utf8);
std::string encode_utf8(std::u32string_view cps);
void append_utf8(std::string& out, char32_t c);
bool is_valid_utf8(std::string_view bytes);
// Byte offset and length of the first ill-formed sequence, for error texts.
// Returns false when the input is valid.
bool first_utf8_error(std::string_view bytes, size_t* valid_up_to, size_t* error_len);

}  // namespace keldarium::unicode
