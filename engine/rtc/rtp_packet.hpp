#pragma once

// RTP packets (RFC 3550) with header extensions in the one-byte and two-byte forms (RFC 8285), and the table of
// extension ids that SDP "a=extmap" lines negotiate.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/rtc/transport.hpp"
#include "engine/util/result.hpp"

namespace pontra::rtc {

// Extension URIs this stack knows by name.
inline constexpr std::string_view kExtTransportCc =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::string_view kExtSdesMid = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kExtRtpStreamId = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr std::string_view kExtAbsSendTime = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";

struct RtpExtension {
  std::uint8_t id = 0;  // 1..14 fit the one-byte form, 1..255 need the two-byte form
  Bytes data;

  bool operator==(const RtpExtension&) const = default;
};

// One RTP packet, owning its parts. Parsing keeps the extensions in wire order; writing chooses the one-byte form
// when every extension fits it (id 1..14, 1..16 bytes of data) and the two-byte form otherwise.
struct RtpPacket {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint32_t> csrcs;
  std::vector<RtpExtension> extensions;
  // A header extension block of a profile other than RFC 8285's, passed through untouched.
  std::optional<std::uint16_t> other_profile;
  Bytes other_extension;
  Bytes payload;
  std::uint8_t padding = 0;  // padding bytes to append (count byte included); 0 for none

  const Bytes* extension(std::uint8_t id) const;
  // Replaces the extension with this id, or appends it.
  void set_extension(std::uint8_t id, Bytes data);
  void remove_extension(std::uint8_t id);

  bool operator==(const RtpPacket&) const = default;
};

// Reads one RTP packet; a packet that is shorter than its header says, has a version other than 2, a padding
// count beyond the payload or a malformed extension block is refused.
Result<RtpPacket> parse_rtp(Packet packet);
// The wire form; appends to `out`.
void write_rtp(const RtpPacket& packet, Bytes& out);
Bytes write_rtp(const RtpPacket& packet);
// The length of the wire form, without writing it.
std::size_t rtp_wire_size(const RtpPacket& packet);

// The fixed fields of an RTP packet without copying anything: enough for demultiplexing and statistics.
struct RtpHeaderView {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::size_t header_size = 0;   // up to the payload
  std::size_t payload_size = 0;  // without padding
};
std::optional<RtpHeaderView> peek_rtp(Packet packet);

// The extension ids of one media section: "a=extmap:<id> <uri>".
class ExtmapTable {
 public:
  // False when the id is outside 1..255 or already holds another URI.
  bool add(std::uint8_t id, std::string_view uri);
  std::optional<std::uint8_t> id_of(std::string_view uri) const;
  const std::string* uri_of(std::uint8_t id) const;
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<std::uint8_t, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::uint8_t, std::string>> entries_;
};

// Big-endian helpers shared by the RTP and RTCP readers and writers.
inline std::uint16_t rd16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t rd24(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[2];
}
inline std::uint32_t rd32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
inline void put8(Bytes& b, std::uint8_t v) { b.push_back(v); }
inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void put24(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 16));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

// A 16-bit sequence number placed on the unwrapped line next to `last`, the newest seen so far (itself when none).
inline std::int64_t unwrap16(std::optional<std::int64_t> last, std::uint16_t v) {
  if (!last) return v;
  const auto diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(v - static_cast<std::uint16_t>(*last)));
  return *last + diff;
}

// The transport-wide sequence number extension carries one 16-bit number.
inline Bytes tw_seq_extension(std::uint16_t seq) {
  return {static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
}
std::optional<std::uint16_t> read_tw_seq(const RtpPacket& packet, std::uint8_t id);

}  // namespace pontra::rtc
