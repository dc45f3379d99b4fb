// The session's link rules with explicit instants: the older estimator, the estimator choice, automatic wallpaper
// hiding, failure codes, codec names and figure texts.

#include "engine/media/link.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "support/temp_dir.hpp"

namespace pontra::media {
namespace {

using namespace std::chrono_literals;
using session::QualityMode;

const TimePoint link_t0 = TimePoint(std::chrono::hours(4));

TEST(LegacyBwe, LossRunPeakRecoveryAndGrowth) {
  LegacyBwe s = LegacyBwe::create(4000000, false);
  legacy_bwe_update(s, link_t0, false, false, 0, 0);
  EXPECT_EQ(s.estimate, 4000000);

  auto r = legacy_bwe_update(s, link_t0 + 1s, true, false, 0.12, 0);
  EXPECT_DOUBLE_EQ(r.estimate, 2800000);
  EXPECT_EQ(s.peak, 4000000);
  EXPECT_TRUE(s.decreasing);
  EXPECT_EQ(r.last_loss, 0.12);
  r = legacy_bwe_update(s, link_t0 + 2s, true, false, 0.07, 0);
  EXPECT_DOUBLE_EQ(r.estimate, 2380000);
  EXPECT_EQ(s.peak, 4000000);
  // Clean, 1 s on: back to 0.8 × the peak at once (less than 1.4 per second), then 15 % per second.
  r = legacy_bwe_update(s, link_t0 + 3s, true, false, 0.01, 0);
  EXPECT_DOUBLE_EQ(r.estimate, 3200000);
  EXPECT_FALSE(s.decreasing);
  r = legacy_bwe_update(s, link_t0 + 4s, true, false, 0.01, 0);
  EXPECT_DOUBLE_EQ(r.estimate, 3200000 * 1.15);
  // 3 % neither raises nor lowers, and ends a run of decreases: the next decrease records a new peak.
  legacy_bwe_update(s, link_t0 + 5s, true, false, 0.2, 0);
  ASSERT_TRUE(s.decreasing);
  const double e = s.estimate;
  r = legacy_bwe_update(s, link_t0 + 6s, true, false, 0.03, 0);
  EXPECT_EQ(r.estimate, e);
  EXPECT_FALSE(s.decreasing);
  legacy_bwe_update(s, link_t0 + 7s, true, false, 0.2, 0);
  EXPECT_EQ(s.peak, e);
}

TEST(LegacyBwe, TimeStepAndBounds) {
  // dt 2.0 after 10 s, 0.1 after 20 ms; a clock that reads earlier counts as 0 and so 0.1.
  const std::pair<std::chrono::milliseconds, double> steps[] = {{10s, 2.0}, {20ms, 0.1}, {-5s, 0.1}, {1500ms, 1.5}};
  for (auto [gap, dt] : steps) {
    LegacyBwe s = LegacyBwe::create(1000000, false);
    legacy_bwe_update(s, link_t0, false, false, 0, 0);
    legacy_bwe_update(s, link_t0 + gap, true, false, 0, 0);
    EXPECT_NEAR(s.estimate, 1000000 * std::pow(1.15, dt), 1e-6) << gap.count();
  }
  // The first update clamps what the session started from; losses stop at 300000, growth at the ceiling.
  LegacyBwe low = LegacyBwe::create(100000, false);
  EXPECT_EQ(legacy_bwe_update(low, link_t0, false, false, 0, 0).estimate, 300000);
  for (int i = 1; i < 20; ++i) legacy_bwe_update(low, link_t0 + std::chrono::seconds(i), true, false, 0.5, 0);
  EXPECT_EQ(low.estimate, 300000);
  for (bool hq : {false, true}) {
    LegacyBwe high = LegacyBwe::create(16000000, hq);
    for (int i = 0; i < 40; ++i) legacy_bwe_update(high, link_t0 + std::chrono::seconds(2 * i), true, false, 0, 0);
    EXPECT_EQ(high.estimate, hq ? 80000000 : 20000000);
  }
}

TEST(LegacyBwe, DelayCongestionHoldsThenDecreasesEvery3s) {
  for (auto [latest, congested] : {std::pair{191.0, true}, {190.0, false}}) {
    LegacyBwe s = LegacyBwe::create(4000000, false);
    legacy_bwe_update(s, link_t0, false, true, 0, 40);
    legacy_bwe_update(s, link_t0 + 1s, true, true, 0, latest);
    EXPECT_EQ(s.delay_since.has_value(), congested) << latest;
    EXPECT_EQ(s.estimate > 4000000, !congested) << latest;
  }
  LegacyBwe s = LegacyBwe::create(4000000, false);
  legacy_bwe_update(s, link_t0, false, true, 0, 40);
  legacy_bwe_update(s, link_t0 + 1s, true, true, 0, 200);  // congestion starts
  legacy_bwe_update(s, link_t0 + 3s, true, true, 0, 200);
  EXPECT_EQ(s.estimate, 4000000);
  legacy_bwe_update(s, link_t0 + 4s, true, true, 0, 200);  // 3 s of it
  EXPECT_DOUBLE_EQ(s.estimate, 3400000);
  EXPECT_EQ(s.delay_since, link_t0 + 4s);
  legacy_bwe_update(s, link_t0 + 6s, true, true, 0, 200);
  EXPECT_DOUBLE_EQ(s.estimate, 3400000);
  legacy_bwe_update(s, link_t0 + 7s, true, true, 0, 200);
  EXPECT_DOUBLE_EQ(s.estimate, 3400000 * 0.85);
  // Without a loss report nothing changes, and the round trip keeps its latest sample.
  const auto r = legacy_bwe_update(s, link_t0 + 11s, false, false, 0, 0);
  EXPECT_DOUBLE_EQ(r.estimate, 3400000 * 0.85);
  EXPECT_EQ(r.latest_rtt, 200);
  // The 40 ms sample leaves the window after 30 s: 200 ms is then the minimum and nothing is congested.
  legacy_bwe_update(s, link_t0 + 31s, true, true, 0, 200);
  EXPECT_FALSE(s.delay_since);
}

TEST(BweLegacyOption, AnythingNamedTheMarkerCounts) {
  test::TempDir dir;
  EXPECT_FALSE(bwe_legacy_option(std::nullopt));
  EXPECT_FALSE(bwe_legacy_option(dir.path()));
  std::ofstream(dir / "bwe-legacy").close();
  EXPECT_TRUE(bwe_legacy_option(dir.path()));
  test::TempDir other;
  std::filesystem::create_directory(other / "bwe-legacy");
  EXPECT_TRUE(bwe_legacy_option(other.path()));
  EXPECT_FALSE(bwe_legacy_option(dir / "missing"));
}

TEST(WallpaperAuto, HidesOnASlowLinkAndShowsAfterAFastHalfMinute) {
  WallpaperAuto w;
  EXPECT_FALSE(wallpaper_auto_decide(w, link_t0, QualityMode::automatic, 2900000));
  EXPECT_FALSE(wallpaper_auto_decide(w, link_t0 + 4900ms, QualityMode::automatic, 2900000));
  EXPECT_TRUE(wallpaper_auto_decide(w, link_t0 + 5s, QualityMode::automatic, 2900000));
  const TimePoint fast = link_t0 + 6s;
  EXPECT_TRUE(wallpaper_auto_decide(w, fast, QualityMode::automatic, 6100000));
  EXPECT_TRUE(wallpaper_auto_decide(w, fast + 29s, QualityMode::automatic, 6100000));
  EXPECT_FALSE(wallpaper_auto_decide(w, fast + 30s, QualityMode::automatic, 6100000));
  EXPECT_FALSE(w.hidden);

  // Between the two thresholds both timers go and the decision stays.
  WallpaperAuto m;
  wallpaper_auto_decide(m, link_t0, QualityMode::automatic, 2900000);
  EXPECT_FALSE(wallpaper_auto_decide(m, link_t0 + 3s, QualityMode::automatic, 4000000));
  EXPECT_FALSE(m.low_since);
  EXPECT_FALSE(wallpaper_auto_decide(m, link_t0 + 6s, QualityMode::automatic, 2900000));  // the count started again
  m.hidden = true;
  wallpaper_auto_decide(m, link_t0 + 7s, QualityMode::automatic, 7000000);
  EXPECT_TRUE(wallpaper_auto_decide(m, link_t0 + 8s, QualityMode::automatic, 4000000));
  EXPECT_FALSE(m.high_since);

  // The viewer's override, and the modes that decide at once.
  const std::tuple<std::uint8_t, QualityMode, double, bool> cases[] = {
      {1, QualityMode::best, 20000000, true},     {0, QualityMode::speed, 1000000, false},
      {2, QualityMode::speed, 20000000, true},    {2, QualityMode::best, 1000000, false},
      {2, QualityMode::balanced, 1000000, false},
  };
  for (const auto& [override, mode, estimate, hide] : cases) {
    WallpaperAuto a;
    a.override = override;
    a.hidden = !hide;
    EXPECT_EQ(wallpaper_auto_decide(a, link_t0, mode, estimate), hide) << int(override) << " " << int(mode);
    EXPECT_EQ(a.hidden, hide);
  }
}

TEST(EncoderFailureCode, StallsByTimeProfileAndWhatWasCaptured) {
  using capture::CodecProfile;
  const EncoderStatus none{false, 0, "openh264"};
  const EncoderStatus hw_failed{true, 0, "vaapi"};
  const EncoderStatus encoding{false, 12, "openh264"};
  const CaptureStatus nothing{0, std::nullopt};
  const CaptureStatus failed{0, "portal refused"};
  const CaptureStatus frames{40, std::nullopt};
  struct Case {
    EncoderStatus enc;
    std::uint64_t secs;
    CodecProfile profile;
    CaptureStatus cap;
    std::optional<FailureCode> want;
  } cases[] = {
      {none, 3, CodecProfile::H264High, nothing, std::nullopt},
      {none, 4, CodecProfile::H264High, nothing, FailureCode{"capture_failed", "no frames from screen capture"}},
      {none, 4, CodecProfile::H264High, failed, FailureCode{"capture_failed", "portal refused"}},
      {none, 3, CodecProfile::H264High, frames, std::nullopt},
      {none, 4, CodecProfile::H264High, frames, FailureCode{"encode_failed", "encoder openh264 produced no frames"}},
      {encoding, 60, CodecProfile::H264High, frames, std::nullopt},
      {hw_failed, 0, CodecProfile::H265Main, frames,
       FailureCode{"hq_encoder_failed", "hardware H265 Main encoder failed"}},
      {hw_failed, 0, CodecProfile::Av1Main, nothing,
       FailureCode{"hq_encoder_failed", "hardware AV1 Main encoder failed"}},
      {hw_failed, 0, CodecProfile::H264Main, nothing, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encoder_failure_code(c.enc, c.secs, c.profile, c.cap), c.want)
        << c.secs << " " << int(c.profile) << " " << c.cap.frames;
}

TEST(LinkTexts, CodecNamesAndFigures) {
  using capture::CodecProfile;
  const std::pair<std::string_view, std::optional<CodecProfile>> names[] = {
      {"HEVC", CodecProfile::H265Main},
      {"h265", CodecProfile::H265Main},
      {"Av1", CodecProfile::Av1Main},
      {"h264", std::nullopt},
      {"", std::nullopt},
      {"av1 ", std::nullopt},
  };
  for (const auto& [name, id] : names) EXPECT_EQ(codec_id_from_name(name), id) << name;

  const std::pair<std::optional<double>, std::string_view> numbers[] = {
      {3.0, "3"},          {2.5, "2.5"},        {0.1, "0.1"}, {-12.25, "-12.25"}, {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"}, {std::nullopt, "?"},
  };
  for (const auto& [v, text] : numbers) EXPECT_EQ(opt_number_text(v), text);
}

}  // namespace
}  // namespace pontra::media
