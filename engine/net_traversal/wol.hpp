#pragma once

// Wake-on-LAN: the magic packet for each MAC address, sent to the limited broadcast and to the directed broadcast of
// every usable local IPv4 network, on UDP port 9 and then 7. Blocking socket calls: run it on the blocking pool.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/signal/macs.hpp"
#include "engine/util/result.hpp"

namespace pontra::net_traversal {

using MacAddr = std::array<std::uint8_t, 6>;
using Ipv4 = std::array<std::uint8_t, 4>;

inline constexpr std::size_t kMagicPacketSize = 102;

// Six two-digit hex pieces separated by ':' or '-' (mixed too), white space at the ends ignored.
std::optional<MacAddr> parse_mac_addr(std::string_view text);
// Six bytes 0xFF, then `mac` sixteen times.
std::array<std::uint8_t, kMagicPacketSize> magic_packet(const MacAddr& mac);

// The socket the packets leave through.
class WolSocket {
 public:
  virtual ~WolSocket() = default;
  virtual Result<void> send_to(const Ipv4& address, std::uint16_t port, std::span<const std::uint8_t> datagram) = 0;
};

// A UDP socket bound to 0.0.0.0 port 0 with SO_BROADCAST on.
class WolUdpSocket final : public WolSocket {
 public:
  static Result<std::unique_ptr<WolUdpSocket>> open();
  ~WolUdpSocket() override;
  WolUdpSocket(const WolUdpSocket&) = delete;
  WolUdpSocket& operator=(const WolUdpSocket&) = delete;

  Result<void> send_to(const Ipv4& address, std::uint16_t port, std::span<const std::uint8_t> datagram) override;
  bool broadcast_enabled() const;

 private:
  explicit WolUdpSocket(int fd) : fd_(fd) {}
  int fd_;
};

// Where the packets go and how; the defaults are the production values.
struct WolParams {
  std::function<std::vector<signal::PhysicalInterface>()> interfaces = [] { return signal::physical_mac_addresses(); };
  std::function<Result<std::unique_ptr<WolSocket>>()> open_socket = []() -> Result<std::unique_ptr<WolSocket>> {
    auto s = WolUdpSocket::open();
    if (!s) return fail(std::move(s).error());
    return std::unique_ptr<WolSocket>(std::move(*s));
  };
  Ipv4 limited_broadcast{255, 255, 255, 255};
  std::array<std::uint16_t, 2> ports{9, 7};
};

// Sends the packets for every usable MAC text (unicast, not all zero) and gives the number of datagrams sent.
std::uint32_t send_wake_on_lan(const std::vector<std::string>& macs, const WolParams& params = {});

}  // namespace pontra::net_traversal
