#pragma once

// A local tunnel through which the ICE agent reaches its TURN servers over TCP and TLS. The agent speaks SOCKS5
// to it on 127.0.0.1; the tunnel connects only to the servers it was given, and for "turns:" servers it runs TLS
// itself and verifies the server's certificate chain and name against the trust anchors it was handed. (The ICE
// library's own TURN-over-TLS checks no certificate at all, so it is never used.) Reading along the server's
// replies, it also learns which relayed addresses came over which protocol.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/rtc/ice_candidate.hpp"
#include "engine/rtc/turn_watch.hpp"
#include "engine/util/result.hpp"

namespace pontra::rtc {

struct TunnelRoute {
  TransportAddress server;  // the address the agent asks for
  bool tls = false;
  std::string server_name;  // the name (or address) the certificate must carry
};

class TurnTunnel {
 public:
  struct Config {
    std::vector<TunnelRoute> routes;
    std::string trust_anchors_pem;  // the certificates TLS chains must end in
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    // Called on the tunnel's thread when a server cannot be reached or fails verification.
    std::function<void(const TunnelRoute&, const std::string&)> on_error;
  };

  static Result<std::unique_ptr<TurnTunnel>> start(Config config);
  ~TurnTunnel();
  TurnTunnel(const TurnTunnel&) = delete;
  TurnTunnel& operator=(const TurnTunnel&) = delete;

  std::uint16_t port() const;
  const std::string& username() const;
  const std::string& password() const;
  // `tcp` or `tls` for a relayed address whose allocation came through the tunnel; none otherwise.
  std::optional<RelayProtocol> relay_protocol_of(const TransportAddress& relayed) const;

  struct Impl;

 private:
  explicit TurnTunnel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pontra::rtc
