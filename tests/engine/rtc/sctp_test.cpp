// Data channels over SCTP over DTLS between two stacks joined by an in-memory wire, and the DCEP reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "engine/rtc/dcep.hpp"
#include "engine/rtc/sctp_transport.hpp"
#include "rtc_peers.hpp"

namespace pontra::rtc {
namespace {

using test::Loop;

// The lower layer: each datagram reaches the other end through the loop, as a socket would hand it over later.
class Wire final : public Transport {
 public:
  Wire(Loop& loop, std::shared_ptr<bool> alive) : Transport(nullptr), loop_(loop), alive_(std::move(alive)) {}
  bool outgoing(Packet p) override {
    if (peer == nullptr) return false;
    Wire* to = peer;
    std::weak_ptr<bool> weak = alive_;
    Bytes bytes(p.begin(), p.end());
    if (on_send) on_send(bytes);
    loop_.post([to, weak, bytes = std::move(bytes)] {
      if (weak.lock()) to->up(bytes);
    });
    return true;
  }
  void up(Packet p) { deliver(p); }
  void become(State s) { set_state(s); }
  Wire* peer = nullptr;
  std::function<void(Bytes&)> on_send;  // sees, and may damage, each datagram on its way

 private:
  Loop& loop_;
  std::shared_ptr<bool> alive_;
};

struct Side {
  std::unique_ptr<Wire> wire;
  std::unique_ptr<DtlsTransport> dtls;
  std::unique_ptr<SctpTransport> sctp;
  std::vector<SctpChannelOpen> opened;
  std::vector<SctpMessage> messages;
  std::vector<std::uint16_t> closed;
  std::vector<std::uint16_t> low;
};

// A is the DTLS client (even streams), B the server (odd streams).
struct SctpPair {
  Loop loop;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::shared_ptr<const Certificate> cert_a = Certificate::generate().value();
  std::shared_ptr<const Certificate> cert_b = Certificate::generate().value();
  Side a, b;

  explicit SctpPair(std::size_t max_message = 262144, std::size_t b_accepts = 0) {
    a.wire = std::make_unique<Wire>(loop, alive);
    b.wire = std::make_unique<Wire>(loop, alive);
    a.wire->peer = b.wire.get();
    b.wire->peer = a.wire.get();
    build(a, cert_a, cert_b, DtlsRole::client, max_message, max_message);
    build(b, cert_b, cert_a, DtlsRole::server, max_message, b_accepts != 0 ? b_accepts : max_message);
    b.wire->become(Transport::State::connected);
    a.wire->become(Transport::State::connected);
  }

  ~SctpPair() {
    for (Side* s : {&a, &b}) s->sctp.reset();
    alive.reset();
  }

  void build(Side& s, const std::shared_ptr<const Certificate>& own, const std::shared_ptr<const Certificate>& peer,
             DtlsRole role, std::size_t max_message, std::size_t accepts) {
    DtlsConfig dc;
    dc.certificate = own;
    dc.role = role;
    dc.remote_fingerprints = {peer->fingerprint()};
    dc.srtp_profiles.clear();
    s.dtls = DtlsTransport::create(s.wire.get(), dc).value();
    SctpConfig sc;
    sc.role = role;
    sc.remote_max_message_size = max_message;
    sc.local_max_message_size = accepts;
    std::weak_ptr<bool> weak = alive;
    Side* side = &s;
    sc.wake = [this, weak, side] {
      loop.post([weak, side] {
        if (weak.lock() && side->sctp) side->sctp->drain();
      });
    };
    s.sctp = SctpTransport::create(s.dtls.get(), sc).value();
    s.sctp->on_event([side](const SctpEvent& ev) {
      if (auto* o = std::get_if<SctpChannelOpen>(&ev)) side->opened.push_back(*o);
      if (auto* m = std::get_if<SctpMessage>(&ev)) side->messages.push_back(*m);
      if (auto* c = std::get_if<SctpChannelClosed>(&ev)) side->closed.push_back(c->stream);
      if (auto* l = std::get_if<SctpBufferedAmountLow>(&ev)) side->low.push_back(l->stream);
    });
  }

  bool run_until(const std::function<bool()>& done) {
    return loop.run_until(
        done, std::chrono::seconds(20),
        [this]() -> std::optional<std::chrono::steady_clock::time_point> {
          std::optional<std::chrono::steady_clock::time_point> d;
          for (Side* s : {&a, &b})
            if (auto sd = s->dtls->deadline(); sd && (!d || *sd < *d)) d = sd;
          return d;
        },
        [this] {
          for (Side* s : {&a, &b}) s->dtls->tick();
        });
  }

