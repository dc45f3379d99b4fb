#pragma once

// One wrapper for each primitive the statements and the key exchange stand on: SHA-256, HMAC-SHA256 and
// HKDF-SHA256 from OpenSSL, the secure random source from libsodium.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/encoding.hpp"

namespace pontra::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> data);
Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// RFC 5869 with SHA-256; an empty salt is the RFC's string of zeros. Fails only when OpenSSL does.
Expected<Bytes> hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                            std::string_view info, std::size_t length);

// Bytes from the operating system's secure random source; fails when libsodium cannot start.
Expected<Bytes> random_bytes(std::size_t n);

// libsodium's one-time start; false when it cannot start. Every function here calls it first.
bool sodium_ready();

// Comparison whose time depends only on the length.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Overwrites memory that held a secret so it does not linger after use.
void wipe(void* data, std::size_t n);
inline void wipe(Bytes& b) { wipe(b.data(), b.size()); }
// Wipes the whole buffer of a secret text, spare capacity too, and empties it.
inline void wipe_text(std::string& text) {
  wipe(text.data(), text.capacity());
  text.clear();
}

}  // namespace pontra::crypto
