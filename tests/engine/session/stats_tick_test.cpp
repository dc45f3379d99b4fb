// The session's one-second statistics tick and its 100 ms bit-rate tick, with explicit instants, recording hooks,
// a manual clock and the process's log capture.
#include "engine/session/stats_tick.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/summary/recorder.hpp"
#include "engine/transfer/clip_shared.hpp"
#include "engine/util/json_value.hpp"
#include "support/session_harness.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;

constexpr double kStartRate = 6000000;

struct StatsTick : ::testing::Test {
  StatsTick() {
    h.build();
    state = stats_start(kStartRate, false, h.clock.now());
    test::LogCapture::get().take();
  }

  StatsCtx ctx() {
    return StatsCtx{*h.shared, *video, quality, bwe,   recorder, outbox, journal,
                    report,    remote, viewer,  "x11", codec,    false,  hooks};
  }
  void tick() {
    auto c = ctx();
    stats_tick(state, c, h.clock.now());
  }
  std::vector<json::Value> sent() {
    std::vector<json::Value> out;
    for (const auto& m : std::exchange(outbox, {}))
      if (const auto* j = std::get_if<host_msg::Json>(&m)) out.push_back(j->value);
    return out;
  }
  std::vector<std::string> stats_lines() {
    std::vector<std::string> out;
    for (const auto& r : test::LogCapture::get().take())
      if (r.message.find(": trasa ") != std::string::npos || r.message.find("kb/s cel") != std::string::npos)
        out.push_back(r.message);
    return out;
  }
  void publish(std::uint64_t frames, std::uint64_t captured) {
    video->with_stats([&](media::EncoderStats& s) {
      s.frames = frames;
      s.captured = captured;
      s.encoder_name = "openh264";
      s.enc_width = 1920;
      s.enc_height = 1080;
    });
  }
  // A nominated pair with a round trip of `seconds`.
  static rtc::StatsReport report_with_rtt(double seconds) {
    rtc::StatsReport r;
    rtc::CandidatePairStats pair;
    pair.id = "p";
    pair.nominated = true;
    pair.current_round_trip_time = seconds;
    r.entries.emplace_back(pair);
    return r;
  }
  // One received packet of feedback at `at`.
  static void feed(media::SharedBwe& b, rt::TimePoint at) {
    rtc::PacketResult p;
    p.sent_at = at - 60ms;
    p.arrival = at - 20ms;
    p.size_bytes = 1200;
    p.ssrc = 7;
    p.rtp_seq = 1;
    p.tw_seq = 1;
    p.has_tw_seq = true;
    p.received = true;
    b.on_feedback(at, std::span<const rtc::PacketResult>(&p, 1));
  }

  test::SessionHarness h;
  StatsState state;
  std::shared_ptr<media::VideoShared> video = media::VideoShared::create(1920);
  media::QualityCtl quality = media::QualityCtl::create(1920, 1080, 3840, 2160);
  std::optional<media::SharedBwe> bwe;
  summary::SummaryRecorder recorder{h.clock};
  std::vector<HostMsg> outbox;
  std::vector<std::pair<std::string, json::Value>> journal;
  rtc::StatsReport report;
  std::optional<rtc::RemoteInboundStats> remote;
  std::optional<viewer_msg::Vstats> viewer;
  capture::CodecProfile codec = capture::CodecProfile::H264High;
  StatsHooks hooks;
};

