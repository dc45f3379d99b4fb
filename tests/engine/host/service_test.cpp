#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "host_harness.hpp"
#include "support/log_capture.hpp"

namespace pontra::host::test {
namespace {

const event::SessionEnded* as_ended(const std::optional<HostEvent>& e) {
  return e ? std::get_if<event::SessionEnded>(&*e) : nullptr;
}

// The stored password hash after each input, with repeats folded.
class HashTrail {
 public:
  void watch(HostHarness& h) {
    h.deps.after_input = [this](HostState& s) {
      std::lock_guard lock(mu_);
      if (trail_.empty() || trail_.back() != s.unattended.hash) trail_.push_back(s.unattended.hash);
    };
  }
  std::vector<std::optional<std::string>> take() {
    std::lock_guard lock(mu_);
    auto t = trail_;
    if (!t.empty() && !t.front()) t.erase(t.begin());
    return t;
  }

 private:
  std::mutex mu_;
  std::vector<std::optional<std::string>> trail_;
};

TEST(HostHandleFinanceList, TheListGoesOutWhenTheCheckPassesOrFindsItOldAndTheAnswerIsTheChecks) {
  struct Case {
    Result<std::uint64_t> check;
    bool sent;
  };
  const Case cases[] = {
      {std::uint64_t{7}, true}, {fail(std::string("old")), true}, {fail(std::string("bad_sig")), false}};
  for (const Case& c : cases) {
    auto [tx, rx] = rt::Channel<HostCmd>();
    auto [stop_tx, stop_rx] = rt::Watch<bool>(false);
    const HostHandle handle(std::move(tx), std::move(stop_rx), std::make_shared<session::ServiceCell>());
    std::optional<cmd::SetFinanceList> checked;
    const auto answer = handle.set_finance_list({"payload", "sig", "kid"}, [&](const cmd::SetFinanceList& l) {
      checked = l;
      return c.check;
    });
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->list, "payload");
    EXPECT_EQ(answer.has_value(), c.check.has_value());
    if (answer) {
      EXPECT_EQ(*answer, *c.check);
    } else {
      EXPECT_EQ(answer.error().message, c.check.error().message);
    }
    auto out = rx.try_recv();
    ASSERT_EQ(out.has_value(), c.sent);
    if (out) {
      const auto& list = std::get<cmd::SetFinanceList>(static_cast<HostCmdVariant&>(*out));
      EXPECT_EQ(list.sig, "sig");
      EXPECT_EQ(list.key, "kid");
    }
  }
}

TEST(HostService, CommandsSentRightAfterStartAreAppliedInOrderOnceStartedUp) {
  std::atomic<bool> started{false};
  HashTrail trail;
  std::atomic<bool> applied_before_start{false};
  HostHarness h;
  h.deps.after_start = [&](HostState&) { started = true; };
  trail.watch(h);
  auto inner = h.deps.after_input;
  h.deps.after_input = [&, inner](HostState& s) {
    if (!started) applied_before_start = true;
    inner(s);
  };
  h.start();
  h.handle().send(cmd::SetPassword{"first"});
  h.handle().send(cmd::SetPassword{std::nullopt});
  h.handle().send(cmd::SetPassword{"second"});
  h.settle();

  const auto t = trail.take();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_TRUE(t[0].has_value());
  EXPECT_FALSE(t[1].has_value());
  ASSERT_TRUE(t[2].has_value());
  EXPECT_NE(*t[0], *t[2]);
  EXPECT_FALSE(applied_before_start);
}

TEST(HostService, NestedSyncAppliesTheCommandOnceAndAnswersBothReplies) {
  HashTrail trail;
  HostHarness h;
  trail.watch(h);
  h.start();

  auto [inner_tx, inner_rx] = rt::Oneshot<Ok>();
  auto outer = h.handle().run_sync(cmd::Sync{std::make_unique<HostCmd>(cmd::SetPassword{"pw"}), std::move(inner_tx)});
  EXPECT_TRUE(outer.wait_for(10s).has_value());
  EXPECT_TRUE(inner_rx.wait_for(10s).has_value());
  h.settle();  // the replies go out inside the handling, the trail is written after it
  EXPECT_EQ(trail.take().size(), 1u) << "a second application would store a hash with a new salt";
}

TEST(HostService, SyncOfACommandWithItsOwnReplyAnswersBoth) {
  HostHarness h;
  h.start();
  auto [tx, rx] = rt::Oneshot<Result<void>>();
  auto done = h.handle().run_sync(cmd::UnsupportedRequest{"a", "b", std::move(tx)});
  EXPECT_TRUE(done.wait_for(10s).has_value());
  auto answer = rx.wait_for(10s);
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().message, "unsupported");
}

