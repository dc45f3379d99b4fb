// DTLS-SRTP between two transports joined by an in-memory wire, with time driven by hand.

#include <gtest/gtest.h>

#include <array>
#include <deque>

#include "engine/rtc/dtls_srtp_transport.hpp"
#include "engine/util/clock.hpp"

namespace pontra::rtc {
namespace {

// The lower layer: keeps what DTLS sends, drops datagrams on request, and hands datagrams up.
class Wire final : public Transport {
 public:
  Wire() : Transport(nullptr) {}
  bool outgoing(Packet p) override {
    if (drop_next > 0) {
      --drop_next;
      return true;
    }
    sent.emplace_back(p.begin(), p.end());
    return true;
  }
  void up(Packet p) { deliver(p); }
  void become(State s) { set_state(s); }
  std::deque<Bytes> sent;
  int drop_next = 0;
};

struct Options {
  std::vector<SrtpProfile> client_profiles{SrtpProfile::aead_aes_128_gcm, SrtpProfile::aes128_cm_sha1_80};
  std::vector<SrtpProfile> server_profiles{SrtpProfile::aead_aes_128_gcm, SrtpProfile::aes128_cm_sha1_80};
  bool client_wrong_fingerprint = false;
  bool server_wrong_fingerprint = false;
  bool server_knows_fingerprint = true;
};

// A is the DTLS client, B the server.
struct DtlsPair {
  util::ManualClock clock;
  Wire wa, wb;
  std::shared_ptr<const Certificate> cert_a = Certificate::generate().value();
  std::shared_ptr<const Certificate> cert_b = Certificate::generate().value();
  std::shared_ptr<const Certificate> stranger = Certificate::generate().value();
  std::unique_ptr<DtlsSrtpTransport> a, b;
  std::vector<Bytes> data_at_a, data_at_b, rtp_at_b, rtcp_at_a;

  explicit DtlsPair(const Options& o = {}) {
    DtlsConfig ca;
    ca.certificate = cert_a;
    ca.role = DtlsRole::client;
    ca.remote_fingerprints = {(o.client_wrong_fingerprint ? stranger : cert_b)->fingerprint()};
    ca.srtp_profiles = o.client_profiles;
    ca.clock = &clock;
    DtlsConfig cb = ca;
    cb.certificate = cert_b;
    cb.role = DtlsRole::server;
    cb.remote_fingerprints.clear();
    if (o.server_knows_fingerprint)
      cb.remote_fingerprints = {(o.server_wrong_fingerprint ? stranger : cert_a)->fingerprint()};
    cb.srtp_profiles = o.server_profiles;
    a = DtlsSrtpTransport::create(&wa, ca).value();
    b = DtlsSrtpTransport::create(&wb, cb).value();
    a->on_recv([this](Packet p) { data_at_a.emplace_back(p.begin(), p.end()); });
    b->on_recv([this](Packet p) { data_at_b.emplace_back(p.begin(), p.end()); });
    b->on_rtp([this](Packet p) { rtp_at_b.emplace_back(p.begin(), p.end()); });
    a->on_rtcp([this](Packet p) { rtcp_at_a.emplace_back(p.begin(), p.end()); });
  }

  void connect_wires() {
    wb.become(Transport::State::connected);
    wa.become(Transport::State::connected);
  }

  // Moves datagrams both ways until neither side sends more.
  void pump() {
    for (int round = 0; round < 50; ++round) {
      bool moved = false;
      while (!wa.sent.empty()) {
        Bytes p = std::move(wa.sent.front());
        wa.sent.pop_front();
        wb.up(p);
        moved = true;
      }
      while (!wb.sent.empty()) {
        Bytes p = std::move(wb.sent.front());
        wb.sent.pop_front();
        wa.up(p);
        moved = true;
      }
      if (!moved) return;
    }
  }

