#include "shell/config/signal_url.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/log_capture.hpp"

namespace pontra::config {
namespace {

using namespace std::chrono_literals;

TEST(SignalUrl, IsWssUrl) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"wss://signal.example.org/ws", true},
      {"WSS://signal.example.org", true},
      {"wSs://h:8443/ws?x#y", true},
      {"  wss://h/ws \n", true},
      {"wss://user@h", true},
      {"wss://", false},
      {"wss:///ws", false},
      {"wss://?q", false},
      {"ws://localhost", true},
      {"ws://localhost:8080/ws", true},
      {"ws://LOCALHOST:8080", true},
      {"ws://127.0.0.1/ws", true},
      {"ws://[::1]:9000/ws", true},
      {"WS://[::1]", true},
      {"ws://localhost.example.org", false},
      {"ws://127.0.0.2", false},
      {"ws://user@localhost", false},
      {"ws://localhost@evil.example", false},
      {"ws://signal.example.org/ws", false},
      {"ws://", false},
      {"https://signal.example.org", false},
      {"http://localhost", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_wss_url(c.url), c.accepted) << c.url;
}

// A TCP socket bound on a loopback address; listening answers connections, bound without listening refuses them.
class Endpoint {
 public:
  Endpoint(const char* ip, std::uint16_t port, bool listening)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)), listening_(listening) {
    if (fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    if (listening && ::listen(fd_, 4) != 0) throw std::runtime_error("listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Endpoint() { ::close(fd_); }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  std::uint16_t port() const { return port_; }
  // Whether a connection waits to be accepted, i.e. someone connected. A socket that does not listen is never
  // reached (poll reports it as hung up).
  bool was_reached() const {
    pollfd p{fd_, POLLIN, 0};
    return listening_ && ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  }

 private:
  int fd_;
  bool listening_;
  std::uint16_t port_ = 0;
};

struct ChooseCase {
  const char* name;
  bool primary_up;
  bool fallback_up;
  const char* expected;  // "primary" or "fallback"

  friend void PrintTo(const ChooseCase& c, std::ostream* os) { *os << c.name; }
};

class ChooseSignalUrl : public ::testing::TestWithParam<ChooseCase> {};

TEST_P(ChooseSignalUrl, PicksReachableBuiltInServer) {
  const ChooseCase& c = GetParam();
  test::LogCapture::get().take();
  Endpoint primary("127.0.0.1", 0, c.primary_up);
  Endpoint fallback("127.0.0.2", primary.port(), c.fallback_up);
  SignalChoice choice{"wss://127.0.0.1/ws", "wss://127.0.0.2/remote/ws", {primary.port(), 1s}};

  const std::string chosen = choose_signal_url(choice.primary, choice);
  EXPECT_EQ(chosen, std::string_view(c.expected) == "primary" ? choice.primary : choice.fallback);
  EXPECT_EQ(primary.was_reached(), c.primary_up);

  const auto records = test::LogCapture::get().take();
  if (chosen == choice.fallback) {
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::warn);
    EXPECT_EQ(records[0].target, "app");
    EXPECT_EQ(records[0].message, "127.0.0.1 nieosiągalne, łączę przez 127.0.0.2");
  } else {
    EXPECT_TRUE(records.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChooseSignalUrl,
                         ::testing::Values(ChooseCase{"PrimaryUp", true, false, "primary"},
                                           ChooseCase{"FallbackOnly", false, true, "fallback"},
                                           ChooseCase{"BothDown", false, false, "primary"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SignalUrl, OtherAddressesAreNeverProbed) {
  Endpoint server("127.0.0.1", 0, true);
  const SignalChoice choice{"wss://127.0.0.1/ws", "wss://127.0.0.2/remote/ws", {server.port(), 1s}};
  for (const char* configured : {"wss://127.0.0.1/ws/", "wss://127.0.0.1", "WSS://127.0.0.1/ws", "ws://localhost/ws"}) {
    EXPECT_EQ(choose_signal_url(configured, choice), configured);
    EXPECT_FALSE(server.was_reached()) << configured;
  }
}

TEST(SignalUrl, ProbeNeedsLowerCaseWssAndAHost) {
  Endpoint server("127.0.0.1", 0, true);
  const ProbeOptions options{server.port(), 1s};
  EXPECT_TRUE(probe_signal_host("wss://127.0.0.1/ws", options));
  Endpoint other("127.0.0.1", 0, true);
  const ProbeOptions other_options{other.port(), 1s};
  for (const char* url : {"WSS://127.0.0.1/ws", "ws://127.0.0.1/ws", "wss:///ws", "wss://127.0.0.1:1/ws"}) {
    EXPECT_FALSE(probe_signal_host(url, other_options)) << url;
  }
  EXPECT_FALSE(other.was_reached());
}

}  // namespace
}  // namespace pontra::config
