#include "engine/host/tick.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "state_bench.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::host::test {
namespace {

namespace sc = session::session_cmd;
using Kind = IdleDecision::Kind;

int count_lines(const std::vector<pontra::test::LogRecord>& logs, std::string_view text) {
  int n = 0;
  for (const auto& r : logs) n += r.message == text;
  return n;
}

TEST(HostIdleDecision, WarnsInTheLastMinuteOrHalfOfAShortLimitAndDisconnectsAtTheLimit) {
  struct Case {
    std::chrono::nanoseconds idle;
    std::chrono::nanoseconds limit;
    bool warned;
    IdleDecision want;
  };
  const auto ten = std::chrono::nanoseconds(10min);
  const Case cases[] = {
      {540s, ten, false, {Kind::warn, 60}},      // exactly 60 s left
      {540800ms, ten, false, {Kind::warn, 60}},  // 59.2 s left rounds up
      {599999ms, ten, false, {Kind::warn, 1}},   // a millisecond left
      {539999ms, ten, false, {}},                // 60.001 s left: not yet
      {539999ms, ten, true, {Kind::clear, 0}},   // activity after a warning clears it
      {550s, ten, true, {}},                     // warned once per idle period
      {600s, ten, true, {Kind::disconnect, 0}},  // at the limit
      {601s, ten, false, {Kind::disconnect, 0}},
      {45s, std::chrono::nanoseconds(90s), false, {Kind::warn, 45}},  // a short limit warns in its second half
      {44999ms, std::chrono::nanoseconds(90s), false, {}},
      {1h, std::chrono::nanoseconds(0), true, {Kind::clear, 0}},  // the limit switched off
      {1h, std::chrono::nanoseconds(0), false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idle_decision(c.idle, c.limit, c.warned), c.want)
        << "idle " << c.idle.count() << " limit " << c.limit.count() << " warned " << c.warned;
  }
}

TEST(HostIdleDecision, SecondsSaturate) {
  EXPECT_EQ(secs_nearest(-5s), 0u);
  EXPECT_EQ(secs_up(std::chrono::nanoseconds::max()), 9223372037u);
  EXPECT_EQ(secs_nearest(2500ms), 3u);
  EXPECT_EQ(secs_up(2001ms), 3u);
}

TEST(HostTick, TheLimitWarningRoundsToTheNearestSecondAndComesOnce) {
  StateBench b;
  auto exact = b.add("a", "111", phase::Active{});
  auto early = b.add("b", "222", phase::Active{});
  auto half = b.add("c", "333", phase::Active{});
  b.at("a").limit_deadline = b.now.mono + 60s;
  b.at("b").limit_deadline = b.now.mono + 60400ms;
  b.at("c").limit_deadline = b.now.mono + 59500ms;

  host_tick(b.s, b.now);
  EXPECT_EQ(std::get<sc::SessionLimit>(*exact.try_recv()).left_secs, 60u);
  EXPECT_FALSE(early.try_recv()) << "60.4 s left is not yet within the minute";
  EXPECT_EQ(std::get<sc::SessionLimit>(*half.try_recv()).left_secs, 60u);
  const auto limits = only<event::SessionLimit>(b.take_events());
  ASSERT_EQ(limits.size(), 2u);
  EXPECT_EQ(limits[0].session, "a");
  EXPECT_EQ(limits[1].session, "c");

  b.advance(1s);
  host_tick(b.s, b.now);
  EXPECT_EQ(std::get<sc::SessionLimit>(*early.try_recv()).left_secs, 59u);
  EXPECT_FALSE(exact.try_recv()) << "one warning per limit";
  EXPECT_FALSE(half.try_recv());
  b.take_events();

  b.advance(58500ms);  // "c" reaches its deadline exactly; "a" is 500 ms short
  host_tick(b.s, b.now);
  EXPECT_EQ(b.s.sessions.count("c"), 0u);
  EXPECT_EQ(b.s.sessions.count("a"), 1u);
  EXPECT_EQ(std::get<sc::EndReason>(*half.try_recv()).reason, "invite_limit");
  EXPECT_EQ(std::get<sc::Bye>(*half.try_recv()).text, "closed");
  const auto ended = only<event::SessionEnded>(b.take_events());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, "invite_limit");
}

