#pragma once

// What arrives on the one ICE socket of a bundled, RTCP-multiplexed peer connection, told apart by its first bytes.

#include <cstdint>
#include <span>

namespace pontra::rtc {

enum class PacketKind { stun, zrtp, dtls, turn_channel, rtp, rtcp, unknown };

inline PacketKind classify_packet(std::span<const std::uint8_t> p) {
  if (p.empty()) return PacketKind::unknown;
  const std::uint8_t b = p[0];
  // RFC 7983 section 7: the first byte decides: 0-3 STUN, 16-19 ZRTP, 20-63 DTLS, 64-79 TURN channel,
  // 128-191 RTP or RTCP; everything else is dropped.
  if (b <= 3) return PacketKind::stun;
  if (b >= 16 && b <= 19) return PacketKind::zrtp;
  if (b >= 20 && b <= 63) return PacketKind::dtls;
  if (b >= 64 && b <= 79) return PacketKind::turn_channel;
  if (b >= 128 && b <= 191) {
    if (p.size() < 2) return PacketKind::unknown;
    // RFC 5761 section 4: with RTCP multiplexed on the RTP port, a second byte of 192-223 (RTCP packet types
    // SR, RR, SDES, BYE, APP, RTPFB, PSFB, ...) marks RTCP; RTP payload types stay clear of 64-95 for this.
    const std::uint8_t pt = p[1];
    return (pt >= 192 && pt <= 223) ? PacketKind::rtcp : PacketKind::rtp;
  }
  return PacketKind::unknown;
}

}  // namespace pontra::rtc
