#include "engine/net_traversal/wol.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "engine/log/log.hpp"
#include "engine/util/text.hpp"

namespace pontra::net_traversal {
namespace {

constexpr std::string_view kWolTarget = "krv_core::wol";

std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

bool unicast_nonzero(std::span<const std::uint8_t> mac) {
  return (mac[0] & 1) == 0 && std::any_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b != 0; });
}

bool usable_network(const signal::PhysicalInterface& i) {
  const auto& a = i.ipv4;
  const bool zero = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
  return unicast_nonzero(i.mac) && !zero && a[0] != 127 && !(a[0] == 169 && a[1] == 254);
}

std::string dotted(const Ipv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

std::string errno_text(int err) { return std::system_category().message(err); }

}  // namespace

std::optional<MacAddr> parse_mac_addr(std::string_view text) {
  text = util::trim(text);
  MacAddr mac{};
  std::size_t piece = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ':' && text[i] != '-') continue;
    if (piece == mac.size() || i - start != 2) return std::nullopt;
    const auto hi = hex_digit(text[start]);
    const auto lo = hex_digit(text[start + 1]);
    if (!hi || !lo) return std::nullopt;
    mac[piece++] = static_cast<std::uint8_t>(*hi << 4 | *lo);
    start = i + 1;
  }
  if (piece != mac.size()) return std::nullopt;
  return mac;
}

std::array<std::uint8_t, kMagicPacketSize> magic_packet(const MacAddr& mac) {
  std::array<std::uint8_t, kMagicPacketSize> p{};
  std::fill(p.begin(), p.begin() + 6, 0xFF);
  for (std::size_t i = 0; i < 16; ++i) std::copy(mac.begin(), mac.end(), p.begin() + 6 + i * mac.size());
  return p;
}

Result<std::unique_ptr<WolUdpSocket>> WolUdpSocket::open() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text(errno), errno);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  const int on = 1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(errno_text(err), err);
  }
  return std::unique_ptr<WolUdpSocket>(new WolUdpSocket(fd));
}

WolUdpSocket::~WolUdpSocket() { ::close(fd_); }

Result<void> WolUdpSocket::send_to(const Ipv4& address, std::uint16_t port, std::span<const std::uint8_t> datagram) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  std::memcpy(&to.sin_addr, address.data(), 4);
  const auto sent =
      ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent < 0) return fail(errno_text(errno), errno);
  return {};
}

bool WolUdpSocket::broadcast_enabled() const {
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, &len) == 0 && on != 0;
}

std::uint32_t send_wake_on_lan(const std::vector<std::string>& texts, const WolParams& params) {
  std::vector<MacAddr> macs;
  for (const auto& t : texts) {
    auto mac = parse_mac_addr(t);
    if (mac && unicast_nonzero(*mac)) macs.push_back(*mac);
  }
  if (macs.empty()) return 0;

  std::vector<signal::PhysicalInterface> networks;
  if (params.interfaces) {
    for (auto& i : params.interfaces())
      if (usable_network(i)) networks.push_back(i);
  }

  Result<std::unique_ptr<WolSocket>> socket = fail("no socket");
  if (params.open_socket) socket = params.open_socket();
  if (!socket) {
    log::warn(kWolTarget, "wake-on-lan: gniazdo UDP: {}", socket.error().message);
    return 0;
  }

  std::vector<Ipv4> targets{params.limited_broadcast};
  for (const auto& n : networks) {
    if (n.prefix_len < 1 || n.prefix_len > 30) continue;
    const std::uint32_t host_bits = 0xFFFFFFFFu >> n.prefix_len;
    const std::uint32_t ip =
        std::uint32_t{n.ipv4[0]} << 24 | std::uint32_t{n.ipv4[1]} << 16 | std::uint32_t{n.ipv4[2]} << 8 | n.ipv4[3];
    const std::uint32_t b = ip | host_bits;
    const Ipv4 broadcast{static_cast<std::uint8_t>(b >> 24), static_cast<std::uint8_t>(b >> 16),
                         static_cast<std::uint8_t>(b >> 8), static_cast<std::uint8_t>(b)};
    if (std::find(targets.begin(), targets.end(), broadcast) == targets.end()) targets.push_back(broadcast);
  }

  std::uint32_t sent = 0;
  for (const auto& mac : macs) {
    const auto packet = magic_packet(mac);
    for (const auto& target : targets) {
      for (const auto port : params.ports) {
        auto r = (*socket)->send_to(target, port, packet);
        if (r) {
          ++sent;
        } else {
          log::debug(kWolTarget, "wake-on-lan: {}:{}: {}", dotted(target), port, r.error().message);
        }
      }
    }
  }
  log::info(kWolTarget, "wake-on-lan: {} adres(y) MAC, {} pakietow, sieci: {}", macs.size(), sent, networks.size());
  return sent;
}

}  // namespace pontra::net_traversal
