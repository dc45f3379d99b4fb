#include "engine/net/http_message.hpp"

#include <arpa/inet.h>

#include <limits>

#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::net {
namespace {

bool is_ascii_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_ascii(std::string_view s) noexcept {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Digits of `base` with one optional leading "+", the whole text, no overflow past `max`.
std::optional<std::uint64_t> read_number(std::string_view s, unsigned base, std::uint64_t max) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : s) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base || value > (max - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

bool is_ip_literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string name(host);
  unsigned char addr[16];
  return inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1;
}

}  // namespace

Result<HttpTarget> parse_http_url(std::string_view url) {
  HttpTarget t;
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    t.tls = false;
    t.port = 80;
    rest = url.substr(7);
  } else {
    return fail("bad_url");
  }
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail("bad_url");
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  t.authority = std::string(authority);
  if (slash != std::string_view::npos) t.path = "/" + std::string(rest.substr(slash + 1));
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.ends_with(']')) {
    t.host = t.authority;
    return t;
  }
  t.host = std::string(authority.substr(0, colon));
  const auto port = read_number(authority.substr(colon + 1), 10, 65535);
  if (!port) return fail("bad_url");
  t.port = static_cast<std::uint16_t>(*port);
  return t;
}

bool is_local_host(std::string_view host) noexcept {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool is_valid_server_name(std::string_view host) noexcept {
  if (is_ip_literal(host)) return true;
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label)
      if (!util::is_word_char(c)) return false;
    start = end + 1;
  }
  return true;
}

bool is_http_token(std::string_view text) noexcept {
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  if (text.empty()) return false;
  for (const char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          kSpecials.find(c) != std::string_view::npos))
      return false;
  return true;
}

bool is_header_value_safe(std::string_view text) noexcept {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<HeadBody> split_head_body(std::string_view answer) noexcept {
  const std::size_t blank = answer.find("\r\n\r\n");
  if (blank == std::string_view::npos) return std::nullopt;
  return HeadBody{answer.substr(0, blank), answer.substr(blank + 4)};
}

std::optional<std::uint16_t> read_status(std::string_view head) noexcept {
  std::size_t pos = 0;
  for (int word = 0; word < 2; ++word) {
    while (pos < head.size() && is_ascii_space(head[pos])) ++pos;
    if (pos == head.size()) return std::nullopt;
    std::size_t end = pos;
    while (end < head.size() && !is_ascii_space(head[end])) ++end;
    if (word == 1) {
      const auto status = read_number(head.substr(pos, end - pos), 10, 65535);
      if (!status) return std::nullopt;
      return static_cast<std::uint16_t>(*status);
    }
    pos = end;
  }
  return std::nullopt;
}

bool is_chunked(std::string_view head) {
  return util::ascii_lower(head).find("transfer-encoding: chunked") != std::string::npos;
}

std::string decode_chunked_body(std::string_view body) {
  std::string out;
  for (;;) {
    const std::size_t crlf = body.find("\r\n");
    if (crlf == std::string_view::npos) break;
    std::string_view line = body.substr(0, crlf);
    line = trim_ascii(line.substr(0, line.find(';')));
    const auto size = read_number(line, 16, std::numeric_limits<std::uint64_t>::max());
    body.remove_prefix(crlf + 2);
    if (!size || *size == 0 || *size > body.size()) break;
    out.append(body.substr(0, *size));
    body.remove_prefix(*size);
    if (body.starts_with("\r\n")) body.remove_prefix(2);
  }
  return out;
}

Result<HttpReply> read_http_answer(std::string_view answer) {
  const auto parts = split_head_body(answer);
  if (!parts) return fail("no_response");
  const auto status = read_status(parts->head);
  if (!status) return fail("bad_response");
  HttpReply reply;
  reply.status = *status;
  reply.body = util::utf8_lossy(is_chunked(parts->head) ? decode_chunked_body(parts->body) : parts->body);
  return reply;
}

}  // namespace pontra::net
