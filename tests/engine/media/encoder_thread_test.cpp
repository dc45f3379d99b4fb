// The encoder loop pass by pass, over scripted encoders and with time as a value: pacing, key-frame requests, the
// full channel, refreshes of an unchanged screen, the refine encoder staying in charge, letterboxing, the failure
// rules and the change test.

#include "engine/media/encoder_thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "encoder_fake.hpp"
#include "support/log_capture.hpp"

namespace pontra::media {
namespace {

using namespace std::chrono_literals;
using test::EncodeCall;
using test::grey_picture;
using test::Script;

struct Rig {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<VideoShared> shared = VideoShared::create(640);
  rt::BoundedChannel<EncodedFrame> channel{4};
  Instant now = Instant(std::chrono::hours(1));
  EncoderLoop loop;
  EncoderSettings settings;
  std::size_t mark = 0;

  explicit Rig(CodecProfile profile = CodecProfile::H264High, EncoderDeps deps = {})
      : loop(profile, deps.make_encoder ? std::move(deps) : test::fake_deps(script), now) {}

  // One pass at `now`, optionally with a new picture that differs from the last by `change` luma bytes.
  PassResult pass(bool picture = false, std::size_t change = 4000) {
    std::optional<CapturedFrame> p;
    if (picture) {
      mark = mark == 0 ? change : 0;
      p = grey_picture(320, 240, mark);
      p->captured = now;
    }
    return encoder_pass(loop, *shared, channel.tx, settings, std::move(p), now);
  }
  void at(std::chrono::milliseconds t) { now = Instant(std::chrono::hours(1)) + t; }
  // Frames waiting for the pump, taken out.
  std::vector<EncodedFrame> drain() {
    std::vector<EncodedFrame> out;
    while (auto f = channel.rx.try_recv()) out.push_back(std::move(*f));
    return out;
  }
};

TEST(EncoderLoop, FrameRateZeroOrOneEncodesAtMostOncePerSecond) {
  for (std::uint32_t fps : {0u, 1u}) {
    Rig r;
    r.settings.fps = fps;
    std::vector<Instant> encoded;
    for (int ms = 0; ms <= 3000; ms += 50) {
      r.at(std::chrono::milliseconds(ms));
      r.pass(true);
      if (!r.script->take().empty()) encoded.push_back(r.now);
      r.drain();
    }
    ASSERT_EQ(encoded.size(), 4u) << "fps " << fps;
    for (std::size_t i = 1; i < encoded.size(); ++i) EXPECT_GE(encoded[i] - encoded[i - 1], 996ms);
  }
}

// A picture that comes before the frame interval has passed waits, and the pass names the instant it becomes due
// (4 ms before the interval is up); a pass at that instant encodes it, and nothing waits then.
TEST(EncoderLoop, APictureWithinTheIntervalGivesTheInstantItIsDue) {
  struct Case {
    std::uint32_t fps;
    std::chrono::milliseconds picture_at;
    std::chrono::microseconds due;  // after the first encode
  };
  for (const Case& c : {Case{30, 20ms, 29'333us}, Case{30, 29ms, 29'333us}, Case{60, 5ms, 12'666us},
                        Case{1, 500ms, 996'000us}}) {
    Rig r;
    r.settings.fps = c.fps;
    const PassResult first = r.pass(true);
    ASSERT_EQ(r.script->take().size(), 1u) << c.fps;
    EXPECT_FALSE(first.due_at) << c.fps;
    const Instant start = r.now;
    r.at(c.picture_at);
    const PassResult waiting = r.pass(true);
    EXPECT_TRUE(r.script->take().empty()) << c.fps;
    ASSERT_TRUE(waiting.due_at) << c.fps;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(*waiting.due_at - start), c.due) << c.fps;
    // A pass without a new picture before then still waits, with the same instant.
    r.now = *waiting.due_at - 1us;
    EXPECT_EQ(r.pass().due_at, waiting.due_at) << c.fps;
    EXPECT_TRUE(r.script->take().empty()) << c.fps;
    r.now = *waiting.due_at;
    EXPECT_FALSE(r.pass().due_at) << c.fps;
    EXPECT_EQ(r.script->take().size(), 1u) << c.fps;
  }
}

TEST(EncoderLoop, KeyRequestWithinOneAndAHalfSecondsWaitsAndStaysSet) {
  Rig r;
  r.pass(true);
  auto first = r.script->take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].key);
  EXPECT_FALSE(r.shared->key_request.load());  // the build's request was served by the first frame

  std::size_t pictures = 0, encodes = 0;
  std::optional<int> key_at;
  for (int ms = 40; ms <= 1600; ms += 40) {
    r.at(std::chrono::milliseconds(ms));
    if (ms == 480) r.shared->key_request.store(true);
    r.pass(true);
    ++pictures;
    for (const EncodeCall& c : r.script->take()) {
      ++encodes;
      if (c.key && !key_at) key_at = ms;
    }
    if (ms >= 480 && ms < 1500) {
      EXPECT_TRUE(r.shared->key_request.load()) << ms;
    }
    r.drain();
  }
  EXPECT_EQ(encodes, pictures);  // the waiting request added no encode of its own
  ASSERT_TRUE(key_at);
  EXPECT_EQ(*key_at, 1520);  // the first pass at or after 1.5 s
  EXPECT_FALSE(r.shared->key_request.load());
}

TEST(EncoderLoop, FullChannelCountsTheWaitingPictureOnceAndALateDropRequestsAKeyFrame) {
  Rig r;
  r.pass(true);
  ASSERT_EQ(r.script->take().size(), 1u);
  // Another producer fills the channel: the picture waits, counted once however many passes see it.
  const EncodedSender other = r.channel.tx;
  while (other.try_send(EncodedFrame{}).sent()) {
  }
  for (int ms : {40, 60, 80}) {
    r.at(std::chrono::milliseconds(ms));
    r.pass(ms == 40);
  }
  EXPECT_TRUE(r.script->take().empty());
  EXPECT_EQ(r.shared->stats().dropped, 1u);
  r.at(120ms);
  r.pass(true);
  EXPECT_EQ(r.shared->stats().dropped, 2u);
  EXPECT_FALSE(r.shared->key_request.load());

  // Room again: the waiting picture is encoded. Then the channel fills while a frame is being encoded: the
  // frame is lost, counted, and a key frame is asked for so the stream recovers.
  r.drain();
  r.at(160ms);
  r.pass(true);
  ASSERT_EQ(r.drain().size(), 1u);
  r.script->on_encode = [&] {
    while (other.try_send(EncodedFrame{}).sent()) {
    }
  };
  r.at(200ms);
  r.pass(true);
  const EncoderStats s = r.shared->stats();
  EXPECT_EQ(s.dropped, 3u);
  EXPECT_EQ(s.frames, 3u);
  EXPECT_TRUE(r.shared->key_request.load());
}

struct RefreshCase {
  const char* name;
  bool refine;
  std::string encoder;  // what encodes the unchanged picture
};

TEST(EncoderLoop, UnchangedScreenGetsOneRefreshAfter300MsThenOneEveryTwoSeconds) {
  for (const RefreshCase& c : {RefreshCase{"boosted main", false, "main"}, RefreshCase{"refine", true, "refine"}}) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.script->library = true;
    r.settings.refine = c.refine;
    r.settings.bitrate = 4'000'000;
    r.pass(true);
    ASSERT_EQ(r.script->take().size(), 1u);
    std::vector<std::pair<int, std::string>> refreshes;
    for (int ms = 10; ms <= 4400; ms += 10) {
      r.at(std::chrono::milliseconds(ms));
      r.pass();
      for (const EncodeCall& call : r.script->take()) refreshes.emplace_back(ms, call.encoder);
      r.drain();
    }
    ASSERT_EQ(refreshes.size(), 3u);
    EXPECT_EQ(refreshes[0], std::make_pair(300, c.encoder));
    EXPECT_EQ(refreshes[1].first, 2300);
    EXPECT_EQ(refreshes[2].first, 4300);
    if (!c.refine) {
      // The boost for the refresh (twice the rate, one frame a second), then the normal rates again.
      std::lock_guard lock(r.script->mu);
      const auto& rc = r.script->reconfigures;
      ASSERT_GE(rc.size(), 2u);
      EXPECT_NE(std::find(rc.begin(), rc.end(), std::make_pair(8'000'000u, 1u)), rc.end());
      EXPECT_EQ(rc.back(), std::make_pair(4'000'000u, 30u));
    }
  }
}

TEST(EncoderLoop, RepublishedSamePictureIsEncodedOnlyByTheRefreshesAndAOneByteChangeAtOnce) {
  Rig r;
  r.pass(true);
  ASSERT_EQ(r.script->take().size(), 1u);
  auto same = [&](std::size_t extra = 0) {
    CapturedFrame p = grey_picture(320, 240, r.mark + extra);
    p.captured = r.now;
    return encoder_pass(r.loop, *r.shared, r.channel.tx, r.settings, std::move(p), r.now);
  };
  std::vector<int> encoded;
  for (int ms = 10; ms <= 4400; ms += 10) {
    r.at(std::chrono::milliseconds(ms));
    same();
    if (!r.script->take().empty()) encoded.push_back(ms);
    r.drain();
  }
  EXPECT_EQ(encoded, (std::vector<int>{300, 2300, 4300}));
  // One luma byte more is below the sampled signature's threshold, yet a new picture: encoded on the next pass.
  r.at(4410ms);
  same(1);
  EXPECT_EQ(r.script->take().size(), 1u);
  const auto frames = r.drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].at, r.now);
}

