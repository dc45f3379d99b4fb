// The HTTP client against the local signalling server's HTTP API, over plain http and TLS on loopback.

#include "engine/net/http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "engine/net/https.hpp"
#include "support/signal_server.hpp"
#include "support/signal_server_api.hpp"
#include "support/test_pki.hpp"

namespace pontra::net {
namespace {

using test::ApiReply;
using test::SignalServer;
using namespace std::chrono_literals;

class HttpClient : public ::testing::Test {
 protected:
  HttpClientOptions options() const {
    HttpClientOptions o;
    o.anchors.pem = server.ca_pem();
    o.connect_timeout = 5s;
    o.read_timeout = 5s;
    o.deadline = 10s;
    return o;
  }
  std::string authority(bool tls) const {
    return "127.0.0.1:" + std::to_string(tls ? server.wss_port() : server.ws_port());
  }
  std::string url(bool tls, std::string_view path = "/api/x") const {
    return (tls ? "https://" : "http://") + authority(tls) + std::string(path);
  }
  Result<HttpReply> send(ApiReply reply, const HttpClientOptions& o, bool tls = false) {
    server.api().script(std::move(reply));
    return http_request(HttpRequest{"GET", url(tls), {}, ""}, o);
  }

  SignalServer server;
};

TEST_F(HttpClient, TheServerReceivesTheExactRequestOverHttpAndTls) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    const std::size_t before = server.api().requests().size();
    auto r = http_request(HttpRequest{"POST", url(tls, "/api/devices"), {{"Authorization", "Bearer t-1"}}, "{\"a\":1}"},
                          options());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, R"({"error":"unauthorized"})");
    r = http_request(HttpRequest{"DELETE", url(tls, "/api/nothing/x"), {}, ""}, options());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 404);

    const auto requests = server.api().requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].tls, tls);
    EXPECT_EQ(requests[before].raw,
              "POST /api/devices HTTP/1.1\r\nHost: " + authority(tls) +
                  "\r\nAuthorization: Bearer t-1\r\nContent-Type: application/json\r\n"
                  "Content-Length: 7\r\nUser-Agent: Pontra\r\nConnection: close\r\n\r\n{\"a\":1}");
    EXPECT_EQ(requests[before + 1].raw, "DELETE /api/nothing/x HTTP/1.1\r\nHost: " + authority(tls) +
                                            "\r\nContent-Length: 0\r\nUser-Agent: Pontra\r\nConnection: close\r\n\r\n");
  }
}

TEST_F(HttpClient, ScriptedAnswers) {
  struct Case {
    const char* name;
    ApiReply reply;
    std::uint16_t status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"no content", {"HTTP/1.1 204 No Content\r\n\r\n"}, 204, "", ""},
      {"chunked, any case", ApiReply::chunked(200, {"abcd", "efghi"}, "transfer-ENCODING: Chunked"), 200, "abcdefghi",
       ""},
      {"chunked without the space", ApiReply::chunked(200, {"ab"}, "Transfer-Encoding:chunked"), 200,
       "2\r\nab\r\n0\r\n\r\n", ""},
      {"body beyond Content-Length", {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nabc"}, 200, "abc", ""},
      {"close without data", ApiReply::close_without_data(), 0, "", "no_response"},
      {"no blank line", {"HTTP/1.1 200 OK\r\n"}, 0, "", "no_response"},
      {"status not a number", {"HTTP/1.1 OK\r\n\r\n"}, 0, "", "bad_response"},
  };
  for (const bool tls : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " (tls)" : ""));
      auto r = send(c.reply, options(), tls);
      if (c.error.empty()) {
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.error);
      }
    }
  }
}

TEST_F(HttpClient, ReadsAtMostOneMebibyte) {
  const ApiReply big = ApiReply::oversize(2 << 20);
  const std::size_t head = big.bytes.size() - (2 << 20);
  auto r = send(big, options());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body.size(), 1'048'576 - head);
}

// A stalled answer yields what arrived, whether the read time-out or the overall deadline ends the reading.
TEST_F(HttpClient, StalledAnswerYieldsWhatArrived) {
  const ApiReply stalled{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart", true};
  HttpClientOptions o = options();
  o.read_timeout = 150ms;
  auto r = send(stalled, o);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, "part");

  o.read_timeout = 30s;
  o.deadline = 300ms;
  r = send(stalled, o, true);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, "part");
}

TEST_F(HttpClient, RefusalsBeforeAnyConnection) {
  const std::pair<HttpRequest, std::string> cases[] = {
      {{"GET", "http://10.0.0.1/", {}, ""}, "http_only_localhost"},
      {{"GET", "http://localhost.example/", {}, ""}, "http_only_localhost"},
      {{"GET", "ftp://127.0.0.1/", {}, ""}, "bad_url"},
      {{"GET", "http://127.0.0.1:/", {}, ""}, "bad_url"},
      {{"GET", "http://127.0.0.1:65536/", {}, ""}, "bad_url"},
      {{"GET", url(false, "/api/a\r\nX: 1"), {}, ""}, "bad_url"},
      {{"GET", url(false), {{"X-Device-Key", "k\r\nX-Injected: 1"}}, ""}, "bad_request"},
  };
  for (const auto& [request, error] : cases) {
    auto r = http_request(request, options());
    ASSERT_FALSE(r.has_value()) << request.url;
    EXPECT_EQ(r.error().message, error) << request.url;
  }
  EXPECT_TRUE(server.api().requests().empty());
}

TEST_F(HttpClient, ConnectionAndCertificateFailures) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);  // nobody listens there now
  auto r = http_request(HttpRequest{"GET", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", {}, ""},
                        options());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, error_text(ECONNREFUSED));

  HttpClientOptions other = options();
  other.anchors.pem = test::TestPki::create({"127.0.0.1"}, {}).ca_pem;
  r = http_request(HttpRequest{"GET", url(true), {}, ""}, other);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("certificate verify failed"), std::string::npos) << r.error().message;

  // Anchors that hold no certificate stop the call before TLS starts.
  other.anchors.pem = "no certificate here";
  r = http_request(HttpRequest{"GET", url(true), {}, ""}, other);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "no trust anchor certificate");

  // The certificate names localhost as well as the address.
  r = http_request(HttpRequest{"GET", "https://localhost:" + std::to_string(server.wss_port()) + "/api/x", {}, ""},
                   options());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(server.api().requests().size() == 1);
}

}  // namespace
}  // namespace pontra::net
