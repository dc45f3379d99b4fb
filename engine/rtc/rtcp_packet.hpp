#pragma once

// RTCP packets: sender and receiver reports, SDES CNAME, BYE (RFC 3550), generic NACK, PLI and FIR (RFC 4585,
// RFC 5104), REMB (draft-alvestrand-rmcat-remb) and transport-wide feedback
// (draft-holmer-rmcat-transport-wide-cc-extensions-01) and the extended reports' receiver reference time and DLRR
// blocks (RFC 3611), read from and written to compound packets.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/rtc/transport.hpp"
#include "engine/util/result.hpp"

namespace pontra::rtc {

namespace rtcp_type {
inline constexpr std::uint8_t sr = 200, rr = 201, sdes = 202, bye = 203, app = 204, rtpfb = 205, psfb = 206, xr = 207;
}

struct ReportBlock {
  std::uint32_t ssrc = 0;            // the source this block reports on
  std::uint8_t fraction_lost = 0;    // since the previous report, in 1/256
  std::int32_t cumulative_lost = 0;  // 24-bit signed on the wire
  std::uint32_t highest_seq = 0;     // extended highest sequence number received
  std::uint32_t jitter = 0;          // in RTP timestamp units
  std::uint32_t lsr = 0;             // middle 32 bits of the last SR's NTP time
  std::uint32_t dlsr = 0;            // delay since that SR, in 1/65536 s

  bool operator==(const ReportBlock&) const = default;
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp = 0;  // NTP time: seconds since 1900 in the high 32 bits, fraction in the low
  std::uint32_t rtp_timestamp = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReportBlock> reports;

  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReportBlock> reports;

  bool operator==(const ReceiverReport&) const = default;
};

// Only the CNAME item is kept; other SDES items are skipped when read.
struct Sdes {
  struct Chunk {
    std::uint32_t ssrc = 0;
    std::string cname;
    bool operator==(const Chunk&) const = default;
  };
  std::vector<Chunk> chunks;

  bool operator==(const Sdes&) const = default;
};

struct Bye {
  std::vector<std::uint32_t> ssrcs;
  std::string reason;

  bool operator==(const Bye&) const = default;
};

// Picture loss indication (RFC 4585 section 6.3.1); a receiver without an SSRC of its own sends 0.
struct Pli {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;

  bool operator==(const Pli&) const = default;
};

// Full intra request (RFC 5104 section 4.3.1).
struct Fir {
  struct Entry {
    std::uint32_t ssrc = 0;
    std::uint8_t seq = 0;
    bool operator==(const Entry&) const = default;
  };
  std::uint32_t sender_ssrc = 0;
  std::vector<Entry> entries;

  bool operator==(const Fir&) const = default;
};

// Generic NACK (RFC 4585 section 6.2.1): the lost sequence numbers, in the order the PID/BLP pairs list them.
struct Nack {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<std::uint16_t> lost;

  bool operator==(const Nack&) const = default;
};

// Receiver estimated maximum bitrate.
struct Remb {
  std::uint32_t sender_ssrc = 0;
  std::uint64_t bitrate = 0;  // bit/s; written as a 6-bit exponent and an 18-bit mantissa, rounded down
  std::vector<std::uint32_t> ssrcs;

  bool operator==(const Remb&) const = default;
};

// Transport-wide feedback: for each transport-wide sequence number from `base_seq` on, whether it arrived and,
// when it did, its arrival delta in 250 µs ticks from the previous arrival (from the reference time for the first).
struct TransportFeedback {
  struct Status {
    bool received = false;
    std::int32_t delta = 0;  // ticks; 0..255 take one byte on the wire, other int16 values two
    bool operator==(const Status&) const = default;
  };
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::uint16_t base_seq = 0;
  std::int32_t reference_time = 0;  // 24-bit signed, in 64 ms units
  std::uint8_t fb_count = 0;
  std::vector<Status> packets;

  bool operator==(const TransportFeedback&) const = default;
};

// Extended report (RFC 3611) with the two blocks that let a receiver without streams of its own measure the round
// trip: its receiver reference time (section 4.4) and the sender's answer, a DLRR block (section 4.5). Blocks of
// other types are skipped when read.
struct ExtendedReport {
  struct Dlrr {
    std::uint32_t ssrc = 0;  // the receiver whose reference time this answers
    std::uint32_t lrr = 0;   // middle 32 bits of that reference time
    std::uint32_t dlrr = 0;  // delay since it arrived, in 1/65536 s
    bool operator==(const Dlrr&) const = default;
  };
  std::uint32_t ssrc = 0;
  std::optional<std::uint64_t> rrtr_ntp;  // the reference time block, NTP form
  std::vector<Dlrr> dlrr;

  bool operator==(const ExtendedReport&) const = default;
};

// Any other packet, kept whole (header included) so that it can be passed on.
struct RtcpOther {
  std::uint8_t type = 0;
  std::uint8_t count = 0;  // the five bits after the padding bit: report count or feedback format
  Bytes raw;

  bool operator==(const RtcpOther&) const = default;
};

using RtcpPacket = std::variant<SenderReport, ReceiverReport, Sdes, Bye, Pli, Fir, Nack, Remb, TransportFeedback,
                                ExtendedReport, RtcpOther>;

// Reads a compound packet. Any packet whose header or length does not fit, or a known packet whose body is
// malformed, refuses the whole compound (RFC 3550 section 6.4 leaves a damaged compound no part to trust).
Result<std::vector<RtcpPacket>> parse_rtcp(Packet compound);

// Appends one packet's wire form; a report list over 31 blocks or a status list that cannot be written is cut.
void write_rtcp(const RtcpPacket& packet, Bytes& out);
Bytes write_rtcp(const std::vector<RtcpPacket>& packets);

// The media SSRC a packet is about (feedback) or the sender SSRC (reports); none for SDES, BYE and others.
std::optional<std::uint32_t> rtcp_media_ssrc(const RtcpPacket& packet);

// NTP times: a wall time in the 64-bit NTP form and its middle 32 bits (RFC 3550 section 4).
std::uint64_t ntp_from_unix_ns(std::int64_t unix_ns);
inline std::uint32_t ntp_middle(std::uint64_t ntp) { return static_cast<std::uint32_t>(ntp >> 16); }

}  // namespace pontra::rtc