TEST(HostService, NetworkSettingsWithoutUpnpSayOffAndTheLoopGoesOn) {
  HostHarness h;
  h.start();
  auto done = h.handle().run_sync(cmd::SetNetwork{});
  EXPECT_TRUE(done.wait_for(10s).has_value());
  const auto off = wait_event<event::Network>(h);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, (event::Network{"off", std::nullopt, 0}));
  auto windows = h.handle().list_windows();
  auto listed = windows.wait_for(10s);
  ASSERT_TRUE(listed.has_value()) << "the loop still serves commands";
  EXPECT_TRUE(listed->empty()) << "the harness's platform lists no windows";
}

TEST(HostService, AfterShutdownAReplyIsClosedAtOnce) {
  HostHarness h;
  h.start();
  ASSERT_TRUE(h.shutdown());
  auto late = h.handle().identity_pub();
  EXPECT_TRUE(late.closed());
  EXPECT_FALSE(h.handle().send(cmd::SetKeepAwake{true}));
}

TEST(HostService, TheDefaultIceServerListIsTheStunEntryUnlessTheCallerNamesOne) {
  for (const auto& given : {std::vector<std::string>{}, std::vector<std::string>{"stun:127.0.0.1:3478"}}) {
    std::promise<std::vector<std::string>> servers;
    HostHarness h;
    h.deps.default_ice_servers = given;
    h.deps.after_start = [&](HostState& s) { servers.set_value(s.default_ice_servers); };
    h.start();
    const auto expected = given.empty() ? std::vector<std::string>{std::string(kDefaultStunServer)} : given;
    EXPECT_EQ(servers.get_future().get(), expected);
  }
}

TEST(HostService, MissingPermissionsAreReportedInOrderAtStart) {
  HostHarness h;
  h.deps.platform.missing_permissions = [] { return std::vector<std::string>{"screen_recording", "accessibility"}; };
  h.start();
  for (const char* kind : {"screen_recording", "accessibility"}) {
    auto e = h.next_event();
    ASSERT_TRUE(e && std::holds_alternative<event::PermissionMissing>(*e));
    EXPECT_EQ(std::get<event::PermissionMissing>(*e).kind, kind);
  }
}

