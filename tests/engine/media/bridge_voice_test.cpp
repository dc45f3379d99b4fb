// The technician's voice through the bridge: while the page has "voice" on, the microphone's samples go Opus-encoded
// on the viewer's audio track to the host, which decodes the tone; off, the capture ends and the track falls
// silent; on again, the stream continues its numbering.

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "bridge_road.hpp"

namespace pontra::media {
namespace {

constexpr double kMicHz = 440;
constexpr float kMicAmplitude = 0.5f;

// What the test's microphone did.
struct MicLog {
  std::atomic<int> started{0};
  std::atomic<int> running{0};
  std::atomic<int> fail_next{0};  // starts still to refuse
};

// A microphone of the test: a thread that hands the sink a 440 Hz tone in 10 ms pieces, paced like a live source,
// until the handle goes.
class ToneMic final : public platform::CaptureHandle {
 public:
  ToneMic(std::shared_ptr<platform::SampleSink> sink, std::shared_ptr<MicLog> log) : log_(std::move(log)) {
    ++log_->running;
    thread_ = std::thread([this, sink = std::move(sink)] {
      std::vector<float> piece(2 * 480);
      auto at = std::chrono::steady_clock::now();
      std::uint64_t n = 0;
      while (!stop_) {
        for (std::size_t i = 0; i < 480; ++i, ++n) {
          const auto v =
              static_cast<float>(kMicAmplitude * std::sin(2 * std::numbers::pi * kMicHz * double(n) / 48000));
          piece[2 * i] = piece[2 * i + 1] = v;
        }
        sink->samples(piece);
        at += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(at);
      }
    });
  }
  ~ToneMic() override {
    stop_ = true;
    thread_.join();
    --log_->running;
  }
  std::optional<json::Value> info() const override { return std::nullopt; }

 private:
  std::shared_ptr<MicLog> log_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

AudioSourceStart tone_mic(std::shared_ptr<MicLog> log) {
  return [log](std::shared_ptr<platform::SampleSink> sink) -> Result<std::unique_ptr<platform::CaptureHandle>> {
    if (log->fail_next > 0) {
      --log->fail_next;
      return fail("parec: brak wyjscia");
    }
    ++log->started;
    return std::unique_ptr<platform::CaptureHandle>(std::make_unique<ToneMic>(std::move(sink), log));
  };
}

// A microphone that starts but never records anything, as parec does without an input device.
class SilentMic final : public platform::CaptureHandle {
 public:
  explicit SilentMic(std::shared_ptr<MicLog> log) : log_(std::move(log)) { ++log_->running; }
  ~SilentMic() override { --log_->running; }
  std::optional<json::Value> info() const override { return std::nullopt; }

 private:
  std::shared_ptr<MicLog> log_;
};

AudioSourceStart silent_mic(std::shared_ptr<MicLog> log) {
  return [log](std::shared_ptr<platform::SampleSink>) -> Result<std::unique_ptr<platform::CaptureHandle>> {
    ++log->started;
    return std::unique_ptr<platform::CaptureHandle>(std::make_unique<SilentMic>(log));
  };
}

class BridgeVoice : public BridgeRoad {
 protected:
  // The page's "voice" request: "ok", or the error text of its reply.
  std::string voice(bool on) {
    const std::string id = fmt::format("voice{}", ++asked);
    request(fmt::format(R"({{"op":"voice","id":"{}","on":{}}})", id, on));
    const json::Value r = reply("\"" + id + "\"");
    if (const json::Value* e = r.find("err"); e && e->as_string()) return std::string(*e->as_string());
    return r.find("ok") ? "ok" : json::write(r);
  }

  std::vector<rtc::ReceivedRtp> heard() {
    std::lock_guard lock(journal.mu);
    return seen.viewer_audio;
  }
  // Waits until the host has had at least `count` packets of the viewer's audio.
  bool heard_at_least(std::size_t count) {
    return journal.wait_for([&] { return seen.viewer_audio.size() >= count; });
  }

