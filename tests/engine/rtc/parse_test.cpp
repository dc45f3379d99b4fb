// The pure readers of the stack: first-byte demultiplexing, server URLs, fingerprints, DTLS roles, key splitting.

#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "engine/rtc/certificate.hpp"
#include "engine/rtc/demux.hpp"
#include "engine/rtc/dtls_transport.hpp"
#include "engine/rtc/ice_server.hpp"
#include "engine/rtc/srtp_session.hpp"

namespace pontra::rtc {
namespace {

TEST(Demux, FirstByteRangesAndRtcpPayloadTypes) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    PacketKind kind;
  };
  // clang-format off
  const auto cases = std::to_array<Case>({
      {{}, PacketKind::unknown},
      {{0x00, 0x01}, PacketKind::stun},
      {{0x03}, PacketKind::stun},
      {{0x04}, PacketKind::unknown},
      {{0x0f}, PacketKind::unknown},
      {{0x10}, PacketKind::zrtp},
      {{0x13}, PacketKind::zrtp},
      {{0x14, 0xfe}, PacketKind::dtls},  // change_cipher_spec record
      {{0x16, 0xfe}, PacketKind::dtls},  // handshake record
      {{0x3f}, PacketKind::dtls},
      {{0x40}, PacketKind::turn_channel},
      {{0x4f}, PacketKind::turn_channel},
      {{0x50}, PacketKind::unknown},
      {{0x7f}, PacketKind::unknown},
      {{0x80}, PacketKind::unknown},     // too short to tell RTP from RTCP
      {{0x80, 0x60}, PacketKind::rtp},   // payload type 96
      {{0x80, 0xe0}, PacketKind::rtp},   // payload type 96 with the marker bit
      {{0x80, 0xbf}, PacketKind::rtp},   // 191: just below the RTCP range
      {{0x80, 0xc0}, PacketKind::rtcp},  // 192
      {{0x80, 0xc8}, PacketKind::rtcp},  // sender report
      {{0x81, 0xcd}, PacketKind::rtcp},  // transport feedback
      {{0x80, 0xdf}, PacketKind::rtcp},  // 223
      {{0xbf, 0x00}, PacketKind::rtp},
      {{0xc0, 0x00}, PacketKind::unknown},
      {{0xff, 0x00}, PacketKind::unknown},
  });
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(classify_packet(c.bytes), c.kind) << int(c.bytes.empty() ? -1 : c.bytes[0]);
}

