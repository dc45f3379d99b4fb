#include "engine/signal/macs.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <system_error>

namespace pontra::signal {

std::vector<PhysicalInterface> physical_interfaces(const std::vector<InterfaceEntry>& entries,
                                                   const std::function<bool(const std::string&)>& has_device) {
  struct V4 {
    const std::string* name;
    std::array<std::uint8_t, 4> addr;
    std::uint8_t prefix;
  };
  std::vector<V4> v4;
  std::map<std::string, std::array<std::uint8_t, 6>, std::less<>> macs;
  for (const InterfaceEntry& e : entries) {
    if (!e.up || e.loopback) continue;
    if (e.ipv4) v4.push_back(V4{&e.name, *e.ipv4, e.prefix_len.value_or(32)});
    if (e.link && e.link->size() == 6 && has_device(e.name)) {
      std::array<std::uint8_t, 6> mac{};
      std::copy(e.link->begin(), e.link->end(), mac.begin());
      macs.insert_or_assign(e.name, mac);
    }
  }
  std::vector<PhysicalInterface> out;
  for (const V4& a : v4) {
    auto it = macs.find(*a.name);
    if (it != macs.end()) out.push_back(PhysicalInterface{a.addr, it->second, a.prefix});
  }
  return out;
}

std::vector<PhysicalInterface> physical_mac_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<InterfaceEntry> entries;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // Entries without an address are skipped, as are those of interfaces that are down or loopback.
    if (i->ifa_addr == nullptr || i->ifa_name == nullptr) continue;
    InterfaceEntry e;
    e.name = i->ifa_name;
    e.up = (i->ifa_flags & IFF_UP) != 0;
    e.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    if (i->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin{};
      std::memcpy(&sin, i->ifa_addr, sizeof sin);
      std::array<std::uint8_t, 4> addr{};
      std::memcpy(addr.data(), &sin.sin_addr, 4);
      e.ipv4 = addr;
      if (i->ifa_netmask != nullptr) {
        sockaddr_in mask{};
        std::memcpy(&mask, i->ifa_netmask, sizeof mask);
        e.prefix_len = static_cast<std::uint8_t>(std::popcount(static_cast<std::uint32_t>(mask.sin_addr.s_addr)));
      }
    } else if (i->ifa_addr->sa_family == AF_PACKET) {
      sockaddr_ll ll{};
      std::memcpy(&ll, i->ifa_addr, sizeof ll);
      const std::size_t len = std::min<std::size_t>(ll.sll_halen, sizeof ll.sll_addr);
      e.link = std::vector<std::uint8_t>(ll.sll_addr, ll.sll_addr + len);
    } else {
      continue;
    }
    entries.push_back(std::move(e));
  }
  ::freeifaddrs(list);
  return physical_interfaces(entries, [](const std::string& name) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path("/sys/class/net") / name / "device", ec);
  });
}

std::vector<std::string> register_macs(const std::vector<PhysicalInterface>& interfaces) {
  std::vector<std::string> out;
  for (const PhysicalInterface& p : interfaces) {
    if (out.size() >= kMaxRegisterMacs) break;
    const auto& m = p.mac;
    const bool zero = std::all_of(m.begin(), m.end(), [](std::uint8_t b) { return b == 0; });
    const bool group = (m[0] & 0x01) != 0;
    const auto& ip = p.ipv4;
    const bool unusable = (ip == std::array<std::uint8_t, 4>{}) || ip[0] == 127 || (ip[0] == 169 && ip[1] == 254);
    if (zero || group || unusable) continue;
    std::string text = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

std::vector<std::string> register_macs() { return register_macs(physical_mac_addresses()); }

}  // namespace pontra::signal