  bool connect() {
    return run_until([this] {
      return a.sctp->state() == Transport::State::connected && b.sctp->state() == Transport::State::connected;
    });
  }
};

DataChannelOptions channel(std::string label, bool ordered = true, std::optional<std::uint32_t> rtx = {}) {
  DataChannelOptions o;
  o.label = std::move(label);
  o.ordered = ordered;
  o.max_retransmits = rtx;
  return o;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

Packet text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(Sctp, OpensChannelsWithTheirOptionsAndCarriesEveryKindOfMessage) {
  SctpPair t;
  const std::array<DataChannelOptions, 4> wanted{channel("control"), channel("clip-bin"), channel("lossless"),
                                                 channel("ptr", false, 0)};
  // Opened before the association is up: the opens wait for it.
  std::vector<std::uint16_t> streams;
  for (const auto& o : wanted) streams.push_back(t.a.sctp->open_channel(o).value());
  EXPECT_EQ(streams, (std::vector<std::uint16_t>{0, 2, 4, 6}));
  const std::uint16_t from_b = t.b.sctp->open_channel(channel("back")).value();
  EXPECT_EQ(from_b % 2, 1) << "the DTLS server opens on odd streams";
  ASSERT_TRUE(t.connect());
  ASSERT_TRUE(t.run_until([&] { return t.a.opened.size() == 5 && t.b.opened.size() == 5; }));
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    EXPECT_EQ(t.b.opened[i].stream, streams[i]);
    EXPECT_EQ(t.b.opened[i].options, wanted[i]);
    EXPECT_TRUE(t.b.opened[i].by_remote);
  }

  struct Case {
    std::uint16_t stream;
    Bytes data;
    bool binary;
  };
  const std::vector<Case> cases{
      {0, Bytes{'h', 'i'}, false},  {2, pattern(262144, 3), true},
      {4, pattern(70000, 9), true}, {0, Bytes{}, false},
      {4, Bytes{}, true},           {6, pattern(40, 1), true},
      {6, pattern(1000, 2), true},  {0, Bytes{'e', 'n', 'd'}, false},
  };
  for (const auto& c : cases) ASSERT_TRUE(t.a.sctp->send(c.stream, c.data, c.binary)) << c.stream;
  ASSERT_TRUE(t.b.sctp->send(from_b, text("reply"), false));
  ASSERT_TRUE(t.run_until([&] { return t.b.messages.size() == cases.size() && !t.a.messages.empty(); }));
  // Unordered messages may pass others; compare per stream, in each stream's send order.
  for (std::uint16_t s : {0, 2, 4, 6}) {
    std::vector<const SctpMessage*> got;
    for (const auto& m : t.b.messages)
      if (m.stream == s) got.push_back(&m);
    std::vector<const Case*> sent;
    for (const auto& c : cases)
      if (c.stream == s) sent.push_back(&c);
    ASSERT_EQ(got.size(), sent.size()) << s;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i]->data, sent[i]->data) << "stream " << s << " message " << i;
      EXPECT_EQ(got[i]->binary, sent[i]->binary);
    }
  }
  EXPECT_EQ(t.a.messages[0].data, (Bytes{'r', 'e', 'p', 'l', 'y'}));
}

TEST(Sctp, RefusesWhatCannotBeSent) {
  SctpPair t(100000);
  const std::uint16_t s = t.a.sctp->open_channel(channel("control")).value();
  ASSERT_TRUE(t.connect());
  ASSERT_TRUE(t.run_until([&] { return !t.a.opened.empty(); }));
  EXPECT_FALSE(t.a.sctp->send(s, pattern(100001, 0), true)) << "over the peer's maximum";
  EXPECT_TRUE(t.a.sctp->send(s, pattern(100000, 0), true));
  EXPECT_FALSE(t.a.sctp->send(9, text("x"), false)) << "no such channel";
  DataChannelOptions both = channel("x", true, 3);
  both.max_packet_life_ms = 10;
  EXPECT_FALSE(t.a.sctp->open_channel(both));
}

TEST(Sctp, DropsAnIncomingMessageLongerThanAnnouncedAndKeepsTheNext) {
  SctpPair t(262144, 100000);
  const std::uint16_t s = t.a.sctp->open_channel(channel("lossless")).value();
  ASSERT_TRUE(t.connect());
  ASSERT_TRUE(t.run_until([&] { return !t.a.opened.empty(); }));
  ASSERT_TRUE(t.a.sctp->send(s, pattern(200000, 1), true));
  ASSERT_TRUE(t.a.sctp->send(s, text("after"), false));
  ASSERT_TRUE(t.run_until([&] { return !t.b.messages.empty(); }));
  EXPECT_EQ(t.b.messages[0].data, (Bytes{'a', 'f', 't', 'e', 'r'}));
  EXPECT_EQ(t.b.sctp->dropped_messages(), 1u);
}

