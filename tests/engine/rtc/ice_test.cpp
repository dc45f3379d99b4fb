// Two peer stacks over 127.0.0.1 with host candidates only.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"
#include "engine/rtc/ice_on_strand.hpp"
#include "engine/rtc/path_mtu.hpp"
#include "rtc_peers.hpp"

namespace pontra::rtc::test {
namespace {

using State = Transport::State;
using namespace std::chrono_literals;

// Exchanges `n` SRTP packets each way and checks they arrive intact.
void exchange_media(PeerPair& t, int n) {
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(t.a->dtls->send_rtp(rtp_packet(static_cast<std::uint16_t>(100 + i))));
    ASSERT_TRUE(t.b->dtls->send_rtp(rtp_packet(static_cast<std::uint16_t>(500 + i), 300)));
  }
  // Loopback UDP can still drop under load; most packets must come through, every one intact.
  ASSERT_TRUE(t.run_until(
      [&] { return t.a->rtp_in.size() >= std::size_t(n) - 2 && t.b->rtp_in.size() >= std::size_t(n) - 2; }, 10s))
      << t.a->rtp_in.size() << " / " << t.b->rtp_in.size();
  for (const auto& p : t.b->rtp_in) {
    const std::uint16_t seq = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
    EXPECT_EQ(p, rtp_packet(seq));
  }
  for (const auto& p : t.a->rtp_in) {
    const std::uint16_t seq = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
    EXPECT_EQ(p, rtp_packet(seq, 300));
  }
}

// The names of the process's threads, sorted.
std::multiset<std::string> threads() {
  std::multiset<std::string> names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.insert(name);
    }
    closedir(d);
  }
  return names;
}

std::string joined(const std::multiset<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

TEST(IceLoopback, HostCandidatesConnectAndCarrySrtpBothWays) {
  PeerPair t;
  t.start();
  ASSERT_TRUE(t.run_until([&] { return t.both(State::connected); }))
      << state_name(t.a->dtls->state()) << " " << t.a->dtls->error() << " / " << state_name(t.b->dtls->state());

  // Only loopback host candidates were offered, UDP and ICE-TCP.
  bool tcp = false;
  for (Peer* p : {t.a.get(), t.b.get()}) {
    ASSERT_FALSE(p->candidates.empty());
    for (const auto& c : p->candidates) {
      EXPECT_EQ(c.info.address, "127.0.0.1") << c.line;
      EXPECT_EQ(c.info.type, CandidateType::host) << c.line;
      EXPECT_EQ(c.line.rfind("candidate:", 0), 0u) << c.line;
      tcp = tcp || c.info.protocol == CandidateProtocol::tcp;
    }
  }
  EXPECT_TRUE(tcp) << "ICE-TCP candidates are gathered too";

  const auto& pair = t.a->ice->selected_pair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.type, CandidateType::host);
  EXPECT_EQ(pair->local.address, "127.0.0.1");
  EXPECT_EQ(pair->remote.address, "127.0.0.1");
  EXPECT_NE(pair->local.port, 0);
  EXPECT_EQ(pair->local.relay_protocol, RelayProtocol::none);
  EXPECT_EQ(t.a->dtls->protocol_name(), "DTLSv1.2");
  EXPECT_FALSE(t.b->dtls->srtp_cipher_name().empty());

  exchange_media(t, 20);
}

// A burst of datagrams leaves the selected UDP socket as segmented sends: runs of equal datagrams go in one send,
// a shorter one ends a run, a longer one starts the next, and a long run is split. Each datagram must still arrive
// alone, with its own size and bytes.
TEST(IceLoopback, BurstOfMixedSizesArrivesDatagramByDatagram) {
  PeerPair t;
  t.start();
  ASSERT_TRUE(t.run_until([&] { return t.both(State::connected); }));
  std::vector<std::size_t> sizes;
  const struct {
    std::size_t size;
    int count;
  } runs[] = {{1200, 3}, {700, 1}, {1200, 2}, {1250, 1}, {90, 3}, {300, 70}, {1200, 1}, {64, 1}, {1100, 5}};
  for (const auto& r : runs) sizes.insert(sizes.end(), static_cast<std::size_t>(r.count), r.size);
  for (std::size_t i = 0; i < sizes.size(); ++i)
    ASSERT_TRUE(t.a->dtls->send_rtp(rtp_packet(static_cast<std::uint16_t>(1000 + i), sizes[i])));
  ASSERT_TRUE(t.run_until([&] { return t.b->rtp_in.size() >= sizes.size() - 2; }, 10s)) << t.b->rtp_in.size();
  std::set<std::uint16_t> seen;
  for (const auto& p : t.b->rtp_in) {
    const std::uint16_t seq = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
    ASSERT_GE(seq, 1000);
    ASSERT_LT(seq - 1000u, sizes.size());
    EXPECT_EQ(p, rtp_packet(seq, sizes[seq - 1000u])) << "datagram " << seq - 1000;
    EXPECT_TRUE(seen.insert(seq).second) << "datagram " << seq - 1000 << " twice";
  }
}

