// The session loop's video supervision over a fake platform, memory channels and a manual clock.
#include "engine/session/video.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "engine/rt/async.hpp"
#include "engine/session/loop.hpp"
#include "support/session_harness.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;
using platform::DisplayMode;
using test::MemoryPeerChannel;

struct Video : ::testing::Test {
  Video() {
    h.platform->displays = {ScreenInfo{0, 1920, 1080, "eDP-1", true, true}};
    h.platform->capture_ok = true;
    h.build();
  }

  void make(capture::CodecProfile codec = capture::CodecProfile::H264ConstrainedBaseline) {
    SessionStart start;
    start.video.codec = codec;
    start.start_rate = 3000000;
    st.emplace(h.shared, std::move(start), h.clock.now());
  }
  void authorize() {
    if (!st) make();
    admit(*st, session_cmd::Authorize{}, CapsProbe{});
    (void)sent();
  }
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& m : std::exchange(st->outbox, {})) out.push_back(host_msg_json(m));
    return out;
  }
  // A resize through the loop's coroutine; its waits move the manual clock.
  void resize(std::uint32_t w, std::uint32_t hgt, bool restore = false) {
    session_cmd::Resize r;
    r.w = w;
    r.h = hgt;
    r.restore = restore;
    ResizeEnv env{&h.runtime.blocking(), [this](rt::Duration d) -> rt::Awaitable<void> {
                    h.clock.advance(d);
                    co_return;
                  }};
    ASSERT_TRUE(h.run(video_resize(*st, r, env)));
  }
  // The display's modes; a change sets the display to the mode, a restore puts back 1920 × 1080.
  void with_modes(std::vector<DisplayMode> modes) {
    h.platform->modes = [modes](std::uint32_t) { return modes; };
    h.platform->resize = [this](std::uint32_t d, std::uint32_t w, std::uint32_t hgt) -> Result<void> {
      ++resizes;
      h.platform->displays[d].w = w;
      h.platform->displays[d].h = hgt;
      return {};
    };
    h.platform->restore = [this](std::uint32_t d) {
      ++restores;
      h.platform->displays[d].w = 1920;
      h.platform->displays[d].h = 1080;
    };
  }
  std::vector<std::string> captures() {
    std::vector<std::string> out;
    for (auto& m : h.host_messages())
      if (auto* c = std::get_if<to_host::Capture>(&m)) out.push_back(c->state);
    return out;
  }

  test::SessionHarness h;
  std::optional<LoopState> st;
  int resizes = 0;
  int restores = 0;
};

const std::vector<DisplayMode> kModes = {{1920, 1080}, {1600, 900}, {1280, 1024}, {1280, 720}, {1024, 768}, {800, 600}};

TEST_F(Video, QualityStateFollowsTheCodecAndTheFirstDisplay) {
  SessionStart start;
  start.video.codec = capture::CodecProfile::H265Main;
  start.hw_encoder = true;
  start.caps.hq = true;
  start.hw_codecs = {{2560, 1440, capture::CodecProfile::H265Main}};
  start.start_rate = 3000000;
  auto v = video_quality_state(*h.platform, start, h.clock.now());
  EXPECT_EQ(v.encode_limit, (std::pair<std::uint32_t, std::uint32_t>{2560, 1440}));
  EXPECT_TRUE(v.quality.high_quality());
  EXPECT_EQ(v.shared->capture_fps.load(), 240u);
  EXPECT_EQ(v.quality.capture_w(), 1920u);
  EXPECT_GT(v.shared->settings().target_width, 0u) << "the first plan is in the settings";

  SessionStart plain;
  auto p = video_quality_state(*h.platform, plain, h.clock.now());
  EXPECT_EQ(p.encode_limit, kSoftwareEncodeLimit);
  EXPECT_FALSE(p.quality.high_quality());
  EXPECT_EQ(p.shared->capture_fps.load(), 60u);
}

TEST_F(Video, AdmissionStartsTheCaptureOfTheSelectedDisplayAndTheEndStopsIt) {
  authorize();
  ASSERT_TRUE(st->media);
  EXPECT_EQ(h.platform->capture_starts.load(), 1);
  EXPECT_TRUE(st->media->encoder.capture);
  EXPECT_TRUE(st->video.shared->key_request.load());
  stop_steps(*st, h.clock.now());
  EXPECT_TRUE(st->video.shared->stop.load());
  EXPECT_FALSE(st->media->encoder.capture);
  end_phase(*st);
  EXPECT_FALSE(st->media);
}

