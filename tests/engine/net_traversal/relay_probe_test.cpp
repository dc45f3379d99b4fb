#include "engine/net_traversal/relay_probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "engine/rt/rt_test.hpp"
#include "support/fake_stun.hpp"
#include "support/test_pki.hpp"
#include "support/turn_server.hpp"

namespace pontra::net_traversal {
namespace {

using namespace std::chrono_literals;

using pontra::test::FakeStun;

RelayPing ping(rt::Runtime& runtime, std::optional<std::string> address) {
  return rt::test::run_on(runtime, stun_ping("r1", std::move(address)));
}

TEST(StunPing, APromptRelayGetsThreeRequestsBackToBack) {
  rt::Runtime runtime;
  FakeStun stun(FakeStun::Reply::success);
  const auto start = std::chrono::steady_clock::now();
  const RelayPing result = ping(runtime, stun.address());
  EXPECT_EQ(result.id, "r1");
  ASSERT_TRUE(result.rtt_ms);
  EXPECT_LT(*result.rtt_ms, 500u);
  EXPECT_EQ(stun.arrivals().size(), 3u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

TEST(StunPing, SilentErrorAndForeignAnswersGiveNoneAfterThreeSpacedRequests) {
  for (auto reply : {FakeStun::Reply::none, FakeStun::Reply::error, FakeStun::Reply::foreign_id}) {
    rt::Runtime runtime;
    FakeStun stun(reply);
    const auto start = std::chrono::steady_clock::now();
    const RelayPing result = ping(runtime, stun.address());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.rtt_ms, std::nullopt);
    const auto at = stun.arrivals();
    ASSERT_EQ(at.size(), 3u);
    const std::chrono::milliseconds expected[] = {0ms, 500ms, 1000ms};
    for (std::size_t i = 0; i < 3; ++i) {
      const auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - start);
      // Never early; late only by what a loaded machine adds.
      EXPECT_GE(offset, expected[i] - 5ms) << i;
      EXPECT_LT(offset, expected[i] + 1000ms) << i;
    }
    EXPECT_GE(took, 1450ms);
    EXPECT_LT(took, 4000ms);
  }
}

TEST(StunPing, NoAddressOrNoPortGivesNone) {
  rt::Runtime runtime;
  EXPECT_EQ(ping(runtime, std::nullopt), (RelayPing{"r1", std::nullopt}));
  EXPECT_EQ(ping(runtime, "127.0.0.1"), (RelayPing{"r1", std::nullopt}));
}

TEST(StunPing, TheTestRelayAnswers) {
  using pontra::test::TurnServer;
  if (!TurnServer::available()) GTEST_SKIP() << "turnserver is not installed";
  const auto pki = pontra::test::TestPki::create({"127.0.0.1"}, {"localhost"});
  TurnServer turn(pki);
  rt::Runtime runtime;
  const RelayPing result = ping(runtime, "127.0.0.1:" + std::to_string(turn.port()));
  EXPECT_TRUE(result.rtt_ms) << turn.log();
}

TEST(SpawnRelayPings, ResultsComeInRelayOrder) {
  rt::Runtime runtime;
  FakeStun stun(FakeStun::Reply::success);
  const std::vector<signal::RelayInfo> relays = {
      {"a", "A", {"stun:" + stun.address()}},
      {"b", "B", {"https://example.invalid"}},
      {"c", "C", {"turn:" + stun.address() + "?transport=tcp"}},
  };
  auto pings = rt::test::run_on(runtime, [](rt::Executor ex, std::vector<signal::RelayInfo> list)
                                             -> rt::Awaitable<std::vector<RelayPing>> {
    std::vector<RelayPing> out;
    for (auto& handle : spawn_relay_pings(ex, list))
      if (auto p = co_await relay_ping_result(std::move(handle))) out.push_back(std::move(*p));
    co_return out;
  }(runtime.executor(), relays));
  ASSERT_EQ(pings.size(), 3u);
  EXPECT_EQ(pings[0].id, "a");
  EXPECT_TRUE(pings[0].rtt_ms);
  EXPECT_EQ(pings[1], (RelayPing{"b", std::nullopt}));
  EXPECT_EQ(pings[2].id, "c");
  EXPECT_TRUE(pings[2].rtt_ms);
}

}  // namespace
}  // namespace pontra::net_traversal
