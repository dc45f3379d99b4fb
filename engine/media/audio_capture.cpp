#include "engine/media/audio_capture.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/log/log.hpp"
#include "engine/media/opus.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/task.hpp"

namespace pontra::media {
namespace {

constexpr std::string_view kAudioTarget = "krv_core::audio";
constexpr auto kMixPeriod = std::chrono::milliseconds(20);
constexpr auto kMixLagLimit = std::chrono::milliseconds(100);

// A capture source's callback: its samples go to its ring.
class RingSink final : public platform::SampleSink {
 public:
  explicit RingSink(std::shared_ptr<AudioRing> ring) : ring_(std::move(ring)) {}
  void samples(std::span<const float> block) override { audio_ring_push(*ring_, block); }

 private:
  std::shared_ptr<AudioRing> ring_;
};

// The direct path's callback: it owns the block channel's sending end.
class ForwardSink final : public platform::SampleSink {
 public:
  ForwardSink(rt::BoundedSender<AudioBlock> tx, std::function<AudioInstant()> now)
      : tx_(std::move(tx)), now_(std::move(now)) {}
  void samples(std::span<const float> block) override { audio_block_forward(tx_, block, now_()); }

 private:
  rt::BoundedSender<AudioBlock> tx_;
  std::function<AudioInstant()> now_;
};

class OpusFrameEncoder final : public AudioFrameEncoder {
 public:
  explicit OpusFrameEncoder(OpusEncoder e) : e_(std::move(e)) {}
  int encode(std::span<const float> frame, std::span<std::uint8_t> out) override {
    return e_.encode_float(frame, kAudioBlockFrames, out);
  }
  std::optional<bool> in_dtx() override { return e_.in_dtx(); }

 private:
  OpusEncoder e_;
};

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

std::string thread_error(const std::system_error& e) { return e.code().message(); }

}  // namespace

const AudioTime& audio_real_time() {
  static const AudioTime time{
      [] { return std::chrono::steady_clock::now(); },
      [](AudioInstant t) { std::this_thread::sleep_until(t); },
      std::chrono::steady_clock::now(),
  };
  return time;
}

std::uint64_t audio_clock_ms(AudioInstant origin, AudioInstant t) {
  if (t <= origin) return 1;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t - origin).count()) + 1;
}

AudioCapture::~AudioCapture() {
  if (stop) stop->store(true);
  for (auto& s : sources) s.reset();
}

AudioCapture& AudioCapture::operator=(AudioCapture&& o) noexcept {
  if (this != &o) {
    AudioCapture old(std::move(*this));
    mic_index = std::move(o.mic_index);
    sources = std::move(o.sources);
    stop = std::move(o.stop);
  }
  return *this;
}

Result<void> audio_source_add(platform::Platform& platform, AudioSource source,
                              std::vector<std::unique_ptr<platform::CaptureHandle>>& sources,
                              std::vector<std::shared_ptr<AudioRing>>& rings) {
  auto ring = AudioRing::capture();
  auto sink = std::make_shared<RingSink>(ring);
  auto handle = source == AudioSource::computer_sound ? platform.capture_computer_sound(std::move(sink))
                                                      : platform.capture_microphone(std::move(sink));
  if (!handle) return fail(std::move(handle).error());
  sources.push_back(std::move(*handle));
  rings.push_back(std::move(ring));
  return {};
}

void audio_block_forward(const rt::BoundedSender<AudioBlock>& blocks, std::span<const float> samples,
                         AudioInstant now) {
  (void)blocks.try_send(AudioBlock{now, std::vector<float>(samples.begin(), samples.end())});
}

