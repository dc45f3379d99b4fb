#include "shell/commands/status_network.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "command_fixture.hpp"
#include "engine/util/json.hpp"
#include "support/fake_stun.hpp"
#include "support/log_capture.hpp"
#include "support/signal_server.hpp"

namespace pontra::test {
namespace {

using StatusNetwork = CommandTest;

TEST(StatusJson, EachFormWritesItsMembersInOrder) {
  EXPECT_EQ(commands::status_json(app::status::Connecting{}), R"({"state":"connecting"})");
  EXPECT_EQ(commands::status_json(app::status::Online{"731604258", std::nullopt, false}),
            R"({"state":"online","id":"731604258","alias":null,"invite_only_unconfirmed":false})");
  EXPECT_EQ(commands::status_json(app::status::Online{"731604258", "biuro", true}),
            R"({"state":"online","id":"731604258","alias":"biuro","invite_only_unconfirmed":true})");
  EXPECT_EQ(commands::status_json(app::status::Offline{30}), R"({"state":"offline","retry_in_secs":30})");
}

TEST_F(StatusNetwork, StatusAndFactsAreCopiesOfTheShellsRecords) {
  EXPECT_EQ(call("get_status"), ok(R"({"state":"connecting"})"));
  EXPECT_EQ(call("net_status"), ok("{}"));
  state().registration.set(app::status::Offline{7});
  EXPECT_EQ(call("get_status"), ok(R"({"state":"offline","retry_in_secs":7})"));
}

TEST_F(StatusNetwork, PingRelaysProbesTheFirstSixteenRelaysThatRead) {
  EXPECT_EQ(call("ping_relays", R"({"relays":[]})"), ok("{}"));
  EXPECT_TRUE(call("ping_relays", R"({"relays":{}})").starts_with(R"({"ok":false)"));
  EXPECT_TRUE(call("ping_relays", "{}").starts_with(R"({"ok":false)"));

  FakeStun stun;
  std::string relays = "[1, \"text\", null";
  for (int i = 0; i < 20; ++i) relays += fmt::format(R"(, {{"id":"r{}","name":"R","urls":["{}"]}})", i, stun.url());
  relays += "]";
  auto answer = json::parse(call("ping_relays", R"({"relays":)" + relays + "}"));
  ASSERT_TRUE(answer);
  const json::Value* ok_value = answer->find("value");
  ASSERT_TRUE(ok_value && ok_value->is_object());
  EXPECT_EQ(ok_value->if_object()->size(), 16u);
  for (int i = 0; i < 16; ++i) {
    const json::Value* rtt = ok_value->find("r" + std::to_string(i));
    ASSERT_TRUE(rtt) << i;
    EXPECT_TRUE(rtt->is_integer()) << i;
  }
  EXPECT_FALSE(ok_value->find("r16"));
}

TEST_F(StatusNetwork, PingRelaysUnusableUrlsGiveNullAndALaterDuplicateWins) {
  FakeStun stun;
  const std::string relays = fmt::format(
      R"([{{"id":"a","name":"A","urls":["{}"]}},{{"id":"b","name":"B","urls":["https://x.invalid","stuns:127.0.0.1"]}},)"
      R"({{"id":"a","name":"A2","urls":[]}}])",
      stun.url());
  EXPECT_EQ(call("ping_relays", R"({"relays":)" + relays + "}"), ok(R"({"a":null,"b":null})"));
}

TEST(VpnRouteAnswer, LogsOnlyWhenAVpnCarriesTheRoute) {
  auto& logs = LogCapture::get();
  (void)logs.take();
  EXPECT_FALSE(commands::vpn_route_answer(std::nullopt));
  EXPECT_TRUE(logs.take().empty());
  EXPECT_TRUE(commands::vpn_route_answer("wg0"));
  const auto lines = logs.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "app");
  EXPECT_EQ(lines[0].message, "ten komputer łączy się z internetem przez VPN (interfejs wg0)");
}

TEST_F(StatusNetwork, EachBridgeUrlIsItsOwnListener) {
  const std::regex form(R"re(\{"ok":true,"value":"(ws://127\.0\.0\.1:\d+/[^"]+)"\})re");
  std::smatch m1, m2;
  const std::string a = call("rtc_bridge_url"), b = call("rtc_bridge_url");
  ASSERT_TRUE(std::regex_match(a, m1, form)) << a;
  ASSERT_TRUE(std::regex_match(b, m2, form)) << b;
  EXPECT_NE(m1[1].str(), m2[1].str());
  for (const std::string& url : {m1[1].str(), m2[1].str()}) {
    auto status = WsTestClient::upgrade_status(url);
    ASSERT_TRUE(status) << url;
    EXPECT_EQ(*status, 101u) << url;
  }
}

TEST_F(StatusNetwork, TheBridgeIsNotReadyWithoutAVerifiedCodec) {
  EXPECT_EQ(call("rtc_bridge_ready"), ok("false"));
}

}  // namespace
}  // namespace pontra::test
