// H.264 over RTP (RFC 6184 mode 1): access units cut into payloads and put back together byte for byte.

#include "engine/rtc/h264_rtp.hpp"

#include <gtest/gtest.h>

#include "media_fixture.hpp"

namespace pontra::rtc {
namespace {

using test::append_nal;
using test::h264_access_unit;
using test::nal_bytes;

Bytes reassemble(const std::vector<RtpPayload>& payloads) {
  H264Depacketizer d;
  Bytes out;
  for (const auto& p : payloads) {
    auto r = d.push(p.data, out);
    EXPECT_TRUE(r) << r.error().message;
  }
  EXPECT_FALSE(d.in_fragment());
  return out;
}

TEST(H264Rtp, AccessUnitsRoundTripByteExact) {
  for (std::size_t max : {std::size_t{1088}, std::size_t{200}, std::size_t{3}}) {
    for (std::size_t i : {0, 1, 2, 5, 29, 30}) {
      const Bytes au = h264_access_unit(i, 30, max == 3 ? 500 : 40000);
      const auto payloads = h264_packetize(au, max);
      ASSERT_FALSE(payloads.empty());
      for (std::size_t k = 0; k < payloads.size(); ++k) {
        EXPECT_LE(payloads[k].data.size(), max);
        EXPECT_EQ(payloads[k].marker, k + 1 == payloads.size());
      }
      EXPECT_EQ(reassemble(payloads), au) << "max " << max << " unit " << i;
    }
  }
}

TEST(H264Rtp, ParameterSetsShareOneStapA) {
  const Bytes au = h264_access_unit(0, 30, 2000);
  const auto payloads = h264_packetize(au, 1088);
  // SPS and PPS fit one aggregate together with nothing else; the IDR slice is fragmented.
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[0].data[0] & 0x1f, 24);
  EXPECT_EQ(payloads[0].data[0] & 0x60, 0x60);  // the highest NRI of the aggregated units
  EXPECT_EQ(payloads[0].data.size(), 1u + 2 + 14 + 2 + 4);
  EXPECT_EQ(payloads[1].data[0], 0x7c);  // FU-A indicator with the IDR's NRI
  EXPECT_EQ(payloads[1].data[1], 0x85);  // start, type 5
  EXPECT_EQ(payloads[2].data[1], 0x45);  // end, type 5
}

TEST(H264Rtp, SmallUnitsGoAloneAndStartCodesBecomeFourBytes) {
  // A NAL unit on its own is a single NAL unit packet; three-byte start codes and trailing zeros are normalised.
  const Bytes slice = nal_bytes(0x41, 50, 9);
  Bytes au = {0, 0, 1};
  au.insert(au.end(), slice.begin(), slice.end());
  au.insert(au.end(), {0, 0});
  const auto payloads = h264_packetize(au, 1088);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].data, slice);
  Bytes expected;
  append_nal(expected, slice);
  EXPECT_EQ(reassemble(payloads), expected);
  EXPECT_TRUE(h264_packetize(Bytes{0, 0, 0, 1}, 1088).empty());
  EXPECT_TRUE(h264_packetize(Bytes{}, 1088).empty());
}

TEST(H264Rtp, DepacketizerRefusesBrokenInput) {
  const Bytes big = [] {
    Bytes au;
    append_nal(au, nal_bytes(0x65, 3000, 4));
    return au;
  }();
  const auto frags = h264_packetize(big, 1000);
  ASSERT_EQ(frags.size(), 4u);
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;  // the last one is the one refused
  };
  const Case cases[] = {
      {"empty payload", {{}}},
      {"middle fragment without start", {frags[1].data}},
      {"end fragment without start", {frags[3].data}},
      {"start while a fragment is open", {frags[0].data, frags[0].data}},
      {"single NAL unit while a fragment is open", {frags[0].data, {0x41, 1, 2}}},
      {"fragment of another NAL type", {frags[0].data, {0x7c, 0x01, 1, 2}}},
      {"start and end bits both set", {{0x7c, 0xc5, 1}}},
      {"FU-A without data", {{0x7c, 0x85}}},
      {"STAP-A length beyond payload", {{0x18, 0x00, 0x09, 0x67, 1}}},
      {"STAP-A zero-length unit", {{0x18, 0x00, 0x00}}},
      {"STAP-A without units", {{0x18}}},
      {"STAP-B", {{0x19, 0, 0, 0, 1, 0x67}}},
      {"FU-B", {{0x1d, 0x85, 0, 1, 2}}},
      {"NAL type 0", {{0x00, 1}}},
  };
  for (const auto& c : cases) {
    H264Depacketizer d;
    Bytes out;
    for (std::size_t k = 0; k + 1 < c.payloads.size(); ++k) ASSERT_TRUE(d.push(c.payloads[k], out)) << c.name;
    const std::size_t before = out.size();
    EXPECT_FALSE(d.push(c.payloads.back(), out)) << c.name;
    EXPECT_EQ(out.size(), before) << c.name;
    EXPECT_FALSE(d.in_fragment()) << c.name;
    // After the error the depacketizer starts clean.
    ASSERT_TRUE(d.push(Bytes{0x41, 7}, out)) << c.name;
  }
}

