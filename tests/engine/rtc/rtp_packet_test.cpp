// RTP and RTCP readers and writers: round trips, the wire bytes of fixed examples, and tables of malformed input.

#include "engine/rtc/rtp_packet.hpp"

#include <gtest/gtest.h>

#include <array>

#include "engine/rtc/rtcp_packet.hpp"

namespace pontra::rtc {
namespace {

RtpPacket sample_rtp() {
  RtpPacket p;
  p.marker = true;
  p.payload_type = 102;
  p.sequence = 65535;
  p.timestamp = 0xdeadbeef;
  p.ssrc = 0x11223344;
  p.payload = {1, 2, 3, 4, 5};
  return p;
}

TEST(RtpPacket, FixedHeaderBytes) {
  const Bytes wire = write_rtp(sample_rtp());
  const Bytes expected = {0x80, 0xe6, 0xff, 0xff, 0xde, 0xad, 0xbe, 0xef, 0x11, 0x22, 0x33, 0x44, 1, 2, 3, 4, 5};
  EXPECT_EQ(wire, expected);
  EXPECT_EQ(rtp_wire_size(sample_rtp()), wire.size());
}

TEST(RtpPacket, RoundTripsEveryShape) {
  struct Case {
    const char* name;
    void (*shape)(RtpPacket&);
  };
  const Case cases[] = {
      {"plain", [](RtpPacket&) {}},
      {"csrcs",
       [](RtpPacket& p) {
         p.csrcs = {1, 2, 0xffffffff};
       }},
      {"one-byte ext",
       [](RtpPacket& p) {
         p.extensions = {{3, {0x12, 0x34}}, {14, Bytes(16, 7)}};
       }},
      {"two-byte ext (id above 14)",
       [](RtpPacket& p) {
         p.extensions = {{15, {1}}, {200, Bytes(40, 9)}};
       }},
      {"two-byte ext (empty data)",
       [](RtpPacket& p) {
         p.extensions = {{2, {}}};
       }},
      {"two-byte ext (17 bytes)",
       [](RtpPacket& p) {
         p.extensions = {{2, Bytes(17, 1)}};
       }},
      {"padding", [](RtpPacket& p) { p.padding = 7; }},
      {"padding of one byte", [](RtpPacket& p) { p.padding = 1; }},
      {"other profile",
       [](RtpPacket& p) {
         p.other_profile = 0x1234;
         p.other_extension = {1, 2, 3, 4, 5, 6, 7, 8};
       }},
      {"everything",
       [](RtpPacket& p) {
         p.csrcs = {5};
         p.extensions = {{1, {0xaa}}, {5, {1, 2, 3}}};
         p.padding = 4;
         p.payload.clear();
       }},
  };
  for (const auto& c : cases) {
    RtpPacket p = sample_rtp();
    c.shape(p);
    const Bytes wire = write_rtp(p);
    EXPECT_EQ(wire.size(), rtp_wire_size(p)) << c.name;
    auto back = parse_rtp(wire);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message;
    EXPECT_EQ(*back, p) << c.name;
    auto view = peek_rtp(wire);
    ASSERT_TRUE(view) << c.name;
    EXPECT_EQ(view->payload_size, p.payload.size()) << c.name;
    EXPECT_EQ(view->sequence, p.sequence) << c.name;
  }
}

TEST(RtpPacket, OneByteExtensionWireFormAndPaddingBytes) {
  RtpPacket p = sample_rtp();
  p.payload.clear();
  p.set_extension(1, tw_seq_extension(0x0102));
  const Bytes wire = write_rtp(p);
  // X bit, then 0xBEDE, one word: id 1 / length 1 (two bytes), the number, one padding byte.
  const Bytes ext(wire.begin() + 12, wire.end());
  EXPECT_EQ(wire[0], 0x90);
  EXPECT_EQ(ext, (Bytes{0xbe, 0xde, 0x00, 0x01, 0x11, 0x01, 0x02, 0x00}));
  auto back = parse_rtp(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(read_tw_seq(*back, 1), 0x0102);
  EXPECT_EQ(read_tw_seq(*back, 2), std::nullopt);
}

TEST(RtpPacket, OneByteReservedIdStopsReading) {
  // Id 15 ends the block: what follows it is not read as extensions.
  Bytes wire = {0x90, 0x60, 0,    1,    0,    0,    0,    0,    0,    0,    0, 1,
                0xbe, 0xde, 0x00, 0x02, 0x10, 0xaa, 0xf0, 0x55, 0x20, 0x01, 0, 0};
  auto p = parse_rtp(wire);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->extensions.size(), 1u);
  EXPECT_EQ(p->extensions[0], (RtpExtension{1, {0xaa}}));
}

TEST(RtpPacket, RefusesMalformed) {
  const Bytes good = write_rtp(sample_rtp());
  struct Case {
    const char* name;
    Bytes wire;
  };
  const Case cases[] = {
      {"empty", {}},
      {"short header", Bytes(good.begin(), good.begin() + 11)},
      {"version 1",
       [&] {
         Bytes b = good;
         b[0] = 0x40;
         return b;
       }()},
      {"csrc count beyond packet",
       [&] {
         Bytes b(good.begin(), good.begin() + 12);
         b[0] = 0x82;
         b.insert(b.end(), {0, 0, 0, 1});
         return b;
       }()},
      {"extension header cut",
       [&] {
         Bytes b(good.begin(), good.begin() + 12);
         b[0] = 0x90;
         b.insert(b.end(), {0xbe, 0xde});
         return b;
       }()},
      {"extension length beyond packet",
       [&] {
         Bytes b(good.begin(), good.begin() + 12);
         b[0] = 0x90;
         b.insert(b.end(), {0xbe, 0xde, 0x00, 0x05, 0x10, 0x01, 0, 0});
         return b;
       }()},
      {"one-byte element beyond block",
       [&] {
         Bytes b(good.begin(), good.begin() + 12);
         b[0] = 0x90;
         b.insert(b.end(), {0xbe, 0xde, 0x00, 0x01, 0x1f, 0x01, 0, 0});
         return b;
       }()},
      {"two-byte element beyond block",
       [&] {
         Bytes b(good.begin(), good.begin() + 12);
         b[0] = 0x90;
         b.insert(b.end(), {0x10, 0x00, 0x00, 0x01, 0x01, 0x09, 0, 0});
         return b;
       }()},
      {"padding count zero",
       [&] {
         Bytes b = good;
         b[0] |= 0x20;
         b.back() = 0;
         return b;
       }()},
      {"padding beyond payload",
       [&] {
         Bytes b = good;
         b[0] |= 0x20;
         b.back() = 6;
         return b;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_rtp(c.wire)) << c.name;
    EXPECT_FALSE(peek_rtp(c.wire) && c.wire.size() < 12) << c.name;
  }
}

TEST(RtpPacket, EveryTruncationIsRefusedOrShorter) {
  RtpPacket p = sample_rtp();
  p.csrcs = {9};
  p.extensions = {{1, {1, 2}}, {3, {3}}};
  p.padding = 3;
  const Bytes wire = write_rtp(p);
  for (std::size_t n = 0; n < wire.size(); ++n) {
    auto r = parse_rtp(Packet(wire.data(), n));
    // Any prefix either fails or reads as a different (smaller) packet; it never reads past its end.
    if (r) {
      EXPECT_NE(*r, p) << n;
    }
  }
}

TEST(Extmap, IdsAndUris) {
  ExtmapTable t;
  EXPECT_TRUE(t.add(3, kExtTransportCc));
  EXPECT_TRUE(t.add(3, kExtTransportCc));   // the same line twice
  EXPECT_FALSE(t.add(3, kExtSdesMid));      // another URI on a taken id
  EXPECT_FALSE(t.add(4, kExtTransportCc));  // a second id for one URI
  EXPECT_FALSE(t.add(0, kExtSdesMid));
  EXPECT_TRUE(t.add(200, kExtSdesMid));
  EXPECT_EQ(t.id_of(kExtTransportCc), 3);
  EXPECT_EQ(t.id_of(kExtSdesMid), 200);
  EXPECT_EQ(t.id_of(kExtAbsSendTime), std::nullopt);
  ASSERT_NE(t.uri_of(200), nullptr);
  EXPECT_EQ(*t.uri_of(200), kExtSdesMid);
}

// --- RTCP ---

std::vector<RtcpPacket> every_kind() {
  ReportBlock b{0x01020304, 25, -3, 0x00010005, 77, 0xaabbccdd, 65536};
  TransportFeedback fb;
  fb.sender_ssrc = 1;
  fb.media_ssrc = 2;
  fb.base_seq = 65530;
  fb.reference_time = -5;
  fb.fb_count = 9;
  for (int i = 0; i < 40; ++i) {
    TransportFeedback::Status s;
    s.received = i % 5 != 3;
    if (s.received) s.delta = (i == 7) ? -20 : (i == 11 ? 1000 : i * 3);
    fb.packets.push_back(s);
  }
  return {
      SenderReport{7, 0x0102030405060708ull, 90000, 10, 12000, {b, b}},
      ReceiverReport{8, {b}},
      ReceiverReport{8, {}},
      Sdes{{{7, "abcdef"}, {8, ""}, {9, std::string(255, 'x')}}},
      Bye{{7, 8}, "bye"},
      Bye{{7}, ""},
      Pli{0, 0x55667788},
      Fir{3, {{4, 1}, {5, 200}}},
      Nack{1, 2, {10, 11, 26, 27, 65535, 0, 3}},
      Remb{1, 1'234'567, {2, 3}},
      Remb{1, 0, {}},
      fb,
      ExtendedReport{9, 0x0102030405060708ull, {}},
      ExtendedReport{7, std::nullopt, {{9, 0x03040506, 65536}, {10, 1, 2}}},
      ExtendedReport{7, std::nullopt, {}},
      RtcpOther{204, 1, {0x81, 204, 0, 2, 0, 0, 0, 1, 'n', 'a', 'm', 'e'}},
  };
}

TEST(Rtcp, CompoundRoundTripsEveryKind) {
  const auto packets = every_kind();
  const Bytes wire = write_rtcp(packets);
  auto back = parse_rtcp(wire);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->size(), packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    auto expected = packets[i];
    // REMB keeps 18 bits of mantissa: the value reads back rounded down.
    if (auto* r = std::get_if<Remb>(&expected); r && r->bitrate == 1'234'567) r->bitrate = (1'234'567 >> 3) << 3;
    EXPECT_EQ((*back)[i], expected) << "packet " << i;
  }
}

TEST(Rtcp, ExtendedReportWireBytesAndUnknownBlocksSkipped) {
  const Bytes wire = write_rtcp({ExtendedReport{9, 0x0102030405060708ull, {{3, 4, 5}}}});
  const Bytes header{0x80, 207, 0, 8, 0, 0, 0, 9};
  const Bytes rrtr{4, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes dlrr{5, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5};
  Bytes want = header;
  want.insert(want.end(), rrtr.begin(), rrtr.end());
  want.insert(want.end(), dlrr.begin(), dlrr.end());
  EXPECT_EQ(wire, want);
  // A statistics summary block (type 6) before the reference time is passed over.
  const Bytes other{0x80, 207, 0, 6, 0, 0, 0, 9, 6, 0, 0, 1, 0, 0, 0, 1, 4, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2};
  auto back = parse_rtcp(other);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->at(0), RtcpPacket(ExtendedReport{9, 0x0000000100000002ull, {}}));
  // A block that claims more than the packet holds refuses the compound.
  EXPECT_FALSE(parse_rtcp(Bytes{0x80, 207, 0, 2, 0, 0, 0, 9, 4, 0, 0, 2}));
  EXPECT_FALSE(parse_rtcp(Bytes{0x80, 207, 0, 3, 0, 0, 0, 9, 5, 0, 0, 1, 0, 0, 0, 3}));
}

TEST(Rtcp, PliWireBytesWithSenderZero) {
  const Bytes wire = write_rtcp({Pli{0, 0x01020304}});
  EXPECT_EQ(wire, (Bytes{0x81, 206, 0, 2, 0, 0, 0, 0, 1, 2, 3, 4}));
}

TEST(Rtcp, NackPairsAcrossWrap) {
  const Bytes wire = write_rtcp({Nack{1, 2, {65534, 65535, 0, 17, 100}}});
  // 65534 covers 65535 (bit 0), 0 (bit 1) and 16 (no); 17 is 19 after 65534: a pair of its own; then 100.
  const Bytes fci(wire.begin() + 12, wire.end());
  EXPECT_EQ(fci, (Bytes{0xff, 0xfe, 0x00, 0x03, 0x00, 0x11, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00}));
}

TEST(Rtcp, TransportFeedbackChunkKinds) {
  struct Case {
    const char* name;
    Bytes wire;
    std::vector<TransportFeedback::Status> packets;
  };
  // Fixed part: sender 1, media 2, base 100, the status count, reference time 1, feedback count 0.
  auto fb = [](std::uint8_t words, std::uint8_t count, std::initializer_list<std::uint8_t> tail) {
    Bytes b = {0x8f, 205, 0, words, 0, 0, 0, 1, 0, 0, 0, 2, 0, 100, 0, count, 0, 0, 1, 0};
    b.insert(b.end(), tail);
    return b;
  };
  const Case cases[] = {
      {"run of three small deltas", fb(6, 3, {0x20, 0x03, 4, 8, 12, 0, 0, 0}), {{true, 4}, {true, 8}, {true, 12}}},
      {"one-bit vector: received, lost, received", fb(5, 3, {0xa8, 0x00, 5, 6}), {{true, 5}, {false, 0}, {true, 6}}},
      {"two-bit vector with a large delta",
       fb(6, 4, {0xd1, 0x80, 5, 6, 0x01, 0x00, 0, 0}),
       {{true, 5}, {false, 0}, {true, 6}, {true, 256}}},
      {"negative delta", fb(5, 1, {0x40, 0x01, 0xff, 0xf6}), {{true, -10}}},
      {"run of losses", fb(5, 200, {0x00, 0xc8, 0, 0}), std::vector<TransportFeedback::Status>(200)},
  };
  for (const auto& c : cases) {
    auto p = parse_rtcp(c.wire);
    ASSERT_TRUE(p) << c.name << ": " << p.error().message;
    const auto& got = std::get<TransportFeedback>((*p)[0]);
    EXPECT_EQ(got.base_seq, 100) << c.name;
    EXPECT_EQ(got.reference_time, 1) << c.name;
    EXPECT_EQ(got.packets, c.packets) << c.name;
    EXPECT_EQ(write_rtcp(*p), c.wire) << c.name;
  }
}

TEST(Rtcp, RefusesMalformed) {
  const Bytes pli = write_rtcp({Pli{1, 2}});
  struct Case {
    const char* name;
    Bytes wire;
  };
  auto twcc = [](std::initializer_list<std::uint8_t> tail, std::uint8_t words) {
    Bytes b = {0x8f, 205, 0, words, 0, 0, 0, 1, 0, 0, 0, 2};
    b.insert(b.end(), tail);
    return b;
  };
  const Case cases[] = {
      {"empty", {}},
      {"three bytes", {0x80, 200, 0}},
      {"version 0", {0x00, 201, 0, 1, 0, 0, 0, 1}},
      {"length beyond buffer", {0x80, 201, 0, 2, 0, 0, 0, 1}},
      {"RR with a block it lacks", {0x81, 201, 0, 1, 0, 0, 0, 1}},
      {"SR too short", {0x80, 200, 0, 1, 0, 0, 0, 1}},
      {"padding on a packet that is not last",
       [&] {
         Bytes b = {0xa0, 201, 0, 1, 0, 0, 0, 4};
         b.insert(b.end(), pli.begin(), pli.end());
         return b;
       }()},
      {"padding count beyond body", {0xa0, 201, 0, 1, 0, 0, 0, 9}},
      {"padding count zero", {0xa0, 201, 0, 1, 0, 0, 0, 0}},
      {"PLI too short", {0x81, 206, 0, 1, 0, 0, 0, 1}},
      {"NACK without FCI", {0x81, 205, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}},
      {"FIR entry cut", {0x84, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5}},
      {"SDES chunk without end", {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 2, 'a', 'b'}},
      {"SDES item beyond packet", {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'}},
      {"BYE reason beyond packet", {0x81, 203, 0, 2, 0, 0, 0, 1, 5, 'a', 'b', 'c'}},
      {"REMB SSRC list beyond packet", {0x8f, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 3, 0, 0, 1}},
      {"TWCC fixed part cut", twcc({0, 1}, 3)},
      {"TWCC chunks missing", twcc({0, 1, 0, 20, 0, 0, 0, 0}, 4)},
      {"TWCC empty run", twcc({0, 1, 0, 2, 0, 0, 0, 0, 0x20, 0x00, 0, 0}, 5)},
      {"TWCC reserved symbol", twcc({0, 1, 0, 2, 0, 0, 0, 0, 0x60, 0x02, 0, 0}, 5)},
      {"TWCC deltas missing", twcc({0, 1, 0, 2, 0, 0, 0, 0, 0x40, 0x02, 1, 0}, 5)},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_rtcp(c.wire)) << c.name;
}

TEST(Rtcp, EveryCutOfACompoundIsRefusedOrEndsOnAPacket) {
  const Bytes wire = write_rtcp(every_kind());
  std::vector<std::size_t> boundaries;
  for (std::size_t i = 0; i < wire.size();) {
    boundaries.push_back(i);
    i += (static_cast<std::size_t>(rd16(wire.data() + i + 2)) + 1) * 4;
  }
  for (std::size_t n = 0; n < wire.size(); ++n) {
    const bool at_boundary = std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end();
    auto r = parse_rtcp(Packet(wire.data(), n));
    EXPECT_EQ(r.has_value(), at_boundary && n > 0) << n;
  }
}

TEST(Rtcp, NtpTimes) {
  EXPECT_EQ(ntp_from_unix_ns(0) >> 32, 2'208'988'800ull);
  EXPECT_EQ(ntp_from_unix_ns(500'000'000) & 0xffffffffull, 0x80000000ull);
  EXPECT_EQ(ntp_middle(0x0000123456780000ull), 0x12345678u);
}

}  // namespace
}  // namespace pontra::rtc