TEST(IceServerUrl, AcceptedForms) {
  struct Case {
    const char* url;
    IceServerUrl want;
  };
  const auto cases = std::to_array<Case>({
      {"stun:stun.example.org", {false, false, "stun.example.org", 3478, RelayProtocol::none}},
      {"STUN:1.2.3.4:19302", {false, false, "1.2.3.4", 19302, RelayProtocol::none}},
      {"turn:turn.example.org", {true, false, "turn.example.org", 3478, RelayProtocol::udp}},
      {"turn:turn.example.org:80?transport=tcp", {true, false, "turn.example.org", 80, RelayProtocol::tcp}},
      {"turn:127.0.0.1:3478?transport=UDP", {true, false, "127.0.0.1", 3478, RelayProtocol::udp}},
      {"turns:turn.example.org", {true, true, "turn.example.org", 5349, RelayProtocol::tls}},
      {"turns:turn.example.org:443?transport=tcp", {true, true, "turn.example.org", 443, RelayProtocol::tls}},
      {"turn:[2001:db8::1]:3479", {true, false, "2001:db8::1", 3479, RelayProtocol::udp}},
      {"stun:[::1]", {false, false, "::1", 3478, RelayProtocol::none}},
  });
  for (const auto& c : cases) {
    auto got = parse_ice_server_url(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.url;
  }
}

TEST(IceServerUrl, RefusedForms) {
  for (const char* url : {
           "",
           "stun",
           "http://stun.example.org",
           "stuns:stun.example.org",                // STUN over TLS: the agent has none
           "turns:turn.example.org?transport=udp",  // TURN over DTLS: likewise
           "stun:stun.example.org?transport=udp",   // STUN takes no parameters
           "turn:turn.example.org?transport=sctp",
           "turn:turn.example.org?foo=bar",
           "turn:turn.example.org:",
           "turn:turn.example.org:0",
           "turn:turn.example.org:65536",
           "turn:turn.example.org:12ab",
           "turn:turn.example.org:0003478",
           "turn:user@turn.example.org",
           "turn:turn.example.org/path",
           "turn:[2001:db8::1",
           "turn:[]:3478",
           "turn:[2001:db8::1]x",
           "turn::3478",
       }) {
    EXPECT_FALSE(parse_ice_server_url(url)) << url;
  }
}

TEST(Fingerprint, ParseAndFormat) {
  std::vector<std::uint8_t> digest(32);
  std::iota(digest.begin(), digest.end(), 0xe0);
  const Fingerprint fp{"sha-256", digest};
  const std::string text = format_fingerprint(fp);
  EXPECT_EQ(text.substr(0, 17), "sha-256 E0:E1:E2:");
  EXPECT_EQ(parse_fingerprint(text).value(), fp);
  // Hash names are case-insensitive (RFC 8122), digits may be lower case.
  std::string mixed = text;
  mixed.replace(0, 7, "SHA-256");
  for (auto& c : mixed)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  EXPECT_EQ(parse_fingerprint(mixed).value(), fp);

  const std::string sha1 = "sha-1 " + std::string(59, '0');
  for (const std::string& bad : {
           std::string("sha-256"),
           std::string("sha-256 "),
           "md4 " + text.substr(8),
           text.substr(0, text.size() - 3),  // one byte short
           text + ":00",                     // one byte long
           text.substr(0, 10) + "-" + text.substr(11),
           text.substr(0, 8) + "G0" + text.substr(10),
           sha1,
       }) {
    EXPECT_FALSE(parse_fingerprint(bad)) << bad;
  }
  std::string sha1_ok = "sha-1 00";
  for (int i = 1; i < 20; ++i) sha1_ok += ":00";
  EXPECT_TRUE(parse_fingerprint(sha1_ok));  // readable, though too weak to check a certificate against
}

TEST(Fingerprint, CertificateMatchUsesStrongestAnnouncedAlgorithm) {
  auto cert = Certificate::generate().value();
  auto other = Certificate::generate().value();
  const Fingerprint mine = cert->fingerprint();
  const Fingerprint theirs = other->fingerprint();
  const Fingerprint mine512 = fingerprint_of(cert->x509(), "sha-512").value();
  const Fingerprint theirs512 = fingerprint_of(other->x509(), "sha-512").value();
  const Fingerprint weak{"sha-1", Bytes(20, 0)};
  struct Case {
    std::vector<Fingerprint> announced;
    bool match;
  };
  const auto cases = std::to_array<Case>({
      {{mine}, true},
      {{theirs}, false},
      {{theirs, mine}, true},
      {{}, false},
      {{weak}, false},  // nothing usable
      {{weak, mine}, true},
      {{mine, mine512}, true},
      // The strongest algorithm announced decides: a right SHA-256 does not save a wrong SHA-512.
      {{mine, theirs512}, false},
  });
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(certificate_matches(cert->x509(), cases[i].announced), cases[i].match) << "case " << i;
  EXPECT_EQ(mine.algorithm, "sha-256");
  EXPECT_EQ(mine.digest.size(), 32u);
  EXPECT_NE(mine, theirs);
}

TEST(DtlsRole, FromRemoteSetup) {
  struct Case {
    const char* setup;
    bool remote_offer;
    std::optional<DtlsRole> role;
  };
  const auto cases = std::to_array<Case>({
      {"actpass", true, DtlsRole::client},
      {"active", true, DtlsRole::server},
      {"passive", true, DtlsRole::client},
      {"active", false, DtlsRole::server},
      {"passive", false, DtlsRole::client},
      {"actpass", false, std::nullopt},  // an answer must decide
      {"holdconn", true, std::nullopt},
      {"Active", true, std::nullopt},
      {"", true, std::nullopt},
  });
  for (const auto& c : cases) {
    auto got = dtls_role_from_remote_setup(c.setup, c.remote_offer);
    EXPECT_EQ(got.has_value(), c.role.has_value()) << c.setup;
    if (got && c.role) {
      EXPECT_EQ(*got, *c.role) << c.setup;
    }
  }
  EXPECT_EQ(dtls_setup_attribute(DtlsRole::server, true), "actpass");
  EXPECT_EQ(dtls_setup_attribute(DtlsRole::client, false), "active");
  EXPECT_EQ(dtls_setup_attribute(DtlsRole::server, false), "passive");
}

TEST(SrtpKeys, SplitsExportedMaterialByRole) {
  for (auto profile : {SrtpProfile::aes128_cm_sha1_80, SrtpProfile::aead_aes_128_gcm, SrtpProfile::aead_aes_256_gcm}) {
    const std::size_t k = srtp_master_key_length(profile);
    const std::size_t s = srtp_master_salt_length(profile);
    Bytes material(2 * (k + s));
    std::iota(material.begin(), material.end(), 0);
    auto client = srtp_keys_from_material(profile, material, true).value();
    auto server = srtp_keys_from_material(profile, material, false).value();
    EXPECT_EQ(client.local, server.remote);
    EXPECT_EQ(client.remote, server.local);
    ASSERT_EQ(client.local.size(), k + s);
    EXPECT_EQ(client.local[0], 0);      // client key first
    EXPECT_EQ(client.local[k], 2 * k);  // then the client salt, after both keys
    EXPECT_EQ(server.local[0], k);
    EXPECT_EQ(server.local[k], 2 * k + s);
    material.pop_back();
    EXPECT_FALSE(srtp_keys_from_material(profile, material, true));
  }
  EXPECT_EQ(srtp_profile_from_id(0x0001), SrtpProfile::aes128_cm_sha1_80);
  EXPECT_EQ(srtp_profile_from_id(0x0007), SrtpProfile::aead_aes_128_gcm);
  EXPECT_EQ(srtp_profile_from_id(0x0008), SrtpProfile::aead_aes_256_gcm);
  EXPECT_FALSE(srtp_profile_from_id(0x0002));
}

}  // namespace
}  // namespace pontra::rtc
