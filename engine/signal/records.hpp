#pragma once

// Records carried by the registration answer: the relay configuration (`TurnInfo` with its `RelayInfo` list) and
// the server-signed envelope `OwnerSig`, with their strict readers. The readers share the rules of every
// signalling body: keys matched byte for byte, unknown keys skipped, a known key given twice fails with
// "duplicate field `k`", a missing required field with "missing field `k`", null only where a field is optional,
// and an array read by position instead of an object.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"

namespace pontra::signal {

// One relay server the host may choose among.
struct RelayInfo {
  std::string id;
  std::string name;
  std::vector<std::string> urls;
  bool operator==(const RelayInfo&) const = default;
};

// The relay configuration of a registration answer. `credential` is a secret issued by the server: never log it.
// `ttl` is kept as received; its unit is the server's.
struct TurnInfo {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  std::uint64_t ttl = 0;
  std::vector<RelayInfo> relays;
  bool operator==(const TurnInfo&) const = default;
};

// A signed statement: `payload` is a JSON text verified exactly as received, `sig` the base64url signature.
struct OwnerSig {
  std::string payload;
  std::string sig;
  bool operator==(const OwnerSig&) const = default;
};

Result<RelayInfo> read_relay_info(const json::Value& v);
Result<TurnInfo> read_turn_info(const json::Value& v);
Result<OwnerSig> read_owner_sig(const json::Value& v);

// The three-state booleans: true or false gives that value, null gives unset, any other value fails with
// "invalid type: ..., expected a boolean". An absent key is the owning record's business (it stays unset).
Result<std::optional<bool>> content_to_option_bool(const json::Value& v);

// The URL groups a session's ICE servers come from: the main `urls` first, then each relay's `urls` in list order.
std::vector<std::vector<std::string>> url_groups(const TurnInfo& turn);

}  // namespace pontra::signal
