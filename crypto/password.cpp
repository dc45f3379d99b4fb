#include "crypto/password.hpp"

#include "crypto/phc.hpp"
#include "crypto/primitives.hpp"

namespace pontra::crypto {

Expected<std::string> hash_password_with_salt(std::string_view password, std::span<const std::uint8_t> salt) {
  const Argon2Params& p = kPasswordHashParams;
  auto hash = argon2_hash(p, as_bytes(password), salt);
  if (!hash) return failure(std::move(hash).error());
  PhcString phc;
  phc.id = std::string(argon2_variant_name(p.variant));
  phc.version = p.version;
  phc.params = {{"m", std::to_string(p.m_cost)}, {"t", std::to_string(p.t_cost)}, {"p", std::to_string(p.lanes)}};
  phc.salt = Bytes(salt.begin(), salt.end());
  phc.hash = std::move(hash).value();
  std::string out = format_phc(phc);
  wipe(*phc.hash);
  return out;
}

Expected<std::string> hash_password(std::string_view password) {
  auto salt = random_bytes(kPasswordSaltBytes);
  if (!salt) return failure(std::move(salt).error());
  return hash_password_with_salt(password, *salt);
}

bool is_argon2_phc(std::string_view text) {
  auto phc = parse_phc(text);
  return phc && phc->id.starts_with("argon2");
}

std::string password_hash_id(std::string_view phc) { return hex_encode(sha256(as_bytes(phc))); }

}  // namespace pontra::crypto
