// The input guard over the fake platform: the picture lock, the banking stage, the own-window stage with its
// statistics, full control, the held-input record and its release, and the input thread.
#include "engine/session/input_guard.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/session/shared.hpp"
#include "support/eventually.hpp"
#include "support/session_harness.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;
using capture::Key;
using capture::MouseButton;
using capture::MouseMove;
using test::FakePlatform;

struct Guard : ::testing::Test {
  Guard() { h.build(); }

  bool pass(const InputEvent& e, bool typed = false) { return input_guard_check(*h.shared, e, typed); }
  std::vector<std::string> injected() {
    std::vector<std::string> out;
    for (const auto& i : h.platform->injected()) out.push_back(capture::input_event_text(i.event));
    h.platform->clear_injected();
    return out;
  }
  std::vector<std::string> blocked_codes() {
    std::vector<std::string> out;
    while (auto c = h.inbox.try_recv())
      if (auto* b = std::get_if<session_cmd::InputBlocked>(&*c)) out.push_back(b->reason);
    return out;
  }
  static std::size_t lines_with(std::string_view part) {
    std::size_t n = 0;
    for (const auto& r : test::SessionHarness::logs()) n += r.message.find(part) != std::string::npos;
    return n;
  }
  // Every button event over an own window.
  void own_window_for_buttons() {
    h.platform->own_window = [](const InputEvent& e) -> std::optional<std::string> {
      if (std::holds_alternative<MouseButton>(e)) return std::string("okno Pontra");
      return std::nullopt;
    };
  }

  test::SessionHarness h;
};

static std::string text_of(const InputEvent& e) { return capture::input_event_text(e); }

TEST_F(Guard, LockedPictureDropsEverythingReleasesIncluded) {
  ASSERT_TRUE(pass(MouseButton{0, true}));
  ASSERT_TRUE(pass(Key{"KeyA", {}, true}));
  injected();
  h.platform->blackout = true;
  EXPECT_FALSE(pass(MouseMove{0.5, 0.5}));
  EXPECT_FALSE(pass(MouseButton{0, false}));
  EXPECT_FALSE(pass(Key{"KeyA", {}, false}));
  EXPECT_FALSE(pass(capture::Text{"x"}));
  EXPECT_TRUE(injected().empty());
  EXPECT_TRUE(blocked_codes().empty());
}

TEST_F(Guard, BankingStageKeepsReleasesOfWhatWentDownAndLogsOncePerThreeSeconds) {
  h.shared->finance_guard = true;
  h.shared->finance_rects.set({GuardRect{0.5, 0.5, 0.5, 0.5}});
  h.shared->pointer_pos.set(std::pair{0.1, 0.1});
  EXPECT_TRUE(pass(MouseButton{0, true}));  // outside
  h.shared->pointer_pos.set(std::pair{0.7, 0.7});
  EXPECT_TRUE(pass(MouseButton{0, false}));  // released inside: it was held
  EXPECT_FALSE(pass(MouseButton{0, true}));  // pressed inside
  EXPECT_FALSE(pass(capture::Wheel{0, 120}));
  EXPECT_FALSE(pass(MouseButton{1, false}));  // never held: like a press
  EXPECT_TRUE(pass(MouseMove{0.7, 0.7}));

  EXPECT_TRUE(pass(Key{"KeyA", {}, true}));
  h.shared->finance_in_front = true;
  EXPECT_TRUE(pass(Key{"KeyA", {}, false}));  // went down before the page came to the front
  EXPECT_FALSE(pass(Key{"KeyB", {}, true}));
  EXPECT_FALSE(pass(Key{"KeyB", {}, false}));
  EXPECT_FALSE(pass(capture::Text{"x"}));

  EXPECT_EQ(lines_with("wejscie nad strona finansowa odrzucone"), 1u);
  EXPECT_EQ(blocked_codes(), std::vector<std::string>{"finance"});
  h.clock.advance(3s);
  EXPECT_FALSE(pass(capture::Text{"x"}));
  EXPECT_EQ(blocked_codes(), std::vector<std::string>{"finance"});
}

TEST_F(Guard, OwnWindowRefusesThePressAndItsRelease) {
  own_window_for_buttons();
  EXPECT_FALSE(pass(MouseButton{0, true}));
  EXPECT_FALSE(pass(MouseButton{0, false}));
  EXPECT_TRUE(injected().empty());
  EXPECT_EQ(blocked_codes(), std::vector<std::string>{"own_window"});
  EXPECT_EQ(lines_with("wejscie MouseButton { button: 0, down: true } own_window (okno Pontra)"), 1u);

  // Switched off at the computer, or a full-control session: the stage does not run.
  h.shared->window_guard.with([](WindowGuard& g) { g.off = true; });
  EXPECT_TRUE(pass(MouseButton{0, true}));
  h.shared->window_guard.with([](WindowGuard& g) { g.off = false; });
  h.shared->full_control = true;
  EXPECT_TRUE(pass(MouseButton{0, false}));
  EXPECT_EQ(injected().size(), 2u);
}

