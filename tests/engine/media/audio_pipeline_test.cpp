// The host sound pipeline on explicit times: the sample ring, the mixer and its ducking, the encoder's timeline,
// silence gate and marker rules, and the track's RTP numbering and writer.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <mutex>
#include <numbers>

#include "engine/media/audio_capture.hpp"
#include "engine/media/audio_track.hpp"
#include "engine/platform/audio_ring.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"
#include "engine/rtc/rtp_packet.hpp"
#include "support/log_capture.hpp"

namespace pontra::media {
namespace {

using namespace std::chrono_literals;

std::vector<float> pipeline_tone(std::size_t frames, std::size_t first_frame, float amplitude) {
  std::vector<float> out(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(
        amplitude * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(first_frame + i) / 48000.0));
    out[2 * i] = out[2 * i + 1] = v;
  }
  return out;
}

TEST(AudioRingTrim, APushAboveTheLimitKeepsTheNewestDownToTheTarget) {
  struct Case {
    const char* what;
    std::shared_ptr<AudioRing> ring;
    std::size_t pushed, left;
  };
  const Case cases[] = {
      {"capture, even excess", AudioRing::capture(), 30000, 3840},
      {"capture, odd excess", AudioRing::capture(), 30001, 3841},
      {"capture, at the limit", AudioRing::capture(), 19200, 19200},
      {"playback", AudioRing::playback(), 40000, 5760},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> samples(c.pushed);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
    audio_ring_push(*c.ring, samples);
    ASSERT_EQ(c.ring->size(), c.left);
    std::vector<float> block(c.left);
    c.ring->take(block);
    EXPECT_EQ(block.front(), static_cast<float>(c.pushed - c.left)) << "the oldest went";
    EXPECT_EQ(block.back(), static_cast<float>(c.pushed - 1));
  }
}

TEST(AudioRingTake, WaitsForTheTargetAndAfterAShortTakeWaitsAgain) {
  auto ring = AudioRing::capture();
  std::vector<float> block(kAudioBlockSamples);
  audio_ring_push(*ring, std::vector<float>(3839, 0.5f));
  EXPECT_EQ(ring->take(block), 0u) << "a source that starts late gives silence";
  EXPECT_EQ(block, std::vector<float>(kAudioBlockSamples, 0.0f));
  audio_ring_push(*ring, std::vector<float>(1001, 0.5f));  // 4840
  EXPECT_EQ(ring->take(block), 1920u);
  EXPECT_EQ(ring->take(block), 1920u);
  EXPECT_EQ(ring->take(block), 1000u) << "1,000 samples, then 920 zeros";
  EXPECT_EQ(std::count(block.begin(), block.end(), 0.5f), 1000);
  EXPECT_EQ(std::count(block.begin() + 1000, block.end(), 0.0f), 920);
  EXPECT_FALSE(ring->primed());
  audio_ring_push(*ring, std::vector<float>(3839, 0.5f));
  EXPECT_EQ(ring->take(block), 0u) << "nothing until 3,840 are queued again";
  audio_ring_push(*ring, std::vector<float>(1, 0.5f));
  EXPECT_EQ(ring->take(block), 1920u);
}

TEST(AudioMixing, TwoLoudSourcesAreClipped) {
  auto a = AudioRing::capture();
  auto b = AudioRing::capture();
  std::vector<float> pa(3840), pb(3840);
  for (std::size_t i = 0; i < pa.size(); ++i) {
    pa[i] = i % 2 ? -0.7f : 0.7f;
    pb[i] = i % 2 ? -0.6f : 0.6f;
  }
  audio_ring_push(*a, pa);
  audio_ring_push(*b, pb);
  AudioMixer mixer{{a, b}};
  const auto out = mixer.mix(1.0f);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i % 2 ? -1.0f : 1.0f) << i;
}

