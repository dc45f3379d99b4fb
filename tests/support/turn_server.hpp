#pragma once

// Debian's coturn started for one test: listening on 127.0.0.1 (plain port for UDP and TCP, TLS port), relaying on
// 127.0.0.1, one long-term-credential user, a certificate from TestPki, every file in a temporary folder and no
// configuration file read. Stopped (and waited for) when the object goes.
//
// Peers that gather on every interface cannot use a relay on loopback: the ICE agent skips loopback interfaces and
// ties each of its sockets to its own interface, so nothing it sends reaches 127.0.0.1. Such tests give the
// server one of the machine's own addresses, where it listens too and relays.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace pontra::test {

class TurnServer {
 public:
  static constexpr const char* kUser = "pontra";
  static constexpr const char* kPassword = "test-secret";

  // False when the turnserver program is not installed.
  static bool available();
  // The first IPv4 address of this machine that is not loopback, or empty: where peers that gather on every
  // interface reach a relay without leaving the machine.
  static std::string machine_address();

  // Starts the server with the certificate and key of `pki` and waits until both ports accept connections.
  // `address`, when not loopback, is listened on as well and is the relayed addresses' IP.
  // Throws std::runtime_error when it cannot start.
  explicit TurnServer(const TestPki& pki, const std::string& address = "127.0.0.1");
  ~TurnServer();
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint16_t tls_port() const { return tls_port_; }
  // The server's log, for failure messages.
  std::string log() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
};

}  // namespace pontra::test
