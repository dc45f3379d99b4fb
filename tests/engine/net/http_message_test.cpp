// The HTTP client's URL rules, its exact request bytes and its reading of whole answers, without sockets.

#include "engine/net/http_message.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/net/http_client.hpp"

namespace pontra::net {
namespace {

TEST(HttpUrl, SplitsAuthorityHostPortAndPath) {
  struct Case {
    std::string url;
    bool tls;
    std::string authority, host;
    std::uint16_t port;
    std::string path;
  };
  const Case cases[] = {
      {"https://api.example", true, "api.example", "api.example", 443, "/"},
      {"https://api.example/x/api/reports", true, "api.example", "api.example", 443, "/x/api/reports"},
      {"https://api.example:8443/a?b=c", true, "api.example:8443", "api.example", 8443, "/a?b=c"},
      {"http://127.0.0.1:0/", false, "127.0.0.1:0", "127.0.0.1", 0, "/"},
      {"http://localhost:+80/a", false, "localhost:+80", "localhost", 80, "/a"},
      {"http://[::1]:9000/p", false, "[::1]:9000", "[::1]", 9000, "/p"},
      {"https://[::1]/p", true, "[::1]", "[::1]", 443, "/p"},
      {"http://h:65535", false, "h:65535", "h", 65535, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = parse_http_url(c.url);
    ASSERT_TRUE(t.has_value()) << t.error().message;
    EXPECT_EQ(t->tls, c.tls);
    EXPECT_EQ(t->authority, c.authority);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->path, c.path);
  }
  for (const char* bad : {"ftp://h/", "HTTPS://h/", "wss://h/ws", "https://h:/", "https://h:+/", "https://h:65536/",
                          "https://h:8x/", "https://h:-1/", "https://h/a b", "https://h/a\r\nX: 1", "https://h/\x7f"}) {
    SCOPED_TRACE(bad);
    auto t = parse_http_url(bad);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message, "bad_url");
  }
}

TEST(HttpUrl, ServerNamesAndLocalHosts) {
  for (const char* ok : {"api.example", "a_b.example.", "127.0.0.1", "[::1]", "::1", "x"})
    EXPECT_TRUE(is_valid_server_name(ok)) << ok;
  for (const char* bad : {"", "-a.example", "a-.example", "a..b", "a b", "a!b", "[::1"})
    EXPECT_FALSE(is_valid_server_name(bad)) << bad;
  EXPECT_FALSE(is_valid_server_name(std::string(64, 'a') + ".example"));
  for (const char* local : {"localhost", "127.0.0.1", "[::1]"}) EXPECT_TRUE(is_local_host(local));
  for (const char* other : {"127.0.0.2", "LOCALHOST", "::1", "localhost."}) EXPECT_FALSE(is_local_host(other));
}

TEST(HttpRequestBytes, GoldenTexts) {
  HttpRequest get{"GET", "https://api.example/x/api", {}, "", "application/json"};
  auto bytes = http_request_bytes(get);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  EXPECT_EQ(*bytes,
            "GET /x/api HTTP/1.1\r\nHost: api.example\r\nContent-Length: 0\r\nUser-Agent: Pontra\r\n"
            "Connection: close\r\n\r\n");

  HttpRequest post{"POST", "http://127.0.0.1:8080", {{"X-Device-Id", "123456789"}, {"x-lower", "v a l"}}, "{}"};
  bytes = http_request_bytes(post);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  EXPECT_EQ(*bytes,
            "POST / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nX-Device-Id: 123456789\r\nx-lower: v a l\r\n"
            "Content-Type: application/json\r\nContent-Length: 2\r\nUser-Agent: Pontra\r\nConnection: close\r\n\r\n{}");
}

TEST(HttpRequestBytes, RefusesTextsThatWouldSplitTheRequest) {
  const std::pair<std::string, std::string> bad_headers[] = {
      {"X-Key", "a\r\nInjected: 1"},
      {"X-Key", "a\nb"},
      {"X-Key", std::string("a\0b", 3)},
      {"X Key", "v"},
      {"X:Key", "v"},
      {"", "v"},
  };
  for (const auto& h : bad_headers) {
    auto bytes = http_request_bytes(HttpRequest{"GET", "https://h/", {h}, ""});
    ASSERT_FALSE(bytes.has_value()) << h.first;
    EXPECT_EQ(bytes.error().message, "bad_request");
  }
  EXPECT_EQ(http_request_bytes(HttpRequest{"GE T", "https://h/", {}, ""}).error().message, "bad_request");
  EXPECT_EQ(http_request_bytes(HttpRequest{"GET", "https://h/a\nb", {}, ""}).error().message, "bad_url");
}

TEST(HttpAnswer, SplitStatusAndFailures) {
  struct Case {
    std::string answer;
    std::optional<HttpReply> reply;
    std::string error;
  };
  const Case cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", HttpReply{204, ""}, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nabc", HttpReply{200, "abc"}, ""},  // Content-Length not used
      {"HTTP/1.0  +201\r\n\r\nx\r\n\r\ny", HttpReply{201, "x\r\n\r\ny"}, ""},
      {"HTTP/1.1 200 OK\r\n\r\n\xff\xfe", HttpReply{200, "\xEF\xBF\xBD\xEF\xBF\xBD"}, ""},
      {"", std::nullopt, "no_response"},
      {"HTTP/1.1 200 OK\r\n", std::nullopt, "no_response"},
      {"HTTP/1.1 OK 200\r\n\r\n", std::nullopt, "bad_response"},
      {"HTTP/1.1 65536 Big\r\n\r\n", std::nullopt, "bad_response"},
      {"HTTP/1.1\r\n\r\n", std::nullopt, "bad_response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto r = read_http_answer(c.answer);
    if (c.reply) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, *c.reply);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(HttpAnswer, ChunkedCodingIsFoundInAnyCaseButOnlyWithTheSpace) {
  const std::string body = "4\r\nabcd\r\n0\r\n\r\n";
  EXPECT_EQ(read_http_answer("HTTP/1.1 200 OK\r\nTRANSFER-Encoding: ChUnKeD\r\n\r\n" + body)->body, "abcd");
  EXPECT_EQ(read_http_answer("HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n" + body)->body, body);
}

TEST(ChunkedBody, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"4\r\nabcd\r\n5;name=value\r\nefghi\r\n0\r\n\r\n", "abcdefghi"},
      {"4\r\nabcd\r\n9\r\nefg", "abcd"},                                // a truncated last chunk is dropped
      {"  A \r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", "0123456789"},  // white space, upper case, trailers
      {"+2\r\nab\r\n", "ab"},
      {"2\r\nab3\r\ncde\r\n", "abcde"},  // the CRLF after the data is optional
      {"zz\r\nab\r\n", ""},
      {"10000000000000000\r\nab\r\n", ""},  // beyond 64 bits
      {"\r\nab\r\n", ""},
      {"2\r\nab", "ab"},
      {"3", ""},
      // A chunk boundary inside a multi-byte character: the bytes join before they are read as text.
      {"1\r\n\xC5\r\n1\r\n\x82\r\n0\r\n\r\n", "\xC5\x82"},
  };
  for (const auto& [body, data] : cases) EXPECT_EQ(decode_chunked_body(body), data) << body;
  EXPECT_EQ(read_http_answer("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n1\r\n\xC5\r\n1\r\n\x82\r\n0\r\n\r\n")
                ->body,
            "\xC5\x82");
}

}  // namespace
}  // namespace pontra::net
