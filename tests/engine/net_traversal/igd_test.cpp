#include "engine/net_traversal/igd.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/rt/rt_test.hpp"
#include "engine/rt/watch.hpp"
#include "support/fake_igd.hpp"

namespace pontra::net_traversal {
namespace {

using namespace std::chrono_literals;
using pontra::test::FakeIgd;

constexpr const char* kIp1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char* kIp2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
constexpr const char* kPpp = "urn:schemas-upnp-org:service:WANPPPConnection:1";

TEST(IgdText, SsdpLocationFindsTheHeaderInAnyCaseAndSpacing) {
  const struct {
    std::string answer;
    std::optional<std::string> location;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nLOCATION: http://1.2.3.4/d.xml\r\n\r\n", "http://1.2.3.4/d.xml"},
      {"HTTP/1.1 200 OK\r\nLocation :http://1.2.3.4/d.xml  \r\n", "http://1.2.3.4/d.xml"},
      {"HTTP/1.1 200 OK\nlocation:\thttp://1.2.3.4:5/x\n", "http://1.2.3.4:5/x"},
      {"ST: a\r\nLOCATION: first\r\nLOCATION: second\r\n", "first"},
      {"HTTP/1.1 200 OK\r\nLOCATIONS: http://1.2.3.4/\r\nX-Location: y\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ssdp_location(c.answer), c.location) << c.answer;
}

TEST(IgdText, ParseHttpUrlTakesDottedIpv4AndPlainHttpOnly) {
  const struct {
    const char* url;
    std::optional<HttpUrl> parsed;
  } cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", HttpUrl{"192.168.1.1", 5000, "/rootDesc.xml"}},
      {"http://192.168.1.1/desc", HttpUrl{"192.168.1.1", 80, "/desc"}},
      {"http://192.168.1.1:+8080", HttpUrl{"192.168.1.1", 8080, "/"}},
      {"http://192.168.1.1", HttpUrl{"192.168.1.1", 80, "/"}},
      {"http://router.home:5000/d", std::nullopt},
      {"http://[fe80::1]:5000/d", std::nullopt},
      {"https://192.168.1.1/d", std::nullopt},
      {"HTTP://192.168.1.1/d", std::nullopt},
      {"http://192.168.1.1:0/d", std::nullopt},
      {"http://192.168.1.1:65536/d", std::nullopt},
      {"http://192.168.1.1:/d", std::nullopt},
      {"http://192.168.001.001/d", std::nullopt},
      {"http://1.2.3/d", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_http_url(c.url), c.parsed) << c.url;
}

TEST(IgdText, XmlTagTextSkipsPrefixesAttributesClosingAndEmptyElements) {
  const struct {
    std::string text;
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"<NewExternalIPAddress>1.2.3.4</NewExternalIPAddress>", "NewExternalIPAddress", "1.2.3.4"},
      {"<m:NewExternalIPAddress xmlns:m=\"u\" a='b'>\n  1.2.3.4 \t</m:NewExternalIPAddress>", "NewExternalIPAddress",
       "1.2.3.4"},
      {"<NewExternalIPAddress/><NewExternalIPAddress>5.6.7.8</NewExternalIPAddress>", "NewExternalIPAddress",
       "5.6.7.8"},
      {"<NewExternalIPAddress />x", "NewExternalIPAddress", std::nullopt},
      {"</errorCode><errorCode>718</errorCode>", "errorCode", "718"},
      {"<errorCodeX>1</errorCodeX>", "errorCode", std::nullopt},
      {"<errorCode>&amp;1</errorCode>", "errorCode", "&amp;1"},
      {"<errorCode>718", "errorCode", std::nullopt},
      {"<errorCode></errorCode>", "errorCode", ""},
      {"no tags", "errorCode", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_tag_text(c.text, c.name), c.value) << c.text;
}

TEST(IgdText, EscapingChangesOnlyAmpersandAndAngleBrackets) {
  EXPECT_EQ(xml_escape("a<b&c>d \"q\" 'r' &amp;"), "a&lt;b&amp;c&gt;d \"q\" 'r' &amp;amp;");
  EXPECT_EQ(xml_escape(""), "");
}

TEST(IgdText, ControlUrlPrefersTheBestServiceTypeWhereverItStands) {
  const struct {
    std::string body;
    std::optional<ControlUrl> control;
  } cases[] = {
      {FakeIgd::description({{kIp1, "/one"}, {kIp2, "/two"}}), ControlUrl{kIp2, "/two"}},
      {FakeIgd::description({{kPpp, "/ppp"}, {kIp1, "/one"}}), ControlUrl{kIp1, "/one"}},
      {FakeIgd::description({{"urn:other", "/x"}, {kPpp, "/ppp"}}), ControlUrl{kPpp, "/ppp"}},
      {"<service><serviceType>" + std::string(kIp2) + "</serviceType></service><service><serviceType>" + kIp2 +
           "</serviceType><controlURL>/later</controlURL></service>",
       std::nullopt},
      {FakeIgd::description({{"urn:other", "/x"}}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(igd_control_url(c.body), c.control) << c.body;
}

TEST(IgdText, AMappingIsOursOnlyWithOurDescriptionAndInternalPort) {
  const auto body = FakeIgd::entry_body("Pontra-0a1b2c3d", 40000);
  EXPECT_TRUE(mapping_is_ours(body, 40000, "0a1b2c3d"));
  EXPECT_FALSE(mapping_is_ours(body, 40001, "0a1b2c3d")) << "another internal port";
  EXPECT_FALSE(mapping_is_ours(body, 40000, "0a1b2c3e")) << "another host's tag";
  EXPECT_FALSE(mapping_is_ours(FakeIgd::entry_body("Pontra-", 40000), 40000, "")) << "an empty tag";
  EXPECT_TRUE(
      mapping_is_ours("<NewInternalPort>+40000</NewInternalPort><NewPortMappingDescription>Pontra-t"
                      "</NewPortMappingDescription>",
                      40000, "t"));
}

struct IgdBench {
  rt::Runtime runtime;
  FakeIgd igd;

  IgdParams params(rt::Duration wait = 400ms) const {
    IgdParams p;
    p.ssdp_target = {"127.0.0.1", igd.ssdp_port()};
    p.discovery_wait = wait;
    p.describe_limit = 2s;
    p.soap_limit = 300ms;
    return p;
  }
  std::optional<IgdService> discover(rt::Duration wait = 400ms) {
    auto body = [](IgdParams p) -> rt::Awaitable<std::optional<IgdService>> {
      rt::Watch<bool> stop(false);
      auto r = co_await igd_discover(p, "0a1b2c3d", stop.rx);
      co_return r.value;
    };
    return rt::test::run_on(runtime, body(params(wait)));
  }
  IgdService service() const {
    return IgdService{
        FakeIgd::kControlPath, FakeIgd::kServiceType, "0a1b2c3d", {"127.0.0.1", igd.http_port()}, "127.0.0.1"};
  }
  std::string reply_with(const std::string& location_line) const {
    return "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n" + location_line +
           "\r\n\r\n";
  }
};

TEST(IgdDiscover, SearchesForBothDeviceTypesAndFetchesTheDescription) {
  IgdBench b;
  const auto found = b.discover();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, b.service());
  const auto searches = b.igd.ssdp_requests();
  ASSERT_EQ(searches.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(searches[i],
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: "
              "urn:schemas-upnp-org:device:InternetGatewayDevice:" +
                  std::to_string(i + 1) + "\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n");
  }
  const auto http = b.igd.http_requests();
  ASSERT_GE(http.size(), 1u);
  EXPECT_EQ(http[0], "GET /rootDesc.xml HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(b.igd.http_port()) +
                         "\r\nConnection: close\r\n\r\n");
}

TEST(IgdDiscover, TheLocationHeaderIsReadInEveryCaseAndSpacing) {
  IgdBench b;
  for (const std::string name : {"LOCATION: ", "Location :", "location:  "}) {
    b.igd.set_ssdp_replies({b.reply_with(name + b.igd.http_base())});
    const auto found = b.discover();
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(found->gateway, (SocketAddress{"127.0.0.1", b.igd.http_port()}));
  }
  EXPECT_TRUE(b.igd.http_requests().back().starts_with("GET / HTTP/1.1\r\n")) << "a location without a path";
}

TEST(IgdDiscover, UnusableLocationsAreIgnoredAndTheNextAnswerIsTaken) {
  IgdBench b;
  const std::string port = std::to_string(b.igd.http_port());
  for (const std::string& bad :
       {"http://127.0.0.2:" + port + "/rootDesc.xml", "http://localhost:" + port + "/d", "http://[::1]:" + port + "/d",
        "https://127.0.0.1:" + port + "/d", "ftp://127.0.0.1:" + port + "/d"}) {
    b.igd.set_ssdp_replies({b.reply_with("LOCATION: " + bad)});
    EXPECT_FALSE(b.discover(200ms)) << bad;
  }
  EXPECT_TRUE(b.igd.http_requests().empty()) << "nothing was fetched from an unusable location";

  b.igd.set_ssdp_replies({b.reply_with("LOCATION: http://127.0.0.2:" + port + "/d"),
                          b.reply_with("LOCATION: " + b.igd.http_base() + "/second.xml")});
  const auto found = b.discover();
  ASSERT_TRUE(found);
  EXPECT_TRUE(b.igd.http_requests().at(0).starts_with("GET /second.xml HTTP/1.1\r\n"));
}

TEST(IgdDiscover, ControlUrlsRelativeOrAbsoluteKeepTheDescriptionsGateway) {
  const struct {
    std::string control;
    std::string path;
  } cases[] = {{"ctl/IPConn", "/ctl/IPConn"}, {"/ctl/IPConn", "/ctl/IPConn"}, {"http://10.9.8.7:5555/c/x", "/c/x"}};
  IgdBench b;
  for (const auto& c : cases) {
    b.igd.set_description(FakeIgd::ok(FakeIgd::description({{kIp1, "/ignored-one"}, {kIp2, c.control}})));
    const auto found = b.discover();
    ASSERT_TRUE(found) << c.control;
    EXPECT_EQ(found->control_path, c.path);
    EXPECT_EQ(found->service_type, kIp2) << "WANIPConnection:2 wins over an earlier :1";
    EXPECT_EQ(found->gateway, (SocketAddress{"127.0.0.1", b.igd.http_port()}));
  }
  b.igd.set_description(FakeIgd::ok(FakeIgd::description({{kIp1, "http://router.home/c"}})));
  EXPECT_FALSE(b.discover(200ms)) << "an absolute control URL that does not parse drops the answer";
  b.igd.set_description(FakeIgd::Answer{404, FakeIgd::description({{kIp1, "/c"}}), false});
  EXPECT_FALSE(b.discover(200ms)) << "the description needs status 200";
}

TEST(IgdDiscover, AnswersThatKeepComingCannotStretchTheWait) {
  IgdBench b;
  std::vector<std::string> many(40, b.reply_with("LOCATION: http://127.0.0.2:1/d"));
  b.igd.set_ssdp_replies(many);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(b.discover(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(IgdDiscover, AStopEndsTheSearchAtOnce) {
  IgdBench b;
  b.igd.set_ssdp_replies({});
  auto body = [](IgdParams p) -> rt::Awaitable<bool> {
    rt::Watch<bool> stop(false);
    stop.tx.send(true);
    auto r = co_await igd_discover(p, "t", stop.rx);
    co_return r.stopped;
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt::test::run_on(b.runtime, body(b.params(10s))));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(IgdSoap, TheAddRequestIsExactlyTheseBytes) {
  IgdBench b;
  auto body = [](IgdService s) -> rt::Awaitable<bool> {
    auto r = co_await igd_add_mapping(s, 40001, 40000, 3600, 2s);
    co_return r.has_value();
  };
  IgdService s = b.service();
  EXPECT_TRUE(rt::test::run_on(b.runtime, body(s)));
  const std::string envelope =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:AddPortMapping "
      "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost>"
      "<NewExternalPort>40001</NewExternalPort><NewProtocol>UDP</NewProtocol><NewInternalPort>40000</NewInternalPort>"
      "<NewInternalClient>127.0.0.1</NewInternalClient><NewEnabled>1</NewEnabled>"
      "<NewPortMappingDescription>Pontra-0a1b2c3d</NewPortMappingDescription>"
      "<NewLeaseDuration>3600</NewLeaseDuration></u:AddPortMapping></s:Body></s:Envelope>";
  const std::string expected = "POST /ctl/IPConn HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(b.igd.http_port()) +
                               "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: "
                               "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\nContent-Length: " +
                               std::to_string(envelope.size()) + "\r\nConnection: close\r\n\r\n" + envelope;
  ASSERT_EQ(b.igd.http_requests().size(), 1u);
  EXPECT_EQ(b.igd.http_requests()[0], expected);
}

TEST(IgdSoap, TheOtherActionsSendTheirArgumentsInOrder) {
  IgdBench b;
  auto body = [](IgdService s) -> rt::Awaitable<bool> {
    co_await igd_delete_mapping(s, 40002, 2s);
    (void)co_await igd_get_mapping(s, 40003, 40000, 2s);
    rt::Watch<bool> stop(false);
    (void)co_await igd_external_ip(s, stop.rx, 2s);
    co_return true;
  };
  rt::test::run_on(b.runtime, body(b.service()));
  const auto http = b.igd.http_requests();
  ASSERT_EQ(http.size(), 3u);
  const auto args = [](const std::string& r) { return r.substr(r.find("<u:")); };
  EXPECT_EQ(args(http[0]),
            "<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost>"
            "</NewRemoteHost><NewExternalPort>40002</NewExternalPort><NewProtocol>UDP</NewProtocol>"
            "</u:DeletePortMapping></s:Body></s:Envelope>");
  EXPECT_EQ(args(http[1]),
            "<u:GetSpecificPortMappingEntry xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "<NewRemoteHost></NewRemoteHost><NewExternalPort>40003</NewExternalPort><NewProtocol>UDP</NewProtocol>"
            "</u:GetSpecificPortMappingEntry></s:Body></s:Envelope>");
  EXPECT_EQ(args(http[2]),
            "<u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "</u:GetExternalIPAddress></s:Body></s:Envelope>");
}

TEST(IgdSoap, AValueIsEscaped) {
  IgdBench b;
  auto body = [](IgdService s) -> rt::Awaitable<bool> {
    auto r = co_await igd_add_mapping(s, 40000, 40000, 0, 2s);
    co_return r.has_value();
  };
  IgdService s = b.service();
  s.tag = "a<b&c>\"d'";
  EXPECT_TRUE(rt::test::run_on(b.runtime, body(s)));
  EXPECT_NE(b.igd.http_requests().at(0).find(
                "<NewPortMappingDescription>Pontra-a&lt;b&amp;c&gt;\"d'</NewPortMappingDescription>"),
            std::string::npos);
}

TEST(IgdSoap, FaultCodesComeFromTheErrorCodeOnly) {
  const struct {
    FakeIgd::Answer answer;
    std::optional<std::uint32_t> fault;  // none: success
  } cases[] = {
      {FakeIgd::fault("718"), 718u},
      {FakeIgd::fault("+725"), 725u},
      {FakeIgd::fault("-718"), 0u},
      {FakeIgd::fault(""), 0u},
      {FakeIgd::fault("4294967296"), 0u},
      {FakeIgd::Answer{500, "<s:Fault>no code</s:Fault>", false}, 0u},
      {FakeIgd::silence(), 0u},
      {FakeIgd::ok("anything at all"), std::nullopt},
      {FakeIgd::Answer{200, "<errorCode>718</errorCode>", false}, std::nullopt},
  };
  IgdBench b;
  for (const auto& c : cases) {
    b.igd.script("AddPortMapping", {c.answer});
    auto body = [](IgdService s) -> rt::Awaitable<std::optional<std::uint32_t>> {
      auto r = co_await igd_add_mapping(s, 40000, 40000, 3600, 300ms);
      if (r) co_return std::nullopt;
      co_return r.error().code;
    };
    EXPECT_EQ(rt::test::run_on(b.runtime, body(b.service())), c.fault) << c.answer.body;
  }
}

TEST(IgdSoap, TheExternalAddressMustBeDottedIpv4) {
  const struct {
    FakeIgd::Answer answer;
    std::optional<std::string> ip;
  } cases[] = {
      {FakeIgd::ok(FakeIgd::external_ip_body("203.0.113.7")), "203.0.113.7"},
      {FakeIgd::ok("<u:R><m:NewExternalIPAddress xmlns:m=\"x\"> 198.51.100.2 </m:NewExternalIPAddress></u:R>"),
       "198.51.100.2"},
      {FakeIgd::ok(FakeIgd::external_ip_body("")), std::nullopt},
      {FakeIgd::ok(FakeIgd::external_ip_body("2001:db8::1")), std::nullopt},
      {FakeIgd::ok(FakeIgd::external_ip_body("router.example")), std::nullopt},
      {FakeIgd::ok(FakeIgd::external_ip_body("203.000.113.007")), std::nullopt},
      {FakeIgd::fault("501"), std::nullopt},
  };
  IgdBench b;
  for (const auto& c : cases) {
    b.igd.script("GetExternalIPAddress", {c.answer});
    auto body = [](IgdService s) -> rt::Awaitable<std::optional<std::string>> {
      rt::Watch<bool> stop(false);
      auto r = co_await igd_external_ip(s, stop.rx, 2s);
      co_return r.value;
    };
    EXPECT_EQ(rt::test::run_on(b.runtime, body(b.service())), c.ip) << c.answer.body;
  }
}

}  // namespace
}  // namespace pontra::net_traversal
