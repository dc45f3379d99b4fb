#include "engine/net_traversal/candidates.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace pontra::net_traversal {
namespace {

TEST(AddrClass, ShowsPrivateAddressesWholeAndPublicOnesInPart) {
  struct Case {
    std::string address;
    std::string_view family;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"192.168.1.5", "v4", "192.168.1.5"},
      {"10.1.2.3", "v4", "10.1.2.3"},
      {"127.0.0.1", "v4", "127.0.0.1"},
      {"172.16.0.1", "v4", "172.16.0.1"},
      {"172.31.255.1", "v4", "172.31.255.1"},
      {"172.32.0.1", "v4", "172.32.x.x"},
      {"169.254.9.9", "v4", "169.254.9.9"},
      {"100.64.0.1", "v4", "100.64.0.1"},
      {"100.127.255.254", "v4", "100.127.255.254"},
      {"100.128.0.1", "v4", "100.128.x.x"},
      {"0.0.0.0", "v4", "0.0.x.x"},
      {"203.0.113.7", "v4", "203.0.x.x"},
      {"fe80::1", "v6", "fe80::1"},
      {"fd00::5", "v6", "fd00::5"},
      {"::1", "v6", "::1"},
      {"2001:db8:0:1::5", "v6", "2001:db8::x"},
      {"2001:0DB8::5", "v6", "2001:db8::x"},
      {"::ffff:192.0.2.1", "v6", "0:0::x"},
      {"3f2a1c0e-1111-2222-3333-444455556666.local", "mdns", "(mdns)"},
      {"010.1.2.3", "mdns", "(mdns)"},
      {"fe80::1%eth0", "mdns", "(mdns)"},
      {"", "mdns", "(mdns)"},
  };
  for (const auto& c : cases) {
    const auto got = addr_class(c.address);
    EXPECT_EQ(got.family, c.family) << c.address;
    EXPECT_EQ(got.display, c.display) << c.address;
  }
}

