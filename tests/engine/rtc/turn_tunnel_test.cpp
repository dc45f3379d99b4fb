// The TURN tunnel's TLS leg against a local TLS server with a test authority: the server's certificate must carry
// the name the route gives, and a route without a name is never connected unchecked.

#include "engine/rtc/turn_tunnel.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/https_server.hpp"
#include "support/test_pki.hpp"

namespace pontra::rtc {
namespace {

using pontra::test::HttpsServer;
using pontra::test::TestPki;

const TestPki& pki() {
  static const TestPki p = TestPki::create({"127.0.0.1"}, {"localhost"});
  return p;
}

bool send_all(int fd, const std::vector<std::uint8_t>& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::vector<std::uint8_t> recv_exactly(int fd, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Asks the tunnel, as the ICE agent would over SOCKS5 with its user name and password, for 127.0.0.1:`port`;
// gives the reply code of the CONNECT request (0 connected), or -1 when the handshake broke off.
int socks_connect(const TurnTunnel& tunnel, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(tunnel.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int code = -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && send_all(fd, {5, 1, 2}) &&
      recv_exactly(fd, 2) == std::vector<std::uint8_t>{5, 2}) {
    std::vector<std::uint8_t> auth{1, static_cast<std::uint8_t>(tunnel.username().size())};
    auth.insert(auth.end(), tunnel.username().begin(), tunnel.username().end());
    auth.push_back(static_cast<std::uint8_t>(tunnel.password().size()));
    auth.insert(auth.end(), tunnel.password().begin(), tunnel.password().end());
    if (send_all(fd, auth) && recv_exactly(fd, 2) == std::vector<std::uint8_t>{1, 0} &&
        send_all(fd, {5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8),
                      static_cast<std::uint8_t>(port & 0xff)})) {
      const auto reply = recv_exactly(fd, 10);
      if (reply.size() == 10) code = reply[1];
    }
  }
  ::close(fd);
  return code;
}

TEST(TurnTunnelTls, TheServerMustCarryTheRoutesNameAndAnEmptyNameIsRefused) {
  HttpsServer server(pki(), [](const HttpsServer::Request&) { return HttpsServer::Reply{}; });
  struct Case {
    const char* what;
    std::string name;
    bool connects;
    const char* error;  // the reported reason, when it is known exactly
  };
  const Case cases[] = {
      {"the certificate's DNS name", "localhost", true, nullptr},
      {"the certificate's address", "127.0.0.1", true, nullptr},
      {"no name at all", "", false, "TLS: brak nazwy serwera do sprawdzenia certyfikatu"},
      {"a name with a NUL inside", std::string("localhost\0.evil", 15), false,
       "TLS: nie mozna ustawic nazwy serwera do sprawdzenia certyfikatu"},
      {"another name", "relay.example", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex mu;
    std::vector<std::string> errors;
    TurnTunnel::Config config;
    config.routes.push_back(TunnelRoute{TransportAddress{"127.0.0.1", server.port()}, true, c.name});
    config.trust_anchors_pem = pki().ca_pem;
    config.on_error = [&](const TunnelRoute&, const std::string& why) {
      std::lock_guard lock(mu);
      errors.push_back(why);
    };
    auto tunnel = TurnTunnel::start(std::move(config));
    ASSERT_TRUE(tunnel) << tunnel.error().message;
    EXPECT_EQ(socks_connect(**tunnel, server.port()), c.connects ? 0 : 5);
    tunnel->reset();  // joins the tunnel's thread: every report has been made
    if (c.connects) {
      EXPECT_TRUE(errors.empty()) << errors.front();
    } else {
      ASSERT_EQ(errors.size(), 1u);
      if (c.error != nullptr) {
        EXPECT_EQ(errors[0], c.error);
      }
    }
  }
}

}  // namespace
}  // namespace pontra::rtc
