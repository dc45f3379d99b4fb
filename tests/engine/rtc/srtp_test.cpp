// SRTP and SRTCP through libsrtp2 with keys as DTLS would export them.

#include <gtest/gtest.h>

#include <numeric>

#include "engine/rtc/srtp_session.hpp"

namespace pontra::rtc {
namespace {

Bytes rtp_packet(std::uint16_t seq, std::size_t payload) {
  Bytes p{0x80, 0x60, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0x10, 0x00, 0x12, 0x34,
          0x56, 0x78};
  for (std::size_t i = 0; i < payload; ++i) p.push_back(static_cast<std::uint8_t>(i * 7 + seq));
  return p;
}

Bytes rtcp_receiver_report() {
  // RR with no report blocks: V=2, PT=201, length 1, sender SSRC.
  return Bytes{0x80, 0xc9, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78};
}

// Two ends holding each other's keys, as the DTLS client and server do after the handshake.
struct Pair {
  std::unique_ptr<SrtpSession> a, b;
  explicit Pair(SrtpProfile profile) {
    Bytes material(2 * (srtp_master_key_length(profile) + srtp_master_salt_length(profile)));
    std::iota(material.begin(), material.end(), 1);
    a = SrtpSession::create(srtp_keys_from_material(profile, material, true).value()).value();
    b = SrtpSession::create(srtp_keys_from_material(profile, material, false).value()).value();
  }
};

class SrtpProfiles : public ::testing::TestWithParam<SrtpProfile> {};

TEST_P(SrtpProfiles, RoundTripsBothWaysAndRejectsTamperingAndReplay) {
  Pair pair(GetParam());
  for (std::uint16_t seq = 1; seq <= 3; ++seq) {
    const Bytes plain = rtp_packet(seq, 1188);
    Bytes wire = plain;
    ASSERT_TRUE(pair.a->protect_rtp(wire));
    EXPECT_GT(wire.size(), plain.size());
    EXPECT_NE(Bytes(wire.begin() + 12, wire.begin() + 40), Bytes(plain.begin() + 12, plain.begin() + 40));
    Bytes got = wire;
    ASSERT_TRUE(pair.b->unprotect_rtp(got));
    EXPECT_EQ(got, plain);
    // The same packet again is a replay.
    got = wire;
    EXPECT_FALSE(pair.b->unprotect_rtp(got));
  }
  // The other direction uses the other key.
  Bytes back = rtp_packet(9, 100);
  ASSERT_TRUE(pair.b->protect_rtp(back));
  Bytes loop = back;
  EXPECT_FALSE(pair.b->unprotect_rtp(loop)) << "an end must not accept its own packets";
  ASSERT_TRUE(pair.a->unprotect_rtp(back));
  EXPECT_EQ(back, rtp_packet(9, 100));

  Bytes forged = rtp_packet(20, 200);
  ASSERT_TRUE(pair.a->protect_rtp(forged));
  forged[30] ^= 0x01;
  EXPECT_FALSE(pair.b->unprotect_rtp(forged));

  Bytes rtcp = rtcp_receiver_report();
  ASSERT_TRUE(pair.b->protect_rtcp(rtcp));
  ASSERT_TRUE(pair.a->unprotect_rtcp(rtcp));
  EXPECT_EQ(rtcp, rtcp_receiver_report());
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpProfiles,
                         ::testing::Values(SrtpProfile::aes128_cm_sha1_80, SrtpProfile::aead_aes_128_gcm,
                                           SrtpProfile::aead_aes_256_gcm));

TEST(SrtpSession, RetransmissionWithSameSequenceNumberIsAllowed) {
  // The NACK responder sends a lost packet again, unchanged; the sender must protect it a second time.
  Pair pair(SrtpProfile::aes128_cm_sha1_80);
  Bytes first = rtp_packet(7, 50);
  Bytes again = rtp_packet(7, 50);
  ASSERT_TRUE(pair.a->protect_rtp(first));
  ASSERT_TRUE(pair.a->protect_rtp(again));
  ASSERT_TRUE(pair.b->unprotect_rtp(again));
}

TEST(SrtpSession, RefusesBadKeysAndShortInput) {
  SrtpKeys keys{SrtpProfile::aead_aes_128_gcm, Bytes(28, 1), Bytes(27, 2)};
  EXPECT_FALSE(SrtpSession::create(keys));
  Pair pair(SrtpProfile::aes128_cm_sha1_80);
  Bytes tiny{0x80, 0x60, 0, 1};
  EXPECT_FALSE(pair.a->protect_rtp(tiny));
  EXPECT_FALSE(pair.b->unprotect_rtp(tiny));
  Bytes packet = rtp_packet(1, 10);
  EXPECT_FALSE(pair.a->protect_rtp(packet.data(), packet.size(), packet.size() + 2)) << "no room for the tag";
}

}  // namespace
}  // namespace pontra::rtc
