// The tunnel's two stream readers, ground at every split of their input: the SOCKS5 handshake the ICE agent
// sends, and the TURN server's replies that reveal the relayed address.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>

#include "engine/rtc/socks5.hpp"
#include "engine/rtc/turn_watch.hpp"

namespace pontra::rtc {
namespace {

Bytes greeting(std::initializer_list<std::uint8_t> methods) {
  Bytes b{5, static_cast<std::uint8_t>(methods.size())};
  b.insert(b.end(), methods);
  return b;
}

Bytes auth(const std::string& user, const std::string& pass) {
  Bytes b{1, static_cast<std::uint8_t>(user.size())};
  b.insert(b.end(), user.begin(), user.end());
  b.push_back(static_cast<std::uint8_t>(pass.size()));
  b.insert(b.end(), pass.begin(), pass.end());
  return b;
}

Bytes connect_ipv4(std::array<std::uint8_t, 4> ip, std::uint16_t port, std::uint8_t cmd = 1) {
  Bytes b{
      5, cmd, 0, 1, ip[0], ip[1], ip[2], ip[3], static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Outcome {
  Socks5Handshake::Status status;
  Bytes reply;
  Socks5Handshake::Target target;
  Bytes leftover;
};

Outcome run_split(const Bytes& input, std::size_t split) {
  Socks5Handshake hs("user", "secret");
  Outcome o{Socks5Handshake::Status::need_more, {}, {}, {}};
  const std::span<const std::uint8_t> all(input);
  o.status = hs.feed(all.subspan(0, split), o.reply);
  const bool rest_fed = o.status == Socks5Handshake::Status::need_more;
  if (rest_fed) o.status = hs.feed(all.subspan(split), o.reply);
  o.target = hs.target();
  o.leftover = hs.leftover();
  // Bytes read after the request went straight to the server.
  if (!rest_fed) o.leftover.insert(o.leftover.end(), all.begin() + static_cast<std::ptrdiff_t>(split), all.end());
  return o;
}

TEST(Socks5Handshake, ConnectSurvivesEverySplit) {
  const Bytes input = cat({greeting({0, 2}), auth("user", "secret"), connect_ipv4({127, 0, 0, 1}, 3478), {0xAA}});
  for (std::size_t split = 0; split <= input.size(); ++split) {
    const Outcome o = run_split(input, split);
    ASSERT_EQ(o.status, Socks5Handshake::Status::connect) << "split " << split;
    EXPECT_EQ(o.reply, (Bytes{5, 2, 1, 0})) << "split " << split;
    EXPECT_EQ(o.target.host, "127.0.0.1");
    EXPECT_EQ(o.target.port, 3478);
    EXPECT_EQ(o.leftover, Bytes{0xAA}) << "split " << split;  // early data is kept for the server
  }
}

TEST(Socks5Handshake, NameAndIpv6Targets) {
  Bytes name_req{5, 1, 0, 3, 11};
  const std::string host = "example.org";
  name_req.insert(name_req.end(), host.begin(), host.end());
  name_req.insert(name_req.end(), {0x14, 0xe5});
  Bytes v6_req{5, 1, 0, 4};
  std::array<std::uint8_t, 16> v6{};
  inet_pton(AF_INET6, "2001:db8::7", v6.data());
  v6_req.insert(v6_req.end(), v6.begin(), v6.end());
  v6_req.insert(v6_req.end(), {0x0d, 0x96});
  struct Case {
    Bytes request;
    std::string host;
    std::uint16_t port;
  };
  for (const auto& c : std::to_array<Case>({{name_req, "example.org", 5349}, {v6_req, "2001:db8::7", 3478}})) {
    const Bytes input = cat({greeting({2}), auth("user", "secret"), c.request});
    for (std::size_t split = 0; split <= input.size(); ++split) {
      const Outcome o = run_split(input, split);
      ASSERT_EQ(o.status, Socks5Handshake::Status::connect) << c.host << " split " << split;
      EXPECT_EQ(o.target.host, c.host);
      EXPECT_EQ(o.target.port, c.port);
    }
  }
}

TEST(Socks5Handshake, RefusalsAtEverySplit) {
  struct Case {
    const char* what;
    Bytes input;
    Bytes reply;  // what the client is told before the tunnel hangs up
  };
  const auto cases = std::to_array<Case>({
      {"no password method", cat({greeting({0})}), {5, 0xff}},
      {"wrong password", cat({greeting({2}), auth("user", "secreT")}), {5, 2, 1, 1}},
      {"wrong user", cat({greeting({2}), auth("usr", "secret")}), {5, 2, 1, 1}},
      {"empty password", cat({greeting({2}), auth("user", "")}), {5, 2, 1, 1}},
      {"bind instead of connect",
       cat({greeting({2}), auth("user", "secret"), connect_ipv4({1, 2, 3, 4}, 80, 2)}),
       {5, 2, 1, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"SOCKS4", Bytes{4, 1, 0, 80, 1, 2, 3, 4, 0}, {}},
      {"no methods", Bytes{5, 0}, {}},
      {"bad auth version", cat({greeting({2}), Bytes{5, 4}}), {5, 2}},
      {"unknown address type", cat({greeting({2}), auth("user", "secret"), Bytes{5, 1, 0, 9, 0, 0}}), {5, 2, 1, 0}},
      {"empty name", cat({greeting({2}), auth("user", "secret"), Bytes{5, 1, 0, 3, 0, 0, 80}}), {5, 2, 1, 0}},
  });
  for (const auto& c : cases) {
    for (std::size_t split = 0; split <= c.input.size(); ++split) {
      const Outcome o = run_split(c.input, split);
      EXPECT_EQ(o.status, Socks5Handshake::Status::failed) << c.what << " split " << split;
      EXPECT_EQ(o.reply, c.reply) << c.what << " split " << split;
    }
  }
}

// A STUN message: type, attributes, and a transaction ID of 0x01..0x0c.
Bytes stun(std::uint16_t type, const Bytes& attrs) {
  Bytes m{static_cast<std::uint8_t>(type >> 8),
          static_cast<std::uint8_t>(type),
          static_cast<std::uint8_t>(attrs.size() >> 8),
          static_cast<std::uint8_t>(attrs.size()),
          0x21,
          0x12,
          0xA4,
          0x42};
  for (std::uint8_t i = 1; i <= 12; ++i) m.push_back(i);
  m.insert(m.end(), attrs.begin(), attrs.end());
  return m;
}

Bytes xor_address(std::uint16_t attr, const char* ip, std::uint16_t port) {
  std::array<std::uint8_t, 16> key{0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::array<std::uint8_t, 16> raw{};
  const bool v6 = std::string(ip).find(':') != std::string::npos;
  inet_pton(v6 ? AF_INET6 : AF_INET, ip, raw.data());
  const std::size_t n = v6 ? 16 : 4;
  const std::uint16_t xport = port ^ 0x2112;
  Bytes a{static_cast<std::uint8_t>(attr >> 8),
          static_cast<std::uint8_t>(attr),
          0,
          static_cast<std::uint8_t>(4 + n),
          0,
          static_cast<std::uint8_t>(v6 ? 2 : 1),
          static_cast<std::uint8_t>(xport >> 8),
          static_cast<std::uint8_t>(xport)};
  for (std::size_t i = 0; i < n; ++i) a.push_back(raw[i] ^ key[i]);
  return a;
}

TEST(TurnAllocationWatch, FindsRelayedAddressAtEverySplit) {
  const Bytes software{0x80, 0x22, 0, 5, 'c', 'o', 't', 'u', 'r', 0, 0, 0};  // padded attribute before ours
  struct Case {
    const char* what;
    Bytes stream;
    std::optional<TransportAddress> want;
  };
  const auto cases = std::to_array<Case>({
      {"after a 401 and channel data",
       cat({stun(0x0113, software), Bytes{0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0},
            stun(0x0103,
                 cat({software, xor_address(0x0020, "203.0.113.9", 4000), xor_address(0x0016, "127.0.0.1", 49200)}))}),
       TransportAddress{"127.0.0.1", 49200}},
      {"IPv6", stun(0x0103, xor_address(0x0016, "2001:db8::5", 61000)), TransportAddress{"2001:db8::5", 61000}},
      {"mapped address only", stun(0x0103, xor_address(0x0020, "198.51.100.1", 1234)), std::nullopt},
      {"other method", stun(0x0104, xor_address(0x0016, "127.0.0.1", 5000)), std::nullopt},
      {"not TURN", cat({Bytes{0x90, 0, 0, 0}, stun(0x0103, xor_address(0x0016, "127.0.0.1", 5000))}), std::nullopt},
  });
  for (const auto& c : cases) {
    for (std::size_t split = 0; split <= c.stream.size(); ++split) {
      TurnAllocationWatch w;
      const std::span<const std::uint8_t> all(c.stream);
      w.feed(all.subspan(0, split));
      w.feed(all.subspan(split));
      EXPECT_EQ(w.relayed(), c.want) << c.what << " split " << split;
    }
  }
}

}  // namespace
}  // namespace pontra::rtc