// Three sessions in different states; the stop ends each with "closed" before it says it has stopped.
TEST(HostService, ShutdownEndsEverySessionBeforeTheStopNotification) {
  HostHarness h;
  h.deps.after_start = [&](HostState& s) {
    s.sessions.emplace("s1", h.add_session_entry("111", phase::Active{}));
    s.sessions.emplace("s2", h.add_session_entry("222", phase::AwaitHello{}));
    s.sessions.emplace("s3", h.add_session_entry("333", phase::AwaitConsent{}));
  };
  h.start();
  h.settle();
  ASSERT_TRUE(h.shutdown());

  std::set<std::string> ended;
  for (int i = 0; i < 3; ++i) {
    auto e = h.events().try_recv();  // already queued when the stop notification came
    const auto* end = as_ended(e);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->reason, "closed");
    ended.insert(end->session);
  }
  EXPECT_EQ(ended, (std::set<std::string>{"s1", "s2", "s3"}));
  h.drop_handle();
  EXPECT_EQ(h.next_event(2s), std::nullopt);
  EXPECT_TRUE(h.events().closed()) << "the host's sender went with its state";

  for (auto& inbox : h.session_inboxes()) {
    // The guards may update a session still running while the others end; the end itself comes in this order.
    std::vector<session::SessionCmd> ending;
    while (auto c = inbox.try_recv()) {
      if (std::holds_alternative<session::session_cmd::EndReason>(*c) ||
          std::holds_alternative<session::session_cmd::Bye>(*c) ||
          std::holds_alternative<session::session_cmd::Stop>(*c))
        ending.push_back(std::move(*c));
    }
    ASSERT_EQ(ending.size(), 3u);
    EXPECT_EQ(std::get<session::session_cmd::EndReason>(ending[0]).reason, "closed");
    EXPECT_EQ(std::get<session::session_cmd::Bye>(ending[1]).text, "closed");
    EXPECT_TRUE(std::holds_alternative<session::session_cmd::Stop>(ending[2]));
    EXPECT_TRUE(inbox.closed()) << "the record and its sender are gone";
  }
  const auto sent = h.signal_sent();
  ASSERT_EQ(sent.size(), 3u) << "each bye is queued before the signalling client is told to stop";
  for (const auto& m : sent) {
    const auto& bye = std::get<signal::signal_out::Bye>(m);
    EXPECT_EQ(bye.reason, "closed");
    EXPECT_FALSE(bye.authorized.has_value());
  }
}

TEST(HostService, TheStopNeverLocksTheComputer) {
  HostHarness h;
  h.plan_lock_after_session();
  auto& logs = pontra::test::LogCapture::get();
  logs.take();
  h.start();
  h.settle();
  ASSERT_TRUE(h.shutdown());
  h.drop_handle();
  EXPECT_EQ(h.power_calls.load(), 0);
  for (const auto& r : logs.take()) EXPECT_EQ(r.message.find("blokad"), std::string::npos) << r.message;
}

TEST(HostService, DroppingEveryHandleStopsLikeShutdown) {
  HostHarness h;
  h.deps.after_start = [&](HostState& s) { s.sessions.emplace("s1", h.add_session_entry("111", phase::Active{})); };
  h.start();
  h.settle();
  auto stopped = h.handle().stopped_watch();
  std::optional<HostHandle> clone(h.handle());
  h.drop_handle();
  EXPECT_EQ(as_ended(h.next_event(200ms)), nullptr) << "a clone still keeps the service running";

  clone.reset();
  while (!stopped.get() && stopped.wait_changed_for(10s)) {
  }
  EXPECT_TRUE(stopped.get());
  const auto e = h.next_event();
  const auto* end = as_ended(e);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->session, "s1");
  EXPECT_EQ(end->reason, "closed");
}

TEST(HostService, StopLimitsHoldWhenTasksNeverEnd) {
  std::optional<rt::WatchReceiver<bool>> upnp_stop;
  HostHarness h;
  h.signal_never_ends = true;
  h.deps.stop_limits = StopLimits{10ms, 300ms, 200ms};
  h.deps.after_start = [&](HostState& s) {
    auto [tx, rx] = rt::Watch<bool>(false);
    upnp_stop.emplace(std::move(rx));
    s.upnp_task.emplace(UpnpTask{std::move(tx), h.never_ending_task()});
  };
  h.start();
  h.settle();
  const auto begun = rt::SteadyClock::now();
  ASSERT_TRUE(h.shutdown(10s));
  EXPECT_GE(rt::SteadyClock::now() - begun, 500ms) << "both waits ran to their limits";
  ASSERT_TRUE(upnp_stop);
  EXPECT_TRUE(upnp_stop->get()) << "the port-mapping task was told to stop";
}

