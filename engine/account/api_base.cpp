#include "engine/account/api_base.hpp"

namespace pontra::account {
std::string_view strip_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> api_base_from_signal_url(std::string_view address) {
  const std::string_view rest = strip_slashes(address);
  if (rest.empty() || !rest.ends_with("/ws")) return std::nullopt;
  // The lengths keep "wss://" and the final "/ws" from overlapping ("wss://ws" is not an address).
  if (rest.size() > 8 && rest.starts_with("wss://"))
    return "https://" + std::string(rest.substr(6, rest.size() - 9)) + "/api";
  if (rest.size() >= 8 && rest.starts_with("ws://"))
    return "http://" + std::string(rest.substr(5, rest.size() - 8)) + "/api";
  return std::nullopt;
}

bool api_matches_server(std::string_view address, std::string_view base, const ServiceAddresses& builtin) {
  address = strip_slashes(address);
  base = strip_slashes(base);
  if (address == strip_slashes(builtin.primary) || address == strip_slashes(builtin.fallback)) {
    for (const std::string& a : {builtin.primary, builtin.fallback}) {
      const auto b = api_base_from_signal_url(a);
      if (b && *b == base) return true;
    }
    return false;
  }
  const auto own = api_base_from_signal_url(address);
  return own && *own == base;
}

}  // namespace pontra::account
