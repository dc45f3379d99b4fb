// Privacy in a session: the guard tick over scripted scans, the banking guard switches, privacy-mode requests on a
// fake blanking platform, the wallpaper decisions and the wallpaper hidden on behalf of several sessions.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "engine/rt/async.hpp"
#include "engine/session/privacy_guard.hpp"
#include "engine/session/privacy_mode.hpp"
#include "engine/session/wallpaper_shared.hpp"
#include "support/eventually.hpp"
#include "support/session_harness.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// A scan as the platform answers it: sightings only for a caller that passes the previous state.
struct Scan {
  Strings sightings;
  Strings visible;
  std::vector<platform::PrivacyView::Rect> rects;
  std::vector<std::uint8_t> finance;
  std::vector<std::uint64_t> tabs;
};

struct Guard : ::testing::Test {
  Guard() {
    h.build();
    h.platform->privacy_scan = [this](std::uint32_t, std::optional<std::uint64_t> since) {
      platform::PrivacyView v;
      if (since) v.sightings = scan.sightings;
      v.visible_labels = scan.visible;
      v.rects = scan.rects;
      v.finance = scan.finance;
      v.content_ids = scan.tabs;
      v.last_sequence = ++sequence;
      return v;
    };
    (void)h.logs();
  }
  // One tick `after` the previous one; the sightings are reported once.
  void tick(rt::Duration after = 100ms) {
    h.clock.advance(after);
    PrivacyCtx ctx{*h.shared, fx};
    privacy_guard_tick(g, ctx, h.clock.now());
    scan.sightings.clear();
  }
  void command(SessionCmd cmd) {
    PrivacyCtx ctx{*h.shared, fx};
    EXPECT_TRUE(privacy_guard_command(g, ctx, cmd));
  }
  // The timeline entries queued since the last look, as "kind:text".
  Strings timeline() {
    Strings out;
    for (auto& [kind, data] : std::exchange(fx.timeline, {})) {
      const json::Value* text = data.find("app") ? data.find("app") : data.find("site");
      out.push_back(kind + ":" + (text && text->if_string() ? *text->if_string() : std::string()));
    }
    return out;
  }
  Strings messages() {
    Strings out;
    for (auto& m : std::exchange(fx.messages, {})) out.push_back(host_msg_json(m));
    return out;
  }
  Strings alerts() {
    Strings out;
    for (auto& m : h.host_messages()) {
      if (auto* a = std::get_if<to_host::PrivacyAlert>(&m)) out.push_back("privacy:" + a->app);
      if (auto* a = std::get_if<to_host::PrivacyAlertEnded>(&m)) out.push_back("privacy_end:" + a->app);
      if (auto* a = std::get_if<to_host::FinanceAlert>(&m)) out.push_back("finance:" + a->site);
      if (auto* a = std::get_if<to_host::FinanceAlertEnded>(&m)) out.push_back("finance_end:" + a->site);
      if (auto* w = std::get_if<to_host::Wallpaper>(&m))
        out.push_back(w->hidden ? "wallpaper:hidden" : "wallpaper:shown");
    }
    return out;
  }

  test::SessionHarness h;
  Scan scan;
  std::uint64_t sequence = 0;
  PrivacyGuard g;
  PrivacyEffects fx;
};

TEST_F(Guard, ItemsAreAnnouncedOnceAndEndAfterTwoSecondsAway) {
  scan.visible = {"KeePassXC"};
  scan.sightings = {"KeePassXC"};
  tick();  // the first tick has no previous state: what is there already is not announced
  EXPECT_EQ(timeline(), Strings{});

  scan.sightings = {"Signal"};
  scan.visible = {"KeePassXC", "Signal"};
  tick();
  tick();
  EXPECT_EQ(timeline(), Strings{"privacy:Signal"});
  EXPECT_EQ(alerts(), Strings{"privacy:Signal"});

  scan.visible = {"KeePassXC"};
  tick();
  tick(1500ms);  // away 1.5 s, then back: no end
  scan.visible = {"KeePassXC", "Signal"};
  tick();
  scan.visible = {"KeePassXC"};
  tick();
  tick(1500ms);
  EXPECT_EQ(timeline(), Strings{});
  tick(500ms);  // away 2 s
  tick();
  EXPECT_EQ(timeline(), Strings{"privacy_end:Signal"});
  EXPECT_EQ(alerts(), Strings{"privacy_end:Signal"});

  // Ended and present again: announced anew without a new sighting.
  scan.visible = {"KeePassXC", "Signal"};
  tick();
  EXPECT_EQ(timeline(), Strings{"privacy:Signal"});
}

