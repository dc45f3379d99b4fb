#pragma once

// The W3C server list's URLs ("stun:host:port", "turn:host:port?transport=tcp", "turns:host", ...).

#include <string_view>

#include "engine/rtc/ice_candidate.hpp"
#include "engine/util/result.hpp"

namespace pontra::rtc {

// Parses one URL strictly: scheme (any case), host (name, IPv4 or bracketed IPv6), optional port (default 3478, or
// 5349 for the secure schemes) and for TURN an optional "?transport=udp|tcp". STUN over TLS and TURN over DTLS are
// refused, since the ICE agent has neither.
Result<IceServerUrl> parse_ice_server_url(std::string_view url);

}  // namespace pontra::rtc