TEST_F(StatsTick, TheStepsOfOtherTopicsRunInTheirPlacesAndTheirResultsReachTheMessage) {
  std::vector<std::string> order;
  std::optional<double> seen_dt;
  hooks.video_checks = [&](const StatsStep& step) {
    order.push_back("video");
    seen_dt = step.dt;
    EXPECT_EQ(step.counters.frames, 30u);
    EXPECT_EQ(step.previous.frames, 0u);
    EXPECT_DOUBLE_EQ(step.captured_fps, 60);
  };
  hooks.route_watch = [&](const rtc::StatsReport&) {
    order.push_back("route");
    RouteTick t;
    t.relayed = true;
    t.stats_keys.add("force_relay", false);
    t.stats_keys.add("relay_why", "forced");
    t.connected = json::Value::object();
    t.route = json::parse(R"({"local":{"type":"relay"},"remote":{"type":"host"},"relay":true})").value();
    return t;
  };
  hooks.plan_written = [&](const media::EncoderSettings& plan, rt::TimePoint) {
    order.push_back("plan");
    EXPECT_EQ(video->settings(), plan) << "written before the capture decision";
  };
  hooks.journal_transfer = [&] { order.push_back("transfer"); };
  const std::vector<std::pair<std::string, std::function<void(rt::TimePoint)>*>> tail = {
      {"window_journal", &hooks.window_journal},
      {"journal_watch", &hooks.journal_watch},
      {"input_agent", &hooks.input_agent},
      {"host_screen", &hooks.host_screen},
      {"privacy_ended", &hooks.privacy_ended},
      {"display_wake", &hooks.display_wake},
      {"wallpaper_auto", &hooks.wallpaper_auto},
      {"failures", &hooks.failures}};
  for (const auto& [name, hook] : tail) *hook = [&order, name = name](rt::TimePoint) { order.push_back(name); };

  publish(30, 60);
  h.clock.advance(1s);
  tick();

  const std::vector<std::string> want = {"video",          "route",         "plan",           "transfer",
                                         "window_journal", "journal_watch", "input_agent",    "host_screen",
                                         "privacy_ended",  "display_wake",  "wallpaper_auto", "failures"};
  EXPECT_EQ(order, want);
  EXPECT_EQ(seen_dt, 1.0);
  EXPECT_EQ(quality.relayed(), std::optional<bool>(true));
  const auto msgs = sent();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& m = msgs[0];
  EXPECT_EQ(m.find("t")->as_string(), std::optional<std::string_view>("stats"));
  EXPECT_EQ(m.find("fps")->as_f64(), std::optional<double>(30));
  EXPECT_EQ(m.find("capture")->as_string(), std::optional<std::string_view>("x11"));
  EXPECT_EQ(m.find("relay_why")->as_string(), std::optional<std::string_view>("forced"));
  EXPECT_EQ(m.find("codec")->as_string(), std::optional<std::string_view>("H264 Constrained Baseline"));
  EXPECT_EQ(m.find("target_bitrate")->as_u64(), std::optional<std::uint64_t>(video->settings().bitrate));
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].first, "connected");
  EXPECT_EQ(recorder.route(), *json::parse(R"({"local":{"type":"relay"},"remote":{"type":"host"},"relay":true})"));
  ASSERT_TRUE(recorder.stream().has_value()) << "the summary took the message";
  EXPECT_EQ(recorder.stream()->w, 1920u);
  EXPECT_EQ(recorder.stream()->src_w, 1920u);
}

TEST_F(StatsTick, UnsetHooksDoNothingAndTheRatesCoverTheTimeSinceThePreviousTick) {
  publish(10, 10);
  h.clock.advance(2s);  // since the session's start
  tick();
  publish(40, 40);
  h.clock.advance(500ms);
  tick();
  const auto msgs = sent();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].find("fps")->as_f64(), std::optional<double>(5));
  EXPECT_EQ(msgs[1].find("fps")->as_f64(), std::optional<double>(60));
  EXPECT_EQ(msgs[1].find("sent_total")->as_u64(), std::optional<std::uint64_t>(40));
}

TEST_F(StatsTick, AClockThatWentBackwardsCountsAsAMillisecond) {
  std::vector<double> dts;
  hooks.video_checks = [&](const StatsStep& s) { dts.push_back(s.dt); };
  state.previous_at = h.clock.now() + 5s;
  tick();
  state.previous_at = h.clock.now();  // no time at all
  tick();
  EXPECT_EQ(dts, (std::vector<double>{0.001, 0.001}));
}

TEST_F(StatsTick, BothLogLinesAtTheFirstTickAndEveryThirtiethAfter) {
  std::vector<std::size_t> logged_at;
  for (std::size_t i = 0; i < 61; ++i) {
    h.clock.advance(1s);
    tick();
    const auto lines = stats_lines();
    if (lines.empty()) continue;
    ASSERT_EQ(lines.size(), 2u) << "tick " << i;
    EXPECT_NE(lines[0].find("sesja sess-1: trasa "), std::string::npos) << "the route line first";
    EXPECT_NE(lines[1].find("kb/s cel"), std::string::npos);
    logged_at.push_back(i);
  }
  EXPECT_EQ(logged_at, (std::vector<std::size_t>{0, 30, 60}));
}

