// The shared text rules: Unicode white space, words, letters and
// lower-casing, and the ASCII rules of the back end.
#include <gtest/gtest.h>

#include "support/utf8.hpp"

using namespace support;

TEST(TextRules, WordsAndTrimUseUnicodeWhiteSpace) {
  struct Case {
    const char* text;
    uint32_t words;
    const char* trimmed;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"   ", 0, ""},
      {"hello", 1, "hello"},
      {"  hello   world  ", 2, "hello   world"},
      {"a\u00a0b\u2003c\td\ne", 5, "a\u00a0b\u2003c\td\ne"},
      {"\u3000hi there\u2029", 2, "hi there"},
      {"naïve café", 2, "naïve café"},
      // An invalid byte is a character that is not white space.
      {"\u00a0\xff x\xc3\u2028", 2, "\xff x\xc3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_words(c.text), c.words) << c.text;
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
  }
}

TEST(TextRules, WhiteSpaceAnywhere) {
  struct Case {
    const char* text;
    bool has;
    const char* removed;
  };
  const Case cases[] = {
      {"", false, ""},
      {"ada@example.com", false, "ada@example.com"},
      {"ada @example.com", true, "ada@example.com"},
      {"12\u00a034\u202f56\u3000", true, "123456"},
      {"\u200b", false, "\u200b"},  // a zero-width space is not White_Space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_white_space(c.text), c.has) << c.text;
    EXPECT_EQ(remove_white_space(c.text), c.removed) << c.text;
  }
}

TEST(TextRules, CodePointCount) {
  const std::pair<std::string, size_t> cases[] = {
      {"", 0}, {"password", 8}, {"naïve", 5}, {"है", 2}, {"\U0001F600", 1}, {"a\xff\xfe", 3},
  };
  for (const auto& [text, n] : cases) EXPECT_EQ(code_point_count(text), n) << text;
}

TEST(TextRules, FullUnicodeLowerCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"ÉMILE@EXAMPLE.FR", "émile@example.fr"},
      {"ΟΔΟΣ ΣΑΣ", "οδος σας"},       // word-final sigma
      {"Σ", "σ"},                     // a sigma with no letter before it is not final
      {"İ", "i\u0307"},               // the dotted capital I grows a combining dot
      {"ẞ", "ß"},
      {"EN-US", "en-us"},
      {"A\xff" "B", "a\xff" "b"},     // invalid bytes are kept
  };
  for (const auto& [text, lower] : cases) EXPECT_EQ(lower_case(text), lower) << text;
}

TEST(TextRules, WordCharacters) {
  const std::pair<int32_t, bool> cases[] = {
      {'a', true}, {'Z', true}, {'7', true}, {0xE9, true},  // é
      {0x0939, true},                                        // ह
      {0x093E, true}, {0x094D, true},                        // vowel sign aa, virama
      {0x0301, true},                                        // combining acute
      {'.', false}, {'-', false}, {' ', false}, {0x0964, false},  // danda
      {-1, false},
  };
  for (const auto& [c, word] : cases) EXPECT_EQ(is_word_char(c), word) << std::hex << c;
}

TEST(TextRules, AsciiRulesLeaveOtherCharactersAlone) {
  EXPECT_EQ(trim_ascii_white_space(" \t\v Ada b\f\r\n"), "Ada b");
  EXPECT_EQ(trim_ascii_white_space("\u00a0x\u3000"), "\u00a0x\u3000");
  EXPECT_EQ(trim_ascii_white_space(" \n "), "");
  EXPECT_EQ(ascii_lower("ÉMILE@Example.COM"), "Émile@example.com");
  EXPECT_EQ(ascii_lower("S256"), "s256");
}
