#pragma once

// The host's audio track: its description for the peer connection, its RTP identity (SSRC, payload type, the
// timeline's origin and the sequence numbering shared by every sound pipeline of the session) and the task that
// turns the encoder's Opus packets into RTP packets on the track.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/media/pump.hpp"
#include "engine/rt/bounded_channel.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/rtc/peer_connection.hpp"

namespace pontra::media {

using AudioInstant = std::chrono::steady_clock::time_point;

// The timeline and numbering of the track; a new pipeline continues both.
struct RtpClock {
  RtpClock(AudioInstant start, std::uint32_t ssrc);

  mutable std::mutex mu;
  AudioInstant start;
  std::uint32_t timestamp_base = 0;  // the SSRC rotated left by 13 bits
  std::uint16_t sequence = 0;        // the last number used; starts as the low 16 bits of the base

  // The next sequence number, under the lock.
  std::uint16_t next_sequence();
};

// One Opus packet of 20 ms from the encoder thread.
struct EncodedAudio {
  std::vector<std::uint8_t> payload;
  std::uint32_t rtp_timestamp = 0;
  bool marker = false;
};

struct AudioTrack {
  std::shared_ptr<const rt::Executor> strand;  // the peer connection's; the writer tasks run there
  RtpWriter write;                             // one whole RTP packet to the track
  std::shared_ptr<RtpClock> clock;
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
};

// The track's description: stream "krv-audio", track "audio", one encoding with `ssrc`. Its codec is
// `rtc::opus_codec` with the negotiated payload type.
rtc::LocalMediaTrackInit audio_track_init(std::uint32_t ssrc);

// The track record over a local track of the peer connection (created from `audio_track_init`); the timeline
// starts now.
AudioTrack audio_track_create(const rt::Executor& strand, std::shared_ptr<rtc::LocalMediaTrack> track,
                              std::uint8_t payload_type);
// The same over any writer, with the timeline starting at `start`.
AudioTrack audio_track_create(const rt::Executor& strand, RtpWriter write, std::uint8_t payload_type,
                              std::uint32_t ssrc, AudioInstant start);

// The wire form of one packet: RTP version 2, no extensions, the clock's next sequence number.
std::vector<std::uint8_t> audio_rtp_packet(const EncodedAudio& audio, std::uint16_t sequence, std::uint32_t ssrc,
                                           std::uint8_t payload_type);

// Writes every packet of `packets` to the track until the channel is closed and drained; a failed write is logged
// and the packet dropped.
rt::Awaitable<void> audio_rtp_writer(rt::BoundedReceiver<EncodedAudio> packets, AudioTrack track);

}  // namespace pontra::media