PeerOptions udp_only() {
  PeerOptions o;
  o.ice_tcp = false;
  return o;
}

// On a direct UDP pair the datagrams of the pair are read by our own socket on the agent's port, many per call:
// bursts larger than one read must still arrive whole, each once and in the order sent.
TEST(IceLoopback, BurstsReadByOurSocketArriveCompleteAndInOrder) {
  PeerPair t(udp_only());
  t.start();
  ASSERT_TRUE(t.run_until([&] { return t.both(State::connected); }));
  const std::uint64_t before = t.b->ice->datagrams_read_directly();
  constexpr int kBursts = 5;
  constexpr int kBurst = 200;
  for (int burst = 0; burst < kBursts; ++burst) {
    const std::size_t want = t.b->rtp_in.size() + kBurst;
    for (int i = 0; i < kBurst; ++i)
      ASSERT_TRUE(t.a->dtls->send_rtp(rtp_packet(static_cast<std::uint16_t>(burst * kBurst + i), 1100)));
    ASSERT_TRUE(t.run_until([&] { return t.b->rtp_in.size() >= want; }, 10s))
        << "burst " << burst << ": " << t.b->rtp_in.size() << " of " << want;
  }
  ASSERT_EQ(t.b->rtp_in.size(), std::size_t{kBursts * kBurst});
  for (std::size_t i = 0; i < t.b->rtp_in.size(); ++i)
    ASSERT_EQ(t.b->rtp_in[i], rtp_packet(static_cast<std::uint16_t>(i), 1100)) << "datagram " << i;
  EXPECT_GE(t.b->ice->datagrams_read_directly() - before, std::uint64_t{kBursts * kBurst});
}