TEST(AudioMixing, TheDuckTargetHoldsForThreeHundredMillisecondsOfSilentVoice) {
  EXPECT_EQ(audio_duck_target(0, 5000), 1.0f) << "never heard";
  EXPECT_EQ(audio_duck_target(5000, 5000), 0.1f);
  EXPECT_EQ(audio_duck_target(5000, 5300), 0.1f);
  EXPECT_EQ(audio_duck_target(5000, 5301), 1.0f);
  EXPECT_EQ(audio_duck_target(5000, 4000), 0.1f) << "a stamp after now counts as now";
}

// Time that moves only by the mixer's sleeps; each sleep runs the test's step for that tick first.
struct ScriptedAudioTime {
  AudioInstant now{std::chrono::hours(3)};
  AudioInstant origin = now;
  int ticks = 0;
  std::vector<AudioInstant> sleeps;
  std::function<void(int)> step = [](int) {};

  AudioTime time() {
    return AudioTime{[this] { return now; },
                     [this](AudioInstant t) {
                       sleeps.push_back(t);
                       now = t;
                       step(++ticks);
                     },
                     origin, 1ms};
  }
};

TEST(AudioMixLoop, DucksOverOneBlockWhileVoiceIsHeardAndRisesBackAfterThreeHundredMilliseconds) {
  auto ring = AudioRing::capture();
  audio_ring_push(*ring, std::vector<float>(3840, 0.5f));
  auto activity = make_voice_activity();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  ScriptedAudioTime clock;
  const AudioInstant t0 = clock.now;
  clock.step = [&](int tick) {
    audio_ring_push(*ring, std::vector<float>(kAudioBlockSamples, 0.5f));
    if (tick == 3) activity->store(audio_clock_ms(clock.origin, clock.now));
    if (tick == 20) stop->store(true);
  };
  auto [tx, rx] = rt::BoundedChannel<AudioBlock>(kAudioChannelCapacity);
  const AudioTime time = clock.time();
  audio_mix_loop({ring}, activity, std::move(tx), stop, time);
  std::vector<AudioBlock> blocks;
  while (auto b = rx.try_recv()) blocks.push_back(std::move(*b));
  ASSERT_EQ(blocks.size(), 20u);
  for (std::size_t k = 0; k < blocks.size(); ++k)
    EXPECT_EQ(blocks[k].captured_at, t0 + 20ms * static_cast<int>(k + 1)) << "an absolute 20 ms schedule";

  const auto gain_at = [&](int tick, int frame) { return blocks[tick - 1].samples[2 * frame] / 0.5f; };
  EXPECT_FLOAT_EQ(gain_at(2, 959), 1.0f);
  EXPECT_FLOAT_EQ(gain_at(3, 0), 1.0f) << "the first frame of the ducking block is still at 1.0";
  EXPECT_FLOAT_EQ(gain_at(3, 480), 0.55f);
  EXPECT_FLOAT_EQ(gain_at(3, 959), 1.0f - 0.9f * 959.0f / 960.0f);
  EXPECT_FLOAT_EQ(gain_at(4, 0), 0.1f);
  EXPECT_FLOAT_EQ(gain_at(18, 959), 0.1f) << "300 ms after the voice was heard";
  EXPECT_FLOAT_EQ(gain_at(19, 0), 0.1f);
  EXPECT_FLOAT_EQ(gain_at(19, 480), 0.55f) << "rising back over one block";
  EXPECT_FLOAT_EQ(gain_at(20, 0), 1.0f);
}

TEST(AudioMixLoop, CatchesUpALagOfAHundredMillisecondsAndRestartsAfterMore) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  ScriptedAudioTime clock;
  const AudioInstant t0 = clock.now;
  clock.step = [&](int tick) {
    if (tick == 1) clock.now += 100ms;  // the tick lands 100 ms late: the next five run without sleeping
    if (tick == 3) clock.now += 121ms;  // more than 100 ms behind: the schedule restarts
    if (tick == 4) stop->store(true);
  };
  auto [tx, rx] = rt::BoundedChannel<AudioBlock>(kAudioChannelCapacity);
  const AudioTime time = clock.time();
  audio_mix_loop({}, make_voice_activity(), std::move(tx), stop, time);
  ASSERT_EQ(clock.sleeps.size(), 4u);
  EXPECT_EQ(clock.sleeps[0], t0 + 20ms);
  EXPECT_EQ(clock.sleeps[1], t0 + 140ms) << "five ticks without sleeping, then on schedule";
  EXPECT_EQ(clock.sleeps[2], t0 + 160ms);
  EXPECT_EQ(clock.sleeps[3], t0 + 281ms + 20ms) << "restarted from the late tick";
  std::size_t blocks = 0;
  while (rx.try_recv()) ++blocks;
  EXPECT_EQ(blocks, 10u) << "a block on every tick, silence included";
}