TEST(Sctp, ClosingAChannelIsSeenAtBothEndsAndOthersCarryOn) {
  SctpPair t;
  const std::uint16_t keep = t.a.sctp->open_channel(channel("control")).value();
  const std::uint16_t gone = t.a.sctp->open_channel(channel("lossless")).value();
  ASSERT_TRUE(t.connect());
  ASSERT_TRUE(t.run_until([&] { return t.a.opened.size() == 2 && t.b.opened.size() == 2; }));
  ASSERT_TRUE(t.a.sctp->send(gone, pattern(5000, 4), true));
  t.a.sctp->close_channel(gone);
  EXPECT_FALSE(t.a.sctp->send(gone, text("late"), false));
  ASSERT_TRUE(t.run_until([&] { return !t.a.closed.empty() && !t.b.closed.empty(); }));
  EXPECT_EQ(t.a.closed, std::vector<std::uint16_t>{gone});
  EXPECT_EQ(t.b.closed, std::vector<std::uint16_t>{gone});
  ASSERT_EQ(t.b.messages.size(), 1u) << "the message sent before the close still arrives";
  ASSERT_TRUE(t.a.sctp->send(keep, text("still here"), false));
  ASSERT_TRUE(t.run_until([&] { return t.b.messages.size() == 2; }));
  // The closed stream is free again for a new channel.
  EXPECT_EQ(t.a.sctp->open_channel(channel("again")).value(), gone);
}

TEST(Sctp, BufferedAmountFillsAndReportsWhenItDrainsBelowTheThreshold) {
  SctpPair t;
  const std::uint16_t s = t.a.sctp->open_channel(channel("lossless")).value();
  ASSERT_TRUE(t.connect());
  ASSERT_TRUE(t.run_until([&] { return !t.a.opened.empty(); }));
  t.a.sctp->set_buffered_amount_low_threshold(s, 65536);
  const Bytes chunk = pattern(65536, 5);
  int sent = 0;
  while (t.a.sctp->buffered_amount(s) <= 4 * 65536) {
    ASSERT_TRUE(t.a.sctp->send(s, chunk, true));
    ++sent;
  }
  ASSERT_TRUE(t.run_until([&] { return static_cast<int>(t.b.messages.size()) == sent; }));
  EXPECT_EQ(t.a.sctp->buffered_amount(s), 0u);
  EXPECT_EQ(t.a.low, std::vector<std::uint16_t>{s}) << "reported once, when crossing the threshold";
  for (const auto& m : t.b.messages) ASSERT_EQ(m.data, chunk);
}

// Queued messages leave their buffers to the next ones: a second round of other sizes and contents, queued into
// reused buffers, arrives as it was sent.
TEST(Sctp, QueuedMessagesOfEveryRoundArriveAsSent) {
  SctpPair t;
  const std::uint16_t s = t.a.sctp->open_channel(channel("lossless")).value();
  ASSERT_TRUE(t.connect());
  ASSERT_TRUE(t.run_until([&] { return !t.a.opened.empty(); }));
  std::vector<Bytes> sent;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; t.a.sctp->buffered_amount(s) <= 8 * 65536; ++i) {
      // The first round long messages, the second shorter ones of changing sizes.
      const std::size_t size = round == 0 ? 65536 : 20000 + 997 * static_cast<std::size_t>(i % 40);
      sent.push_back(pattern(size, static_cast<std::uint8_t>(sent.size())));
      ASSERT_TRUE(t.a.sctp->send(s, sent.back(), true));
    }
    ASSERT_TRUE(t.run_until([&] { return t.b.messages.size() == sent.size(); }));
  }
  ASSERT_EQ(t.b.messages.size(), sent.size());
  for (std::size_t k = 0; k < sent.size(); ++k) ASSERT_EQ(t.b.messages[k].data, sent[k]) << "message " << k;
}

TEST(Sctp, TearingDownMidTransferLeavesNoCallbackBehind) {
  for (int round = 0; round < 3; ++round) {
    SctpPair t;
    const std::uint16_t s = t.a.sctp->open_channel(channel("lossless")).value();
    ASSERT_TRUE(t.connect());
    ASSERT_TRUE(t.run_until([&] { return !t.a.opened.empty(); }));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(t.a.sctp->send(s, pattern(65536, 1), true));
    // The pair is destroyed with data in flight and the stack's timers armed.
  }
}