TEST_F(StatsTick, TheRouteLineMarksEveryMissingValue) {
  tick();
  auto lines = stats_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      "sesja sess-1: trasa ? -> ? | rtt ? ms kolejka ? ms | podglad bufor ? ms straty ? nack ? pli ? zamrozenia ? "
      "odebrane ? fps");

  const auto route = json::parse(R"({"local":{"type":"host","protocol":"udp","family":"ipv4"},)"
                                 R"("remote":{"type":"srflx","protocol":"udp","family":"ipv4"},"relay":false})")
                         .value();
  viewer_msg::Vstats v;
  v.recv_fps = 29.5;
  v.jb_ms = 40;
  v.lost = 3;
  v.pli = 1;
  viewer = v;
  media::NetStats link{12.6, 5e6, 0};
  EXPECT_EQ(stats_route_line("s", route, link, 3.4, viewer),
            "sesja s: trasa host udp ipv4 -> srflx udp ipv4 | rtt 13 ms kolejka 3 ms | podglad bufor 40 ms straty 3 "
            "nack ? pli 1 zamrozenia ? odebrane 29.5 fps");
}

TEST_F(StatsTick, TheMediaLineWritesMessageValuesAsJson) {
  json::Value m = json::Value::object();
  m.add("encoder", "openh264");
  m.add("w", 1280);
  m.add("h", 720);
  m.add("fps", 29.5);
  m.add("bitrate", 1234567);
  m.add("qp", json::Value());
  m.add("mode", "auto");
  m.add("capture", "x11");
  m.add("fps_reason", "ok");
  media::EncoderSettings plan;
  plan.bitrate = 2500000;
  plan.target_width = 1280;
  EXPECT_EQ(
      stats_media_line("s", m, plan),
      "sesja s: \"openh264\" 1280x720 29.5fps 1234kb/s cel 2500kb/s qp null (min null max null) dosylanie qp "
      "null tryb \"auto\" plan 1280px | przechwytywanie \"x11\" opoznienie nullms kodowanie nullms | przechwycone "
      "nullfps (zajete null) kluczowe null/s zgubione null/s powod \"ok\"");
  plan.openh264_main = 1;
  m = json::Value::object();
  m.add("bitrate", -5);
  const auto line = stats_media_line("s", m, plan);
  EXPECT_NE(line.find(" 0kb/s cel"), std::string::npos) << line;
  EXPECT_NE(line.find("plan 1280px (programowy) |"), std::string::npos) << line;
}

TEST_F(StatsTick, AFreshSnapshotClampsTheEstimateAndTakesTheSmallerRoundTrip) {
  struct Case {
    media::BweSnapshot snap;
    std::optional<double> report_rtt;
    double estimate;
    std::optional<double> rtt;
  };
  const Case cases[] = {
      {{30.0, 25000000, 0.01}, 50.0, 20000000, 30.0},
      {{80.0, 100000, 0.2}, 40.0, 300000, 40.0},
      {{std::nan(""), 5000000, 0}, std::nullopt, 5000000, std::nullopt},
      {{std::nullopt, 5000000, 0}, 70.0, 5000000, 70.0},
  };
  for (const auto& c : cases) {
    estimate_from_feedback(state, c.snap, c.report_rtt);
    EXPECT_EQ(state.estimate, c.estimate);
    EXPECT_EQ(state.link.rtt_ms, c.rtt);
    EXPECT_EQ(state.link.estimate, c.snap.estimate) << "the sample keeps the snapshot's own figures";
    EXPECT_EQ(state.link.loss, c.snap.loss);
  }
}

TEST_F(StatsTick, StaleFeedbackRunsTheLegacyEstimatorCappedAndWritesItBack) {
  report = report_with_rtt(0.05);
  // No feedback ever: capped at twice the starting rate.
  bwe = media::SharedBwe::create(kStartRate, h.clock);
  state.legacy.estimate = 30000000;
  state.legacy.ceiling = 80000000;
  h.clock.advance(1s);
  tick();
  EXPECT_EQ(state.estimate, 2 * kStartRate);
  EXPECT_EQ(bwe->estimate().second, 2 * kStartRate);
  EXPECT_EQ(state.link.rtt_ms, std::optional<double>(50)) << "the estimator was given the report's round trip";

  // Feedback seen once, long ago: capped at the shared estimate.
  feed(*bwe, h.clock.now());
  bwe->set_estimate(4000000);
  h.clock.advance(10s);
  state.legacy.estimate = 30000000;
  tick();
  EXPECT_EQ(state.estimate, 4000000);
  EXPECT_EQ(state.link.estimate, 4000000);
}

