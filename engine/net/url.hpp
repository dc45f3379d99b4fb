#pragma once

// The parts of an "https://" URL that a client needs to connect and ask.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/util/result.hpp"

namespace pontra::net {

struct HttpsUrl {
  std::string host;  // without brackets for IPv6 literals
  std::uint16_t port = 443;
  bool port_given = false;   // the URL names its port (else `port` is the default)
  std::string target = "/";  // path and query, never empty
};

// Accepts "https://host[:port][/path][?query]" with a DNS name, an IPv4 literal or a bracketed IPv6 literal.
// Refused: other schemes, user information, an empty host, a port outside 1..65535, a fragment, control
// characters or spaces. Error texts never repeat the URL, which may carry a token.
Result<HttpsUrl> parse_https_url(std::string_view url);

// The value of a Host header for the URL: the host (IPv6 in brackets) with ":port" when it is not 443.
std::string host_header(const HttpsUrl& url);

}  // namespace pontra::net
