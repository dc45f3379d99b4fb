// The bound on incoming requests that wait for their viewer's hello or for the consent at the computer, driven
// through the host's own handlers: requests, hellos, the answers at the computer, the viewer's bye and the tick.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "engine/host/handlers.hpp"
#include "host_bench.hpp"

namespace pontra::host::limit_test {
namespace {

using namespace std::chrono_literals;
using test::HostBench;

void incoming(HostBench& b, const std::string& session, const std::string& from_id) {
  signal::signal_in::Incoming m;
  m.session = session;
  m.from_id = from_id;
  m.from_name = "Technik " + from_id;
  host_on_signal(b.s, signal::signal_event::Message{std::move(m)}, b.now());
}

void hello(HostBench& b, const std::string& session) {
  host_on_session_msg(b.s, session::to_host::Hello{session, "ofp", "afp", "w-" + session, std::nullopt, false},
                      b.now());
}

// The sessions the server was told were busy, in order.
std::vector<std::string> busy(HostBench& b) {
  std::vector<std::string> out;
  for (const auto& m : b.take_out()) {
    if (const auto* bye = std::get_if<signal::signal_out::Bye>(&m); bye && bye->reason == "busy") {
      EXPECT_FALSE(bye->authorized);
      out.push_back(bye->session);
    }
  }
  return out;
}

std::size_t questions(HostBench& b) {
  std::size_t n = 0;
  for (const auto& e : b.take_events()) n += std::holds_alternative<event::IncomingRequest>(e);
  return n;
}

bool has_line(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(HostRequestLimit, FiveFastRequestsPutFourQuestionsAndTheFifthIsBusy) {
  HostBench b;
  for (int i = 1; i <= 5; ++i) incoming(b, "s" + std::to_string(i), "11" + std::to_string(i));
  for (int i = 1; i <= 5; ++i) hello(b, "s" + std::to_string(i));

  EXPECT_EQ(questions(b), 4u);
  EXPECT_EQ(busy(b), std::vector<std::string>{"s5"});
  EXPECT_EQ(b.spawned.size(), 4u) << "a busy request starts no session task";
  EXPECT_FALSE(b.s.sessions.contains("s5"));
  EXPECT_TRUE(has_line(HostBench::logged(), "sesja s5: polaczenie od 115 (Technik 115) - zajete, czeka 4 prosb"));
}

TEST(HostRequestLimit, ASecondRequestFromTheSameCallerIsBusyWhileTheFirstWaits) {
  HostBench b;
  incoming(b, "s1", "111");
  incoming(b, "s2", "111");  // the first still waits for its hello
  hello(b, "s1");
  incoming(b, "s3", "111");  // the first waits for the consent
  incoming(b, "s4", "222");  // another caller is let through
  EXPECT_EQ(busy(b), (std::vector<std::string>{"s2", "s3"}));
  EXPECT_TRUE(has_line(HostBench::logged(),
                       "sesja s2: polaczenie od 111 (Technik 111) - zajete, poprzednia prosba tego urzadzenia czeka"));
  EXPECT_TRUE(b.s.sessions.contains("s4"));

  // Once admitted the first session no longer holds the caller's place.
  host_handle_cmd(b.s, cmd::Accept{"s1", session::Perm{}}, b.now());
  ASSERT_TRUE(b.s.sessions.at("s1").active());
  incoming(b, "s5", "111");
  EXPECT_TRUE(busy(b).empty());
  EXPECT_TRUE(b.s.sessions.contains("s5"));
}

TEST(HostRequestLimit, APlaceFreesWhenAWaitingSessionIsAdmittedRefusedOrEnds) {
  struct Case {
    const char* what;
    std::string session;  // s1 waits for its hello, s2 to s4 for the consent
    std::function<void(HostBench&)> act;
  };
  const Case cases[] = {
      {"admitted", "s2",
       [](HostBench& b) {
         host_handle_cmd(b.s, cmd::Accept{"s2", session::Perm{}}, b.now());
       }},
      {"refused", "s2", [](HostBench& b) { host_handle_cmd(b.s, cmd::Reject{"s2"}, b.now()); }},
      {"viewer left", "s3",
       [](HostBench& b) {
         host_on_signal(b.s, signal::signal_event::Message{signal::signal_in::Bye{"s3", "closed"}}, b.now());
       }},
      {"no hello in time", "s1",
       [](HostBench& b) {
         b.clock.advance(31s);
         host_tick(b.s, b.now());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostBench b;
    for (int i = 1; i <= 4; ++i) incoming(b, "s" + std::to_string(i), "11" + std::to_string(i));
    for (int i = 2; i <= 4; ++i) hello(b, "s" + std::to_string(i));
    incoming(b, "s5", "115");
    EXPECT_EQ(busy(b), std::vector<std::string>{"s5"});

    c.act(b);
    const auto it = b.s.sessions.find(c.session);
    EXPECT_TRUE(it == b.s.sessions.end() || it->second.active());
    b.take_out();
    incoming(b, "s6", "115");
    incoming(b, "s7", "117");
    EXPECT_EQ(busy(b), std::vector<std::string>{"s7"}) << "one place freed, and only one";
    EXPECT_TRUE(b.s.sessions.contains("s6"));
  }
}

TEST(HostRequestLimit, ABlockedDeviceIsRefusedAsBlockedAndAKnownSessionIsStillDroppedWhenFull) {
  HostBench b;
  for (int i = 1; i <= 4; ++i) incoming(b, "s" + std::to_string(i), "11" + std::to_string(i));
  b.take_events();
  b.s.blocked.devices["555"] = blocked::BlockedDevice{"555", "x", {}, {}, 1};
  incoming(b, "s9", "555");
  incoming(b, "s1", "111");
  const auto out = b.take_out();
  EXPECT_EQ(out, (std::vector<signal::SignalOut>{signal::signal_out::Bye{"s9", "rejected", {}, {}}}));
  const auto events = b.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::BlockedAttempt>(events[0]));
}

}  // namespace
}  // namespace pontra::host::limit_test
