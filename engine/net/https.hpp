#pragma once

// A small blocking HTTPS client: one GET, one connection, "Connection: close". Each call runs its own I/O loop on
// the calling thread, so it belongs on a thread of its own or the blocking pool, never on the runtime's threads.
// Every wait has a time limit and the response has a size limit. Nothing is logged: URLs may carry tokens.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/net/tls.hpp"
#include "engine/util/result.hpp"

namespace pontra::net {

// What a body callback learns after each read that added body bytes.
struct BodyProgress {
  unsigned status = 0;
  std::uint64_t received = 0;             // body bytes so far
  std::optional<std::uint64_t> declared;  // the Content-Length; none for chunked or close-delimited bodies
};

struct HttpsOptions {
  TrustAnchors anchors;
  std::string user_agent = "Pontra";
  // Sent after Host, User-Agent and Connection, in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 8 * 1024 * 1024;
  std::chrono::milliseconds connect_timeout{10'000};
  // Limit on each wait for the handshake, the request and each read of the response.
  std::chrono::milliseconds read_timeout{30'000};
  // Limit on the whole exchange, from the resolver to the last byte.
  std::chrono::milliseconds deadline{120'000};
  // Runs on the calling thread after each read that added body bytes; false stops the reading and the call fails
  // with `refused`. A declared length over `max_body_bytes` fails with `too_large` before any body byte is read.
  std::function<bool(const BodyProgress&)> on_body;
};

enum class HttpsErrorKind {
  bad_url,     // the URL is not an https URL this client accepts
  tls_setup,   // the trust anchors or the TLS context could not be made
  resolve,     // the resolver failed
  no_address,  // the host name has no address
  connect,     // no address accepted the connection in time
  handshake,   // TLS failed, the server's certificate or name included
  write,       // the request could not be sent
  no_header,   // the connection ended, or a read timed out, before the header was complete
  bad_header,  // the header is not a valid HTTP/1.x response header
  bad_length,  // the Content-Length header is not a number (or several disagree)
  too_large,   // the header or the body is over its limit (a declared length included)
  timeout,     // the overall deadline passed
  refused,     // the body callback stopped the reading
};

struct HttpsError {
  HttpsErrorKind kind;
  std::string message;  // the system's, OpenSSL's or the parser's text; never the URL
};

struct HttpsResponse {
  unsigned version = 11;  // 10 or 11
  unsigned status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::vector<std::uint8_t> body;
  // False when the connection ended, or a read waited past its time-out, before the body its framing announced
  // was complete; `body` then holds what arrived.
  bool complete = false;

  // "HTTP/1.1 404 Not Found"
  std::string status_line() const;
  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

Result<HttpsResponse, HttpsError> https_get(std::string_view url, const HttpsOptions& options);

// The standard description of an operating-system or I/O failure, the one text every client reports it with.
std::string error_text(const std::error_code& ec);
inline std::string error_text(int sys_errno) { return error_text(std::error_code(sys_errno, std::generic_category())); }

}  // namespace pontra::net
