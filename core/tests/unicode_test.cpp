/*
 * Checks the Unicode helpers against hand-picked code points and strings, covering character
 * properties, case mapping, normalisation and UTF-8 conversion. The cases favour characters where
 * an ASCII-only or one-to-one mapping would give a wrong answer.
 */
#include <gtest/gtest.h>

#include "base/unicode.hpp"

namespace unicode_tests {

namespace u = keldarium::unicode;

namespace {

TEST(UnicodeTest, Properties) {
  struct C {
    char32_t c;
    bool alpha, upper, space, numeric;
  };
  const C cases[] = {
      {U'a', true, false, false, false},  {U'Ä', true, true, false, false},
      {U'\u0345', true, false, false, false},  // combining ypogegrammeni: Other_Alphabetic
      {U'\u2167', true, true, false, true},    // ROMAN NUMERAL EIGHT: Nl, Other_Uppercase
      {U'5', false, false, false, true},  {U'\u00A0', false, false, true, false},
      {U'\u3000', false, false, true, false}, {U'\u4e2d', true, false, false, false},
      {U'!', false, false, false, false}, {U'\U0001F600', false, false, false, false},
  };
  for (const auto& c : cases) {
    // The cast makes a failure print the code point as a hex number.
    EXPECT_EQ(u::is_alphabetic(c.c), c.alpha) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_EQ(u::is_uppercase(c.c), c.upper) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_EQ(u::is_white_space(c.c), c.space) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_EQ(u::is_numeric(c.c), c.numeric) << std::hex << static_cast<uint32_t>(c.c);
  }
  EXPECT_TRUE(u::is_punctuation(U'!'));
  EXPECT_TRUE(u::is_nonspacing_mark(U'\u0301'));
  EXPECT_EQ(u::general_category(U'A'), "Lu");
}

TEST(UnicodeTest, FullCaseMappingAndNormalisation) {
  EXPECT_EQ(u::to_lower("İSTANBUL"), "i̇stanbul");  // special casing: I-dot -> i + combining dot
  EXPECT_EQ(u::to_lower("ΣΟΦΟΣ"), "σοφος");         // final sigma
  // Full mapping may change the length: six letters become seven because ß expands to SS.
  EXPECT_EQ(u::to_upper("straße"), "STRASSE");
  EXPECT_EQ(u::lower_char(U'Ä'), "ä");
  EXPECT_EQ(u::normalize("e\u0301", u::NormalForm::NFC), "é");
  EXPECT_EQ(u::normalize("é", u::NormalForm::NFD), "e\u0301");
  // Only the compatibility forms split the ligature; NFC would leave it whole.
  EXPECT_EQ(u::normalize("ﬁ", u::NormalForm::NFKC), "fi");
}

TEST(UnicodeTest, Utf8) {
  EXPECT_EQ(u::decode_utf8("aé中😀"), U"aé中😀");
  EXPECT_EQ(u::encode_utf8(U"aé中😀"), "aé中😀");
  EXPECT_TRUE(u::is_valid_utf8("héllo"));
  // The literal is split because a hex escape takes every hex digit that follows, and c is one.
  std::string bad = "ab\xff" "c";
  size_t at = 0, len = 0;
  EXPECT_TRUE(u::first_utf8_error(bad, &at, &len));
  // Offset and length count bytes: two valid ones precede the single bad byte, which decodes to
  // one U+FFFD.
  EXPECT_EQ(at, 2u);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(u::decode_utf8(bad), U"ab\uFFFDc");
}

}  // namespace

}  // namespace unicode_tests