TEST_F(Guard, ElevatedTargetsAreInjectedWithTheirNotice) {
  h.platform->privileged = [] { return std::optional<json::Value>(json::Value("root")); };
  // Outside full control the own-window stage leaves the notice, after the injection.
  EXPECT_TRUE(pass(MouseButton{0, true}));
  EXPECT_TRUE(pass(MouseButton{0, false}));  // its release passes, unclassified
  EXPECT_EQ(blocked_codes(), std::vector<std::string>{"elevated"});
  h.clock.advance(3s);
  h.shared->full_control = true;
  EXPECT_TRUE(pass(Key{"KeyA", {}, true}));
  EXPECT_EQ(blocked_codes(), std::vector<std::string>{"elevated"});
  EXPECT_EQ(injected().size(), 3u);
}

TEST_F(Guard, ButtonsTwoAndUpShareOneMarkerAndKeysNeedTheirPress) {
  EXPECT_TRUE(pass(MouseButton{5, true}));
  EXPECT_TRUE(pass(MouseButton{2, false}));
  EXPECT_FALSE(pass(MouseButton{5, false}));
  EXPECT_FALSE(pass(Key{"KeyQ", {}, false}));  // never pressed
  EXPECT_TRUE(pass(Key{"KeyQ", {}, true}));
  EXPECT_TRUE(pass(Key{"KeyQ", {}, false}));
  EXPECT_FALSE(pass(Key{"KeyQ", {}, false}));  // a second release
}

TEST(BlockStats, AsksOnceAfterAWindowOfTwentyWithMoreThanNinetyPercentBlocked) {
  const rt::TimePoint t0{};
  struct Case {
    const char* name;
    std::uint32_t events;
    std::uint32_t blocked;
    bool asked;
  };
  const Case cases[] = {
      {"19 of 20 blocked", 20, 19, true},
      {"18 of 20 blocked (90%)", 20, 18, false},
      {"19 events, all blocked", 19, 19, false},
  };
  for (const Case& c : cases) {
    BlockStats stats;
    for (std::uint32_t i = 0; i < c.events; ++i) {
      EXPECT_FALSE(block_stats_update(stats, i < c.blocked, t0 + std::chrono::milliseconds(i * 100))) << c.name;
    }
    EXPECT_EQ(block_stats_update(stats, true, t0 + 5s), c.asked) << c.name;
    // A later window of nothing but blocked input never asks again once asked.
    for (int i = 0; i < 25; ++i) block_stats_update(stats, true, t0 + 6s);
    EXPECT_EQ(block_stats_update(stats, true, t0 + 11s), !c.asked) << c.name;
  }
}

TEST_F(Guard, NearlyEverythingBlockedAsksTheHostOnce) {
  own_window_for_buttons();
  for (int i = 0; i < 19; ++i) pass(MouseButton{0, true});
  pass(MouseMove{0.1, 0.1});
  h.clock.advance(5s);
  pass(MouseButton{0, true});
  h.clock.advance(5s);
  for (int i = 0; i < 21; ++i) pass(MouseButton{0, true});
  std::size_t asked = 0;
  for (const auto& m : h.host_messages()) asked += std::holds_alternative<to_host::InputGuard>(m);
  EXPECT_EQ(asked, 1u);
  EXPECT_EQ(lines_with("ochrona okien Dunmar blokuje >90% wejscia przez 5 s - pytam uzytkownika hosta"), 1u);
}

TEST_F(Guard, ReleaseLetsGoOfButtonsThenOrdinaryKeysThenModifiers) {
  ASSERT_TRUE(pass(Key{"ShiftLeft", {}, true}));
  ASSERT_TRUE(pass(Key{"KeyA", {"Shift"}, true}));
  ASSERT_TRUE(pass(MouseButton{0, true}));
  ASSERT_TRUE(pass(MouseButton{4, true}));
  ASSERT_TRUE(pass(Key{"ControlLeft", {}, true}));
  ASSERT_TRUE(pass(Key{"Delete", {}, true}));
  injected();
  held_input_release(*h.shared);
  const std::vector<std::string> want = {
      text_of(MouseButton{0, false}),  text_of(MouseButton{2, false}),         text_of(Key{"Delete", {}, false}),
      text_of(Key{"KeyA", {}, false}), text_of(Key{"ControlLeft", {}, false}), text_of(Key{"ShiftLeft", {}, false}),
  };
  for (const auto& i : h.platform->injected()) EXPECT_EQ(i.via, FakePlatform::Inject::release);
  EXPECT_EQ(injected(), want);
  // The own-window record was emptied too: a release now is refused.
  EXPECT_FALSE(pass(Key{"KeyA", {}, false}));
  held_input_release(*h.shared);  // a second call finds nothing
  EXPECT_TRUE(injected().empty());
}

TEST_F(Guard, ReleaseWithNothingHeldKeepsTheProtectionRecord) {
  h.shared->protection.with([](ProtectionState& p) { p.keys.insert("KeyZ"); });
  held_input_release(*h.shared);
  EXPECT_TRUE(injected().empty());
  EXPECT_TRUE(h.shared->protection.with([](ProtectionState& p) { return p.keys.contains("KeyZ"); }));
}