// A connectivity check as the peer `from` sends it to `to` (RFC 8445 section 7.1.1): a binding request with the
// pair's USERNAME, PRIORITY, ICE-CONTROLLING, MESSAGE-INTEGRITY keyed by the receiver's password and FINGERPRINT.
Bytes binding_request(const IceCredentials& to, const IceCredentials& from, const std::uint8_t (&transaction)[12]) {
  Bytes m{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  m.insert(m.end(), transaction, transaction + 12);
  auto attribute = [&m](std::uint16_t type, const Bytes& value) {
    m.push_back(static_cast<std::uint8_t>(type >> 8));
    m.push_back(static_cast<std::uint8_t>(type));
    m.push_back(static_cast<std::uint8_t>(value.size() >> 8));
    m.push_back(static_cast<std::uint8_t>(value.size()));
    m.insert(m.end(), value.begin(), value.end());
    while (m.size() % 4 != 0) m.push_back(0);
  };
  auto set_length = [&m](std::size_t extra) {
    const std::size_t len = m.size() - 20 + extra;
    m[2] = static_cast<std::uint8_t>(len >> 8);
    m[3] = static_cast<std::uint8_t>(len);
  };
  const std::string user = to.ufrag + ":" + from.ufrag;
  attribute(0x0006, Bytes(user.begin(), user.end()));
  attribute(0x0024, Bytes{0x6e, 0x00, 0x1e, 0xff});
  attribute(0x802a, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  set_length(24);
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  HMAC(EVP_sha1(), to.pwd.data(), static_cast<int>(to.pwd.size()), m.data(), m.size(), mac, &mac_len);
  attribute(0x0008, Bytes(mac, mac + mac_len));
  set_length(8);
  const auto fp = static_cast<std::uint32_t>(::crc32(0, m.data(), static_cast<uInt>(m.size()))) ^ 0x5354554eu;
  attribute(0x8028, Bytes{static_cast<std::uint8_t>(fp >> 24), static_cast<std::uint8_t>(fp >> 16),
                          static_cast<std::uint8_t>(fp >> 8), static_cast<std::uint8_t>(fp)});
  return m;
}

// The checks stay with the agent while our socket reads the port, as the peer's consent checks must to keep the pair
// alive: a check from elsewhere is still answered there, and the pair still carries data afterwards. The check is
// keyed with a wrong password, so the agent answers it with an error and learns no candidate from it.
TEST(IceLoopback, AgentStillAnswersChecksOnThePortOurSocketReads) {
  PeerPair t(udp_only());
  t.start();
  ASSERT_TRUE(t.run_until([&] { return t.both(State::connected); }));
  exchange_media(t, 10);
  ASSERT_GT(t.b->ice->datagrams_read_directly(), 0u);
  const auto& pair = t.b->ice->selected_pair();
  ASSERT_TRUE(pair);

  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(pair->local.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::uint8_t transaction[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  IceCredentials wrong = t.b->ice->local_credentials();
  wrong.pwd = std::string(wrong.pwd.size(), 'x');
  const Bytes request = binding_request(wrong, t.a->ice->local_credentials(), transaction);
  std::uint8_t answer[1500];
  ssize_t got = -1;
  // Our socket may also hear the agent's own checks towards it; only the answer to our transaction counts.
  ASSERT_TRUE(t.run_until(
      [&] {
        (void)::sendto(s, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd p{s, POLLIN, 0};
        while (::poll(&p, 1, 50) == 1) {
          got = ::recv(s, answer, sizeof answer, MSG_DONTWAIT);
          if (got >= 20 && answer[0] == 0x01 && (answer[1] == 0x01 || answer[1] == 0x11) &&
              std::equal(transaction, transaction + 12, answer + 8))
            return true;
        }
        return false;
      },
      10s))
      << "no binding success response";
  ::close(s);
  const std::size_t before = t.b->rtp_in.size();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(t.a->dtls->send_rtp(rtp_packet(static_cast<std::uint16_t>(2000 + i))));
  EXPECT_TRUE(t.run_until([&] { return t.b->rtp_in.size() >= before + 8; }, 10s));
}

TEST(IceLoopback, PeerWithCertificateOtherThanItsFingerprintIsRefused) {
  PeerPair t;
  t.start(/*wrong_fingerprint_at_b=*/true);
  ASSERT_TRUE(t.run_until([&] { return t.both(State::failed); }))
      << state_name(t.a->dtls->state()) << " / " << state_name(t.b->dtls->state());
  EXPECT_NE(t.b->dtls->error().find("odcisk"), std::string::npos) << t.b->dtls->error();
  EXPECT_FALSE(t.a->dtls->send_rtp(rtp_packet(1)));
  EXPECT_TRUE(t.a->rtp_in.empty() && t.b->rtp_in.empty());
}

// Gathers once and returns the port of the UDP host candidate.
std::optional<std::uint16_t> gathered_port(std::uint16_t fixed) {
  Loop loop;
  IceConfig cfg;
  cfg.local_addresses = {"127.0.0.1"};
  cfg.ice_tcp = false;
  cfg.port = fixed;
  std::optional<std::uint16_t> port;
  bool done = false;
  auto ice = IceTransport::create(cfg, [&loop] { loop.post([] {}); }).value();
  ice->on_event([&](const IceEvent& ev) {
    if (auto* c = std::get_if<IceLocalCandidate>(&ev)) port = c->info.port;
    if (std::holds_alternative<IceGatheringDone>(ev)) done = true;
  });
  ice->gather();
  EXPECT_TRUE(loop.run_until(
      [&] {
        ice->drain();
        return done;
      },
      10s));
  return port;
}

// The size a path carries is known where it stays on this host or on a network of its interfaces: the loopback
// device's MTU less the IP and UDP headers. Relayed, TCP and routed pairs and an unreadable address give nothing.
TEST(IceLoopback, OnlyAPathOnThisHostOrItsLinksHasAKnownSize) {
  PeerPair t(udp_only());
  t.start();
  ASSERT_TRUE(t.run_until([&] { return t.both(State::connected) && t.a->ice->selected_pair(); }));
  std::size_t lo_mtu = 0;
  std::ifstream("/sys/class/net/lo/mtu") >> lo_mtu;
  ASSERT_GT(lo_mtu, 28u);
  const SelectedPair loopback = *t.a->ice->selected_pair();
  // An IP packet is at most 65535 bytes, whatever the device allows.
  const std::size_t lo_payload = std::min<std::size_t>(lo_mtu, 65535) - 28;
  EXPECT_EQ(direct_path_payload(loopback), lo_payload);
  // Not an address of this host, but on the network of its loopback device.
  SelectedPair on_link = loopback;
  on_link.remote.address = "127.0.0.2";
  EXPECT_EQ(direct_path_payload(on_link), lo_payload);

  struct Case {
    const char* what;
    std::function<void(SelectedPair&)> change;
  };
  const Case others[] = {
      {"local relay", [](SelectedPair& p) { p.local.type = CandidateType::relay; }},
      {"remote relay", [](SelectedPair& p) { p.remote.type = CandidateType::relay; }},
      {"tcp", [](SelectedPair& p) { p.local.protocol = p.remote.protocol = CandidateProtocol::tcp; }},
      {"routed", [](SelectedPair& p) { p.remote.address = "198.51.100.7"; }},  // a documentation network
      {"unreadable", [](SelectedPair& p) { p.remote.address = "peer.invalid"; }},
  };
  for (const Case& c : others) {
    SelectedPair p = loopback;
    c.change(p);
    EXPECT_EQ(direct_path_payload(p), 0u) << c.what;
  }
}

// A UDP socket bound to 127.0.0.1 and `port` (0: one the system picks); -1 when the port is taken.
int bound_udp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

std::uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

TEST(IceLoopback, FixedLocalPortIsUsed) {
  // A port the system has just handed out, given back to the agent as a fixed one. Another program on the machine
  // may take it in the moment between (the agent then gathers on another port), so a few tries are allowed.
  std::vector<std::string> tries;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto chosen = gathered_port(0);
    ASSERT_TRUE(chosen);
    const auto used = gathered_port(*chosen);
    ASSERT_TRUE(used);
    if (used == chosen) return;
    tries.push_back(std::to_string(*chosen) + " gave " + std::to_string(*used));
  }
  ADD_FAILURE() << "the agent never gathered on the fixed port: " << ::testing::PrintToString(tries);
}

TEST(IceLoopback, AFixedPortTakenByAnotherSocketGathersOnAPortTheSystemPicks) {
  const int holder = bound_udp(0);
  ASSERT_GE(holder, 0);
  const std::uint16_t held = port_of(holder);
  ASSERT_NE(held, 0);
  const auto used = gathered_port(held);
  ::close(holder);
  ASSERT_TRUE(used) << "no host candidate";
  EXPECT_NE(*used, held);
  EXPECT_NE(*used, 0);
}

TEST(IceLoopback, CloseReportsClosedAndTeardownEndsEveryThread) {
  // GLib starts a few process-wide helper threads on first use; one pair first, so only ours are counted.
  {
    PeerPair warm;
    warm.start();
    ASSERT_TRUE(warm.run_until([&] { return warm.both(State::connected); }));
  }
  const auto before = threads();
  {
    PeerPair t;
    t.start();
    ASSERT_TRUE(t.run_until([&] { return t.both(State::connected); }));
    t.a->ice->close();
    ASSERT_TRUE(t.run_until([&] { return t.a->ice->state() == State::closed; }, 10s));
    EXPECT_EQ(t.a->dtls->state(), State::closed);
    EXPECT_FALSE(t.a->ice->outgoing(rtp_packet(1)));
    // B is destroyed without an explicit close.
  }
  const auto after = threads();
  // Counted, not named: a GLib helper started by the warm-up pair may not have named itself yet when listed, and
  // one of the warm-up pair's own threads may still have been ending when the first list was taken.
  EXPECT_LE(after.size(), before.size()) << "an agent or tunnel thread outlived its transport: " << joined(before)
                                         << "-> " << joined(after);
}

TEST(IceLoopback, EventsAreDrainedOnTheRuntimeStrand) {
  rt::Runtime runtime(rt::Runtime::Options{2, {}});
  const rt::Executor strand = rt::make_strand(runtime.executor());
  IceConfig cfg;
  cfg.local_addresses = {"127.0.0.1"};
  cfg.ice_tcp = false;
  cfg.role = IceRole::controlling;
  auto a = create_ice_transport_on(strand, cfg).value();
  cfg.role = IceRole::controlled;
  auto b = create_ice_transport_on(strand, cfg).value();
  std::promise<void> connected;
  std::atomic<int> up{0};
  // Everything below runs on the strand, where the transports are drained.
  std::promise<void> wired;
  rt::post_to(strand, [&] {
    const std::pair<IceTransport*, IceTransport*> sides[] = {{a.get(), b.get()}, {b.get(), a.get()}};
    for (auto [self, other] : sides) {
      (void)self->set_remote_credentials(other->local_credentials());
      self->on_event([other = other](const IceEvent& ev) {
        if (auto* c = std::get_if<IceLocalCandidate>(&ev)) (void)other->add_remote_candidate(c->line);
        if (std::holds_alternative<IceGatheringDone>(ev)) other->end_of_remote_candidates();
      });
      self->on_state([&](Transport::State s) {
        if (s == Transport::State::connected && ++up == 2) connected.set_value();
      });
      self->gather();
    }
    wired.set_value();
  });
  wired.get_future().wait();
  ASSERT_EQ(connected.get_future().wait_for(20s), std::future_status::ready);
  std::promise<void> released;
  rt::post_to(strand, [&] {
    a.reset();
    b.reset();
    released.set_value();
  });
  released.get_future().wait();
  runtime.stop(5s);
}

}  // namespace
}  // namespace pontra::rtc::test