TEST_F(Video, RequestsWithinThreeSecondsOfAChangeGiveOneReplayWithTheLastSize) {
  with_modes(kModes);
  authorize();
  const auto changed_at = h.clock.now();
  resize(1280, 720);
  EXPECT_EQ(sent(), std::vector<std::string>{
                        R"({"t":"resize","w":1280,"h":720,"original_w":1920,"original_h":1080,"changed":true})"});
  EXPECT_EQ(h.platform->capture_args.back(),
            (std::pair<std::uint32_t, std::uint32_t>{0, st->video.shared->settings().target_width}));
  EXPECT_TRUE(st->resolution_changed);

  h.clock.advance(800ms);
  resize(1024, 700);
  ASSERT_TRUE(st->video.replay_at);
  EXPECT_EQ(*st->video.replay_at, changed_at + 3s);
  st->video.replay_at.reset();  // the shell started the replay
  h.clock.advance(1s);
  resize(1000, 650);
  EXPECT_FALSE(st->video.replay_at) << "one replay at a time";
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(resizes, 1);

  (void)loop_command(*st, session_cmd::ResizeReplay{}, h.clock.now());
  auto replayed = h.inbox.try_recv();
  ASSERT_TRUE(replayed);
  auto* r = std::get_if<session_cmd::Resize>(&*replayed);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->w, 1000u);
  EXPECT_EQ(r->h, 650u);
  EXPECT_FALSE(r->restore);
  (void)loop_command(*st, session_cmd::ResizeReplay{}, h.clock.now());
  EXPECT_FALSE(h.inbox.try_recv()) << "nothing pending, nothing replayed";
}

TEST_F(Video, ASecondDisplayBringsBackTheFormerSize) {
  with_modes(kModes);
  authorize();
  resize(1280, 720);
  (void)sent();
  h.platform->displays.push_back(ScreenInfo{1, 1280, 1024, "HDMI-1", false, false});
  h.clock.advance(4s);
  resize(1280, 720);
  EXPECT_EQ(restores, 1);
  EXPECT_EQ(sent(), std::vector<std::string>{
                        R"({"t":"resize","w":1920,"h":1080,"original_w":1920,"original_h":1080,"changed":false})"});
  EXPECT_FALSE(st->resolution_changed);
}

TEST_F(Video, AChangedModeIsRestoredBySelectingADisplayAndAtTheEnd) {
  with_modes(kModes);
  h.platform->displays.push_back(ScreenInfo{1, 1280, 1024, "HDMI-1", false, false});
  authorize();
  h.platform->displays.pop_back();  // a change needs a single display
  resize(1280, 720);
  ASSERT_TRUE(st->resolution_changed);
  h.platform->displays.push_back(ScreenInfo{1, 1280, 1024, "HDMI-1", false, false});
  (void)loop_command(*st, session_cmd::SelectDisplay{1}, h.clock.now());
  EXPECT_EQ(restores, 1);
  EXPECT_FALSE(st->resolution_changed);

  (void)loop_command(*st, session_cmd::SelectDisplay{0}, h.clock.now());
  h.platform->displays.pop_back();
  h.clock.advance(4s);
  resize(1280, 720);
  ASSERT_TRUE(st->resolution_changed);
  stop_steps(*st, h.clock.now());
  end_phase(*st);
  EXPECT_EQ(restores, 2);
  EXPECT_EQ(h.platform->displays[0].w, 1920u);
}

TEST_F(Video, NoModeChangeAnswersTheCurrentSize) {
  struct Case {
    const char* name;
    std::function<std::vector<DisplayMode>(std::uint32_t)> modes;
    std::uint32_t w, h;
  };
  const std::vector<Case> cases = {
      {"empty list", [](std::uint32_t) { return std::vector<DisplayMode>{}; }, 1280, 720},
      {"failing list", [](std::uint32_t) -> std::vector<DisplayMode> { throw std::runtime_error("xrandr"); }, 1280,
       720},
      {"same shape, 80 %", [](std::uint32_t) { return kModes; }, 1600, 900},
  };
  authorize();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.platform->modes = c.modes;
    resize(c.w, c.h);
    EXPECT_EQ(sent(), std::vector<std::string>{
                          R"({"t":"resize","w":1920,"h":1080,"original_w":1920,"original_h":1080,"changed":false})"});
    EXPECT_FALSE(st->video.resize.active);
  }
}