TEST(HostTick, AnUnusedRestartWindowIsDroppedAfter120Seconds) {
  auto& logs = pontra::test::LogCapture::get();
  pontra::test::TempDir dir;
  StateBench b;
  b.s.deps.data_dir = dir.path();
  const auto file = dir / "restart-grace.json";
  { std::ofstream(file) << R"([{"from_id":"111"}])"; }
  b.s.restart_grace_saved_at = b.now.mono - 119s;
  const char* line = "restart: komputer nie uruchomil sie ponownie - okno powrotu bez akceptacji skasowane";

  logs.take();
  host_tick(b.s, b.now);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(b.s.restart_grace_saved_at);
  EXPECT_EQ(count_lines(logs.take(), line), 0);

  b.advance(1s);
  host_tick(b.s, b.now);
  b.advance(1s);
  host_tick(b.s, b.now);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(b.s.restart_grace_saved_at);
  EXPECT_EQ(count_lines(logs.take(), line), 1);
}

TEST(HostTick, ShortLivedMapsKeepTheirBoundaryAndFutureRecords) {
  StateBench b;
  const auto t = b.now.mono;
  b.s.reconnect_windows["keep"] = ReconnectWindow{"k", std::nullopt, {}, t - 120s};
  b.s.reconnect_windows["drop"] = ReconnectWindow{"k", std::nullopt, {}, t - 120500ms};
  b.s.reconnect_windows["ahead"] = ReconnectWindow{"k", std::nullopt, {}, t + 900s};
  b.s.host_ended_sessions["keep"] = HostEndedSession{"1", t - 30s};
  b.s.host_ended_sessions["drop"] = HostEndedSession{"2", t - 30001ms};
  b.s.recent_ended["keep"] = ended_at(t - 3600s);
  b.s.recent_ended["drop"] = ended_at(t - 3601s);
  b.s.recent_ended["ahead"] = ended_at(t + 1s);
  host_tick(b.s, b.now);
  auto keys = [](const auto& m) {
    std::vector<std::string> k;
    for (const auto& [key, v] : m) k.push_back(key);
    return k;
  };
  EXPECT_EQ(keys(b.s.reconnect_windows), (std::vector<std::string>{"ahead", "keep"}));
  EXPECT_EQ(keys(b.s.host_ended_sessions), (std::vector<std::string>{"keep"}));
  EXPECT_EQ(keys(b.s.recent_ended), (std::vector<std::string>{"ahead", "keep"}));
  EXPECT_EQ(b.s.tick_count, 1u);
}

TEST(HostTick, IdleWarningClearingAndDisconnect) {
  auto& logs = pontra::test::LogCapture::get();
  StateBench b;
  b.s.idle_limit = 10min;
  auto idle = b.add("s1", "111", phase::Active{});
  auto exempt = b.add("s2", "222", phase::Active{});
  auto waiting = b.add("s3", "333", phase::AwaitConsent{});
  for (const char* id : {"s1", "s2", "s3"}) b.at(id).activity->last_ms = b.wall_ms() - 540800;
  b.at("s1").activity->idle = true;
  b.at("s3").activity->idle = true;
  b.at("s1").granted = session::Perm{.input = true};
  b.s.reconnect_windows["111"] = ReconnectWindow{"k", std::nullopt, {}, b.now.mono};

  host_tick(b.s, b.now);
  EXPECT_EQ(std::get<sc::Idle>(*idle.try_recv()).left_secs, 60u) << "59.2 s left shows as 60";
  EXPECT_FALSE(exempt.try_recv()) << "the limit applies only where the session says so";
  EXPECT_FALSE(waiting.try_recv()) << "only running sessions count";
  auto warnings = only<event::IdleWarning>(b.take_events());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].left_secs, 60u);

  b.s.idle_limit = 0s;
  host_tick(b.s, b.now);
  EXPECT_EQ(std::get<sc::Idle>(*idle.try_recv()).left_secs, std::nullopt);
  warnings = only<event::IdleWarning>(b.take_events());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].session, "s1");
  EXPECT_FALSE(warnings[0].left_secs);
  host_tick(b.s, b.now);
  EXPECT_FALSE(idle.try_recv()) << "a cleared warning is not cleared again";

  b.s.idle_limit = 10min;
  b.at("s1").activity->last_ms = b.wall_ms() - 600000;
  logs.take();
  host_tick(b.s, b.now);
  EXPECT_EQ(b.s.sessions.count("s1"), 0u);
  EXPECT_EQ(b.s.reconnect_windows.count("111"), 0u);
  EXPECT_EQ(count_lines(logs.take(), "sesja s1 (111): bezczynna przez 10 min - rozlaczam"), 1);
  EXPECT_EQ(std::get<sc::EndReason>(*idle.try_recv()).reason, "idle");
  EXPECT_EQ(std::get<sc::Bye>(*idle.try_recv()).text, "closed");
  EXPECT_EQ(only<event::SessionEnded>(b.take_events()).at(0).reason, "idle");
}

