// The session loop's handlers over a fake platform, memory channels and a manual clock.
#include "engine/session/loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "engine/session/grade.hpp"
#include <fmt/format.h>

#include "engine/transfer/clip_shared.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/json_writer.hpp"
#include "support/eventually.hpp"
#include "support/session_harness.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;
using test::MemoryPeerChannel;

struct Loop : ::testing::Test {
  Loop() {
    h.platform->displays = {ScreenInfo{0, 1920, 1080, "eDP-1", true, true}};
    h.platform->sound_capture = true;
    h.platform->power = true;
    h.platform->compositor = true;
    h.platform->shells = {{"bash", "/bin/bash"}};
    h.platform->modules = {"events"};
    // The capture starts: a failing one would be told to the viewer beside the admission's messages.
    h.platform->capture_ok = true;
    h.build();
    SessionStart start;
    start.console_allowed = std::make_shared<std::atomic<bool>>(true);
    st.emplace(h.shared, std::move(start), h.clock.now());
  }

  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& m : std::exchange(st->outbox, {})) out.push_back(host_msg_json(m));
    return out;
  }
  static std::string tag(const std::string& text) {
    auto v = json::parse(text);
    return v && v->find("t") ? std::string(v->find("t")->as_string().value_or("")) : "";
  }
  std::vector<std::string> journal_kinds() {
    std::vector<std::string> out;
    for (const auto& line : h.journal_lines())
      if (const auto* k = line.find("k")) out.emplace_back(k->as_string().value_or(""));
    return out;
  }
  void authorize(Perm perm = Perm{}) {
    session_cmd::Authorize a;
    a.perm = perm;
    admit(*st, a, caps_probe(*h.platform, true));
  }
  std::vector<to_host::Summary> summaries() {
    std::vector<to_host::Summary> out;
    for (auto& m : h.host_messages())
      if (auto* s = std::get_if<to_host::Summary>(&m)) out.push_back(*s);
    return out;
  }
  // Ends the session the way the shell does, after `cmds`.
  void end_after(std::vector<SessionCmd> cmds) {
    for (auto& c : cmds) (void)loop_command(*st, std::move(c), h.clock.now());
    stop_steps(*st, h.clock.now());
    end_phase(*st);
  }
  std::optional<json::Value> journal_end() {
    for (const auto& line : h.journal_lines())
      if (const auto* k = line.find("k"); k && k->as_string() == std::optional<std::string_view>("end")) return line;
    return std::nullopt;
  }

  test::SessionHarness h;
  std::optional<LoopState> st;
};

TEST_F(Loop, NoTimerRunsBeforeAdmissionWhileCommandsAreServed) {
  h.clock.advance(30s);
  const auto enabled = loop_enabled(*st);
  EXPECT_TRUE(enabled[0]);
  for (std::size_t i = 2; i < kBranchCount; ++i) EXPECT_FALSE(enabled[i]) << i;
  EXPECT_FALSE(loop_next_deadline(*st));
  const auto ready = loop_ready(*st, h.clock.now(), false, false);
  EXPECT_FALSE(loop_select(0, enabled, ready));
  (void)loop_command(*st, session_cmd::Waiting{"consent"}, h.clock.now());
  EXPECT_EQ(sent(), std::vector<std::string>{R"({"t":"waiting","reason":"consent"})"});
}

TEST_F(Loop, AuthorizeSendsAuthOkClipPolicyAndCapsAndASecondOneRepeatsThemWithoutASecondEvent) {
  Perm perm;
  perm.input = true;
  perm.clipboard = true;
  (void)loop_command(*st, session_cmd::PakeConfirm{"abc"}, h.clock.now());
  session_cmd::Authorize a{perm, 30};
  admit(*st, a, caps_probe(*h.platform, true));
  const auto first = sent();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(tag(first[0]), "auth_ok");
  EXPECT_NE(first[0].find(R"("pake_confirm":"abc")"), std::string::npos) << first[0];
  EXPECT_NE(first[0].find(R"("resume_s":30)"), std::string::npos) << first[0];
  EXPECT_NE(first[0].find(R"({"id":0,"w":1920,"h":1080,"name":"eDP-1","builtin":true,"primary":true})"),
            std::string::npos)
      << first[0];
  EXPECT_EQ(first[1], R"({"t":"clip_policy","send":true,"receive":true})");
  std::string features;
  for (auto f : caps_feature_list(false)) features += fmt::format("\"{}\",", f);
  features += R"("audio","power","lock_after","draw","console")";
  EXPECT_EQ(first[2], R"({"t":"caps","v":1,"features":[)" + features +
                          R"(],"modules":["events"],"console_shells":["bash"]})");
  EXPECT_TRUE(st->media);

  admit(*st, a, caps_probe(*h.platform, true));
  const auto again = sent();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(tag(again[0]), "auth_ok");
  EXPECT_EQ(again[0].find("pake_confirm"), std::string::npos) << "the confirmation is sent once";
  EXPECT_EQ(again[2], first[2]);
  loop_flush_journal(*st);
  const auto kinds = journal_kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "authorized"), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "control"), 1) << "the control flag did not change";
}