TEST_F(Video, SelectDisplayChecksTheIndexAndAnswersDisplays) {
  authorize();
  const int starts = h.platform->capture_starts.load();
  for (std::uint32_t index : {1u, kAllDisplays}) {
    (void)loop_command(*st, session_cmd::SelectDisplay{index}, h.clock.now());
    const auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find(R"("t":"displays")"), std::string::npos) << out[0];
    EXPECT_NE(out[0].find(R"("active":0,"all":false,"all_supported":false)"), std::string::npos) << out[0];
    EXPECT_EQ(h.shared->shown_display.load(), 0u);
  }
  EXPECT_EQ(h.platform->capture_starts.load(), starts);
}

TEST_F(Video, SelectingAllDisplaysRestartsTheCaptureForTheDesktop) {
  h.platform->displays.push_back(ScreenInfo{1, 1280, 1024, "HDMI-1", false, false});
  h.platform->all_displays = ScreenInfo{kAllDisplays, 3200, 1080, "All displays", false, false};
  authorize();
  (void)loop_command(*st, session_cmd::SelectDisplay{kAllDisplays}, h.clock.now());
  EXPECT_EQ(h.shared->shown_display.load(), kAllDisplays);
  EXPECT_EQ(h.platform->capture_args.back().first, kAllDisplays);
  EXPECT_EQ(st->video.quality.capture_w(), 3200u);
  const auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find(R"("all":true,"all_supported":true)"), std::string::npos) << out[0];
}

TEST_F(Video, ScreenBackToNormalRestartsTheCaptureAndTellsTheViewer) {
  authorize();
  h.platform->screen_state = "display_off";
  video_tick_host(*st, h.clock.now());
  video_tick_wake(*st, h.clock.now());
  EXPECT_EQ(sent(), std::vector<std::string>{R"({"t":"host_state","state":"display_off","cad":false})"});
  EXPECT_TRUE(std::exchange(st->video.wake_pending, false));
  h.clock.advance(1s);
  video_tick_wake(*st, h.clock.now());
  EXPECT_FALSE(st->video.wake_pending) << "woken at most every 5 s";

  const int starts = h.platform->capture_starts.load();
  h.platform->screen_state.reset();
  video_tick_host(*st, h.clock.now());
  EXPECT_EQ(sent(), std::vector<std::string>{R"({"t":"host_state","state":"normal","cad":false})"});
  EXPECT_EQ(h.platform->capture_starts.load(), starts + 1);
  video_tick_host(*st, h.clock.now());
  EXPECT_TRUE(sent().empty()) << "only changes are told";
}

