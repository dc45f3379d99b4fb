#include "engine/rtc/path_mtu.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <span>

namespace pontra::rtc {
namespace {

constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;

struct Address {
  sockaddr_storage storage{};
  int family() const { return storage.ss_family; }
  socklen_t length() const { return family() == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }
};

bool parse(const CandidateInfo& c, Address& out) {
  const std::uint16_t port = htons(c.port != 0 ? c.port : 9);  // the route does not depend on it
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (inet_pton(AF_INET, c.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = port;
    return true;
  }
  if (inet_pton(AF_INET6, c.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = port;
    return true;
  }
  return false;
}

// The address bytes of an IPv4 or IPv6 socket address.
std::span<const std::uint8_t> address_bytes(const sockaddr* a) {
  if (a->sa_family == AF_INET)
    return {reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr), 4};
  return {reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr), 16};
}

bool same_under_mask(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                     std::span<const std::uint8_t> mask) {
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] & mask[i]) != (b[i] & mask[i])) return false;
  return true;
}

// True when `remote` is one of this host's addresses or on the network of one of its interfaces that are up.
bool on_host_or_link(const Address& remote) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, freeifaddrs);
  const auto want = address_bytes(reinterpret_cast<const sockaddr*>(&remote.storage));
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    if (i->ifa_addr->sa_family != remote.family()) continue;
    if (same_under_mask(address_bytes(i->ifa_addr), want, address_bytes(i->ifa_netmask))) return true;
  }
  return false;
}

// The MTU the kernel's route to `remote` has: the interface's, or smaller where the route or a learnt path MTU
// says so. Connecting a UDP socket sends nothing.
std::size_t route_mtu(const Address& remote) {
  const int fd = ::socket(remote.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int mtu = 0;
  socklen_t len = sizeof mtu;
  const bool v4 = remote.family() == AF_INET;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&remote.storage), remote.length()) == 0 &&
                  ::getsockopt(fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_MTU : IPV6_MTU, &mtu, &len) == 0;
  ::close(fd);
  return ok && mtu > 0 ? static_cast<std::size_t>(mtu) : 0;
}

}  // namespace

std::size_t direct_path_payload(const SelectedPair& pair) {
  for (const CandidateInfo* c : {&pair.local, &pair.remote})
    if (c->type == CandidateType::relay || c->protocol != CandidateProtocol::udp) return 0;
  Address remote;
  if (!parse(pair.remote, remote)) return 0;
  if (!on_host_or_link(remote)) return 0;
  const std::size_t mtu = route_mtu(remote);
  const std::size_t headers = (remote.family() == AF_INET ? kIpv4Header : kIpv6Header) + kUdpHeader;
  return mtu > headers ? mtu - headers : 0;
}

}  // namespace pontra::rtc
