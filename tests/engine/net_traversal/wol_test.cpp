#include "engine/net_traversal/wol.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace pontra::net_traversal {
namespace {

constexpr MacAddr kMac{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

TEST(ParseMacAddr, SixTwoDigitHexPiecesWithEitherSeparator) {
  const struct {
    const char* text;
    std::optional<MacAddr> mac;
  } cases[] = {
      {"aa:bb:cc:dd:ee:ff", kMac},
      {"AA-BB-CC-DD-EE-FF", kMac},
      {"aa:bb-cc:dd-ee:ff", kMac},
      {"  aa:bb:cc:dd:ee:ff  ", kMac},
      {"aa:bb:cc:dd:ee:ff\n", kMac},
      {"00:01:02:0A:0b:F0", MacAddr{0x00, 0x01, 0x02, 0x0a, 0x0b, 0xf0}},
      {"aa:bb:cc:dd:ee", std::nullopt},
      {"aa:bb:cc:dd:ee:ff:", std::nullopt},
      {"aa:bb:cc:dd:ee:ff:00", std::nullopt},
      {"a:bb:cc:dd:ee:ff", std::nullopt},
      {"aaa:bb:cc:dd:ee:ff", std::nullopt},
      {"aabb.ccdd.eeff", std::nullopt},
      {"aabbccddeeff", std::nullopt},
      {"gg:bb:cc:dd:ee:ff", std::nullopt},
      {"aa::bb:cc:dd:ee", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mac_addr(c.text), c.mac) << c.text;
}

struct Sent {
  std::string to;
  std::vector<std::uint8_t> data;
};

// The interfaces and the socket injected: nothing leaves the process.
struct WolBench {
  std::vector<signal::PhysicalInterface> interfaces;
  std::vector<Sent> sent;
  bool open_fails = false;

  class Recorder final : public WolSocket {
   public:
    explicit Recorder(std::vector<Sent>& out) : out_(out) {}
    Result<void> send_to(const Ipv4& a, std::uint16_t port, std::span<const std::uint8_t> d) override {
      out_.push_back({fmt::format("{}.{}.{}.{}:{}", a[0], a[1], a[2], a[3], port), {d.begin(), d.end()}});
      return {};
    }

   private:
    std::vector<Sent>& out_;
  };

  WolParams params() {
    WolParams p;
    p.interfaces = [this] { return interfaces; };
    p.open_socket = [this]() -> Result<std::unique_ptr<WolSocket>> {
      if (open_fails) return fail("Permission denied", 13);
      return std::unique_ptr<WolSocket>(std::make_unique<Recorder>(sent));
    };
    return p;
  }
  std::uint32_t wake(const std::vector<std::string>& macs) { return send_wake_on_lan(macs, params()); }
  std::vector<std::string> targets() const {
    std::vector<std::string> v;
    for (const auto& s : sent) v.push_back(s.to);
    return v;
  }
};

signal::PhysicalInterface net(std::array<std::uint8_t, 4> ip, std::uint8_t prefix,
                              MacAddr mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}) {
  return signal::PhysicalInterface{ip, mac, prefix};
}

TEST(SendWakeOnLan, OneMacOnOneNetworkGoesToBothBroadcastsOnBothPorts) {
  WolBench b;
  b.interfaces = {net({192, 168, 1, 20}, 24)};
  EXPECT_EQ(b.wake({"aa:bb:cc:dd:ee:ff"}), 4u);
  EXPECT_EQ(b.targets(),
            (std::vector<std::string>{"255.255.255.255:9", "255.255.255.255:7", "192.168.1.255:9", "192.168.1.255:7"}));
  const auto packet = magic_packet(kMac);
  for (const auto& s : b.sent) EXPECT_EQ(s.data, std::vector<std::uint8_t>(packet.begin(), packet.end()));
  ASSERT_EQ(packet.size(), 102u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(packet[i], 0xFF);
  for (int r = 0; r < 16; ++r) EXPECT_TRUE(std::equal(kMac.begin(), kMac.end(), packet.begin() + 6 + r * 6)) << r;
}

TEST(SendWakeOnLan, WhichNetworksAddADirectedBroadcast) {
  const struct {
    const char* what;
    std::vector<signal::PhysicalInterface> interfaces;
    std::vector<std::string> extra;  // beyond 255.255.255.255, port 9 only
  } cases[] = {
      {"a /8", {net({10, 1, 2, 3}, 8)}, {"10.255.255.255"}},
      {"a /30", {net({10, 1, 2, 5}, 30)}, {"10.1.2.7"}},
      {"/31 and /32 and /0", {net({10, 1, 2, 3}, 31), net({10, 1, 2, 4}, 32), net({10, 1, 2, 5}, 0)}, {}},
      {"link-local, loopback, 0.0.0.0", {net({169, 254, 1, 1}, 16), net({127, 0, 0, 1}, 8), net({0, 0, 0, 0}, 8)}, {}},
      {"no or a group hardware address",
       {net({10, 1, 2, 3}, 8, MacAddr{}), net({10, 2, 2, 3}, 16, MacAddr{0x01, 0x00, 0x5e, 0, 0, 1})},
       {}},
      {"one subnet on two interfaces",
       {net({192, 168, 1, 20}, 24), net({192, 168, 1, 21}, 24, {0x02, 0, 0, 0, 0, 9})},
       {"192.168.1.255"}},
      {"two networks", {net({10, 1, 2, 3}, 8), net({172, 16, 0, 1}, 12)}, {"10.255.255.255", "172.31.255.255"}},
  };
  for (const auto& c : cases) {
    WolBench b;
    b.interfaces = c.interfaces;
    b.wake({"aa:bb:cc:dd:ee:ff"});
    std::vector<std::string> expected{"255.255.255.255:9", "255.255.255.255:7"};
    for (const auto& e : c.extra) {
      expected.push_back(e + ":9");
      expected.push_back(e + ":7");
    }
    EXPECT_EQ(b.targets(), expected) << c.what;
  }
}

TEST(SendWakeOnLan, UnusableMacsAreDroppedAndTheLineCountsWhatWasSent) {
  pontra::test::LogCapture::get().take();
  WolBench b;
  b.interfaces = {net({192, 168, 1, 20}, 24)};
  EXPECT_EQ(b.wake({"00:00:00:00:00:00", "ff:ff:ff:ff:ff:ff", "01:00:5e:00:00:01", "nonsense"}), 0u);
  EXPECT_TRUE(b.sent.empty());
  EXPECT_EQ(b.wake({"aa:bb:cc:dd:ee:ff", "02:00:00:00:00:01", "01:00:5e:00:00:01", "AA-BB-CC-00-00-02"}), 12u);
  std::vector<std::string> lines;
  for (auto& r : pontra::test::LogCapture::get().take())
    if (r.message.starts_with("wake-on-lan")) lines.push_back(r.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"wake-on-lan: 3 adres(y) MAC, 12 pakietow, sieci: 1"}));
  EXPECT_EQ(b.sent.at(4).data.at(6), 0x02) << "the packets follow the order of the MACs";
}

TEST(SendWakeOnLan, ASocketThatCannotOpenSendsNothing) {
  pontra::test::LogCapture::get().take();
  WolBench b;
  b.open_fails = true;
  EXPECT_EQ(b.wake({"aa:bb:cc:dd:ee:ff"}), 0u);
  bool warned = false;
  for (auto& r : pontra::test::LogCapture::get().take())
    warned |= r.level == log::Level::warn && r.message == "wake-on-lan: gniazdo UDP: Permission denied";
  EXPECT_TRUE(warned);
}

TEST(WolUdpSocket, TheRealSocketBroadcastsAndDeliversThe102Bytes) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::udp::socket port9(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket port7(io, {asio::ip::make_address("127.0.0.1"), 0});

  auto socket = WolUdpSocket::open();
  ASSERT_TRUE(socket) << socket.error().message;
  EXPECT_TRUE((*socket)->broadcast_enabled());
  socket->reset();

  WolParams p;
  p.interfaces = [] { return std::vector<signal::PhysicalInterface>{}; };  // only the limited target, on loopback
  p.limited_broadcast = {127, 0, 0, 1};
  p.ports = {port9.local_endpoint().port(), port7.local_endpoint().port()};
  EXPECT_EQ(send_wake_on_lan({"aa:bb:cc:dd:ee:ff"}, p), 2u);

  const auto packet = magic_packet(kMac);
  for (auto* s : {&port9, &port7}) {
    std::array<std::uint8_t, 200> buf{};
    const std::size_t n = s->receive(asio::buffer(buf));
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n),
              std::vector<std::uint8_t>(packet.begin(), packet.end()));
  }
}

}  // namespace
}  // namespace pontra::net_traversal
