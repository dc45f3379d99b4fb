#pragma once

// The service's Ed25519 verification keys, fixed at build time, tried in list order. Checks take the list as a
// parameter so that tests can pass their own; everything else uses the built-in one.

#include <optional>
#include <span>
#include <string_view>

#include "crypto/identity.hpp"

namespace pontra::account {

struct ServerKey {
  std::string_view kid;  // the key identifier tokens name
  std::string_view key;  // base64url of the 32-byte public key
};
using ServerKeys = std::span<const ServerKey>;

// The keys this build was given (an empty list means no token passes).
ServerKeys builtin_server_keys() noexcept;

// The decoded key of the first entry with this kid; none when there is no such entry or its key text does not
// decode to 32 bytes (trailing "=" allowed). No later entry is tried, and the point is not checked.
std::optional<crypto::PublicKey> server_key_for_kid(std::string_view kid, ServerKeys keys = builtin_server_keys());

}  // namespace pontra::account