// SCTP straight on the wire, without DTLS, so a test sees and damages the packets themselves.
struct PlainPair {
  Loop loop;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  Wire wa{loop, alive}, wb{loop, alive};
  std::unique_ptr<SctpTransport> a, b;
  std::vector<SctpMessage> got;
  bool a_open = false;

  // `packet_size`, where given, is set at both ends before the association starts.
  explicit PlainPair(std::size_t packet_size = 0) {
    wa.peer = &wb;
    wb.peer = &wa;
    a = make(wa, DtlsRole::client);
    b = make(wb, DtlsRole::server);
    if (packet_size != 0)
      for (auto* t : {&a, &b}) (*t)->set_packet_size(packet_size);
    a->on_event([this](const SctpEvent& ev) { a_open = a_open || std::holds_alternative<SctpChannelOpen>(ev); });
    b->on_event([this](const SctpEvent& ev) {
      if (auto* m = std::get_if<SctpMessage>(&ev)) got.push_back(*m);
    });
    wb.become(Transport::State::connected);
    wa.become(Transport::State::connected);
  }
  ~PlainPair() {
    a.reset();
    b.reset();
    alive.reset();
  }

  std::unique_ptr<SctpTransport> make(Wire& w, DtlsRole role) {
    SctpConfig sc;
    sc.role = role;
    std::weak_ptr<bool> weak = alive;
    auto* slot = role == DtlsRole::client ? &a : &b;
    sc.wake = [this, weak, slot] {
      loop.post([weak, slot] {
        if (weak.lock() && *slot) (*slot)->drain();
      });
    };
    return SctpTransport::create(&w, sc).value();
  }

  // A channel from a to b, once a has the peer's acknowledgement.
  std::uint16_t open(const std::string& label) {
    const std::uint16_t s = a->open_channel(channel(label)).value();
    EXPECT_TRUE(loop.run_until([&] { return a_open; }, std::chrono::seconds(20)));
    return s;
  }
  // Sends `message` from a and waits for b to have it: true when it arrived as sent.
  bool carry(std::uint16_t stream, const Bytes& message) {
    const std::size_t before = got.size();
    if (!a->send(stream, message, true)) return false;
    return loop.run_until([&] { return got.size() > before; }, std::chrono::seconds(20)) && got.back().data == message;
  }
};

TEST(SctpChecksum, MatchesTheKnownCrc32cValues) {
  // RFC 3720 appendix B.4 and the customary check value of "123456789".
  Bytes up(32), down(32);
  for (std::size_t i = 0; i < 32; ++i) {
    up[i] = static_cast<std::uint8_t>(i);
    down[i] = static_cast<std::uint8_t>(31 - i);
  }
  EXPECT_EQ(crc32c(Bytes(32, 0x00)), 0x8a9136aau);
  EXPECT_EQ(crc32c(Bytes(32, 0xff)), 0x62a8ab43u);
  EXPECT_EQ(crc32c(up), 0x46dd794eu);
  EXPECT_EQ(crc32c(down), 0x113fdb5cu);
  EXPECT_EQ(crc32c(text("123456789")), 0xe3069283u);

  // In an SCTP header the field counts as zero and the CRC goes out least significant byte first.
  Bytes packet = pattern(45, 3);
  store_sctp_checksum(packet);
  Bytes zeroed = packet;
  std::fill(zeroed.begin() + 8, zeroed.begin() + 12, 0);
  const std::uint32_t c = crc32c(zeroed);
  EXPECT_EQ(Bytes(packet.begin() + 8, packet.begin() + 12),
            (Bytes{static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c >> 16),
                   static_cast<std::uint8_t>(c >> 24)}));
  EXPECT_TRUE(sctp_checksum_ok(packet));
  for (std::size_t i : {std::size_t{0}, std::size_t{9}, std::size_t{44}}) {
    Bytes bad = packet;
    bad[i] ^= 0x01;
    EXPECT_FALSE(sctp_checksum_ok(bad)) << "byte " << i;
  }
  EXPECT_FALSE(sctp_checksum_ok(Bytes(11, 0)));
}

TEST(SctpChecksum, EveryPacketCarriesItAndADamagedOneIsDroppedAndResent) {
  PlainPair t;
  std::size_t checked = 0, bad = 0, data_packets = 0;
  for (Wire* w : {&t.wa, &t.wb}) {
    w->on_send = [&, w](Bytes& p) {
      ++checked;
      if (!sctp_checksum_ok(p)) ++bad;
      // One DATA packet in the middle of the message loses a payload bit: only the checksum shows it.
      if (w == &t.wa && p.size() > 1000 && ++data_packets == 5) p[p.size() - 3] ^= 0x10;
    };
  }
  EXPECT_TRUE(t.carry(t.open("lossless"), pattern(60000, 9)));
  EXPECT_GE(data_packets, 6u);
  EXPECT_GT(checked, data_packets);
  EXPECT_EQ(bad, 0u);
}

