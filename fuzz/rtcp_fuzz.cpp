// libFuzzer target: RTCP compound packets as they arrive from a peer (two length bytes before each): reports,
// SDES, BYE, NACK, PLI, FIR, REMB and transport-wide feedback. A compound that reads writes back to one that reads
// the same (NACKs as the same set of lost packets).

#include <algorithm>

#include "engine/rtc/rtcp_packet.hpp"
#include "fuzz_input.hpp"
#include "packet_script.hpp"

using namespace pontra;

namespace {

// A NACK names a set of lost packets: the writer packs the numbers into PID/BLP pairs afresh, so a peer's repeated
// or unordered numbers come back as the same set in another order.
std::vector<rtc::RtcpPacket> lost_as_sets(std::vector<rtc::RtcpPacket> packets) {
  for (auto& p : packets) {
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
    PONTRA_FUZZ_CHECK(lost_as_sets(*again) == lost_as_sets(*rtcp));
  }
  return 0;
}