TEST(HostTick, EachStateHasItsOwnDeadlineAction) {
  StateBench b;
  auto consent = b.add("consent", "1", phase::AwaitConsent{});
  auto server = b.add("server", "2", phase::AwaitServer{});
  auto hello = b.add("hello", "3", phase::AwaitHello{});
  auto running = b.add("running", "4", phase::Active{});
  auto later = b.add("later", "5", phase::AwaitHello{});
  for (const char* id : {"consent", "server", "hello", "running"}) b.at(id).deadline = b.now.mono;
  b.at("later").deadline = b.now.mono + 1ms;
  host_tick(b.s, b.now);

  EXPECT_EQ(b.s.sessions.size(), 1u);
  EXPECT_EQ(b.s.sessions.count("later"), 1u);
  EXPECT_FALSE(later.try_recv());
  EXPECT_EQ(std::get<sc::Denied>(*consent.try_recv()).reason, "timeout");
  EXPECT_EQ(std::get<sc::EndReason>(*server.try_recv()).reason, "unconfirmed");
  EXPECT_EQ(std::get<sc::Bye>(*server.try_recv()).text, "failed");
  for (auto* inbox : {&hello, &running}) {
    EXPECT_EQ(std::get<sc::EndReason>(*inbox->try_recv()).reason, "timeout");
    EXPECT_EQ(std::get<sc::Bye>(*inbox->try_recv()).text, "timeout");
  }
  std::map<std::string, std::string> server_said;
  for (const auto& bye : only<signal::signal_out::Bye>(b.take_out())) server_said[bye.session] = bye.reason;
  EXPECT_EQ(server_said,
            (std::map<std::string, std::string>{
                {"consent", "timeout"}, {"hello", "timeout"}, {"running", "timeout"}, {"server", "failed"}}));
}

// Needs the stored session passes of the merged host service.
TEST(HostTick, PassesOfRunningUninvitedSessionsAreRefreshedEvery60Ticks) {
  pontra::test::TempDir dir;
  StateBench b;
  b.s.passes_path = dir / "session-passes.json";
  const std::string perm =
      R"({"input":true,"clipboard":false,"files":false,"files_from_host":false,"audio":false,"restart":false,)"
      R"("diag":false,"recording":false,"modules":false,"draw":false,"files_browse":false})";
  auto write = [&] {
    std::ofstream(*b.s.passes_path) << R"({"111":{"key":"k1","perm":)" << perm
                                    << R"(,"last":5},"222":{"key":"k2","perm":)" << perm << R"(,"last":5}})";
  };
  write();
  b.add("plain", "111", phase::Active{});
  b.add("invited", "222", phase::Active{});
  b.at("invited").via_invite = invite();
  auto last_of = [&](const char* id) {
    std::ifstream in(*b.s.passes_path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto v = json::parse(text);
    return v->find(id)->find("last")->as_u64();
  };
  for (int i = 0; i < 59; ++i) host_tick(b.s, b.now);
  EXPECT_EQ(last_of("111"), 5u);
  host_tick(b.s, b.now);
  EXPECT_EQ(last_of("111"), 1700000000u);
  EXPECT_EQ(last_of("222"), 5u) << "invited sessions keep no pass";
  write();
  for (int i = 0; i < 60; ++i) host_tick(b.s, b.now);
  EXPECT_EQ(last_of("111"), 1700000000u) << "tick 120";
}

}  // namespace
}  // namespace pontra::host::test
