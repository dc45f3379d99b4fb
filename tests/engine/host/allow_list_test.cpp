#include "engine/host/allow_list.hpp"

#include <gtest/gtest.h>

namespace pontra::host {
namespace {

using namespace std::chrono_literals;

using Entries = std::vector<std::string>;

std::string ids(int from, int count, std::string_view sep = ",") {
  std::string list;
  for (int i = 0; i < count; ++i) {
    list += std::to_string(100000000 + from + i);
    list += sep;
  }
  return list;
}

TEST(AllowList, EntriesAreNormalisedAndDeduplicated) {
  auto result = parse_allow_list({"123 456-789, Jan.Kowalski@Firma.PL;\n123456789", " ; ,",
                                  "\tjan.kowalski@firma.pl \njan.KOWALSKI@firma.pl"});
  ASSERT_TRUE(std::holds_alternative<Entries>(result));
  EXPECT_EQ(std::get<Entries>(result), (Entries{"123456789", "jan.kowalski@firma.pl"}));
  EXPECT_EQ(std::get<Entries>(parse_allow_list({})), Entries{});
}

TEST(AllowList, FirstBadEntryIsNamed) {
  struct Case {
    std::string list;
    std::string bad;
  };
  const Case cases[] = {
      {"123456789, 12345678, x", "12345678"},
      {"@firma.pl", "@firma.pl"},
      {"jan@", "jan@"},
      {"jan@firma", "jan@firma"},
      {"jan@.firma.pl", "jan@.firma.pl"},
      {"jan@firma.pl.", "jan@firma.pl."},
      {"jan@a@firma.pl", "jan@a@firma.pl"},
      {"jan kowalski@firma.pl", "jan kowalski@firma.pl"},
      {" jan\tkowalski@firma.pl ", "jan\tkowalski@firma.pl"},
      {"jan\x01@firma.pl", "jan\x01@firma.pl"},
      {"  1234567890 ", "1234567890"},
      {std::string(250, 'a') + "@f.pl", std::string(250, 'a') + "@f.pl"},
  };
  for (const Case& c : cases) {
    auto result = parse_allow_list({c.list});
    ASSERT_TRUE(std::holds_alternative<AllowListError>(result)) << c.list;
    EXPECT_EQ(std::get<AllowListError>(result).bad_entry, c.bad);
  }
}

TEST(AllowList, AtMost200DistinctEntries) {
  EXPECT_EQ(std::get<Entries>(parse_allow_list({ids(0, 200)})).size(), 200u);
  auto over = parse_allow_list({ids(0, 201, ";")});
  ASSERT_TRUE(std::holds_alternative<AllowListError>(over));
  EXPECT_EQ(std::get<AllowListError>(over).bad_entry, "too_many");
  // 201 pieces of which two repeat earlier ones: 199 entries.
  auto repeated = parse_allow_list({ids(0, 199), ids(0, 2, "\n")});
  ASSERT_TRUE(std::holds_alternative<Entries>(repeated));
  EXPECT_EQ(std::get<Entries>(repeated).size(), 199u);
  // A page's list of 200 000 distinct entries is answered at once, not after comparing each with all before it.
  auto huge = parse_allow_list({ids(0, 200000)});
  ASSERT_TRUE(std::holds_alternative<AllowListError>(huge));
  EXPECT_EQ(std::get<AllowListError>(huge).bad_entry, "too_many");
}

TEST(DeviceName, OneTo64CharactersWithoutControls) {
  const std::string polish64 = std::string(60, 'a') + "ąęść";  // 64 characters, more bytes
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"Laptop Ani", true},
      {polish64, true},
      {"  " + polish64 + " ", true},
      {polish64 + "x", false},
      {"Laptop\tAni", false},
      {"Laptop\x7f", false},
      {"Laptop\xc2\x85", false},  // U+0085
      {"   ", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_device_name(c.name), c.ok) << c.name;
}

TEST(RemoteInput, WithinTheWindow) {
  util::ManualClock clock(util::Clock::wall_time_point(1'700'000'000'000ms));
  std::atomic<std::uint64_t> last{0};
  EXPECT_FALSE(remote_input_within(last, 3000ms, clock)) << "no input yet";

  last = 1'700'000'000'000;
  clock.advance(2999ms);
  EXPECT_TRUE(remote_input_within(last, 3000ms, clock));
  clock.advance(1ms);
  EXPECT_TRUE(remote_input_within(last, 3000ms, clock)) << "exactly the window ago";
  clock.advance(1ms);
  EXPECT_FALSE(remote_input_within(last, 3000ms, clock));

  last = 1'700'000'009'000;
  EXPECT_TRUE(remote_input_within(last, 3000ms, clock)) << "an input stamped in the future counts as now";

  clock.set_wall(util::Clock::wall_time_point(-5s));
  EXPECT_TRUE(remote_input_within(last, 3000ms, clock)) << "a clock before 1970 cannot tell";
}

}  // namespace
}  // namespace pontra::host
