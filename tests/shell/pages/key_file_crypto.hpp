#pragma once

// BitLocker key files sealed and opened natively (libargon2, OpenSSL's HKDF, libsodium's XChaCha20-Poly1305), so
// the page tests check the pages' own sealing against independent code in both directions.

#include <sodium.h>

#include <optional>
#include <string>
#include <string_view>

#include "crypto/argon2.hpp"
#include "crypto/encoding.hpp"
#include "crypto/primitives.hpp"
#include "engine/util/json.hpp"

namespace pontra::test {

inline constexpr std::string_view kKeyFileLabel = "krv-bitlocker-file-v1";

inline std::optional<crypto::Bytes> key_file_key(std::string_view password, std::span<const std::uint8_t> salt,
                                                 std::uint32_t m, std::uint32_t t, std::uint32_t p) {
  crypto::Argon2Params params;
  params.m_cost = m;
  params.t_cost = t;
  params.lanes = p;
  auto stretched = crypto::argon2_hash(params, crypto::as_bytes(password), salt);
  if (!stretched) return std::nullopt;
  auto key = crypto::hkdf_sha256(*stretched, {}, kKeyFileLabel, 32);
  if (!key) return std::nullopt;
  return *key;
}

// The plaintext of a key file, or nothing when it does not open with `password`.
inline std::optional<std::string> open_key_file(std::string_view text, std::string_view password) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* kdf = doc->find("kdf");
  const json::Value* blob_text = doc->find("blob");
  if (!kdf || !blob_text || !blob_text->as_string()) return std::nullopt;
  auto number = [&](const char* k) { return static_cast<std::uint32_t>(kdf->find(k)->as_u64().value_or(0)); };
  auto salt = crypto::base64url_decode(*kdf->find("salt")->as_string());
  auto blob = crypto::base64url_decode(*blob_text->as_string());
  if (!salt || !blob || blob->size() < 1 + 24 + 16 || (*blob)[0] != 1) return std::nullopt;
  auto key = key_file_key(password, *salt, number("m"), number("t"), number("p"));
  if (!key) return std::nullopt;
  std::string plain(blob->size() - 1 - 24 - 16, '\0');
  unsigned long long plain_len = 0;
  const auto* ad = reinterpret_cast<const unsigned char*>(kKeyFileLabel.data());
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr,
                                                 blob->data() + 25, blob->size() - 25, ad, kKeyFileLabel.size(),
                                                 blob->data() + 1, key->data()) != 0) {
    return std::nullopt;
  }
  plain.resize(plain_len);
  return plain;
}

// A key file holding `plain`, sealed with the smallest settings a reader accepts.
inline std::string seal_key_file(std::string_view plain, std::string_view password) {
  crypto::Bytes salt = *crypto::random_bytes(16);
  crypto::Bytes nonce = *crypto::random_bytes(24);
  crypto::Bytes key = *key_file_key(password, salt, 8192, 1, 1);
  crypto::Bytes blob(1 + 24 + plain.size() + 16);
  blob[0] = 1;
  std::copy(nonce.begin(), nonce.end(), blob.begin() + 1);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + 25, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                             plain.size(), reinterpret_cast<const unsigned char*>(kKeyFileLabel.data()),
                                             kKeyFileLabel.size(), nullptr, nonce.data(), key.data());
  return R"({"format":"pontra-bitlocker-key","v":1,"kdf":{"alg":"argon2id","m":8192,"t":1,"p":1,"salt":")" +
         crypto::base64url_encode(salt) + R"("},"blob":")" + crypto::base64url_encode(blob) + R"("})";
}

}  // namespace pontra::test
