// The encoder factory, the key-frame probe and the detections of platform encoders.

#include "engine/capture/encoder_probe.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "h264lib_test_support.hpp"

namespace pontra::capture {
namespace {

// An encoder that answers from a script: each entry is one result; an empty string is an empty result.
class ScriptedEncoder final : public VideoEncoder {
 public:
  struct Step {
    bool fails = false;
    bool has_bytes = false;
    bool key = false;
  };
  explicit ScriptedEncoder(std::deque<Step> steps, std::string name = "scripted")
      : steps_(std::move(steps)), name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  Result<EncodedFrame> encode(const I420Frame& f, bool key_frame) override {
    frames.push_back(f.data);
    key_requests.push_back(key_frame);
    Step s = steps_.empty() ? Step{} : steps_.front();
    if (!steps_.empty()) steps_.pop_front();
    if (s.fails) return fail("scripted failure");
    EncodedFrame out;
    if (s.has_bytes) out.bytes = {0, 0, 0, 1, 0x65};
    out.key = s.key;
    return out;
  }
  void reconfigure(std::uint32_t, std::uint32_t) override {}
  void set_qp_max(std::optional<std::uint8_t>) override {}

  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<bool> key_requests;

 private:
  std::deque<Step> steps_;
  std::string name_;
};

using Step = ScriptedEncoder::Step;
const EncoderSettings kSmall{160, 120, 1'000'000, 30, CodecProfile::H264High};

TEST(EncoderProbe, FirstNonEmptyResultDecides) {
  struct Case {
    const char* what;
    std::deque<Step> steps;
    const char* error;  // null: passes
    std::size_t attempts;
  };
  const Case cases[] = {
      {"key at once", {{false, true, true}}, nullptr, 1},
      {"three empty, then a key frame", {{}, {}, {}, {false, true, true}}, nullptr, 4},
      {"first output not a key frame",
       {{}, {false, true, false}, {false, true, true}},
       "pierwsza klatka nie jest kluczowa",
       2},
      {"nothing in eight pictures", {}, "koder nie oddal zadnej klatki", 8},
      {"encoder error", {{}, {true}}, "scripted failure", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedEncoder enc(c.steps);
    auto r = encoder_probe(enc, kSmall);
    EXPECT_EQ(r.has_value(), c.error == nullptr);
    if (c.error != nullptr) {
      EXPECT_EQ(r.error().message, c.error);
    }
    ASSERT_EQ(enc.frames.size(), c.attempts);
    // Key frame asked for on the first attempt only; each picture differs from the one before.
    EXPECT_TRUE(enc.key_requests[0]);
    for (std::size_t i = 1; i < enc.frames.size(); ++i) {
      EXPECT_FALSE(enc.key_requests[i]);
      EXPECT_NE(enc.frames[i], enc.frames[i - 1]);
      EXPECT_EQ(enc.frames[i][997 * i], 200);
      EXPECT_EQ(enc.frames[i][997 * (i - 1)], 200);
    }
    EXPECT_EQ(enc.frames[0].size(), 160u * 120 * 3 / 2);
    EXPECT_EQ(enc.frames[0][1], 128);
  }
}

TEST(EncoderDetect, ThisPlatformFindsNoPlatformEncoderAndLogsEachProfileOnce) {
  test::LogCapture::get().take();
  EXPECT_TRUE(hw_encoders_detect().empty());
  std::vector<std::string> lines;
  for (const auto& r : test::LogCapture::get().take())
    if (r.target == "encoder") lines.push_back(r.message);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"koder sprzetowy AV1 Main: niedostepny (brak sprzetowego kodera AV1 Main)",
                                      "koder sprzetowy H265 Main: niedostepny (brak sprzetowego kodera H265 Main)"}));
  EXPECT_TRUE(hw_encoders_detect().empty());
  EXPECT_TRUE(test::LogCapture::get().take().empty());
}