Result<AudioCapture, AudioStartError> audio_capture_start(const AudioTrack& track, platform::Platform& platform,
                                                          bool computer_sound, bool microphone,
                                                          VoiceActivity voice_activity, const AudioTime& time) {
  using Failed = Unexpected<AudioStartError>;
  // Every failure below drops `capture`, which stops the sources already started.
  AudioCapture capture;
  capture.stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::shared_ptr<AudioRing>> rings;
  if (computer_sound) {
    if (auto r = audio_source_add(platform, AudioSource::computer_sound, capture.sources, rings); !r)
      return Failed({false, r.error().message});
  }
  if (microphone) {
    if (auto r = audio_source_add(platform, AudioSource::microphone, capture.sources, rings); !r)
      return Failed({true, r.error().message});
    capture.mic_index = capture.sources.size() - 1;
  }
  auto [tx, rx] = rt::BoundedChannel<AudioBlock>(kAudioChannelCapacity);
  try {
    std::thread([rings = std::move(rings), voice_activity = std::move(voice_activity), tx = std::move(tx),
                 stop = capture.stop, time]() mutable {
      name_thread("krv-mix");
      audio_mix_loop(std::move(rings), std::move(voice_activity), std::move(tx), std::move(stop), time);
    }).detach();
  } catch (const std::system_error& e) {
    return Failed({false, thread_error(e)});
  }
  // A mixer already running ends by itself at its next send once the encoder's end is gone.
  if (auto r = audio_encoder_start(track, std::move(rx), capture.stop, time); !r)
    return Failed({false, r.error().message});
  return capture;
}

Result<AudioCapture, AudioStartError> audio_capture_start_direct(const AudioTrack& track, platform::Platform& platform,
                                                                 const AudioTime& time) {
  return audio_capture_start_direct(
      track, [&platform](std::shared_ptr<platform::SampleSink> sink) { return platform.capture_computer_sound(sink); },
      time);
}

Result<AudioCapture, AudioStartError> audio_capture_start_direct(const AudioTrack& track,
                                                                 const AudioSourceStart& source,
                                                                 const AudioTime& time) {
  using Failed = Unexpected<AudioStartError>;
  if (!source) return Failed({false, "brak zrodla dzwieku"});
  AudioCapture capture;
  capture.stop = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = rt::BoundedChannel<AudioBlock>(kAudioChannelCapacity);
  auto handle = source(std::make_shared<ForwardSink>(std::move(tx), time.now));
  if (!handle) return Failed({false, handle.error().message});
  capture.sources.push_back(std::move(*handle));
  if (auto r = audio_encoder_start(track, std::move(rx), capture.stop, time); !r)
    return Failed({false, r.error().message});
  return capture;
}

Result<void> audio_encoder_start(const AudioTrack& track, rt::BoundedReceiver<AudioBlock> blocks, StopFlag stop,
                                 const AudioTime& time) {
  auto [tx, rx] = rt::BoundedChannel<EncodedAudio>(kAudioChannelCapacity);
  try {
    std::thread([blocks = std::move(blocks), tx = std::move(tx), stop = std::move(stop), clock = track.clock,
                 time]() mutable {
      name_thread("krv-opus");
      opus_encoder_loop(std::move(blocks), std::move(tx), std::move(stop), std::move(clock), time);
    }).detach();
  } catch (const std::system_error& e) {
    return fail(thread_error(e));
  }
  // Detached: it ends once the encoder has gone and everything queued is written.
  (void)rt::spawn(*track.strand, audio_rtp_writer(std::move(rx), track));
  return {};
}

float audio_duck_target(std::uint64_t voice_activity, std::uint64_t now_ms) {
  if (voice_activity == 0) return 1.0f;
  const std::uint64_t since = now_ms > voice_activity ? now_ms - voice_activity : 0;
  return since <= kVoiceHoldMs ? kDuckGain : 1.0f;
}

std::vector<float> AudioMixer::mix(float target) {
  std::vector<float> out(kAudioBlockSamples, 0.0f);
  std::vector<float> block(kAudioBlockSamples);
  for (const auto& ring : rings) {
    if (ring->take(block) == 0) continue;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] += block[i];
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float f = static_cast<float>(i / 2);
    const float gain = previous_gain + (target - previous_gain) * f / static_cast<float>(kAudioBlockFrames);
    out[i] = std::clamp(out[i] * gain, -1.0f, 1.0f);
  }
  previous_gain = target;
  return out;
}

void audio_mix_loop(std::vector<std::shared_ptr<AudioRing>> rings, VoiceActivity voice_activity,
                    rt::BoundedSender<AudioBlock> blocks, StopFlag stop, const AudioTime& time) {
  AudioMixer mixer{std::move(rings)};
  AudioInstant deadline = time.now();
  while (!stop->load()) {
    deadline += kMixPeriod;
    const AudioInstant now = time.now();
    if (now < deadline)
      time.sleep_until(deadline);
    else if (now - deadline > kMixLagLimit)
      deadline = now;
    const AudioInstant tick = time.now();
    const float target = audio_duck_target(voice_activity->load(), audio_clock_ms(time.origin, tick));
    auto r = blocks.try_send(AudioBlock{tick, mixer.mix(target)});
    if (r.status == rt::SendStatus::closed) return;
  }
}

