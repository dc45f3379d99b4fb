#include "shell/config/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "engine/util/json.hpp"
#include "shell/config/signal_url.hpp"
#include "shell/config/store.hpp"
#include "support/temp_dir.hpp"

namespace pontra::config {
namespace {

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

using ::pontra::test::slurp;

// The golden file is written for the default product host; a build for another host compares against the same
// text with its own primary address.
std::string golden_fresh_config() {
  std::string text = slurp(std::filesystem::path(PONTRA_CONFIG_TEST_DATA) / "fresh_config.json");
  const std::string written = "wss://pontra.example/ws";
  text.replace(text.find(written), written.size(), primary_signal_url());
  return text;
}

std::string required_only(std::string_view extra = "") {
  return R"({"device_key":")" + kKey + R"(","name":"n","signal_url":"wss://s/ws")" + std::string(extra) + "}";
}

TEST(ConfigRecord, FreshRecordMatchesGoldenFile) {
  Config fresh = default_config();
  EXPECT_EQ(fresh.device_key.size(), 64u);
  EXPECT_TRUE(std::all_of(fresh.device_key.begin(), fresh.device_key.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_NE(fresh.device_key, default_config().device_key);

  fresh.device_key = kKey;
  const std::string golden = golden_fresh_config();
  EXPECT_EQ(config_to_pretty_json(fresh), golden);

  auto back = config_from_json(golden);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, fresh);

  // The compact form is the same members with no white space at all.
  auto parsed = json::parse(golden);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(config_to_compact_json(fresh), json::write(*parsed, json::Style::compact, json::KeyOrder::as_built));
}

TEST(ConfigRecord, MissingKeysTakeTheirDefaults) {
  auto c = config_from_json(required_only());
  ASSERT_TRUE(c) << c.error().message;
  Config expected;
  expected.device_key = kKey;
  expected.name = "n";
  expected.signal_url = "wss://s/ws";
  EXPECT_EQ(*c, expected);
  EXPECT_TRUE(c->openh264 && c->autostart && c->mask_passwords && c->finance_protection && c->keep_awake &&
              c->console && c->clip_sync && c->session_frame);
  EXPECT_FALSE(c->force_relay || c->ask_own_devices || c->record_auto || c->upnp || c->access_guard);
  EXPECT_EQ(c->clip_dir, "both");
  EXPECT_EQ(c->idle_minutes, 30u);
}

TEST(ConfigRecord, UnreadableFiles) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: any error
  };
  const Case cases[] = {
      {"name twice", required_only(R"(,"name":"m")"), "duplicate field `name`"},
      {"unknown key twice", required_only(R"(,"x":1,"x":2)"), ""},
      {"null flag", required_only(R"(,"keep_awake":null)"), "invalid type: null, expected a boolean"},
      {"port of 70000", required_only(R"(,"direct_port":70000)"), "invalid value: integer `70000`, expected u16"},
      {"negative minutes", required_only(R"(,"idle_minutes":-1)"), ""},
      {"minutes beyond u32", required_only(R"(,"idle_minutes":4294967296)"), ""},
      {"float for minutes", required_only(R"(,"idle_minutes":30.0)"), ""},
      {"fractional since", required_only(R"(,"force_relay_since":1.5)"), ""},
      {"trailing text", required_only() + " x", ""},
      {"second object", required_only() + required_only(), ""},
      {"list of numbers", required_only(R"(,"unattended_allow":[1])"), ""},
      {"name a number", R"({"device_key":")" + kKey + R"(","name":1,"signal_url":"wss://s/ws"})", ""},
      {"no device key", R"({"name":"n","signal_url":"wss://s/ws"})", "missing field `device_key`"},
      {"no name", R"({"device_key":")" + kKey + R"(","signal_url":"wss://s/ws"})", "missing field `name`"},
      {"no signal url", R"({"device_key":")" + kKey + R"(","name":"n"})", "missing field `signal_url`"},
      {"an array", "[]", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    auto r = config_from_json(c.text);
    ASSERT_FALSE(r) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

TEST(ConfigRecord, LenientReadStrictWrite) {
  // Reversed key order, an unknown key holding nested values, a null record folder and a legacy password.
  auto golden = json::parse(golden_fresh_config());
  ASSERT_TRUE(golden);
  json::Object members = *golden->if_object();
  std::reverse(members.begin(), members.end());
  members.emplace_back("future_key", *json::parse(R"({"a":[1,{"b":null}]})"));
  members.emplace_back("unattended_password", "plain secret");
  const std::string text = json::write(json::Value(std::move(members)), json::Style::pretty, json::KeyOrder::as_built);

  auto c = config_from_json(text);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->unattended_password, "plain secret");
  EXPECT_FALSE(c->record_dir);

  Config expected = *config_from_json(golden_fresh_config());
  expected.unattended_password = "plain secret";
  EXPECT_EQ(*c, expected);
  // Written back: the fixed order, no unknown key, no plain password.
  EXPECT_EQ(config_to_pretty_json(*c), golden_fresh_config());
}

TEST(ConfigRecord, ListsAndTextsAreWrittenInPrettyForm) {
  Config c = *config_from_json(required_only());
  c.unattended_allow = {"123456789", "a@b.example"};
  c.name = "Zoë \"PC\"";
  const std::string text = config_to_pretty_json(c);
  EXPECT_NE(text.find("  \"name\": \"Zoë \\\"PC\\\"\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"unattended_allow\": [\n    \"123456789\",\n    \"a@b.example\"\n  ],\n"), std::string::npos)
      << text;
  EXPECT_EQ(*config_from_json(text), c);
}

Config every_access_setting_changed() {
  Config c = *config_from_json(required_only());
  c.unattended_password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
  c.unattended_allow = {"123456789"};
  c.ask_own_devices = true;
  c.ask_own_device_files = true;
  c.camera_unattended = true;
  c.invite_only = true;
  c.upnp = true;
  c.direct_port = 40000;
  c.signal_url = "wss://other.example/ws";
  c.clip_sync = false;
  c.clip_dir = "to_me";
  c.record_auto = true;
  c.mask_passwords = false;
  c.mask_own = true;
  c.finance_protection = false;
  c.finance_own = true;
  c.relay = "fra1";
  c.record_dir = "/srv/rec";
  c.hide_id = true;
  c.unattended_hosts = {"h1", "h2"};
  return c;
}

TEST(AccessRecord, ReadsWithEveryKeyOptional) {
  auto a = access_from_json(R"({"password":null})");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(*a, Access{});
  EXPECT_TRUE(a->account.is_null());

  struct Case {
    const char* name;
    const char* text;
  };
  const Case unreadable[] = {
      {"duplicate key", R"({"upnp":true,"upnp":false})"},
      {"null flag", R"({"upnp":null})"},
      {"port of 70000", R"({"direct_port":70000})"},
      {"list of numbers", R"({"allow":[5]})"},
      {"trailing text", R"({} {})"},
  };
  for (const Case& c : unreadable) EXPECT_FALSE(access_from_json(c.text)) << c.name;
}

TEST(AccessRecord, RoundTripThroughConfigAndFile) {
  const Config source = every_access_setting_changed();
  const json::Value account = *json::parse(R"({"owner":"a@b.example","cert":{"sig":"s","payload":"p"}})");
  const Access a = access_from_config(source, account);
  EXPECT_EQ(a.password, source.unattended_password_hash);
  EXPECT_EQ(a.allow, source.unattended_allow);

  // Applied to a fresh record, every mirrored field comes across and nothing else changes.
  Config target = default_config();
  const Config before = target;
  apply_access(a, target);
  EXPECT_EQ(access_from_config(target, account), a);
  EXPECT_EQ(target.device_key, before.device_key);
  EXPECT_EQ(target.name, before.name);
  EXPECT_EQ(target.keep_awake, before.keep_awake);
  EXPECT_EQ(target.idle_minutes, before.idle_minutes);

  // A null password clears the hash.
  Access cleared = a;
  cleared.password.reset();
  apply_access(cleared, target);
  EXPECT_FALSE(target.unattended_password_hash);

  const std::string text = access_to_json(a);
  EXPECT_TRUE(text.starts_with("{\n  \"password\": \"$argon2id$")) << text;
  // The account value is written with sorted keys, at any depth.
  EXPECT_NE(text.find(R"("account": {
    "cert": {
      "payload": "p",
      "sig": "s"
    },
    "owner": "a@b.example"
  }
})"),
            std::string::npos)
      << text;
  auto back = access_from_json(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->account, *json::parse(R"({"cert":{"payload":"p","sig":"s"},"owner":"a@b.example"})"));
  Access sorted = a;
  sorted.account = back->account;
  EXPECT_EQ(*back, sorted);
}

}  // namespace
}  // namespace pontra::config
