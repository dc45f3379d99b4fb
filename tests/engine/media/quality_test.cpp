// The quality controller driven with explicit instants: the rate rule, the frame-rate choice and loop, the scale
// with its hysteresis and ladder, and the encoder record per mode.

#include "engine/media/quality.hpp"

#include <gtest/gtest.h>

namespace pontra::media {
namespace {

using namespace std::chrono_literals;
using TimePoint = QualityCtl::TimePoint;

const TimePoint quality_t0 = TimePoint(std::chrono::hours(3));
const NetStats kGood{20.0, 20000000, 0};

Request request(QualityMode mode, bool lossless = false) {
  Request r;
  r.mode = mode;
  r.lossless = lossless;
  return r;
}

QualityCtl full_hd() { return QualityCtl::create(1920, 1080, 3840, 2160); }
QualityCtl uhd() { return QualityCtl::create(3840, 2160, 3840, 2160); }

TEST(QualityRate, AutoLimitFollowsThePictureAndSaturates) {
  auto q = full_hd();
  q.set_auto_limit(true);
  EXPECT_EQ(q.auto_limit(), 1500000u);
  EXPECT_EQ(q.fixed_width(), 1920u);
  q.set_auto_limit(false);
  EXPECT_FALSE(q.auto_limit());
  EXPECT_FALSE(q.fixed_width());

  auto u = uhd();
  u.set_auto_limit(true);
  EXPECT_EQ(u.auto_limit(), 6000000u);

  auto huge = QualityCtl::create(4294967295u, 4294967295u, 3840, 2160);
  huge.set_auto_limit(true);
  EXPECT_EQ(huge.auto_limit(), 4294967295u);
}

TEST(QualityRate, BestModeFloorsOnlyOnAGoodDirectLink) {
  struct Case {
    const char* what;
    bool high_quality, lossless;
    std::optional<bool> relayed;
    std::optional<std::uint32_t> max_bitrate;
    bool auto_limit;
    double estimate;
    std::uint32_t rate;
  } cases[] = {
      {"direct", false, false, false, {}, false, 10000000, 16000000},
      {"high quality", true, false, false, {}, false, 10000000, 24000000},
      {"high quality lossless", true, true, false, {}, false, 10000000, 32000000},
      {"lower max_bitrate", false, false, false, 8000000, false, 10000000, 8000000},
      {"automatic limit", false, false, false, {}, true, 10000000, 1500000},
      {"relayed", false, false, true, {}, false, 10000000, 10000000},
      {"unclassified", false, false, std::nullopt, {}, false, 10000000, 10000000},
      {"lossless, low estimate", false, true, false, {}, false, 5000000, 5000000},
      {"lossless, 6 Mbit/s", false, true, false, {}, false, 6000000, 16000000},
      {"floor", false, false, true, {}, false, 1000, 300000},
      {"ceiling", false, false, true, {}, false, 1e12, 20000000},
      {"high-quality ceiling", true, false, true, {}, false, 1e12, 80000000},
      {"max_bitrate below the floor", false, false, true, 1000, false, 1e7, 300000},
  };
  for (const auto& c : cases) {
    auto q = full_hd();
    q.set_high_fps(c.high_quality, false);
    Request r = request(QualityMode::best, c.lossless);
    r.max_bitrate = c.max_bitrate;
    q.apply_request(r);
    q.set_relayed(c.relayed);
    q.set_auto_limit(c.auto_limit);
    EXPECT_EQ(q.bitrate_limit(c.estimate), c.rate) << c.what;
  }
  // A poor round trip takes the floor away.
  auto q = full_hd();
  q.apply_request(request(QualityMode::best));
  q.set_relayed(false);
  q.step(quality_t0, {150.0, 10000000, 0}, false);
  EXPECT_FALSE(q.good_rtt());
  EXPECT_EQ(q.bitrate_limit(10000000), 10000000u);
}

TEST(QualityFps, FrameRateByModeRateAndLimits) {
  struct Case {
    const char* what;
    QualityMode mode;
    bool lossless, motion, high_quality;
    std::optional<std::uint32_t> max_fps;
    double estimate;
    std::uint32_t fps;
    bool network_limited;
  } cases[] = {
      {"max_fps 3", QualityMode::automatic, false, true, false, 3, 20000000, 5, false},
      {"balanced, little rate", QualityMode::balanced, false, true, false, {}, 300000, 30, false},
      {"best, little rate", QualityMode::best, false, true, false, {}, 300000, 30, false},
      {"best, max_fps 20", QualityMode::best, false, true, false, 20, 20000000, 20, false},
      {"best lossless, little rate", QualityMode::best, true, true, false, {}, 300000, 5, true},
      {"auto, still", QualityMode::automatic, false, false, false, {}, 20000000, 30, false},
      {"auto, motion", QualityMode::automatic, false, true, false, {}, 20000000, 60, false},
      {"auto, motion, high quality", QualityMode::automatic, false, true, true, {}, 20000000, 240, false},
      {"auto, motion, 1 Mbit/s", QualityMode::automatic, false, true, false, {}, 1000000, 20, true},
      {"speed, high quality, 8 Mbit/s", QualityMode::speed, false, false, true, {}, 8000000, 144, true},
  };
  for (const auto& c : cases) {
    auto q = full_hd();
    q.set_high_fps(c.high_quality, false);
    Request r = request(c.mode, c.lossless);
    r.max_fps = c.max_fps;
    q.apply_request(r);
    const auto s = q.step(quality_t0, {20.0, c.estimate, 0}, c.motion);
    EXPECT_EQ(s.fps, c.fps) << c.what;
    EXPECT_EQ(q.last_fps(), c.fps) << c.what;
    EXPECT_EQ(q.network_limited(), c.network_limited) << c.what;
  }
}

TEST(QualityFps, LoopLowersToFifteenThenTheLadderScaleAndRaisesOneStepAt10s) {
  auto q = full_hd();
  q.scale_step(quality_t0, false, 40);  // the session measured 40 fps
  const PlaybackReport bad{40.0, 5.0, 20.0, 0};
  const PlaybackReport good{30.0, 5.0, 30.0, 0};
  EXPECT_EQ(q.fps_step(quality_t0, bad), std::pair(false, 60u));
  EXPECT_EQ(q.fps_step(quality_t0 + 1900ms, bad), std::pair(false, 60u));
  EXPECT_EQ(q.fps_step(quality_t0 + 2s, bad), std::pair(true, 30u));
  // A report that is neither bad nor good stops the count.
  const PlaybackReport middling{40.0, 5.0, 34.0, 1};
  TimePoint at = quality_t0 + 2100ms;
  q.fps_step(at, bad);
  q.fps_step(at + 1s, middling);
  EXPECT_EQ(q.fps_step(at + 2500ms, bad), std::pair(false, 30u));
  EXPECT_EQ(q.fps_step(at + 4500ms, bad), std::pair(true, 20u));
  at += 5s;
  q.fps_step(at, bad);
  EXPECT_EQ(q.fps_step(at + 2s, bad), std::pair(true, 15u));
  // At 15 the ceiling stays; the ladder scale steps down instead.
  at += 3s;
  q.fps_step(at, bad);
  EXPECT_EQ(q.fps_step(at + 2s, bad), std::pair(false, 15u));
  EXPECT_EQ(q.ladder_scale(), 0.75);

  // Good reports raise one ladder step per 10 s.
  at += 3s;
  q.fps_step(at, good);
  EXPECT_EQ(q.fps_step(at + 9900ms, good), std::pair(false, 15u));
  EXPECT_EQ(q.fps_step(at + 10s, good), std::pair(true, 20u));
  q.fps_step(at + 11s, good);
  EXPECT_EQ(q.fps_step(at + 21s, good), std::pair(true, 30u));
  q.fps_step(at + 22s, good);
  EXPECT_EQ(q.fps_step(at + 32s, good), std::pair(true, 60u));
  EXPECT_EQ(q.fps_step(at + 60s, good), std::pair(false, 60u));

  // Decoding slower than the frames come counts as bad, also without a received rate.
  auto s = full_hd();
  s.scale_step(quality_t0, false, 30);
  const PlaybackReport slow{std::nullopt, 40.0, 30.0, 0};
  s.fps_step(quality_t0, slow);
  EXPECT_EQ(s.fps_step(quality_t0 + 2s, slow), std::pair(true, 20u));
}

TEST(QualityScale, SmallerAfter2sLargerAfter30sOnlyWithHeadroom) {
  auto q = uhd();
  ASSERT_EQ(q.scale(), 1.0);
  // 600 kbit/s for 3840 × 2160: half the size.
  const NetStats poor{20.0, 600000, 0};
  q.step(quality_t0, poor, true);
  ASSERT_TRUE(q.pending_scale());
  EXPECT_EQ(q.pending_scale()->first, 0.5);
  q.step(quality_t0 + 1900ms, poor, true);
  EXPECT_EQ(q.scale(), 1.0);
  q.step(quality_t0 + 2s, poor, true);
  EXPECT_EQ(q.scale(), 0.5);
  EXPECT_FALSE(q.pending_scale());

  // 1.5 Mbit/s would keep full size but has no 25 % headroom: nothing pends.
  q.step(quality_t0 + 3s, {20.0, 1500000, 0}, true);
  EXPECT_FALSE(q.pending_scale());
  EXPECT_EQ(q.scale(), 0.5);
  // Plenty of rate: the larger scale waits 30 s.
  const TimePoint up = quality_t0 + 4s;
  q.step(up, kGood, true);
  q.step(up + 29900ms, kGood, true);
  EXPECT_EQ(q.scale(), 0.5);
  q.step(up + 30s, kGood, true);
  EXPECT_EQ(q.scale(), 1.0);

  // A lossy link without a relay counts as not keeping the scale even with the rate for it.
  auto l = uhd();
  l.step(quality_t0, {20.0, 1200000, 0.02}, true);
  ASSERT_TRUE(l.pending_scale());
  EXPECT_EQ(l.pending_scale()->first, 0.75);
}

TEST(QualityScale, SizesRequestsAndTheScaleLoop) {
  auto q = QualityCtl::create(1920, 1080, 1920, 1080);
  q.set_sizes(3840, 2160, 1920, 1080);
  EXPECT_EQ(q.scale(), 0.5);
  q.set_sizes(3840, 2160, 3840, 2160);
  EXPECT_EQ(q.scale(), 0.5);  // a larger largest size does not raise it

  auto u = uhd();
  const std::pair<Request, double> requests[] = {
      {request(QualityMode::speed), 0.75},
      {request(QualityMode::balanced), 0.75},
      {request(QualityMode::best), 1.0},
      {request(QualityMode::speed, true), 1.0},
      {Request{QualityMode::automatic, {}, {}, 0.1, false}, 0.25},
      {Request{QualityMode::best, {}, {}, 0.6, false}, 0.6},
      {request(QualityMode::automatic), 1.0},
  };
  for (const auto& [r, scale] : requests) {
    u.apply_request(r);
    EXPECT_DOUBLE_EQ(u.scale(), scale) << session::quality_mode_name(r.mode);
  }
  // A 1920-wide capture in speed mode stays whole.
  auto f = full_hd();
  f.apply_request(request(QualityMode::speed));
  EXPECT_EQ(f.scale(), 1.0);

  // The scale loop in automatic mode: moving pictures at under 5 fps with a low frame rate for 2 s lower the ladder
  // one step; 10 s near the frame rate raise it again. A request resets it.
  auto a = full_hd();
  a.step(quality_t0, {20.0, 300000, 0}, true);
  ASSERT_LT(a.last_fps(), 11u);
  a.scale_step(quality_t0, true, 4);
  a.scale_step(quality_t0 + 1900ms, true, 4);
  EXPECT_EQ(a.ladder_scale(), 1.0);
  a.scale_step(quality_t0 + 2s, true, 4);
  EXPECT_EQ(a.ladder_scale(), 0.75);
  a.scale_step(quality_t0 + 3s, false, 5);
  a.scale_step(quality_t0 + 12900ms, false, 5);
  EXPECT_EQ(a.ladder_scale(), 0.75);
  a.scale_step(quality_t0 + 13s, false, 5);
  EXPECT_EQ(a.ladder_scale(), 1.0);
  a.scale_step(quality_t0 + 14s, true, 4);
  a.scale_step(quality_t0 + 16s, true, 4);
  ASSERT_EQ(a.ladder_scale(), 0.75);
  a.apply_request(request(QualityMode::automatic));
  EXPECT_EQ(a.ladder_scale(), 1.0);
}

TEST(QualityRecord, FieldsPerModeAndFixedWidth) {
  struct Case {
    Request r;
    std::uint32_t qp_cap_on, qp_cap;
    std::uint8_t hq, max_detail;
  } cases[] = {
      {request(QualityMode::automatic), 1, 36, 0, 0},      {request(QualityMode::best), 1, 24, 1, 0},
      {request(QualityMode::best, true), 1, 20, 1, 1},     {request(QualityMode::balanced), 1, 32, 0, 0},
      {request(QualityMode::balanced, true), 1, 32, 1, 1}, {request(QualityMode::speed), 0, 36, 0, 0},
  };
  for (const auto& c : cases) {
    auto q = full_hd();
    q.apply_request(c.r);
    const auto s = q.step(quality_t0, kGood, false);
    EXPECT_EQ(s.qp_cap_on, c.qp_cap_on) << session::quality_mode_name(c.r.mode);
    EXPECT_EQ(s.qp_cap, c.qp_cap);
    EXPECT_EQ(s.hq, c.hq);
    EXPECT_EQ(s.max_detail, c.max_detail);
    EXPECT_EQ(s.fixed_size, 0);
    EXPECT_EQ(s.target_width, 1920u);
    EXPECT_EQ(s.bitrate, q.bitrate_limit(kGood.estimate));
    EXPECT_EQ(s.openh264_main + s.refine + s.paused, 0);
  }
  // An odd width rounds down to an even one; the automatic limit fixes the width and takes away the detail flag.
  auto q = QualityCtl::create(1366, 768, 1920, 1080);
  q.apply_request(Request{QualityMode::best, {}, {}, 0.75, false});
  EXPECT_EQ(q.step(quality_t0, kGood, false).target_width, 1024u);  // 1024.5 rounds to 1025, then down to even
  q.set_auto_limit(true);
  q.apply_request(Request{QualityMode::best, {}, {}, 0.5, true});
  const auto fixed = q.step(quality_t0, kGood, false);
  EXPECT_EQ(fixed.fixed_size, 1);
  EXPECT_EQ(fixed.target_width, 1024u);
  EXPECT_EQ(fixed.max_detail, 0);
  EXPECT_EQ(fixed.bitrate, 758889u);  // round(1366 × 768 × 1500000 / 2073600)
}

TEST(QualityRecord, StabilityGatesLossless) {
  auto q = full_hd();
  q.apply_request(request(QualityMode::best, true));
  EXPECT_TRUE(q.lossless_ok());
  q.step(quality_t0, {20.0, 1e7, 0.02}, false);
  EXPECT_FALSE(q.stable());
  EXPECT_FALSE(q.lossless_ok());
  // Back to stable after 3 s below 0.5 % loss and 300 ms; a worse report in between restarts the count.
  q.step(quality_t0 + 1s, {20.0, 1e7, 0.001}, false);
  q.step(quality_t0 + 2s, {400.0, 1e7, 0.001}, false);
  q.step(quality_t0 + 3s, {20.0, 1e7, 0.001}, false);
  q.step(quality_t0 + 5900ms, {20.0, 1e7, 0.001}, false);
  EXPECT_FALSE(q.stable());
  q.step(quality_t0 + 6s, {20.0, 1e7, 0.001}, false);
  EXPECT_TRUE(q.stable());
  EXPECT_TRUE(q.lossless_allowed());
  EXPECT_TRUE(q.lossless_ok());
  q.apply_request(request(QualityMode::best));
  EXPECT_FALSE(q.lossless_ok());
}

}  // namespace
}  // namespace pontra::media
