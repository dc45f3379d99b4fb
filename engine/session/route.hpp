#pragma once

// The route a host session's peer connection takes, read from its statistics report: the connection description
// of the selected candidate pair, the texts the route log lines print, the round-trip time, and the relay and
// STUN host names whose addresses mark a relayed pair. Missing report entries never fail: they give null sides,
// "?" texts, no relay and empty cipher texts.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/channels/channels.hpp"
#include "engine/rtc/ice_candidate.hpp"
#include "engine/rtc/peer_connection.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::session {

// {"type", "protocol", "relay_protocol", "addr" (only with an address: "v4 203.0.x.x"), "family" ("ipv6" for an
// address with a ":", else "ipv4")}.
json::Value candidate_desc(const rtc::CandidateInfo& candidate);

// {"local", "remote", "relay", "dtls_cipher", "srtp_cipher", "tls_version"}. Without a selected pair both sides
// are null and "relay" is false. A pair is relayed when either candidate is of type relay or has an address in
// `relay_ips` (the resolved relay and STUN servers).
json::Value connection_info(const rtc::StatsReport& report, const std::vector<std::string>& relay_ips);

// "relay udp IPv4 (do przekaznika tcp)"; "?" for null, "?" for each missing word.
std::string candidate_pair_stats(const json::Value& candidate);
// "{local} -> {remote}", with " przez przekaznik" when "relay" is true.
std::string route_label(const json::Value& info);
// "type protocol addr" of one side for the pair log line, "?" for each missing word.
std::string candidate_json_fields(const json::Value* candidate);
// {"host", "srflx"}, or {} for an empty set.
std::string candidate_set_text(const std::set<std::string>& types);

// Milliseconds of the first nominated pair with a round-trip time above 0.
std::optional<double> rtt_from_stats(const rtc::StatsReport& report);

// The STUN (else TURN) host:port of each ICE server's URLs, then of each relay's; lists without one are skipped.
std::vector<std::string> relay_host_names(const std::vector<IceServer>& ice_servers,
                                          const std::vector<std::vector<std::string>>& relay_urls);

struct SessionShared;

// The route watch's state in the session loop: the description logged last (null at the loop's start) and whether
// the journal has its "connected" entry.
struct RouteWatch {
  json::Value last_logged;
  bool connected_written = false;
};

struct RouteFacts {
  bool force_relay = false;  // the host's "always through the relay" setting
  bool vpn = false;          // the start-up found a VPN interface
  bool authorised = false;   // the viewer has been admitted
};

// What one statistics tick must do about the route; the loop applies it.
struct RouteTick {
  std::optional<bool> relayed;  // for the quality controller; none while no pair is selected
  // "force_relay", "vpn", "ice_local" and, on a relayed pair, "relay_why": for the tick's "stats" message.
  json::Value stats_keys = json::Value::object();
  std::vector<std::string> log_lines;    // info lines, in order
  std::optional<json::Value> connected;  // the data of the journal's one "connected" entry
  bool cap_initial = false;              // relayed: hold the estimate until feedback arrives
  json::Value route;                     // the description for the summary's route (null: none)
};

// One tick of the route watch over the tick's statistics report.
RouteTick route_watch_tick(RouteWatch& watch, SessionShared& s, const rtc::StatsReport& report,
                           const RouteFacts& facts);

}  // namespace pontra::session
