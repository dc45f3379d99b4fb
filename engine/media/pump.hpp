#pragma once

// The media pump: moves one host session's encoded video from the encoder thread's channel onto its video track.
// Each frame is paced against the shared bandwidth estimate, stamped with the real time since the previous frame,
// copied to the recording tap, cut into RTP packets and written; the delay from the frame's instant to the end of
// its write goes into the counters. The task runs on the strand of the session's peer connection and ends once the
// encoder's end of the channel is gone and the queued frames are written.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "engine/capture/encoder.hpp"
#include "engine/media/video_shared.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/rtc/h264_rtp.hpp"
#include "engine/util/result.hpp"

namespace pontra::media {

using PumpInstant = std::chrono::steady_clock::time_point;

// Writes one RTP packet to the track.
using RtpWriter = std::function<Result<void>(rtc::Packet)>;

// The leaky bucket of the pacing, in bits.
struct PumpPacing {
  double bucket = 0;
  PumpInstant paced_at{};
  double rate = 0;  // bit/s, the last cap used
};

// Takes a frame of `bytes` at `now` under `cap` (bit/s, above 0) into the bucket; returns how long to wait before
// writing it (at most 0.15 s; zero when the bucket has room).
std::chrono::duration<double> pump_pace(PumpPacing& pacing, PumpInstant now, double cap, std::size_t bytes);
// Drains the bucket again after the wait.
void pump_drain(PumpPacing& pacing, PumpInstant now);

// The RTP sample count of a frame at `at`: 33 ms for the first, else the time since the previous (0 when negative).
std::uint32_t pump_samples(std::optional<PumpInstant>& previous_at, PumpInstant at);

struct MediaPump {
  MediaPump(std::shared_ptr<VideoShared> shared, RtpWriter write, std::uint32_t ssrc, std::uint8_t payload_type,
            capture::CodecProfile profile, PumpInstant now);

  std::shared_ptr<VideoShared> shared;
  RtpWriter write;
  capture::CodecProfile profile;
  std::optional<rtc::H264RtpPacketizer> h264;  // the payload format of the H.264 profiles
  std::optional<PumpInstant> previous_at;
  PumpPacing pacing;
};

// The wait before writing this frame (zero without an attached estimate or with a cap of 0).
std::chrono::duration<double> pump_wait(MediaPump& pump, const EncodedFrame& frame, PumpInstant now);
// Stamps, taps, packetizes and writes one frame; `now` is read once the packets are written.
void pump_write(MediaPump& pump, const EncodedFrame& frame, const std::function<PumpInstant()>& now);

// The pump task; `now` is the monotonic clock it reads.
rt::Awaitable<void> media_pump(rt::BoundedReceiver<EncodedFrame> frames, MediaPump pump,
                               std::function<PumpInstant()> now);

}  // namespace pontra::media
