// The host sound pipeline through a real sound server: a tone played into the null sink comes out of the
// computer-sound capture, the mixer and Opus as RTP; the viewer's voice decoded and played reaches the sink.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>

#include "engine/media/audio_capture.hpp"
#include "engine/media/voice.hpp"
#include "engine/platform/linux_platform.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rtc/rtp_packet.hpp"
#include "engine/util/child_process.hpp"
#include "opus_tone.hpp"
#include "support/eventually.hpp"
#include "support/sound_server.hpp"

namespace pontra::media {
namespace {

using namespace std::chrono_literals;

constexpr double kSoundAmplitude = 0.5;
constexpr double kSoundLevel = kSoundAmplitude * 32767;
constexpr std::size_t kSoundWindow = 4800;  // frames: 100 whole periods of 1 kHz

// The loudest 100 ms window's 1 kHz level of interleaved 16-bit stereo.
double loudest_tone(const std::vector<std::int16_t>& samples) {
  double best = 0;
  for (std::size_t start = 0; 2 * (start + kSoundWindow) <= samples.size(); start += kSoundWindow / 4) {
    const std::vector<std::int16_t> window(samples.begin() + static_cast<std::ptrdiff_t>(2 * start),
                                           samples.begin() + static_cast<std::ptrdiff_t>(2 * (start + kSoundWindow)));
    best = std::max(best, test::tone_amplitude(window, 1000));
  }
  return best;
}

class HostSound : public ::testing::Test {
 protected:
  void SetUp() override {
    util::ignore_sigpipe();
    auto started = pontra::test::SoundServer::start();
    if (!started) GTEST_SKIP() << "no sound server: " << started.error().message;
    server = std::move(*started);
    server->use();
  }
  void TearDown() override { runtime.stop(5s); }

  void tone_through(bool direct);

  rt::Runtime runtime{rt::Runtime::Options{.workers = 1}};
  std::unique_ptr<pontra::test::SoundServer> server;
  platform::LinuxPlatform platform;
};

// A tone played on the computer, captured by the mixed or the direct path, decoded from the track's packets.
void HostSound::tone_through(bool direct) {
  std::mutex mu;
  std::vector<Bytes> payloads;
  RtpWriter write = [&](rtc::Packet p) -> Result<void> {
    auto parsed = rtc::parse_rtp(p);
    if (!parsed) return fail("bad packet");
    std::lock_guard lock(mu);
    payloads.push_back(std::move(parsed->payload));
    return {};
  };
  const AudioTrack track = audio_track_create(runtime.executor(), write, 111, 0x5eed, std::chrono::steady_clock::now());
  auto capture = direct ? audio_capture_start_direct(track, platform)
                        : audio_capture_start(track, platform, true, false, make_voice_activity());
  ASSERT_TRUE(capture) << capture.error().message;
  EXPECT_FALSE(capture->mic_index);
  EXPECT_EQ(capture->sources.size(), 1u);

  // The tone, played at the sound server's pace into the default (null) sink until it has been heard (30 s at most):
  // under load the capture may start late, so a fixed stretch of it could pass unheard.
  util::ChildSpec spec;
  spec.argv = {"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=2"};
  spec.in = util::ChildStdio::pipe;
  auto player = util::ChildProcess::start(spec);
  ASSERT_TRUE(player) << player.error().message;
  std::atomic<bool> stop_tone{false};
  std::thread feed([fd = player->stdin_pipe().get(), &stop_tone] {
    std::vector<float> pcm(2 * 960);
    for (std::size_t block = 0, n = 0; block < 1500 && !stop_tone.load(); ++block) {
      for (std::size_t i = 0; i < 960; ++i, ++n) {
        const auto v =
            static_cast<float>(kSoundAmplitude * std::sin(2 * std::numbers::pi * 1000.0 * double(n) / 48000));
        pcm[2 * i] = pcm[2 * i + 1] = v;
      }
      const auto* bytes = reinterpret_cast<const char*>(pcm.data());
      std::size_t left = pcm.size() * sizeof(float);
      while (left > 0) {
        const ssize_t w = ::write(fd, bytes, left);
        if (w <= 0) return;
        bytes += w;
        left -= static_cast<std::size_t>(w);
      }
    }
  });

  auto decoder = OpusDecoder::create(48000, 2);
  ASSERT_TRUE(decoder);
  std::vector<std::int16_t> heard;
  std::size_t decoded = 0;
  const auto level = [&] {
    std::lock_guard lock(mu);
    std::vector<float> pcm(11520);
    for (; decoded < payloads.size(); ++decoded) {
      const int n = decoder->decode_float(payloads[decoded], pcm, 5760, false);
      for (int i = 0; i < 2 * std::max(n, 0); ++i)
        heard.push_back(static_cast<std::int16_t>(std::clamp(pcm[i], -1.0f, 1.0f) * 32767));
    }
    return loudest_tone(heard);
  };
  EXPECT_TRUE(pontra::test::eventually([&] { return level() > 0.85 * kSoundLevel; }, 20s, 50ms))
      << "loudest 1 kHz level " << level() << " of " << payloads.size() << " packets\n"
      << server->log();
  EXPECT_NEAR(level(), kSoundLevel, 0.1 * kSoundLevel);
  stop_tone.store(true);
  feed.join();
  player->stdin_pipe().reset();
  player->kill();
  { AudioCapture stopped = std::move(*capture); }
  runtime.stop(5s);  // no write reaches this test's locals after it
}

TEST_F(HostSound, AToneOnTheComputerComesOutOfTheMixedPathAsOpusAtItsLevel) { tone_through(false); }

TEST_F(HostSound, AToneOnTheComputerComesOutOfTheDirectPathAsOpusAtItsLevel) { tone_through(true); }

TEST_F(HostSound, TheViewersVoiceIsDecodedAndPlayedIntoTheSink) {
  auto recorder = server->record();
  ASSERT_TRUE(recorder) << recorder.error().message;
  auto activity = make_voice_activity();
  auto player = voice_playback_start(platform, std::make_shared<std::atomic<float>>(1.0f), activity);
  ASSERT_TRUE(player) << player.error().message;
  test::OpusTone tone(1000, kSoundAmplitude);
  ASSERT_TRUE(tone.ok());
  // On a loaded machine a late push makes the playback conceal a frame and lowers its window's level, so the voice
  // goes on (up to three seconds) until one 100 ms window came out clean.
  const auto clean = [&] { return std::abs(loudest_tone((*recorder)->samples()) - kSoundLevel) <= 0.1 * kSoundLevel; };
  auto at = std::chrono::steady_clock::now();
  for (std::uint16_t seq = 0; seq < 150; ++seq) {
    EXPECT_TRUE(player->push({seq, tone.next()}));
    at += 20ms;
    std::this_thread::sleep_until(at);
    if (seq >= 50 && seq % 10 == 0 && clean()) break;
  }
  EXPECT_TRUE(pontra::test::eventually(clean, 10s, 50ms))
      << "loudest 1 kHz level " << loudest_tone((*recorder)->samples()) << "\n"
      << server->log();
  EXPECT_NEAR(loudest_tone((*recorder)->samples()), kSoundLevel, 0.1 * kSoundLevel);
  EXPECT_NE(activity->load(), 0u) << "the voice was audible";
}

}  // namespace
}  // namespace pontra::media
