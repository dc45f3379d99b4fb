#include "support/turn_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/net_traversal/vpn.hpp"

extern char** environ;

namespace pontra::test {
namespace {

constexpr const char* kProgram = "/usr/bin/turnserver";

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool bindable(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  const auto a = loopback(port);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A loopback port the system has just handed out and that is free for both TCP and UDP.
std::uint16_t free_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    auto a = loopback(0);
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    ::close(fd);
    if (port != 0 && bindable(SOCK_DGRAM, port) && bindable(SOCK_STREAM, port)) return port;
  }
  throw std::runtime_error("TURN test server: no free port");
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const auto a = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A STUN binding request to the UDP port is answered. The TCP listeners open before the UDP ones, and a request
// that arrives before them draws an ICMP refusal, which a relay probe rightly takes as a dead relay.
bool answers_udp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  timeval wait{0, 100'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const auto a = loopback(port);
  unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 'p', 'o',
                               'n',  't',  'r',  'a',  'r',  'e',  'a',  'd',  'y', '!'};
  unsigned char reply[512];
  bool ok = false;
  if (::sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) == sizeof request) {
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    ok = n >= 20 && reply[0] == 0x01 && reply[1] == 0x01;
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool TurnServer::available() { return ::access(kProgram, X_OK) == 0; }

std::string TurnServer::machine_address() {
  const auto interfaces = net_traversal::system_vpn_sources().interfaces();
  if (!interfaces) return {};
  for (const auto& i : *interfaces)
    if (i.addr[0] != 127) return fmt::format("{}.{}.{}.{}", i.addr[0], i.addr[1], i.addr[2], i.addr[3]);
  return {};
}

TurnServer::TurnServer(const TestPki& pki, const std::string& address) {
  const auto [cert, key] = pki.write(dir_.path());
  port_ = free_port();
  do {
    tls_port_ = free_port();
  } while (tls_port_ == port_);
  std::vector<std::string> args = {
      kProgram,
      "-n",  // no configuration file
      "--listening-ip=127.0.0.1",
      "--relay-ip=" + address,
      "--listening-port=" + std::to_string(port_),
      "--tls-listening-port=" + std::to_string(tls_port_),
      "--allow-loopback-peers",  // both peers of the test are on loopback
      "--no-multicast-peers",
      "--lt-cred-mech",
      std::string("--user=") + kUser + ":" + kPassword,
      "--realm=pontra.test",
      "--cert=" + cert.string(),
      "--pkey=" + key.string(),
      "--no-dtls",
      "--no-tlsv1",
      "--no-tlsv1_1",
      "--no-cli",
      "--no-rfc5780",
      "--no-software-attribute",
      "--no-stdout-log",
      "--simple-log",
      "--log-file=" + (dir_ / "turn.log").string(),
      "--pidfile=" + (dir_ / "turn.pid").string(),
      "--db=" + (dir_ / "turndb").string(),
  };
  if (address != "127.0.0.1") args.insert(args.begin() + 3, "--listening-ip=" + address);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Its own output (probes of protocols the kernel lacks) goes to a file beside the log.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (dir_ / "turn.out").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int spawned = ::posix_spawn(&pid_, kProgram, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("TURN test server: cannot start turnserver");
  }
  // Waiting for a child process to open its ports, bounded; no timer of the code under test is involved.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(accepts(port_) && accepts(tls_port_) && answers_udp(port_))) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("TURN test server exited: " + log());
    }
    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("TURN test server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TurnServer::~TurnServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string TurnServer::log() const {
  std::ifstream in(dir_ / "turn.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace pontra::test
