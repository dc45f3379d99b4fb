#include "engine/net_traversal/candidates.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/net_traversal/addr_text.hpp"
#include "engine/util/number.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::net_traversal {
namespace {

std::optional<std::array<unsigned char, 16>> ipv6_bytes(std::string_view text) {
  std::array<unsigned char, 16> b{};
  if (inet_pton(AF_INET6, std::string(text).c_str(), b.data()) != 1) return std::nullopt;
  return b;
}

bool ipv6_shown_whole(const std::array<unsigned char, 16>& b) {
  const bool loopback = std::all_of(b.begin(), b.end() - 1, [](unsigned char x) { return x == 0; }) && b[15] == 1;
  return loopback || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

// The IP address in its standard text form; nothing for anything else.
std::optional<std::string> ip_text(std::string_view text) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (auto v4 = ipv4_bytes(text)) {
    if (!inet_ntop(AF_INET, v4->data(), buf, sizeof buf)) return std::nullopt;
    return std::string(buf);
  }
  if (auto v6 = ipv6_bytes(text)) {
    if (!inet_ntop(AF_INET6, v6->data(), buf, sizeof buf)) return std::nullopt;
    return std::string(buf);
  }
  return std::nullopt;
}

bool has_reflexive(const std::set<std::string>& types) { return types.contains("srflx") || types.contains("prflx"); }

}  // namespace

AddrClass addr_class(std::string_view address) {
  if (auto v4 = ipv4_bytes(address)) {
    if (ipv4_is_local(*v4)) return {"v4", std::string(address)};
    return {"v4", fmt::format("{}.{}.x.x", (*v4)[0], (*v4)[1])};
  }
  if (auto v6 = ipv6_bytes(address)) {
    if (ipv6_shown_whole(*v6)) return {"v6", std::string(address)};
    const unsigned g0 = (unsigned{(*v6)[0]} << 8) | (*v6)[1];
    const unsigned g1 = (unsigned{(*v6)[2]} << 8) | (*v6)[3];
    return {"v6", fmt::format("{:x}:{:x}::x", g0, g1)};
  }
  return {"mdns", "(mdns)"};
}

std::string candidate_info_text(const CandidateInfo& c) {
  return fmt::format("{} {} {} {}", c.cand_type, c.protocol, c.family, c.address);
}

std::optional<CandidateInfo> candidate_info(std::string_view line) {
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (line.starts_with("candidate:")) line.remove_prefix(10);
  const auto words = split_words(line);
  const auto typ = std::find(words.begin(), words.end(), std::string_view("typ"));
  if (typ == words.end() || typ - words.begin() < 6 || typ + 1 == words.end()) return std::nullopt;
  std::string type = util::to_lower(*(typ + 1));
  if (type != "host" && type != "srflx" && type != "prflx" && type != "relay") return std::nullopt;
  auto cls = addr_class(words[4]);
  return CandidateInfo{std::move(type), util::to_lower(words[2]), cls.family, std::move(cls.display)};
}

std::string_view relay_reason(bool host_forced, bool host_vpn, const CandidateTypes& types) {
  const bool local_public = has_reflexive(types.local);
  const bool remote_public = has_reflexive(types.remote);
  if (host_forced) return "host_forced";
  if (!types.remote.empty() &&
      std::all_of(types.remote.begin(), types.remote.end(), [](const std::string& t) { return t == "relay"; }))
    return "viewer_forced";
  if (host_vpn && !local_public) return "host_vpn";
  if (host_vpn && local_public && remote_public) return "host_vpn";
  if (!local_public) return "host_no_srflx";
  if (!remote_public) return "viewer_no_srflx";
  return "checks_failed";
}

std::string_view relay_reason_text(std::string_view code) {
  if (code == "host_vpn")
    return "ten komputer laczy sie z internetem przez VPN - w aplikacji VPN trzeba wykluczyc Pontra (dzielone "
           "tunelowanie, split tunnelling)";
  if (code == "viewer_forced")
    return "podglad przyslal tylko kandydaty relay (wymusza przekaznik albo jego siec blokuje UDP)";
  if (code == "host_no_srflx")
    return "ten komputer nie uzyskal adresu publicznego (brak kandydata srflx - STUN/UDP zablokowane)";
  if (code == "host_forced") return "ten komputer ma wlaczone \"zawsze przez przekaznik\" (force_relay)";
  if (code == "viewer_no_srflx") return "podglad nie uzyskal adresu publicznego (brak kandydata srflx po jego stronie)";
  return "obie strony maja adresy publiczne, ale wszystkie proby polaczenia bezposredniego zawiodly (NAT symetryczny "
         "albo zapora)";
}

std::optional<std::vector<WindowEntry>> update_if_changed(std::vector<WindowEntry>& stored,
                                                          std::vector<WindowEntry> next) {
  const bool equal = std::equal(stored.begin(), stored.end(), next.begin(), next.end(),
                                [](const WindowEntry& a, const WindowEntry& b) {
                                  // Element-wise `==` of doubles: a NaN never equals itself.
                                  return a.name == b.name && a.rect[0] == b.rect[0] && a.rect[1] == b.rect[1] &&
                                         a.rect[2] == b.rect[2] && a.rect[3] == b.rect[3];
                                });
  if (equal) return std::nullopt;
  stored = next;
  return next;
}

std::optional<std::string_view> candidate_attr(std::span<const std::string_view> words, std::string_view key) {
  const auto it = std::find(words.begin(), words.end(), key);
  if (it == words.end() || it + 1 == words.end()) return std::nullopt;
  return *(it + 1);
}

std::optional<CandidateAddrs> parse_candidate_raddr(std::string_view line) {
  while (line.starts_with("a=")) line.remove_prefix(2);
  const auto words = split_words(line);
  if (words.size() < 8 || !util::equals_ascii_ci(words[2], "udp")) return std::nullopt;
  auto address = ip_text(words[4]);
  const auto port = util::parse_unsigned<std::uint16_t>(words[5]);
  if (!address || !port) return std::nullopt;
  const auto typ = candidate_attr(words, "typ");
  if (!typ) return std::nullopt;
  CandidateAddrs out{std::string(*typ), std::move(*address), *port, std::nullopt};
  const auto raddr = candidate_attr(words, "raddr");
  const auto rport = candidate_attr(words, "rport");
  if (raddr && rport) {
    auto ip = ip_text(*raddr);
    const auto p = util::parse_unsigned<std::uint16_t>(*rport);
    if (ip && p) out.related = SocketAddress{std::move(*ip), *p};
  }
  return out;
}

std::optional<std::string> relay_stun_host(std::span<const std::string> urls) {
  auto first_with = [&](std::string_view scheme) -> const std::string* {
    for (const auto& u : urls)
      if (u.size() > 4 && u.starts_with(scheme)) return &u;
    return nullptr;
  };
  const std::string* url = first_with("stun:");
  if (!url) url = first_with("turn:");
  if (!url) return std::nullopt;
  std::string_view rest(*url);
  rest.remove_prefix(rest.find(':') + 1);
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty()) return std::nullopt;
  const bool has_port =
      rest.front() == '[' ? rest.find("]:") != std::string_view::npos : rest.find(':') != std::string_view::npos;
  return has_port ? std::string(rest) : std::string(rest) + ":3478";
}

}  // namespace pontra::net_traversal
