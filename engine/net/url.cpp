#include "engine/net/url.hpp"

#include <charconv>

#include "engine/util/text.hpp"

namespace pontra::net {

Result<HttpsUrl> parse_https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!util::starts_with_ascii_ci(url, scheme)) return fail("url: not https");
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail("url: bad character");
  std::string_view rest = url.substr(scheme.size());
  if (rest.find('#') != std::string_view::npos) return fail("url: fragment");
  const std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  HttpsUrl out;
  if (end != std::string_view::npos) {
    out.target = std::string(rest.substr(end));
    if (out.target.front() == '?') out.target.insert(out.target.begin(), '/');
  }
  if (authority.find('@') != std::string_view::npos) return fail("url: user information");
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("url: bad host");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("url: bad host");
      port_text = after.substr(1);
      if (port_text.empty()) return fail("url: bad port");
    }
    if (out.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return fail("url: bad host");
  } else {
    const std::size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return fail("url: bad port");
    }
    for (const char c : out.host)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
        return fail("url: bad host");
  }
  if (out.host.empty()) return fail("url: empty host");
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || value == 0 || value > 65535)
      return fail("url: bad port");
    out.port = static_cast<std::uint16_t>(value);
    out.port_given = true;
  }
  return out;
}

std::string host_header(const HttpsUrl& url) {
  std::string out = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != 443) out += ":" + std::to_string(url.port);
  return out;
}

}  // namespace pontra::net