// Every feature a platform can offer, in the order the viewer reads them.
TEST(LoopCaps, TheFeaturesFollowTheirFixedOrder) {
  test::SessionHarness h;
  h.platform->displays = {ScreenInfo{0, 1920, 1080, "eDP-1", true, true}};
  h.platform->modes = [](std::uint32_t) { return std::vector<platform::DisplayMode>{{1280, 720}}; };
  h.platform->sound_capture = true;
  h.platform->power = true;
  h.platform->power_before_login = true;
  h.platform->hibernate = true;
  h.platform->compositor = true;
  h.platform->lossless = true;
  h.platform->shells = {{"bash", "/bin/bash"}};
  h.platform->console_window_ok = true;
  h.platform->blank_supported = true;
  h.platform->blank_native = true;
  h.platform->hidden_supported = true;
  h.args.camera_available = std::make_shared<std::atomic<bool>>(true);
  h.build();
  SessionStart start;
  start.voice_possible = true;
  LoopState st(h.shared, std::move(start), h.clock.now());
  const auto caps = caps_msg(st, *h.platform, caps_probe(*h.platform, true));
  std::vector<std::string> extra(caps.features.begin() + static_cast<std::ptrdiff_t>(caps_feature_list(false).size()),
                                 caps.features.end());
  EXPECT_EQ(extra, (std::vector<std::string>{"resize", "audio", "voice", "power", "lock_after", "power_before_login",
                                             "power_hibernate", "draw", "lossless", "console", "console_window",
                                             "camera", "privacy_mode", "hidden_windows"}));
}

// A window masked at the computer reaches the viewer's masked-window record at once, not at the next guard tick.
TEST_F(Loop, MasksChangedAtTheComputerAreScannedAtOnce) {
  authorize();
  (void)sent();
  h.platform->privacy_scan = [](std::uint32_t, std::optional<std::uint64_t>) {
    platform::PrivacyView v;
    v.rects = {{0.25, 0.25, 0.5, 0.5}};
    v.manual = {1};
    v.last_sequence = 1;
    return v;
  };
  (void)loop_command(*st, session_cmd::MasksChanged{}, h.clock.now());
  std::vector<std::string> got;
  for (const auto& m : std::exchange(st->privacy_fx.messages, {})) got.push_back(host_msg_json(m));
  EXPECT_EQ(got, std::vector<std::string>{
                     R"({"t":"privacy","rects":[[0.25,0.25,0.5,0.5]],"manual":[true],"tabs":[0],"groups":[0]})"});
}

TEST_F(Loop, AViewerAdmitted20SecondsLateCatchesUpTheSteadyTimersAndSkipsTheOthers) {
  h.clock.advance(20s);
  authorize();
  st->cursor_local = true;
  st->hidden_windows = true;
  st->lossless_on = true;
  st->lossless_channel = std::make_shared<MemoryPeerChannel>("lossless");
  std::map<std::size_t, int> taken;
  const auto now = h.clock.now();
  for (int n = 0; n < 1000; ++n) {
    const auto branch = loop_select(static_cast<std::size_t>(n) % kBranchCount, loop_enabled(*st),
                                    loop_ready(*st, now, false, false));
    if (!branch) break;
    loop_tick(*st, static_cast<Branch>(*branch), now);
    ++taken[*branch];
  }
  EXPECT_EQ(taken[static_cast<std::size_t>(Branch::second)], 21);
  EXPECT_EQ(taken[static_cast<std::size_t>(Branch::guards)], 201);
  for (auto b : {Branch::cursor, Branch::hidden, Branch::lossless}) EXPECT_EQ(taken[static_cast<std::size_t>(b)], 1);
  EXPECT_EQ(taken[static_cast<std::size_t>(Branch::bandwidth)], 0) << "no bandwidth estimate";
  EXPECT_EQ(st->timers.cursor.due(), now + 16ms - (20s % 16ms));
  EXPECT_EQ(st->timers.second.due(), now + 1s);
}