TEST(EncoderLoop, HandOverFromRefineWaits750MsBeforeTheNextRefine) {
  Rig r;
  r.script->library = true;
  r.settings.refine = 1;
  r.settings.bitrate = 4'000'000;
  r.pass(true);
  r.at(300ms);
  r.pass();  // refine now in charge
  // A busy change hands over to the main encoder.
  r.at(400ms);
  r.pass(true, 60000);
  auto calls = r.script->take();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].encoder, "refine");
  EXPECT_EQ(calls[2].encoder, "main");
  EXPECT_TRUE(calls[2].key);  // the main encoder's first frame after refine frames
  std::optional<int> next;
  for (int ms = 410; ms <= 1300 && !next; ms += 10) {
    r.at(std::chrono::milliseconds(ms));
    r.pass();
    if (!r.script->take().empty()) next = ms;
  }
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 400 + 750);
}

TEST(EncoderLoop, SmallChangesUnderSixteenPicturesASecondKeepRefineInCharge) {
  struct Case {
    std::size_t changed_bytes;
    std::string encoder;
  };
  // 320 x 240 has 300 blocks of 16 x 16; the limit is 6 changed blocks. A change of 16 bytes in the first row
  // touches one block; 4000 bytes touch 13 rows of 320, 260 blocks.
  for (const Case& c : {Case{16, "refine"}, Case{4000, "main"}}) {
    Rig r;
    r.script->library = true;
    r.settings.refine = 1;
    r.settings.bitrate = 4'000'000;
    r.pass(true, c.changed_bytes);
    r.at(300ms);
    r.pass();
    ASSERT_EQ(r.script->take().size(), 2u);
    r.at(400ms);
    r.pass(true, c.changed_bytes);
    const auto calls = r.script->take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].encoder, c.encoder) << c.changed_bytes;
  }
}