TEST_F(Guard, ABankingSiteSeenWhileTheGuardIsOffIsAnnouncedOnceItIsOn) {
  tick();
  scan.sightings = {"finance:bank.example"};
  scan.visible = {"finance:bank.example"};
  tick();
  tick();
  EXPECT_EQ(timeline(), Strings{});
  EXPECT_FALSE(h.shared->finance_in_front.load());

  command(session_cmd::FinanceGuard{true});
  tick();
  tick();
  EXPECT_EQ(timeline(), Strings{"finance:bank.example"});
  EXPECT_EQ(alerts(), Strings{"finance:bank.example"});
  EXPECT_TRUE(h.shared->finance_in_front.load());
}

TEST_F(Guard, ThePrivacyRecordGoesOutOnChangeAndBankingRectsFollowTheScans) {
  tick();
  EXPECT_EQ(messages(), Strings{});  // no masked window: nothing to say

  scan.rects = {{0.1, 0.2, 0.3, 0.4}, {0.5, 0.5, 0.25, 0.25}};
  scan.tabs = {7};  // shorter than the rectangles: filled with 0
  tick();
  tick();
  EXPECT_EQ(messages(), Strings{R"({"t":"privacy","rects":[[0.1,0.2,0.3,0.4],[0.5,0.5,0.25,0.25]],)"
                                R"("manual":[false,false],"tabs":[7,0],"groups":[0,0]})"});
  EXPECT_EQ(h.shared->masked_tabs.copy(), std::vector<std::uint64_t>{7});
  EXPECT_TRUE(h.shared->finance_rects.copy().empty());

  scan.finance = {0, 1};
  tick();
  const auto sent = messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(R"("finance":[false,true])"), std::string::npos) << sent[0];
  const auto rects = h.shared->finance_rects.copy();
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_EQ(rects[0].x, 0.5);

  scan = {};
  tick();
  EXPECT_EQ(messages().size(), 1u);
  EXPECT_TRUE(h.shared->finance_rects.copy().empty());
  EXPECT_TRUE(h.shared->masked_tabs.copy().empty());
}

