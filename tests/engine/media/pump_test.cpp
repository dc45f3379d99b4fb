// The media pump over a recording stand-in for the track, with explicit instants: RTP time from frame instants,
// the pacing wait, the latency counters, the recording tap and the end of the task.

#include "engine/media/pump.hpp"

#include <gtest/gtest.h>

#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"
#include "engine/rtc/rtp_packet.hpp"

namespace pontra::media {
namespace {

using namespace std::chrono_literals;

const PumpInstant kStart = PumpInstant(std::chrono::hours(2));

struct Track {
  std::mutex mu;
  std::vector<rtc::RtpPacket> packets;
  bool fail = false;
  RtpWriter writer() {
    return [this](rtc::Packet p) -> Result<void> {
      std::lock_guard lock(mu);
      if (fail) return pontra::fail("the peer connection is closed");
      packets.push_back(rtc::parse_rtp(p).value());
      return {};
    };
  }
};

// An access unit of one IDR slice large enough to need several packets.
EncodedFrame frame_at(PumpInstant at, std::size_t size = 3000) {
  EncodedFrame f;
  f.data = {0, 0, 0, 1, 0x65};
  f.data.resize(size, 0x42);
  f.at = at;
  return f;
}

struct PumpRig {
  std::shared_ptr<VideoShared> shared = VideoShared::create(1920);
  Track track;
  MediaPump pump{shared, track.writer(), 0x1234, 102, capture::CodecProfile::H264High, kStart};
  PumpInstant now = kStart;
  void write(const EncodedFrame& f) {
    pump_write(pump, f, [this] { return now; });
  }
};

TEST(MediaPump, RtpTimeFollowsTheFrameInstants) {
  PumpRig r;
  struct Step {
    std::chrono::milliseconds at;
    std::uint32_t ticks;  // that this frame moves the clock on
  };
  // The first frame counts 33 ms; a repeated or an earlier instant counts 0.
  const Step steps[] = {{100ms, 2970}, {150ms, 4500}, {150ms, 0}, {120ms, 0}, {200ms, 7200}};
  std::vector<std::uint32_t> stamps;
  for (const Step& s : steps) {
    r.write(frame_at(kStart + s.at));
    std::lock_guard lock(r.track.mu);
    stamps.push_back(r.track.packets.back().timestamp);
  }
  r.write(frame_at(kStart + 300ms));
  std::lock_guard lock(r.track.mu);
  stamps.push_back(r.track.packets.back().timestamp);
  for (std::size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(stamps[i + 1] - stamps[i], steps[i].ticks) << i;
  // One stream: the track's SSRC and payload type, packets of at most 1100 bytes, sequence numbers in a row.
  for (std::size_t i = 1; i < r.track.packets.size(); ++i)
    EXPECT_EQ(static_cast<std::uint16_t>(r.track.packets[i].sequence - r.track.packets[i - 1].sequence), 1);
  EXPECT_EQ(r.track.packets[0].ssrc, 0x1234u);
  EXPECT_EQ(r.track.packets[0].payload_type, 102);
  for (const auto& p : r.track.packets) EXPECT_LE(rtc::write_rtp(p).size(), 1100u);
}

TEST(MediaPump, PacingWaitsForTheBucketAboveAQuarterSecondAtMost150Ms) {
  struct Case {
    double bucket;
    double wait;
  };
  for (const Case& c : {Case{350000, 0.1}, Case{500000, 0.15}, Case{250000, 0}, Case{0, 0}}) {
    PumpPacing p;
    p.bucket = c.bucket;
    p.paced_at = kStart;
    EXPECT_NEAR(pump_pace(p, kStart, 1'000'000, 0).count(), c.wait, 1e-9) << c.bucket;
    EXPECT_LE(p.bucket, 450000);
  }
  // The bucket drains at the rate and never holds more than 0.45 s of it.
  PumpPacing p;
  p.paced_at = kStart;
  EXPECT_EQ(pump_pace(p, kStart, 1'000'000, 1'000'000).count(), 0);
  EXPECT_DOUBLE_EQ(p.bucket, 450000);
  EXPECT_NEAR(pump_pace(p, kStart + 100ms, 1'000'000, 0).count(), 0.1, 1e-9);
  pump_drain(p, kStart + 200ms);
  EXPECT_NEAR(p.bucket, 250000, 1e-6);
  // A clock that went back drains nothing.
  pump_drain(p, kStart);
  EXPECT_NEAR(p.bucket, 250000, 1e-6);
}

TEST(MediaPump, WithoutAnEstimateOrWithACapOfZeroNothingWaits) {
  PumpRig r;
  const auto big = frame_at(kStart, 200000);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pump_wait(r.pump, big, kStart).count(), 0);
  SharedBwe bwe = SharedBwe::create(1'000'000);
  r.shared->attach_bwe(bwe);
  EXPECT_EQ(pump_wait(r.pump, big, kStart).count(), 0);  // the first fills the bucket
  EXPECT_GT(pump_wait(r.pump, big, kStart).count(), 0);
}

TEST(MediaPump, FailedWritesAreNotCountedAsSent) {
  PumpRig r;
  r.now = kStart + 40ms;
  r.write(frame_at(kStart + 10ms));
  EncoderStats s = r.shared->stats();
  EXPECT_EQ(s.send_count, 1u);
  EXPECT_EQ(s.send_latency_us, 30000u);
  r.track.fail = true;
  r.write(frame_at(kStart + 20ms));
  s = r.shared->stats();
  EXPECT_EQ(s.send_count, 1u);
  EXPECT_EQ(s.send_latency_us, 30000u);
  // A frame from after the write's end counts no negative latency.
  r.track.fail = false;
  r.write(frame_at(kStart + 90ms));
  s = r.shared->stats();
  EXPECT_EQ(s.send_count, 2u);
  EXPECT_EQ(s.send_latency_us, 30000u);
}

TEST(MediaPump, AFullTapDropsTheCopyAndAGoneTapIsDetached) {
  PumpRig r;
  auto [tap, recording] = rt::BoundedChannel<EncodedFrame>(1);
  r.shared->attach_tap(tap);
  const EncodedFrame f = frame_at(kStart + 5ms);
  r.write(f);
  EXPECT_FALSE(r.shared->key_request.load());
  r.write(frame_at(kStart + 6ms));
  EXPECT_TRUE(r.shared->key_request.load());  // the recording resumes on a key frame
  EXPECT_TRUE(r.shared->tap_attached());
  auto copy = recording.try_recv();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->data, f.data);
  EXPECT_EQ(copy->at, f.at);
  recording = {};
  r.write(frame_at(kStart + 7ms));
  EXPECT_FALSE(r.shared->tap_attached());
  std::lock_guard lock(r.track.mu);
  EXPECT_EQ(r.track.packets.size(), 9u);  // the track got every frame regardless
}

TEST(MediaPump, EndsAfterTheQueuedFramesOnceTheEncoderEndCloses) {
  rt::Runtime runtime(rt::Runtime::Options{1, {}});
  PumpRig r;
  auto [tx, rx] = rt::BoundedChannel<EncodedFrame>(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.try_send(frame_at(kStart + i * 33ms, 500)).sent());
  tx.reset();
  rt::Task task = rt::spawn(runtime.executor(), media_pump(std::move(rx), std::move(r.pump),
                                                           [] { return std::chrono::steady_clock::now(); }));
  const auto end = task.wait_for(10s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(*end);
  std::lock_guard lock(r.track.mu);
  EXPECT_EQ(r.track.packets.size(), 4u);
  EXPECT_EQ(r.shared->stats().send_count, 4u);
}

}  // namespace
}  // namespace pontra::media
