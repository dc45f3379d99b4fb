#pragma once

// The server side of a SOCKS5 CONNECT handshake with user name and password (RFC 1928, RFC 1929), I/O-free.
// The ICE agent reaches TURN servers over TCP and TLS through a local tunnel that speaks this, so the tunnel can
// verify TLS itself; the password keeps other local programs from using the tunnel.

#include <cstdint>
#include <span>
#include <string>

#include "engine/rtc/transport.hpp"

namespace pontra::rtc {

class Socks5Handshake {
 public:
  enum class Status { need_more, connect, failed };
  struct Target {
    std::string host;  // an address literal or a name
    std::uint16_t port = 0;
  };

  Socks5Handshake(std::string username, std::string password);

  // Consumes client bytes; `reply` receives what to send back. At `connect` the caller connects to target() and
  // sends connect_reply(); bytes after the request are in leftover().
  Status feed(std::span<const std::uint8_t> data, Bytes& reply);

  const Target& target() const { return target_; }
  Bytes& leftover() { return buf_; }
  static Bytes connect_reply(bool ok);

 private:
  enum class Phase { greeting, auth, request, done };
  Status step(Bytes& reply);

  std::string username_, password_;
  Phase phase_ = Phase::greeting;
  Bytes buf_;
  Target target_;
};

}  // namespace pontra::rtc
