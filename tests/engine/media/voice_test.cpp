// The viewer's voice on the host: loss concealment by sequence number, the volume and the voice-activity stamp,
// and the decoder thread's loop over a recording sink.

#include "engine/media/voice.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "opus_tone.hpp"

namespace pontra::media {
namespace {

using namespace std::chrono_literals;

class RecordingVoiceSink final : public platform::VoiceSink {
 public:
  void push(std::span<const float> samples) override {
    std::lock_guard lock(mu_);
    pushes.emplace_back(samples.begin(), samples.end());
  }
  std::mutex mu_;
  std::vector<std::vector<float>> pushes;
};

TEST(VoiceConcealment, ConcealsGapsOfOneToFiveLostPacketsAndDropsLateOnes) {
  struct Case {
    const char* what;
    std::vector<std::uint16_t> sequences;
    std::uint64_t packets, concealed;
  };
  const Case cases[] = {
      {"one lost", {10, 11, 13}, 3, 1},      {"gap of seven", {10, 17}, 2, 0}, {"five lost", {10, 16}, 2, 5},
      {"across the wrap", {65535, 1}, 2, 1}, {"late", {10, 12, 11}, 2, 1},     {"duplicate", {10, 10, 11}, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoder = OpusDecoder::create(48000, 2);
    ASSERT_TRUE(decoder);
    VoiceDecoding decoding(std::move(*decoder));
    test::OpusTone tone(440, 0.5);
    std::vector<std::size_t> delivered;
    for (auto seq : c.sequences)
      decoding.packet({seq, tone.next()}, [&](std::span<float> s) { delivered.push_back(s.size()); });
    EXPECT_EQ(decoding.packets(), c.packets);
    EXPECT_EQ(decoding.concealed(), c.concealed);
    EXPECT_EQ(delivered, std::vector<std::size_t>(c.packets + c.concealed, 1920)) << "20 ms per piece";
  }
}

TEST(VoiceConcealment, AnUndecodablePacketStillMovesThePreviousSequenceOn) {
  auto decoder = OpusDecoder::create(48000, 2);
  ASSERT_TRUE(decoder);
  VoiceDecoding decoding(std::move(*decoder));
  test::OpusTone tone(440, 0.5);
  int pieces = 0;
  const auto count = [&](std::span<float>) { ++pieces; };
  decoding.packet({10, tone.next()}, count);
  decoding.packet({11, {}}, count);  // refused by the decoder
  decoding.packet({12, tone.next()}, count);
  EXPECT_EQ(decoding.packets(), 2u);
  EXPECT_EQ(decoding.concealed(), 0u) << "12 follows 11 directly";
  EXPECT_EQ(pieces, 2);
}

TEST(VoiceDelivery, AppliesTheVolumeClipsAndStampsOnlyAudibleVoice) {
  struct Case {
    const char* what;
    float volume, in, out;
    bool stamped;
  };
  const Case cases[] = {
      {"level 50", 0.25f, 0.8f, 0.2f, true},
      {"full volume clips", 1.0f, 1.3f, 1.0f, true},
      {"full volume clips below", 1.0f, -1.3f, -1.0f, true},
      {"silence", 1.0f, 0.01f, 0.01f, false},
      {"volume 0", 0.0f, 0.9f, 0.0f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingVoiceSink sink;
    std::atomic<std::uint64_t> activity{7};
    std::vector<float> samples(1920, c.in);
    voice_deliver(samples, c.volume, activity, 5000, sink);
    ASSERT_EQ(sink.pushes.size(), 1u);
    EXPECT_FLOAT_EQ(sink.pushes[0][0], c.out);
    EXPECT_EQ(activity.load(), c.stamped ? 5000u : 7u);
  }
}

TEST(VoiceDecoderLoop, DecodesUntilTheChannelClosesAndStampsTheAudioClock) {
  auto [tx, rx] = rt::BoundedChannel<VoicePacket>(kVoiceChannelCapacity);
  test::OpusTone tone(440, 0.5);
  for (std::uint16_t seq = 1; seq <= 5; ++seq) ASSERT_TRUE(tx.try_send({seq, tone.next()}).sent());
  tx.reset();
  const AudioInstant origin{std::chrono::hours(6)};
  std::vector<std::vector<float>> pushes;
  // The loop owns the sink and releases it when it ends: read it through a sink that forwards.
  struct Forward final : platform::VoiceSink {
    explicit Forward(std::vector<std::vector<float>>& out) : out(out) {}
    void push(std::span<const float> s) override { out.emplace_back(s.begin(), s.end()); }
    std::vector<std::vector<float>>& out;
  };
  auto activity = make_voice_activity();
  const AudioTime time{[origin] { return origin + 1234ms; }, [](AudioInstant) {}, origin, 1ms};
  voice_decoder_loop(std::move(rx), std::make_unique<Forward>(pushes), std::make_shared<std::atomic<float>>(1.0f),
                     activity, std::make_shared<std::atomic<bool>>(false), time);
  EXPECT_EQ(pushes.size(), 5u);
  EXPECT_EQ(activity->load(), 1235u) << "whole milliseconds from the origin, plus 1";
}

}  // namespace
}  // namespace pontra::media
