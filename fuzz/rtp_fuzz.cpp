// libFuzzer target: RTP packets as they arrive from a peer (two length bytes before each), and their payloads
// through the H.264 reassembly. A packet that reads writes back to one that reads the same, its fixed fields read
// without copying agree, and the reassembly never holds more than its limit.

#include "engine/rtc/h264_rtp.hpp"
#include "engine/rtc/rtp_packet.hpp"
#include "fuzz_input.hpp"
#include "packet_script.hpp"

using namespace pontra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kUnitMax = 4096;
  rtc::H264Depacketizer depacketizer(kUnitMax);
  rtc::Bytes unit;
  for (auto packet : fuzz::packets_of(fuzz::as_bytes(data, size))) {
    auto rtp = rtc::parse_rtp(packet);
    auto view = rtc::peek_rtp(packet);
    if (!rtp) {
      PONTRA_FUZZ_CHECK(!rtp.error().message.empty());
      continue;
    }
    PONTRA_FUZZ_CHECK(view.has_value());
    PONTRA_FUZZ_CHECK(view->marker == rtp->marker && view->payload_type == rtp->payload_type &&
                      view->sequence == rtp->sequence && view->timestamp == rtp->timestamp &&
                      view->ssrc == rtp->ssrc && view->payload_size == rtp->payload.size());
    PONTRA_FUZZ_CHECK(view->header_size + view->payload_size <= packet.size());
    const rtc::Bytes out = rtc::write_rtp(*rtp);
    PONTRA_FUZZ_CHECK(out.size() == rtc::rtp_wire_size(*rtp));
    auto again = rtc::parse_rtp(out);
    PONTRA_FUZZ_CHECK(again.has_value());
    PONTRA_FUZZ_CHECK(*again == *rtp);
    (void)rtc::read_tw_seq(*rtp, 3);

    if (rtp->sequence % 16 == 0) depacketizer.reset();
    if (unit.size() > kUnitMax) unit.clear();
    (void)depacketizer.push(rtp->payload, unit);
    PONTRA_FUZZ_CHECK(depacketizer.held() <= kUnitMax);
  }
  return 0;
}
