#include "engine/host/handlers.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/host/service.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::host {
namespace {

using namespace std::chrono_literals;

// A host state with its outward channels, driven by hand.
struct Bench {
  Bench() {
    auto [etx, erx] = rt::Channel<HostEvent>();
    s.events = std::move(etx);
    events = std::move(erx);
    auto [otx, orx] = rt::Channel<signal::SignalOut>();
    s.signal_tx = std::move(otx);
    out = std::move(orx);
  }
  rt::Receiver<session::SessionCmd> add(std::string id, std::string from_id, SessionPhase phase) {
    auto [tx, rx] = rt::Channel<session::SessionCmd>();
    SessionEntry e;
    e.from_id = std::move(from_id);
    e.state = std::move(phase);
    e.cmd = std::move(tx);
    s.sessions.emplace(std::move(id), std::move(e));
    return std::move(rx);
  }
  Now now{rt::TimePoint(1000s), util::Clock::wall_time_point(1700000000s)};
  HostState s;
  rt::Receiver<HostEvent> events;
  rt::Receiver<signal::SignalOut> out;
};

TEST(HostEnd, EndingTellsTheSessionTheServerAndTheShell) {
  Bench b;
  auto inbox = b.add("s1", "111", phase::Active{});
  b.s.sessions.at("s1").accepted_at = b.now.mono - 95700ms;
  host_end_session(b.s, "s1", "rejected", "scam_reported", b.now);

  EXPECT_TRUE(b.s.sessions.empty());
  ASSERT_EQ(b.s.host_ended_sessions.count("s1"), 1u);
  EXPECT_EQ(b.s.host_ended_sessions.at("s1").from_id, "111");
  EXPECT_EQ(std::get<session::session_cmd::EndReason>(*inbox.try_recv()).reason, "scam_reported");
  EXPECT_EQ(std::get<session::session_cmd::Bye>(*inbox.try_recv()).text, "rejected");
  EXPECT_TRUE(std::holds_alternative<session::session_cmd::Stop>(*inbox.try_recv()));
  const auto bye = std::get<signal::signal_out::Bye>(*b.out.try_recv());
  EXPECT_EQ(bye, (signal::signal_out::Bye{"s1", "rejected", true, 95}));
  const auto ended = std::get<event::SessionEnded>(*b.events.try_recv());
  EXPECT_EQ(ended.session, "s1");
  EXPECT_EQ(ended.reason, "scam_reported");
}

TEST(HostEnd, UnknownSessionsAndGoneReceiversChangeNothingElse) {
  Bench b;
  host_end_session(b.s, "nope", "closed", "closed", b.now);
  host_reject(b.s, "nope", "timeout", "timeout");
  EXPECT_FALSE(b.out.try_recv());
  EXPECT_FALSE(b.events.try_recv());
  EXPECT_TRUE(b.s.host_ended_sessions.empty());

  { auto gone = b.add("s2", "222", phase::AwaitHello{}); }
  host_end_session(b.s, "s2", "closed", "closed", b.now);
  EXPECT_EQ(std::get<signal::signal_out::Bye>(*b.out.try_recv()), (signal::signal_out::Bye{"s2", "closed", {}, {}}));
  EXPECT_TRUE(b.events.try_recv().has_value());
  host_end_session(b.s, "s2", "closed", "closed", b.now);
  EXPECT_FALSE(b.out.try_recv()) << "a session ends once";
}

TEST(HostEnd, RefusalSaysTimeoutOrRejectedToTheServer) {
  struct Case {
    const char* code;
    const char* server;
  };
  for (const Case c : {Case{"timeout", "timeout"}, Case{"invite_pin", "rejected"}, Case{"rejected", "rejected"}}) {
    Bench b;
    auto inbox = b.add("s1", "111", phase::AwaitConsent{});
    host_reject(b.s, "s1", c.code, c.code);
    EXPECT_EQ(std::get<session::session_cmd::Denied>(*inbox.try_recv()).reason, c.code);
    EXPECT_FALSE(inbox.try_recv()) << "no end reason and no stop for a refusal";
    EXPECT_EQ(std::get<signal::signal_out::Bye>(*b.out.try_recv()), (signal::signal_out::Bye{"s1", c.server, {}, {}}));
    EXPECT_EQ(std::get<event::SessionEnded>(*b.events.try_recv()).reason, c.code);
    EXPECT_TRUE(b.s.host_ended_sessions.empty());
  }
}

TEST(HostPrepare, LoadsTheBlockedListAndKeepsItsPathWhenTheFileIsMissing) {
  pontra::test::TempDir dir;
  Bench b;
  b.s.deps.data_dir = dir.path();
  HostStartArgs args;
  args.device_key = "k";
  host_prepare(b.s, args);
  EXPECT_TRUE(b.s.blocked.devices.empty());
  EXPECT_EQ(b.s.blocked.path, dir / "blocked-devices.json");
  EXPECT_EQ(b.s.journal_dir, dir / "journal");

  {
    std::ofstream(dir / "blocked-devices.json")
        << R"([{"from_id":"111","name":"a","alias":null,"since":1},{"from_id":"222","name":"b","alias":null,"since":2},)"
           R"({"from_id":"111","name":"later","alias":"z","acct":"t1","since":3}])";
  }
  Bench c;
  c.s.deps.data_dir = dir.path();
  host_prepare(c.s, args);
  ASSERT_EQ(c.s.blocked.devices.size(), 2u);
  EXPECT_EQ(c.s.blocked.devices.at("111").name, "later");
  EXPECT_EQ(c.s.blocked.devices.at("222").name, "b");

  { std::ofstream(dir / "blocked-devices.json") << "[{"; }
  Bench d;
  d.s.deps.data_dir = dir.path();
  host_prepare(d.s, args);
  EXPECT_TRUE(d.s.blocked.devices.empty());
  EXPECT_EQ(d.s.blocked.path, dir / "blocked-devices.json");
}

TEST(HostPrepare, AMalformedPasswordHashLeavesUnattendedAccessOff) {
  auto& logs = pontra::test::LogCapture::get();
  logs.take();
  Bench b;
  HostStartArgs args;
  args.password_hash = "plain-text-not-a-hash";
  host_prepare(b.s, args);
  EXPECT_FALSE(b.s.unattended.hash.has_value());
  bool warned = false;
  for (const auto& r : logs.take()) {
    warned |= r.message == "nieprawidlowy hash hasla nienadzorowanego - dostep nienadzorowany wylaczony";
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(b.s.identity_pub.size(), 43u) << "without a data folder the key is temporary";
  EXPECT_FALSE(b.s.journal_dir.has_value());
  EXPECT_FALSE(b.s.blocked.path.has_value());
}

TEST(HostPrepare, TheUpnpPortStaysInItsRange) {
  for (const char* key : {"", "a", "device-key-for-tests", "another"}) {
    const auto port = upnp_external_port(key);
    EXPECT_GE(port, 20000);
    EXPECT_LE(port, 59999);
  }
  EXPECT_EQ(upnp_external_port("a"), upnp_external_port("a"));

  // The port is derived, never stored, so its derivation must not drift between versions. Values computed outside
  // the code (sha256sum), with the first two digest bytes on both sides of 39999.
  struct Case {
    const char* key;
    std::uint16_t port;
  };
  for (const Case c : {Case{"a", 59774}, Case{"another", 20071}, Case{"b", 27460}, Case{"c", 39934}}) {
    EXPECT_EQ(upnp_external_port(c.key), c.port) << c.key;
  }
}

TEST(HostCommands, SetPasswordStoresAHashAndAnEmptyTextClearsIt) {
  Bench b;
  host_handle_cmd(b.s, cmd::SetPassword{"secret"}, b.now);
  ASSERT_TRUE(b.s.unattended.hash.has_value());
  EXPECT_EQ(b.s.unattended.hash->find("secret"), std::string::npos);
  host_handle_cmd(b.s, cmd::SetPassword{""}, b.now);
  EXPECT_FALSE(b.s.unattended.hash.has_value());
  host_handle_cmd(b.s, cmd::SetPassword{"again"}, b.now);
  host_handle_cmd(b.s, cmd::SetPassword{std::nullopt}, b.now);
  EXPECT_FALSE(b.s.unattended.hash.has_value());
}

}  // namespace
}  // namespace pontra::host
