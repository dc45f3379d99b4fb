#include "engine/util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pontra::util {
namespace {

struct LossyCase {
  const char* name;
  std::string in;
  std::string out;
};

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Maximal ill-formed subsequences each become one U+FFFD (Unicode 3.9 / WHATWG).
TEST(Utf8, LossyReplacesEachMaximalIllFormedSubsequence) {
  const LossyCase cases[] = {
      {"ascii", "plain text", "plain text"},
      {"empty", "", ""},
      {"all lengths valid", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"boundaries valid", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"lone continuation", "a\x80z", "a" + R + "z"},
      {"two continuations", "\x80\xBF", R + R},
      {"overlong C0 AF", "\xC0\xAF", R + R},
      {"overlong E0 80 AF", "\xE0\x80\xAF", R + R + R},
      {"surrogate ED A0 80", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF F4 90", "\xF4\x90\x80\x80", R + R + R + R},
      {"F5 lead", "\xF5\x80", R + R},
      {"FF byte", "\xFF", R},
      {"truncated 4-byte", "\xF0\x9F\x98", R},
      {"truncated 4-byte then ascii", "\xF0\x9F\x98z", R + "z"},
      {"truncated 3-byte at end", "x\xE2\x82", "x" + R},
      {"truncated then new lead", "\xE2\x82\xC3\xA9", R + "\xC3\xA9"},
      {"lead then lead", "\xC3\xC3\xA9", R + "\xC3\xA9"},
      // The example of Unicode table 3-8.
      {"table 3-8", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.name;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.name;
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in))) << c.name;
  }
}

// Code points decode every length, and each ill-formed run is one U+FFFD as in the lossy text.
TEST(Utf8, CodePointsFollowTheLossyDecoding) {
  struct Case {
    std::string in;
    std::vector<char32_t> out;
  };
  const Case cases[] = {
      {"", {}},
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {U'a', 0xE9, 0x20AC, 0x1F600}},
      {"\xC4\x85", {0x105}},
      {"\xF0\x9F\x98z", {0xFFFD, U'z'}},
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},
      {std::string("\0", 1), {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_code_points(c.in), c.out) << c.in;
}

TEST(Utf8, SequenceLengthReportsBadSpan) {
  std::size_t bad = 99;
  EXPECT_EQ(utf8_sequence_length("\xE2\x82\xAC", &bad), 3u);
  EXPECT_EQ(utf8_sequence_length("\xE2\x82z", &bad), 0u);
  EXPECT_EQ(bad, 2u);
  EXPECT_EQ(utf8_sequence_length("\xC0", &bad), 0u);
  EXPECT_EQ(bad, 1u);
}

// A prefix never ends inside a sequence, and an ill-formed run counts once.
TEST(Utf8, PrefixCountsCharactersNotBytes) {
  const struct {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"abc", 2, "ab"},
      {"abc", 9, "abc"},
      {"abc", 0, ""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 2, "\xC3\xA9\xE2\x82\xAC"},
      {"\xE2\x82z", 1, "\xE2\x82"},
      {"\xE2\x82z", 2, "\xE2\x82z"},
      {"\x80\x80"
       "a",
       2, "\x80\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.in, c.max), c.out) << c.in << " / " << c.max;
}

// Each maximal ill-formed subsequence decodes as one U+FFFD, as the lossy form would hold it.
TEST(Utf8, NextDecodesCharactersAndReplacesIllFormedRuns) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82z\xED\xA0\x80";
  std::u32string got;
  for (std::size_t pos = 0; pos < text.size();) got.push_back(utf8_next(text, pos));
  EXPECT_EQ(got, U"a\u00E9\u20AC\U0001F600\uFFFDz\uFFFD\uFFFD\uFFFD");
}

}  // namespace
}  // namespace pontra::util
