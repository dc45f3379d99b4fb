#pragma once

// A small blocking HTTP/1.1 client for JSON services: one request per connection, the request written byte for
// byte as below, the whole answer read until the server closes. TLS always, except plain http towards this
// computer. Each call runs its own I/O loop on the calling thread, so it belongs on a thread of its own or the
// blocking pool. Nothing is logged: requests carry device credentials and tokens.
//
// The request (CRLF line ends): "<method> <path> HTTP/1.1", "Host: <authority as written>", the extra headers in
// order, "Content-Type: <type>" only with a body, "Content-Length: <n>", "User-Agent: Pontra", "Connection: close",
// a blank line, the body.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "engine/net/http_message.hpp"
#include "engine/net/tls.hpp"
#include "engine/util/result.hpp"

namespace pontra::net {

struct HttpClientOptions {
  TrustAnchors anchors;  // the built-in public authorities unless replaced
  std::chrono::milliseconds connect_timeout{10'000};
  // Limit on each read of the answer; reaching it ends the reading and what arrived is used.
  std::chrono::milliseconds read_timeout{20'000};
  // Limit on the whole exchange, from the resolver to the last byte; past it the reading ends as above and any
  // earlier step fails.
  std::chrono::milliseconds deadline{60'000};
  // Head and body together; the rest is not read.
  std::size_t max_answer = 1'048'576;
};

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty: no body, no Content-Type
  std::string content_type = "application/json";
};

// The request text as it goes on the wire. Fails with "bad_url" for a URL `parse_http_url` refuses, and with
// "bad_request" for a method or header name that is not a token, or a header value (or content type) holding CR,
// LF or NUL.
Result<std::string> http_request_bytes(const HttpRequest& request);

// Sends the request and reads the answer (http_message.hpp). Each resolved address is tried in turn within the
// connect limit. Failures, in the order they are checked: "bad_url", "bad_request", "http_only_localhost", the
// system's text of a resolution error, "no_address", the system's text of the last address's connection error,
// "invalid dns name" (https to a host TLS cannot name), the TLS set-up error, the text of a failed handshake,
// certificate check or write, then "no_response" and "bad_response". The HTTP status is not judged. Every wait has
// its limit, and the overall deadline bounds the whole call.
Result<HttpReply> http_request(const HttpRequest& request, const HttpClientOptions& options = {});

}  // namespace pontra::net
