#pragma once

// The route a host session's peer connection takes, read from its statistics report: the connection description
// of the selected candidate pair, the texts the route log lines print, the round-trip time, and the relay and
// STUN host names whose addresses mark a relayed pair. Missing report entries never fail: they give null sides,
// "?" texts, no relay and empty cipher texts.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/rtc/ice_candidate.hpp"
#include "engine/rtc/peer_connection.hpp"
#include "engine/session/channels.hpp"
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

}  // namespace pontra::session