  void handshake() {
    connect_wires();
    pump();
  }
};

using State = Transport::State;

Bytes rtp_packet(std::uint16_t seq) {
  Bytes p{0x80, 0x60, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0, 1, 0, 0, 0, 7};
  p.resize(200, 0x5a);
  return p;
}

TEST(DtlsSrtp, HandshakeVerifiesPeersAndCarriesDataAndMediaBothWays) {
  DtlsPair t;
  Bytes early = rtp_packet(1);
  EXPECT_FALSE(t.a->send_rtp(early)) << "no media before the keys";
  t.handshake();
  ASSERT_EQ(t.a->state(), State::connected) << t.a->error();
  ASSERT_EQ(t.b->state(), State::connected) << t.b->error();

  EXPECT_EQ(t.a->protocol_name(), "DTLSv1.2");
  EXPECT_EQ(t.a->cipher_name(), t.b->cipher_name());
  EXPECT_EQ(t.a->cipher_name().rfind("TLS_ECDHE_ECDSA_WITH_", 0), 0u) << t.a->cipher_name();
  EXPECT_EQ(t.a->srtp_profile(), SrtpProfile::aead_aes_128_gcm);
  EXPECT_EQ(t.b->srtp_cipher_name(), "AEAD_AES_128_GCM");
  const SrtpKeys ka = t.a->srtp_keys().value();
  const SrtpKeys kb = t.b->srtp_keys().value();
  EXPECT_EQ(ka.local, kb.remote);
  EXPECT_EQ(ka.remote, kb.local);
  EXPECT_NE(ka.local, ka.remote);

  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(t.a->outgoing(hello));
  ASSERT_TRUE(t.b->outgoing(Bytes{1, 2, 3}));
  t.pump();
  EXPECT_EQ(t.data_at_b, std::vector<Bytes>{hello});
  EXPECT_EQ(t.data_at_a, std::vector<Bytes>{Bytes({1, 2, 3})});

  for (std::uint16_t seq = 10; seq < 13; ++seq) ASSERT_TRUE(t.a->send_rtp(rtp_packet(seq)));
  const Bytes rr{0x80, 0xc9, 0x00, 0x01, 0, 0, 0, 9};
  ASSERT_TRUE(t.b->send_rtcp(rr));
  // What crosses the wire is not the plain packet.
  ASSERT_FALSE(t.wa.sent.empty());
  EXPECT_NE(t.wa.sent.front(), rtp_packet(10));
  t.pump();
  ASSERT_EQ(t.rtp_at_b.size(), 3u);
  EXPECT_EQ(t.rtp_at_b[2], rtp_packet(12));
  EXPECT_EQ(t.rtcp_at_a, std::vector<Bytes>{rr});

  // A forged packet and bytes of no protocol are counted and dropped.
  t.wb.up(rtp_packet(99));
  t.wb.up(Bytes{0x50, 0, 0, 0});
  EXPECT_EQ(t.b->counters().unprotect_failed, 1u);
  EXPECT_EQ(t.b->counters().not_demuxed, 1u);
  EXPECT_EQ(t.b->counters().rtp_in, 3u);
  EXPECT_EQ(t.rtp_at_b.size(), 3u);
}

TEST(DtlsSrtp, ProfileNegotiation) {
  using P = SrtpProfile;
  struct Case {
    std::vector<P> client, server;
    std::optional<P> chosen;  // none: no common profile, so the connection fails
  };
  const auto cases = std::to_array<Case>({
      {{P::aes128_cm_sha1_80}, {P::aead_aes_128_gcm, P::aes128_cm_sha1_80}, P::aes128_cm_sha1_80},
      {{P::aead_aes_256_gcm}, {P::aead_aes_256_gcm, P::aes128_cm_sha1_80}, P::aead_aes_256_gcm},
      {{P::aead_aes_128_gcm, P::aes128_cm_sha1_80}, {P::aes128_cm_sha1_80}, P::aes128_cm_sha1_80},
      {{P::aes128_cm_sha1_80}, {P::aead_aes_128_gcm}, std::nullopt},
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Options o;
    o.client_profiles = cases[i].client;
    o.server_profiles = cases[i].server;
    DtlsPair t(o);
    t.handshake();
    if (cases[i].chosen) {
      ASSERT_EQ(t.a->state(), State::connected) << "case " << i << ": " << t.a->error();
      ASSERT_EQ(t.b->state(), State::connected) << "case " << i;
      EXPECT_EQ(t.a->srtp_profile(), cases[i].chosen) << "case " << i;
      EXPECT_EQ(t.b->srtp_profile(), cases[i].chosen) << "case " << i;
      ASSERT_TRUE(t.a->send_rtp(rtp_packet(1)));
      t.pump();
      EXPECT_EQ(t.rtp_at_b.size(), 1u) << "case " << i;
    } else {
      EXPECT_EQ(t.a->state(), State::failed) << "case " << i;
      EXPECT_EQ(t.b->state(), State::failed) << "case " << i;
    }
  }
}

TEST(DtlsSrtp, CertificateThatDoesNotMatchTheFingerprintIsRefused) {
  struct Case {
    const char* what;
    Options o;
  };
  Options client_wrong;
  client_wrong.client_wrong_fingerprint = true;
  Options server_wrong;
  server_wrong.server_wrong_fingerprint = true;
  for (const auto& c :
       std::to_array<Case>({{"client told a wrong one", client_wrong}, {"server told a wrong one", server_wrong}})) {
    DtlsPair t(c.o);
    t.handshake();
    EXPECT_EQ(t.a->state(), State::failed) << c.what;
    EXPECT_EQ(t.b->state(), State::failed) << c.what;
    DtlsTransport& checker = c.o.client_wrong_fingerprint ? *t.a : *t.b;
    EXPECT_NE(checker.error().find("odcisk"), std::string::npos) << c.what << ": " << checker.error();
    EXPECT_FALSE(t.a->srtp_keys()) << c.what;
    EXPECT_FALSE(t.a->send_rtp(rtp_packet(1)));
    EXPECT_FALSE(t.a->outgoing(Bytes{1}));
    EXPECT_TRUE(t.data_at_a.empty() && t.data_at_b.empty());
  }
}

TEST(DtlsSrtp, FingerprintArrivingAfterTheHandshake) {
  for (bool right : {true, false}) {
    Options o;
    o.server_knows_fingerprint = false;
    DtlsPair t(o);
    t.handshake();
    EXPECT_EQ(t.a->state(), State::connected);
    EXPECT_EQ(t.b->state(), State::connecting) << "the server waits for the fingerprint";
    ASSERT_TRUE(t.a->outgoing(Bytes{7}));
    ASSERT_TRUE(t.a->send_rtp(rtp_packet(1)));
    t.pump();
    EXPECT_TRUE(t.data_at_b.empty()) << "nothing from an unverified peer goes up";
    EXPECT_TRUE(t.rtp_at_b.empty());

    t.b->set_remote_fingerprints({(right ? t.cert_a : t.stranger)->fingerprint()});
    t.pump();
    if (right) {
      EXPECT_EQ(t.b->state(), State::connected);
      ASSERT_TRUE(t.a->outgoing(Bytes{8}));
      t.pump();
      EXPECT_EQ(t.data_at_b, std::vector<Bytes>{Bytes{8}});
    } else {
      EXPECT_EQ(t.b->state(), State::failed);
      EXPECT_EQ(t.a->state(), State::closed) << "told by close_notify";
    }
  }
}

// OpenSSL measures its retransmission timer on the real clock and retransmits by itself once that has run out;
// the deadline tells the owner when to call in. So a test with a hand-driven clock can check the deadline and the
// end of the handshake's time, but not provoke a retransmission without real time passing.
TEST(DtlsSrtp, DeadlineFollowsTheRetransmissionTimer) {
  DtlsPair t;
  EXPECT_FALSE(t.a->deadline()) << "nothing to wait for before the start";
  t.wa.drop_next = 1;  // the ClientHello is lost
  t.handshake();
  EXPECT_EQ(t.a->state(), State::connecting);
  EXPECT_EQ(t.b->state(), State::connecting);
  const auto deadline = t.a->deadline();
  ASSERT_TRUE(deadline);
  EXPECT_GT(*deadline, t.clock.now());
  EXPECT_LE(*deadline, t.clock.now() + std::chrono::seconds(1));
  t.a->tick();  // not due: nothing is sent
  EXPECT_TRUE(t.wa.sent.empty());
  EXPECT_EQ(t.a->state(), State::connecting);
}

TEST(DtlsSrtp, HandshakeWithoutAnswerFailsAfterItsTime) {
  DtlsPair t;
  t.wa.become(State::connected);  // the server never hears anything
  t.wa.sent.clear();
  ASSERT_TRUE(t.a->deadline());
  t.clock.advance(std::chrono::seconds(29));
  t.a->tick();
  EXPECT_EQ(t.a->state(), State::connecting);
  t.clock.advance(std::chrono::seconds(1));
  t.a->tick();
  EXPECT_EQ(t.a->state(), State::failed);
  EXPECT_FALSE(t.a->deadline());
}

TEST(DtlsSrtp, CloseAndLowerFailure) {
  DtlsPair t;
  t.handshake();
  t.a->close();
  t.pump();
  EXPECT_EQ(t.a->state(), State::closed);
  EXPECT_EQ(t.b->state(), State::closed);

  DtlsPair u;
  u.handshake();
  u.wb.become(State::disconnected);
  EXPECT_EQ(u.b->state(), State::disconnected);
  u.wb.become(State::connected);
  EXPECT_EQ(u.b->state(), State::connected);
  u.wb.become(State::failed);
  EXPECT_EQ(u.b->state(), State::failed);
}

}  // namespace
}  // namespace pontra::rtc
