// The HTTPS client against a local server with a test authority made for each run.

#include "engine/net/https.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/https_server.hpp"
#include "support/test_pki.hpp"

namespace pontra::net {
namespace {

using test::HttpsServer;
using test::TestPki;
using namespace std::chrono_literals;

const TestPki& pki() {
  static const TestPki p = TestPki::create({"127.0.0.1"}, {"localhost"});
  return p;
}

HttpsOptions options_for(const TestPki& p) {
  HttpsOptions o;
  o.anchors.pem = p.ca_pem;
  o.connect_timeout = 5s;
  o.read_timeout = 5s;
  o.deadline = 10s;
  return o;
}

std::string url(const HttpsServer& s, const char* host = "localhost", const char* path = "/file.bz2") {
  return std::string("https://") + host + ":" + std::to_string(s.port()) + path;
}

HttpsServer::Handler fixed(std::string bytes, bool hold_open = false, bool close_notify = true) {
  return [=](const HttpsServer::Request&) { return HttpsServer::Reply{bytes, hold_open, close_notify}; };
}

TEST(HttpsGet, SendsTheExactRequestWithServerNameAndReadsTheResponse) {
  HttpsServer server(pki(), fixed(HttpsServer::response("HTTP/1.1 200 OK", "hello", {"X-Extra: 1"})));
  HttpsOptions o = options_for(pki());
  o.user_agent = "Probe/1";
  o.headers = {{"Authorization", "Bearer t"}};
  auto r = https_get(url(server, "localhost", "/a/b?c=d"), o);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->status_line(), "HTTP/1.1 200 OK");
  EXPECT_TRUE(r->complete);
  EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "hello");
  EXPECT_EQ(r->header("x-EXTRA"), "1");
  EXPECT_EQ(r->header("missing"), std::nullopt);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].head, "GET /a/b?c=d HTTP/1.1\r\nHost: localhost:" + std::to_string(server.port()) +
                                  "\r\nUser-Agent: Probe/1\r\nConnection: close\r\nAuthorization: Bearer t\r\n\r\n");
  EXPECT_EQ(requests[0].sni, "localhost");
}

TEST(HttpsGet, IpLiteralIsVerifiedAgainstTheAddressAndSendsNoServerName) {
  HttpsServer server(pki(), fixed(HttpsServer::response("HTTP/1.0 404 Not Found", "")));
  auto r = https_get(url(server, "127.0.0.1"), options_for(pki()));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status_line(), "HTTP/1.0 404 Not Found");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].sni, "");
}

