#include "engine/rtc/ice_server.hpp"

#include <cctype>
#include <charconv>
#include <string>

namespace pontra::rtc {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_'; }

bool ipv6_char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.'; }

Unexpected<Error> bad(std::string_view url, std::string_view why) {
  return fail("nieprawidlowy adres serwera ICE \"" + std::string(url.substr(0, 200)) + "\": " + std::string(why));
}

}  // namespace

std::string_view candidate_type_name(CandidateType t) {
  switch (t) {
    case CandidateType::host:
      return "host";
    case CandidateType::srflx:
      return "srflx";
    case CandidateType::prflx:
      return "prflx";
    case CandidateType::relay:
      return "relay";
  }
  return "host";
}

std::string_view candidate_protocol_name(CandidateProtocol p) { return p == CandidateProtocol::tcp ? "tcp" : "udp"; }

std::string_view relay_protocol_name(RelayProtocol p) {
  switch (p) {
    case RelayProtocol::none:
      return "";
    case RelayProtocol::udp:
      return "udp";
    case RelayProtocol::tcp:
      return "tcp";
    case RelayProtocol::tls:
      return "tls";
  }
  return "";
}

Result<IceServerUrl> parse_ice_server_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return bad(url, "brak schematu");
  const std::string scheme = lower(url.substr(0, colon));
  IceServerUrl out;
  if (scheme == "stun") {
  } else if (scheme == "stuns") {
    return bad(url, "STUN przez TLS nie jest obslugiwany");
  } else if (scheme == "turn") {
    out.turn = true;
  } else if (scheme == "turns") {
    out.turn = true;
    out.secure = true;
  } else {
    return bad(url, "nieznany schemat");
  }
  std::string_view rest = url.substr(colon + 1);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // host [":" port]; an IPv6 literal is bracketed.
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return bad(url, "niedomkniety adres IPv6");
    out.host = std::string(rest.substr(1, close - 1));
    if (out.host.empty()) return bad(url, "pusty adres");
    for (char c : out.host)
      if (!ipv6_char(c)) return bad(url, "nieprawidlowy adres IPv6");
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad(url, "znaki po adresie");
      port_text = rest.substr(1);
      if (port_text.empty()) return bad(url, "pusty port");
    }
  } else {
    const auto pc = rest.find(':');
    out.host = std::string(rest.substr(0, pc));
    if (pc != std::string_view::npos) {
      port_text = rest.substr(pc + 1);
      if (port_text.empty()) return bad(url, "pusty port");
    }
    if (out.host.empty() || out.host.size() > 253) return bad(url, "nieprawidlowa nazwa serwera");
    for (char c : out.host)
      if (!name_char(c)) return bad(url, "nieprawidlowa nazwa serwera");
  }
  out.port = out.secure ? 5349 : 3478;
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535 ||
        port_text.size() > 5)
      return bad(url, "nieprawidlowy port");
    out.port = static_cast<std::uint16_t>(value);
  }
  if (!out.turn) {
    if (!query.empty() || url.find('?') != std::string_view::npos) return bad(url, "STUN nie przyjmuje parametrow");
    return out;
  }
  std::string transport = out.secure ? "tcp" : "udp";
  if (url.find('?') != std::string_view::npos) {
    constexpr std::string_view kKey = "transport=";
    if (query.substr(0, kKey.size()) != kKey) return bad(url, "nieznany parametr");
    transport = lower(query.substr(kKey.size()));
  }
  if (transport == "udp") {
    if (out.secure) return bad(url, "TURN przez DTLS nie jest obslugiwany");
    out.transport = RelayProtocol::udp;
  } else if (transport == "tcp") {
    out.transport = out.secure ? RelayProtocol::tls : RelayProtocol::tcp;
  } else {
    return bad(url, "nieznany transport");
  }
  return out;
}

}  // namespace pontra::rtc