TEST_F(Loop, ARefusalJournalsConsentAndEndSendsAuthDeniedAndStopsLaterWithoutSummary) {
  const Next next = loop_command(*st, session_cmd::Denied{"denied"}, h.clock.now());
  EXPECT_EQ(next.kind, Next::Kind::stop_after);
  EXPECT_EQ(next.delay, 300ms);
  EXPECT_EQ(sent(), std::vector<std::string>{R"({"t":"auth_denied","reason":"denied"})"});
  stop_steps(*st, h.clock.now());
  end_phase(*st);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(summaries().empty());
  const auto kinds = journal_kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "consent"), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "end"), 1);
}

TEST_F(Loop, TheFirstDeliveredReasonWinsThenTheRecordedOneThenClosed) {
  struct Case {
    const char* name;
    std::vector<std::string> delivered;
    std::optional<std::string> recorded;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{"two delivered", {"host_end", "later"}, "failed", "host_end"},
                                         {"none at all", {}, std::nullopt, "closed"},
                                         {"only end_session's", {}, "failed", "failed"}}) {
    test::SessionHarness hh;
    hh.build();
    LoopState s(hh.shared, SessionStart{}, hh.clock.now());
    admit(s, session_cmd::Authorize{}, CapsProbe{});
    if (c.recorded) end_session(*hh.shared, *c.recorded);
    for (const auto& r : c.delivered) (void)loop_command(s, session_cmd::EndReason{r}, hh.clock.now());
    EXPECT_EQ(loop_command(s, session_cmd::Stop{}, hh.clock.now()).kind, Next::Kind::stop);
    stop_steps(s, hh.clock.now());
    end_phase(s);
    std::optional<json::Value> end;
    for (const auto& line : hh.journal_lines())
      if (line.find("k") && line.find("k")->as_string() == std::optional<std::string_view>("end")) end = line;
    ASSERT_TRUE(end) << c.name;
    EXPECT_EQ(end->find("reason")->as_string().value_or(""), c.expected) << c.name;
  }
}

TEST_F(Loop, TheEndSendsTheSummaryToBothSidesAndByeLast) {
  authorize();
  (void)sent();
  h.clock.advance(12s);
  (void)loop_command(*st, session_cmd::EndReason{"host_end"}, h.clock.now());
  EXPECT_EQ(loop_command(*st, session_cmd::Bye{"host_end"}, h.clock.now()).kind, Next::Kind::stop);
  stop_steps(*st, h.clock.now());
  end_phase(*st);
  const auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  auto summary = json::parse(out[0]);
  ASSERT_TRUE(summary);
  EXPECT_EQ(out[1], R"({"t":"bye","reason":"host_end"})");
  const auto to_host = summaries();
  ASSERT_EQ(to_host.size(), 1u);
  EXPECT_EQ(json::write(to_host[0].summary), json::write(*summary));
  const auto end = journal_end();
  ASSERT_TRUE(end);
  ASSERT_TRUE(summary->find("duration_s"));
  EXPECT_EQ(json::write(*end->find("duration_s")), json::write(*summary->find("duration_s")));
  EXPECT_TRUE(h.shared->ending.load());
}

TEST_F(Loop, UpdatingSaysSoAndStopsLater) {
  const Next next = loop_command(*st, session_cmd::Updating{}, h.clock.now());
  EXPECT_EQ(next.kind, Next::Kind::stop_after);
  EXPECT_EQ(next.delay, 300ms);
  EXPECT_EQ(sent(), std::vector<std::string>{R"({"t":"updating"})"});
}

TEST_F(Loop, AStopBeforeAdmissionLeavesNeitherSummaryNorEnd) {
  end_after({session_cmd::Stop{}});
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(summaries().empty());
  EXPECT_FALSE(journal_end());
}

TEST_F(Loop, TheEndWaitsForRunningToolsAtMost20Seconds) {
  h.shared->running_tools.with([](std::set<std::uint32_t>& t) { t.insert(7); });
  const auto t0 = h.clock.now();
  stop_steps(*st, t0);
  EXPECT_TRUE(end_waiting_for_tools(*st, t0 + 19900ms));
  EXPECT_FALSE(end_waiting_for_tools(*st, t0 + 20s));
  h.shared->running_tools.with([](std::set<std::uint32_t>& t) { t.clear(); });
  EXPECT_FALSE(end_waiting_for_tools(*st, t0 + 1s));
}