TEST(HttpsGet, RefusesServersItCannotVerify) {
  const TestPki other_name = TestPki::create({}, {"other.test"});
  const TestPki stranger = TestPki::create({"127.0.0.1"}, {"localhost"});
  struct Case {
    const char* what;
    const TestPki& server_pki;
    std::string anchors;
  };
  const Case cases[] = {
      {"certificate for another name", other_name, other_name.ca_pem},
      {"authority not trusted", stranger, pki().ca_pem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpsServer server(c.server_pki, fixed(HttpsServer::response("HTTP/1.1 200 OK", "x")));
    HttpsOptions o = options_for(pki());
    o.anchors.pem = c.anchors;
    auto r = https_get(url(server), o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpsErrorKind::handshake);
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST(HttpsGet, SharedStoreServesAsAnchors) {
  HttpsServer server(pki(), fixed(HttpsServer::response("HTTP/1.1 200 OK", "x")));
  HttpsOptions o = options_for(pki());
  o.anchors.pem.clear();
  auto store = make_trust_store(pki().ca_pem);
  ASSERT_TRUE(store.has_value());
  o.anchors.store = *store;
  EXPECT_TRUE(https_get(url(server), o).has_value());
  EXPECT_FALSE(make_trust_store("no certificate here").has_value());

  // Anchors that hold no certificate fail the set-up, and nothing reaches the server.
  HttpsOptions broken = options_for(pki());
  broken.anchors.pem = "no certificate here";
  auto refused = https_get(url(server), broken);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpsErrorKind::tls_setup);
  EXPECT_EQ(refused.error().message, "no trust anchor certificate");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(make_trust_store(builtin_anchors_pem()).has_value());
}

TEST(HttpsGet, BrokenAndOversizedResponses) {
  const std::string big(64 * 1024, 'b');
  struct Case {
    const char* what;
    std::string bytes;
    bool close_notify;
    HttpsErrorKind kind;
  };
  const Case cases[] = {
      {"body over the limit", HttpsServer::response("HTTP/1.1 200 OK", big), true, HttpsErrorKind::too_large},
      {"declared length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 999999999\r\n\r\nabc", true,
       HttpsErrorKind::too_large},
      {"header over the limit", "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'h') + "\r\n\r\n", true,
       HttpsErrorKind::too_large},
      {"no end of the header", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", true, HttpsErrorKind::no_header},
      {"nothing at all", "", false, HttpsErrorKind::no_header},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", true, HttpsErrorKind::bad_header},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", true, HttpsErrorKind::bad_length},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpsServer server(pki(), fixed(c.bytes, false, c.close_notify));
    HttpsOptions o = options_for(pki());
    o.max_body_bytes = 32 * 1024;
    auto r = https_get(url(server), o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
  }
}

TEST(HttpsGet, EndOfStreamDecidesWhetherTheBodyIsComplete) {
  struct Case {
    const char* what;
    std::string bytes;
    bool close_notify;
    bool complete;
    std::string body;
  };
  const Case cases[] = {
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, false, "abc"},
      {"short body, no closing alert", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, false, "abc"},
      {"body up to the closing alert", "HTTP/1.1 200 OK\r\n\r\nabc", true, true, "abc"},
      {"body cut without the alert", "HTTP/1.1 200 OK\r\n\r\nabc", false, false, "abc"},
      {"bytes past the declared length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabc", true, true, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpsServer server(pki(), fixed(c.bytes, false, c.close_notify));
    auto r = https_get(url(server), options_for(pki()));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->complete, c.complete);
    EXPECT_EQ(std::string(r->body.begin(), r->body.end()), c.body);
  }
}

TEST(HttpsGet, TheBodyCallbackSeesTheBodyGrowAndCanStopIt) {
  const std::string body(200 * 1024, 'p');
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::uint64_t> declared;
    std::uint64_t length;
  };
  const Case cases[] = {
      {"declared length", HttpsServer::response("HTTP/1.1 200 OK", body), body.size(), body.size()},
      {"chunked", chunked, std::nullopt, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpsServer server(pki(), fixed(c.bytes));
    HttpsOptions o = options_for(pki());
    std::vector<BodyProgress> seen;
    o.on_body = [&](const BodyProgress& p) {
      seen.push_back(p);
      return true;
    };
    auto r = https_get(url(server), o);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().received, c.length);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].status, 200u);
      EXPECT_EQ(seen[i].declared, c.declared);
      if (i > 0) {
        EXPECT_GT(seen[i].received, seen[i - 1].received);
      }
    }
  }
  // A large body arrives in several reads, each reported.
  {
    HttpsServer server(pki(), fixed(HttpsServer::response("HTTP/1.1 200 OK", body)));
    HttpsOptions o = options_for(pki());
    std::size_t calls = 0;
    o.on_body = [&](const BodyProgress&) { return ++calls < 2; };
    auto r = https_get(url(server), o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpsErrorKind::refused);
    EXPECT_EQ(calls, 2u);
  }
  // A declared length over the limit never reaches the callback.
  {
    HttpsServer server(pki(), fixed("HTTP/1.1 200 OK\r\nContent-Length: 999999999\r\n\r\nabc"));
    HttpsOptions o = options_for(pki());
    o.max_body_bytes = 1024;
    bool called = false;
    o.on_body = [&](const BodyProgress&) { return called = true; };
    auto r = https_get(url(server), o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpsErrorKind::too_large);
    EXPECT_FALSE(called);
  }
}

TEST(HttpsGet, CompleteBodyEndsTheReadingWhileTheServerHoldsTheConnection) {
  HttpsServer server(pki(), fixed(HttpsServer::response("HTTP/1.1 200 OK", "abc"), true));
  HttpsOptions o = options_for(pki());
  o.read_timeout = 60s;
  o.deadline = 60s;
  auto r = https_get(url(server), o);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->complete);
}

// The two time limits of a stalled transfer: a read time-out only ends the reading, the deadline fails it.
TEST(HttpsGet, StalledServerMeetsTheReadTimeoutOrTheDeadline) {
  HttpsServer server(pki(), fixed("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true));
  HttpsOptions o = options_for(pki());
  o.read_timeout = 100ms;
  auto r = https_get(url(server), o);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_FALSE(r->complete);
  EXPECT_EQ(r->body.size(), 3u);

  o.read_timeout = 30s;
  o.deadline = 150ms;
  r = https_get(url(server), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpsErrorKind::timeout);
}

TEST(HttpsGet, RefusedConnectionAndBadInput) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);  // nobody listens there now
  auto r = https_get("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", options_for(pki()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpsErrorKind::connect);

  r = https_get("http://127.0.0.1/", options_for(pki()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpsErrorKind::bad_url);

  HttpsOptions o = options_for(pki());
  o.headers = {{"X", "a\r\nInjected: 1"}};
  r = https_get("https://127.0.0.1:1/", o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpsErrorKind::bad_url);
}

}  // namespace
}  // namespace pontra::net