// Packets are as large as the size set allows, within the DTLS record limit, and never below the default; a size
// lowered on a running association holds for what is sent next.
TEST(SctpPacketSize, PacketsGrowToTheSizeSetWithinTheRecordLimit) {
  struct Case {
    std::size_t set;
    std::size_t kept;
  };
  for (const Case c : {Case{0, 1200}, Case{100, 1200}, Case{9000, 9000}, Case{100000, 16384}}) {
    SCOPED_TRACE(c.set);
    PlainPair t(c.set);
    EXPECT_EQ(t.a->packet_size(), c.kept);
    // The TSN of a's last DATA chunk and the cumulative TSN b last acknowledged: each the first chunk's type at byte
    // 12, after the common header, and its TSN at byte 16.
    std::size_t largest = 0;
    std::uint32_t last_data = 0, acked = 0;
    bool any_data = false;
    auto tsn = [](const Bytes& p) { return std::uint32_t{p[16]} << 24 | p[17] << 16 | p[18] << 8 | p[19]; };
    t.wa.on_send = [&](Bytes& p) {
      largest = std::max(largest, p.size());
      if (p.size() >= 20 && p[12] == 0) last_data = tsn(p), any_data = true;
    };
    t.wb.on_send = [&](Bytes& p) {
      if (p.size() >= 20 && p[12] == 3) acked = tsn(p);
    };
    const std::uint16_t s = t.open("sized");
    const Bytes message = pattern(60000, 5);
    EXPECT_TRUE(t.carry(s, message));
    EXPECT_LE(largest, c.kept);
    EXPECT_GT(largest, c.kept * 9 / 10);
    if (c.set != 9000) continue;

    // Lowered once the peer has acknowledged everything (its last acknowledgement may be delayed) and a has read
    // it: a piece still outstanding when the size falls would be sent again as it was.
    ASSERT_TRUE(any_data);
    ASSERT_TRUE(
        t.loop.run_until([&] { return static_cast<std::int32_t>(acked - last_data) >= 0; }, std::chrono::seconds(20)));
    bool read = false;
    t.loop.post([&] { read = true; });
    ASSERT_TRUE(t.loop.run_until([&] { return read; }, std::chrono::seconds(20)));
    t.a->set_packet_size(1200);
    largest = 0;
    EXPECT_TRUE(t.carry(s, message));
    EXPECT_LE(largest, 1200u);
  }
}

TEST(Dcep, OpenRoundTripsAndEveryTruncationIsRejected) {
  DataChannelOptions timed = channel("timed", false);
  timed.max_packet_life_ms = 1500;
  timed.protocol = "proto";
  const std::array<DataChannelOptions, 4> cases{channel("control"), channel("ptr", false, 0), timed, channel("")};
  for (const auto& o : cases) {
    const Bytes m = write_dcep_open(o).value();
    EXPECT_EQ(read_dcep_open(m).value().options, o) << o.label;
    for (std::size_t cut = 0; cut < m.size(); ++cut)
      EXPECT_FALSE(read_dcep_open(Packet(m).first(cut))) << o.label << " cut at " << cut;
    Bytes longer = m;
    longer.push_back(0);
    EXPECT_FALSE(read_dcep_open(longer)) << "trailing byte";
  }
}

TEST(Dcep, KnownBytesAndRejectedTypes) {
  // RFC 8832 section 5.1: type 0x03, unordered rexmit 0x81, priority 256, limit 0, label "ptr".
  const Bytes ptr{0x03, 0x81, 0x01, 0x00, 0, 0, 0, 0, 0, 3, 0, 0, 'p', 't', 'r'};
  EXPECT_EQ(write_dcep_open(channel("ptr", false, 0)).value(), ptr);
  EXPECT_TRUE(is_dcep_ack(write_dcep_ack()));
  EXPECT_FALSE(is_dcep_ack(ptr));
  const std::array<Bytes, 3> bad{
      Bytes{0x03, 0x03, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0},        // unknown channel type
      Bytes{0x04, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0},        // unknown message type
      Bytes{0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0xff, 0xff, 0, 0},  // label longer than the message
  };
  for (const auto& m : bad) EXPECT_FALSE(read_dcep_open(m));
}

}  // namespace
}  // namespace pontra::rtc
