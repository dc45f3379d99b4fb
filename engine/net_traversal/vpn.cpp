#include "engine/net_traversal/vpn.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::net_traversal {
namespace {

constexpr std::string_view kPrefixes[] = {"utun", "ipsec",  "tun",     "tap",  "wg",  "nordlynx", "tailscale",
                                          "zt",   "proton", "pvpn",    "mullvad", "gpd", "cscotun", "vpn"};
constexpr std::string_view kWords[] = {
    "vpn",       "wireguard",     "wintun",   "tap-windows", "tap-win32",     "openvpn",   "nordlynx",
    "tailscale", "zerotier",      "anyconnect", "cisco secure client", "fortinet", "fortissl", "pangp",
    "globalprotect", "warp",      "mullvad",  "proton",      "surfshark",     "juniper",   "pulse secure",
    "check point", "sonicwall"};

bool is_tunnel(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::exists(dir / "tun_flags", ec)) return true;
  std::ifstream in(dir / "uevent", std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (util::trim(line) == "DEVTYPE=wireguard") return true;
  }
  return false;
}


}  // namespace

bool vpn_name_match(const IfaceEntry& entry) {
  if (entry.tunnel) return true;
  const std::string name = util::ascii_lower(entry.name);
  for (std::string_view p : kPrefixes)
    if (name.starts_with(p)) return true;
  const std::string both = name + " " + util::ascii_lower(entry.desc);
  return std::any_of(std::begin(kWords), std::end(kWords),
                     [&](std::string_view w) { return both.find(w) != std::string::npos; });
}

std::optional<std::string> detect_vpn(const VpnSources& sources) {
  const std::optional<Ipv4> local = sources.route_source ? sources.route_source() : std::nullopt;
  if (!local || *local == Ipv4{} || (*local)[0] == 127) return std::nullopt;
  const auto listed = sources.interfaces ? sources.interfaces() : std::nullopt;
  if (!listed) return std::nullopt;
  for (const IfaceAddr& a : *listed) {
    if (a.name.empty() || a.addr != *local) continue;
    IfaceEntry entry{a.addr, util::utf8_lossy(a.name), {}, is_tunnel(sources.sysfs_net / a.name)};
    if (!vpn_name_match(entry)) return std::nullopt;
    return entry.name.empty() ? entry.desc : entry.name;
  }
  return std::nullopt;
}

VpnSources system_vpn_sources() {
  VpnSources s;
  s.route_source = []() -> std::optional<Ipv4> {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    sockaddr_in dns{};
    dns.sin_family = AF_INET;
    dns.sin_port = htons(53);
    ::inet_pton(AF_INET, "9.9.9.9", &dns.sin_addr);
    // Connecting a UDP socket sends nothing: the kernel only picks the route and the source address.
    int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    if (rc == 0) {
      do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&dns), sizeof dns);
      while (rc != 0 && errno == EINTR);
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (rc == 0) rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    ::close(fd);
    if (rc != 0 || local.sin_family != AF_INET) return std::nullopt;
    Ipv4 out;
    std::memcpy(out.data(), &local.sin_addr, 4);
    return out;
  };
  s.interfaces = []() -> std::optional<std::vector<IfaceAddr>> {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<IfaceAddr> out;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_name || !i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      IfaceAddr a{i->ifa_name, {}};
      std::memcpy(a.addr.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      out.push_back(std::move(a));
    }
    ::freeifaddrs(list);
    return out;
  };
  return s;
}

std::optional<std::string> detect_vpn() { return detect_vpn(system_vpn_sources()); }

}  // namespace pontra::net_traversal
