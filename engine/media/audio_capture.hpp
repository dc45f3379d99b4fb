#pragma once

// The host's sound pipeline: the platform's capture sources feed rings that the "krv-mix" thread mixes every
// 20 ms (lowering the computer's sound while the viewer's voice is heard here), or, with the computer's sound
// alone, each delivery goes straight on; the "krv-opus" thread cuts the stream into 20 ms frames on the track's
// timeline, encodes them with Opus and hands the packets to the track's RTP writer.
//
// Producers never wait: a full channel drops the newest item, an overfull ring the oldest samples. Time (the
// monotonic clock, the sleeps of the mixer, the audio clock's origin and the encoder's wait) comes from an
// `AudioTime`, so the loops run on explicit times in tests.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/media/audio_track.hpp"
#include "engine/platform/audio_ring.hpp"
#include "engine/platform/platform.hpp"
#include "engine/rt/bounded_channel.hpp"
#include "engine/util/result.hpp"

namespace pontra::media {

inline constexpr std::size_t kAudioBlockSamples = 1920;  // 20 ms of 48 kHz stereo
inline constexpr int kAudioBlockFrames = 960;
inline constexpr std::size_t kAudioChannelCapacity = 64;  // blocks, and packets
inline constexpr float kDuckGain = 0.1f;
inline constexpr std::uint64_t kVoiceHoldMs = 300;
inline constexpr float kSilencePeak = 0.0001f;
inline constexpr std::uint64_t kSilentFramesSent = 5;
inline constexpr double kTimelineTolerance = 2880;  // frames, 60 ms
inline constexpr std::size_t kOpusPacketMax = 1500;

struct AudioTime {
  std::function<AudioInstant()> now;
  std::function<void(AudioInstant)> sleep_until;
  AudioInstant origin;  // of the audio clock
  std::chrono::milliseconds block_wait{200};
};

// The monotonic clock, real sleeps and the process's audio-clock origin (taken at the first call).
const AudioTime& audio_real_time();

// Whole milliseconds from the origin to `t`, plus 1, so a time is never 0; 1 when `t` is not after the origin.
std::uint64_t audio_clock_ms(AudioInstant origin, AudioInstant t);

// When the viewer's voice was last played audibly here, in audio-clock milliseconds; 0 for never.
using VoiceActivity = std::shared_ptr<std::atomic<std::uint64_t>>;
inline VoiceActivity make_voice_activity() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct AudioBlock {
  AudioInstant captured_at;  // the end of its sound
  std::vector<float> samples;
};

struct AudioStartError {
  bool microphone = false;  // the microphone could not be started
  std::string message;
};

// A running pipeline. Dropping it sets `stop` first, then stops the sources in order.
class AudioCapture {
 public:
  AudioCapture() = default;
  ~AudioCapture();
  AudioCapture(AudioCapture&&) noexcept = default;
  AudioCapture& operator=(AudioCapture&&) noexcept;

  std::optional<std::size_t> mic_index;
  std::vector<std::unique_ptr<platform::CaptureHandle>> sources;  // the computer's sound first
  StopFlag stop;
};

// The mixed path: one ring per wanted source, the mixer and the encoder.
Result<AudioCapture, AudioStartError> audio_capture_start(const AudioTrack& track, platform::Platform& platform,
                                                          bool computer_sound, bool microphone,
                                                          VoiceActivity voice_activity,
                                                          const AudioTime& time = audio_real_time());
// Starts one capture that hands its samples to the sink: the platform's computer sound, or a microphone.
using AudioSourceStart =
    std::function<Result<std::unique_ptr<platform::CaptureHandle>>(std::shared_ptr<platform::SampleSink>)>;

// The direct path: the computer's sound alone, each delivery straight to the encoder.
Result<AudioCapture, AudioStartError> audio_capture_start_direct(const AudioTrack& track, platform::Platform& platform,
                                                                 const AudioTime& time = audio_real_time());
// The direct path over any one source (the viewer's microphone): a failure to start it is the source's text.
Result<AudioCapture, AudioStartError> audio_capture_start_direct(const AudioTrack& track,
                                                                 const AudioSourceStart& source,
                                                                 const AudioTime& time = audio_real_time());

// The thread "krv-opus" over `blocks` and the track's writer task on the track's strand.
Result<void> audio_encoder_start(const AudioTrack& track, rt::BoundedReceiver<AudioBlock> blocks, StopFlag stop,
                                 const AudioTime& time = audio_real_time());

enum class AudioSource { computer_sound, microphone };

// Starts one platform capture into a new capture ring; appends the handle and the ring. The platform's text on
// failure, with nothing appended.
Result<void> audio_source_add(platform::Platform& platform, AudioSource source,
                              std::vector<std::unique_ptr<platform::CaptureHandle>>& sources,
                              std::vector<std::shared_ptr<AudioRing>>& rings);

// The direct path's delivery: the samples as one block stamped now, dropped when the channel is full or closed.
void audio_block_forward(const rt::BoundedSender<AudioBlock>& blocks, std::span<const float> samples, AudioInstant now);

// The gain the mixer aims for: 0.1 while the viewer's voice was audible within 300 ms, else 1.0.
float audio_duck_target(std::uint64_t voice_activity, std::uint64_t now_ms);

// One tick of the mixer: 20 ms from every ring, summed, the gain moved linearly from the previous one to
// `target` over the block, clipped to −1…1.
struct AudioMixer {
  std::vector<std::shared_ptr<AudioRing>> rings;
  float previous_gain = 1.0f;

  std::vector<float> mix(float target);
};

// Body of "krv-mix": a block every 20 ms on an absolute schedule (restarted after a lag of more than 100 ms)
// until `stop` is set or the encoder's end of the channel is gone.
void audio_mix_loop(std::vector<std::shared_ptr<AudioRing>> rings, VoiceActivity voice_activity,
                    rt::BoundedSender<AudioBlock> blocks, StopFlag stop, const AudioTime& time);

// What the encoder thread needs of Opus.
class AudioFrameEncoder {
 public:
  virtual ~AudioFrameEncoder() = default;
  // One 20 ms frame into `out`: the packet's length, or a negative error code.
  virtual int encode(std::span<const float> frame, std::span<std::uint8_t> out) = 0;
  // Whether the encoder is in discontinuous transmission; nothing when it cannot tell.
  virtual std::optional<bool> in_dtx() = 0;
};

// The encoder thread's state: frames cut on the track's timeline, the silence gate and the marker rules.
class AudioPacketizer {
 public:
  AudioPacketizer(AudioInstant start, std::uint32_t timestamp_base);

  // Takes one block; each packet that passes the checks goes to `emit`, which tells whether it was queued. False
  // when the packet channel is closed (the thread then ends).
  bool feed(const AudioBlock& block, AudioFrameEncoder& encoder,
            const std::function<rt::SendStatus(EncodedAudio)>& emit);

  std::uint64_t frames() const { return frames_; }
  std::uint64_t sent() const { return sent_; }

 private:
  AudioInstant start_;
  std::uint32_t base_;
  std::deque<float> pending_;
  std::optional<double> anchor_;  // the timeline position, in frames, of the first pending sample
  bool marker_ = true;
  std::uint64_t silent_run_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t sent_ = 0;
};

// Body of "krv-opus": until `stop` is set or the block channel is closed.
void opus_encoder_loop(rt::BoundedReceiver<AudioBlock> blocks, rt::BoundedSender<EncodedAudio> packets, StopFlag stop,
                       std::shared_ptr<RtpClock> clock, const AudioTime& time);

}  // namespace pontra::media
