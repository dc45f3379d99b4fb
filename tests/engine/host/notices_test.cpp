#include <gtest/gtest.h>

#include "admission_bench.hpp"
#include "support/log_capture.hpp"

namespace pontra::host::test {
namespace {

namespace sc = session::session_cmd;
namespace si = signal::signal_in;

// A running session of viewer "111" that was authorised with input, with a pass on disk.
struct ByeBench : Bench {
  ByeBench() {
    s.passes_path = dir / "session-passes.json";
    PassMap passes;
    passes["111"] = Pass{"key-111", {}, kWallStart - 100, std::nullopt};
    (void)write_plain(*s.passes_path, pass_map_json(passes));
    auto& e = add("s1", "111", phase::Active{});
    e.granted = session::Perm{true};
    e.owner_basis = "basis";
  }
};

TEST(HostNotices, RelayedSignallingReachesItsSession) {
  Bench b;
  b.add("s1", "111");
  on_signal_msg(b.s, si::Signal{"s1", json::Value("offer")}, b.now);
  on_signal_msg(b.s, si::Signal{"other", json::Value("lost")}, b.now);
  const auto sig = one_of_kind<sc::Signal>(b.cmds("s1"));
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->data, json::Value("offer"));
}

TEST(HostNotices, ViewerByeEndsTheSessionAndLeavesAReconnectWindow) {
  ByeBench b;
  b.advance(50s);
  on_signal_msg(b.s, si::Bye{"s1", ""}, b.now);
  EXPECT_FALSE(b.s.sessions.count("s1"));
  const auto cmds = b.cmds("s1");
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(std::get<sc::EndReason>(cmds[0]).reason, "viewer_ended");
  EXPECT_TRUE(std::holds_alternative<sc::Stop>(cmds[1]));
  EXPECT_EQ(one_of_kind<event::SessionEnded>(b.all_events())->reason, "closed");
  EXPECT_TRUE(b.sent().empty()) << "no bye goes back to the server";

  ASSERT_EQ(b.s.reconnect_windows.count("111"), 1u);
  const auto& w = b.s.reconnect_windows.at("111");
  EXPECT_EQ(w.key, "key-111");
  EXPECT_EQ(w.owner_basis, "basis");
  EXPECT_EQ(w.perm, session::Perm{true});
  EXPECT_EQ(w.since, b.now.mono);
  EXPECT_EQ(read_pass_map(*b.s.passes_path).value_or(PassMap{}).at("111").last, b.unix()) << "the pass is refreshed";
  EXPECT_EQ(b.s.recent_ended.count("s1"), 1u);
}

TEST(HostNotices, RevokingByeDeletesPassAndWindow) {
  for (const char* reason : {"revoked", "disconnect"}) {
    SCOPED_TRACE(reason);
    ByeBench b;
    b.s.reconnect_windows["111"] = ReconnectWindow{};
    on_signal_msg(b.s, si::Bye{"s1", reason}, b.now);
    EXPECT_FALSE(b.s.reconnect_windows.count("111"));
    EXPECT_TRUE(read_pass_map(*b.s.passes_path).value_or(PassMap{}).empty());
    EXPECT_EQ(one_of_kind<event::SessionEnded>(b.all_events())->reason, reason);
  }
}

TEST(HostNotices, InvitationSessionLeavesNoWindow) {
  ByeBench b;
  b.s.sessions.at("s1").via_invite = signal::Invite{};
  on_signal_msg(b.s, si::Bye{"s1", "closed"}, b.now);
  EXPECT_TRUE(b.s.reconnect_windows.empty());
  EXPECT_EQ(read_pass_map(*b.s.passes_path).value_or(PassMap{}).at("111").last, kWallStart - 100);
}

TEST(HostNotices, LateRevokingByeCountsForThirtySeconds) {
  struct Case {
    rt::Duration after;
    const char* reason;
    bool deleted;
  };
  for (const auto& c : std::vector<Case>{{30s, "revoked", true}, {30500ms, "revoked", false}, {10s, "closed", false}}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.after).count());
    ByeBench b;
    b.s.sessions.clear();
    b.s.host_ended_sessions["s1"] = HostEndedSession{"111", b.now.mono};
    b.s.reconnect_windows["111"] = ReconnectWindow{};
    b.advance(c.after);
    on_signal_msg(b.s, si::Bye{"s1", c.reason}, b.now);
    EXPECT_EQ(read_pass_map(*b.s.passes_path).value_or(PassMap{}).empty(), c.deleted);
    EXPECT_EQ(b.s.reconnect_windows.empty(), c.deleted);
    EXPECT_TRUE(b.all_events().empty());
  }
}

