#include "engine/media/voice.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/log/log.hpp"

namespace pontra::media {
namespace {

constexpr std::string_view kVoiceTarget = "krv_core::audio";
constexpr std::size_t kVoicePcmSamples = 11520;  // 120 ms, the longest Opus packet
constexpr int kVoiceMaxFrames = 5760;

}  // namespace

VoicePlayer::~VoicePlayer() {
  if (stop_) stop_->store(true);
}

Result<VoicePlayer> voice_playback_start(platform::Platform& platform, VoiceVolume volume, VoiceActivity voice_activity,
                                         const AudioTime& time) {
  auto sink = platform.voice_playback();
  if (!sink) return fail(std::move(sink).error());
  auto [tx, rx] = rt::BoundedChannel<VoicePacket>(kVoiceChannelCapacity);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread([rx = std::move(rx), sink = std::move(*sink), volume = std::move(volume),
                 voice_activity = std::move(voice_activity), stop, time]() mutable {
      pthread_setname_np(pthread_self(), "krv-voice");
      voice_decoder_loop(std::move(rx), std::move(sink), std::move(volume), std::move(voice_activity), std::move(stop),
                         time);
    }).detach();
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  }
  return VoicePlayer(std::move(tx), std::move(stop));
}

VoiceDecoding::VoiceDecoding(OpusDecoder decoder) : decoder_(std::move(decoder)), pcm_(kVoicePcmSamples) {}

void VoiceDecoding::packet(const VoicePacket& p, const std::function<void(std::span<float>)>& deliver) {
  if (previous_) {
    const auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(p.sequence - *previous_));
    if (d <= 0) return;
    if (d >= 2 && d <= 6) {
      for (int i = 1; i < d; ++i) {
        const int n = decoder_.conceal_float(pcm_, kAudioBlockFrames);
        if (n < 0) continue;
        ++concealed_;
        deliver(std::span<float>(pcm_).first(static_cast<std::size_t>(n) * 2));
      }
    }
  }
  const int n = decoder_.decode_float(p.payload, pcm_, kVoiceMaxFrames, false);
  if (n < 0) {
    log::debug(kVoiceTarget, "glos: dekodowanie - blad {}", n);
  } else {
    ++packets_;
    deliver(std::span<float>(pcm_).first(static_cast<std::size_t>(n) * 2));
  }
  previous_ = p.sequence;
}

void voice_deliver(std::span<float> samples, float volume, std::atomic<std::uint64_t>& voice_activity,
                   std::uint64_t now_ms, platform::VoiceSink& sink) {
  float peak = 0;
  for (float& s : samples) {
    s = std::clamp(s * volume, -1.0f, 1.0f);
    peak = std::max(peak, std::abs(s));
  }
  if (peak > kVoiceAudiblePeak) voice_activity.store(now_ms);
  sink.push(samples);
}

void voice_decoder_loop(rt::BoundedReceiver<VoicePacket> packets, std::unique_ptr<platform::VoiceSink> sink,
                        VoiceVolume volume, VoiceActivity voice_activity, StopFlag stop, const AudioTime& time) {
  auto decoder = OpusDecoder::create(48000, 2);
  if (!decoder) {
    log::warn(kVoiceTarget, "glos: dekoder Opus - blad {}", decoder.error().message);
    return;
  }
  VoiceDecoding decoding(std::move(*decoder));
  const std::function<void(std::span<float>)> deliver = [&](std::span<float> samples) {
    voice_deliver(samples, volume->load(), *voice_activity, audio_clock_ms(time.origin, time.now()), *sink);
  };
  while (!stop->load()) {
    auto p = packets.recv_for(time.block_wait);
    if (!p) {
      if (packets.closed()) break;
      continue;
    }
    decoding.packet(*p, deliver);
  }
  log::info(kVoiceTarget, "glos: koniec - pakietow {}, ukrytych strat {}", decoding.packets(), decoding.concealed());
}

}  // namespace pontra::media