// Where the picture lands in the letterbox: the luma box that is not black, and the source column a pixel takes.
TEST(EncoderLoop, LetterboxPlacesAndScalesOddSizes) {
  struct Case {
    std::size_t sw, sh, W, H;
    std::size_t x, y, w, h;
  };
  for (const Case& c : {Case{1, 1, 640, 480, 80, 0, 480, 480}, Case{5, 3, 640, 480, 0, 48, 640, 384},
                        Case{3, 5, 48, 64, 4, 0, 38, 64}, Case{1280, 720, 640, 480, 0, 60, 640, 360}}) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " into " << c.W << "x" << c.H);
    CapturedFrame src;
    src.width = c.sw;
    src.height = c.sh;
    src.data.assign(c.sw * c.sh + 2 * (c.sw / 2) * (c.sh / 2), 100);
    for (std::size_t x = 0; x < c.sw; ++x) src.data[x] = static_cast<std::uint8_t>(100 + x % 100);
    src.captured = Instant(5s);
    const CapturedFrame out = letterbox(src, c.W, c.H);
    EXPECT_EQ(out.width, c.W);
    EXPECT_EQ(out.captured, src.captured);
    ASSERT_EQ(out.data.size(), c.W * c.H + 2 * (c.W / 2) * (c.H / 2));
    std::size_t x0 = c.W, y0 = c.H, x1 = 0, y1 = 0;
    for (std::size_t y = 0; y < c.H; ++y)
      for (std::size_t x = 0; x < c.W; ++x)
        if (out.data[y * c.W + x] != 16) {
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
        }
    EXPECT_EQ(x0, c.x);
    EXPECT_EQ(y0, c.y);
    EXPECT_EQ(x1 - x0, c.w);
    EXPECT_EQ(y1 - y0, c.h);
    // Nearest neighbour: the middle column of the first row shows the source's middle column.
    const std::size_t mid = std::min(std::max<std::size_t>(c.sw, 2) / 2, c.sw - 1);
    EXPECT_EQ(out.data[c.y * c.W + c.x + c.w / 2], static_cast<std::uint8_t>(100 + mid % 100));
    // Chroma is neutral outside the picture and the source's inside (a 1-pixel source has none).
    const std::size_t u = c.W * c.H;
    EXPECT_EQ(out.data[u], 128);
    EXPECT_EQ(out.data[u + (c.y / 2) * (c.W / 2) + c.x / 2], c.sw >= 2 && c.sh >= 2 ? 100 : 128);
  }
}