TEST(CandidateInfo, ReadsTypeTransportAndAddressWhateverThePrefix) {
  struct Case {
    std::string line;
    std::optional<std::string> text;  // the record's text form; none: unreadable
  };
  const std::vector<Case> cases = {
      {"a=candidate:1 1 UDP 100 192.168.1.5 50000 typ host", "host udp v4 192.168.1.5"},
      {"candidate:1 1 UDP 100 192.168.1.5 50000 typ host", "host udp v4 192.168.1.5"},
      {"a=1 1 UDP 100 192.168.1.5 50000 typ host", "host udp v4 192.168.1.5"},
      {"1 1 UDP 100 192.168.1.5 50000 typ host", "host udp v4 192.168.1.5"},
      {"candidate:2 1 udp 90 203.0.113.7 50001 typ srflx raddr 192.168.1.5 rport 50000", "srflx udp v4 203.0.x.x"},
      {"candidate:3 1 tcp 80 2001:db8::9 9 typ Relay tcptype active", "relay tcp v6 2001:db8::x"},
      {"candidate:4 1 udp 80 abc.local 9 typ prflx", "prflx udp mdns (mdns)"},
      {"candidate:5\t1  udp\u00a0 80 10.0.0.1 9 typ host", "host udp v4 10.0.0.1"},  // any Unicode white space
      {"candidate:1 1 udp 100 typ 5 6 host", std::nullopt},                          // "typ" at index 4
      {"candidate:1 1 udp 100 1.2.3.4 typ host", std::nullopt},                      // "typ" at index 5
      {"candidate:1 1 udp 100 1.2.3.4 5 typ", std::nullopt},                         // ends in the marker
      {"candidate:1 1 udp 100 1.2.3.4 5 TYP host", std::nullopt},
      {"candidate:1 1 udp 100 1.2.3.4 5 typ TURN", std::nullopt},
      {"", std::nullopt},
      {"a=", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = candidate_info(c.line);
    ASSERT_EQ(got.has_value(), c.text.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(candidate_info_text(*got), *c.text) << c.line;
    }
  }
}

TEST(RelayReason, FirstMatchingRuleWins) {
  struct Case {
    std::string name;
    bool forced;
    bool vpn;
    std::set<std::string> local;
    std::set<std::string> remote;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {"forced beats everything", true, true, {"srflx"}, {"relay"}, "host_forced"},
      {"forced with empty sets", true, false, {}, {}, "host_forced"},
      {"viewer sends only relay, even on a VPN", false, true, {"host", "srflx"}, {"relay"}, "viewer_forced"},
      {"relay among others is not forced", false, false, {"srflx"}, {"host", "relay"}, "viewer_no_srflx"},
      {"empty remote never forces", false, false, {"srflx"}, {}, "viewer_no_srflx"},
      {"vpn without public local", false, true, {"host"}, {"srflx"}, "host_vpn"},
      {"vpn with both public", false, true, {"prflx"}, {"srflx"}, "host_vpn"},
      {"vpn, public local, private remote", false, true, {"host", "srflx"}, {"host"}, "viewer_no_srflx"},
      {"nothing at all", false, false, {}, {}, "host_no_srflx"},
      {"no public local", false, false, {"host"}, {"srflx"}, "host_no_srflx"},
      {"both public", false, false, {"srflx"}, {"prflx", "host"}, "checks_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_reason(c.forced, c.vpn, {c.local, c.remote}), c.code) << c.name;
}

TEST(RelayReason, EachCodeHasItsSentenceAndUnknownCodesGetTheNatOne) {
  EXPECT_EQ(relay_reason_text("host_forced"), "ten komputer ma wlaczone \"zawsze przez przekaznik\" (force_relay)");
  EXPECT_EQ(relay_reason_text("viewer_no_srflx"),
            "podglad nie uzyskal adresu publicznego (brak kandydata srflx po jego stronie)");
  const std::string_view nat =
      "obie strony maja adresy publiczne, ale wszystkie proby polaczenia bezposredniego zawiodly (NAT symetryczny "
      "albo zapora)";
  EXPECT_EQ(relay_reason_text("checks_failed"), nat);
  EXPECT_EQ(relay_reason_text("something_new"), nat);
  EXPECT_NE(relay_reason_text("host_vpn"), relay_reason_text("host_no_srflx"));
}

TEST(UpdateIfChanged, ReplacesOnlyADifferentListAndANanAlwaysDiffers) {
  std::vector<WindowEntry> stored;
  EXPECT_FALSE(update_if_changed(stored, {}));

  const std::vector<WindowEntry> one = {{"bank", {1, 2, 3, 4}}};
  auto changed = update_if_changed(stored, one);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->at(0).name, "bank");
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_FALSE(update_if_changed(stored, one));

  EXPECT_TRUE(update_if_changed(stored, {{"bank", {1, 2, 3, 5}}}));
  EXPECT_TRUE(update_if_changed(stored, {{"Bank", {1, 2, 3, 5}}}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(update_if_changed(stored, {{"x", {nan, 0, 0, 0}}}));
  EXPECT_TRUE(update_if_changed(stored, {{"x", {nan, 0, 0, 0}}}));
  EXPECT_TRUE(update_if_changed(stored, {}));
  EXPECT_TRUE(stored.empty());
}

TEST(ParseCandidateRaddr, NeedsUdpAnAddressAndAPortAndReadsTheRelatedPairOnlyWhole) {
  const std::string base = "a=candidate:1 1 UDP 2130706431 192.168.1.5 50000 typ host";
  struct Case {
    std::string line;
    std::optional<CandidateAddrs> want;
  };
  const CandidateAddrs host{"host", "192.168.1.5", 50000, std::nullopt};
  CandidateAddrs related = host;
  related.related = SocketAddress{"10.0.0.2", 40000};
  const std::vector<Case> cases = {
      {base, host},
      {"a=a=" + base.substr(2), host},
      {base + " raddr 10.0.0.2 rport 40000", related},
      {base + " raddr 10.0.0.2", host},
      {base + " raddr 10.0.0.2 rport 70000", host},
      {base + " raddr nope rport 40000", host},
      {"candidate:1 1 TCP 2130706431 192.168.1.5 50000 typ host", std::nullopt},
      {"candidate:1 1 UDP 2130706431 192.168.1.5 50000 typ", std::nullopt},  // seven words
      {"candidate:1 1 udp 1 host.local 50000 typ host", std::nullopt},
      {"candidate:1 1 udp 1 1.2.3.4 +50000 typ host", CandidateAddrs{"host", "1.2.3.4", 50000, std::nullopt}},
      {"candidate:1 1 udp 1 1.2.3.4 -1 typ host", std::nullopt},
      {"candidate:1 1 udp 1 1.2.3.4 5 x y", std::nullopt},  // no "typ"
      {"candidate:9 1 udp 1 2001:DB8::1 5 typ srflx raddr :: rport 0",
       CandidateAddrs{"srflx", "2001:db8::1", 5, SocketAddress{"::", 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_candidate_raddr(c.line), c.want) << c.line;
}

TEST(RelayStunHost, TakesStunThenTurnAndAddsTheDefaultPort) {
  using Urls = std::vector<std::string>;
  struct Case {
    Urls urls;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"turn:relay.example:3479?transport=udp", "stun:stun.example"}, "stun.example:3478"},
      {{"turn:relay.example?transport=tcp"}, "relay.example:3478"},
      {{"turns:relay.example:5349", "stuns:x"}, std::nullopt},
      {{"turn:[2001:db8::1]:3479"}, "[2001:db8::1]:3479"},
      {{"stun:[2001:db8::1]"}, "[2001:db8::1]:3478"},
      {{"stun:1.2.3.4:19302"}, "1.2.3.4:19302"},
      {{"stun:", "turn:r"}, std::nullopt},  // the first STUN URL decides, even when it names no host
      {{"turn:?transport=udp"}, std::nullopt},
      {{"STUN:upper.example"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_stun_host(c.urls), c.want) << (c.urls.empty() ? "" : c.urls[0]);
}

}  // namespace
}  // namespace pontra::net_traversal