  int asked = 0;
};

// The level of the tone in the last 200 ms of the decoded packets.
double decoded_tone(const std::vector<rtc::ReceivedRtp>& packets) {
  int error = 0;
  ::OpusDecoder* dec = ::opus_decoder_create(48000, 2, &error);
  if (dec == nullptr) return -1;
  std::vector<std::int16_t> pcm;
  std::vector<std::int16_t> frame(2 * 5760);
  for (const auto& p : packets) {
    const int n =
        ::opus_decode(dec, p.payload.data(), static_cast<opus_int32>(p.payload.size()), frame.data(), 5760, 0);
    if (n > 0) pcm.insert(pcm.end(), frame.begin(), frame.begin() + 2 * n);
  }
  ::opus_decoder_destroy(dec);
  constexpr std::size_t kWindow = 2 * 9600;
  if (pcm.size() < kWindow) return 0;
  return test::tone_amplitude(std::vector<std::int16_t>(pcm.end() - kWindow, pcm.end()), kMicHz);
}

TEST_F(BridgeVoice, TheMicrophoneGoesOnTheViewersTrackWhileVoiceIsOnAndStopsWithIt) {
  auto mic = std::make_shared<MicLog>();
  mic->fail_next = 1;
  microphone = tone_mic(mic);
  ASSERT_NO_FATAL_FAILURE(connect(R"([])", test::debian_openh264()));
  ASSERT_TRUE(remote_audio) << "the host receives the viewer's audio section";

  // A microphone that cannot be recorded: the reason, and nothing runs.
  EXPECT_EQ(voice(true), "glos: parec: brak wyjscia");
  EXPECT_EQ(mic->running, 0);

  EXPECT_EQ(voice(true), "ok");
  EXPECT_EQ(voice(true), "ok") << "asked twice, one capture";
  EXPECT_EQ(mic->started, 1);
  ASSERT_TRUE(heard_at_least(60)) << "packets " << heard().size();
  auto first = heard();
  const std::uint8_t pt = host_strand.on([&] { return remote_audio->codecs().at(0).payload_type; });
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].payload_type, pt);
    EXPECT_EQ(first[i].ssrc, first[0].ssrc);
    // The timestamps follow the capture's clock (the encoder's own rules); the numbering has no gaps.
    if (i > 0) EXPECT_EQ(first[i].sequence, std::uint16_t(first[i - 1].sequence + 1)) << i;
  }
  EXPECT_NEAR(decoded_tone(first), kMicAmplitude * 32767, 0.15 * kMicAmplitude * 32767);

  // Off: the capture ends before the reply, the encoder's last packets drain, then the track is silent.
  EXPECT_EQ(voice(false), "ok");
  EXPECT_EQ(mic->running, 0);
  std::size_t settled = 0;
  ASSERT_TRUE(pontra::test::eventually(
      [&] {
        const std::size_t now = heard().size();
        const bool same = now == settled;
        settled = now;
        return same;
      },
      5s, 200ms));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(heard().size(), settled) << "nothing is sent while voice is off";

  // On again: a new capture, and the stream goes on where it stopped, so the host's decoder keeps every packet.
  EXPECT_EQ(voice(true), "ok");
  EXPECT_EQ(mic->started, 2);
  ASSERT_TRUE(heard_at_least(settled + 10));
  const auto all = heard();
  EXPECT_EQ(all[settled].sequence, std::uint16_t(all[settled - 1].sequence + 1));
  EXPECT_EQ(all[settled].ssrc, all[0].ssrc);

  // The page's close ends the capture with the connection.
  ASSERT_TRUE(page->close());
  page.reset();
  EXPECT_TRUE(pontra::test::eventually([&] { return mic->running == 0; }));
}

TEST_F(BridgeVoice, BeforeTheAnswerOrWithoutAMicrophoneVoiceFailsAndRecordsNothing) {
  auto mic = std::make_shared<MicLog>();
  microphone = tone_mic(mic);
  ASSERT_FALSE(page_offer(R"([])", test::debian_openh264()).empty());
  EXPECT_EQ(voice(true), "glos: tor dzwieku nie uzgodniony");
  EXPECT_EQ(mic->started, 0);

  // A new page and bridge, whose microphone cannot be recorded at all.
  microphone = nullptr;
  page_seen = {};
  ASSERT_NO_FATAL_FAILURE(connect(R"([])", test::debian_openh264()));
  EXPECT_EQ(voice(true), "glos: brak mikrofonu");
  EXPECT_EQ(voice(false), "ok") << "switching off what never ran";
}

TEST_F(BridgeVoice, AMicrophoneThatRecordsNothingIsSaidToFailAndStopped) {
  auto mic = std::make_shared<MicLog>();
  microphone = silent_mic(mic);
  ASSERT_NO_FATAL_FAILURE(connect(R"([])", test::debian_openh264()));
  EXPECT_EQ(voice(true), "glos: mikrofon nie daje dzwieku");
  EXPECT_EQ(mic->started, 1);
  EXPECT_EQ(mic->running, 0) << "the silent capture is not left running";
  EXPECT_TRUE(heard().empty()) << "nothing went out";
}

}  // namespace
}  // namespace pontra::media