TEST(EncoderLoop, FixedSizeLetterboxesOtherSizesIntoTheFirstEncoderSize) {
  Rig r;
  r.settings.fixed_size = 1;
  r.pass(true);
  r.at(100ms);
  CapturedFrame bigger = grey_picture(640, 360);
  bigger.captured = r.now;
  encoder_pass(r.loop, *r.shared, r.channel.tx, r.settings, std::move(bigger), r.now);
  const auto calls = r.script->take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].width, 320u);
  EXPECT_EQ(calls[1].build, 1);  // no rebuild for the new size
}

TEST(EncoderLoop, QpCapOffKeepsTheCapOfTheOpenH264MainEncoder) {
  Rig r;
  r.script->library = true;
  r.settings.openh264_main = 1;
  r.pass(true);
  r.settings.qp_cap_on = 1;
  r.settings.qp_cap = 30;
  r.at(100ms);
  r.pass(true);
  r.settings.qp_cap_on = 0;
  r.at(200ms);
  r.pass(true);
  std::lock_guard lock(r.script->mu);
  ASSERT_EQ(r.script->refine_builds.size(), 1u);  // the main encoder came from the codec library
  EXPECT_EQ(r.script->qp_caps, (std::vector<std::optional<std::uint8_t>>{16, 30, 16}));
}

TEST(EncoderLoop, AKeyRequestSurvivesARefineEncoderThatCannotBeBuilt) {
  Rig r;
  r.script->library = true;
  r.settings.refine = 1;
  r.settings.bitrate = 4'000'000;
  r.script->refine_build_fails = true;
  r.pass(true);
  r.at(1600ms);
  r.shared->key_request.store(true);
  r.pass();  // a still picture, refined if it could be: the main encoder serves it, as a key frame
  const auto calls = r.script->take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].encoder, "main");
  EXPECT_TRUE(calls[1].key);
  EXPECT_FALSE(r.shared->key_request.load());
}

TEST(EncoderLoop, FifteenEmptyOutputsReplaceAFirstChoiceEncoderThatNeverDelivered) {
  Rig r;
  r.script->empty_output = true;
  for (int i = 0; i < 15; ++i) {
    r.at(std::chrono::milliseconds(40 * i));
    r.pass(true);
  }
  {
    std::lock_guard lock(r.script->mu);
    ASSERT_EQ(r.script->main_builds.size(), 1u);
  }
  EXPECT_EQ(r.shared->stats().no_output_run, 0u);
  EXPECT_TRUE(r.shared->key_request.load());
  r.script->empty_output = false;
  r.at(15 * 40ms);
  r.pass(true);
  std::lock_guard lock(r.script->mu);
  ASSERT_EQ(r.script->first_choice.size(), 2u);
  EXPECT_TRUE(r.script->first_choice[0]);
  EXPECT_FALSE(r.script->first_choice[1]);  // the replacement is the software kind
  EXPECT_TRUE(r.script->calls.back().key);
}