// The older estimator follows the shared estimate while feedback is fresh, so a stall of the feedback carries on
// from the session's rate instead of falling back to the starting one.
TEST_F(StatsTick, AFeedbackStallHoldsTheRateTheSharedEstimateHadReached) {
  bwe = media::SharedBwe::create(kStartRate, h.clock);
  feed(*bwe, h.clock.now());
  bwe->set_estimate(18000000);
  h.clock.advance(1s);
  tick();
  ASSERT_EQ(state.estimate, 18000000);

  h.clock.advance(3s);  // no feedback since
  ASSERT_FALSE(bwe->fresh_at(h.clock.now()));
  tick();
  EXPECT_EQ(state.estimate, 18000000);
  EXPECT_EQ(bwe->estimate().second, 18000000) << "the stall wrote a lower rate back";
}

TEST_F(StatsTick, WithoutASharedEstimateTheLegacyEstimatorRunsWithoutTheRoundTrip) {
  report = report_with_rtt(0.05);
  remote = rtc::RemoteInboundStats{};
  remote->fraction_lost = 64;  // a quarter
  remote->round_trip_time_measurements = 1;
  h.clock.advance(1s);
  tick();
  EXPECT_EQ(state.link.rtt_ms, std::optional<double>(50)) << "the sample takes the report's";
  EXPECT_FALSE(state.legacy.latest_rtt.has_value()) << "the estimator had none";
  EXPECT_EQ(state.link.loss, 0.25);
  EXPECT_DOUBLE_EQ(state.estimate, kStartRate * 0.7);
  EXPECT_EQ(state.remote_reports, 1u);
  // The same report again is not new: the loss does not count twice.
  const double after = state.estimate;
  h.clock.advance(1s);
  tick();
  EXPECT_GE(state.estimate, after);
}

TEST_F(StatsTick, TheTransferWindowIsTheBandwidthDelayProductWithinItsBounds) {
  struct Case {
    double estimate;
    std::optional<double> rtt;
    std::uint32_t window;
  };
  const Case cases[] = {{8000000, 50.0, 131072},
                        {20000000, 2000.0, 4194304},
                        {10000000, 1000.0, 1250000},
                        {20000000, std::nullopt, 131072},
                        {20000000, std::nan(""), 131072}};
  for (const auto& c : cases) EXPECT_EQ(transfer_window(media::NetStats{c.rtt, c.estimate, 0}), c.window) << c.estimate;

  // The tick keeps the transfer senders' limit.
  report = report_with_rtt(1.0);
  h.clock.advance(1s);
  tick();
  EXPECT_EQ(h.shared->clip->send_limit.load(), transfer_window(state.link));
  EXPECT_GT(h.shared->clip->send_limit.load(), 131072u);
}

TEST_F(StatsTick, TheBitrateTickFollowsAFreshEstimateBeyondThreePercent) {
  const auto set_bitrate = [&](std::uint32_t b) {
    auto s = video->settings();
    s.bitrate = b;
    video->set_settings(s);
  };
  // Without a shared estimate nothing happens.
  set_bitrate(2000000);
  bitrate_tick(BitrateCtx{bwe, quality, *video}, h.clock.now());
  EXPECT_EQ(video->settings().bitrate, 2000000u);

  bwe = media::SharedBwe::create(kStartRate, h.clock);
  feed(*bwe, h.clock.now());
  const BitrateCtx c{bwe, quality, *video};
  struct Case {
    double estimate;
    std::uint32_t setting;
  };
  for (const auto& [estimate, want] : {Case{2050000, 2000000}, Case{2100000, 2100000}}) {
    set_bitrate(2000000);
    bwe->set_estimate(estimate);
    bitrate_tick(c, h.clock.now());
    EXPECT_EQ(video->settings().bitrate, want) << estimate;
  }
  // Stale feedback changes nothing.
  set_bitrate(2000000);
  bitrate_tick(c, h.clock.now() + 3s);
  EXPECT_EQ(video->settings().bitrate, 2000000u);
}

TEST_F(StatsTick, TheActivityJournalFollowsEverySixtiethTick) {
  std::size_t transfers = 0;
  hooks.journal_transfer = [&] { ++transfers; };
  std::vector<std::size_t> written;
  for (std::size_t i = 1; i <= 120; ++i) {
    h.shared->clicks.fetch_add(1);
    tick();
    if (h.shared->clicks.load() == 0) written.push_back(i);
  }
  EXPECT_EQ(written, (std::vector<std::size_t>{60, 120}));
  EXPECT_EQ(transfers, 120u);
}

}  // namespace
}  // namespace pontra::session
