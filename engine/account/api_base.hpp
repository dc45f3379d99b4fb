#pragma once

// Where the service's HTTP API lives: derived from the signalling address ("wss://H/x/ws" gives "https://H/x/api"),
// and whether an API base handed in belongs to the configured signalling server.

#include <optional>
#include <string>
#include <string_view>

namespace pontra::account {

// The API base of a signalling address: trailing "/" removed, then "wss://" ... "/ws" gives "https://" ... "/api"
// and "ws://" ... "/ws" gives "http://" ... "/api", keeping any path before the final "/ws". None otherwise.
std::optional<std::string> api_base_from_signal_url(std::string_view address);

// The two built-in signalling addresses; they belong to one service, so each accepts the API base of either.
struct ServiceAddresses {
  std::string primary;
  std::string fallback;
};

// Trailing "/" removed from both: for a built-in address, whether `base` is one of the two built-in API bases;
// for any other address, whether `base` equals the address's own API base.
bool api_matches_server(std::string_view address, std::string_view base, const ServiceAddresses& builtin);

// `s` without its trailing "/" characters.
std::string_view strip_slashes(std::string_view s);

}  // namespace pontra::account
