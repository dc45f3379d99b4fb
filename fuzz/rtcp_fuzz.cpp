// libFuzzer target: RTCP compound packets as they arrive from a peer (two length bytes before each): reports,
// SDES, BYE, NACK, PLI, FIR, REMB and transport-wide feedback. A compound that reads writes back to one that reads
// the same (as far as the wire form can say it).

#include <algorithm>

#include "engine/rtc/rtcp_packet.hpp"
#include "fuzz_input.hpp"
#include "packet_script.hpp"

using namespace pontra;

namespace {

// What a packet means rather than how it was written. A NACK names a set of lost packets: the writer packs the
// numbers into PID/BLP pairs afresh, so a peer's repeated or unordered numbers come back as the same set in another
// order. A REMB beyond what 64 bits count reads as the largest value, which is written as the largest the wire
// form holds.
std::vector<rtc::RtcpPacket> as_meant(std::vector<rtc::RtcpPacket> packets) {
  constexpr std::uint64_t kRembMax = std::uint64_t{0x3ffff} << 46;
  for (auto& p : packets) {
    if (auto* remb = std::get_if<rtc::Remb>(&p)) remb->bitrate = std::min(remb->bitrate, kRembMax);
    if (auto* nack = std::get_if<rtc::Nack>(&p)) {
      std::sort(nack->lost.begin(), nack->lost.end());
      nack->lost.erase(std::unique(nack->lost.begin(), nack->lost.end()), nack->lost.end());
    }
  }
  return packets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (auto packet : fuzz::packets_of(fuzz::as_bytes(data, size))) {
    auto rtcp = rtc::parse_rtcp(packet);
    if (!rtcp) {
      PONTRA_FUZZ_CHECK(!rtcp.error().message.empty());
      continue;
    }
    for (const auto& p : *rtcp) (void)rtc::rtcp_media_ssrc(p);
    const rtc::Bytes out = rtc::write_rtcp(*rtcp);
    auto again = rtc::parse_rtcp(out);
    PONTRA_FUZZ_CHECK(again.has_value());
    PONTRA_FUZZ_CHECK(as_meant(*again) == as_meant(*rtcp));
  }
  return 0;
}