TEST(HostService, TheFirstTickIsDueAtOnce) {
  std::atomic<std::uint64_t> ticks{0};
  std::promise<void> ticked;
  HostHarness h;
  h.deps.after_input = [&](HostState& s) {
    if (ticks.exchange(s.tick_count) == 0 && s.tick_count > 0) ticked.set_value();
  };
  const auto start = h.clock.now();
  h.start();
  // The loop picks its inputs in random order, so a command sent now may be handled before the tick: wait for the
  // tick itself. The manual clock never moves, so only the tick due at start can come.
  ASSERT_EQ(ticked.get_future().wait_for(10s), std::future_status::ready) << "handled before the clock moved at all";
  h.settle();
  EXPECT_EQ(h.first_tick_due(), start);
  EXPECT_EQ(ticks.load(), 1u);
}

TEST(HostService, AStalledLoopGetsItsMissedTicksBackToBack) {
  std::promise<void> release;
  std::promise<void> stuck;
  auto released = release.get_future().share();
  std::mutex mu;
  std::vector<std::uint64_t> seen;
  bool stalled = false;
  HostHarness h;
  h.deps.after_input = [&](HostState& s) {
    {
      std::lock_guard lock(mu);
      if (seen.empty() || seen.back() != s.tick_count) seen.push_back(s.tick_count);
    }
    if (s.tick_count == 1 && !stalled) {
      stalled = true;
      stuck.set_value();
      released.wait();  // the loop stalls on its first tick
    }
  };
  h.start();
  stuck.get_future().wait();
  h.advance(5s);  // five ticks fall due while the loop is stuck
  release.set_value();
  // Commands and ticks are served in turn, so a few round trips see every queued tick handled.
  for (int i = 0; i < 50; ++i) {
    h.settle();
    std::lock_guard lock(mu);
    if (!seen.empty() && seen.back() >= 6) break;
  }
  std::lock_guard lock(mu);
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(std::vector<std::uint64_t>(seen.begin(), seen.begin() + 6), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
}

TEST(HostService, AThrowingHandlerIsLoggedAsAPanicAndTheLoopGoesOn) {
  auto& logs = pontra::test::LogCapture::get();
  logs.take();
  std::atomic<bool> thrown{false};
  HostHarness h;
  h.deps.after_input = [&](HostState&) {
    if (!thrown.exchange(true)) throw std::runtime_error("zepsute");
  };
  h.start();
  h.settle();
  auto [tx, rx] = rt::Oneshot<Result<void>>();
  h.handle().send(cmd::UnsupportedRequest{"", "", std::move(tx)});
  EXPECT_TRUE(rx.wait_for(10s).has_value()) << "the loop still serves commands";
  bool panic = false;
  for (const auto& r : logs.take()) {
    if (r.level == log::Level::error && r.target == "app" && r.message.find("PANIKA: ") == 0 &&
        r.message.find("zepsute") != std::string::npos) {
      panic = true;
    }
  }
  EXPECT_TRUE(panic);
}

TEST(HostService, AnUnreadableIdentityKeyGivesOneWarningAndATemporaryKey) {
  auto& logs = pontra::test::LogCapture::get();
  std::promise<std::string> pub;
  HostHarness h;
  { std::ofstream(h.dir / "identity.key") << "not a key"; }
  h.deps.after_start = [&](HostState& s) { pub.set_value(s.identity_pub); };
  logs.take();
  h.start();
  EXPECT_EQ(pub.get_future().get().size(), 43u);
  h.settle();
  int warnings = 0;
  for (const auto& r : logs.take()) {
    if (r.message == "klucz tozsamosci: uszkodzony identity.key - uzywam tymczasowego") {
      EXPECT_EQ(r.level, log::Level::warn);
      EXPECT_EQ(r.target, kLogTarget);
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);
  std::ifstream in(h.dir / "identity.key");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "not a key") << "the damaged file is left for repair";
}

}  // namespace
}  // namespace pontra::host::test