TEST_F(Guard, NothingPassesOnceTheSessionIsEnding) {
  h.shared->ending = true;
  EXPECT_FALSE(pass(MouseMove{0.5, 0.5}));
  EXPECT_FALSE(pass(Key{"KeyA", {}, true}, true));
  EXPECT_TRUE(injected().empty());
}

TEST_F(Guard, InputThatCannotReachTheDesktopIsNeitherInjectedNorCountedAsSteering) {
  h.shared->last_remote_input = std::make_shared<std::atomic<std::uint64_t>>(0);
  h.shared->input_unavailable = true;
  h.clock.advance(1s);
  EXPECT_FALSE(pass(MouseButton{0, true}));
  EXPECT_FALSE(pass(Key{"KeyA", {}, true}, true));
  EXPECT_FALSE(pass(MouseMove{0.5, 0.5}));
  EXPECT_TRUE(injected().empty());
  EXPECT_EQ(h.shared->last_remote_input->load(), 0u) << "nobody is said to steer the computer";
  EXPECT_EQ(h.shared->clicks.load(), 0u);
  h.shared->input_unavailable = false;
  EXPECT_TRUE(pass(MouseMove{0.25, 0.25}));
  EXPECT_NE(h.shared->last_remote_input->load(), 0u);
}

TEST_F(Guard, ActivityCountersAndLastRemoteInput) {
  h.shared->last_remote_input = std::make_shared<std::atomic<std::uint64_t>>(0);
  h.clock.advance(1s);
  pass(capture::Text{"zó"});
  pass(Key{"KeyA", {}, true});
  pass(Key{"KeyA", {}, false});
  pass(MouseButton{0, true});
  pass(capture::Wheel{0, 1});
  pass(MouseMove{0, 0});
  EXPECT_EQ(h.shared->keys.load(), 3u);
  EXPECT_EQ(h.shared->clicks.load(), 1u);
  EXPECT_EQ(h.shared->scrolls.load(), 1u);
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(h.clock.wall().time_since_epoch()).count());
  EXPECT_EQ(h.shared->last_remote_input->load(), ms);
  EXPECT_EQ(h.shared->last_input_ms.load(), ms);
  EXPECT_TRUE(h.shared->window_press.copy().has_value());
}

TEST_F(Guard, PostedEventsReachTheDesktopInOrderThroughTheInputThread) {
  for (int i = 0; i < 50; ++i) input_post(*h.shared, MouseMove{i / 100.0, 0});
  ASSERT_TRUE(test::eventually([&] { return h.platform->injected().size() == 50; }));
  const auto got = h.platform->injected();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(std::get<MouseMove>(got[i].event).x, i / 100.0);
  input_queue_close(*h.shared);
  input_post(*h.shared, MouseMove{1, 1});  // dropped after the close
  EXPECT_EQ(h.platform->injected().size(), 50u);
}

TEST_F(Guard, AFullQueueDropsWithOneCountedLineASecond) {
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = true;
  std::atomic<bool> entered{false};
  h.platform->on_inject = [&] {
    entered = true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !blocked; });
  };
  input_post(*h.shared, MouseMove{0, 0});
  // The first move is being injected; the queue takes 1,024 more and drops the rest.
  ASSERT_TRUE(test::eventually([&] { return entered.load(); }));
  for (std::size_t i = 0; i < kInputQueueCapacity + 5; ++i) input_post(*h.shared, MouseMove{0, 0});
  EXPECT_EQ(lines_with("kolejka wejscia pelna - pominieto 1 zdarzen"), 1u);
  h.clock.advance(1s);
  input_post(*h.shared, MouseMove{0, 0});
  EXPECT_EQ(lines_with("kolejka wejscia pelna - pominieto 5 zdarzen"), 1u);
  {
    std::lock_guard lock(mu);
    blocked = false;
  }
  cv.notify_all();
  EXPECT_TRUE(test::eventually([&] { return h.platform->injected().size() == kInputQueueCapacity + 1; }));
}

TEST_F(Guard, VoiceQuestionWithdrawnWakesTheWaiterAndTellsTheShell) {
  auto [tx, rx] = rt::Oneshot<bool>();
  {
    std::lock_guard lock(h.shared->questions_mu);
    h.shared->pending_questions.emplace(7u, std::move(tx));
  }
  voice_mic_withdraw(*h.shared, 7);
  voice_mic_withdraw(*h.shared, 7);  // already gone: the shell still hears it
  EXPECT_TRUE(h.shared->pending_questions.empty());
  std::size_t notices = 0;
  for (const auto& m : h.host_messages()) {
    if (const auto* r = std::get_if<to_host::RequestState>(&m)) {
      EXPECT_EQ(r->module, "voice_mic");
      EXPECT_EQ(r->state, "cancelled");
      EXPECT_EQ(r->id, 7u);
      ++notices;
    }
  }
  EXPECT_EQ(notices, 2u);
}

}  // namespace
}  // namespace pontra::session
