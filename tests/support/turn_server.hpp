#pragma once

// Debian's coturn started for one test: listening on 127.0.0.1 only (plain port for UDP and TCP, TLS port),
// relaying on 127.0.0.1, one long-term-credential user, a certificate from TestPki, every file in a temporary
// folder and no configuration file read. Stopped (and waited for) when the object goes.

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

  // Starts the server with the certificate and key of `pki` and waits until both ports accept connections.
  // Throws std::runtime_error when it cannot start.
  explicit TurnServer(const TestPki& pki);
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
