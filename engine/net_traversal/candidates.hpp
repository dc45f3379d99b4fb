#pragma once

// Pure readers and classifiers of ICE candidates for a host session's logs and route reports: the address class
// and its display form, the session's own reading of a candidate line, the relay reason with its explanation, the
// candidate line with its related address that the router-port candidate starts from, a relay's STUN address, and
// the replace-when-changed step of the hidden-window list. None of them throws: an unreadable input gives nothing.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/net_traversal/upnp_state.hpp"

namespace pontra::net_traversal {

// "v4", "v6" or "mdns" (anything that is no address literal), and the address as logs show it: private,
// loopback, link-local and shared (100.64.0.0/10) addresses whole, public ones cut to their first two parts
// ("203.0.x.x", "2001:db8::x"), names as "(mdns)".
struct AddrClass {
  std::string_view family;
  std::string display;
  bool operator==(const AddrClass&) const = default;
};
AddrClass addr_class(std::string_view address);

struct CandidateInfo {
  std::string cand_type;  // "host", "srflx", "prflx" or "relay"
  std::string protocol;   // the transport field, lower case
  std::string_view family;
  std::string address;  // display form
  bool operator==(const CandidateInfo&) const = default;
};
// "srflx udp v4 203.0.x.x"
std::string candidate_info_text(const CandidateInfo& c);

// Reads "a=candidate:...", "candidate:..." or the bare fields. The type follows the first "typ" (exact case)
// found after the six fixed fields; only the four ICE types are accepted, in any case.
std::optional<CandidateInfo> candidate_info(std::string_view line);

// The candidate types a session has seen on each side.
struct CandidateTypes {
  std::set<std::string> local;
  std::set<std::string> remote;
};

// "host_forced", "viewer_forced", "host_vpn", "host_no_srflx", "viewer_no_srflx" or "checks_failed".
std::string_view relay_reason(bool host_forced, bool host_vpn, const CandidateTypes& types);
// The sentence a route log line gives for a reason code; an unknown code gets the failed-checks sentence.
std::string_view relay_reason_text(std::string_view code);

// One entry of the hidden-window list: a name and its rectangle.
struct WindowEntry {
  std::string name;
  std::array<double, 4> rect{};
};
// Replaces `stored` by `next` and returns `next` when they differ; nothing when equal. Numbers compare as doubles,
// so a NaN always counts as a change.
std::optional<std::vector<WindowEntry>> update_if_changed(std::vector<WindowEntry>& stored,
                                                          std::vector<WindowEntry> next);

// A candidate line's type, address and port, and its related address when "raddr" and "rport" both read.
struct CandidateAddrs {
  std::string typ;  // as written
  std::string address;
  std::uint16_t port = 0;
  std::optional<SocketAddress> related;
  bool operator==(const CandidateAddrs&) const = default;
};
// Only UDP candidates with at least eight fields, an IP address as fifth and a port as sixth field read.
std::optional<CandidateAddrs> parse_candidate_raddr(std::string_view line);
// The word after the first word equal to `key`; nothing when `key` is absent or last.
std::optional<std::string_view> candidate_attr(std::span<const std::string_view> words, std::string_view key);

// "host:port" of the first "stun:" URL, else of the first "turn:" URL, with port 3478 when the URL names none;
// nothing when there is neither. The transport a URL names is ignored: relays are probed over UDP.
std::optional<std::string> relay_stun_host(std::span<const std::string> urls);

}  // namespace pontra::net_traversal