TEST_F(Video, TheSecondTickRetriesAFailedCaptureAndFollowsTheDisplaySize) {
  h.platform->capture_ok = false;
  authorize();
  EXPECT_EQ(captures().size(), 1u) << "the failed start at admission";
  h.clock.advance(2s);
  loop_tick(*st, Branch::second, h.clock.now());
  EXPECT_EQ(captures().size(), 1u) << "each failed retry reaches the host service";
  EXPECT_EQ(h.platform->capture_starts.load(), 2);

  h.platform->capture_ok = true;
  h.clock.advance(4s);
  loop_tick(*st, Branch::second, h.clock.now());
  EXPECT_EQ(h.platform->capture_starts.load(), 3);
  EXPECT_EQ(captures(), std::vector<std::string>{""}) << "the host hears that the capture works again";
  h.clock.advance(1s);
  loop_tick(*st, Branch::second, h.clock.now());
  EXPECT_EQ(h.platform->capture_starts.load(), 3) << "a running capture of the planned width stays";
  EXPECT_TRUE(captures().empty());

  h.platform->displays[0].w = 1280;
  h.platform->displays[0].h = 720;
  h.clock.advance(1s);
  loop_tick(*st, Branch::second, h.clock.now());
  EXPECT_EQ(h.platform->capture_starts.load(), 4);
  EXPECT_EQ(st->video.quality.capture_w(), 1280u);
  EXPECT_EQ(st->video.seen_size, (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
}

TEST_F(Video, AFailedStartIsToldAtOnceAndTriedAgainAfterGrowingPausesUntilARefresh) {
  h.platform->capture_ok = false;
  h.platform->capture_failure = "Portal request didn't succeed with no information";
  make();
  admit(*st, session_cmd::Authorize{}, CapsProbe{});
  const auto told = [](const std::vector<std::string>& msgs) {
    return static_cast<int>(std::count_if(msgs.begin(), msgs.end(), [](const std::string& m) {
      return m.find(R"("code":"capture_failed")") != std::string::npos;
    }));
  };
  auto first = sent();
  ASSERT_EQ(told(first), 1) << "the viewer hears of it with the admission";
  EXPECT_NE(std::find(first.begin(), first.end(),
                      R"({"t":"error","code":"capture_failed","msg":"Portal request didn't succeed with no information"})"),
            first.end());
  EXPECT_EQ(captures().size(), 1u);

  // A tick each second for two minutes: tries after 2, 4, 8, 16, 32 and then at most 60 seconds.
  std::vector<int> tries;
  int again = 0;
  const int before = h.platform->capture_starts.load();
  for (int second = 1; second <= 130; ++second) {
    h.clock.advance(1s);
    const int starts = h.platform->capture_starts.load();
    loop_tick(*st, Branch::second, h.clock.now());
    video_tick_failures(*st, h.clock.now(), media::EncoderStats{});
    if (h.platform->capture_starts.load() != starts) tries.push_back(second);
    again += told(sent());
  }
  EXPECT_EQ(tries, (std::vector<int>{2, 6, 14, 30, 62, 122}));
  EXPECT_EQ(h.platform->capture_starts.load() - before, 6);
  EXPECT_EQ(again, 0) << "the same failure is not told again";
  EXPECT_EQ(captures().size(), 6u) << "the host service logs each try";

  h.platform->capture_failure = "pipewire_missing";
  h.clock.advance(60s);
  loop_tick(*st, Branch::second, h.clock.now());
  auto changed = sent();
  EXPECT_EQ(told(changed), 1) << "a different failure is told";

  // Permission given at the computer: the refresh tries at once, and a later failure starts a short pause again.
  h.platform->capture_ok = true;
  video_capture_refresh(*st, h.clock.now());
  EXPECT_TRUE(st->media->encoder.capture.has_value());
  (void)captures();
  h.platform->capture_ok = false;
  video_capture_refresh(*st, h.clock.now());
  const int failed = h.platform->capture_starts.load();
  h.clock.advance(2s);
  loop_tick(*st, Branch::second, h.clock.now());
  EXPECT_EQ(h.platform->capture_starts.load(), failed + 1);
}

TEST_F(Video, InputThatCannotReachTheDesktopIsToldOnceAndMarksTheSession) {
  h.platform->set_no_input("no_remote_desktop");
  make();
  admit(*st, session_cmd::Authorize{}, CapsProbe{});
  auto msgs = sent();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), R"({"t":"error","code":"input_unavailable","msg":"no_remote_desktop"})"),
            1);
  EXPECT_TRUE(h.shared->input_unavailable.load());
  admit(*st, session_cmd::Authorize{}, CapsProbe{});
  msgs = sent();
  EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(),
                          [](const std::string& m) { return m.find("input_unavailable") != std::string::npos; }),
            0)
      << "a second admission does not repeat it";
  h.platform->set_no_input(std::nullopt);
  video_capture_refresh(*st, h.clock.now());
  EXPECT_FALSE(h.shared->input_unavailable.load()) << "a capture start reads the portal's grant again";
}

TEST_F(Video, AStalledCaptureIsReportedOnceUntilACleanTick) {
  authorize();
  media::EncoderStats none;  // nothing captured, nothing sent
  std::vector<std::string> errors;
  auto tick = [&](const media::EncoderStats& c) {
    h.clock.advance(1s);
    video_tick_failures(*st, h.clock.now(), c);
    for (auto& m : sent()) errors.push_back(m);
  };
  for (int i = 0; i < 3; ++i) tick(none);
  EXPECT_TRUE(errors.empty()) << "under 4 s since the start";
  tick(none);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], R"({"t":"error","code":"capture_failed","msg":"no frames from screen capture"})");
  EXPECT_EQ(captures(), std::vector<std::string>{"no frames from screen capture"});
  tick(none);
  tick(none);
  EXPECT_EQ(errors.size(), 1u);
  media::EncoderStats clean;
  clean.captured = 10;
  clean.frames = 10;
  tick(clean);
  tick(none);
  EXPECT_EQ(errors.size(), 2u);
}

