#include "engine/session/route.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/util/json.hpp"

namespace pontra::session {
namespace {

using rtc::CandidateType;

rtc::CandidateStats candidate(std::string id, bool local, CandidateType type, std::string address,
                              rtc::RelayProtocol relay = rtc::RelayProtocol::none) {
  rtc::CandidateStats c;
  c.id = std::move(id);
  c.local = local;
  c.info.type = type;
  c.info.address = std::move(address);
  c.info.relay_protocol = relay;
  return c;
}

// One selected pair "p1" between "l1" and "r1", with a second, unselected pair before it.
rtc::StatsReport report(rtc::CandidateStats local, rtc::CandidateStats remote) {
  rtc::StatsReport r;
  r.entries.push_back(rtc::CandidatePairStats{"p0", "l0", "r0", true, "failed", 0.5});
  r.entries.push_back(rtc::CandidatePairStats{"p1", local.id, remote.id, true, "succeeded", 0.0123});
  r.entries.push_back(std::move(local));
  r.entries.push_back(std::move(remote));
  r.entries.push_back(
      rtc::TransportStats{"t1", "p1", "connected", "ECDHE-ECDSA-AES128-GCM-SHA256", "SRTP_AEAD_AES_128_GCM", 0, 0});
  return r;
}

std::string compact(const json::Value& v) { return json::write(v, json::Style::compact, json::KeyOrder::as_built); }

TEST(ConnectionInfo, DescribesTheSelectedPairAndItsCiphers) {
  const auto r = report(candidate("l1", true, CandidateType::host, "192.168.1.5"),
                        candidate("r1", false, CandidateType::srflx, "2001:db8::7"));
  EXPECT_EQ(compact(connection_info(r, {})),
            R"({"local":{"type":"host","protocol":"udp","relay_protocol":"","addr":"v4 192.168.1.5","family":"ipv4"},)"
            R"("remote":{"type":"srflx","protocol":"udp","relay_protocol":"","addr":"v6 2001:db8::x","family":"ipv6"},)"
            R"("relay":false,"dtls_cipher":"ECDHE-ECDSA-AES128-GCM-SHA256","srtp_cipher":"SRTP_AEAD_AES_128_GCM",)"
            R"("tls_version":""})");
}

TEST(ConnectionInfo, RelayedByCandidateTypeOrByARelayAddress) {
  struct Case {
    std::string name;
    rtc::CandidateStats local;
    rtc::CandidateStats remote;
    std::vector<std::string> relay_ips;
    bool relay;
  };
  const std::vector<Case> cases = {
      {"local relay",
       candidate("l1", true, CandidateType::relay, "198.51.100.9"),
       candidate("r1", false, CandidateType::host, "10.0.0.2"),
       {},
       true},
      {"remote relay",
       candidate("l1", true, CandidateType::host, "10.0.0.1"),
       candidate("r1", false, CandidateType::relay, "198.51.100.9"),
       {},
       true},
      {"host pair through a relay address",
       candidate("l1", true, CandidateType::host, "198.51.100.9"),
       candidate("r1", false, CandidateType::host, "10.0.0.2"),
       {"203.0.113.1", "198.51.100.9"},
       true},
      {"bracketed IPv6 relay address",
       candidate("l1", true, CandidateType::host, "10.0.0.1"),
       candidate("r1", false, CandidateType::srflx, "2001:db8::9"),
       {"[2001:DB8::9]"},
       true},
      {"direct",
       candidate("l1", true, CandidateType::host, "10.0.0.1"),
       candidate("r1", false, CandidateType::srflx, "203.0.113.4"),
       {"198.51.100.9"},
       false},
  };
  for (const auto& c : cases) {
    const auto info = connection_info(report(c.local, c.remote), c.relay_ips);
    EXPECT_EQ(*info.find("relay"), json::Value(c.relay)) << c.name;
  }
}

TEST(ConnectionInfo, MissingEntriesGiveNullSidesAndEmptyTexts) {
  const std::string none =
      R"({"local":null,"remote":null,"relay":false,"dtls_cipher":"","srtp_cipher":"","tls_version":""})";
  EXPECT_EQ(compact(connection_info({}, {})), none);

  rtc::StatsReport unselected;
  unselected.entries.push_back(rtc::TransportStats{"t1", "", "connecting", "", "", 0, 0});
  unselected.entries.push_back(candidate("l1", true, CandidateType::relay, "10.0.0.1"));
  EXPECT_EQ(compact(connection_info(unselected, {})), none);

  // The selected pair names candidates the report does not hold.
  auto r = report(candidate("lx", true, CandidateType::host, "10.0.0.1"),
                  candidate("rx", false, CandidateType::host, "10.0.0.2"));
  r.entries.erase(r.entries.begin() + 1);
  r.entries.insert(r.entries.begin(), rtc::CandidatePairStats{"p1", "gone", "r1", true, "succeeded", {}});
  const auto info = connection_info(r, {});
  EXPECT_TRUE(info.find("local")->is_null());
  EXPECT_TRUE(info.find("remote")->is_null());
  EXPECT_EQ(route_label(info), "? -> ?");
  EXPECT_EQ(*info.find("dtls_cipher"), json::Value("ECDHE-ECDSA-AES128-GCM-SHA256"));
}

TEST(CandidateDesc, WithoutAnAddressIsIpv4WithoutAddr) {
  auto c = candidate("l", true, CandidateType::relay, "", rtc::RelayProtocol::tls);
  c.info.protocol = rtc::CandidateProtocol::tcp;
  EXPECT_EQ(compact(candidate_desc(c.info)),
            R"({"type":"relay","protocol":"tcp","relay_protocol":"tls","family":"ipv4"})");
}

TEST(RouteTexts, SidesRelaySuffixesAndMissingWords) {
  const auto relayed = json::parse(R"({"local": {"type": "relay", "protocol": "udp", "family": "IPv4",
      "relay_protocol": "tcp"}, "remote": {"type": "host", "protocol": "udp", "family": "ipv6",
      "relay_protocol": "none"}, "relay": true})")
                           .value();
  EXPECT_EQ(candidate_pair_stats(*relayed.find("local")), "relay udp IPv4 (do przekaznika tcp)");
  EXPECT_EQ(route_label(relayed), "relay udp IPv4 (do przekaznika tcp) -> host udp ipv6 przez przekaznik");