TEST_F(Loop, EachChannelLabelIsAcceptedOnceAndAnyOtherIsClosed) {
  std::vector<std::shared_ptr<MemoryPeerChannel>> firsts;
  for (const char* label : {"control", "ptr", "lossless", "clip-bin"}) {
    firsts.push_back(std::make_shared<MemoryPeerChannel>(label));
    loop_channel(*st, firsts.back());
  }
  EXPECT_EQ(st->to_read.size(), 4u);
  EXPECT_TRUE(st->to_close.empty());
  EXPECT_EQ(st->control_channel, firsts[0]);
  EXPECT_EQ(h.shared->clip->control.copy(), firsts[0]);
  EXPECT_EQ(h.shared->clip->clip_bin.copy(), firsts[3]);
  for (const char* label : {"control", "ptr", "lossless", "clip-bin", "camera"})
    loop_channel(*st, std::make_shared<MemoryPeerChannel>(label));
  ASSERT_EQ(st->to_close.size(), 5u);
  EXPECT_EQ(st->to_close[4]->label(), "camera");
  EXPECT_EQ(st->control_channel, firsts[0]) << "the first keeps working";
}

TEST_F(Loop, PathsRemovedAtTheEndDoNotFollowLinks) {
  namespace fs = std::filesystem;
  const fs::path keep = h.dir / "keep";
  fs::create_directories(keep);
  std::ofstream(keep / "precious") << "x";
  const fs::path gone = h.dir / "gone";
  fs::create_directories(gone / "sub");
  std::ofstream(gone / "sub" / "file") << "y";
  fs::create_directory_symlink(keep, gone / "link");
  h.shared->end_removals.set({gone});
  end_after({session_cmd::Stop{}});
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(keep / "precious"));
}

TEST_F(Loop, TheOneSecondTickJournalsTransfersAndAWindowJobOnlyAfterARecentPress) {
  authorize(Perm{.input = true});
  transfer::clip_record_push(*h.shared->clip, {1'700'000'000'500, json::parse(R"({"kind":"text"})").value()});
  loop_tick(*st, Branch::second, h.clock.now());
  loop_flush_journal(*st);
  const auto kinds = journal_kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "clipboard"), 1);
  EXPECT_FALSE(h.shared->window_job_busy.load());
  h.shared->window_press.set(h.clock.now());
  h.clock.advance(5s);
  h.shared->window_job_busy.store(true);  // a job runs: none starts and the flag stays
  window_journal_tick(h.shared, h.clock.now());
  EXPECT_TRUE(h.shared->window_job_busy.load());
}

// What the host clipboard holds before admission, by kind; then text copied after it.
enum class Before { text, picture, files };

struct LoopWatch : Loop, ::testing::WithParamInterface<Before> {};

TEST_P(LoopWatch, TheWatcherStartsWithControlAndSendsOnlyWhatIsCopiedAfterAdmission) {
  std::atomic<int> passes{0};
  h.platform->on_clipboard_read = [&] { passes.fetch_add(1); };  // each pass begins with the change test
  test::FakePlatform::Clipboard before;
  switch (GetParam()) {
    case Before::text:
      before.text = "haslo do banku";
      break;
    case Before::picture:
      before.image = platform::ClipboardImage{4, 4, std::vector<std::uint8_t>(64, 200)};
      break;
    case Before::files: {
      const auto file = h.dir / "umowa.pdf";
      std::ofstream(file) << "x";
      before.files = {file};
      break;
    }
  }
  h.platform->set_clipboard(before);
  auto bin = std::make_shared<MemoryPeerChannel>("clip-bin");
  auto control = std::make_shared<MemoryPeerChannel>("control");
  loop_channel(*st, bin);
  loop_channel(*st, control);
  SessionEnv env;
  env.runtime = &h.runtime;
  loop_start_readers(*st, env, h.runtime);
  ASSERT_TRUE(test::eventually([&] { return passes.load() >= 1; })) << "no pass before admission";

  Perm perm;
  perm.clipboard = true;
  perm.files = true;
  perm.files_from_host = true;
  authorize(perm);
  // A pass that began after the admission has ended once the one after it begins.
  const int admitted_at = passes.load();
  ASSERT_TRUE(test::eventually([&] { return passes.load() >= admitted_at + 2; }));
  EXPECT_TRUE(control->sent_tagged("clip").empty());
  EXPECT_TRUE(control->sent_tagged("files_offer").empty());
  EXPECT_TRUE(bin->sent_tagged("blob").empty());

  test::FakePlatform::Clipboard after;
  after.text = "nowy tekst";
  h.platform->set_clipboard(after);
  ASSERT_TRUE(test::eventually([&] { return !control->sent_tagged("clip").empty(); }, 3s));
  const auto clips = control->sent_tagged("clip");
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].find("text")->as_string(), std::optional<std::string_view>("nowy tekst"));
  h.shared->ended.store(true);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LoopWatch, ::testing::Values(Before::text, Before::picture, Before::files));

}  // namespace
}  // namespace pontra::session