TEST_F(Guard, PrivacyModeEndsWhenTheBankingGuardNeedsTheRealScreen) {
  struct Case {
    const char* name;
    bool invite;
    bool native;
    SessionCmd cmd;
    std::optional<std::string> off;
  };
  const std::vector<Case> cases = {
      {"guard on, platform blind while blanked", false, false, session_cmd::FinanceGuard{true}, "no_guard"},
      {"guard on, platform watches", false, true, session_cmd::FinanceGuard{true}, std::nullopt},
      {"page revealed", false, true, session_cmd::FinanceShown{"bank.example"}, "finance"},
      {"invited session", true, false, session_cmd::FinanceShown{"bank.example"}, std::nullopt},
      {"viewer asks off", false, true, session_cmd::PrivacyMode{false}, "viewer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.shared->invite = c.invite;
    h.platform->blank_native = c.native;
    h.shared->finance_shown.store(false);
    h.shared->finance_guard.store(false);
    h.shared->finance_guard_known.store(true);
    h.shared->privacy_state.store(kPrivacyOn);
    fx = {};
    command(c.cmd);
    EXPECT_EQ(fx.privacy_off, c.off);
  }
}

TEST_F(Guard, OffWhileOffIsAnsweredAndNoGuardEndsPrivacyMode) {
  auto control = h.open_control();
  ASSERT_TRUE(h.run(privacy_mode_off(h.shared, control, "viewer", &h.runtime.blocking())));
  EXPECT_EQ(control->sent_texts(), Strings{R"({"t":"privacy_mode","state":"off","reason":"viewer"})"});

  h.shared->privacy_state.store(kPrivacyOn);
  command(session_cmd::FinanceGuard{true});
  ASSERT_EQ(fx.privacy_off, std::optional<std::string>("no_guard"));
  ASSERT_TRUE(h.run(privacy_mode_off(h.shared, control, *fx.privacy_off, &h.runtime.blocking())));
  EXPECT_EQ(h.platform->blank_offs.load(), 1);
  EXPECT_EQ(h.shared->privacy_state.load(), kPrivacyOff);
  EXPECT_EQ(control->sent_texts().back(), R"({"t":"privacy_mode","state":"off","reason":"no_guard"})");
}

TEST_F(Guard, TheWallpaperFollowsTheQualityModeAndAFailedHideWaitsForTheViewer) {
  PrivacyCtx ctx{*h.shared, fx};
  const auto change = [&](bool hide, std::optional<std::string> error = std::nullopt) {
    ASSERT_TRUE(fx.wallpaper);
    EXPECT_EQ(fx.wallpaper->want, hide);
    const WallpaperChange c = *std::exchange(fx.wallpaper, std::nullopt);
    wallpaper_result(g, ctx, c, error);
  };
  wallpaper_reevaluate(g, ctx, h.clock.now(), QualityMode::speed, 10e6);
  change(true);
  EXPECT_EQ(messages(), Strings{R"({"t":"wallpaper","hidden":true,"auto":true})"});
  wallpaper_reevaluate(g, ctx, h.clock.now(), QualityMode::speed, 10e6);
  EXPECT_FALSE(fx.wallpaper);  // no change, nothing to do
  wallpaper_reevaluate(g, ctx, h.clock.now(), QualityMode::best, 10e6);
  change(false);
  EXPECT_EQ(messages(), Strings{R"({"t":"wallpaper","hidden":false,"auto":true})"});
  EXPECT_EQ(alerts(), (Strings{"wallpaper:hidden", "wallpaper:shown"}));

  wallpaper_reevaluate(g, ctx, h.clock.now(), QualityMode::speed, 10e6);
  change(true, "unsupported");
  EXPECT_EQ(messages(), Strings{});
  wallpaper_reevaluate(g, ctx, h.clock.now(), QualityMode::speed, 10e6);
  EXPECT_FALSE(fx.wallpaper);
  wallpaper_request(g, ctx, true, h.clock.now(), QualityMode::best, 10e6);
  change(true);
  EXPECT_EQ(messages(), Strings{R"({"t":"wallpaper","hidden":true,"auto":false})"});
}

// Going back to automatic starts the automatic rule afresh: on a fast link the wallpaper the viewer had hidden is
// shown again at once, not after the rule's 30 s on a fast link.
TEST_F(Guard, AutomaticAfterHideDecidesAfreshFromTheLink) {
  PrivacyCtx ctx{*h.shared, fx};
  wallpaper_request(g, ctx, true, h.clock.now(), QualityMode::automatic, 10e6);
  ASSERT_TRUE(fx.wallpaper);
  wallpaper_result(g, ctx, *std::exchange(fx.wallpaper, std::nullopt), std::nullopt);
  EXPECT_EQ(messages(), Strings{R"({"t":"wallpaper","hidden":true,"auto":false})"});

  h.clock.advance(1s);
  wallpaper_request(g, ctx, std::nullopt, h.clock.now(), QualityMode::automatic, 10e6);
  ASSERT_TRUE(fx.wallpaper) << "the wallpaper stays hidden";
  EXPECT_FALSE(fx.wallpaper->want);
  EXPECT_TRUE(fx.wallpaper->automatic);
}

TEST(WallpaperShared, HiddenUntilTheLastSessionLetsGoAndARefusedHideLeavesNoEntry) {
  test::FakePlatform platform;
  platform.wallpaper_hider = [] { return Result<void>{}; };
  ASSERT_TRUE(wallpaper_hide_shared(platform));
  ASSERT_TRUE(wallpaper_hide_shared(platform));
  EXPECT_EQ(platform.wallpaper_hides.load(), 1);
  wallpaper_restore_shared(platform);
  EXPECT_EQ(platform.wallpaper_restores.load(), 0);
  EXPECT_EQ(wallpaper_shared_count(platform), 1u);
  {
    // A session's share is given back on every path out.
    auto p = std::shared_ptr<platform::Platform>(&platform, [](platform::Platform*) {});
    WallpaperShare share(p);
    ASSERT_TRUE(share.hide());
    EXPECT_EQ(wallpaper_shared_count(platform), 2u);
  }
  wallpaper_restore_shared(platform);
  EXPECT_EQ(platform.wallpaper_restores.load(), 1);

  test::FakePlatform refusing;
  EXPECT_FALSE(wallpaper_hide_shared(refusing));
  EXPECT_EQ(wallpaper_shared_count(refusing), 0u);
  wallpaper_restore_shared(refusing);
  EXPECT_EQ(refusing.wallpaper_restores.load(), 0);
}

struct PrivacyMode : ::testing::Test {
  PrivacyMode() {
    h.build();
    control = h.open_control();
    h.platform->blank_supported = true;
    h.platform->blanker = [this](bool on) -> Result<void> {
      if (blank_hook) return blank_hook(on);
      return {};
    };
    h.shared->finance_guard_known.store(true);
    env.pool = &h.runtime.blocking();
    (void)h.logs();
  }
  rt::Task start() { return h.runtime.spawn(privacy_mode_task(h.shared, control, env)); }
  Strings replies() {
    Strings out;
    for (const auto& m : control->sent_tagged("privacy_mode")) {
      std::string s = m.find("state")->if_string() ? *m.find("state")->if_string() : "";
      if (const auto* r = m.find("reason"); r && r->if_string()) s += "/" + *r->if_string();
      out.push_back(s);
    }
    return out;
  }
  Strings module_states() {
    Strings out;
    for (auto& m : h.host_messages())
      if (auto* r = std::get_if<to_host::RequestState>(&m); r && r->module == "privacy_mode")
        out.push_back(r->state + (r->detail ? "/" + *r->detail : ""));
    return out;
  }
  Strings answered_after(Strings expected) {
    EXPECT_TRUE(test::eventually([&] { return replies().size() >= expected.size(); })) << replies().size();
    return replies();
  }

  test::SessionHarness h;
  std::shared_ptr<test::MemoryPeerChannel> control;
  PrivacyTaskEnv env;
  std::function<Result<void>(bool)> blank_hook;
};

TEST_F(PrivacyMode, LinuxAnswersUnsupportedWithoutALogLineOrAQuestion) {
  h.platform->blank_supported = false;
  ASSERT_TRUE(h.run(privacy_mode_task(h.shared, control, env)));
  EXPECT_EQ(replies(), Strings{"failed/unsupported"});
  EXPECT_TRUE(h.logs().empty());
  EXPECT_FALSE(h.next_question(50ms));
}

TEST_F(PrivacyMode, RequestsThatCannotStartAreRefusedAtOnce) {
  struct Case {
    const char* name;
    std::uint8_t state;
    bool other_claim;
    std::string reply;
    std::uint8_t state_after;
  };
  const std::vector<Case> cases = {
      {"asking already", kPrivacyPending, false, "denied/busy", kPrivacyPending},
      {"already on", kPrivacyOn, false, "on", kPrivacyOn},
      {"another session holds it", kPrivacyOff, true, "denied/busy", kPrivacyOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = h.open_control();
    control = fresh;
    h.shared->privacy_state.store(c.state);
    {
      std::lock_guard lock(h.registry->privacy_mu);
      if (c.other_claim)
        h.registry->privacy_owner = "other-session";
      else
        h.registry->privacy_owner.reset();
    }
    ASSERT_TRUE(h.run(privacy_mode_task(h.shared, control, env)));
    EXPECT_EQ(replies(), Strings{c.reply});
    EXPECT_EQ(h.shared->privacy_state.load(), c.state_after);
  }
  std::lock_guard lock(h.registry->privacy_mu);
  EXPECT_EQ(h.registry->privacy_owner, std::optional<std::string>("other-session"));
}

TEST_F(PrivacyMode, ApprovedRequestBlanksAndTimeoutOrNoAppAreRefusals) {
  auto task = start();
  auto q = h.next_question();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->module, "privacy_mode");
  ASSERT_TRUE(h.answer_question(q->id, true));
  EXPECT_EQ(answered_after({"", ""}), (Strings{"awaiting_host", "on"}));
  EXPECT_EQ(h.shared->privacy_state.load(), kPrivacyOn);
  {
    std::lock_guard lock(h.registry->privacy_mu);
    EXPECT_EQ(h.registry->privacy_owner, std::optional<std::string>(h.shared->session_id));
  }
  ASSERT_TRUE(h.run(privacy_mode_off(h.shared, control, "viewer", env.pool)));
  EXPECT_EQ(module_states(), (Strings{"running", "done/viewer"}));
  {
    std::lock_guard lock(h.registry->privacy_mu);
    EXPECT_FALSE(h.registry->privacy_owner);
  }

  control = h.open_control();
  env.approval_limit = 20ms;
  ASSERT_TRUE(h.run(privacy_mode_task(h.shared, control, env)));
  EXPECT_EQ(replies(), (Strings{"awaiting_host", "denied/timeout"}));
  EXPECT_EQ(module_states(), Strings{"denied/timeout"});

  control = h.open_control();
  {
    std::lock_guard lock(h.ui_ask->mu);
    h.ui_ask->groups.emplace();
    (*h.ui_ask->groups)[1] = {"consent"};
  }
  ASSERT_TRUE(h.run(privacy_mode_task(h.shared, control, env)));
  EXPECT_EQ(replies(), Strings{"failed/host_app"});
  EXPECT_EQ(module_states(), Strings{"denied/unsupported"});
  EXPECT_EQ(h.shared->privacy_state.load(), kPrivacyOff);
}

TEST_F(PrivacyMode, AWithdrawalDuringTheQuestionIsCancelledNeverDenied) {
  auto task = start();
  auto q = h.next_question();
  ASSERT_TRUE(q);
  // The viewer withdraws once it has heard that the computer is asked ("awaiting_host" follows the question).
  ASSERT_TRUE(test::eventually([&] { return replies() == Strings{"awaiting_host"}; })) << replies().size();
  ASSERT_TRUE(h.run(privacy_mode_off(h.shared, control, "viewer", env.pool)));
  ASSERT_TRUE(test::eventually([&] { return task.done(); }));
  EXPECT_EQ(replies(), (Strings{"awaiting_host", "off/viewer"}));
  EXPECT_EQ(module_states(), Strings{"cancelled/viewer"});
  EXPECT_FALSE(h.question_waiting(q->id));
}

TEST_F(PrivacyMode, AWithdrawalDuringBlankingUndoesIt) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  blank_hook = [&](bool) -> Result<void> {
    entered.set_value();
    released.wait();
    return {};
  };
  auto task = start();
  auto q = h.next_question();
  ASSERT_TRUE(q);
  ASSERT_TRUE(h.answer_question(q->id, true));
  entered.get_future().wait();
  ASSERT_TRUE(h.run(privacy_mode_off(h.shared, control, "viewer", env.pool)));
  release.set_value();
  ASSERT_TRUE(test::eventually([&] { return task.done(); }));
  EXPECT_EQ(replies(), (Strings{"awaiting_host", "off/viewer", "off/viewer"}));
  EXPECT_EQ(h.platform->blank_offs.load(), 1);
  EXPECT_EQ(h.shared->privacy_state.load(), kPrivacyOff);
}