TEST(EncoderLoop, HighQualityProfileReportsAfterTheSixthFailedBuildAndRetriesEvery500Ms) {
  auto& logs = pontra::test::LogCapture::get();
  logs.take();
  // The platform's own factory: no H.265 encoder on this platform.
  Rig r(CodecProfile::H265Main, encoder_deps(nullptr, [] { return false; }));
  for (int i = 1; i <= 7; ++i) {
    r.at(std::chrono::milliseconds(500 * i));
    const PassResult p = r.pass(true);
    EXPECT_EQ(p.pause, 500ms);
    EXPECT_EQ(r.shared->stats().report_failure, i >= 6) << i;
  }
  std::size_t reports = 0, failures = 0;
  for (const auto& rec : logs.take()) {
    if (rec.message == "koder H265 Main: 6 nieudanych prob z rzedu - zglaszam podgladowi") ++reports;
    if (rec.message.rfind("koder H265 Main: brak", 0) == 0) ++failures;
  }
  EXPECT_EQ(reports, 1u);
  EXPECT_EQ(failures, 7u);
}

TEST(EncoderLoop, StopOrAClosedChannelEndsThePass) {
  Rig r;
  r.pass(true);
  r.shared->stop.store(true);
  EXPECT_TRUE(r.pass(true).end);
  EXPECT_FALSE(r.loop.main);
  Rig closed;
  closed.channel.rx = {};
  EXPECT_TRUE(closed.pass(true).end);
}

// A captured frame whose bytes fall short of its size is kept as it is, and the still test of the next picture
// never reads past what was kept.
TEST(EncoderLoop, APictureShorterThanItsSizeIsNeverComparedPastItsBytes) {
  Rig r;
  CapturedFrame cut = grey_picture(320, 240);
  cut.data.resize(1000);
  cut.captured = r.now;
  (void)encoder_pass(r.loop, *r.shared, r.channel.tx, r.settings, std::move(cut), r.now);
  r.at(100ms);
  CapturedFrame whole = grey_picture(320, 240, 10);
  whole.captured = r.now;
  (void)encoder_pass(r.loop, *r.shared, r.channel.tx, r.settings, std::move(whole), r.now);
  EXPECT_FALSE(r.loop.current_still) << "a picture after a cut one counts as new";

  const std::vector<std::uint8_t> full(64 * 64, 16);
  const std::vector<std::uint8_t> part(100, 16);
  EXPECT_TRUE(picture_still(full, full, 64, 64));
  EXPECT_FALSE(picture_still(part, full, 64, 64));
  EXPECT_FALSE(picture_still(full, part, 64, 64));
}

TEST(FrameChanged, HalfAPercentOfTheSampledSignatureIsTheBoundary) {
  // 160 x 160 samples to 20 x 20 = 400 bytes; 0.5 % is 2 of them.
  std::vector<std::uint8_t> luma(160 * 160, 50);
  SignatureState state;
  EXPECT_TRUE(frame_changed(state, std::span<const std::uint8_t>(luma), 160, 160));  // nothing kept yet
  struct Case {
    int samples;
    bool changed;
  };
  for (const Case& c : {Case{0, false}, Case{2, false}, Case{3, true}}) {
    std::vector<std::uint8_t> next = luma;
    for (int i = 0; i < c.samples; ++i) next[static_cast<std::size_t>(i) * 8] = 200;  // every 8th byte of row 0
    SignatureState copy = state;
    EXPECT_EQ(frame_changed(copy, std::span<const std::uint8_t>(next), 160, 160), c.changed) << c.samples;
  }
  EXPECT_TRUE(frame_changed(state, std::nullopt, 160, 160));
  EXPECT_FALSE(state.signature);
  EXPECT_TRUE(frame_changed(state, std::span<const std::uint8_t>(luma).first(100), 160, 160));
  EXPECT_TRUE(frame_changed(state, std::span<const std::uint8_t>(luma), 160, 160));
  EXPECT_TRUE(frame_changed(state, std::span<const std::uint8_t>(luma), 80, 320));  // another size
}

}  // namespace
}  // namespace pontra::media