TEST(EncoderDetect, LargestWorkingSizeIsFoundOr1080pAssumed) {
  // AV1 works up to 4096 × 2160; H.265 works at 1280 × 720 only.
  std::vector<std::pair<CodecProfile, std::size_t>> tried;
  auto factory = [&](const EncoderSettings& s) -> Result<std::unique_ptr<VideoEncoder>> {
    tried.emplace_back(s.codec, s.width * 10000 + s.height);
    const bool ok = s.width * s.height <= (s.codec == CodecProfile::Av1Main ? 4096u * 2160 : 1280u * 720);
    return std::unique_ptr<VideoEncoder>(std::make_unique<ScriptedEncoder>(std::deque<Step>{{!ok, ok, ok}}, "hw"));
  };
  test::LogCapture::get().take();
  const auto found = detect_hw_encoders(factory);
  EXPECT_EQ(found,
            (std::vector<HwEncoderInfo>{{4096, 2160, CodecProfile::Av1Main}, {1920, 1080, CodecProfile::H265Main}}));
  std::vector<std::string> lines;
  for (const auto& r : test::LogCapture::get().take()) lines.push_back(r.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"koder sprzetowy AV1 Main: dostepny, do 4096x2160",
                                             "koder sprzetowy H265 Main: dostepny, do 1920x1080"}));
  // AV1: the base size and four larger ones up to the first that works; H.265: the base and all six.
  EXPECT_EQ(tried.size(), 5u + 7u);
  EXPECT_EQ(std::count(tried.begin(), tried.end(), std::pair(CodecProfile::H265Main, std::size_t(19201080))), 0);
}

TEST(EncoderDetect, H264IsNeverAPlatformEncoderHere) {
  auto named = [](std::string name) {
    return [name](const EncoderSettings& s) -> Result<std::unique_ptr<VideoEncoder>> {
      EXPECT_EQ(s.codec, CodecProfile::H264High);
      EXPECT_EQ(s.width, 640u);
      return std::unique_ptr<VideoEncoder>(std::make_unique<ScriptedEncoder>(std::deque<Step>{}, name));
    };
  };
  EXPECT_FALSE(detect_hw_h264(named("openh264")));
  EXPECT_TRUE(detect_hw_h264(named("vaapi")));
  EXPECT_FALSE(detect_hw_h264([](const EncoderSettings&) -> Result<std::unique_ptr<VideoEncoder>> {
    return fail(std::string(kOpenH264Unavailable));
  }));
  EXPECT_FALSE(hw_h264_detect());
}

TEST(EncoderCreate, H264ProfilesGetOpenH264AndOthersAreRefused) {
  test::LibFixture f;
  f.install_library();
  H264Lib lib(f.config());
  lib.enable(true);
  f.spawner.run_all();
  auto source = [&lib] { return lib.load(); };
  for (const auto profile : {CodecProfile::H264ConstrainedBaseline, CodecProfile::H264Main, CodecProfile::H264High}) {
    SCOPED_TRACE(std::string(codec_profile_label(profile)));
    const EncoderSettings s{320, 240, 500'000, 30, profile};
    auto enc = encoder_create(s, true, source);
    ASSERT_TRUE(enc.has_value()) << enc.error().message;
    EXPECT_EQ((*enc)->name(), "openh264");
    EXPECT_EQ(dynamic_cast<OpenH264Encoder&>(**enc).qp_max(), 40);
    EXPECT_TRUE(encoder_probe(**enc, s).has_value());
  }
  for (const auto profile : {CodecProfile::H265Main, CodecProfile::Av1Main}) {
    auto enc = encoder_create({320, 240, 500'000, 30, profile}, true, source);
    ASSERT_FALSE(enc.has_value());
    EXPECT_EQ(enc.error().message, "brak sprzetowego kodera " + std::string(codec_profile_label(profile)));
  }
  lib.enable(false);
  auto enc = encoder_create({320, 240, 500'000, 30, CodecProfile::H264Main}, true, source);
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(enc.error().message, kOpenH264Unavailable);
}

}  // namespace
}  // namespace pontra::capture
