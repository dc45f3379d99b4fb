#pragma once

// The I/O-free half of the small HTTP/1.1 client (http_client.hpp): its URL rules and the reading of an answer
// that was taken whole from a connection the server closed. The reading trusts nothing but the status line and
// the chunked transfer coding: no Content-Length, no other header.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/util/result.hpp"

namespace pontra::net {

// A URL split the way the client connects with it.
struct HttpTarget {
  bool tls = true;
  std::string authority;  // exactly as written in the URL; it becomes the Host header
  std::string host;       // the authority without the port (IPv6 literals keep their brackets)
  std::uint16_t port = 443;
  std::string path = "/";
};

// "https://" or "http://", then the authority up to the first "/", then the path ("/" when there is none). The
// port after the authority's last ":" is a decimal number from 0 to 65535 with at most one leading "+"; without
// one the port is 80 or 443. A bracketed IPv6 literal without a port is taken whole. Fails with "bad_url", also for
// control characters, spaces or a DEL anywhere in the URL, since they would end up in the request line or Host.
Result<HttpTarget> parse_http_url(std::string_view url);

// Plain http is allowed towards this computer only: "localhost", "127.0.0.1" and "[::1]".
bool is_local_host(std::string_view host) noexcept;

// A host TLS can name: an IP literal (IPv6 with or without brackets) or a DNS name of labels of letters, digits,
// "-" and "_", each 1 to 63 characters, not starting or ending with "-", 253 characters at most (a final "." is
// allowed).
bool is_valid_server_name(std::string_view host) noexcept;

// An HTTP token (RFC 9110, section 5.6.2): method names and header names.
bool is_http_token(std::string_view text) noexcept;
// A header value that cannot split the request: no CR, LF or NUL.
bool is_header_value_safe(std::string_view text) noexcept;

struct HeadBody {
  std::string_view head;  // up to the first CRLF CRLF, exclusive
  std::string_view body;  // everything after it
};
// The answer split at its first blank line; none when it has none.
std::optional<HeadBody> split_head_body(std::string_view answer) noexcept;

// The second whitespace-separated word of the head as an unsigned 16-bit decimal number (one leading "+" allowed).
std::optional<std::uint16_t> read_status(std::string_view head) noexcept;

// Whether the head, in lower case, contains "transfer-encoding: chunked" anywhere.
bool is_chunked(std::string_view head);

// The data of a chunked body: chunk after chunk until a size line that does not read, a zero size, a size larger
// than what follows, or no further CRLF. A truncated last chunk is dropped; extensions and trailers are ignored.
std::string decode_chunked_body(std::string_view body);

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;  // UTF-8; invalid sequences replaced by U+FFFD
  bool operator==(const HttpReply&) const = default;
};

// Everything the server sent, read as the client's answer: "no_response" without a blank line, "bad_response"
// without a valid status.
Result<HttpReply> read_http_answer(std::string_view answer);

}  // namespace pontra::net