// An encoder that answers each frame from a script: a packet length (negative for an error) and the DTX state.
class ScriptedFrameEncoder final : public AudioFrameEncoder {
 public:
  struct Answer {
    int length = 10;
    bool dtx = false;
  };
  std::vector<Answer> answers;
  std::size_t at = 0;
  Answer current;

  int encode(std::span<const float>, std::span<std::uint8_t> out) override {
    current = at < answers.size() ? answers[at] : Answer{};
    ++at;
    if (current.length > 0) std::fill_n(out.begin(), current.length, std::uint8_t(at));
    return current.length;
  }
  std::optional<bool> in_dtx() override { return current.dtx; }
};

TEST(AudioPacketizing, MarksTheFirstPacketAfterEveryGapButNotAfterAnEncodingError) {
  const AudioInstant start{std::chrono::hours(4)};
  AudioPacketizer packetizer(start, 1000);
  ScriptedFrameEncoder encoder;
  struct Frame {
    const char* what;
    ScriptedFrameEncoder::Answer answer;
    bool loud;
    rt::SendStatus status;       // what the channel answers, when the frame is offered
    std::optional<bool> marker;  // nothing when it is not offered
  };
  using S = rt::SendStatus;
  const Frame frames[] = {
      {"first", {}, true, S::sent, true},
      {"next", {}, true, S::sent, false},
      {"encode error", {-3}, true, S::sent, std::nullopt},
      {"after the error", {}, true, S::sent, false},
      {"two bytes", {2}, true, S::sent, std::nullopt},
      {"after a tiny packet", {}, true, S::sent, true},
      {"in DTX", {10, true}, true, S::sent, std::nullopt},
      {"after DTX, channel full", {}, true, S::full, true},
      {"after the full channel", {}, true, S::sent, true},
      {"silent 1", {}, false, S::sent, false},
      {"silent 2", {}, false, S::sent, false},
      {"silent 3", {}, false, S::sent, false},
      {"silent 4", {}, false, S::sent, false},
      {"silent 5", {}, false, S::sent, false},
      {"silent 6", {}, false, S::sent, std::nullopt},
      {"silent 7", {}, false, S::sent, std::nullopt},
      {"sound again", {}, true, S::sent, true},
  };
  for (const auto& f : frames) encoder.answers.push_back(f.answer);
  std::size_t k = 0;
  for (const auto& f : frames) {
    SCOPED_TRACE(f.what);
    std::optional<EncodedAudio> offered;
    const AudioBlock block{start + 20ms * static_cast<int>(k + 1),
                           std::vector<float>(kAudioBlockSamples, f.loud ? 0.5f : 0.00005f)};
    ASSERT_TRUE(packetizer.feed(block, encoder, [&](EncodedAudio p) {
      offered = std::move(p);
      return f.status;
    }));
    ASSERT_EQ(offered.has_value(), f.marker.has_value());
    if (offered) {
      EXPECT_EQ(offered->marker, *f.marker);
      EXPECT_EQ(offered->rtp_timestamp, 1000u + 960u * k);
      EXPECT_EQ(offered->payload.size(), 10u);
    }
    ++k;
  }
  EXPECT_EQ(packetizer.frames(), std::size(frames));
  EXPECT_EQ(packetizer.sent(), 12u) << "the packet dropped by the full channel counts as sent";
  const AudioBlock last{start + 20ms * static_cast<int>(k + 1), std::vector<float>(kAudioBlockSamples, 0.5f)};
  EXPECT_FALSE(packetizer.feed(last, encoder, [](EncodedAudio) { return rt::SendStatus::closed; }))
      << "a writer that has gone ends the encoder";
}

