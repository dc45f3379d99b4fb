#pragma once

// The H.264 RTP payload format (RFC 6184, packetization mode 1): single NAL unit packets, STAP-A aggregates and
// FU-A fragments, both ways. Access units are Annex B byte streams.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/rtc/rtp_packet.hpp"
#include "engine/util/result.hpp"

namespace pontra::rtc {

struct RtpPayload {
  Bytes data;
  bool marker = false;  // the last payload of the access unit
};

// Cuts one Annex B access unit into payloads of at most `max_payload` bytes: NAL units that fit go alone or,
// when several small ones follow each other (parameter sets), together in a STAP-A; larger ones as FU-A
// fragments. The last payload carries the marker. An access unit without NAL units gives no payloads.
std::vector<RtpPayload> h264_packetize(std::span<const std::uint8_t> access_unit, std::size_t max_payload);

// Reassembles payloads into Annex B bytes with a four-byte start code before each NAL unit. FU-A fragments are
// held until their end fragment; a fragment without its start, or a new NAL unit while one is unfinished, is an
// error and clears the fragment state. A lost middle fragment shows only in the sequence numbers, so the caller
// calls `reset` on a gap.
class H264Depacketizer {
 public:
  // The most bytes a NAL unit being reassembled may hold together with what `out` already holds: the largest
  // access unit the receiver takes. A peer that never sends the end fragment cannot make us hold more.
  explicit H264Depacketizer(std::size_t max_unit = std::size_t{32} << 20) : max_unit_(max_unit) {}

  // Appends what the payload completes to `out` (nothing for a fragment that does not end its NAL unit). A
  // fragment that would take the unit past the limit is an error: the fragment state is cleared and counted.
  Result<void> push(std::span<const std::uint8_t> payload, Bytes& out);
  void reset() {
    fragment_.clear();
    in_fragment_ = false;
  }
  bool in_fragment() const { return in_fragment_; }
  // Bytes held for the unfinished NAL unit.
  std::size_t held() const { return fragment_.size(); }
  // Units dropped because they outgrew the limit.
  std::uint64_t oversized() const { return oversized_; }

 private:
  std::size_t max_unit_;
  Bytes fragment_;
  bool in_fragment_ = false;
  std::uint64_t oversized_ = 0;
};

// Builds the RTP packets of a stream from access units: sequence numbers run on from a starting value; the first
// access unit carries the starting timestamp and each one moves the clock on by its own sample count.
class H264RtpPacketizer {
 public:
  struct Config {
    std::size_t max_packet_size = 1100;  // whole RTP packet, header included
    std::uint8_t payload_type = 102;
    std::uint32_t ssrc = 0;
    std::uint16_t first_sequence = 0;
    std::uint32_t first_timestamp = 0;
  };
  explicit H264RtpPacketizer(Config c) : cfg_(c), seq_(c.first_sequence), ts_(c.first_timestamp) {}

  // The packets of one access unit; the next access unit is stamped `samples` later.
  Result<std::vector<Bytes>> packetize(std::span<const std::uint8_t> access_unit, std::uint32_t samples);

  std::uint16_t next_sequence() const { return seq_; }

 private:
  Config cfg_;
  std::uint16_t seq_;
  std::uint32_t ts_;
};

}  // namespace pontra::rtc
