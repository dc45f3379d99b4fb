#pragma once

// The one sample queue of host audio: between a capture program's reader and the mixer, and between the voice
// decoder and the playback program's writer. 48 kHz stereo float samples, interleaved left, right. The consumer
// waits until `target` samples are queued before it takes any (the ring is then "primed"), and takes whole blocks
// while it stays primed; a short take is completed with zeros and makes it wait for `target` again. A push above
// `limit` drops the oldest samples down to `target`, so producers never wait and the delay stays bounded.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>

namespace pontra::media {

// A capture source's ring: 40 ms before the mixer takes from it, 200 ms at most.
inline constexpr std::size_t kCaptureRingTarget = 3840;
inline constexpr std::size_t kCaptureRingLimit = 19200;
// The voice playback's ring: 60 ms before playback starts, 300 ms at most.
inline constexpr std::size_t kPlaybackRingTarget = 5760;
inline constexpr std::size_t kPlaybackRingLimit = 28800;

class AudioRing {
 public:
  AudioRing(std::size_t target, std::size_t limit) : target_(target), limit_(limit) {}

  static std::shared_ptr<AudioRing> capture() {
    return std::make_shared<AudioRing>(kCaptureRingTarget, kCaptureRingLimit);
  }
  static std::shared_ptr<AudioRing> playback() {
    return std::make_shared<AudioRing>(kPlaybackRingTarget, kPlaybackRingLimit);
  }

  // Appends `samples`; above the limit the oldest are dropped, an even count so left and right stay paired, leaving
  // `target` (or `target` + 1) queued.
  void push(std::span<const float> samples);
  // Fills `block` from the front once primed (the rest with zeros, which unprimes the ring); all zeros while it is
  // not primed and holds fewer than `target`. The count of samples taken.
  std::size_t take(std::span<float> block);

  std::size_t size() const;
  bool primed() const;
  std::size_t target() const { return target_; }

 private:
  mutable std::mutex mu_;
  std::deque<float> samples_;
  const std::size_t target_;
  const std::size_t limit_;
  bool primed_ = false;
};

// The capture callbacks' and the voice sink's push.
inline void audio_ring_push(AudioRing& ring, std::span<const float> samples) { ring.push(samples); }
inline void voice_sink_push(AudioRing& ring, std::span<const float> samples) { ring.push(samples); }

}  // namespace pontra::media