// Blocks of a tone ending at the given offsets after the track's start; the Opus packets that come out.
std::vector<EncodedAudio> encode_blocks(const std::vector<std::chrono::milliseconds>& ends,
                                        std::shared_ptr<RtpClock> clock, std::size_t packet_capacity = 256) {
  auto [btx, brx] = rt::BoundedChannel<AudioBlock>(ends.size() + 1);
  std::size_t frame = 0;
  for (auto end : ends) {
    EXPECT_TRUE(btx.try_send(AudioBlock{clock->start + end, pipeline_tone(960, frame, 0.5f)}).sent());
    frame += 960;
  }
  btx.reset();
  auto [ptx, prx] = rt::BoundedChannel<EncodedAudio>(packet_capacity);
  opus_encoder_loop(std::move(brx), std::move(ptx), std::make_shared<std::atomic<bool>>(false), clock,
                    audio_real_time());
  std::vector<EncodedAudio> out;
  while (auto p = prx.try_recv()) out.push_back(std::move(*p));
  return out;
}

TEST(OpusEncoderLoop, StampsFramesOnTheTracksTimelineAndResynchronisesAfterAJumpOverSixtyMilliseconds) {
  auto clock = std::make_shared<RtpClock>(AudioInstant{std::chrono::hours(5)}, 0x12345678u);
  const std::uint32_t base = clock->timestamp_base;
  // Ten blocks on time, one 60 ms late (within the tolerance), then one 61 ms off the timeline: due at 240 ms.
  std::vector<std::chrono::milliseconds> ends;
  for (int k = 1; k <= 10; ++k) ends.push_back(20ms * k);
  ends.push_back(280ms);
  ends.push_back(301ms);
  const auto packets = encode_blocks(ends, clock);
  ASSERT_EQ(packets.size(), 12u);
  for (std::size_t k = 0; k < 11; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(packets[k].rtp_timestamp, base + 960u * k) << "960 apart";
    EXPECT_EQ(packets[k].marker, k == 0);
    EXPECT_GE(packets[k].payload.size(), 3u);
  }
  EXPECT_TRUE(packets[11].marker);
  EXPECT_EQ(packets[11].rtp_timestamp, base + (301u - 20u) * 48u) << "the block's own capture time";
}

TEST(OpusEncoderLoop, AStalledWriterHoldsAtMostSixtyFourPackets) {
  auto clock = std::make_shared<RtpClock>(AudioInstant{std::chrono::hours(5)}, 7u);
  std::vector<std::chrono::milliseconds> ends;
  for (int k = 1; k <= 100; ++k) ends.push_back(20ms * k);
  const auto packets = encode_blocks(ends, clock, kAudioChannelCapacity);
  ASSERT_EQ(packets.size(), kAudioChannelCapacity);
  EXPECT_EQ(packets.back().rtp_timestamp, clock->timestamp_base + 960u * 63) << "the newest were dropped";
}

TEST(OpusEncoderLoop, AMixerWithNoSourcesSendsAtMostFiveSilentPackets) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  ScriptedAudioTime time;
  time.step = [&](int tick) {
    if (tick == 50) stop->store(true);
  };
  auto [btx, brx] = rt::BoundedChannel<AudioBlock>(kAudioChannelCapacity);
  const AudioTime mix_time = time.time();
  audio_mix_loop({}, make_voice_activity(), std::move(btx), stop, mix_time);
  auto clock = std::make_shared<RtpClock>(time.origin, 99u);
  auto [ptx, prx] = rt::BoundedChannel<EncodedAudio>(kAudioChannelCapacity);
  opus_encoder_loop(std::move(brx), std::move(ptx), std::make_shared<std::atomic<bool>>(false), clock,
                    audio_real_time());
  std::vector<EncodedAudio> packets;
  while (auto p = prx.try_recv()) packets.push_back(std::move(*p));
  ASSERT_GE(packets.size(), 1u);
  EXPECT_LE(packets.size(), 5u) << "the silence gate, or discontinuous transmission earlier";
  EXPECT_TRUE(packets.front().marker);
  for (std::size_t k = 1; k < packets.size(); ++k)
    EXPECT_EQ(packets[k].rtp_timestamp - packets[k - 1].rtp_timestamp, 960u);
}