TEST_F(Video, HardwareEncoderFailureRepeatsOnlyAfterMoreThanTwoSeconds) {
  make(capture::CodecProfile::H265Main);
  authorize();
  media::EncoderStats failed;
  failed.report_failure = true;
  std::vector<int> at;
  for (int i = 0; i < 7; ++i) {
    video_tick_failures(*st, h.clock.now(), failed);
    if (!sent().empty()) at.push_back(i);
    h.clock.advance(1s);
  }
  EXPECT_EQ(at, (std::vector<int>{0, 3, 6}));
}

TEST_F(Video, QualityAndDecodingLines) {
  authorize();
  (void)h.logs();
  session_cmd::Quality q;
  q.max_bitrate = 2000000;
  q.scale = 1.0;
  (void)loop_command(*st, q, h.clock.now());
  bool found = false;
  for (const auto& r : h.logs()) {
    if (r.message.find("tryb jakosci") == std::string::npos) continue;
    EXPECT_EQ(r.message, "sesja " + h.shared->session_id +
                             ": tryb jakosci Request { mode: Auto, max_fps: None, max_bitrate: Some(2000000), "
                             "scale: Some(1.0), lossless: false }");
    found = true;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(st->timers.second.due(), h.clock.now()) << "the next statistics tick follows at once";

  session_cmd::Vstats v;
  v.dec_fps = 12.34;
  v.drop_s = 3.05;
  EXPECT_EQ(vstats_line("s1", v, 15),
            "sesja s1: podglad dekoduje 12.3 fps z ? odebranych (porzuca 3.0/s) - granica 15 fps");
  v.recv_fps = 29.96;
  EXPECT_EQ(vstats_line("s1", v, 15),
            "sesja s1: podglad dekoduje 12.3 fps z 30.0 odebranych (porzuca 3.0/s) - granica 15 fps");
}

TEST_F(Video, StillPictureFollowsAQuarterSecondAfterTheLastChangeAndAChangeClearsIt) {
  authorize();
  auto channel = std::make_shared<MemoryPeerChannel>("lossless");
  st->lossless_channel = channel;
  session_cmd::Quality q;
  q.lossless = true;
  (void)loop_command(*st, q, h.clock.now());
  st->video.lossless_out.clear();
  auto distinct = [&](std::uint64_t n) {
    st->video.shared->with_stats([n](media::EncoderStats& c) { c.distinct = n; });
  };

  distinct(1);
  video_lossless_tick(*st, h.clock.now());
  EXPECT_FALSE(st->video.still_job);
  h.clock.advance(240ms);
  video_lossless_tick(*st, h.clock.now());
  EXPECT_FALSE(st->video.still_job);
  h.clock.advance(10ms);
  video_lossless_tick(*st, h.clock.now());
  ASSERT_TRUE(st->video.still_job);
  EXPECT_EQ(st->video.still_job->id, st->video.still.still_generation->load());
  EXPECT_TRUE(st->video.still.still_busy->load());
  st->video.still_job.reset();
  st->video.still.still_busy->store(false);
  h.clock.advance(40ms);
  video_lossless_tick(*st, h.clock.now());
  EXPECT_FALSE(st->video.still_job) << "one picture per still screen";

  distinct(2);
  video_lossless_tick(*st, h.clock.now());
  ASSERT_EQ(st->video.lossless_out.size(), 1u);
  EXPECT_EQ(st->video.lossless_out[0], (std::vector<std::uint8_t>{3, 0, 0, 0, 0}));
}

TEST_F(Video, PicturesHeldBackClearTheShownPicture) {
  authorize();
  st->lossless_channel = std::make_shared<MemoryPeerChannel>("lossless");
  session_cmd::Quality q;
  q.lossless = true;
  (void)loop_command(*st, q, h.clock.now());
  video_lossless_tick(*st, h.clock.now());
  ASSERT_TRUE(st->video.still_job);
  st->video.lossless_out.clear();
  h.platform->blackout = true;
  const auto gen = st->video.still.still_generation->load();
  video_lossless_tick(*st, h.clock.now());
  EXPECT_EQ(st->video.lossless_out.size(), 1u);
  EXPECT_EQ(st->video.still.still_generation->load(), gen + 1);
}

}  // namespace
}  // namespace pontra::session
