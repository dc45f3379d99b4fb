#include "shell/ui/labels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pontra::ui {
namespace {

struct TextCase {
  std::string_view in;
  std::string_view out;
};

TEST(Labels, AlnumOnly) {
  const TextCase cases[] = {
      {"987 654 321", "987654321"},
      {"a_b-c.d", "a_b-cd"},
      {"\xC5\xBC\xC3\xB3\xC5\x82wi\xC5\x84", "wi"},  // Polish letters dropped, ASCII kept
      {"\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87", ""},
      {"\xEF\xBC\xA1\xD9\xA3", ""},  // fullwidth A and an Arabic-Indic digit are not ASCII
      {"<script>x</script>", "scriptxscript"},
      {"\x01tab\there\xff", "tabhere"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(alnum_only(c.in), c.out) << c.in;
}

TEST(Labels, CharPrefix) {
  struct Case {
    std::string_view in;
    std::size_t count;
    std::string_view out;
  };
  const Case cases[] = {
      {"\xC5\xBC\xC3\xB3\xC5\x82w", 2, "\xC5\xBC\xC3\xB3"},
      {"abc", 10, "abc"},
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"", 5, ""},
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
      {"a\xE2\x82\xACz", 2, "a\xE2\x82\xAC"},
      {"\xE2\x82x", 1, "\xE2\x82"},  // a truncated sequence counts as one character and is not split
  };
  for (const auto& c : cases) EXPECT_EQ(char_prefix(c.in, c.count), c.out) << c.in << " / " << c.count;
}

TEST(Labels, SanitizeFileName) {
  const TextCase cases[] = {
      {"a/b:c?", "a-b-c-"},
      {"\\*\"<>|", "------"},
      {"line\nfeed\ttab", "line-feed-tab"},
      {std::string_view("nul\0x\x1f\x7f", 7), "nul-x--"},
      {"c1\xC2\x80\xC2\x9F", "c1--"},
      {"\xC2\xA0ok", "\xC2\xA0ok"},  // U+00A0 is not a control character
      {"Nagranie \xC5\xBC\xC3\xB3\xC5\x82w 2024.mp4", "Nagranie \xC5\xBC\xC3\xB3\xC5\x82w 2024.mp4"},
      {"bad\xff", "bad\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

TEST(Labels, ViewerWindowLabels) {
  struct Case {
    std::optional<std::string_view> first;
    std::vector<std::string> further;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"987 654 321", {}, {"viewer-987654321-"}},
      {"\xC5\xBC :/", {}, {"viewer--"}},
      {std::nullopt, {}, {}},
      {std::nullopt, {"a-b", "c.d"}, {"viewer-a-b-", "viewer-cd-"}},
      {"1", {"2", ""}, {"viewer-1-", "viewer-2-", "viewer--"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> out = {"kept"};
    viewer_window_labels(c.first, c.further, out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), "kept");
    EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.end()), c.out);
  }
}

TEST(Labels, PercentEncode) {
  const TextCase cases[] = {
      {" ", "%20"},
      {"~", "%7E"},
      {"\xC5\x82", "%C5%82"},
      {"A-Z.0_9", "A-Z.0_9"},
      {"a+b=c&d/e?", "a%2Bb%3Dc%26d%2Fe%3F"},
      {std::string_view("\0\xff", 2), "%00%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pontra::ui