TEST(RtpClockStart, TheBaseIsTheSsrcRotatedAndTheFirstSequenceFollowsItsLowBits) {
  struct Case {
    std::uint32_t ssrc, base;
    std::uint16_t first;
  };
  for (const Case c : {Case{1, 8192, 8193}, Case{0x80000000u, 4096, 4097}, Case{0xffffffffu, 0xffffffffu, 0}}) {
    SCOPED_TRACE(c.ssrc);
    RtpClock clock(AudioInstant{}, c.ssrc);
    EXPECT_EQ(clock.timestamp_base, c.base);
    EXPECT_EQ(clock.next_sequence(), c.first);
  }
  EXPECT_EQ(audio_track_init(42).stream_id, "krv-audio");
  EXPECT_EQ(audio_track_init(42).track_id, "audio");
  EXPECT_EQ(audio_track_init(42).kind, rtc::SectionKind::audio);
}

TEST(AudioRtpWriter, WritesEveryQueuedPacketAndASecondPipelineContinuesTheNumbering) {
  (void)pontra::test::LogCapture::get().take();
  rt::Runtime runtime{rt::Runtime::Options{.workers = 1}};
  std::mutex mu;
  std::vector<rtc::RtpPacket> written;
  int writes = 0;
  RtpWriter write = [&](rtc::Packet p) -> Result<void> {
    std::lock_guard lock(mu);
    if (++writes == 4) return fail("brak kluczy");
    auto parsed = rtc::parse_rtp(p);
    EXPECT_TRUE(parsed);
    if (parsed) written.push_back(std::move(*parsed));
    return {};
  };
  const AudioTrack track = audio_track_create(runtime.executor(), write, 111, 0xffffffffu, AudioInstant{});
  const auto pipeline = [&](std::vector<EncodedAudio> packets) {
    auto [tx, rx] = rt::BoundedChannel<EncodedAudio>(kAudioChannelCapacity);
    for (auto& p : packets) EXPECT_TRUE(tx.try_send(std::move(p)).sent());
    tx.reset();  // the encoder has ended: what is queued is still written
    auto task = rt::spawn(*track.strand, audio_rtp_writer(std::move(rx), track));
    ASSERT_TRUE(task.wait_for(10s).has_value());
  };
  pipeline({{{1, 2, 3}, 100, true}, {{4, 5, 6}, 1060, false}, {{7, 8, 9}, 2020, false}});
  pipeline({{{10, 11, 12}, 50000, true}, {{13, 14, 15}, 50960, false}});
  runtime.stop(5s);

  ASSERT_EQ(written.size(), 4u) << "the failed write is dropped, the writer goes on";
  const std::uint16_t sequences[] = {0, 1, 2, 4};
  const std::uint32_t stamps[] = {100, 1060, 2020, 50960};
  for (std::size_t k = 0; k < written.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(written[k].sequence, sequences[k]) << "one numbering across pipelines, wrapping after 65535";
    EXPECT_EQ(written[k].timestamp, stamps[k]);
    EXPECT_EQ(written[k].ssrc, 0xffffffffu);
    EXPECT_EQ(written[k].payload_type, 111);
    EXPECT_EQ(written[k].marker, k == 0);
    EXPECT_TRUE(written[k].extensions.empty());
  }
  EXPECT_EQ(written[3].payload, (Bytes{13, 14, 15}));
  bool logged = false;
  for (const auto& r : pontra::test::LogCapture::get().take())
    logged = logged || r.message == "dzwiek: zapis RTP: brak kluczy";
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace pontra::media