TEST(HostNotices, ByeReturnsTheHelpTicketOfAnUnconfirmedSession) {
  for (bool expired : {false, true}) {
    Bench b;
    auto& e = b.add("s1", "111", phase::AwaitServer{session::Perm{true}, false});
    e.help_ticket = HelpTicketUse{"REQ-1", expired ? b.unix() : b.unix() + 60};
    on_signal_msg(b.s, si::Bye{"s1", ""}, b.now);
    EXPECT_EQ(b.s.help_tickets.count("REQ-1"), expired ? 0u : 1u);
  }
}

TEST(HostNotices, EndedSessionsAreKeptAnHourAndAtMostThirtyTwo) {
  Bench b;
  SessionEntry e;
  e.from_id = "111";
  host_remember_ended(b.s, "old", e, b.now);
  b.advance(1s);
  host_remember_ended(b.s, "older-by-one", e, b.now);
  b.advance(3599s);
  host_remember_ended(b.s, "x", e, b.now);
  EXPECT_EQ(b.s.recent_ended.count("old"), 1u) << "exactly an hour stays";
  b.advance(1s);
  host_remember_ended(b.s, "y", e, b.now);
  EXPECT_EQ(b.s.recent_ended.count("old"), 0u);
  EXPECT_EQ(b.s.recent_ended.count("older-by-one"), 1u);

  b.s.recent_ended.clear();
  for (int i = 0; i < 33; ++i) {
    b.advance(1s);
    host_remember_ended(b.s, "e" + std::to_string(i), e, b.now);
  }
  EXPECT_EQ(b.s.recent_ended.size(), 32u);
  EXPECT_EQ(b.s.recent_ended.count("e0"), 0u);
  EXPECT_EQ(b.s.recent_ended.count("e32"), 1u);
}

TEST(HostNotices, ServerErrorReachesTheShell) {
  Bench b;
  on_signal_msg(b.s, si::Error{"bad_key", "nope"}, b.now);
  const auto err = one_of_kind<event::SignalError>(b.all_events());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, "bad_key");
  EXPECT_EQ(err->msg, "nope");
}

TEST(HostNotices, NoticesAreValidatedBeforeTheShellHearsThem) {
  auto& logs = pontra::test::LogCapture::get();
  struct Case {
    signal::SignalIn message;
    bool valid;
  };
  const std::string polish_excerpt = [] {
    std::string t;
    for (int i = 0; i < 500; ++i) t += "\xc5\x82";  // "ł", two bytes each
    return t;
  }();
  const std::vector<Case> cases = {
      {si::UpdateAvailable{"1.2.3-rc.1+build"}, true},
      {si::UpdateAvailable{"v1.2"}, false},
      {si::UpdateAvailable{""}, false},
      {si::UpdateAvailable{std::string(33, '1')}, false},
      {si::UpdateAvailable{"1.2 beta"}, false},
      {si::HelpRequest{std::string(64, 'a'), "network", polish_excerpt}, true},
      {si::HelpRequest{std::string(65, 'a'), "", ""}, false},
      {si::HelpRequest{"id", "Network", ""}, false},
      {si::SupportRequest{"id_1", "123456789", std::string(70, 'n')}, true},
      {si::SupportRequest{"id", "12345", ""}, false},
      {si::SupportRequest{"id", "1234567890123", ""}, false},
      {si::SupportRequest{"id", "12345a789", ""}, false},
  };
  for (const auto& c : cases) {
    Bench b;
    (void)logs.take();
    std::visit([&](auto m) { on_signal_msg(b.s, std::move(m), b.now); }, c.message);
    const auto events = b.all_events();
    EXPECT_EQ(events.size(), c.valid ? 1u : 0u) << c.message.index();
    bool warned = false;
    for (const auto& r : logs.take()) warned |= r.level == log::Level::warn && r.message.ends_with("- pomijam");
    EXPECT_EQ(warned, !c.valid);
    if (auto help = one_of_kind<event::HelpRequest>(events)) {
      EXPECT_EQ(help->excerpt, polish_excerpt.substr(0, 400));
    }
    if (auto support = one_of_kind<event::SupportRequest>(events)) {
      EXPECT_EQ(support->name, std::string(64, 'n'));
    }
  }
}

}  // namespace
}  // namespace pontra::host::test
