#include <gtest/gtest.h>

#include <atomic>

#include "engine/host/handlers.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "host_bench.hpp"

namespace pontra::host {
namespace {

using namespace std::chrono_literals;
using test::HostBench;

const std::vector<signal::RelayInfo> kRelays{
    {"a", "Relay A", {"turn:a.test"}}, {"b", "Relay B", {"turn:b.test"}}, {"c", "Relay C", {"turn:c.test"}}};

TEST(HostRelays, PickPrefersTheChosenRelayThenTheFastestThenTheFirst) {
  struct Case {
    const char* what;
    std::string preferred;
    RelayPings pings;
    const char* expected;
  };
  const Case cases[] = {
      {"preferred, whatever the pings", "c", {{"a", 1ms}}, "c"},
      {"fastest", "", {{"a", 30ms}, {"b", 10ms}, {"c", 20ms}}, "b"},
      {"unknown preference falls back to the fastest", "zz", {{"c", 5ms}}, "c"},
      {"a tie goes to the earlier relay in the list", "", {{"c", 5ms}, {"b", 5ms}}, "b"},
      {"only the first measurement of a relay counts", "", {{"a", 50ms}, {"b", 20ms}, {"a", 1ms}}, "b"},
      {"no measurements", "", {}, "a"},
      {"measurements of other relays", "", {{"x", 1ms}}, "a"},
  };
  for (const auto& c : cases) {
    const auto* r = pick_relay(kRelays, c.preferred, c.pings);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->id, c.expected) << c.what;
  }
  EXPECT_EQ(pick_relay({}, "a", {{"a", 1ms}}), nullptr);
}

TEST(HostRelays, IceServersPutTheRelayEntryBeforeTheStunEntry) {
  HostBench b;
  EXPECT_EQ(host_session_ice_servers(b.s), (std::vector<session::IceServer>{{{"stun:127.0.0.1:19302"}, "", ""}}))
      << "before the first registration only the STUN entry";

  b.s.turn = signal::TurnInfo{{"turn:main.test"}, "u", "p", 60, {}};
  EXPECT_EQ(host_session_ice_servers(b.s),
            (std::vector<session::IceServer>{{{"turn:main.test"}, "u", "p"}, {{"stun:127.0.0.1:19302"}, "", ""}}))
      << "no relay to choose: the configuration's own URLs";

  b.s.turn->relays = kRelays;
  {
    std::lock_guard lock(b.s.cells.relay_pings->mu);
    b.s.cells.relay_pings->value = {{"c", 3ms}};
  }
  EXPECT_EQ(host_session_ice_servers(b.s).at(0), (session::IceServer{{"turn:c.test"}, "u", "p"}));

  b.s.turn = signal::TurnInfo{{}, "u", "p", 60, {}};
  b.s.default_ice_servers.clear();
  EXPECT_TRUE(host_session_ice_servers(b.s).empty()) << "no URLs, no entry";
}

TEST(HostRelays, PublishingMeasuresOnlyWhenThereIsAChoice) {
  rt::Runtime runtime;
  HostBench b;
  b.s.deps.runtime = &runtime;
  std::atomic<int> pinged{0};
  b.s.deps.ping_relay = [&](signal::RelayInfo r) -> rt::Awaitable<std::optional<std::chrono::milliseconds>> {
    ++pinged;
    if (r.id == "a") co_return std::nullopt;  // does not answer
    co_return r.id == "b" ? 40ms : 15ms;
  };

  host_publish_relays(b.s);
  EXPECT_TRUE(b.take_events().empty()) << "nothing before the first registration";

  b.s.turn = signal::TurnInfo{{}, "u", "p", 60, {kRelays[0]}};
  host_publish_relays(b.s);
  auto events = b.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::Relays>(events[0]).active, "a");

  b.s.turn->relays = kRelays;
  b.s.preferred_relay = "";
  host_publish_relays(b.s);
  auto first = b.events.recv_for(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<event::Relays>(*first).active, "a") << "at once, from the earlier results";
  auto measured = b.events.recv_for(5s);
  ASSERT_TRUE(measured);
  EXPECT_EQ(std::get<event::Relays>(*measured).relays, kRelays);
  EXPECT_EQ(std::get<event::Relays>(*measured).active, "c");
  {
    std::lock_guard lock(b.s.cells.relay_pings->mu);
    EXPECT_EQ(b.s.cells.relay_pings->value, (RelayPings{{"b", 40ms}, {"c", 15ms}}));
  }
  EXPECT_EQ(pinged.load(), 3) << "one relay alone is never measured";
  bool logged = false;
  for (const auto& line : HostBench::logged()) logged |= line == "przekazniki: ping [b: 40 ms, c: 15 ms]";
  EXPECT_TRUE(logged);
  runtime.stop(5s);
}

TEST(HostRelays, TheByeCarriesWholeSecondsSinceTheAuthorisation) {
  const rt::TimePoint now(1000s);
  EXPECT_EQ(bye_message("s1", "closed", now - 95700ms, now), (signal::signal_out::Bye{"s1", "closed", true, 95}));
  EXPECT_EQ(bye_message("s1", "closed", now + 2s, now), (signal::signal_out::Bye{"s1", "closed", true, 0}));
  EXPECT_EQ(bye_message("s1", "timeout", std::nullopt, now), (signal::signal_out::Bye{"s1", "timeout", {}, {}}));
}

}  // namespace
}  // namespace pontra::host
