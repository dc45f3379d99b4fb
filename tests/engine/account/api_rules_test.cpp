// The pure rules around the service API: the API base of a signalling address, whether a base belongs to the
// server, the page paths that may pass, and the forms of device IDs and enrolment tokens.

#include <gtest/gtest.h>

#include <string>

#include "engine/account/api_base.hpp"
#include "engine/account/api_client.hpp"

namespace pontra::account {
namespace {

TEST(ApiBase, FromSignalAddress) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"wss://h.example/ws", "https://h.example/api"},
      {"wss://h.example/ws///", "https://h.example/api"},
      {"ws://h.example/ws", "http://h.example/api"},
      {"wss://h.example/remote/ws", "https://h.example/remote/api"},
      {"wss://h.example:8443/ws", "https://h.example:8443/api"},
      {"ws:///ws", "http:///api"},
      {"wss:///ws", "https:///api"},
      {"wss://ws", std::nullopt},
      {"ws://ws", std::nullopt},
      {"https://h.example/ws", std::nullopt},
      {"wss://h.example/wss", std::nullopt},
      {"wss://h.example/", std::nullopt},
      {"///", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [address, base] : cases) EXPECT_EQ(api_base_from_signal_url(address), base) << address;
}

TEST(ApiBase, MatchesServer) {
  const ServiceAddresses builtin{"wss://primary.example/ws", "wss://fallback.example/remote/ws"};
  struct Case {
    const char* address;
    const char* base;
    bool matches;
  };
  const Case cases[] = {
      {"wss://primary.example/ws", "https://primary.example/api", true},
      {"wss://primary.example/ws/", "https://fallback.example/remote/api/", true},
      {"wss://fallback.example/remote/ws", "https://primary.example/api", true},
      {"wss://primary.example/ws", "https://other.example/api", false},
      {"wss://primary.example/ws", "https://primary.example/api/x", false},
      {"wss://self.example/ws", "https://self.example/api/", true},
      {"wss://self.example/ws", "https://self.example/other", false},
      {"wss://self.example/ws", "https://primary.example/api", false},
      {"https://self.example/x", "https://self.example/api", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(api_matches_server(c.address, c.base, builtin), c.matches) << c.address << " " << c.base;
}

TEST(ApiPaths, AllowList) {
  const std::string id65(65, 'a');
  struct Case {
    const char* method;
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {"GET", "/invites", true},
      {"POST", "/invites", true},
      {"DELETE", "/invites", false},
      {"GET", "/invites/abc", false},
      {"DELETE", "/invites/abc_1-X", true},
      {"POST", "/invites/abc/send", true},
      {"POST", "/invites/abc/target", true},
      {"POST", "/invites/a/b/send", false},
      {"POST", "/invites/abc", false},
      {"DELETE", "/invites/" + id65, false},
      {"DELETE", "/invites/" + std::string(64, 'a'), true},
      {"DELETE", "/invites/a.b", false},
      {"delete", "/invites/abc", false},
      {"GET", "/support/requests", true},
      {"POST", "/support/requests", true},
      {"POST", "/support/requests/r1/rating", true},
      {"DELETE", "/support/requests/r1", true},
      {"GET", "/support/requests/r1", false},
      {"GET", "/history/h1", true},
      {"POST", "/history/h1/summary", true},
      {"POST", "/history/h1", false},
      {"GET", "/help/requests", true},
      {"POST", "/help/requests", true},
      {"POST", "/help/requests/abc/next", true},
      {"POST", "/help/requests/abc/report", true},
      {"POST", "/help/requests/abc/confirm", true},
      {"POST", "/help/requests/abc/decline", true},
      {"POST", "/help/requests/abc/close", false},
      {"POST", "/help/requests/a/b/next", false},
      {"DELETE", "/help/requests/abc", true},
      {"GET", "/invites?x=1", false},
      {"GET", "/invites/", false},
      {"GET", "/Invites", false},
      {"GET", "/devices", false},
  };
  for (const Case& c : cases) EXPECT_EQ(api_path_allowed(c.method, c.path), c.allowed) << c.method << " " << c.path;
  EXPECT_EQ(invite_action_id("abc/send"), "abc");
  EXPECT_EQ(api_path_segment("abc/next"), (std::pair<std::string_view, std::string_view>("abc", "next")));
  EXPECT_EQ(api_path_segment("abc"), std::nullopt);
}

TEST(ApiForms, DeviceIdsAndEnrolmentTokens) {
  EXPECT_TRUE(valid_device_id("123456789"));
  for (const char* bad : {"", "12345678", "1234567890", "12345678a", "１23456789", "12345678\n"})
    EXPECT_FALSE(valid_device_id(bad)) << bad;
  for (const std::string& ok : {std::string(kEnrollTokenPrefix), std::string(kEnrollTokenPrefix) + "aZ09-_"})
    EXPECT_TRUE(valid_enroll_token(ok)) << ok;
  for (const std::string& bad :
       {std::string("krv_e"), std::string("KRV_E_abc"), std::string(kEnrollTokenPrefix) + "a b",
        std::string(kEnrollTokenPrefix) + "a.b", "x" + std::string(kEnrollTokenPrefix)})
    EXPECT_FALSE(valid_enroll_token(bad)) << bad;
}

}  // namespace
}  // namespace pontra::account
