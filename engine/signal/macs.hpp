#pragma once

// The hardware addresses the host announces in its registration, so that another device of the account can
// wake it over the local network.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pontra::signal {

inline constexpr std::size_t kMaxRegisterMacs = 8;

// One IPv4 address of a physical network interface.
struct PhysicalInterface {
  std::array<std::uint8_t, 4> ipv4{};  // network order
  std::array<std::uint8_t, 6> mac{};
  std::uint8_t prefix_len = 32;  // one bits of the netmask; 32 when the interface reports none
  bool operator==(const PhysicalInterface&) const = default;
};

// One entry of the operating system's interface address list, reduced to what the walk needs.
struct InterfaceEntry {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::optional<std::array<std::uint8_t, 4>> ipv4;
  std::optional<std::uint8_t> prefix_len;         // with `ipv4`, when a netmask is given
  std::optional<std::vector<std::uint8_t>> link;  // the hardware address of a link-layer entry
};

// The walk over an interface list: IPv4 addresses of interfaces that are up, not loopback and have a 6-byte
// hardware address and a device (`has_device(name)`, so virtual links, bridges and tunnels are left out); a later
// link-layer entry of the same name replaces an earlier one. In the order of the IPv4 entries.
std::vector<PhysicalInterface> physical_interfaces(const std::vector<InterfaceEntry>& entries,
                                                   const std::function<bool(const std::string&)>& has_device);

// The same over the system's list, with "/sys/class/net/<name>/device" as the device test; empty when the list
// cannot be read.
std::vector<PhysicalInterface> physical_mac_addresses();

// The announced texts ("0a:1b:2c:3d:4e:5f") of `interfaces`: unicast, non-zero MACs of interfaces with a usable
// IPv4 address (not 0.0.0.0, 127/8 or 169.254/16), each once, at most eight, in order of first appearance.
std::vector<std::string> register_macs(const std::vector<PhysicalInterface>& interfaces);
// Of this machine.
std::vector<std::string> register_macs();

}  // namespace pontra::signal
