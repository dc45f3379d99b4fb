#pragma once

// The viewer's voice played on the host: the "krv-voice" thread decodes the viewer's Opus packets, conceals short
// losses, applies the session's voice volume, records when the voice was last audible (the mixer ducks the
// computer's sound meanwhile) and pushes the samples into the platform's voice playback.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engine/media/audio_capture.hpp"
#include "engine/media/opus.hpp"
#include "engine/platform/platform.hpp"
#include "engine/rt/bounded_channel.hpp"
#include "engine/util/result.hpp"

namespace pontra::media {

inline constexpr std::size_t kVoiceChannelCapacity = 64;
inline constexpr float kVoiceAudiblePeak = 0.01f;

struct VoicePacket {
  std::uint16_t sequence = 0;
  std::vector<std::uint8_t> payload;
};

// The session's voice volume factor, (level ÷ 100)².
using VoiceVolume = std::shared_ptr<std::atomic<float>>;

// The running playback, kept by the session while the viewer's voice plays; dropping it ends the thread.
class VoicePlayer {
 public:
  VoicePlayer(rt::BoundedSender<VoicePacket> packets, StopFlag stop)
      : packets_(std::move(packets)), stop_(std::move(stop)) {}
  ~VoicePlayer();
  VoicePlayer(VoicePlayer&&) noexcept = default;
  VoicePlayer& operator=(VoicePlayer&&) noexcept = default;

  // Hands one packet of the viewer's track on without waiting; false when it was dropped (the thread is behind
  // or has ended).
  bool push(VoicePacket packet) const { return packets_.try_send(std::move(packet)).sent(); }

 private:
  rt::BoundedSender<VoicePacket> packets_;
  StopFlag stop_;
};

// Starts the platform's voice playback and the thread "krv-voice"; the platform's failure text when it cannot
// play.
Result<VoicePlayer> voice_playback_start(platform::Platform& platform, VoiceVolume volume, VoiceActivity voice_activity,
                                         const AudioTime& time = audio_real_time());

// The decoder's state: the previous sequence number and the counters.
class VoiceDecoding {
 public:
  explicit VoiceDecoding(OpusDecoder decoder);

  // Decodes one packet, after concealing a gap of 1 to 5 lost packets before it; a duplicate or late packet is
  // dropped. Each decoded or concealed piece goes to `deliver`.
  void packet(const VoicePacket& p, const std::function<void(std::span<float>)>& deliver);

  std::uint64_t packets() const { return packets_; }
  std::uint64_t concealed() const { return concealed_; }

 private:
  OpusDecoder decoder_;
  std::vector<float> pcm_;
  std::optional<std::uint16_t> previous_;
  std::uint64_t packets_ = 0;
  std::uint64_t concealed_ = 0;
};

// One delivery: each sample times `volume`, clipped to −1…1; an audible result stamps `voice_activity` with
// `now_ms`; then the samples go to the sink.
void voice_deliver(std::span<float> samples, float volume, std::atomic<std::uint64_t>& voice_activity,
                   std::uint64_t now_ms, platform::VoiceSink& sink);

// Body of "krv-voice": until `stop` is set or the packet channel is closed; owns the sink.
void voice_decoder_loop(rt::BoundedReceiver<VoicePacket> packets, std::unique_ptr<platform::VoiceSink> sink,
                        VoiceVolume volume, VoiceActivity voice_activity, StopFlag stop, const AudioTime& time);

}  // namespace pontra::media
