#include "engine/util/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pontra::util {
namespace {

TEST(Text, ToLowerIsFullAndLocaleIndependent) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"ABC def 123", "abc def 123"},
      {"\xC4\xB0", "i\xCC\x87"},                                                 // İ -> i + combining dot
      {"I", "i"},                                                                // no Turkish dotless i
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                              // ẞ -> ß
      {"\xC5\x81\xC3\x93\x44\xC5\xB9", "\xC5\x82\xC3\xB3\x64\xC5\xBA"},          // ŁÓDŹ -> łódź
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος, final sigma
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                  // ΣΑ -> σα
      {"\xC7\x85", "\xC7\x86"},                                                  // ǅ -> ǆ
      {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"},                  // ПРИ -> при
      {"A\xC3(B", "a\xEF\xBF\xBD(b"},                                            // ill-formed -> U+FFFD
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_lower(in), out) << in;
}

TEST(Text, TrimByUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\r\v\f a b \r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},              // no-break space, ideographic space
      {"\xE2\x80\xA8x\xC2\x85\xE2\x80\x89", "x"},  // line separator, next line, thin space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // zero-width space is not White_Space
      {"\xA0x\xC2", "\xA0x\xC2"},                  // stray bytes are not spaces
      {"x \xC3(", "x \xC3("},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
  EXPECT_EQ(trim_start(" a "), "a ");
  EXPECT_EQ(trim_end(" a "), " a");
  EXPECT_EQ(trim_end("a\xC2\xA0\xC2\xA0"), "a");
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \xC2\xA0\t"));
  EXPECT_FALSE(is_blank(" .\t"));
  EXPECT_FALSE(is_blank("\x01"));
  EXPECT_TRUE(is_unicode_space(U'\u3000'));
  EXPECT_FALSE(is_unicode_space(U'\u200B'));
}

TEST(Text, AlphabeticAndNumericClasses) {
  const struct {
    char32_t c;
    bool alphabetic;
    bool numeric;
  } cases[] = {
      {U'a', true, false},      {U'\u0141', true, false},  // Ł
      {U'\u00AA', true, false},                            // ª
      {U'\u0416', true, false},                            // Ж
      {U'\u30D1', true, false},                            // パ
      {U'\u2163', true, true},                             // Roman numeral four: a letter number
      {U'7', false, true},      {U'\u00B2', false, true},  // ²
      {U'\u00BD', false, true},                            // ½
      {U'\u0663', false, true},                            // Arabic-Indic three
      {U'!', false, false},     {U' ', false, false},     {U'\u2022', false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_unicode_alphabetic(c.c), c.alphabetic) << static_cast<std::uint32_t>(c.c);
    EXPECT_EQ(is_unicode_numeric(c.c), c.numeric) << static_cast<std::uint32_t>(c.c);
  }
}

TEST(Text, CharCount) {
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
  EXPECT_EQ(char_count("\xF0\x9F\x98"), 1u);  // one truncated sequence
  EXPECT_EQ(char_count("\xC0\xAF"
                       "a"),
            3u);  // two bad bytes and a letter
}

TEST(Text, AsciiHelpers) {
  EXPECT_EQ(ascii_lower("WS://Host/\xC3\x89"), "ws://host/\xC3\x89");
  EXPECT_EQ(ascii_upper("ab-\xC3\xA9"), "AB-\xC3\xA9");
  EXPECT_TRUE(equals_ascii_ci("WsS://", "wss://"));
  EXPECT_FALSE(equals_ascii_ci("\xC3\x89", "\xC3\xA9"));  // É and é differ outside ASCII
  EXPECT_FALSE(equals_ascii_ci("ab", "abc"));
  EXPECT_TRUE(starts_with_ascii_ci("WS://example", "ws://"));
  EXPECT_FALSE(starts_with_ascii_ci("ws:", "ws://"));
  EXPECT_TRUE(starts_with_ascii_ci("x", ""));
}

}  // namespace
}  // namespace pontra::util
