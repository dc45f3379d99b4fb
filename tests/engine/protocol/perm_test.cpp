#include "engine/protocol/perm.hpp"

#include <gtest/gtest.h>

#include <array>

#include "engine/util/json.hpp"

namespace pontra::session {
namespace {

constexpr std::array<std::string_view, 11> kKeys{"input",   "clipboard", "files",       "files_from_host",
                                                 "audio",   "restart",   "diag",        "recording",
                                                 "modules", "draw",      "files_browse"};

// Sets flag `index` of either set, through the same order the keys use.
template <class P>
P only(std::size_t index) {
  P p;
  bool* flags[] = {&p.input,     &p.clipboard, &p.files, &p.files_from_host, &p.audio, &p.restart, &p.diag,
                   &p.recording, &p.modules,   &p.draw,  &p.files_browse};
  *flags[index] = true;
  return p;
}

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(ProtoPermWrite, FlagsInOrderWithFilesBrowseOnlyWhenTrue) {
  EXPECT_EQ(perm_json(Perm{}),
            R"({"input":false,"clipboard":false,"files":false,"files_from_host":false,"audio":false,)"
            R"("restart":false,"diag":false,"recording":false,"modules":false,"draw":false})");
  EXPECT_EQ(perm_json(only<Perm>(10)),
            R"({"input":false,"clipboard":false,"files":false,"files_from_host":false,"audio":false,)"
            R"("restart":false,"diag":false,"recording":false,"modules":false,"draw":false,"files_browse":true})");
  EXPECT_EQ(permissions_json(Permissions{}),
            R"({"input":false,"clipboard":false,"files":false,"files_from_host":false,"audio":false,)"
            R"("restart":false,"diag":false,"recording":false,"modules":false,"draw":false,"files_browse":false})");
}

TEST(ProtoPermWrite, EachFlagLandsOnItsOwnKeyAndReadsBack) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    SCOPED_TRACE(kKeys[i]);
    const Perm p = only<Perm>(i);
    const json::Value v = parsed(perm_json(p));
    ASSERT_NE(v.find(kKeys[i]), nullptr);
    EXPECT_EQ(*v.find(kKeys[i]), json::Value(true));
    EXPECT_EQ(read_perm(v).value_or(Perm{}), p);

    const Permissions q = only<Permissions>(i);
    EXPECT_EQ(read_permissions(parsed(permissions_json(q))).value_or(Permissions{}), q);
    EXPECT_EQ(to_perm(q), p);
    EXPECT_EQ(to_permissions(p), q);
  }
}

TEST(ProtoPermWrite, PrettyAndValueFormsKeepTheSameKeys) {
  Perm p;
  p.input = true;
  p.files_browse = true;
  EXPECT_EQ(perm_json(p, json::Style::pretty),
            "{\n  \"input\": true,\n  \"clipboard\": false,\n  \"files\": false,\n  \"files_from_host\": false,\n"
            "  \"audio\": false,\n  \"restart\": false,\n  \"diag\": false,\n  \"recording\": false,\n"
            "  \"modules\": false,\n  \"draw\": false,\n  \"files_browse\": true\n}");
  EXPECT_EQ(json::write(perm_value(p), json::Style::compact, json::KeyOrder::as_built), perm_json(p));
  EXPECT_EQ(json::write(perm_value(Perm{}), json::Style::compact, json::KeyOrder::as_built), perm_json(Perm{}));
  EXPECT_EQ(json::write(permissions_value(Permissions{}), json::Style::compact, json::KeyOrder::as_built),
            permissions_json(Permissions{}));
}

struct ReadCase {
  std::string_view text;
  std::string_view perm_error;         // empty: reads
  std::string_view permissions_error;  // empty: reads
};

TEST(ProtoPermRead, RequiredFlagsDifferBetweenTheTwoSets) {
  constexpr std::string_view kEight =
      R"("input":true,"clipboard":true,"files":true,"files_from_host":true,"audio":true,"restart":true,)"
      R"("diag":true,"recording":true)";
  const std::string eight = "{" + std::string(kEight) + "}";
  const std::string eight_and_camera = "{" + std::string(kEight) + R"(,"camera":true,"camera":false})";
  const ReadCase cases[] = {
      {R"({"input":true,"clipboard":false,"files":false,"audio":false})", "", "missing field `files_from_host`"},
      {R"({"input":true,"clipboard":false,"files":false})", "missing field `audio`", "missing field `files_from_host`"},
      {R"({"clipboard":false,"files":false,"audio":false})", "missing field `input`", "missing field `input`"},
      {eight, "", ""},
      {eight_and_camera, "", ""},
      {R"({"input":null,"clipboard":false,"files":false,"audio":false})", "invalid type: null, expected a boolean",
       "invalid type: null, expected a boolean"},
      {R"({"input":true,"input":true,"clipboard":false,"files":false,"audio":false})", "duplicate field `input`",
       "duplicate field `input`"},
      {R"({"input":1,"clipboard":false,"files":false,"audio":false})", "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean"},
      {"[true,false,false,false,true]", "", "invalid length 5, expected struct Permissions with at least 6 elements"},
      {"[true,false,false,false]", "invalid length 4, expected struct Perm with at least 5 elements",
       "invalid length 4, expected struct Permissions with at least 5 elements"},
      {"[true,true,true,true,true,true,true,true,true,true,true,true]",
       "invalid length 12, expected struct Perm with at most 11 elements",
       "invalid length 12, expected struct Permissions with at most 11 elements"},
      {R"("input")", R"(invalid type: string "input", expected struct Perm)",
       R"(invalid type: string "input", expected struct Permissions)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json::Value v = parsed(c.text);
    auto p = read_perm(v);
    EXPECT_EQ(p ? "" : p.error().message, c.perm_error);
    auto q = read_permissions(v);
    EXPECT_EQ(q ? "" : q.error().message, c.permissions_error);
  }
}

TEST(ProtoPermRead, AbsentOptionalFlagsAreFalse) {
  auto p = read_perm(parsed(R"({"audio":true,"files":false,"clipboard":false,"input":true})"));
  ASSERT_TRUE(p);
  Perm want;
  want.input = true;
  want.audio = true;
  EXPECT_EQ(*p, want);

  auto positional = read_perm(parsed("[false,true,false,false,false,false,false,false,false,true]"));
  ASSERT_TRUE(positional);
  EXPECT_TRUE(positional->clipboard);
  EXPECT_TRUE(positional->draw);
  EXPECT_FALSE(positional->files_browse);
}

TEST(ProtoScreenInfoWrite, FlagsOnlyWhenTrue) {
  const struct {
    ScreenInfo screen;
    std::string_view json;
  } cases[] = {
      {{0, 1920, 1080, "DP-1", false, false}, R"({"id":0,"w":1920,"h":1080,"name":"DP-1"})"},
      {{1, 2560, 1600, "eDP-1", true, true},
       R"({"id":1,"w":2560,"h":1600,"name":"eDP-1","builtin":true,"primary":true})"},
      {{2, 800, 600, "HDMI \"2\"", false, true}, R"({"id":2,"w":800,"h":600,"name":"HDMI \"2\"","primary":true})"},
      {{kAllDisplays, 4480, 1600, "All displays", false, false},
       R"({"id":4294967295,"w":4480,"h":1600,"name":"All displays"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(screen_info_json(c.screen), c.json);
}

}  // namespace
}  // namespace pontra::session
