#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/host/default_deps.hpp"
#include "engine/host/handlers.hpp"
#include "engine/rt/runtime.hpp"
#include "host_bench.hpp"
#include "support/fake_igd.hpp"
#include "support/fake_stun.hpp"
#include "support/test_pki.hpp"
#include "support/turn_server.hpp"

namespace pontra::host {
namespace {

using namespace std::chrono_literals;
using pontra::test::FakeIgd;
using test::HostBench;

constexpr std::uint16_t kDefaultPort = 41000;

// The `network` events among `events`; any other kind shows as a "(other)" entry.
std::vector<event::Network> networks(const std::vector<HostEvent>& events) {
  std::vector<event::Network> out;
  for (const auto& e : events) {
    const auto* n = std::get_if<event::Network>(&e);
    out.push_back(n ? *n : event::Network{"(other)", std::nullopt, 0});
  }
  return out;
}

// A host state whose port-mapping tasks talk to the fake router; the runtime goes first, before the state.
struct NetBench {
  FakeIgd igd;
  HostBench b;
  rt::Runtime runtime;

  NetBench() {
    b.s.deps.runtime = &runtime;
    b.s.upnp_port = kDefaultPort;
    b.s.upnp_tag = "0a1b2c3d";
    b.s.deps.upnp.igd.ssdp_target = {"127.0.0.1", igd.ssdp_port()};
    b.s.deps.upnp.igd.discovery_wait = 2s;
    b.s.deps.upnp.igd.soap_limit = 300ms;
    b.s.deps.upnp.mapped_wait = 1h;
    b.s.deps.upnp.retry_wait = 1h;
  }
  ~NetBench() {
    host_emit_network(b.s, b.s.preferred_relay, 0, false);
    if (b.s.upnp_removal) (void)b.s.upnp_removal->wait_for(20s);
  }