AudioPacketizer::AudioPacketizer(AudioInstant start, std::uint32_t timestamp_base)
    : start_(start), base_(timestamp_base) {}

bool AudioPacketizer::feed(const AudioBlock& block, AudioFrameEncoder& encoder,
                           const std::function<rt::SendStatus(EncodedAudio)>& emit) {
  double position = 0;
  // From whole nanoseconds, so a block exactly on a 20 ms step lands exactly on its frame.
  if (block.captured_at > start_)
    position = static_cast<double>(std::chrono::nanoseconds(block.captured_at - start_).count()) * 48000.0 / 1e9;
  position -= static_cast<double>(block.samples.size()) / 2.0;
  if (!anchor_ || std::abs(*anchor_ + static_cast<double>(pending_.size()) / 2.0 - position) > kTimelineTolerance) {
    pending_.clear();
    anchor_ = std::max(position, 0.0);
    marker_ = true;
  }
  pending_.insert(pending_.end(), block.samples.begin(), block.samples.end());

  std::vector<float> frame(kAudioBlockSamples);
  std::vector<std::uint8_t> out(kOpusPacketMax);
  while (pending_.size() >= kAudioBlockSamples) {
    std::copy_n(pending_.begin(), kAudioBlockSamples, frame.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(kAudioBlockSamples));
    ++frames_;
    float peak = 0;
    for (float s : frame) peak = std::max(peak, std::abs(s));
    silent_run_ = peak < kSilencePeak ? silent_run_ + 1 : 0;
    const double at = *anchor_;
    *anchor_ += kAudioBlockFrames;
    const int n = encoder.encode(frame, out);
    if (n < 0) {
      log::debug(kAudioTarget, "dzwiek: kodowanie - blad {}", n);
      continue;
    }
    if (n < 3) {
      marker_ = true;
      continue;
    }
    if (auto dtx = encoder.in_dtx(); dtx && *dtx) {
      marker_ = true;
      continue;
    }
    if (silent_run_ > kSilentFramesSent) {
      marker_ = true;
      continue;
    }
    ++sent_;
    EncodedAudio packet;
    packet.payload.assign(out.begin(), out.begin() + n);
    packet.rtp_timestamp = static_cast<std::uint32_t>(base_ + static_cast<std::uint64_t>(at));
    packet.marker = marker_;
    switch (emit(std::move(packet))) {
      case rt::SendStatus::closed:
        return false;
      case rt::SendStatus::full:
        marker_ = true;
        break;
      case rt::SendStatus::sent:
        marker_ = false;
        break;
    }
  }
  return true;
}

void opus_encoder_loop(rt::BoundedReceiver<AudioBlock> blocks, rt::BoundedSender<EncodedAudio> packets, StopFlag stop,
                       std::shared_ptr<RtpClock> clock, const AudioTime& time) {
  auto created = OpusEncoder::create(48000, 2);
  if (!created) {
    log::warn(kAudioTarget, "dzwiek: koder Opus - blad {}", created.error());
    return;
  }
  (void)created->set_bitrate(96000);
  if (created->set_inband_fec(true) == 0) (void)created->set_packet_loss_perc(5);
  (void)created->set_dtx(true);
  OpusFrameEncoder encoder(std::move(*created));
  AudioInstant start;
  std::uint32_t base = 0;
  {
    std::lock_guard lock(clock->mu);
    start = clock->start;
    base = clock->timestamp_base;
  }
  AudioPacketizer packetizer(start, base);
  const std::function<rt::SendStatus(EncodedAudio)> emit = [&packets](EncodedAudio p) {
    return packets.try_send(std::move(p)).status;
  };
  for (;;) {
    auto block = blocks.recv_for(time.block_wait);
    if (!block) {
      if (blocks.closed()) break;
      if (stop->load()) break;
      continue;
    }
    if (!packetizer.feed(*block, encoder, emit)) return;
    if (stop->load()) break;
  }
  log::info(kAudioTarget, "dzwiek: koniec - ramek {}, wyslanych {} (reszta cisza w DTX)", packetizer.frames(),
            packetizer.sent());
}

}  // namespace pontra::media