  struct Case {
    std::string candidate;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"null", "?"},
      {"{}", "? ? ?"},
      {R"({"type": 1, "protocol": "tcp", "relay_protocol": "unspecified"})", "? tcp ?"},
      {R"({"type": "relay", "relay_protocol": ""})", "relay ? ?"},
      {R"({"type": "relay", "relay_protocol": "udp"})", "relay ? ? (do przekaznika udp)"},
  };
  for (const auto& c : cases) EXPECT_EQ(candidate_pair_stats(json::parse(c.candidate).value()), c.text) << c.candidate;

  EXPECT_EQ(route_label(json::parse(R"({"local": null, "relay": "true"})").value()), "? -> ?");

  const auto side = json::parse(R"({"type": "srflx", "protocol": "udp", "addr": "v4 203.0.x.x"})").value();
  EXPECT_EQ(candidate_json_fields(&side), "srflx udp v4 203.0.x.x");
  const auto partial = json::parse(R"({"type": "host", "addr": 5})").value();
  EXPECT_EQ(candidate_json_fields(&partial), "host ? ?");
  EXPECT_EQ(candidate_json_fields(nullptr), "? ? ?");

  EXPECT_EQ(candidate_set_text({"srflx", "host"}), R"({"host", "srflx"})");
  EXPECT_EQ(candidate_set_text({}), "{}");
}

TEST(RttFromStats, FirstNominatedPairWithATime) {
  rtc::StatsReport r;
  EXPECT_EQ(rtt_from_stats(r), std::nullopt);
  r.entries.push_back(rtc::CandidatePairStats{"a", "l", "r", false, "succeeded", 0.2});
  r.entries.push_back(rtc::CandidatePairStats{"b", "l", "r", true, "succeeded", 0.0});
  r.entries.push_back(rtc::CandidatePairStats{"c", "l", "r", true, "succeeded", std::nullopt});
  EXPECT_EQ(rtt_from_stats(r), std::nullopt);
  r.entries.push_back(rtc::CandidatePairStats{"d", "l", "r", true, "succeeded", 0.0425});
  r.entries.push_back(rtc::CandidatePairStats{"e", "l", "r", true, "succeeded", 0.3});
  ASSERT_TRUE(rtt_from_stats(r));
  EXPECT_DOUBLE_EQ(*rtt_from_stats(r), 42.5);
}

TEST(RelayHostNames, IceServersFirstThenRelaysSkippingListsWithoutOne) {
  const std::vector<IceServer> servers = {{{"turn:relay.example:3479?transport=tcp", "stun:stun.example"}, "u", "c"},
                                          {{"turns:secure.example"}, "", ""},
                                          {{"turn:[2001:db8::1]"}, "", ""}};
  const std::vector<std::vector<std::string>> relays = {{"turn:r1.example:3478"}, {}, {"stun:r2.example:19302"}};
  EXPECT_EQ(relay_host_names(servers, relays), (std::vector<std::string>{"stun.example:3478", "[2001:db8::1]:3478",
                                                                         "r1.example:3478", "r2.example:19302"}));
}

}  // namespace
}  // namespace pontra::session
