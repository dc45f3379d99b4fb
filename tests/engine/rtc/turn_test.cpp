// Relay-only connections through a coturn server the test starts on 127.0.0.1.

#include <gtest/gtest.h>

#include <array>

#include "rtc_peers.hpp"
#include "support/test_pki.hpp"
#include "support/turn_server.hpp"

namespace pontra::rtc::test {
namespace {

using State = Transport::State;
using namespace std::chrono_literals;
using pontra::test::TestPki;
using pontra::test::TurnServer;

class TurnRelay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!TurnServer::available()) return;
    pki_ = new TestPki(TestPki::create({"127.0.0.1"}, {"localhost"}));
    server_ = new TurnServer(*pki_);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete pki_;
    server_ = nullptr;
    pki_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "turnserver is not installed";
  }

  static PeerOptions relay_only(const std::string& url, const std::string& anchors) {
    PeerOptions o;
    o.servers = {IceServer{{url}, TurnServer::kUser, TurnServer::kPassword}};
    o.relay_only = true;
    o.trust_anchors_pem = anchors;
    return o;
  }

  static std::string url(const char* scheme, std::uint16_t port, const char* query) {
    return std::string(scheme) + ":127.0.0.1:" + std::to_string(port) + query;
  }

  static TestPki* pki_;
  static TurnServer* server_;
};

TestPki* TurnRelay::pki_ = nullptr;
TurnServer* TurnRelay::server_ = nullptr;

TEST_F(TurnRelay, RelayOnlyConnectsOverEachRelayProtocol) {
  struct Case {
    std::string url;
    RelayProtocol protocol;
  };
  const auto cases = std::to_array<Case>({
      {url("turn", server_->port(), "?transport=udp"), RelayProtocol::udp},
      {url("turn", server_->port(), "?transport=tcp"), RelayProtocol::tcp},
      {url("turns", server_->tls_port(), "?transport=tcp"), RelayProtocol::tls},
      // A name is resolved first; for TLS it is also what the certificate must carry (and what SNI sends).
      {"turn:localhost:" + std::to_string(server_->port()), RelayProtocol::udp},
      {"turns:localhost:" + std::to_string(server_->tls_port()), RelayProtocol::tls},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    PeerPair t(relay_only(c.url, pki_->ca_pem));
    t.start();
    ASSERT_TRUE(t.run_until([&] { return t.both(State::connected); }))
        << state_name(t.a->ice->state()) << " / " << state_name(t.b->ice->state()) << "\n"
        << (t.a->errors.empty() ? "" : t.a->errors.front().text) << "\n"
        << server_->log();
    for (Peer* p : {t.a.get(), t.b.get()}) {
      EXPECT_TRUE(p->errors.empty()) << p->errors.front().url << ": " << p->errors.front().text;
      ASSERT_FALSE(p->candidates.empty());
      for (const auto& cand : p->candidates) {
        EXPECT_EQ(cand.info.type, CandidateType::relay) << cand.line;
        EXPECT_EQ(cand.info.relay_protocol, c.protocol) << cand.line;
      }
      const auto& pair = p->ice->selected_pair();
      ASSERT_TRUE(pair);
      EXPECT_EQ(pair->local.type, CandidateType::relay);
      EXPECT_EQ(pair->local.relay_protocol, c.protocol);
      EXPECT_EQ(pair->local.address, "127.0.0.1");
      EXPECT_EQ(pair->remote.type, CandidateType::relay);
    }
    for (std::uint16_t i = 0; i < 5; ++i) {
      ASSERT_TRUE(t.a->dtls->send_rtp(rtp_packet(i)));
      ASSERT_TRUE(t.b->dtls->send_rtp(rtp_packet(i)));
    }
    EXPECT_TRUE(t.run_until([&] { return t.a->rtp_in.size() >= 4 && t.b->rtp_in.size() >= 4; }, 10s));
  }
}

TEST_F(TurnRelay, TlsRelayMustProveItsCertificateAndName) {
  const TestPki other_authority = TestPki::create({"127.0.0.1"}, {});
  // The same authority, but a certificate for another name than the one the URL asks for.
  const TestPki wrong_name = TestPki::create({"127.0.0.2"}, {"turn.pontra.test"});
  TurnServer misnamed(wrong_name);
  struct Case {
    const char* what;
    std::uint16_t port;
    std::string anchors;
  };
  const auto cases = std::to_array<Case>({
      {"unknown authority", server_->tls_port(), other_authority.ca_pem},
      {"no trust anchors", server_->tls_port(), ""},
      {"name mismatch", misnamed.tls_port(), wrong_name.ca_pem},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loop loop;
    Peer peer(loop, IceRole::controlling, relay_only(url("turns", c.port, ""), c.anchors));
    peer.ice->gather();
    ASSERT_TRUE(loop.run_until([&] { return !peer.errors.empty(); }, 20s));
    EXPECT_TRUE(peer.candidates.empty()) << peer.candidates.front().line;
    EXPECT_NE(peer.errors.front().text.find("certyfikat odrzucony"), std::string::npos) << peer.errors.front().text;
    EXPECT_EQ(peer.errors.front().url, url("turns", c.port, ""));
  }
}

TEST_F(TurnRelay, OneAddressListedAsTcpAndTlsIsUsedOverTls) {
  // The tunnel only learns an address from the agent, so it cannot serve both; the TLS entry must win.
  const std::string tcp = url("turn", server_->tls_port(), "?transport=tcp");
  const std::string tls = url("turns", server_->tls_port(), "");
  PeerOptions o = relay_only(tcp, pki_->ca_pem);
  o.servers.push_back(IceServer{{tls}, TurnServer::kUser, TurnServer::kPassword});
  Loop loop;
  Peer peer(loop, IceRole::controlling, o);
  peer.ice->gather();
  ASSERT_TRUE(loop.run_until([&] { return !peer.candidates.empty() && !peer.errors.empty(); }, 20s));
  EXPECT_EQ(peer.candidates.front().info.relay_protocol, RelayProtocol::tls);
  ASSERT_EQ(peer.errors.size(), 1u);
  EXPECT_EQ(peer.errors.front().url, tcp);
}

TEST_F(TurnRelay, RelayOnlyOnEveryInterfaceConnectsThroughARelayOnTheMachinesAddress) {
  // The program's own setting: no local address given, so the agent gathers on every interface but loopback.
  const std::string address = TurnServer::machine_address();
  if (address.empty()) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  TurnServer relay(*pki_, address);
  PeerOptions o = relay_only("turn:" + address + ":" + std::to_string(relay.port()) + "?transport=udp", "");
  o.local_addresses = {};
  PeerPair t(o);
  t.start();
  ASSERT_TRUE(t.run_until([&] { return t.both(State::connected); }))
      << state_name(t.a->ice->state()) << " / " << state_name(t.b->ice->state()) << "\n"
      << relay.log();
  for (Peer* p : {t.a.get(), t.b.get()}) {
    ASSERT_FALSE(p->candidates.empty());
    for (const auto& cand : p->candidates) EXPECT_EQ(cand.info.type, CandidateType::relay) << cand.line;
    const auto& pair = p->ice->selected_pair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->local.type, CandidateType::relay);
    EXPECT_EQ(pair->local.address, address);
  }
  for (std::uint16_t i = 0; i < 5; ++i) ASSERT_TRUE(t.a->dtls->send_rtp(rtp_packet(i)));
  EXPECT_TRUE(t.run_until([&] { return t.b->rtp_in.size() >= 4; }, 10s));
}

}  // namespace
}  // namespace pontra::rtc::test