  void apply(std::string relay, std::uint16_t direct, bool upnp) {
    host_emit_network(b.s, std::move(relay), direct, upnp);
  }
  // The next `network` event, skipping other kinds.
  std::optional<event::Network> next_network(rt::Duration limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto e = b.events.recv_for(200ms);
      if (!e) continue;
      if (auto* n = std::get_if<event::Network>(&*e)) return *n;
    }
    return std::nullopt;
  }
  void wait_mapped(std::uint16_t port) {
    ASSERT_EQ(next_network(), (event::Network{"searching", std::nullopt, port}));
    ASSERT_EQ(next_network(), (event::Network{"mapped", "203.0.113.7:" + std::to_string(port), port}));
  }
};

TEST(HostNetwork, AHandForwardedPortWithoutUpnpStartsNoTask) {
  NetBench n;
  HostBench::logged();
  n.apply("", 50000, false);
  const auto snap = net_traversal::upnp_snapshot(*n.b.s.upnp);
  EXPECT_EQ(snap.port, 50000);
  EXPECT_TRUE(snap.manual);
  EXPECT_FALSE(n.b.s.upnp_task);
  EXPECT_EQ(networks(n.b.take_events()), (std::vector<event::Network>{event::Network{"off", std::nullopt, 50000}}));
  EXPECT_EQ(HostBench::logged(),
            (std::vector<std::string>{"siec: port 50000 (reczny: true), UPnP: false, przekaznik: auto"}));
  EXPECT_TRUE(n.igd.ssdp_requests().empty());
}

TEST(HostNetwork, APortBelow1024IsIgnoredAndTheDefaultPortMapped) {
  NetBench n;
  HostBench::logged();
  n.apply("waw", 80, true);
  EXPECT_EQ(HostBench::logged(),
            (std::vector<std::string>{"siec: port 41000 (reczny: false), UPnP: true, przekaznik: waw"}));
  const auto snap = net_traversal::upnp_snapshot(*n.b.s.upnp);
  EXPECT_EQ(snap.port, kDefaultPort);
  EXPECT_FALSE(snap.manual);
  n.wait_mapped(kDefaultPort);
  EXPECT_EQ(n.igd.actions().at(0), "AddPortMapping 41000 3600");
  EXPECT_NE(n.igd.http_requests().at(1).find("<NewPortMappingDescription>Pontra-0a1b2c3d<"), std::string::npos)
      << "the request after the description's GET";
}

TEST(HostNetwork, IdenticalSettingsKeepTheTaskAndUpnpOffSaysSoEachTime) {
  NetBench n;
  n.apply("", 0, true);
  n.wait_mapped(kDefaultPort);
  const rt::Task running = n.b.s.upnp_task->task;
  n.apply("", 0, true);
  EXPECT_FALSE(running.done());
  EXPECT_FALSE(n.b.s.upnp_task->stop.get()) << "the running task is left alone";
  EXPECT_FALSE(n.b.s.upnp_removal);
  EXPECT_TRUE(n.b.take_events().empty());

  n.apply("", 0, false);
  EXPECT_EQ(networks(n.b.take_events()), (std::vector<event::Network>{event::Network{"off", std::nullopt, 0}}))
      << "at once";
  EXPECT_FALSE(n.b.s.upnp_task);
  ASSERT_TRUE(n.b.s.upnp_removal);
  EXPECT_TRUE(n.b.s.upnp_removal->wait_for(20s));
  EXPECT_TRUE(running.done());
  EXPECT_EQ(n.igd.actions().back(), "DeletePortMapping 41000");
  EXPECT_TRUE(n.b.take_events().empty()) << "the stopping task sends nothing more";
  n.apply("", 0, false);
  EXPECT_EQ(networks(n.b.take_events()), (std::vector<event::Network>{event::Network{"off", std::nullopt, 0}}));
  EXPECT_EQ(net_traversal::upnp_snapshot(*n.b.s.upnp).status, net_traversal::UpnpStatus{});
}

TEST(HostNetwork, APortChangeStartsTheNewTaskOnlyAfterTheOldOneRemovedItsMapping) {
  NetBench n;
  n.apply("", 0, true);
  n.wait_mapped(kDefaultPort);
  // The router keeps the delete waiting until the client gives up.
  n.igd.script("DeletePortMapping", {FakeIgd::silence()});
  const auto changed = std::chrono::steady_clock::now();
  n.apply("", 40000, true);
  EXPECT_EQ(n.b.s.upnp_task->port, 40000);
  ASSERT_EQ(n.next_network(), (event::Network{"searching", std::nullopt, 40000}));
  EXPECT_GE(std::chrono::steady_clock::now() - changed, 290ms) << "the new task waited for the old clean-up";
  ASSERT_EQ(n.next_network(), (event::Network{"mapped", "203.0.113.7:40000", 40000}));
  EXPECT_EQ(n.igd.actions(),
            (std::vector<std::string>{"AddPortMapping 41000 3600", "GetExternalIPAddress", "DeletePortMapping 41000",
                                      "AddPortMapping 40000 3600", "GetExternalIPAddress"}));
  const auto snap = net_traversal::upnp_snapshot(*n.b.s.upnp);
  EXPECT_EQ(snap.port, 40000);
  EXPECT_TRUE(snap.manual);
}

TEST(HostNetwork, ARelayChangeAloneRepublishesTheRelays) {
  NetBench n;
  n.b.s.turn = signal::TurnInfo{{}, "u", "p", 60, {{"a", "A", {"turn:a.test"}}, {"b", "B", {"turn:b.test"}}}};
  n.apply("", 0, true);
  n.wait_mapped(kDefaultPort);
  const rt::Task running = n.b.s.upnp_task->task;
  n.apply("b", 0, true);
  const auto events = n.b.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::Relays>(events[0]).active, "b");
  EXPECT_FALSE(running.done());
  EXPECT_EQ(n.b.s.preferred_relay, "b");

  // An absent preferred relay reads as automatic.
  host_handle_cmd(n.b.s, cmd::SetNetwork{NetworkSettings{std::nullopt, 0, true}}, n.b.now());
  const auto again = n.b.take_events();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(std::get<event::Relays>(again[0]).active, "a");
  EXPECT_EQ(n.b.s.preferred_relay, "");
}

TEST(HostRelays, TheProductionPingMeasuresRelaysOnTheTestRelay) {
  using pontra::test::TurnServer;
  if (!TurnServer::available()) GTEST_SKIP() << "turnserver is not installed";
  const auto pki = pontra::test::TestPki::create({"127.0.0.1"}, {"localhost"});
  TurnServer turn(pki);
  pontra::test::FakeStun silent(pontra::test::FakeStun::Reply::none);
  HostBench b;
  rt::Runtime runtime;
  b.s.deps.runtime = &runtime;
  b.s.deps.ping_relay = relay_round_trip;
  b.s.turn = signal::TurnInfo{{},
                              "u",
                              "p",
                              60,
                              {{"quiet", "Quiet", {"turn:" + silent.address()}},
                               {"real", "Real", {"turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=udp"}}}};
  host_publish_relays(b.s);
  auto first = b.events.recv_for(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<event::Relays>(*first).active, "quiet") << "before any measurement, the first relay";
  auto measured = b.events.recv_for(10s);
  ASSERT_TRUE(measured);
  EXPECT_EQ(std::get<event::Relays>(*measured).active, "real") << turn.log();
  std::lock_guard lock(b.s.cells.relay_pings->mu);
  ASSERT_EQ(b.s.cells.relay_pings->value.size(), 1u);
  EXPECT_EQ(b.s.cells.relay_pings->value[0].first, "real");
}

}  // namespace
}  // namespace pontra::host
