#pragma once

// Whether this computer reaches the internet through a VPN: the interface that carries the default IPv4 route,
// judged by its kernel device type and its name. Sends no packet; blocks on socket calls and small file reads, so
// callers run it on the blocking pool.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pontra::net_traversal {

using Ipv4 = std::array<std::uint8_t, 4>;

// One IPv4 address of one interface. `desc` is a descriptive adapter name (always empty here); `tunnel` is set when
// the kernel marks the interface as a TUN/TAP or WireGuard device.
struct IfaceEntry {
  Ipv4 addr{};
  std::string name;
  std::string desc;
  bool tunnel = false;
};

// True for a tunnel device, a name with a VPN prefix ("wg", "tun", "zt", ...) or a VPN word in name or description.
bool vpn_name_match(const IfaceEntry& entry);

// One IPv4 address of an interface as the system lists it.
struct IfaceAddr {
  std::string name;
  Ipv4 addr{};
};

// What the detection reads: the local address of the default IPv4 route (none: no route), the interface
// addresses in the system's order (none: listing failed) and the folder holding one directory per interface.
struct VpnSources {
  std::function<std::optional<Ipv4>()> route_source;
  std::function<std::optional<std::vector<IfaceAddr>>()> interfaces;
  std::filesystem::path sysfs_net = "/sys/class/net";
};

// The system's sources: a UDP socket connected towards a public DNS address (nothing is sent), getifaddrs and
// "/sys/class/net".
VpnSources system_vpn_sources();

// The name of the VPN interface that carries the default IPv4 route, or none.
std::optional<std::string> detect_vpn(const VpnSources& sources);
std::optional<std::string> detect_vpn();

}  // namespace pontra::net_traversal