TEST_F(PrivacyMode, BlankingOutcomes) {
  struct Case {
    const char* name;
    std::function<Result<void>(bool)> blank;
    Strings replies;
    Strings states;
  };
  const std::vector<Case> cases = {
      {"a banking page right after",
       [this](bool) -> Result<void> {
         h.shared->finance_in_front.store(true);
         return {};
       },
       {"awaiting_host", "on", "off/finance"},
       {"running", "done/finance"}},
      {"elevated",
       [](bool) -> Result<void> { return fail("elevated"); },
       {"awaiting_host", "failed/elevated"},
       {"error/elevated"}},
      {"another error",
       [](bool) -> Result<void> { return fail("okno zaslony nie powstalo"); },
       {"awaiting_host", "failed/failed"},
       {"error/okno zaslony nie powstalo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control = h.open_control();
    h.shared->finance_in_front.store(false);
    blank_hook = c.blank;
    auto task = start();
    auto q = h.next_question();
    ASSERT_TRUE(q);
    ASSERT_TRUE(h.answer_question(q->id, true));
    ASSERT_TRUE(test::eventually([&] { return task.done(); }));
    EXPECT_EQ(replies(), c.replies);
    EXPECT_EQ(module_states(), c.states);
    EXPECT_EQ(h.shared->privacy_state.load(), kPrivacyOff);
  }
}

}  // namespace
}  // namespace pontra::session
