#pragma once

// The pages' view of how this computer is connected: the host's registration state, the last relay and network
// facts it reported, whether the internet is reached through a VPN, round trips to relays, a fresh loopback bridge
// to the native peer connection and whether the native video path can decode. None of them changes the host.

#include <optional>
#include <string>
#include <vector>

#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/json_value.hpp"
#include "shell/core/app_state.hpp"

namespace pontra::commands {

class Registry;

inline constexpr std::size_t kMaxPingedRelays = 16;

// {"state":"connecting"}, {"state":"online","id":..,"alias":..|null,"invite_only_unconfirmed":..} or
// {"state":"offline","retry_in_secs":..}.
std::string status_json(const app::StatusView& status);

// Whether a VPN interface was found; logs the interface when one was.
bool vpn_route_answer(const std::optional<std::string>& interface);

// Probes the first 16 elements that read as relays (others are skipped) at once; {id: ms or null}, a later relay
// winning over an earlier one of the same id.
rt::Awaitable<json::Value> ping_relays_answer(std::vector<json::Value> relays);

void register_status_network_commands(Registry& reg);

}  // namespace pontra::commands
