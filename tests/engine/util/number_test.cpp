#include "engine/util/number.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace pontra::util {
namespace {

TEST(Number, RoundsHalvesAwayFromZero) {
  struct Case {
    double in;
    int decimals;
    double out;
  };
  const Case cases[] = {
      {1.25, 1, 1.3},    {1.24, 1, 1.2},      {-1.25, 1, -1.3},   {0.05, 1, 0.1},     {12.34, 1, 12.3},
      {29.5, 0, 30.0},   {-0.5, 0, -1.0},     {1.0005, 3, 1.001}, {2.3456, 3, 2.346}, {-0.0004, 3, -0.0},
      {1e300, 1, 1e300}, {4.5e15, 1, 4.5e15}, {3.0, 1, 3.0},
  };
  for (const auto& c : cases) EXPECT_EQ(round_decimals(c.in, c.decimals), c.out) << c.in << " " << c.decimals;
  EXPECT_EQ(round1(0.15), 0.2);
  EXPECT_EQ(round3(0.0125), 0.013);
  EXPECT_TRUE(std::isnan(round1(std::nan(""))));
  EXPECT_EQ(round1(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
}

TEST(Number, SaturatesToUnsigned) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::pair<double, std::uint64_t> cases[] = {
      {1919.7, 1919},    {-5.0, 0}, {-0.5, 0},
      {std::nan(""), 0}, {0.0, 0},  {1e30, max},
      {inf, max},        {-inf, 0}, {18446744073709549568.0, 18446744073709549568ULL},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(saturate_u64(in), out) << in;
}

TEST(Number, TotalOrderKeySortsLikeIeeeTotalOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> ordered{-nan, -inf, -1e300, -1.0, -1e-310, -0.0, 0.0, 1e-310, 1.0, 1e300, inf, nan};
  for (std::size_t i = 1; i < ordered.size(); ++i) {
    EXPECT_LT(total_order_key(ordered[i - 1]), total_order_key(ordered[i])) << i;
  }
}

TEST(Number, ParsesUnsignedFieldsWithOnePlusAtMost) {
  struct Case {
    std::string_view text;
    int base;
    std::optional<std::uint8_t> want;
  };
  const std::vector<Case> cases = {
      {"102", 10, 102},          {"+102", 10, 102},         {"255", 10, 255},         {"256", 10, std::nullopt},
      {"++1", 10, std::nullopt}, {"+", 10, std::nullopt},   {"-1", 10, std::nullopt}, {"+-1", 10, std::nullopt},
      {"", 10, std::nullopt},    {"1 ", 10, std::nullopt},  {"e0", 16, 0xE0},         {"+4", 16, 4},
      {"4+", 16, std::nullopt},  {"0x4", 16, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned<std::uint8_t>(c.text, c.base), c.want) << c.text;
  EXPECT_EQ(parse_unsigned<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(parse_unsigned<std::uint16_t>("65536"), std::nullopt);
}

}  // namespace
}  // namespace pontra::util
