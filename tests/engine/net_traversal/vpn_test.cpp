#include "engine/net_traversal/vpn.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace pontra::net_traversal {
namespace {

constexpr Ipv4 kRouteAddr{10, 8, 0, 2};

// A fake /sys/class/net with one directory per interface; the default route leaves from 10.8.0.2.
struct FakeNet {
  test::TempDir dir;
  std::vector<IfaceAddr> addrs;

  void add(const std::string& name, Ipv4 addr) {
    std::filesystem::create_directories(dir / name);
    addrs.push_back({name, addr});
  }
  void write(const std::string& name, const std::string& file, const std::string& text) {
    std::ofstream(dir / name / file, std::ios::binary) << text;
  }
  VpnSources sources(std::optional<Ipv4> route = kRouteAddr) const {
    VpnSources s;
    s.route_source = [route] { return route; };
    s.interfaces = [list = addrs] { return std::optional(list); };
    s.sysfs_net = dir.path();
    return s;
  }
};

TEST(DetectVpn, JudgesTheInterfaceOfTheDefaultRoute) {
  struct Case {
    std::string name;
    std::string uevent;  // empty: no file
    bool tun_flags;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"wg0", "DEVTYPE=bridge\n", false, "wg0"},
      {"home0", "INTERFACE=home0\nDEVTYPE=wireguard\n", false, "home0"},
      {"home0", "INTERFACE=home0\n  DEVTYPE=wireguard  \n", false, "home0"},
      {"home0", "DEVTYPE=wireguard\r\nIFINDEX=4\r\n", false, "home0"},
      {"home0", "DEVTYPE=wireguard", false, "home0"},
      {"home0", "", true, "home0"},
      {"myvpn0", "", false, "myvpn0"},
      {"ztabc123", "", false, "ztabc123"},
      {"eth0", "DEVTYPE=ethernet\n", false, std::nullopt},
      {"enp3s0", "", false, std::nullopt},
      {"home0", "DEVTYPE=WireGuard\n", false, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeNet net;
    net.add("lo", {127, 0, 0, 1});
    net.add(c.name, kRouteAddr);
    if (!c.uevent.empty()) net.write(c.name, "uevent", c.uevent);
    if (c.tun_flags) net.write(c.name, "tun_flags", "0x1001\n");
    EXPECT_EQ(detect_vpn(net.sources()), c.expected) << c.name << " / " << c.uevent;
  }
}

TEST(DetectVpn, OnlyTheFirstInterfaceWithTheRouteAddressCountsAndSplitTunnelsDoNot) {
  FakeNet net;
  net.add("eth0", kRouteAddr);
  net.add("wg0", kRouteAddr);
  net.add("tun0", {10, 9, 0, 1});
  EXPECT_EQ(detect_vpn(net.sources()), std::nullopt);
}

TEST(DetectVpn, NoRouteOrNoListGivesNone) {
  FakeNet net;
  net.add("wg0", kRouteAddr);
  net.add("wg1", {127, 0, 0, 1});
  net.add("wg2", {0, 0, 0, 0});
  EXPECT_EQ(detect_vpn(net.sources(std::nullopt)), std::nullopt);
  EXPECT_EQ(detect_vpn(net.sources(Ipv4{127, 0, 0, 1})), std::nullopt);
  EXPECT_EQ(detect_vpn(net.sources(Ipv4{0, 0, 0, 0})), std::nullopt);
  VpnSources unlisted = net.sources();
  unlisted.interfaces = [] { return std::optional<std::vector<IfaceAddr>>(); };
  EXPECT_EQ(detect_vpn(unlisted), std::nullopt);
}

TEST(VpnNameMatch, PrefixesAndWordsInNameOrDescription) {
  EXPECT_TRUE(vpn_name_match({{}, "TAILSCALE0", "", false}));
  EXPECT_TRUE(vpn_name_match({{}, "eth1", "Cisco Secure Client adapter", false}));
  EXPECT_TRUE(vpn_name_match({{}, "br-warp", "", false}));
  EXPECT_TRUE(vpn_name_match({{}, "eth0", "", true}));
  EXPECT_FALSE(vpn_name_match({{}, "eth0", "Intel Ethernet", false}));
  EXPECT_FALSE(vpn_name_match({{}, "wlan0", "", false}));
}

}  // namespace
}  // namespace pontra::net_traversal
