#include "engine/account/server_keys.hpp"

#include <algorithm>

#include "engine/account/tokens.hpp"

namespace pontra::account {

std::optional<crypto::PublicKey> server_key_for_kid(std::string_view kid, ServerKeys keys) {
  const auto entry = std::find_if(keys.begin(), keys.end(), [kid](const ServerKey& k) { return k.kid == kid; });
  if (entry == keys.end()) return std::nullopt;
  const auto bytes = decode_b64url_lenient(entry->key);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  crypto::PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace pontra::account
