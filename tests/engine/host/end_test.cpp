#include <gtest/gtest.h>

#include "engine/host/handlers.hpp"
#include "host_bench.hpp"

namespace pontra::host {
namespace {

using namespace std::chrono_literals;
using test::HostBench;
namespace scmd = session::session_cmd;

std::vector<std::string> describe(const std::vector<session::SessionCmd>& cmds) {
  std::vector<std::string> out;
  for (const auto& c : cmds) {
    if (auto* r = std::get_if<scmd::EndReason>(&c)) {
      out.push_back("reason " + r->reason);
    } else if (auto* b = std::get_if<scmd::Bye>(&c)) {
      out.push_back("close " + b->text);
    } else if (auto* d = std::get_if<scmd::Denied>(&c)) {
      out.push_back("denied " + d->reason);
    } else if (std::holds_alternative<scmd::Stop>(c)) {
      out.push_back("stop");
    } else {
      out.push_back("other");
    }
  }
  return out;
}

TEST(HostEnd, EveryCodeAndReasonReachesItsReceivers) {
  struct Case {
    bool reject;
    const char* code;
    const char* reason;
    const char* server;
  };
  // The pairs the host service uses; a refusal tells the server only "timeout" or "rejected".
  const Case cases[] = {
      {false, "closed", "closed", "closed"},
      {false, "rejected", "rejected", "rejected"},
      {false, "closed", "replaced", "closed"},
      {false, "revoked", "invite_revoked", "revoked"},
      {false, "closed", "revoked", "closed"},
      {false, "closed", "invite_limit", "closed"},
      {false, "closed", "idle", "closed"},
      {false, "failed", "unconfirmed", "failed"},
      {false, "timeout", "timeout", "timeout"},
      {false, "closed", "scam_reported", "closed"},
      {false, "rejected", "blocked", "rejected"},
      {false, "rejected", "reported", "rejected"},
      {true, "rejected", "rejected", "rejected"},
      {true, "invite_pin", "invite_pin", "rejected"},
      {true, "not_allowed", "not_allowed", "rejected"},
      {true, "timeout", "timeout", "timeout"},
      {true, "rejected", "reported", "rejected"},
  };
  for (const auto& c : cases) {
    HostBench b;
    auto inbox = b.add("s1", "111", c.reject ? SessionPhase(phase::AwaitConsent{}) : SessionPhase(phase::Active{}));
    if (c.reject) {
      host_reject(b.s, "s1", c.code, c.reason);
      EXPECT_EQ(describe(HostBench::drain(inbox)), std::vector<std::string>{std::string("denied ") + c.code});
      EXPECT_TRUE(b.s.host_ended_sessions.empty());
      EXPECT_EQ(HostBench::logged(), std::vector<std::string>{std::string("sesja s1 (111): odmowa - ") + c.reason});
    } else {
      host_end_session(b.s, "s1", c.code, c.reason, b.now());
      EXPECT_EQ(describe(HostBench::drain(inbox)),
                (std::vector<std::string>{std::string("reason ") + c.reason, std::string("close ") + c.code, "stop"}));
      EXPECT_EQ(b.s.host_ended_sessions.at("s1").ended_at, b.now().mono);
      EXPECT_EQ(HostBench::logged(), std::vector<std::string>{std::string("sesja s1 (111): koniec - ") + c.reason});
    }
    EXPECT_TRUE(b.s.sessions.empty());
    EXPECT_EQ(b.take_out(), (std::vector<signal::SignalOut>{signal::signal_out::Bye{"s1", c.server, {}, {}}}))
        << c.code;
    auto events = b.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<event::SessionEnded>(events[0]).reason, c.reason) << "the shell hears the reason, not the code";
  }
}

TEST(HostEnd, AHelpSessionAcceptedAtTheComputerReportsItsDuration) {
  HostBench b;
  auto inbox = b.add("s1", "111", phase::Active{});
  b.s.sessions.at("s1").accepted_at = b.now().mono;
  b.clock.advance(95700ms);
  host_end_session(b.s, "s1", "closed", "closed", b.now());
  EXPECT_EQ(b.take_out(), (std::vector<signal::SignalOut>{signal::signal_out::Bye{"s1", "closed", true, 95}}));
}

TEST(HostEnd, EndingByTheUserEndsTheDevicesRunningSessionsWithoutAWayBack) {
  HostBench b;
  auto first = b.add("a1", "111", phase::Active{});
  auto second = b.add("a2", "111", phase::Active{});
  auto waiting = b.add("a3", "111", phase::AwaitConsent{});
  auto other = b.add("b1", "222", phase::Active{});
  for (auto& [id, e] : b.s.sessions) e.granted = session::Perm{true};
  b.s.reconnect_windows["111"] = ReconnectWindow{"k", {}, {}, b.now().mono};
  b.s.reconnect_windows["222"] = ReconnectWindow{"k", {}, {}, b.now().mono};

  host_end_by_user(b.s, "a2", b.now());
  EXPECT_EQ(b.s.sessions.count("a1"), 0u);
  EXPECT_EQ(b.s.sessions.count("a2"), 0u);
  EXPECT_EQ(b.s.sessions.count("a3"), 1u) << "a session not yet running stays";
  EXPECT_EQ(b.s.sessions.count("b1"), 1u);
  EXPECT_EQ(b.s.reconnect_windows.count("111"), 0u);
  EXPECT_EQ(b.s.reconnect_windows.count("222"), 1u);
  const std::vector<std::string> ended{"reason host_ended", "reason closed", "close closed", "stop"};
  EXPECT_EQ(describe(HostBench::drain(first)), ended);
  EXPECT_EQ(describe(HostBench::drain(second)), ended);
  EXPECT_TRUE(HostBench::drain(waiting).empty());
  EXPECT_TRUE(HostBench::drain(other).empty());

  const auto out = b.take_out();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<signal::signal_out::Bye>(out[0]).session, "a2") << "the chosen session first";
  EXPECT_EQ(std::get<signal::signal_out::Bye>(out[1]).session, "a1");
  for (const auto& e : b.take_events()) EXPECT_EQ(std::get<event::SessionEnded>(e).reason, "closed");

  host_end_by_user(b.s, "gone", b.now());
  EXPECT_TRUE(b.take_out().empty());
  EXPECT_TRUE(b.take_events().empty());
}

}  // namespace
}  // namespace pontra::host
