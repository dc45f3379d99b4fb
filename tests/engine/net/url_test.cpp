#include "engine/net/url.hpp"

#include <gtest/gtest.h>

namespace pontra::net {
namespace {

TEST(HttpsUrl, AcceptedFormsAndTheirParts) {
  struct Case {
    const char* url;
    const char* host;
    std::uint16_t port;
    const char* target;
    const char* host_header;
    bool port_given;
  };
  const Case cases[] = {
      {"https://example.org", "example.org", 443, "/", "example.org", false},
      {"HTTPS://example.org/a/b.bz2", "example.org", 443, "/a/b.bz2", "example.org", false},
      {"https://127.0.0.1:8443/x?token=1", "127.0.0.1", 8443, "/x?token=1", "127.0.0.1:8443", true},
      {"https://host?q=1", "host", 443, "/?q=1", "host", false},
      {"https://host:443/", "host", 443, "/", "host", true},
      {"https://[::1]:9/", "::1", 9, "/", "[::1]:9", true},
      {"https://[::1]", "::1", 443, "/", "[::1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parse_https_url(c.url);
    ASSERT_TRUE(u.has_value()) << u.error().message;
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(host_header(*u), c.host_header);
    EXPECT_EQ(u->port_given, c.port_given);
  }
}

TEST(HttpsUrl, RefusedFormsNeverEchoTheUrl) {
  const char* cases[] = {
      "http://example.org/", "https://",           "https:///path",          "https://user:pw@host/",
      "https://host:0/",     "https://host:65536", "https://host:/",         "https://host:12a/",
      "https://ho st/",      "https://host/a b",   "https://host/#frag",     "https://[::1/",
      "https://[::1]x/",     "https://ho_st/",     "ftp://secret-token.org", "https://host/\r\nX: y",
  };
  for (const char* url : cases) {
    SCOPED_TRACE(url);
    auto u = parse_https_url(url);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().message.find("secret"), std::string::npos);
    EXPECT_EQ(u.error().message.rfind("url: ", 0), 0u);
  }
}

}  // namespace
}  // namespace pontra::net