// A NAL unit reassembled from fragments may take the unit up to the limit and not one byte further; one that
// would pass it is dropped and counted, and what follows starts clean.
TEST(H264Rtp, DepacketizerCapsAFragmentedUnitAtItsLimit) {
  constexpr std::size_t kLimit = 5000;
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(extra);
    Bytes au;
    append_nal(au, nal_bytes(0x65, kLimit - 4 + extra, 9));
    const auto frags = h264_packetize(au, 1000);
    ASSERT_GE(frags.size(), 5u);
    H264Depacketizer d(kLimit);
    Bytes out;
    for (std::size_t k = 0; k + 1 < frags.size(); ++k) {
      ASSERT_TRUE(d.push(frags[k].data, out));
      EXPECT_LE(d.held() + 4, kLimit);
    }
    const bool last = d.push(frags.back().data, out).has_value();
    EXPECT_EQ(last, extra == 0);
    EXPECT_EQ(d.oversized(), extra);
    EXPECT_FALSE(d.in_fragment());
    EXPECT_EQ(d.held(), 0u);
    EXPECT_EQ(out, extra == 0 ? au : Bytes{});
    ASSERT_TRUE(d.push(Bytes{0x41, 7}, out)) << "after the drop the next unit starts clean";
  }
  // What the unit already holds counts: a fragment that fits alone but not behind it is refused.
  H264Depacketizer d(kLimit);
  Bytes out(kLimit - 100, 0);
  Bytes start{0x7c, 0x85};
  start.resize(200, 1);
  EXPECT_FALSE(d.push(start, out));
  EXPECT_EQ(d.oversized(), 1u);
  EXPECT_EQ(out.size(), kLimit - 100);
}

TEST(H264Rtp, PacketizerNumbersAndStamps) {
  H264RtpPacketizer::Config cfg;
  cfg.max_packet_size = 1100;
  cfg.payload_type = 102;
  cfg.ssrc = 0xabcdef01;
  cfg.first_sequence = 65534;
  cfg.first_timestamp = 1000;
  H264RtpPacketizer pk(cfg);
  auto first = pk.packetize(h264_access_unit(0, 30, 5000), 2970);
  ASSERT_TRUE(first);
  auto second = pk.packetize(h264_access_unit(1), 0);
  ASSERT_TRUE(second);
  std::uint16_t seq = 65534;
  for (const auto* list : {&*first, &*second}) {
    for (std::size_t k = 0; k < list->size(); ++k) {
      const Bytes& wire = (*list)[k];
      EXPECT_LE(wire.size(), 1100u);
      auto p = parse_rtp(wire);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->sequence, seq++);
      EXPECT_EQ(p->ssrc, 0xabcdef01u);
      EXPECT_EQ(p->payload_type, 102);
      EXPECT_EQ(p->marker, k + 1 == list->size());
      // The first access unit carries the starting timestamp; its 33 ms move the second one on by 2970.
      EXPECT_EQ(p->timestamp, list == &*first ? 1000u : 3970u);
    }
  }
  EXPECT_FALSE(H264RtpPacketizer({.max_packet_size = 14}).packetize(h264_access_unit(1), 0));
}

}  // namespace
}  // namespace pontra::rtc
